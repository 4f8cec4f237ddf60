#pragma once
// Wire formats of proxy DHCP and TFTP: parsing, replies and log texts.
//
// This file and packets.cpp use the standard library only, so that the fuzz
// targets (internal/pxe/fuzz) can build them alone with clang. Every read of a
// datagram is bounds-checked through ByteReader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::pxe {

using Bytes = std::span<const uint8_t>;
using IPv4 = std::array<uint8_t, 4>;

// The log-safe form of a client-supplied text: the first 128 bytes, printable
// ASCII as itself, every other byte as \xNN, then "..." when the text was longer.
std::string escapeForLog(std::string_view text);

std::string ipText(const IPv4& ip);
// Parses dotted IPv4 text, or the IPv6 text of an IPv4-mapped address.
std::optional<IPv4> parseIPv4(std::string_view text);

// --- DHCP ----------------------------------------------------------------------

inline constexpr uint16_t kArchNone = 0xFFFF;

struct dhcpRequest {
  uint32_t xid = 0;
  uint16_t flags = 0;
  IPv4 ciaddr{};
  IPv4 giaddr{};
  std::vector<uint8_t> chaddr;  // empty when hlen is 0 or above 16
  uint8_t messageType = 0;
  std::string vendorClass;
  std::string userClass;
  uint16_t architecture = kArchNone;
  std::vector<uint16_t> architectureList;
  std::optional<std::array<uint8_t, 3>> clientNetworkInterface;
  std::string clientMachineID;
  std::string relayAgentInfo;
};

// Fills `out` and returns true, or returns false with the error text in `err`.
bool parseDHCPRequest(Bytes packet, dhcpRequest& out, std::string& err);

// The BOOTREPLY for `req` naming `bootFile` (a media path or the script URL).
std::vector<uint8_t> buildReply(const IPv4& bindIP, std::string_view bootFile, const dhcpRequest& req);

// The architecture code the reply is chosen for: the first code of option 93 that
// this server serves (BIOS, x64 UEFI, ARM64 UEFI), else the first one listed
// (none without the option).
uint16_t chooseArchitectureCode(const dhcpRequest& req);
// "amd64" / "arm64" for the codes this server serves, empty for the others.
std::string_view architectureForCode(uint16_t code);
std::string archName(uint16_t code);
// chaddr as lowercase hex pairs joined by ":".
std::string macText(const dhcpRequest& req);
bool isPXEClient(const dhcpRequest& req);

// --- TFTP ----------------------------------------------------------------------

enum : uint16_t {
  kTFTPRead = 1,
  kTFTPWrite = 2,
  kTFTPData = 3,
  kTFTPAck = 4,
  kTFTPError = 5,
  kTFTPOAck = 6,
};

struct tftpRRQ {
  std::string Filename;
  std::map<std::string, std::string> Options;  // lower-cased name -> value as received
};

bool parseTFTPRRQ(Bytes packet, tftpRRQ& out);

// The zero-terminated fields after the opcode (a tail without terminator dropped).
std::vector<std::string> tftpFields(Bytes packet);

std::string describeTFTPPacket(Bytes packet);
std::string describeTFTPOptions(const std::map<std::string, std::string>& options);
using OptionPairs = std::vector<std::pair<std::string, std::string>>;
std::string describeTFTPOptionPairs(const OptionPairs& pairs);

std::vector<uint8_t> tftpDataPacket(uint16_t block, Bytes payload);
std::vector<uint8_t> tftpErrorPacket(uint16_t code, std::string_view message);
std::vector<uint8_t> tftpOAckPacket(const OptionPairs& pairs);

// What a datagram on a transfer socket says about the awaited block.
struct tftpAckResult {
  enum Kind { kOther, kAck, kError } kind = kOther;
  uint16_t errorCode = 0;
  std::string errorMessage;  // escaped for the log
};
tftpAckResult classifyTFTPReply(Bytes packet, uint16_t awaitedBlock);

// Negotiation of blksize and tsize for a content of `length` bytes.
struct tftpNegotiation {
  int blockSize = 512;
  OptionPairs pairs;
};
tftpNegotiation negotiateTFTPOptions(const std::map<std::string, std::string>& options, int64_t length);

// The lexical part of TFTP path resolution: which architecture and set prefix a
// requested name asks for, and the lower-cased file name.
struct tftpPathRequest {
  std::string architecture;  // "amd64" or "arm64"
  std::string wantedPrefix;  // empty for a bare name
  std::string file;
  bool bare = false;
};
// `hint` is the client's remembered architecture, empty when none.
std::optional<tftpPathRequest> parseTFTPPath(std::string_view requested, std::string_view hint);

}  // namespace corvane::pxe
