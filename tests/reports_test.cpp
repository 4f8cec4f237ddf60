// Boot reports, client logs, the boot-media status and the technician policy
// against the real server, with curl.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "internal/version/version.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

// The mask drops the file type and keeps the permission bits with setuid, setgid and sticky: a
// regular file with mode 0100600 gives 0600. If stat fails, the zeroed struct gives 0 and the
// failure is recorded.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The smallest report these tests need, varying only in id, serial and client version. An empty
// version still sends the key, with "" as its value. Nothing is escaped, so the arguments must be
// plain text.
std::string reportJSON(const std::string& id, const std::string& serial, const std::string& version) {
  return R"({"schema_version":1,"id":")" + id +
         R"(","session_id":"s1","started_at":"2026-01-01T10:00:00Z","captured_at":"2026-01-01T10:00:30Z",)"
         R"("client":{"version":")" +
         version + R"(","goos":"windows","goarch":"amd64"},"machine":{"serial":")" + serial + R"("}})";
}

// Runs each test against a fresh server with two callers: admin() is known by the session cookie
// in jar_, tech() by the code in code_.
class ReportsApi : public ::testing::Test {
 protected:
  // The order matters: creating the technician needs the signed-in session, and tech() needs the
  // code that comes back.
  void SetUp() override {
    work_ = TempDir("corvane-reports-");
    testsupport::SeedAdminPassword(work_ + "/data", "correct horse battery");
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data");
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    Reply r = admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"});
    ASSERT_EQ(r.status, 200) << r.body;
    Reply t = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
    ASSERT_EQ(t.status, 201) << t.body;
    code_ = str(ParseBody(t.body), "code");
  }
  // The server stops first, so it is not writing into the tree while that is removed.
  void TearDown() override {
    s_.reset();
    fs::remove_all(work_);
  }
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // Sends no cookie, so the technician's code is the only credential the server sees.
  Reply tech(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + code_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  std::string data(const std::string& name) const { return work_ + "/data/" + name; }

  std::unique_ptr<ServerProcess> s_;
  std::string work_, jar_, code_;
};

TEST_F(ReportsApi, BootReportsStoredAndListed) {
  // The report's own id becomes the name of the stored file checked below.
  const std::string fixture = testsupport::SourceDir() + "/internal/bootreportstore/testdata/client_report.json";
  Reply up = tech("POST", "/api/v1/boot-reports",
                  {"-H", "Content-Type: application/json", "--data-binary", "@" + fixture});
  ASSERT_EQ(up.status, 201) << up.body;
  EXPECT_EQ(up.headers["content-type"], "application/json");
  const std::string file = data("bootreports/br-20250314-0815-7f3a9c21d4e6.json");
  // Only the owner may read the report or enter its folder.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(data("bootreports")), 0700u);
  EXPECT_EQ(ReadFile(file).back(), '\n');
  EXPECT_NE(s_->log().find("boot report br-20250314-0815-7f3a9c21d4e6: session=20250314-081502-5CG1234XYZ "
                           "arch=amd64 model=\"Latitude 5440\" ip=10.20.30.41"),
            std::string::npos)
      << s_->log();

  // The same valid report twice in a row: either copy alone would be accepted, so the refusal is
  // about the second document.
  WriteFile(work_ + "/two.json", ReadFile(fixture) + ReadFile(fixture));
  Reply two = tech("POST", "/api/v1/boot-reports", {"--data-binary", "@" + work_ + "/two.json"});
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, ErrorBody("invalid boot report: request must contain one JSON document"));

  Reply list = admin("GET", "/api/v1/boot-reports?limit=5");
  ASSERT_EQ(list.status, 200);
  bj::value v = ParseBody(list.body);
  ASSERT_TRUE(v.is_array());
  // Still one entry, so the refused upload stored nothing.
  ASSERT_EQ(v.as_array().size(), 1u);
  // The time of receipt in the list must be the one the upload was answered with.
  EXPECT_EQ(str(v.as_array()[0], "received_at"), str(ParseBody(up.body), "received_at"));
  EXPECT_EQ(admin("GET", "/api/v1/boot-reports?limit=501").status, 400);
  // A technician may send reports but not list them: the list wants the administrator's session.
  EXPECT_EQ(tech("GET", "/api/v1/boot-reports").status, 401);
}

TEST_F(ReportsApi, ClientLogsUploadedListedAndRead) {
  WriteFile(work_ + "/session.log", "2025-01-01 12:00:00 boot client started\r\nDISM done\r\n");
  // The serial decodes to "S /1". The space and the slash are dropped, so the file name starts
  // with S1 and no folder can come out of the serial.
  Reply up = tech("POST", "/api/v1/logs?session=20250101-120000&serial=S%20/1",
                  {"--data-binary", "@" + work_ + "/session.log"});
  ASSERT_EQ(up.status, 204) << up.body;
  const std::string file = data("clientlogs/S1-20250101-120000.log");
  // Stored byte for byte, Windows line ends included.
  EXPECT_EQ(ReadFile(file), ReadFile(work_ + "/session.log"));
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(data("clientlogs")), 0700u);

  // Beyond 4 MiB the upload is cut, and the client hears nothing of it.
  WriteFile(work_ + "/big.log", std::string((4 << 20) + 4096, 'b'));
  // Sends 4198400 bytes, of which 4194304 are kept. With no serial given, the file is named after
  // the session alone.
  Reply big = tech("POST", "/api/v1/logs?session=20250101-130000", {"--data-binary", "@" + work_ + "/big.log"});
  EXPECT_EQ(big.status, 204) << big.body;
  EXPECT_EQ(fs::file_size(data("clientlogs/20250101-130000.log")), 4u << 20);

  // The lower-case s1 must find S1, and the big log, which has no serial, must stay out of the
  // result.
  Reply list = admin("GET", "/api/v1/logs?serial=s1");
  ASSERT_EQ(list.status, 200);
  bj::value v = ParseBody(list.body);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 1u) << list.body;
  EXPECT_EQ(str(v.as_array()[0], "name"), "S1-20250101-120000.log");
  EXPECT_EQ(str(v.as_array()[0], "kind"), "session");

  Reply got = admin("GET", "/api/v1/logs/S1-20250101-120000.log");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, ReadFile(work_ + "/session.log"));
  EXPECT_EQ(got.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(got.headers["content-disposition"], "inline; filename=\"S1-20250101-120000.log\"");
  EXPECT_EQ(got.headers["cache-control"], "no-store");

  // A file the name could reach outside the folder is never served.
  WriteFile(data("20250101-120000.log"), "outside");
  // The same step out of the folder with an encoded slash, with the dots encoded too and in plain
  // form, then a name below a subfolder.
  for (const char* path : {"/api/v1/logs/..%2F20250101-120000.log", "/api/v1/logs/%2E%2E%2F20250101-120000.log",
                           "/api/v1/logs/../20250101-120000.log", "/api/v1/logs/x/20250101-120000.log"}) {
    // Without --path-as-is curl would resolve the "/../" itself and the server would never see it.
    Reply r = admin("GET", path, {"--path-as-is"});
    // The exact refusal may differ by path; what counts is that none succeeds and the file's
    // content stays out of the reply.
    EXPECT_NE(r.status, 200) << path;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << path;
  }
  Reply unknown = admin("GET", "/api/v1/logs/S1-20250101-999999.log");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, ErrorBody("no such log"));
  Reply missing = tech("POST", "/api/v1/logs?serial=S1", {"--data-binary", "x"});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, ErrorBody("session query parameter is required"));
}

TEST_F(ReportsApi, MediaStatusAndTechPolicy) {
  // One machine each with an old release, a development version and no version at all. Only the
  // first can ever count as outdated.
  for (const auto& [id, serial, ver] : {std::tuple{"report-older-000001", "OLD-1", "1.0.0"},
                                        {"report-devel-000002", "DEV-2", "0.1.0-dev.4"},
                                        {"report-nover-000003", "NOV-3", ""}}) {
    Reply r = tech("POST", "/api/v1/boot-reports", {"--data-binary", reportJSON(id, serial, ver)});
    ASSERT_EQ(r.status, 201) << r.body;
  }
  Reply m = admin("GET", "/api/v1/media-status");
  ASSERT_EQ(m.status, 200);
  bj::value v = ParseBody(m.body);
  const std::string server(version::Current());
  EXPECT_EQ(str(v, "kelm_version"), server);
  ASSERT_EQ(v.at("machines").as_array().size(), 3u);
  // Depends on the version this build carries: a release newer than 1.0.0 expects one outdated
  // machine, while a development build expects none.
  int64_t want = !version::IsDevelopment(server) && version::Newer(server, "1.0.0") ? 1 : 0;
  EXPECT_EQ(v.at("outdated").as_int64(), want) << m.body;
  for (const auto& s : v.at("machines").as_array()) {
    // The flag must sit on OLD-1 and nowhere else, so a right total on the wrong machine fails
    // too.
    EXPECT_EQ(s.at("outdated").as_bool(), want == 1 && str(s, "serial") == "OLD-1") << m.body;
  }

  // With nothing saved yet the policy is on.
  EXPECT_EQ(admin("GET", "/api/v1/techs/policy").body, "{\"save_code_on_media\":true}\n");
  EXPECT_EQ(ParseBody(tech("GET", "/api/v1/whoami").body).at("save_code_on_media").as_bool(), true);
  Reply off = admin("POST", "/api/v1/techs/policy", {"--data", R"({"save_code_on_media":false})"});
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "{\"save_code_on_media\":false}\n");
  EXPECT_EQ(admin("GET", "/api/v1/techs/policy").body, "{\"save_code_on_media\":false}\n");
  // When the policy is off, the technician's answer leaves the key out instead of sending false.
  EXPECT_FALSE(ParseBody(tech("GET", "/api/v1/whoami").body).as_object().contains("save_code_on_media"));
  // The file stores the opposite sense: false in the API is saved as a true disallow setting.
  EXPECT_NE(ReadFile(data("config.json")).find("\"disallow_saved_tech_codes\": true"), std::string::npos);
  EXPECT_EQ(admin("POST", "/api/v1/techs/policy", {"--data", "nonsense"}).status, 400);
}

}  // namespace
}  // namespace corvane::testing
