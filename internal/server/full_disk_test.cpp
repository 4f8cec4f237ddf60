// Saves on a data volume with no room left: each refused with 507, and none
// leaves what the server shows apart from what its files hold.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/server/routes_testing.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace bj = boost::json;

class FullDisk : public testing::OnSmallVolume {
 protected:
  std::string volumeSize() const override { return "24m"; }

  void SetUp() override {
    OnSmallVolume::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = str(parse(admin("GET", "/api/v1/storage").body), "path");
    ASSERT_FALSE(store_.empty());
    // An image and a driver pack go in as files: an upload keeps a reserve far
    // larger than this volume.
    testsupport::TempDir d;
    std::string wim = testsupport::MakeWim(d / "w.wim", {.files = {{"Windows/x.txt", "x"}}});
    testsupport::WriteFile(store_ + "/images/" + kImage + ".wim", testsupport::ReadFile(wim));
    testsupport::WriteFile(store_ + "/catalog.json",
                           std::string(R"([{"id":")") + kImage +
                               R"(","name":"Win11","category":"Labs","size_bytes":1,"created_at":"2026-01-01T00:00:00Z"}])");
    testsupport::WriteFile(store_ + "/drivers/" + kDriver + ".zip", "zip");
    testsupport::WriteFile(store_ + "/drivers.json",
                           std::string(R"([{"id":")") + kDriver +
                               R"(","name":"Net","models":["*"],"size_bytes":3,"sha256":"ab","created_at":"2026-01-01T00:00:00Z"}])");
    restart();
    ASSERT_EQ(admin("POST", "/api/v1/categories", R"({"name":"Desk"})").code, 201);
    auto p = admin("POST", "/api/v1/profiles", R"({"name":"Office","admin_password":"pw"})");
    ASSERT_EQ(p.code, 200) << p.body;
    profile_ = str(parse(p.body), "id");
    auto t = admin("POST", "/api/v1/techs", R"({"name":"Ann","no_expiration":true})");
    ASSERT_EQ(t.code, 201) << t.body;
    tech_ = str(parse(t.body), "id");
    auto a = admin("POST", "/api/v1/assignments", std::string(R"({"serial":"SN1","image_id":")") + kImage + "\"}");
    ASSERT_EQ(a.code, 201) << a.body;
    assignment_ = str(parse(a.body).at("assignment"), "id");
    ASSERT_EQ(admin("POST", "/api/v1/webhook", R"({"enabled":true,"url":"https://hooks.invalid/a","regenerate_secret":true})")
                  .code,
              200);
  }
  void TearDown() override {
    if (filler_ >= 0) ::close(filler_);
    OnSmallVolume::TearDown();
  }

  // A new server on the same data folder, signed in: it knows only what the files hold.
  void restart() {
    handler_ = nullptr;
    server_.reset();
    auto s = Server::New(Config{data_, "", "kelm-test", "1.0.0"}, serverOptions());
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
    handler_ = server_->Handler();
    auto w = call(As::nobody, "POST", "/api/v1/auth/login", R"({"password":"correct horse battery"})");
    ASSERT_EQ(w.code, 200) << w.body;
    std::string cookie = w.Header().Get("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }

  // Takes every byte the volume has left.
  void fill() {
    filler_ = ::open((mnt_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(filler_, 0);
    for (size_t piece : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
      std::string block(piece, 'f');
      while (::write(filler_, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
      }
    }
    ASSERT_EQ(::write(filler_, "f", 1), -1);
    ASSERT_EQ(errno, ENOSPC);
    ASSERT_EQ(freeBytes(), 0u);
  }
  void unfill() {
    ::close(filler_);
    filler_ = -1;
    ASSERT_EQ(::unlink((mnt_ + "/filler").c_str()), 0);
  }

  // What the console reads of every table, without the figures of free space.
  std::map<std::string, std::string> view() {
    std::map<std::string, std::string> out;
    for (const char* target :
         {"/api/v1/images", "/api/v1/categories", "/api/v1/drivers", "/api/v1/profiles", "/api/v1/techs",
          "/api/v1/assignments", "/api/v1/webhook", "/api/v1/techs/policy", "/api/v1/serverupdate",
          "/api/v1/lineage-config", "/api/v1/storage", "/api/v1/pxe", "/api/v1/autoupdate", "/api/v1/backup/status"}) {
      auto w = admin("GET", target);
      EXPECT_EQ(w.code, 200) << target << ": " << w.body;
      bj::value v = parse(w.body);
      if (v.is_object()) {
        for (const char* k : {"free_bytes", "total_bytes"}) v.get_object().erase(k);
      }
      out[target] = bj::serialize(v);
    }
    return out;
  }
  // The files the tables live in.
  std::map<std::string, std::string> files() {
    std::map<std::string, std::string> out;
    for (const std::string& p :
         {data_ + "/auth.json", data_ + "/config.json", data_ + "/assignments.json", data_ + "/captures.json",
          data_ + "/webhook_secret", store_ + "/catalog.json", store_ + "/categories.json", store_ + "/drivers.json",
          store_ + "/profiles.json"}) {
      auto text = core::ReadFile(p);
      out[p] = text ? *text : "(none)";
    }
    return out;
  }

  static constexpr const char* kImage = "0a1b2c3d4e5f";
  static constexpr const char* kDriver = "dddddddddddd";
  std::string store_, profile_, tech_, assignment_;
  int filler_ = -1;
};

// Every route that saves a table, on a data volume with no room left: 507 with a
// text that says the disk is full, what the server shows is what it showed before,
// the files hold what they held, and a server started afresh on them shows the
// same. With room again, the same request goes through: each case is a real change.
TEST_F(FullDisk, NoFailedSaveLeavesMemoryApartFromTheFiles) {
  // A store folder on another volume, with room.
  char tmpl[] = "/tmp/corvane-elsewhere-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string elsewhere = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)core::RemoveAll(dir); }
  } cleanup{elsewhere};
  struct Case {
    std::string what, method, target, body;
    bool again = true;  // goes through once there is room
  };
  const std::string img = std::string("/api/v1/images/") + kImage;
  const Case cases[] = {
      // Not made again: at the production cost every later sign-in would take seconds.
      {"admin password", "POST", "/api/v1/auth/password",
       R"({"current":"correct horse battery","new":"correct horse battery"})", false},
      {"new technician code", "POST", "/api/v1/techs", R"({"name":"Bob","no_expiration":true})"},
      {"server update mode", "POST", "/api/v1/serverupdate", R"({"mode":"manual"})"},
      {"new category", "POST", "/api/v1/categories", R"({"name":"Kiosks"})"},
      {"category rename", "POST", "/api/v1/categories/rename", R"({"name":"Desk","new_name":"Desks"})"},
      {"image rename with a new category", "POST", img + "/rename",
       R"({"name":"Win11 Pro","description":"d","category":"Brand new"})"},
      {"retention", "POST", "/api/v1/lineage-config", R"({"keep":2})"},
      {"store folder", "POST", "/api/v1/storage", R"({"path":")" + elsewhere + R"(","migrate":false})", false},
      {"new profile", "POST", "/api/v1/profiles", R"({"name":"Lab"})"},
      {"profile change", "POST", "/api/v1/profiles", R"({"id":")" + profile_ + R"(","name":"Office 2"})"},
      {"sequence number", "POST", "/api/v1/profiles/" + profile_ + "/nextseq", ""},
      {"new assignment", "POST", "/api/v1/assignments", R"({"serial":"SN2","image_id":")" + std::string(kImage) + "\"}"},
      {"webhook with a new secret", "POST", "/api/v1/webhook",
       R"({"enabled":true,"url":"https://hooks.invalid/b","regenerate_secret":true})"},
      {"webhook", "POST", "/api/v1/webhook", R"({"enabled":false,"url":""})"},
      {"technician policy", "POST", "/api/v1/techs/policy", R"({"save_code_on_media":false})"},
      {"network boot", "POST", "/api/v1/pxe", R"({"enabled":false})"},
      {"update source", "POST", "/api/v1/autoupdate", R"({"source_dir":"","time_of_day":"03:30"})"},
      {"automatic backups", "POST", "/api/v1/backup/config",
       R"({"enabled":false,"directory":"","time_of_day":"04:00","retention":9})"},
      {"technician revoke", "DELETE", "/api/v1/techs/" + tech_, ""},
      {"assignment delete", "DELETE", "/api/v1/assignments/" + assignment_, ""},
      {"driver delete", "DELETE", std::string("/api/v1/drivers/") + kDriver, ""},
      {"profile delete", "DELETE", "/api/v1/profiles/" + profile_, ""},
      {"image delete", "DELETE", img, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    const auto shown = view();
    const auto held = files();
    auto w = admin(c.method, c.target, c.body);
    EXPECT_EQ(w.code, 507) << w.body;
    EXPECT_EQ(str(parse(w.body), "error").rfind("the disk is full: ", 0), 0u) << w.body;
    EXPECT_EQ(view(), shown);
    unfill();
    EXPECT_EQ(files(), held);
    restart();
    EXPECT_EQ(view(), shown);
    if (c.again) {
      auto again = admin(c.method, c.target, c.body);
      EXPECT_GE(again.code, 200) << again.body;
      EXPECT_LT(again.code, 300) << again.body;
    }
  }
}

}  // namespace
}  // namespace corvane::server
