/*
 * Turns the command line into one action and an exit status. Main looks at the first argument:
 * help prints the usage, a sub-command gets the remaining arguments, and anything else is parsed
 * as run flags. The parsed flags carry an exit status that tells Main whether to stop before a
 * server starts; otherwise the same options go to the service run or the console run. The two port
 * functions read a listen address and share the fallback 8967.
 */
#include "cmd/server/cli.h"

#include <charconv>
#include <cstdio>
#include <iostream>

#include "cmd/server/flags.h"
#include "cmd/server/service_cmds.h"
#include "internal/httpd/httpd.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/net.h"
#include "internal/platform/service_manager.h"
#include "internal/version/version.h"

namespace corvane::cli {

// The escaped bytes are the UTF-8 em dash; the space after \x94 ends the escape, where a hex digit
// would be taken into it. There is no final newline, so Main adds one.
const char* const kUsage =
    "corvane-server \xe2\x80\x94 the Corvane Kelm\n"
    "\n"
    "  corvane-server [flags]      run the Kelm (console)\n"
    "  corvane-server install [flags]   install + start as a Windows service\n"
    "  corvane-server uninstall    stop + remove the service\n"
    "  corvane-server start|stop   control the installed service\n"
    "  corvane-server reset-admin -data <dir> [-restart-service] [-confirm]\n"
    "                                 clear a forgotten admin console password\n"
    "                                 (all other Kelm data is kept; run elevated\n"
    "                                 on the Kelm machine)\n"
    "\n"
    "Run flags (also passed through by install):\n"
    "  -data <dir>     server state directory (default \"data\")\n"
    "  -store <path>   image store dir or UNC share\n"
    "  -addr <addr>    HTTPS listen address (default \":8967\")\n"
    "  -name <name>    server name shown to clients\n"
    "  -no-discovery   disable UDP LAN discovery\n"
    "\n"
    "Install-only flag:\n"
    "  -enable-pxe         enable already-installed, validated network boot media\n"
    "  -pxe-media <path>   exact extracted release bundle used with -enable-pxe";

std::string defaultName() {
  std::string n = platform::ComputerName();
  return n.empty() ? "kelm" : n;
}

// Each flag is bound to a field of p.opts together with its default, so parsing an empty list
// still leaves complete options.
ParsedFlags parseRunFlags(const std::string& setName, const std::vector<std::string>& args) {
  ParsedFlags p;
  FlagSet fs(setName);
  fs.String("data", &p.opts.cfg.DataDir, "data", "directory for server state (config, default image store)");
  fs.String("store", &p.opts.cfg.StoreDir, "",
            "image store directory \xe2\x80\x94 local path or UNC share (overrides the saved setting)");
  fs.String("addr", &p.opts.addr, ":8967", "HTTPS listen address for the API and web console");
  fs.String("name", &p.opts.cfg.Name, defaultName(), "server name shown to clients");
  fs.Bool("no-discovery", &p.opts.noDiscovery, false, "disable the UDP LAN discovery responder");
  fs.Bool("enable-pxe", &p.opts.enablePXE, false,
          "enable validated network boot media during service installation (install only)");
  fs.String("pxe-media", &p.opts.pxeMedia, "",
            "exact extracted release-bundle directory (install only; requires -enable-pxe)");
  p.opts.cfg.Version = std::string(version::Current());
  // On Ok exitStatus keeps its -1, which means go on. Help ends with 0 and a bad flag with 2, the
  // error line coming before the usage.
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      p.exitStatus = 0;
      p.output = fs.Usage();
      break;
    case FlagSet::Outcome::Error:
      p.exitStatus = 2;
      p.output = fs.error() + "\n" + fs.Usage();
      break;
  }
  return p;
}

int apiPort(const std::string& addr) {
  auto hostPort = httpd::SplitHostPort(addr);
  if (!hostPort) return 8967;
  const std::string& port = hostPort->second;
  int n = 0;
  auto r = std::from_chars(port.data(), port.data() + port.size(), n);
  // The whole port text must be a number: from_chars stops at the first other character, so "80x"
  // fails the end check, and it accepts a minus sign, hence n < 0. ":70000" gives 8967, while port
  // 0 is kept.
  if (port.empty() || r.ec != std::errc() || r.ptr != port.data() + port.size() || n < 0 || n > 65535) return 8967;
  return n;
}

int listenPort(const std::string& addr) {
  if (auto hostPort = httpd::SplitHostPort(addr)) {
    const std::string& port = hostPort->second;
    bool numeric = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
    // Just a name is looked up. A number, an empty port or a name the lookup does not know goes on
    // to apiPort, which gives 8967 for the last two.
    if (!numeric && !port.empty()) {
      if (int n = platform::ServicePort(port); n > 0) return n;
    }
  }
  return apiPort(addr);
}

namespace {
void writeErr(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

int Main(const std::vector<std::string>& args) {
  std::string first = args.empty() ? "" : args[0];
  if (first == "-h" || first == "help" || first == "--help") {
    writeErr(std::string(kUsage) + "\n");
    return 0;
  }
  if (first == "install" || first == "uninstall" || first == "start" || first == "stop" || first == "reset-admin") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (first == "reset-admin") return runResetAdmin(rest, std::cin, std::cout, std::cerr);
    return runServiceControl(first, rest);
  }
  // No arguments at all also lead here, with an empty list and so the defaults.
  ParsedFlags p = parseRunFlags("run", args);
  if (p.exitStatus >= 0) {
    writeErr(p.output);
    return p.exitStatus;
  }
  // The parser knows these two flags under any set name, so a plain run has to refuse them here,
  // with the same status 2 as a bad flag.
  if (p.opts.enablePXE || !p.opts.pxeMedia.empty()) {
    writeErr("corvane-server: -enable-pxe and -pxe-media are only valid with the install command\n");
    return 2;
  }
  if (platform::IsService()) return runService(p.opts);
  return runConsole(p.opts);
}

}  // namespace corvane::cli
