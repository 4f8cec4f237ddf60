#pragma once
// Starts the real corvane-server on loopback with a temporary data directory and
// talks to it with real clients.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

// Runs a program with arguments (no shell); returns its exit status and output.
struct ProgramResult {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};
ProgramResult RunTool(const std::vector<std::string>& argv, const std::string& input = "");

std::string ServerBinary();
// A TCP port on loopback that nothing listens on right now.
int FreePort();
std::string TempDir(const std::string& prefix);

class ServerProcess {
 public:
  // Starts corvane-server with `-data <dir> -addr 127.0.0.1:<free port> -no-discovery` plus
  // `extra` and waits until it serves; fails the test when it does not.
  explicit ServerProcess(std::vector<std::string> extra = {}, std::string dataDir = "",
                         std::map<std::string, std::string> env = {}, bool discovery = false,
                         std::vector<std::string> wrapper = {}, std::string listenHost = "127.0.0.1");
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dataDir() const { return dataDir_; }
  std::string url(const std::string& path) const;
  // Everything the server logged so far.
  std::string log() const;
  void kill9();
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dataDir_;
  std::string logPath_;
  bool ownDir_ = false;
  std::vector<std::string> wrapper_;
};

// Two network namespaces joined by a veth pair, made for one test and removed
// after it: `a` holds 10.<net>.<sub>.1, `b` holds .2.
class NetnsPair {
 public:
  NetnsPair();
  ~NetnsPair();
  bool ok() const { return ok_; }
  std::string a, b, ipA, ipB;
  std::vector<std::string> inA() const { return {"ip", "netns", "exec", a}; }
  std::vector<std::string> inB() const { return {"ip", "netns", "exec", b}; }

 private:
  bool ok_ = false;
};

// A reply as curl saw it.
struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  std::string body;
  std::string rawHeaders;
};
// curl -k with the given extra arguments against `url`.
Reply Curl(const std::string& url, const std::vector<std::string>& args = {},
           const std::vector<std::string>& wrapper = {});

}  // namespace corvane::testing
