/*
 * Turns network boot on in the stored settings and returns the earlier values so that they can be
 * put back. The directory text, the bundle, the bind address and the resulting pxe configuration
 * are checked in that order, and the one updateConfig call comes last, so a refusal leaves the
 * settings unwritten. EnablePXEForInstall feeds enablePXEForInstall with the machine's interfaces
 * and ValidateReleaseBundle, and Restore writes to the same data directory through updateConfig.
 */
#include "internal/server/netboot/pxe_install.h"

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/server/netboot/pxe_manage.h"
#include "internal/server/netboot/release_bundle.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

// Assigns the four network boot fields and no others, so other settings changed since the enable
// are kept. The boot mode is written back too, although the enable itself leaves it alone.
core::Status PXEInstallConfigRollback::Restore() const {
  if (!recorded) return core::Ok();
  return updateConfig(dataDir, [this](persistedConfig& c) {
    c.pxe_enabled = enabled;
    c.pxe_interface = bindIP;
    c.pxe_media_dir = mediaDir;
    c.pxe_boot_mode = bootMode;
  });
}

core::Result<PXEInstallConfigRollback> enablePXEForInstall(const std::string& dataDir, const std::string& mediaDir,
                                                           const std::string& version,
                                                           const std::vector<pxe::Iface>& interfaces,
                                                           const validateBundleFn& validate) {
  std::string dir(core::TrimSpace(mediaDir));
  if (dir.empty()) return core::Fail(core::Error("enable PXE: exact installer media directory is required"));
  if (dir[0] != '/') {
    return core::Fail(core::Errorf("enable PXE: installer media directory must be absolute: {}", core::Quote(dir)));
  }
  // The cleaned path is both checked and saved: "/x/bundle/./" becomes "/x/bundle".
  dir = core::CleanPath(dir);
  if (auto st = validate(dir, version); !st) return core::Fail(core::Wrap(st.error(), "enable PXE"));
  persistedConfig saved = loadConfig(dataDir);
  std::string ip = installerBindIP(saved.pxe_interface, interfaces);
  if (ip.empty()) return core::Fail(core::Error("enable PXE: no usable IPv4 network interface is available"));
  if (auto st = pxe::ValidateConfig(ip, dir, 0, ""); !st) return core::Fail(core::Wrap(st.error(), "enable PXE"));
  // Must come from the values loaded before the update; the bind address is the stored text, not
  // the chosen ip.
  PXEInstallConfigRollback back{true,           dataDir, saved.pxe_enabled, saved.pxe_interface, saved.pxe_media_dir,
                                saved.pxe_boot_mode};
  auto st = updateConfig(dataDir, [&](persistedConfig& c) {
    c.pxe_enabled = true;
    c.pxe_interface = ip;
    c.pxe_media_dir = dir;
  });
  if (!st) return core::Fail(core::Wrap(st.error(), "enable PXE: save config"));
  return back;
}

core::Result<PXEInstallConfigRollback> EnablePXEForInstall(const std::string& dataDir, const std::string& mediaDir,
                                                           const std::string& version) {
  return enablePXEForInstall(dataDir, mediaDir, version, pxe::Interfaces(),
                             [](const std::string& dir, const std::string& v) -> core::Status {
                               auto bundle = ValidateReleaseBundle(dir, v);
                               if (!bundle) return core::Fail(bundle.error());
                               return core::Ok();
                             });
}

}  // namespace corvane::server
