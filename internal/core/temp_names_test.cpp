#include "internal/core/temp_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/support.h"

namespace corvane::core {
namespace {

// A name the writer of `t` makes.
std::string written(const TempName& t) {
  if (t.fixed) return std::string(t.prefix);
  std::string random = t.infix.empty() ? "0a1b2c3d4e5f" : "20260301-020000Z-0a1b" + std::string(t.infix) + "3c4d";
  return std::string(t.prefix) + random + std::string(t.suffix);
}

TEST(TempNames, EachNameIsItsWritersAndNothingLikeIt) {
  std::vector<TempName> all(std::begin(temps::kDataFolder), std::end(temps::kDataFolder));
  all.insert(all.end(), {temps::kClientLog, temps::kBootReport, temps::kRecoveryArchive});
  for (const auto& t : all) {
    std::string name = written(t);
    SCOPED_TRACE(name);
    // Compared without regard to case, so the table is written in lower case.
    EXPECT_EQ(AsciiLower(t.prefix), t.prefix);
    EXPECT_EQ(AsciiLower(t.suffix), t.suffix);
    EXPECT_TRUE(IsTempName(name, t));
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    EXPECT_TRUE(IsTempName(upper, t));
    // The file it stands in for, and names that only look alike.
    std::vector<std::string> others = {t.fixed ? name.substr(0, name.size() - 4) : name.substr(1), "x" + name};
    if (!t.fixed) others.push_back(std::string(t.prefix) + std::string(t.suffix));
    if (t.fixed || !t.suffix.empty()) others.push_back(name + "x");
    for (const auto& other : others) EXPECT_FALSE(IsTempName(other, t)) << other;
  }
  EXPECT_FALSE(IsTempName(".corvane-pre-restore-20260301-020000Z-0a1b.zip", temps::kRecoveryArchive));
  EXPECT_FALSE(IsTempName(".config-x.tmp", temps::kStoreKey));
}

TEST(TempNames, TheSweepRemovesOnlyFilesOfTheGivenNames) {
  testsupport::TempDir d("corvane-temps-");
  const TempName names[] = {temps::kConfig, temps::kAuth};
  for (const char* n : {".config-1.tmp", "auth.json.tmp", ".config-.tmp", "config.json", ".store_key-1.tmp", "notes"}) {
    testsupport::WriteFile(d / n, "x");
  }
  ASSERT_EQ(::mkdir((d / ".config-dir.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((d / "notes").c_str(), (d / ".config-link.tmp").c_str()), 0);
  EXPECT_EQ(SweepTempFiles(d.path(), names), (std::vector<std::string>{d / ".config-1.tmp", d / "auth.json.tmp"}));
  for (const char* n : {".config-.tmp", "config.json", ".store_key-1.tmp", "notes", ".config-dir.tmp"}) {
    EXPECT_TRUE(PathExists(d / n)) << n;
  }
  struct stat st {};
  EXPECT_EQ(::lstat((d / ".config-link.tmp").c_str(), &st), 0);
  EXPECT_TRUE(SweepTempFiles(d / "missing", names).empty());
}

}  // namespace
}  // namespace corvane::core
