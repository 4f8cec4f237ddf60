/*
 * Implements the file-system calls on plain POSIX descriptors. Failures come back as a status
 * built from errno, with the operation and the path in it. HardLinkOrCopy falls back on
 * CopyFileFlushed when no link can be made, and ReplaceFile ends with SyncDir on the parent
 * folder, while RenameFile leaves that flush to its caller.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/core/files.h"
#include "internal/platform/fsops.h"

namespace corvane::platform {

core::Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  int rc = ::fsync(fd);
  // Saved at once, since the close below may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::Fail(core::Error::FromErrno("sync", path, err));
  return core::Ok();
}

core::Status SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems answer EINVAL because they cannot fsync a folder; that counts as success,
  // other errors do not.
  if (rc != 0 && err != EINVAL) return core::Fail(core::Error::FromErrno("sync", path, err));
  return core::Ok();
}

core::Status FlushFile(int fd, const std::string& pathForErrors) {
  if (::fsync(fd) != 0) return core::Fail(core::Error::FromErrno("sync", pathForErrors));
  return core::Ok();
}

core::Status ReplaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::Fail(core::Error::FromErrno("replace", to));
  // The parent folder to flush: "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
  auto slash = to.rfind('/');
  (void)SyncDir(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : to.substr(0, slash));
  return core::Ok();
}

core::Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return core::Fail(core::Error::FromErrno("rename", from + " " + to));
  return core::Ok();
}

core::Status CopyFileFlushed(const std::string& src, const std::string& dst, unsigned mode, bool replace) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(core::Error::FromErrno("open", src));
  // With O_EXCL an existing `dst` fails here, before the unlink at the end, so a file that was
  // already there is not removed.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | (replace ? O_TRUNC : O_EXCL) | O_CLOEXEC, mode);
  if (out < 0) {
    core::Error e = core::Error::FromErrno("open", dst);
    ::close(in);
    return core::Fail(e);
  }
  // open took the creation mask off `mode`; this sets the exact bits on a new file.
  if (!replace) ::fchmod(out, mode);
  core::Status st = core::Ok();
  // copy_file_range keeps the bytes in the kernel; fall back to read/write.
  for (;;) {
    // Null offsets make the call use and advance both descriptors' own positions. A short copy is
    // therefore continued by the next round, and the read loop below can take over midway without
    // losing or repeating bytes.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      st = core::Fail(core::Error::FromErrno("copy", dst));
      break;
    }
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
      ssize_t r = ::read(in, buf.get(), 1 << 20);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        st = core::Fail(core::Error::FromErrno("read", src));
        break;
      }
      if (r == 0) break;
      st = core::WriteAll(out, std::string_view(buf.get(), static_cast<size_t>(r)), dst);
      if (!st) break;
    }
    break;
  }
  if (st && ::fsync(out) != 0) st = core::Fail(core::Error::FromErrno("sync", dst));
  // Closed even after a failure, but an earlier error is kept, as it is nearer the cause.
  if (::close(out) != 0 && st) st = core::Fail(core::Error::FromErrno("close", dst));
  ::close(in);
  if (!st) ::unlink(dst.c_str());
  return st;
}

core::Status HardLinkOrCopy(const std::string& src, const std::string& dst, bool* linked) {
  if (::link(src.c_str(), dst.c_str()) == 0) {
    if (linked) *linked = true;
    return core::Ok();
  }
  int err = errno;
  // Only these codes mean that no link can be made here. Others, such as EEXIST for a `dst`
  // already there, are returned without trying a copy.
  if (err != EXDEV && err != EPERM && err != EMLINK && err != EOPNOTSUPP && err != ENOSYS) {
    return core::Fail(core::Errorf("link {} {}: {}", src, dst, std::strerror(err)));
  }
  if (linked) *linked = false;
  struct stat st {};
  // Permission bits only: a source of 0100640 gives 0640. If stat fails, 0644 is used.
  unsigned mode = ::stat(src.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
  return CopyFileFlushed(src, dst, mode);
}

std::string TempDir() {
  for (const char* v : {"TMPDIR", "TEMP", "TMP"}) {
    const char* d = std::getenv(v);
    if (d != nullptr && *d != '\0') return d;
  }
  return "/tmp";
}

}  // namespace corvane::platform
