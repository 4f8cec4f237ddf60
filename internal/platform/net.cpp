/*
 * Turns socket addresses into "host:port" text and splits listen addresses into checked parts.
 * Both formatters look at the family before they cast the storage to the matching type;
 * FormatBoundAddr prints IPv6 itself and leaves the rest to FormatAddr.
 */
#include "internal/platform/net_addr.h"

#ifndef _WIN32
#include <arpa/inet.h>
#endif

#include <fmt/format.h>

namespace corvane::platform::detail {

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "unknown";
}

std::string FormatBoundAddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return FormatAddr(ss);
}

core::Result<ListenAddress> ParseListenAddress(std::string_view address) {
  // The last colon starts the port, so "[::1]:80" splits into "[::1]" and "80".
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::Fail(core::Errorf("listen tcp {}: missing port in address", address));
  ListenAddress out;
  out.host = std::string(address.substr(0, colon));
  out.port = std::string(address.substr(colon + 1));
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  // The digit and length checks come before stoi, which throws on an empty string or a number too
  // large for int; 65536 passes them and fails the range check.
  if (out.port.empty() || out.port.find_first_not_of("0123456789") != std::string::npos || out.port.size() > 5 ||
      std::stoi(out.port) > 65535) {
    return core::Fail(core::Errorf("listen tcp {}: invalid port", address));
  }
  out.number = static_cast<uint16_t>(std::stoi(out.port));
  return out;
}

}  // namespace corvane::platform::detail
