#pragma once
// File-system facilities: hard links with a copy fallback, flushing to disk.

#include <string>

#include "internal/core/error.h"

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
// The folder for temporary files: TMPDIR (or TEMP, TMP), else /tmp.
std::string TempDir();

}  // namespace corvane::platform
