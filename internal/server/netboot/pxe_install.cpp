#include "internal/server/netboot/pxe_install.h"

namespace corvane::server {

// Stand-ins until the server manages network boot: enabling refuses before it
// changes anything, so there is never a record to put back.
core::Status PXEInstallConfigRollback::Restore() const { return core::Ok(); }

core::Result<PXEInstallConfigRollback> EnablePXEForInstall(const std::string&, const std::string&,
                                                           const std::string&) {
  return core::Fail(core::Error("enable PXE: validating network boot media is not available in this build yet"));
}

}  // namespace corvane::server
