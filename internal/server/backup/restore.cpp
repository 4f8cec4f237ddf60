/*
 * Replaces the live metadata files with those of a staged backup, as one unit that is either
 * committed or undone. restoreFrom drives it: the archive is staged first, then the restore gate,
 * backupMutex and settingsLock are taken in that order, a recovery archive is made, and
 * commitPreparedRestore swaps the files. The swap runs from a journal written before the first
 * rename, and its phase tells whether the work goes forward or back. Each restoreCommitItem
 * records how far its file got, which is what rollbackRestoreItems reads to undo it.
 * checkBackupArchive shares the staging and the legacy checks but stops before the live files.
 */
#include "internal/server/backup/restore.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/json/value.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/path_compare.h"
#include "internal/server/backup/backup_state.h"
#include "internal/server/backup/restore_journal.h"
#include "internal/server/library/current_store.h"
#include "internal/server/settings/config.h"
#include "internal/store/store.h"

namespace corvane::server {

using core::Errorf;
using core::Fail;
using core::Wrapf;

// --- File operations -----------------------------------------------------------------------

core::Status restoreFileOps::mkdirAll(const std::string& path, unsigned mode) { return core::MkdirAll(path, mode); }

// There are three answers: an error, false for a missing path, and true with `regular` set.
// `regular` is left as it was when the path is missing. A symbolic link is looked at itself, not
// followed, so it exists but is not regular.
core::Result<bool> restoreFileOps::inspect(const std::string& path, bool& regular) {
  auto st = platform::LinkStatPath(path);
  if (!st) {
    if (st.error().isNotExist()) return false;
    return Fail(st.error());
  }
  regular = st->isRegular();
  return true;
}

namespace {
// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".", so the result can always be joined or
// opened as a folder.
std::string dirOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "." : (i == 0 ? "/" : p.substr(0, i));
}
std::string baseOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}
}  // namespace

// The copy is made in the destination's own folder so that the later rename stays within one file
// system. For "/d/auth.json" the temporary name starts with ".auth.json.restore-". The caller owns
// the returned file and must rename or remove it.
core::Result<std::string> restoreFileOps::copyToSiblingTemp(const std::string& src, const std::string& dest,
                                                            unsigned mode) {
  ASSIGN_OR_RETURN(platform::InputFile in, platform::InputFile::Open(src));
  ASSIGN_OR_RETURN(core::TempFile tf, core::CreateTemp(dirOf(dest), "." + baseOf(dest) + ".restore-"));
  bool ok = false;
  // Until `ok` is set, each early return closes the descriptor and removes the partial copy.
  core::ScopeGuard cleanup([&] {
    if (tf.fd >= 0) (void)platform::CloseFile(tf.fd, tf.path);
    if (!ok) (void)platform::RemoveFile(tf.path);
  });
  TRY(platform::SetFileMode(tf.fd, mode, tf.path));
  FileReader rd(in);
  // The copy stops with an error past kEntryLimit, so an oversized staged file cannot fill the
  // destination's disk.
  TRY(copyBounded([&](std::string_view b) { return core::WriteAll(tf.fd, b, tf.path); }, rd, kEntryLimit));
  // The content must be on disk before the file is renamed into place, or a crash could leave the
  // final name with missing data.
  TRY(platform::FlushFile(tf.fd, tf.path));
  int fd = tf.fd;
  // The descriptor is given up before the close, so that the guard does not close it a second time
  // if the close reports an error.
  tf.fd = -1;
  TRY(platform::CloseFile(fd, tf.path));
  ok = true;
  return tf.path;
}

// Finds a free name by creating a temporary file and removing it again. On return nothing exists
// under that name, so a file found there later is the old one moved aside.
core::Result<std::string> restoreFileOps::reserveSiblingName(const std::string& path, const std::string& pattern) {
  std::string prefix = "." + baseOf(path) + pattern;
  // CreateTemp is given a plain prefix, so the pattern's trailing star is dropped: "auth.json"
  // with ".restore-rollback-*" becomes ".auth.json.restore-rollback-".
  if (!prefix.empty() && prefix.back() == '*') prefix.pop_back();
  ASSIGN_OR_RETURN(core::TempFile tf, core::CreateTemp(dirOf(path), prefix));
  if (auto st = platform::CloseFile(tf.fd, tf.path); !st) {
    (void)platform::RemoveFile(tf.path);
    return Fail(st.error());
  }
  TRY(platform::RemoveFile(tf.path));
  return tf.path;
}

// A file held open by another program is tried again and then said so (Windows).
core::Status restoreFileOps::rename(const std::string& from, const std::string& to) {
  return platform::RenameFile(from, to);
}

core::Status restoreFileOps::remove(const std::string& path) {
  if (auto st = platform::RemoveFile(path); !st && !st.error().isNotExist()) return st;
  return core::Ok();
}

restoreFileOps& defaultRestoreFileOps() {
  // One instance serves all callers. The class has no fields, so sharing it between threads shares
  // no state.
  static restoreFileOps ops;
  return ops;
}

void ToJSON(core::json::Writer& w, const restoreResult& r) {
  w.beginObject();
  w.field("restored", r.restored);
  w.field("recovery_backup", r.recovery_backup);
  w.field("restart_required", r.restart_required);
  w.fieldOmit("legacy", r.legacy);
  w.fieldOmit("warnings", r.warnings);
  w.field("message", r.message);
  w.endObject();
}

namespace {

restoreFileOps& opsOf(const RestoreTarget& t) { return t.ops ? *t.ops : defaultRestoreFileOps(); }

// Writes the settings over the staged file in place (no flush: the sibling copy
// made from it is flushed).
core::Status rewriteStagedConfig(const std::string& path, const persistedConfig& c) {
  std::string text = core::json::Marshal(c, true) + "\n";
  ASSIGN_OR_RETURN(platform::OutputFile out,
                   platform::OutputFile::Create(path, 0600, platform::OutputFile::Open::kTruncate));
  auto st = out.write(text);
  // The file is closed even after a failed write. The write's error wins, and a close error is
  // reported only when the write succeeded.
  if (auto c2 = out.close(); !c2 && st) st = Fail(c2.error());
  return st;
}

// The archive must hold config.json: at() throws without it, so both callers ask has() first.
core::Result<persistedConfig> stagedConfig(const preparedRestore& pr) {
  const auto& f = pr.files.at("data/config.json");
  // The strict decode comes before loadConfig so that a malformed file is reported as an invalid
  // backup, with the reason.
  if (auto v = decodeJSONFileStrict(f.stagePath, configShape()); !v) {
    return Fail(invalidBackup("config.json is invalid: {}", v.error().message()));
  }
  // loadConfig takes a folder, so the staged file's folder stands in for the data directory and
  // the live settings are not read.
  return loadConfig(dirOf(f.stagePath));
}

// 03:04:05 UTC on 2 January 2026 gives "20260102-030405Z". It has no colons, which Windows file
// names do not allow, and it sorts by time.
std::string utcStamp(core::Time t) {
  std::tm tm = core::UtcTm(t.unixSeconds());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%SZ", &tm);
  return buf;
}

}  // namespace

// Checks a legacy archive, which may be partial, against the files that will stay beside it. It
// can also change the staged config.json and add a warning, so it must run before the commit
// copies the staged files. Both callers hold settingsLock.
core::Status validateLegacyDependenciesAtDestination(const RestoreTarget& t, preparedRestore& pr) {
  if (!pr.legacy) return core::Ok();
  // A legacy key without its profiles would replace the key under the profiles
  // that stay at the destination: they must open with the staged key.
  if (pr.has("data/store_key") && !pr.has("store/profiles.json")) {
    auto text = core::ReadFile(pr.files["data/store_key"].stagePath);
    std::string key;
    // The text is trimmed because a key file may end in a newline. An unreadable file and bad hex
    // give the same error.
    if (!text || !core::HexDecode(core::TrimSpace(*text), key)) {
      return Fail(invalidBackup("store_key must contain exactly 64 hexadecimal characters"));
    }
    // The store lock is not held here, so the store is reached through get().
    // commitPreparedRestore holds that lock and uses getLocked().
    std::string root = t.sources.store->get()->Dir();
    auto live = core::ReadFile(core::JoinPath(root, "profiles.json"));
    if (live) {
      auto v = core::json::Parse(*live);
      if (v && v->is_array()) {
        for (const auto& row : v->get_array()) {
          if (!row.is_object()) continue;
          for (const auto& kv : row.get_object()) {
            // Only top-level strings with the encryption prefix are tried; plain values do not
            // depend on the key. The first one that fails to decrypt refuses the whole archive.
            if (!kv.value().is_string() || !core::HasPrefix(kv.value().get_string(), store::kEncPrefix)) continue;
            if (!store::decryptField(key, std::string_view(kv.value().get_string()))) {
              return Fail(invalidBackup(
                  "legacy archive replaces store_key but has no profiles.json, and the destination's encrypted "
                  "profiles do not decrypt with the archived key"));
            }
          }
        }
      }
    }
  }
  // The webhook matters only when the archive brings settings but no secret to go with them.
  if (!pr.has("data/config.json") || pr.has("data/webhook_secret")) return core::Ok();
  ASSIGN_OR_RETURN(persistedConfig c, stagedConfig(pr));
  if (!c.webhook_enabled) return core::Ok();
  // Only the staged copy is changed, so a mere check of the archive leaves the live settings
  // alone.
  c.webhook_enabled = false;
  if (auto st = rewriteStagedConfig(pr.files["data/config.json"].stagePath, c); !st) {
    return Fail(Wrapf(st.error(), "disable webhook restored from legacy backup: {}", st.error().message()));
  }
  pr.warnings.push_back(
      "legacy backup omitted webhook_secret; webhook delivery was disabled and must be reconfigured after restart");
  return core::Ok();
}

// The caller holds backupMutex. An error here ends the restore while the live files are still
// untouched.
core::Result<std::string> createPreRestoreRecoveryLocked(const RestoreTarget& t) {
  std::string dir = core::JoinPath(t.sources.dataDir, "restore-recovery");
  TRY(core::MkdirAll(dir, 0700));
  ASSIGN_OR_RETURN(core::TempFile tf,
                   core::CreateTemp(dir, "corvane-pre-restore-" + utcStamp(core::Time::Now()) + "-", ".zip"));
  if (auto st = platform::CloseFile(tf.fd, tf.path); !st) {
    (void)platform::RemoveFile(tf.path);
    return Fail(st.error());
  }
  // The temporary file served only to find an unused name; the archive writer gets a path where
  // nothing exists.
  TRY(platform::RemoveFile(tf.path));
  TRY(createBackupArchiveLocked(t.sources, tf.path, archiveRules::integrity));
  return tf.path;
}

// Makes the restored settings name the store whose catalogs this restore writes. Returns one
// warning when the path was changed, and an empty list when there was nothing to do.
core::Result<std::vector<std::string>> pinPreparedStorePath(preparedRestore& pr, const std::string& storeRoot) {
  if (!pr.has("data/config.json")) return std::vector<std::string>{};
  ASSIGN_OR_RETURN(persistedConfig c, stagedConfig(pr));
  std::string saved(core::TrimSpace(c.image_store));
  // Both paths are cleaned first, so a mere difference in spelling does not cause a rewrite and a
  // warning. An empty saved path is replaced too.
  if (!saved.empty() && platform::SamePathName(core::CleanPath(saved), core::CleanPath(storeRoot))) {
    return std::vector<std::string>{};
  }
  c.image_store = storeRoot;
  if (auto st = rewriteStagedConfig(pr.files["data/config.json"].stagePath, c); !st) {
    return Fail(Wrapf(st.error(), "rewrite restored image-store path: {}", st.error().message()));
  }
  return std::vector<std::string>{fmt::format(
      "backup image-store path {} was replaced with the currently adopted store {} so restart loads the catalogs "
      "restored there",
      core::Quote(saved), core::Quote(storeRoot))};
}

// Undoes the items last to first and carries on after a failure, so that one stuck file does not
// keep the others from coming back. Each finished step clears its mark in the item, so what is
// still set afterwards is what could not be undone.
core::Status rollbackRestoreItems(restoreFileOps& ops, std::vector<restoreCommitItem>& items) {
  std::vector<core::Error> errs;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->installed) {
      if (auto st = ops.remove(it->destination); !st) {
        errs.push_back(Wrapf(st.error(), "remove replacement {}: {}", it->archivePath, st.error().message()));
      } else {
        it->installed = false;
      }
    }
    // This is tried even if the removal above failed, because rename replaces a file at the
    // destination. An item without an old file needs only the removal.
    if (it->hadOld && !it->rollback.empty()) {
      if (auto st = ops.rename(it->rollback, it->destination); !st) {
        errs.push_back(Wrapf(st.error(), "restore original {}: {}", it->archivePath, st.error().message()));
      } else {
        it->rollback.clear();
        it->hadOld = false;
      }
    }
    // A leftover copy does not affect the live files, so a failure to remove it is not counted.
    if (!it->prepared.empty()) {
      (void)ops.remove(it->prepared);
      it->prepared.clear();
    }
  }
  if (errs.empty()) return core::Ok();
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.message();
  // The error wraps the first failure, but its text lists all of them, one per line.
  return Fail(Wrapf(errs.front(), "{}", text));
}

// Works in three stages: copies beside the destinations, then choosing the swaps and writing the
// journal under the file locks, then the renames. The caller holds backupMutex and settingsLock;
// the store, auth and event locks are taken here in that order.
core::Result<commitOutcome> commitPreparedRestore(const RestoreTarget& t, preparedRestore& pr) {
  restoreFileOps& ops = opsOf(t);
  // Held to the end, so that the store whose folder is used below cannot be exchanged under the
  // commit.
  std::shared_lock storeLock(t.sources.store->lock());
  const auto& st = t.sources.store->getLocked();
  if (!st) return Fail(Errorf("image store is not initialized"));
  std::string root = st->Dir();

  commitOutcome out;
  // Must come before the copies below, which take config.json from the staging folder as it is
  // then.
  ASSIGN_OR_RETURN(out.warnings, pinPreparedStorePath(pr, root));
  auto policies = backupPolicies(t.sources.dataDir, root);
  // These point into `policies`, which must not change while they are in use.
  std::vector<const backupFilePolicy*> targets;
  for (const auto& p : policies) {
    // A current archive that lacks an optional file says the file did not exist, so the live one
    // is to go. A legacy archive says nothing by leaving a file out, so only the files it holds
    // are touched.
    if (pr.has(p.archivePath) || (!pr.legacy && !p.required)) targets.push_back(&p);
  }
  // Gives every run the same swap order, whatever order the policies come in.
  std::sort(targets.begin(), targets.end(),
            [](const backupFilePolicy* a, const backupFilePolicy* b) { return a->archivePath < b->archivePath; });

  std::vector<restoreCommitItem> items;
  restoreJournal journal{"swap", journalStoreDir(t.sources.dataDir, root), {}};
  // Refers to `items` itself, so it also works on the shortened list after the swaps are chosen.
  auto removePrepared = [&] {
    for (auto& it : items) {
      if (!it.prepared.empty()) (void)ops.remove(it.prepared);
      it.prepared.clear();
    }
  };
  // For failures before the first rename only: no live file has moved yet, so dropping the copies
  // is the whole undo.
  auto fail = [&](core::Error e) -> core::Result<commitOutcome> {
    removePrepared();
    return Fail(std::move(e));
  };
  // The copies (a big event log takes seconds) are made before the live files are
  // locked, so that sign-in, ping and the event log keep answering meanwhile.
  std::vector<restoreJournalItem> entries;
  for (const auto* p : targets) {
    if (auto s = ops.mkdirAll(dirOf(p->diskPath), 0700); !s) {
      return fail(Wrapf(s.error(), "prepare destination for {}: {}", p->archivePath, s.error().message()));
    }
    restoreCommitItem item{p->archivePath, p->diskPath, "", "", false, false, false};
    // An entry without a copy keeps an empty `prepared` and size 0. The journal takes base names,
    // as the copy and the moved-aside file both lie in the destination's folder.
    restoreJournalItem entry{p->archivePath, "", 0, ""};
    if (pr.has(p->archivePath)) {
      auto copy = ops.copyToSiblingTemp(pr.files[p->archivePath].stagePath, p->diskPath, p->mode);
      if (!copy) return fail(Wrapf(copy.error(), "stage {} at destination: {}", p->archivePath, copy.error().message()));
      item.prepared = *copy;
      auto st = platform::LinkStatPath(*copy);
      if (!st) {
        const auto& e = st.error();
        return fail(Wrapf(e, "stage {} at destination: {}", p->archivePath, e.message()));
      }
      entry.prepared = baseOf(*copy);
      entry.size = st->size;
    }
    items.push_back(std::move(item));
    // Both lists grow together, so index i means the same file in each; the loop below relies on
    // that.
    entries.push_back(std::move(entry));
  }

  // From here to the end of the swap no one else writes the live files.
  std::unique_lock<std::mutex> authLock, eventsLock;
  // A null mutex means there is nothing to lock for that file.
  if (t.sources.authMu) authLock = std::unique_lock(*t.sources.authMu);
  if (t.sources.eventsMu) eventsLock = std::unique_lock(*t.sources.eventsMu);
  std::vector<restoreCommitItem> swaps;
  for (size_t i = 0; i < items.size(); ++i) {
    restoreCommitItem& item = items[i];
    bool regular = false;
    // Looked up only now, under the locks, because a live file could have come or gone while the
    // copies were made.
    auto exists = ops.inspect(item.destination, regular);
    if (!exists) {
      return fail(Wrapf(exists.error(), "inspect restore destination {}: {}", item.destination,
                        exists.error().message()));
    }
    // A folder or symbolic link in the file's place stops the restore here, with nothing moved
    // yet.
    if (*exists && !regular) return fail(Errorf("restore destination {} is not a regular file", item.destination));
    if (item.prepared.empty()) {
      // Neither the archive nor the disk has the file, so it gets no swap and no journal entry.
      // Such an item has no copy either, so dropping it leaves nothing behind.
      if (!*exists) continue;
      item.deleteOnly = true;
    }
    // The old file's place aside is chosen before the journal that names it.
    if (*exists) {
      auto name = ops.reserveSiblingName(item.destination, ".restore-rollback-*");
      if (!name) {
        return fail(Wrapf(name.error(), "reserve rollback for {}: {}", item.archivePath, name.error().message()));
      }
      item.rollback = *name;
      entries[i].rollback = baseOf(*name);
    }
    swaps.push_back(item);
    journal.items.push_back(entries[i]);
  }
  items = std::move(swaps);

  // From the first rename on, a crash is finished at the next start from the journal.
  if (auto s = writeRestoreJournal(t.sources.dataDir, journal); !s) {
    removePrepared();
    return Fail(Wrapf(s.error(), "write restore journal: {}", s.error().message()));
  }

  for (size_t i = 0; i < items.size(); ++i) {
    restoreCommitItem& item = items[i];
    // `upTo` counts the leading items to undo. If item 1 fails while its old file is moved aside,
    // 1 is passed and only item 0 is undone. If it fails at the install, 2 is passed, because its
    // old file has already moved.
    auto failSwap = [&](core::Error e, size_t upTo) -> core::Result<commitOutcome> {
      auto incomplete = [&](const core::Error& rbErr) {
        std::string text = fmt::format("{}; rollback was incomplete: {}", e.message(), rbErr.message());
        return Fail(core::Error::WithCause(text, e).WithPayload(restoreRollbackIncompleteError{e, rbErr}));
      };
      // Without a journal that says "back", a crash during the undo would be
      // finished forward over a half-undone folder: leave the files to the next start.
      journal.phase = "rollback";
      if (auto s = writeRestoreJournal(t.sources.dataDir, journal); !s) {
        // Returns with the copies still in place, since the journal on disk still describes the
        // forward swap that uses them.
        return incomplete(Wrapf(s.error(), "mark restore journal for rollback: {}", s.error().message()));
      }
      std::vector<restoreCommitItem> done(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(upTo));
      auto rb = rollbackRestoreItems(ops, done);
      // The undone items are copied back with their cleared marks, so removePrepared then deals
      // only with copies that were not reached.
      std::copy(done.begin(), done.end(), items.begin());
      removePrepared();
      // An incomplete undo keeps the journal: the next start finishes it.
      if (!rb) return incomplete(rb.error());
      if (auto s = finishRestoreJournal(t.sources.dataDir, journal); !s) {
        // The old files are back by now, so this is only logged and the caller gets the error that
        // stopped the commit.
        core::log::Printf("WARNING: restore journal could not be removed after the rollback: {}", s.error());
      }
      return Fail(std::move(e));
    };
    if (!item.rollback.empty()) {
      if (auto s = ops.rename(item.destination, item.rollback); !s) {
        (void)ops.remove(item.rollback);
        return failSwap(Wrapf(s.error(), "preserve current {}: {}", item.archivePath, s.error().message()), i);
      }
      // Set only after the rename succeeded, so the undo does not look for an old file that was
      // not moved.
      item.hadOld = true;
    }
    // For a delete-only item the move aside is already the deletion; the old file itself is
    // removed after the commit.
    if (!item.deleteOnly) {
      if (auto s = ops.rename(item.prepared, item.destination); !s) {
        return failSwap(Wrapf(s.error(), "install {}: {}", item.archivePath, s.error().message()), i + 1);
      }
      item.prepared.clear();
      item.installed = true;
    }
  }
  // Committed: the renames go to disk, then the journal that could undo them.
  if (auto s = finishRestoreJournal(t.sources.dataDir, journal); !s) {
    // The old files stay: a journal whose moved-aside files are gone would read
    // as a commit to undo. The next start finishes it and removes them.
    out.warnings.push_back(fmt::format(
        "restored successfully, but the restore journal could not be removed; the next start finishes it: {}",
        s.error().message()));
    // Deletions count too: five files installed and one removed make 6.
    out.items = static_cast<int64_t>(items.size());
    return out;
  }
  // Deleting the old files (a big log among them) needs no one to wait.
  if (authLock.owns_lock()) authLock.unlock();
  if (eventsLock.owns_lock()) eventsLock.unlock();
  for (auto& item : items) {
    if (!item.hadOld || item.rollback.empty()) continue;
    // The new files are committed, so a leftover old file is a warning and not a failure.
    if (auto s = ops.remove(item.rollback); !s) {
      out.warnings.push_back(fmt::format("restored successfully, but old-file cleanup failed for {}: {}",
                                         item.archivePath, s.error().message()));
    }
  }
  out.items = static_cast<int64_t>(items.size());
  return out;
}

std::unique_lock<core::WriterPreferringMutex> takeRestoreGate(core::WriterPreferringMutex& gate,
                                                              std::chrono::milliseconds patience) {
  // A waiting writer keeps every new request out until the last reader is done:
  // behind a long upload or servicing run that would stall the whole API, so it
  // queues only briefly, at the end.
  constexpr auto kPoll = std::chrono::milliseconds(5);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // With 10 s of patience it polls for 9.5 s and queues for the last 0.5 s. With 200 ms, min()
  // makes the queueing time 200 ms, so the polling loop is skipped.
  const auto queueAt = deadline - std::min(patience, kRestoreGateQueue);
  while (std::chrono::steady_clock::now() < queueAt) {
    if (gate.try_lock()) return std::unique_lock(gate, std::adopt_lock);
    std::this_thread::sleep_for(kPoll);
  }
  // A sleep can run past the deadline, so the rest is held at zero or more. The gate is tried at
  // least once, even with no patience at all.
  auto left = std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), {});
  if (gate.try_lock_for(left)) return std::unique_lock(gate, std::adopt_lock);
  return {};
}

namespace {

// Both kinds of upload run through here and differ only in `prepare`. Any error before the commit
// leaves the live metadata files as they were.
core::Result<restoreResult> restoreFrom(const RestoreTarget& t,
                                        const std::function<core::Result<preparedRestore>()>& prepare) {
  // Asked first, to spare the costly validation when a restart is already due.
  if (t.requiresRestart && t.requiresRestart()) return Fail(core::Error(errRestoreAlreadyCompleted));
  // Validation touches only its own staging folder, so it runs before the gate:
  // checking up to 1 GiB of content must not stall the API.
  ASSIGN_OR_RETURN(preparedRestore pr, prepare());
  // Declared before the locks, so it runs after they are released: deleting the staging folder
  // keeps no one waiting.
  core::ScopeGuard removeStage([&] { pr.cleanup(); });
  std::unique_lock<core::WriterPreferringMutex> gate;
  if (t.gate) {
    gate = takeRestoreGate(*t.gate, t.gatePatience);
    // Asked again because another restore may have finished during the validation or the wait. It
    // comes before the busy check, so the caller is told to restart rather than to try again.
    if (t.requiresRestart && t.requiresRestart()) return Fail(core::Error(errRestoreAlreadyCompleted));
    if (!gate.owns_lock()) return Fail(core::Error(errRestoreGateBusy));
  }
  std::lock_guard backupLock(backupMutex());
  std::lock_guard settings(settingsLock());
  TRY(validateLegacyDependenciesAtDestination(t, pr));
  auto recovery = createPreRestoreRecoveryLocked(t);
  if (!recovery) {
    // The copy is of the live state, not of the archive: whatever went wrong is
    // the server's, never a reason to call the archive invalid.
    return Fail(core::Wrapf(recovery.error(), "could not create the required pre-restore recovery backup: {}",
                            recovery.error().message()));
  }
  // Runs after the new archive is made, so that one counts: with five older ones there are six,
  // and one is removed. A failure here does not stop the restore.
  if (auto pruned = pruneRecoveryArchives(dirOf(*recovery), kRecoveryArchivesKept); !pruned) {
    core::log::Printf("WARNING: old pre-restore recovery archives could not be removed: {}", pruned.error());
  }
  auto commit = commitPreparedRestore(t, pr);
  if (!commit) {
    // The live files may now be a mix of old and new, so a restart is demanded although the
    // restore failed. After a complete undo, below, the old state is back and no restart is asked
    // for.
    if (commit.error().as<restoreRollbackIncompleteError>()) {
      if (t.markRequiresRestart) t.markRequiresRestart();
      core::log::Printf("CRITICAL: backup restore commit failed and rollback was incomplete; restart required: {}",
                        commit.error());
      return Fail(Wrapf(commit.error(),
                        "commit failed and rollback was incomplete; restart Corvane immediately (the pre-restore "
                        "recovery backup remains at {}): {}",
                        *recovery, commit.error().message()));
    }
    return Fail(Wrapf(commit.error(), "commit failed (the pre-restore recovery backup remains at {}): {}", *recovery,
                      commit.error().message()));
  }
  restoreResult r;
  r.restored = commit->items;
  r.recovery_backup = *recovery;
  r.legacy = pr.legacy;
  r.warnings = pr.warnings;
  r.warnings.insert(r.warnings.end(), commit->warnings.begin(), commit->warnings.end());
  // Marked while the gate is still held, so a restore waiting for it can see the mark in its
  // second check.
  if (t.markRequiresRestart) t.markRequiresRestart();
  r.message = fmt::format(
      "restored {} metadata file(s) transactionally; restart Corvane immediately before making any other changes. "
      "Image WIMs, driver-pack ZIPs, and rollback-lineage WIMs are not part of this backup. Pre-restore recovery "
      "backup: {}",
      r.restored, *recovery);
  core::log::Printf("backup restore committed: files={} legacy={} recovery={}", r.restored, r.legacy, *recovery);
  return r;
}

}  // namespace

void ToJSON(core::json::Writer& w, const restoreCheck& c) {
  w.beginObject();
  // A constant: an archive that fails the check gives an error and no restoreCheck.
  w.field("valid", true);
  w.field("files", c.files);
  w.field("server_version", c.server_version);
  w.fieldOmit("created_at", c.created_at);
  w.fieldOmit("legacy", c.legacy);
  w.fieldOmit("warnings", c.warnings);
  w.field("message", c.message);
  w.endObject();
}

// Takes neither the gate nor backupMutex, since it writes only to its own staging folder. The
// store path is pinned only in the commit, so a warning about a replaced path does not appear
// here.
core::Result<restoreCheck> checkBackupArchive(const RestoreTarget& t, const platform::ScratchFile& upload) {
  if (t.requiresRestart && t.requiresRestart()) return Fail(core::Error(errRestoreAlreadyCompleted));
  ASSIGN_OR_RETURN(preparedRestore pr, prepareRestoreArchive(upload, t.sources.dataDir));
  core::ScopeGuard removeStage([&] { pr.cleanup(); });
  {
    // Held only for the legacy check, not while the archive is being validated.
    std::lock_guard settings(settingsLock());
    TRY(validateLegacyDependenciesAtDestination(t, pr));
  }
  restoreCheck c;
  c.files = static_cast<int64_t>(pr.files.size());
  c.server_version = pr.manifest.server_version;
  c.created_at = pr.manifest.created_at;
  c.legacy = pr.legacy;
  c.warnings = pr.warnings;
  // Nine files from server version 1.2.3 with no creation time read "the backup is valid: 9
  // metadata file(s) from Corvane 1.2.3; nothing was changed". Unknown parts are left out.
  c.message = fmt::format("the backup is valid: {} metadata file(s){}{}; nothing was changed", c.files,
                          c.server_version.empty() ? "" : " from Corvane " + c.server_version,
                          c.created_at.isZero() ? "" : ", made " + c.created_at.formatUTC());
  return c;
}

core::Result<restoreResult> restoreBackupArchive(const RestoreTarget& t, const std::string& uploadPath) {
  // The lambda may capture by reference because restoreFrom calls it before returning and does not
  // keep it.
  return restoreFrom(t, [&] { return prepareRestoreArchive(uploadPath, t.sources.dataDir); });
}

core::Result<restoreResult> restoreBackupArchive(const RestoreTarget& t, const platform::ScratchFile& upload) {
  return restoreFrom(t, [&] { return prepareRestoreArchive(upload, t.sources.dataDir); });
}

}  // namespace corvane::server
