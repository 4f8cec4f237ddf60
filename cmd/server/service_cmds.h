#pragma once
// The service sub-commands (install, uninstall, start, stop), the service run with
// its log file, and reset-admin.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "cmd/server/cli.h"
#include "cmd/server/service_control.h"
#include "internal/core/error.h"
#include "internal/server/access/auth.h"

namespace corvane::cli {

// Puts back the settings an install-time network boot enable changed.
using pxeRestore = std::function<core::Status()>;

// What install uses besides the service manager; tests put in their own.
struct installDeps {
  serviceControlEnv svc;
  std::function<core::Result<std::string>()> programPath;  // default: the running program
  // default: server::EnablePXEForInstall, its rollback's Restore as the result
  std::function<core::Result<pxeRestore>(const std::string& dataDir, const std::string& mediaDir,
                                         const std::string& version)>
      enablePXE;
};

// The payload of an install error that ends the program at once (a flag that
// cannot be parsed, or -help): the status and what goes to standard error.
struct flagExit {
  int status = 2;
  std::string output;
};

core::Status installService(const std::vector<std::string>& args, const installDeps& deps = {});
// install, uninstall, start or stop: the success line on standard output and 0, or
// "corvane-server: <command>: <error>" on standard error and 1.
int runServiceControl(const std::string& command, const std::vector<std::string>& args,
                      const installDeps& deps = {});

// Runs the program as the service "Corvane", logging to <data>/corvane.log.
int runService(const runOptions& opts);

// The typed confirmation of reset-admin: true when the answer, trimmed, is RESET
// in any case.
bool confirmAdminPasswordReset(std::istream& in, std::ostream& out);

using serviceStep = std::function<core::Status()>;
using resetStep = std::function<server::resetAdminResult(const std::string& dataDir)>;

// Clears the admin password; with `restart`, stops the service first and starts it
// again afterwards (also when the reset failed).
server::resetAdminResult resetAdminPassword(const std::string& dataDir, bool restart, const serviceStep& stop,
                                            const serviceStep& start,
                                            const resetStep& reset = server::ResetAdminPassword);

struct resetAdminDeps {
  serviceControlEnv svc;
  resetStep reset;  // default: server::ResetAdminPassword
};

int runResetAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                  const resetAdminDeps& deps = {});

}  // namespace corvane::cli
