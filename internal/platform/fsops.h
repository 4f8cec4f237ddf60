#pragma once
// File-system facilities: hard links with a copy fallback, flushing to disk,
// replacing a file by another.

#include <string>

#include "internal/core/error.h"

// <windows.h> makes ReplaceFile a name for its own ReplaceFileW; here it is this
// layer's function, whichever header came first.
#ifdef ReplaceFile
#undef ReplaceFile
#endif

namespace corvane::platform {

// Makes `dst` a hard link to `src`; where a link cannot be made (another volume,
// a file system without links) `dst` becomes a flushed copy. `linked` tells which.
core::Status HardLinkOrCopy(const std::string& src, const std::string& dst, bool* linked = nullptr);
// Copies `src` to `dst`, flushing the copy to disk before returning; a failed copy
// is removed. `dst` is a new file with exactly `mode`, or with `replace` a file
// created or truncated as the store's payloads are (`mode` less the creation mask).
core::Status CopyFileFlushed(const std::string& src, const std::string& dst, unsigned mode, bool replace = false);
core::Status SyncFile(const std::string& path);
core::Status SyncDir(const std::string& path);
// Flushes what was written to the open file `fd` to disk.
core::Status FlushFile(int fd, const std::string& pathForErrors);
// Puts the file `from` in the place of `to`, replacing a file there, in one step
// that a crash never leaves half done, and flushes the folder so the new name
// survives a power cut. An error means `to` is as it was; a folder that cannot be
// flushed after the replace is no error (the change cannot be taken back). Where
// another program holds `to` open so that it cannot be replaced, the replace is
// tried again a few times before it fails with words that say so.
core::Status ReplaceFile(const std::string& from, const std::string& to);
// The folder for temporary files: TMPDIR (or TEMP, TMP), else /tmp.
std::string TempDir();

// --- Renames of the restore ---

// Gives the file `from` the name `to`, replacing a file there, in one step; not
// flushed (the caller flushes the folder once its renames are done). Where another
// program holds either file open so that it cannot be renamed, the rename is tried
// again a few times, as ReplaceFile does, before it fails with words that say so.
// Errors read "rename <from> <to>: <reason>".
core::Status RenameFile(const std::string& from, const std::string& to);

}  // namespace corvane::platform
