// The capture routes through a Server on plain HTTP, with the stand-in programs.
#include <filesystem>
#include <map>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/capture/capture_testing.h"
#include "internal/server/capture/captures.h"
#include "internal/server/server.h"
#include "internal/server/server_test_access.h"
#include "tests/support/support.h"

namespace corvane::server {

namespace {

namespace fs = std::filesystem;
using httpd::testing::Fetch;
using httpd::testing::FetchOptions;
using testing::standinMachine;

// A Server on plain HTTP with an admin session, and the stand-in programs.
class CaptureServerTest : public ::testing::Test {
 protected:
  // Each test gets its own root folder, under which it places its data and store folders. The
  // server is not started here, because each test picks its own folders and disk readings through
  // start.
  void SetUp() override {
    root_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-captures-").value();
  }
  // The order matters: the HTTP front runs a handler taken from srv_, so it goes first, and the
  // server goes before the folder it works in is deleted.
  void TearDown() override {
    http_.reset();
    srv_.reset();
    (void)core::RemoveAll(root_);
  }
  // Seeds the admin password, builds the server on it, puts it behind HTTP and logs in, so that
  // cookie_ is ready for begin. An empty storeDir puts the store in the data folder's "store"; a
  // null df leaves the server's own disk reading in place.
  void start(std::string dataDir, std::string storeDir, DiskFreeFunc df) {
    // These tests are not about the password's cost.
    testsupport::SeedAdminPassword(dataDir, "correct horse battery");
    auto s = Server::New(Config{dataDir, storeDir, "kelm-test", "1.2.25"});
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    if (df) ServerTestAccess::setDiskFree(*srv_, std::move(df));
    http_ = std::make_unique<httpd::testing::TestServer>(srv_->Handler());
    auto login = Fetch(http_->url("/api/v1/auth/login"),
                       {.method = "POST", .headers = {"Content-Type: application/json"},
                        .body = R"({"password":"correct horse battery"})"});
    ASSERT_EQ(login.status, 200) << login.body;
    std::string c = login.header("set-cookie");
    // Keeps the name=value pair before the first semicolon, since cookie attributes are not sent
    // back to the server. Without a semicolon find gives npos and the whole value is kept.
    cookie_ = "Cookie: " + c.substr(0, c.find(';'));
  }
  // Posts a begin with the admin session's cookie, so start must have run before it.
  httpd::testing::Reply begin(const std::string& body) {
    return Fetch(http_->url("/api/v1/captures"), {.method = "POST", .headers = {cookie_}, .body = body});
  }
  std::string root_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<httpd::testing::TestServer> http_;
  std::string cookie_;
};

// Takes fractions so that tests can sit between whole sizes: 3.5 becomes 3758096384 bytes.
diskSpace GiB(double free, double total) {
  return diskSpace{static_cast<uint64_t>(free * 1073741824.0), static_cast<uint64_t>(total * 1073741824.0)};
}

TEST_F(CaptureServerTest, LocalStoreSpaceCheck) {
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(3.5, 100); });
  const std::string store = data + "/store";
  // 8589934592 bytes are 8 GiB. A quarter of that is 2 GiB, and with the 2 GiB reserve the capture
  // needs 4 GiB, so 3.5 GiB free is too little.
  auto full = begin(R"({"name":"PC","source_used_bytes":8589934592})");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "{\"error\":\"image store is full: the Kelm's image store " + store +
                           " has only 3.5 GiB free, far too little for a PC with 8.0 GiB in use (a capture needs 4.0 "
                           "GiB free: a quarter of that plus 2.0 GiB kept free). Free up space on the Kelm or move its "
                           "image store, then capture again\"}\n");
  auto noUsage = Fetch(http_->url("/api/v1/captures"),
                       {.method = "POST", .headers = {cookie_}, .body = R"({"name":"PC"})"});
  // 3.5 GiB free passes the 2 GiB floor: the begin goes on to the drop, which
  // cannot be made here without the stand-in programs.
  EXPECT_EQ(noUsage.status, 501) << noUsage.body;
  EXPECT_TRUE(noUsage.body.starts_with("{\"error\":\"direct capture unavailable: a direct capture needs Windows' "
                                       "net.exe and icacls.exe"))
      << noUsage.body;
  // Neither refusal, the one for space nor the one for the missing programs, may leave a session
  // or a staging folder behind.
  EXPECT_EQ(ServerTestAccess::captures(*srv_).snapshot().size(), 0u);
  EXPECT_TRUE(!fs::exists(store + "/incoming") || fs::is_empty(store + "/incoming"));

  // Swaps the reading on the running server. 1.5 GiB is below the 2 GiB floor, which holds even
  // when the client reports no usage.
  ServerTestAccess::setDiskFree(*srv_, [](const std::string&) { return GiB(1.5, 100); });
  auto floor = begin(R"({"name":"PC"})");
  EXPECT_EQ(floor.status, 507);
  EXPECT_EQ(floor.body, "{\"error\":\"image store is full: the Kelm's image store " + store +
                            " has only 1.5 GiB free, and 2.0 GiB must stay free. Free up space on the Kelm or move "
                            "its image store, then capture again\"}\n");
}

// A Windows folder without the programs: system health names each one and what it
// disables, and a capture is refused in plain words before anything is made.
TEST_F(CaptureServerTest, MissingWindowsProgramsAreNamed) {
  // SystemRoot points at a folder holding nothing but an empty System32, so the Windows programs
  // looked up below it are absent on whatever machine runs the test.
  const std::string windows = root_ + "/Windows";
  ASSERT_TRUE(core::MkdirAll(windows + "/System32", 0755));
  setenv("SystemRoot", windows.c_str(), 1);
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  // Indexes the listing by program name, so the checks do not depend on its order.
  auto tools = [&] {
    auto r = Fetch(http_->url("/api/v1/system-tools"), {.headers = {cookie_}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::map<std::string, boost::json::object> byName;
    boost::json::value listed = boost::json::parse(r.body);
    for (const auto& t : listed.as_array()) byName[std::string(t.at("name").as_string())] = t.as_object();
    return byName;
  };
  auto missing = tools();
  for (const char* name : {"dism.exe", "net.exe", "icacls.exe", "powershell.exe", "cmd.exe"}) {
    SCOPED_TRACE(name);
    // Asserted before the lookups: operator[] would insert an empty object for an unlisted name,
    // and at would then throw on it.
    ASSERT_TRUE(missing.contains(name));
    EXPECT_FALSE(missing[name].at("found").as_bool());
    EXPECT_FALSE(missing[name].at("needed_for").as_string().empty());
  }
  EXPECT_EQ(missing["dism.exe"].at("path").as_string(), windows + "/System32/dism.exe");
  EXPECT_EQ(missing["net.exe"].at("path").as_string(), windows + "/System32/net.exe");
  EXPECT_EQ(missing["net.exe"].at("needed_for").as_string(), "direct capture (the share a PC writes its image to)");
  EXPECT_EQ(missing["powershell.exe"].at("path").as_string(),
            windows + "/System32/WindowsPowerShell/v1.0/powershell.exe");
  // Checks that the program is listed, not whether this machine has it.
  EXPECT_TRUE(missing.contains("cabextract"));

  // One byte in use and 500 GiB free rule out a refusal for space, so the 501 must come from the
  // missing programs.
  auto r = begin(R"({"name":"PC","source_used_bytes":1})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body, "{\"error\":\"direct capture unavailable: a direct capture needs Windows' net.exe and icacls.exe "
                    "to share a folder with the PC, and this server lacks net.exe (looked for " +
                        windows + "/System32/net.exe) and icacls.exe (looked for " + windows +
                        "/System32/icacls.exe) - capture to the boot USB's drive and upload the WIM instead\"}\n");
  EXPECT_FALSE(fs::exists(data + "/store/incoming")) << "nothing is made for a refused capture";
  EXPECT_EQ(ServerTestAccess::captures(*srv_).snapshot().size(), 0u);

  // With the stand-ins in place every program is found.
  {
    // The same server goes on running, so finding the programs now shows that they are looked up
    // for each listing and not once at start.
    standinMachine machine;
    auto found = tools();
    for (const char* name : {"dism.exe", "net.exe", "icacls.exe", "powershell.exe", "cmd.exe"}) {
      EXPECT_TRUE(found[name].at("found").as_bool()) << name;
    }
    EXPECT_EQ(found["net.exe"].at("path").as_string(), machine.systemRoot + "/System32/net.exe");
  }
  // The environment belongs to the whole process, so a value left here would reach the tests that
  // run after this one.
  unsetenv("SystemRoot");
}

TEST_F(CaptureServerTest, NetworkStoreNeedsALocalSpool) {
  // "//" + an absolute path: a network path to the server, a real folder here.
  std::string data = root_ + "/data";
  std::string nas = "/" + root_ + "/nas";
  // The disk function captures this by reference, so assigning to it later changes what the
  // running server reads.
  diskSpace spool = GiB(5, 100);
  // Only the data folder gives the spool's numbers. The store reports plenty of room, so each
  // refusal below is about the spool.
  start(data, nas, [&](const std::string& p) { return p == data ? spool : GiB(500, 1000); });
  const std::string prefix = "{\"error\":\"direct capture unavailable: ";
  // Without source_used_bytes the need cannot be worked out, so the begin is refused even with 5
  // GiB free.
  auto unreported = begin(R"({"name":"PC"})");
  EXPECT_EQ(unreported.status, 501);
  EXPECT_EQ(unreported.body, prefix +
                                 "this boot client did not report source usage, so local NAS-spool capacity cannot be "
                                 "proven; source-PC staging is required\"}\n");
  // 4294967296 bytes are 4 GiB. The spool must hold the whole size, not a quarter as in the local
  // store's check, so 4 plus 2 GiB reserve makes 6 GiB against 5 free.
  auto tooBig = begin(R"({"name":"PC","source_used_bytes":4294967296})");
  EXPECT_EQ(tooBig.status, 501);
  EXPECT_EQ(tooBig.body, prefix + "NAS-backed capture needs up to 4.0 GiB for source data plus 2.0 GiB reserve in "
                                  "local Kelm spool " +
                             data + ", but only 5.0 GiB is free; source-PC staging is required\"}\n");
  // A reading of 0 free and 0 total counts as unknown, not as a full disk: the reply says the
  // space cannot be verified, even for a single byte.
  spool = GiB(0, 0);
  auto unknown = begin(R"({"name":"PC","source_used_bytes":1})");
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(unknown.body, prefix + "cannot verify free space in local Kelm spool " + data +
                              " for the NAS-backed image store; source-PC staging is required\"}\n");
}

TEST_F(CaptureServerTest, BothNetworkPaths) {
  // Both folders get the extra leading slash, so the data folder counts as a network path too and
  // offers no local place for the spool.
  std::string data = "/" + root_ + "/data";
  std::string nas = "/" + root_ + "/nas";
  core::log::Capture cap;
  start(data, nas, [](const std::string&) { return GiB(500, 1000); });
  auto r = begin(R"({"name":"PC","source_used_bytes":1})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            "{\"error\":\"direct capture unavailable: the Kelm data directory must be local when the image store is on "
            "a network path\"}\n");
  // The reply names neither path; the two folders appear in the log line only.
  EXPECT_TRUE(cap.contains("direct capture unavailable: both the image store " + nas + " and data directory " + data +
                           " are network paths"));
}

TEST_F(CaptureServerTest, RequestChecks) {
  // No disk reading is set because the begins below are refused before free space is asked for.
  start(root_ + "/data", "", nullptr);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The third row breaks two rules, a blank name and a bad intent, and so pins that the name is
  // judged first. "Clone" shows that the intent is case-sensitive. The long texts are one past
  // their bounds: 129, 4097 and 81 characters.
  const Case cases[] = {
      {"not json", 400, "body must be JSON capture metadata"},
      {R"({"name":5})", 400, "body must be JSON capture metadata"},
      {R"({"name":"   ","capture_intent":"x"})", 400, "capture name is required"},
      {R"({"name":"PC","capture_intent":"Clone"})", 400, "capture_intent must be clone or deployment"},
      {R"({"name":")" + std::string(129, 'n') + "\"}", 400, "capture name is longer than 128 characters"},
      {R"({"name":"PC","description":")" + std::string(4097, 'd') + "\"}", 400,
       "capture description is longer than 4096 characters"},
      {R"({"name":"PC","category":")" + std::string(81, 'c') + "\"}", 400,
       "category name must be 80 characters or fewer"},
  };
  for (const auto& c : cases) {
    auto r = begin(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // Without a session both routes answer 401. For the cancel this comes before the id matters,
  // since the same unknown id gives 204 once logged in.
  auto noAuth = Fetch(http_->url("/api/v1/captures"), {.method = "POST", .body = R"({"name":"PC"})"});
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_EQ(Fetch(http_->url("/api/v1/captures/0a1b2c3d4e5f"), {.method = "DELETE"}).status, 401);
  // An unknown id is an error for complete but not for cancel, so a client may repeat a cancel
  // without harm.
  auto unknown = Fetch(http_->url("/api/v1/captures/0a1b2c3d4e5f/complete"), {.method = "POST", .headers = {cookie_}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"capture session not found\"}\n");
  auto cancel = Fetch(http_->url("/api/v1/captures/0a1b2c3d4e5f"), {.method = "DELETE", .headers = {cookie_}});
  EXPECT_EQ(cancel.status, 204);
  EXPECT_EQ(cancel.body, "");
}

// Names at their bound begin a capture and are kept whole.
TEST_F(CaptureServerTest, TextsAtTheirBoundAreKept) {
  standinMachine machine;
  start(root_ + "/data", "", [](const std::string&) { return GiB(500, 1000); });
  std::string name;
  // The name is 128 characters but 256 bytes long, so accepting it shows that the bound counts
  // characters, not bytes.
  for (int i = 0; i < 128; ++i) name += "\xc3\xa9";  // two bytes each
  auto r = begin(R"({"name":")" + name + R"(","description":")" + std::string(4096, 'd') + R"(","category":")" +
                 std::string(80, 'c') + "\"}");
  ASSERT_EQ(r.status, 201) << r.body;
  // Looks at the session in the table, where a text cut short on the way in would show.
  auto sessions = ServerTestAccess::captures(*srv_).snapshot();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].Name, name);
  EXPECT_EQ(sessions[0].Description, std::string(4096, 'd'));
  EXPECT_EQ(sessions[0].Category, std::string(80, 'c'));
  std::string id(boost::json::parse(r.body).as_object().at("id").as_string());
  EXPECT_EQ(Fetch(http_->url("/api/v1/captures/" + id), {.method = "DELETE", .headers = {cookie_}}).status, 204);
}

// A complete that comes before the PC wrote its file, or after it wrote only part
// of it, names what is missing and leaves the session open; written whole, the
// capture completes.
TEST_F(CaptureServerTest, ACompleteBeforeTheFileIsWholeSaysWhatIsMissing) {
  standinMachine machine;
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  auto r = begin(R"({"name":"Front desk"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto begun = boost::json::parse(r.body).as_object();
  const std::string id(begun.at("id").as_string());
  const std::string unc(begun.at("unc_path").as_string());
  // Sends the same request each time. Only the file in the staging folder changes between calls,
  // so the different answers come from its state.
  auto complete = [&] {
    return Fetch(http_->url("/api/v1/captures/" + id + "/complete"), {.method = "POST", .headers = {cookie_}});
  };
  auto early = complete();
  EXPECT_EQ(early.status, 409) << early.body;
  EXPECT_EQ(std::string(boost::json::parse(early.body).as_object().at("error").as_string()),
            "finalizing capture failed: the captured file " + unc +
                " was not written yet: write the image there, then complete the capture again");

  testsupport::TempDir d;
  // Random bytes hardly compress, so the WIM stays well above the 100000 bytes kept below and the
  // cut really loses data.
  const std::string whole = testsupport::ReadFile(
      testsupport::MakeWim(d / "c.wim", {.files = {{"Windows/x.bin", testsupport::RandomBytes(200000)}}}));
  // Writes straight into the session's staging folder, the one the PC would reach through the
  // share.
  const std::string file = data + "/store/incoming/" + id + "/capture.wim";
  testsupport::WriteFile(file, whole.substr(0, 100000));
  auto cut = complete();
  EXPECT_EQ(cut.status, 422) << cut.body;
  // rfind with position 0 can match only at the start, which makes this a prefix check. The rest
  // of the message depends on the generated file and is left open.
  EXPECT_EQ(std::string(boost::json::parse(cut.body).as_object().at("error").as_string())
                .rfind("finalizing capture failed: the file is cut short: its header places the ", 0),
            0u)
      << cut.body;
  // Neither failed complete may leave an image in the library.
  auto listed = Fetch(http_->url("/api/v1/images"), {.headers = {cookie_}});
  EXPECT_EQ(listed.body, "[]\n");
  EXPECT_EQ(srv_->liveOps().snapshotLiveOps().size(), 1u);  // still open

  // Writes the full file over the partial one; the session that failed twice must now complete.
  testsupport::WriteFile(file, whole);
  auto done = complete();
  ASSERT_EQ(done.status, 201) << done.body;
  // The image takes over the id of its capture session.
  EXPECT_EQ(std::string(boost::json::parse(done.body).as_object().at("id").as_string()), id);
}

// With the stand-in programs: the operations listing and the janitor's sweep.
TEST_F(CaptureServerTest, LiveRowAndJanitorExpiry) {
  standinMachine machine;
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  auto r = begin(R"({"name":"Front desk","created_by":"desk admin"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id(boost::json::parse(r.body).as_object().at("id").as_string());
  // The account name is worked out from the session id, and the share is that name with a "$",
  // which keeps it out of Windows' share listings.
  const std::string account = captureAccountName(id);
  const std::string folder = data + "/store/incoming/" + id;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(machine.hasUser(account));
  EXPECT_TRUE(machine.hasShare(account + "$"));

  auto rows = srv_->liveOps().snapshotLiveOps();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "cap-" + id);
  EXPECT_EQ(rows[0].Kind, "capture-direct");
  EXPECT_EQ(rows[0].ImageName, "Front desk");
  // An admin session carries no technician name, so the created_by from the body is kept and shown
  // here.
  EXPECT_EQ(rows[0].Technician, "desk admin");

  // The janitor's loop with a short tick and a clock 6 hours and a minute ahead.
  core::log::Capture cap;
  // Taken after the begin, so it lies at least 361 minutes past the session's creation. The
  // janitor's clock returns this same instant on each tick.
  core::Time later = core::Time::Now() + std::chrono::minutes(6 * 60 + 1);
  ServerTestAccess::startJanitor(*srv_, std::chrono::milliseconds(20), [later] { return later; });
  // The table is saved once the sweep has torn the drop down.
  auto swept = [&] { return core::ReadFile(data + "/captures.json").value_or("") == "[]"; };
  testsupport::WaitFor(swept, std::chrono::minutes(2));
  // The sweep must undo all that the begin made: the session, its folder, the account, the share
  // and the row in the operations listing.
  EXPECT_TRUE(ServerTestAccess::captures(*srv_).snapshot().empty());
  EXPECT_TRUE(cap.contains("cleaning up expired direct capture session " + id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(machine.hasUser(account));
  EXPECT_FALSE(machine.hasShare(account + "$"));
  EXPECT_TRUE(srv_->liveOps().snapshotLiveOps().empty());
  auto saved = core::ReadFile(data + "/captures.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "[]");
}

// Once the data folder was moved, the janitor's sweeps touch nothing: the session's
// staging folder and captures.json are reached by path, and a copy put in the
// folder's place belongs to whichever server starts on it.
TEST_F(CaptureServerTest, AfterTheDataFolderMovedTheJanitorWritesNothing) {
  standinMachine machine;
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  auto r = begin(R"({"name":"Front desk"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id(boost::json::parse(r.body).as_object().at("id").as_string());
  const std::string account = captureAccountName(id);
  const std::string folder = data + "/store/incoming/" + id;
  const std::string saved = core::ReadFile(data + "/captures.json").value_or("");
  // The saved table must hold the session. Otherwise the comparisons at the end could match two
  // empty strings and prove nothing.
  ASSERT_NE(saved.find(id), std::string::npos) << saved;

  // Renamed, and a copy put in its place.
  fs::rename(data, data + ".old");
  fs::copy(data + ".old", data, fs::copy_options::recursive);
  core::log::Capture cap;
  core::Time later = core::Time::Now() + std::chrono::minutes(6 * 60 + 1);
  ServerTestAccess::startJanitor(*srv_, std::chrono::milliseconds(20), [later] { return later; });
  // Waits for three full passes. The checks below are about things that did not happen, so they
  // mean something only after the janitor had its chances to act.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ServerTestAccess::janitorPasses(*srv_) >= 3; },
                                   std::chrono::minutes(2)));
  EXPECT_TRUE(cap.contains("ERROR: the data folder " + data + " is no longer the folder this server locked at start"));
  EXPECT_FALSE(cap.contains("cleaning up expired direct capture session"));
  // The table must be unchanged in both places, the copy at the old path and the renamed original.
  EXPECT_EQ(core::ReadFile(data + "/captures.json").value_or(""), saved);
  EXPECT_EQ(core::ReadFile(data + ".old/captures.json").value_or(""), saved);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_directory(data + ".old/store/incoming/" + id));
  // The account and share lie outside the data folder but must stay as well, as must the session
  // in memory: the sweep has to stop before any part of the tear-down.
  EXPECT_TRUE(machine.hasUser(account));
  EXPECT_TRUE(machine.hasShare(account + "$"));
  EXPECT_EQ(ServerTestAccess::captures(*srv_).snapshot().size(), 1u);
}

// A client that goes away before the reply never learns the password: the new
// session is taken down again.
TEST_F(CaptureServerTest, AbandonedBeginIsCancelled) {
  standinMachine machine;
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  {
    // Uses a raw connection because the test has to leave before a reply arrives, where Fetch
    // would wait for one.
    httpd::testing::RawConn conn(http_->port());
    std::string body = R"({"name":"Walked away"})";
    ASSERT_TRUE(conn.send("POST /api/v1/captures HTTP/1.1\r\nHost: kelm\r\n" + cookie_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
    // Gone while the drop is being made (each stand-in run takes a while).
    testsupport::WaitFor([&] { return fs::exists(machine.logPath); }, std::chrono::minutes(2));
  }
  // The cancel saves the table after the tear-down.
  auto settled = [&] { return core::ReadFile(data + "/captures.json").value_or("") == "[]"; };
  testsupport::WaitFor(settled, std::chrono::minutes(2));
  // The result of the wait is not looked at, so a timeout shows up here.
  EXPECT_TRUE(settled());
  EXPECT_TRUE(ServerTestAccess::captures(*srv_).snapshot().empty());
  EXPECT_TRUE(machine.state()["users"].as_object().empty());
  EXPECT_TRUE(machine.state()["shares"].as_object().empty());
  // Only the session's own folder is removed; "incoming" itself stays.
  EXPECT_TRUE(fs::is_empty(data + "/store/incoming"));
  // The begin itself went through: its share was made.
  bool shared = false;
  for (const auto& argv : machine.argvLog()) {
    // "net share" takes name=path to create a share, so the equals sign tells creation from
    // removal. Without this check, a begin that stopped early could leave the same empty state and
    // pass.
    shared |= argv.size() > 2 && argv[1] == "share" && argv[2].find('=') != std::string::npos;
  }
  EXPECT_TRUE(shared);
}

// Each session in progress holds an account and a share: a technician may have 10
// at a time, the server 50; completed sessions (receipts) do not count.
TEST_F(CaptureServerTest, SessionsInProgressAreCapped) {
  standinMachine machine;
  start(root_ + "/data", "", [](const std::string&) { return GiB(500, 1000); });
  // Creates a technician as the admin and returns the header that logs in with the new code.
  // beginAs takes it in the same place as the admin's cookie line.
  auto techCode = [&](const std::string& name) {
    auto r = Fetch(http_->url("/api/v1/techs"), {.method = "POST", .headers = {cookie_}, .body = R"({"name":")" + name + R"("})"});
    EXPECT_EQ(r.status, 201) << r.body;
    return "Authorization: Bearer " + std::string(boost::json::parse(r.body).as_object().at("code").as_string());
  };
  const std::string anna = techCode("Anna"), ben = techCode("Ben");
  auto beginAs = [&](const std::string& auth) {
    return Fetch(http_->url("/api/v1/captures"), {.method = "POST", .headers = {auth}, .body = R"({"name":"PC"})"});
  };
  captureSessions& table = ServerTestAccess::captures(*srv_);
  int next = 0;
  auto add = [&](const std::string& by, std::string_view state) {
    captureSession s;
    s.ID = fmt::format("{:012x}", 0xa00000000000ULL + next++);
    s.ImageID = s.ID;
    s.Name = "PC";
    s.CreatedBy = by;
    s.State = std::string(state);
    s.ExpiresAt = core::Time::Now() + std::chrono::hours(1);
    table.put(std::move(s));
  };
  // With the receipt added below, Anna has ten rows but only nine in progress, so her next begin
  // is allowed and makes ten.
  for (int i = 0; i < 9; ++i) add("Anna", captureStateReady);
  add("Anna", captureStateCompleted);
  auto tenth = beginAs(anna);
  ASSERT_EQ(tenth.status, 201) << tenth.body;
  auto eleventh = beginAs(anna);
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body,
            "{\"error\":\"too many direct captures in progress for this technician (at most 10): complete or cancel one "
            "before beginning another\"}\n");
  // Ben gets through while Anna is refused, so the limit of 10 is counted for each technician.
  EXPECT_EQ(beginAs(ben).status, 201);

  while (next < 48) add("desk admin", captureStateFinalizing);  // 49 in progress and one receipt
  auto last = begin(R"({"name":"PC"})");
  EXPECT_EQ(last.status, 201) << last.body;
  // Ben has one session, far below his own limit, so this refusal must be the server-wide one. The
  // admin session is bound by it as well.
  for (const auto& who : {ben, cookie_}) {
    auto over = beginAs(who);
    EXPECT_EQ(over.status, 429);
    EXPECT_EQ(over.body,
              "{\"error\":\"too many direct captures in progress on this server (at most 50): complete or cancel one "
              "before beginning another\"}\n");
  }
}

// Building and destroying servers leaves no janitor thread behind.
TEST_F(CaptureServerTest, JanitorStopsWithTheServer) {
  size_t before = httpd::testing::ThreadCount();
  for (int i = 0; i < 5; ++i) {
    // Each server is destroyed at the end of its round, so the next one can open the same data
    // folder.
    auto s = Server::New(Config{root_ + "/data", "", "kelm-test", "1.2.25"});
    ASSERT_TRUE(s) << s.error().message();
    // With a tick of 1 ms the janitor may be waiting or in the middle of a sweep when the server
    // goes; either way its thread must have ended.
    ServerTestAccess::startJanitor(**s, std::chrono::milliseconds(1), core::Time::Now);
  }
  EXPECT_EQ(httpd::testing::ThreadCount(), before);
}

}  // namespace
}  // namespace corvane::server
