#pragma once
// UTF-8 text as the UTF-16 the Win32 calls take, and back (Windows build only).
#include <windows.h>

#include <string>
#include <string_view>

namespace corvane::platform {

inline std::wstring Utf16(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string Utf8(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A path for the wide file calls: made absolute, and given the \\?\ prefix once
// it is long enough to meet MAX_PATH (folders are limited 12 characters below it),
// so that paths past 260 characters work without the system's long-path setting.
std::wstring WidePath(std::string_view path);

// The system's words for a Win32 error code (FormatMessageW), without the line
// break it ends with; "Windows error N" when it has none.
std::string Win32Text(DWORD code);

}  // namespace corvane::platform
