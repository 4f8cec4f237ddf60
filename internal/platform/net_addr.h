#pragma once
// Socket addresses as the platform's two net files both read and write them.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::platform::detail {

// "192.0.2.1:51234" or "[2001:db8::1]:51234"; an IPv4-mapped peer shows as IPv4.
std::string FormatAddr(const sockaddr_storage& ss);
// A listener's own address as it is bound: an IPv6 one keeps its form, a mapped
// one included.
std::string FormatBoundAddr(const sockaddr_storage& ss);

// "host:port", ":port" or "[v6]:port", the port checked; errors read
// "listen tcp ADDR: <what is wrong>".
struct ListenAddress {
  std::string host;  // without brackets; empty: every address
  std::string port;  // its digits
  uint16_t number = 0;
};
core::Result<ListenAddress> ParseListenAddress(std::string_view address);

}  // namespace corvane::platform::detail
