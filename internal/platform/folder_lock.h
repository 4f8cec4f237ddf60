#pragma once
// An exclusive lock on a folder for as long as the object lives. The system drops
// it when the process ends, however it ends, so a crash leaves no stale lock.
//
// The lock is the lock file "corvane.lock", opened for writing: only the account
// that may write the file (0600, in a folder only that account may write) can
// take it, so no other account can keep a server out. The holder writes its
// process ID into the file, so a refusal can name it.
//
// The lock must stay with the folder even when someone deletes or replaces the
// lock file: here the folder itself is locked too (flock on a descriptor of the
// directory). Any account that may read the folder can take that one, so a
// holder of the folder's lock alone keeps others out only when it runs as an
// account that could run a server on the folder. On Windows the lock file is held
// open without delete sharing, so it cannot be deleted or renamed while held.
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::platform {

inline constexpr const char* kFolderLockName = "corvane.lock";

// Who holds a lock, as far as the system tells.
struct FolderLockHolder {
  long pid = 0;          // 0: not known
  std::string program;   // its program's name, when known
  bool server = false;   // it is the process that corvane.lock names: a Corvane server
  bool folder = false;   // it holds the folder's own lock, not corvane.lock
  std::string account;   // its account, for a holder that was passed over
};

// "process 1234 (flock)", or "a process that could not be named".
std::string DescribeHolder(const FolderLockHolder& h);

// Why a lock could not be tried, or who holds it (`busy`).
struct FolderLockError {
  std::string text;
  bool accessDenied = false;  // the account may not open the folder or the lock file
  bool folderMissing = false;
  FolderLockHolder holder;    // for `busy`
};

class FolderLock {
 public:
  enum class Outcome { acquired, busy, failed };

  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(FolderLock&& o) noexcept
      : file_(o.file_), folder_(o.folder_), passedOver_(std::move(o.passedOver_)) {
    o.file_ = o.folder_ = kNone;
  }
  FolderLock& operator=(FolderLock&& o) noexcept {
    if (this != &o) {
      release();
      file_ = o.file_;
      folder_ = o.folder_;
      passedOver_ = std::move(o.passedOver_);
      o.file_ = o.folder_ = kNone;
    }
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock without waiting: `busy` when another holder has it (another
  // process, or another object of this one; `error.holder` tells who). `error`
  // tells a failure.
  static Outcome TryLock(const std::string& dir, FolderLock& out, FolderLockError& error);

  // As TryLock, but while another holder has the lock, tries again every 100 ms for
  // up to `wait` (a holder that is on its way out lets go soon). `waiting` is called
  // once when the first try finds the lock held and there is time to wait;
  // `stillWaiting`, when given, after each try that finds it still held.
  static Outcome Lock(const std::string& dir, FolderLock& out, FolderLockError& error,
                      std::chrono::milliseconds wait, const std::function<void()>& waiting = {},
                      const std::function<void()>& stillWaiting = {});

  bool held() const { return file_ != kNone; }
  void release();

  // What StillAt finds at a path. Only a definite answer is `moved`: the path
  // names another folder, or nothing (not found). Any other failure to look (an
  // I/O error or a stale handle of a network volume, a sharing violation) is
  // `unknown`, with the system's error: it may pass, so it decides nothing.
  struct Place {
    enum Kind { inPlace, moved, unknown };
    Kind kind = unknown;
    std::string error;  // for unknown
  };

  // Whether `dir` still names the folder this lock was taken in: moved once the
  // folder was renamed, deleted or replaced by another one; a lock not held is at
  // no folder (moved). Cheap (one stat).
  Place StillAt(const std::string& dir) const;

  // A process of another account that held the folder's own lock when this one
  // was taken: it was passed over (pid 0: none).
  const FolderLockHolder& passedOver() const { return passedOver_; }

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t file_ = kNone;    // the lock file: a descriptor here, a HANDLE on Windows
  intptr_t folder_ = kNone;  // the folder's descriptor (not used on Windows)
  FolderLockHolder passedOver_;
};

namespace detail {
// Test seam: while not 0, StillAt's look at the path fails with this error (an
// errno here, a Win32 error code on Windows) instead of asking the system.
extern std::atomic<int> stillAtFailsForTest;
}  // namespace detail

}  // namespace corvane::platform
