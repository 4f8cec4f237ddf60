#pragma once
// A server on a fresh data directory for route tests: requests go through the
// whole handler as the admin (signed in), as a technician (a bearer code) or
// without credentials.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/server/access/auth.h"
#include "internal/server/server.h"

namespace corvane::server::testing {

class RoutesTest : public ::testing::Test {
 protected:
  enum class As { admin, tech, nobody };

  void SetUp() override {
    // The version check stays on loopback: off unless a test names an endpoint.
    setenv("CORVANE_UPDATE_URL", "off", 0);
    root_ = core::MakeTempDir(std::filesystem::temp_directory_path().string(), "corvane-routes-").value();
    data_ = root_ + "/data";
    ASSERT_TRUE(core::MkdirAll(data_, 0755));
    {
      auto a = openAuth(data_, {.adminRounds = 1000});  // not a test of the password's cost
      ASSERT_TRUE(a);
      ASSERT_TRUE((*a)->setInitialAdminPassword("correct horse battery"));
    }
    auto s = Server::New(Config{data_, "", "kelm-test", "1.0.0"}, serverOptions());
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    handler_ = server_->Handler();
    httpd::ResponseRecorder w = call(As::nobody, "POST", "/api/v1/auth/login", R"({"password":"correct horse battery"})");
    ASSERT_EQ(w.code, 200) << w.body;
    std::string cookie = w.Header().Get("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  // What a fixture gives its server beyond the configuration.
  virtual ServerOptions serverOptions() { return {}; }

  void TearDown() override {
    server_.reset();
    (void)core::RemoveAll(root_);
  }

  httpd::ResponseRecorder call(As who, const std::string& method, const std::string& target, std::string body = "") {
    httpd::Request r = httpd::NewTestRequest(method, target, std::move(body));
    if (who == As::admin) r.Header().Set("Cookie", cookie_);
    if (who == As::tech) r.Header().Set("Authorization", "Bearer " + techCode_);
    httpd::ResponseRecorder w;
    handler_(w, r);
    return w;
  }
  httpd::ResponseRecorder admin(const std::string& method, const std::string& target, std::string body = "") {
    return call(As::admin, method, target, std::move(body));
  }
  httpd::ResponseRecorder tech(const std::string& method, const std::string& target, std::string body = "") {
    return call(As::tech, method, target, std::move(body));
  }

  // Gives out a technician code, used by tech() from now on.
  void useTech(const std::string& name, bool profileSecrets) {
    std::string body = std::string(R"({"name":")") + name + R"(","profile_secrets":)" + (profileSecrets ? "true" : "false") + "}";
    httpd::ResponseRecorder w = admin("POST", "/api/v1/techs", body);
    ASSERT_EQ(w.code, 201) << w.body;
    techCode_ = str(parse(w.body), "code");
  }

  static boost::json::value parse(const std::string& body) {
    auto v = core::json::Parse(body);
    EXPECT_TRUE(v) << body;
    return v ? *v : boost::json::value();
  }
  static std::string str(const boost::json::value& v, std::string_view key) {
    const auto* f = v.is_object() ? v.get_object().if_contains(key) : nullptr;
    return f && f->is_string() ? std::string(f->get_string()) : "";
  }
  static bool has(const boost::json::value& v, std::string_view key) {
    return v.is_object() && v.get_object().contains(key);
  }
  static std::string errorReply(const std::string& text) {
    core::json::Writer w;
    w.beginObject().field("error", text).endObject();
    return w.take() + "\n";
  }

  std::string root_, data_, cookie_, techCode_;
  std::unique_ptr<Server> server_;
  httpd::Handler handler_;
};

}  // namespace corvane::server::testing
