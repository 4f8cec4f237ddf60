#pragma once
// The journal of a restore commit. It is written and flushed before the first
// rename of the commit and removed once the commit (or its undo) is durable, so a
// start after a crash or a power cut finds it and finishes the work: forward when
// every new file is still there, else back to the old files. Either way the data
// folder and the store's catalogs are wholly one state, never a mix.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace corvane::server {

class restoreFileOps;

inline constexpr std::string_view kRestoreJournalName = ".restore-journal.json";

struct restoreJournalItem {
  std::string archivePath;  // "data/auth.json", names the destination
  std::string prepared;     // file name of the sibling copy of the new content; empty for a deletion
  int64_t size = 0;         // its size
  std::string rollback;     // file name the old file is moved to; empty when there was none
};

struct restoreJournal {
  std::string phase;     // "swap" while files are replaced, "rollback" while they are put back
  std::string storeDir;  // the store root, relative to the data folder when it lies inside it
  std::vector<restoreJournalItem> items;
};

// `p` from the root, from the working folder where it is relative, cleaned.
std::string absolutePath(const std::string& p);
// The store root as the journal records it.
std::string journalStoreDir(const std::string& dataDir, const std::string& storeRoot);
// The live file of an item.
std::string journalDestination(const std::string& dataDir, const restoreJournal& j, const restoreJournalItem& item);

// Written beside and renamed into place, the file and the folder flushed.
core::Status writeRestoreJournal(const std::string& dataDir, const restoreJournal& j);
// Flushes the folders the commit renamed in, then removes the journal.
core::Status finishRestoreJournal(const std::string& dataDir, const restoreJournal& j);

struct interruptedRestore {
  std::string outcome;               // "" (no journal), "completed" or "rolled back"
  std::vector<std::string> removed;  // leftover sibling copies and old files removed
  std::vector<std::string> warnings;
};

// The image stores a start may open: the -store folder when one is given, else
// the built-in store or a folder the settings name.
struct startStores {
  std::string flag;     // the -store folder, or ""
  std::string builtIn;  // the store inside the data folder
};

// At start-up, before anything reads the data folder: finishes a commit a crash
// interrupted and removes the ".<file>.restore-*" siblings of the data folder's
// files. A journal that cannot be read, names files it must not, or names a store
// folder this start does not open stops the start.
core::Result<interruptedRestore> finishInterruptedRestore(const std::string& dataDir, const startStores& stores,
                                                          restoreFileOps& ops);
core::Result<interruptedRestore> finishInterruptedRestore(const std::string& dataDir, const startStores& stores);
// With the built-in store and no -store folder.
core::Result<interruptedRestore> finishInterruptedRestore(const std::string& dataDir);

// Removes the ".<file>.restore-*" siblings of the store's catalogs in `storeRoot`
// (none of them is in use once the journal is gone); returns their paths.
std::vector<std::string> sweepStoreRestoreSiblings(const std::string& storeRoot);

}  // namespace corvane::server
