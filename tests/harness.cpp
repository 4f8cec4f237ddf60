#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

namespace corvane::testing {

namespace fs = std::filesystem;

namespace {
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ServerBinary() {
  return std::string(CORVANE_BUILD_DIR) + "/cmd/server/corvane-server";
}

std::string TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  char* d = ::mkdtemp(tmpl.data());
  return d ? std::string(d) : std::string();
}

ProgramResult RunTool(const std::vector<std::string>& argv, const std::string& input) {
  std::string dir = TempDir("corvane-tool-");
  std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  std::ofstream(in, std::ios::binary) << input;
  pid_t pid = ::fork();
  if (pid == 0) {
    int i = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT, 0600),
        e = ::open(err.c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ProgramResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = readAll(out);
  r.err = readAll(err);
  fs::remove_all(dir);
  return r;
}

ServerProcess::ServerProcess(std::vector<std::string> extra, std::string dataDir,
                             std::map<std::string, std::string> env, bool discovery,
                             std::vector<std::string> wrapper, std::string listenHost) {
  if (dataDir.empty()) {
    dataDir = TempDir("corvane-srv-") + "/data";
    ownDir_ = true;
  }
  dataDir_ = dataDir;
  logPath_ = TempDir("corvane-log-") + "/server.log";
  std::vector<std::string> argv = wrapper;
  for (const std::string& a : {ServerBinary(), std::string("-data"), dataDir_, std::string("-addr"),
                               listenHost + ":" + std::to_string(FreePort()), std::string("-name"),
                               std::string("test-kelm")}) {
    argv.push_back(a);
  }
  wrapper_ = wrapper;
  if (!discovery) argv.push_back("-no-discovery");
  argv.insert(argv.end(), extra.begin(), extra.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 2);
    ::dup2(fd, 1);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const std::string marker = "web console: https://localhost:";
  for (int i = 0; i < 600; ++i) {
    std::string l = log();
    auto at = l.find(marker);
    if (at != std::string::npos) {
      port_ = std::atoi(l.c_str() + at + marker.size());
      // The console line comes right before serving starts; wait for a reply.
      for (int k = 0; k < 100; ++k) {
        if (Curl(url("/api/v1/ping"), {}, wrapper_).status == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      ADD_FAILURE() << "corvane-server exited at start:\n" << l;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "corvane-server did not start:\n" << log();
}

ServerProcess::~ServerProcess() {
  stop();
  if (ownDir_) fs::remove_all(fs::path(dataDir_).parent_path());
  fs::remove_all(fs::path(logPath_).parent_path());
}

std::string ServerProcess::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ServerProcess::log() const { return readAll(logPath_); }

void ServerProcess::kill9() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

void ServerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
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
bool sh(const std::vector<std::string>& argv) { return RunTool(argv).status == 0; }
}  // namespace

NetnsPair::NetnsPair() {
  static int counter = 0;
  int k = (::getpid() * 7 + counter++) % 250 + 1;
  std::string tag = std::to_string(::getpid() % 100000) + "x" + std::to_string(counter);
  a = "cvna" + tag;
  b = "cvnb" + tag;
  ipA = "10.213." + std::to_string(k) + ".1";
  ipB = "10.213." + std::to_string(k) + ".2";
  std::string va = "va" + tag, vb = "vb" + tag;
  ok_ = sh({"ip", "netns", "add", a}) && sh({"ip", "netns", "add", b}) &&
        sh({"ip", "link", "add", va, "netns", a, "type", "veth", "peer", "name", vb, "netns", b}) &&
        sh({"ip", "-n", a, "addr", "add", ipA + "/24", "dev", va}) &&
        sh({"ip", "-n", b, "addr", "add", ipB + "/24", "dev", vb}) && sh({"ip", "-n", a, "link", "set", va, "up"}) &&
        sh({"ip", "-n", b, "link", "set", vb, "up"}) && sh({"ip", "-n", a, "link", "set", "lo", "up"}) &&
        sh({"ip", "-n", b, "link", "set", "lo", "up"});
}

NetnsPair::~NetnsPair() {
  sh({"ip", "netns", "del", a});
  sh({"ip", "netns", "del", b});
}

}  // namespace corvane::testing
