/*
 * Turns UTF-8 paths into wide ones fit for long names, and error codes into readable text. When a
 * path cannot be made absolute, WidePath() hands back the plain conversion.
 */
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

std::wstring WidePath(std::string_view path) {
  std::wstring w = Utf16(path);
  if (w.empty() || w.rfind(L"\\\\?\\", 0) == 0) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  // Success returns the length without the null, so it is below the buffer's size; a larger figure
  // means the path outgrew the buffer between the calls.
  if (n == 0 || n >= full.size()) return w;
  full.resize(n);
  // MAX_PATH is 260, so 247 characters pass unchanged and 248 get the prefix. A share such as
  // \\srv\data becomes \\?\UNC\srv\data.
  if (full.size() < MAX_PATH - 12) return full;
  // The prefix turns off the system's own clean-up: the full path already has it.
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::string Win32Text(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buf),
                           0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = Utf8(std::wstring_view(buf, n));
  // The system allocated this buffer, so it is freed with LocalFree.
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

}  // namespace corvane::platform
