/*
 * Checks the packet parsers and builders of the boot service byte by byte, without opening a
 * socket. DHCP tests feed captured or synthetic requests through parse(), then inspect the fields
 * directly or hand the result to buildReply() and read the bytes back with parseReply(). TFTP
 * tests follow the order of a transfer: read the request, negotiate its options, resolve the path,
 * classify the client's answer. Synthetic packets start from a valid default request, and each
 * test changes just the part it is about. The tests share no mutable state, so they can run in any
 * order.
 */
#include "internal/pxe/packets.h"

#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/pxe/testutil.h"

namespace corvane::pxe {
namespace {

using testing::FirmwareRequest;
using testing::makeDHCPRequest;
using testing::parseReply;

// One datagram of a capture file: its protocol tag, both UDP ports and the raw payload after hex
// decoding.
struct Captured {
  std::string kind;
  int sport = 0, dport = 0;
  std::vector<uint8_t> payload;
};

// Datagrams that real firmware (OVMF, SeaBIOS with iPXE) sent in a lab run.
std::vector<Captured> captured(const std::string& name) {
  // CORVANE_SOURCE_DIR must be set in the test environment, because the path to the capture is
  // built from it.
  std::ifstream f(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/internal/pxe/testdata/" + name);
  std::vector<Captured> out;
  std::string line;
  // Each line is a complete JSON object, so the records come out in file order and tests may pick
  // them by index.
  while (std::getline(f, line)) {
    auto v = boost::json::parse(line).as_object();
    Captured c;
    c.kind = v.at("kind").as_string().c_str();
    c.sport = static_cast<int>(v.at("sport").as_int64());
    c.dport = static_cast<int>(v.at("dport").as_int64());
    std::string bytes;
    // A bad hex string marks the test as failed but does not end the loop, so the record still
    // takes its place and later indexes do not shift.
    EXPECT_TRUE(core::HexDecode(v.at("payload").as_string().c_str(), bytes));
    c.payload.assign(bytes.begin(), bytes.end());
    out.push_back(std::move(c));
  }
  // A file that cannot be opened simply yields no lines; this check turns that into a failure that
  // names the file.
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

// Parses a packet that is expected to be valid. A refusal fails the calling test with the parser's
// message, yet the test goes on with whatever r holds, so follow-up failures can appear after the
// first one.
dhcpRequest parse(const std::vector<uint8_t>& p) {
  dhcpRequest r;
  std::string err;
  EXPECT_TRUE(parseDHCPRequest(p, r, err)) << err;
  return r;
}

TEST(DHCPParse, RealUEFIFirmwareAndIPXE) {
  auto pk = captured("uefi-client-packets.jsonl");
  // Stops here on a wrong count, since the fixed indexes up to 5 below would otherwise read past
  // the vector.
  ASSERT_EQ(pk.size(), 8u);
  // OVMF's own PXE DISCOVER.
  dhcpRequest d = parse(pk[0].payload);
  EXPECT_EQ(d.messageType, 1);
  // The transaction ID is read in network order: bytes 81 a0 62 11 become 0x81a06211. The offer
  // test expects the same four bytes back.
  EXPECT_EQ(d.xid, 0x81a06211u);
  EXPECT_EQ(macText(d), "52:54:00:77:00:11");
  EXPECT_EQ(d.vendorClass, "PXEClient:Arch:00007:UNDI:003000");
  EXPECT_TRUE(isPXEClient(d));
  EXPECT_EQ(d.architecture, 7);
  EXPECT_EQ(chooseArchitectureCode(d), 7);
  // Must hold before the optional is dereferenced in the next check.
  ASSERT_TRUE(d.clientNetworkInterface);
  EXPECT_EQ(*d.clientNetworkInterface, (std::array<uint8_t, 3>{1, 3, 0}));
  // Option 97 is one type byte plus a 16-byte identifier, and this firmware sends all 17 as zero.
  // The text keeps its zero bytes, so its length is still 17.
  EXPECT_EQ(d.clientMachineID, std::string(17, '\0'));
  EXPECT_EQ(d.userClass, "");
  // Masks out the top bit, the DHCP broadcast flag. The other flag bits are left unchecked.
  EXPECT_EQ(d.flags & 0x8000, 0x8000);
  // The REQUEST on 67 and the boot-server REQUEST on 4011.
  EXPECT_EQ(parse(pk[1].payload).messageType, 3);
  EXPECT_EQ(parse(pk[2].payload).messageType, 3);
  // iPXE's own DHCP carries the user class.
  dhcpRequest ipxe = parse(pk[5].payload);
  EXPECT_EQ(ipxe.userClass, "iPXE");
  EXPECT_EQ(ipxe.vendorClass, "PXEClient:Arch:00007:UNDI:003010");
}

TEST(DHCPParse, RealBIOSClient) {
  auto pk = captured("bios-client-packets.jsonl");
  // The whole capture has to resolve to code 0, the BIOS label and the iPXE user class, including
  // its last packet with the shorter vendor class.
  for (const auto& c : pk) {
    dhcpRequest d = parse(c.payload);
    EXPECT_TRUE(isPXEClient(d));
    EXPECT_EQ(chooseArchitectureCode(d), 0);
    EXPECT_EQ(archName(chooseArchitectureCode(d)), "BIOS");
    EXPECT_EQ(d.userClass, "iPXE");
  }
  // The boot-server request names only "PXEClient".
  EXPECT_EQ(parse(pk.back().payload).vendorClass, "PXEClient");
}

TEST(DHCPParse, RejectsShortWrongOpAndCookie) {
  std::vector<uint8_t> p = makeDHCPRequest({});
  struct Case {
    std::vector<uint8_t> packet;
    std::string err;
  };
  std::vector<uint8_t> wrongOp = p, wrongCookie = p;
  // Byte 0 is the operation: 1 is a request, 2 a reply. A server must not treat another server's
  // reply as a client.
  wrongOp[0] = 2;
  // The cookie fills bytes 236 to 239, so this damages its third byte and leaves the length and
  // the operation valid.
  wrongCookie[238] = 0;
  // Each packet has a single defect, so the expected text proves which check refused it. The first
  // is 239 bytes, one less than the 236 fixed bytes plus the 4-byte cookie.
  const Case cases[] = {
      {std::vector<uint8_t>(p.begin(), p.begin() + 239), "pxe: packet too short for a DHCP packet"},
      {wrongOp, "pxe: not a BOOTREQUEST"},
      {wrongCookie, "pxe: missing DHCP magic cookie"},
  };
  for (const auto& c : cases) {
    dhcpRequest r;
    std::string err;
    EXPECT_FALSE(parseDHCPRequest(c.packet, r, err));
    EXPECT_EQ(err, c.err);
  }
  // 240 bytes with the cookie and no options at all parse.
  std::vector<uint8_t> bare(p.begin(), p.begin() + 240);
  dhcpRequest r = parse(bare);
  EXPECT_EQ(r.messageType, 0);
  // An absent option 93 has its own value, which keeps it apart from an explicit code 0.
  EXPECT_EQ(r.architecture, kArchNone);
}

// A broken option ends the walk without failing the parse: options read before it keep their
// values, and the broken one changes nothing.
TEST(DHCPParse, OptionWalkStopsAtTruncatedOption) {
  FirmwareRequest fw;
  fw.userClass = "iPXE";
  std::vector<uint8_t> p = makeDHCPRequest(fw);
  // The end marker has to go first, or the walk would stop there and not reach the damaged option.
  p.pop_back();  // no end option
  p.push_back(97);
  p.push_back(40);  // data would run past the end
  p.push_back(1);
  dhcpRequest r = parse(p);
  EXPECT_EQ(r.userClass, "iPXE");
  // The second option 97 claims 40 bytes but only one follows. The value from the intact first
  // one, 17 zero bytes, therefore survives.
  EXPECT_EQ(r.clientMachineID, std::string(17, '\0'));
  // A code whose length byte lies past the end.
  p.resize(p.size() - 2);
  r = parse(p);
  EXPECT_EQ(r.messageType, 1);
}

// The hardware address field holds 16 bytes. A length of 0 or above 16 gives an empty address
// while the packet is still accepted; 16 is the largest length taken as it stands.
TEST(DHCPParse, HardwareAddressLength) {
  for (int hlen : {0, 17, 255}) {
    std::vector<uint8_t> p = makeDHCPRequest({});
    p[2] = static_cast<uint8_t>(hlen);
    EXPECT_TRUE(parse(p).chaddr.empty()) << hlen;
  }
  std::vector<uint8_t> p = makeDHCPRequest({});
  p[2] = 16;
  EXPECT_EQ(parse(p).chaddr.size(), 16u);
}

TEST(DHCPParse, UserClassForms) {
  struct Case {
    std::string raw;
    std::string want;
  };
  // A leading length byte is removed only if it matches the text after it. Byte 4 before "iPXE"
  // fits and goes away; byte 5 announces more than the four characters present, so all five bytes
  // stay. A lone zero byte also stays. The explicit sizes matter for that last row, since a plain
  // literal would end at the zero.
  const Case cases[] = {
      {std::string("\x04iPXE", 5), "iPXE"},
      {"iPXE", "iPXE"},
      {std::string("\x05iPXE", 5), std::string("\x05iPXE", 5)},
      {std::string("\x00", 1), std::string("\x00", 1)},
  };
  for (const auto& c : cases) {
    FirmwareRequest fw;
    fw.userClass = c.raw;
    EXPECT_EQ(parse(makeDHCPRequest(fw)).userClass, c.want) << core::EscapeForLog(c.raw);
  }
}

TEST(DHCPParse, ArchitectureChoiceAndLabels) {
  struct Case {
    std::optional<std::vector<uint16_t>> list;
    uint16_t code;
    std::string label;
    std::string arch;
  };
  // The first code with a bootable architecture wins over the first one listed: {6, 7} gives 7 and
  // {16, 11} gives 11. With no such code the listed one is kept, so {6} stays 6, gets an
  // "unsupported" label and maps to an empty architecture. A missing list is treated as BIOS on
  // amd64.
  const Case cases[] = {
      {std::nullopt, kArchNone, "BIOS", "amd64"},
      {std::vector<uint16_t>{0}, 0, "BIOS", "amd64"},
      {std::vector<uint16_t>{6, 7}, 7, "UEFI x64", "amd64"},
      {std::vector<uint16_t>{9}, 9, "UEFI x64", "amd64"},
      {std::vector<uint16_t>{11}, 11, "UEFI ARM64", "arm64"},
      {std::vector<uint16_t>{6}, 6, "UEFI IA32 (unsupported)", ""},
      {std::vector<uint16_t>{16}, 16, "arch 0x0010 (unsupported)", ""},
      {std::vector<uint16_t>{16, 11}, 11, "UEFI ARM64", "arm64"},
  };
  for (const auto& c : cases) {
    FirmwareRequest fw;
    fw.arch = c.list;
    dhcpRequest r = parse(makeDHCPRequest(fw));
    uint16_t code = chooseArchitectureCode(r);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(archName(code), c.label);
    EXPECT_EQ(architectureForCode(code), c.arch);
  }
  // An odd last byte of option 93 is ignored; a lone byte holds no whole code.
  FirmwareRequest fw;
  // Without a list the request carries no option 93, so the one appended by hand below is the only
  // one the parser meets.
  fw.arch.reset();
  auto p = makeDHCPRequest(fw);
  p.pop_back();
  // Code 93, length 1, data 7, then a new end marker. An architecture code takes two bytes, so
  // this option supplies none.
  p.insert(p.end(), {93, 1, 7, 255});
  EXPECT_EQ(parse(p).architecture, kArchNone);
}

// The match is on the leading "PXEClient", with exact case. One letter less fails, while the bare
// word without an architecture suffix is enough.
TEST(DHCPParse, VendorClassIsCaseSensitive) {
  FirmwareRequest fw;
  fw.vendorClass = "pxeclient:Arch:00007";
  EXPECT_FALSE(isPXEClient(parse(makeDHCPRequest(fw))));
  fw.vendorClass = "PXEClien";
  EXPECT_FALSE(isPXEClient(parse(makeDHCPRequest(fw))));
  fw.vendorClass = "PXEClient";
  EXPECT_TRUE(isPXEClient(parse(makeDHCPRequest(fw))));
}

// The server address used in the replies below; it should come back in the next-server field, in
// option 54 and as text in option 66.
const IPv4 kBind{10, 0, 0, 5};

TEST(BuildReply, UEFIOfferFieldsAndOptionOrder) {
  auto pk = captured("uefi-client-packets.jsonl");
  dhcpRequest req = parse(pk[0].payload);
  auto raw = buildReply(kBind, "amd64/ipxe-shim.efi", req);
  // 240 fixed bytes, then options of 3, 6, 11, 4, 5, 19, 10 and 21 bytes, and one end marker: 240
  // + 79 + 1 = 320.
  ASSERT_EQ(raw.size(), 320u);  // longer than 300: no padding
  // Operation 2 marks a reply; the next three bytes are Ethernet, a 6-byte hardware address and
  // zero hops.
  EXPECT_EQ(raw[0], 2);
  EXPECT_EQ(raw[1], 1);
  EXPECT_EQ(raw[2], 6);
  EXPECT_EQ(raw[3], 0);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 4, raw.begin() + 8), (std::vector<uint8_t>{0x81, 0xa0, 0x62, 0x11}));
  EXPECT_EQ(raw[8], 0);
  EXPECT_EQ(raw[9], 0);
  EXPECT_EQ(raw[10], 0x80);  // broadcast flag carried through
  // The "your address" field stays zero, because a proxy DHCP server hands out boot information
  // and leaves the lease to the regular server.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 16, raw.begin() + 20), (std::vector<uint8_t>{0, 0, 0, 0}));
  // Bytes 20 to 23 are the next-server field, which repeats the bind address.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 20, raw.begin() + 24), (std::vector<uint8_t>{10, 0, 0, 5}));
  // The field is always 16 bytes wide, so the six address bytes are followed by ten zeros.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 28, raw.begin() + 44),
            (std::vector<uint8_t>{0x52, 0x54, 0, 0x77, 0, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Bytes 44 to 107 are the server name field, left empty here; the name travels in option 66
  // instead.
  for (int i = 44; i < 108; ++i) EXPECT_EQ(raw[i], 0) << i;
  auto r = parseReply(raw);
  EXPECT_EQ(r.file, "amd64/ipxe-shim.efi");
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 236, raw.begin() + 240), (std::vector<uint8_t>{0x63, 0x82, 0x53, 0x63}));
  std::vector<uint8_t> order;
  for (const auto& [c, d] : r.options) order.push_back(c);
  // The order is part of the expected output, so moving an option in buildReply() fails here even
  // if its content is right.
  EXPECT_EQ(order, (std::vector<uint8_t>{53, 54, 60, 93, 94, 97, 66, 67}));
  // A DISCOVER, type 1, is answered with an OFFER, type 2.
  EXPECT_EQ(*r.option(53), std::vector<uint8_t>{2});
  EXPECT_EQ(*r.option(54), (std::vector<uint8_t>{10, 0, 0, 5}));
  EXPECT_EQ(r.optionText(60), "PXEClient");
  EXPECT_EQ(*r.option(93), (std::vector<uint8_t>{0, 7}));
  // Options 94 and 97 are echoed from the request; the BIOS test below shows that they are left
  // out when the client did not send them.
  EXPECT_EQ(*r.option(94), (std::vector<uint8_t>{1, 3, 0}));
  EXPECT_EQ(r.option(97)->size(), 17u);
  EXPECT_EQ(r.optionText(66), "10.0.0.5");
  EXPECT_EQ(r.optionText(67), "amd64/ipxe-shim.efi");
  EXPECT_EQ(r.option(43), nullptr);
  // The end option follows option 67, then zero padding.
  size_t end = 240;
  // An option occupies a code byte, a length byte and its data. The sum is 319, the last index of
  // this reply.
  for (const auto& [c, d] : r.options) end += 2 + d.size();
  EXPECT_EQ(raw[end], 255);
  for (size_t i = end + 1; i < raw.size(); ++i) EXPECT_EQ(raw[i], 0);
}

TEST(BuildReply, BIOSVendorOptionsAndAck) {
  FirmwareRequest fw;
  // Removing these three leaves a client that names no architecture, network interface or machine
  // identifier. Message type 3 makes it a REQUEST.
  fw.arch.reset();
  fw.clientNetIf.reset();
  fw.machineID.reset();
  fw.messageType = 3;
  dhcpRequest req = parse(makeDHCPRequest(fw));
  auto r = parseReply(buildReply(kBind, "undionly.kpxe", req));
  std::vector<uint8_t> order;
  for (const auto& [c, d] : r.options) order.push_back(c);
  EXPECT_EQ(order, (std::vector<uint8_t>{53, 54, 60, 93, 43, 66, 67}));
  // A REQUEST, type 3, is answered with an ACK, type 5.
  EXPECT_EQ(*r.option(53), std::vector<uint8_t>{5});
  // Option 93 is sent even though the client gave none, with BIOS code 0 as its value.
  EXPECT_EQ(*r.option(93), (std::vector<uint8_t>{0, 0}));
  // A nested option list: sub-option 6, length 1, value 8, then its own end byte. It is placed
  // before options 66 and 67.
  EXPECT_EQ(*r.option(43), (std::vector<uint8_t>{6, 1, 8, 0xFF}));
  ASSERT_EQ(r.raw.size(), 300u);  // padded
  // The terms are the sizes of options 53, 54, 60, 93, 43, 66 and 67 in turn. They add up to index
  // 295, which leaves 296 to 299 as padding up to the 300-byte minimum.
  EXPECT_EQ(r.raw[240 + 3 + 6 + 11 + 4 + 6 + 10 + 15], 255);
  EXPECT_EQ(r.raw[299], 0);
  // iPXE on BIOS gets no vendor options.
  fw.userClass = "iPXE";
  r = parseReply(buildReply(kBind, "http://10.0.0.5:8969/boot/amd64/boot.ipxe", parse(makeDHCPRequest(fw))));
  EXPECT_EQ(r.option(43), nullptr);
  EXPECT_EQ(r.file, "http://10.0.0.5:8969/boot/amd64/boot.ipxe");
}

// Option 82 belongs to the relay agent. It is returned only if the request came through a relay,
// which a nonzero gateway address shows.
TEST(BuildReply, RelayInformationOnlyWithGiaddr) {
  FirmwareRequest fw;
  // Sub-option 1 with length 4 and the text "port". The reply must repeat these bytes unchanged.
  fw.relayInfo = std::vector<uint8_t>{1, 4, 'p', 'o', 'r', 't'};
  auto r = parseReply(buildReply(kBind, "x", parse(makeDHCPRequest(fw))));
  EXPECT_EQ(r.option(82), nullptr);
  fw.giaddr = {10, 9, 0, 1};
  auto raw = buildReply(kBind, "x", parse(makeDHCPRequest(fw)));
  r = parseReply(raw);
  ASSERT_NE(r.option(82), nullptr);
  EXPECT_EQ(*r.option(82), *fw.relayInfo);
  // Relay information has to be the last option, after the boot file name.
  EXPECT_EQ(r.options.back().first, 82);
  EXPECT_EQ(std::vector<uint8_t>(raw.begin() + 24, raw.begin() + 28), (std::vector<uint8_t>{10, 9, 0, 1}));
}

// With address length 0 and no file name, bytes 28 to 235 must all be zero: the hardware address,
// server name and file fields.
TEST(BuildReply, NoHardwareAddressAndEmptyFile) {
  std::vector<uint8_t> p = makeDHCPRequest({});
  p[2] = 0;
  auto raw = buildReply(kBind, "", parse(p));
  ASSERT_GE(raw.size(), 300u);
  EXPECT_EQ(raw[2], 0);
  for (int i = 28; i < 236; ++i) EXPECT_EQ(raw[i], 0) << i;
}

// The fixed file field has 128 bytes, so a 200-character name is cut to 127 and a zero at index
// 235 (108 + 127). Option 67 still carries the full name, and the 200-byte machine identifier
// pushes the reply well beyond the minimum size.
TEST(BuildReply, LongFileNameAndLongReplies) {
  std::string longName(200, 'a');
  FirmwareRequest fw;
  fw.machineID = std::vector<uint8_t>(200, 7);
  auto raw = buildReply(kBind, longName, parse(makeDHCPRequest(fw)));
  EXPECT_GT(raw.size(), 300u);  // sent unchanged, no padding
  auto r = parseReply(raw);
  EXPECT_EQ(r.file, std::string(127, 'a'));
  EXPECT_EQ(raw[235], 0);
  EXPECT_EQ(r.optionText(67), longName);
}

// --- TFTP ------------------------------------------------------------------------

TEST(TFTPParse, RealFirmwareRequests) {
  auto pk = captured("uefi-client-packets.jsonl");
  std::vector<Captured> tftp;
  // The capture mixes protocols. Filtering keeps the order, so index 0 is the first TFTP request
  // sent and index 1 the second.
  for (auto& c : pk) {
    if (c.kind == "tftp") tftp.push_back(c);
  }
  ASSERT_EQ(tftp.size(), 2u);
  tftpRRQ probe;
  ASSERT_TRUE(parseTFTPRRQ(tftp[0].payload, probe));
  EXPECT_EQ(probe.Filename, "ipxe.efi");
  // The options live in a sorted map, which is why the description below is alphabetical whatever
  // order the client used.
  EXPECT_EQ(probe.Options, (std::map<std::string, std::string>{{"blksize", "1468"}, {"tsize", "0"}, {"windowsize", "4"}}));
  EXPECT_EQ(describeTFTPOptions(probe.Options), "blksize=1468, tsize=0, windowsize=4");
  tftpRRQ real;
  ASSERT_TRUE(parseTFTPRRQ(tftp[1].payload, real));
  EXPECT_EQ(real.Options.size(), 2u);
  // Two options go in but one pair comes out: an option without support is left unanswered instead
  // of failing the request.
  auto n = negotiateTFTPOptions(real.Options, 1000);
  EXPECT_EQ(n.blockSize, 1468);
  EXPECT_EQ(n.pairs, (OptionPairs{{"blksize", "1468"}}));
}

TEST(TFTPParse, Table) {
  using testing::makeRRQ;
  struct Case {
    std::vector<uint8_t> packet;
    bool ok;
    std::string name;
    std::map<std::string, std::string> options;
  };
  std::vector<uint8_t> tail = makeRRQ("a", "octet");
  tail.insert(tail.end(), {'x', 'y'});  // no terminator: dropped
  // Only octet mode is accepted, in any letter case, and the file name keeps its case and
  // backslashes. A write request, a missing mode or an unterminated name is refused. Option names
  // are lowered first, so BlkSize and blksize collide and the later value, 2, wins.
  const Case cases[] = {
      {makeRRQ("AMD64\\IPXE-SHIM.EFI", "netascii"), false, "", {}},
      {makeRRQ("AMD64\\IPXE-SHIM.EFI", "OCTET"), true, "AMD64\\IPXE-SHIM.EFI", {}},
      {makeRRQ("f", "mail"), false, "", {}},
      {{0, 1, 'f'}, false, "", {}},
      {{0, 2, 'f', 0, 'o', 'c', 't', 'e', 't', 0}, false, "", {}},
      {{0, 1, 'f', 0}, false, "", {}},
      {makeRRQ("f", "octet", {{"BlkSize", "1"}, {"blksize", "2"}, {"TSIZE", "0"}}), true, "f",
       {{"blksize", "2"}, {"tsize", "0"}}},
      {tail, true, "a", {}},
  };
  for (const auto& c : cases) {
    tftpRRQ r;
    EXPECT_EQ(parseTFTPRRQ(c.packet, r), c.ok) << describeTFTPPacket(c.packet);
    // Fields are compared only after success; a refused packet promises nothing about r.
    if (c.ok) {
      EXPECT_EQ(r.Filename, c.name);
      EXPECT_EQ(r.Options, c.options);
    }
  }
  // An odd last field is ignored.
  auto odd = makeRRQ("f", "octet", {{"tsize", "0"}});
  // A name without a value cannot form a pair, so tsize remains the only option.
  odd.insert(odd.end(), {'z', 0});
  tftpRRQ r;
  ASSERT_TRUE(parseTFTPRRQ(odd, r));
  EXPECT_EQ(r.Options.size(), 1u);
}

TEST(TFTPDescribe, PacketsAndOptions) {
  EXPECT_EQ(describeTFTPPacket(std::vector<uint8_t>{}), "0 byte(s), too short for an opcode");
  EXPECT_EQ(describeTFTPPacket(std::vector<uint8_t>{7}), "1 byte(s), too short for an opcode");
  EXPECT_EQ(describeTFTPPacket(testing::makeRRQ("boot.bin", "octet")), "opcode=1 fields=[boot.bin octet]");
  std::vector<uint8_t> wrq = testing::makeRRQ("boot.bin", "octet");
  // The opcode is two bytes in network order; changing the low byte turns the read request into a
  // write request.
  wrq[1] = 2;
  EXPECT_EQ(describeTFTPPacket(wrq), "opcode=2 fields=[boot.bin octet]");
  // The line feed is escaped so that a client cannot break a log line, and the unterminated "b" is
  // not counted as a field.
  EXPECT_EQ(describeTFTPPacket(std::vector<uint8_t>{0, 9, 'a', '\n', 0, 'b'}), "opcode=9 fields=[a\\x0a]");
  EXPECT_EQ(describeTFTPOptions({}), "none");
  EXPECT_EQ(describeTFTPOptionPairs({}), "");
  // Pairs keep the order they were given, unlike the sorted map of the client's options.
  EXPECT_EQ(describeTFTPOptionPairs({{"tsize", "10"}, {"blksize", "8"}}), "tsize=10, blksize=8");
}

TEST(TFTPNegotiate, BlockSizeAndTransferSize) {
  struct Case {
    std::map<std::string, std::string> options;
    int blockSize;
    OptionPairs pairs;
  };
  // Block sizes are clamped, so 1500 becomes 1468 and 4 becomes 8, and the granted value is what
  // goes back. Text, zero, negative and overflowing values are ignored, leaving the default 512
  // without a reply pair. For tsize only its presence counts: "0" and "" both return the real
  // size, 1234. An unsupported timeout does not disturb the others, and blksize precedes tsize.
  const Case cases[] = {
      {{}, 512, {}},
      {{{"blksize", "1500"}}, 1468, {{"blksize", "1468"}}},
      {{{"blksize", "4"}}, 8, {{"blksize", "8"}}},
      {{{"blksize", "1024"}}, 1024, {{"blksize", "1024"}}},
      {{{"blksize", "abc"}}, 512, {}},
      {{{"blksize", "0"}}, 512, {}},
      {{{"blksize", "-5"}}, 512, {}},
      {{{"blksize", "99999999999999999999999"}}, 512, {}},
      {{{"tsize", "0"}}, 512, {{"tsize", "1234"}}},
      {{{"tsize", ""}}, 512, {{"tsize", "1234"}}},
      {{{"tsize", "0"}, {"blksize", "1468"}, {"timeout", "1"}}, 1468, {{"blksize", "1468"}, {"tsize", "1234"}}},
  };
  for (const auto& c : cases) {
    auto n = negotiateTFTPOptions(c.options, 1234);
    EXPECT_EQ(n.blockSize, c.blockSize) << describeTFTPOptions(c.options);
    EXPECT_EQ(n.pairs, c.pairs) << describeTFTPOptions(c.options);
  }
}

TEST(TFTPPath, Forms) {
  struct Case {
    std::string name;
    std::string hint;
    bool ok;
    std::string arch, prefix, file;
  };
  // Case is lowered, backslashes act as slashes, and empty or "." parts vanish. A bare name takes
  // its architecture from the hint, or amd64 without one, and leaves the prefix empty. "boot/X64"
  // maps to amd64, whereas "boot/amd64" is refused. So are "..", a colon in any part, an unknown
  // or additional directory, and a path with no name left.
  const Case cases[] = {
      {"AMD64\\IPXE-SHIM.EFI", "", true, "amd64", "amd64", "ipxe-shim.efi"},
      {"/amd64/ipxe.efi", "", true, "amd64", "amd64", "ipxe.efi"},
      {"amd64//ipxe.efi", "", true, "amd64", "amd64", "ipxe.efi"},
      {"amd64/./ipxe.efi", "", true, "amd64", "amd64", "ipxe.efi"},
      {"boot/X64/ipxe.efi", "", true, "amd64", "amd64", "ipxe.efi"},
      {"Boot/arm64/autoexec.ipxe", "", true, "arm64", "arm64", "autoexec.ipxe"},
      {"ipxe.efi", "", true, "amd64", "", "ipxe.efi"},
      {"ipxe.efi", "arm64", true, "arm64", "", "ipxe.efi"},
      {"boot/amd64/ipxe.efi", "", false, "", "", ""},
      {"amd64/../ipxe.efi", "", false, "", "", ""},
      {"..", "", false, "", "", ""},
      {"c:/ipxe.efi", "", false, "", "", ""},
      {"amd64/c:ipxe.efi", "", false, "", "", ""},
      {"/", "", false, "", "", ""},
      {"./.", "", false, "", "", ""},
      {"x86/ipxe.efi", "", false, "", "", ""},
      {"amd64/sub/ipxe.efi", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parseTFTPPath(c.name, c.hint);
    // Fatal, because the checks below dereference the result; refused paths are then skipped.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) continue;
    EXPECT_EQ(r->architecture, c.arch) << c.name;
    EXPECT_EQ(r->wantedPrefix, c.prefix) << c.name;
    EXPECT_EQ(r->file, c.file) << c.name;
  }
}

// Only an acknowledgement of the expected block counts. Extra bytes after it are tolerated, while
// block 2 when 3 is expected, or a packet cut to three bytes, is classed as other.
TEST(TFTPReply, AckAndErrorClassification) {
  EXPECT_EQ(classifyTFTPReply(std::vector<uint8_t>{0, 4, 0, 3}, 3).kind, tftpAckResult::kAck);
  EXPECT_EQ(classifyTFTPReply(std::vector<uint8_t>{0, 4, 0, 3, 9, 9}, 3).kind, tftpAckResult::kAck);
  EXPECT_EQ(classifyTFTPReply(std::vector<uint8_t>{0, 4, 0, 2}, 3).kind, tftpAckResult::kOther);
  EXPECT_EQ(classifyTFTPReply(std::vector<uint8_t>{0, 4, 0}, 0).kind, tftpAckResult::kOther);
  auto e = classifyTFTPReply(std::vector<uint8_t>{0, 5, 0, 8, 'n', 'o', '\x01', 0}, 1);
  EXPECT_EQ(e.kind, tftpAckResult::kError);
  EXPECT_EQ(e.errorCode, 8);
  // The message comes from the client, so its control byte is escaped before it can reach a log.
  EXPECT_EQ(e.errorMessage, "no\\x01");
  EXPECT_EQ(tftpErrorPacket(1, "file not served"),
            (std::vector<uint8_t>{0, 5, 0, 1, 'f', 'i', 'l', 'e', ' ', 'n', 'o', 't', ' ', 's', 'e', 'r', 'v', 'e', 'd', 0}));
  // Opcode 6, then the name and value, each closed by a zero byte.
  EXPECT_EQ(tftpOAckPacket({{"tsize", "7"}}), (std::vector<uint8_t>{0, 6, 't', 's', 'i', 'z', 'e', 0, '7', 0}));
}

// Printable ASCII stays as it is and other bytes become \xNN. The limit counts 128 input bytes,
// not output characters: five letters, byte 200 as \xc8 and 122 more letters make 128, then "..."
// marks the cut. Exactly 128 bytes get no mark.
TEST(EscapeForLog, BytesAndLength) {
  EXPECT_EQ(escapeForLog("plain ~text"), "plain ~text");
  EXPECT_EQ(escapeForLog("caf\xc3\xa9\n"), "caf\\xc3\\xa9\\x0a");
  std::string name(300, 'n');
  name[5] = static_cast<char>(200);
  std::string got = escapeForLog(name);
  EXPECT_EQ(got, "nnnnn\\xc8" + std::string(122, 'n') + "...");
  EXPECT_EQ(escapeForLog(std::string(128, 'a')), std::string(128, 'a'));
}

// Four decimal parts of at most 255 without leading zeros are required. An IPv4 address mapped
// into IPv6 is accepted and reduced to its four bytes; other IPv6 text and host names are refused.
TEST(IPv4Text, ParseForms) {
  EXPECT_EQ(parseIPv4("10.0.0.5"), (IPv4{10, 0, 0, 5}));
  EXPECT_EQ(parseIPv4("::ffff:10.0.0.5"), (IPv4{10, 0, 0, 5}));
  EXPECT_FALSE(parseIPv4("10.0.0.05"));
  EXPECT_FALSE(parseIPv4("10.0.0"));
  EXPECT_FALSE(parseIPv4("10.0.0.256"));
  EXPECT_FALSE(parseIPv4("::1"));
  EXPECT_FALSE(parseIPv4("host"));
  EXPECT_FALSE(parseIPv4(""));
}

}  // namespace
}  // namespace corvane::pxe
