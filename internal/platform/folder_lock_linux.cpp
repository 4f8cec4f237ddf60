#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/platform/folder_lock.h"

namespace corvane::platform {

namespace {

void fillError(FolderLockError& error, const char* what, const std::string& path, int err) {
  error.text = std::string(what) + " " + path + ": " + std::strerror(err);
  error.accessDenied = err == EACCES || err == EPERM;
  error.folderMissing = err == ENOENT;
}

// The process that holds the flock on the file open as `fd`, from /proc/locks; 0
// when none is listed (or the list cannot be read).
long flockHolder(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return 0;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4193 fd:01:1234 0 EOF"; a waiter's line has "->".
    std::istringstream f(line);
    std::string n, kind, mode, rw, dev;
    long pid = 0;
    if (!(f >> n >> kind) || kind != "FLOCK") continue;
    if (!(f >> mode >> rw >> pid >> dev)) continue;
    if (dev == id && pid > 0) return pid;
  }
  return 0;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

// The effective account of a running process, -1 when it is not running.
long processUid(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    std::istringstream f(line.substr(4));
    long real = -1, effective = -1;
    f >> real >> effective;
    return effective;
  }
  return -1;
}

std::string accountName(long uid) {
  std::ifstream in("/etc/passwd");
  std::string line;
  while (std::getline(in, line)) {
    auto a = line.find(':'), b = line.find(':', a + 1), c = line.find(':', b + 1);
    if (c == std::string::npos) continue;
    if (line.substr(b + 1, c - b - 1) == std::to_string(uid)) return line.substr(0, a);
  }
  return "uid " + std::to_string(uid);
}

FolderLockHolder holderOf(int fd) {
  FolderLockHolder h;
  h.pid = flockHolder(fd);
  if (h.pid > 0) h.program = firstLine("/proc/" + std::to_string(h.pid) + "/comm");
  return h;
}

// Who holds corvane.lock: the process the system lists, a Corvane server when it is
// the one the file names.
FolderLockHolder fileHolder(int fd) {
  FolderLockHolder h = holderOf(fd);
  char buf[32] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  long named = n > 0 ? std::strtol(buf, nullptr, 10) : 0;
  if (named > 0 && (h.pid == named || (h.pid == 0 && processUid(named) >= 0))) {
    h.server = true;
    if (h.pid == 0) {
      h.pid = named;
      h.program = firstLine("/proc/" + std::to_string(named) + "/comm");
    }
  }
  return h;
}

void writePid(int fd) {
  // Only for the refusal's text: the lock holds without it.
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace

FolderLock::Outcome FolderLock::TryLock(const std::string& dir, FolderLock& out, FolderLockError& error) {
  // Close-on-exec: a child program that outlives the server must not keep the lock.
  const std::string folder = dir.empty() ? "." : dir;
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    fillError(error, "open", folder, errno);
    return Outcome::failed;
  }
  // For writing only: a descriptor that any reader could have would let any
  // account take the lock. Opened in the folder just opened, whatever its path
  // names meanwhile.
  std::string path = dir.empty() ? kFolderLockName : dir + "/" + kFolderLockName;
  int fd = ::openat(dfd, kFolderLockName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    fillError(error, "open", path, errno);
    ::close(dfd);
    return Outcome::failed;
  }
  auto giveUp = [&] {
    ::close(fd);
    ::close(dfd);
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      error.holder = fileHolder(fd);
      giveUp();
      return Outcome::busy;
    }
    fillError(error, "lock", path, err);
    giveUp();
    return Outcome::failed;
  }
  FolderLockHolder passedOver;
  if (::flock(dfd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err != EWOULDBLOCK) {
      fillError(error, "lock", folder, err);
      giveUp();
      return Outcome::failed;
    }
    // A server whose corvane.lock was deleted or replaced, or any account that may
    // read the folder: only a holder that runs as this account, root or the
    // folder's owner could be a server here.
    FolderLockHolder h = holderOf(dfd);
    h.folder = true;
    struct stat st{};
    long uid = h.pid > 0 ? processUid(h.pid) : -1;
    bool couldServe = uid >= 0 && (uid == 0 || uid == static_cast<long>(::geteuid()) ||
                                   (::fstat(dfd, &st) == 0 && uid == static_cast<long>(st.st_uid)));
    if (couldServe) {
      error.holder = h;
      giveUp();
      return Outcome::busy;
    }
    if (uid >= 0) h.account = accountName(uid);
    passedOver = h;
    if (passedOver.pid <= 0) passedOver.pid = -1;  // held, by nobody the system names
  }
  writePid(fd);
  out = FolderLock();
  out.file_ = fd;
  out.folder_ = dfd;
  out.passedOver_ = std::move(passedOver);
  return Outcome::acquired;
}

FolderLock::Place FolderLock::StillAt(const std::string& dir) const {
  if (folder_ == kNone) return {Place::moved, {}};
  const char* path = dir.empty() ? "." : dir.c_str();
  struct stat locked{}, now{};
  if (::fstat(static_cast<int>(folder_), &locked) != 0) {
    return {Place::unknown, std::string("fstat of the locked folder ") + path + ": " + std::strerror(errno)};
  }
  int failed = detail::stillAtFailsForTest.load();
  if (failed == 0 && ::stat(path, &now) != 0) failed = errno;
  if (failed != 0) {
    // Only "nothing there" is an answer; a network volume's EIO, ESTALE or
    // EHOSTDOWN may be gone at the next look.
    if (failed == ENOENT || failed == ENOTDIR) return {Place::moved, {}};
    return {Place::unknown, std::string("stat ") + path + ": " + std::strerror(failed)};
  }
  if (locked.st_dev == now.st_dev && locked.st_ino == now.st_ino) return {Place::inPlace, {}};
  return {Place::moved, {}};
}

void FolderLock::release() {
  // Closing the descriptors drops the locks.
  if (file_ != kNone) ::close(static_cast<int>(file_));
  if (folder_ != kNone) ::close(static_cast<int>(folder_));
  file_ = folder_ = kNone;
  passedOver_ = {};
}

}  // namespace corvane::platform
