#pragma once
// Validation of a restore archive: every entry checked and extracted into a private
// staging folder, the manifest matched, each staged file checked as the server
// would load it. Used by the restore and by the archive writer's read-back.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "internal/core/error.h"
#include "internal/platform/scratch_file.h"
#include "internal/server/backup/archive.h"

namespace corvane::server {

// A fault of the archive itself (answered 400 "invalid backup: " + text, or the
// text alone when it is whole).
struct invalidBackupError {
  std::string text;
  bool whole = false;  // says itself what the file is and what to do
};

template <class... Args>
core::Error invalidBackup(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return core::Error(msg).WithPayload(invalidBackupError{msg});
}
// A file that is no backup of this system at all: said in plain words, with what to choose instead.
core::Error notABackup();
// The archive's own fault of `e` or of an error it wraps, or nullptr.
inline const invalidBackupError* asInvalidBackup(const core::Error& e) { return e.as<invalidBackupError>(); }

struct stagedBackupFile {
  std::string archivePath;
  std::string stagePath;
  int64_t size = 0;
  std::string sha256;
};

struct preparedRestore {
  std::string stageDir;
  std::map<std::string, stagedBackupFile> files;
  backupManifest manifest;
  bool legacy = false;
  std::vector<std::string> warnings;

  bool has(const std::string& p) const { return files.count(p) != 0; }
  void cleanup();
};

// The entry name unchanged when it is a canonical relative slash path.
core::Result<std::string> cleanArchivePath(const std::string& name);

// Which checks an archive goes through.
enum class archiveRules {
  // An uploaded archive: every rule, and the staged files must load as the next
  // start loads them.
  restore,
  // A backup the server has just written: what the server reads, read as leniently
  // as the server reads it (unknown keys, profile fields that no longer decrypt).
  backup,
  // A safety copy of the live files as they are: entries, sizes and digests only.
  integrity,
};

core::Result<preparedRestore> prepareRestoreArchive(const std::string& zipPath, const std::string& parentDir,
                                                    archiveRules rules = archiveRules::restore);
// The same for an archive kept in a scratch file (one with no name, say).
core::Result<preparedRestore> prepareRestoreArchive(const platform::ScratchFile& zip, const std::string& parentDir,
                                                    archiveRules rules = archiveRules::restore);

// Field shapes of the records the staged files hold, for strict decoding: every
// key known at every level, each value of its type (null allowed).
struct jsonShape;
const jsonShape& configShape();
const jsonShape& authShape();
const jsonShape& imageListShape();
const jsonShape& driverListShape();
const jsonShape& profileListShape();
const jsonShape& stringListShape();
const jsonShape& manifestShape();

// Reads exactly one JSON value from the file through a 4 KiB buffer and checks it
// against `shape`. The parsed value may take a fixed multiple of the file's size
// in memory (core::json::FileMemoryBudgetFor, which any file the server writes
// fits); a read that would take more is stopped (core::json::ErrTooComplex)
// before it takes the machine's memory.
// `allowUnknown` accepts keys outside the shape, as the server's own readers do.
core::Result<boost::json::value> decodeJSONFileStrict(const std::string& path, const jsonShape& shape,
                                                      bool allowUnknown = false);
// Checks a file of events, one value after another; "event <n>: <reason>".
core::Status validateEventsFile(const std::string& path);
core::Status validateAuthFileText(const std::string& path, bool allowUnknown = false);
// Every ID 12 lowercase hexadecimal characters and none twice. `trim` compares the
// IDs without surrounding white space; where the ID names a file the store takes
// it as it stands, and so must this check.
core::Status uniqueNonemptyIDs(const std::string& label, const boost::json::value& list, bool trim = true);
// Whether the PEM certificate chain and private key load and belong together.
core::Status checkKeyPair(const std::string& certPath, const std::string& keyPath);

}  // namespace corvane::server
