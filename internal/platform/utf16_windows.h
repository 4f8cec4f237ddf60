#pragma once
// UTF-8 text as the UTF-16 the Win32 calls take (Windows build only).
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

}  // namespace corvane::platform
