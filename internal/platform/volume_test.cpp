#include "internal/platform/volume.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

constexpr uint64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10;

// A volume of the test's own: `free` of 100 GiB, or unknown.
VolumeSpaceFunc volumeWith(uint64_t free, uint64_t total = 100 * GiB) {
  return [=](const std::string&) { return DiskSpace{free, total}; };
}

TEST(Reserve, TiersAreOrdered) {
  EXPECT_EQ(kBulkReserveBytes, 2 * GiB);
  EXPECT_EQ(kRecordReserveBytes, 256 * MiB);
  // What records may take between the tiers holds many a day of them.
  EXPECT_GE(kBulkReserveBytes - kRecordReserveBytes, GiB);
}

TEST(Reserve, ReadableFigures) {
  struct Case {
    uint64_t n;
    const char* shown;
  } cases[] = {
      {0, "0 B"},           {417, "417 B"},           {1023, "1023 B"},      {KiB, "1.0 KiB"},
      {MiB, "1.0 MiB"},     {150 * MiB, "150.0 MiB"}, {GiB - 1, "1.0 GiB"}, {2 * GiB, "2.0 GiB"},
      {GiB * 11 / 2, "5.5 GiB"}, {4096 * GiB, "4.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.shown) << c.n;

  // Free space beside what must stay free never reads as the same figure.
  struct Beside {
    uint64_t free, kept;
    const char* shown;
  } besides[] = {
      {2 * GiB - 20 * MiB, 2 * GiB, "1.98 GiB"},
      {2 * GiB - MiB, 2 * GiB, "1.999 GiB"},
      {2 * GiB - 32 * KiB, 2 * GiB, "1.999 GiB"},  // rounded away from what must stay free
      {2 * GiB + 1, 2 * GiB, "2.001 GiB"},
      {GiB - KiB, GiB, "1023.999 MiB"},
      {2 * GiB + 50 * MiB, 2 * GiB, "2.05 GiB"},
      {2 * GiB, 2 * GiB, "2.0 GiB"},
      {GiB + GiB / 2, 2 * GiB, "1.5 GiB"},
      {200 * MiB, 256 * MiB, "200.0 MiB"},
      {1536, 256 * MiB, "1.5 KiB"},
  };
  for (const auto& b : besides) EXPECT_EQ(FormatFreeBeside(b.free, b.kept), b.shown) << b.free;
}

TEST(Reserve, HoldsDecideAndCountEachOther) {
  const uint64_t kept = 256 * MiB;
  // Exactly what is free above the reserve may be taken; a byte more may not.
  EXPECT_TRUE(HoldReserve("/data", MiB, kept, "the event", volumeWith(kept + MiB)));
  EXPECT_FALSE(HoldReserve("/data", MiB + 1, kept, "the event", volumeWith(kept + MiB)));
  // Sizes near the top of the range never wrap round into a pass.
  EXPECT_FALSE(HoldReserve("/data", UINT64_MAX, 1, "the event", volumeWith(UINT64_MAX - 1)));
  EXPECT_FALSE(HoldReserve("/data", 1, UINT64_MAX, "the event", volumeWith(UINT64_MAX - 1)));
  // A volume that cannot be asked does not stop the writer.
  EXPECT_TRUE(HoldReserve("/data", UINT64_MAX, UINT64_MAX, "the event", volumeWith(0, 0)));
  EXPECT_TRUE(HoldReserve(std::string("/da\0ta", 6), UINT64_MAX, UINT64_MAX, "the event"));

  // A write in progress counts as gone for every other writer until it ends.
  {
    auto first = HoldReserve("/data", 3 * MiB, kept, "the client log", volumeWith(kept + 4 * MiB));
    ASSERT_TRUE(first);
    auto second = HoldReserve("/data", 2 * MiB, kept, "the boot report", volumeWith(kept + 4 * MiB));
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrVolumeReserve));
    // What is free for it is what the other write leaves.
    EXPECT_EQ(second.error().message(),
              "not enough free space: the boot report was not stored: the drive holding /data needs 256.0 MiB kept "
              "free; 257.0 MiB is free. Free up space on the Kelm, then send it again");
  }
  EXPECT_TRUE(HoldReserve("/data", 2 * MiB, kept, "the boot report", volumeWith(kept + 4 * MiB)));
}

TEST(Reserve, DeclaredLengths) {
  struct Case {
    uint64_t bytes, free, total;
    bool ok;
  } cases[] = {
      {GiB, 3 * GiB, 100 * GiB, true},  // exactly the reserve left
      {GiB + 1, 3 * GiB, 100 * GiB, false},
      {1, GiB, 100 * GiB, false},  // already under the reserve
      {UINT64_MAX, GiB, 0, true},  // free space unknown
      {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX, false},  // no wrap round
      {0, 2 * GiB, 100 * GiB, true},
  };
  for (auto c : cases) {
    auto st = CheckReserve("/srv/tmp", c.bytes, kBulkReserveBytes, "the upload", volumeWith(c.free, c.total));
    EXPECT_EQ(bool(st), c.ok) << c.bytes << " " << c.free;
    if (!st) {
      EXPECT_TRUE(st.error().is(ErrVolumeReserve));
    }
  }
  auto st = CheckReserve("/srv/tmp", MiB, kBulkReserveBytes, "the package download", volumeWith(2 * GiB - 20 * MiB));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "not enough free space for the package download of 1.0 MiB: the drive holding /srv/tmp needs 2.0 GiB "
            "kept free; 1.98 GiB is free");
}

TEST(Reserve, AGrowingFileStopsAtTheReserve) {
  // A volume that really loses what is admitted, and another writer taking room.
  uint64_t free = 2 * GiB + 100 * MiB;
  int looks = 0;
  ReserveGuard g("/srv/pool", kBulkReserveBytes, "the download", [&](const std::string& dir) {
    EXPECT_EQ(dir, "/srv/pool");
    ++looks;
    return DiskSpace{free, 100 * GiB};
  });
  uint64_t written = 0;
  core::Status st = core::Ok();
  for (int i = 0; i < 1000 && st; ++i) {
    st = g.admit(MiB);
    if (st) {
      written += MiB;
      free -= MiB;
    }
    if (i == 10) free -= 30 * MiB;  // someone else writes 30 MiB
  }
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrVolumeReserve));
  EXPECT_EQ(written, 70 * MiB);
  EXPECT_EQ(free, 2 * GiB);
  EXPECT_LT(looks, 10);  // not one look per piece
  EXPECT_EQ(g.freeAtLastLook(), 2 * GiB);
  EXPECT_EQ(st.error().message(),
            "not enough free space for the download: the drive holding /srv/pool needs 2.0 GiB kept free; 2.0 GiB is "
            "free");

  // The look every 64 MiB sees room that others took even while the allowance lasts.
  free = 3 * GiB;
  ReserveGuard other("/srv/pool", kBulkReserveBytes, "the download", [&](const std::string&) {
    return DiskSpace{free, 100 * GiB};
  });
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(other.room(MiB));
  free = 2 * GiB;  // another writer filled the volume meanwhile
  EXPECT_FALSE(other.room(MiB));

  // Free space that cannot be read never stops a writer.
  ReserveGuard blind("/x", kBulkReserveBytes, "the download", volumeWith(0, 0));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(blind.admit(uint64_t(1) << 40));
}

TEST(Reserve, AFileIsGuardedFromItsDeclaredLengthOn) {
  // One call for both: the length a writer is told of, then the bytes that come.
  struct Case {
    int64_t declared;
    uint64_t free;
    bool admitted;  // the declared length passes
  } cases[] = {
      {int64_t(GiB), 3 * GiB, true},  // exactly the reserve left
      {int64_t(GiB) + 1, 3 * GiB, false},
      {0, 3 * GiB, true},   // none declared
      {-1, 3 * GiB, true},  // not known (a chunked body)
      {int64_t(100 * GiB), 0, true},  // a volume that cannot be read
  };
  for (const auto& c : cases) {
    // A volume that loses what is written to it.
    uint64_t free = c.free;
    VolumeSpaceFunc space = [&](const std::string&) { return DiskSpace{free, c.free == 0 ? 0 : 100 * GiB}; };
    auto g = GuardFile("/srv/pool", c.declared, kBulkReserveBytes, "the feed download", space);
    ASSERT_EQ(bool(g), c.admitted) << c.declared;
    if (!g) {
      EXPECT_EQ(g.error().message(), CheckReserve("/srv/pool", static_cast<uint64_t>(c.declared), kBulkReserveBytes,
                                                  "the feed download", space)
                                         .error()
                                         .message());
      continue;
    }
    // Whatever was declared, the bytes themselves stop at the reserve.
    EXPECT_EQ(g->dir(), "/srv/pool");
    EXPECT_EQ(g->reserve(), kBulkReserveBytes);
    if (c.free == 0) {
      EXPECT_TRUE(g->admit(200 * GiB));
      continue;
    }
    EXPECT_TRUE(g->admit(free - kBulkReserveBytes));
    free = kBulkReserveBytes;
    auto past = g->admit(1);
    ASSERT_FALSE(past) << c.declared;
    EXPECT_EQ(past.error().message(),
              "not enough free space for the feed download: the drive holding /srv/pool needs 2.0 GiB kept free; "
              "2.0 GiB is free");
  }
}

TEST(Reserve, TheRealVolume) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  DiskSpace space = VolumeSpace(dir);
  ASSERT_GT(space.totalBytes, 0u);
  EXPECT_LE(space.freeBytes, space.totalBytes);
  EXPECT_TRUE(HoldReserve(dir, 0, 0, "the event"));
  auto refused = HoldReserve(dir, space.totalBytes, 0, "the client log");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("not enough free space: the client log was not stored: the drive holding " +
                                                dir + " needs 0 B kept free; ",
                                            0),
            0u)
      << refused.error().message();
  EXPECT_EQ(VolumeSpace("/no/such/path").totalBytes, 0u);
}

TEST(VolumeID, OneForAFolderAndWhatIsInItNoneForWhatIsNotThere) {
  std::string here = std::filesystem::current_path().string();
  auto a = VolumeID(here), b = VolumeID(here + "/.");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // /proc is a volume of its own.
  auto proc = VolumeID("/proc/self");
  ASSERT_TRUE(proc);
  EXPECT_NE(*proc, *a);
  EXPECT_EQ(VolumeID("/no/such/path"), std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
