// The store's file routines.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/store/testutil.h"

namespace corvane::store {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::Contains;

// Runs the streaming and copy routines on real files in a temporary folder and checks contents,
// modes and leftovers. Failures come from three places: a descriptor that cannot be written, a
// source that breaks off, and the FakeFileOps hooks, which return an errno for a rename or
// removal. The fake also records sleeps, which shows how often a rename was retried.
TEST(StreamToFile, LimitFirstBytesAndDigest) {
  TempDir d;
  struct Case {
    size_t size;
    int64_t limit;
    bool over;
  };
  // Sizes sit on both sides of the limit and of the 256 KiB slots. 2 MiB against a limit one byte
  // lower goes over exactly as the eighth slot fills; 9 MiB + 7 needs 37 slots, so the 16 must be
  // reused.
  for (auto c : std::vector<Case>{{0, -1, false}, {10, 10, false}, {11, 10, true}, {(3 << 20) + 5, -1, false},
                                  {(2 << 20), (2 << 20) - 1, true}, {(9 << 20) + 7, -1, false}}) {
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    std::string path = d / "out";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    auto r = streamToFile(SourceFromString(data), fd, path, c.limit, 8);
    ::close(fd);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->overLimit, c.over) << c.size;
    EXPECT_EQ(r->first, data.substr(0, 8));
    if (!c.over) {
      EXPECT_EQ(r->bytes, static_cast<int64_t>(c.size));
      EXPECT_EQ(r->sha256, Sha256Hex(data));
      EXPECT_EQ(ReadAll(path), data);
    } else {
      EXPECT_EQ(r->bytes, c.limit + 1);
    }
  }
}

TEST(StreamToFile, WriteFailureIsReturned) {
  TempDir d;
  // Opened read-only, so writes to it fail. The 5 MiB input is 20 slots, more than exist, so the
  // reader must notice the error instead of waiting for a free slot.
  int fd = ::open((d / "ro").c_str(), O_RDONLY | O_CREAT, 0644);
  auto r = streamToFile(SourceFromString(std::string(5 << 20, 'x')), fd, d / "ro");
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("write " + (d / "ro")));
}

TEST(StreamToFile, ReadFailureIsReturnedAfterWhatCameBefore) {
  TempDir d;
  int64_t sent = 0;
  ByteSource failing = [&](std::span<char> buf) -> core::Result<size_t> {
    // Pieces of 100000, 100000 and 62144 bytes fill each slot, so the error comes after 24 full
    // slots, when some have been reused.
    if (sent >= (6 << 20)) return core::Fail(core::Error("connection reset"));
    size_t n = std::min<size_t>(buf.size(), 100000);  // odd piece sizes, as TLS records give
    std::memset(buf.data(), 'y', n);
    sent += static_cast<int64_t>(n);
    return n;
  };
  std::string path = d / "out";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto r = streamToFile(failing, fd, path);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connection reset");
}

TEST(CopyRoutines, CopyFileAndMoveFallback) {
  TempDir d;
  FakeFileOps ops;
  WriteAll(d / "a", "content");
  ::umask(0);
  ASSERT_TRUE(copyFile(d / "a", d / "b"));
  EXPECT_EQ(ReadAll(d / "b"), "content");
  // With the umask cleared, the 0666 that copyFile asks for shows unchanged.
  EXPECT_EQ(ModeOf(d / "b"), "666");
  EXPECT_FALSE(copyFile(d / "a", d / "no/such/dir/b"));
  EXPECT_TRUE(copyFile(d / "missing", d / "c").error().isNotExist());
  EXPECT_FALSE(Exists(d / "c"));

  // EXDEV is what a rename across file systems gives; it sends moveFile to its copy and remove.
  ops.renameFails = [](const std::string&, const std::string&) { return EXDEV; };
  ASSERT_TRUE(moveFile(ops, d / "a", d / "moved"));
  EXPECT_FALSE(Exists(d / "a"));
  EXPECT_EQ(ReadAll(d / "moved"), "content");
  // The source cannot be removed: the error comes back and the copy stays.
  ops.removeFails = [](const std::string&) { return EBUSY; };
  auto st = moveFile(ops, d / "moved", d / "again");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().sysErrno(), EBUSY);
  EXPECT_TRUE(Exists(d / "moved"));
  EXPECT_EQ(ReadAll(d / "again"), "content");
}

TEST(CopyRoutines, AtomicAndHashedCopies) {
  TempDir d;
  FakeFileOps ops;
  WriteAll(d / "src", "hash me");
  WriteAll(d / "dst", "old");
  auto h = copyFileHashed(ops, d / "src", d / "dst");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->bytes, 7);
  EXPECT_EQ(h->sha256, Sha256Hex("hash me"));
  EXPECT_EQ(ReadAll(d / "dst"), "hash me");
  // The mode is that of the 0600 temporary file which replaced the old target.
  EXPECT_EQ(ModeOf(d / "dst"), "600");

  // A target that cannot be replaced: the temporary copy goes, after the retries.
  ops.renameFails = [](const std::string&, const std::string&) { return EBUSY; };
  EXPECT_FALSE(copyFileHashed(ops, d / "src", d / "dst"));
  // One sleep for each of the eight failed renames.
  EXPECT_EQ(ops.sleeps.size(), 8u);
  EXPECT_FALSE(copyFileAtomic(ops, d / "src", d / "dst2", nullptr));
  EXPECT_EQ(ops.sleeps.size(), 8u);  // one attempt only
  // Neither failed copy left its ".part-" file behind, and dst2 never appeared.
  EXPECT_THAT(ListDir(d.path()), ElementsAre("dst", "src"));
  // The source is opened before a temporary file is made, so the failing rename hook is not
  // reached.
  EXPECT_TRUE(copyFileAtomic(ops, d / "missing", d / "x", nullptr).error().isNotExist());
}

TEST(CopyRoutines, CopyLineage) {
  TempDir d;
  EXPECT_TRUE(copyLineage(d / "none", d / "target"));
  EXPECT_FALSE(Exists(d / "target"));
  WriteAll(d / "src/v1.wim", "1");
  WriteAll(d / "src/v2.wim", "2");
  // This folder must be missing from the target listing below, since only files directly in the
  // source are copied.
  ASSERT_EQ(::mkdir((d / "src/sub").c_str(), 0755), 0);
  ASSERT_TRUE(copyLineage(d / "src", d / "target"));
  EXPECT_THAT(ListDir(d / "target"), ElementsAre("v1.wim", "v2.wim"));
  EXPECT_EQ(ModeOf(d / "target"), "755");
}

}  // namespace
}  // namespace corvane::store
