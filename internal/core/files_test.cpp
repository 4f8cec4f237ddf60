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
  void SetUp() override { dir_ = MakeTempDir(fs::temp_directory_path().string(), "corvane-files-").value(); }
  void TearDown() override { (void)RemoveAll(dir_); }
  mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::string dir_;
};

TEST_F(FilesTest, ViaTmpReplacesWholeWithExactMode) {
  std::string p = JoinPath(dir_, "catalog.json");
  ASSERT_TRUE(WriteFileViaTmp(p, "one", 0644));
  ASSERT_TRUE(WriteFileViaTmp(p, "two", 0600));
  EXPECT_EQ(ReadFile(p).value(), "two");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(PathExists(p + ".tmp"));
}

TEST_F(FilesTest, ViaTmpFlushedReplacesWholeWithExactMode) {
  std::string p = JoinPath(dir_, "auth.json");
  ASSERT_TRUE(WriteFileViaTmp(p, "one", 0644, /*flush=*/true));
  ASSERT_TRUE(WriteFileViaTmp(p, "two", 0600, /*flush=*/true));
  EXPECT_EQ(ReadFile(p).value(), "two");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(PathExists(p + ".tmp"));
  fs::create_directory(p + ".tmp");
  EXPECT_FALSE(WriteFileViaTmp(p, "three", 0600, /*flush=*/true));
  EXPECT_EQ(ReadFile(p).value(), "two");
}

TEST_F(FilesTest, ViaTmpFailureLeavesOldFile) {
  std::string p = JoinPath(dir_, "auth.json");
  ASSERT_TRUE(WriteFileViaTmp(p, "old", 0600));
  fs::create_directory(p + ".tmp");  // the temporary file cannot be created
  EXPECT_FALSE(WriteFileViaTmp(p, "new", 0600));
  EXPECT_EQ(ReadFile(p).value(), "old");
}

// The halves of a change over two files: neither replaces its file until both
// were written, and a failed write leaves no temporary file behind.
TEST_F(FilesTest, StagedWritesReplaceOnlyOnCommit) {
  std::string a = JoinPath(dir_, "catalog.json"), b = JoinPath(dir_, "categories.json");
  ASSERT_TRUE(WriteFileViaTmp(a, "a1", 0644));
  ASSERT_TRUE(WriteFileViaTmp(b, "b1", 0644));
  auto piece = [](std::string_view text) {
    return [text](const PieceWriter& write) { return write(text); };
  };
  ASSERT_TRUE(WriteTmpFile(a, 0644, false, piece("a2")));
  EXPECT_EQ(ReadFile(a).value(), "a1");
  // The second write fails (a full disk, here a folder in its way): the first is dropped.
  fs::create_directories(b + ".tmp/sub");
  EXPECT_FALSE(WriteTmpFile(b, 0644, false, piece("b2")));
  DiscardTmpFile(a);
  EXPECT_FALSE(fs::exists(a + ".tmp"));
  EXPECT_EQ(ReadFile(a).value(), "a1");
  EXPECT_EQ(ReadFile(b).value(), "b1");
  fs::remove_all(b + ".tmp");

  // A write that fails partway removes what it wrote.
  EXPECT_FALSE(WriteTmpFile(a, 0644, false, [](const PieceWriter& write) -> Status {
    TRY(write("half"));
    return Fail(Error("the producer stopped"));
  }));
  EXPECT_FALSE(fs::exists(a + ".tmp"));

  ASSERT_TRUE(WriteTmpFile(a, 0644, false, piece("a2")));
  ASSERT_TRUE(WriteTmpFile(b, 0644, false, piece("b2")));
  ASSERT_TRUE(CommitTmpFile(a, false));
  ASSERT_TRUE(CommitTmpFile(b, true));
  EXPECT_EQ(ReadFile(a).value(), "a2");
  EXPECT_EQ(ReadFile(b).value(), "b2");
  EXPECT_FALSE(fs::exists(a + ".tmp"));
  EXPECT_FALSE(CommitTmpFile(a, false));  // nothing staged
}

TEST_F(FilesTest, AtomicRemovesTempOnFailure) {
  std::string p = JoinPath(dir_, "config.json");
  fs::create_directory(p);  // rename over a folder fails
  auto st = WriteFileAtomic(p, "x", {.mode = 0644, .flush = true});
  EXPECT_FALSE(st);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "config.json");
  fs::remove(p);
  ASSERT_TRUE(WriteFileAtomic(p, "x", {.mode = 0644, .flush = true}));
  EXPECT_EQ(ReadFile(p).value(), "x");
  EXPECT_EQ(modeOf(p), 0644u);
}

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
  for (int i = 0; i < 220; ++i) log::Line(chunk);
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
  for (auto c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::core
