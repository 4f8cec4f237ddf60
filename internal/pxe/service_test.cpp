// The parts of the service that need no network: state of an idle service, the
// request log, validation, address choice, TFTP resolution, hints and shims.
#include <gtest/gtest.h>

#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/pxe/service_state.h"
#include "internal/pxe/testutil.h"

namespace corvane::pxe {
namespace {

using testing::buildMedia;
using testing::MediaOptions;
using testing::TempDir;

// Stop has to return on a service that was never started, even twice in a row. The getters then
// give empty values, except the boot mode, which reads "secure" before any configuration is given.
TEST(ServiceIdle, StopWithoutStartChangesNothing) {
  Service svc;
  svc.Stop();
  svc.Stop();
  EXPECT_FALSE(svc.Running());
  EXPECT_EQ(svc.RuntimeError(), "");
  EXPECT_EQ(svc.BindIP(), "");
  EXPECT_EQ(svc.MediaDir(), "");
  EXPECT_EQ(svc.HTTPPort(), 0);
  EXPECT_EQ(svc.BootMode(), "secure");
  EXPECT_TRUE(svc.Recent().empty());
}

// Fifty-one entries go into a log that holds fifty, so "file 1" drops out and the list runs from
// "file 2" to "file 51", oldest first.
TEST(RequestLog, KeepsTheNewestFiftyAndWritesLogLines) {
  core::log::Capture cap;
  Service svc;
  for (int i = 1; i <= 51; ++i) svc.state().logRequest("10.0.0.7", "amd64", "tftp", "file " + std::to_string(i));
  auto recent = svc.Recent();
  ASSERT_EQ(recent.size(), 50u);
  EXPECT_EQ(recent.front().File, "file 2");
  EXPECT_EQ(recent.back().File, "file 51");
  EXPECT_TRUE(cap.contains("pxe: tftp request from 10.0.0.7 (arch=amd64): file 51"));
  // The record form: local time, file left out when empty.
  svc.state().logRequest("aa:bb", "BIOS", "unsupported", "");
  // The entry just logged is the newest and so the last one. Its empty file must leave out the
  // whole key, not write an empty value.
  std::string json = core::json::Marshal(svc.Recent().back());
  EXPECT_EQ(json.find("\"file\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"mac\":\"aa:bb\",\"arch\":\"BIOS\",\"stage\":\"unsupported\""), std::string::npos) << json;
}

// The address is judged before the boot mode: the row with both "bad" and "Secure" expects only
// the address message. An empty mode is accepted, and so is port 0, which each row uses.
TEST(ValidateConfig, MessagesInOrder) {
  TempDir tmp;
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true});
  // The pins hold the digests of the files just written, so this object has to stay in scope until
  // the last row is checked.
  ScopedPinTable pins(built.pins);
  TempDir empty;
  struct Case {
    std::string bind, media, mode, err;
  };
  // An empty err means that the row must be accepted. These rows cover spaces around the address,
  // the IPv4-mapped IPv6 form and a trailing slash on the media path. The last row uses a folder
  // that exists but holds no boot files.
  const Case cases[] = {
      {" 10.0.0.5 ", tmp.path(), "", ""},
      {"::ffff:10.0.0.5", tmp.path(), "direct", ""},
      {"10.0.0.5", tmp.path() + "/", "secure", ""},
      {"10.0.0", tmp.path(), "", "pxe: \"10.0.0\" is not a valid IPv4 address"},
      {"fe80::1", tmp.path(), "", "pxe: \"fe80::1\" is not a valid IPv4 address"},
      {"0.0.0.0", tmp.path(), "", "pxe: \"0.0.0.0\" is not a unicast IPv4 address"},
      {"255.255.255.255", tmp.path(), "", "pxe: \"255.255.255.255\" is not a unicast IPv4 address"},
      {"224.0.0.251", tmp.path(), "", "pxe: \"224.0.0.251\" is not a unicast IPv4 address"},
      {"10.0.0.5", tmp.path(), "Secure", "pxe: unsupported boot mode \"Secure\" (use \"secure\" or \"direct\")"},
      {"bad", tmp.path(), "Secure", "pxe: \"bad\" is not a valid IPv4 address"},
      {"10.0.0.5", empty.path(), "", "pxe: no complete amd64 or arm64 boot-media set under \"" + empty.path() + "\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateConfig(c.bind, c.media, 0, c.mode);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.bind << ": " << st.error().message();
    } else {
      // ASSERT, not EXPECT: the next line reads the error, which a successful result does not
      // have.
      ASSERT_FALSE(st.has_value()) << c.bind;
      EXPECT_EQ(st.error().message(), c.err);
    }
  }
}

TEST(PreferredBindIP, Scores) {
  struct Case {
    std::vector<Iface> list;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"vEthernet (Default Switch)", "172.20.0.1"}, {"Ethernet", "10.0.0.5"}}, "10.0.0.5"},
      {{{"Tailscale", "100.64.0.2"}, {"eth0", "192.168.1.9"}}, "192.168.1.9"},
      {{{"eth0", "10.0.0.5"}, {"eth1", "10.0.0.6"}}, "10.0.0.5"},
      {{{"docker0", "172.17.0.1"}, {"eth0", "198.51.100.7"}}, "172.17.0.1"},  // 300 beats 200
      {{{"TAP-Windows", "10.1.1.1"}, {"eth0", "198.51.100.7"}}, "10.1.1.1"},
      {{{"eth0", "169.254.10.1"}, {"eth1", "bad"}, {"eth2", "127.0.0.1"}}, ""},
      {{{"tun0", "10.8.0.1"}, {"wlan0", "203.0.113.4"}}, "10.8.0.1"},  // "tun0" is not "tun-"/"tun "
  };
  for (const auto& c : cases) EXPECT_EQ(PreferredBindIP(c.list), c.want);
}

// The loop checks whatever adapters the host has and passes on an empty list; the last two checks
// do not depend on the host. rfind with position 0 looks only at the start of the text, so it
// gives 0 just when the prefix matches.
TEST(Interfaces, OnlyUsableAddressesAndLoopbackIsNotOne) {
  for (const auto& f : Interfaces()) {
    EXPECT_NE(f.IP.rfind("127.", 0), 0u) << f.Name;
    EXPECT_NE(f.IP.rfind("169.254.", 0), 0u) << f.Name;
  }
  EXPECT_FALSE(IsUsableLocalBindIP("127.0.0.1"));
  EXPECT_FALSE(IsUsableLocalBindIP("not an address"));
}

// Resolves names against a media folder with both architectures, without starting the service: the
// folder is put straight into the state, so no socket is opened. The clock is declared before the
// service because the service is built from it, and time moves only when a test advances it.
class TFTPResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    built_ = buildMedia(tmp_.path(), MediaOptions{.amd64 = true, .arm64 = true});
    pins_ = std::make_unique<ScopedPinTable>(built_.pins);
    s().mediaDir = tmp_.path();
  }
  Service::State& s() { return svc_.state(); }
  // Turns a lookup into one comparable text: "refused", or the set's folder and the file name,
  // with a mark for content that is not read from disk. Folder "amd64" and a generated
  // autoexec.ipxe give "amd64/autoexec.ipxe (generated)".
  std::string resolve(std::string_view name, std::optional<Architecture> hint = std::nullopt) {
    auto r = s().tftpResourceWithHint(name, hint);
    if (!r) return "refused";
    return (r->set.Prefix.empty() ? "" : r->set.Prefix + "/") + r->name + (r->generated ? " (generated)" : "");
  }

  TempDir tmp_;
  testing::BuiltMedia built_;
  std::unique_ptr<ScopedPinTable> pins_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Service svc_{clock_};
};

TEST_F(TFTPResolution, StructuredSets) {
  // Case, backslashes and extra slashes are evened out before the lookup. boot/x64/ leads to the
  // amd64 set, but boot/amd64/ does not. wimboot and boot.wim are in the folder and are still
  // refused here.
  const std::pair<std::string, std::string> cases[] = {
      {"AMD64\\IPXE-SHIM.EFI", "amd64/ipxe-shim.efi"},
      {"/amd64/ipxe.efi", "amd64/ipxe.efi"},
      {"amd64//ipxe.efi", "amd64/ipxe.efi"},
      {"boot/X64/ipxe.efi", "amd64/ipxe.efi"},
      {"boot/x64/autoexec.ipxe", "amd64/autoexec.ipxe (generated)"},
      {"arm64/ipxe.efi", "arm64/ipxe.efi"},
      {"boot/amd64/ipxe.efi", "refused"},
      {"amd64/../ipxe.efi", "refused"},
      {"..", "refused"},
      {"c:/ipxe.efi", "refused"},
      {"amd64/wimboot", "refused"},
      {"amd64/boot.wim", "refused"},
      {"arm64/undionly.kpxe", "refused"},
      {"ipxe.efi", "refused"},  // no hint, structured amd64
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(resolve(name), want) << name;
  EXPECT_EQ(resolve("ipxe.efi", "amd64"), "amd64/ipxe.efi");
  EXPECT_EQ(resolve("ipxe.efi", "arm64"), "arm64/ipxe.efi");
  // A set that is not ready serves nothing, not even the generated script.
  testing::writeFile(tmp_.join("arm64/BCD"), "");
  // The BCD file was just emptied. arm64/ipxe.efi resolved earlier in this test, so the refusal
  // shows that readiness is judged again and not kept from the first lookup.
  EXPECT_EQ(resolve("arm64/autoexec.ipxe"), "refused");
  EXPECT_EQ(resolve("arm64/ipxe.efi"), "refused");
}

// In the flat layout the files lie in the media root, so the set has an empty prefix and a bare
// name needs no architecture hint, unlike in the structured layout.
TEST(TFTPResolutionLegacy, BareNamesFromTheFlatLayout) {
  TempDir tmp;
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true, .legacyAMD64 = true});
  ScopedPinTable pins(built.pins);
  Service svc;
  svc.state().mediaDir = tmp.path();
  auto r = svc.state().tftpResourceWithHint("ipxe.efi", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->set.Prefix, "");
  EXPECT_FALSE(svc.state().tftpResourceWithHint("amd64/ipxe.efi", std::nullopt));
  EXPECT_FALSE(svc.state().tftpResourceWithHint("ipxe-shim.efi", std::nullopt));  // absent in this set
}

TEST_F(TFTPResolution, HintsLastFiveMinutes) {
  s().rememberTFTPArchitecture("10.0.0.7", "amd64");
  EXPECT_EQ(s().tftpArchitectureForClient("10.0.0.7"), "amd64");
  // At an age of exactly 300 s the hint still counts; one second more ends it.
  clock_->Advance(std::chrono::seconds(300));
  EXPECT_EQ(s().tftpArchitectureForClient("10.0.0.7"), "amd64");
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(s().tftpArchitectureForClient("10.0.0.7"), std::nullopt);
  // Storing a hint sweeps the expired ones of other clients.
  s().rememberTFTPArchitecture("10.0.0.8", "arm64");
  clock_->Advance(std::chrono::seconds(301));
  s().rememberTFTPArchitecture("10.0.0.9", "amd64");
  EXPECT_EQ(s().tftpHints->size(), 1u);
}

TEST_F(TFTPResolution, ShimTimeoutOnlyWithoutSecondStage) {
  auto timeouts = [&] { return testing::entriesWithStage(svc_, "shim-timeout").size(); };
  // Completed, then no ipxe.efi within 20 s: one entry.
  uint64_t a = s().noteShimStarted("10.0.0.7", "amd64");
  s().noteShimCompleted("10.0.0.7", "amd64", a, s().shimDelay);
  clock_->Advance(std::chrono::seconds(19));
  // Timers run on the service's own thread, so a wrong entry could appear a moment after the clock
  // moves. The pause gives it time to show up before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(timeouts(), 0u);
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testing::waitFor([&] { return timeouts() == 1; }));
  auto e = testing::entriesWithStage(svc_, "shim-timeout").back();
  EXPECT_EQ(e.MAC, "10.0.0.7");
  EXPECT_EQ(e.Arch, "amd64");
  EXPECT_EQ(e.File,
            "signed shim completed but no ipxe.efi request reached Corvane; DHCP/WDS likely redirected stage 2 - "
            "remove competing boot settings or use direct mode with Secure Boot off");
  // The second stage arrives in time: nothing.
  uint64_t b = s().noteShimStarted("10.0.0.7", "amd64");
  s().noteShimCompleted("10.0.0.7", "amd64", b, s().shimDelay);
  // The effect is checked only by the count at the end: the clock later passes this shim's 20 s,
  // and an entry from it would make three.
  s().noteShimSecondStage("10.0.0.7", "amd64");
  // A shim transfer that fails midway never times out.
  uint64_t c = s().noteShimStarted("10.0.0.8", "amd64");
  s().cancelShimPending("10.0.0.8", "amd64", c);
  EXPECT_TRUE(s().shimPending->empty());
  // A newer completion replaces the pending one: one entry for the two.
  uint64_t d1 = s().noteShimStarted("10.0.0.9", "arm64");
  s().noteShimCompleted("10.0.0.9", "arm64", d1, s().shimDelay);
  clock_->Advance(std::chrono::seconds(10));
  uint64_t d2 = s().noteShimStarted("10.0.0.9", "arm64");
  s().noteShimCompleted("10.0.0.9", "arm64", d2, s().shimDelay);
  // Counted from the first completion, d1 is due at 40 s and d2 at 50 s, and this moves the clock
  // to 60 s. Both are due, but only d2 may log, which with the first case makes two.
  clock_->Advance(std::chrono::seconds(30));
  ASSERT_TRUE(testing::waitFor([&] { return timeouts() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(timeouts(), 2u);
  // Timers of replaced and finished shims must leave the queue too.
  EXPECT_EQ(s().timers.pending(), 0u);
}

}  // namespace
}  // namespace corvane::pxe
