/*
 * Does the file work through Win32 calls while callers keep holding C runtime descriptors. Paths
 * are widened first; openShared turns a new handle into a descriptor, and handleOf gets the handle
 * back for reads, writes and sizes. Failures pass through note, which keeps the Win32 code for
 * FailureText and an errno for callers that test one. Tree removal and HeldDir use the long path
 * form, because they build deeper paths by appending names.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>

#include "internal/platform/raw_file.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_errno_windows.h"

namespace corvane::platform::raw {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void note(Failure& f, DWORD code) {
  f.code = code;
  f.err = ErrnoOf(code);
}

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// One ReadFile or WriteFile takes at most a DWORD's worth.
DWORD piece(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, 1u << 30)); }

// Shared for reading, writing and deleting too, as a descriptor is here; the
// handle goes to the C runtime.
int openShared(const std::string& path, DWORD access, DWORD disposition, int crtFlags, Failure& f) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    note(f, GetLastError());
    return -1;
  }
  // On success the descriptor owns the handle, and _close closes both. Only when no descriptor
  // could be made must the handle be closed here.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    note(f, ERROR_TOO_MANY_OPEN_FILES);
  }
  return fd;
}

// The \\?\ form of a path always, so that names appended to it may go past MAX_PATH.
std::wstring longPath(const std::string& path) {
  std::wstring w = WidePath(path);
  // A path already in the long form is kept, and an empty one stays empty. "\\server\share\x"
  // becomes "\\?\UNC\server\share\x" and "C:\x" becomes "\\?\C:\x". The prefix turns off the
  // system's own path normalising, so "/" and ".." are not interpreted after it.
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.empty()) return w;
  if (w.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + w.substr(2);
  return L"\\\\?\\" + w;
}

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The length of the root of `path`: "C:\", "C:", "\\server\share\", "\\?\C:\", "\" or 0.
size_t rootLength(const std::string& p) {
  size_t i = 0;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && isSeparator(p[3])) {
      i = 4;
      // After "\\?\UNC\" the server's name starts at 8, and the loop below skips it and the share
      // as for a plain "\\server\share\", whose root length is 15.
      if (p.compare(i, 4, "UNC\\") == 0) {
        i += 4;
      } else {
        // "\\?\C:\x" has a root of 7; "\\?\C:" ends early, so min gives 6. Without a drive only
        // the 4 characters of the prefix count.
        return p.size() >= i + 2 && p[i + 1] == ':' ? std::min(p.size(), i + 3) : i;
      }
    } else {
      i = 2;
    }
    // The server's name and the share's.
    for (int part = 0; part < 2 && i < p.size(); ++part) {
      while (i < p.size() && !isSeparator(p[i])) ++i;
      if (i < p.size()) ++i;
    }
    return i;
  }
  // "C:\a" gives 3, but "C:a", relative to the drive's current folder, gives 2.
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && isSeparator(p[2]) ? 3 : 2;
  return !p.empty() && isSeparator(p[0]) ? 1 : 0;
}

// Asks the open handle, not the path, so the answer is about the very object that was opened. A
// link shows its reparse attribute only if the handle was opened with
// FILE_FLAG_OPEN_REPARSE_POINT.
bool openedFolder(HANDLE h, bool linksRefused) {
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(h, &d)) return false;
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  return !linksRefused || !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes what `path` names, its attributes `attrs`: a folder with what it holds,
// a link to a folder as the link alone. 0 or the Win32 code of the failure.
DWORD removeTree(const std::wstring& path, DWORD attrs) {
  // A junction or folder link carries both attributes and skips the listing, so nothing in its
  // target is touched.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW d{};
    HANDLE h = FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      // No entries at all still leaves the folder itself to remove below; a path that is gone
      // means there is nothing left to do.
      if (e != ERROR_FILE_NOT_FOUND) return e == ERROR_PATH_NOT_FOUND ? 0 : e;
    } else {
      for (;;) {
        std::wstring_view name(d.cFileName);
        if (name != L"." && name != L"..") {
          if (DWORD e = removeTree(path + L"\\" + std::wstring(name), d.dwFileAttributes); e != 0) {
            FindClose(h);
            return e;
          }
        }
        if (!FindNextFileW(h, &d)) {
          DWORD e = GetLastError();
          // The search must be closed before the folder is removed, since its open handle would
          // keep the folder in place.
          FindClose(h);
          if (e == ERROR_NO_MORE_FILES) break;
          return e;
        }
      }
    }
  }
  // A read-only file goes as it does here, where the folder's access decides.
  if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (ok) return 0;
  DWORD e = GetLastError();
  // Something else may have removed it since it was listed, which is the result wanted.
  return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? 0 : e;
}

}  // namespace

std::string FailureText(const Failure& f) { return Win32Text(static_cast<DWORD>(f.code)); }

int OpenRead(const std::string& path, Failure& f) { return openShared(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, f); }

int CreateExclusive(const std::string& path, unsigned, Failure& f) {
  return openShared(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, _O_RDWR, f);
}

// Append-only access: every write lands at the end, as O_APPEND's do. Delete
// sharing lets the file be renamed while it is open, as a rotation does.
int OpenAppend(const std::string& path, unsigned, Failure& f) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA is what makes the system place each write at the end.
  return openShared(path, FILE_APPEND_DATA, OPEN_ALWAYS, _O_WRONLY | _O_APPEND, f);
}

int64_t Read(int fd, void* buf, size_t n, Failure& f) {
  DWORD got = 0;
  // piece caps a request at 1 GiB, so a larger one comes back with a smaller count and the caller
  // has to go on from there.
  if (!::ReadFile(handleOf(fd), buf, piece(n), &got, nullptr)) {
    DWORD e = GetLastError();
    // A pipe whose writer has closed reports an error here; it is given as 0, the end of the data,
    // as read does on POSIX.
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return 0;
    note(f, e);
    return -1;
  }
  return got;
}

int64_t Write(int fd, const void* buf, size_t n, Failure& f) {
  DWORD done = 0;
  if (!::WriteFile(handleOf(fd), buf, piece(n), &done, nullptr)) {
    note(f, GetLastError());
    return -1;
  }
  return done;
}

void Close(int fd) { _close(fd); }

int64_t SizeOf(int fd) {
  LARGE_INTEGER n{};
  return GetFileSizeEx(handleOf(fd), &n) ? static_cast<int64_t>(n.QuadPart) : -1;
}

bool MakeDir(const std::string& path, unsigned, bool, Failure& f) {
  if (CreateDirectoryW(WidePath(path).c_str(), nullptr)) return true;
  note(f, GetLastError());
  return false;
}

bool IsDir(const std::string& path) {
  // FILE_FLAG_BACKUP_SEMANTICS is required to open a folder at all. Access 0 is enough to ask for
  // attributes.
  HANDLE h = CreateFileW(WidePath(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool dir = openedFolder(h, false);
  CloseHandle(h);
  return dir;
}

bool Exists(const std::string& path) { return GetFileAttributesW(WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ParentOf(const std::string& path) {
  // The root is never cut into. "C:\a\b" loses "b" and then the separator, giving "C:\a"; "C:\a"
  // stops at the root and gives "C:\"; a bare "a" gives "". A trailing separator counts as an
  // empty last name, so "C:\a\" gives "C:\a".
  size_t root = rootLength(path);
  size_t end = path.size();
  while (end > root && !isSeparator(path[end - 1])) --end;
  if (end <= root) return path.substr(0, root);
  while (end > root && isSeparator(path[end - 1])) --end;
  return path.substr(0, std::max(end, root));
}

bool Rename(const std::string& from, const std::string& to, Failure& f) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
  if (MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  note(f, GetLastError());
  return false;
}

bool Unlink(const std::string& path, Failure& f) {
  if (DeleteFileW(WidePath(path).c_str())) return true;
  note(f, GetLastError());
  return false;
}

bool MayRename(const std::string& path) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  // Only a sharing violation counts as no; a missing file or refused access still gives true,
  // leaving Rename to report it.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return true;
}

bool RemoveTree(const std::string& path, std::string& reason) {
  std::wstring w = longPath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  DWORD e = 0;
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
  } else {
    e = removeTree(w, attrs);
  }
  if (e == 0) return true;
  reason = Win32Text(e);
  return false;
}

// Held without delete sharing, no element can be renamed or removed, nor put
// in another's place, until the folder is closed.
HeldDir::HeldDir(const std::string& dir, std::string_view sub) {
  std::wstring path = longPath(dir);
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = CreateFileW(path.c_str(), 0, kShare, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  handles_.push_back(h);
  // An early return leaves open_ false, and the destructor still closes the handles gathered so
  // far.
  if (!openedFolder(h, false)) return;
  size_t i = 0;
  while (i < sub.size()) {
    size_t j = sub.find('/', i);
    if (j == std::string_view::npos) j = sub.size();
    std::string_view part = sub.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    // A backslash would put two elements into one open, and only the last of them would be checked
    // for being a link.
    if (part == ".." || part.find('\\') != std::string_view::npos) return;
    path += L"\\" + Utf16(part);
    // Opens a link itself and not its target, so that openedFolder can refuse it.
    h = CreateFileW(path.c_str(), 0, kShare, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    handles_.push_back(h);
    if (!openedFolder(h, true)) return;
  }
  path_ = std::move(path);
  open_ = true;
}

HeldDir::~HeldDir() {
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it) CloseHandle(*it);
}

bool HeldDir::list(std::vector<std::string>& names) const {
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileExW((path_ + L"\\*").c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  // Finding no entry at all is an empty folder, not a failure.
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  for (;;) {
    std::wstring_view name(d.cFileName);
    if (name != L"." && name != L"..") names.push_back(Utf8(name));
    if (!FindNextFileW(h, &d)) {
      DWORD e = GetLastError();
      FindClose(h);
      return e == ERROR_NO_MORE_FILES;
    }
  }
}

// The file is checked and removed through one handle, so what is removed is
// what was checked.
bool HeldDir::removeRegular(const std::string& name) const {
  // A separator would let the name reach outside the held folder.
  if (name.empty() || name.find_first_of("/\\") != std::string::npos) return false;
  HANDLE h = CreateFileW((path_ + L"\\" + Utf16(name)).c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION d{};
  bool regular = GetFileInformationByHandle(h, &d) &&
                 !(d.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
  // Marks the file for deletion through the handle; the mark takes effect as handles close, so
  // CloseHandle follows it.
  FILE_DISPOSITION_INFO gone{TRUE};
  bool removed = regular && SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
  CloseHandle(h);
  return removed;
}

}  // namespace corvane::platform::raw
