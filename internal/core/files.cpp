/*
 * Implements the file helpers on top of the platform's raw calls, plus path handling that works on
 * text alone. Each raw call reports through a Failure, which sysError turns into an Error that
 * keeps the path, the errno and the system's own number. Temporary files and folders rely on
 * exclusive creation, with a new random name whenever one is taken.
 */
#include "internal/core/files.h"

#include <vector>

#include "internal/core/text.h"
#include "internal/platform/raw_file.h"

namespace corvane::core {

namespace raw = platform::raw;

namespace {

Error sysError(std::string_view op, std::string_view path, const raw::Failure& f) {
  return Error::FromSystemAt(op, path, raw::FailureText(f), f.err, f.code);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  raw::Failure f;
  int fd = raw::OpenRead(path, f);
  if (fd < 0) return Fail(sysError("open", path, f));
  std::string out;
  char buf[65536];
  for (;;) {
    int64_t n = raw::Read(fd, buf, sizeof buf, f);
    if (n < 0) {
      // Close does not receive `f`, so the read's failure is still there for the message below.
      raw::Close(fd);
      return Fail(sysError("read", path, f));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  raw::Close(fd);
  return out;
}

// Empty data succeeds without touching `fd`. On failure part of the data may already be written,
// and the descriptor stays open for the caller.
Status WriteAll(int fd, std::string_view data, std::string_view pathForErrors) {
  while (!data.empty()) {
    raw::Failure f;
    int64_t n = raw::Write(fd, data.data(), data.size(), f);
    if (n < 0) return Fail(sysError("write", pathForErrors, f));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

std::string TempFileName(std::string_view prefix, std::string_view suffix) {
  return std::string(prefix) + RandomHex(kTempRandomDigits) + std::string(suffix);
}

Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = JoinPath(dir, TempFileName(prefix, suffix));
    raw::Failure f;
    int fd = raw::CreateExclusive(p, 0600, f);
    if (fd >= 0) return TempFile{fd, p};
    // Only a name already taken is worth another try; every other failure would repeat, so it ends
    // the loop at once.
    if (f.err != EEXIST) return Fail(sysError("open", p, f));
  }
  return Fail(Errorf("create temporary file in {}: too many attempts", dir));
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = JoinPath(dir, TempFileName(prefix));
    raw::Failure f;
    if (raw::MakeDir(p, 0700, /*exact=*/true, f)) return p;
    if (f.err != EEXIST) return Fail(sysError("mkdir", p, f));
  }
  return Fail(Errorf("create temporary folder in {}: too many attempts", dir));
}

Status MkdirAll(const std::string& path, unsigned mode) {
  if (raw::IsDir(path)) return Ok();
  // Parents come first; the recursion stops at a folder that exists or where the path has no other
  // parent.
  if (std::string parent = raw::ParentOf(path); !parent.empty() && parent != path) TRY(MkdirAll(parent, mode));
  raw::Failure f;
  // EEXIST is let through because someone else may have created the folder since the check above.
  // The IsDir call that follows then tells a folder from a file of the same name.
  if (!raw::MakeDir(path, mode, /*exact=*/false, f) && f.err != EEXIST) return Fail(sysError("mkdir", path, f));
  if (!raw::IsDir(path)) return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::string reason;
  // The reason arrives as text only, so this error carries no errno and isNotExist() is false for
  // it.
  if (!raw::RemoveTree(path, reason)) return Fail(Errorf("remove {}: {}", path, reason));
  return Ok();
}

bool PathExists(const std::string& path) { return raw::Exists(path); }

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      // A ".." cancels the element before it, unless that is itself a kept "..". So "a/../.."
      // drops "a" and then keeps the second "..", while "/../a" loses its ".." at the root and
      // gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  // Exactly one separator joins the parts, and a leading one in `b` is dropped, so "a/" and "/b"
  // give "a/b". Dot elements stay; CleanPath resolves those.
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace corvane::core
