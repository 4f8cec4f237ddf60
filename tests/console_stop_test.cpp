// A console run ends on Ctrl+C (SIGINT) or SIGTERM as the service ends on a stop:
// in order, saying so, with exit status 0 and its data folder free again.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

TEST(ConsoleStop, AStopSignalEndsTheRunInOrderAndFreesTheDataFolder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    std::string dir = TempDir("console-stop");
    {
      ServerProcess s({}, dir + "/data", {{"CORVANE_UPDATE_URL", "off"}});
      ASSERT_TRUE(s.started()) << s.log();
      ASSERT_EQ(Curl(s.url("/api/v1/ping")).status, 200);
      int st = s.signalAndWait(sig);
      ASSERT_TRUE(WIFEXITED(st)) << "status " << st << "\n" << s.log();
      EXPECT_EQ(WEXITSTATUS(st), 0) << s.log();
      std::string log = s.log();
      EXPECT_NE(log.find("Kelm stopped"), std::string::npos) << log;
      EXPECT_EQ(log.find("http server exited"), std::string::npos) << log;
    }
    // A new server takes the folder at once: nothing of the old one holds it.
    ServerProcess again({}, dir + "/data", {{"CORVANE_UPDATE_URL", "off"}, {"CORVANE_DATA_LOCK_WAIT", "0"}});
    EXPECT_TRUE(again.started()) << again.log();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace corvane::testing
