#include "internal/server/activity/report_spool.h"

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

// A volume whose free space the test sets; writes into it are the test's too.
struct fakeVolume {
  uint64_t free = 0;
  platform::VolumeSpaceFunc func() {
    return [this](const std::string&) { return platform::DiskSpace{free, uint64_t{1} << 40}; };
  }
};

constexpr uint64_t kReserve = 100;

TEST(ReportSpool, OneCodeHoldsAtMostItsBoundOthersGoOn) {
  fakeVolume vol{.free = 100000};
  reportSpool spool(kReserve, 60, vol.func());
  std::vector<reportSpool::Claim> anna;
  for (int i = 0; i < 3; ++i) {
    auto c = spool.claim("Anna", "/data", 20);
    ASSERT_TRUE(c) << c.error().message();
    anna.push_back(std::move(*c));
  }
  auto more = spool.claim("Anna", "/data", 1);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(platform::ErrVolumeReserve));
  EXPECT_EQ(more.error().message(),
            "not enough free space: the boot report was not stored: the reports still arriving under this technician "
            "code hold 60 B, the most one code may hold at once; send it again once they are in");
  EXPECT_TRUE(spool.claim("Ben", "/data", 60));
  EXPECT_TRUE(spool.claim("", "/data", 60));  // the admin's
  anna.pop_back();
  EXPECT_TRUE(spool.claim("Anna", "/data", 20));
  EXPECT_EQ(spool.claimed(), 40u);  // the claims made in the checks above are gone again
}

// A claim needs the whole reserve beside every claim; the bytes already in the
// files count once, not beside their claim a second time.
TEST(ReportSpool, ClaimsCountTheirBytesOnceUnderTheReserve) {
  fakeVolume vol{.free = 300};
  reportSpool spool(kReserve, 1000, vol.func());
  auto first = spool.claim("Anna", "/data", 150);
  ASSERT_TRUE(first);
  EXPECT_FALSE(spool.claim("Anna", "/data", 51));
  // The whole body arrives: the volume shows it gone, the claim shows it written.
  vol.free -= 150;
  first->wrote(150);
  EXPECT_EQ(spool.written(), 150u);
  EXPECT_FALSE(spool.claim("Ben", "/data", 51));
  auto second = spool.claim("Ben", "/data", 50);
  ASSERT_TRUE(second);
  // A file never counts more than its claim.
  second->wrote(80);
  EXPECT_EQ(spool.written(), 200u);
}

// Events and client logs count what the share claims as free, up to half their
// reserve; a claim that ends stops counting before its file gives its room back.
TEST(ReportSpool, RecordsCountTheClaimsAsFreeUpToHalfTheReserve) {
  struct step {
    uint64_t claim, write;
    uint64_t recordsSee;  // of a volume with 1,000 free before the bodies
  };
  const step steps[] = {
      {20, 0, 1000 + 20},  // claimed, nothing in yet
      {0, 20, 1000 + 20},  // in whole: the volume shows 20 gone, the share gives them back
      {40, 10, 1000 + 50},  // 60 claimed: half the reserve at most
      {0, 30, 1000 + 50},
  };
  fakeVolume vol{.free = 1000};
  reportSpool spool(kReserve, 1000, vol.func());
  std::vector<reportSpool::Claim> claims;
  for (const step& s : steps) {
    if (s.claim > 0) {
      auto c = spool.claim("Anna", "/data", s.claim);
      ASSERT_TRUE(c);
      claims.push_back(std::move(*c));
    }
    if (s.write > 0) {
      vol.free -= s.write;
      claims.back().wrote(s.write);
    }
    EXPECT_EQ(spool.recordSpace()("/data").freeBytes, s.recordsSee) << s.claim << " " << s.write;
  }
  // The last claim (40, 40 in) ends: the share lets go first, then the file.
  claims.back().leave();
  EXPECT_EQ(spool.recordSpace()("/data").freeBytes, vol.free + 20 + 20);
  vol.free += 40;
  EXPECT_EQ(spool.recordSpace()("/data").freeBytes, 1000u + 20);
  // A volume that cannot be read stays unknown.
  reportSpool blind(kReserve, 1000, [](const std::string&) { return platform::DiskSpace{}; });
  EXPECT_EQ(blind.recordSpace()("/data").totalBytes, 0u);
}

}  // namespace
}  // namespace corvane::server
