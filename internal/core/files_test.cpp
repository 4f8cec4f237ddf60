/*
 * Exercises the file helpers, the logger and CleanPath against the real file system. The fixture
 * gives each of its tests a new temporary folder and removes it afterwards; the rotation test
 * manages a folder of its own.
 */
#include "internal/core/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/core/log.h"

namespace corvane::core {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  // value() throws if the folder could not be made, so no test body runs with an empty dir_.
  void SetUp() override { dir_ = MakeTempDir(fs::temp_directory_path().string(), "corvane-files-").value(); }
  void TearDown() override { (void)RemoveAll(dir_); }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Masks off the file type bits, leaving the permissions to compare.
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FilesTest, TempNamesAndMissingFiles) {
  auto tf = CreateTemp(dir_, ".upload-", ".wim").value();
  ::close(tf.fd);
  EXPECT_TRUE(fs::path(tf.path).filename().string().starts_with(".upload-"));
  EXPECT_TRUE(tf.path.ends_with(".wim"));
  EXPECT_EQ(modeOf(tf.path), 0600u);
  auto d = MakeTempDir(dir_, "work-").value();
  EXPECT_EQ(modeOf(d), 0700u);
  auto r = ReadFile(JoinPath(dir_, "nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isNotExist());
  ASSERT_TRUE(MkdirAll(JoinPath(dir_, "a/b/c"), 0755));
  EXPECT_TRUE(fs::is_directory(JoinPath(dir_, "a/b/c")));
  EXPECT_EQ(JoinPath("a/", "/b"), "a/b");
}

TEST(Log, CaptureSeesLines) {
  log::Capture cap;
  log::Printf("pxe: {} ready", "tftp");
  EXPECT_TRUE(cap.contains("pxe: tftp ready"));
}

TEST(Log, RotatingFileKeepsThreeOlderFiles) {
  std::string dir = MakeTempDir(fs::temp_directory_path().string(), "corvane-log-").value();
  ASSERT_TRUE(log::UseRotatingFile(dir));
  std::string chunk(100000, 'x');
  // With its 20-byte time stamp, a line takes just over 100000 bytes, so at most 52 fit under the
  // 5242880-byte limit. 220 lines therefore need at least five files, one more than may be kept.
  for (int i = 0; i < 220; ++i) log::Line(chunk);
  // Takes the log off this folder before its files are examined and removed.
  log::UseStderr();
  EXPECT_TRUE(fs::exists(JoinPath(dir, "corvane.log")));
  EXPECT_TRUE(fs::exists(JoinPath(dir, "corvane.log.3")));
  EXPECT_FALSE(fs::exists(JoinPath(dir, "corvane.log.4")));
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_LE(fs::file_size(e.path()), 5242880u);
  auto first = ReadFile(JoinPath(dir, "corvane.log")).value();
  // "YYYY/MM/DD HH:MM:SS " then the message.
  ASSERT_GT(first.size(), 20u);
  EXPECT_EQ(first[4], '/');
  EXPECT_EQ(first[19], ' ');
  EXPECT_EQ(first[20], 'x');
  (void)RemoveAll(dir);
}

TEST(CleanPath, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/", "/"},    {"rel/x/..", "rel"}, {"/a/..", "/"},
               {"", "."},                {"..", ".."},         {"a/../..", ".."}, {"/../a", "/a"},    {"//x//", "/x"}};
  // Streaming the input names the failing case, since all of them share this one line.
  for (auto c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::core
