// Any datagram on UDP 69 or a transfer socket: the read-request parser, the log
// texts, option negotiation, path resolution and acknowledgement matching.
#include <cstdlib>

#include "internal/pxe/packets.h"

using namespace corvane::pxe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes packet(data, size);
  std::string described = describeTFTPPacket(packet);
  if (described.empty()) std::abort();
  (void)classifyTFTPReply(packet, 1);
  tftpRRQ rrq;
  if (!parseTFTPRRQ(packet, rrq)) return 0;
  (void)describeTFTPOptions(rrq.Options);
  auto n = negotiateTFTPOptions(rrq.Options, static_cast<int64_t>(size));
  if (n.blockSize < 8 || n.blockSize > 1468) std::abort();
  (void)describeTFTPOptionPairs(n.pairs);
  for (const char* hint : {"", "arm64"}) {
    auto path = parseTFTPPath(rrq.Filename, hint);
    if (!path) continue;
    if (path->file.empty() || path->file.find('/') != std::string::npos || path->file == "..") std::abort();
    if (path->architecture != "amd64" && path->architecture != "arm64") std::abort();
  }
  if (escapeForLog(rrq.Filename).size() > 128 * 4 + 3) std::abort();
  return 0;
}
