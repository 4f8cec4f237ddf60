// The folder lock on Windows: a byte range of the lock file locked with LockFileEx.
// The file is held open without delete sharing: while the lock is held nobody can
// delete or rename it (nor the folder, which holds an open file), so a newcomer
// always meets this file and its lock.
#include <windows.h>

#include "internal/platform/folder_lock.h"
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

namespace {

std::string errorText(const char* what, const std::string& path, DWORD code) {
  return std::string(what) + " " + path + ": " + Win32Text(code);
}

}  // namespace

FolderLock::Outcome FolderLock::TryLock(const std::string& dir, FolderLock& out, FolderLockError& error) {
  std::string path = dir.empty() ? kFolderLockName : dir + "\\" + kFolderLockName;
  // Not inheritable: a child program that outlives the server must not keep the lock.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // For writing only: LockFileEx takes a lock through a read-only handle too, and
  // any account that may read the file could then keep the server out.
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    error.text = errorText("open", path, code);
    error.accessDenied = code == ERROR_ACCESS_DENIED;
    error.folderMissing = code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND;
    return Outcome::failed;
  }
  OVERLAPPED ov{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return Outcome::busy;
    error.text = errorText("lock", path, code);
    return Outcome::failed;
  }
  out = FolderLock();
  out.file_ = reinterpret_cast<intptr_t>(h);
  return Outcome::acquired;
}

FolderLock::Place FolderLock::StillAt(const std::string& dir) const {
  // The held file cannot be deleted or renamed, and a folder that holds an open
  // file cannot be renamed: this finds what got past that anyway.
  if (file_ == kNone) return {Place::moved, {}};
  std::string path = dir.empty() ? kFolderLockName : dir + "\\" + kFolderLockName;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file_), &a)) {
    return {Place::unknown, errorText("look at the held", path, GetLastError())};
  }
  DWORD failed = static_cast<DWORD>(detail::stillAtFailsForTest.load());
  HANDLE now = INVALID_HANDLE_VALUE;
  if (failed == 0) {
    now = CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE) failed = GetLastError();
  }
  if (failed != 0) {
    // Only "nothing there" is an answer; a sharing violation or a network
    // volume's fault may be gone at the next look.
    if (failed == ERROR_FILE_NOT_FOUND || failed == ERROR_PATH_NOT_FOUND) return {Place::moved, {}};
    return {Place::unknown, errorText("open", path, failed)};
  }
  bool got = GetFileInformationByHandle(now, &b);
  DWORD code = got ? 0 : GetLastError();
  CloseHandle(now);
  if (!got) return {Place::unknown, errorText("look at", path, code)};
  bool same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
              a.nFileIndexLow == b.nFileIndexLow;
  return {same ? Place::inPlace : Place::moved, {}};
}

void FolderLock::release() {
  passedOver_ = {};
  if (file_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(file_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  file_ = kNone;
}

}  // namespace corvane::platform
