#pragma once
// auto-backup-state.json: what the automatic backups last did, and the state the
// server keeps of it.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::server {

struct persistedAutoBackupState {
  std::string destination_id;
  std::optional<core::Time> last_attempt;
  std::optional<core::Time> last_success;
  std::string last_error;
  std::string last_warning;
  std::string last_path;
  int64_t last_size = 0;
};

void ToJSON(core::json::Writer& w, const persistedAutoBackupState& s);

struct AutoBackupStateRead {
  persistedAutoBackupState state;
  std::string warning;  // the log line for an unreadable or invalid file, else empty
};

// Reads <dataDir>/auto-backup-state.json; a missing file is an empty state.
AutoBackupStateRead readAutoBackupState(const std::string& dataDir);

// Removes the folders ".backup-snapshot-*" an interrupted backup left in `dataDir`
// (files and links of that name stay).
core::Status cleanupStaleBackupSnapshots(const std::string& dataDir);

// Removes the work an interrupted restore or download left in `dataDir`, which
// holds secrets: folders ".restore-stage-*" and ".backup-download-*", and upload
// files ".restore-upload-*". Links of those names stay. Returns the removed paths;
// a failure to remove one is returned and ends the sweep.
core::Result<std::vector<std::string>> cleanupStaleRestoreWork(const std::string& dataDir);

// Pre-restore recovery archives kept in "restore-recovery": they hold every secret
// of the server, so old ones do not pile up.
inline constexpr int kRecoveryArchivesKept = 5;
// Deletes all but the newest `keep` recovery archives of `recoveryDir`; returns
// the names removed, and the failures one per line.
core::Result<std::vector<std::string>> pruneRecoveryArchives(const std::string& recoveryDir, int keep);
// The status line that says so.
std::string recoveryArchivesNote(const std::string& dataDir);

}  // namespace corvane::server
