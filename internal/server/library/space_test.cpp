/*
 * Pins down when an upload fits the image store and how a refusal reads. Most tests pass in the
 * free and total bytes, or a function that returns them, so the results do not depend on the disk
 * of the machine; a few calls ask the real temporary folder. The last test plays an upload,
 * lowering the free space as it writes, to see the guard stop at the reserve.
 */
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
  // The length 7 keeps the NUL and the "/x" after it in the string.
  auto nul = diskFree(std::string("/tmp\0/x", 7));
  EXPECT_EQ(nul.free, 0u);
  EXPECT_EQ(nul.total, 0u);
  auto gone = diskFree("/no/such/folder/anywhere");
  EXPECT_EQ(gone.total, 0u);
}

// The limit is size plus 2 GiB: 1 GiB with 3 GiB free passes, and one byte less fails. The rows
// with INT64_MAX add the reserve to the largest declared size, a sum past the signed range, and
// must still compare correctly.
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
    // The store path does not matter for the decision, since the space is given as numbers.
    EXPECT_EQ(bool(uploadCapacityError("D:\\store", c.size, c.free, c.total)), c.ok) << c.size << " " << c.free;
  }
}

// 3.25 GiB free is shown as 3.2 and 2 GiB less 64 MiB, about 1.94 GiB, as 1.9, so a volume just
// under the reserve does not read as 2.0.
TEST(UploadCapacity, Text) {
  struct Case {
    int64_t size;
    uint64_t free;
    std::string text;
  } cases[] = {
      {5 * int64_t(GiB) + int64_t(GiB) / 2, 3 * GiB + GiB / 4,
       "image store is full: this image is 5.5 GiB but the Kelm's image store D:\\CorvaneStore has only 3.2 GiB free, "
       "and 2.0 GiB must stay free. Free up space on the Kelm or move its image store, then send it again"},
      // A small image just under the reserve: its size and the free space both read.
      {1 << 20, 2 * GiB - 64 * (1 << 20),
       "image store is full: this image is 1.0 MiB but the Kelm's image store D:\\CorvaneStore has only 1.9 GiB "
       "free, and 2.0 GiB must stay free. Free up space on the Kelm or move its image store, then send it again"},
  };
  for (const auto& c : cases) {
    auto st = uploadCapacityError("D:\\CorvaneStore", c.size, c.free, 500 * GiB);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(errImageStoreFull));
    EXPECT_EQ(st.error().message(), c.text);
  }
}

TEST(UploadCapacity, ThroughAnInjectedDiskFree) {
  // Records the path the check asks about, and stays empty if it does not ask.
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
  // An answer of all zeros is an unknown volume, which lets the upload pass.
  EXPECT_TRUE(uploadCapacityCheck("/srv/store", 100, [](const std::string&) { return diskSpace{}; }));
  EXPECT_TRUE(uploadCapacityCheck(std::filesystem::temp_directory_path().string(), 1));
}

// An upload streaming into the store stops where the reserve begins, declared
// length or not, and says so as the check of a declared length does.
TEST(UploadSpaceGuard, StopsAtTheReserve) {
  constexpr uint64_t MiB = 1 << 20;
  // Room for exactly ten pieces of 1 MiB above the reserve.
  uint64_t free = 2 * GiB + 10 * MiB;
  // The function captures `free` by reference, so the guard sees the space shrink as the loop
  // writes. The size of -1 stands for an upload without a declared length.
  auto guarded = guardUpload("/srv/store", -1, [&](const std::string& dir) {
    EXPECT_EQ(dir, "/srv/store");
    return diskSpace{.free = free, .total = 100 * GiB};
  });
  ASSERT_TRUE(guarded);
  platform::ReserveGuard& g = *guarded;
  core::Status st = core::Ok();
  uint64_t written = 0;
  // The bound of 1 GiB ends the loop if the guard does not refuse, and the test then fails instead
  // of hanging.
  while (st && written < GiB) {
    st = g.admit(MiB);
    if (st) {
      written += MiB;
      free -= MiB;
    }
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(written, 10 * MiB);
  EXPECT_TRUE(st.error().is(errImageStoreFull));
  // Ten pieces were written and the eleventh refused, and the text counts the refused one: 11.0
  // MiB.
  EXPECT_EQ(st.error().message(),
            "image store is full: this image reached 11.0 MiB but the Kelm's image store /srv/store has only 2.0 GiB "
            "free, and 2.0 GiB must stay free. Free up space on the Kelm or move its image store, then send it again");

  // On an unknown volume even a single piece of 1 TiB is admitted.
  auto blind = guardUpload("/x", -1, [](const std::string&) { return diskSpace{}; });
  ASSERT_TRUE(blind);
  EXPECT_TRUE(blind->admit(uint64_t(1) << 40));
}

}  // namespace
}  // namespace corvane::server
