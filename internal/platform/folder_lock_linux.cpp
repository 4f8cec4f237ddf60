#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/folder_lock.h"

namespace corvane::platform {

namespace {

void fillError(FolderLockError& error, const char* what, const std::string& path, int err) {
  error.text = std::string(what) + " " + path + ": " + std::strerror(err);
  error.accessDenied = err == EACCES || err == EPERM;
  error.folderMissing = err == ENOENT;
}

}  // namespace

FolderLock::Outcome FolderLock::TryLock(const std::string& dir, FolderLock& out, FolderLockError& error) {
  // The folder first: unlike the lock file, it cannot be unlinked or replaced under
  // the holder while the server's files stay where they are. Close-on-exec: a child
  // program that outlives the server must not keep the lock.
  const std::string folder = dir.empty() ? "." : dir;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    fillError(error, "open", folder, errno);
    return Outcome::failed;
  }
  if (::flock(dfd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(dfd);
    if (err == EWOULDBLOCK) return Outcome::busy;
    fillError(error, "lock", folder, err);
    return Outcome::failed;
  }
  std::string path = dir.empty() ? kFolderLockName : dir + "/" + kFolderLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock is taken through a read-only descriptor as well, so an account that
  // may only read the folder still sees whether a server holds it.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    fillError(error, "open", path, errno);
    ::close(dfd);
    return Outcome::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    ::close(dfd);
    if (err == EWOULDBLOCK) return Outcome::busy;
    fillError(error, "lock", path, err);
    return Outcome::failed;
  }
  out = FolderLock();
  out.file_ = fd;
  out.folder_ = dfd;
  return Outcome::acquired;
}

void FolderLock::release() {
  // Closing the descriptors drops the locks.
  if (file_ != kNone) ::close(static_cast<int>(file_));
  if (folder_ != kNone) ::close(static_cast<int>(folder_));
  file_ = folder_ = kNone;
}

}  // namespace corvane::platform
