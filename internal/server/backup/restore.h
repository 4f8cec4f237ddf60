#pragma once
// The restore transaction: a validated archive committed over the live metadata
// files as one unit (sibling copies first, then old files moved aside and new ones
// renamed in, everything undone on a failure), after a recovery archive of the
// state it replaces.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/server/backup/validate.h"
#include "internal/server/backup/writer.h"

namespace corvane::server {

inline const core::ErrorValue errRestoreAlreadyCompleted{
    "restore already completed; restart Corvane before restoring again"};

// Other work held the restore gate through the restore's patience.
inline const core::ErrorValue errRestoreGateBusy{
    "restore not started: other work (an upload, a download, a servicing run, or a scheduled backup or update run) "
    "is still running; nothing was changed, try again when it has finished"};

inline constexpr int64_t kRestoreUploadLimit = 536870912;

// The file operations of a commit; tests replace single calls to make them fail.
class restoreFileOps {
 public:
  virtual ~restoreFileOps() = default;
  virtual core::Status mkdirAll(const std::string& path, unsigned mode);
  // lstat: false when the path does not exist; `regular` tells a regular file.
  virtual core::Result<bool> inspect(const std::string& path, bool& regular);
  virtual core::Result<std::string> copyToSiblingTemp(const std::string& src, const std::string& dest, unsigned mode);
  virtual core::Result<std::string> reserveSiblingName(const std::string& path, const std::string& pattern);
  // Replaces a file at `to`, as the undo of a crashed commit needs.
  virtual core::Status rename(const std::string& from, const std::string& to);
  // A missing file is not an error.
  virtual core::Status remove(const std::string& path);
};
restoreFileOps& defaultRestoreFileOps();

struct restoreCommitItem {
  std::string archivePath;
  std::string destination;
  std::string prepared;
  std::string rollback;
  bool hadOld = false;
  bool installed = false;
  bool deleteOnly = false;
};

struct restoreRollbackIncompleteError {
  core::Error commitErr;
  core::Error rollbackErr;
};

struct restoreResult {
  int64_t restored = 0;
  std::string recovery_backup;
  bool restart_required = true;
  bool legacy = false;
  std::vector<std::string> warnings;
  std::string message;
};
void ToJSON(core::json::Writer& w, const restoreResult& r);

// What a restore works on.
struct RestoreTarget {
  BackupSources sources;
  std::function<bool()> requiresRestart;
  std::function<void()> markRequiresRestart;
  restoreFileOps* ops = nullptr;  // default: defaultRestoreFileOps()
  // The restore gate, taken for writing once the archive has been validated.
  // Null: the caller holds it.
  core::WriterPreferringMutex* gate = nullptr;
  // How long the restore waits for the gate before it gives up (errRestoreGateBusy).
  std::chrono::milliseconds gatePatience = std::chrono::seconds(10);
};

// How much of the patience, at its end, a restore waits as a writer.
inline constexpr std::chrono::milliseconds kRestoreGateQueue{500};

// Takes `gate` for writing within `patience`, else gives back a lock that owns
// nothing. Until the last kRestoreGateQueue of it, it only tries, so new requests
// still get in while a long one holds the gate; then it waits as a writer that new
// requests queue behind, so a stream of short requests cannot starve it.
std::unique_lock<core::WriterPreferringMutex> takeRestoreGate(core::WriterPreferringMutex& gate,
                                                              std::chrono::milliseconds patience);

// Validates the archive, then, holding the restore gate for writing, makes the
// recovery archive and commits.
core::Result<restoreResult> restoreBackupArchive(const RestoreTarget& t, const std::string& uploadPath);
// The same for an upload kept in a scratch file.
core::Result<restoreResult> restoreBackupArchive(const RestoreTarget& t, const platform::ScratchFile& upload);

// What a check of an uploaded archive found: it would restore, and nothing was changed.
struct restoreCheck {
  int64_t files = 0;
  std::string server_version;
  core::Time created_at;
  bool legacy = false;
  std::vector<std::string> warnings;
  std::string message;
};
void ToJSON(core::json::Writer& w, const restoreCheck& c);
// Every check of the restore up to its commit, without the commit: the archive is
// validated, staged and thrown away again.
core::Result<restoreCheck> checkBackupArchive(const RestoreTarget& t, const platform::ScratchFile& upload);

// Parts of the transaction, for tests.
core::Status validateLegacyDependenciesAtDestination(const RestoreTarget& t, preparedRestore& pr);
core::Result<std::string> createPreRestoreRecoveryLocked(const RestoreTarget& t);
struct commitOutcome {
  int64_t items = 0;
  std::vector<std::string> warnings;
};
core::Result<commitOutcome> commitPreparedRestore(const RestoreTarget& t, preparedRestore& pr);
core::Result<std::vector<std::string>> pinPreparedStorePath(preparedRestore& pr, const std::string& storeRoot);
core::Status rollbackRestoreItems(restoreFileOps& ops, std::vector<restoreCommitItem>& items);

}  // namespace corvane::server
