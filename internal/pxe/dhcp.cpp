// Proxy DHCP (UDP 67) and the PXE boot server (UDP 4011).
#include <cerrno>
#include <cstring>

#include "internal/core/log.h"
#include "internal/pxe/media_internal.h"
#include "internal/pxe/service_state.h"

namespace corvane::pxe {

std::string Service::State::bootScriptURL(std::string_view arch) const {
  return "http://" + ipText(bindIP) + ":" + std::to_string(httpPort) + "/boot/" + std::string(arch) + "/boot.ipxe";
}

// Gives nothing when the architecture is unknown or its media set is not ready, and this holds for
// iPXE clients too. A client already running iPXE gets the script URL; handing it a boot file
// again would make it load iPXE in a loop.
std::optional<std::string> Service::State::bootFileForClient(uint16_t code, bool isIPXE) {
  std::string_view arch = architectureForCode(code);
  if (arch.empty()) return std::nullopt;
  auto set = mediaSetFor(mediaDir, arch);
  if (!set || !set->Ready) return std::nullopt;
  if (isIPXE) return bootScriptURL(arch);
  std::string file;
  // Code 0 is the BIOS PC in the PXE standard, which cannot run the EFI files below.
  if (code == 0 || code == kArchNone) {
    file = "undionly.kpxe";
  } else if (bootMode == BootModeDirect) {
    // Direct mode skips the shim even when the signed chain is verified.
    file = "ipxe.efi";
  } else {
    file = set->SignedChainVerified ? "ipxe-shim.efi" : "ipxe.efi";
  }
  return set->Prefix.empty() ? file : set->Prefix + "/" + file;
}

namespace {

// The order matters: a relay's address wins and is answered on the server port 67, then a client
// that already has an address is answered on port 68. A client with neither can only be reached by
// broadcast.
UDPAddr replyDestination(const dhcpRequest& req) {
  if (req.giaddr != IPv4{}) return UDPAddr{req.giaddr, 67};
  if (req.ciaddr != IPv4{}) return UDPAddr{req.ciaddr, 68};
  return UDPAddr{IPv4{255, 255, 255, 255}, 68};
}

}  // namespace

// Catches whatever handling one packet throws, so that a bad packet cannot end the listener loop.
// Malformed packets, clients other than PXE and other message types are dropped without a log
// entry.
void Service::State::handleDHCPPacketSafely(platform::NativeSocket fd, Bytes packet, const UDPAddr& source, bool bootServer) {
  try {
    dhcpRequest req;
    std::string err;
    if (!parseDHCPRequest(packet, req, err)) return;
    if (!isPXEClient(req)) return;
    // In DHCP, 1 is a discover and 3 is a request.
    if (req.messageType != 1 && req.messageType != 3) return;
    uint16_t code = chooseArchitectureCode(req);
    std::string mac = macText(req);
    std::string_view arch = architectureForCode(code);
    if (arch.empty()) {
      logRequest(mac, archName(code), "unsupported", "");
      return;
    }
    bool isIPXE = req.userClass == "iPXE";
    auto bootFile = bootFileForClient(code, isIPXE);
    if (!bootFile) {
      logRequest(mac, archName(code), "media-unavailable", arch);
      return;
    }
    std::vector<uint8_t> reply = buildReply(bindIP, *bootFile, req);
    // The boot server answers the sender directly, whereas proxy DHCP derives the destination from
    // the packet's address fields.
    UDPAddr dest = bootServer ? source : replyDestination(req);
    if (auto st = sendTo(fd, dest, reply); !st) {
      core::log::Printf("pxe: proxydhcp reply to {} failed: {}", source.text(), st.error().message());
      return;
    }
    // Written only after a successful send. The vendor and user classes are text chosen by the
    // client, so they are escaped first.
    std::string detail = fmt::format("{} (xid={:08x}, source={}, reply={}, ciaddr={}, giaddr={}, vendor={}, user={})",
                                     *bootFile, req.xid, source.text(), dest.text(), ipText(req.ciaddr),
                                     ipText(req.giaddr), escapeForLog(req.vendorClass), escapeForLog(req.userClass));
    logRequest(mac, archName(code), bootServer ? "bootserver" : "proxydhcp", detail);
  } catch (const std::exception& e) {
    core::log::Printf("pxe: recovered panic handling a ProxyDHCP packet from {}: {}", source.text(), e.what());
  } catch (...) {
    core::log::Printf("pxe: recovered panic handling a ProxyDHCP packet from {}: unknown fault", source.text());
  }
}

// Runs until cancelled or until a socket fails; bcastFd may be kNoSocket. Each way out sets the
// failure text, and listenerFailed receives it with the generation this loop was started with.
void Service::State::serveProxyDHCP(platform::NativeSocket fd, platform::NativeSocket bcastFd, bool bootServer, uint64_t generation,
                                    std::shared_ptr<OneShot> cancel) {
  std::vector<uint8_t> buf(1500);
  std::string failure;
  for (;;) {
    platform::PollFd fds[3] = {{.fd = cancel->fd()}, {.fd = fd}, {.fd = bcastFd}};
    // The broadcast socket is last in the array, so leaving it out only shortens the span.
    size_t nfds = bcastFd != platform::kNoSocket ? 3 : 2;
    auto n = platform::Poll(std::span(fds, nfds), std::chrono::milliseconds(-1));
    if (!n) {
      failure = platform::ErrorText(n.error().sysErrno());
      break;
    }
    // Cancellation is checked before the sockets, so a stop takes effect even while datagrams keep
    // arriving.
    if (fds[0].ready) {
      failure = "use of closed network connection";
      break;
    }
    bool broken = false;
    for (size_t i = 1; i < nfds; ++i) {
      if (!fds[i].ready) continue;
      size_t got = 0;
      int err = 0;
      auto source = receiveFrom(fds[i].fd, buf, got, err);
      if (!source) {
        // A ready socket may have nothing left to read by now, so these errors just lead back to
        // polling.
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
        // ICMP errors surface as ECONNREFUSED on a later read; they are not a socket failure.
        if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) continue;
        failure = "read udp: " + platform::ErrorText(err);
        broken = true;
        break;
      }
      // Replies leave through fd even when the datagram arrived on bcastFd.
      handleDHCPPacketSafely(fd, Bytes(buf.data(), got), *source, bootServer);
    }
    // The break above leaves only the inner loop, so the flag carries the failure out here.
    if (broken) break;
  }
  listenerFailed(bootServer ? "PXE boot-server" : "ProxyDHCP", failure, generation);
}

}  // namespace corvane::pxe
