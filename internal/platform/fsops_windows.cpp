#include <windows.h>

#include <io.h>

#include <algorithm>
#include <memory>

#include "internal/platform/fsops.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_error_windows.h"

namespace corvane::platform {

namespace {

struct File {
  HANDLE h;
  explicit File(HANDLE v) : h(v) {}
  ~File() {
    if (ok()) CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// FlushFileBuffers needs a handle that may write.
core::Status SyncFile(const std::string& path) {
  File f(CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!f.ok()) return core::Fail(Win32PathError("open", path, GetLastError()));
  if (!FlushFileBuffers(f.h)) return core::Fail(Win32PathError("sync", path, GetLastError()));
  return core::Ok();
}

// NTFS writes a folder's entries through its journal, and a replace made with
// MOVEFILE_WRITE_THROUGH is on disk when it returns: a folder has no buffers of
// its own to flush. The folder is flushed where the file system takes it (it asks
// for a handle that may write, which a folder of another account may refuse), and
// only a folder that cannot be opened at all is an error.
core::Status SyncDir(const std::string& path) {
  std::wstring w = WidePath(path);
  File f(CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (f.ok()) {
    FlushFileBuffers(f.h);
    return core::Ok();
  }
  File r(CreateFileW(w.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!r.ok()) return core::Fail(Win32PathError("open", path, GetLastError()));
  return core::Ok();
}

// Windows keeps access in the folder's inherited ACL, not in mode bits: `mode` is
// not applied.
core::Status CopyFileFlushed(const std::string& src, const std::string& dst, unsigned, bool replace) {
  File in(CreateFileW(WidePath(src).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                      FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in.ok()) return core::Fail(Win32PathError("open", src, GetLastError()));
  std::wstring to = WidePath(dst);
  File out(CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!out.ok()) return core::Fail(Win32PathError("open", dst, GetLastError()));
  core::Status st = core::Ok();
  constexpr DWORD kPiece = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kPiece]);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in.h, buf.get(), kPiece, &got, nullptr)) {
      st = core::Fail(Win32PathError("read", src, GetLastError()));
      break;
    }
    if (got == 0) break;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!WriteFile(out.h, buf.get() + done, got - done, &put, nullptr)) {
        st = core::Fail(Win32PathError("write", dst, GetLastError()));
        break;
      }
      done += put;
    }
    if (!st) break;
  }
  if (st && !FlushFileBuffers(out.h)) st = core::Fail(Win32PathError("sync", dst, GetLastError()));
  if (!CloseHandle(out.h) && st) st = core::Fail(Win32PathError("close", dst, GetLastError()));
  out.h = INVALID_HANDLE_VALUE;
  if (!st) DeleteFileW(to.c_str());
  return st;
}

core::Status HardLinkOrCopy(const std::string& src, const std::string& dst, bool* linked) {
  if (CreateHardLinkW(WidePath(dst).c_str(), WidePath(src).c_str(), nullptr)) {
    if (linked) *linked = true;
    return core::Ok();
  }
  DWORD code = GetLastError();
  // Another volume, a file system without links (FAT, many network shares), or
  // the 1023 links NTFS allows.
  if (code != ERROR_NOT_SAME_DEVICE && code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED &&
      code != ERROR_TOO_MANY_LINKS && code != ERROR_ACCESS_DENIED) {
    return core::Fail(core::Error::FromSystem(fmt::format("link {} {}: {}", src, dst, Win32Text(code)), ErrnoOf(code),
                                              code));
  }
  if (linked) *linked = false;
  return CopyFileFlushed(src, dst, 0644);
}

core::Status FlushFile(int fd, const std::string& pathForErrors) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return core::Fail(Win32PathError("sync", pathForErrors, ERROR_INVALID_HANDLE));
  if (!FlushFileBuffers(h)) return core::Fail(Win32PathError("sync", pathForErrors, GetLastError()));
  return core::Ok();
}

namespace {

// A file another program holds open without letting others delete it (a virus
// scanner, a backup program, an editor) refuses a rename: these codes are tried
// again for a while, as such programs let go within moments.
bool heldOpen(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
}

// One rename that replaces (NTFS makes it whole or not at all) and returns once it
// is on disk: 0, or the last error. `folderInPlace` tells a folder at `dst`, which
// refuses as a held file does but never lets go.
DWORD moveReplacing(const std::wstring& src, const std::wstring& dst, bool& folderInPlace) {
  folderInPlace = false;
  DWORD code = 0;
  DWORD waitMs = 10;
  for (int attempt = 0; attempt < 12; ++attempt) {
    if (MoveFileExW(src.c_str(), dst.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    code = GetLastError();
    const DWORD attrs = code == ERROR_ACCESS_DENIED ? GetFileAttributesW(dst.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      folderInPlace = true;
      return code;
    }
    if (!heldOpen(code)) break;
    Sleep(waitMs);  // about 4 seconds in all
    waitMs = std::min<DWORD>(waitMs * 2, 1000);
  }
  return code;
}

}  // namespace

core::Status ReplaceFile(const std::string& from, const std::string& to) {
  bool folder = false;
  const DWORD code = moveReplacing(WidePath(from), WidePath(to), folder);
  if (code == 0) return core::Ok();
  if (folder) return core::Fail(core::Error::FromSystem(fmt::format("replace {}: a folder is in its place", to), EISDIR, code));
  if (heldOpen(code)) {
    return core::Fail(core::Error::FromSystem(
        fmt::format("replace {}: another program holds the file open, or it is read-only ({}); it was left as it "
                    "was. Exclude the data folder from virus scans and backups that lock files, then try again",
                    to, Win32Text(code)),
        ErrnoOf(code), code));
  }
  return core::Fail(Win32PathError("replace", to, code));
}

core::Status RenameFile(const std::string& from, const std::string& to) {
  bool folder = false;
  const DWORD code = moveReplacing(WidePath(from), WidePath(to), folder);
  if (code == 0) return core::Ok();
  if (folder) {
    return core::Fail(
        core::Error::FromSystem(fmt::format("rename {} {}: a folder is in its place", from, to), EISDIR, code));
  }
  if (heldOpen(code)) {
    return core::Fail(core::Error::FromSystem(
        fmt::format("rename {} {}: another program holds one of the files open, or it is read-only ({}); both were "
                    "left as they were. Exclude the data folder from virus scans and backups that lock files, then "
                    "try again",
                    from, to, Win32Text(code)),
        ErrnoOf(code), code));
  }
  return core::Fail(Win32PathError("rename", from + " " + to, code));
}

// GetTempPathW: TMP, else TEMP, else the profile's or the Windows folder.
std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::string d = Utf8(std::wstring_view(buf, n));
  if (d.size() > 3 && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  return d;
}

}  // namespace corvane::platform
