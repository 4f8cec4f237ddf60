/*
 * Checks how a direct capture begins and ends, first through the plain functions (body decoding,
 * host choice, reply JSON) and then through a real Server answering HTTP. The HTTP tests share a
 * fixture that makes a temporary root; start() must run before begin(), because it fills in the
 * server, the listener and the admin cookie that begin() sends. Free-space answers and the
 * janitor's clock are injected through ServerTestAccess, so a full disk or an expired session
 * needs no real disk or waiting. Tear-down that runs in the background is awaited by polling
 * captures.json until it holds an empty list.
 */
#include "internal/server/captures.h"

#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/core/core.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/capture_testing.h"
#include "internal/server/server.h"

namespace corvane::server {

// Reaches the capture internals of a Server for the tests below.
struct ServerTestAccess {
  // May be called again between requests: a later begin then sees the new figures without a new
  // server.
  static void setDiskFree(Server& s, DiskFreeFunc f) { s.diskFree_ = std::move(f); }
  // The interval and the clock are both passed in, so a test can tick in milliseconds and pretend
  // that hours have gone by.
  static void startJanitor(Server& s, std::chrono::nanoseconds interval, std::function<core::Time()> clock) {
    s.startCaptureJanitor(interval, std::move(clock));
  }
  // The reference points into the server and dies with it.
  static captureSessions& captures(Server& s) { return *s.captures_; }
};

namespace {

namespace fs = std::filesystem;
using httpd::testing::Fetch;
using httpd::testing::FetchOptions;
using testing::standinMachine;

// A string reader that hands out `chunk` bytes per read and counts what it gave.
class chunkReader : public httpd::Reader {
 public:
  // `chunk` must be above zero, or Read would return 0 at once and look like the end of the data.
  chunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  // Gives the smallest of the buffer's room, the chunk and what is left: with a chunk of 3 and 13
  // bytes left it gives 3. Once the data is used up it returns a successful 0, not an error.
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Public so that a test can see how much was consumed. It never passes data_.size(), which keeps
  // the unsigned subtraction in Read from wrapping.
  size_t pos_ = 0;

 private:
  std::string data_;
  size_t chunk_;
};

// Decodes a table of bodies, then one with a very long tail to see where reading stops.
TEST(CaptureBeginRequest, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
    uint64_t used = 0;
  };
  // The two large numbers guard the integer path: 8589934592 does not fit in 32 bits, and the
  // largest uint64 would be rounded if it passed through a double. A bare null is accepted as an
  // empty request, while an empty or blank body is an error.
  const Case cases[] = {
      {R"({"name":"PC","source_used_bytes":8589934592,"extra":{"x":[1,2]}})", true, "PC", 8589934592ULL},
      {R"({"name":"PC","source_used_bytes":18446744073709551615})", true, "PC", UINT64_MAX},
      {R"(  {"name":"A","description":null} trailing garbage)", true, "A"},
      {"null", true, ""},
      {R"({"name":"PC","source_used_bytes":-1})", false, ""},
      {R"({"name":"PC","source_used_bytes":1.5})", false, ""},
      {R"({"name":"PC","source_used_bytes":"5"})", false, ""},
      {R"({"name":7})", false, ""},
      {R"({"name":"PC","capture_intent":true})", false, ""},
      {R"(["name"])", false, ""},
      {R"({"name":"PC")", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{nope}", false, ""},
  };
  for (const auto& c : cases) {
    // Three bytes per read split keys and values across reads: the opening `{"name"` arrives as
    // `{"n`, `ame` and so on, so the decoder must keep its state between reads.
    chunkReader r(c.body, 3);
    auto got = decodeCaptureBeginRequest(r);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(got->Name, c.name) << c.body;
    EXPECT_EQ(got->SourceUsedBytes, c.used) << c.body;
  }
  // Only the first value is read: a body that goes on for ever is not swallowed.
  std::string endless = R"({"name":"PC","os_name":"Windows 11"})" + std::string(1 << 20, ' ');
  // The object takes 36 bytes, so it is complete within the first chunk of 4096.
  chunkReader r(endless, 4096);
  auto got = decodeCaptureBeginRequest(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->OSName, "Windows 11");
  // The count stands at 4096 out of more than a million bytes; going on to another full chunk
  // would have made it 8192.
  EXPECT_EQ(r.pos_, 4096u);
}

TEST(CaptureBeginRequest, RequestHost) {
  // The name lookup is passed in, so the fallback order can be tested whatever the machine is
  // called.
  auto named = [] { return std::string("KELM-01"); };
  auto unnamed = [] { return std::string(); };
  EXPECT_EQ(requestHostFrom("kelm.example:8443", named), "kelm.example");
  EXPECT_EQ(requestHostFrom("kelm.example", named), "kelm.example");
  EXPECT_EQ(requestHostFrom("[fe80::1]:8443", named), "fe80::1");
  EXPECT_EQ(requestHostFrom("[fe80::1]", named), "fe80::1");
  // Without brackets, several colons mean an IPv6 address and not a port; cutting at the last
  // colon would leave "fe80:".
  EXPECT_EQ(requestHostFrom("fe80::1", named), "fe80::1");
  EXPECT_EQ(requestHostFrom("", named), "KELM-01");
  // Empty brackets leave no host once the port is gone, so this falls back just as an empty header
  // does.
  EXPECT_EQ(requestHostFrom("[]:8443", named), "KELM-01");
  EXPECT_EQ(requestHostFrom("", unnamed), "localhost");
}

TEST(CaptureBeginReply, JSON) {
  // The values are given by position, so reordering the fields of CaptureBeginReply would change
  // what this sets. The last one is StoreFreeBytes.
  CaptureBeginReply r{"0a1b2c3d4e5f", "\\\\kelm\\CVN0A1B2C3D4E5F$", "\\\\kelm\\CVN0A1B2C3D4E5F$\\capture.wim",
                      "KELM\\CVN0A1B2C3D4E5F", "Q7r-abc", *core::Time::Parse("2026-01-02T03:04:05Z"), 0};
  // Compares the whole text, so key order counts too. With StoreFreeBytes at 0 its key is left out
  // altogether instead of being written as 0.
  EXPECT_EQ(core::json::Marshal(r),
            R"({"id":"0a1b2c3d4e5f","share":"\\\\kelm\\CVN0A1B2C3D4E5F$",)"
            R"("unc_path":"\\\\kelm\\CVN0A1B2C3D4E5F$\\capture.wim",)"
            R"("username":"KELM\\CVN0A1B2C3D4E5F","password":"Q7r-abc","expires_at":"2026-01-02T03:04:05Z"})");
  r.StoreFreeBytes = 5;
  EXPECT_TRUE(core::json::Marshal(r).ends_with(R"("expires_at":"2026-01-02T03:04:05Z","store_free_bytes":5})"));
}

// A Server on plain HTTP with an admin session, and the stand-in programs.
class CaptureServerTest : public ::testing::Test {
 protected:
  // Makes just the root; the server waits for start(), since the tests differ in folders and disk
  // figures.
  void SetUp() override {
    root_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-captures-").value();
  }
  // The order matters: the listener calls the server's handler, so it goes first, and the folder
  // is removed after the server that writes in it is gone.
  void TearDown() override {
    http_.reset();
    srv_.reset();
    (void)core::RemoveAll(root_);
  }
  // An empty `storeDir` puts the store at "store" below the data folder; a null `df` leaves the
  // server's own disk probe in place.
  void start(std::string dataDir, std::string storeDir, DiskFreeFunc df) {
    auto s = Server::New(Config{dataDir, storeDir, "kelm-test", "1.2.25"});
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    if (df) ServerTestAccess::setDiskFree(*srv_, std::move(df));
    http_ = std::make_unique<httpd::testing::TestServer>(srv_->Handler());
    // The data folder is new, so the first password can be set here, and the reply carries the
    // session cookie.
    auto setup = Fetch(http_->url("/api/v1/auth/setup"),
                       {.method = "POST", .headers = {"Content-Type: application/json"},
                        .body = R"({"password":"correct horse battery"})"});
    ASSERT_EQ(setup.status, 200) << setup.body;
    std::string c = setup.header("set-cookie");
    // Keeps the name=value pair and drops attributes such as "; Path=/". With no semicolon, find
    // gives npos and substr keeps the whole text.
    cookie_ = "Cookie: " + c.substr(0, c.find(';'));
  }
  httpd::testing::Reply begin(const std::string& body) {
    return Fetch(http_->url("/api/v1/captures"), {.method = "POST", .headers = {cookie_}, .body = body});
  }
  std::string root_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<httpd::testing::TestServer> http_;
  std::string cookie_;
};

// Fractions such as 3.5 come out exact (3758096384 bytes), so the messages can be compared to the
// digit.
diskSpace GiB(double free, double total) {
  return diskSpace{static_cast<uint64_t>(free * 1073741824.0), static_cast<uint64_t>(total * 1073741824.0)};
}

TEST_F(CaptureServerTest, LocalStoreSpaceCheck) {
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(3.5, 100); });
  const std::string store = data + "/store";
  // 8589934592 bytes are the 8.0 GiB of the message, against 3.5 GiB free.
  auto full = begin(R"({"name":"PC","source_used_bytes":8589934592})");
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "{\"error\":\"image store is full: the Kelm's image store " + store +
                           " has only 3.5 GiB free, far too little for a PC with 8.0 GiB in use. Free up space on the "
                           "Kelm or move its image store, then capture again\"}\n");
  auto noUsage = Fetch(http_->url("/api/v1/captures"),
                       {.method = "POST", .headers = {cookie_}, .body = R"({"name":"PC"})"});
  // 3.5 GiB free passes the 2 GiB floor: the begin goes on to the drop, which
  // fails here without the stand-in programs.
  EXPECT_EQ(noUsage.status, 500) << noUsage.body;
  // Just the start is compared, since the rest depends on how the missing program fails.
  EXPECT_TRUE(noUsage.body.starts_with("{\"error\":\"direct capture setup failed: ")) << noUsage.body;
  // A failed setup must leave neither a session nor a drop folder behind.
  EXPECT_EQ(ServerTestAccess::captures(*srv_).snapshot().size(), 0u);
  EXPECT_TRUE(fs::is_empty(store + "/incoming"));

  // Now below the 2 GiB floor, which applies even though the client reports no usage; the message
  // then has no source size to name.
  ServerTestAccess::setDiskFree(*srv_, [](const std::string&) { return GiB(1.5, 100); });
  auto floor = begin(R"({"name":"PC"})");
  EXPECT_EQ(floor.status, 507);
  EXPECT_EQ(floor.body, "{\"error\":\"image store is full: the Kelm's image store " + store +
                            " has only 1.5 GiB free. Free up space on the Kelm or move its image store, then capture "
                            "again\"}\n");
}

TEST_F(CaptureServerTest, NetworkStoreNeedsALocalSpool) {
  // "//" + an absolute path: a network path to the server, a real folder here.
  std::string data = root_ + "/data";
  std::string nas = "/" + root_ + "/nas";
  // The probe below captures this by reference, so assigning to it later changes what the next
  // begin sees.
  diskSpace spool = GiB(5, 100);
  // Only the data folder gets the small figure. The store has 500 GiB free, so the refusals here
  // come from the local spool alone.
  start(data, nas, [&](const std::string& p) { return p == data ? spool : GiB(500, 1000); });
  const std::string prefix = "{\"error\":\"direct capture unavailable: ";
  auto unreported = begin(R"({"name":"PC"})");
  EXPECT_EQ(unreported.status, 501);
  EXPECT_EQ(unreported.body, prefix +
                                 "this boot client did not report source usage, so local NAS-spool capacity cannot be "
                                 "proven; source-PC staging is required\"}\n");
  // 4 GiB of source plus the 2 GiB reserve make 6 GiB, more than the 5 GiB free, although the
  // source alone would fit.
  auto tooBig = begin(R"({"name":"PC","source_used_bytes":4294967296})");
  EXPECT_EQ(tooBig.status, 501);
  EXPECT_EQ(tooBig.body, prefix + "NAS-backed capture needs up to 4.0 GiB for source data plus 2.0 GiB reserve in "
                                  "local Kelm spool " +
                             data + ", but only 5.0 GiB is free; source-PC staging is required\"}\n");
  // Zero free of zero total counts as an unknown size, not as a full disk: even a source of one
  // byte gets the "cannot verify" text.
  spool = GiB(0, 0);
  auto unknown = begin(R"({"name":"PC","source_used_bytes":1})");
  EXPECT_EQ(unknown.status, 501);
  EXPECT_EQ(unknown.body, prefix + "cannot verify free space in local Kelm spool " + data +
                              " for the NAS-backed image store; source-PC staging is required\"}\n");
}

TEST_F(CaptureServerTest, BothNetworkPaths) {
  std::string data = "/" + root_ + "/data";
  std::string nas = "/" + root_ + "/nas";
  core::log::Capture cap;
  start(data, nas, [](const std::string&) { return GiB(500, 1000); });
  auto r = begin(R"({"name":"PC","source_used_bytes":1})");
  EXPECT_EQ(r.status, 501);
  EXPECT_EQ(r.body,
            "{\"error\":\"direct capture unavailable: the Kelm data directory must be local when the image store is on "
            "a network path\"}\n");
  // The reply names neither path; both go to the log, where an administrator can find them.
  EXPECT_TRUE(cap.contains("direct capture unavailable: both the image store " + nas + " and data directory " + data +
                           " are network paths"));
}

TEST_F(CaptureServerTest, RequestChecks) {
  start(root_ + "/data", "", nullptr);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The third body is wrong twice, with a blank name and a bad intent, and shows that the name is
  // checked first. The last shows that the intent is case-sensitive. A wrong type gets the same
  // text as a body that is no JSON.
  const Case cases[] = {
      {"not json", 400, "body must be JSON capture metadata"},
      {R"({"name":5})", 400, "body must be JSON capture metadata"},
      {R"({"name":"   ","capture_intent":"x"})", 400, "capture name is required"},
      {R"({"name":"PC","capture_intent":"Clone"})", 400, "capture_intent must be clone or deployment"},
  };
  for (const auto& c : cases) {
    auto r = begin(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // Both calls lack the cookie and must be turned away before the session is looked up; with it,
  // the same DELETE gives 204 below.
  auto noAuth = Fetch(http_->url("/api/v1/captures"), {.method = "POST", .body = R"({"name":"PC"})"});
  EXPECT_EQ(noAuth.status, 401);
  EXPECT_EQ(Fetch(http_->url("/api/v1/captures/0a1b2c3d4e5f"), {.method = "DELETE"}).status, 401);
  auto unknown = Fetch(http_->url("/api/v1/captures/0a1b2c3d4e5f/complete"), {.method = "POST", .headers = {cookie_}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"capture session not found\"}\n");
  // Cancelling an unknown session succeeds, unlike completing one, so a client may repeat a cancel
  // without handling an error.
  auto cancel = Fetch(http_->url("/api/v1/captures/0a1b2c3d4e5f"), {.method = "DELETE", .headers = {cookie_}});
  EXPECT_EQ(cancel.status, 204);
  EXPECT_EQ(cancel.body, "");
}

// With the stand-in programs: the operations listing and the janitor's sweep.
TEST_F(CaptureServerTest, LiveRowAndJanitorExpiry) {
  standinMachine machine;
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  auto r = begin(R"({"name":"Front desk","created_by":"desk admin"})");
  ASSERT_EQ(r.status, 201) << r.body;
  std::string id(boost::json::parse(r.body).as_object().at("id").as_string());
  // The account name derives from the session id, and the share is that name with "$" added, so
  // the id is enough to find all that the begin made.
  const std::string account = captureAccountName(id);
  const std::string folder = data + "/store/incoming/" + id;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(machine.hasUser(account));
  EXPECT_TRUE(machine.hasShare(account + "$"));

  // The open session must show up as a single live operation, labelled from the names in the
  // request.
  auto rows = srv_->liveOps.snapshotLiveOps();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "cap-" + id);
  EXPECT_EQ(rows[0].Kind, "capture-direct");
  EXPECT_EQ(rows[0].ImageName, "Front desk");
  EXPECT_EQ(rows[0].Technician, "desk admin");

  // The janitor's loop with a short tick and a clock 6 hours and a minute ahead.
  core::log::Capture cap;
  // The instant is fixed and captured by value, so every tick sees the same time, 361 minutes
  // after this line ran.
  core::Time later = core::Time::Now() + std::chrono::minutes(6 * 60 + 1);
  ServerTestAccess::startJanitor(*srv_, std::chrono::milliseconds(20), [later] { return later; });
  // The table is saved once the sweep has torn the drop down.
  auto swept = [&] { return core::ReadFile(data + "/captures.json").value_or("") == "[]"; };
  // Waits at most 500 times 20 ms, about 10 seconds. On a timeout the test goes on, and the checks
  // below show which part of the clean-up is missing.
  for (int i = 0; i < 500 && !swept(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ServerTestAccess::captures(*srv_).snapshot().empty());
  EXPECT_TRUE(cap.contains("cleaning up expired direct capture session " + id));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(machine.hasUser(account));
  EXPECT_FALSE(machine.hasShare(account + "$"));
  // The operations row has to go along with the session, or the listing would show a capture that
  // no longer exists.
  EXPECT_TRUE(srv_->liveOps.snapshotLiveOps().empty());
  auto saved = core::ReadFile(data + "/captures.json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, "[]");
}

// A client that goes away before the reply never learns the password: the new
// session is taken down again.
TEST_F(CaptureServerTest, AbandonedBeginIsCancelled) {
  standinMachine machine;
  std::string data = root_ + "/data";
  start(data, "", [](const std::string&) { return GiB(500, 1000); });
  {
    // Scoped by the inner block: leaving it destroys the connection without the reply having been
    // read.
    httpd::testing::RawConn conn(http_->port());
    std::string body = R"({"name":"Walked away"})";
    // The request is sent whole, with a matching Content-Length, so the server can start on it
    // before the client leaves.
    ASSERT_TRUE(conn.send("POST /api/v1/captures HTTP/1.1\r\nHost: kelm\r\n" + cookie_ +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body));
    // Gone while the drop is being made (each stand-in run takes a while).
    for (int i = 0; i < 500 && !fs::exists(machine.logPath); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The cancel saves the table after the tear-down.
  auto settled = [&] { return core::ReadFile(data + "/captures.json").value_or("") == "[]"; };
  // The client has no reply to wait for, so the saved table is the sign that the cancel has
  // finished.
  for (int i = 0; i < 500 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(settled());
  EXPECT_TRUE(ServerTestAccess::captures(*srv_).snapshot().empty());
  EXPECT_TRUE(machine.state()["users"].as_object().empty());
  EXPECT_TRUE(machine.state()["shares"].as_object().empty());
  EXPECT_TRUE(fs::is_empty(data + "/store/incoming"));
  // The begin itself went through: its share was made.
  bool shared = false;
  // Without this the empty state above would also fit a begin that failed early. A "share" call
  // whose next argument holds "=" is the form that creates a share; the size test keeps argv[2] in
  // range.
  for (const auto& argv : machine.argvLog()) {
    shared |= argv.size() > 2 && argv[1] == "share" && argv[2].find('=') != std::string::npos;
  }
  EXPECT_TRUE(shared);
}

// Building and destroying servers leaves no janitor thread behind.
TEST_F(CaptureServerTest, JanitorStopsWithTheServer) {
  // Taken before the first server exists, as the baseline for the count at the end.
  size_t before = httpd::testing::ThreadCount();
  for (int i = 0; i < 5; ++i) {
    // Each server is destroyed at the end of its round, before the next one opens the same data
    // folder.
    auto s = Server::New(Config{root_ + "/data", "", "kelm-test", "1.2.25"});
    ASSERT_TRUE(s) << s.error().message();
    // A tick of 1 ms makes it likely that the janitor is active when its server is destroyed.
    ServerTestAccess::startJanitor(**s, std::chrono::milliseconds(1), core::Time::Now);
  }
  // Compared at once, with no grace period, so the destructor must have joined the janitor thread
  // before it returned.
  EXPECT_EQ(httpd::testing::ThreadCount(), before);
}

}  // namespace
}  // namespace corvane::server
