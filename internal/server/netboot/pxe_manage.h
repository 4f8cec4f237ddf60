#pragma once
// The server's side of network boot: the one PXE service of the process behind
// `pxeRunner`, its start at server start, the status and the change of settings.
// Failures never stop the server; they become log lines, error texts and replies.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/pxe_records.h"
#include "internal/pxe/pxe.h"

namespace corvane::server {

struct persistedConfig;

// The server's view of the network boot service.
class pxeRunner {
 public:
  virtual ~pxeRunner() = default;
  virtual std::string BindIP() const = 0;
  virtual pxe::BootMode BootMode() const = 0;
  virtual int HTTPPort() const = 0;
  virtual std::string MediaDir() const = 0;
  virtual std::vector<protocol::PXERequestLogEntry> Recent() const = 0;
  virtual bool Running() const = 0;
  virtual std::string RuntimeError() const = 0;
  virtual core::Status Start(const pxe::Config& cfg) = 0;
  virtual void Stop() = 0;
};

// An idle pxe::Service behind the interface.
std::unique_ptr<pxeRunner> newPXEService();

struct PXEInterface {
  std::string name;
  std::string ip;
};

struct PXEMediaSetStatus {
  std::string architecture;
  std::string directory;
  bool ready = false;
  std::string effective_boot_mode;
  std::string boot_file;
  bool legacy_layout = false;
  bool signed_chain_verified = false;
  bool build_manifest_verified = false;
  bool requires_microsoft_third_party_uefi_ca_2011 = false;
  std::vector<std::string> missing_files;
  std::vector<std::string> invalid_files;
  std::vector<std::string> validation_errors;
};

// A UEFI boot mode as this build can serve it: whether it can, whether it is the one
// to pick, and why, in the administrator's words.
struct PXEBootModeOffer {
  std::string mode;  // "secure" or "direct"
  bool available = false;
  bool recommended = false;
  std::string why;
};

struct PXEStatus {
  bool enabled = false;
  bool listening = false;
  std::string error;
  std::string interface;
  std::vector<PXEInterface> interfaces;
  std::string boot_mode;
  std::string effective_boot_mode;
  std::string boot_mode_warning;
  std::string media_dir;
  bool media_ready = false;
  std::vector<std::string> missing_files;
  std::vector<PXEMediaSetStatus> media_sets;
  // What this build pins (pxe::BuildPins), and the files of the legacy flat set,
  // the one set that boots without pins.
  std::vector<std::string> pinned_files;
  bool pins_complete = false;
  // Both modes, with what this build can serve of each.
  std::vector<PXEBootModeOffer> boot_modes;
  std::vector<std::string> flat_set_files;
  std::string secure_boot_requirement;
  int http_port = 0;
  std::string health_url;
  std::optional<protocol::PXEDiagnosis> diagnosis;
  std::vector<protocol::PXERequestLogEntry> recent;
};

void ToJSON(core::json::Writer& w, const PXEInterface& i);
void ToJSON(core::json::Writer& w, const PXEMediaSetStatus& s);
void ToJSON(core::json::Writer& w, const PXEBootModeOffer& o);
void ToJSON(core::json::Writer& w, const PXEStatus& s);

struct PXEConfigRequest {
  bool enabled = false;
  std::string interface;
  std::string media_dir;
  std::string boot_mode;
};

// A refused change of settings: the reply's status and text.
struct pxeConfigFailure {
  int status = 500;
  std::string text;
};

// The trimmed mode, "secure" when empty; letter case is kept.
std::string configuredPXEBootMode(std::string_view mode);

struct resolvedPXESettings {
  std::string bindIP;
  std::string mediaDir;
  std::string bootMode;
};

// Each value from the request, else the saved settings, else the default. A media
// root that is not absolute is taken inside the data directory.
resolvedPXESettings resolvePXESettings(std::string_view reqInterface, std::string_view reqMediaDir,
                                       std::string_view reqBootMode, const persistedConfig& saved,
                                       const std::string& dataDir, const std::string& defaultBindIP);

bool samePXEConfig(std::string_view runIP, std::string_view runRoot, int runPort, std::string_view runMode,
                   std::string_view newIP, std::string_view newRoot, int newPort, std::string_view newMode);

// The saved address when it is one of `ifaces`, else the preferred one (may be empty).
std::string installerBindIP(std::string_view saved, const std::vector<pxe::Iface>& ifaces);

// The data directory's network boot: the service, its lock and the settings.
class Netboot {
 public:
  using InterfacesFn = std::function<std::vector<pxe::Iface>()>;
  using ClockFn = std::function<core::Time()>;

  // `dataDir` is made absolute here, so that nothing saved depends on the working
  // directory of the process.
  explicit Netboot(const std::string& dataDir, std::unique_ptr<pxeRunner> svc = newPXEService(),
                   InterfacesFn interfaces = pxe::Interfaces, ClockFn now = core::Time::Now);

  // Starts the service from the saved settings when they enable it; only logs.
  void startPXEIfConfigured();
  PXEStatus pxeStatus();
  // POST /api/v1/pxe after its body was read; the Locked form expects pxeMu held
  // (the route keeps it until its reply is written).
  std::expected<PXEStatus, pxeConfigFailure> configure(const PXEConfigRequest& req);
  std::expected<PXEStatus, pxeConfigFailure> configureLocked(const PXEConfigRequest& req);

  pxeRunner& service() { return *pxeSvc; }
  const std::string& dataDir() const { return dataDir_; }

  // Serialises changes of settings (POST), around the service's stop and restart.
  std::mutex pxeMu;
  std::unique_ptr<pxeRunner> pxeSvc;

 private:
  std::string savedMediaRoot(const persistedConfig& c) const;
  bool usableLocal(std::string_view ip, const std::vector<pxe::Iface>& ifaces) const;
  core::Status restorePXERuntime(bool wasRunning, const std::string& ip, const std::string& root, int port,
                                 const std::string& mode);
  core::Status savePXEConfig(bool enabled, const std::string& ip, const std::string& root, const std::string& mode);

  std::string dataDir_;
  InterfacesFn interfaces_;
  ClockFn now_;
};

}  // namespace corvane::server
