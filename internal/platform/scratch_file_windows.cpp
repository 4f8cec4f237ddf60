// On Windows the file has a name while it is open: FILE_FLAG_DELETE_ON_CLOSE has
// the system remove it when its last handle closes, which a crash does too. It is
// opened without sharing, so nobody else opens, renames or deletes it meanwhile.
#define _CRT_RAND_S
#include <stdlib.h>
#include <windows.h>

#include "internal/platform/scratch_file.h"
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

namespace {

std::string errorText(const std::string& what, DWORD code) { return what + ": " + Win32Text(code); }

std::string randomPart() {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  while (out.size() < 12) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) r = GetTickCount() ^ (GetCurrentProcessId() << 16) ^ static_cast<unsigned>(out.size());
    for (int i = 0; i < 4 && out.size() < 12; ++i, r >>= 4) out += digits[r & 15];
  }
  return out;
}

OVERLAPPED at(int64_t offset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return ov;
}

}  // namespace

bool ScratchFile::Create(const std::string& dir, std::string_view prefix, std::string_view suffix, ScratchFile& out,
                         std::string& error, bool) {
  out.close();
  out.size_ = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = std::string(prefix) + randomPart() + std::string(suffix);
    std::string path = dir.empty() ? name : (dir.back() == '\\' || dir.back() == '/' ? dir + name : dir + "\\" + name);
    // Not inheritable: a child program must not keep it alive.
    HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      out.h_ = h;
      return true;
    }
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
    error = errorText("create " + path, code);
    return false;
  }
  error = "create a temporary file in " + dir + ": every name tried was taken";
  return false;
}

bool ScratchFile::append(std::string_view data, std::string& error) {
  while (!data.empty()) {
    // At an explicit offset: a read moves the file's own position.
    OVERLAPPED ov = at(size_);
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!WriteFile(h_, data.data(), chunk, &wrote, &ov)) {
      error = errorText("write a temporary file", GetLastError());
      return false;
    }
    size_ += wrote;
    data.remove_prefix(wrote);
  }
  return true;
}

int64_t ScratchFile::readAt(int64_t offset, char* buf, size_t n, std::string& error) const {
  OVERLAPPED ov = at(offset);
  DWORD chunk = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  DWORD got = 0;
  if (!ReadFile(h_, buf, chunk, &got, &ov)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    error = errorText("read a temporary file", code);
    return -1;
  }
  return got;
}

void ScratchFile::close() {
  if (h_ == none()) return;
  CloseHandle(h_);
  h_ = none();
}

}  // namespace corvane::platform
