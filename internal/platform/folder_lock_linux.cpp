#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/folder_lock.h"

namespace corvane::platform {

FolderLock::Outcome FolderLock::TryLock(const std::string& dir, FolderLock& out, FolderLockError& error) {
  std::string path = dir.empty() ? kFolderLockName : dir + "/" + kFolderLockName;
  // Close-on-exec: a child program that outlives the server must not keep the lock.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock is taken through a read-only descriptor as well, so an account that
  // may only read the folder still sees whether a server holds it.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    int err = errno;
    error.text = "open " + path + ": " + std::strerror(err);
    error.accessDenied = err == EACCES || err == EPERM;
    error.folderMissing = err == ENOENT;
    return Outcome::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::busy;
    error.text = "lock " + path + ": " + std::strerror(err);
    return Outcome::failed;
  }
  out = FolderLock();
  out.handle_ = fd;
  return Outcome::acquired;
}

void FolderLock::release() {
  if (handle_ == kNone) return;
  ::close(static_cast<int>(handle_));  // closing the descriptor drops the lock
  handle_ = kNone;
}

}  // namespace corvane::platform
