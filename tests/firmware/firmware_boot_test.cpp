// Real firmware booting from the network boot service of corvane-server, started
// from config.json: QEMU under TCG with OVMF (UEFI) and with SeaBIOS and the iPXE
// option ROM (BIOS), on a LAN of network namespaces that has an ordinary DHCP
// server (dnsmasq) beside the boot server. A boot counts when the client fetches
// its iPXE boot script over HTTP.
//
// The LAN: namespace "...s" holds the boot server at 10.0.0.5/24 on one end of a
// veth pair; namespace "...l" holds a bridge with the other end, dnsmasq at
// 10.0.0.1/24 handing out 10.0.0.100-199, and one tap device per QEMU client.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kServerIP = "10.0.0.5";
constexpr const char* kDHCPServerIP = "10.0.0.1";
// TCG on a loaded two-core machine can be several times slower than the 20-45 s seen
// on an idle one.
constexpr auto kBootLimit = 480s;
constexpr auto kStartLimit = 120s;
// The server's HTTPS port inside the server's namespace, which has nothing else.
constexpr int kHTTPSPort = 8967;
constexpr const char* kAdminPassword = "correct horse battery";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The lines of `text` that hold every one of `parts`.
std::vector<std::string> linesWith(const std::string& text, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    bool all = true;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// The word of `line` that follows `marker`.
std::string wordAfter(const std::string& line, const std::string& marker) {
  size_t at = line.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return line.substr(at, line.find(' ', at) - at);
}

std::string tail(const std::string& text, size_t n = 6000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

bool run(const std::vector<std::string>& argv, std::string* why = nullptr) {
  auto r = RunTool(argv);
  if (r.status != 0 && why) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    *why = cmd + "failed: " + r.err + r.out;
  }
  return r.status == 0;
}

// A child program in its own process group with its output in a file. It dies
// with the test process, and is ended with its whole group when this object goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, std::string logPath) : log_(std::move(logPath)) {
    pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Process() { stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string log() const { return readAll(log_); }

  bool exited() {
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // SIGTERM to the group, SIGKILL when it has not gone within 10 s.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    testsupport::WaitFor([&] { return exited(); }, 10s);
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// Polls `cond` until it holds, `p` ends, or the limit passes.
bool waitFor(const std::function<bool()>& cond, Process& p, std::chrono::seconds limit) {
  testsupport::WaitFor([&] { return cond() || p.exited(); }, limit);
  return cond();
}

// The two namespaces of the LAN; removing them removes every link in them.
class Lan {
 public:
  static std::unique_ptr<Lan> Create(const std::vector<std::string>& clients, std::string& why) {
    if (::geteuid() != 0) {
      why = "network namespaces need root";
      return nullptr;
    }
    struct stat st {};
    if (::stat("/dev/net/tun", &st) != 0) {
      why = "no /dev/net/tun for the QEMU clients' tap devices";
      return nullptr;
    }
    testsupport::RequireNetworkLock();
    removeStale();
    static int counter = 0;
    std::unique_ptr<Lan> lan(new Lan());
    std::string tag = std::to_string(::getpid()) + "x" + std::to_string(counter++);
    lan->server = "cvfw" + tag + "s";
    lan->lan = "cvfw" + tag + "l";
    std::string vs = "cvfs" + tag, vl = "cvfl" + tag;
    if (!run({"ip", "netns", "add", lan->server}, &why) || !run({"ip", "netns", "add", lan->lan}, &why)) return nullptr;
    std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "add", vs, "netns", lan->server, "type", "veth", "peer", "name", vl, "netns", lan->lan},
        {"ip", "-n", lan->server, "addr", "add", std::string(kServerIP) + "/24", "dev", vs},
        {"ip", "-n", lan->lan, "link", "add", "br0", "type", "bridge"},
        {"ip", "-n", lan->lan, "link", "set", vl, "master", "br0"},
        {"ip", "-n", lan->lan, "addr", "add", std::string(kDHCPServerIP) + "/24", "dev", "br0"},
        {"ip", "-n", lan->server, "link", "set", "lo", "up"},
        {"ip", "-n", lan->lan, "link", "set", "lo", "up"},
        {"ip", "-n", lan->server, "link", "set", vs, "up"},
        {"ip", "-n", lan->lan, "link", "set", vl, "up"},
        {"ip", "-n", lan->lan, "link", "set", "br0", "up"},
    };
    for (size_t i = 0; i < clients.size(); ++i) {
      std::string tap = "cvft" + tag + "n" + std::to_string(i);
      lan->taps.push_back(tap);
      steps.push_back({"ip", "-n", lan->lan, "tuntap", "add", tap, "mode", "tap"});
      steps.push_back({"ip", "-n", lan->lan, "link", "set", tap, "master", "br0"});
      steps.push_back({"ip", "-n", lan->lan, "link", "set", tap, "up"});
    }
    for (const auto& s : steps) {
      if (!run(s, &why)) return nullptr;
    }
    return lan;
  }

  ~Lan() {
    if (!server.empty()) run({"ip", "netns", "del", server});
    if (!lan.empty()) run({"ip", "netns", "del", lan});
  }

  std::vector<std::string> inServer() const { return {"ip", "netns", "exec", server}; }
  std::vector<std::string> inLan() const { return {"ip", "netns", "exec", lan}; }

  std::string server, lan;
  std::vector<std::string> taps;

 private:
  Lan() = default;

  // Namespaces left by a test process that was killed before it could remove them.
  static void removeStale() {
    std::istringstream list(RunTool({"ip", "netns", "list"}).out);
    std::string line;
    while (std::getline(list, line)) {
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind("cvfw", 0) != 0) continue;
      pid_t owner = static_cast<pid_t>(std::atol(name.c_str() + 4));
      if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) run({"ip", "netns", "del", name});
    }
  }
};

// The command that runs the boot server on the LAN's server side: corvane-server
// itself, with network boot enabled in config.json of its data directory in
// `workDir`, bound to kServerIP and serving `mediaDir`. It logs "PXE network boot
// listening on ..." once it serves and every request-log entry as a "pxe: ..." line.
std::vector<std::string> bootServiceCommand(const std::string& mediaDir, const std::string& workDir) {
  const std::string data = workDir + "/data";
  fs::create_directories(data);
  writeFile(data + "/config.json", std::string("{\n  \"pxe_enabled\": true,\n  \"pxe_interface\": \"") + kServerIP +
                                       "\",\n  \"pxe_media_dir\": \"" + mediaDir + "\"\n}");
  testsupport::SeedAdminPassword(data, kAdminPassword);
  // The version check stays off: nothing leaves the test's namespaces.
  return {"env", "CORVANE_UPDATE_URL=off", ServerBinary(), "-data", data, "-addr", std::string("127.0.0.1:") + std::to_string(kHTTPSPort),
          "-no-discovery"};
}

struct Firmware {
  std::string name;
  std::function<std::vector<std::string>(const std::string& tap, const std::string& workDir)> qemu;
  std::string mac;
};

std::vector<std::string> uefiClient(const std::string& tap, const std::string& work) {
  fs::copy_file("/usr/share/OVMF/OVMF_VARS_4M.fd", work + "/OVMF_VARS.fd");
  // romfile= leaves the card without iPXE's ROM, so OVMF's own PXE client boots
  // and has to fetch ipxe.efi over TFTP, as on a real PC.
  return {"qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "256", "-nodefaults", "-display", "none",
          "-vga", "none", "-no-reboot", "-monitor", "none", "-serial", "file:" + work + "/console.log",
          "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd",
          "-drive", "if=pflash,format=raw,unit=1,file=" + work + "/OVMF_VARS.fd",
          "-netdev", "tap,id=n0,ifname=" + tap + ",script=no,downscript=no",
          "-device", "virtio-net-pci,netdev=n0,mac=52:54:00:4b:00:07,bootindex=1,romfile="};
}

std::vector<std::string> biosClient(const std::string& tap, const std::string& work) {
  // The e1000's option ROM is iPXE (Debian's ipxe-qemu): iPXE from the first packet.
  return {"qemu-system-x86_64", "-machine", "pc,accel=tcg", "-m", "128", "-nodefaults", "-display", "none",
          "-vga", "none", "-no-reboot", "-monitor", "none",
          "-chardev", "file,id=dbg,path=" + work + "/console.log", "-device", "isa-debugcon,iobase=0x402,chardev=dbg",
          "-netdev", "tap,id=n0,ifname=" + tap + ",script=no,downscript=no",
          "-device", "e1000,netdev=n0,mac=52:54:00:4b:00:00,bootindex=1", "-boot", "n"};
}

class FirmwareBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    for (const char* f : {"/usr/bin/qemu-system-x86_64", "/usr/share/OVMF/OVMF_CODE_4M.fd",
                          "/usr/share/OVMF/OVMF_VARS_4M.fd", "/usr/lib/ipxe/ipxe.efi", "/usr/lib/ipxe/undionly.kpxe",
                          "/usr/lib/ipxe/qemu/efi-e1000.rom", "/usr/sbin/dnsmasq"}) {
      ASSERT_TRUE(fs::exists(f)) << f << " is missing: run scripts/install-deps.sh";
    }
    work_ = TempDir("corvane-firmware-");
    ASSERT_FALSE(work_.empty());
  }
  void TearDown() override {
    qemu_.reset();
    service_.reset();
    dhcp_.reset();
    lan_.reset();
    if (!work_.empty()) fs::remove_all(work_);
  }

  // Brings up the LAN, dnsmasq and the boot service, boots one client and waits for
  // its script request; returns the seconds from the client's start to that request.
  std::optional<double> boot(const Firmware& fw) {
    std::string why;
    lan_ = Lan::Create({fw.name}, why);
    if (!lan_) {
      skipped_ = why;
      return std::nullopt;
    }
    std::vector<std::string> dnsmasq = lan_->inLan();
    for (const std::string a :
         {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0", "--interface=br0",
          "--bind-interfaces", "--dhcp-range=10.0.0.100,10.0.0.199,255.255.255.0,1h", "--log-dhcp",
          "--log-facility=-", "--pid-file=", "--user=root", "--group=root"}) {
      dnsmasq.push_back(a);
    }
    dnsmasq.push_back("--dhcp-leasefile=" + work_ + "/dnsmasq.leases");
    dhcp_ = std::make_unique<Process>(dnsmasq, work_ + "/dnsmasq.log");
    bool dhcpUp = waitFor([&] { return dhcp_->log().find("DHCP, IP range") != std::string::npos; }, *dhcp_,
                          kStartLimit);
    EXPECT_TRUE(dhcpUp) << "dnsmasq did not start:\n" << dhcp_->log();
    if (!dhcpUp) return std::nullopt;

    const std::string media = work_ + "/media";
    WriteLegacyPXEMedia(media);
    std::vector<std::string> svc = lan_->inServer();
    for (const auto& a : bootServiceCommand(media, work_)) svc.push_back(a);
    service_ = std::make_unique<Process>(svc, work_ + "/service.log");
    const std::string listening = std::string("PXE network boot listening on ") + kServerIP;
    bool up = waitFor([&] { return service_->log().find(listening) != std::string::npos; }, *service_, kStartLimit);
    EXPECT_TRUE(up) << "the network boot service did not start:\n" << service_->log();
    if (!up) return std::nullopt;

    const std::string clientDir = work_ + "/" + fw.name;
    fs::create_directories(clientDir);
    std::vector<std::string> q = lan_->inLan();
    for (const auto& a : fw.qemu(lan_->taps[0], clientDir)) q.push_back(a);
    auto start = Clock::now();
    qemu_ = std::make_unique<Process>(q, clientDir + "/qemu.log");
    bool reached = waitFor([&] { return scriptRequest().has_value(); }, *qemu_, kBootLimit);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(reached) << fw.name << " client did not fetch the boot script within "
                         << kBootLimit.count() << " s (" << seconds << " s)" << diagnostics(clientDir);
    if (!reached) return std::nullopt;
    return seconds;
  }

  // The client address of the first successful script request in the service's log.
  std::optional<std::string> scriptRequest() const {
    auto lines = linesWith(service_->log(), {"pxe: http request from ", " (arch=amd64): boot.ipxe (status 200, "});
    if (lines.empty()) return std::nullopt;
    return wordAfter(lines[0], "pxe: http request from ");
  }

  // The address dnsmasq acknowledged for `mac`.
  std::string leasedAddress(const std::string& mac) const {
    auto lines = linesWith(dhcp_->log(), {"DHCPACK(br0) ", " " + mac});
    return lines.empty() ? std::string() : wordAfter(lines.back(), "DHCPACK(br0) ");
  }

  std::string diagnostics(const std::string& clientDir) const {
    return "\n--- boot service:\n" + tail(service_->log()) + "\n--- dnsmasq:\n" + tail(dhcp_->log()) +
           "\n--- QEMU:\n" + tail(qemu_->log()) + "\n--- firmware console:\n" +
           tail(readAll(clientDir + "/console.log"), 3000);
  }

  // GET /api/v1/pxe of the server in the server's namespace, signed in as the admin.
  std::string pxeStatus() const {
    const std::string base = "https://127.0.0.1:" + std::to_string(kHTTPSPort);
    const std::string jar = work_ + "/cookies";
    Reply login = Curl(base + "/api/v1/auth/login",
                       {"-X", "POST", "-c", jar, "--data", std::string("{\"password\":\"") + kAdminPassword + "\"}"},
                       lan_->inServer());
    EXPECT_EQ(login.status, 200) << login.body;
    Reply st = Curl(base + "/api/v1/pxe", {"-b", jar}, lan_->inServer());
    EXPECT_EQ(st.status, 200) << st.body;
    return st.body;
  }

  std::string work_, skipped_;
  std::unique_ptr<Lan> lan_;
  std::unique_ptr<Process> dhcp_, service_, qemu_;
};

TEST_F(FirmwareBoot, UEFIClientWithOVMFFetchesTheBootScript) {
  auto seconds = boot(Firmware{"uefi", uefiClient, "52:54:00:4b:00:07"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(seconds.has_value());
  std::cout << "UEFI (OVMF) client reached the boot script in " << *seconds << " s\n";
  RecordProperty("boot_seconds", std::to_string(*seconds));
  const std::string log = service_->log();
  // The whole chain of a PC's own PXE firmware: proxy offer of the UEFI loader of a
  // flat set, the boot-server exchange on 4011, ipxe.efi over TFTP, then iPXE's own
  // DHCP getting the script address.
  EXPECT_NE(log.find("pxe: proxydhcp request from 52:54:00:4b:00:07 (arch=UEFI x64): ipxe.efi ("), std::string::npos)
      << log;
  EXPECT_NE(log.find("pxe: bootserver request from 52:54:00:4b:00:07 (arch=UEFI x64): ipxe.efi ("), std::string::npos)
      << log;
  const std::string loaderBytes = "(" + std::to_string(fs::file_size("/usr/lib/ipxe/ipxe.efi")) + " bytes";
  EXPECT_EQ(linesWith(log, {"pxe: tftp request from ", "(arch=amd64): ipxe.efi -> ipxe.efi ", loaderBytes}).size(), 1u)
      << log;
  EXPECT_NE(log.find("(arch=UEFI x64): http://10.0.0.5:8969/boot/amd64/boot.ipxe (xid="), std::string::npos) << log;
  // The address came from the ordinary DHCP server, not from the boot server.
  EXPECT_EQ(*scriptRequest(), leasedAddress("52:54:00:4b:00:07")) << dhcp_->log();

  // The console's view of that boot: the request log and a verdict on the latest step.
  const std::string status = pxeStatus();
  EXPECT_NE(status.find(R"("enabled":true,"listening":true,)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("mac":"52:54:00:4b:00:07","arch":"UEFI x64","stage":"proxydhcp")"), std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("mac":")" + *scriptRequest() + R"(","arch":"amd64","stage":"http","file":"boot.ipxe)"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("diagnosis":{"time":)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("health_url":"http://10.0.0.5:8969/healthz")"), std::string::npos) << status;
}

TEST_F(FirmwareBoot, BIOSClientWithSeaBIOSAndIPXEFetchesTheBootScript) {
  auto seconds = boot(Firmware{"bios", biosClient, "52:54:00:4b:00:00"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(seconds.has_value());
  std::cout << "BIOS (SeaBIOS + iPXE) client reached the boot script in " << *seconds << " s\n";
  RecordProperty("boot_seconds", std::to_string(*seconds));
  const std::string log = service_->log();
  // iPXE in the card's ROM says so in its user class and gets the script address at once.
  EXPECT_NE(log.find("pxe: proxydhcp request from 52:54:00:4b:00:00 (arch=BIOS): http://10.0.0.5:8969/boot/amd64/"
                     "boot.ipxe (xid="),
            std::string::npos)
      << log;
  EXPECT_EQ(*scriptRequest(), leasedAddress("52:54:00:4b:00:00")) << dhcp_->log();
}

}  // namespace
}  // namespace corvane::testing
