#pragma once
// The computer's name, this process's ID and the network interfaces.

#include <cstdint>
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

}  // namespace corvane::platform
