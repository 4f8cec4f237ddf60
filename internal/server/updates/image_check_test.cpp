/*
 * Checks the two text builders against exact strings, down to singular and plural forms and
 * separators; the WSUS checks are not run here.
 */
#include "internal/server/updates/image_check.h"

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

TEST(CatalogFetchMessage, NamesEachCountThatIsThere) {
  struct Case {
    std::vector<std::string> fetched, installed;
    int64_t downloaded, reused, present;
    std::string want;
  };
  // A count of zero leaves its phrase out, and the titles in brackets come from the fetched list
  // alone, so the installed "X" of the last row doesn't appear.
  const Case kCases[] = {
      {{"A", "B"}, {}, 2, 1, 1, "Microsoft Update Catalog: downloaded 2 files, reused 1 file already downloaded for "
                                "another Windows version, 1 file already in the pool (A; B)"},
      {{"A"}, {}, 1, 0, 3, "Microsoft Update Catalog: downloaded 1 file, 3 files already in the pool (A)"},
      {{}, {"X"}, 0, 0, 0, "Microsoft Update Catalog: nothing to download"},
      {{}, {}, 0, 0, 0, "Microsoft Update Catalog: "},
      {{"A"}, {"X"}, 0, 2, 0, "Microsoft Update Catalog: reused 2 files already downloaded for another Windows version (A)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(catalogFetchMessage(c.fetched, c.installed, c.downloaded, c.reused, c.present), c.want);
  }
}

TEST(TailLines, KeepsTheLastNonEmptyLinesTrimmed) {
  // The blank line is dropped and the rest trimmed, leaving a, b and c, of which the last two are
  // kept.
  EXPECT_EQ(tailLines("a\n\n  b  \nc", 2), "b / c");
  EXPECT_EQ(tailLines("a\r\nb\r\n", 5), "a / b");
  EXPECT_EQ(tailLines("", 3), "");
  EXPECT_EQ(tailLines("\n \n", 3), "");
}

}  // namespace
}  // namespace corvane::server
