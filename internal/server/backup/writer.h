#pragma once
// The archive writer: a still picture of the live files taken under their locks,
// the ZIP written from it, read back through the restore validation, and only
// then renamed into place.

#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/server/backup/archive.h"
#include "internal/server/backup/validate.h"

namespace corvane::server {

class CurrentStore;

// What a backup reads and the locks that guard it.
struct BackupSources {
  std::string dataDir;
  std::string version;
  CurrentStore* store = nullptr;
  std::mutex* authMu = nullptr;
  std::mutex* eventsMu = nullptr;
  // The most bytes of the event log a backup carries: its newest whole lines, so
  // that however long the log grows, backups and restores go on working.
  int64_t eventsBytes = kEntryLimit;
};

// One archive creation or restore commit at a time; waited for, never tried.
std::mutex& backupMutex();

struct backupSourceSnapshot {
  std::string stageDir;
  std::vector<backupFilePolicy> policies;
  // What the snapshot left out of a live file the server itself would not read.
  std::vector<std::string> skipped;
  void cleanup();
};

// With archiveRules::integrity the copies keep the live bytes as they are;
// otherwise settings and event lines the server would not read are left out.
core::Result<backupSourceSnapshot> snapshotBackupSources(const BackupSources& src,
                                                         archiveRules rules = archiveRules::backup);
// Copies one row into the snapshot folder; `included` is false for a missing
// optional file. With `newestBytes` above 0, a larger source is copied from the
// first line that begins within its last `newestBytes` bytes; `leftOut` receives
// how many bytes before it stayed behind. With `appendLock`, the source is a file
// that only grows under that lock: it is held while the file is opened, and the
// copy ends at the size seen then, so writers wait only for the open.
core::Status snapshotBackupPolicy(const std::string& stageDir, const backupFilePolicy& row, backupFilePolicy& copy,
                                  bool& included, int64_t newestBytes = 0, int64_t* leftOut = nullptr,
                                  std::mutex* appendLock = nullptr);

// Takes a snapshot and writes the whole ZIP to `fd`; the snapshot is removed on
// every path. `skipped` receives the snapshot's notes.
core::Result<backupManifest> writeBackupArchive(const BackupSources& src, int fd, std::vector<std::string>* skipped,
                                               archiveRules rules = archiveRules::backup);

// Creates, verifies and publishes one archive at `dest`; takes the backup mutex.
core::Result<backupManifest> createBackupArchive(const BackupSources& src, const std::string& dest);
// The same with the backup mutex already held. `rules` are those of the read-back:
// a backup is checked as the server reads its files, a safety copy made before a
// restore only for its integrity, so a live state the server runs on never stops
// the copy.
core::Result<backupManifest> createBackupArchiveLocked(const BackupSources& src, const std::string& dest,
                                                       archiveRules rules = archiveRules::backup);

// "corvane-backup-YYYYMMDD-HHMMSSZ.zip" of the archive's creation time.
std::string backupDownloadName(const core::Time& createdAt);

}  // namespace corvane::server
