// The operations routes through the server's own handler, with an admin session
// made by signing in.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/server/access/auth.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/server.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

class OperationsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-ops-").value();
    const std::string data = root_ + "/data";
    ASSERT_TRUE(core::MkdirAll(data, 0755));
    {
      auto a = openAuth(data, {.adminRounds = 1000});  // not a test of the password's cost
      ASSERT_TRUE(a);
      ASSERT_TRUE((*a)->setInitialAdminPassword("correct horse battery"));
    }
    auto s = Server::New(Config{data, "", "kelm-test", "1.0.0"});
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    handler_ = server_->Handler();
    httpd::ResponseRecorder w = call("POST", "/api/v1/auth/login", R"({"password":"correct horse battery"})");
    ASSERT_EQ(w.code, 200) << w.body;
    std::string cookie = w.Header().Get("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  void TearDown() override {
    server_.reset();
    (void)core::RemoveAll(root_);
  }
  httpd::ResponseRecorder call(const std::string& method, const std::string& target, std::string body = "") {
    httpd::Request r = httpd::NewTestRequest(method, target, std::move(body));
    if (!cookie_.empty()) r.Header().Set("Cookie", cookie_);
    httpd::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  std::string root_, cookie_;
  std::unique_ptr<Server> server_;
  httpd::Handler handler_;
};

TEST_F(OperationsRoutes, CancelCallsTheCancelFunctionUntilTheWorkEnds) {
  auto op = server_->liveOps().beginLiveOp("update-check", "Win11", "", "web console", 100);
  int calls = 0;
  op->setCancel([&] { ++calls; });
  const std::string path = "/api/v1/operations/" + op->id + "/cancel";

  httpd::ResponseRecorder listed = call("GET", "/api/v1/operations");
  EXPECT_EQ(listed.code, 200);
  EXPECT_NE(listed.body.find("\"cancellable\":true"), std::string::npos) << listed.body;

  for (int i = 1; i <= 2; ++i) {
    httpd::ResponseRecorder w = call("POST", path);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"status\":\"cancelling\"}\n");
    EXPECT_EQ(calls, i);
  }
  EXPECT_EQ(op->detail(), "cancelling\u2026");
  op->finish();
  httpd::ResponseRecorder ended = call("POST", path);
  EXPECT_EQ(ended.code, 200);
  EXPECT_EQ(calls, 2);  // an ended operation is not cancelled again
  EXPECT_EQ(call("GET", "/api/v1/operations").body.find("cancellable"), std::string::npos);

  auto upload = server_->liveOps().beginLiveOp("capture-upload", "x", "", "", 0);
  httpd::ResponseRecorder refused = call("POST", "/api/v1/operations/" + upload->id + "/cancel");
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"this operation cannot be cancelled\"}\n");
  EXPECT_EQ(call("POST", "/api/v1/operations/cap-0123456789ab/cancel").code, 404);

  cookie_.clear();
  EXPECT_EQ(call("POST", path).code, 401);
}

}  // namespace
}  // namespace corvane::server
