/*
 * Wraps Linux file calls so that failure comes back as a value: errno becomes a core::Error with a
 * step name and usually a path, and success carries the count, status or handle. InputFile and
 * OutputFile keep a descriptor with its path, while the free functions take a bare descriptor and,
 * for error text only, a path. Reads, writes and kernel copies start over when a signal interrupts
 * them. A read may give fewer bytes than asked, with 0 at the end; write and WriteAt go on until
 * everything is out.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/file.h"

namespace corvane::platform {

core::Result<InputFile> InputFile::Open(const std::string& path) {
  // O_CLOEXEC is set by the open itself, so another thread's fork and exec cannot come in between
  // and inherit the descriptor.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  InputFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

// O_NONBLOCK keeps a FIFO from holding the open; reads then block as usual.
core::Result<InputFile> InputFile::OpenNoFollow(const std::string& path) {
  // O_NOFOLLOW refuses a link only as the last part of the path, with ELOOP; links among the
  // folders above it are still followed.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  // F_SETFL replaces the status flags as a set, so the current ones are read first and only
  // O_NONBLOCK is taken out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  InputFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

namespace {

FileStatus statusOf(const struct stat& st) {
  FileStatus out;
  out.kind = S_ISREG(st.st_mode)   ? FileStatus::Kind::kRegular
             : S_ISDIR(st.st_mode) ? FileStatus::Kind::kDirectory
                                   : FileStatus::Kind::kOther;
  out.size = static_cast<int64_t>(st.st_size);
  // Widened before the multiplication, as the product needs 64 bits: 1700000000 s and 123456789 ns
  // give 1700000000123456789.
  out.modTimeNanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // An inode number is unique only within its device, so two statuses mean the same file only when
  // volumeId matches too.
  out.fileId = static_cast<uint64_t>(st.st_ino);
  out.volumeId = static_cast<uint64_t>(st.st_dev);
  out.links = static_cast<uint32_t>(st.st_nlink);
  return out;
}

}  // namespace

core::Result<FileStatus> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("stat", path));
  return statusOf(st);
}

// Describes a link itself, which comes out as kOther, where StatPath describes what the link leads
// to.
core::Result<FileStatus> LinkStatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::Error::FromErrno("lstat", path));
  return statusOf(st);
}

// Gives bare names in the order the file system hands them out; a failure midway drops the names
// gathered so far.
core::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return core::Fail(core::Error::FromErrno("open", dir));
  std::vector<std::string> out;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        // Built before closedir, which may change errno.
        core::Error err = core::Error::FromErrno("readdir", dir);
        ::closedir(d);
        return core::Fail(err);
      }
      break;
    }
    std::string_view name(e->d_name);
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

// FICLONE makes outFd share the data blocks of inFd. False covers every failure, such as a file
// system without clones.
bool CloneFileInto(int outFd, int inFd) { return ::ioctl(outFd, FICLONE, inFd) == 0; }

// Null offsets make the kernel use and move both file positions, so repeated calls carry on where
// the last one stopped. The count may be below n, and 0 with unsupported false means the input has
// ended.
core::Result<size_t> KernelCopy(int inFd, int outFd, size_t n, const std::string& outPathForErrors, bool mayFallBack,
                                bool& unsupported) {
  unsupported = false;
  for (;;) {
    ssize_t r = ::copy_file_range(inFd, nullptr, outFd, nullptr, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // EBADF is also what copy_file_range gives for an output opened for appending, not just for a
    // closed descriptor.
    if (mayFallBack && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                        errno == EBADF || errno == EPERM)) {
      unsupported = true;
      return size_t{0};
    }
    return core::Fail(core::Error::FromErrno("copying to", outPathForErrors));
  }
}

// Only starts the writing and drops any error, so it gives no promise that the data is on disk.
// The zero length means up to the end of the file.
void StartWriteBack(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

core::Status MakeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return core::Fail(core::Error::FromErrno("mkdir", path));
  return core::Ok();
}

core::Status HardLink(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return core::Fail(core::Error::FromErrno("link", from + " " + to));
  return core::Ok();
}

core::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return core::Fail(core::Error::FromErrno("remove", path));
  return core::Ok();
}

core::Status SetFileMode(int fd, unsigned mode, const std::string& pathForErrors) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return core::Fail(core::Error::FromErrno("chmod", pathForErrors));
  return core::Ok();
}

core::Status CloseFile(int fd, const std::string& pathForErrors) {
  // Not retried on EINTR: Linux has already released the number by then, and a second close could
  // hit a file opened since.
  if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close", pathForErrors));
  return core::Ok();
}

// pread leaves the file position alone, so this can be mixed with reads in order.
core::Result<size_t> ReadAt(int fd, void* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return core::Fail(core::Error::FromErrnoOp("read"));
  }
}

core::Result<FileStatus> InputFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return core::Fail(core::Error::FromErrno("stat", path_));
  return statusOf(st);
}

core::Result<size_t> InputFile::read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return core::Fail(core::Error::FromErrno("read", path_));
  }
}

core::Result<int64_t> InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return core::Fail(core::Error::FromErrno("stat", path_));
  return static_cast<int64_t>(st.st_size);
}

void InputFile::adviseSequential() const { ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL); }

void InputFile::adviseWillNeed(int64_t offset, int64_t len) const {
  ::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

core::Status InputFile::close() {
  int fd = fd_;
  // Cleared before the close, so a second call does nothing, even after a failed one.
  fd_ = -1;
  if (fd >= 0) return CloseFile(fd, path_);
  return core::Ok();
}

core::Result<OutputFile> OutputFile::Create(const std::string& path, unsigned mode, Open how) {
  // kUpdate neither creates nor empties, so mode has no effect there. kExclusive fails on an
  // existing file, and kTruncate empties it but keeps its mode.
  int flags = how == Open::kUpdate ? O_RDWR | O_CLOEXEC
                                   : O_WRONLY | O_CREAT | O_CLOEXEC | (how == Open::kExclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  OutputFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

core::Status OutputFile::setMode(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return core::Fail(core::Error::FromErrno("chmod", path_));
  return core::Ok();
}

core::Status OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("write", path_));
    }
    // A write may take only part of the data; the rest goes round again.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Ok();
}

core::Status OutputFile::flush() {
  if (::fsync(fd_) != 0) return core::Fail(core::Error::FromErrno("sync", path_));
  return core::Ok();
}

core::Status OutputFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return core::Fail(core::Error::FromErrno("close", path_));
  return core::Ok();
}

core::Status WriteAt(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrnoOp("write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
    // Moves with the data: if 4 of 10 bytes go out at offset 6, the other 6 follow at offset 10.
    offset += n;
  }
  return core::Ok();
}

core::Status SetPathMode(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return core::Fail(core::Error::FromErrno("chmod", path));
  return core::Ok();
}

std::optional<unsigned> PathMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100644 becomes
  // 0644.
  return static_cast<unsigned>(st.st_mode & 07777);
}

core::Result<FileStatus> StatFile(int fd, const std::string& pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(core::Error::FromErrno("stat", pathForErrors));
  return statusOf(st);
}

core::Result<int> OpenForAppend(const std::string& path, unsigned mode) {
  // O_APPEND puts each write at the current end, whoever moved it. O_RDWR lets the same descriptor
  // serve ReadAt.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  return fd;
}

// A short count goes back to the caller, since another writer's bytes may already follow the part
// written.
core::Result<size_t> AppendOnce(int fd, std::string_view data, const std::string& pathForErrors) {
  for (;;) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return core::Fail(core::Error::FromErrno("write", pathForErrors));
  }
}

core::Status TruncateFile(int fd, int64_t size, const std::string& pathForErrors) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return core::Fail(core::Error::FromErrno("truncate", pathForErrors));
  }
  return core::Ok();
}

core::Status TryLockFile(int fd, const std::string& pathForErrors) {
  // The lock belongs to this opening of the file, so a second open is refused even within one
  // process. It goes when the last descriptor of that opening is closed.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return core::Fail(core::Error::FromErrno("lock", pathForErrors));
  return core::Ok();
}

core::Error RetellSystemError(const core::Error& e, std::string_view op, std::string_view path) {
  return core::Error::FromErrno(op, path, e.sysErrno());
}

std::string SystemWords(const core::Error& e) { return std::strerror(e.sysErrno()); }

std::optional<std::string> AbsolutePath(const std::string& path) {
  std::error_code ec;
  // Only puts the current folder in front of a relative path; dots and links stay unresolved.
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  return abs.string();
}

std::string PathFileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
std::string PathParent(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
std::string PathLexicallyNormal(const std::string& path) {
  // Works on the text alone: "a/./b/../c" becomes "a/c", which may be another file if b is a link.
  return std::filesystem::path(path).lexically_normal().string();
}

core::Result<size_t> ReadFd(int fd, void* buf, size_t n, const std::string& pathForErrors) {
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return core::Fail(core::Error::FromErrno("read", pathForErrors));
  }
}

}  // namespace corvane::platform
