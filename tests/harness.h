#pragma once
// Starts the real corvane-server on loopback with a temporary data directory and
// talks to it with real clients.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tests/support/support.h"

namespace corvane::testing {

using testsupport::FreePort;
using testsupport::NetnsPair;
using testsupport::ProgramResult;
using testsupport::RunTool;

std::string ServerBinary();
// A new folder under the system's temporary folder; the test removes it.
inline std::string TempDir(const std::string& prefix) { return testsupport::MakeTempDir(prefix); }

// The string field `key` of a JSON object; "" when it is missing or not a string.
inline std::string str(const boost::json::value& v, std::string_view key) {
  const auto* f = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->get_string()) : "";
}

class ServerProcess {
 public:
  // Starts corvane-server with `-data <dir> -addr <listenHost>:<listenPort> -no-discovery` plus
  // `extra` and waits until it serves; fails the test when it does not. Port 0: the
  // server binds one the kernel picks and prints it, so no other program on the
  // machine can hold it (the discovery answer names the configured port, though).
  explicit ServerProcess(std::vector<std::string> extra = {}, std::string dataDir = "",
                         std::map<std::string, std::string> env = {}, bool discovery = false,
                         std::vector<std::string> wrapper = {}, std::string listenHost = "127.0.0.1",
                         int listenPort = 0);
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
  // Sends `sig` and waits for the end; the wait status.
  int signalAndWait(int sig);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dataDir_;
  std::string host_ = "127.0.0.1";
  std::string logPath_;
  bool ownDir_ = false;
  std::vector<std::string> wrapper_;
};

// corvane-server whose data folder (and temporary folder) lie on a small volume of
// its own: a tmpfs of `size` (as mount's size= takes it: "2112m") at <work>/vol,
// mounted in a mount namespace made for the server, so free space is what the
// test sets. The data folder starts as a copy of `seed`. The test sees the
// volume through /proc/<pid>/root.
class SmallVolumeServer {
 public:
  // Why this cannot run here (not root, no mount namespaces); "" when it can.
  static std::string Unavailable();
  SmallVolumeServer(const std::string& work, const std::string& size, const std::string& seed,
                    std::map<std::string, std::string> env = {});

  ServerProcess& process() { return *s_; }
  bool started() const { return s_ && s_->started(); }
  // The volume's mount point, as the server names it.
  const std::string& volume() const { return vol_; }
  // A path on the volume as the test sees it ("/data/store/images").
  std::string onVolume(const std::string& rel) const;
  uint64_t freeBytes() const;

 private:
  std::string vol_;
  std::unique_ptr<ServerProcess> s_;
};

// A legacy flat amd64 network boot media set in `dir`: Debian's iPXE loaders and
// stand-ins for the Windows boot files behind them. It carries no pins, so it is
// ready in a build without them.
void WriteLegacyPXEMedia(const std::string& dir);

// The port of the console address a server's log names ("— web console: https://…:<port>");
// 0 before it names one.
int ConsolePortIn(const std::string& log);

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

// A reply body as JSON; a body that is not JSON fails the test and gives null.
boost::json::value ParseBody(const std::string& body);
// The body of an error reply: {"error": text} and a newline.
std::string ErrorBody(const std::string& text);

}  // namespace corvane::testing
