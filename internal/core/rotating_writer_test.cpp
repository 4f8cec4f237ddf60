#include "internal/core/rotating_writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "tests/support/support.h"

namespace corvane::core::log {
namespace {

namespace fs = std::filesystem;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/corvane.log";
  }

  std::string read(const std::string& p) { return ReadFile(p).value_or(""); }
  int64_t sizeOf(const std::string& p) { return static_cast<int64_t>(fs::file_size(p)); }

  testsupport::TempDir tmp_{"corvane-rot-"};
  std::string dir_, path_;
};

// A line of `n` bytes ending in a line break, telling its number.
std::string line(int number, size_t n) {
  std::string s = "#" + std::to_string(number) + " ";
  s.resize(n - 1, 'a' + number % 26);
  return s + "\n";
}

TEST_F(RotatingWriterTest, SmallLimitKeepsThreeOlderFilesAndNeverPassesIt) {
  constexpr int64_t limit = 1000;
  rotatingWriter w(path_, limit, 3);
  ASSERT_TRUE(w.open());
  std::string all;
  for (int i = 0; i < 400; ++i) {
    std::string l = line(i, 1 + static_cast<size_t>((i * 37) % 300) + 8);
    ASSERT_EQ(w.Write(l).value(), l.size());
    all += l;
    std::string kept;
    for (const char* name : {"corvane.log.3", "corvane.log.2", "corvane.log.1", "corvane.log"}) {
      std::string p = dir_ + "/" + name;
      if (!fs::exists(p)) continue;
      ASSERT_LE(sizeOf(p), limit) << name << " after line " << i;
      std::string text = read(p);
      // Every file holds whole lines.
      if (!text.empty()) {
        ASSERT_EQ(text.back(), '\n') << name;
      }
      kept += text;
    }
    ASSERT_FALSE(fs::exists(dir_ + "/corvane.log.4"));
    // The files hold the newest lines, in order, with none missing.
    ASSERT_TRUE(all.ends_with(kept)) << "after line " << i;
    ASSERT_EQ(w.counted(), sizeOf(path_));
  }
  // 400 lines of up to 308 bytes fill far more than four files: all four exist.
  for (const char* name : {"corvane.log.3", "corvane.log.2", "corvane.log.1"}) {
    EXPECT_TRUE(fs::exists(dir_ + "/" + name));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 4);
}

TEST_F(RotatingWriterTest, LineThatWouldPassTheLimitStartsTheNewFile) {
  // 880 bytes short of the limit, then a line of 1000 bytes.
  std::string old(static_cast<size_t>(kLogMaxBytes - 880), 'o');
  testsupport::WriteFile(path_, old);
  rotatingWriter w(path_);
  ASSERT_TRUE(w.open());
  EXPECT_EQ(w.counted(), kLogMaxBytes - 880);
  std::string l = line(1, 1000);
  ASSERT_TRUE(w.Write(l));
  EXPECT_EQ(read(path_), l);
  EXPECT_EQ(read(path_ + ".1"), old);
  EXPECT_FALSE(fs::exists(path_ + ".2"));
  // One byte below the limit fits without a rotation.
  std::string fill(static_cast<size_t>(kLogMaxBytes - 1000 - 1), 'f');
  ASSERT_TRUE(w.Write(fill));
  EXPECT_EQ(sizeOf(path_), kLogMaxBytes - 1);
  EXPECT_EQ(read(path_ + ".1"), old);
}

TEST_F(RotatingWriterTest, LongLineGoesWholeIntoAFreshFile) {
  rotatingWriter w(path_, 100, 3);
  ASSERT_TRUE(w.open());
  ASSERT_TRUE(w.Write(line(1, 40)));
  std::string longLine = line(2, 250);
  ASSERT_TRUE(w.Write(longLine));
  EXPECT_EQ(read(path_), longLine);
  EXPECT_EQ(read(path_ + ".1"), line(1, 40));
  // A fresh, empty file is not handed on for nothing.
  rotatingWriter empty(dir_ + "/other.log", 100, 3);
  ASSERT_TRUE(empty.open());
  ASSERT_TRUE(empty.Write(longLine));
  EXPECT_FALSE(fs::exists(dir_ + "/other.log.1"));
  EXPECT_EQ(read(dir_ + "/other.log"), longLine);
}

TEST_F(RotatingWriterTest, FailedRenameKeepsCountingTheRealSize) {
  // Folders that are not empty stand where the older files go: no delete or rename
  // of the rotation can succeed.
  for (int i = 1; i <= 3; ++i) {
    std::string d = path_ + "." + std::to_string(i);
    ASSERT_TRUE(MkdirAll(d, 0755));
    testsupport::WriteFile(d + "/keep", "x");
  }
  rotatingWriter w(path_, 500, 3);
  ASSERT_TRUE(w.open());
  std::string all;
  for (int i = 0; i < 12; ++i) {
    std::string l = line(i, 100);
    ASSERT_TRUE(w.Write(l));
    all += l;
    // No line is lost and the count follows the file, past the limit.
    ASSERT_EQ(w.counted(), sizeOf(path_)) << "after line " << i;
  }
  EXPECT_EQ(read(path_), all);
  EXPECT_EQ(w.counted(), 1200);

  // Once the way is free, the next write rotates the whole file.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(RemoveAll(path_ + "." + std::to_string(i)));
  std::string next = line(99, 60);
  ASSERT_TRUE(w.Write(next));
  EXPECT_EQ(read(path_ + ".1"), all);
  EXPECT_EQ(read(path_), next);
  EXPECT_EQ(w.counted(), 60);
}

TEST_F(RotatingWriterTest, NoFileDropsTheBytes) {
  rotatingWriter w(dir_ + "/missing/corvane.log", 100, 3);
  auto st = w.open();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotExist());
  EXPECT_EQ(w.Write("dropped\n").value(), 8u);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(RotatingWriterTest, ProcessLoggerWritesWholeLinesWithTheTimeStamp) {
  ASSERT_TRUE(UseRotatingFile(dir_, 300, 3));
  for (int i = 0; i < 40; ++i) Printf("line {} {}", i, std::string(40, 'z'));
  UseStderr();
  std::string newest = read(path_);
  ASSERT_FALSE(newest.empty());
  EXPECT_NE(newest.find("line 39 "), std::string::npos);
  EXPECT_EQ(newest[4], '/');
  EXPECT_EQ(newest[19], ' ');
  EXPECT_FALSE(fs::exists(path_ + ".4"));
  for (int i = 1; i <= 3; ++i) EXPECT_LE(sizeOf(path_ + "." + std::to_string(i)), 300);
}

}  // namespace
}  // namespace corvane::core::log
