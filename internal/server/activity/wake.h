#pragma once
// Wake-on-LAN: the magic packet for a MAC address, sent as a UDP broadcast from
// the network-boot interface.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/memory_budget.h"
#include "internal/core/reader.h"

namespace corvane::server {

using MagicPacket = std::array<uint8_t, 102>;

// Six 0xFF bytes, then the MAC 16 times. Accepts ":", "-", "." and blanks between
// hexadecimal digits of either case; anything else reads "%q is not a MAC address".
core::Result<MagicPacket> buildMagicPacket(std::string_view mac);

// The pxe_interface setting of config.json when it is an IPv4 address, else none.
std::optional<std::string> wolSourceAddr(const std::string& dataDir);

// Where the packet goes: the limited broadcast, UDP port 9. Tests name a loopback
// receiver instead.
struct WakeTarget {
  std::string address = "255.255.255.255";
  uint16_t port = 9;
};

// Sends one magic packet for `mac` from `source` (any address when none).
core::Status sendMagicPacket(std::string_view mac, const std::optional<std::string>& source,
                             const WakeTarget& target = {});

// The body of POST /api/v1/wake: the `mac` as sent. Any failure, or a mac that is
// blank, reads `body must be JSON: {"mac": "AA:BB:CC:DD:EE:FF"}`.
core::Result<std::string> parseWakeRequest(std::string_view body);
// The same from a request body, read only as far as its first value.
// A body longer than `maxBytes` (0: no limit) fails with core::json::ErrTooLarge.
// Its value draws from `memory` when given.
core::Result<std::string> readWakeRequest(core::Reader& body, size_t maxBytes = 0,
                                          std::shared_ptr<core::MemoryHolder> memory = nullptr);
// The reply: {"mac":<as sent>,"status":"sent"}.
std::string wakeReplyJSON(std::string_view mac);

}  // namespace corvane::server
