#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <filesystem>

#include "internal/platform/file.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_error_windows.h"

namespace corvane::platform {

namespace {

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// One ReadFile takes at most a DWORD's worth.
DWORD piece(size_t n) { return static_cast<DWORD>(std::min<size_t>(n, 1u << 30)); }

// Opens `path` shared for reading, writing and deleting too, as a descriptor is
// here, and hands the handle to the C runtime.
core::Result<int> openShared(const std::string& path, DWORD access, DWORD disposition, DWORD flags, int crtFlags) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(Win32PathError("open", path, GetLastError()));
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return core::Fail(Win32PathError("open", path, ERROR_TOO_MANY_OPEN_FILES));
  }
  return fd;
}

}  // namespace

// A file being read must not stop the store from replacing or removing it. A
// folder opens too (its status can be read, and reading it fails), as it does here.
core::Result<InputFile> InputFile::Open(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, openShared(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, _O_RDONLY));
  InputFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

// A reparse point (a symbolic link, a junction) opens as itself; Windows has no
// FIFO that an open could wait on.
core::Result<InputFile> InputFile::OpenNoFollow(const std::string& path) {
  ASSIGN_OR_RETURN(int fd, openShared(path, GENERIC_READ, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, _O_RDONLY));
  InputFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

namespace {

// FILETIME counts 100 ns from 1601.
int64_t unixNanos(FILETIME t) {
  constexpr int64_t kFrom1601 = 11644473600LL * 10000000;
  int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (ticks - kFrom1601) * 100;
}

FileStatus statusOf(const BY_HANDLE_FILE_INFORMATION& d) {
  FileStatus out;
  out.kind = (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? FileStatus::Kind::kOther
             : (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)   ? FileStatus::Kind::kDirectory
             : (d.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)      ? FileStatus::Kind::kOther
                                                                 : FileStatus::Kind::kRegular;
  out.size = static_cast<int64_t>((static_cast<uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow);
  out.modTimeNanos = unixNanos(d.ftLastWriteTime);
  out.fileId = (static_cast<uint64_t>(d.nFileIndexHigh) << 32) | d.nFileIndexLow;
  out.volumeId = d.dwVolumeSerialNumber;
  out.links = d.nNumberOfLinks;
  return out;
}

// Opened for no access at all, a file's status can be read whoever holds it open.
core::Result<FileStatus> statusAt(std::string_view step, const std::string& path, DWORD flags) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return core::Fail(Win32PathError(step, path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION d{};
  BOOL ok = GetFileInformationByHandle(h, &d);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) return core::Fail(Win32PathError(step, path, e));
  return statusOf(d);
}

}  // namespace

core::Result<FileStatus> StatPath(const std::string& path) { return statusAt("stat", path, 0); }

core::Result<FileStatus> LinkStatPath(const std::string& path) {
  return statusAt("lstat", path, FILE_FLAG_OPEN_REPARSE_POINT);
}

core::Result<FileStatus> InputFile::status() const {
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(handleOf(fd_), &d)) return core::Fail(Win32PathError("stat", path_, GetLastError()));
  return statusOf(d);
}

// A read at an offset moves the handle's position; InputFile::read keeps its own.
core::Result<size_t> ReadAt(int fd, void* buf, size_t n, int64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!::ReadFile(handleOf(fd), buf, piece(n), &got, &at)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF) return size_t{0};
    return core::Fail(Win32Error("read", e));
  }
  return static_cast<size_t>(got);
}

core::Result<size_t> InputFile::read(void* buf, size_t n) {
  auto got = ReadAt(fd_, buf, n, pos_);
  if (!got) return core::Fail(Win32PathError("read", path_, static_cast<DWORD>(got.error().systemCode())));
  pos_ += static_cast<int64_t>(*got);
  return got;
}

core::Result<int64_t> InputFile::size() const {
  LARGE_INTEGER n{};
  if (!GetFileSizeEx(handleOf(fd_), &n)) return core::Fail(Win32PathError("stat", path_, GetLastError()));
  return static_cast<int64_t>(n.QuadPart);
}

// Windows takes its read-ahead hints when a file is opened, not later.
void InputFile::adviseSequential() const {}
void InputFile::adviseWillNeed(int64_t, int64_t) const {}

core::Status InputFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0) return CloseFile(fd, path_);
  return core::Ok();
}

core::Result<std::vector<std::string>> ListDir(const std::string& dir) {
  std::wstring pattern = WidePath(dir);
  if (!pattern.empty() && pattern.back() != L'\\') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW d{};
  HANDLE h = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &d, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // A folder that is there but empty has no first entry; a missing one has no path.
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return core::Fail(Win32PathError("open", dir, e));
  }
  std::vector<std::string> out;
  for (;;) {
    std::wstring_view name(d.cFileName);
    if (name != L"." && name != L"..") out.push_back(Utf8(name));
    if (!FindNextFileW(h, &d)) {
      DWORD e = GetLastError();
      FindClose(h);
      if (e == ERROR_NO_MORE_FILES) break;
      return core::Fail(Win32PathError("readdir", dir, e));
    }
  }
  return out;
}

bool CloneFileInto(int, int) { return false; }

core::Result<size_t> KernelCopy(int, int, size_t, const std::string& outPathForErrors, bool mayFallBack,
                                bool& unsupported) {
  unsupported = mayFallBack;
  if (!mayFallBack) return core::Fail(Win32PathError("copying to", outPathForErrors, ERROR_NOT_SUPPORTED));
  return size_t{0};
}

void StartWriteBack(const std::string&) {}

core::Status MakeDir(const std::string& path, unsigned) {
  if (!CreateDirectoryW(WidePath(path).c_str(), nullptr)) return core::Fail(Win32PathError("mkdir", path, GetLastError()));
  return core::Ok();
}

core::Status HardLink(const std::string& from, const std::string& to) {
  if (!CreateHardLinkW(WidePath(to).c_str(), WidePath(from).c_str(), nullptr)) {
    return core::Fail(Win32PathError("link", from + " " + to, GetLastError()));
  }
  return core::Ok();
}

core::Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(WidePath(path).c_str())) return core::Fail(Win32PathError("remove", path, GetLastError()));
  return core::Ok();
}

core::Status SetFileMode(int, unsigned, const std::string&) { return core::Ok(); }

core::Status CloseFile(int fd, const std::string& pathForErrors) {
  if (_close(fd) != 0) return core::Fail(core::Error::FromErrno("close", pathForErrors));
  return core::Ok();
}

core::Result<OutputFile> OutputFile::Create(const std::string& path, unsigned, Open how) {
  const DWORD access = how == Open::kUpdate ? GENERIC_READ | GENERIC_WRITE : GENERIC_WRITE;
  const DWORD disposition = how == Open::kUpdate ? OPEN_EXISTING : how == Open::kExclusive ? CREATE_NEW : CREATE_ALWAYS;
  ASSIGN_OR_RETURN(int fd, openShared(path, access, disposition, FILE_ATTRIBUTE_NORMAL,
                                      how == Open::kUpdate ? _O_RDWR : _O_WRONLY));
  OutputFile f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

core::Status OutputFile::setMode(unsigned) { return core::Ok(); }

core::Status OutputFile::write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    if (!::WriteFile(handleOf(fd_), data.data(), piece(data.size()), &put, nullptr)) {
      return core::Fail(Win32PathError("write", path_, GetLastError()));
    }
    data.remove_prefix(put);
  }
  return core::Ok();
}

core::Status OutputFile::flush() {
  if (!FlushFileBuffers(handleOf(fd_))) return core::Fail(Win32PathError("sync", path_, GetLastError()));
  return core::Ok();
}

core::Status OutputFile::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && _close(fd) != 0) return core::Fail(core::Error::FromErrno("close", path_));
  return core::Ok();
}

// A write at an offset moves the handle's position, as a read there does.
core::Status WriteAt(int fd, std::string_view data, int64_t offset) {
  HANDLE h = handleOf(fd);
  while (!data.empty()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD put = 0;
    if (!::WriteFile(h, data.data(), piece(data.size()), &put, &at)) return core::Fail(Win32Error("write", GetLastError()));
    data.remove_prefix(put);
    offset += put;
  }
  return core::Ok();
}

// Access on Windows is the folder's inherited ACL.
core::Status SetPathMode(const std::string&, unsigned) { return core::Ok(); }
std::optional<unsigned> PathMode(const std::string&) { return std::nullopt; }

core::Result<FileStatus> StatFile(int fd, const std::string& pathForErrors) {
  BY_HANDLE_FILE_INFORMATION d{};
  if (!GetFileInformationByHandle(handleOf(fd), &d)) {
    return core::Fail(Win32PathError("stat", pathForErrors, GetLastError()));
  }
  return statusOf(d);
}

core::Result<int> OpenForAppend(const std::string& path, unsigned) {
  return openShared(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, _O_RDWR | _O_APPEND);
}

// The offset of all ones writes at the end, as an append-only open would; the
// handle keeps its write access for TruncateFile.
core::Result<size_t> AppendOnce(int fd, std::string_view data, const std::string& pathForErrors) {
  OVERLAPPED atEnd{};
  atEnd.Offset = 0xFFFFFFFF;
  atEnd.OffsetHigh = 0xFFFFFFFF;
  DWORD put = 0;
  if (!::WriteFile(handleOf(fd), data.data(), piece(data.size()), &put, &atEnd)) {
    return core::Fail(Win32PathError("write", pathForErrors, GetLastError()));
  }
  return static_cast<size_t>(put);
}

core::Status TruncateFile(int fd, int64_t size, const std::string& pathForErrors) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(handleOf(fd), FileEndOfFileInfo, &end, sizeof end)) {
    return core::Fail(Win32PathError("truncate", pathForErrors, GetLastError()));
  }
  return core::Ok();
}

// One byte far past any content: Windows locks are mandatory, and a lock on the
// content would stop others reading it.
core::Status TryLockFile(int fd, const std::string& pathForErrors) {
  OVERLAPPED beyond{};
  beyond.OffsetHigh = 0x40000000;
  if (!LockFileEx(handleOf(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &beyond)) {
    return core::Fail(Win32PathError("lock", pathForErrors, GetLastError()));
  }
  return core::Ok();
}

core::Error RetellSystemError(const core::Error& e, std::string_view op, std::string_view path) {
  return Win32PathError(op, path, static_cast<DWORD>(e.systemCode()));
}

std::string SystemWords(const core::Error& e) { return Win32Text(static_cast<DWORD>(e.systemCode())); }

// Through the wide call: the narrow forms read the text in the ANSI code page.
std::optional<std::string> AbsolutePath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::wstring in = Utf16(path);
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetFullPathNameW(in.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < out.size()) {
      out.resize(n);
      return Utf8(out);
    }
    out.resize(n);
  }
}

// Through the wide forms, which std::filesystem takes as they are.
std::string PathFileName(const std::string& path) {
  return Utf8(std::filesystem::path(Utf16(path)).filename().native());
}
std::string PathParent(const std::string& path) {
  return Utf8(std::filesystem::path(Utf16(path)).parent_path().native());
}
std::string PathLexicallyNormal(const std::string& path) {
  return Utf8(std::filesystem::path(Utf16(path)).lexically_normal().native());
}

core::Result<size_t> ReadFd(int fd, void* buf, size_t n, const std::string& pathForErrors) {
  DWORD got = 0;
  if (!::ReadFile(handleOf(fd), buf, piece(n), &got, nullptr)) {
    DWORD e = GetLastError();
    if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) return size_t{0};
    return core::Fail(Win32PathError("read", pathForErrors, e));
  }
  return static_cast<size_t>(got);
}

}  // namespace corvane::platform
