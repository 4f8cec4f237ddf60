#pragma once
// The servicing job: one change of a stored image with DISM (update packages added,
// provisioned apps removed, or both). It checks the image and the DISM, claims the
// image, checks free space, registers a cancellable live operation, stages the
// packages, waits for the server-wide servicing lock, runs the engine, installs the
// result as the next version and records the outcome in the image's history.
//
// The routes that build jobs live with the server's front; what a job needs of the
// server comes in through ServiceJobEnv.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/protocol/protocol.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/library/space.h"
#include "internal/server/servicing/engine.h"
#include "internal/store/store.h"

namespace corvane::server {

struct serviceJob {
  std::string kind;    // "update-apply", "image-service" or "bloatware-remove"
  std::string opName;  // "servicing run" or "bloatware removal"
  std::vector<std::string> Packages;  // pool paths, or the names taken from an upload
  std::string PackagesDir;            // a folder already holding the packages
  std::vector<std::string> RemoveApps;
  bool Cleanup = false;
  bool Compact = false;
  std::string Description;
  std::string By;
};

// The server's servicing state: one DISM mount, app scan or rollback at a time.
struct Servicing {
  std::mutex mu;
};

struct ServiceJobEnv {
  std::function<store::StorePtr()> getStore;
  ImageOpLocks* imageOps = nullptr;
  LiveOps* liveOps = nullptr;
  std::mutex* servicingMu = nullptr;  // one DISM mount, app scan or rollback at a time
  std::string poolDir;                // the update pool's root
  DiskFreeFunc diskFree = server::diskFree;
  std::string tempDir;  // empty: the system's temporary folder
  std::string owner;    // the server's data folder, which marks its work folders
  // The Windows version of a stored image for the DISM check (empty: unknown).
  std::function<std::string(const std::string& imagePath)> imageVersion;
  DismTool* dism = nullptr;  // null: the process-wide one
};

struct ServiceJobResult {
  protocol::ImageInfo image;
  serviceOutcome outcome;
  int status = 200;
  core::Status err;
  bool cancelled = false;  // the row's cancel ended the run; `err` is kCancelledUnchanged
};

ServiceJobResult runServiceJob(const ServiceJobEnv& env, const std::string& id, const serviceJob& job);

inline constexpr std::string_view kCancelledUnchanged = "cancelled - the stored image is unchanged";
// The reply's text of a job that did not change the image: "<what> cancelled - the
// stored image is unchanged" after a cancel, else `failedPrefix` and the error.
std::string serviceJobFailureText(const ServiceJobResult& r, std::string_view what, std::string_view failedPrefix);

core::Status servicingSpacePreflight(const std::string& imagePath, bool shareStore, bool compact,
                                     const DiskFreeFunc& diskFree, const std::string& tempDir);
std::string appFailureSummary(const std::vector<std::string>& removed, const std::vector<std::string>& requested,
                              const std::map<std::string, std::string>& failures);

// Names that go into a DISM argument ("/PackageName:..."): letters, digits and
// ". _ ~ -", 1 to 255 characters.
bool validDismName(std::string_view name);
// The first of `names` that is not a valid DISM name, with the refusal text; empty when all are.
std::string invalidAppNameRequest(const std::vector<std::string>& names);

// The uploaded ZIP's packages, by base name, flat in `folder`. Every entry and the
// whole are capped: an archive that claims or inflates to more than `maxTotal`
// bytes, or an entry above `maxEntry`, is refused and its partial files removed.
struct ExtractLimits {
  int64_t maxEntry = 0;  // 0: no cap
  int64_t maxTotal = 0;  // 0: no cap
  uint64_t keptFree = 0;  // what the drive keeps free beside maxTotal, for the refusal's text
  size_t maxPackages = 0;  // 0: no cap
  // Asked before each piece is written (the free-space reserve of the volume); its
  // error ends the extraction unchanged.
  std::function<core::Status(size_t bytes)> beforeWrite;
};
// The most packages one servicing run takes: each is one DISM run under the
// server-wide servicing lock.
inline constexpr size_t kMaxPackagesPerRun = 500;
core::Result<std::vector<std::string>> extractPackages(const std::string& zipPath, const std::string& folder,
                                                       const ExtractLimits& limits = {});

// Pool paths staged into `packagesDir` as hard links (or copies): "a/b/c.msu" as
// "a__b__c.msu". Repeated paths are staged once; a staged name is never opened for
// writing when it exists already, so the pool's own file can never be truncated
// through a link. Returns staged name -> pool path.
core::Result<std::map<std::string, std::string>> stagePoolPackages(const std::string& poolDir,
                                                                   const std::vector<std::string>& paths,
                                                                   const std::string& packagesDir);

}  // namespace corvane::server
