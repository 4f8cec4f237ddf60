// Every table the server saves is flushed before it replaces the old file and its
// folder after: the server runs under strace while an admin changes each table.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// The pids of a process's children.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

struct call {
  std::string tid, name, first, second;  // the thread, the call, its first argument and its second
};

// The calls of one thread's trace (strace -ff -y, one file per thread, so no call
// is split by another thread's): fsync(<fd></the/path>) = 0 and
// rename("<from>", "<to>") = 0; failed calls are not counted.
std::vector<call> callsOf(const std::string& tid, const std::string& trace) {
  std::vector<call> out;
  for (size_t at = 0, end; at < trace.size(); at = end + 1) {
    end = trace.find('\n', at);
    if (end == std::string::npos) end = trace.size();
    std::string l = trace.substr(at, end - at);
    if (!l.ends_with(" = 0")) continue;
    call c;
    c.tid = tid;
    size_t open = l.find('(');
    if (open == std::string::npos) continue;
    c.name = l.substr(0, open);
    if (c.name == "fsync" || c.name == "fdatasync") {
      size_t lt = l.find('<', open), gt = l.rfind(">)");
      if (lt == std::string::npos || gt == std::string::npos || gt < lt) continue;
      c.first = l.substr(lt + 1, gt - lt - 1);
    } else if (c.name == "rename") {
      size_t q1 = l.find('"', open), q2 = l.find('"', q1 + 1), q3 = l.find('"', q2 + 1), q4 = l.find('"', q3 + 1);
      if (q4 == std::string::npos) continue;
      c.first = l.substr(q1 + 1, q2 - q1 - 1);
      c.second = l.substr(q3 + 1, q4 - q3 - 1);
    } else {
      continue;
    }
    out.push_back(std::move(c));
  }
  return out;
}

TEST(Saves, EveryTableSaveIsFlushedBeforeItsReplaceAndItsFolderAfter) {
  testsupport::TempDir work("corvane-saves-");

  const std::string data = work / "data";
  testsupport::SeedAdminPassword(data, "admin password");
  testsupport::WriteFile(work / "pack/net.inf", "[Version]\n");
  ASSERT_EQ(testsupport::RunTool({"sh", "-c", "cd " + work.path() + "/pack && zip -q ../pack.zip net.inf"}).status, 0);
  const std::string wim = testsupport::MakeWim(work / "w.wim", {.files = {{"Windows/x.txt", "x"}}});

  const std::string traces = work / "traces";
  fs::create_directories(traces);
  {
    ServerProcess s({}, data, {}, false,
                    {"strace", "-ff", "-qq", "-y", "-o", traces + "/t", "--seccomp-bpf", "-e", "trace=fsync,fdatasync,rename"});
    ASSERT_TRUE(s.started());
    const std::string jar = work / "jar";
    auto admin = [&](const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
      std::vector<std::string> args = {"-X", method, "-b", jar, "-c", jar};
      args.insert(args.end(), extra.begin(), extra.end());
      return Curl(s.url(path), args);
    };
    ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"admin password"})"}).status, 200);
    ASSERT_EQ(admin("POST", "/api/v1/categories", {"--data", R"({"name":"Desk"})"}).status, 201);
    Reply img = admin("POST", "/api/v1/images?name=Win11&category=Labs", {"-T", wim});
    ASSERT_EQ(img.status, 201) << img.body;
    const std::string image = str(ParseBody(img.body), "id");
    Reply p = admin("POST", "/api/v1/profiles", {"--data", R"({"name":"Office","admin_password":"Pw-1!"})"});
    ASSERT_EQ(p.status, 200) << p.body;
    Reply d = admin("POST", "/api/v1/drivers?name=Net&models=*", {"--data-binary", "@" + work.path() + "/pack.zip"});
    ASSERT_EQ(d.status, 201) << d.body;
    Reply a = admin("POST", "/api/v1/assignments",
                    {"--data", R"({"mac":"00:1a:2b:3c:4d:5e","image_id":")" + image + "\"}", "-H",
                     "Content-Type: application/json"});
    ASSERT_EQ(a.status, 201) << a.body;
    Reply t = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
    ASSERT_EQ(t.status, 201) << t.body;
    Reply w = admin("POST", "/api/v1/webhook", {"--data", R"({"url":"https://hooks.example.invalid/x"})"});
    ASSERT_EQ(w.status, 200) << w.body;
    // SIGTERM to strace would leave the server running untraced: the server ends
    // first, and strace with it once it has written every line.
    for (pid_t c : childrenOf(s.pid())) ::kill(c, SIGTERM);
    ASSERT_TRUE(testsupport::WaitFor([&] { return childrenOf(s.pid()).empty(); }));
    s.stop();
  }

  // For each replace of a file of the data folder: the new file was flushed
  // before, by the same thread, and the folder after.
  std::vector<call> calls;
  for (const auto& e : fs::directory_iterator(traces)) {
    const std::string name = e.path().filename().string();  // "t.<thread id>"
    for (auto& c : callsOf(name.substr(2), testsupport::ReadFile(e.path().string()))) calls.push_back(std::move(c));
  }
  std::map<std::string, int> flushed, unflushed;
  for (size_t i = 0; i < calls.size(); ++i) {
    const call& r = calls[i];
    if (r.name != "rename" || !r.second.starts_with(data + "/")) continue;
    bool before = false, after = false;
    for (size_t j = 0; j < i; ++j) {
      before = before || (calls[j].tid == r.tid && calls[j].name != "rename" && calls[j].first == r.first);
    }
    const std::string folder = fs::path(r.second).parent_path().string();
    for (size_t j = i + 1; j < calls.size() && !after; ++j) {
      if (calls[j].tid != r.tid) continue;
      if (calls[j].name == "rename") break;
      after = calls[j].first == folder;
    }
    const std::string name = fs::relative(r.second, data).string();
    (before && after ? flushed : unflushed)[name]++;
  }
  EXPECT_THAT(unflushed, ::testing::IsEmpty());
  for (const char* table : {"store/catalog.json", "store/categories.json", "store/profiles.json", "store/drivers.json",
                            "assignments.json", "config.json", "auth.json"}) {
    EXPECT_GE(flushed[table], 1) << table;
  }
}

}  // namespace
}  // namespace corvane::testing
