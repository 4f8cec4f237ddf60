#include "internal/platform/save.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "tests/support/support.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr core::TempName kFixed{"table.json.tmp", "", "", true};
constexpr core::TempName kUnique{".table-", ".tmp"};

struct namingCase {
  const char* name;
  const core::TempName* temp;
};
const namingCase kNamings[] = {{"the sibling <file>.tmp", nullptr}, {"a fixed name", &kFixed}, {"a unique name", &kUnique}};

TEST(SaveFile, ReplacesTheFileWholeWithItsModeAndLeavesNothingBeside) {
  for (const auto& c : kNamings) {
    TempDir d;
    const std::string p = d / "table.json";
    ASSERT_TRUE(SaveFile(p, "one", {.mode = 0644, .temp = c.temp})) << c.name;
    ASSERT_TRUE(SaveFile(p, {.mode = 0600, .temp = c.temp}, [](const core::PieceWriter& write) -> core::Status {
      TRY(write("t"));
      return write("wo");
    })) << c.name;
    EXPECT_EQ(ReadFile(p), "two") << c.name;
    EXPECT_EQ(modeOf(p), 0600u) << c.name;
    EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"table.json"}) << c.name;
  }
}

// Whatever step fails, the file is as it was and nothing the save wrote is left.
TEST(SaveFile, AFailedSaveChangesNothingAndRemovesWhatItWrote) {
  for (const auto& c : kNamings) {
    {
      // A folder in the file's place: the replace fails.
      TempDir d;
      const std::string p = d / "table.json";
      fs::create_directories(p + "/inside");
      auto st = SaveFile(p, "new", {.temp = c.temp});
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(SaveStepOf(st.error()), SaveStep::replace) << c.name;
      EXPECT_NE(st.error().message().find(p), std::string::npos) << st.error().message();
      EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"table.json"}) << c.name;
    }
    {
      // The content cannot be made to the end.
      TempDir d;
      const std::string p = d / "table.json";
      WriteFile(p, "old");
      auto st = SaveFile(p, {.temp = c.temp}, [](const core::PieceWriter& write) -> core::Status {
        TRY(write("half"));
        return core::Fail(core::Error("the producer stopped"));
      });
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), "the producer stopped");
      EXPECT_EQ(SaveStepOf(st.error()), SaveStep::write) << c.name;
      EXPECT_EQ(ReadFile(p), "old") << c.name;
      EXPECT_EQ(namesIn(d.path()), std::vector<std::string>{"table.json"}) << c.name;
    }
  }
  // The temporary file cannot be made: the error names the file being saved.
  for (const auto& c : kNamings) {
    TempDir d;
    const std::string p = d / "missing/table.json";
    auto st = SaveFile(p, "new", {.temp = c.temp});
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(SaveStepOf(st.error()), SaveStep::create) << c.name;
    EXPECT_EQ(st.error().message(), "write " + p + ": No such file or directory") << c.name;
    EXPECT_TRUE(st.error().isNotExist()) << c.name;
  }
  // The fixed name cannot be created.
  TempDir d;
  WriteFile(d / "table.json", "old");
  fs::create_directory(d / "table.json.tmp");
  auto st = SaveFile(d / "table.json", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(SaveStepOf(st.error()), SaveStep::create);
  EXPECT_EQ(ReadFile(d / "table.json"), "old");
}

// A change of three files whose later replace fails: the files replaced before it
// are put back as they were (an absent one absent again); nothing is left beside.
TEST(SaveSet, WhenAFileCannotFollowThoseBeforeItArePutBack) {
  for (size_t blocked = 0; blocked < 3; ++blocked) {
    TempDir d;
    const std::vector<std::string> files = {d / "a.json", d / "b.json", d / "c.json"};
    WriteFile(files[0], "a1");
    // b.json is new with this change.
    WriteFile(files[2], "c1");
    const std::vector<std::string> before = {"a1", "", "c1"};
    std::string aside = files[blocked] + ".aside";
    if (fs::exists(files[blocked])) fs::rename(files[blocked], aside);
    fs::create_directories(files[blocked] + "/in-the-way");

    SaveSet change;
    ASSERT_TRUE(change.Add(files[0], "a2"));
    ASSERT_TRUE(change.Add(files[1], "b2", {.temp = &kUnique}));
    ASSERT_TRUE(change.Add(files[2], "c2", {.mode = 0600}));
    auto st = change.Commit();
    ASSERT_FALSE(st) << blocked;
    EXPECT_EQ(SaveStepOf(st.error()), SaveStep::replace);
    EXPECT_EQ(st.error().as<SaveNotUndone>(), nullptr);

    fs::remove_all(files[blocked]);
    if (fs::exists(aside)) fs::rename(aside, files[blocked]);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(fs::exists(files[i]), !before[i].empty()) << blocked << " " << files[i];
      EXPECT_EQ(ReadFile(files[i]), before[i]) << blocked << " " << files[i];
    }
    std::vector<std::string> want;
    for (size_t i = 0; i < files.size(); ++i) {
      if (!before[i].empty()) want.push_back(fs::path(files[i]).filename().string());
    }
    EXPECT_EQ(namesIn(d.path()), want) << blocked;
  }
}

TEST(SaveSet, CommitsEveryFileAndAFailedAddOrADroppedSetChangesNone) {
  TempDir d;
  const std::string a = d / "a.json", b = d / "b.json";
  WriteFile(a, "a1");
  WriteFile(b, "b1");
  {
    // The second file cannot be written: the first one's temporary goes too.
    SaveSet change;
    ASSERT_TRUE(change.Add(a, "a2"));
    fs::create_directory(b + ".tmp");
    EXPECT_FALSE(change.Add(b, "b2"));
    fs::remove(b + ".tmp");
    // What is left of it cannot be committed as if it were the whole change.
    EXPECT_FALSE(change.Commit());
    EXPECT_EQ(namesIn(d.path()), (std::vector<std::string>{"a.json", "b.json"}));
  }
  {
    SaveSet change;
    ASSERT_TRUE(change.Add(a, "a2"));
  }
  EXPECT_EQ(namesIn(d.path()), (std::vector<std::string>{"a.json", "b.json"}));
  EXPECT_EQ(ReadFile(a), "a1");

  SaveSet change;
  ASSERT_TRUE(change.Add(a, "a2", {.mode = 0600}));
  ASSERT_TRUE(change.Add(b, "b2"));
  ASSERT_TRUE(change.Commit());
  EXPECT_EQ(ReadFile(a), "a2");
  EXPECT_EQ(ReadFile(b), "b2");
  EXPECT_EQ(modeOf(a), 0600u);
  EXPECT_EQ(namesIn(d.path()), (std::vector<std::string>{"a.json", "b.json"}));
}

}  // namespace
}  // namespace corvane::platform
