// One server per data folder: a start waits for a server on its way out, the folder
// stays held when its lock file is deleted or replaced, no other account can keep a
// server out, and a server whose folder is replaced under it stops writing.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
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

// corvane-server on `dir` and a port the kernel picks, with the data folder wait given
// in seconds.
std::vector<std::string> serverCommand(const std::string& dir, const std::string& lockWait) {
  return {"env",          "CORVANE_UPDATE_URL=off", "CORVANE_DATA_LOCK_WAIT=" + lockWait,
          ServerBinary(), "-data",
          dir,            "-addr",
          "127.0.0.1:0",  "-no-discovery"};
}

// The port a server started by serverCommand printed that it serves on; 0 before it does.
int servedPort(const ChildProgram& server) {
  return ConsolePortIn(server.err());
}

std::string heldRefusal(const std::string& dir, pid_t server) {
  return "corvane-server: data folder " + dir + " is in use by another running Corvane server (process " +
         std::to_string(server) + " holds corvane.lock); stop that server first or give this one another -data folder\n";
}

// A program that holds a lock on `target` (flock -o: flock itself holds it, and its
// end lets go) as `account` ("" for this one) and prints "held <pid of the holder>";
// `wait` false: gives up at once when the lock is taken.
std::vector<std::string> holderCommand(const std::string& account, const std::string& target, bool wait = false) {
  std::vector<std::string> cmd;
  if (!account.empty()) cmd = {"setpriv", "--reuid=" + account, "--regid=nogroup", "--clear-groups"};
  for (std::string a : {"flock", "-o"}) cmd.push_back(a);
  if (!wait) cmd.push_back("-n");
  for (std::string a : {target, std::string("sh"), std::string("-c"), std::string("echo held $PPID; exec tail --pid=$PPID -f /dev/null")}) {
    cmd.push_back(a);
  }
  return cmd;
}

std::string holderPid(const ChildProgram& holder) {
  std::string out = holder.out();
  auto at = out.find("held ");
  if (at == std::string::npos) return "";
  auto end = out.find('\n', at);
  return end == std::string::npos ? "" : out.substr(at + 5, end - at - 5);
}

bool holds(const ChildProgram& holder) { return !holderPid(holder).empty(); }

// Whether /proc/locks lists a request that waits for a lock on `path`.
bool lockAwaited(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::istringstream locks(ReadFile("/proc/locks"));
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
  }
  return false;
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
  ChildProgram second(serverCommand(dir_, ""));
  const std::string waiting = "data folder " + dir_ + " is held by another running Corvane server (process " +
                              std::to_string(first->pid()) + " holds corvane.lock); waiting up to 30 s for it to stop";
  ASSERT_TRUE(WaitFor([&] { return second.err().find(waiting) != std::string::npos; }, std::chrono::minutes(2)))
      << second.err();
  first.reset();
  ASSERT_TRUE(WaitFor([&] { return servedPort(second) != 0; }, std::chrono::minutes(2))) << second.err();
  EXPECT_NE(second.err().find("data folder " + dir_ + " was let go after "), std::string::npos) << second.err();
  EXPECT_TRUE(WaitFor([&] {
    return Curl("https://127.0.0.1:" + std::to_string(servedPort(second)) + "/api/v1/ping", {"--max-time", "10"})
               .status == 200;
  }));
}

TEST_F(DataFolderLock, AStartRefusesWhenTheWaitEnds) {
  ServerProcess first({}, dir_);
  ASSERT_TRUE(first.started());
  auto second = RunTool(serverCommand(dir_, "1"));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("waiting up to 1 s for it to stop"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(heldRefusal(dir_, first.pid())), std::string::npos) << second.err;
}

// Any account may open a data folder of mode 0755 and lock it: such a lock does not
// keep a server out, before a start or across a restart, and the start says who
// held it.
TEST_F(DataFolderLock, AnotherAccountCannotKeepAServerOut) {
  fs::permissions(work_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);

  struct Case {
    const char* name;
    bool whileOneRuns;  // the holder queues behind a running server and gets the lock as it stops
  };
  for (const Case c : {Case{"before a start", false}, Case{"across a restart", true}}) {
    std::unique_ptr<ServerProcess> running;
    if (c.whileOneRuns) {
      running = std::make_unique<ServerProcess>(std::vector<std::string>{}, dir_);
      ASSERT_TRUE(running->started()) << c.name;
    }
    ChildProgram holder(holderCommand("nobody", dir_, c.whileOneRuns));
    if (c.whileOneRuns) {
      // Queued: flock's wait is in /proc/locks as a blocked request.
      ASSERT_TRUE(WaitFor([&] { return lockAwaited(dir_); }, std::chrono::minutes(1))) << c.name;
      running.reset();
    }
    ASSERT_TRUE(WaitFor([&] { return holds(holder); }, std::chrono::minutes(1))) << c.name << ": " << holder.err();
    ChildProgram server(serverCommand(dir_, "5"));
    ASSERT_TRUE(WaitFor([&] { return servedPort(server) != 0; }, std::chrono::minutes(2)))
        << c.name << ": " << server.err();
    EXPECT_NE(server.err().find("WARNING: the data folder " + dir_ + " itself is locked by process " +
                                holderPid(holder) + " (flock) of the account nobody, which cannot be a Corvane server "
                                "on it; the server holds corvane.lock and starts"),
              std::string::npos)
        << c.name << ": " << server.err();
    EXPECT_EQ(Curl("https://127.0.0.1:" + std::to_string(servedPort(server)) + "/api/v1/auth/login",
                   {"--max-time", "10", "--data", R"({"password":"old password"})"})
                  .status,
              200)
        << c.name;
  }
  // Nor can it open the lock file to lock that.
  auto file = RunTool(holderCommand("nobody", dir_ + "/corvane.lock"));
  EXPECT_NE(file.status, 0);
  EXPECT_NE(file.err.find("Permission denied"), std::string::npos) << file.err;
}

// A refusal names what holds the lock, and says a Corvane server only when corvane.lock
// names the process that holds it.
TEST_F(DataFolderLock, ARefusalNamesWhatHoldsTheLock) {
  struct Case {
    const char* name;
    std::string target;  // what this account's holder locks
    std::string held;    // the refusal after "is in use by process <pid> (flock), "
  };
  const Case cases[] = {
      {"corvane.lock", dir_ + "/corvane.lock", "which holds corvane.lock; stop it first or give this server another -data folder"},
      {"the folder", dir_, "which holds a lock on the folder itself; stop it first or give this server another -data folder"},
  };
  for (const auto& c : cases) {
    ChildProgram holder(holderCommand("", c.target));
    ASSERT_TRUE(WaitFor([&] { return holds(holder); }, std::chrono::minutes(1))) << c.name << ": " << holder.err();
    auto second = RunTool(serverCommand(dir_, "0"));
    EXPECT_EQ(second.status, 1) << c.name;
    EXPECT_NE(second.err.find("corvane-server: data folder " + dir_ + " is in use by process " + holderPid(holder) +
                              " (flock), " + c.held + "\n"),
              std::string::npos)
        << c.name << ": " << second.err;
  }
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
    std::vector<std::string> cmd = serverCommand(dir_, "0");
    cmd.insert(cmd.begin(), {"timeout", "60"});
    auto second = RunTool(cmd);
    EXPECT_EQ(second.status, 1) << s.name;
    // corvane.lock no longer names the server: the lock on the folder tells who it is.
    EXPECT_NE(second.err.find("data folder " + dir_ + " is in use by process " + std::to_string(first.pid()) +
                              " (corvane-server), which holds a lock on the folder itself"),
              std::string::npos)
        << s.name << ": " << second.err;
    auto reset = RunTool({ServerBinary(), "reset-admin", "-data", dir_});
    EXPECT_EQ(reset.status, 1) << s.name;
    EXPECT_EQ(reset.err, resetRefusal(dir_)) << s.name;
    EXPECT_EQ(ReadFile(dir_ + "/auth.json"), auth) << s.name;
  }
  // The first server still serves its own folder.
  EXPECT_EQ(Curl(first.url("/api/v1/auth/login"), {"--data", R"({"password":"old password"})"}).status, 200);
}

// The data folder renamed and replaced by a copy under a running server: from then
// on the server acknowledges no change and says why, and every change that was
// acknowledged is in the folder that servers use afterwards.
TEST_F(DataFolderLock, AFolderReplacedUnderARunningServerLosesNoAcknowledgedChange) {
  struct session {
    ServerProcess& server;
    std::string jar;
    Reply post(const std::string& path, const std::string& body) {
      return Curl(server.url(path), {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                                     "-b", jar, "-c", jar});
    }
    Reply get(const std::string& path) { return Curl(server.url(path), {"-b", jar, "-c", jar}); }
  };
  auto signIn = [&](ServerProcess& s, const std::string& name) {
    session out{s, work_ / name};
    EXPECT_EQ(out.post("/api/v1/auth/login", R"({"password":"old password"})").status, 200);
    return out;
  };
  std::mutex mu;
  std::vector<std::string> acknowledged;
  auto newTech = [&](session& on, const std::string& name) {
    Reply r = on.post("/api/v1/techs", "{\"name\":\"" + name + "\"}");
    std::lock_guard lk(mu);
    if (r.status / 100 == 2) acknowledged.push_back(name);
    return r;
  };
  auto count = [&] {
    std::lock_guard lk(mu);
    return acknowledged.size();
  };
  const std::string moved =
      "{\"error\":\"the data folder " + dir_ +
      " was moved or replaced while this server ran: the server stopped writing; restart it\"}\n";

  auto first = std::make_unique<ServerProcess>(std::vector<std::string>{}, dir_);
  ASSERT_TRUE(first->started());
  session a = signIn(*first, "a-cookies");
  ASSERT_EQ(newTech(a, "Before").status, 201);
  // Changes keep coming while the folder is renamed and copied: some are under way
  // as it happens.
  std::atomic<bool> refused{false};
  std::thread writer([&] {
    for (int i = 0; i < 500 && !refused; ++i) {
      if (newTech(a, "Busy" + std::to_string(i)).status == 503) refused = true;
    }
  });
  const bool busy = WaitFor([&] { return count() >= 4; }, std::chrono::minutes(1));
  fs::rename(dir_, dir_ + ".old");
  const auto copied = RunTool({"cp", "-a", dir_ + ".old", dir_});
  writer.join();
  ASSERT_TRUE(busy);
  ASSERT_EQ(copied.status, 0) << copied.err;
  ASSERT_TRUE(refused);
  Reply between = newTech(a, "Between");
  EXPECT_EQ(between.status, 503);
  EXPECT_EQ(between.body, moved);
  EXPECT_NE(first->log().find("ERROR: the data folder " + dir_ +
                              " is no longer the folder this server locked at start: it was moved, renamed or replaced "
                              "while the server ran"),
            std::string::npos)
      << first->log();
  // A second server starts on the copy while the first runs on; each writes.
  auto second = std::make_unique<ServerProcess>(std::vector<std::string>{}, dir_);
  ASSERT_TRUE(second->started());
  session b = signIn(*second, "b-cookies");
  Reply after = newTech(a, "After");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, moved);
  ASSERT_EQ(newTech(b, "OnTheCopy").status, 201);
  // What the first still serves is only read.
  EXPECT_EQ(a.get("/api/v1/techs").status, 200);
  first.reset();
  second.reset();

  ServerProcess third({}, dir_);
  ASSERT_TRUE(third.started());
  session c = signIn(third, "c-cookies");
  Reply list = c.get("/api/v1/techs");
  ASSERT_EQ(list.status, 200);
  for (const auto& name : acknowledged) {
    EXPECT_NE(list.body.find("\"name\":\"" + name + "\""), std::string::npos) << name << " in " << list.body;
  }
}

}  // namespace
}  // namespace corvane::testing
