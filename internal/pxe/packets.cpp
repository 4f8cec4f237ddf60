/*
 * Turns untrusted PXE datagrams into plain structs and builds the answering packets, all as free
 * functions without shared mutable state or any I/O. On the DHCP side, parseDHCPRequest fills a
 * dhcpRequest, and buildReply turns it into an offer or acknowledgement, with
 * chooseArchitectureCode picking the client type. On the TFTP side, parseTFTPRRQ yields a name for
 * parseTFTPPath and options for negotiateTFTPOptions, whose pairs feed tftpOAckPacket;
 * classifyTFTPReply then judges what the client sends back. Parsers report bad input through their
 * return value, and the describe functions escape client text for logs.
 */
#include "internal/pxe/packets.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <boost/asio/ip/address_v6.hpp>

namespace corvane::pxe {

namespace {

// Bounds-checked reading of a datagram: every access names its offset and
// length, and one that would pass the end yields nothing.
class ByteReader {
 public:
  explicit ByteReader(Bytes b) : b_(b) {}
  size_t size() const { return b_.size(); }
  // Compares by subtraction because off + n could wrap around for a huge length; the first test
  // keeps b_.size() - off from underflowing.
  bool has(size_t off, size_t n) const { return off <= b_.size() && n <= b_.size() - off; }
  std::optional<uint8_t> u8(size_t off) const {
    if (!has(off, 1)) return std::nullopt;
    return b_[off];
  }
  std::optional<uint16_t> u16(size_t off) const {
    if (!has(off, 2)) return std::nullopt;
    return static_cast<uint16_t>((b_[off] << 8) | b_[off + 1]);
  }
  std::optional<uint32_t> u32(size_t off) const {
    if (!has(off, 4)) return std::nullopt;
    // Each byte is widened to uint32_t first: a plain uint8_t promotes to int, and shifting it by
    // 24 could reach the sign bit.
    return (uint32_t(b_[off]) << 24) | (uint32_t(b_[off + 1]) << 16) | (uint32_t(b_[off + 2]) << 8) |
           uint32_t(b_[off + 3]);
  }
  std::optional<Bytes> slice(size_t off, size_t n) const {
    if (!has(off, n)) return std::nullopt;
    return b_.subspan(off, n);
  }

 private:
  // A view, not a copy, so slices stay valid only as long as the datagram's buffer does.
  Bytes b_;
};

std::string toString(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// High byte first, the network order that ByteReader::u16 reads back.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

void putOption(std::vector<uint8_t>& out, uint8_t code, std::string_view data) {
  // The length travels in one byte, so longer data is cut to 255 rather than letting the length
  // wrap and misalign every option after it.
  size_t n = data.size() > 255 ? 255 : data.size();
  out.push_back(code);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
}

// Leaves bytes outside A-Z alone and ignores the locale, so protocol words compare the same on
// every host.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isZero(const IPv4& ip) { return ip == IPv4{}; }

}  // namespace

std::string escapeForLog(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  // The limit counts input bytes. An escaped byte takes four characters, so the result can reach 4
  // * 128 + 3 = 515.
  size_t n = text.size() > 128 ? 128 : text.size();
  std::string out;
  out.reserve(n + 8);
  for (size_t i = 0; i < n; ++i) {
    // Goes through uint8_t since char may be signed: byte 0xE9 would be negative and could not
    // index kHex. A newline becomes \x0a, so one client text cannot start a new log line.
    auto b = static_cast<uint8_t>(text[i]);
    if (b >= 32 && b <= 126) {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  if (text.size() > 128) out += "...";
  return out;
}

std::string ipText(const IPv4& ip) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return buf;
}

std::optional<IPv4> parseIPv4(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IPv4 ip{};
  if (s.find(':') == std::string::npos) {
    // Four decimal fields without leading zeros, as the dotted form is written.
    size_t field = 0, start = 0;
    // Runs one step past the end so that the last field is closed like those before a dot.
    // "1.2.3.4." fails there, its fifth field being empty.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i < s.size() && s[i] != '.') {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        continue;
      }
      size_t len = i - start;
      // Must precede std::stoi: with one to three digits guaranteed, the conversion can neither
      // throw nor overflow.
      if (field >= 4 || len == 0 || len > 3 || (len > 1 && s[start] == '0')) return std::nullopt;
      int v = std::stoi(s.substr(start, len));
      if (v > 255) return std::nullopt;
      ip[field++] = static_cast<uint8_t>(v);
      start = i + 1;
    }
    if (field != 4) return std::nullopt;
    return ip;
  }
  // Plain numeric IPv6 only, as inet_pton reads it: a zone ("%eth0") is none.
  if (s.find('%') != std::string::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a6 = boost::asio::ip::make_address_v6(s, ec);
  if (ec) return std::nullopt;
  auto bytes = a6.to_bytes();
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), kMapped, 12) != 0) return std::nullopt;
  std::memcpy(ip.data(), bytes.data() + 12, 4);
  return ip;
}

// --- DHCP ----------------------------------------------------------------------

bool parseDHCPRequest(Bytes packet, dhcpRequest& out, std::string& err) {
  ByteReader r(packet);
  out = dhcpRequest{};
  // 236 bytes of fixed header plus the 4-byte cookie. After this check the fixed-offset reads
  // below cannot come back empty, which is why they are dereferenced untested.
  if (r.size() < 240) {
    err = "pxe: packet too short for a DHCP packet";
    return false;
  }
  if (*r.u8(0) != 1) {
    err = "pxe: not a BOOTREQUEST";
    return false;
  }
  // Header fields are stored before the cookie is checked, so `out` may be partly filled when the
  // result is false.
  out.xid = *r.u32(4);
  out.flags = *r.u16(10);
  std::memcpy(out.ciaddr.data(), r.slice(12, 4)->data(), 4);
  std::memcpy(out.giaddr.data(), r.slice(24, 4)->data(), 4);
  uint8_t hlen = *r.u8(2);
  // The hardware address field holds 16 bytes; a larger hlen would pull in the bytes that follow
  // it.
  if (hlen >= 1 && hlen <= 16) {
    Bytes ch = *r.slice(28, hlen);
    out.chaddr.assign(ch.begin(), ch.end());
  }
  static const uint8_t kCookie[4] = {0x63, 0x82, 0x53, 0x63};
  if (std::memcmp(r.slice(236, 4)->data(), kCookie, 4) != 0) {
    err = "pxe: missing DHCP magic cookie";
    return false;
  }
  // Walks code, length, data triples. Bytes 53 1 3 at offset 240 set messageType to 3 and move i
  // to 243. An option that runs past the end stops the walk, but what was gathered so far still
  // counts as success.
  size_t i = 240;
  while (i < r.size()) {
    uint8_t code = *r.u8(i);
    // Code 0 is padding and has no length byte, so it advances by one only.
    if (code == 0) {
      ++i;
      continue;
    }
    if (code == 255) break;
    auto len = r.u8(i + 1);
    if (!len) break;
    auto data = r.slice(i + 2, *len);
    if (!data) break;
    switch (code) {
      case 53:
        out.messageType = data->empty() ? 0 : (*data)[0];
        break;
      case 60:
        out.vendorClass = toString(*data);
        break;
      case 77:
        // Accepts both encodings of the user class: 04 "iPXE" has a length prefix equal to the
        // rest and loses it, while a bare "iPXE" is kept whole. buildReply relies on this for its
        // exact comparison.
        if (data->size() > 1 && (*data)[0] == data->size() - 1) {
          out.userClass = toString(data->subspan(1));
        } else {
          out.userClass = toString(*data);
        }
        break;
      case 82:
        out.relayAgentInfo = toString(*data);
        break;
      case 93:
        // Two bytes per code, in the client's order; an odd last byte is dropped. A repeated
        // option appends to the list, whereas repeated text options replace the earlier value.
        for (size_t k = 0; k + 1 < data->size(); k += 2) {
          out.architectureList.push_back(static_cast<uint16_t>(((*data)[k] << 8) | (*data)[k + 1]));
        }
        break;
      case 94:
        if (data->size() == 3) {
          out.clientNetworkInterface = std::array<uint8_t, 3>{(*data)[0], (*data)[1], (*data)[2]};
        } else {
          // A later option of the wrong length also discards an earlier good one, so buildReply
          // never echoes a malformed value.
          out.clientNetworkInterface.reset();
        }
        break;
      case 97:
        out.clientMachineID = toString(*data);
        break;
      default:
        break;
    }
    i += 2 + *len;
  }
  out.architecture = out.architectureList.empty() ? kArchNone : out.architectureList.front();
  return true;
}

uint16_t chooseArchitectureCode(const dhcpRequest& req) {
  // The list {6, 7} gives 7, so a client that names an unserved type first is still served; {6}
  // falls through to 6, which architectureForCode maps to empty.
  for (uint16_t c : req.architectureList) {
    if (c == 0 || c == 7 || c == 9 || c == 11 || c == kArchNone) return c;
  }
  return req.architecture;
}

std::string_view architectureForCode(uint16_t code) {
  switch (code) {
    case 0:
    case 7:
    case 9:
    case kArchNone:
      return "amd64";
    case 11:
      return "arm64";
    default:
      return {};
  }
}

std::string archName(uint16_t code) {
  switch (code) {
    case 0:
    case kArchNone:
      return "BIOS";
    case 6:
      return "UEFI IA32 (unsupported)";
    case 7:
    case 9:
      return "UEFI x64";
    case 11:
      return "UEFI ARM64";
    default: {
      char buf[40];
      // For example, code 16 gives "arch 0x0010 (unsupported)".
      std::snprintf(buf, sizeof buf, "arch 0x%04x (unsupported)", code);
      return buf;
    }
  }
}

std::string macText(const dhcpRequest& req) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < req.chaddr.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[req.chaddr[i] >> 4]);
    out.push_back(kHex[req.chaddr[i] & 0xF]);
  }
  return out;
}

bool isPXEClient(const dhcpRequest& req) {
  // Compares only the prefix, since clients append details, as in "PXEClient:Arch:00007".
  return req.vendorClass.size() >= 9 && req.vendorClass.compare(0, 9, "PXEClient") == 0;
}

std::vector<uint8_t> buildReply(const IPv4& bindIP, std::string_view bootFile, const dhcpRequest& req) {
  // Starts all zero, so fields not set below stay zero, among them yiaddr at offset 16: the reply
  // assigns no address.
  std::vector<uint8_t> out(240, 0);
  out[0] = 2;
  out[1] = 1;
  out[2] = static_cast<uint8_t>(req.chaddr.size());
  out[4] = static_cast<uint8_t>(req.xid >> 24);
  out[5] = static_cast<uint8_t>(req.xid >> 16);
  out[6] = static_cast<uint8_t>(req.xid >> 8);
  out[7] = static_cast<uint8_t>(req.xid);
  out[10] = static_cast<uint8_t>(req.flags >> 8);
  out[11] = static_cast<uint8_t>(req.flags);
  std::memcpy(&out[12], req.ciaddr.data(), 4);
  // siaddr, the server from which the client fetches the boot file.
  std::memcpy(&out[20], bindIP.data(), 4);
  std::memcpy(&out[24], req.giaddr.data(), 4);
  // std::copy: an empty source may have no storage at all.
  std::copy_n(req.chaddr.begin(), req.chaddr.size() > 16 ? 16 : req.chaddr.size(), out.begin() + 28);
  // The file field has 128 bytes; copying at most 127 leaves a terminating zero. Option 67 below
  // carries up to 255 bytes of the same name.
  std::copy_n(bootFile.begin(), bootFile.size() > 127 ? 127 : bootFile.size(), out.begin() + 108);
  out[236] = 0x63;
  out[237] = 0x82;
  out[238] = 0x53;
  out[239] = 0x63;

  uint16_t code = chooseArchitectureCode(req);
  const std::string bind(reinterpret_cast<const char*>(bindIP.data()), 4);
  // A DHCPREQUEST (3) is answered with DHCPACK (5), any other type with DHCPOFFER (2).
  putOption(out, 53, std::string(1, req.messageType == 3 ? char(5) : char(2)));
  putOption(out, 54, bind);
  putOption(out, 60, "PXEClient");
  // kArchNone is an internal marker, so a client that listed no architecture is answered as BIOS,
  // code 0.
  uint16_t archOut = code == kArchNone ? 0 : code;
  putOption(out, 93, std::string{static_cast<char>(archOut >> 8), static_cast<char>(archOut & 0xFF)});
  if (req.clientNetworkInterface) {
    const auto& n = *req.clientNetworkInterface;
    putOption(out, 94, std::string{static_cast<char>(n[0]), static_cast<char>(n[1]), static_cast<char>(n[2])});
  }
  if (!req.clientMachineID.empty()) putOption(out, 97, req.clientMachineID);
  if ((code == 0 || code == kArchNone) && req.userClass != "iPXE") {
    putOption(out, 43, std::string("\x06\x01\x08\xff", 4));
  }
  putOption(out, 66, ipText(bindIP));
  putOption(out, 67, bootFile);
  // Relay information is returned only when giaddr shows that a relay forwarded the request.
  if (!req.relayAgentInfo.empty() && !isZero(req.giaddr)) putOption(out, 82, req.relayAgentInfo);
  out.push_back(255);
  // Pads after the end option to 300 bytes, the traditional minimum BOOTP size.
  if (out.size() < 300) out.resize(300, 0);
  return out;
}

// --- TFTP ----------------------------------------------------------------------

std::vector<std::string> tftpFields(Bytes packet) {
  std::vector<std::string> fields;
  // Skips the two opcode bytes. Adjacent zeros produce an empty field, which keeps later names and
  // values paired correctly.
  size_t start = 2;
  for (size_t i = 2; i < packet.size(); ++i) {
    if (packet[i] == 0) {
      fields.push_back(toString(packet.subspan(start, i - start)));
      start = i + 1;
    }
  }
  return fields;
}

bool parseTFTPRRQ(Bytes packet, tftpRRQ& out) {
  ByteReader r(packet);
  out = tftpRRQ{};
  // Every refusal happens before `out` is filled, so a false result leaves it empty.
  if (r.size() < 4 || *r.u16(0) != kTFTPRead) return false;
  std::vector<std::string> fields = tftpFields(packet);
  if (fields.size() < 2) return false;
  if (asciiLower(fields[1]) != "octet") return false;
  out.Filename = fields[0];
  // Fields after the name and mode come in pairs. A last name without a value is ignored, and a
  // repeated option keeps its final value.
  for (size_t i = 2; i + 1 < fields.size(); i += 2) {
    out.Options[asciiLower(fields[i])] = fields[i + 1];
  }
  return true;
}

std::string describeTFTPPacket(Bytes packet) {
  ByteReader r(packet);
  if (r.size() < 2) return std::to_string(r.size()) + " byte(s), too short for an opcode";
  std::string out = "opcode=" + std::to_string(*r.u16(0)) + " fields=[";
  std::vector<std::string> fields = tftpFields(packet);
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(' ');
    out += escapeForLog(fields[i]);
  }
  out.push_back(']');
  return out;
}

// Unlike describeTFTPOptionPairs, which returns an empty string for no pairs, this one says
// "none".
std::string describeTFTPOptions(const std::map<std::string, std::string>& options) {
  if (options.empty()) return "none";
  std::string out;
  for (const auto& [k, v] : options) {
    if (!out.empty()) out += ", ";
    out += escapeForLog(k) + "=" + escapeForLog(v);
  }
  return out;
}

std::string describeTFTPOptionPairs(const OptionPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += ", ";
    out += escapeForLog(k) + "=" + escapeForLog(v);
  }
  return out;
}

// An empty payload gives a bare 4-byte packet, which TFTP needs to end a transfer whose length is
// an exact multiple of the block size. The payload is not checked against the negotiated size.
std::vector<uint8_t> tftpDataPacket(uint16_t block, Bytes payload) {
  std::vector<uint8_t> out;
  out.reserve(4 + payload.size());
  put16(out, kTFTPData);
  put16(out, block);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<uint8_t> tftpErrorPacket(uint16_t code, std::string_view message) {
  std::vector<uint8_t> out;
  put16(out, kTFTPError);
  put16(out, code);
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0);
  return out;
}

// The pair ("blksize", "1468") becomes 00 06, then "blksize", 0, "1468", 0, in the order of
// `pairs`.
std::vector<uint8_t> tftpOAckPacket(const OptionPairs& pairs) {
  std::vector<uint8_t> out;
  put16(out, kTFTPOAck);
  for (const auto& [k, v] : pairs) {
    out.insert(out.end(), k.begin(), k.end());
    out.push_back(0);
    out.insert(out.end(), v.begin(), v.end());
    out.push_back(0);
  }
  return out;
}

tftpAckResult classifyTFTPReply(Bytes packet, uint16_t awaitedBlock) {
  ByteReader r(packet);
  tftpAckResult res;
  // Too short for an opcode and a second word, so it stays kOther, as does an acknowledgement of a
  // different block.
  if (r.size() < 4) return res;
  uint16_t op = *r.u16(0);
  if (op == kTFTPAck && *r.u16(2) == awaitedBlock) {
    res.kind = tftpAckResult::kAck;
  } else if (op == kTFTPError) {
    res.kind = tftpAckResult::kError;
    res.errorCode = *r.u16(2);
    Bytes msg = packet.subspan(4);
    // Drops the terminator that ends the message on the wire, so it does not show up as \x00 in
    // the escaped text.
    if (!msg.empty() && msg.back() == 0) msg = msg.first(msg.size() - 1);
    res.errorMessage = escapeForLog(toString(msg));
  }
  return res;
}

tftpNegotiation negotiateTFTPOptions(const std::map<std::string, std::string>& options, int64_t length) {
  tftpNegotiation n;
  // Lookups are by lower-case name, so the keys must be lowered beforehand, as parseTFTPRRQ does.
  if (auto it = options.find("blksize"); it != options.end()) {
    // A decimal integer with an optional sign; one that does not fit 64 bits is
    // not an integer and is ignored like any other bad value.
    std::string_view v = it->second;
    bool negative = false;
    if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
      negative = v[0] == '-';
      v.remove_prefix(1);
    }
    // At most 18 digits always fit a long long, so std::stoll below cannot throw.
    bool digits = !v.empty() && v.size() <= 18;
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    if (digits && !negative) {
      long long size = std::stoll(std::string(v));
      if (size > 0) {
        // Clamps to 8..1468 and answers with the clamped value: "65464" yields 1468. For zero,
        // negative or malformed values no pair is added and blockSize stays 512.
        if (size < 8) size = 8;
        if (size > 1468) size = 1468;
        n.blockSize = static_cast<int>(size);
        n.pairs.emplace_back("blksize", std::to_string(size));
      }
    }
  }
  // The client's own tsize value is not read; the answer is the content length.
  if (options.count("tsize")) n.pairs.emplace_back("tsize", std::to_string(length));
  return n;
}

std::optional<tftpPathRequest> parseTFTPPath(std::string_view requested, std::string_view hint) {
  std::string p(requested);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t lead = p.find_first_not_of('/');
  p = lead == std::string::npos ? std::string() : p.substr(lead);

  std::vector<std::string> parts;
  {
    size_t start = 0;
    for (size_t i = 0; i <= p.size(); ++i) {
      if (i == p.size() || p[i] == '/') {
        parts.push_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  // Refuses ".." outright instead of resolving it, so "a/../b" fails too. Only whole components
  // count: "a..b" is an ordinary name.
  for (const auto& part : parts) {
    if (part == "..") return std::nullopt;
  }
  // Lexical clean: with no ".." left, only empty and "." components drop out.
  std::vector<std::string> clean;
  for (auto& part : parts) {
    if (part.empty() || part == ".") continue;
    clean.push_back(asciiLower(part));
  }
  if (clean.empty()) return std::nullopt;  // "."
  for (const auto& part : clean) {
    // A colon is refused in any component, which rules out names such as "c:/x".
    if (part.find(':') != std::string::npos) return std::nullopt;
  }

  tftpPathRequest req;
  if (clean.size() == 1) {
    req.bare = true;
    // A bare name says nothing about the architecture, so the hint decides, taken as given;
    // wantedPrefix stays empty.
    req.architecture = hint.empty() ? "amd64" : std::string(hint);
    req.file = clean[0];
  } else if (clean.size() == 2 && (clean[0] == "amd64" || clean[0] == "arm64")) {
    req.architecture = clean[0];
    req.wantedPrefix = clean[0];
    // The full path forms fix the architecture themselves and ignore the hint. "\Boot\X64\A.efi"
    // takes the next branch, giving architecture and prefix "amd64" and file "a.efi".
    req.file = clean[1];
  } else if (clean.size() == 3 && clean[0] == "boot" && (clean[1] == "x64" || clean[1] == "arm64")) {
    req.architecture = clean[1] == "x64" ? "amd64" : "arm64";
    req.wantedPrefix = req.architecture;
    req.file = clean[2];
  } else {
    return std::nullopt;
  }
  return req;
}

}  // namespace corvane::pxe
