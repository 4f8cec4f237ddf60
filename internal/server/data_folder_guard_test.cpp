// The data folder's guard: a change is acknowledged only while the folder is in
// place; a look that fails for a passing reason refuses that change alone, and a
// moved folder refuses every change from then on, whatever way its reply leaves.
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/platform/folder_lock.h"
#include "internal/server/routes_testing.h"
#include "internal/server/server.h"
#include "internal/server/server_test_access.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using httpd::testing::Fetch;

// Takes the seam back however the test ends.
struct failedLooks {
  explicit failedLooks(int error) { platform::detail::stillAtFailsForTest = error; }
  ~failedLooks() { platform::detail::stillAtFailsForTest = 0; }
};

std::string unsureReply(const std::string& dir, const std::string& error) {
  return "{\"error\":\"the server could not check its data folder " + dir + " (stat " + dir + ": " + error +
         "): no change is acknowledged until it can; try again\"}\n";
}

std::string movedReply(const std::string& dir) {
  return "{\"error\":\"the data folder " + dir +
         " was moved or replaced while this server ran: the server stopped writing; restart it\"}\n";
}

class DataFolderGuard : public testing::RoutesTest {};

// An EIO, ESTALE or EHOSTDOWN of a network volume is no move: that change is 503
// with its own text, writers of the server's own hold off, and the next change
// once the folder answers is accepted.
TEST_F(DataFolderGuard, APassingFaultOfTheLookRefusesThatChangeAndTheNextIsAccepted) {
  core::log::Capture log;
  struct fault {
    int error;
    const char* text;
  };
  int n = 0;
  for (const fault& f : {fault{EIO, "Input/output error"}, fault{ESTALE, "Stale file handle"},
                         fault{EHOSTDOWN, "Host is down"}}) {
    const std::string during = "During" + std::to_string(n), after = "After" + std::to_string(n++);
    {
      failedLooks failing(f.error);
      httpd::ResponseRecorder refused = admin("POST", "/api/v1/techs", "{\"name\":\"" + during + "\"}");
      EXPECT_EQ(refused.code, 503) << f.text;
      EXPECT_EQ(refused.body, unsureReply(data_, f.text));
      EXPECT_EQ(refused.Header().Get("Retry-After"), "5") << f.text;
      EXPECT_FALSE(server_->dataFolderWritable()) << f.text;
      // Reads go on.
      EXPECT_EQ(admin("GET", "/api/v1/techs").code, 200) << f.text;
    }
    httpd::ResponseRecorder accepted = admin("POST", "/api/v1/techs", "{\"name\":\"" + after + "\"}");
    EXPECT_EQ(accepted.code, 201) << f.text << ": " << accepted.body;
    EXPECT_TRUE(server_->dataFolderWritable()) << f.text;
    std::string list = admin("GET", "/api/v1/techs").body;
    EXPECT_EQ(list.find("\"" + during + "\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"" + after + "\""), std::string::npos) << list;
    EXPECT_TRUE(log.contains("WARNING: could not check the data folder " + data_ + ": stat " + data_ + ": " +
                             f.text + "; changes are refused until it answers"));
  }
  EXPECT_TRUE(log.contains("the data folder " + data_ + " answers again; changes are accepted"));
  EXPECT_FALSE(log.contains("ERROR: the data folder"));
}

// Every way a handler answers, behind the guard and over a socket, while the
// folder stays in place, while its looks start failing and when it moves: what
// happens while the handler runs is found by the look as its reply begins.
class DataFolderReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CORVANE_UPDATE_URL", "off", 0);
    root_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-guard-").value();
  }
  void TearDown() override {
    platform::detail::stillAtFailsForTest = 0;
    (void)core::RemoveAll(root_);
  }
  std::string root_;
};

TEST_F(DataFolderReplies, NoSuccessLeavesWithoutTheCheck) {
  struct answer {
    const char* name;
    std::function<void(httpd::ResponseWriter&)> send;
    int status;        // what it sends while the folder is in place
    std::string body;
  };
  const answer answers[] = {
      {"writes nothing", [](httpd::ResponseWriter&) {}, 200, ""},
      {"only flushes", [](httpd::ResponseWriter& w) { (void)w.Flush(); }, 200, ""},
      {"writes a body", [](httpd::ResponseWriter& w) { (void)w.Write("done"); }, 200, "done"},
      {"writes 204", [](httpd::ResponseWriter& w) { w.WriteHeader(204); }, 204, ""},
      // Not a success: nothing to acknowledge, so it goes out as it is.
      {"refuses with 400", [](httpd::ResponseWriter& w) { w.WriteHeader(400); (void)w.Write("no"); }, 400, "no"},
  };
  enum class turn { none, looksFail, moved };
  int n = 0;
  for (turn t : {turn::none, turn::looksFail, turn::moved}) {
    for (const answer& a : answers) {
      const std::string data = root_ + "/" + std::to_string(n++);
      const std::string name =
          std::string(a.name) + (t == turn::none ? ", in place" : t == turn::looksFail ? ", looks fail" : ", moved");
      auto s = Server::New(Config{data, "", "kelm-test", "1.2.25"});
      ASSERT_TRUE(s) << s.error().message();
      std::unique_ptr<Server> srv = std::move(*s);
      bool first = true;
      httpd::Handler h = [&](httpd::ResponseWriter& w, httpd::Request&) {
        if (t == turn::looksFail && std::exchange(first, false)) platform::detail::stillAtFailsForTest = EIO;
        if (t == turn::moved) {
          fs::rename(data, data + ".old");
          fs::create_directory(data);
        }
        a.send(w);
      };
      httpd::testing::TestServer http(ServerTestAccess::guardDataFolder(*srv, h));
      httpd::testing::Reply r = Fetch(http.url("/change"), {.method = "POST"});
      platform::detail::stillAtFailsForTest = 0;
      ASSERT_TRUE(r.error.empty()) << name << ": " << r.error;
      if (t == turn::none || a.status >= 300) {
        EXPECT_EQ(r.status, a.status) << name;
        EXPECT_EQ(r.body, a.body) << name;
      } else {
        EXPECT_EQ(r.status, 503) << name;
        EXPECT_EQ(r.body, t == turn::moved ? movedReply(data) : unsureReply(data, "Input/output error")) << name;
      }
      // A failed look decided nothing: the next change is answered as it is.
      if (t == turn::looksFail) {
        httpd::testing::Reply next = Fetch(http.url("/change"), {.method = "POST"});
        EXPECT_EQ(next.status, a.status) << name << ", next";
        EXPECT_EQ(next.body, a.body) << name << ", next";
      }
    }
  }
}

}  // namespace
}  // namespace corvane::server
