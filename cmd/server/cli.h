#pragma once
// The entry point of corvane-server: sub-command dispatch, run flags, console run.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpd/httpd.h"
#include "internal/server/server.h"

namespace corvane::cli {

extern const char* const kUsage;

struct runOptions {
  server::Config cfg;
  std::string addr;
  bool noDiscovery = false;
  bool enablePXE = false;
  std::string pxeMedia;
};

struct ParsedFlags {
  runOptions opts;
  int exitStatus = -1;  // >= 0: the program ends with this status (help or a bad flag)
  std::string output;   // what goes to standard error before ending
};

// Defines the run flags on a set named `setName` and parses `args`.
ParsedFlags parseRunFlags(const std::string& setName, const std::vector<std::string>& args);
// The port of a listen address; 8967 when it has no numeric port.
int apiPort(const std::string& addr);
// The port the listener will use: the numeric port, a service name's port
// (":https" is 443), else 8967.
int listenPort(const std::string& addr);
// The computer's host name, or "kelm".
std::string defaultName();

// The LAN discovery responder: runs until this object goes, which ends its context
// and waits for it. Without its port the server runs on alone.
class discoveryResponder {
 public:
  discoveryResponder(std::string name, std::string version, int port, std::string fingerprint);
  ~discoveryResponder() { cancel_(); }
  discoveryResponder(const discoveryResponder&) = delete;
  discoveryResponder& operator=(const discoveryResponder&) = delete;

 private:
  core::CancelFunc cancel_;
  std::jthread thread_;
};

struct builtServer {
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<discoveryResponder> discovery;
  std::unique_ptr<httpd::Server> https;
};
// The wait for a held data folder named by CORVANE_DATA_LOCK_WAIT (whole seconds,
// at most 3600); none when it is unset or not such a number.
std::optional<std::chrono::milliseconds> dataLockWaitFromEnv();
// Builds the Server, starts LAN discovery unless switched off, and sets up the
// HTTPS server around the handler; nothing listens yet. `starting` is called now
// and then while the start waits for the data folder.
core::Result<builtServer> buildServer(const runOptions& opts, const std::function<void()>& starting = {});
// Runs the server in the foreground; returns only when serving ends: 0 after a
// stop request (Ctrl+C) took it down in order.
int runConsole(const runOptions& opts);
// Takes a server down once serving has ended: its tasks end and it lets go of the
// data folder.
void closeServer(builtServer& b);
// Logs where the console answers for the listener bound to `bound`: the address on
// this machine first, then those for other computers.
void logConsoleAddresses(const std::string& version, const std::string& bound);

// Runs the program with the arguments after its name; returns the exit status
// (the console run returns only when serving ends).
int Main(const std::vector<std::string>& args);

}  // namespace corvane::cli
