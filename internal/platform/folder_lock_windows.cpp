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
  char buf[512] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buf, sizeof buf, nullptr);
  while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' ')) buf[--n] = '\0';
  return std::string(what) + " " + path + ": " + (n ? buf : "error " + std::to_string(code));
}

}  // namespace

FolderLock::Outcome FolderLock::TryLock(const std::string& dir, FolderLock& out, FolderLockError& error) {
  std::string path = dir.empty() ? kFolderLockName : dir + "\\" + kFolderLockName;
  // Not inheritable: a child program that outlives the server must not keep the lock.
  HANDLE h = CreateFileW(Utf16(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // A lock is taken through a read-only handle as well, so an account that may
  // only read the folder still sees whether a server holds it.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileW(Utf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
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

void FolderLock::release() {
  if (file_ == kNone) return;
  HANDLE h = reinterpret_cast<HANDLE>(file_);
  OVERLAPPED ov{};
  UnlockFileEx(h, 0, 1, 0, &ov);
  CloseHandle(h);
  file_ = kNone;
}

}  // namespace corvane::platform
