#pragma once
// A server on a fresh data directory for route tests: requests go through the
// whole handler as the admin (signed in), as a technician (a bearer code) or
// without credentials.

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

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

// A server whose data folder, and the temporary folder, lie on a tmpfs of its own
// of volumeSize(), in a mount namespace of this test process: free space is what
// the test sets. Needs root; skipped otherwise.
class OnSmallVolume : public RoutesTest {
 protected:
  // As mount's size= takes it ("64m").
  virtual std::string volumeSize() const = 0;

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a tmpfs in a mount namespace";
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    char tmpl[] = "/tmp/corvane-smallvol-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    mnt_ = tmpl;
    ASSERT_EQ(::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, ("size=" + volumeSize() + ",mode=0700").c_str()), 0);
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old ? old : "";
    hadTmp_ = old != nullptr;
    setenv("TMPDIR", mnt_.c_str(), 1);
    RoutesTest::SetUp();
  }
  void TearDown() override {
    if (mnt_.empty()) return;
    RoutesTest::TearDown();
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    ::umount2(mnt_.c_str(), MNT_DETACH);
    ::rmdir(mnt_.c_str());
  }
  uint64_t freeBytes() const {
    struct statvfs st {};
    EXPECT_EQ(::statvfs(data_.c_str(), &st), 0);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

  std::string mnt_, oldTmp_;
  bool hadTmp_ = false;
};

}  // namespace corvane::server::testing
