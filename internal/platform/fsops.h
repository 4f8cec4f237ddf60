#pragma once
// File-system facilities: hard links with a copy fallback, flushing to disk.

#include <string>

#include "internal/core/error.h"

namespace corvane::platform {

// Makes `dst` a hard link to `src`; where a link cannot be made (another volume,
// a file system without links) `dst` becomes a flushed copy. `linked` tells which.
core::Status HardLinkOrCopy(const std::string& src, const std::string& dst, bool* linked = nullptr);
// Copies `src` to a new file `dst` (mode `mode`), flushing it before returning.
core::Status CopyFileFlushed(const std::string& src, const std::string& dst, unsigned mode);
core::Status SyncFile(const std::string& path);
core::Status SyncDir(const std::string& path);
// The folder for temporary files: TMPDIR (or TEMP, TMP), else /tmp.
std::string TempDir();

}  // namespace corvane::platform
