#pragma once
// Network boot switched on by `corvane-server install -enable-pxe`: the settings
// are changed before the service is installed, and put back when the installation
// fails afterwards. Only the settings file is touched, never a run.

#include <functional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/pxe/pxe.h"

namespace corvane::server {

// The network boot settings as they were before the install-time enable, each
// exactly as stored.
struct PXEInstallConfigRollback {
  bool recorded = false;  // false: nothing to put back
  std::string dataDir;
  bool enabled = false;
  std::string bindIP;
  std::string mediaDir;
  std::string bootMode;

  // Writes the recorded settings back; nothing to do without a record.
  core::Status Restore() const;
};

// Validates the release bundle in `mediaDir` for `version`, picks the bind address
// and saves the enabled network boot settings; every failure comes before any
// setting changed.
core::Result<PXEInstallConfigRollback> EnablePXEForInstall(const std::string& dataDir, const std::string& mediaDir,
                                                           const std::string& version);

// The same with the machine's interfaces and the bundle check given.
using validateBundleFn = std::function<core::Status(const std::string& dir, const std::string& version)>;
core::Result<PXEInstallConfigRollback> enablePXEForInstall(const std::string& dataDir, const std::string& mediaDir,
                                                           const std::string& version,
                                                           const std::vector<pxe::Iface>& interfaces,
                                                           const validateBundleFn& validate);

}  // namespace corvane::server
