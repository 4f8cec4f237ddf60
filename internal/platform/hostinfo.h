#pragma once
// The computer's name, this process's ID and the network interfaces.

#include <cstdint>
#include <string>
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

}  // namespace corvane::platform
