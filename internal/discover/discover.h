#pragma once
// LAN discovery: answers one fixed UDP datagram with the server's identity, so
// clients on the network find the server, its HTTPS port and its fingerprint.

#include <functional>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace corvane::discover {

inline constexpr int DefaultPort = 8968;
// The whole payload of a discovery request: no terminator, no newline.
inline constexpr std::string_view RequestText = "CORVANE_DISCOVER_V1";

struct ServeOptions {
  int port = DefaultPort;  // tests pick another one; 0 lets the system choose
  // Called once the socket is bound, with the port it is bound to.
  std::function<void(int port)> onListening;
};

// Answers discovery datagrams on every IPv4 address until `ctx` ends (then Ok) or
// the socket fails (then the error). A port that cannot be bound gives
// "discover: cannot listen on udp/<port>: <cause>" at once.
core::Status Serve(const core::Context& ctx, std::string_view product, std::string_view name, std::string_view version,
                   int apiPort, std::string_view fingerprint, const ServeOptions& opts = {});

}  // namespace corvane::discover
