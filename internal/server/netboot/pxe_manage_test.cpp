// The server's network boot with a scripted service and a fixed interface list:
// start-up, status, and every outcome of a change of settings.
#include "internal/server/netboot/pxe_manage.h"

#include <sys/stat.h>

#include <deque>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/pxe/testutil.h"
#include "internal/server/settings/config.h"

namespace corvane::server {
namespace {

namespace bj = boost::json;

// Records every call; Start fails with the next scripted error, if any.
class fakeRunner final : public pxeRunner {
 public:
  std::string BindIP() const override { return cfg.BindIP; }
  // An empty mode reads back as "secure", the same default that configuredPXEBootMode applies.
  pxe::BootMode BootMode() const override { return cfg.BootMode.empty() ? "secure" : cfg.BootMode; }
  int HTTPPort() const override { return cfg.HTTPPort; }
  std::string MediaDir() const override { return cfg.MediaDir; }
  std::vector<protocol::PXERequestLogEntry> Recent() const override { return recent; }
  // A runtime error makes the service count as not running while the flag stays true. Tests use
  // this to imitate a listener that died by itself, without a call to Stop.
  bool Running() const override { return running && runtimeError.empty(); }
  std::string RuntimeError() const override { return runtimeError; }
  core::Status Start(const pxe::Config& c) override {
    // The call is recorded before a scripted error is taken, so failed attempts appear in the list
    // too.
    calls.push_back("start " + c.BindIP + " " + c.MediaDir + " " + std::to_string(c.HTTPPort) + " " + c.BootMode);
    if (!startErrors.empty()) {
      std::string e = startErrors.front();
      startErrors.pop_front();
      // A failed start returns before cfg is assigned, so the getters keep reporting the last run
      // that succeeded.
      if (!e.empty()) return core::Fail(core::Error(e));
    }
    cfg = c;
    // Replacing 0 by a real port lets the tests tell a fresh start, recorded with port 0, from a
    // restored run, recorded with 8969.
    if (cfg.HTTPPort == 0) cfg.HTTPPort = 8969;
    running = true;
    runtimeError.clear();
    return core::Ok();
  }
  // The configuration and any runtime error are kept; only a successful start clears the error.
  void Stop() override {
    calls.push_back("stop");
    running = false;
  }

  pxe::Config cfg;
  bool running = false;
  std::string runtimeError;
  std::deque<std::string> startErrors;  // "" lets a start succeed
  std::vector<protocol::PXERequestLogEntry> recent;
  std::vector<std::string> calls;
};

// The text of a JSON string value, "" for any other kind.
std::string text(const bj::value& v) { return v.is_string() ? std::string(v.get_string()) : std::string(); }

const std::vector<pxe::Iface> kIfaces = {{"docker0", "172.17.0.1"}, {"eth0", "192.168.50.10"}};

// Fixture with a temporary data directory and a Netboot around the fake runner. The interface list
// and the clock are members that a test may change at any point, because the callbacks read them
// at each call.
class NetbootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    ASSERT_TRUE(core::MkdirAll(data_, 0755));
    media_ = tmp_.path() + "/media";
    auto runner = std::make_unique<fakeRunner>();
    // The raw pointer is taken before ownership moves into Netboot. It stays valid as long as nb_
    // keeps that runner.
    svc_ = runner.get();
    nb_ = std::make_unique<Netboot>(data_, std::move(runner), [this] { return ifaces_; },
                                    [this] { return now_; });
  }

  // Goes through updateConfig, so a test changes the same file that Netboot loads on its next
  // call.
  void save(const std::function<void(persistedConfig&)>& f) { ASSERT_TRUE(updateConfig(data_, f)); }
  std::string configText() { return testsupport::ReadFile(data_ + "/config.json"); }
  // The status is serialised and parsed again, so these tests cover the ToJSON functions and the
  // omission of empty keys, not only the struct.
  bj::object statusJSON() { return bj::parse(core::json::Marshal(nb_->pxeStatus())).as_object(); }
  // A ready legacy flat amd64 set (no pins needed).
  void legacyMedia() { pxe::testing::buildMedia(media_, {.amd64 = true, .legacyAMD64 = true}); }

  pxe::testing::TempDir tmp_;
  std::string data_, media_;
  std::vector<pxe::Iface> ifaces_ = kIfaces;
  core::Time now_ = core::Time::Now();
  fakeRunner* svc_ = nullptr;
  std::unique_ptr<Netboot> nb_;
};

// White space alone counts as empty, but "Secure" is not folded to lower case, so it remains a
// different mode from "secure".
TEST(BootMode, TrimmedKeepsCaseAndDefaultsToSecure) {
  EXPECT_EQ(configuredPXEBootMode(""), "secure");
  EXPECT_EQ(configuredPXEBootMode("  \t"), "secure");
  EXPECT_EQ(configuredPXEBootMode(" direct "), "direct");
  EXPECT_EQ(configuredPXEBootMode("Secure"), "Secure");
}

TEST(ResolveSettings, RequestThenSavedThenDefault) {
  persistedConfig saved;
  auto r = resolvePXESettings("", "", "", saved, "/srv/kelm", "10.1.1.1");
  EXPECT_EQ(r.bindIP, "10.1.1.1");
  EXPECT_EQ(r.mediaDir, "/srv/kelm/pxeboot");
  EXPECT_EQ(r.bootMode, "secure");
  // The saved address carries spaces and the request below sends only blanks, so this step shows
  // both that blanks fall through to the saved values and that saved text is trimmed.
  saved.pxe_interface = " 10.2.2.2 ";
  saved.pxe_media_dir = "/media/saved/";
  saved.pxe_boot_mode = "direct";
  r = resolvePXESettings("  ", "", " ", saved, "/srv/kelm", "10.1.1.1");
  EXPECT_EQ(r.bindIP, "10.2.2.2");
  EXPECT_EQ(r.mediaDir, "/media/saved");
  EXPECT_EQ(r.bootMode, "direct");
  // The request now wins for all three values. Cleaning drops the "." and lets "x/.." cancel
  // itself, which leaves "/media/new".
  r = resolvePXESettings(" 10.3.3.3", "/media/new/./x/../", "secure", saved, "/srv/kelm", "10.1.1.1");
  EXPECT_EQ(r.bindIP, "10.3.3.3");
  EXPECT_EQ(r.mediaDir, "/media/new");
  EXPECT_EQ(r.bootMode, "secure");
  // A relative root means the data directory's, not the process's working directory.
  r = resolvePXESettings("", "boot/media/", "", persistedConfig{}, "/srv/kelm", "");
  EXPECT_EQ(r.mediaDir, "/srv/kelm/boot/media");
  EXPECT_EQ(r.bindIP, "");
}

TEST(SameConfig, PortsAreNotComparedRootsAreCleaned) {
  // Port 8969 against 0, "/m/" against "/m" and "" against "secure" all count as the same
  // configuration.
  EXPECT_TRUE(samePXEConfig("10.0.0.5", "/m/", 8969, "", "10.0.0.5", "/m", 0, "secure"));
  EXPECT_TRUE(samePXEConfig("10.0.0.5", "/m", 9000, "direct", "10.0.0.5", "/m/.", 0, " direct"));
  EXPECT_FALSE(samePXEConfig("10.0.0.5", "/m", 0, "", "10.0.0.6", "/m", 0, ""));
  // Paths are case-sensitive, so "/m" and "/M" are different roots.
  EXPECT_FALSE(samePXEConfig("10.0.0.5", "/m", 0, "", "10.0.0.5", "/M", 0, ""));
  EXPECT_FALSE(samePXEConfig("10.0.0.5", "/m", 0, "", "10.0.0.5", "/m", 0, "direct"));
}

TEST(InstallerBindIP, SavedWhenLocalElsePreferred) {
  EXPECT_EQ(installerBindIP("172.17.0.1", kIfaces), "172.17.0.1");
  // An IPv4-mapped address with spaces around it matches the adapter and comes back in plain
  // dotted form.
  EXPECT_EQ(installerBindIP(" ::ffff:172.17.0.1 ", kIfaces), "172.17.0.1");
  // An address that no adapter has gives way to the preferred one. That differs from start-up,
  // which refuses to replace it.
  EXPECT_EQ(installerBindIP("10.0.0.9", kIfaces), "192.168.50.10");
  EXPECT_EQ(installerBindIP("", kIfaces), "192.168.50.10");
  // With no interfaces the result is empty, so callers must be ready for that.
  EXPECT_EQ(installerBindIP("", {}), "");
}

// The baseline with no saved settings: PXE counts as disabled, so start-up neither calls the
// runner nor logs, and the status is made of defaults.
TEST_F(NetbootTest, WithoutSettingsNothingStartsAndTheStatusShowsDefaults) {
  core::log::Capture logs;
  nb_->startPXEIfConfigured();
  EXPECT_TRUE(svc_->calls.empty());
  EXPECT_TRUE(logs.lines().empty());
  auto s = statusJSON();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["listening"], false);
  EXPECT_FALSE(s.contains("error"));
  EXPECT_EQ(s["interface"], "192.168.50.10");
  EXPECT_EQ(bj::serialize(s["interfaces"]),
            R"([{"name":"docker0","ip":"172.17.0.1"},{"name":"eth0","ip":"192.168.50.10"}])");
  EXPECT_EQ(s["boot_mode"], "secure");
  // What the PCs would get: secure only where this build can verify a set.
  EXPECT_EQ(s["effective_boot_mode"], pxe::BuildPins().verifiable.empty() ? "direct" : "secure");
  EXPECT_EQ(text(s["media_dir"]), data_ + "/pxeboot");
  EXPECT_EQ(s["media_ready"], false);
  EXPECT_EQ(s["http_port"], 8969);
  EXPECT_FALSE(s.contains("health_url"));
  EXPECT_FALSE(s.contains("diagnosis"));
  EXPECT_FALSE(s.contains("recent"));
  // Both architectures are listed although no media exist, so a client can rely on finding the two
  // entries, amd64 first.
  ASSERT_EQ(s["media_sets"].as_array().size(), 2u);
  EXPECT_EQ(s["media_sets"].as_array()[0].as_object()["architecture"], "amd64");
  EXPECT_EQ(s["media_sets"].as_array()[1].as_object()["architecture"], "arm64");
  // The secure texts appear only in a build that can verify some set, so the check depends on the
  // pins the test binary was built with.
  if (!pxe::BuildPins().verifiable.empty()) {
    EXPECT_EQ(text(s["boot_mode_warning"]).substr(0, 40), "Signed shim supports Secure Boot. In Pro");
    EXPECT_EQ(text(s["secure_boot_requirement"]).substr(0, 40), "Signed PXE's current iPXE v2.0.0 shim re");
  }
  // Keys in the reply's order.
  std::vector<std::string> keys;
  // Parsing keeps the keys in their written order, so this pins down the order of the reply. The
  // error, health URL, diagnosis and recent keys are absent because this status has nothing to put
  // in them.
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "listening", "interface", "interfaces", "boot_mode",
                                            "effective_boot_mode", "boot_mode_warning", "media_dir", "media_ready",
                                            "missing_files", "media_sets", "pinned_files", "pins_complete",
                                            "boot_modes", "flat_set_files", "secure_boot_requirement", "http_port"}));
  // The fixture's callback returns the changed list at once, and an empty list must come out as []
  // and not disappear.
  ifaces_.clear();
  EXPECT_EQ(bj::serialize(statusJSON()["interfaces"]), "[]");
}

// The modes offered are those the build can serve: secure needs a set it can verify,
// so pins for its architecture; without them the saved secure mode is not what PCs get.
TEST_F(NetbootTest, TheModesOfferedAreThoseTheBuildServes) {
  // Starts from a table with every entry filled and removes single entries for the other cases. No
  // media are built in this test, so the offers depend on which pins are present and not on any
  // file matching them.
  pxe::PinTable all;
  all.ipxeArchive = std::string(64, 'a');
  for (const char* arch : {"amd64", "arm64"}) {
    for (const auto& n : pxe::pinnedFileNames(arch)) all.files[arch][n] = std::string(64, 'b');
  }
  pxe::PinTable amd64Only = all;
  // One missing arm64 file is enough to make arm64 unverifiable while amd64 stays available.
  amd64Only.files["arm64"]["wimboot"].clear();
  pxe::PinTable noRelease = all;
  // Without the archive entry neither architecture can be verified, although every single file is
  // still pinned. This gives the "incomplete" text and not the "no pins" text.
  noRelease.ipxeArchive.clear();
  struct Case {
    std::string name;
    pxe::PinTable pins;
    // Drives three expectations: secure is available, secure is recommended, and direct is not
    // recommended.
    bool secure;
    std::string secureWhy, directWhy, effective, warningStart;
  };
  const std::string flat =
      "what this build boots, from the flat x64 set: BIOS PCs, and UEFI PCs with Secure Boot turned off";
  const std::vector<Case> cases = {
      {"no pins", pxe::PinTable{}, false,
       "not in this build: it pins no reviewed boot loaders, so it cannot verify the amd64/ or arm64/ set that the "
       "signed shim comes from",
       flat, "direct", "Direct iPXE bypasses"},
      {"loaders without the release", noRelease, false,
       "not in this build: its reviewed pins are incomplete, so it cannot verify the amd64/ or arm64/ set that the "
       "signed shim comes from",
       flat, "direct", "Direct iPXE bypasses"},
      {"amd64 only", amd64Only, true, "the signed shim from a verified amd64 set: UEFI PCs boot with Secure Boot on",
       "plain iPXE: UEFI PCs must have Secure Boot turned off", "secure", "Signed shim supports"},
      {"every pin", all, true,
       "the signed shim from a verified amd64 or arm64 set: UEFI PCs boot with Secure Boot on",
       "plain iPXE: UEFI PCs must have Secure Boot turned off", "secure", "Signed shim supports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table applies for one iteration and is released before the next case installs its own.
    pxe::ScopedPinTable pins(c.pins);
    auto s = statusJSON();
    // The selected mode stays "secure" in every case; only the effective mode changes with the
    // pins.
    EXPECT_EQ(s["boot_mode"], "secure");
    EXPECT_EQ(text(s["effective_boot_mode"]), c.effective);
    EXPECT_EQ(text(s["boot_mode_warning"]).substr(0, c.warningStart.size()), c.warningStart);
    // The doubled braces are literal braces for fmt. Argument 0 is used twice because for secure
    // "available" and "recommended" coincide, and serialising the two texts adds their quotes and
    // escapes.
    const std::string want = fmt::format(
        R"([{{"mode":"secure","available":{0},"recommended":{0},"why":{1}}},)"
        R"({{"mode":"direct","available":true,"recommended":{2},"why":{3}}}])",
        c.secure, bj::serialize(bj::value(c.secureWhy)), !c.secure, bj::serialize(bj::value(c.directWhy)));
    EXPECT_EQ(bj::serialize(s["boot_modes"]), want);
  }
}

// The status says what the build pins, so that the console can tell a build without
// pins (only the flat set boots) from media that fail their checks.
TEST_F(NetbootTest, TheStatusSaysWhatTheBuildPins) {
  {
    // The inner block ends the empty table's lifetime before the full one is installed below.
    pxe::ScopedPinTable none(pxe::PinTable{});
    auto s = statusJSON();
    // No pins must show up as an empty array together with false, so that a reader can tell it
    // from a key that is missing. The flat set's files are listed all the same, since that set
    // needs no pins.
    EXPECT_EQ(bj::serialize(s["pinned_files"]), "[]");
    EXPECT_EQ(s["pins_complete"], false);
    EXPECT_EQ(bj::serialize(s["flat_set_files"]),
              R"(["undionly.kpxe","ipxe.efi","wimboot","bootmgfw.efi","boot.sdi","BCD","boot.wim"])");
  }
  pxe::PinTable all;
  all.ipxeArchive = std::string(64, 'a');
  for (const char* arch : {"amd64", "arm64"}) {
    for (const auto& n : pxe::pinnedFileNames(arch)) all.files[arch][n] = std::string(64, 'b');
  }
  pxe::ScopedPinTable pins(all);
  auto s = statusJSON();
  EXPECT_EQ(s["pinned_files"].as_array().size(), 7u);
  EXPECT_EQ(s["pins_complete"], true);
}

// Each case saves enabled settings, runs start-up once and compares the runner's calls and the
// log. An empty call list means that start-up gave up before it reached Start.
TEST_F(NetbootTest, StartUpFollowsTheSavedSettings) {
  struct Case {
    std::string name;
    std::string iface, media, mode;
    std::vector<pxe::Iface> ifaces;
    std::string startError;
    std::vector<std::string> calls;
    std::string logLine;
  };
  // The media root expected when none is saved: "pxeboot" inside the data directory.
  const std::string dflt = data_ + "/pxeboot";
  std::vector<Case> cases = {
      {"saved address", "192.168.50.10", "/srv/media", "direct", kIfaces, "",
       {"start 192.168.50.10 /srv/media 0 direct"},
       "PXE network boot listening on 192.168.50.10 (media root: /srv/media, boot mode: direct)"},
      {"automatic address and defaults", "", "", "", kIfaces, "",
       {"start 192.168.50.10 " + dflt + " 0 secure"},
       "PXE network boot listening on 192.168.50.10 (media root: " + dflt + ", boot mode: secure)"},
      {"vanished address", " 10.0.0.9 ", "", "", kIfaces, "", {},
       "WARNING: PXE was left enabled, but its explicitly selected interface address \"10.0.0.9\" is no longer "
       "available; open the console (network boot), select the intended deployment adapter, and retry"},
      {"no interface", "", "", "", {}, "", {},
       "WARNING: PXE was left enabled but no network interface could be determined; open the console (network "
       "boot) to pick one"},
      {"start fails", "", "", "", kIfaces, "pxe: cannot listen on udp/67 (ProxyDHCP): address in use",
       {"start 192.168.50.10 " + dflt + " 0 secure"},
       "WARNING: PXE was left enabled but failed to start: pxe: cannot listen on udp/67 (ProxyDHCP): address in "
       "use; fix the issue and re-enable it from the console (network boot)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    save([&](persistedConfig& p) {
      // The whole record is reset first, so no value of the previous case survives in the file.
      p = persistedConfig{};
      p.pxe_enabled = true;
      p.pxe_interface = c.iface;
      p.pxe_media_dir = c.media;
      p.pxe_boot_mode = c.mode;
    });
    std::string before = configText();
    svc_->calls.clear();
    // A successful case leaves the fake running, so the flag is cleared to give each case an idle
    // service.
    svc_->running = false;
    // Queued only when there is a text. An unused entry would otherwise wait in the queue and be
    // taken by a later start.
    if (!c.startError.empty()) svc_->startErrors.push_back(c.startError);
    ifaces_ = c.ifaces;
    core::log::Capture logs;
    nb_->startPXEIfConfigured();
    EXPECT_EQ(svc_->calls, c.calls);
    // The comparison is with the complete log, so each outcome must give exactly one line and
    // nothing besides.
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.logLine});
    EXPECT_EQ(configText(), before);  // start-up never changes a setting
  }
}

// Walks through the possible error texts in turn: an address that has gone, the general retry
// hint, the runner's own failure, and none at all once PXE is disabled.
TEST_F(NetbootTest, StatusErrorWhenEnabledButNotListening) {
  save([](persistedConfig& p) {
    p.pxe_enabled = true;
    p.pxe_interface = "10.0.0.9";
  });
  EXPECT_EQ(statusJSON()["error"],
            "saved PXE interface 10.0.0.9 is no longer available - select the intended deployment adapter and retry");
  // The vanished address is still shown as the interface and is not replaced by the preferred one.
  EXPECT_EQ(statusJSON()["interface"], "10.0.0.9");
  // With automatic selection no saved address can be missing, so the general hint takes over.
  save([](persistedConfig& p) { p.pxe_interface = ""; });
  EXPECT_EQ(statusJSON()["error"], "PXE is enabled but not currently listening - use Retry network boot below");
  // The flag says running, but the runtime error makes Running() return false. The status must
  // then show the runner's text instead of the general hint.
  svc_->running = true;
  svc_->runtimeError = "HTTP listener stopped unexpectedly: accept: too many open files";
  EXPECT_EQ(statusJSON()["listening"], false);
  EXPECT_EQ(statusJSON()["error"], "HTTP listener stopped unexpectedly: accept: too many open files");
  // The runner still holds its error here; switching the setting off is enough to hide it.
  save([](persistedConfig& p) { p.pxe_enabled = false; });
  EXPECT_FALSE(statusJSON().contains("error"));
}

TEST_F(NetbootTest, ListeningStatusShowsTheRun) {
  legacyMedia();
  ASSERT_TRUE(svc_->Start(pxe::Config{"172.17.0.1", media_, 0, "direct"}));
  // The log entries and the status clock share this one instant, so the diagnosis sees requests
  // that are zero seconds old and the result does not depend on how fast the test runs.
  now_ = core::Time::Now();
  svc_->recent = {{now_, "52:54:00:4b:00:07", "UEFI x64", "proxydhcp", "ipxe.efi"},
                  {now_, "10.0.0.100", "amd64", "http", "boot.ipxe (status 200, 512 bytes)"}};
  auto s = statusJSON();
  EXPECT_EQ(s["listening"], true);
  EXPECT_EQ(s["interface"], "172.17.0.1");
  EXPECT_EQ(text(s["media_dir"]), media_);
  EXPECT_EQ(s["boot_mode"], "direct");
  EXPECT_EQ(s["http_port"], 8969);
  // The URL is built from the running address and the port the fake put in place of 0.
  EXPECT_EQ(s["health_url"], "http://172.17.0.1:8969/healthz");
  EXPECT_EQ(s["media_ready"], true);
  EXPECT_EQ(s["diagnosis"].as_object()["state"], "waiting");
  // The diagnosis concerns the client of the HTTP request, not the MAC address that appears in the
  // earlier ProxyDHCP entry.
  EXPECT_EQ(s["diagnosis"].as_object()["client"], "10.0.0.100");
  ASSERT_EQ(s["recent"].as_array().size(), 2u);
  EXPECT_EQ(s["recent"].as_array()[0].as_object()["stage"], "proxydhcp");
  // Only probes: no diagnosis.
  svc_->recent = {{now_, "10.0.0.100", "amd64", "http-probe", "boot.wim"}};
  EXPECT_FALSE(statusJSON().contains("diagnosis"));
}

// Checks how the layout of each set and the selected mode combine into the mode and boot file per
// set, and then into one overall mode. In the first case a flat amd64 set gives direct and a
// structured arm64 set gives secure, which adds up to "mixed".
TEST_F(NetbootTest, MediaSetsAndTheirModes) {
  struct Case {
    std::string name;
    pxe::testing::MediaOptions media;
    std::string mode;
    std::string effective;
    std::string amd64Mode, amd64File, arm64Mode, arm64File;
    std::string warningStart;
  };
  std::vector<Case> cases = {
      {"legacy amd64 and structured arm64, secure", {.amd64 = true, .arm64 = true, .legacyAMD64 = true}, "",
       "mixed", "direct", "ipxe.efi", "secure", "arm64/ipxe-shim.efi", "Legacy flat x64 media overrides"},
      {"structured, direct", {.amd64 = true, .arm64 = true}, "direct", "direct", "direct", "amd64/ipxe.efi",
       "direct", "arm64/ipxe.efi", "Direct iPXE bypasses"},
      {"structured, secure", {.amd64 = true, .arm64 = false}, "", "secure", "secure", "amd64/ipxe-shim.efi",
       "secure", "arm64/ipxe-shim.efi", "Signed shim supports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxe::testing::TempDir root;
    auto built = pxe::testing::buildMedia(root.path(), c.media);
    // Structured sets become ready only when they match the pins, so the pins returned for the
    // files just built are installed for this iteration.
    pxe::ScopedPinTable pins(built.pins);
    save([&](persistedConfig& p) {
      p.pxe_media_dir = root.path();
      p.pxe_boot_mode = c.mode;
    });
    auto s = statusJSON();
    EXPECT_EQ(text(s["effective_boot_mode"]), c.effective);
    // One ready set is enough: the last case has no arm64 media and is still ready overall.
    EXPECT_EQ(s["media_ready"], true);
    // The order is fixed, amd64 first and arm64 second.
    auto sets = s["media_sets"].as_array();
    auto amd = sets[0].as_object(), arm = sets[1].as_object();
    EXPECT_EQ(text(amd["effective_boot_mode"]), c.amd64Mode);
    EXPECT_EQ(text(amd["boot_file"]), c.amd64File);
    EXPECT_EQ(text(arm["effective_boot_mode"]), c.arm64Mode);
    EXPECT_EQ(text(arm["boot_file"]), c.arm64File);
    // The certificate requirement follows the layout and not the mode: the structured set reports
    // it even in the direct case.
    EXPECT_EQ(amd["requires_microsoft_third_party_uefi_ca_2011"], !c.media.legacyAMD64);
    // The key is omitted when false, so its presence alone marks the flat layout.
    EXPECT_EQ(amd.contains("legacy_layout"), c.media.legacyAMD64);
    EXPECT_EQ(text(s["boot_mode_warning"]).substr(0, c.warningStart.size()), c.warningStart);
    EXPECT_EQ(arm["ready"], c.media.arm64);
    // An absent architecture lists its missing files in its own set and also in the top-level
    // list.
    EXPECT_EQ(arm.contains("missing_files"), !c.media.arm64);
    EXPECT_EQ(s.contains("missing_files"), !c.media.arm64);
  }
}

// With no ready set there is no mode to read from the media, so the selected one is shown as
// effective.
TEST_F(NetbootTest, NoReadySetTheShownModeIsTheEffectiveOne) {
  save([](persistedConfig& p) { p.pxe_boot_mode = "direct"; });
  auto s = statusJSON();
  EXPECT_EQ(s["media_ready"], false);
  EXPECT_EQ(s["effective_boot_mode"], "direct");
  EXPECT_EQ(s["secure_boot_requirement"], "Secure Boot must be disabled while direct iPXE compatibility mode is selected.");
  EXPECT_FALSE(s["missing_files"].as_array().empty());
  // The empty fields resolve to the saved mode and the default root, and validation then refuses
  // the root because it holds no complete set.
  auto r = nb_->configure(PXEConfigRequest{true, "", "", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 422);
  EXPECT_EQ(r.error().text, "pxe: no complete amd64 or arm64 boot-media set under " + core::Quote(data_ + "/pxeboot"));
  // Not even a stop was recorded, so a request refused by validation does not disturb the service.
  EXPECT_TRUE(svc_->calls.empty());
}

TEST_F(NetbootTest, EnableWithNothingSavedUsesTheDefaults) {
  // The flat set is ready without pins, so validation can pass in any build. It lies in the
  // default root because the request names none.
  pxe::testing::buildMedia(data_ + "/pxeboot", {.amd64 = true, .legacyAMD64 = true});
  core::log::Capture logs;
  auto r = nb_->configure(PXEConfigRequest{true, "", "", ""});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->listening);
  // The stop is issued even though nothing was running, as part of the one path that every real
  // change takes.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"stop", "start 192.168.50.10 " + data_ + "/pxeboot 0 secure"}));
  EXPECT_TRUE(logs.contains("PXE network boot enabled on 192.168.50.10 (media root: " + data_ +
                            "/pxeboot, boot mode: secure)"));
  // The address chosen automatically is written out, so from now on it counts as an explicit
  // selection. The secure mode leaves no key, because it is stored as the empty default.
  EXPECT_EQ(configText(), "{\n  \"pxe_enabled\": true,\n  \"pxe_interface\": \"192.168.50.10\",\n  \"pxe_media_dir\": \"" +
                              data_ + "/pxeboot\"\n}");
}

// One long sequence on a single service, where each step starts from the state the previous one
// left. The call list is cleared between steps, so reordering or removing a step changes what the
// later ones see.
TEST_F(NetbootTest, ChangesOfARunningService) {
  legacyMedia();
  ASSERT_TRUE(nb_->configure(PXEConfigRequest{true, "192.168.50.10", media_, "direct"}));
  ASSERT_TRUE(svc_->running);

  // The same settings, the root written with a trailing separator: saved only.
  svc_->calls.clear();
  // The file is switched to disabled without telling the service, so that the save is the only
  // thing that can turn it back on and can be seen below.
  save([](persistedConfig& p) { p.pxe_enabled = false; });
  auto same = nb_->configure(PXEConfigRequest{true, "", media_ + "/", ""});
  ASSERT_TRUE(same);
  // No stop and no start: the trailing separator, the empty address and the empty mode all resolve
  // to the current run.
  EXPECT_TRUE(svc_->calls.empty());
  EXPECT_TRUE(loadConfig(data_).pxe_enabled);

  // A bad mode is refused before anything is touched, disabling included.
  for (bool enabled : {true, false}) {
    // The capital letter is enough for a refusal. Disabling is refused as well, because the mode
    // would be saved with it.
    auto bad = nb_->configure(PXEConfigRequest{enabled, "", "", "Direct"});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 422);
    EXPECT_EQ(bad.error().text, "unsupported PXE boot mode \"Direct\" (use secure or direct)");
  }
  EXPECT_TRUE(svc_->calls.empty());

  // Validation errors, the addresses no PC can reach as a server included: the
  // service is untouched.
  struct Refused {
    const char* addr;
    const char* text;
  };
  for (const auto& c : {Refused{"not-an-ip", "pxe: \"not-an-ip\" is not a valid IPv4 address"},
                        Refused{"0.0.0.0", "pxe: \"0.0.0.0\" is not a unicast IPv4 address"},
                        Refused{"255.255.255.255", "pxe: \"255.255.255.255\" is not a unicast IPv4 address"},
                        Refused{"224.0.0.1", "pxe: \"224.0.0.1\" is not a unicast IPv4 address"}}) {
    // Root and mode are left empty, so they come from the saved, valid settings and the address
    // alone can cause the refusal.
    auto bad = nb_->configure(PXEConfigRequest{true, c.addr, "", ""});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 422);
    EXPECT_EQ(bad.error().text, c.text);
  }
  EXPECT_TRUE(svc_->calls.empty());
  EXPECT_TRUE(svc_->running);

  // A failed start brings the previous run back; the settings stay as they were.
  std::string before = configText();
  // A single error is queued, so the new address fails and the restoring start that follows
  // succeeds.
  svc_->startErrors = {"pxe: cannot listen on udp/67 (ProxyDHCP): listen udp 172.17.0.1:67: address already in use"};
  auto fail = nb_->configure(PXEConfigRequest{true, "172.17.0.1", "", ""});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().status, 422);
  EXPECT_EQ(fail.error().text, "pxe: cannot listen on udp/67 (ProxyDHCP): listen udp 172.17.0.1:67: address already in use");
  // The full rollback: stop the old run, try the new address with port 0, stop again, then start
  // the old address with its real port 8969.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"stop", "start 172.17.0.1 " + media_ + " 0 direct", "stop",
                                                   "start 192.168.50.10 " + media_ + " 8969 direct"}));
  EXPECT_TRUE(svc_->running);
  EXPECT_EQ(svc_->cfg.BindIP, "192.168.50.10");
  EXPECT_EQ(configText(), before);

  // Both fail: both texts.
  svc_->calls.clear();
  // Two errors are queued, one for the new address and one for the attempt to bring the old run
  // back.
  svc_->startErrors = {"pxe: first", "pxe: second"};
  fail = nb_->configure(PXEConfigRequest{true, "172.17.0.1", "", ""});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text, "pxe: first; previous PXE listener could not be restored: pxe: second");
  // With both starts refused nothing is left running, although the settings still say enabled.
  EXPECT_FALSE(svc_->running);

  // Disable: stopped, the resolved values kept.
  ASSERT_TRUE(nb_->configure(PXEConfigRequest{true, "192.168.50.10", "", ""}));
  svc_->calls.clear();
  core::log::Capture logs;
  // A disabling request without values resolves to the saved ones and writes them back, so
  // enabling again later needs no new input.
  auto off = nb_->configure(PXEConfigRequest{false, "", "", ""});
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->listening);
  EXPECT_EQ(svc_->calls, std::vector<std::string>{"stop"});
  EXPECT_TRUE(logs.contains("PXE network boot disabled"));
  auto c = loadConfig(data_);
  EXPECT_FALSE(c.pxe_enabled);
  EXPECT_EQ(c.pxe_interface, "192.168.50.10");
  EXPECT_EQ(c.pxe_media_dir, media_);
  EXPECT_EQ(c.pxe_boot_mode, "direct");
}

// The fake reports the run as dead here, so the shortcut for unchanged settings must not apply,
// and the dead run must not be treated as something to return to.
TEST_F(NetbootTest, AFailedRunIsRestartedWithTheSameSettingsAndNotBroughtBack) {
  legacyMedia();
  ASSERT_TRUE(nb_->configure(PXEConfigRequest{true, "192.168.50.10", media_, ""}));
  svc_->runtimeError = "TFTP listener stopped unexpectedly: read: network is down";
  svc_->calls.clear();
  auto again = nb_->configure(PXEConfigRequest{true, "", "", ""});
  ASSERT_TRUE(again);
  // The settings are identical, yet there is a real stop and start, because Running() was false
  // when the request arrived.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"stop", "start 192.168.50.10 " + media_ + " 0 secure"}));

  // The error has to be set again, as the successful restart cleared it.
  svc_->runtimeError = "TFTP listener stopped unexpectedly: read: network is down";
  svc_->calls.clear();
  svc_->startErrors = {"pxe: still down"};
  auto fail = nb_->configure(PXEConfigRequest{true, "", "", ""});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().text, "pxe: still down");
  // The list ends with a stop and no second start: the rollback cleans up but does not revive a
  // run that had already failed. The reply accordingly carries the start error alone, with no note
  // about restoring.
  EXPECT_EQ(svc_->calls, (std::vector<std::string>{"stop", "start 192.168.50.10 " + media_ + " 0 secure", "stop"}));
}

// Covers both places where a save can fail: after the shortcut for an unchanged run, and after a
// new run has already started.
TEST_F(NetbootTest, SaveFailures) {
  legacyMedia();
  ASSERT_TRUE(nb_->configure(PXEConfigRequest{true, "192.168.50.10", media_, ""}));
  // config.json that is not JSON cannot be updated: updateConfig refuses to write.
  testsupport::WriteFile(data_ + "/config.json", "{broken");
  // Address and root are given in full, so they do not depend on what can be read from the broken
  // file. They equal the current run, so the shortcut is taken and only the save fails.
  auto same = nb_->configure(PXEConfigRequest{true, "192.168.50.10", media_, ""});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().status, 500);
  EXPECT_EQ(same.error().text.rfind("PXE is still listening, but saving config failed: ", 0), 0u) << same.error().text;
  // The service was not touched on this path, which is why the reply can say that it is still
  // listening.
  EXPECT_TRUE(svc_->running);

  svc_->calls.clear();
  // Here the new address starts successfully and the save fails afterwards, so a working run has
  // to be taken down again.
  auto moved = nb_->configure(PXEConfigRequest{true, "172.17.0.1", media_, ""});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status, 500);
  EXPECT_EQ(moved.error().text.rfind("saving PXE config failed: ", 0), 0u) << moved.error().text;
  // The run the settings describe is back.
  EXPECT_EQ(svc_->calls.back(), "start 192.168.50.10 " + media_ + " 8969 secure");
  EXPECT_EQ(svc_->cfg.BindIP, "192.168.50.10");
  // A failed save leaves the file byte for byte as it was, so nothing the administrator could
  // still repair is overwritten.
  EXPECT_EQ(configText(), "{broken");
}

}  // namespace
}  // namespace corvane::server
