/*
 * Runs the real server as a child process and talks to it through curl, so tests see what an
 * outside client sees. The constructor forks and execs the binary, learns the port from the
 * child's log and then polls the ping address until it answers; later requests build their
 * addresses from that port. The child's pid is reset to -1 once it has been reaped, and the ways
 * of ending it check that first, so they can follow one another in any order. The small-volume
 * variant launches the same server behind a shell wrapper that mounts a tmpfs first.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/json.h"

namespace corvane::testing {

namespace fs = std::filesystem;

std::string ServerBinary() {
  return std::string(CORVANE_BUILD_DIR) + "/cmd/server/corvane-server";
}

ServerProcess::ServerProcess(std::vector<std::string> extra, std::string dataDir,
                             std::map<std::string, std::string> env, bool discovery,
                             std::vector<std::string> wrapper, std::string listenHost, int listenPort) {
  // Only a folder made here is marked as owned. A folder the caller passed in outlives this
  // object, which lets a test restart a server on the same data.
  if (dataDir.empty()) {
    dataDir = TempDir("corvane-srv-") + "/data";
    ownDir_ = true;
  }
  dataDir_ = dataDir;
  // A server on every address is reached on loopback, one on a single address there.
  if (listenHost != "0.0.0.0" && listenHost != "[::]" && !listenHost.empty()) host_ = listenHost;
  logPath_ = TempDir("corvane-log-") + "/server.log";
  std::vector<std::string> argv = wrapper;
  for (const std::string& a : {ServerBinary(), std::string("-data"), dataDir_, std::string("-addr"),
                               listenHost + ":" + std::to_string(listenPort), std::string("-name"),
                               std::string("test-kelm")}) {
    argv.push_back(a);
  }
  wrapper_ = wrapper;
  if (!discovery) argv.push_back("-no-discovery");
  // The caller's arguments come last, after the ones built here.
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    // The version check stays on loopback: off unless the test names an endpoint.
    ::setenv("CORVANE_UPDATE_URL", "off", 1);
    // Set after the default above and with overwrite on, so a CORVANE_UPDATE_URL in env replaces
    // "off".
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  // Generous limits: a loaded machine may take a long while to start a sanitized build.
  bool exited = false;
  testsupport::WaitFor(
      [&] {
        // The port is tried before the exit check. The non-blocking waitpid ends the wait at once
        // when the child dies, instead of after two minutes.
        if ((port_ = ConsolePortIn(log())) > 0) return true;
        int st;
        exited = ::waitpid(pid_, &st, WNOHANG) == pid_;
        return exited;
      },
      std::chrono::minutes(2));
  // The waitpid above has already reaped the child, so its pid may be reused by the system; -1
  // keeps the destructor from signalling a stranger.
  if (exited) {
    pid_ = -1;
    port_ = 0;
    ADD_FAILURE() << "corvane-server exited at start:\n" << log();
    return;
  }
  // The child still runs here, so pid_ is kept and the destructor stops it.
  if (port_ == 0) {
    ADD_FAILURE() << "corvane-server did not start:\n" << log();
    return;
  }
  // The console line comes right before serving starts; wait for a reply.
  testsupport::WaitFor([&] { return Curl(url("/api/v1/ping"), {"--max-time", "10"}, wrapper_).status == 200; },
                       std::chrono::minutes(1));
}

int ConsolePortIn(const std::string& log) {
  const std::string marker = "\xe2\x80\x94 web console: https://";
  auto at = log.find(marker);
  if (at == std::string::npos) return 0;
  auto end = log.find_first_of(" \n", at + marker.size());
  if (end == std::string::npos) return 0;  // the line is still being written
  auto colon = log.rfind(':', end);
  return colon > at + marker.size() ? std::atoi(log.c_str() + colon + 1) : 0;
}

ServerProcess::~ServerProcess() {
  // The server must be gone before its folders are deleted.
  stop();
  if (ownDir_) fs::remove_all(fs::path(dataDir_).parent_path());
  fs::remove_all(fs::path(logPath_).parent_path());
}

std::string ServerProcess::url(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(port_) + path;
}

std::string ServerProcess::log() const { return testsupport::ReadFile(logPath_); }

void ServerProcess::kill9() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives; -1 means there was no
// child to signal.
int ServerProcess::signalAndWait(int sig) {
  int st = -1;
  if (pid_ > 0) {
    ::kill(pid_, sig);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  return st;
}

void ServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // 100 polls of 50 ms give the server about 5 seconds to end by itself before SIGKILL.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill9();
  }
}

std::string SmallVolumeServer::Unavailable() {
  if (::geteuid() != 0) return "mounting a tmpfs needs root";
  if (RunTool({"unshare", "-m", "--propagation", "private", "true"}).status != 0) return "no mount namespaces here";
  return "";
}

SmallVolumeServer::SmallVolumeServer(const std::string& work, const std::string& size, const std::string& seed,
                                     std::map<std::string, std::string> env)
    : vol_(work + "/vol") {
  fs::create_directories(vol_);
  // The "sh" at the end of the wrapper becomes $0, so the program to run is $1 and the case can
  // tell the server from curl. A failed mount or copy exits before exec, which shows up as a
  // server that ended at start.
  std::string mount = "mount -t tmpfs -o size=" + size + " corvane-small '" + vol_ + "' && mkdir -p '" + vol_ +
                      "/tmp' '" + vol_ + "/data' && cp -a '" + seed + "/.' '" + vol_ + "/data/' || exit 1";
  // Only the server mounts; curl, run through the same wrapper, does not.
  std::vector<std::string> wrapper = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                      "case \"$1\" in */corvane-server) " + mount + ";; esac; exec \"$@\"", "sh"};
  // emplace keeps a TMPDIR the test has set itself.
  env.emplace("TMPDIR", vol_ + "/tmp");
  s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, vol_ + "/data", env, false, wrapper);
}

std::string SmallVolumeServer::onVolume(const std::string& rel) const {
  // unshare and sh both exec the next program, so the pid from fork is the server's own and its
  // /proc root shows the mounts of its namespace.
  return "/proc/" + std::to_string(s_->pid()) + "/root" + vol_ + rel;
}

uint64_t SmallVolumeServer::freeBytes() const {
  struct statvfs st {};
  if (::statvfs(onVolume("").c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The extra arguments follow the defaults, so a later --max-time replaces the 60 seconds. When
// curl gets no reply the status stays 0.
Reply Curl(const std::string& url, const std::vector<std::string>& args, const std::vector<std::string>& wrapper) {
  std::vector<std::string> argv = wrapper;
  for (const char* a : {"curl", "-sk", "--max-time", "60", "-D", "-"}) argv.push_back(a);
  argv.push_back(url);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunTool(argv);
  Reply rep;
  // The header block (the last one, after any 100 Continue) ends at the first blank line.
  std::string out = r.out;
  size_t start = 0;
  for (;;) {
    size_t end = out.find("\r\n\r\n", start);
    if (end == std::string::npos) {
      rep.rawHeaders = out.substr(start);
      break;
    }
    std::string block = out.substr(start, end - start);
    start = end + 4;
    // An interim reply has its own header block; the loop goes on to the block behind it.
    if (block.rfind("HTTP/1.1 100", 0) == 0) continue;
    rep.rawHeaders = block;
    rep.body = out.substr(start);
    break;
  }
  std::istringstream hs(rep.rawHeaders);
  std::string line;
  bool first = true;
  while (std::getline(hs, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first) {
      first = false;
      auto sp = line.find(' ');
      // "HTTP/1.1 404 Not Found" has its first space at 8, and atoi reads 404 from there and stops
      // at the next space.
      if (sp != std::string::npos) rep.status = std::atoi(line.c_str() + sp + 1);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    rep.headers[name] = value;
  }
  return rep;
}

namespace {

// A minimal PE image of the amd64 machine.
std::string peAMD64(std::string_view body) {
  // The 64-byte DOS header holds, at offset 60, the offset of the PE signature: 64, right behind
  // it. The signature and machine code take 6 bytes, and 18 zero bytes complete the COFF header.
  std::string pe(64, '\0');
  pe[0] = 'M';
  pe[1] = 'Z';
  pe[60] = 64;
  pe += std::string("PE\0\0\x64\x86", 6);
  pe += std::string(18, '\0');
  pe += body;
  return pe;
}

}  // namespace

// copy_file throws when a loader is not installed or the target already exists, so `dir` must not
// hold a set yet.
void WriteLegacyPXEMedia(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file("/usr/lib/ipxe/undionly.kpxe", dir + "/undionly.kpxe");
  std::filesystem::copy_file("/usr/lib/ipxe/ipxe.efi", dir + "/ipxe.efi");
  testsupport::WriteFile(dir + "/wimboot", peAMD64("wimboot stand-in"));
  testsupport::WriteFile(dir + "/bootmgfw.efi", peAMD64("boot manager stand-in"));
  testsupport::WriteFile(dir + "/boot.sdi", std::string(4096, '\x5a'));
  testsupport::WriteFile(dir + "/BCD", "regf" + std::string(2044, '\x01'));
  // The explicit length keeps the NUL bytes, at which a plain literal would end.
  testsupport::WriteFile(dir + "/boot.wim", std::string("MSWIM\0\0\0", 8) + std::string(4096, '\0'));
}

boost::json::value ParseBody(const std::string& body) {
  auto v = core::json::Parse(body);
  EXPECT_TRUE(v) << body;
  return v ? *v : boost::json::value();
}

std::string ErrorBody(const std::string& text) {
  core::json::Writer w;
  w.beginObject().field("error", text).endObject();
  return w.take() + "\n";
}

}  // namespace corvane::testing
