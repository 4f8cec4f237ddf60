#include "internal/server/updates/wsus.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpd/testing/testutil.h"
#include "internal/server/servicing/dism_testutil.h"
#include "internal/server/updates/image_check.h"
#include "internal/server/updates/pool.h"
#include "internal/server/updates/updatesets.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using httpd::testing::TestServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

const core::Context kBg;

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The stand-in powershell.exe and cmd.exe of the fixture folder, with their call log,
// pid files and scenario in a folder of the test. The destructor checks that no
// stand-in process is left running.
class ProgramStandins {
 public:
  ProgramStandins() : dir_("corvane-wsus-standin-") {
    setenv("CORVANE_WSUS_STATE", dir_.join("state").c_str(), 1);
    unsetenv("CORVANE_WSUS_SCENARIO");
    opts.systemRoot = fakeSystemRoot();
    opts.tempDir = dir_.join("tmp");
    std::filesystem::create_directories(opts.tempDir);
  }
  ~ProgramStandins() {
    EXPECT_TRUE(testsupport::WaitFor([&] { return liveProcesses().empty(); }))
        << liveProcesses().size() << " stand-in process(es) left";
    unsetenv("CORVANE_WSUS_STATE");
    unsetenv("CORVANE_WSUS_SCENARIO");
  }
  ProgramStandins(const ProgramStandins&) = delete;
  ProgramStandins& operator=(const ProgramStandins&) = delete;

  void scenario(const boost::json::value& v) {
    std::string p = dir_.join("scenario.json");
    WriteFile(p, boost::json::serialize(v));
    setenv("CORVANE_WSUS_SCENARIO", p.c_str(), 1);
  }
  std::vector<boost::json::object> calls() const {
    std::vector<boost::json::object> out;
    std::ifstream in(dir_.join("state/calls.log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
    }
    return out;
  }
  std::vector<int> liveProcesses() const {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_.join("state/procs"), ec)) {
      int pid = std::atoi(e.path().filename().c_str());
      if (pid > 0 && !testsupport::ProcessGone(pid)) out.push_back(pid);
    }
    return out;
  }
  const std::string& dir() const { return dir_.path(); }

  WSUSOptions opts;

 private:
  TempDir dir_;
};

std::vector<std::string> Argv(const boost::json::object& call) {
  std::vector<std::string> out;
  for (const auto& a : call.at("argv").as_array()) out.emplace_back(a.as_string());
  return out;
}

// --- Names, addresses, sets --------------------------------------------------------

TEST(WSUSServerParams, ReadsHostPortAndSecurity) {
  struct Case {
    std::string url, host;
    uint16_t port;
    bool secure;
  };
  const Case ok[] = {
      {"http://wsus.corp.example", "wsus.corp.example", 8530, false},
      {"https://wsus.corp.example", "wsus.corp.example", 8531, true},
      {"https://wsus.corp.example:443", "wsus.corp.example", 443, true},
      {"  HTTP://Wsus:8530/ApiRemoting30?x=1  ", "Wsus", 8530, false},
      {"http://admin:secret@wsus:9000/", "wsus", 9000, false},
      {"https://[fd00::15]:8531", "fd00::15", 8531, true},
      {"http://10.0.0.5", "10.0.0.5", 8530, false},
  };
  for (const auto& c : ok) {
    auto s = wsusServerParams(c.url);
    ASSERT_TRUE(s) << c.url << ": " << s.error().message();
    EXPECT_EQ(s->host, c.host) << c.url;
    EXPECT_EQ(s->port, c.port) << c.url;
    EXPECT_EQ(s->secure, c.secure) << c.url;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"ftp://wsus.corp.example", "WSUS server URL must be http:// or https://"},
      {"//wsus:8530", "WSUS server URL must be http:// or https://"},
      {"wsus.corp.example", "WSUS server URL must look like http://wsus-server:8530"},
      {"wsus:8530", "WSUS server URL must look like http://wsus-server:8530"},
      {"http://:8530", "WSUS server URL must look like http://wsus-server:8530"},
      {"", "WSUS server URL must look like http://wsus-server:8530"},
      {"http://wsus:85x0", "WSUS server URL must look like http://wsus-server:8530"},
      {"http://wsus:", "invalid port in WSUS server URL"},
      {"http://wsus:99999", "invalid port in WSUS server URL"},
      {"http://wsus:0", "invalid port in WSUS server URL"},
  };
  for (const auto& [url, want] : bad) {
    auto s = wsusServerParams(url);
    ASSERT_FALSE(s) << url;
    EXPECT_EQ(s.error().message(), want) << url;
  }
}

TEST(WSUSSets, SubdirAndOfflineSetNames) {
  EXPECT_EQ(wsusSubdir("Windows 11", "Version 23H2", "x64"), "wsus/windows-11-version-23h2-x64");
  EXPECT_EQ(wsusSubdir("Windows 10", "", "arm64"), "wsus/windows-10-arm64");

  const std::pair<std::pair<std::string, std::string>, std::string> ok[] = {
      {{"6.1.7601", "amd64"}, "w61-x64"}, {{"6.3.9600", "x86"}, "w63-x86"},
      {{"10.0.19045", " X64 "}, "w100-x64"}, {{"10.0", "x86"}, "w100-x86"},  // no build reads as 0
      {{"10.0.21999.1", "amd64"}, "w100-x64"},
  };
  for (const auto& [in, want] : ok) {
    auto s = mapToUpdateSet(in.first, in.second);
    ASSERT_TRUE(s) << in.first << " " << in.second << ": " << s.error().message();
    EXPECT_EQ(*s, want);
  }
  const std::pair<std::pair<std::string, std::string>, std::string> bad[] = {
      {{"10.0.19045", "ARM64"}, "WSUS Offline Update does not support ARM64/ARM Windows images (detected arm64)"},
      {{"6.2.9200", "arm"}, "WSUS Offline Update does not support ARM64/ARM Windows images (detected arm)"},
      {{"10.0.19045", " IA64"}, "unrecognized architecture \"ia64\""},
      {{"ten", "x64"}, "could not parse NT version \"ten\""},
      {{"6.2.9200", "x64"}, "no known WSUS Offline Update set for NT version 6.2"},
      {{"10.0.22000", "x64"},
       "this is a Windows 11 image (build 22000): WSUS Offline Update's last release predates Windows 11 and would "
       "fetch Windows 10 packages for it - configure a WSUS server URL or feed URLs instead"},
  };
  for (const auto& [in, want] : bad) {
    auto s = mapToUpdateSet(in.first, in.second);
    ASSERT_FALSE(s) << in.first << " " << in.second;
    EXPECT_EQ(s.error().message(), want);
  }
  // The WSUS server takes the arm64 Windows 10 image that the offline downloader refuses.
  auto f = wsusProductFilter("arm64", "10.0.19045", "Professional", 0);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(wsusSubdir(f->product, f->release, f->marker), "wsus/windows-10-version-22h2-arm64");
}

TEST(WSUSOfflinePath, MustBeAnAbsoluteLocalFolder) {
  for (const char* p : {"/srv/wsusoffline", "  /srv/wsus offline/  ", "/"}) {
    EXPECT_TRUE(wsusOfflinePathCheck(p)) << p;
  }
  for (const char* p : {"", "   ", "wsusoffline", "./wsusoffline", "..\\wsusoffline", "//fileserver/wsusoffline",
                        "\\\\fileserver\\wsusoffline", "\\\\?\\UNC\\fileserver\\wsusoffline", "/srv/wsus\noffline"}) {
    auto st = wsusOfflinePathCheck(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().message(), "wsus_offline_path must be an absolute folder on a local disk");
  }
}

// --- The query's output ------------------------------------------------------------

TEST(WSUSQueryOutput, ParsesPackagesFirstNameWinsAndErrorsVoidTheList) {
  std::string out =
      "PKG|2024-06 Cumulative Update (KB5039212)|windows11.0-kb5039212-x64.msu|https://dl.example/a/x.msu\r\n"
      "  PKG|Same name again|C:\\cache\\windows11.0-kb5039212-x64.msu|https://dl.example/b/x.msu  \r\n"
      "PKG|No file||https://dl.example/c.msu\n"
      "PKG|No address|c.msu|\n"
      "PKG|Two fields only|d.msu\n"
      "PKG|Bar in address|dir/ndp481-kb5039895-x64.cab|https://dl.example/q?a=1|b=2\n"
      "noise from the console\n"
      "PKG|Trailing separators|sub\\e.cab\\\\|https://dl.example/e.cab\n";
  auto pkgs = parseWSUSQueryOutput(out);
  ASSERT_TRUE(pkgs) << pkgs.error().message();
  EXPECT_THAT(*pkgs, ElementsAre(wsusPackage{"2024-06 Cumulative Update (KB5039212)", "windows11.0-kb5039212-x64.msu",
                                             "https://dl.example/a/x.msu"},
                                 wsusPackage{"Bar in address", "ndp481-kb5039895-x64.cab",
                                             "https://dl.example/q?a=1|b=2"},
                                 wsusPackage{"Trailing separators", "e.cab", "https://dl.example/e.cab"}));
  // "DONE" is not needed; nothing at all is no error.
  EXPECT_THAT(*parseWSUSQueryOutput(""), IsEmpty());
  EXPECT_THAT(*parseWSUSQueryOutput("DONE\r\n"), IsEmpty());

  auto failed = parseWSUSQueryOutput(out + "ERROR|query|The operation has timed out\r\nDONE\r\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "WSUS query: The operation has timed out");
  EXPECT_EQ(parseWSUSQueryOutput("ERROR|connect").error().message(), "WSUS connect: ");
  EXPECT_EQ(parseWSUSQueryOutput("ERROR|assembly|a|b").error().message(), "WSUS assembly: a|b");
}

TEST(WSUSQueryOutput, AttachesTheDigestsOfHashLinesToTheirPackages) {
  const std::string sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  const std::string pkg = "PKG|t|a.msu|http://dl.example/a.msu\r\n";
  struct Case {
    std::string name, output, sha256, sha1;
  };
  const Case cases[] = {
      {"SHA-256", pkg + "HASH|a.msu|sha256|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\r\n", sha256, ""},
      {"SHA-1", pkg + "HASH|a.msu|sha1|qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\r\n", "", sha1},
      {"both", pkg + "HASH|a.msu|SHA1|qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\nHASH|a.msu|sha256|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\n",
       sha256, sha1},
      {"before its PKG line, named with a folder",
       "HASH|C:\\cache\\a.msu|sha256|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\n" + pkg, sha256, ""},
      {"the first one counts",
       pkg + "HASH|a.msu|sha256|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\nHASH|a.msu|sha256|" + std::string(43, 'A') + "=\n",
       sha256, ""},
      {"unknown algorithm", pkg + "HASH|a.msu|md5|kAFQmDzST7DWlj99KOF/cg==\n", "", ""},
      {"bad Base64", pkg + "HASH|a.msu|sha256|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0\n", "", ""},
      {"not Base64 at all", pkg + "HASH|a.msu|sha256|not a digest!\n", "", ""},
      {"SHA-1 length given as SHA-256", pkg + "HASH|a.msu|sha256|qZk+NkcGgWq6PiVxeFDCbJzQ2J0=\n", "", ""},
      {"empty digest", pkg + "HASH|a.msu|sha256|\n", "", ""},
      {"too few fields", pkg + "HASH|a.msu|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\nHASH|\n", "", ""},
      {"for a file not listed", pkg + "HASH|b.msu|sha256|ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pkgs = parseWSUSQueryOutput(c.output);
    ASSERT_TRUE(pkgs) << pkgs.error().message();
    EXPECT_THAT(*pkgs, ElementsAre(wsusPackage{"t", "a.msu", "http://dl.example/a.msu", c.sha256, c.sha1}));
  }
}

// --- The query through the stand-in powershell.exe ---------------------------------

boost::json::value Update(std::string title, std::vector<std::pair<std::string, std::string>> files,
                          boost::json::object extra = {}) {
  boost::json::object u = std::move(extra);
  u["title"] = title;
  if (!u.contains("classification")) u["classification"] = "Security Updates";
  boost::json::array fs;
  for (auto& [name, type] : files) {
    fs.push_back(boost::json::object{{"name", name}, {"type", type}, {"uri", "https://dl.example/" + name}});
  }
  u["files"] = std::move(fs);
  return u;
}

TEST(WSUSServerQuery, RunsTheScriptWithItsExactArgumentsAndReadsItsPackages) {
  ProgramStandins st;
  const std::string cu = "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212)";
  st.scenario(boost::json::object{
      {"server", {{"name", "wsus.corp.example"}, {"port", 8531}, {"ssl", true}}},
      {"updates",
       boost::json::array{
           Update(cu, {{"windows11.0-kb5039212-x64.msu", "SelfContained"},
                       {"windows11.0-kb5039212-x64-express.cab", "SelfContained"},
                       {"windows11.0-kb5039212-x64.psf", "SelfContained"},
                       {"windows11.0-kb5039212-x64_delta.cab", "Express"}}),
           Update("2024-06 Cumulative Update for Windows 11 Version 23H2 for arm64-based Systems (KB5039212)",
                  {{"windows11.0-kb5039212-arm64.msu", "SelfContained"}}),
           Update("Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11, version 23H2 for x64 (KB5039895)",
                  {{"windows11.0-kb5039895-x64-ndp481.msu", "SelfContained"}}, {{"classification", "Updates"}}),
           Update("Windows 11 Version 23H2 x64 declined", {{"declined.msu", "SelfContained"}}, {{"declined", true}}),
           Update("Windows 11 Version 23H2 x64 superseded", {{"old.msu", "SelfContained"}}, {{"superseded", true}}),
           Update("Windows 11 Version 23H2 x64 old revision", {{"rev.msu", "SelfContained"}}, {{"latest", false}}),
           Update("Windows 11 Version 23H2 x64 driver", {{"drv.cab", "SelfContained"}}, {{"classification", "Drivers"}}),
           Update("Windows 11 Version 22H2 x64 other release", {{"22h2.msu", "SelfContained"}}),
           Update("Windows 10 Version 23H2 x64 other product", {{"w10.msu", "SelfContained"}}),
       }}});
  core::log::Capture logged;
  auto r = wsusServerQuery(kBg, " https://wsus.corp.example ", "Windows 11", "Version 23H2", "x64", st.opts);
  ASSERT_TRUE(r.error) << r.error.error().message() << "\n" << r.output;
  EXPECT_THAT(r.packages,
              ElementsAre(wsusPackage{cu, "windows11.0-kb5039212-x64.msu", "https://dl.example/windows11.0-kb5039212-x64.msu"},
                          wsusPackage{"Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11, version 23H2 "
                                      "for x64 (KB5039895)",
                                      "windows11.0-kb5039895-x64-ndp481.msu",
                                      "https://dl.example/windows11.0-kb5039895-x64-ndp481.msu"}));
  EXPECT_THAT(r.output, HasSubstr("DONE"));

  auto calls = st.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("program").as_string(), "powershell.exe");
  auto argv = Argv(calls[0]);
  ASSERT_EQ(argv.size(), 18u);
  std::string script = argv[5];
  EXPECT_THAT(argv, ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script,
                                "-ServerName", "wsus.corp.example", "-Port", "8531", "-UseSSL", "1", "-Product",
                                "Windows 11", "-VersionFilter", "Version 23H2", "-ArchMarker", "x64"));
  EXPECT_EQ(std::filesystem::path(script).filename(), "wsus-query.ps1");
  EXPECT_EQ(std::filesystem::path(script).parent_path().parent_path(), st.opts.tempDir);
  EXPECT_THAT(std::filesystem::path(script).parent_path().filename().string(), ::testing::StartsWith("corvane-wsus-"));
  EXPECT_EQ(calls[0].at("script").as_string(), wsusQueryScript());
  EXPECT_EQ(calls[0].at("script_mode").as_string(), "0644");
  // The script's folder lives only for the query.
  EXPECT_THAT(FilesIn(st.opts.tempDir), IsEmpty());
  EXPECT_TRUE(logged.contains("wsus: running " + fakeSystemRoot() +
                              "/System32/powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -File " +
                              script + " -ServerName wsus.corp.example -Port 8531 -UseSSL 1"));

  // An empty release is still passed, as an empty argument; http takes 8530.
  st.scenario(boost::json::object{{"server", {{"name", "wsus"}, {"port", 8530}, {"ssl", false}}}});
  auto w10 = wsusServerQuery(kBg, "http://wsus", "Windows 10", "", "x86", st.opts);
  ASSERT_TRUE(w10.error) << w10.error.error().message() << "\n" << w10.output;
  EXPECT_THAT(w10.packages, IsEmpty());
  auto argv2 = Argv(st.calls().at(1));
  EXPECT_THAT(std::vector<std::string>(argv2.begin() + 6, argv2.end()),
              ElementsAre("-ServerName", "wsus", "-Port", "8530", "-UseSSL", "0", "-Product", "Windows 10",
                          "-VersionFilter", "", "-ArchMarker", "x86"));
}

TEST(WSUSServerQuery, ReportsEachWayTheScriptCanFail) {
  struct Case {
    std::string name;
    boost::json::object scenario;
    std::string want;
    std::string url = "http://wsus";
  };
  const Case cases[] = {
      {"assembly", {{"assembly", false}},
       "WSUS assembly: Microsoft.UpdateServices.Administration not found - install the WSUS administration console "
       "(RSAT) on this machine"},
      {"connect", {{"connect_error", "The request failed with HTTP status 503: Service Unavailable."}},
       "WSUS connect: The request failed with HTTP status 503: Service Unavailable."},
      {"wrong server", {{"server", {{"name", "other"}, {"port", 8530}, {"ssl", false}}}},
       "WSUS connect: Unable to connect to the remote server"},
      {"query after packages",
       {{"updates", boost::json::array{Update("Windows 11 x64 (KB5039212)", {{"a.msu", "SelfContained"}})}},
        {"query_error", "The operation has timed out"}},
       "WSUS query: The operation has timed out"},
      {"exit with an error line",
       {{"output", "Starting\r\nError: 0x80070005\r\n\r\nAccess is denied.\r\n"}, {"exit", 2}},
       "WSUS query failed: Error: 0x80070005 - Access is denied."},
      {"exit without an error line", {{"output", "PKG|t|a.msu|https://dl.example/a.msu\r\n"}, {"exit", 3}},
       "WSUS query failed: exit status 3"},
      {"bad address", {}, "WSUS server URL must be http:// or https://", "ftp://wsus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramStandins st;
    st.scenario(c.scenario);
    auto r = wsusServerQuery(kBg, c.url, "Windows 11", "", "x64", st.opts);
    ASSERT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.error.error().message(), c.want);
    EXPECT_THAT(r.packages, IsEmpty());
    if (c.name == "bad address") {
      EXPECT_THAT(st.calls(), IsEmpty());
    } else {
      EXPECT_FALSE(r.output.empty());
    }
    EXPECT_THAT(FilesIn(st.opts.tempDir), IsEmpty());
  }
}

TEST(WSUSServerQuery, CancellingOrTheTimeLimitKillsTheWholeProcessGroup) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "time limit");
    ProgramStandins st;
    st.scenario(boost::json::object{{"hang", true}});
    auto [ctx, stop] = core::Context::WithCancel(kBg);
    // Long enough for both processes to start on a loaded machine.
    if (!cancel) st.opts.timeLimit = std::chrono::seconds(20);
    std::jthread canceller([&, stop = stop] {
      // The stand-in and the child it started are both running.
      EXPECT_TRUE(testsupport::WaitFor([&] { return st.liveProcesses().size() == 2; }));
      if (cancel) stop();
    });
    auto r = wsusServerQuery(ctx, "http://wsus", "Windows 11", "", "x64", st.opts);
    canceller.join();
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.error.error().message(),
              cancel ? "WSUS query failed: context canceled" : "WSUS query failed: context deadline exceeded");
    EXPECT_THAT(r.output, HasSubstr("connecting"));
    EXPECT_TRUE(testsupport::WaitFor([&] { return st.liveProcesses().empty(); }));
    EXPECT_THAT(FilesIn(st.opts.tempDir), IsEmpty());
    stop();
  }
}

// --- Package downloads into the pool -----------------------------------------------

// An https file server with the test's own authority, logging every path asked for.
class PackageServer {
 public:
  explicit PackageServer(const std::string& dir)
      : certs_(httpd::testing::MakeSignedCert(dir)),
        server_([this](httpd::ResponseWriter& w, httpd::Request& r) { serve(w, r); }, {}, &certs_.tls) {}
  std::string url(const std::string& path) const { return server_.url(path); }
  const std::string& caFile() const { return certs_.caFile; }
  std::vector<std::string> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void redirectTo(std::string u) { redirect_ = std::move(u); }
  static std::string body(const std::string& name) { return "corvane-package id=" + name + "\n" + std::string(3000, 'w'); }

 private:
  void serve(httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(r.Path());
    }
    std::string name = r.Path().substr(r.Path().rfind('/') + 1);
    if (r.Path() == "/moved.msu") {
      w.Header().Set("Location", redirect_);
      w.WriteHeader(302);
      return;
    }
    if (name.find("missing") != std::string::npos) {
      w.WriteHeader(404);
      return;
    }
    (void)w.Write(body(name));
  }

  httpd::testing::SignedCertFiles certs_;
  TestServer server_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::string redirect_;
};

// A digest of `data` as WSUS reports it (Base64) or as a package carries it (hexadecimal).
std::string Digest(const EVP_MD* md, std::string_view data, bool base64 = false) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  if (!base64) return core::HexEncode(std::string_view(reinterpret_cast<const char*>(d), n));
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, static_cast<int>(n));
  return out;
}

TEST(FetchWSUSPackages, PlacesEachPackageRecordsItAndGoesOnAfterAFailure) {
  TempDir dir;
  PackageServer files(dir.path());
  TestServer plain([](httpd::ResponseWriter& w, httpd::Request&) { (void)w.Write("plain"); });
  files.redirectTo(plain.url("/plain.msu"));
  std::string pool = dir.join("pool");
  const std::string set = "wsus/windows-11-version-23h2-x64";
  const std::string cu = "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212) (22631.3737)";
  const std::string net = "2024-06 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11, version 23H2 for x64 (KB5039895)";
  std::filesystem::create_directories(pool + "/" + set);
  WriteFile(pool + "/" + set + "/present.cab", "already here");
  std::filesystem::create_directories(pool + "/catalog/windows-11-version-23h2-x64");
  WriteFile(pool + "/catalog/windows-11-version-23h2-x64/reused.msu", "from the catalog");

  std::vector<wsusPackage> pkgs = {
      {cu, "windows11.0-kb5039212-x64.msu", files.url("/c/windows11.0-kb5039212-x64.msu")},
      {"Plain", "plain.msu", plain.url("/plain.msu")},  // the first failure
      {net, "ndp481-kb5039895-x64.cab", files.url("/d/ndp481-kb5039895-x64.cab")},
      {cu, "ssu-22631.3730-x64.cab", files.url("/c/ssu-22631.3730-x64.cab")},
      {"Present", "present.cab", files.url("/present.cab")},
      {"Reused", "reused.msu", files.url("/reused.msu")},
      {"Missing", "missing.msu", files.url("/missing.msu")},
      {"Moved", "moved.msu", files.url("/moved.msu")},
      {"Not a package", "setup.exe", files.url("/setup.exe")},
      {"Dots", "..", files.url("/dots.msu")},
      {"Stream", "x.msu:evil", files.url("/x.msu")},
  };
  std::vector<std::pair<std::string, int64_t>> tracked;
  std::atomic<int> finished{0};
  DownloadTracker tracker = [&](const std::string& name, int64_t total) {
    tracked.emplace_back(name, total);
    return DownloadOp{[](int64_t) {}, [&] { ++finished; }};
  };
  WSUSOptions opts;
  opts.client.caFile = files.caFile();
  auto r = fetchWSUSPackages(kBg, pool, set, "Windows 11 Version 23H2 x64", tracker, pkgs, opts);

  EXPECT_EQ(r.fetched, 3 + 1);  // three downloads and one reuse
  EXPECT_EQ(r.present, 1);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().message(),
            "plain.msu: the package address " + httpclient::Origin(plain.url("/")) +
                " is plain http and WSUS gives no digest for it; such packages are only taken over https");
  EXPECT_THAT(files.requests(), ElementsAre("/c/windows11.0-kb5039212-x64.msu", "/d/ndp481-kb5039895-x64.cab",
                                            "/c/ssu-22631.3730-x64.cab", "/missing.msu", "/moved.msu"));
  EXPECT_THAT(FilesIn(pool + "/" + set),
              ElementsAre("corvane-updates.json", "ndp481-kb5039895-x64.cab", "present.cab", "reused.msu",
                          "ssu-22631.3730-x64.cab", "windows11.0-kb5039212-x64.msu"));
  EXPECT_EQ(ReadFile(pool + "/" + set + "/windows11.0-kb5039212-x64.msu"),
            PackageServer::body("windows11.0-kb5039212-x64.msu"));
  EXPECT_EQ(ReadFile(pool + "/" + set + "/present.cab"), "already here");
  EXPECT_EQ(ReadFile(pool + "/" + set + "/reused.msu"), "from the catalog");
  EXPECT_THAT(FilesIn(pool), ElementsAre("catalog", "wsus"));
  // Every download that began; a refused or failed reply never starts one.
  ASSERT_EQ(tracked.size(), 3u);
  EXPECT_EQ(tracked[0], std::make_pair(std::string("windows11.0-kb5039212-x64.msu"),
                                       static_cast<int64_t>(PackageServer::body("windows11.0-kb5039212-x64.msu").size())));
  EXPECT_EQ(finished.load(), 3);

  auto m = readPoolManifest(pool + "/" + set);
  EXPECT_EQ(m.set, "Windows 11 Version 23H2 x64");
  ASSERT_EQ(m.updates.size(), 4u);
  EXPECT_EQ(m.updates[0].kind, "os");
  EXPECT_EQ(m.updates[0].title, cu);
  EXPECT_EQ(m.updates[0].kb, "KB5039212");
  EXPECT_EQ(m.updates[0].month, "2024-06");
  EXPECT_EQ(m.updates[0].build, "22631.3737");
  EXPECT_EQ(m.updates[0].source, "wsus");
  EXPECT_TRUE(m.updates[0].date.isZero());
  EXPECT_THAT(m.updates[0].files, ElementsAre("windows11.0-kb5039212-x64.msu", "ssu-22631.3730-x64.cab"));
  EXPECT_EQ(m.updates[1].kind, "dotnet");
  EXPECT_EQ(m.updates[1].build, "");
  EXPECT_THAT(m.updates[1].files, ElementsAre("ndp481-kb5039895-x64.cab"));
  EXPECT_EQ(m.updates[2].title, "Present");
  EXPECT_EQ(m.updates[2].kind, "");
  EXPECT_EQ(m.updates[3].title, "Reused");
}

TEST(FetchWSUSPackages, NamesAndAddressesThatAreRefused) {
  TempDir dir;
  PackageServer files(dir.path());
  TestServer plain([](httpd::ResponseWriter& w, httpd::Request&) { (void)w.Write("plain"); });
  files.redirectTo(plain.url("/plain.msu"));
  WSUSOptions opts;
  opts.client.caFile = files.caFile();
  struct Case {
    wsusPackage pkg;
    std::string want;
  };
  const Case cases[] = {
      {{"t", "..", files.url("/a.msu")}, "..: not a plain .msu or .cab file name"},
      {{"t", "setup.exe", files.url("/setup.exe")}, "setup.exe: not a plain .msu or .cab file name"},
      {{"t", "x.msu:evil", files.url("/x.msu")}, "x.msu:evil: not a plain .msu or .cab file name"},
      {{"t", "a\nb.msu", files.url("/x.msu")}, "a\\nb.msu: not a plain .msu or .cab file name"},
      {{"t", "missing.msu", files.url("/missing.msu")}, "missing.msu: unexpected status 404 Not Found"},
      {{"t", "moved.msu", files.url("/moved.msu")}, "a redirect from https to plain http is refused"},
      {{"t", "ftp.msu", "ftp://dl.example/ftp.msu"},
       "ftp.msu: the package address ftp://dl.example is not http or https"},
      {{"t", "plain.msu", plain.url("/plain.msu")},
       "plain.msu: the package address " + httpclient::Origin(plain.url("/")) +
           " is plain http and WSUS gives no digest for it; such packages are only taken over https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkg.FileName);
    std::string pool = dir.join("pool-" + std::to_string(&c - cases));
    auto r = fetchWSUSPackages(kBg, pool, "wsus/windows-10-x64", "Windows 10 x64", nullptr, {c.pkg}, opts);
    ASSERT_FALSE(r.error);
    EXPECT_THAT(r.error.error().message(), HasSubstr(c.want));
    EXPECT_EQ(r.fetched + r.present, 0);
    // Nothing lands anywhere, not even a manifest.
    EXPECT_THAT(FilesIn(pool), ElementsAre("wsus"));
    EXPECT_THAT(FilesIn(pool + "/wsus/windows-10-x64"), IsEmpty());
  }
}

TEST(FetchWSUSPackages, PlainHttpPackagesAreTakenOnlyWhenTheirDigestMatches) {
  TempDir dir;
  PackageServer files(dir.path());
  // WSUS's origin addresses are plain http: a server there, and one that serves
  // other bytes than WSUS's digests name.
  std::mutex mu;
  std::vector<std::string> asked;
  TestServer plain([&](httpd::ResponseWriter& w, httpd::Request& r) {
    {
      std::lock_guard lk(mu);
      asked.push_back(r.Path());
    }
    std::string name = r.Path().substr(r.Path().rfind('/') + 1);
    (void)w.Write(r.Path().find("/evil/") == 0 ? "swapped" : PackageServer::body(name));
  });
  files.redirectTo(plain.url("/moved.msu"));
  WSUSOptions opts;
  opts.client.caFile = files.caFile();
  auto sha256 = [](const std::string& name) { return Digest(EVP_sha256(), PackageServer::body(name)); };
  auto sha1 = [](const std::string& name) { return Digest(EVP_sha1(), PackageServer::body(name)); };
  struct Case {
    std::string name;
    wsusPackage pkg;
    std::string want;  // the error; empty: placed with the served bytes
    std::vector<std::string> asked;
  };
  const std::string origin = httpclient::Origin(plain.url("/"));
  const Case cases[] = {
      {"http with SHA-256", {"t", "a.msu", plain.url("/o/a.msu"), sha256("a.msu")}, "", {"/o/a.msu"}},
      {"http with SHA-1 only", {"t", "b.msu", plain.url("/o/b.msu"), "", sha1("b.msu")}, "", {"/o/b.msu"}},
      {"https redirected to http with a digest", {"t", "moved.msu", files.url("/moved.msu"), sha256("moved.msu")}, "",
       {"/moved.msu"}},
      {"http, other bytes than the digest names", {"t", "c.msu", plain.url("/evil/c.msu"), sha256("c.msu")},
       "c.msu: c.msu does not match its published SHA-256 digest (published " + sha256("c.msu") + ", downloaded " +
           Digest(EVP_sha256(), "swapped") + ")",
       {"/evil/c.msu"}},
      {"http without a digest",
       {"t", "d.msu", plain.url("/o/d.msu")},
       "d.msu: the package address " + origin +
           " is plain http and WSUS gives no digest for it; such packages are only taken over https",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(mu);
      asked.clear();
    }
    std::string pool = dir.join("pool-" + std::to_string(&c - cases));
    auto r = fetchWSUSPackages(kBg, pool, "wsus/windows-10-x64", "Windows 10 x64", nullptr, {c.pkg}, opts);
    std::string dest = pool + "/wsus/windows-10-x64/" + c.pkg.FileName;
    if (c.want.empty()) {
      ASSERT_TRUE(r.error) << r.error.error().message();
      EXPECT_EQ(r.fetched, 1);
      EXPECT_EQ(ReadFile(dest), PackageServer::body(c.pkg.FileName));
    } else {
      ASSERT_FALSE(r.error);
      EXPECT_EQ(r.error.error().message(), c.want);
      EXPECT_EQ(r.fetched + r.present, 0);
      // Nothing is left behind, not even a partial file.
      EXPECT_THAT(FilesIn(pool + "/wsus/windows-10-x64"), IsEmpty());
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST(FetchWSUSPackages, StopsAtACancellationAndKeepsWhatWasPlaced) {
  TempDir dir;
  PackageServer files(dir.path());
  WSUSOptions opts;
  opts.client.caFile = files.caFile();
  std::string pool = dir.join("pool");
  auto [ctx, cancel] = core::Context::WithCancel(kBg);
  // The first download's end cancels the check.
  DownloadTracker tracker = [&, cancel = cancel](const std::string&, int64_t) {
    return DownloadOp{[](int64_t) {}, [cancel] { cancel(); }};
  };
  std::vector<wsusPackage> pkgs = {{"First (KB5000001)", "first.msu", files.url("/first.msu")},
                                   {"Second (KB5000002)", "second.msu", files.url("/second.msu")}};
  auto r = fetchWSUSPackages(ctx, pool, "wsus/windows-10-x64", "Windows 10 x64", tracker, pkgs, opts);
  EXPECT_TRUE(r.error) << r.error.error().message();
  EXPECT_EQ(r.fetched, 1);
  EXPECT_THAT(files.requests(), ElementsAre("/first.msu"));
  EXPECT_THAT(FilesIn(pool + "/wsus/windows-10-x64"), ElementsAre("corvane-updates.json", "first.msu"));
  auto m = readPoolManifest(pool + "/wsus/windows-10-x64");
  ASSERT_EQ(m.updates.size(), 1u);
  EXPECT_EQ(m.updates[0].kb, "KB5000001");

  // A set folder that cannot be made.
  WriteFile(dir.join("file"), "x");
  auto blocked = fetchWSUSPackages(kBg, dir.join("file"), "wsus/windows-10-x64", "", nullptr, pkgs, opts);
  EXPECT_FALSE(blocked.error);
  EXPECT_EQ(blocked.fetched + blocked.present, 0);
}

TEST(WSUSServerSource, QueryFetchAndClassifyForAWindows11Image) {
  ProgramStandins st;
  TempDir dir;
  PackageServer files(dir.path());
  st.opts.client.caFile = files.caFile();
  const std::string cu =
      "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212) (22631.3737)";
  boost::json::value update = Update(cu, {{"windows11.0-kb5039212-x64.msu", "SelfContained"}});
  update.as_object()["files"].as_array()[0].as_object()["uri"] = files.url("/c/windows11.0-kb5039212-x64.msu");
  st.scenario(boost::json::object{{"updates", boost::json::array{update}}});

  imageTarget target{.Arch = "x64", .Build = 22631, .UBR = 2861, .Client = true,
                     .Info = {"x64", "10.0.22631", "Professional", 0}};
  auto f = wsusProductFilter(target.Info.Architecture, target.Info.Version, target.Info.Edition, 0);
  ASSERT_TRUE(f) << f.error().message();
  std::string pool = dir.join("pool");
  std::string setDir = wsusSubdir(f->product, f->release, f->marker);
  std::string label = updateSetLabel(f->product, f->release, f->marker);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto q = wsusServerQuery(kBg, "https://wsus.corp.example", f->product, f->release, f->marker, st.opts);
    ASSERT_TRUE(q.error) << q.error.error().message() << "\n" << q.output;
    ASSERT_EQ(q.packages.size(), 1u);
    auto r = fetchWSUSPackages(kBg, pool, setDir, label, nullptr, q.packages, st.opts);
    ASSERT_TRUE(r.error) << r.error.error().message();
    // The second pass finds the file in place and asks for nothing.
    EXPECT_EQ(r.fetched, pass == 0 ? 1 : 0);
    EXPECT_EQ(r.present, pass == 0 ? 0 : 1);
    EXPECT_EQ(files.requests().size(), 1u);
  }
  struct stat folder {};
  ASSERT_EQ(::stat((pool + "/" + setDir).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0755u);

  auto c = classifyPool(imageUpdateSetDir(target), {}, pool, target, listPackages(pool).value());
  ASSERT_EQ(c.updates.size(), 1u);
  EXPECT_EQ(c.updates[0].title, cu);
  EXPECT_EQ(c.updates[0].status, "available");
  EXPECT_TRUE(c.updates[0].recommended);
  EXPECT_THAT(c.pending, ElementsAre("wsus/windows-11-version-23h2-x64/windows11.0-kb5039212-x64.msu"));
  EXPECT_EQ(readPoolManifest(pool + "/" + setDir).updates.size(), 1u);  // recorded once, replaced by KB
}

TEST(WSUSServerSource, PlainHttpOriginAddressesComeWithTheirDigests) {
  ProgramStandins st;
  TempDir dir;
  TestServer origin([](httpd::ResponseWriter& w, httpd::Request& r) {
    (void)w.Write(PackageServer::body(r.Path().substr(r.Path().rfind('/') + 1)));
  });
  const std::string cu =
      "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212) (22631.3737)";
  const std::string good = "windows11.0-kb5039212-x64.msu", bad = "ssu-22631.3730-x64.cab",
                    old = "windows11.0-kb5039212-x64-sha1.msu", none = "windows11.0-kb5039212-x64-none.msu";
  auto file = [&](const std::string& name) {
    return boost::json::object{{"name", name}, {"type", "SelfContained"}, {"uri", origin.url("/c/" + name)}};
  };
  boost::json::object g = file(good), b = file(bad), o = file(old), n = file(none);
  g["content"] = PackageServer::body(good);           // WSUS's digest of what the origin serves
  b["content"] = "another file";                      // ... of other bytes
  o["sha1"] = Digest(EVP_sha1(), PackageServer::body(old), true);
  st.scenario(boost::json::object{
      {"updates", boost::json::array{boost::json::object{
                      {"title", cu}, {"classification", "Security Updates"}, {"files", boost::json::array{g, b, o, n}}}}}});
  auto q = wsusServerQuery(kBg, "http://wsus", "Windows 11", "Version 23H2", "x64", st.opts);
  ASSERT_TRUE(q.error) << q.error.error().message() << "\n" << q.output;
  EXPECT_THAT(q.output, HasSubstr("HASH|" + good + "|sha256|" + Digest(EVP_sha256(), PackageServer::body(good), true)));
  ASSERT_EQ(q.packages.size(), 4u);
  EXPECT_EQ(q.packages[0].SHA256, Digest(EVP_sha256(), PackageServer::body(good)));
  EXPECT_EQ(q.packages[2].SHA1, Digest(EVP_sha1(), PackageServer::body(old)));
  EXPECT_TRUE(q.packages[3].SHA256.empty() && q.packages[3].SHA1.empty());

  std::string pool = dir.join("pool");
  const std::string setDir = "wsus/windows-11-version-23h2-x64";
  auto r = fetchWSUSPackages(kBg, pool, setDir, "Windows 11 Version 23H2 x64", nullptr, q.packages, st.opts);
  EXPECT_EQ(r.fetched, 2);
  ASSERT_FALSE(r.error);
  EXPECT_THAT(r.error.error().message(), ::testing::StartsWith(bad + ": " + bad + " does not match its published SHA-256 digest"));
  EXPECT_THAT(FilesIn(pool + "/" + setDir), ElementsAre("corvane-updates.json", old, good));  // sorted
  EXPECT_EQ(ReadFile(pool + "/" + setDir + "/" + good), PackageServer::body(good));
  auto m = readPoolManifest(pool + "/" + setDir);
  ASSERT_EQ(m.updates.size(), 1u);
  EXPECT_THAT(m.updates[0].files, ElementsAre(good, old));
}

// --- WSUS Offline Update through the stand-in cmd.exe ------------------------------

std::string MakeInstallation(const std::string& root, const std::string& downloader) {
  std::filesystem::create_directories(root + "/cmd");
  WriteFile(root + "/cmd/DownloadUpdates.cmd", downloader);
  return root;
}

TEST(RunWSUSOfflineFetch, RunsTheDownloaderInItsFolderWithTheSetAndGlb) {
  ProgramStandins st;
  std::string root = MakeInstallation(st.dir() + "/wsus offline", R"(@echo off
rem What the real downloader does, in small: fetch into ..\client\<set>\<lang>.
echo Downloading updates for %1 %2
mkdir ..\client\%1\%2
echo package> ..\client\%1\%2\windows10.0-kb5039211-x64.cab
echo Line three
echo Line four
echo Line five
echo Done.
)");
  core::log::Capture logged;
  auto r = runWSUSOfflineFetch(root, "w100-x64", st.opts);
  ASSERT_TRUE(r.error) << r.error.error().message() << "\n" << r.output;
  EXPECT_EQ(r.output, "Downloading updates for w100-x64 glb\r\nLine three\r\nLine four\r\nLine five\r\nDone.\r\n");
  auto calls = st.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].at("program").as_string(), "cmd.exe");
  EXPECT_THAT(Argv(calls[0]), ElementsAre("/d", "/c", ".\\DownloadUpdates.cmd", "w100-x64", "glb"));
  EXPECT_EQ(calls[0].at("cwd").as_string(), root + "/cmd");
  // The downloads stay inside the installation.
  EXPECT_TRUE(std::filesystem::exists(root + "/client/w100-x64/glb/windows10.0-kb5039211-x64.cab"));
  std::string program = std::filesystem::absolute(fakeSystemRoot() + "/System32/cmd.exe").lexically_normal();
  EXPECT_TRUE(logged.contains("wsus offline: running " + program + " /d /c .\\DownloadUpdates.cmd w100-x64 glb in " +
                              root + "/cmd"));
}

TEST(RunWSUSOfflineFetch, FailuresCarryTheFirstErrorAndTheWholeOutput) {
  ProgramStandins st;
  std::string failing = MakeInstallation(st.dir() + "/failing", R"(@echo off
echo Downloading
echo ERROR: not an error line (case)
echo Error: download of windows10.0-kb5039211-x64.cab failed
echo.
echo Verifying the download failed.
exit /b 3
)");
  auto r = runWSUSOfflineFetch(failing, "w63-x86", st.opts);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().message(),
            "DownloadUpdates.cmd w63-x86: Error: download of windows10.0-kb5039211-x64.cab failed - Verifying the "
            "download failed.");
  EXPECT_THAT(r.output, ::testing::StartsWith("Downloading\r\n"));
  EXPECT_THAT(r.output, HasSubstr("Verifying the download failed.\r\n"));

  std::string quiet = MakeInstallation(st.dir() + "/quiet", "@echo off\r\necho Nothing to say\r\nexit /b 2\r\n");
  auto q = runWSUSOfflineFetch(quiet, "w61-x64", st.opts);
  ASSERT_FALSE(q.error);
  EXPECT_EQ(q.error.error().message(), "DownloadUpdates.cmd w61-x64: exit status 2");

  std::filesystem::create_directories(st.dir() + "/empty/cmd");
  auto none = runWSUSOfflineFetch(st.dir() + "/empty", "w100-x64", st.opts);
  ASSERT_FALSE(none.error);
  EXPECT_EQ(none.error.error().message(), "cmd\\DownloadUpdates.cmd not found under \"" + st.dir() +
                                              "/empty\" - is this a real WSUS Offline Update installation?");

  auto relative = runWSUSOfflineFetch("wsusoffline", "w100-x64", st.opts);
  ASSERT_FALSE(relative.error);
  EXPECT_EQ(relative.error.error().message(), "wsus_offline_path must be an absolute folder on a local disk");
  auto unknown = runWSUSOfflineFetch(failing, "w100-x64 & calc", st.opts);
  ASSERT_FALSE(unknown.error);
  EXPECT_EQ(unknown.error.error().message(), "unknown WSUS Offline Update set \"w100-x64 & calc\"");
  // Only the two real runs started anything.
  EXPECT_EQ(st.calls().size(), 2u);
}

TEST(RunWSUSOfflineFetch, TheTimeLimitKillsTheDownloaderAndItsChildren) {
  ProgramStandins st;
  std::string root = MakeInstallation(st.dir() + "/slow", R"(@echo off
echo Downloading for %1
timeout /t 3600 /nobreak >nul
echo never
)");
  st.opts.timeLimit = std::chrono::seconds(20);  // both processes start well within it, even on a loaded machine
  std::atomic<bool> sawBoth{false};
  std::jthread watcher([&] { sawBoth = testsupport::WaitFor([&] { return st.liveProcesses().size() == 2; }); });
  // A cancelled context plays no part: the run has no context of its own to cancel.
  auto r = runWSUSOfflineFetch(root, "w100-x64", st.opts);
  watcher.join();
  EXPECT_TRUE(sawBoth.load()) << "the downloader and its child were not both running";
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.error.error().message(), "DownloadUpdates.cmd w100-x64: signal: killed");
  EXPECT_EQ(r.output, "Downloading for w100-x64\r\n");
  EXPECT_TRUE(testsupport::WaitFor([&] { return st.liveProcesses().empty(); }));
}

// --- The two sources as an image's update check calls them ------------------------

TEST(WSUSCheck, OutcomesOfTheServerAndTheOfflineSource) {
  ProgramStandins st;
  std::vector<std::pair<std::string, double>> steps;
  checkProgress progress = [&](const std::string& detail, double percent) { steps.emplace_back(detail, percent); };
  productFilter words{"Windows 10", "Version 22H2", "x64"};
  TempDir pool;

  st.scenario(boost::json::object{{"updates", boost::json::array{}}});
  auto none = checkWSUSServer(kBg, "http://wsus", pool.path(), words, "Windows 10 Version 22H2 x64", nullptr, progress,
                              st.opts);
  EXPECT_FALSE(none.fetched);
  EXPECT_EQ(none.updateSet, "Windows 10 Version 22H2 x64");
  EXPECT_EQ(none.message,
            "the WSUS server reported no applicable packages - check that it syncs the Windows 10 product");
  EXPECT_THAT(steps, ElementsAre(std::make_pair(std::string("querying the WSUS server"), 10.0)));

  st.scenario(boost::json::object{{"connect_error", "No such host is known"}});
  core::log::Capture logged;
  auto failed = checkWSUSServer(kBg, "http://wsus", pool.path(), words, "", nullptr, progress, st.opts);
  EXPECT_EQ(failed.message, "WSUS connect: No such host is known");
  EXPECT_TRUE(logged.contains("wsus server query: WSUS connect: No such host is known (ERROR|connect|No such host is known)"));

  std::string root = MakeInstallation(st.dir() + "/wo", "@echo off\necho 1\necho 2\necho.\necho 3\necho 4\necho 5\necho 6\n");
  imageTarget w10{.Arch = "x64", .Build = 19045, .Client = true, .Info = {"x64", "10.0.19045", "Professional", 0}};
  steps.clear();
  auto ran = checkWSUSOffline(kBg, root, w10, progress, st.opts);
  EXPECT_TRUE(ran.fetched);
  EXPECT_EQ(ran.updateSet, "w100-x64");
  EXPECT_EQ(ran.message, "2 / 3 / 4 / 5 / 6");
  EXPECT_THAT(steps, ElementsAre(std::make_pair(std::string("running the WSUS Offline Update downloader"), 10.0)));
  imageTarget arm = w10;
  arm.Info.Architecture = "arm64";
  auto refused = checkWSUSOffline(kBg, root, arm, progress, st.opts);
  EXPECT_EQ(refused.message, "not fetching: WSUS Offline Update does not support ARM64/ARM Windows images (detected arm64)");
  EXPECT_EQ(refused.updateSet, "");
  EXPECT_EQ(st.calls().size(), 3u);  // two queries, one downloader run
}

}  // namespace
}  // namespace corvane::server
