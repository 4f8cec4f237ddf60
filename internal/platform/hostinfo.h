#pragma once
// The computer's name, this process's ID and the network interfaces.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace corvane::platform {

std::string ComputerName();

// The ID of this process, as the system's process list shows it.
int ProcessID();

struct InterfaceAddr {
  std::string ip;         // dotted IPv4 text
  uint32_t ipv4 = 0;      // host byte order
  int prefixLen = 0;
  std::string broadcast;  // empty when the interface has none
};

struct Interface {
  std::string name;
  int index = 0;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool broadcast = false;
  bool pointToPoint = false;
  bool multicast = false;
  std::string hardwareAddr;  // "aa:bb:cc:dd:ee:ff", empty when none
  std::vector<InterfaceAddr> addrs;  // IPv4 only
};

core::Result<std::vector<Interface>> Interfaces();

// Every address of this machine's interfaces, loopback ones included, IPv4 and IPv6, as
// text ("192.168.1.20", "fe80::1": no zone).
core::Result<std::vector<std::string>> MachineAddresses();

// Whether `host` (an address as text; brackets and an IPv6 zone allowed) is one of this
// machine's own: loopback, or an address of one of its interfaces. An IPv4-mapped IPv6
// address counts as its IPv4 one. Not an address: false.
bool IsMachineAddress(std::string_view host);

// IsMachineAddress for a check on every new connection, where listing the
// interfaces each time costs too much: against the list of the last refresh,
// which lists them again once the last list is older than `every`.
class MachineAddressCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MachineAddressCache(Clock::duration every = std::chrono::seconds(5)) : every_(every) {}
  // Lists the addresses again when the list is due (the first call always);
  // a list that cannot be read keeps the last one.
  void refreshIfDue(Clock::time_point now = Clock::now());
  // Never lists them itself: before the first refresh only loopback counts.
  bool contains(std::string_view host) const;

 private:
  const Clock::duration every_;
  mutable std::mutex mu_;
  std::vector<std::string> own_;  // canonical texts, IPv4-mapped ones as IPv4
  Clock::time_point due_{};
  bool listed_ = false;
};

// --- This machine's identity ---

// A text that stays the same for this machine across restarts and renames where
// the system keeps one (/etc/machine-id here, the MachineGuid value on Windows),
// else the host's name.
std::string MachineIdentifier();

// --- The process's environment ---

// The value of the environment variable `name`, as UTF-8 (on Windows read wide,
// since the C runtime's narrow copy is in the ANSI code page); none when unset.
std::optional<std::string> EnvironmentVariable(const std::string& name);

}  // namespace corvane::platform
