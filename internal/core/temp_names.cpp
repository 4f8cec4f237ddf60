#include "internal/core/temp_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/core/text.h"

namespace corvane::core {

namespace {

bool isRandomPart(std::string_view s) {
  return s.size() == kTempRandomDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Opens `sub` below the open folder `at`, one element at a time and never
// through a link. -1 when an element is missing, a link or no folder.
int openBelow(int at, std::string_view sub) {
  int fd = ::dup(at);
  size_t i = 0;
  while (fd >= 0 && i < sub.size()) {
    size_t j = sub.find('/', i);
    if (j == std::string_view::npos) j = sub.size();
    std::string part(sub.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == ".") continue;
    int next = part == ".." ? -1 : ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

bool removeRegular(int dirfd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(dirfd, name.c_str(), 0) == 0;
}

}  // namespace

std::string MakeTempName(const TempName& t, std::string_view finalName) {
  if (t.fixed) return std::string(t.prefix);
  std::string head(t.prefix);
  if (!t.infix.empty()) head += std::string(finalName) + std::string(t.infix);
  return TempFileName(head, t.suffix);
}

Result<TempFile> CreateTemp(const std::string& dir, const TempName& t, std::string_view finalName) {
  if (t.fixed) return Fail(Errorf("create temporary file in {}: {} is a fixed name", dir, t.prefix));
  std::string head(t.prefix);
  if (!t.infix.empty()) head += std::string(finalName) + std::string(t.infix);
  return CreateTemp(dir, head, t.suffix);
}

bool IsPackageFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = AsciiLower(name.substr(dot));
  return ext == ".msu" || ext == ".cab";
}

bool IsTempName(std::string_view name, const TempName& t) {
  if (t.fixed) return name == t.prefix;
  if (name.size() <= t.prefix.size() + t.suffix.size()) return false;
  if (!HasPrefix(name, t.prefix) || !HasSuffix(name, t.suffix)) return false;
  std::string_view middle = name.substr(t.prefix.size(), name.size() - t.prefix.size() - t.suffix.size());
  if (middle.size() < kTempRandomDigits || !isRandomPart(middle.substr(middle.size() - kTempRandomDigits))) return false;
  std::string_view head = middle.substr(0, middle.size() - kTempRandomDigits);
  if (t.infix.empty()) return head.empty();
  // A final name before the infix: in the same folder, never empty.
  if (!HasSuffix(head, t.infix)) return false;
  std::string_view final = head.substr(0, head.size() - t.infix.size());
  if (final.empty() || final.find('/') != std::string_view::npos) return false;
  return t.finalName == nullptr || t.finalName(final);
}

bool IsTempName(std::string_view name, std::span<const TempName> names) {
  return std::any_of(names.begin(), names.end(), [&](const TempName& t) { return IsTempName(name, t); });
}

std::vector<std::string> SweepTempFiles(const std::string& dir, std::span<const TempName> names) {
  return SweepTempFiles(dir, {}, names);
}

std::vector<std::string> SweepTempFiles(const std::string& dir, std::string_view sub, std::span<const TempName> names) {
  std::vector<std::string> removed;
  int top = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return removed;
  int fd = openBelow(top, sub);
  ::close(top);
  if (fd < 0) return removed;
  const std::string base = sub.empty() ? dir : JoinPath(dir, sub);
  // A fixed name is the one the file system answers to; the others are read
  // from the folder, whose names are as their writers made them.
  bool patterns = false;
  for (const auto& t : names) {
    if (!t.fixed) {
      patterns = true;
      continue;
    }
    std::string name(t.prefix);
    if (removeRegular(fd, name)) removed.push_back(JoinPath(base, name));
  }
  if (patterns) {
    int listFd = ::dup(fd);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr && listFd >= 0) ::close(listFd);
    std::vector<std::string> doomed;
    while (d != nullptr) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string name = e->d_name;
      if (IsTempName(name, names)) doomed.push_back(std::move(name));
    }
    if (d != nullptr) ::closedir(d);
    for (const auto& name : doomed) {
      if (removeRegular(fd, name)) removed.push_back(JoinPath(base, name));
    }
  }
  ::close(fd);
  std::sort(removed.begin(), removed.end());
  return removed;
}

namespace {

// The folders a writer makes and removes whole: a path in one of them is shown
// as the folder that holds it.
constexpr TempName kTempFolders[] = {temps::kBackupSnapshot, temps::kBackupDownload, temps::kRestoreStage};

// Where a write had no room: the folder of `path`, above any temporary folder.
std::string folderOf(std::string_view path) {
  size_t end = path.rfind('/');
  if (end == std::string_view::npos) return "";
  for (size_t start = 0; start < end;) {
    size_t slash = path.find('/', start);
    if (IsTempName(path.substr(start, slash - start), kTempFolders)) {
      end = start > 0 ? start - 1 : 0;
      break;
    }
    start = slash + 1;
  }
  return std::string(path.substr(0, end == 0 ? 1 : end));
}

}  // namespace

std::string DiskFullText(const Error& e, std::string text) {
  const Error* sys = e.sysCause();
#ifdef EDQUOT
  const char* what = sys->sysErrno() == EDQUOT ? "the disk quota is used up" : "the disk is full";
#else
  const char* what = "the disk is full";
#endif
  const std::string own = sys->message();
  if (text == own) {
    text = "a file could not be written";
  } else if (size_t at = text.find(": " + own); at != std::string::npos) {
    text.erase(at, own.size() + 2);
  }
  std::string folder = folderOf(sys->sysPath());
  if (folder.empty()) return fmt::format("{}: {}; free some space on it, then try again", what, text);
  return fmt::format("{}: {} (no room left in {}); free some space on that disk, then try again", what, text, folder);
}

}  // namespace corvane::core
