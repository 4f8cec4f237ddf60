/*
 * Checks that temporary names are made and recognised in one form, and that the sweep removes only
 * regular files bearing them. The first two tests work on strings alone: real names are accepted,
 * and near misses of them are refused. The last two build folders on disk with leftovers,
 * look-alikes, folders and symbolic links, then compare what the sweep reports with what remains.
 */
#include "internal/core/temp_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "tests/support/support.h"

namespace corvane::core {
namespace {

// What each writer's final name is, where its form has one.
std::string finalFor(const TempName& t) {
  if (t.infix.empty()) return {};
  // A form with a finalName check needs a name that passes it, here a package ending in ".msu";
  // the recovery archive takes any non-empty name.
  return t.finalName != nullptr ? "windows11.0-kb5034441-x64.msu" : "20260301-020000Z-0a1b2c3d4e5f";
}

// Changes ASCII letters only, to make look-alikes that differ in nothing but case.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return s;
}

TEST(TempNames, EachNameIsItsWritersAndNothingLikeIt) {
  std::vector<TempName> all(std::begin(temps::kDataFolder), std::end(temps::kDataFolder));
  all.insert(all.end(), {temps::kClientLog, temps::kBootReport, temps::kBootReportSpool, temps::kRecoveryArchive, temps::kPoolManifest,
                         temps::kPoolPackagePart});
  for (const auto& t : all) {
    // The random part is new on each run, so the look-alikes below are derived from this name
    // rather than written out.
    std::string name = MakeTempName(t, finalFor(t));
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsTempName(name, t));
    // Other letters, the file it stands in for, and names that only start alike.
    std::vector<std::string> others = {upper(name), name + "x"};
    // With an empty prefix the "x" would only lengthen the final name, and the result would be a
    // valid name again.
    if (!t.prefix.empty()) others.push_back("x" + name);
    if (t.fixed) {
      // Drops ".tmp", which leaves the real file: "auth.json.tmp" becomes "auth.json", which a
      // sweep must not take.
      others.push_back(name.substr(0, name.size() - 4));
    } else {
      std::string random = name.substr(name.size() - t.suffix.size() - kTempRandomDigits, kTempRandomDigits);
      std::string head = name.substr(0, name.size() - t.suffix.size() - kTempRandomDigits);
      // In turn: one digit short, one too many, upper case, a last digit that is not hex, free
      // text, and nothing at all.
      for (std::string r : {random.substr(1), random + "0", upper(random), random.substr(1) + "g", std::string("old copy"),
                            std::string("keep me"), std::string()}) {
        others.push_back(head + r + std::string(t.suffix));
      }
    }
    for (const auto& other : others) {
      // A random part made of decimal digits alone is unchanged by upper(), so that look-alike
      // would be the real name and is skipped.
      if (other != name) {
        EXPECT_FALSE(IsTempName(other, t)) << other;
      }
    }
  }
}

TEST(TempNames, LookAlikesOfTheWritersNamesAreNotTaken) {
  const struct {
    const char* name;
    TempName t;
  } cases[] = {
      {"corvane-updates.json.tmp-old copy", temps::kPoolManifest},
      {".webhook_secret.tmp-keep me", temps::kWebhookSecret},
      {".restore-upload-my-archive.zip", temps::kRestoreUpload},
      {".RESTORE-UPLOAD-0a1b2c3d4e5f.ZIP", temps::kRestoreUpload},
      {"AUTH.JSON.TMP", temps::kAuth},
      {".config-0A1B2C3D4E5F.tmp", temps::kConfig},
      {"notes.txt.part-0a1b2c3d4e5f", temps::kPoolPackagePart},
      {".msu.part-0a1b2c3d4e5f", temps::kPoolPackagePart},
      {"kb1.msu.PART-0a1b2c3d4e5f", temps::kPoolPackagePart},
      {".corvane-pre-restore-.zip.tmp-0a1b2c3d4e5f", temps::kRecoveryArchive},
      {".corvane-pre-restore-20260301-020000Z-0a1b.zip", temps::kRecoveryArchive},
  };
  // The cases fail at different checks. "notes.txt.part-0a1b2c3d4e5f" has the right form but no
  // package extension, ".msu.part-" has nothing before the extension, and
  // ".corvane-pre-restore-.zip.tmp-" has an empty final name.
  for (const auto& c : cases) EXPECT_FALSE(IsTempName(c.name, c.t)) << c.name;
  // A package's own name keeps the letters it came with.
  EXPECT_TRUE(IsTempName("Windows10.0-KB5034439-x64.CAB.part-0a1b2c3d4e5f", temps::kPoolPackagePart));
}

TEST(TempNames, TheSweepRemovesOnlyFilesOfTheGivenNames) {
  testsupport::TempDir d("corvane-temps-");
  const TempName names[] = {temps::kConfig, temps::kAuth};
  // Made by the writers' own function, beside names that only look alike.
  auto made = CreateTemp(d.path(), temps::kConfig);
  ASSERT_TRUE(made);
  ::close(made->fd);
  // Only the first of these may go. The ".store_key-" file has a proper temporary name, but its
  // form is not among those passed to the sweep.
  for (const char* n : {"auth.json.tmp", ".config-.tmp", ".config-1.tmp", "config.json", ".store_key-0a1b2c3d4e5f.tmp",
                        "notes"}) {
    testsupport::WriteFile(d / n, "x");
  }
  // This folder and the link below have names that match kConfig in full, so only their file type
  // can keep them from being removed.
  ASSERT_EQ(::mkdir((d / ".config-0a1b2c3d4e5f.tmp").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((d / "notes").c_str(), (d / ".config-0a1b2c3d4e5e.tmp").c_str()), 0);
  std::vector<std::string> want = {made->path, d / "auth.json.tmp"};
  // The random name may sort before or after the fixed one only by its text, and the sweep returns
  // its paths sorted.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(SweepTempFiles(d.path(), names), want);
  for (const char* n : {".config-.tmp", ".config-1.tmp", "config.json", ".store_key-0a1b2c3d4e5f.tmp", "notes",
                        ".config-0a1b2c3d4e5f.tmp"}) {
    EXPECT_TRUE(PathExists(d / n)) << n;
  }
  // lstat looks at the link itself; following it would only show that "notes" is still there.
  struct stat st {};
  EXPECT_EQ(::lstat((d / ".config-0a1b2c3d4e5e.tmp").c_str(), &st), 0);
  // A folder that does not exist gives an empty result, not an error.
  EXPECT_TRUE(SweepTempFiles(d / "missing", names).empty());
}

// A folder below the one named is swept only when it is a folder: through a link
// the files are someone else's.
TEST(TempNames, TheSweepFollowsNoLinkBelowTheFolderItIsGiven) {
  testsupport::TempDir d("corvane-temps-");
  // One form with a random part and one fixed name, so both the listing and the direct lookup are
  // tried through the links.
  const TempName names[] = {temps::kPoolManifest, temps::kFeedState};
  const std::string leftover = MakeTempName(temps::kPoolManifest);
  ASSERT_TRUE(MkdirAll(d / "theirs/set", 0755));
  ASSERT_TRUE(MkdirAll(d / "pool/catalog/set", 0755));
  for (const std::string& f : {"theirs/" + leftover, std::string("theirs/updates-feed-state.json.tmp"),
                               "theirs/set/" + leftover, "pool/catalog/set/" + leftover}) {
    testsupport::WriteFile(d / f, "x");
  }
  ASSERT_EQ(::symlink((d / "theirs").c_str(), (d / "pool/catalog/linked").c_str()), 0);
  ASSERT_EQ(::symlink((d / "theirs").c_str(), (d / "pool/wsus").c_str()), 0);
  // Each path would reach a folder holding a leftover if it were followed, so an empty result
  // means it was refused. The link stands last, first or in the middle, and two paths use "..",
  // one of them to leave the pool without any link.
  for (const char* sub : {"catalog/linked", "wsus/set", "wsus", "catalog/linked/set", "catalog/set/../linked", "../theirs"}) {
    EXPECT_TRUE(SweepTempFiles(d / "pool", sub, names).empty()) << sub;
  }
  for (const std::string& f : {"theirs/" + leftover, std::string("theirs/updates-feed-state.json.tmp"), "theirs/set/" + leftover}) {
    EXPECT_TRUE(PathExists(d / f)) << f;
  }
  // The counterpart: the same leftover in a real folder is removed, so the empty results above do
  // not come from a name that fails to match.
  EXPECT_EQ(SweepTempFiles(d / "pool", "catalog/set", names),
            std::vector<std::string>{d / ("pool/catalog/set/" + leftover)});
}

}  // namespace
}  // namespace corvane::core
