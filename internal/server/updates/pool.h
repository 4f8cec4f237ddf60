#pragma once
// The update pool: a folder tree of Windows update packages (.msu, .cab), with set
// folders "catalog/<set>" and "wsus/<set>" described by a manifest each, and loose
// files anywhere else. For one stored image it works out which pool updates are
// available, installed, superseded or for another Windows, from the pool, the set
// manifests and the image's servicing history, afresh at each call.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/protocol.h"
#include "internal/server/library/intake_checks.h"
#include "internal/store/store.h"

namespace corvane::server {

class DismTool;

inline constexpr std::string_view kPoolManifestName = "corvane-updates.json";

struct poolUpdate {
  std::string kind;  // "os", "dotnet" or empty
  std::string title;
  std::string kb;
  std::string month;
  std::string build;
  core::Time date;
  std::vector<std::string> files;
  std::string source;
};
void ToJSON(core::json::Writer& w, const poolUpdate& u);

struct poolManifest {
  std::string set;
  std::vector<poolUpdate> updates;
};

struct buildFacts {
  int64_t build = 0;
  int64_t ubr = 0;
  bool ok = false;
};

struct poolGroup {
  poolUpdate update;
  std::string Dir;     // folder part of the pool path that created it
  std::string SetDir;  // set name, empty outside set folders
  std::vector<std::string> Files;  // present pool paths not yet settled for the image
  bool AnyPresent = false;
  bool Described = false;
  std::string Arch;
  std::string Family;
  buildFacts facts() const;
};

struct imageTarget {
  std::string Arch;  // "x64", "x86", "arm64" or empty
  int64_t Build = 0;
  int64_t UBR = 0;
  bool Client = false;
  wimInfo Info;
  std::string family() const;       // "windows10.0", "windows11.0", "windows6.1", "windows8.1", ... or empty
  std::string buildString() const;  // "22631.3737", empty when Build is 0
};

struct historyState {
  std::set<std::string> settled;
  std::set<std::string> applied;
};

struct PendingUpdate {
  std::vector<std::string> files;
  std::string title;
  std::string kb;
  std::string kind;
  std::string build;
  std::string status;  // "available", "installed", "superseded" or "other"
  bool recommended = false;
  std::string note;
};
void ToJSON(core::json::Writer& w, const PendingUpdate& u);

struct updateTitle {
  std::string month;
  std::string kb;
  int64_t build = 0;
  int64_t ubr = 0;
};

// The pool root: `auto_update_source_dir` of the settings, else "updates" in the data folder.
std::string updatePoolDir(const std::string& dataDir);
// updatePoolDir for work that writes into the pool or reports on it: the server's
// own default folder is made when it is missing. A folder the administrator named
// is never made here (a missing one may be a drive that is not attached).
std::string ensurePoolDir(const std::string& dataDir);

// What interrupted writes left in the pool at `root`: the temporary manifests and
// packages of its set folders, and the downloads of the feeds whose file names
// are `feedFiles` in the root itself. Nothing else there is touched, and nothing
// may be writing the pool meanwhile. Returns the removed paths.
std::vector<std::string> sweepPoolTemps(const std::string& root, const std::vector<std::string>& feedFiles);

// Sorted pool paths of every package file below `root`.
// `skipped`, when given, gets one "<folder>: <error>" for each folder the walk could
// not read (logged either way).
core::Result<std::vector<std::string>> listPackages(const std::string& root,
                                                    std::vector<std::string>* skipped = nullptr);
core::Status copyFile(const std::string& source, const std::string& destination);

poolManifest readPoolManifest(const std::string& setFolder);
core::Status recordPoolUpdates(const std::string& setFolder, const std::string& setLabel,
                               const std::vector<poolUpdate>& updates);

updateTitle parseUpdateTitle(std::string_view title);
std::string updateKindFromTitle(std::string_view title);
buildFacts parseBuild(std::string_view text);
int64_t kbNumber(std::string_view kb);
bool newerUpdate(const poolUpdate& a, const poolUpdate& b);
std::string archMarker(std::string_view architecture);

// What is known of image 1 of a WIM; with `fallback`, DISM is asked when the WIM's
// own metadata cannot be read (`dism` null: the process-wide one).
core::Result<imageTarget> readImageTarget(const std::string& wimPath, bool fallback, DismTool* dism = nullptr);

historyState settledState(const std::vector<protocol::ServiceRecord>& history);
std::vector<poolGroup> indexPool(const std::string& root, const std::vector<std::string>& paths,
                                 const std::set<std::string>& settled);
int64_t effectiveUBR(const std::vector<protocol::ServiceRecord>& history, const std::vector<poolGroup>& groups,
                     const imageTarget& target);

struct poolClassification {
  std::vector<PendingUpdate> updates;
  std::vector<std::string> pending;
  imageTarget target;  // as read, with the image's own revision
};
poolClassification classifyPool(const std::string& imageSetName, const std::vector<protocol::ServiceRecord>& history,
                                const std::string& root, const imageTarget& target,
                                const std::vector<std::string>& paths);

struct groupClass {
  std::string status;
  bool recommended = false;
  std::string note;
};
// Latest updates per set name and kind ("<set>|<kind>").
using latestTable = std::vector<std::pair<std::string, poolUpdate>>;
groupClass classifyGroup(const poolGroup& g, const std::string& imageSetName, const latestTable& latest,
                         const imageTarget& target);

std::string setLabel(std::string_view setName);
std::string imageUpdateSetDir(const imageTarget& target);

poolClassification classifyImagePool(const std::string& wimPath, const std::string& root,
                                     const protocol::ImageInfo& image);

// 200 and no error when every path may be applied to the image; otherwise the
// status (400, 404, 500) and the error.
std::pair<int, core::Status> validatePoolRequest(store::Store& st, const std::string& root, const std::string& imageID,
                                                 const std::vector<std::string>& paths);

}  // namespace corvane::server
