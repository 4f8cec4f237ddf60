#pragma once
// The network boot service: proxy DHCP and PXE boot server, read-only TFTP, boot
// HTTP with the generated iPXE script, the boot-media sets it serves, its request
// log and the diagnosis of the latest boot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/pxe_records.h"
#include "internal/pxe/clock.h"

namespace corvane::pxe {

// --- Boot-media sets -------------------------------------------------------------

using Architecture = std::string;
inline constexpr std::string_view ArchAMD64 = "amd64";
inline constexpr std::string_view ArchARM64 = "arm64";

// The boot chain of UEFI clients; empty means "secure".
using BootMode = std::string;
inline constexpr std::string_view BootModeSecure = "secure";
inline constexpr std::string_view BootModeDirect = "direct";

// One architecture's boot-media set, inspected afresh at each call.
struct MediaSet {
  pxe::Architecture Architecture;
  std::string Dir;
  std::string Prefix;  // "amd64"/"arm64", empty for the legacy flat layout
  bool LegacyLayout = false;
  bool Ready = false;
  bool SignedChainVerified = false;
  bool BuildManifestVerified = false;
  std::vector<std::string> MissingFiles;
  std::vector<std::string> InvalidFiles;
  std::vector<std::string> ValidationErrors;

  bool RequiresSecureBootCA() const { return !LegacyLayout; }
};

// The amd64 and the arm64 set of the media root, in that order. Never fails.
std::vector<MediaSet> MediaSets(const std::string& root);
// Missing and invalid files of the sets, as prefixed paths.
std::vector<std::string> MissingAssetsFromSets(const std::vector<MediaSet>& sets);
// The structured required-file list of an architecture (empty for others).
std::vector<std::string> RequiredAssetsForArch(std::string_view architecture);
// The legacy flat amd64 list.
std::vector<std::string> RequiredAssets();

// What this build pins: the loaders with a reviewed digest ("amd64/ipxe.efi"), and
// whether every pin a structured set is checked against is set. Without them no
// structured set verifies, and only a legacy flat amd64 set boots.
struct ReviewedPins {
  std::vector<std::string> files;
  bool complete = false;
  // The architectures whose sets can be verified: every loader and the release pinned.
  std::vector<std::string> verifiable;
};
ReviewedPins BuildPins();

// The file's SHA-256 through the process-wide cache.
core::Result<std::string> cachedSHA256(const std::string& path);

// --- Service ---------------------------------------------------------------------

// The settings of one run.
struct Config {
  std::string BindIP;
  std::string MediaDir;
  int HTTPPort = 0;  // 0 means 8969
  pxe::BootMode BootMode;
};

// One usable local IPv4 address.
struct Iface {
  std::string Name;
  std::string IP;
};

std::vector<Iface> Interfaces();
std::string PreferredBindIP(const std::vector<Iface>& ifaces);
std::string DefaultBindIP();
bool IsUsableLocalBindIP(std::string_view text);
core::Status ValidateConfig(std::string_view bindIP, std::string_view mediaDir, int httpPort,
                            std::string_view bootMode);

// The verdict on the newest request-log entry, none for an empty log.
std::optional<protocol::PXEDiagnosis> DiagnoseRecent(const std::vector<protocol::PXERequestLogEntry>& entries,
                                                     const core::Time& now);

inline constexpr int kDefaultHTTPPort = 8969;

class Service {
 public:
  Service();
  // A service whose durations run on `clock` (tests).
  explicit Service(std::shared_ptr<Clock> clock);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  core::Status Start(const Config& cfg);
  void Stop();
  bool Running() const;
  std::string RuntimeError() const;
  std::string BindIP() const;
  std::string MediaDir() const;
  int HTTPPort() const;
  pxe::BootMode BootMode() const;
  std::vector<protocol::PXERequestLogEntry> Recent() const;

  // The service's inner state; the listeners of this component and its tests use it.
  struct State;
  State& state() { return *s_; }

 private:
  std::unique_ptr<State> s_;
};

}  // namespace corvane::pxe
