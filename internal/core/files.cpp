#include "internal/core/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/core/text.h"

namespace corvane::core {

namespace fs = std::filesystem;

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::FromErrno("read", path);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status WriteAll(int fd, std::string_view data, std::string_view pathForErrors) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", pathForErrors));
    }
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
    int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      return TempFile{fd, p};
    }
    if (errno != EEXIST) return Fail(Error::FromErrno("open", p));
  }
  return Fail(Errorf("create temporary file in {}: too many attempts", dir));
}

Result<std::string> MakeTempDir(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string p = JoinPath(dir, TempFileName(prefix));
    if (::mkdir(p.c_str(), 0700) == 0) {
      ::chmod(p.c_str(), 0700);
      return p;
    }
    if (errno != EEXIST) return Fail(Error::FromErrno("mkdir", p));
  }
  return Fail(Errorf("create temporary folder in {}: too many attempts", dir));
}

Status MkdirAll(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Ok();
  fs::path p(path);
  if (p.has_parent_path() && p.parent_path() != p) {
    TRY(MkdirAll(p.parent_path().string(), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir", path));
  if (!fs::is_directory(path, ec)) return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  return Ok();
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf("remove {}: {}", path, ec.message()));
  }
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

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
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace corvane::core
