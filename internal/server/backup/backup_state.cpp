/*
 * Keeps the record of automatic backups readable across restarts and clears what interrupted work
 * left on disk. Reading the record does not fail: it yields a usable state plus an optional
 * warning. The cleanup functions share one pattern: list a folder in name order, select entries by
 * name, check the type without following links, then remove. They differ in how they treat errors,
 * which callers must know.
 */
#include "internal/server/backup/backup_state.h"

#include <algorithm>
#include <vector>

#include <boost/json/object.hpp>
#include <re2/re2.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"

namespace corvane::server {

namespace json = core::json;

// The keys must stay equal to those parseState reads. Both times are written on every save, while
// the other fields are left out when empty or zero.
void ToJSON(json::Writer& w, const persistedAutoBackupState& s) {
  w.beginObject();
  w.fieldOmit("destination_id", s.destination_id);
  // Never set: the zero time, read back as never.
  w.field("last_attempt", s.last_attempt.value_or(core::Time()));
  w.field("last_success", s.last_success.value_or(core::Time()));
  w.fieldOmit("last_error", s.last_error);
  w.fieldOmit("last_warning", s.last_warning);
  w.fieldOmit("last_path", s.last_path);
  w.fieldOmit("last_size", s.last_size);
  w.endObject();
}

namespace {
// Strict reading: the file is one object whose known keys have their own types.
core::Result<persistedAutoBackupState> parseState(const std::string& text) {
  // Text after the first value is an error, so a file holding two objects is refused as a whole.
  ASSIGN_OR_RETURN(auto v, json::Parse(text, {.rejectTrailing = true}));
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot unmarshal {} into the backup state", json::KindName(v)));
  const auto& o = v.get_object();
  persistedAutoBackupState s;
  TRY(json::ReadString(o, "destination_id", s.destination_id));
  TRY(json::ReadTime(o, "last_attempt", s.last_attempt));
  TRY(json::ReadTime(o, "last_success", s.last_success));
  TRY(json::ReadString(o, "last_error", s.last_error));
  TRY(json::ReadString(o, "last_warning", s.last_warning));
  TRY(json::ReadString(o, "last_path", s.last_path));
  TRY(json::ReadInt64(o, "last_size", s.last_size));
  // Undoes the zero time that ToJSON writes for never. Left in place, it would pass for a real
  // attempt or success.
  if (s.last_attempt && s.last_attempt->isZero()) s.last_attempt.reset();
  if (s.last_success && s.last_success->isZero()) s.last_success.reset();
  return s;
}
}  // namespace

// A missing file is the normal first start and gives the default state without a warning. Other
// read errors and bad content also give the default state, but with a warning.
AutoBackupStateRead readAutoBackupState(const std::string& dataDir) {
  AutoBackupStateRead out;
  auto text = core::ReadFile(core::JoinPath(dataDir, "auto-backup-state.json"));
  if (!text) {
    if (!text.error().isNotExist()) {
      out.warning = "automatic backup state could not be read: " + text.error().message();
    }
    return out;
  }
  auto st = parseState(*text);
  if (!st) {
    out.warning = "automatic backup state is invalid and will be replaced after the next run: " + st.error().message();
    return out;
  }
  // Assigned only after the whole text parsed, so a file that breaks off at a later key leaves no
  // half-filled state.
  out.state = std::move(*st);
  return out;
}

namespace {
// The names in the folder, in name order.
core::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, platform::ListDir(dir));
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace

// Stops at the first failure, so snapshots later in name order stay until the next call.
core::Status cleanupStaleBackupSnapshots(const std::string& dataDir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, sortedNames(dataDir));
  for (const auto& name : names) {
    if (!core::IsTempName(name, core::temps::kBackupSnapshot)) continue;
    std::string full = core::JoinPath(dataDir, name);
    auto st = platform::LinkStatPath(full);
    if (!st) {
      // The entry vanished between the listing and this check, which is the wanted result anyway.
      if (st.error().isNotExist()) continue;
      const auto& e = st.error();
      return core::Fail(core::Wrapf(e, "inspect stale backup snapshot {}: {}", full, e.message()));
    }
    if (!st->isDir()) continue;  // files and links of that name stay
    if (auto r = core::RemoveAll(full); !r) {
      return core::Fail(core::Wrapf(r.error(), "remove stale backup snapshot {}: {}", full, r.error().message()));
    }
  }
  return core::Ok();
}

core::Result<std::vector<std::string>> cleanupStaleRestoreWork(const std::string& dataDir) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, sortedNames(dataDir));
  std::vector<std::string> removed;
  for (const auto& name : names) {
    bool folderKind =
        core::IsTempName(name, core::temps::kRestoreStage) || core::IsTempName(name, core::temps::kBackupDownload);
    bool uploadKind = core::IsTempName(name, core::temps::kRestoreUpload);
    if (!folderKind && !uploadKind) continue;
    std::string full = core::JoinPath(dataDir, name);
    auto st = platform::LinkStatPath(full);
    // Unlike in the snapshot cleanup, a failed check here skips the entry and is not an error.
    if (!st) continue;
    // The type has to fit the kind of name: a folder for stage and download, a regular file for
    // upload. A folder with an upload name stays.
    if (folderKind ? !st->isDir() : !st->isRegular()) continue;
    if (auto r = core::RemoveAll(full); !r) {
      return core::Fail(core::Wrapf(r.error(), "remove interrupted restore work {}: {}", full, r.error().message()));
    }
    removed.push_back(full);
  }
  return removed;
}

// Returns bare names, where cleanupStaleRestoreWork returns full paths. A keep of 0 removes every
// matching archive.
core::Result<std::vector<std::string>> pruneRecoveryArchives(const std::string& recoveryDir, int keep) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, sortedNames(recoveryDir));
  // The stamp has a fixed width, so name order is time order.
  RE2 re(R"(^corvane-pre-restore-[0-9]{8}-[0-9]{6}Z-[^/]+\.zip$)");
  std::vector<std::string> archives;
  for (const auto& name : names) {
    if (!RE2::FullMatch(name, re)) continue;
    auto st = platform::LinkStatPath(core::JoinPath(recoveryDir, name));
    // Entries that are not regular files are left alone and don't use up one of the kept places.
    if (!st || !st->isRegular()) continue;
    archives.push_back(name);
  }
  std::vector<std::string> removed;
  std::string errs;
  // Adding keep to i avoids size minus keep, which would wrap around with fewer archives than
  // keep. With 5 archives and keep 3, indexes 0 and 1 go; with 2 archives the loop never starts.
  for (size_t i = 0; i + static_cast<size_t>(keep) < archives.size(); ++i) {
    std::string full = core::JoinPath(recoveryDir, archives[i]);
    if (auto r = platform::RemoveFile(full); !r) {
      // One failure doesn't stop the rest. The messages are joined by line breaks, and the call
      // then fails even though other archives were removed.
      errs += (errs.empty() ? "" : "\n") + r.error().message();
    } else {
      removed.push_back(archives[i]);
    }
  }
  if (!errs.empty()) return core::Fail(core::Error(errs));
  return removed;
}

// The number in the text comes from the constant, so changing the limit changes the note too.
std::string recoveryArchivesNote(const std::string& dataDir) {
  return fmt::format(
      "Each restore first saves the current state to a recovery archive in {}; the newest {} are kept and older ones "
      "are deleted.",
      core::JoinPath(dataDir, "restore-recovery"), kRecoveryArchivesKept);
}

}  // namespace corvane::server
