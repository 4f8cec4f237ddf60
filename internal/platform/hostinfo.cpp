#include <optional>

#include <boost/asio/ip/address.hpp>

#include "internal/platform/hostinfo.h"

namespace corvane::platform {

namespace {

namespace ip = boost::asio::ip;

// The address `text` names, IPv4-mapped IPv6 as its IPv4 address; nothing when it is none.
std::optional<ip::address> parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

bool IsMachineAddress(std::string_view host) {
  auto a = parse(host);
  if (!a) return false;
  // Loopback needs no list: it is this machine even where the list cannot be read.
  if (a->is_loopback() || (a->is_v4() && (a->to_v4().to_uint() >> 24) == 127)) return true;
  auto own = MachineAddresses();
  if (!own) return false;
  for (const auto& text : *own) {
    if (auto b = parse(text); b && *b == *a) return true;
  }
  return false;
}

}  // namespace corvane::platform
