// One server per data folder: a start waits for a server on its way out, and the
// folder stays held when its lock file is deleted or replaced.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

using testsupport::ChildProgram;
using testsupport::ReadFile;
using testsupport::WaitFor;

// corvane-server on `dir` and a free port, with the data folder wait given in seconds.
std::vector<std::string> serverCommand(const std::string& dir, const std::string& lockWait, int port) {
  return {"env",          "CORVANE_UPDATE_URL=off", "CORVANE_DATA_LOCK_WAIT=" + lockWait,
          ServerBinary(), "-data",
          dir,            "-addr",
          "127.0.0.1:" + std::to_string(port), "-no-discovery"};
}

std::string heldRefusal(const std::string& dir) {
  return "corvane-server: data folder " + dir + " is in use by another running Corvane server (it holds corvane.lock)";
}

std::string resetRefusal(const std::string& dir) {
  return "reset-admin: a Corvane server is running on the data folder " + dir +
         " and would write the old admin password back: stop it first (close its console window, or corvane-server "
         "stop for the service), run reset-admin again, then start it again\n";
}

class DataFolderLock : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = work_ / "data";
    testsupport::SeedAdminPassword(dir_, "old password");
  }
  testsupport::TempDir work_{"corvane-lock-sys-"};
  std::string dir_;
};

TEST_F(DataFolderLock, ASecondStartWaitsForTheFirstToLetGoAndServes) {
  auto first = std::make_unique<ServerProcess>(std::vector<std::string>{}, dir_);
  ASSERT_TRUE(first->started());
  // The default wait: far longer than the first server takes to go.
  const int port = FreePort();
  ChildProgram second(serverCommand(dir_, "", port));
  const std::string waiting = "data folder " + dir_ +
                              " is held by another Corvane server (corvane.lock); waiting up to 30 s for it to stop";
  ASSERT_TRUE(WaitFor([&] { return second.err().find(waiting) != std::string::npos; }, std::chrono::minutes(2)))
      << second.err();
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return second.err().find("web console: https://localhost:") != std::string::npos; },
                      std::chrono::minutes(2)))
      << second.err();
  EXPECT_NE(second.err().find("data folder " + dir_ + " was let go after "), std::string::npos) << second.err();
  EXPECT_TRUE(WaitFor([&] {
    return Curl("https://127.0.0.1:" + std::to_string(port) + "/api/v1/ping", {"--max-time", "10"}).status == 200;
  }));
}

TEST_F(DataFolderLock, AStartRefusesWhenTheWaitEnds) {
  ServerProcess first({}, dir_);
  ASSERT_TRUE(first.started());
  auto second = RunTool(serverCommand(dir_, "1", FreePort()));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("waiting up to 1 s for it to stop"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(heldRefusal(dir_)), std::string::npos) << second.err;
}

TEST_F(DataFolderLock, ALockFileDeletedOrReplacedStillKeepsOthersOut) {
  ServerProcess first({}, dir_);
  ASSERT_TRUE(first.started());
  const std::string lockFile = dir_ + "/corvane.lock";
  const std::string auth = ReadFile(dir_ + "/auth.json");
  ASSERT_NE(auth.find("admin_hash"), std::string::npos);
  struct swap {
    const char* name;
    std::function<void()> apply;
  };
  const swap swaps[] = {
      {"deleted", [&] { fs::remove(lockFile); }},
      {"replaced by a rename", [&] {
         testsupport::WriteFile(lockFile + ".new", "");
         fs::rename(lockFile + ".new", lockFile);
       }},
  };
  for (const auto& s : swaps) {
    s.apply();
    // `timeout`: a second server that got in would serve until stopped.
    std::vector<std::string> cmd = serverCommand(dir_, "0", FreePort());
    cmd.insert(cmd.begin(), {"timeout", "60"});
    auto second = RunTool(cmd);
    EXPECT_EQ(second.status, 1) << s.name;
    EXPECT_NE(second.err.find(heldRefusal(dir_)), std::string::npos) << s.name << ": " << second.err;
    auto reset = RunTool({ServerBinary(), "reset-admin", "-data", dir_});
    EXPECT_EQ(reset.status, 1) << s.name;
    EXPECT_EQ(reset.err, resetRefusal(dir_)) << s.name;
    EXPECT_EQ(ReadFile(dir_ + "/auth.json"), auth) << s.name;
  }
  // The first server still serves its own folder.
  EXPECT_EQ(Curl(first.url("/api/v1/auth/login"), {"--data", R"({"password":"old password"})"}).status, 200);
}

}  // namespace
}  // namespace corvane::testing
