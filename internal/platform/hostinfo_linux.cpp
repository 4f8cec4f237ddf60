/*
 * Answers questions about the host from getifaddrs, gethostname, the machine-id files and the
 * environment. The two address functions each walk a fresh list from getifaddrs and copy what they
 * need into strings and structs before freeing it, so nothing returned points into system memory.
 * Interfaces groups the entries by name and keeps IPv4 only, while MachineAddresses flattens them
 * to distinct IPv4 and IPv6 texts.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/platform/hostinfo.h"

namespace corvane::platform {

int ProcessID() { return static_cast<int>(::getpid()); }

std::string ComputerName() {
  char buf[256] = {};
  // One byte less than the buffer, so the zeroed last byte still ends a name that fills it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name(buf);
  // Windows reports the short NetBIOS-style name; drop any domain part.
  if (auto dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

namespace {
int prefixOf(uint32_t mask) {
  int n = 0;
  while (mask & 0x80000000u) {
    ++n;
    mask <<= 1;
  }
  return n;
}
}  // namespace

core::Result<std::vector<Interface>> Interfaces() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(core::Error::FromErrnoOp("getifaddrs"));
  std::map<std::string, Interface> byName;
  std::vector<std::string> order;
  // The list has one entry per address, not per interface, so the same name comes up several
  // times: its AF_PACKET entry brings the hardware address, each AF_INET entry one IPv4 address.
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    std::string name = a->ifa_name;
    // The first entry of a name creates the interface, later ones add to it.
    auto [it, fresh] = byName.try_emplace(name);
    Interface& ifc = it->second;
    if (fresh) {
      order.push_back(name);
      ifc.name = name;
      ifc.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    }
    unsigned flags = a->ifa_flags;
    ifc.up = flags & IFF_UP;
    ifc.running = flags & IFF_RUNNING;
    ifc.loopback = flags & IFF_LOOPBACK;
    ifc.broadcast = flags & IFF_BROADCAST;
    ifc.pointToPoint = flags & IFF_POINTOPOINT;
    ifc.multicast = flags & IFF_MULTICAST;
    // An interface without an address is still listed, with its flags set above.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
      // Only six-byte addresses fit the text form; an all-zero one, as loopback has, counts as
      // none.
      if (ll->sll_halen == 6) {
        const unsigned char* m = ll->sll_addr;
        std::string mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4], m[5]);
        if (mac != "00:00:00:00:00:00") ifc.hardwareAddr = mac;
      }
    } else if (a->ifa_addr->sa_family == AF_INET) {
      InterfaceAddr ia;
      auto* sin = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
      // Host byte order, as InterfaceAddr promises; inet_ntop below needs the untouched network
      // order.
      ia.ipv4 = ntohl(sin->sin_addr.s_addr);
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
      ia.ip = text;
      if (a->ifa_netmask != nullptr) {
        ia.prefixLen = prefixOf(ntohl(reinterpret_cast<struct sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr));
      }
      // The flag must be checked first: ifa_broadaddr shares its storage with the peer address of
      // a point-to-point link.
      if ((flags & IFF_BROADCAST) && a->ifa_broadaddr != nullptr) {
        auto* b = reinterpret_cast<struct sockaddr_in*>(a->ifa_broadaddr);
        char btext[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &b->sin_addr, btext, sizeof btext);
        ia.broadcast = btext;
      }
      ifc.addrs.push_back(std::move(ia));
    }
  }
  ::freeifaddrs(list);
  std::vector<Interface> out;
  out.reserve(order.size());
  // Each name is in `order` once, so no interface is moved from twice.
  for (const auto& n : order) out.push_back(std::move(byName[n]));
  std::sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

core::Result<std::vector<std::string>> MachineAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(core::Error::FromErrnoOp("getifaddrs"));
  std::vector<std::string> out;
  for (auto* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    // The texts carry no zone, so one link-local address on two interfaces would otherwise appear
    // twice.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

// The host's name as the system has it, a domain part included: an identity,
// not a name to show.
std::string MachineIdentifier() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    // A file that cannot be read, or holds only white space, passes the turn to the next path and
    // finally to the host name.
    if (auto t = core::ReadFile(p); t && !core::TrimSpace(*t).empty()) return std::string(core::TrimSpace(*t));
  }
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

std::optional<std::string> EnvironmentVariable(const std::string& name) {
  // getenv points into the environment itself, which a later setenv may change, hence the copy. A
  // variable set to nothing gives an empty string, not none.
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace corvane::platform
