#pragma once
// Network boot switched on by `corvane-server install -enable-pxe`: the settings
// are changed before the service is installed, and put back when the installation
// fails afterwards.

#include <string>

#include "internal/core/error.h"

namespace corvane::server {

// The network boot settings as they were before the install-time enable.
struct PXEInstallConfigRollback {
  bool recorded = false;  // false: nothing to put back
  std::string dataDir;
  bool pxe_enabled = false;
  std::string pxe_interface;
  std::string pxe_media_dir;
  std::string pxe_boot_mode;

  // Writes the recorded settings back; nothing to do without a record.
  core::Status Restore() const;
};

// Validates the release bundle in `mediaDir` for `version`, picks the bind address
// and saves the enabled network boot settings; every failure comes before any
// setting changed.
core::Result<PXEInstallConfigRollback> EnablePXEForInstall(const std::string& dataDir, const std::string& mediaDir,
                                                           const std::string& version);

}  // namespace corvane::server
