/*
 * Gives tests their files, child programs, ports and network namespaces, and cleans up through
 * destructors. Programs are started by one fork-and-exec helper with their streams on files in a
 * temporary folder; RunTool waits for the end, while ChildProgram leaves the program running and
 * rereads those files on demand. The WIM and namespace helpers are built on RunTool, and
 * conditions that take time are polled with WaitFor. Helpers that cannot do their work mostly
 * record a test failure or keep a reason, and then return.
 */
#include "tests/support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace corvane::testsupport {

namespace fs = std::filesystem;

std::string SourceDir() {
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return s && *s ? s : ".";
}

std::string MakeTempDir(std::string_view prefix) {
  auto d = core::MakeTempDir(fs::temp_directory_path().string(), prefix);
  if (!d) {
    // ADD_FAILURE marks the test failed but does not stop it, so the caller still has to be given
    // some path.
    ADD_FAILURE() << d.error().message();
    return "/nonexistent";
  }
  return *d;
}

TempDir::TempDir(std::string_view prefix) : path_(MakeTempDir(prefix)) {}

TempDir::~TempDir() { (void)core::RemoveAll(path_); }

std::string TempDir::join(std::string_view name) const { return core::JoinPath(path_, name); }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view data) {
  std::error_code ec;
  // A bare file name has no parent to make. An error here is not reported itself; it shows when
  // the file cannot be opened below.
  if (auto parent = fs::path(path).parent_path(); !parent.empty()) fs::create_directories(parent, ec);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

namespace {

// Starts `argv` (no shell) with its standard streams on the given files.
pid_t spawn(const std::vector<std::string>& argv, const std::string& in, const std::string& out,
            const std::string& err) {
  // Both processes go on from here: the parent returns the id at once, the child puts the files on
  // descriptors 0 to 2 and becomes the program. If it cannot be executed, the child leaves with
  // status 127 through _exit, which skips the exit handlers and stream buffers inherited from the
  // test.
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT, 0600),
        e = ::open(err.c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int exitStatus(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

ProgramResult RunTool(const std::vector<std::string>& argv, const std::string& input) {
  TempDir dir("corvane-tool-");
  std::string in = dir.join("in"), out = dir.join("out"), err = dir.join("err");
  WriteFile(in, input);
  ProgramResult r;
  // The output is read only after the program has ended, so it is complete. As it goes to files,
  // not pipes, a talkative program cannot block on a full pipe while nobody reads.
  r.status = exitStatus(spawn(argv, in, out, err));
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  return r;
}

ChildProgram::ChildProgram(const std::vector<std::string>& argv) : dir_("corvane-child-") {
  pid_ = spawn(argv, "/dev/null", dir_.join("out"), dir_.join("err"));
}

ChildProgram::~ChildProgram() {
  // The program is killed and reaped here, before dir_ is destroyed and takes the output files
  // with it.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string ChildProgram::out() const { return ReadFile(dir_.join("out")); }

std::string ChildProgram::err() const { return ReadFile(dir_.join("err")); }

ProgramResult ChildProgram::wait() {
  ProgramResult r;
  if (pid_ > 0) {
    r.status = exitStatus(pid_);
    // Once reaped, the id may be given to another process, so the destructor must not signal it. A
    // second wait() returns status -1 with the same output.
    pid_ = -1;
  }
  r.out = out();
  r.err = err();
  return r;
}

namespace {

// Binds loopback's `port` (0: any the kernel picks) and lets it go: the port bound,
// 0 when it could not be.
int bindAndRelease(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  // For port 0 the kernel chooses during bind, and getsockname reads its choice back into `a`.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace

// The kernel hands out the ports of its local range both to a bind to port 0 and
// to every outgoing connection, so a port found that way and let go may be some
// other test's client's local port by the time the server binds it. Below that
// range only explicit binds take ports: one is picked there at random.
int FreePort() {
  int low = 32768, high = 60999;
  if (std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range"); f) f >> low >> high;
  constexpr int kFrom = 10000;
  // Picks at random only if the range below the kernel's holds more than a thousand ports. With
  // low = 32768 the candidates are 10000 to 32767; otherwise, or after 200 busy picks, the kernel
  // chooses.
  if (low - 1 > kFrom + 1000) {
    static std::mutex mu;
    static std::mt19937 g(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFrom, low - 1);
    for (int i = 0; i < 200; ++i) {
      int port;
      {
        // The generator is shared by all threads of the process, and drawing a number changes its
        // state.
        std::lock_guard lk(mu);
        port = pick(g);
      }
      if (bindAndRelease(port) != 0) return port;
    }
  }
  return bindAndRelease(0);
}

bool ProcessGone(int64_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses, so
  // the state is looked for after the last one. A missing process gives an empty string and no
  // parenthesis.
  auto paren = stat.rfind(')');
  return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the limit, so a condition met during the final sleep still counts and a
  // zero limit still checks once.
  return pred();
}

namespace {

bool runOK(const std::vector<std::string>& argv, std::string* why = nullptr) {
  ProgramResult r = RunTool(argv);
  if (r.status == 0) return true;
  if (why) *why = fmt::format("{}: exit status {}: {}{}", fmt::join(argv, " "), r.status, r.out, r.err);
  return false;
}

}  // namespace

std::string MakeWim(const std::string& path, const WimContent& wimContent) {
  TempDir src("corvane-wim-src-");
  for (const auto& [name, content] : wimContent.files) WriteFile(src.join(name), content);
  std::string why;
  // The capture options go to this first image only; the append calls below do not repeat them.
  std::vector<std::string> capture = {"wimlib-imagex", "capture", src.path(), path, wimContent.name};
  capture.insert(capture.end(), wimContent.captureOptions.begin(), wimContent.captureOptions.end());
  if (!runOK(capture, &why)) ADD_FAILURE() << why;
  for (int i = 2; i <= wimContent.images; ++i) {
    if (!runOK({"wimlib-imagex", "append", src.path(), path, "Image " + std::to_string(i)}, &why)) {
      ADD_FAILURE() << why;
    }
  }
  if (!wimContent.properties.empty()) {
    std::vector<std::string> info = {"wimlib-imagex", "info", path, "1"};
    for (const auto& [k, v] : wimContent.properties) {
      info.push_back("--image-property");
      info.push_back(k + "=" + v);
    }
    if (!runOK(info, &why)) ADD_FAILURE() << why;
  }
  return path;
}

void SeedAdminPassword(const std::string& dataDir, const std::string& password, int rounds) {
  unsigned char salt[16];
  core::RandomBytes(salt);
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, rounds, EVP_sha256(),
                        sizeof key, key) != 1) {
    ADD_FAILURE() << "PBKDF2 failed";
    return;
  }
  auto hex = [](const unsigned char* p, size_t n) { return core::HexEncode(std::string_view(reinterpret_cast<const char*>(p), n)); };
  // Salt and key are stored as 32 and 64 hex digits, with the round count beside them. Doubled
  // braces are fmt's escape for single ones.
  WriteFile(core::JoinPath(dataDir, "auth.json"),
            fmt::format("{{\n  \"admin_salt\": \"{}\",\n  \"admin_hash\": \"{}\",\n  \"iters\": {},\n  \"techs\": null\n}}",
                        hex(salt, sizeof salt), hex(key, sizeof key), rounds));
}

std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  // Keeps the low byte of each draw. The standard fixes this generator's sequence, so a seed gives
  // the same bytes on every platform, and a shorter result is the beginning of a longer one.
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

void RequireNetworkLock() {
  // CTest sets this for every case of corvane_unit_test: "held" with the lock.
  const char* held = std::getenv("CORVANE_NETWORK_INTERFACES");
  if (held == nullptr || std::string_view(held) != "none") return;
  std::fprintf(stderr,
               "this test adds network interfaces but does not hold CTest's network_interfaces lock: "
               "name it in corvane_unit_test's NETWORK_INTERFACES\n");
  std::fflush(stderr);
  // Ends the whole process without unwinding, so nothing after the call can touch an interface.
  std::_Exit(1);
}

NetnsPair::NetnsPair() : NetnsPair(Options{}) {}

NetnsPair::NetnsPair(Options opts) {
  static std::atomic<int> counter{0};
  int n = counter++;
  int k = (::getpid() * 7 + n) % 250 + 1;
  std::string tag = fmt::format("{}x{}", ::getpid() % 100000, n);
  a = opts.prefix + "a" + tag;
  b = opts.prefix + "b" + tag;
  // Linux allows 15 characters in an interface name. Two of the prefix, "va", at most five digits
  // of the process id and "x" take ten, which leaves five for the counter.
  ifA = opts.prefix.substr(0, 2) + "va" + tag;
  ifB = opts.prefix.substr(0, 2) + "vb" + tag;
  ipA = opts.ipA.empty() ? fmt::format("10.213.{}.1", k) : opts.ipA;
  ipB = opts.ipB.empty() ? fmt::format("10.213.{}.2", k) : opts.ipB;
  if (::geteuid() != 0) {
    why_ = "network namespaces need root";
    return;
  }
  RequireNetworkLock();
  // Leftovers of an earlier process with the same number go first.
  runOK({"ip", "netns", "del", a});
  runOK({"ip", "netns", "del", b});
  std::string len = "/" + std::to_string(opts.prefixLen);
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", a},
      {"ip", "netns", "add", b},
      {"ip", "link", "add", ifA, "netns", a, "type", "veth", "peer", "name", ifB, "netns", b},
      {"ip", "-n", a, "addr", "add", ipA + len, "dev", ifA},
      {"ip", "-n", b, "addr", "add", ipB + len, "dev", ifB},
      {"ip", "-n", a, "link", "set", "lo", "up"},
      {"ip", "-n", b, "link", "set", "lo", "up"},
      {"ip", "-n", a, "link", "set", ifA, "up"},
      {"ip", "-n", b, "link", "set", ifB, "up"},
  };
  for (const auto& s : steps) {
    // The order matters, since each step uses what earlier ones made. After a failure the object
    // still exists, so its destructor removes whatever was created.
    if (!runOK(s, &why_)) return;
  }
  // The pair carries traffic once both ends report their carrier.
  auto up = [&](const std::string& ns, const std::string& dev) {
    return RunTool({"ip", "-n", ns, "-o", "link", "show", dev}).out.find("LOWER_UP") != std::string::npos;
  };
  if (!WaitFor([&] { return up(a, ifA) && up(b, ifB); }, std::chrono::seconds(30))) {
    why_ = "the veth pair did not come up";
    return;
  }
  ok_ = true;
}

NetnsPair::~NetnsPair() {
  if (::geteuid() != 0) return;
  // Deleting a namespace also destroys the veth end inside it, and with one end its peer goes too.
  runOK({"ip", "netns", "del", a});
  runOK({"ip", "netns", "del", b});
}

// The current namespace is opened first, as the way back. setns moves only the calling thread, so
// the object must be destroyed on the thread that made it.
InNetns::InNetns(const std::string& name) : back_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = back_ >= 0 && fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
  // The descriptor is needed only for the switch; the thread itself keeps the namespace in use
  // afterwards.
  if (fd >= 0) ::close(fd);
}

InNetns::~InNetns() {
  if (ok_) (void)::setns(back_, CLONE_NEWNET);
  if (back_ >= 0) ::close(back_);
}

}  // namespace corvane::testsupport
