#pragma once
// The servicing work folders in the system's temporary folder (uploads, service
// runs, app scans). Each carries the data folder of the server that made it and a
// lock held while it is in use, so that a server's start-up sweep removes what an
// earlier process of its own left after a crash, and never another server's.

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/file.h"
#include "internal/server/servicing/dism.h"

namespace corvane::server {

// The name prefixes of the folders the sweep looks at.
inline constexpr std::string_view kServiceWorkPrefix = "corvane-service-";
inline constexpr std::string_view kUploadWorkPrefix = "corvane-upload-";
inline constexpr std::string_view kAppScanWorkPrefix = "corvane-bloatscan-";
// The marker inside a work folder: the owner's data folder, locked while in use.
inline constexpr std::string_view kWorkOwnerFile = ".corvane-owner";

// A work folder, removed with everything in it when the object goes.
class workDir {
 public:
  // A new folder `prefix` + random text in `tempRoot`, marked for `owner` (the
  // server's data folder, made absolute).
  static core::Result<workDir> make(const std::string& tempRoot, std::string_view prefix, const std::string& owner);
  workDir() = default;
  workDir(workDir&& o) noexcept;
  workDir& operator=(workDir&& o) noexcept;
  workDir(const workDir&) = delete;
  workDir& operator=(const workDir&) = delete;
  ~workDir();
  const std::string& path() const { return path_; }

 private:
  void release();
  std::string path_;
  platform::OutputFile lock_;  // the owner marker, locked while the folder is in use
};

// The system's temporary folder, where the work folders go, as UTF-8 text; "/tmp"
// when the system does not tell it.
std::string systemTempDir();

// The owner text of a data folder: its absolute, cleaned path.
std::string workOwner(const std::string& dataDir);

struct workSweep {
  std::vector<std::string> removed;  // folders
  int mounts = 0;                    // DISM mounts found among them
};
// Removes the work folders of `owner` in `tempRoot` that no process holds. A
// folder with a mount left in it is unmounted with /Discard first; when any was,
// DISM is asked to clean up its stale mount points.
workSweep sweepWorkDirs(const std::string& tempRoot, const std::string& owner, DismTool& dism);

}  // namespace corvane::server
