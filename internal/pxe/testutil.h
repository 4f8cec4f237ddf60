#pragma once
// Test helpers of the network boot service: media sets built from real loaders,
// network namespaces with a veth pair, scripted DHCP and TFTP clients.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/process.h"
#include "internal/pxe/media_internal.h"
#include "internal/pxe/packets.h"
#include "internal/pxe/service_state.h"
#include "tests/support/support.h"

namespace corvane::pxe::testing {

// A temporary folder removed with everything in it.
using TempDir = testsupport::TempDir;

void writeFile(const std::string& path, std::string_view data);
std::string readFile(const std::string& path);
std::string sha256Hex(std::string_view data);
// A minimal PE image with the given machine number and some body bytes.
std::string peStub(uint16_t machine, std::string_view body = "corvane test image");

// A media set written to disk, with the pin table that makes it verified.
struct BuiltMedia {
  PinTable pins;
};

struct MediaOptions {
  bool amd64 = true;
  bool arm64 = false;
  bool legacyAMD64 = false;  // flat layout instead of the amd64 folder
};

// Builds the sets: real iPXE loaders from Debian's ipxe package for amd64,
// synthesized arm64 PE stubs, a small boot.wim made by wimlib-imagex, and the two
// manifests that match them. Returns the pins that make the structured sets ready.
BuiltMedia buildMedia(const std::string& root, const MediaOptions& opts);
// Rewrites a set's build manifest to match its current boot.wim and bootmgfw.efi.
void writeBuildManifest(const std::string& dir, std::string_view arch);
void writeAssetManifest(const std::string& dir, std::string_view arch, const PinTable& pins);

// Two network namespaces joined by a veth pair: the server side 10.0.0.5/24 (the
// calling thread enters it while the object lives) and the client side 10.0.0.7/24.
class NetNS {
 public:
  // Nullopt with the reason in `why` when namespaces cannot be made here.
  static std::unique_ptr<NetNS> Create(std::string& why);
  ~NetNS();

  static constexpr const char* kServerIP = "10.0.0.5";
  static constexpr const char* kClientIP = "10.0.0.7";

  const std::string& serverNS() const { return server_; }
  const std::string& clientNS() const { return client_; }
  const std::string& serverIface() const { return serverIf_; }
  // Runs a program in the client namespace.
  platform::RunResult runClient(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Runs a program in the server namespace.
  platform::RunResult runServer(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // A UDP socket created in the client namespace, bound to ip:port.
  Socket clientUDP(const std::string& ip, uint16_t port, bool broadcast = false);
  // Adds another address to the server side.
  void addServerAddress(const std::string& cidr);

 private:
  NetNS() = default;
  std::unique_ptr<testsupport::NetnsPair> pair_;  // removed last
  std::string server_, client_, serverIf_, clientIf_;
  int origNS_ = -1;
  int clientNSFd_ = -1;
  bool entered_ = false;
};

// Receives one datagram within `timeout` (real time); nullopt on time-out.
struct Datagram {
  std::vector<uint8_t> data;
  UDPAddr from;
};
std::optional<Datagram> receive(int fd, std::chrono::milliseconds timeout);

// A DHCP request as a PXE firmware sends it.
struct FirmwareRequest {
  uint8_t messageType = 1;
  uint32_t xid = 0x11223344;
  std::vector<uint8_t> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::string vendorClass = "PXEClient:Arch:00007:UNDI:003000";
  std::optional<std::vector<uint16_t>> arch = std::vector<uint16_t>{7};
  std::optional<std::string> userClass;
  std::optional<std::vector<uint8_t>> clientNetIf = std::vector<uint8_t>{1, 3, 0};
  std::optional<std::vector<uint8_t>> machineID = std::vector<uint8_t>(17, 0);
  std::optional<std::vector<uint8_t>> relayInfo;
  IPv4 ciaddr{};
  IPv4 giaddr{};
  uint16_t flags = 0x8000;
};
std::vector<uint8_t> makeDHCPRequest(const FirmwareRequest& fw);

// The options of a DHCP reply by code, in order of appearance.
struct ParsedReply {
  std::vector<uint8_t> raw;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> options;
  std::string file;  // the file field up to its first zero
  const std::vector<uint8_t>* option(uint8_t code) const;
  std::string optionText(uint8_t code) const;
};
ParsedReply parseReply(const std::vector<uint8_t>& raw);

// TFTP client pieces.
std::vector<uint8_t> makeRRQ(const std::string& name, const std::string& mode,
                             const std::vector<std::pair<std::string, std::string>>& options = {});
std::vector<uint8_t> makeAck(uint16_t block);

// Waits until `pred` holds (real time); false on time-out.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Entries of `svc` with the stage.
std::vector<protocol::PXERequestLogEntry> entriesWithStage(const Service& svc, std::string_view stage);

// An HTTP server seam that only holds its TCP listener (for runs that do not use HTTP).
class ListenOnlyHTTP : public bootHTTPServer {
 public:
  explicit ListenOnlyHTTP(Socket s) : sock_(std::move(s)) {}
  bool Serve(core::Error& err) override {
    stop_.wait();
    if (fail_) {
      err = core::Error("accept tcp: simulated failure");
      return false;
    }
    return true;
  }
  bool Shutdown(std::chrono::steady_clock::duration) override {
    stop_.fire();
    return true;
  }
  void Close() override { stop_.fire(); }
  // Makes Serve end with a failure, as a broken listener would.
  void failNow() {
    fail_ = true;
    stop_.fire();
  }

 private:
  Socket sock_;
  OneShot stop_;
  std::atomic<bool> fail_{false};
};
core::Result<std::unique_ptr<bootHTTPServer>> listenOnlyHTTP(Service::State& s, const IPv4& ip, int port);

}  // namespace corvane::pxe::testing
