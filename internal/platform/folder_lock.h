#pragma once
// An exclusive lock on a folder, held through the lock file "corvane.lock" in it
// for as long as the object lives (flock here, LockFileEx on Windows). The system
// drops it when the process ends, however it ends, so a crash leaves no stale lock.
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <cstdint>
#include <string>

namespace corvane::platform {

inline constexpr const char* kFolderLockName = "corvane.lock";

// Why a lock could not be tried.
struct FolderLockError {
  std::string text;
  bool accessDenied = false;  // the account may not open the lock file
  bool folderMissing = false;
};

class FolderLock {
 public:
  enum class Outcome { acquired, busy, failed };

  FolderLock() = default;
  ~FolderLock() { release(); }
  FolderLock(FolderLock&& o) noexcept : handle_(o.handle_) { o.handle_ = kNone; }
  FolderLock& operator=(FolderLock&& o) noexcept {
    if (this != &o) {
      release();
      handle_ = o.handle_;
      o.handle_ = kNone;
    }
    return *this;
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock without waiting: `busy` when another holder has it (another
  // process, or another object of this one). `error` tells a failure.
  static Outcome TryLock(const std::string& dir, FolderLock& out, FolderLockError& error);

  bool held() const { return handle_ != kNone; }
  void release();

 private:
  static constexpr intptr_t kNone = -1;
  intptr_t handle_ = kNone;  // a descriptor here, a HANDLE on Windows
};

}  // namespace corvane::platform
