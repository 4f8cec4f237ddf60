/*
 * Stores the plan of a restore commit as JSON in the data folder and, at the next start, brings an
 * interrupted commit to one end. The start reads the journal, checks the files and the store
 * folder it names, looks at what is on disk for each item, and then runs rollForward or rollBack
 * over the whole list. The direction comes from the recorded phase and the state found on disk.
 * Working files are swept last: until the journal is durably gone, the old files moved aside are
 * what an undo needs.
 */
#include "internal/server/backup/restore_journal.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/path_compare.h"
#include "internal/server/backup/archive.h"
#include "internal/server/backup/restore.h"
#include "internal/server/settings/config.h"
#include "internal/platform/save.h"

namespace corvane::server {

using core::Errorf;
using core::Fail;
using core::Wrapf;

namespace {

std::string journalPath(const std::string& dataDir) { return core::JoinPath(dataDir, kRestoreJournalName); }

// Cuts at the first slash only: "store/catalog.json" gives "catalog.json", and a name without a
// slash comes back whole. The result views the argument's memory, so the argument must outlive it.
std::string_view baseName(std::string_view archivePath) {
  auto i = archivePath.find('/');
  return i == std::string_view::npos ? archivePath : archivePath.substr(i + 1);
}

bool isStorePath(std::string_view archivePath) { return core::HasPrefix(archivePath, "store/"); }

// Data items live in the data folder itself. For store items an absolute store_dir is taken as it
// is and a relative one is joined to the data folder, so "store" under "/srv/d" gives
// "/srv/d/store".
std::string folderOf(const std::string& dataDir, const restoreJournal& j, std::string_view archivePath) {
  if (!isStorePath(archivePath)) return dataDir;
  if (!j.storeDir.empty() && std::filesystem::path(j.storeDir).is_absolute()) return j.storeDir;
  return core::JoinPath(dataDir, j.storeDir);
}

std::string encodeJournal(const restoreJournal& j) {
  core::json::Writer w(true);
  w.beginObject();
  w.field("phase", j.phase);
  w.field("store_dir", j.storeDir);
  w.key("items").beginArray();
  for (const auto& it : j.items) {
    w.beginObject();
    w.field("path", it.archivePath);
    w.fieldOmit("prepared", it.prepared);
    w.fieldOmit("size", it.size);
    w.fieldOmit("rollback", it.rollback);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.str();
}

// A sibling name the commit made for `base`: the file name only, in the
// destination's folder.
bool siblingName(const std::string& name, std::string_view base, std::string_view kind) {
  // For base "key.pem" and kind ".restore-" the prefix is ".key.pem.restore-". The name must be
  // longer than that, and the slash check keeps it from leaving the folder it is later joined to.
  std::string prefix = fmt::format(".{}{}", base, kind);
  return name.size() > prefix.size() && core::HasPrefix(name, prefix) && name.find('/') == std::string::npos;
}

core::Result<restoreJournal> decodeJournal(const std::string& text) {
  // Text after the closing brace is an error, as is a journal cut short, so a damaged file is
  // refused as a whole.
  ASSIGN_OR_RETURN(auto v, core::json::Parse(text, {.rejectTrailing = true}));
  ASSIGN_OR_RETURN(boost::json::object o, core::json::AsObject(std::move(v)));
  restoreJournal j;
  TRY(core::json::ReadString(o, "phase", j.phase));
  TRY(core::json::ReadString(o, "store_dir", j.storeDir));
  // The phase decides the direction, so an unknown one is refused and not treated as either of the
  // two.
  if (j.phase != "swap" && j.phase != "rollback") return Fail(Errorf("unknown phase {}", core::Quote(j.phase)));
  if (core::TrimSpace(j.storeDir).empty()) return Fail(Errorf("no store folder"));
  // An empty array passes: the journal then has nothing to rename and is simply removed.
  const auto* items = o.if_contains("items");
  if (items == nullptr || !items->is_array()) return Fail(Errorf("no items"));
  const auto& policies = backupPolicyByPath();
  // A path listed twice would give two items one destination, and the state inspected for the
  // second would be out of date once the first was renamed.
  std::set<std::string> seen;
  for (const auto& row : items->get_array()) {
    if (!row.is_object()) return Fail(Errorf("an item is not an object"));
    restoreJournalItem it;
    TRY(core::json::ReadString(row.get_object(), "path", it.archivePath));
    TRY(core::json::ReadString(row.get_object(), "prepared", it.prepared));
    TRY(core::json::ReadInt64(row.get_object(), "size", it.size));
    TRY(core::json::ReadString(row.get_object(), "rollback", it.rollback));
    // Only the backup's own files, and only siblings of them, are ever renamed.
    if (!policies.contains(it.archivePath) || !seen.insert(it.archivePath).second) {
      return Fail(Errorf("unexpected file {}", core::Quote(it.archivePath)));
    }
    std::string_view base = baseName(it.archivePath);
    // An item needs at least one working name. Both mean a replacement, prepared alone a file that
    // had no old one, rollback alone a deletion. An item with neither would say nothing about what
    // was done to its file.
    if ((!it.prepared.empty() && !siblingName(it.prepared, base, ".restore-")) ||
        (!it.rollback.empty() && !siblingName(it.rollback, base, ".restore-rollback-")) ||
        (it.prepared.empty() && it.rollback.empty())) {
      return Fail(Errorf("unexpected working names for {}", it.archivePath));
    }
    j.items.push_back(std::move(it));
  }
  return j;
}

// What one item looks like on disk. The paths of working names the item lacks stay empty, and
// rollForward updates the flags after each rename so that they keep matching the disk.
struct itemState {
  std::string dest, prepared, rollback;
  bool destExists = false, preparedExists = false, rollbackExists = false;
  // Stays -1 for a missing copy and for one that is not a regular file, so neither can match a
  // recorded size of zero or more.
  int64_t preparedSize = -1;
};

core::Result<itemState> inspectItem(const std::string& dataDir, const restoreJournal& j, const restoreJournalItem& it) {
  itemState s;
  std::string dir = folderOf(dataDir, j, it.archivePath);
  s.dest = core::JoinPath(dir, baseName(it.archivePath));
  if (!it.prepared.empty()) s.prepared = core::JoinPath(dir, it.prepared);
  if (!it.rollback.empty()) s.rollback = core::JoinPath(dir, it.rollback);
  auto look = [](const std::string& p, bool& exists, int64_t* size) -> core::Status {
    // Only "does not exist" counts as absent. Any other error stops the start, because a file
    // wrongly taken for missing could turn the commit in the wrong direction.
    auto st = platform::LinkStatPath(p);
    if (!st) {
      if (st.error().isNotExist()) return core::Ok();
      return Fail(st.error());
    }
    exists = true;
    if (size) *size = st->isRegular() ? st->size : -1;
    return core::Ok();
  };
  TRY(look(s.dest, s.destExists, nullptr));
  if (!s.prepared.empty()) TRY(look(s.prepared, s.preparedExists, &s.preparedSize));
  if (!s.rollback.empty()) TRY(look(s.rollback, s.rollbackExists, nullptr));
  return s;
}

// Every new file is still there: as its sibling copy, whole, or installed. A
// sibling copy leaves only by its rename onto the destination, and only after the
// old file was moved aside, which stays until the journal is gone.
bool everyNewFilePresent(const std::vector<itemState>& states, const restoreJournal& j) {
  for (size_t i = 0; i < j.items.size(); ++i) {
    const auto& it = j.items[i];
    const auto& s = states[i];
    // A deletion brings no new file, so there is nothing to lose.
    if (it.prepared.empty()) continue;
    // Compares the length, not the content: a copy cut short by the crash fails here.
    bool whole = s.preparedExists && s.preparedSize == it.size;
    // With a rollback name but no file under it, the old file was never moved aside. What stands
    // at the destination is then still the old file, and the missing copy is lost, not installed.
    bool installed = !s.preparedExists && s.destExists && (s.rollback.empty() || s.rollbackExists);
    if (!whole && !installed) return false;
  }
  return true;
}

// Repeats the commit's two steps for each item, skipping those already done. After a crash between
// the two, the old file is aside and the destination is empty, so only the install is left. A
// deletion consists of the first step alone.
core::Status rollForward(restoreFileOps& ops, const restoreJournal& j, std::vector<itemState>& states) {
  for (size_t i = 0; i < j.items.size(); ++i) {
    const auto& it = j.items[i];
    auto& s = states[i];
    // A deletion has no copy whose absence could show progress. For a replacement, a missing copy
    // means the destination already holds the new file, which must not be moved to the old file's
    // name.
    bool pending = it.prepared.empty() || s.preparedExists;  // not yet installed
    // An old file already set aside must stay as it is: a second move onto its name would
    // overwrite it.
    if (!s.rollback.empty() && !s.rollbackExists && s.destExists && pending) {
      if (auto st = ops.rename(s.dest, s.rollback); !st) {
        return Fail(Wrapf(st.error(), "preserve current {}: {}", it.archivePath, st.error().message()));
      }
      s.rollbackExists = true;
      s.destExists = false;
    }
    if (s.preparedExists) {
      if (auto st = ops.rename(s.prepared, s.dest); !st) {
        return Fail(Wrapf(st.error(), "install {}: {}", it.archivePath, st.error().message()));
      }
      s.preparedExists = false;
      s.destExists = true;
    }
  }
  return core::Ok();
}

// Puts the old files back, whatever point the commit or an earlier undo reached. Where a rollback
// name is recorded but no file has it, the old file never left its place or is already back, and
// the destination stays untouched.
core::Status rollBack(restoreFileOps& ops, const restoreJournal& j, std::vector<itemState>& states) {
  // Undoes the last item first. The test lowers the unsigned index before the body uses it, so
  // three items are visited as 2, 1, 0 and an empty list ends at once.
  for (size_t k = j.items.size(); k-- > 0;) {
    const auto& it = j.items[k];
    auto& s = states[k];
    if (!s.rollback.empty()) {
      // The old file is back by one rename over whatever stands there now.
      if (s.rollbackExists) {
        if (auto st = ops.rename(s.rollback, s.dest); !st) {
          return Fail(Wrapf(st.error(), "restore original {}: {}", it.archivePath, st.error().message()));
        }
      }
    } else if (!it.prepared.empty() && !s.preparedExists) {
      // No old file: what stands there is the new one.
      if (auto st = ops.remove(s.dest); !st) {
        return Fail(Wrapf(st.error(), "remove replacement {}: {}", it.archivePath, st.error().message()));
      }
    }
    // The copy goes after its destination is settled. A failure here is ignored, because the sweep
    // that follows the journal's removal tries such names again.
    if (s.preparedExists) (void)ops.remove(s.prepared);
  }
  return core::Ok();
}

// May run only when no journal needs these files, since the names ending the old files' way back
// match too. `store` selects the store's file names or the data folder's.
std::vector<std::string> sweepSiblings(const std::string& dir, bool store) {
  std::vector<std::string> names;
  for (const auto& [path, row] : backupPolicyByPath()) {
    if (isStorePath(path) == store) names.emplace_back(baseName(path));
  }
  std::vector<std::string> removed;
  auto listed = platform::ListDir(dir);
  // A folder that cannot be listed gives an empty result, not an error: leftovers do not stop a
  // start.
  if (!listed) return removed;
  for (const std::string& name : *listed) {
    // Only the names the commit makes (CreateTemp's random part, exactly): the
    // store folder may be the administrator's.
    bool ours = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
      // Two prefixes are needed because the part after the prefix must be exactly a random part:
      // "rollback-" plus a random part does not pass as the tail of the first.
      const std::string copy = "." + n + ".restore-", held = "." + n + ".restore-rollback-";
      return core::IsTempName(name, core::TempName{.prefix = copy}) || core::IsTempName(name, core::TempName{.prefix = held});
    });
    if (!ours) continue;
    std::string full = core::JoinPath(dir, name);
    auto st = platform::LinkStatPath(full);
    if (!st || !st->isRegular()) continue;  // links and folders stay
    // A file that could not be removed is left out of the result, so the list holds what is really
    // gone.
    if (platform::RemoveFile(full)) removed.push_back(full);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

// The store folders this start may open. Whichever way the journal ends, the
// settings are the live ones, the restored copy or the one moved aside, and each
// of them names its store or leaves the built-in one.
std::vector<std::string> storesThisStartMayOpen(const std::string& dataDir, const startStores& stores,
                                                const restoreJournal& j) {
  // A folder given by flag overrules the settings, so it is the only candidate.
  if (!stores.flag.empty()) return {absolutePath(stores.flag)};
  std::vector<std::string> out = {absolutePath(stores.builtIn)};
  // The crash may have left the settings under any of three names, and the direction is not
  // decided yet, so the stores named by all of them are collected.
  std::vector<std::string> settings = {core::JoinPath(dataDir, "config.json")};
  for (const auto& it : j.items) {
    if (it.archivePath != "data/config.json") continue;
    if (!it.prepared.empty()) settings.push_back(core::JoinPath(dataDir, it.prepared));
    if (!it.rollback.empty()) settings.push_back(core::JoinPath(dataDir, it.rollback));
  }
  for (const auto& path : settings) {
    std::string named = loadConfigFile(path).image_store;
    if (!named.empty()) out.push_back(absolutePath(named));
  }
  return out;
}

core::Status checkStoreFolder(const std::string& dataDir, const startStores& stores, const restoreJournal& j) {
  // The catalog's name serves only to make folderOf take its store branch.
  std::string named = absolutePath(folderOf(dataDir, j, "store/catalog.json"));
  for (const auto& s : storesThisStartMayOpen(dataDir, stores, j)) {
    // Compared by the platform's rule for path names, not byte by byte.
    if (platform::SamePathName(s, named)) return core::Ok();
  }
  return Fail(Errorf("it names the store folder {}, which this start does not open", core::Quote(j.storeDir)));
}

// Temporary journals a crash left before their rename.
std::vector<std::string> sweepSiblingsOfJournal(const std::string& dataDir) {
  return core::SweepTempFiles(dataDir, {&core::temps::kRestoreJournal, 1});
}

}  // namespace

std::string absolutePath(const std::string& p) {
  if (std::filesystem::path(p).is_absolute()) return core::CleanPath(p);
  // With an error code the call does not throw. If the working folder cannot be found, the path
  // comes back cleaned but still relative.
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return core::CleanPath(p);
  // UTF-8 with forward slashes on Windows too, as every path of the server has them.
  const std::u8string dir = cwd.generic_u8string();
  return core::CleanPath(core::JoinPath(std::string(reinterpret_cast<const char*>(dir.data()), dir.size()), p));
}

// For the data folder "/srv/d", the store "/srv/d/images" is recorded as "images", while "/srv/dx"
// stays absolute because the comparison includes the slash. folderOf turns either form back into
// the full path.
std::string journalStoreDir(const std::string& dataDir, const std::string& storeRoot) {
  std::string data = absolutePath(dataDir), store = absolutePath(storeRoot);
  // Inside the data folder the store moves with it.
  if (core::HasPrefix(store, data + "/")) return store.substr(data.size() + 1);
  return store;
}

// Uses the same two helpers as inspectItem, so callers and the start-up code agree on where an
// item lives.
std::string journalDestination(const std::string& dataDir, const restoreJournal& j, const restoreJournalItem& item) {
  return core::JoinPath(folderOf(dataDir, j, item.archivePath), baseName(item.archivePath));
}

core::Status writeRestoreJournal(const std::string& dataDir, const restoreJournal& j) {
  // The temporary name is of the kind sweepSiblingsOfJournal looks for, so a write cut off before
  // its rename is found at the next start.
  return platform::SaveFile(journalPath(dataDir), encodeJournal(j),
                            {.mode = 0600, .temp = &core::temps::kRestoreJournal});
}

core::Status finishRestoreJournal(const std::string& dataDir, const restoreJournal& j) {
  // A set, so that many items in the same folder cost one flush.
  std::set<std::string> dirs;
  for (const auto& it : j.items) dirs.insert(folderOf(dataDir, j, it.archivePath));
  // The renames must be on disk before the journal that could undo them goes.
  for (const auto& d : dirs) TRY(platform::SyncDir(d));
  // A journal already gone counts as removed. The flush below makes the removal itself last;
  // otherwise a power cut could bring the journal back after its old files were swept.
  if (auto st = platform::RemoveFile(journalPath(dataDir)); !st && !st.error().isNotExist()) return st;
  return platform::SyncDir(dataDir);
}

core::Result<interruptedRestore> finishInterruptedRestore(const std::string& dataDir, const startStores& stores,
                                                          restoreFileOps& ops) {
  interruptedRestore out;
  const std::string path = journalPath(dataDir);
  // A journal write that never reached its rename is no journal.
  for (const auto& p : sweepSiblingsOfJournal(dataDir)) out.removed.push_back(p);
  auto text = core::ReadFile(path);
  std::optional<restoreJournal> journal;
  // No journal is the normal case and goes on to the sweep. One that exists but cannot be read
  // stops the start, since the folder may be half renamed.
  if (!text) {
    if (!text.error().isNotExist()) {
      return Fail(Wrapf(text.error(), "read the journal of an interrupted restore: {}", text.error().message()));
    }
  } else {
    auto j = decodeJournal(*text);
    // Its renames reach only the store this start then opens, never another folder.
    if (j) {
      // The failed check replaces the decoded journal with its error, so both kinds of refusal
      // share the message below, and no file of the commit has been renamed yet.
      if (auto st = checkStoreFolder(dataDir, stores, *j); !st) j = Fail(st.error());
    }
    if (!j) {
      return Fail(Errorf(
          "the journal of an interrupted restore {} cannot be used ({}); the data folder may hold a mix of old and "
          "restored files: restore the archive in {} by hand, then remove the journal",
          path, j.error().message(), core::JoinPath(dataDir, "restore-recovery")));
    }
    journal = std::move(*j);
  }
  if (journal) {
    // Runs parallel to the journal's items. All are inspected before the first rename, so the
    // direction rests on one complete picture.
    std::vector<itemState> states;
    for (const auto& it : journal->items) {
      auto s = inspectItem(dataDir, *journal, it);
      if (!s) return Fail(Wrapf(s.error(), "finish the interrupted restore: {}", s.error().message()));
      states.push_back(std::move(*s));
    }
    // A journal in phase "rollback" goes back even when every new file is present, so an undo once
    // begun is not reversed.
    bool forward = journal->phase == "swap" && everyNewFilePresent(states, *journal);
    auto st = forward ? rollForward(ops, *journal, states) : rollBack(ops, *journal, states);
    if (!st) return Fail(Wrapf(st.error(), "finish the interrupted restore: {}", st.error().message()));
    // On failure the function returns before the sweeps, and the old files stay for the next start
    // to use.
    if (auto f = finishRestoreJournal(dataDir, *journal); !f) {
      return Fail(Wrapf(f.error(), "finish the interrupted restore: {}", f.error().message()));
    }
    out.outcome = forward ? "completed" : "rolled back";
    // The store folder's siblings go now; the data folder's below.
    std::string storeDir = folderOf(dataDir, *journal, "store/catalog.json");
    for (auto& p : sweepSiblings(storeDir, true)) out.removed.push_back(std::move(p));
  }
  // Runs without a journal too, for copies made before one was written. The store's leftovers are
  // then the caller's to remove with sweepStoreRestoreSiblings, as the store folder is not settled
  // here.
  for (auto& p : sweepSiblings(dataDir, false)) out.removed.push_back(std::move(p));
  return out;
}

core::Result<interruptedRestore> finishInterruptedRestore(const std::string& dataDir, const startStores& stores) {
  return finishInterruptedRestore(dataDir, stores, defaultRestoreFileOps());
}

core::Result<interruptedRestore> finishInterruptedRestore(const std::string& dataDir) {
  return finishInterruptedRestore(dataDir, startStores{"", core::JoinPath(dataDir, "store")});
}

std::vector<std::string> sweepStoreRestoreSiblings(const std::string& storeRoot) {
  return sweepSiblings(storeRoot, true);
}

}  // namespace corvane::server
