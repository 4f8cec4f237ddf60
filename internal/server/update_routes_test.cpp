// The routes of the check for newer server versions, against a manifest server
// on loopback.
#include <atomic>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/routes_testing.h"
#include "internal/server/settings/config.h"

namespace corvane::server {
namespace {

using ::testing::HasSubstr;

// Runs during static initialisation, so the proxy exemption is in place before a test sends its
// first request. Both spellings are set because HTTP clients differ in which one they read.
const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

// Every server this test program builds keeps its version check off unless a
// test names an endpoint on loopback.
const bool kUpdateCheckOff = [] {
  // The last argument 0 keeps a value that is already in the environment; the fixture and the
  // tests pass 1 and replace it.
  setenv("CORVANE_UPDATE_URL", "off", 0);
  return true;
}();

class UpdateRoutes : public testing::RoutesTest {
 protected:
  void TearDown() override {
    // Puts the switch back before the base teardown, so a loopback endpoint set by one test does
    // not carry over into the next one in this process.
    setenv("CORVANE_UPDATE_URL", "off", 1);
    RoutesTest::TearDown();
  }
  // Atomic because a test changes it while the manifest handler may be reading it on another
  // thread. Declared before the server so that it outlives it.
  std::atomic<int> status_{200};
  httpd::testing::TestServer manifest_{[this](httpd::ResponseWriter& w, httpd::Request&) {
    w.WriteHeader(status_.load());
    (void)w.Write(R"({"version":"9.0.0"})");
  }};
};

TEST_F(UpdateRoutes, StatusModeAndCheck) {
  setenv("CORVANE_UPDATE_URL", manifest_.url("/latest-version.json").c_str(), 1);
  EXPECT_EQ(admin("GET", "/api/v1/serverupdate").body,
            "{\"current\":\"1.0.0\",\"available\":false,\"mode\":\"daily\",\"checking\":false,"
            "\"operator_disabled\":false}\n");

  // Empty, not JSON, a number as the mode and an array instead of an object are all answered with
  // the same hint.
  const std::string bad = errorReply(R"(body must be JSON: {"mode": "daily|manual"})");
  for (const char* body : {"", "nope", R"({"mode":1})", "[]"}) {
    auto w = admin("POST", "/api/v1/serverupdate", body);
    EXPECT_EQ(w.code, 400) << body;
    EXPECT_EQ(w.body, bad) << body;
  }
  auto w = admin("POST", "/api/v1/serverupdate", R"({"mode":"hourly"})");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, errorReply("mode must be daily or manual"));
  // The mode is trimmed and lower-cased before it is compared, and text after the first JSON value
  // is tolerated: " Manual " is saved as "manual".
  w = admin("POST", "/api/v1/serverupdate", R"({"mode":" Manual "} trailing)");
  EXPECT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(str(parse(w.body), "mode"), "manual");
  EXPECT_EQ(loadConfig(data_).server_update_mode, "manual");

  // A check runs in either mode.
  core::log::Capture logs;
  w = admin("POST", "/api/v1/serverupdate/check");
  EXPECT_EQ(w.code, 200) << w.body;
  auto v = parse(w.body);
  EXPECT_EQ(str(v, "latest"), "9.0.0");
  EXPECT_TRUE(v.as_object().at("available").as_bool());
  EXPECT_TRUE(has(v, "last_checked"));
  EXPECT_TRUE(has(v, "last_success"));
  EXPECT_TRUE(logs.contains("a newer Corvane release is published: 9.0.0 (this Kelm runs 1.0.0)"));

  // The manifest's own 500 comes back to the caller as a 502 that quotes it.
  status_ = 500;
  w = admin("POST", "/api/v1/serverupdate/check");
  EXPECT_EQ(w.code, 502);
  EXPECT_EQ(w.body, errorReply("update check failed: GET " + manifest_.url("/latest-version.json") +
                               ": 500 Internal Server Error"));
  // A failed check keeps the version found earlier and reports the error beside it.
  v = parse(admin("GET", "/api/v1/serverupdate").body);
  EXPECT_EQ(str(v, "latest"), "9.0.0");
  EXPECT_THAT(str(v, "last_error"), HasSubstr("500 Internal Server Error"));

  EXPECT_EQ(call(As::nobody, "GET", "/api/v1/serverupdate").code, 401);
  EXPECT_EQ(call(As::nobody, "POST", "/api/v1/serverupdate/check").code, 401);
}

TEST_F(UpdateRoutes, SwitchedOffByTheOperator) {
  // Upper case on purpose: the switch is matched without regard to case.
  setenv("CORVANE_UPDATE_URL", "OFF", 1);
  auto v = parse(admin("GET", "/api/v1/serverupdate").body);
  EXPECT_TRUE(v.as_object().at("operator_disabled").as_bool());
  auto w = admin("POST", "/api/v1/serverupdate/check");
  EXPECT_EQ(w.code, 409);
  EXPECT_EQ(w.body, errorReply("update checking is disabled by CORVANE_UPDATE_URL=off"));
  // The mode can still be saved while the check itself is refused with 409.
  w = admin("POST", "/api/v1/serverupdate", R"({"mode":"manual"})");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(loadConfig(data_).server_update_mode, "manual");
}

}  // namespace
}  // namespace corvane::server
