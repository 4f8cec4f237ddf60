#include "internal/server/servicing/workdir.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

// Only folders this server's earlier process left go: not one still in use, not
// another server's, not one without the marker.
TEST(WorkDirs, TheSweepTakesOnlyAbandonedFoldersOfItsOwnServer) {
  testsupport::TempDir tmp("corvane-sweep-");
  const std::string owner = workOwner("/srv/kelm/data");
  auto held = workDir::make(tmp.path(), kServiceWorkPrefix, owner);
  ASSERT_TRUE(held) << held.error().message();
  testsupport::WriteFile(held->path() + "/packages/a.msu", "a");

  // Left by a process that is gone: the marker is there, nobody holds its lock.
  std::string abandoned = tmp.join("corvane-upload-abandoned");
  testsupport::WriteFile(abandoned + "/.corvane-owner", owner);
  testsupport::WriteFile(abandoned + "/packages.zip", "zip");
  std::string foreign = tmp.join("corvane-service-foreign");
  testsupport::WriteFile(foreign + "/.corvane-owner", workOwner("/srv/other/data"));
  std::string unmarked = tmp.join("corvane-bloatscan-unmarked");
  fs::create_directories(unmarked);
  std::string unrelated = tmp.join("corvane-wsus-x");
  testsupport::WriteFile(unrelated + "/.corvane-owner", owner);

  DismTool dism;
  workSweep swept = sweepWorkDirs(tmp.path(), owner, dism);
  EXPECT_THAT(swept.removed, ::testing::ElementsAre(abandoned));
  EXPECT_EQ(swept.mounts, 0);
  EXPECT_TRUE(fs::exists(held->path() + "/packages/a.msu"));
  for (const auto& kept : {foreign, unmarked, unrelated}) EXPECT_TRUE(fs::exists(kept)) << kept;

  // A folder in use goes when its user is done with it.
  std::string path = held->path();
  *held = workDir();
  EXPECT_FALSE(fs::exists(path));
}

TEST(WorkDirs, TheOwnerIsTheAbsoluteCleanDataFolder) {
  EXPECT_EQ(workOwner("/srv//kelm/./data/"), "/srv/kelm/data");
  EXPECT_EQ(workOwner("data"), (fs::current_path() / "data").string());
}

}  // namespace
}  // namespace corvane::server
