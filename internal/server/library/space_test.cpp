#include "internal/server/library/space.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

constexpr uint64_t GiB = 1073741824ULL;

TEST(DiskFree, RealVolumeAndBadPaths) {
  auto s = diskFree(std::filesystem::temp_directory_path().string());
  EXPECT_GT(s.total, 0u);
  EXPECT_LE(s.free, s.total);
  auto nul = diskFree(std::string("/tmp\0/x", 7));
  EXPECT_EQ(nul.free, 0u);
  EXPECT_EQ(nul.total, 0u);
  auto gone = diskFree("/no/such/folder/anywhere");
  EXPECT_EQ(gone.total, 0u);
}

TEST(UploadCapacity, Decision) {
  struct Case {
    int64_t size;
    uint64_t free, total;
    bool ok;
  } cases[] = {
      {10 * int64_t(GiB), 0, 0, true},                      // total unknown
      {0, 0, 100 * GiB, true},                              // size unknown
      {-1, 0, 100 * GiB, true},                             // negative counts as 0
      {int64_t(GiB), 3 * GiB, 100 * GiB, true},             // exactly size + 2 GiB
      {int64_t(GiB), 3 * GiB - 1, 100 * GiB, false},
      {INT64_MAX, UINT64_MAX, UINT64_MAX, true},            // no overflow
      {INT64_MAX, uint64_t(INT64_MAX), UINT64_MAX, false},
  };
  for (auto c : cases) {
    EXPECT_EQ(bool(uploadCapacityError("D:\\store", c.size, c.free, c.total)), c.ok) << c.size << " " << c.free;
  }
}

TEST(UploadCapacity, Text) {
  auto st = uploadCapacityError("D:\\CorvaneStore", 5 * int64_t(GiB) + int64_t(GiB) / 2, 3 * GiB + GiB / 4, 500 * GiB);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errImageStoreFull));
  EXPECT_EQ(st.error().message(),
            "image store is full: this image is 5.5 GiB but the Kelm's image store D:\\CorvaneStore has only 3.2 GiB "
            "free. Free up space on the Kelm or move its image store, then send it again");
}

TEST(UploadCapacity, ThroughAnInjectedDiskFree) {
  std::string asked;
  auto full = [&](const std::string& p) {
    asked = p;
    return diskSpace{.free = GiB, .total = 10 * GiB};
  };
  auto st = uploadCapacityCheck("/srv/store", 100, full);
  ASSERT_FALSE(st);
  EXPECT_EQ(asked, "/srv/store");
  EXPECT_TRUE(st.error().is(errImageStoreFull));
  asked.clear();
  EXPECT_TRUE(uploadCapacityCheck("/srv/store", 0, full));
  EXPECT_EQ(asked, "");  // an unknown size never asks
  EXPECT_TRUE(uploadCapacityCheck("/srv/store", 100, [](const std::string&) { return diskSpace{}; }));
  EXPECT_TRUE(uploadCapacityCheck(std::filesystem::temp_directory_path().string(), 1));
}

// The large writers keep the intake's 2 GiB: a declared length is refused up
// front, and a file that grows is stopped before it takes the reserve.
TEST(Reserve, DeclaredLengths) {
  struct Case {
    uint64_t bytes, free, total;
    bool ok;
  } cases[] = {
      {GiB, 3 * GiB, 100 * GiB, true},  // exactly the reserve left
      {GiB + 1, 3 * GiB, 100 * GiB, false},
      {1, GiB, 100 * GiB, false},        // already under the reserve
      {UINT64_MAX, GiB, 0, true},        // free space unknown
      {0, 2 * GiB, 100 * GiB, true},
  };
  for (auto c : cases) {
    auto st = reserveCheck("/srv/tmp", c.bytes, "the upload",
                           [&](const std::string&) { return diskSpace{.free = c.free, .total = c.total}; });
    EXPECT_EQ(bool(st), c.ok) << c.bytes << " " << c.free;
    if (!st) {
      EXPECT_TRUE(st.error().is(errLowDiskSpace));
    }
  }
  auto st = reserveCheck("/srv/tmp", 3 * GiB, "the upload",
                         [](const std::string&) { return diskSpace{.free = 4 * GiB, .total = 100 * GiB}; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "not enough free space for the upload: it is 3.0 GiB but the drive holding /srv/tmp has 4.0 GiB free, and "
            "2.0 GiB of it must stay free");
}

TEST(Reserve, AGrowingFileStopsAtTheReserve) {
  // A volume that really loses what is admitted, and another writer taking room.
  uint64_t free = 2 * GiB + 100 * (1 << 20);
  int looks = 0;
  reserveGuard g("/srv/pool", "the download", [&](const std::string& dir) {
    EXPECT_EQ(dir, "/srv/pool");
    ++looks;
    return diskSpace{.free = free, .total = 100 * GiB};
  });
  uint64_t written = 0;
  core::Status st = core::Ok();
  for (int i = 0; i < 1000 && st; ++i) {
    st = g.admit(1 << 20);
    if (st) {
      written += 1 << 20;
      free -= 1 << 20;
    }
    if (i == 10) free -= 30 * (1 << 20);  // someone else writes 30 MiB
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errLowDiskSpace));
  EXPECT_EQ(written, 70u << 20);
  EXPECT_EQ(free, 2 * GiB);
  EXPECT_LT(looks, 10);  // not one look per piece
  EXPECT_EQ(st.error().message(),
            "not enough free space for the download: the drive holding /srv/pool is down to 2.0 GiB free, and 2.0 GiB "
            "of it must stay free");

  // Free space that cannot be read never stops a writer.
  reserveGuard blind("/x", "the download", [](const std::string&) { return diskSpace{}; });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(blind.admit(uint64_t(1) << 40));
}

}  // namespace
}  // namespace corvane::server
