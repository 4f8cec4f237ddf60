#pragma once
// File helpers: whole-file reads, unique temporary files and folders. Saving a
// file whole is platform/save.h.

#include <functional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::core {

// Reads a whole (small) file. A missing file gives an error with isNotExist().
Result<std::string> ReadFile(const std::string& path);

// Hands a piece of a file's content to its writer.
using PieceWriter = std::function<Status(std::string_view piece)>;

// The random part of every temporary name made here: this many lower-case hex
// digits, so a sweep can tell a name made here from one that only starts alike.
inline constexpr size_t kTempRandomDigits = 12;
// `prefix` + a new random part + `suffix`.
std::string TempFileName(std::string_view prefix, std::string_view suffix = "");

// An open, uniquely named file in `dir` whose name is TempFileName(prefix,
// suffix); created with mode 0600 (on Windows its access comes from the folder).
// The caller owns the descriptor, the C runtime's on Windows too.
struct TempFile {
  int fd = -1;
  std::string path;
};
Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix = "");
// A new folder with mode 0700 named TempFileName(prefix) inside `dir`.
Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix);

// Writes all of `data` to `fd`, retrying short writes.
Status WriteAll(int fd, std::string_view data, std::string_view pathForErrors);
// Creates `path` and its parents with `mode` less the creation mask (existing
// folders are left as they are; on Windows, where access comes from the parent
// folder, `mode` is not applied).
Status MkdirAll(const std::string& path, unsigned mode);
// Removes a file or a folder tree; a missing path is not an error.
Status RemoveAll(const std::string& path);
bool PathExists(const std::string& path);
std::string JoinPath(std::string_view a, std::string_view b);
// The shortest path lexically the same as `path`: repeated separators, "." and
// ".." elements resolved ("/.." is "/", a relative path keeps its leading ".."),
// no trailing separator; "" becomes ".". The file system is not consulted.
std::string CleanPath(std::string_view path);

}  // namespace corvane::core
