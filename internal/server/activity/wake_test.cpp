/*
 * Checks the magic packet byte by byte, sends real datagrams over loopback, and pins the exact
 * texts of errors and replies. The sending tests point the target at a Receiver, whose port the
 * system picks, and read back the payload and the sender's address. One of them compares the
 * packet with that of the wakeonlan program, which must be installed for it to pass. The settings
 * test writes its own config.json into a temporary directory.
 */
#include "internal/server/activity/wake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/server/servicing/dism_testutil.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

// A UDP socket on 127.0.0.1 with a free port, standing in for the sleeping PC.
class Receiver {
 public:
  Receiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // sin_port stays 0, so bind takes a free port; getsockname then tells which one, in network
    // byte order.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Receiver() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // One datagram and the sender's address, or empty after 5 s.
  std::pair<std::string, std::string> receive() {
    pollfd p{fd_, POLLIN, 0};
    // The time limit makes a lost packet fail the test instead of hanging it; a poll error reads
    // as empty too.
    if (::poll(&p, 1, 5000) != 1) return {};
    std::string buf(2048, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed read (-1) becomes an empty string rather than a huge size.
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return {buf, ip};
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(MagicPacket, Layout) {
  auto p = buildMagicPacket("00:11:22:aa:BB:cc");
  ASSERT_TRUE(p);
  for (int i = 0; i < 6; ++i) EXPECT_EQ((*p)[i], 0xFF);
  const uint8_t mac[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
  // The input mixes "aa", "BB" and "cc", so this also covers both cases of hexadecimal digits.
  for (int r = 0; r < 16; ++r) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ((*p)[6 + r * 6 + j], mac[j]);
  }
}

TEST(MagicPacket, AddressForms) {
  auto want = buildMagicPacket("00:11:22:33:44:55");
  ASSERT_TRUE(want);
  for (const char* form : {"00-11-22-33-44-55", "0011.2233.4455", "00 11 22 33 44 55", "001122334455"}) {
    auto p = buildMagicPacket(form);
    ASSERT_TRUE(p) << form;
    EXPECT_EQ(*p, *want) << form;
  }
  // Five bytes, seven bytes, letters outside hexadecimal, nothing at all, and a line break, which
  // is no separator and appears escaped in the message.
  struct Bad {
    const char* mac;
    const char* msg;
  } bad[] = {{"00:11:22:33:44", "\"00:11:22:33:44\" is not a MAC address"},
             {"00:11:22:33:44:55:66", "\"00:11:22:33:44:55:66\" is not a MAC address"},
             {"gg:11:22:33:44:55", "\"gg:11:22:33:44:55\" is not a MAC address"},
             {"", "\"\" is not a MAC address"},
             {"00:11:22:33:44:5\n", "\"00:11:22:33:44:5\\n\" is not a MAC address"}};
  for (auto b : bad) {
    auto p = buildMagicPacket(b.mac);
    ASSERT_FALSE(p) << b.mac;
    EXPECT_EQ(p.error().message(), b.msg);
  }
}

TEST(WakeOnLan, PacketMatchesDebianWakeonlan) {
  Receiver rx;
  const std::string mac = "0a:1b:2c:3d:4e:5f";
  ASSERT_TRUE(sendMagicPacket(mac, std::nullopt, {.address = "127.0.0.1", .port = rx.port()}));
  // Each datagram is taken in before the next is sent, so the two cannot be mixed up on the one
  // socket.
  auto [ours, fromOurs] = rx.receive();
  runOrFail("wakeonlan", {"-i", "127.0.0.1", "-p", std::to_string(rx.port()), mac});
  auto [theirs, fromTheirs] = rx.receive();
  ASSERT_EQ(theirs.size(), 102u);
  EXPECT_EQ(ours, theirs);
  auto built = buildMagicPacket(mac);
  ASSERT_TRUE(built);
  EXPECT_EQ(ours, std::string(built->begin(), built->end()));
}

TEST(WakeOnLan, SentFromThePxeInterfaceAddress) {
  auto d = core::MakeTempDir(fs::temp_directory_path().string(), "wake-test-");
  ASSERT_TRUE(d);
  std::string dataDir = *d;
  EXPECT_EQ(wolSourceAddr(dataDir), std::nullopt);  // no config.json
  struct Case {
    const char* json;
    std::optional<std::string> want;
  } cases[] = {{R"({"pxe_interface":"127.0.0.2"})", "127.0.0.2"},
               {R"({"pxe_interface":"::1"})", std::nullopt},
               {R"({"pxe_interface":"eth0"})", std::nullopt},
               {R"({"pxe_interface":""})", std::nullopt},
               {R"({"pxe_interface":7})", std::nullopt}};
  // Each case overwrites the same file, and wolSourceAddr reads it anew on every call. Only the
  // IPv4 address comes back; an IPv6 address, an interface name, an empty text and a number all
  // give none.
  for (const auto& c : cases) {
    std::ofstream(dataDir + "/config.json") << c.json;
    EXPECT_EQ(wolSourceAddr(dataDir), c.want) << c.json;
  }

  std::ofstream(dataDir + "/config.json") << R"({"pxe_interface":"127.0.0.2"})";
  Receiver rx;
  ASSERT_TRUE(sendMagicPacket("00:11:22:33:44:55", wolSourceAddr(dataDir), {.address = "127.0.0.1", .port = rx.port()}));
  auto [pkt, from] = rx.receive();
  EXPECT_EQ(pkt.size(), 102u);
  EXPECT_EQ(from, "127.0.0.2");

  // An address this machine does not have cannot be bound.
  auto st = sendMagicPacket("00:11:22:33:44:55", std::string("192.0.2.1"), {.address = "127.0.0.1", .port = rx.port()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "listen udp4 192.0.2.1:0: bind: Cannot assign requested address");
  // A bad MAC fails before any socket is opened.
  auto badMac = sendMagicPacket("nope", std::nullopt, {.address = "127.0.0.1", .port = rx.port()});
  ASSERT_FALSE(badMac);
  EXPECT_EQ(badMac.error().message(), "\"nope\" is not a MAC address");
  fs::remove_all(dataDir);
}

TEST(WakeRequest, ParsesBodyAndReply) {
  const std::string bad = R"(body must be JSON: {"mac": "AA:BB:CC:DD:EE:FF"})";
  // Text after the first JSON value and unknown keys do not make the body fail.
  auto ok = parseWakeRequest(R"({"mac":" 00:11:22:33:44:55 ","other":1} trailing)");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, " 00:11:22:33:44:55 ");  // as sent
  for (const char* body : {"", "not json", "[]", "null", "{}", R"({"mac":"  "})", R"({"mac":5})", R"({"mac":null})"}) {
    auto r = parseWakeRequest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().message(), bad) << body;
  }
  EXPECT_EQ(wakeReplyJSON("aa-bb-cc-dd-ee-ff"), R"({"mac":"aa-bb-cc-dd-ee-ff","status":"sent"})");
  EXPECT_EQ(wakeReplyJSON("<x>"), R"({"mac":"\u003cx\u003e","status":"sent"})");
}

}  // namespace
}  // namespace corvane::server
