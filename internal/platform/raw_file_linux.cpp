/*
 * Works with direct POSIX calls, so modes, links and errno keep the system's own meaning. A
 * failing call goes through failed, which copies errno into the caller's Failure for FailureText
 * to put into words later. HeldDir works from a folder's descriptor instead of its path, so it
 * stays with the folder it reached even if that is renamed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/raw_file.h"

namespace corvane::platform::raw {

namespace {

// -1, with errno noted in `f`.
int failed(Failure& f) {
  f.err = errno;
  f.code = static_cast<unsigned long>(errno);
  return -1;
}

// failed returns -1, so the comparison is false every time: errno is noted and the caller gets
// false.
bool failedBool(Failure& f) { return failed(f) == 0; }

}  // namespace

std::string FailureText(const Failure& f) { return std::strerror(f.err); }

int OpenRead(const std::string& path, Failure& f) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? fd : failed(f);
}

int CreateExclusive(const std::string& path, unsigned mode, Failure& f) {
  // O_EXCL refuses a name already taken, even by a dangling link. The creation mask may take bits
  // from the mode here, 0666 becoming 0644 under a mask of 022, so fchmod sets it again on the
  // open descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return failed(f);
  ::fchmod(fd, static_cast<mode_t>(mode));
  return fd;
}

int OpenAppend(const std::string& path, unsigned mode, Failure& f) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  return fd >= 0 ? fd : failed(f);
}

int64_t Read(int fd, void* buf, size_t n, Failure& f) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return got;
    // A signal that came before any byte was read is no failure, so the call is made again.
    if (errno != EINTR) return failed(f);
  }
}

int64_t Write(int fd, const void* buf, size_t n, Failure& f) {
  for (;;) {
    ssize_t done = ::write(fd, buf, n);
    if (done >= 0) return done;
    if (errno != EINTR) return failed(f);
  }
}

void Close(int fd) { ::close(fd); }

int64_t SizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool MakeDir(const std::string& path, unsigned mode, bool exact, Failure& f) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return failedBool(f);
  if (exact) ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return true;
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ParentOf(const std::string& path) {
  std::filesystem::path p(path);
  return p.has_parent_path() ? p.parent_path().string() : std::string();
}

bool Rename(const std::string& from, const std::string& to, Failure& f) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  return failedBool(f);
}

bool Unlink(const std::string& path, Failure& f) {
  if (::unlink(path.c_str()) == 0) return true;
  return failedBool(f);
}

bool MayRename(const std::string&) { return true; }

bool RemoveTree(const std::string& path, std::string& reason) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    reason = ec.message();
    return false;
  }
  return true;
}

HeldDir::HeldDir(const std::string& dir, std::string_view sub) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t i = 0;
  while (fd >= 0 && i < sub.size()) {
    size_t j = sub.find('/', i);
    if (j == std::string_view::npos) j = sub.size();
    std::string part(sub.substr(i, j - i));
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // Opened relative to the folder held so far, with O_NOFOLLOW failing on a link. For "a//b" the
    // steps are "a", an empty part passed over, then "b". A refused part gives -1, which ends the
    // loop once the parent is closed.
    int next = part == ".." ? -1 : ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  fd_ = fd;
  open_ = fd >= 0;
}

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

bool HeldDir::list(std::vector<std::string>& names) const {
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate and fd_ stays open.
  int listFd = ::dup(fd_);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return false;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return true;
}

bool HeldDir::removeRegular(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace corvane::platform::raw
