/*
 * Applies saved or requested PXE settings to a single runner and reports the resulting state as a
 * JSON-ready record. A change of settings flows one way: request and saved values are resolved to
 * an address, media root and mode, checked, handed to the runner, and written to the configuration
 * last, so a failed start leaves the stored settings alone. The status path reads the same
 * configuration but lets a running service's own values win, then derives modes, warnings and
 * errors from the media sets and the build's pins. Only configure takes pxeMu itself; start-up and
 * status run without it.
 */
#include "internal/server/netboot/pxe_manage.h"

#include <set>

#include <fmt/ranges.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/pxe/packets.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

namespace {

// The texts come in warning and requirement pairs. pxeStatus picks one pair: legacy when a flat
// set is ready, direct when that mode is selected or secure cannot be served, secure otherwise. An
// edit to one text must stay consistent with its partner.
constexpr std::string_view kLegacyWarning =
    "Legacy flat x64 media overrides secure mode for amd64: it serves bare unsigned ipxe.efi, so Secure Boot must be "
    "disabled for that architecture. Any ready structured ARM64 set retains its selected mode. Rebuild amd64 "
    "structured media.";
constexpr std::string_view kLegacyRequirement =
    "Legacy flat amd64 media requires Secure Boot off; structured architecture sets follow their reported effective "
    "mode.";
constexpr std::string_view kDirectWarning =
    "Direct iPXE bypasses signed-shim DHCP/WDS redirection, but firmware Secure Boot must be disabled.";
constexpr std::string_view kDirectRequirement =
    "Secure Boot must be disabled while direct iPXE compatibility mode is selected.";
constexpr std::string_view kSecureWarning =
    "Signed shim supports Secure Boot. In ProxyDHCP mode, the normal DHCP ACK's effective BOOTP siaddr and file field "
    "must be empty and no WDS/PXE responder may compete. In integrated-DHCP mode, the ACK's actual siaddr/next-server "
    "and architecture-specific file must point to this Kelm; option 66 alone is not proof that siaddr is correct.";
constexpr std::string_view kSecureRequirement =
    "Signed PXE's current iPXE v2.0.0 shim requires the Microsoft third-party UEFI CA 2011 to remain trusted in "
    "firmware; this is independent of the WinPE PCA2011/PCA2023 profile. Microsoft is transitioning to 2023 "
    "certificates, and 2023-only firmware requires a future 2023-signed PXE first stage or qualified PCA2023 USB "
    "media.";

// What this build can serve of each mode: secure needs a verified set, so pins for
// its architecture; direct boots from any ready set, the flat one included.
std::vector<PXEBootModeOffer> bootModeOffers(const pxe::ReviewedPins& pins) {
  // Exactly one offer ends up recommended: secure when some architecture can be verified,
  // otherwise direct.
  PXEBootModeOffer secure{std::string(pxe::BootModeSecure), !pins.verifiable.empty(), false, ""};
  PXEBootModeOffer direct{std::string(pxe::BootModeDirect), true, false, ""};
  if (secure.available) {
    secure.recommended = true;
    // With both architectures verifiable the join yields "amd64 or arm64"; with one it yields just
    // that name.
    secure.why = fmt::format("the signed shim from a verified {} set: UEFI PCs boot with Secure Boot on",
                             fmt::join(pins.verifiable, " or "));
    direct.why = "plain iPXE: UEFI PCs must have Secure Boot turned off";
  } else {
    direct.recommended = true;
    // Both texts mean that no architecture can be verified. An empty file list says there are no
    // pins at all, a non-empty one that some exist but do not suffice.
    secure.why = pins.files.empty()
                     ? "not in this build: it pins no reviewed boot loaders, so it cannot verify the amd64/ or arm64/ "
                       "set that the signed shim comes from"
                     : "not in this build: its reviewed pins are incomplete, so it cannot verify the amd64/ or arm64/ "
                       "set that the signed shim comes from";
    direct.why = "what this build boots, from the flat x64 set: BIOS PCs, and UEFI PCs with Secure Boot turned off";
  }
  // The order is relied on: pxeStatus reads secure's availability from the front element.
  return {secure, direct};
}

// The media root as a clean absolute path; a relative one lies inside the data directory.
std::string absoluteMediaRoot(std::string_view root, const std::string& dataDir) {
  // Callers replace an empty root by "pxeboot" before they get here. With the data directory
  // "/srv/kelm", "boot/media/" becomes "/srv/kelm/boot/media".
  std::string r(root);
  if (r.empty() || r[0] != '/') r = core::JoinPath(dataDir, r);
  return core::CleanPath(r);
}

// Adapter that owns the pxe::Service by value and forwards calls unchanged, so that Netboot
// depends on pxeRunner alone and a scripted runner can take its place.
class serviceRunner final : public pxeRunner {
 public:
  std::string BindIP() const override { return svc_.BindIP(); }
  pxe::BootMode BootMode() const override { return svc_.BootMode(); }
  int HTTPPort() const override { return svc_.HTTPPort(); }
  std::string MediaDir() const override { return svc_.MediaDir(); }
  std::vector<protocol::PXERequestLogEntry> Recent() const override { return svc_.Recent(); }
  bool Running() const override { return svc_.Running(); }
  std::string RuntimeError() const override { return svc_.RuntimeError(); }
  core::Status Start(const pxe::Config& cfg) override { return svc_.Start(cfg); }
  void Stop() override { svc_.Stop(); }

 private:
  pxe::Service svc_;
};

}  // namespace

// The factory is the way in from outside, because serviceRunner has internal linkage in this
// source file.
std::unique_ptr<pxeRunner> newPXEService() { return std::make_unique<serviceRunner>(); }

// --- Records -------------------------------------------------------------------

void ToJSON(core::json::Writer& w, const PXEInterface& i) {
  w.beginObject().field("name", i.name).field("ip", i.ip).endObject();
}

// Keys written with fieldOmit disappear when their value is empty or false, so a reader must take
// a missing legacy_layout as false. The ready and verification flags are written even when false.
void ToJSON(core::json::Writer& w, const PXEMediaSetStatus& s) {
  w.beginObject();
  w.field("architecture", s.architecture).field("directory", s.directory).field("ready", s.ready);
  w.field("effective_boot_mode", s.effective_boot_mode).fieldOmit("boot_file", s.boot_file);
  w.fieldOmit("legacy_layout", s.legacy_layout);
  w.field("signed_chain_verified", s.signed_chain_verified).field("build_manifest_verified", s.build_manifest_verified);
  w.field("requires_microsoft_third_party_uefi_ca_2011", s.requires_microsoft_third_party_uefi_ca_2011);
  w.fieldOmit("missing_files", s.missing_files).fieldOmit("invalid_files", s.invalid_files);
  w.fieldOmit("validation_errors", s.validation_errors);
  w.endObject();
}

void ToJSON(core::json::Writer& w, const PXEBootModeOffer& o) {
  w.beginObject().field("mode", o.mode).field("available", o.available).field("recommended", o.recommended);
  w.field("why", o.why).endObject();
}

// The lists of interfaces, media sets and boot modes are written even when empty, as [], while
// diagnosis and recent are left out when there is nothing to show. The order of the calls is the
// order of the keys in the reply.
void ToJSON(core::json::Writer& w, const PXEStatus& s) {
  w.beginObject();
  w.field("enabled", s.enabled).field("listening", s.listening).fieldOmit("error", s.error);
  w.field("interface", s.interface).key("interfaces").beginArray();
  for (const auto& i : s.interfaces) ToJSON(w, i);
  w.endArray();
  w.field("boot_mode", s.boot_mode).field("effective_boot_mode", s.effective_boot_mode);
  w.fieldOmit("boot_mode_warning", s.boot_mode_warning);
  w.field("media_dir", s.media_dir).field("media_ready", s.media_ready).fieldOmit("missing_files", s.missing_files);
  w.key("media_sets").beginArray();
  for (const auto& m : s.media_sets) ToJSON(w, m);
  w.endArray();
  w.field("pinned_files", s.pinned_files).field("pins_complete", s.pins_complete);
  w.key("boot_modes").beginArray();
  for (const auto& o : s.boot_modes) ToJSON(w, o);
  w.endArray();
  w.field("flat_set_files", s.flat_set_files);
  w.field("secure_boot_requirement", s.secure_boot_requirement).field("http_port", s.http_port);
  w.fieldOmit("health_url", s.health_url);
  if (s.diagnosis) {
    w.key("diagnosis");
    ToJSON(w, *s.diagnosis);
  }
  if (!s.recent.empty()) {
    w.key("recent");
    ToJSON(w, s.recent);
  }
  w.endObject();
}

// --- Settings --------------------------------------------------------------------

std::string configuredPXEBootMode(std::string_view mode) {
  // Because case is kept, "Direct" passes through here as an unknown mode, and configureLocked
  // refuses it instead of quietly correcting it.
  std::string m(core::TrimSpace(mode));
  return m.empty() ? std::string(pxe::BootModeSecure) : m;
}

resolvedPXESettings resolvePXESettings(std::string_view reqInterface, std::string_view reqMediaDir,
                                       std::string_view reqBootMode, const persistedConfig& saved,
                                       const std::string& dataDir, const std::string& defaultBindIP) {
  // Blank counts as absent on the request's side, so sending spaces cannot clear a saved value.
  // The result is an owned string, since the trimmed text is only a view.
  auto pick = [](std::string_view req, std::string_view stored) {
    std::string_view r = core::TrimSpace(req);
    return std::string(!r.empty() ? r : core::TrimSpace(stored));
  };
  resolvedPXESettings out;
  out.bindIP = pick(reqInterface, saved.pxe_interface);
  // The default is itself empty when no interface qualifies. The address then stays empty, and an
  // enabling request leaves the verdict to pxe::ValidateConfig.
  if (out.bindIP.empty()) out.bindIP = defaultBindIP;
  std::string root = pick(reqMediaDir, saved.pxe_media_dir);
  // The default name is filled in before the root is made absolute, so "/srv/kelm" gives
  // "/srv/kelm/pxeboot" and not the data directory itself.
  out.mediaDir = absoluteMediaRoot(root.empty() ? "pxeboot" : root, dataDir);
  std::string_view mode = core::TrimSpace(reqBootMode);
  out.bootMode = configuredPXEBootMode(!mode.empty() ? mode : std::string_view(saved.pxe_boot_mode));
  return out;
}

// The ports are accepted but left unnamed because they must not count. A running service reports
// its real port, such as 8969, while a new request carries 0, so comparing them would turn each
// repeated enable into a restart.
bool samePXEConfig(std::string_view runIP, std::string_view runRoot, int, std::string_view runMode,
                   std::string_view newIP, std::string_view newRoot, int, std::string_view newMode) {
  // Roots are cleaned and modes normalised on both sides, so "/m/" equals "/m" and "" equals
  // "secure". Addresses are compared as plain text.
  return runIP == newIP && core::CleanPath(runRoot) == core::CleanPath(newRoot) &&
         configuredPXEBootMode(runMode) == configuredPXEBootMode(newMode);
}

std::string installerBindIP(std::string_view saved, const std::vector<pxe::Iface>& ifaces) {
  if (auto ip = pxe::parseIPv4(core::TrimSpace(saved))) {
    for (const auto& f : ifaces) {
      if (pxe::parseIPv4(f.IP) == ip) return pxe::ipText(*ip);
    }
  }
  return pxe::PreferredBindIP(ifaces);
}

// --- The service of the server -----------------------------------------------------

Netboot::Netboot(const std::string& dataDir, std::unique_ptr<pxeRunner> svc, InterfacesFn interfaces, ClockFn now)
    : pxeSvc(std::move(svc)), interfaces_(std::move(interfaces)), now_(std::move(now)) {
  // When no absolute form can be obtained, the given path is cleaned and used as it is.
  dataDir_ = core::CleanPath(platform::AbsolutePath(dataDir).value_or(dataDir));
}

// An absolute saved root is returned exactly as stored, without cleaning. Comparisons therefore
// have to go through samePXEConfig, which cleans both sides.
std::string Netboot::savedMediaRoot(const persistedConfig& c) const {
  if (c.pxe_media_dir.empty()) return core::JoinPath(dataDir_, "pxeboot");
  if (c.pxe_media_dir[0] == '/') return c.pxe_media_dir;
  return absoluteMediaRoot(c.pxe_media_dir, dataDir_);
}

// Text that is not an IPv4 address counts as not local, so callers treat it like an address whose
// adapter has gone.
bool Netboot::usableLocal(std::string_view ip, const std::vector<pxe::Iface>& ifaces) const {
  auto parsed = pxe::parseIPv4(core::TrimSpace(ip));
  if (!parsed) return false;
  for (const auto& f : ifaces) {
    if (pxe::parseIPv4(f.IP) == parsed) return true;
  }
  return false;
}

void Netboot::startPXEIfConfigured() {
  persistedConfig c = loadConfig(dataDir_);
  if (!c.pxe_enabled) return;
  std::string root = savedMediaRoot(c);
  std::string ip(core::TrimSpace(c.pxe_interface));
  auto ifaces = interfaces_();
  // Only an empty selection is resolved automatically. An explicit address that has vanished ends
  // the start, because falling back to another adapter would answer PXE clients on a network that
  // was not selected.
  if (ip.empty()) {
    ip = pxe::PreferredBindIP(ifaces);
  } else if (!usableLocal(ip, ifaces)) {
    core::log::Printf(
        "WARNING: PXE was left enabled, but its explicitly selected interface address {} is no longer available; "
        "open the console (network boot), select the intended deployment adapter, and retry",
        core::Quote(ip));
    return;
  }
  // Only the automatic branch can arrive here with an empty address, when no interface was found
  // to prefer.
  if (ip.empty()) {
    core::log::Line(
        "WARNING: PXE was left enabled but no network interface could be determined; open the console (network boot) "
        "to pick one");
    return;
  }
  std::string mode = configuredPXEBootMode(c.pxe_boot_mode);
  // The port is not among the saved settings: 0 is passed, and the port really in use is read back
  // through HTTPPort().
  if (auto st = pxeSvc->Start(pxe::Config{ip, root, 0, mode}); !st) {
    core::log::Printf(
        "WARNING: PXE was left enabled but failed to start: {}; fix the issue and re-enable it from the console "
        "(network boot)",
        st.error().message());
    return;
  }
  core::log::Printf("PXE network boot listening on {} (media root: {}, boot mode: {})", ip, root, mode);
}

PXEStatus Netboot::pxeStatus() {
  persistedConfig c = loadConfig(dataDir_);
  PXEStatus s;
  s.enabled = c.pxe_enabled;
  auto ifaces = interfaces_();
  for (const auto& f : ifaces) s.interfaces.push_back(PXEInterface{f.Name, f.IP});
  std::string savedIP(core::TrimSpace(c.pxe_interface));
  // A saved address is shown even when no adapter has it any more, which lets the error text below
  // refer to it.
  s.interface = savedIP.empty() ? pxe::PreferredBindIP(ifaces) : savedIP;
  s.media_dir = savedMediaRoot(c);
  s.boot_mode = configuredPXEBootMode(c.pxe_boot_mode);
  s.listening = pxeSvc->Running();
  // The run can differ from what is saved, so its own values replace the saved ones. This has to
  // come before the media check, which judges the root and mode shown here.
  if (s.listening) {
    s.interface = pxeSvc->BindIP();
    s.media_dir = pxeSvc->MediaDir();
    s.boot_mode = pxeSvc->BootMode();
  }

  auto sets = pxe::MediaSets(s.media_dir);
  std::set<std::string> readyModes;
  bool legacyReady = false;
  for (const auto& set : sets) {
    PXEMediaSetStatus m;
    m.architecture = set.Architecture;
    m.directory = set.Dir;
    m.ready = set.Ready;
    // The flat set boots direct whatever mode is selected, and its file sits at the root without
    // an architecture prefix. That is why this case is tested before the selected mode.
    if (set.LegacyLayout) {
      m.effective_boot_mode = std::string(pxe::BootModeDirect);
      m.boot_file = "ipxe.efi";
    } else if (s.boot_mode == pxe::BootModeDirect) {
      m.effective_boot_mode = std::string(pxe::BootModeDirect);
      m.boot_file = set.Architecture + "/ipxe.efi";
    } else {
      // Filled in for sets that are not ready as well, so the status still names the expected
      // file, such as "arm64/ipxe-shim.efi".
      m.effective_boot_mode = s.boot_mode;
      m.boot_file = set.Architecture + "/ipxe-shim.efi";
    }
    m.legacy_layout = set.LegacyLayout;
    m.signed_chain_verified = set.SignedChainVerified;
    m.build_manifest_verified = set.BuildManifestVerified;
    m.requires_microsoft_third_party_uefi_ca_2011 = set.RequiresSecureBootCA();
    m.missing_files = set.MissingFiles;
    m.invalid_files = set.InvalidFiles;
    m.validation_errors = set.ValidationErrors;
    // Only ready sets shape the overall mode, and equal modes collapse in the std::set. A ready
    // flat amd64 set (direct) beside a ready arm64 set (secure) leaves two entries, which is
    // reported as "mixed".
    if (set.Ready) {
      s.media_ready = true;
      readyModes.insert(m.effective_boot_mode);
      legacyReady = legacyReady || set.LegacyLayout;
    }
    // The move comes last because readyModes takes its copy of the mode from m above.
    s.media_sets.push_back(std::move(m));
  }
  pxe::ReviewedPins pins = pxe::BuildPins();
  s.boot_modes = bootModeOffers(pins);
  const bool secureServed = s.boot_modes.front().available;
  if (readyModes.size() == 1) {
    s.effective_boot_mode = *readyModes.begin();
  } else if (readyModes.size() > 1) {
    s.effective_boot_mode = "mixed";
  } else {
    // A mode this build cannot serve is not what the PCs would get.
    s.effective_boot_mode = secureServed ? s.boot_mode : std::string(pxe::BootModeDirect);
  }

  // An idle service reports the default port, but a health URL appears only while listening, when
  // both the address and the port come from the runner.
  s.http_port = s.listening ? pxeSvc->HTTPPort() : pxe::kDefaultHTTPPort;
  if (s.listening) s.health_url = fmt::format("http://{}:{}/healthz", s.interface, s.http_port);
  s.recent = pxeSvc->Recent();
  s.missing_files = pxe::MissingAssetsFromSets(sets);
  // bootModeOffers has already read this list, so it can be moved out now.
  s.pinned_files = std::move(pins.files);
  s.pins_complete = pins.complete;
  s.flat_set_files = pxe::RequiredAssets();
  s.diagnosis = pxe::DiagnoseRecent(s.recent, now_());

  // A ready flat set decides the text even when secure is selected, because amd64 PCs then get
  // unsigned iPXE. Secure selected in a build that cannot serve it gets the direct texts for the
  // same reason: they describe what PCs would really receive.
  if (legacyReady) {
    s.boot_mode_warning = kLegacyWarning;
    s.secure_boot_requirement = kLegacyRequirement;
  } else if (s.boot_mode == pxe::BootModeDirect || !secureServed) {
    s.boot_mode_warning = kDirectWarning;
    s.secure_boot_requirement = kDirectRequirement;
  } else {
    s.boot_mode_warning = kSecureWarning;
    s.secure_boot_requirement = kSecureRequirement;
  }

  // The most specific cause wins: first the runner's own failure, then a saved address that has
  // gone, then the general retry hint. When PXE is disabled, no error is shown even if the runner
  // still holds one.
  if (!s.listening && s.enabled) {
    s.error = pxeSvc->RuntimeError();
    if (s.error.empty()) {
      if (savedIP.empty() || usableLocal(savedIP, ifaces)) {
        s.error = "PXE is enabled but not currently listening - use Retry network boot below";
      } else {
        s.error = fmt::format(
            "saved PXE interface {} is no longer available - select the intended deployment adapter and retry",
            c.pxe_interface);
      }
    }
  }
  return s;
}

core::Status Netboot::restorePXERuntime(bool wasRunning, const std::string& ip, const std::string& root, int port,
                                        const std::string& mode) {
  // The stop comes first to clear away whatever the failed change left behind. If nothing ran
  // before, the service stays stopped.
  pxeSvc->Stop();
  if (!wasRunning) return core::Ok();
  // The old run's real port is passed instead of 0, so it returns on the port it had.
  return pxeSvc->Start(pxe::Config{ip, root, port, mode});
}

core::Status Netboot::savePXEConfig(bool enabled, const std::string& ip, const std::string& root,
                                    const std::string& mode) {
  // Only these four fields are assigned; the other settings in the record pass through as loaded.
  return updateConfig(dataDir_, [&](persistedConfig& c) {
    c.pxe_enabled = enabled;
    c.pxe_interface = ip;
    c.pxe_media_dir = root;
    // Secure is stored as the empty string, which configuredPXEBootMode reads back as "secure".
    c.pxe_boot_mode = configuredPXEBootMode(mode) == pxe::BootModeSecure ? "" : mode;
  });
}

std::expected<PXEStatus, pxeConfigFailure> Netboot::configure(const PXEConfigRequest& req) {
  // The lock also covers the building of the returned status. std::mutex is not recursive, so a
  // caller that already holds pxeMu must use configureLocked.
  std::lock_guard lock(pxeMu);
  return configureLocked(req);
}

std::expected<PXEStatus, pxeConfigFailure> Netboot::configureLocked(const PXEConfigRequest& req) {
  persistedConfig saved = loadConfig(dataDir_);
  std::string defaultIP = pxe::PreferredBindIP(interfaces_());
  resolvedPXESettings want = resolvePXESettings(req.interface, req.media_dir, req.boot_mode, saved, dataDir_, defaultIP);
  // Checked for disabling requests too, since the resolved mode is saved in either case.
  if (want.bootMode != pxe::BootModeSecure && want.bootMode != pxe::BootModeDirect) {
    return std::unexpected(pxeConfigFailure{
        422, fmt::format("unsupported PXE boot mode {} (use secure or direct)", core::Quote(want.bootMode))});
  }

  // Taken before the stop, because the rollback needs the old run's values. A run that has failed
  // reports Running() as false, so it is not brought back later.
  bool wasRunning = pxeSvc->Running();
  std::string runIP = pxeSvc->BindIP(), runRoot = pxeSvc->MediaDir(), runMode = pxeSvc->BootMode();
  int runPort = pxeSvc->HTTPPort();

  if (req.enabled) {
    // Validation happens while the old run is still up, so a refused request does not interrupt
    // it.
    if (auto st = pxe::ValidateConfig(want.bindIP, want.mediaDir, 0, want.bootMode); !st) {
      return std::unexpected(pxeConfigFailure{422, st.error().message()});
    }
    // An unchanged run is left alone and only the settings are written, which matters when the
    // file still says disabled. Clients in the middle of a boot are not cut off.
    if (wasRunning && samePXEConfig(runIP, runRoot, runPort, runMode, want.bindIP, want.mediaDir, 0, want.bootMode)) {
      if (auto st = savePXEConfig(true, want.bindIP, want.mediaDir, want.bootMode); !st) {
        return std::unexpected(pxeConfigFailure{
            500, "PXE is still listening, but saving config failed: " + st.error().message(), st.error()});
      }
      return pxeStatus();
    }
  }

  pxeSvc->Stop();
  // This performs the rollback as well as the wording: calling it stops the runner and restarts
  // the old run if there was one. The text grows only if that restart fails, as in "pxe: first;
  // previous PXE listener could not be restored: pxe: second".
  auto restoreText = [&](std::string text) {
    if (auto back = restorePXERuntime(wasRunning, runIP, runRoot, runPort, runMode); !back) {
      text += "; previous PXE listener could not be restored: " + back.error().message();
    }
    return text;
  };
  if (req.enabled) {
    if (auto st = pxeSvc->Start(pxe::Config{want.bindIP, want.mediaDir, 0, want.bootMode}); !st) {
      return std::unexpected(pxeConfigFailure{422, restoreText(st.error().message())});
    }
    core::log::Printf("PXE network boot enabled on {} (media root: {}, boot mode: {})", want.bindIP, want.mediaDir,
                      want.bootMode);
  } else {
    core::log::Line("PXE network boot disabled");
  }
  // Saving after the start means the file does not record a start that failed. If the save fails,
  // the old run is restored, for disabling as well, so the service again matches the settings
  // still on disk.
  if (auto st = savePXEConfig(req.enabled, want.bindIP, want.mediaDir, want.bootMode); !st) {
    return std::unexpected(
        pxeConfigFailure{500, restoreText("saving PXE config failed: " + st.error().message()), st.error()});
  }
  return pxeStatus();
}

}  // namespace corvane::server
