#pragma once
// An exclusive lock on a folder for as long as the object lives. The system drops
// it when the process ends, however it ends, so a crash leaves no stale lock.
//
// The lock must stay with the folder even when someone deletes or replaces the
// lock file "corvane.lock" in it: here the folder itself is locked (flock on a
// descriptor of the directory) beside the lock file; on Windows the lock file is
// held open without delete sharing, so it cannot be deleted or renamed while held.
// The lock file is locked on both, as older versions of the server lock only it.
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace corvane::platform {

inline constexpr const char* kFolderLockName = "corvane.lock";

// Why a lock could not be tried.
struct FolderLockError {
  std::string text;
  bool accessDenied = false;  // the account may not open the folder or the lock file
  bool folderMissing = false;
};

class FolderLock {
 public:
  enum class Outcome { acquired, busy, failed };

  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(FolderLock&& o) noexcept : file_(o.file_), folder_(o.folder_) { o.file_ = o.folder_ = kNone; }
  FolderLock& operator=(FolderLock&& o) noexcept {
    if (this != &o) {
      release();
      file_ = o.file_;
      folder_ = o.folder_;
      o.file_ = o.folder_ = kNone;
    }
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock without waiting: `busy` when another holder has it (another
  // process, or another object of this one). `error` tells a failure.
  static Outcome TryLock(const std::string& dir, FolderLock& out, FolderLockError& error);

  // As TryLock, but while another holder has the lock, tries again every 100 ms for
  // up to `wait` (a holder that is on its way out lets go soon). `waiting` is called
  // once when the first try finds the lock held and there is time to wait.
  static Outcome Lock(const std::string& dir, FolderLock& out, FolderLockError& error,
                      std::chrono::milliseconds wait, const std::function<void()>& waiting = {});

  bool held() const { return file_ != kNone; }
  void release();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t file_ = kNone;    // the lock file: a descriptor here, a HANDLE on Windows
  intptr_t folder_ = kNone;  // the folder's descriptor (not used on Windows)
};

}  // namespace corvane::platform
