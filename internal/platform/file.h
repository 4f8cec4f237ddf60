#pragma once
// Files opened for reading or for writing, closed with the object. Their
// descriptors are the C runtime's (on Windows too), so that FlushFile and
// SendFile take them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace corvane::platform {

// What a file is, its size and when it was last written.
struct FileStatus {
  enum class Kind { kRegular, kDirectory, kOther };
  Kind kind = Kind::kOther;
  int64_t size = 0;
  int64_t modTimeNanos = 0;  // since the Unix epoch
  uint64_t fileId = 0;        // the file's number on its volume (the inode; the file index on Windows)
  uint64_t volumeId = 0;      // its volume (the device; the volume's serial number on Windows)
  uint32_t links = 0;         // how many names it has
  bool isDir() const { return kind == Kind::kDirectory; }
  bool isRegular() const { return kind == Kind::kRegular; }
};

// The status of what `path` names, a link followed. Errors read "stat <path>: <reason>".
core::Result<FileStatus> StatPath(const std::string& path);
// The same for the link itself where `path` is one (kOther). Errors read "lstat <path>: <reason>".
core::Result<FileStatus> LinkStatPath(const std::string& path);
// The names in the folder `dir`, "." and ".." left out, in no order. Errors read
// "open <dir>: <reason>" (isNotExist for a missing folder) or "readdir <dir>: <reason>".
core::Result<std::vector<std::string>> ListDir(const std::string& dir);
// Makes the open file `outFd` a clone of `inFd` where the file system shares blocks
// between files (a copy of no time and no room); false where it cannot (then
// nothing is written), always on Windows.
bool CloneFileInto(int outFd, int inFd);
// Up to `n` bytes copied by the system from where `inFd` is to where `outFd` is,
// both moving on: the count, 0 at the end of `inFd`. With `mayFallBack`,
// `unsupported` is set, and nothing copied, where the system cannot copy between
// these two (another file system, or Windows), and the caller copies through
// memory; without, that is an error. Errors read "copying to <path>: <reason>".
core::Result<size_t> KernelCopy(int inFd, int outFd, size_t n, const std::string& outPathForErrors, bool mayFallBack,
                                bool& unsupported);
// Starts writing the file's changed pages to disk without waiting; only advice
// (nothing on Windows).
void StartWriteBack(const std::string& path);
// Makes the folder `path` with `mode` less the creation mask (on Windows, where
// access comes from the parent folder, `mode` is not applied). Errors read
// "mkdir <path>: <reason>" (isExist when something is there).
core::Status MakeDir(const std::string& path, unsigned mode);
// Gives the file `from` the second name `to` (a hard link). Errors read
// "link <from> <to>: <reason>"; the caller decides whether to copy instead.
core::Status HardLink(const std::string& from, const std::string& to);
// Removes the file `path`. Errors read "remove <path>: <reason>" (isNotExist when it is gone).
core::Status RemoveFile(const std::string& path);
// Gives the open C runtime descriptor `fd` exactly `mode` (the creation mask aside);
// nothing on Windows, where access comes from the folder. Errors read "chmod <path>: <reason>".
core::Status SetFileMode(int fd, unsigned mode, const std::string& pathForErrors);
// Closes the C runtime descriptor `fd`. Errors read "close <path>: <reason>".
core::Status CloseFile(int fd, const std::string& pathForErrors);

// Up to `n` bytes from `offset` of the open C runtime descriptor `fd`, in one read
// of the system (an interrupted one goes on): fewer at the end, 0 past it. Errors
// read "read: <reason>".
core::Result<size_t> ReadAt(int fd, void* buf, size_t n, int64_t offset);

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { (void)close(); }
  InputFile(InputFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), pos_(o.pos_) { o.fd_ = -1; }
  InputFile& operator=(InputFile&& o) noexcept {
    if (this != &o) {
      (void)close();
      fd_ = o.fd_;
      path_ = std::move(o.path_);
      pos_ = o.pos_;
      o.fd_ = -1;
    }
    return *this;
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens `path`, not inherited by programs this process starts; on Windows others
  // may still write, rename and delete it meanwhile, as they may here. Errors read
  // "open <path>: <reason>".
  static core::Result<InputFile> Open(const std::string& path);
  // As Open, but a link in the last place of `path` is not followed (here it fails
  // with ELOOP; on Windows the link itself opens and status() tells kOther), and a
  // FIFO or a device does not keep the open waiting.
  static core::Result<InputFile> OpenNoFollow(const std::string& path);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Up to `n` bytes from `offset`, in one read of the system (an interrupted one
  // goes on): fewer at the end, 0 past it. Errors read "read: <reason>".
  core::Result<size_t> readAt(void* buf, size_t n, int64_t offset) const { return ReadAt(fd_, buf, n, offset); }
  // Up to `n` bytes from where the last read() ended (reads at an offset do not
  // move it). Errors read "read <path>: <reason>".
  core::Result<size_t> read(void* buf, size_t n);
  // The file's size now. Errors read "stat <path>: <reason>".
  core::Result<int64_t> size() const;
  // The open file's status. Errors read "stat <path>: <reason>".
  core::Result<FileStatus> status() const;
  // Tells the system the file is read from start to end; only advice.
  void adviseSequential() const;
  // Tells the system `len` bytes from `offset` are read soon; only advice.
  void adviseWillNeed(int64_t offset, int64_t len) const;
  // Errors read "close <path>: <reason>".
  core::Status close();

 private:
  int fd_ = -1;
  std::string path_;
  int64_t pos_ = 0;  // Windows: where read() goes on, since every read there moves the handle
};

// A file opened for writing. Errors read "<step> <path>: <reason>" and keep the
// system's number (a full disk is core::Error::isDiskFull).
class OutputFile {
 public:
  enum class Open {
    kTruncate,   // made, or emptied where it is there
    kExclusive,  // made; an error (isExist) where something is there
    kUpdate,     // opened as it is, for reading too; an error (isNotExist) where nothing is there
  };

  OutputFile() = default;
  ~OutputFile() {
    if (fd_ >= 0) (void)close();
  }
  OutputFile(OutputFile&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  OutputFile& operator=(OutputFile&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) (void)close();
      fd_ = o.fd_;
      path_ = std::move(o.path_);
      o.fd_ = -1;
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing, not inherited by programs this process starts. A
  // file it makes has `mode` less the creation mask; on Windows, where a file's
  // access comes from its folder, `mode` is not applied.
  static core::Result<OutputFile> Create(const std::string& path, unsigned mode, Open how);

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Gives the file exactly `mode` (the creation mask aside); nothing on Windows.
  core::Status setMode(unsigned mode);
  // Writes all of `data` where the last write ended.
  core::Status write(std::string_view data);
  // Flushes what was written to disk.
  core::Status flush();
  // Closes the file; an error means what was written may not all be there.
  core::Status close();

 private:
  int fd_ = -1;
  std::string path_;
};

// --- Positional writes, and the modes of paths ---

// Writes all of `data` at `offset` of the open C runtime descriptor `fd`, an
// interrupted or short write going on; where write() goes on is not a thing to
// count on afterwards (Windows moves it). Errors read "write: <reason>".
core::Status WriteAt(int fd, std::string_view data, int64_t offset);
// Gives what `path` names exactly `mode` (the creation mask aside); nothing on
// Windows, where access comes from the folder. Errors read "chmod <path>: <reason>".
core::Status SetPathMode(const std::string& path, unsigned mode);
// The permission bits (07777) of what `path` names, a link followed; nullopt when
// it cannot be read, and always on Windows, where access is the folder's ACL.
std::optional<unsigned> PathMode(const std::string& path);

// --- appending, locking, and the words of a failed call ---

// The status of the open C runtime descriptor `fd`. Errors read "stat <path>: <reason>".
core::Result<FileStatus> StatFile(int fd, const std::string& pathForErrors);
// Opens `path` for reading and for appending, made with `mode` less the creation
// mask where it is missing (on Windows `mode` is not applied), not inherited by
// programs this process starts: a C runtime descriptor for AppendOnce, ReadAt,
// TruncateFile, StatFile and CloseFile. Errors read "open <path>: <reason>".
core::Result<int> OpenForAppend(const std::string& path, unsigned mode);
// One write of the system at the end of the file `fd` that OpenForAppend opened,
// whatever else was written there meanwhile (an interrupted one goes on): how many
// bytes it took, which may be fewer than `data` holds. Errors read "write <path>: <reason>".
core::Result<size_t> AppendOnce(int fd, std::string_view data, const std::string& pathForErrors);
// Cuts the open file `fd` to `size` bytes. Errors read "truncate <path>: <reason>".
core::Status TruncateFile(int fd, int64_t size, const std::string& pathForErrors);
// Takes an exclusive lock on the open file `fd` without waiting. The lock goes
// with the descriptor's close, and with the process however it ends. On Windows
// it covers no byte of the content, so that others still read the file. Errors
// read "lock <path>: <reason>"; one is that another descriptor holds the lock.
core::Status TryLockFile(int fd, const std::string& pathForErrors);
// The system error `e` of one of this layer's file calls told as "<op> <path>:
// <the system's words>", for a caller whose step reads otherwise than the call.
core::Error RetellSystemError(const core::Error& e, std::string_view op, std::string_view path);
// The system's words for the error of a failed call, without the step and path
// around them.
std::string SystemWords(const core::Error& e);
// `path` made absolute against the working folder (on Windows its drive's too, and
// "." and ".." resolved), not looked up; none when the working folder cannot be read.
std::optional<std::string> AbsolutePath(const std::string& path);
// A path's last element, the path before it, and its lexically normal form, as
// std::filesystem makes them on this system, taken and given as UTF-8 (its narrow
// strings on Windows are of another code page).
std::string PathFileName(const std::string& path);
std::string PathParent(const std::string& path);
std::string PathLexicallyNormal(const std::string& path);

// --- Sequential reads ---

// Up to `n` bytes from where the C runtime descriptor `fd` is, moving it on, in
// one read of the system (an interrupted one goes on): 0 at the end. Errors read
// "read <path>: <reason>".
core::Result<size_t> ReadFd(int fd, void* buf, size_t n, const std::string& pathForErrors);

}  // namespace corvane::platform
