/*
 * Turns the text of a MAC address into a Wake-on-LAN packet, sends it as one UDP datagram, and
 * reads and writes the JSON of a wake request. sendMagicPacket builds the packet before it opens a
 * socket, so a malformed MAC fails without touching the network. The source address is an
 * argument; wolSourceAddr gets one from the settings. Nothing is kept between calls, and failures
 * come back as results.
 */
#include "internal/server/activity/wake.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/json/value.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

namespace asio = boost::asio;
using asio::ip::udp;

core::Result<MagicPacket> buildMagicPacket(std::string_view mac) {
  std::string hex;
  for (char c : mac) {
    // Separators are dropped wherever they stand, so "0011.2233.4455" and "00-11-22-33-44-55"
    // leave the same 12 digits, which decode to 6 bytes.
    if (c != ':' && c != '-' && c != '.' && c != ' ') hex += c;
  }
  std::string bytes;
  if (!core::HexDecode(hex, bytes) || bytes.size() != 6) {
    return core::Fail(core::Errorf("{} is not a MAC address", core::Quote(mac)));
  }
  MagicPacket p;
  std::fill(p.begin(), p.begin() + 6, 0xFF);
  // Copy i starts at byte 6 + 6 * i, so the last one (i = 15) fills bytes 96 to 101, the end of
  // the array.
  for (size_t i = 0; i < 16; ++i) {
    for (size_t j = 0; j < 6; ++j) p[6 + i * 6 + j] = static_cast<uint8_t>(bytes[j]);
  }
  return p;
}

std::optional<std::string> wolSourceAddr(const std::string& dataDir) {
  std::string iface = loadConfig(dataDir).pxe_interface;
  if (iface.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(iface, ec);
  if (ec) return std::nullopt;
  return addr.to_string();
}

core::Status sendMagicPacket(std::string_view mac, const std::optional<std::string>& source,
                             const WakeTarget& target) {
  auto packet = TRY(buildMagicPacket(mac));
  boost::system::error_code ec;
  auto dest = asio::ip::make_address_v4(target.address, ec);
  if (ec) return core::Fail(core::Errorf("wake: bad target address {}", core::Quote(target.address)));
  asio::ip::address_v4 local = asio::ip::address_v4::any();
  if (source) {
    local = asio::ip::make_address_v4(*source, ec);
    if (ec) return core::Fail(core::Errorf("wake: bad source address {}", core::Quote(*source)));
  }
  asio::io_context io;
  udp::socket sock(io);  // closed by its destructor on every way out
  if (sock.open(udp::v4(), ec); ec) return core::Fail(core::Errorf("listen udp4: socket: {}", ec.message()));
  // Without this option the system refuses to send to a broadcast address such as the default
  // target.
  if (sock.set_option(asio::socket_base::broadcast(true), ec); ec) {
    return core::Fail(core::Errorf("listen udp4: setsockopt: {}", ec.message()));
  }
  // Port 0 lets the system pick a free port; a bound address becomes the packet's source.
  udp::endpoint from(local, 0);
  if (sock.bind(from, ec); ec) {
    return core::Fail(core::Errorf("listen udp4 {}:0: bind: {}", local.to_string(), ec.message()));
  }
  udp::endpoint to(dest, target.port);
  sock.send_to(asio::buffer(packet), to, 0, ec);
  if (ec) {
    return core::Fail(core::Errorf("write udp4 {}:{}: {}", dest.to_string(), target.port, ec.message()));
  }
  // Success means only that the system took the datagram: UDP brings no answer, so the PC may
  // still be asleep.
  return core::Ok();
}

namespace {

const char kBadWake[] = R"(body must be JSON: {"mac": "AA:BB:CC:DD:EE:FF"})";

core::Result<std::string> macFrom(const core::Result<boost::json::value>& v) {
  const core::Error bad(kBadWake);
  // Kept apart from the one text for the other failures, so the caller can tell an oversized body.
  if (!v && v.error().is(core::json::ErrTooLarge)) return core::Fail(v.error());
  if (!v) return core::Fail(bad);
  if (v->is_null()) return core::Fail(bad);  // decodes to an empty mac
  if (!v->is_object()) return core::Fail(bad);
  auto mac = core::json::RequireString(v->get_object(), "mac");
  if (!mac || !mac->has_value() || core::TrimSpace(**mac).empty()) return core::Fail(bad);
  // Trimming served the blank check only; blanks around the address stay, and buildMagicPacket
  // drops them.
  return **mac;
}

}  // namespace

core::Result<std::string> parseWakeRequest(std::string_view body) { return macFrom(core::json::Parse(body)); }

core::Result<std::string> readWakeRequest(core::Reader& body, size_t maxBytes,
                                          std::shared_ptr<core::MemoryHolder> memory) {
  return macFrom(core::json::Decode(body, {.maxBytes = maxBytes, .memory = memory}));
}

std::string wakeReplyJSON(std::string_view mac) {
  core::json::Writer w;
  w.beginObject().field("mac", mac).field("status", "sent").endObject();
  return w.take();
}

}  // namespace corvane::server
