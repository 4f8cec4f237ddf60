#pragma once
// The servicing engine: changes one stored WIM offline with DISM and produces the
// serviced file. It works on a copy: mounts index 1, removes provisioned apps, adds
// update packages (a run's Windows cumulative updates as one step), cleans up
// replaced components, commits or discards, optionally exports again to shrink the
// result, hashes it and hands it to a commit callback that installs it. It knows
// nothing of HTTP, live operations, locks or the catalog.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/server/servicing/dism.h"
#include "internal/server/servicing/filecopy.h"

namespace corvane::server {

struct serviceOutcome {
  std::vector<std::string> Applied;
  std::map<std::string, std::string> Skipped;
  std::vector<std::string> Removed;
  std::map<std::string, std::string> AppFailed;
  bool Changed = false;
  std::vector<std::string> Notes;
  int64_t SizeBefore = 0;
  int64_t SizeAfter = 0;
  std::string SHA256;
};

// Detail text and percentage; called from the engine's thread and from the thread
// that reads DISM's output, never at once for one DISM run.
using ServiceProgress = std::function<void(std::string_view detail, double percent)>;
using CommitFunc = std::function<core::Status(const std::string& servicedFile)>;

struct ServiceRequest {
  std::string imagePath;    // the stored WIM
  std::string workDir;      // private to the job; the mount folder is its "mount"
  bool shareStore = false;  // the image lies on a network store
  CommitFunc commit;
  ServiceProgress progress;  // may be empty
  std::string packagesDir;   // .msu/.cab files to add; empty: none
  std::map<std::string, std::string> nameMap;  // staged file name -> reported name
  std::vector<std::string> removeApps;         // full package names or families
  bool cleanup = false;
  bool compact = false;
  DismTool* dism = nullptr;  // null: the process-wide one
};

struct ServiceResult {
  serviceOutcome outcome;  // filled as far as the run came, also on error
  core::Status status;
};

ServiceResult serviceImage(const core::Context& ctx, const ServiceRequest& req);

// The provisioned apps of image 1 of a WIM, read through a read-only mount that is
// always discarded again. `progress` (may be empty) sees a stage text and DISM's
// percentage of that stage.
struct ProvisionedAppxPackage;
using ScanProgress = std::function<void(std::string_view stage, double percent)>;
core::Result<std::vector<ProvisionedAppxPackage>> wimProvisionedAppxPackages(const core::Context& ctx,
                                                                             const std::string& wimPath,
                                                                             const std::string& mountDir,
                                                                             const ScanProgress& progress,
                                                                             DismTool* dism = nullptr);

// --- steps, exposed for tests ---------------------------------------------------

bool needsAppLookup(const std::vector<std::string>& names);
// The full package names to remove, each once; families are looked up in `packages`.
struct ProvisionedAppxPackage;
std::vector<std::string> resolveApps(const std::vector<std::string>& names,
                                     const std::vector<ProvisionedAppxPackage>& packages,
                                     std::map<std::string, std::string>& failed);

struct PackageGroups {
  std::vector<std::string> group;    // Windows cumulative updates, applied as one step
  std::vector<std::string> singles;
};
PackageGroups groupPackagesForApply(const std::vector<std::string>& names);
std::string cumulativeTarget(const std::vector<std::string>& group);

std::map<std::string, std::string> parsePackageStates(std::string_view output);
bool isNotApplicable(std::string_view output, const DismRun& run);

// key (reason); key (reason) ... in byte order of the keys.
std::string failureList(const std::map<std::string, std::string>& m);

}  // namespace corvane::server
