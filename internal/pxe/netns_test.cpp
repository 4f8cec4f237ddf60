// The service running for real, bound to the veth address of a network namespace
// made by the test, with real clients (tftp-hpa, atftp, curl) and scripted firmware.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/pxe/service_state.h"
#include "internal/pxe/testutil.h"

namespace corvane::pxe {
namespace {

using namespace std::chrono_literals;
using testing::entriesWithStage;
using testing::makeAck;
using testing::makeRRQ;
using testing::NetNS;
using testing::receive;
using testing::waitFor;

// The same address as NetNS::kServerIP in byte form: start() binds to the text form, and the tests
// send to and compare senders with this one, so the two must stay equal.
const IPv4 kServer{10, 0, 0, 5};
const IPv4 kBroadcast{255, 255, 255, 255};

// Reads one recorded packet from a file that holds one JSON object per line. The index counts from
// zero, so 2 means the third line. CORVANE_SOURCE_DIR must be set, because its value goes straight
// into a std::string.
std::vector<uint8_t> fixturePacket(const std::string& file, size_t index) {
  std::ifstream f(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/internal/pxe/testdata/" + file);
  std::string line;
  for (size_t i = 0; std::getline(f, line); ++i) {
    if (i != index) continue;
    // The search text is 12 characters long, so adding 12 lands on the first hex digit. It matches
    // the spacing literally: a fixture written without the blank after the colon would not be
    // found.
    size_t at = line.find("\"payload\": \"") + 12;
    // The value runs to the next double quote; hex digits need no escaping, so no real JSON parser
    // is required.
    std::string hex = line.substr(at, line.find('"', at) - at), bytes;
    EXPECT_TRUE(core::HexDecode(hex, bytes));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  // A non-fatal failure, since ASSERT macros cannot be used in a function that returns a value.
  // The caller goes on with an empty packet, and the test is already marked as failed.
  ADD_FAILURE() << "no packet " << index << " in " << file;
  return {};
}

// Base fixture for the tests here. A test or a derived SetUp calls media() and then start(); the
// namespace exists before either runs, and TearDown takes everything apart in the reverse order.
class NetBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = NetNS::Create(why);
    // GTEST_SKIP returns from this SetUp alone. A derived SetUp that calls it carries on
    // afterwards, so it has to test IsSkipped() before it touches ns_, which is null here.
    if (!ns_) GTEST_SKIP() << "network namespaces cannot be created here, so the service is not started: " << why;
  }
  void TearDown() override {
    // The service goes first because it still has sockets in the namespace and works on the pinned
    // media. Resetting a null pointer does nothing, so this also suits skipped tests and tests
    // without a service.
    svc_.reset();
    pins_.reset();
    ns_.reset();
  }

  void media(testing::MediaOptions opts = {.amd64 = true, .arm64 = true}) {
    // Builds the sets chosen in opts and puts their pins in force. A set left out, such as arm64
    // in SilentDropsAndLoggedRefusals, is what later yields the media-unavailable entry.
    built_ = testing::buildMedia(media_.path(), opts);
    pins_ = std::make_unique<ScopedPinTable>(built_.pins);
  }

  // Starts a service on the server side of the namespace pair.
  void start(Config cfg = {}, std::shared_ptr<Clock> clock = SystemClock(), bool realHTTP = true) {
    svc_ = std::make_unique<Service>(clock);
    // Must come before Start(), which makes its HTTP server through this factory.
    // ListenerFailureStopsTheRunOnce depends on that when it casts httpSrv to ListenOnlyHTTP.
    if (!realHTTP) svc_->state().httpFactory = testing::listenOnlyHTTP;
    // Blank fields get the fixture's values, so a test names just the settings it is about. A
    // BindIP that holds text is passed on untouched, including the one with blanks around it.
    if (cfg.BindIP.empty()) cfg.BindIP = NetNS::kServerIP;
    if (cfg.MediaDir.empty()) cfg.MediaDir = media_.path();
    auto st = svc_->Start(cfg);
    // A fatal failure leaves start() but not the calling test, which then continues with a service
    // that is not running.
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }

  // Reads from disk at the time of the call, with a path such as "amd64/ipxe.efi", so served bytes
  // are compared with what the media directory holds now.
  std::string mediaFile(const std::string& rel) { return testing::readFile(media_.join(rel)); }

  std::unique_ptr<NetNS> ns_;
  testing::TempDir media_;
  testing::TempDir out_;
  testing::BuiltMedia built_;
  std::unique_ptr<ScopedPinTable> pins_;
  // Declared last, so plain member destruction would also take the service down before the pins,
  // the media directory and the namespace.
  std::unique_ptr<Service> svc_;
};

// --- Life cycle --------------------------------------------------------------------------

TEST_F(NetBoot, StartStopAndStateTable) {
  media();
  // The blanks around the address are deliberate: BindIP() has to report the trimmed form. Port
  // and boot mode are left out to show their defaults, 8969 and "secure".
  start(Config{.BindIP = " 10.0.0.5 "});
  EXPECT_TRUE(svc_->Running());
  EXPECT_EQ(svc_->BindIP(), "10.0.0.5");
  EXPECT_EQ(svc_->HTTPPort(), 8969);
  EXPECT_EQ(svc_->BootMode(), "secure");
  EXPECT_EQ(svc_->MediaDir(), media_.path());
  // A second Start on a running service is refused even with the same settings, and the same
  // message also covers the time in which a stop is still going on.
  auto again = svc_->Start(Config{.BindIP = "10.0.0.5", .MediaDir = media_.path()});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "pxe: already running or still stopping");
  svc_->Stop();
  EXPECT_FALSE(svc_->Running());
  EXPECT_EQ(svc_->BindIP(), "10.0.0.5");  // the last run's values stay
  EXPECT_EQ(svc_->HTTPPort(), 8969);
  // Every socket of the run is free again.
  for (uint16_t port : {67, 4011, 69}) EXPECT_TRUE(listenUDP(kServer, port).has_value()) << port;
  // The same Service object can run again after Stop, and the new port and mode replace the values
  // kept from the first run.
  auto st = svc_->Start(Config{.BindIP = "10.0.0.5", .MediaDir = media_.path(), .HTTPPort = 18969,
                               .BootMode = "direct"});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(svc_->HTTPPort(), 18969);
  EXPECT_EQ(svc_->BootMode(), "direct");
}

// Needs no service: the functions are called directly from the test process, which sees the server
// side of the namespace pair.
TEST_F(NetBoot, InterfacesOfTheNamespace) {
  auto list = Interfaces();
  ASSERT_EQ(list.size(), 1u);  // lo is loopback, so only the veth address counts
  EXPECT_EQ(list[0].Name, ns_->serverIface());
  EXPECT_EQ(list[0].IP, "10.0.0.5");
  EXPECT_EQ(DefaultBindIP(), "10.0.0.5");
  EXPECT_TRUE(IsUsableLocalBindIP(" 10.0.0.5 "));
  EXPECT_FALSE(IsUsableLocalBindIP("10.0.0.7"));
  ns_->addServerAddress("169.254.3.3/16");
  EXPECT_EQ(Interfaces().size(), 1u);
}

// Each block takes one port, expects Start to fail on it and lets the holder go at its closing
// brace, so the next block begins with the ports free again.
TEST_F(NetBoot, PortsHeldByOthersMakeStartFailAndLeaveNothingOpen) {
  media();
  {
    auto tftp = listenUDP(kServer, 69);
    ASSERT_TRUE(tftp.has_value());
    Service svc;
    svc.state().httpFactory = testing::listenOnlyHTTP;
    auto st = svc.Start(Config{.BindIP = "10.0.0.5", .MediaDir = media_.path()});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "pxe: cannot listen on udp/69 (TFTP): listen udp 10.0.0.5:69: bind: Address already in use");
    EXPECT_FALSE(svc.Running());
    // Checked while svc is still alive, so the ports must have been released by the failed Start
    // and not by the destructor. Port 69 is left out because the test itself holds it.
    for (uint16_t port : {67, 4011}) EXPECT_TRUE(listenUDP(kServer, port).has_value()) << port;
  }
  {
    // A DHCP server of another program holding UDP 67 on every address.
    auto other = listenUDP(IPv4{}, 67);
    ASSERT_TRUE(other.has_value());
    Service svc;
    auto st = svc.Start(Config{.BindIP = "10.0.0.5", .MediaDir = media_.path()});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "pxe: cannot listen on udp/67 (ProxyDHCP): listen udp 10.0.0.5:67: bind: Address already in use");
  }
  {
    Socket tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(8969);
    // The four address bytes are already in network order and are copied as they are, whereas the
    // port is a host-order number and goes through htons.
    std::memcpy(&sa.sin_addr, kServer.data(), 4);
    ASSERT_EQ(::bind(tcp.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(tcp.fd(), 1), 0);
    Service svc;
    svc.state().httpFactory = testing::listenOnlyHTTP;
    auto st = svc.Start(Config{.BindIP = "10.0.0.5", .MediaDir = media_.path()});
    ASSERT_FALSE(st.has_value());
    // rfind with position 0 is a prefix test: the result is 0 only if the message starts with this
    // text. The part after it is left open.
    EXPECT_EQ(st.error().message().rfind("pxe: cannot listen on tcp/8969 (boot HTTP): ", 0), 0u)
        << st.error().message();
    // By the time TCP fails there may be UDP sockets open, so a failed start has to give back all
    // three of them, not just report the error.
    for (uint16_t port : {67, 4011, 69}) EXPECT_TRUE(listenUDP(kServer, port).has_value()) << port;
  }
}

// Follows one failure through the whole run: the text is recorded, the run stops by itself, and
// late calls that carry the old run's generation must not touch the next run.
TEST_F(NetBoot, ListenerFailureStopsTheRunOnce) {
  media();
  core::log::Capture cap;
  start(Config{}, SystemClock(), false);
  // Kept from the first run so that the late calls further down can pose as coming from it after a
  // second run has begun.
  uint64_t firstGen = svc_->state().runGeneration;
  auto* http = dynamic_cast<testing::ListenOnlyHTTP*>(svc_->state().httpSrv.get());
  ASSERT_NE(http, nullptr);
  http->failNow();
  // failNow() does not wait for the stop, so the test polls until the service has reacted.
  ASSERT_TRUE(waitFor([&] { return !svc_->Running(); }));
  EXPECT_EQ(svc_->RuntimeError(), "HTTP listener stopped unexpectedly: accept tcp: simulated failure");
  // A second failure of the same run is not recorded.
  svc_->state().listenerFailed("TFTP", "late", firstGen);
  EXPECT_EQ(svc_->RuntimeError(), "HTTP listener stopped unexpectedly: accept tcp: simulated failure");
  // Running() turning false is not enough to start again: Start also refuses while a stop is still
  // going on. Both flags are read under the mutex so that they belong to the same moment.
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(svc_->state().mu);
    return !svc_->state().running && !svc_->state().stopping;
  }));
  EXPECT_TRUE(cap.contains("pxe: HTTP listener stopped unexpectedly: accept tcp: simulated failure"));
  // Port 67 belongs to another listener than the one that failed, so its being free shows that the
  // whole run was taken down.
  EXPECT_TRUE(listenUDP(kServer, 67).has_value());
  // A new run clears the text; a late stop of the old run leaves it alone.
  auto st = svc_->Start(Config{.BindIP = "10.0.0.5", .MediaDir = media_.path()});
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(svc_->RuntimeError(), "");
  // stopRun is given the first generation while the second run is active. The mismatch must make
  // it do nothing, or a slow stop of an old run would end its successor.
  svc_->state().stopRun(firstGen);
  EXPECT_TRUE(svc_->Running());
}

// --- Proxy DHCP and the boot server ----------------------------------------------------------

class ProxyDHCP : public NetBoot {
 protected:
  void SetUp() override {
    NetBoot::SetUp();
    // After a skip in the base SetUp there is no namespace, and the next line would go through a
    // null pointer.
    if (IsSkipped()) return;
    client68_ = ns_->clientUDP("0.0.0.0", 68, true);
  }
  // Broadcasts a request as firmware does and returns the reply, if any.
  std::optional<testing::Datagram> broadcast(const std::vector<uint8_t>& req, std::chrono::milliseconds wait = 10s) {
    // EXPECT instead of ASSERT, because the function returns a value. After a failed send the
    // receive below runs into its timeout.
    EXPECT_TRUE(sendTo(client68_.fd(), UDPAddr{kBroadcast, 67}, req).has_value());
    // An empty result means that nothing came within the wait. Tests that expect silence pass a
    // short wait such as 300ms, so they do not sit through the ten-second default.
    return receive(client68_.fd(), wait);
  }
  Socket client68_;
};

// Walks the early steps of a network boot in order: the firmware's DISCOVER on 67, its REQUEST to
// the boot server on 4011, then the DHCP exchange of iPXE, followed by the log and the diagnosis
// these leave.
TEST_F(ProxyDHCP, FirmwareDiscoverBootServerAndIPXE) {
  media();
  start();
  // A scripted PXE client: DISCOVER with options 60, 93, 94 and 97.
  testing::FirmwareRequest fw;
  auto reply = broadcast(testing::makeDHCPRequest(fw));
  ASSERT_TRUE(reply) << "no proxy OFFER";
  EXPECT_EQ(reply->from, (UDPAddr{kServer, 67}));
  auto r = testing::parseReply(reply->data);
  EXPECT_EQ(reply->data.size(), 320u);  // option 97 makes it longer than the 300-byte minimum
  // The first byte is the BOOTP operation, and 2 marks a reply.
  EXPECT_EQ(reply->data[0], 2);
  // Bytes 16 to 19 are the address given to the client. They stay zero because a proxy offers boot
  // information and leaves addressing to the real DHCP server; bytes 20 to 23 name the next
  // server, which is this one.
  EXPECT_EQ(std::vector<uint8_t>(reply->data.begin() + 16, reply->data.begin() + 20), (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(reply->data.begin() + 20, reply->data.begin() + 24), (std::vector<uint8_t>{10, 0, 0, 5}));
  EXPECT_EQ(r.file, "amd64/ipxe-shim.efi");
  // Message type 2 is an OFFER. The boot server's answer further down carries 5, an ACK.
  EXPECT_EQ(*r.option(53), std::vector<uint8_t>{2});
  // Options 93, 94 and 97 repeat what the client sent. Architecture 7 appears as the two bytes 0
  // and 7, and the identifier has 17 bytes: one for its type and 16 for the value.
  EXPECT_EQ(*r.option(93), (std::vector<uint8_t>{0, 7}));
  EXPECT_EQ(*r.option(94), (std::vector<uint8_t>{1, 3, 0}));
  EXPECT_EQ(r.option(97)->size(), 17u);
  // A UEFI client gets no vendor options. BootFilePerArchitectureAndMode shows that the BIOS
  // client does get option 43.
  EXPECT_EQ(r.option(43), nullptr);
  // Options 66 and 67 repeat the server and the boot file for clients that read these instead of
  // the fixed header fields.
  EXPECT_EQ(r.optionText(66), "10.0.0.5");
  EXPECT_EQ(r.optionText(67), "amd64/ipxe-shim.efi");

  // The firmware's REQUEST to the boot server on 4011, as OVMF sends it.
  Socket c4011 = ns_->clientUDP(NetNS::kClientIP, 4011);
  // Index 2 is the third recorded packet. The answer returns to the port it was sent from, 4011
  // and not 68, which is why the client socket is bound to 4011.
  ASSERT_TRUE(sendTo(c4011.fd(), UDPAddr{kServer, 4011}, fixturePacket("uefi-client-packets.jsonl", 2)).has_value());
  auto ack = receive(c4011.fd(), 10s);
  ASSERT_TRUE(ack) << "no boot-server ACK";
  EXPECT_EQ(ack->from, (UDPAddr{kServer, 4011}));
  auto a = testing::parseReply(ack->data);
  EXPECT_EQ(*a.option(53), std::vector<uint8_t>{5});
  EXPECT_EQ(a.file, "amd64/ipxe-shim.efi");
  // Its entry is written just after the reply went out: wait for it, so that the
  // entries below come in the order of the requests.
  ASSERT_TRUE(waitFor([&] { return entriesWithStage(*svc_, "bootserver").size() == 1; }));

  // iPXE's own DHCP (user class "iPXE") gets the script address.
  auto ipxe = broadcast(fixturePacket("uefi-client-packets.jsonl", 5));
  ASSERT_TRUE(ipxe);
  auto i = testing::parseReply(ipxe->data);
  // iPXE gets the full HTTP address of its script where the firmware got a TFTP name. Handing it
  // the loader name again would make it load itself over and over.
  EXPECT_EQ(i.file, "http://10.0.0.5:8969/boot/amd64/boot.ipxe");
  EXPECT_EQ(i.optionText(67), "http://10.0.0.5:8969/boot/amd64/boot.ipxe");

  // Entries are written right after each reply is sent.
  ASSERT_TRUE(waitFor([&] {
    return entriesWithStage(*svc_, "proxydhcp").size() == 2 && entriesWithStage(*svc_, "bootserver").size() == 1;
  }));
  auto offers = entriesWithStage(*svc_, "proxydhcp");
  ASSERT_EQ(offers.size(), 2u);
  // Entries come oldest first, so index 0 is the firmware's offer and index 1 the one for iPXE.
  EXPECT_EQ(offers[0].MAC, "52:54:00:12:34:56");
  EXPECT_EQ(offers[0].Arch, "UEFI x64");
  // The File text also carries the addressing facts: where the request came from and where the
  // reply went. Here ciaddr is zero, so the reply was broadcast to port 68.
  EXPECT_EQ(offers[0].File,
            "amd64/ipxe-shim.efi (xid=11223344, source=10.0.0.7:68, reply=255.255.255.255:68, ciaddr=0.0.0.0, "
            "giaddr=0.0.0.0, vendor=PXEClient:Arch:00007:UNDI:003000, user=)");
  EXPECT_NE(offers[1].File.find("user=iPXE"), std::string::npos);
  auto bs = entriesWithStage(*svc_, "bootserver");
  ASSERT_EQ(bs.size(), 1u);
  // The transaction id comes from the recorded packet, so replacing the fixture means changing
  // this text as well.
  EXPECT_NE(bs[0].File.find("xid=96ec0f2d, source=10.0.0.7:4011, reply=10.0.0.7:4011"), std::string::npos);

  auto d = DiagnoseRecent(svc_->Recent(), core::Time::Now());
  ASSERT_TRUE(d);
  // The latest entry decides the verdict: the iPXE offer is newer than the boot-server ACK, so the
  // stage is proxydhcp again.
  EXPECT_EQ(d->Stage, "proxydhcp");
  EXPECT_EQ(d->State, "waiting");
  EXPECT_EQ(d->Summary, "Corvane answered PXE discovery and is waiting for the firmware boot-server/TFTP step.");
  // The entries are the same and only the time of judging moves. An offer with no further request
  // 31 seconds later is no longer waiting but failed, so callers have to pass the current time.
  d = DiagnoseRecent(svc_->Recent(), core::Time::Now() + 31s);
  EXPECT_EQ(d->State, "failed");
  EXPECT_EQ(d->NextStep, "Check UDP 4011, DHCP relay/IP helpers, and competing DHCP/WDS boot settings.");
}

// One row per kind of client in direct mode, where UEFI machines get ipxe.efi instead of the shim
// that secure mode names.
TEST_F(ProxyDHCP, BootFilePerArchitectureAndMode) {
  media();
  start(Config{.BootMode = "direct"});
  struct Case {
    testing::FirmwareRequest fw;
    std::string file;
    bool option43;
  };
  testing::FirmwareRequest bios;
  // With option 93 absent, the architecture has to come from the vendor class text, where
  // Arch:00000 stands for BIOS.
  bios.arch.reset();
  bios.vendorClass = "PXEClient:Arch:00000:UNDI:002001";
  testing::FirmwareRequest arm;
  arm.arch = std::vector<uint16_t>{11};
  testing::FirmwareRequest pair;
  // A client may list several architectures. A lone 6 is refused in SilentDropsAndLoggedRefusals,
  // but here the supported 7 after it decides, so the amd64 file is offered.
  pair.arch = std::vector<uint16_t>{6, 7};
  const Case cases[] = {
      {testing::FirmwareRequest{}, "amd64/ipxe.efi", false},
      {bios, "amd64/undionly.kpxe", true},
      {arm, "arm64/ipxe.efi", false},
      {pair, "amd64/ipxe.efi", false},
  };
  for (const auto& c : cases) {
    auto reply = broadcast(testing::makeDHCPRequest(c.fw));
    ASSERT_TRUE(reply) << c.file;
    auto r = testing::parseReply(reply->data);
    EXPECT_EQ(r.file, c.file);
    // Compares presence alone: option 43 goes to the BIOS client and to none of the three UEFI
    // rows.
    EXPECT_EQ(r.option(43) != nullptr, c.option43) << c.file;
  }
  // A REQUEST with ciaddr set is answered at ciaddr, port 68, as an ACK.
  testing::FirmwareRequest req;
  // Type 3 is a DHCP REQUEST. A ciaddr that is filled in says the client already owns an address
  // and can be reached there without a broadcast.
  req.messageType = 3;
  req.ciaddr = {10, 0, 0, 7};
  auto reply = broadcast(testing::makeDHCPRequest(req));
  ASSERT_TRUE(reply);
  EXPECT_EQ(*testing::parseReply(reply->data).option(53), std::vector<uint8_t>{5});
  // Four rows and this REQUEST make five entries. Waiting for the fifth matters because back() on
  // the next line must be the REQUEST and not the last row.
  EXPECT_TRUE(waitFor([&] { return entriesWithStage(*svc_, "proxydhcp").size() == 5; }));
  EXPECT_NE(entriesWithStage(*svc_, "proxydhcp").back().File.find("reply=10.0.0.7:68"), std::string::npos);
}

// Separates packets that are not for this service, which leave no trace at all, from PXE clients
// it must turn away, which get no reply either but do leave an entry to diagnose.
TEST_F(ProxyDHCP, SilentDropsAndLoggedRefusals) {
  media(testing::MediaOptions{.amd64 = true});
  start();
  testing::FirmwareRequest other;
  other.vendorClass = "MSFT 5.0";
  testing::FirmwareRequest release;
  // Type 7 is a RELEASE, which asks for nothing and so gets no answer even with a PXE vendor
  // class.
  release.messageType = 7;
  testing::FirmwareRequest lower;
  // The vendor class is compared with its case, so the lower-case spelling does not count as a PXE
  // client.
  lower.vendorClass = "pxeclient:Arch:00007";
  for (const auto& s : {other, release, lower}) EXPECT_FALSE(broadcast(testing::makeDHCPRequest(s), 300ms));
  auto p = testing::makeDHCPRequest({});
  // A DHCP message needs 236 bytes of fixed fields and the 4-byte cookie, 240 in all. With 239
  // bytes the packet is one byte too short and is dropped before its options matter.
  EXPECT_FALSE(broadcast(std::vector<uint8_t>(p.begin(), p.begin() + 239), 300ms));
  EXPECT_TRUE(svc_->Recent().empty());

  testing::FirmwareRequest ia32;
  ia32.arch = std::vector<uint16_t>{6};
  testing::FirmwareRequest arm;
  arm.arch = std::vector<uint16_t>{11};
  // Architecture 6 is known but has no boot file at all, while 11 would be served if its media
  // were there. That difference gives the two stages checked below.
  EXPECT_FALSE(broadcast(testing::makeDHCPRequest(ia32), 300ms));
  EXPECT_FALSE(broadcast(testing::makeDHCPRequest(arm), 300ms));
  // No polling is needed here: the 300ms spent waiting for a reply in each broadcast() has given
  // the service time to write its entry.
  auto log = svc_->Recent();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Stage, "unsupported");
  EXPECT_EQ(log[0].Arch, "UEFI IA32 (unsupported)");
  EXPECT_EQ(log[0].File, "");
  EXPECT_EQ(log[1].Stage, "media-unavailable");
  EXPECT_EQ(log[1].Arch, "UEFI ARM64");
  // For missing media the File field names the set that is lacking; for the unsupported
  // architecture there is no set to name, so it is empty.
  EXPECT_EQ(log[1].File, "arm64");
  auto d = DiagnoseRecent(log, core::Time::Now());
  EXPECT_EQ(d->State, "failed");
  EXPECT_EQ(d->Summary, "The client architecture was recognized, but its validated PXE media set is unavailable.");
  // The listener is still up after all this.
  EXPECT_TRUE(broadcast(testing::makeDHCPRequest({})));
  EXPECT_TRUE(svc_->Running());
}

// --- TFTP with real clients -------------------------------------------------------------------

TEST_F(NetBoot, TFTPRealClientsDownloadLoadersByteIdentical) {
  media();
  start();
  // argv is the full client command, out the file it writes and file the media path that the
  // result must equal.
  struct Download {
    std::vector<std::string> argv;
    std::string out, file;
  };
  auto out = [&](const char* n) { return out_.join(n); };
  // The order matters, because the log checks below use the same indexes. The first row asks for
  // no options, and the two atftp rows ask for a block size and the file size.
  const Download downloads[] = {
      {{"tftp", "-m", "binary", NetNS::kServerIP, "-c", "get", "amd64/ipxe.efi", out("hpa-ipxe.efi")},
       out("hpa-ipxe.efi"), "amd64/ipxe.efi"},
      {{"atftp", "--option", "blksize 1468", "--option", "tsize 0", "-g", "-r", "amd64/undionly.kpxe", "-l",
        out("atftp-undionly.kpxe"), NetNS::kServerIP},
       out("atftp-undionly.kpxe"), "amd64/undionly.kpxe"},
      {{"atftp", "--option", "blksize 1468", "--option", "tsize 0", "-g", "-r", "arm64/ipxe-shim.efi", "-l",
        out("atftp-arm-shim.efi"), NetNS::kServerIP},
       out("atftp-arm-shim.efi"), "arm64/ipxe-shim.efi"},
      {{"curl", "-sS", "--tftp-blksize", "1468", "-o", out("curl-shim.efi"),
        std::string("tftp://") + NetNS::kServerIP + "/amd64/ipxe-shim.efi"},
       out("curl-shim.efi"), "amd64/ipxe-shim.efi"},
      {{"curl", "-sS", "-o", out("curl-arm-ipxe.efi"), std::string("tftp://") + NetNS::kServerIP + "/arm64/ipxe.efi"},
       out("curl-arm-ipxe.efi"), "arm64/ipxe.efi"},
  };
  for (const auto& d : downloads) {
    // The clients run one after another, so their log entries cannot be interleaved.
    auto r = ns_->runClient(d.argv, 60s);
    ASSERT_TRUE(r.status.has_value()) << d.argv[0] << ": " << r.output;
    std::string got = testing::readFile(d.out);
    std::string want = mediaFile(d.file);
    EXPECT_EQ(got.size(), want.size()) << d.argv[0] << " " << d.file;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two binary files. The size
    // check above gives the number that helps in a failure.
    EXPECT_TRUE(got == want) << d.argv[0] << " " << d.file;
  }
  // A transfer's entry follows the client's last acknowledgement.
  ASSERT_TRUE(waitFor([&] { return entriesWithStage(*svc_, "tftp").size() == 5; }));
  auto done = entriesWithStage(*svc_, "tftp");
  ASSERT_EQ(done.size(), 5u);
  // TFTP carries no hardware address, so the MAC field holds the client's IP here.
  EXPECT_EQ(done[0].MAC, NetNS::kClientIP);
  EXPECT_EQ(done[0].Arch, "amd64");
  const std::string ipxeLen = std::to_string(mediaFile("amd64/ipxe.efi").size());
  EXPECT_NE(done[0].File.find("amd64/ipxe.efi -> amd64/ipxe.efi (options: none) (" + ipxeLen + " bytes, "),
            std::string::npos)
      << done[0].File;
  // 512 bytes is the block size TFTP uses when none is negotiated.
  EXPECT_NE(done[0].File.find("blksize 512)"), std::string::npos);
  // The first bracket shows the options as the client asked for them, with tsize=0 as a question.
  // The closing blksize is the value in use, so the two can differ.
  EXPECT_NE(done[1].File.find("(options: blksize=1468, tsize=0)"), std::string::npos) << done[1].File;
  EXPECT_NE(done[1].File.find("blksize 1468)"), std::string::npos) << done[1].File;
  EXPECT_EQ(done[2].Arch, "arm64");
  // The loader transfer leaves a diagnosis that waits for the script.
  auto d = DiagnoseRecent(svc_->Recent(), core::Time::Now());
  // Only the newest entry counts here, the arm64/ipxe.efi download by curl. A script was not
  // fetched yet, so the state is waiting and not complete.
  EXPECT_EQ(d->Stage, "tftp");
  EXPECT_EQ(d->State, "waiting");
  EXPECT_EQ(d->Summary,
            "The iPXE loader downloaded successfully; the next expected request is autoexec.ipxe and then HTTP "
            "boot.ipxe.");
  EXPECT_EQ(d->NextStep, "If no HTTP request follows, test TCP 8969 and check the iPXE error shown on the client.");

  // The generated start script.
  auto r = ns_->runClient({"curl", "-sS", "-o", out("autoexec.ipxe"),
                           std::string("tftp://") + NetNS::kServerIP + "/boot/x64/autoexec.ipxe"});
  // The x64 folder in the request is an alias: the script that comes back chains to the amd64
  // address.
  ASSERT_TRUE(r.status.has_value()) << r.output;
  EXPECT_EQ(testing::readFile(out("autoexec.ipxe")),
            "#!ipxe\ndhcp || exit\nchain http://10.0.0.5:8969/boot/amd64/boot.ipxe || exit\n");
  // The script is the sixth completed transfer, and the diagnosis moves on to expecting HTTP
  // because of it.
  ASSERT_TRUE(waitFor([&] { return entriesWithStage(*svc_, "tftp").size() == 6; }));
  d = DiagnoseRecent(svc_->Recent(), core::Time::Now());
  EXPECT_EQ(d->Summary, "The Corvane autoexec script downloaded; iPXE should now contact the HTTP boot service.");
}

// --- TFTP with a scripted client on a hand-moved clock -------------------------------------

class TFTPScripted : public NetBoot {
 protected:
  void SetUp() override {
    NetBoot::SetUp();
    if (IsSkipped()) return;
    media();
    // With clock_ handed in, acknowledgement waits and limits pass when a test advances it.
    // However slow the machine is, a transfer does not time out by itself.
    start(Config{}, clock_);
  }
  // Port 0 lets the system choose, so each client has a port of its own and transfers cannot mix
  // their datagrams.
  Socket client() { return ns_->clientUDP(NetNS::kClientIP, 0); }
  // Sends the request to port 69 and does not wait. The answer comes from a port made for that
  // transfer, so later packets must go to the sender of the first reply.
  void rrq(const Socket& s, const std::string& name, const std::string& mode = "octet",
           const std::vector<std::pair<std::string, std::string>>& opts = {}) {
    ASSERT_TRUE(sendTo(s.fd(), UDPAddr{kServer, 69}, makeRRQ(name, mode, opts)).has_value());
  }
  // The server's next datagram, waiting in real time.
  std::optional<testing::Datagram> next(const Socket& s, std::chrono::milliseconds wait = 10s) {
    return receive(s.fd(), wait);
  }
  // The server's next datagram, moving the clock by one acknowledgement wait at a
  // time until it comes (a step too many only makes the next send come sooner).
  std::optional<testing::Datagram> nextAfterAckWaits(const Socket& s) {
    for (int i = 0; i < 20; ++i) {
      // Three seconds is one acknowledgement wait. The real 500ms that follow let the server
      // thread wake up and send; without that pause the clock could run through several waits
      // unseen.
      clock_->Advance(3s);
      if (auto d = next(s, 500ms)) return d;
    }
    return std::nullopt;
  }
  // Moves the clock in steps until `pred` holds.
  bool elapseUntil(const std::function<bool()>& pred, Clock::Duration step = 3s) {
    for (int i = 0; i < 100; ++i) {
      // The condition is tried in real time before each step, so the server can react to the last
      // step and arm its next wait. A hundred steps of 3s allow 300 seconds on the service's
      // clock.
      if (waitFor(pred, 100ms)) return true;
      clock_->Advance(step);
    }
    // The last Advance has not been checked inside the loop, so the condition gets one more look.
    return pred();
  }

  // Created with the fixture object, so it exists before SetUp hands it to the service, and each
  // test begins with a fresh clock.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(TFTPScripted, RefusedNameAndNetascii) {
  Socket c = client();
  // wimboot belongs to the boot files that go over HTTP, so TFTP refuses it although the file is
  // in the media set.
  rrq(c, "amd64/wimboot");
  auto err = next(c);
  ASSERT_TRUE(err);
  // Even a refusal comes from a fresh port and not from 69, as TFTP expects of a server's answer.
  EXPECT_NE(err->from.port, 69);
  EXPECT_EQ(err->data, tftpErrorPacket(1, "file not served"));
  // Read without polling, so the test counts on the entry being written before the ERROR goes out.
  auto rejected = entriesWithStage(*svc_, "tftp-rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].Arch, "?");
  EXPECT_EQ(rejected[0].File, "amd64/wimboot");

  // The name is one that would be served. What fails is the mode: netascii gets no ERROR packet,
  // only a log entry with the raw fields.
  rrq(c, "AMD64\\IPXE-SHIM.EFI", "netascii");
  EXPECT_FALSE(next(c, 300ms));
  ASSERT_TRUE(waitFor([&] { return !entriesWithStage(*svc_, "tftp-unparsed").empty(); }));
  EXPECT_EQ(entriesWithStage(*svc_, "tftp-unparsed")[0].File, "opcode=1 fields=[AMD64\\IPXE-SHIM.EFI netascii]");
  auto d = DiagnoseRecent(svc_->Recent(), clock_->WallNow());
  EXPECT_EQ(d->Summary, "A packet reached UDP 69 but was not a valid octet-mode TFTP read request.");

  // The same request in octet mode is served from the amd64 folder.
  rrq(c, "AMD64\\IPXE-SHIM.EFI", "OCTET");
  auto data = next(c);
  ASSERT_TRUE(data);
  // The low byte of the opcode is enough, since TFTP opcodes fit in one byte. Backslash, capitals
  // and an upper-case mode are all accepted, and the log shows the normalised name.
  EXPECT_EQ(data->data[1], kTFTPData);
  EXPECT_NE(entriesWithStage(*svc_, "tftp-rrq").back().File.find("-> amd64/ipxe-shim.efi (options: none)"),
            std::string::npos);
}

// The client answers nothing at all, which pins both the number of sends and the way the transfer
// ends.
TEST_F(TFTPScripted, SilentClientGetsFiveSendsThenTheTimeout) {
  Socket c = client();
  rrq(c, "amd64/ipxe.efi");
  const size_t len = mediaFile("amd64/ipxe.efi").size();
  std::vector<uint8_t> first;
  for (int send = 1; send <= 5; ++send) {
    // The first block comes without any clock movement. The four repeats need an acknowledgement
    // wait to expire first.
    auto d = send == 1 ? next(c) : nextAfterAckWaits(c);
    ASSERT_TRUE(d) << "send " << send;
    // Four bytes of header, two for the opcode and two for the block number, then a full 512-byte
    // block.
    EXPECT_EQ(d->data.size(), 4u + 512u);
    EXPECT_EQ(d->data[3], 1);  // always block 1
    if (send == 1) first = d->data;
    // A repeat must be the same datagram byte for byte. The third byte of the header is covered by
    // this comparison as well.
    EXPECT_EQ(d->data, first);
  }
  // After the fifth send one more wait has to run out before the server gives up.
  ASSERT_TRUE(elapseUntil([&] { return !entriesWithStage(*svc_, "tftp-failed").empty(); }));
  EXPECT_FALSE(next(c, 200ms));  // no sixth send, no ERROR
  // Progress counts acknowledged bytes: block 1 went out five times, yet the entry says 0 bytes
  // sent.
  EXPECT_EQ(entriesWithStage(*svc_, "tftp-failed")[0].File,
            "amd64/ipxe.efi -> amd64/ipxe.efi (options: none): block 1: TFTP acknowledgement timeout for block 1 "
            "after 5 attempts (sent 0 of " +
                std::to_string(len) + " bytes; blksize 512)");
  auto d = DiagnoseRecent(svc_->Recent(), clock_->WallNow());
  EXPECT_EQ(d->State, "failed");
  EXPECT_EQ(d->Summary, "The TFTP transfer started but option negotiation or a block acknowledgement failed.");
}

TEST_F(TFTPScripted, WholeTransferLimitOfTwoMinutes) {
  Socket c = client();
  rrq(c, "amd64/ipxe.efi");
  auto d = next(c);
  ASSERT_TRUE(d);
  // Acknowledge block 1 only after the limit has passed: block 2 is never sent.
  std::this_thread::sleep_for(100ms);
  // One second past the limit of 120. This also exceeds a single acknowledgement wait, but the
  // failure must name the deadline for the whole transfer.
  clock_->Advance(121s);
  // A late acknowledgement still counts for its block, so the entry reports 512 bytes sent and
  // names block 2, the one the deadline kept back. It goes to the transfer's port, d->from.
  ASSERT_TRUE(sendTo(c.fd(), d->from, makeAck(1)).has_value());
  ASSERT_TRUE(waitFor([&] { return !entriesWithStage(*svc_, "tftp-failed").empty(); }));
  EXPECT_NE(entriesWithStage(*svc_, "tftp-failed")[0].File.find(
                ": block 2: TFTP acknowledgement timeout for block 2: transfer deadline expired (sent 512 of "),
            std::string::npos)
      << entriesWithStage(*svc_, "tftp-failed")[0].File;
  EXPECT_FALSE(next(c, 200ms));
}

TEST_F(TFTPScripted, ClientErrorProbeAndDuplicateAck) {
  Socket c = client();
  rrq(c, "amd64/ipxe.efi");
  auto d1 = next(c);
  ASSERT_TRUE(d1);
  // An ERROR packet by hand: opcode 5, error code 0, the message and its closing zero. The log
  // repeats both the code and the text.
  std::vector<uint8_t> abort = {0, 5, 0, 0, 'a', 'b', 'o', 'r', 't', 'e', 'd', 0};
  ASSERT_TRUE(sendTo(c.fd(), d1->from, abort).has_value());
  ASSERT_TRUE(waitFor([&] { return !entriesWithStage(*svc_, "tftp-failed").empty(); }));
  EXPECT_NE(entriesWithStage(*svc_, "tftp-failed")[0].File.find(": block 1: client TFTP error 0: aborted (sent 0 of "),
            std::string::npos);

  // A size-only probe that is never acknowledged.
  Socket p = client();
  // A tsize of 0 asks for the file's size. The OACK brings the real length, and since no block
  // size was asked for, none is listed.
  rrq(p, "amd64/ipxe.efi", "octet", {{"tsize", "0"}});
  auto oack = next(p);
  ASSERT_TRUE(oack);
  const std::string len = std::to_string(mediaFile("amd64/ipxe.efi").size());
  EXPECT_EQ(oack->data, tftpOAckPacket({{"tsize", len}}));
  // When the client stays silent after such a question, the end counts as a probe and not as a
  // failed transfer, because many loaders ask for the size first and download afterwards.
  ASSERT_TRUE(elapseUntil([&] { return !entriesWithStage(*svc_, "tftp-probe").empty(); }));
  EXPECT_EQ(entriesWithStage(*svc_, "tftp-probe")[0].File,
            "amd64/ipxe.efi -> amd64/ipxe.efi (options: tsize=0): size probe abandoned by client (negotiated: tsize=" +
                len + ")");
  EXPECT_EQ(DiagnoseRecent(svc_->Recent(), clock_->WallNow())->State, "active");

  // The generated script in 8-byte blocks, with a duplicate acknowledgement.
  Socket s = client();
  rrq(s, "boot/x64/autoexec.ipxe", "octet", {{"blksize", "4"}});
  auto o = next(s);
  ASSERT_TRUE(o);
  // The smallest block size TFTP allows is 8, so a request for 4 is answered with 8 and the client
  // has to use the answered value.
  EXPECT_EQ(o->data, tftpOAckPacket({{"blksize", "8"}}));
  // Acknowledging block 0 accepts the OACK, and block 1 follows from it.
  ASSERT_TRUE(sendTo(s.fd(), o->from, makeAck(0)).has_value());
  std::string content;
  uint16_t expect = 1;
  bool duplicated = false;
  for (;;) {
    auto d = next(s);
    ASSERT_TRUE(d);
    // The block number is in network byte order, high byte first.
    uint16_t block = static_cast<uint16_t>((d->data[2] << 8) | d->data[3]);
    ASSERT_EQ(block, expect);
    // Done once, at the first arrival of block 2. Since expect is not raised and the content is
    // not appended, the repeated block 2 is checked and stored like a first one.
    if (block == 2 && !duplicated) {
      duplicated = true;
      ASSERT_TRUE(sendTo(s.fd(), d->from, makeAck(1)).has_value());  // the previous block again
      continue;                                                      // block 2 is sent again
    }
    content.append(d->data.begin() + 4, d->data.end());
    ASSERT_TRUE(sendTo(s.fd(), d->from, makeAck(block)).has_value());
    // A block shorter than 8 bytes of data marks the end. It is acknowledged before the loop is
    // left, because the server completes its entry on that acknowledgement.
    if (d->data.size() < 4 + 8) break;
    ++expect;
  }
  const std::string script = "#!ipxe\ndhcp || exit\nchain http://10.0.0.5:8969/boot/amd64/boot.ipxe || exit\n";
  EXPECT_EQ(content, script);
  ASSERT_TRUE(waitFor([&] { return entriesWithStage(*svc_, "tftp").size() == 1; }));
  // The script has 76 bytes, so 76 / 8 + 1 gives 10 blocks: nine full ones and a last one of 4
  // bytes. The formula also holds for an exact multiple of 8, where TFTP ends with an empty block.
  EXPECT_EQ(entriesWithStage(*svc_, "tftp")[0].File,
            fmt::format("boot/x64/autoexec.ipxe -> amd64/autoexec.ipxe (options: blksize=4) ({} bytes, {} blocks, "
                        "blksize 8)",
                        script.size(), script.size() / 8 + 1));
}

TEST_F(TFTPScripted, ThirtyThreeTransfersAndAStopInTheMiddle) {
  core::log::Capture cap;
  // The sockets stay open in this vector, so the clients are silent but present and their
  // transfers keep their slots.
  std::vector<Socket> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(client());
    rrq(clients.back(), "amd64/undionly.kpxe");
  }
  std::vector<UDPAddr> transfers;
  for (auto& c : clients) {
    auto d = next(c);
    // A first block lost on a loaded machine comes again after an acknowledgement
    // wait; a few waits stay well inside the five sends every transfer has.
    for (int i = 0; i < 3 && !d; ++i) {
      clock_->Advance(3s);
      d = next(c, 2s);
    }
    ASSERT_TRUE(d);
    // Keeps the server's port for each transfer, which is needed to abort one of them later.
    transfers.push_back(d->from);
  }
  Socket extra = client();
  rrq(extra, "amd64/undionly.kpxe");
  auto busy = next(extra);
  ASSERT_TRUE(busy);
  // The 33rd request is refused at once with error code 0 and is not queued, so a client has to
  // ask again.
  EXPECT_EQ(busy->data, tftpErrorPacket(0, "server busy"));
  auto b = entriesWithStage(*svc_, "tftp-busy");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].File, "amd64/undionly.kpxe");
  // The limit of 32 is part of the diagnosis text, so changing it means changing this wording too.
  EXPECT_EQ(DiagnoseRecent(svc_->Recent(), clock_->WallNow())->Summary,
            "The Kelm reached its 32-transfer TFTP admission limit.");

  // One transfer ends; the next request is accepted.
  std::vector<uint8_t> abort = {0, 5, 0, 0, 'x', 0};
  ASSERT_TRUE(sendTo(clients[0].fd(), transfers[0], abort).has_value());
  // Until the aborted transfer has let its slot go, requests are refused as busy.
  bool accepted = waitFor(
      [&] {
        // The request is sent anew on each try, because a refused one is gone. The wait ends at
        // the first DATA packet.
        rrq(extra, "amd64/undionly.kpxe");
        auto d = next(extra, 500ms);
        return d && d->data[1] == kTFTPData;
      },
      60s);
  EXPECT_TRUE(accepted);

  // A stop ends every transfer in flight with a failure entry and returns after them.
  svc_->Stop();
  // Stop must have waited for the transfer threads before it returned, so the count is zero right
  // away and needs no polling.
  EXPECT_EQ(svc_->state().runWG.count(), 0);
  size_t closed = 0;
  for (const auto& l : cap.lines()) {
    if (l.find("pxe: tftp-failed request from") != std::string::npos &&
        l.find("use of closed network connection") != std::string::npos) {
      ++closed;
    }
  }
  // The 31 untouched transfers plus the one that took the freed slot. The aborted one failed with
  // the client's error and so has different text.
  EXPECT_EQ(closed, 32u);
}

TEST_F(TFTPScripted, ShimTimeoutAndTheBareSecondStage) {
  // A complete download in blocks of 1468 bytes, from a new port for each call. A refusal comes
  // back as the text "error" and does not fail the test, since some calls expect it.
  auto fetch = [&](const std::string& name) {
    Socket s = client();
    rrq(s, name, "octet", {{"blksize", "1468"}});
    auto o = next(s);
    // The block size option makes the server open with an OACK, so a missing packet or an ERROR at
    // this point means that the file was not granted.
    if (!o || o->data[1] == kTFTPError) return std::string("error");
    sendTo(s.fd(), o->from, makeAck(0));
    std::string content;
    for (;;) {
      auto d = next(s);
      if (!d || d->data[1] != kTFTPData) return std::string("error");
      content.append(d->data.begin() + 4, d->data.end());
      // Opcode 4 with the two block number bytes copied from the DATA packet, so no conversion is
      // needed.
      sendTo(s.fd(), d->from, std::vector<uint8_t>{0, 4, d->data[2], d->data[3]});
      if (d->data.size() < 4 + 1468) break;
    }
    return content;
  };
  // Without a hint the bare name is refused (the amd64 set is structured).
  EXPECT_EQ(fetch("ipxe.efi"), "error");
  // A completed shim download leaves a hint for this client and starts the wait for its second
  // stage. The port differs in the next fetch, so the hint cannot depend on it.
  EXPECT_EQ(fetch("amd64/ipxe-shim.efi"), mediaFile("amd64/ipxe-shim.efi"));
  ASSERT_TRUE(waitFor([&] { return entriesWithStage(*svc_, "tftp").size() == 1; }));
  // No second-stage request follows, so moving the clock in 5s steps must bring one shim-timeout
  // entry.
  ASSERT_TRUE(elapseUntil([&] { return entriesWithStage(*svc_, "shim-timeout").size() == 1; }, 5s));
  auto d = DiagnoseRecent(svc_->Recent(), clock_->WallNow());
  EXPECT_EQ(d->State, "failed");
  EXPECT_EQ(d->Summary, "The signed shim completed, but its ipxe.efi request did not return to Corvane.");

  // Now the shim asks for its second stage by bare name: served from the hinted set.
  EXPECT_EQ(fetch("amd64/ipxe-shim.efi"), mediaFile("amd64/ipxe-shim.efi"));
  // The bare name carries no folder. The hint from the shim download just before supplies amd64,
  // and the request also ends the wait for the second stage.
  EXPECT_EQ(fetch("ipxe.efi"), mediaFile("amd64/ipxe.efi"));
  clock_->Advance(25s);
  // Real time for a timer that was left armed to fire. The count must still be the 1 from the
  // first shim download.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(entriesWithStage(*svc_, "shim-timeout").size(), 1u);
  // After five minutes the hint is gone.
  clock_->Advance(301s);
  EXPECT_EQ(fetch("ipxe.efi"), "error");
}

// --- Boot HTTP --------------------------------------------------------------------------------

class HTTPBoot : public NetBoot {
 protected:
  void SetUp() override {
    NetBoot::SetUp();
    if (IsSkipped()) return;
    // The service is not started here, because the tests choose their own port and boot mode.
    media();
  }
  struct Reply {
    int code = 0;
    std::string body, headers;
  };
  // Runs curl on the client side and returns status, body and headers. Extra arguments go before
  // the address, for example -I for a HEAD request or -r for a byte range.
  Reply http(const std::string& path, std::vector<std::string> extra = {}, int port = 8969) {
    static int n = 0;
    // Remembers the log length before the request, so that last() can tell when an entry for it
    // has been added.
    logged_ = svc_->Recent().size();
    std::string body = out_.join("body" + std::to_string(++n)), head = out_.join("head" + std::to_string(n));
    // Body and headers go to files of their own, which leaves the status code from -w as the start
    // of the captured output. The counter keeps the files of different requests apart.
    std::vector<std::string> argv = {"curl", "-sS", "-o", body, "-D", head, "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(fmt::format("http://{}:{}{}", NetNS::kServerIP, port, path));
    auto r = ns_->runClient(argv, 60s);
    Reply out;
    // atoi stops at the first character that is not a digit and gives 0 if there is no number,
    // which matches no expected status.
    out.code = std::atoi(r.output.c_str());
    out.body = testing::readFile(body);
    // Header names are case-insensitive, so everything is lowered and the tests search for
    // lower-case text. Values are lowered too.
    out.headers = core::ToLower(testing::readFile(head));
    return out;
  }
  // What a boot script does, from its lines: iPXE reads it; Esc within five
  // seconds leaves for the local disk, otherwise the boot goes on at the label;
  // wimboot from this server's set of `arch` gets the set's boot manager under the
  // loader name the firmware expects, the boot SDI, the BCD and the WinPE WIM.
  void expectBootScript(const std::string& body, const std::string& arch, const std::string& loader, int port) {
    // Split into words and not compared as one text, so spacing and the wording of the prompt may
    // change while the commands must stay.
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(body);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words;
      std::istringstream ws(line);
      for (std::string w; ws >> w;) words.push_back(w);
      lines.push_back(std::move(words));
    }
    ASSERT_GE(lines.size(), 3u) << body;
    EXPECT_EQ(lines.front(), std::vector<std::string>{"#!ipxe"});
    const auto& menu = lines[1];
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu.front(), "prompt");
    // Gives the word after a flag, or an empty string if the flag is missing or stands last, so
    // the comparison fails cleanly.
    auto after = [&](const std::string& flag) {
      auto it = std::find(menu.begin(), menu.end(), flag);
      return it == menu.end() || it + 1 == menu.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after("--key"), "0x1b");      // Esc
    EXPECT_EQ(after("--timeout"), "5000");  // milliseconds
    // Guards the iterator arithmetic below: stepping back five words from the end of a shorter
    // line would be undefined.
    ASSERT_GE(menu.size(), 5u);
    // A key press makes prompt succeed and leads to exit. When the time runs out it fails, and the
    // part after || jumps to the label and boots.
    EXPECT_EQ(std::vector<std::string>(menu.end() - 5, menu.end()),
              (std::vector<std::string>{"&&", "exit", "||", "goto", "corvane"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), std::vector<std::string>{":corvane"}), lines.end());
    EXPECT_EQ(lines.back(), (std::vector<std::string>{"boot", "||", "exit"}));

    const std::string base = fmt::format("http://{}:{}/boot/{}/", NetNS::kServerIP, port, arch);
    std::string kernel;
    std::map<std::string, std::string> initrds;  // name given to WinPE -> served file
    for (const auto& l : lines) {
      if (l.size() >= 2 && l[0] == "kernel") kernel = l[1];
      if (l.size() == 3 && l[0] == "initrd") initrds[l[2]] = l[1];
    }
    EXPECT_EQ(kernel, base + "wimboot");
    // The whole map is compared, so a missing file, an additional one or a wrong name all fail.
    // The loader name depends on the architecture, while the served file is bootmgfw.efi for both.
    EXPECT_EQ(initrds, (std::map<std::string, std::string>{{loader, base + "bootmgfw.efi"},
                                                           {"boot.sdi", base + "boot.sdi"},
                                                           {"BCD", base + "BCD"},
                                                           {"boot.wim", base + "boot.wim"}}));
  }
  // Every file a boot script names is served from its media set.
  void expectScriptFilesServed(const std::string& body, const std::string& arch, int port) {
    const std::string host = fmt::format("http://{}:{}", NetNS::kServerIP, port);
    std::istringstream in(body);
    int files = 0;
    for (std::string word; in >> word;) {
      // Picks the addresses of this server out of the words; commands, flags and file names given
      // to WinPE are passed over.
      if (!word.starts_with(host + "/boot/")) continue;
      std::string name = word.substr(word.rfind('/') + 1);
      auto r = http(word.substr(host.size()), {}, port);
      EXPECT_EQ(r.code, 200) << word;
      EXPECT_TRUE(r.body == mediaFile(arch + "/" + name)) << word;
      ++files;
    }
    // wimboot and the four initrd files. Without this count, a script with no matching address
    // would pass the loop unchecked.
    EXPECT_EQ(files, 5);
  }
  // The entry of the latest request: the handler writes it as it returns, which may
  // be just after the client has its answer.
  protocol::PXERequestLogEntry last() {
    // The result of the wait is ignored on purpose: after 30 seconds the newest existing entry is
    // returned, and the caller's comparison reports the difference.
    waitFor([&] { return svc_->Recent().size() > logged_; }, 30s);
    auto r = svc_->Recent();
    return r.empty() ? protocol::PXERequestLogEntry{} : r.back();
  }
  size_t logged_ = 0;
};

TEST_F(HTTPBoot, HealthAndScriptsForBothArchitecturesAndModes) {
  for (const char* mode : {"secure", "direct"}) {
    int port = std::string(mode) == "secure" ? 8969 : 18969;
    // Port 0 asks for the default, 8969. The direct run uses 18969, which shows that the scripts
    // and the health answer follow the configured port.
    start(Config{.HTTPPort = std::string(mode) == "secure" ? 0 : port, .BootMode = mode});
    auto h = http("/healthz", {}, port);
    EXPECT_EQ(h.code, 200);
    EXPECT_NE(h.headers.find("content-type: application/json"), std::string::npos);
    EXPECT_NE(h.headers.find("cache-control: no-store"), std::string::npos);
    // The whole body is compared, so the key order and the closing newline are fixed too. Doubled
    // braces stand for single ones in a fmt string.
    EXPECT_EQ(h.body, fmt::format("{{\"product\":\"Corvane PXE\",\"ready\":true,\"bind_ip\":\"10.0.0.5\",\"http_port\":{0},"
                                  "\"boot_mode\":\"{1}\",\"architectures\":{{\"amd64\":true,\"arm64\":true}},"
                                  "\"boot_scripts\":{{\"amd64\":\"http://10.0.0.5:{0}/boot/amd64/boot.ipxe\","
                                  "\"arm64\":\"http://10.0.0.5:{0}/boot/arm64/boot.ipxe\"}}}}\n",
                                  port, mode));
    EXPECT_TRUE(svc_->Recent().empty());  // health writes no entry
    struct Script {
      // The last two rows cover leniency in paths: ARM64 in capitals means arm64, and a path
      // without an architecture means amd64.
      std::string path, arch, loader;
    } const paths[] = {
        {"/boot/amd64/boot.ipxe", "amd64", "bootx64.efi"},
        {"/boot/arm64/boot.ipxe", "arm64", "bootaa64.efi"},
        {"/boot/ARM64/boot.ipxe", "arm64", "bootaa64.efi"},
        {"/boot/boot.ipxe", "amd64", "bootx64.efi"},
    };
    std::map<std::string, std::string> scripts;  // by architecture
    for (const auto& p : paths) {
      auto r = http(p.path, {}, port);
      EXPECT_EQ(r.code, 200) << p.path;
      expectBootScript(r.body, p.arch, p.loader, port);
      // The first request for an architecture fills the map; the capital and the short path come
      // later and must return the identical script.
      if (scripts.contains(p.arch)) {
        EXPECT_EQ(r.body, scripts[p.arch]) << p.path;  // one script per set
      }
      scripts[p.arch] = r.body;
      EXPECT_NE(r.headers.find("content-type: text/plain"), std::string::npos) << r.headers;
      EXPECT_NE(r.headers.find(fmt::format("content-length: {}", r.body.size())), std::string::npos) << r.headers;
      auto e = last();
      EXPECT_EQ(e.Stage, "http");
      EXPECT_EQ(e.MAC, NetNS::kClientIP);
      EXPECT_EQ(e.File, fmt::format("boot.ipxe (status 200, {} bytes)", r.body.size()));
    }
    // The last path in the table has no architecture of its own, so the entry shows the one that
    // was chosen for it.
    EXPECT_EQ(last().Arch, "amd64");
    auto d = DiagnoseRecent(svc_->Recent(), core::Time::Now());
    EXPECT_EQ(d->State, "waiting");
    EXPECT_EQ(d->Summary,
              "The Corvane boot menu reached iPXE. WinPE starts automatically after the five-second escape window.");
    // HEAD: the headers and no body, logged as a probe.
    auto head = http("/boot/amd64/boot.ipxe", {"-I"}, port);
    EXPECT_EQ(head.code, 200);
    EXPECT_NE(head.headers.find(fmt::format("content-length: {}", scripts["amd64"].size())), std::string::npos);
    EXPECT_EQ(last().Stage, "http-probe");
    // Runs after the log checks, because it adds five downloads to the log for each architecture.
    for (const auto& [arch, body] : scripts) expectScriptFilesServed(body, arch, port);
    svc_->Stop();
  }
}

TEST_F(HTTPBoot, BootWimRangesAndWholeFileWithDiagnosis) {
  start();
  const std::string wim = mediaFile("amd64/boot.wim");
  // The file has to be larger than the range, or the request below would cover all of it and show
  // nothing about partial delivery.
  ASSERT_GT(wim.size(), 1048576u);
  // Both ends of a byte range are included, so 0-1048575 is 1048576 bytes, exactly 1 MiB.
  auto part = http("/boot/amd64/boot.wim", {"-r", "0-1048575"});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body.size(), 1048576u);
  EXPECT_TRUE(part.body == wim.substr(0, 1048576));
  EXPECT_NE(part.headers.find(fmt::format("content-range: bytes 0-1048575/{}", wim.size())), std::string::npos);
  auto e = last();
  EXPECT_EQ(e.Stage, "http");
  EXPECT_EQ(e.Arch, "amd64");
  EXPECT_EQ(e.File, "boot.wim (status 206, 1048576 bytes)");
  auto d = DiagnoseRecent(svc_->Recent(), core::Time::Now());
  // A delivered range is progress and not the end: the diagnosis stays active until a whole
  // boot.wim has gone out.
  EXPECT_EQ(d->State, "active");
  EXPECT_EQ(d->Summary,
            "The requested WinPE WIM byte range was delivered successfully; iPXE may request additional ranges.");
  // A HEAD probe afterwards does not change the verdict.
  http("/boot/amd64/boot.wim", {"-I"});
  EXPECT_EQ(last().Stage, "http-probe");
  EXPECT_EQ(DiagnoseRecent(svc_->Recent(), core::Time::Now())->State, "active");

  auto whole = http("/boot/arm64/boot.wim");
  EXPECT_EQ(whole.code, 200);
  EXPECT_TRUE(whole.body == mediaFile("arm64/boot.wim"));
  // Uses the length of the amd64 file, so this check relies on the test media having boot.wim
  // files of equal size in both sets.
  EXPECT_EQ(last().File, fmt::format("boot.wim (status 200, {} bytes)", wim.size()));
  EXPECT_EQ(last().Arch, "arm64");
  d = DiagnoseRecent(svc_->Recent(), core::Time::Now());
  EXPECT_EQ(d->State, "complete");
  // The other boot files by their exact names.
  for (const char* f : {"wimboot", "bootmgfw.efi", "boot.sdi", "BCD"}) {
    auto r = http(std::string("/boot/amd64/") + f);
    EXPECT_EQ(r.code, 200) << f;
    EXPECT_TRUE(r.body == mediaFile(std::string("amd64/") + f)) << f;
  }
  // Without an architecture in the path the file comes from the amd64 set, as with the short
  // script path.
  EXPECT_EQ(http("/boot/wimboot").body, mediaFile("amd64/wimboot"));
  EXPECT_EQ(last().File, fmt::format("wimboot (status 200, {} bytes)", mediaFile("amd64/wimboot").size()));
  EXPECT_EQ(DiagnoseRecent(svc_->Recent(), core::Time::Now())->Summary,
            "An Corvane WinPE boot asset downloaded successfully.");
}

TEST_F(HTTPBoot, RefusalsMethodsAndReadiness) {
  start();
  size_t before = svc_->Recent().size();
  auto post = http("/boot/boot.ipxe", {"-X", "POST"});
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(http("/boot/amd64/boot.wim", {"-X", "PUT"}).code, 405);
  // Methods other than GET and HEAD are turned away before logging, so they cannot influence the
  // diagnosis.
  EXPECT_EQ(svc_->Recent().size(), before);  // no entry for either
  auto other = http("/index.html");
  EXPECT_EQ(other.code, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  struct Case {
    std::string path, arch, file;
  };
  // In turn: wrong case, a file that is not for this architecture, a folder alias that HTTP does
  // not know, a name outside the boot files, and an encoded slash. The unknown x64 folder leaves
  // Arch empty.
  const Case refused[] = {
      {"/boot/amd64/bcd", "amd64", "bcd"},
      {"/boot/arm64/undionly.kpxe", "arm64", "undionly.kpxe"},
      {"/boot/x64/wimboot", "", "wimboot"},
      {"/boot/amd64/asset-manifest.json", "amd64", "asset-manifest.json"},
      {"/boot/amd64/..%2fBCD", "amd64", "../BCD"},
  };
  for (const auto& c : refused) {
    auto r = http(c.path);
    EXPECT_EQ(r.code, 404) << c.path;
    auto e = last();
    EXPECT_EQ(e.Stage, "http-failed") << c.path;
    EXPECT_EQ(e.Arch, c.arch) << c.path;
    // Only the start is compared, because the number of bytes in the error answer is not of
    // interest here.
    EXPECT_EQ(e.File.rfind(c.file + " (status 404, ", 0), 0u) << e.File;
  }
  EXPECT_EQ(DiagnoseRecent(svc_->Recent(), core::Time::Now())->Summary,
            "iPXE reached the Kelm HTTP service, but a boot asset did not transfer successfully.");
  // A set that stops being ready gets no script.
  testing::writeFile(media_.join("arm64/BCD"), "");
  // An empty BCD makes the set not ready. The running service notices without a restart, so
  // readiness has to be judged anew after a file has changed.
  EXPECT_EQ(http("/boot/arm64/boot.ipxe").code, 404);
  EXPECT_EQ(last().Stage, "http-failed");
  // boot.wim itself is unchanged, yet it is refused too: a set is served as a whole or not at all.
  EXPECT_EQ(http("/boot/arm64/boot.wim").code, 404);
  // With no set ready health answers 503 and names no scripts.
  testing::writeFile(media_.join("amd64/BCD"), "");
  auto h = http("/healthz");
  EXPECT_EQ(h.code, 503);
  // Both architectures stay listed with false, and the boot_scripts key is left out altogether
  // instead of being empty.
  EXPECT_EQ(h.body, "{\"product\":\"Corvane PXE\",\"ready\":false,\"bind_ip\":\"10.0.0.5\",\"http_port\":8969,"
                    "\"boot_mode\":\"secure\",\"architectures\":{\"amd64\":false,\"arm64\":false}}\n");
  EXPECT_EQ(http("/boot/boot.ipxe").code, 404);
}

TEST_F(HTTPBoot, ClosedGateAnswers503) {
  start();
  // Closes the gate for requests while the listener still accepts connections, the state a client
  // can meet in the middle of a stop.
  svc_->state().httpRun->stop();
  size_t before = svc_->Recent().size();
  auto r = http("/boot/amd64/boot.ipxe");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body, "PXE listener is stopping\n");
  // The refusal comes before the boot handlers, so a request during a stop leaves no http-failed
  // entry behind.
  EXPECT_EQ(svc_->Recent().size(), before);
  // A full stop must still work after the gate has already been closed once.
  svc_->Stop();
  EXPECT_FALSE(svc_->Running());
}

}  // namespace
}  // namespace corvane::pxe
