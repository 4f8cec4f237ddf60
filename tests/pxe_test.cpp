// Network boot run by the real server in a network namespace of the test's own:
// enabled, changed and disabled through the API with curl, started from
// config.json at server start, and watched while a client on the other side of a
// veth pair fetches files over HTTP and TFTP.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

// A failed check is recorded with EXPECT and an empty object comes back, so the caller runs on.
// Looking up an absent key with operator[] on that object yields null, which makes the caller's
// own comparisons fail instead of throwing.
bj::object parseObject(const std::string& body) {
  auto v = core::json::Parse(body);
  EXPECT_TRUE(v && v->is_object()) << body;
  return v && v->is_object() ? v->as_object() : bj::object();
}

// The text of a JSON string value, "" for any other kind.
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class PXEApi : public ::testing::Test {
 protected:
  // The server is not started here: each test calls start() itself, so a test can write
  // config.json first. A skip returns at once and leaves the later members unset, which TearDown
  // has to cope with.
  void SetUp() override {
    for (const char* f : {"/usr/lib/ipxe/ipxe.efi", "/usr/lib/ipxe/undionly.kpxe"}) {
      if (!fs::exists(f)) GTEST_SKIP() << f << " is missing: run scripts/install-deps.sh";
    }
    net_ = std::make_unique<NetnsPair>();
    if (!net_->ok()) GTEST_SKIP() << "network namespaces are not available here: " << net_->why();
    work_ = TempDir("corvane-pxeapi-");
    data_ = work_ + "/data";
    media_ = work_ + "/media";
    WriteLegacyPXEMedia(media_);
    testsupport::SeedAdminPassword(data_, "correct horse battery");
  }
  // The server runs inside the namespace, so it goes before the namespace, and the files go last.
  // work_ is still empty when SetUp skipped before making the directory.
  void TearDown() override {
    s_.reset();
    net_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Starts the server on data_ and signs in. A second call in the same test is a restart that
  // keeps the password and config.json.
  void start() {
    // The old server must be gone before the new one is built: the assignment alone would destroy
    // it only after its successor had started on the same data directory.
    s_.reset();
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, data_, std::map<std::string, std::string>{},
                                         false, net_->inA());
    ASSERT_TRUE(s_->started()) << (s_ ? s_->log() : "");
    jar_ = work_ + "/cookies";
    Reply r = admin("POST", "/api/v1/auth/login", R"({"password":"correct horse battery"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Reads and writes one cookie jar, so the sign-in in start() also goes through here and later
  // calls carry its session. It runs on the server's side of the pair, and an empty body sends no
  // data at all.
  Reply admin(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    if (!body.empty()) {
      args.push_back("--data");
      args.push_back(body);
    }
    return Curl(s_->url(path), args, net_->inA());
  }
  Reply post(const std::string& body) { return admin("POST", "/api/v1/pxe", body); }
  bj::object status() {
    Reply r = admin("GET", "/api/v1/pxe");
    EXPECT_EQ(r.status, 200) << r.body;
    return parseObject(r.body);
  }
  // Without a mode the boot_mode key is left out entirely, so the server picks its own default.
  // The values are joined in unescaped and must hold no quotes or backslashes.
  std::string enableBody(const std::string& ip, const std::string& mode = "") {
    std::string b = R"({"enabled":true,"interface":")" + ip + R"(","media_dir":")" + media_ + "\"";
    if (!mode.empty()) b += R"(,"boot_mode":")" + mode + "\"";
    return b + "}";
  }
  // The sockets of the boot services in the server's namespace, as ss lists them.
  std::string bootSockets() {
    // The namespace prefix comes first and ss with its options follows as the command to run
    // there. -n keeps ports numeric, which the match below depends on.
    std::vector<std::string> argv = net_->inA();
    for (const char* a : {"ss", "-H", "-l", "-n", "-u", "-t"}) argv.push_back(a);
    std::string out;
    std::istringstream in(RunTool(argv).out);
    for (std::string line; std::getline(in, line);) {
      // The space after the number ends the port, so ":67 " does not match a socket on port 6789.
      for (const char* port : {":67 ", ":69 ", ":4011 ", ":8969 "}) {
        if (line.find(port) != std::string::npos) out += line + "\n";
      }
    }
    return out;
  }
  // curl from the client side of the veth pair.
  Reply fromClient(const std::string& url, std::vector<std::string> args = {}) {
    // A limit on the whole request, so a listener that accepts and then stays silent fails the
    // test instead of hanging it.
    args.push_back("--max-time");
    args.push_back("30");
    return Curl(url, args, net_->inB());
  }

  // Declared before s_, so that default destruction also ends the server before its namespace.
  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<ServerProcess> s_;
  std::string work_, data_, media_, jar_;
};

// One server goes through all the steps in order, and each step builds on the state the one before
// it left: off, enabled, saved again, two refused changes, then disabled.
TEST_F(PXEApi, EnableChangeAndDisableThroughTheAPI) {
  start();
  auto off = status();
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(off["listening"], false);
  EXPECT_EQ(text(off["interface"]), net_->ipA);  // the namespace's one address
  EXPECT_EQ(text(off["media_dir"]), data_ + "/pxeboot");
  EXPECT_EQ(off["http_port"], 8969);
  EXPECT_FALSE(off.contains("health_url"));
  EXPECT_EQ(bootSockets(), "");

  // No mode is sent, so the log below names the configured mode, secure, while effective_boot_mode
  // reports direct because of the flat media.
  Reply on = post(enableBody(net_->ipA));
  ASSERT_EQ(on.status, 200) << on.body;
  auto st = parseObject(on.body);
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["listening"], true);
  EXPECT_EQ(st["media_ready"], true);
  EXPECT_EQ(st["effective_boot_mode"], "direct");  // the flat set serves bare ipxe.efi
  const std::string health = "http://" + net_->ipA + ":8969/healthz";
  EXPECT_EQ(text(st["health_url"]), health);
  // Fetched from the other end of the pair, which shows that the service is reachable over the
  // network and not only from its own namespace.
  Reply h = fromClient(health);
  EXPECT_EQ(h.status, 200) << h.body;
  std::string sockets = bootSockets();
  for (const char* port : {":67 ", ":69 ", ":4011 ", ":8969 "}) EXPECT_NE(sockets.find(port), std::string::npos) << sockets;
  // The log covers the whole run of this server, so the count of one here is the baseline for the
  // next step: a restart of the listener would make it two.
  EXPECT_EQ(count(s_->log(), "PXE network boot enabled on " + net_->ipA + " (media root: " + media_ +
                                 ", boot mode: secure)"),
            1u)
      << s_->log();
  // Compared byte for byte, so the indentation, the key order and the missing final newline count
  // as well. No boot mode is saved because none was posted.
  EXPECT_EQ(ReadFile(data_ + "/config.json"), "{\n  \"pxe_enabled\": true,\n  \"pxe_interface\": \"" + net_->ipA +
                                                  "\",\n  \"pxe_media_dir\": \"" + media_ + "\"\n}");

  // The same settings again (the root with a trailing separator): saved, not restarted.
  Reply again = post(R"({"enabled":true,"media_dir":")" + media_ + "/\"}");
  // The request named no interface, so the saved one has to carry over.
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(count(s_->log(), "PXE network boot enabled on "), 1u) << s_->log();

  Reply mode = post(enableBody(net_->ipA, "fast"));
  EXPECT_EQ(mode.status, 422);
  EXPECT_EQ(mode.body, ErrorBody("unsupported PXE boot mode \"fast\" (use secure or direct)"));

  // An address that is not this machine's: the start fails and the run comes back.
  Reply gone = post(enableBody("192.0.2.77"));
  EXPECT_EQ(gone.status, 422);
  // rfind with position 0 is a starts-with test. What follows the prefix is the reason for the
  // failure and is left open.
  EXPECT_EQ(gone.body.rfind("{\"error\":\"pxe: cannot listen on udp/67 (ProxyDHCP): ", 0), 0u) << gone.body;
  EXPECT_EQ(gone.body.find("previous PXE listener could not be restored"), std::string::npos) << gone.body;
  // The old address must still be in force in three places: the reported status, the answering
  // listener and config.json. A failed change is therefore not saved either.
  auto back = status();
  EXPECT_EQ(back["listening"], true);
  EXPECT_EQ(text(back["interface"]), net_->ipA);
  EXPECT_EQ(fromClient(health).status, 200);
  EXPECT_EQ(text(parseObject(ReadFile(data_ + "/config.json"))["pxe_interface"]), net_->ipA);

  // Only the switch is sent. In the saved file pxe_enabled then disappears instead of turning
  // false.
  Reply disable = post(R"({"enabled":false})");
  ASSERT_EQ(disable.status, 200) << disable.body;
  EXPECT_EQ(parseObject(disable.body)["listening"], false);
  EXPECT_NE(s_->log().find("PXE network boot disabled"), std::string::npos);
  EXPECT_EQ(bootSockets(), "");
  // Whatever way the connection fails, the status is not 200; the connect timeout keeps a dropped
  // packet from costing the full 30 seconds.
  EXPECT_NE(fromClient(health, {"--connect-timeout", "5"}).status, 200);
  // The address, root and mode stay saved for the next enable.
  EXPECT_EQ(ReadFile(data_ + "/config.json"), "{\n  \"pxe_interface\": \"" + net_->ipA + "\",\n  \"pxe_media_dir\": \"" +
                                                  media_ + "\"\n}");
}

TEST_F(PXEApi, ServerStartFollowsConfigJSON) {
  // Written before start(), so the listener comes up from the saved settings with no API call. The
  // log then says "listening on", where an enable through the API says "enabled on".
  WriteFile(data_ + "/config.json", "{\n  \"pxe_enabled\": true,\n  \"pxe_interface\": \"" + net_->ipA +
                                        "\",\n  \"pxe_media_dir\": \"" + media_ + "\"\n}");
  start();
  EXPECT_NE(s_->log().find("PXE network boot listening on " + net_->ipA + " (media root: " + media_ +
                           ", boot mode: secure)"),
            std::string::npos)
      << s_->log();
  auto st = status();
  EXPECT_EQ(st["listening"], true);
  EXPECT_EQ(fromClient("http://" + net_->ipA + ":8969/healthz").status, 200);

  // A saved address that has left the machine: a warning, nothing listens, HTTPS serves.
  s_->stop();
  // Written while the server is stopped, so the next start reads exactly this text.
  WriteFile(data_ + "/config.json", "{\n  \"pxe_enabled\": true,\n  \"pxe_interface\": \"10.0.0.9\",\n  \"pxe_media_dir\": \"" +
                                        media_ + "\"\n}");
  start();
  EXPECT_NE(s_->log().find("WARNING: PXE was left enabled, but its explicitly selected interface address \"10.0.0.9\" "
                           "is no longer available; open the console (network boot), select the intended deployment "
                           "adapter, and retry"),
            std::string::npos)
      << s_->log();
  // start() has already signed in, so with this ping the API is shown to work despite the failed
  // network boot.
  EXPECT_EQ(admin("GET", "/api/v1/ping").status, 200);
  st = status();
  EXPECT_EQ(st["listening"], false);
  EXPECT_EQ(st["error"],
            "saved PXE interface 10.0.0.9 is no longer available - select the intended deployment adapter and retry");
  EXPECT_EQ(bootSockets(), "");
}

TEST_F(PXEApi, StatusAfterClientRequests) {
  start();
  ASSERT_EQ(post(enableBody(net_->ipA)).status, 200);
  const std::string base = "http://" + net_->ipA + ":8969";
  // The loader over TFTP, as firmware fetches it, then the boot script and many files over HTTP.
  std::vector<std::string> tftp = net_->inB();
  // The loader is saved to a file so that its bytes can be compared with the installed one. The
  // status checked below is the exit code of curl, 0 for success, not an HTTP status.
  for (const std::string& a : std::vector<std::string>{"curl", "-s", "--max-time", "30", "-o", work_ + "/undionly.kpxe",
                                                       "tftp://" + net_->ipA + "/undionly.kpxe"}) {
    tftp.push_back(a);
  }
  auto loader = RunTool(tftp);
  EXPECT_EQ(loader.status, 0) << loader.err;
  EXPECT_EQ(ReadFile(work_ + "/undionly.kpxe"), ReadFile("/usr/lib/ipxe/undionly.kpxe"));
  // Five more than the 50 entries that recent holds, so the list is full and the older TFTP entry
  // has dropped out.
  for (int i = 0; i < 55; ++i) EXPECT_EQ(fromClient(base + "/boot/amd64/boot.ipxe").status, 200);

  auto st = status();
  EXPECT_EQ(st["media_ready"], true);
  auto sets = st["media_sets"].as_array();
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].as_object()["architecture"], "amd64");
  EXPECT_EQ(sets[0].as_object()["legacy_layout"], true);
  EXPECT_EQ(sets[0].as_object()["boot_file"], "ipxe.efi");
  // The second set is not ready although media_ready is true above: one usable set is enough.
  EXPECT_EQ(sets[1].as_object()["ready"], false);
  ASSERT_TRUE(st.contains("missing_files"));
  bool arm64Missing = false;
  // One missing file under arm64/ suffices; the others in the list are not checked.
  for (const auto& f : st["missing_files"].as_array()) arm64Missing = arm64Missing || text(f).starts_with("arm64/");
  EXPECT_TRUE(arm64Missing) << bj::serialize(st["missing_files"]);
  // Exactly the first 40 characters, which is why the expected text stops inside a word.
  EXPECT_EQ(text(st["boot_mode_warning"]).substr(0, 40), "Legacy flat x64 media overrides secure m");

  auto recent = st["recent"].as_array();
  EXPECT_EQ(recent.size(), 50u);
  // The newest entry is at the back.
  auto last = recent.back().as_object();
  EXPECT_EQ(last["stage"], "http");
  // For an HTTP request the mac field carries the client's IP address.
  EXPECT_EQ(text(last["mac"]), net_->ipB);
  auto d = st["diagnosis"].as_object();
  EXPECT_EQ(d["stage"], "http");
  EXPECT_EQ(d["state"], "waiting");
  EXPECT_EQ(text(d["client"]), net_->ipB);
  EXPECT_EQ(d["summary"],
            "The Corvane boot menu reached iPXE. WinPE starts automatically after the five-second escape window.");
  // The TFTP transfer was logged too, before the HTTP requests pushed it out of the last 50.
  EXPECT_NE(s_->log().find("pxe: tftp request from " + net_->ipB), std::string::npos) << s_->log();
}

}  // namespace
}  // namespace corvane::testing
