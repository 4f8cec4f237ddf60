// Saves on a data volume with no room left: each refused with 507, and none
// leaves what the server shows apart from what its files hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <functional>
#include <map>

#include "internal/core/temp_names.h"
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
  // Gives `bytes` of the filled volume back.
  void leave(off_t bytes) {
    off_t size = ::lseek(filler_, 0, SEEK_END);
    ASSERT_GE(size, bytes);
    ASSERT_EQ(::ftruncate(filler_, size - bytes), 0);
  }
  void unfill() {
    ::close(filler_);
    filler_ = -1;
    ASSERT_EQ(::unlink((mnt_ + "/filler").c_str()), 0);
  }

  // A text for the administrator names the folder that had no room, not the
  // temporary file a write went to.
  void expectNoTemporaryName(const std::string& text) {
    for (const auto& temp : core::temps::kDataFolder) EXPECT_EQ(text.find(temp.prefix), std::string::npos) << text;
    for (const auto* temp :
         {&core::temps::kBackupSnapshot, &core::temps::kBackupDownload, &core::temps::kRestoreStage}) {
      EXPECT_EQ(text.find(temp->prefix), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(".tmp"), std::string::npos) << text;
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
    expectNoTemporaryName(str(parse(w.body), "error"));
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

// Backups and restores on a data volume with no room left, or with room for the
// upload but not for the files unpacked from it: 507 "the disk is full: ..."
// that names no temporary file, the backup is not called invalid, nothing
// changes, and with room again the same request goes through.
TEST_F(FullDisk, BackupsAndRestoresSayTheDiskIsFull) {
  // An event log that packs small and unpacks large: a backup of it fits where
  // its unpacked files do not.
  {
    std::string events;
    for (int i = 0; events.size() < (3u << 20); ++i) {
      events += fmt::format(R"({{"time":"2026-01-01T00:00:00Z","type":"deploy","serial":"S{}","message":"{}"}})",
                            i % 10, std::string(200, 'm')) +
                "\n";
    }
    testsupport::WriteFile(data_ + "/events.ndjson", events);
  }
  const std::string dest = mnt_ + "/backups";
  ASSERT_TRUE(core::MkdirAll(dest, 0700));
  auto configured = admin("POST", "/api/v1/backup/config",
                          R"({"enabled":false,"directory":")" + dest + R"(","time_of_day":"04:00","retention":7})");
  ASSERT_EQ(configured.code, 200) << configured.body;
  auto good = admin("GET", "/api/v1/backup");
  ASSERT_EQ(good.code, 200) << good.body;
  ASSERT_LT(good.body.size(), size_t{1} << 20);
  const off_t roomForTheUpload = static_cast<off_t>(good.body.size()) + (256 << 10);
  struct Case {
    std::string what, method, target, body;
    off_t room;
    bool again = true;  // goes through once there is room
  };
  const Case cases[] = {
      {"backup download", "GET", "/api/v1/backup", "", 0},
      {"back up now", "POST", "/api/v1/backup/run", "", 0},
      // Not made again here: it would restore (the last case does).
      {"restore upload", "POST", "/api/v1/restore", good.body, 0, false},
      {"restore check upload", "POST", "/api/v1/restore?validate=1", good.body, 0},
      {"restore check unpacking", "POST", "/api/v1/restore?validate=1", good.body, roomForTheUpload},
      // Last: with room, it restores.
      {"restore unpacking", "POST", "/api/v1/restore", good.body, roomForTheUpload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fill();
    leave(c.room);
    const auto shown = view();
    const auto held = files();
    auto w = admin(c.method, c.target, c.body);
    EXPECT_EQ(w.code, 507) << w.body;
    const std::string text = str(parse(w.body), "error");
    EXPECT_EQ(text.rfind("the disk is full: ", 0), 0u) << w.body;
    expectNoTemporaryName(text);
    EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
    auto now = view();
    // The automatic backups' status tells of the failed attempt: that is what
    // happened.
    if (c.target == "/api/v1/backup/run") {
      const std::string failed = str(parse(now["/api/v1/backup/status"]), "last_error");
      EXPECT_EQ(failed.rfind("the disk is full: ", 0), 0u) << failed;
      EXPECT_NE(failed.find(" (no room left in /"), std::string::npos) << failed;
      expectNoTemporaryName(failed);
      now["/api/v1/backup/status"] = shown.at("/api/v1/backup/status");
    }
    EXPECT_EQ(now, shown);
    unfill();
    EXPECT_EQ(files(), held);
    if (c.again) {
      auto again = admin(c.method, c.target, c.body);
      EXPECT_EQ(again.code, 200) << again.body;
    }
  }
}

}  // namespace
}  // namespace corvane::server
