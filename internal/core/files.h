#pragma once
// File helpers: whole-file reads, the two forms of atomic replacement, unique
// temporary files and folders.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::core {

// Reads a whole (small) file. A missing file gives an error with isNotExist().
Result<std::string> ReadFile(const std::string& path);

// Writes `data` to "<path>.tmp" in one call (creating it with `mode`, which is
// applied exactly) and renames it over `path`. The ".tmp" file is left behind when
// the write or the rename fails. With `flush`, the file is synced to disk before
// the rename and the folder after it.
Status WriteFileViaTmp(const std::string& path, std::string_view data, mode_t mode, bool flush = false);
// The same, with the content made piece by piece: `produce` hands each piece to
// `write`, so a large file never sits whole in memory.
using PieceWriter = std::function<Status(std::string_view piece)>;
Status WriteFileViaTmp(const std::string& path, mode_t mode, bool flush,
                       const std::function<Status(const PieceWriter& write)>& produce);

// The two halves of WriteFileViaTmp, for a change that spans several files: each
// "<path>.tmp" is written first and renamed over its file only once all were, so a
// full disk leaves every file as it was. A failed write removes its ".tmp" file.
Status WriteTmpFile(const std::string& path, mode_t mode, bool flush,
                    const std::function<Status(const PieceWriter& write)>& produce);
Status CommitTmpFile(const std::string& path, bool flush);
// Removes "<path>.tmp" of a change that is not committed after all.
void DiscardTmpFile(const std::string& path);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  bool flush = false;            // fsync the file before the rename and the folder after
  std::string tempPrefix;        // name prefix of the temporary file; default ".<name>.tmp-"
  std::string tempSuffix;        // name suffix of the temporary file; default none
};

// Writes `data` to a uniquely named temporary file in the folder of `path`, then
// closes and renames it over `path`; the temporary file is removed on failure.
Status WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});

// The random part of every temporary name made here: this many lower-case hex
// digits, so a sweep can tell a name made here from one that only starts alike.
inline constexpr size_t kTempRandomDigits = 12;
// `prefix` + a new random part + `suffix`.
std::string TempFileName(std::string_view prefix, std::string_view suffix = "");

// An open, uniquely named file in `dir` whose name is TempFileName(prefix,
// suffix); created with mode 0600. The caller owns the descriptor.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix = "");
// A new folder with mode 0700 named TempFileName(prefix) inside `dir`.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// Writes all of `data` to `fd`, retrying short writes.
Status WriteAll(int fd, std::string_view data, std::string_view pathForErrors);
// Creates `path` and its parents with `mode` (existing folders are left as they are).
Status MkdirAll(const std::string& path, mode_t mode);
// Removes a file or a folder tree; a missing path is not an error.
Status RemoveAll(const std::string& path);
bool PathExists(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
// The shortest path lexically the same as `path`: repeated separators, "." and
// ".." elements resolved ("/.." is "/", a relative path keeps its leading ".."),
// no trailing separator; "" becomes ".". The file system is not consulted.
std::string CleanPath(std::string_view path);

}  // namespace corvane::core
