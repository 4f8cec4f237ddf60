/*
 * Gives the tests boot media on disk, a network of two namespaces, and raw DHCP and TFTP packets
 * to exchange with the service. Media files are written first and hashed afterwards, because the
 * pins and manifests must carry the digests of the final bytes. NetNS keeps the calling thread in
 * the server namespace until it is destroyed, so sockets and threads created from that thread
 * meanwhile belong there; client sockets are opened by a short switch to the other side. Media and
 * file writing report failure by throwing, while the packet reader keeps whatever it could read.
 */
#include "internal/pxe/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <openssl/evp.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"

namespace corvane::pxe::testing {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces old content. A failed open leaves the stream in a
// failed state in which the write does nothing, so the one check at the end covers both steps.
void writeFile(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("write " + path);
}

// A file that cannot be opened gives an empty string, not an error. copyFile and buildMedia rely
// on this and treat empty as missing.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

// Builds the least of a PE file that shows its machine type. The byte at offset 60 points to
// offset 64, where the PE signature starts; the machine follows at 68, low byte first, so 0x8664
// is stored as 64 86. Eighteen zero bytes fill up the 20-byte COFF header, and the body starts at
// 88.
std::string peStub(uint16_t machine, std::string_view body) {
  std::string pe(64, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 64;
  // The length is given because a plain C string would end at the first zero and lose two bytes of
  // the signature.
  pe += std::string("PE\0\0", 4);
  pe.push_back(static_cast<char>(machine & 0xFF));
  pe.push_back(static_cast<char>(machine >> 8));
  pe += std::string(18, '\0');
  pe += body;
  return pe;
}

namespace {

// A boot.wim of a little over 1 MiB of incompressible data, made once per process.
const std::string& sampleBootWim() {
  // Built on the first call and shared by later ones. If building throws, the static stays
  // uninitialized and the next call tries again.
  static std::string wim = [] {
    TempDir tmp;
    std::string src = tmp.join("src");
    // The fixed seed gives the same payload in each run.
    std::mt19937_64 rng(42);
    std::string data(1200 * 1024, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    writeFile(src + "/Windows/System32/winpeshl.ini", "[LaunchApps]\r\nX:\\corvane\\client.exe\r\n");
    writeFile(src + "/corvane/payload.bin", data);
    std::string out = tmp.join("boot.wim");
    platform::Command cmd{"wimlib-imagex", {"capture", src, out, "Corvane PE", "--compress=none"}};
    cmd.timeout = std::chrono::seconds(60);
    auto r = platform::RunProgram(core::Context(), cmd);
    if (!r.status) throw std::runtime_error("wimlib-imagex capture failed: " + r.output);
    return readFile(out);
  }();
  return wim;
}

// Stops the build when an input is missing, naming its path, so that no empty file gets into the
// media and its digests. An input that exists but is empty is rejected as well.
void copyFile(const std::string& from, const std::string& to) {
  std::string data = readFile(from);
  if (data.empty()) throw std::runtime_error("missing test input " + from);
  writeFile(to, data);
}

}  // namespace

// Takes the digests from the pins and not from the disk, so the pins for this architecture must be
// filled in first; at() throws if the architecture or its wimboot entry is absent.
void writeAssetManifest(const std::string& dir, std::string_view arch, const PinTable& pins) {
  core::json::Writer w(true);
  w.beginObject();
  w.field("architecture", arch);
  w.key("ipxe").beginObject().field("tag", "v2.0.0").field("archive_sha256", pins.ipxeArchive).endObject();
  const auto& files = pins.files.at(std::string(arch));
  w.key("wimboot").beginObject().field("tag", "v2.9.0").field("asset_sha256", files.at("wimboot")).endObject();
  w.key("files").beginArray();
  for (const auto& [name, digest] : files) w.beginObject().field("name", name).field("sha256", digest).endObject();
  w.endArray();
  w.endObject();
  writeFile(core::JoinPath(dir, "asset-manifest.json"), w.str());
}

// Must run after boot.wim and bootmgfw.efi are in place, since it records their size and digest. A
// missing file would be recorded with size 0 and no error.
void writeBuildManifest(const std::string& dir, std::string_view arch) {
  std::string wim = readFile(core::JoinPath(dir, "boot.wim"));
  std::string mgr = readFile(core::JoinPath(dir, "bootmgfw.efi"));
  core::json::Writer w(true);
  w.beginObject();
  w.field("Architecture", arch);
  w.key("PXEBootManager").beginObject();
  w.field("MediaPath", "bootmgfw.efi").field("SizeBytes", static_cast<int64_t>(mgr.size())).field("Sha256", sha256Hex(mgr));
  w.endObject();
  w.key("BootWim").beginObject();
  w.field("SizeBytes", static_cast<int64_t>(wim.size())).field("Sha256", sha256Hex(wim));
  w.endObject();
  w.endObject();
  writeFile(core::JoinPath(core::JoinPath(dir, "Corvane"), "build-manifest.json"), w.str());
}

// Writes the chosen sets under root and returns the pins that match them. In each set the order is
// files, pins, manifests, as each step reads the one before. The flat amd64 layout goes straight
// into root, without a shim and without manifests.
BuiltMedia buildMedia(const std::string& root, const MediaOptions& opts) {
  BuiltMedia out;
  // This is the digest of the name's text, not of an archive. The asset manifest copies the same
  // value, so manifest and pins agree.
  out.pins.ipxeArchive = sha256Hex("ipxe-2.0.0.tar.gz");
  if (opts.amd64) {
    std::string dir = opts.legacyAMD64 ? root : core::JoinPath(root, "amd64");
    copyFile("/usr/lib/ipxe/undionly.kpxe", core::JoinPath(dir, "undionly.kpxe"));
    copyFile("/usr/lib/ipxe/ipxe.efi", core::JoinPath(dir, "ipxe.efi"));
    if (!opts.legacyAMD64) copyFile("/usr/lib/ipxe/snponly.efi", core::JoinPath(dir, "ipxe-shim.efi"));
    writeFile(core::JoinPath(dir, "wimboot"), peStub(0x8664, "wimboot v2.9.0 amd64"));
    writeFile(core::JoinPath(dir, "bootmgfw.efi"), peStub(0x8664, "Windows Boot Manager amd64"));
    writeFile(core::JoinPath(dir, "boot.sdi"), std::string(4096, '\x5a'));
    // 4 + 2044 bytes give a file of 2048 bytes that starts with the registry hive signature. The
    // arm64 set uses another fill byte, so the two files differ.
    writeFile(core::JoinPath(dir, "BCD"), std::string("regf") + std::string(2044, '\x01'));
    writeFile(core::JoinPath(dir, "boot.wim"), sampleBootWim());
    auto& pins = out.pins.files["amd64"];
    for (const char* n : {"undionly.kpxe", "ipxe-shim.efi", "ipxe.efi", "wimboot"}) {
      std::string data = readFile(core::JoinPath(dir, n));
      // The flat layout has no shim, so it reads as empty and is pinned to the digest of the word
      // "absent". The table thus has an entry for all four names.
      pins[n] = data.empty() ? sha256Hex("absent") : sha256Hex(data);
    }
    if (!opts.legacyAMD64) {
      writeAssetManifest(dir, "amd64", out.pins);
      writeBuildManifest(dir, "amd64");
    }
  }
  // Always has its own folder, even beside a flat amd64 set. Except for boot.wim its files are
  // made here from small texts and fill bytes, so it needs no iPXE files from the host. There is
  // no undionly.kpxe, hence three pins and not four.
  if (opts.arm64) {
    std::string dir = core::JoinPath(root, "arm64");
    writeFile(core::JoinPath(dir, "ipxe-shim.efi"), peStub(0xAA64, "shim arm64"));
    writeFile(core::JoinPath(dir, "ipxe.efi"), peStub(0xAA64, "ipxe arm64"));
    writeFile(core::JoinPath(dir, "wimboot"), peStub(0xAA64, "wimboot v2.9.0 arm64"));
    writeFile(core::JoinPath(dir, "bootmgfw.efi"), peStub(0xAA64, "Windows Boot Manager arm64"));
    writeFile(core::JoinPath(dir, "boot.sdi"), std::string(4096, '\x5b'));
    writeFile(core::JoinPath(dir, "BCD"), std::string("regf") + std::string(2044, '\x02'));
    writeFile(core::JoinPath(dir, "boot.wim"), sampleBootWim());
    auto& pins = out.pins.files["arm64"];
    for (const char* n : {"ipxe-shim.efi", "ipxe.efi", "wimboot"}) pins[n] = sha256Hex(readFile(core::JoinPath(dir, n)));
    writeAssetManifest(dir, "arm64", out.pins);
    writeBuildManifest(dir, "arm64");
  }
  // An architecture that was not built keeps the built-in pins, so the returned table has an entry
  // for both.
  if (!out.pins.files.count("amd64")) {
    out.pins.files["amd64"] = builtInPins().files.at("amd64");
  }
  if (!out.pins.files.count("arm64")) {
    out.pins.files["arm64"] = builtInPins().files.at("arm64");
  }
  return out;
}

// --- Namespaces ------------------------------------------------------------------------

namespace {


// argv must hold at least the program, as its first element is read unchecked. The other elements
// are passed on as separate arguments and need no quoting.
platform::RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  platform::Command cmd;
  cmd.path = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.timeout = timeout;
  return platform::RunProgram(core::Context(), cmd);
}

// On failure `why` gets the command line, the error and the trimmed output; on success it is left
// as it was.
bool ok(const std::vector<std::string>& argv, std::string& why) {
  auto r = run(argv, std::chrono::seconds(20));
  if (!r.status) {
    why = fmt::format("{}: {} {}", fmt::join(argv, " "), r.status.error().message(), core::TrimSpace(r.output));
    return false;
  }
  return true;
}

}  // namespace

// Returns null with the reason in `why` when the namespaces cannot be set up or entered. On
// success the calling thread is in the server namespace. setns acts on one thread only, so the
// object should be destroyed on the thread that created it.
std::unique_ptr<NetNS> NetNS::Create(std::string& why) {
  std::unique_ptr<NetNS> ns(new NetNS());
  ns->pair_ = std::make_unique<testsupport::NetnsPair>(
      testsupport::NetnsPair::Options{.prefix = "cvpxe", .ipA = kServerIP, .ipB = kClientIP});
  if (!ns->pair_->ok()) {
    why = ns->pair_->why();
    return nullptr;
  }
  ns->server_ = ns->pair_->a;
  ns->client_ = ns->pair_->b;
  ns->serverIf_ = ns->pair_->ifA;
  ns->clientIf_ = ns->pair_->ifB;
  // thread-self names the calling thread's own namespace, while /proc/self would give that of the
  // main thread. It has to be opened before the switch, or there would be no way back.
  ns->origNS_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int sfd = ::open(("/var/run/netns/" + ns->server_).c_str(), O_RDONLY | O_CLOEXEC);
  ns->clientNSFd_ = ::open(("/var/run/netns/" + ns->client_).c_str(), O_RDONLY | O_CLOEXEC);
  // setns comes last, so it is tried only when all three descriptors are open. On failure the
  // destructor closes the two kept in the object, and sfd is closed here.
  if (ns->origNS_ < 0 || sfd < 0 || ns->clientNSFd_ < 0 || ::setns(sfd, CLONE_NEWNET) != 0) {
    why = std::string("entering the namespace: ") + std::strerror(errno);
    if (sfd >= 0) ::close(sfd);
    return nullptr;
  }
  ::close(sfd);
  // Set only once the switch has worked; without it the destructor does not try to switch back.
  ns->entered_ = true;
  return ns;
}

// The thread goes back to its first namespace before the descriptor for it is closed. Members are
// destroyed after this body, so the pair goes away only when the thread has left.
NetNS::~NetNS() {
  if (entered_ && origNS_ >= 0) ::setns(origNS_, CLONE_NEWNET);
  if (origNS_ >= 0) ::close(origNS_);
  if (clientNSFd_ >= 0) ::close(clientNSFd_);
}

// The command enters the namespace in its own process, so the calling thread stays where it is.
platform::RunResult NetNS::runClient(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::vector<std::string> full = {"ip", "netns", "exec", client_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

platform::RunResult NetNS::runServer(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::vector<std::string> full = {"ip", "netns", "exec", server_};
  full.insert(full.end(), argv.begin(), argv.end());
  return run(full, timeout);
}

void NetNS::addServerAddress(const std::string& cidr) {
  std::string why;
  if (!ok({"ip", "-n", server_, "addr", "add", cidr, "dev", serverIf_}, why)) throw std::runtime_error(why);
}

// Opens the socket while the thread is briefly in the client namespace. A socket stays in the
// namespace it was created in, so it still works from the client side after the thread has gone
// back.
Socket NetNS::clientUDP(const std::string& ip, uint16_t port, bool broadcast) {
  int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (here < 0 || ::setns(clientNSFd_, CLONE_NEWNET) != 0) throw std::runtime_error("setns client");
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  int one = 1;
  // Without SO_BROADCAST the system refuses to send to a broadcast address. Binding to the
  // client's interface decides which link such a datagram leaves by.
  if (broadcast) {
    ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(s.fd(), SOL_SOCKET, SO_BINDTODEVICE, clientIf_.c_str(), static_cast<socklen_t>(clientIf_.size()));
  }
  // Only for a fixed port: two sockets that both allow reuse may be given one and
  // the same system-chosen port, and then one of them gets the other's datagrams.
  if (port != 0) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  int rc = ::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Saved at once, because the switch back and the close may overwrite errno.
  int err = errno;
  ::setns(here, CLONE_NEWNET);
  ::close(here);
  // Thrown only after the switch back, so a failed bind does not leave the thread on the client
  // side.
  if (rc != 0) throw std::runtime_error(std::string("bind client socket: ") + std::strerror(err));
  return s;
}

// No value means a timeout or a socket error, without telling which. An empty datagram is a value
// with empty data.
std::optional<Datagram> receive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  Datagram d;
  // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is not cut.
  d.data.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = ::recvfrom(fd, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  d.data.resize(static_cast<size_t>(n));
  // The address bytes are already in reading order and are copied as they are; only the port needs
  // converting to host order.
  std::memcpy(d.from.ip.data(), &from.sin_addr, 4);
  d.from.port = ntohs(from.sin_port);
  return d;
}

// --- Packets ---------------------------------------------------------------------------

std::vector<uint8_t> makeDHCPRequest(const FirmwareRequest& fw) {
  // 236 bytes of fixed header and the 4-byte magic cookie; options are appended behind them. The
  // numbers in the header are written high byte first.
  std::vector<uint8_t> p(240, 0);
  p[0] = 1;
  p[1] = 1;
  p[2] = static_cast<uint8_t>(fw.mac.size());
  p[4] = static_cast<uint8_t>(fw.xid >> 24);
  p[5] = static_cast<uint8_t>(fw.xid >> 16);
  p[6] = static_cast<uint8_t>(fw.xid >> 8);
  p[7] = static_cast<uint8_t>(fw.xid);
  p[10] = static_cast<uint8_t>(fw.flags >> 8);
  p[11] = static_cast<uint8_t>(fw.flags);
  std::memcpy(&p[12], fw.ciaddr.data(), 4);
  std::memcpy(&p[24], fw.giaddr.data(), 4);
  // The address field has 16 bytes, so a longer address is cut here, while p[2] keeps its full
  // length.
  std::memcpy(&p[28], fw.mac.data(), std::min<size_t>(fw.mac.size(), 16));
  p[236] = 0x63;
  p[237] = 0x82;
  p[238] = 0x53;
  p[239] = 0x63;
  // The length takes one byte, so data must not exceed 255 bytes.
  auto opt = [&](uint8_t code, const std::vector<uint8_t>& data) {
    p.push_back(code);
    p.push_back(static_cast<uint8_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
  };
  opt(53, {fw.messageType});
  opt(60, std::vector<uint8_t>(fw.vendorClass.begin(), fw.vendorClass.end()));
  if (fw.arch) {
    std::vector<uint8_t> a;
    // All codes go into one option, two bytes each, high byte first: 7 and 9 give 00 07 00 09.
    for (uint16_t c : *fw.arch) {
      a.push_back(static_cast<uint8_t>(c >> 8));
      a.push_back(static_cast<uint8_t>(c));
    }
    opt(93, a);
  }
  if (fw.userClass) opt(77, std::vector<uint8_t>(fw.userClass->begin(), fw.userClass->end()));
  if (fw.clientNetIf) opt(94, *fw.clientNetIf);
  if (fw.machineID) opt(97, *fw.machineID);
  if (fw.relayInfo) opt(82, *fw.relayInfo);
  p.push_back(255);
  return p;
}

// Gives the first option with this code, or null. The pointer leads into this reply and is valid
// only as long as its option list is unchanged.
const std::vector<uint8_t>* ParsedReply::option(uint8_t code) const {
  for (const auto& [c, d] : options) {
    if (c == code) return &d;
  }
  return nullptr;
}

// An absent option and an empty one both give an empty string; option() tells them apart.
std::string ParsedReply::optionText(uint8_t code) const {
  const auto* d = option(code);
  return d ? std::string(d->begin(), d->end()) : std::string();
}

// Never rejects a packet: one shorter than 240 bytes keeps only its raw bytes, and a broken option
// ends the list but leaves those already read. The cookie is not checked.
ParsedReply parseReply(const std::vector<uint8_t>& raw) {
  ParsedReply r;
  r.raw = raw;
  if (raw.size() < 240) return r;
  // The boot file field is bytes 108 to 235. A name that fills all 128 has no closing zero, so the
  // field's end stops the loop too.
  for (size_t i = 108; i < 236 && raw[i] != 0; ++i) r.file.push_back(static_cast<char>(raw[i]));
  size_t i = 240;
  while (i < raw.size()) {
    uint8_t c = raw[i];
    // A pad byte has no length byte after it, so it is stepped over alone.
    if (c == 0) {
      ++i;
      continue;
    }
    if (c == 255 || i + 1 >= raw.size()) break;
    uint8_t n = raw[i + 1];
    // An option that claims more bytes than are left ends the reading before anything past the end
    // is touched.
    if (i + 2 + n > raw.size()) break;
    r.options.emplace_back(c, std::vector<uint8_t>(raw.begin() + static_cast<long>(i) + 2,
                                                   raw.begin() + static_cast<long>(i) + 2 + n));
    // Code, length and data are skipped together: an option 53 with one byte at 240 moves on to
    // 243. A repeated code gives a second entry and is not merged.
    i += 2 + n;
  }
  return r;
}

// Writes opcode 1 and then each text closed by a zero byte. Name "a", mode "octet" and option
// blksize=1468 give 0 1, a, 0, octet, 0, blksize, 0, 1468, 0.
std::vector<uint8_t> makeRRQ(const std::string& name, const std::string& mode,
                             const std::vector<std::pair<std::string, std::string>>& options) {
  std::vector<uint8_t> p = {0, 1};
  auto add = [&](const std::string& s) {
    p.insert(p.end(), s.begin(), s.end());
    p.push_back(0);
  };
  add(name);
  add(mode);
  for (const auto& [k, v] : options) {
    add(k);
    add(v);
  }
  return p;
}

// Opcode 4 and the block number, high byte first: block 258 gives 0 4 1 2.
std::vector<uint8_t> makeAck(uint16_t block) {
  return {0, 4, static_cast<uint8_t>(block >> 8), static_cast<uint8_t>(block)};
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  return testsupport::WaitFor(pred, timeout);
}

// Keeps the log's order, so the last element is the newest. The stage must match exactly, and no
// match gives an empty list.
std::vector<protocol::PXERequestLogEntry> entriesWithStage(const Service& svc, std::string_view stage) {
  std::vector<protocol::PXERequestLogEntry> out;
  for (auto& e : svc.Recent()) {
    if (e.Stage == stage) out.push_back(e);
  }
  return out;
}

// Has the form of bootHTTPFactory, so it can be set as a state's httpFactory. The port is really
// bound and listened on before the server object exists, so a port already in use comes back as an
// error. On failure the socket is closed on return.
core::Result<std::unique_ptr<bootHTTPServer>> listenOnlyHTTP(Service::State&, const IPv4& ip, int port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s.fd(), 16) != 0) {
    return core::Fail(core::Error::FromErrnoOp(fmt::format("listen tcp {}:{}: bind", ipText(ip), port)));
  }
  return std::unique_ptr<bootHTTPServer>(new ListenOnlyHTTP(std::move(s)));
}

}  // namespace corvane::pxe::testing
