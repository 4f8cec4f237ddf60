/*
 * Pins the version ordering, the parsed fields and the development check with fixed texts,
 * including malformed ones.
 */
#include "internal/version/version.h"

#include <gtest/gtest.h>

namespace corvane::version {
namespace {

TEST(Version, NewerTable) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"1.2.10", "1.2.9", true},       {"1.2.9", "1.2.10", false},     {"v1.3.0", "1.3.0", false},
      {"1.3.0", "v1.3.0", false},      {"1.3.0", "1.3.0-rc2", true},   {"1.3.0-patch1", "1.3.0", true},
      {"1.3.0-patch0", "1.3.0", true}, {"1.3.0-rc10", "1.3.0-rc9", true}, {"1.3.0-beta", "1.3.0-rc1", false},
      {"1.3.0-rc1", "1.3.0-beta", true}, {"1.3", "1.3.0", false},     {"1.3.0", "1.3", false},
      {"1.2.3.4", "1.2.0", false},     {"1.2.0", "1.2.3.4", false},    {"V2.0.0", "1.0.0", false},
      {" 2.0.0 ", "1.9.9", true},      {"1.3.0-rc", "1.3.0-beta", false}, {"1.3.0-patch", "1.3.0", false},
      {"2", "1.9", true},              {"x.y.z", "0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Version, ParseAndRank) {
  Parsed p = parse("v1.2.3-rc4");
  EXPECT_EQ(p.major, 1);
  EXPECT_EQ(p.minor, 2);
  EXPECT_EQ(p.patch, 3);
  EXPECT_EQ(p.pre, "rc4");
  EXPECT_EQ(preRank(""), 1048576);
  EXPECT_EQ(preRank("patch3"), 1048580);
  EXPECT_EQ(preRank("rc2"), 3);
  EXPECT_EQ(preRank("dev"), 0);
}

TEST(Version, IsDevelopment) {
  EXPECT_TRUE(IsDevelopment(""));
  EXPECT_TRUE(IsDevelopment("  "));
  EXPECT_TRUE(IsDevelopment("1.0.0-dev"));
  EXPECT_TRUE(IsDevelopment("1.0.0-devel"));
  // Without a dash "dev" is read as a major number, so the tag stays empty.
  EXPECT_FALSE(IsDevelopment("dev"));
  EXPECT_FALSE(IsDevelopment("1.0.0"));
}

}  // namespace
}  // namespace corvane::version
