// A restore killed at each rename of its commit (strace kills the server as it
// enters the nth rename of the thread that serves the restore), then a normal
// start; and the data folder held by one server at a time, reset-admin included.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;

// A signed-in admin of one running server.
struct adminClient {
  const ServerProcess& s;
  std::string jar;
  Reply call(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"-X", method, "-b", jar, "-c", jar};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s.url(path), args);
  }
  int login(const std::string& password) const {
    fs::remove(jar);
    return call("POST", "/api/v1/auth/login", {"--data", R"({"password":")" + password + R"("})"}).status;
  }
};

// The files of a data folder (the recovery folder and the lock file left out); the
// folder's own path inside a file reads "@".
std::map<std::string, std::string> files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (rel == "restore-recovery" || rel == "corvane.lock") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    // The restored settings name the store inside this folder.
    std::string text = ReadFile(it->path().string());
    for (size_t i; (i = text.find(dir)) != std::string::npos;) text.replace(i, dir.size(), "@");
    out[rel] = text;
  }
  return out;
}

// The paths whose content differs between two listings.
std::string differences(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [p, c] : a) {
    if (!b.contains(p) || b.at(p) != c) out += p + " ";
  }
  for (const auto& [p, c] : b) {
    if (!a.contains(p)) out += p + "(missing) ";
  }
  return out;
}

// The pids of a process's children.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

class RestoreCrash : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = TempDir("corvane-crash-sys-");
    // The archive comes from another server: another key pair, profile key and password.
    const std::string src = work_ + "/source";
    testsupport::SeedAdminPassword(src, "archive password");
    {
      ServerProcess s({}, src);
      ASSERT_TRUE(s.started());
      adminClient a{s, work_ + "/jar-src"};
      ASSERT_EQ(a.login("archive password"), 200);
      ASSERT_EQ(a.call("POST", "/api/v1/categories", {"--data", R"({"name":"From archive"})"}).status, 201);
      Reply p = a.call("POST", "/api/v1/profiles", {"--data", R"({"name":"Office","admin_password":"Archive-pw!"})"});
      ASSERT_EQ(p.status, 200) << p.body;
      ASSERT_EQ(a.call("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
    }
    template_ = work_ + "/template";
    testsupport::SeedAdminPassword(template_, "old password");
    {
      ServerProcess s({}, template_);
      ASSERT_TRUE(s.started());
      adminClient a{s, work_ + "/jar-tpl"};
      ASSERT_EQ(a.login("old password"), 200);
      ASSERT_EQ(a.call("POST", "/api/v1/categories", {"--data", R"({"name":"Live"})"}).status, 201);
      Reply p = a.call("POST", "/api/v1/profiles", {"--data", R"({"name":"Lab","admin_password":"Old-pw!"})"});
      ASSERT_EQ(p.status, 200) << p.body;
    }
    oldFiles_ = files(template_);
  }
  void TearDown() override { fs::remove_all(work_); }

  std::string copyOfTemplate(const std::string& name) {
    std::string dir = work_ + "/" + name;
    fs::copy(template_, dir, fs::copy_options::recursive);
    return dir;
  }

  // Starts the server on `dir` under strace, signs in and sends the restore; with
  // `killAt` the server dies entering that rename of the restore's thread.
  // Returns the strace output: one line per rename, with the thread's id.
  std::string restoreUnderStrace(const std::string& dir, int killAt) {
    const std::string trace = dir + ".trace";
    std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-A", "-o", trace, "--seccomp-bpf", "-e", "trace=rename"};
    if (killAt > 0) wrapper.push_back("-e"), wrapper.push_back("inject=rename:signal=KILL:when=" + std::to_string(killAt));
    {
      ServerProcess s({}, dir, {}, false, wrapper);
      EXPECT_TRUE(s.started());
      if (!s.started()) return "";
      adminClient a{s, dir + ".jar"};
      EXPECT_EQ(a.login("old password"), 200);
      Reply r = a.call("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip"});
      if (killAt == 0) {
        EXPECT_EQ(r.status, 200) << r.body;
      }
      // strace leaves a tracee that outlives it running: end the server first.
      for (pid_t c : childrenOf(s.pid())) ::kill(c, SIGKILL);
      s.kill9();
    }
    return ReadFile(trace);
  }

  std::string work_, template_;
  std::map<std::string, std::string> oldFiles_;
};

TEST_F(RestoreCrash, KilledAtEachRenameOfTheCommitTheNextStartServesOneWholeState) {
  // A restore that runs through, traced: the renames of the thread that committed it.
  std::string ref = copyOfTemplate("ref");
  std::string trace = restoreUnderStrace(ref, 0);
  std::string committer;
  std::map<std::string, int> perThread;
  // Lines read: <thread id> rename("<from>", "<to>") = 0
  for (size_t at = 0, end; at < trace.size(); at = end + 1) {
    end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string l = trace.substr(at, end - at);
    size_t call = l.find(" rename(\"");
    if (call == std::string::npos) continue;
    std::string tid = l.substr(0, l.find(' '));
    perThread[tid]++;
    size_t to = l.find("\", \"", call);
    if (committer.empty() && to != std::string::npos && l.find(".restore-rollback-", to) != std::string::npos) {
      committer = tid;
    }
  }
  ASSERT_FALSE(committer.empty()) << trace;
  const int renames = perThread[committer];
  // The recovery archive, the journal, then the files: eight, six of them with an old
  // one to move aside.
  ASSERT_EQ(renames, 16) << trace;
  const std::map<std::string, std::string> newFiles = files(ref);
  ASSERT_NE(newFiles, oldFiles_);

  std::set<std::string> seen;
  for (int n = 1; n <= renames; ++n) {
    SCOPED_TRACE("killed entering rename " + std::to_string(n) + " of the restore's thread");
    std::string dir = copyOfTemplate("case-" + std::to_string(n));
    (void)restoreUnderStrace(dir, n);
    ServerProcess s({}, dir);
    ASSERT_TRUE(s.started());
    // Never the set-up mode: the admin password is the old one or the archive's.
    Reply auth = Curl(s.url("/api/v1/auth"));
    EXPECT_EQ(auth.body.find(R"("setup_required":true)"), std::string::npos) << auth.body;
    adminClient a{s, dir + ".jar2"};
    bool old = a.login("old password") == 200;
    bool restored = !old && a.login("archive password") == 200;
    ASSERT_TRUE(old || restored);
    seen.insert(old ? "old" : "restored");
    // The catalogs and the profile secrets belong to the same state as the password.
    Reply cats = a.call("GET", "/api/v1/categories");
    EXPECT_NE(cats.body.find(old ? "Live" : "From archive"), std::string::npos) << cats.body;
    bj::value profiles = ParseBody(a.call("GET", "/api/v1/profiles").body);
    ASSERT_TRUE(profiles.is_array() && profiles.as_array().size() == 1) << profiles;
    Reply p = a.call("GET", "/api/v1/profiles/" + str(profiles.as_array()[0], "id"));
    EXPECT_EQ(str(ParseBody(p.body), "admin_password"), old ? "Old-pw!" : "Archive-pw!") << p.body;
    s.stop();
    // The data folder is wholly one of the two, and nothing of the restore's work is left.
    auto now = files(dir);
    EXPECT_TRUE(now == oldFiles_ || now == newFiles) << differences(now, old ? oldFiles_ : newFiles);
    for (const auto& [path, content] : now) EXPECT_EQ(path.find(".restore-"), std::string::npos) << path;
  }
  // Killed before the journal the old state stays; after it the commit is finished.
  EXPECT_EQ(seen, (std::set<std::string>{"old", "restored"}));
}

TEST(RestoreJournalAtStart, AJournalNamingAnotherStoreFolderStopsTheStartAndThatFolderStaysAsItWas) {
  const std::string work = TempDir("corvane-journal-sys-");
  const std::string data = work + "/data", victim = work + "/victim";
  testsupport::WriteFile(victim + "/catalog.json", "[]");
  testsupport::WriteFile(victim + "/profiles.json", "[]");
  testsupport::WriteFile(victim + "/.catalog.json.restore-1", "[\n]");
  const std::string items =
      R"([{"path":"store/catalog.json","prepared":".catalog.json.restore-1","size":3,)"
      R"("rollback":".catalog.json.restore-rollback-1"},)"
      R"({"path":"store/profiles.json","rollback":".profiles.json.restore-rollback-2"}])";
  for (const std::string& storeDir : {victim, std::string("../victim")}) {
    SCOPED_TRACE(storeDir);
    testsupport::WriteFile(data + "/.restore-journal.json",
                           R"({"phase":"swap","store_dir":")" + storeDir + R"(","items":)" + items + "}");
    auto r = RunTool({"timeout", "120", ServerBinary(), "-data", data, "-addr",
                      "127.0.0.1:0", "-no-discovery"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("corvane-server: the journal of an interrupted restore " + data + "/.restore-journal.json "
                         "cannot be used (it names the store folder \"" + storeDir +
                         "\", which this start does not open)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(victim + "/catalog.json"), "[]");
    EXPECT_EQ(ReadFile(victim + "/profiles.json"), "[]");
    EXPECT_EQ(ReadFile(victim + "/.catalog.json.restore-1"), "[\n]");
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 3);
  }
  fs::remove_all(work);
}

TEST_F(RestoreCrash, OneServerPerDataFolderAndResetAdminWaitsForIt) {
  const std::string dir = copyOfTemplate("held");
  auto s = std::make_unique<ServerProcess>(std::vector<std::string>{}, dir);
  ASSERT_TRUE(s->started());
  // A second server on the same folder refuses to start, naming the folder.
  auto second = RunTool({"timeout", "120", "env", "CORVANE_DATA_LOCK_WAIT=0", ServerBinary(), "-data", dir, "-addr",
                         "127.0.0.1:0", "-no-discovery"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("corvane-server: data folder " + dir + " is in use by another running Corvane server"),
            std::string::npos)
      << second.err;
  // reset-admin refuses while the console-run server holds the folder...
  auto refused = RunTool({ServerBinary(), "reset-admin", "-data", dir});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "reset-admin: a Corvane server is running on the data folder " + dir +
                             " and would write the old admin password back: stop it first (close its console "
                             "window, or corvane-server stop for the service), run reset-admin again, then start it "
                             "again\n");
  EXPECT_NE(ReadFile(dir + "/auth.json").find("admin_hash"), std::string::npos);
  // ... and clears the password once it has stopped.
  s.reset();
  auto cleared = RunTool({ServerBinary(), "reset-admin", "-data", dir});
  EXPECT_EQ(cleared.status, 0) << cleared.err;
  EXPECT_EQ(ReadFile(dir + "/auth.json").find("admin_hash"), std::string::npos);
  ServerProcess again({}, dir);
  ASSERT_TRUE(again.started());
  EXPECT_NE(Curl(again.url("/api/v1/auth")).body.find(R"("setup_required":true)"), std::string::npos);
}

TEST_F(RestoreCrash, AFailedResetAdminChangesNothingAndAsksForAnElevatedPrompt) {
  const std::string dir = copyOfTemplate("denied");
  const std::string before = ReadFile(dir + "/auth.json");
  // An immutable auth.json: even root's rename over it is refused (EPERM).
  if (RunTool({"chattr", "+i", dir + "/auth.json"}).status != 0) GTEST_SKIP() << "no chattr on this file system";
  auto r = RunTool({ServerBinary(), "reset-admin", "-data", dir});
  RunTool({"chattr", "-i", dir + "/auth.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "access denied - run this from an elevated prompt on the Kelm machine\n");
  EXPECT_EQ(ReadFile(dir + "/auth.json"), before);
  EXPECT_FALSE(fs::exists(dir + "/auth.json.tmp"));
}

}  // namespace
}  // namespace corvane::testing
