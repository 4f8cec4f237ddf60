// Any datagram on UDP 67 or 4011: parsing and the reply built from it stay inside
// their buffers and keep the reply's fixed shape.
#include <cstdlib>

#include "internal/pxe/packets.h"

using namespace corvane::pxe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  dhcpRequest req;
  std::string err;
  if (!parseDHCPRequest(Bytes(data, size), req, err)) {
    if (err.empty()) std::abort();
    return 0;
  }
  if (req.chaddr.size() > 16) std::abort();
  uint16_t code = chooseArchitectureCode(req);
  (void)archName(code);
  (void)architectureForCode(code);
  (void)macText(req);
  (void)escapeForLog(req.vendorClass);
  (void)escapeForLog(req.userClass);
  // The boot file comes from the client's own bytes here, the worst case.
  std::string file(req.vendorClass + req.clientMachineID);
  auto reply = buildReply(IPv4{10, 0, 0, 5}, file, req);
  if (reply.size() < 300 || reply[0] != 2 || reply[2] > 16 || reply[235] != 0) std::abort();
  if (reply[236] != 0x63 || reply[239] != 0x63) std::abort();
  return 0;
}
