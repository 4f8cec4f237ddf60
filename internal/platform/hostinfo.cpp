#include <algorithm>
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

// Loopback needs no list: it is this machine even where the list cannot be read.
bool isLoopback(const ip::address& a) { return a.is_loopback() || (a.is_v4() && (a.to_v4().to_uint() >> 24) == 127); }

}  // namespace

bool IsMachineAddress(std::string_view host) {
  auto a = parse(host);
  if (!a) return false;
  if (isLoopback(*a)) return true;
  auto own = MachineAddresses();
  if (!own) return false;
  for (const auto& text : *own) {
    if (auto b = parse(text); b && *b == *a) return true;
  }
  return false;
}

void MachineAddressCache::refreshIfDue(Clock::time_point now) {
  {
    std::lock_guard lk(mu_);
    if (listed_ && now < due_) return;
    // The others keep the last list while this caller reads the new one.
    due_ = now + every_;
    listed_ = true;
  }
  auto listed = MachineAddresses();
  if (!listed) return;
  std::vector<std::string> own;
  for (const auto& text : *listed) {
    if (auto a = parse(text)) own.push_back(a->to_string());
  }
  std::lock_guard lk(mu_);
  own_ = std::move(own);
}

bool MachineAddressCache::contains(std::string_view host) const {
  auto a = parse(host);
  if (!a) return false;
  if (isLoopback(*a)) return true;
  const std::string text = a->to_string();
  std::lock_guard lk(mu_);
  return std::find(own_.begin(), own_.end(), text) != own_.end();
}

}  // namespace corvane::platform
