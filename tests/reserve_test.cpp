// Free-space reserves against the real server on a small volume of its own: what
// PCs report is stored where image uploads stop, a chunked upload stops at the
// reserve and leaves nothing, and records refused below their own reserve leave
// one log line, not one each.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBulkReserve = uint64_t{2} << 30;

std::string errText(const std::string& body) { return str(ParseBody(body), "error"); }

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A data folder made by the server itself on the big disk: an image, a pending
// assignment of it and a technician code; then the server runs on a small volume
// that holds a copy of it.
class Reserves : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = SmallVolumeServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    work_ = TempDir("corvane-reserve-");
    seed_ = work_ + "/seed";
    testsupport::SeedAdminPassword(seed_, "correct horse battery");
    jar_ = work_ + "/cookies";
    wim_ = testsupport::MakeWim(work_ + "/w.wim", {.files = {{"Windows/x.txt", "x"}}});
    ServerProcess seeding({}, seed_);
    ASSERT_TRUE(seeding.started());
    Reply login = admin(seeding, "POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"});
    ASSERT_EQ(login.status, 200) << login.body;
    Reply img = admin(seeding, "POST", "/api/v1/images?name=Win11", {"-T", wim_});
    ASSERT_EQ(img.status, 201) << img.body;
    Reply code = admin(seeding, "POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
    ASSERT_EQ(code.status, 201) << code.body;
    code_ = str(ParseBody(code.body), "code");
    Reply a = admin(seeding, "POST", "/api/v1/assignments",
                    {"--data", R"({"serial":"PC-1","image_id":")" + str(ParseBody(img.body), "id") + "\"}"});
    ASSERT_EQ(a.status, 201) << a.body;
    assignment_ = str(ParseBody(a.body).at("assignment"), "id");
    ASSERT_FALSE(assignment_.empty()) << a.body;
  }
  void TearDown() override {
    s_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // The server on a volume of `size`, signed in.
  void startOn(const std::string& size) {
    s_ = std::make_unique<SmallVolumeServer>(work_, size, seed_);
    ASSERT_TRUE(s_->started());
    ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"}).status, 200);
  }

  Reply admin(ServerProcess& s, const std::string& method, const std::string& path,
              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s.url(path), args);
  }
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    return admin(s_->process(), method, path, std::move(extra));
  }
  Reply tech(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + code_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->process().url(path), args);
  }

  Reply event(const std::string& fields) {
    return tech("POST", "/api/v1/events", {"--data", R"({"type":"deploy",)" + fields + "}"});
  }
  Reply deploySuccess() {
    return event(R"("result":"success","serial":"PC-1","assignment_id":")" + assignment_ + "\"");
  }
  Reply bootReport(const std::string& id) {
    return tech("POST", "/api/v1/boot-reports",
                {"--data", R"({"schema_version":1,"id":")" + id +
                               R"(","session_id":"s1","started_at":"2026-01-01T10:00:00Z",)"
                               R"("captured_at":"2026-01-01T10:00:30Z","client":{"version":"1.0.0","goos":"windows",)"
                               R"("goarch":"amd64"},"machine":{"serial":"PC-1"}})"});
  }
  Reply clientLog(const std::string& session) {
    return tech("POST", "/api/v1/logs?serial=PC-1&session=" + session, {"--data-binary", "step 1\nstep 2\n"});
  }
  // The assignment's completion time; "" while it is pending.
  std::string completedAt() {
    Reply list = admin("GET", "/api/v1/assignments");
    EXPECT_EQ(list.status, 200) << list.body;
    bj::value v = ParseBody(list.body);
    if (!v.is_array()) return "";
    for (const auto& a : v.as_array()) {
      if (str(a, "id") == assignment_) return str(a, "completed_at");
    }
    return "";
  }
  // Leftovers of uploads in a folder of the store.
  std::vector<std::string> partFiles(const std::string& folder) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(s_->onVolume("/data/store/" + folder), ec)) {
      if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    }
    return out;
  }
  // A WIM-looking body of `bytes` bytes.
  std::string wimBody(uint64_t bytes) const {
    std::string body(bytes, '\0');
    body.replace(0, 8, std::string("MSWIM\0\0\0", 8));
    return body;
  }

  std::unique_ptr<SmallVolumeServer> s_;
  std::string work_, seed_, jar_, wim_, code_, assignment_;
};

// At 2 GiB - 64 MiB free and at 1 GiB free: every kind of record a PC sends is
// stored and the deploy-success event completes its assignment, while an image of
// 1 MiB, declared or chunked, is refused with the reserve named.
class RecordsWhereImagesStop : public Reserves, public ::testing::WithParamInterface<const char*> {};

TEST_P(RecordsWhereImagesStop, RecordsAreStoredAndImagesRefused) {
  ASSERT_NO_FATAL_FAILURE(startOn(GetParam()));
  const uint64_t free = s_->freeBytes();
  ASSERT_LT(free, kBulkReserve);

  EXPECT_EQ(event(R"("result":"failure","serial":"PC-2","message":"disk not found")").status, 201);
  Reply done = deploySuccess();
  EXPECT_EQ(done.status, 201) << done.body;
  EXPECT_NE(completedAt(), "");
  Reply report = bootReport("br-20260101-1000-aaaaaaaaaaaa");
  EXPECT_EQ(report.status, 201) << report.body;
  Reply log = clientLog("20260101-100000");
  EXPECT_EQ(log.status, 204) << log.body;

  const std::string store = s_->volume() + "/data/store";
  testsupport::WriteFile(work_ + "/1mib.wim", wimBody(kMiB));
  Reply declared = admin("POST", "/api/v1/images?name=Small", {"--data-binary", "@" + work_ + "/1mib.wim"});
  EXPECT_EQ(declared.status, 507) << declared.body;
  const std::string text = errText(declared.body);
  EXPECT_EQ(text.rfind("image store is full: this image is 1.0 MiB but the Kelm's image store " + store +
                           " has only ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" free, and 2.0 GiB must stay free. Free up space on the Kelm or move its image store, then "
                      "send it again"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("0.0 GiB"), std::string::npos) << text;
  EXPECT_NE(s_->process().log().find(text), std::string::npos);

  Reply chunked = admin("POST", "/api/v1/images?name=Small",
                        {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + work_ + "/1mib.wim"});
  EXPECT_EQ(chunked.status, 507) << chunked.body;
  EXPECT_EQ(errText(chunked.body).rfind("image store is full: this image reached ", 0), 0u) << chunked.body;
  EXPECT_EQ(partFiles("images"), std::vector<std::string>{});
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/images").body).as_array().size(), 1u);

  // A driver pack is a large file of the store too.
  for (const char* te : {"Transfer-Encoding:", "Transfer-Encoding: chunked"}) {
    Reply pack = admin("POST", "/api/v1/drivers?name=Pack", {"-H", te, "--data-binary", "@" + work_ + "/1mib.wim"});
    EXPECT_EQ(pack.status, 507) << te << ": " << pack.body;
    EXPECT_EQ(errText(pack.body).rfind("not enough free space for the driver pack", 0), 0u) << pack.body;
    EXPECT_NE(errText(pack.body).find(" needs 2.0 GiB kept free; "), std::string::npos) << pack.body;
  }
  EXPECT_EQ(partFiles("drivers"), std::vector<std::string>{});
  EXPECT_EQ(s_->process().log().find("client data refused"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Volumes, RecordsWhereImagesStop, ::testing::Values("1984m", "1024m"),
                         [](const auto& info) { return std::string(info.param); });

// Below the records' own reserve each record is refused with 507 and the reason,
// nothing is stored, the assignment stays pending, and the log has one line for
// all of them.
TEST_F(Reserves, BelowTheRecordReserveRecordsAreRefusedAndLoggedOnce) {
  ASSERT_NO_FATAL_FAILURE(startOn("200m"));
  const auto start = std::chrono::steady_clock::now();
  const std::string tail = " was not stored: the drive holding " + s_->volume() + "/data";
  struct Case {
    const char* what;
    Reply reply;
  } cases[] = {
      {"the event", event(R"("result":"failure","serial":"PC-2")")},
      {"the event", deploySuccess()},
      {"the boot report", bootReport("br-20260101-1000-bbbbbbbbbbbb")},
      {"the client log", clientLog("20260101-100001")},
  };
  const auto elapsed = std::chrono::steady_clock::now() - start;
  for (const auto& c : cases) {
    EXPECT_EQ(c.reply.status, 507) << c.what << ": " << c.reply.body;
    const std::string text = errText(c.reply.body);
    EXPECT_EQ(text.rfind(std::string("not enough free space: ") + c.what + tail, 0), 0u) << text;
    EXPECT_NE(text.find(" needs 256.0 MiB kept free; "), std::string::npos) << text;
    EXPECT_NE(text.find(" MiB is free. Free up space on the Kelm, then send it again"), std::string::npos) << text;
  }
  EXPECT_EQ(completedAt(), "");
  EXPECT_FALSE(fs::exists(s_->onVolume("/data/events.ndjson")));
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/logs").body).as_array().size(), 0u);

  const std::string logged = s_->process().log();
  EXPECT_NE(logged.find("WARNING: client data refused: not enough free space: the event was not stored"),
            std::string::npos)
      << logged;
  if (elapsed < std::chrono::seconds(55)) {
    EXPECT_EQ(countOf(logged, "client data refused"), 1u) << logged;
  }
}

// A technician's image upload without a declared length is stopped at the 2 GiB
// reserve with 507, and its partial file is removed; an image that fits is stored.
TEST_F(Reserves, AChunkedImageUploadStopsAtTheReserve) {
  ASSERT_NO_FATAL_FAILURE(startOn("2112m"));
  Reply fits = tech("POST", "/api/v1/images?name=Fits", {"-H", "Transfer-Encoding: chunked", "-T", wim_});
  ASSERT_EQ(fits.status, 201) << fits.body;

  const std::string fifo = work_ + "/body.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto upload = std::async(std::launch::async, [&] {
    return RunTool({"sh", "-c",
                    "exec curl -sk --max-time 300 -o '" + work_ + "/reply' -w '%{http_code}' -X POST -H "
                    "'Authorization: Bearer " + code_ + "' -H 'Expect:' -T - '" +
                        s_->process().url("/api/v1/images?name=Big") + "' < '" + fifo + "'"});
  });
  ::signal(SIGPIPE, SIG_IGN);
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string chunk = wimBody(kMiB);
  uint64_t sent = 0, minFree = UINT64_MAX;
  while (sent < (uint64_t{3} << 30)) {
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    if (sent == 0) chunk.assign(kMiB, 'w');
    sent += chunk.size();
    minFree = std::min(minFree, s_->freeBytes());
  }
  ::close(fd);
  ProgramResult done = upload.get();
  const std::string reply = ReadFile(work_ + "/reply");
  EXPECT_EQ(done.out, "507") << reply;
  const std::string text = errText(reply);
  EXPECT_EQ(text.rfind("image store is full: this image reached ", 0), 0u) << reply;
  EXPECT_NE(text.find("but the Kelm's image store " + s_->volume() + "/data/store has only "), std::string::npos)
      << text;
  EXPECT_NE(text.find(" GiB free, and 2.0 GiB must stay free."), std::string::npos) << text;
  // Stopped near the room above the reserve, not at the end of the volume (2 GiB
  // lower): within the piece in flight and the blocks the file system
  // holds back for its own records of data not yet written out, which grow
  // while writeback lags on a busy machine.
  EXPECT_LT(sent, uint64_t{200} << 20);
  EXPECT_GE(minFree, kBulkReserve - 8 * kMiB);
  EXPECT_TRUE(testsupport::WaitFor([&] { return partFiles("images").empty(); })) << "the partial upload was left";
  EXPECT_GE(s_->freeBytes(), kBulkReserve);
  EXPECT_NE(s_->process().log().find(text), std::string::npos);
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/images").body).as_array().size(), 2u);
  EXPECT_EQ(deploySuccess().status, 201);
}

}  // namespace
}  // namespace corvane::testing
