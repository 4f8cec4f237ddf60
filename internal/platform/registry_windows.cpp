/*
 * Looks up one registry string in two steps, first its size and then its content, and returns it
 * as UTF-8. A missing key or value becomes ErrNoRegistryValue; other failures carry the system's
 * error.
 */
#include <windows.h>

#include <vector>

#include "internal/platform/registry.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_error_windows.h"

namespace corvane::platform {

core::Result<std::string> WindowsKitsRoot10() {
  constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots";
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_32KEY, &key);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return core::Fail(core::Error(ErrNoRegistryValue));
  if (rc != ERROR_SUCCESS) {
    return core::Fail(core::Wrap(Win32Error("", static_cast<DWORD>(rc)),
                                 "registry: open HKLM\\SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots"));
  }
  DWORD bytes = 0;
  // With no buffer this only reports the size in bytes. A failure here skips the loop and is
  // sorted out after the key is closed.
  rc = RegGetValueW(key, nullptr, L"KitsRoot10", RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  std::vector<wchar_t> buf;
  // The value may grow between the two reads.
  while (rc == ERROR_SUCCESS || rc == ERROR_MORE_DATA) {
    // One character is added for room: 20 bytes make 11 characters, offered as 22 bytes. On
    // ERROR_MORE_DATA bytes holds the new size for the next round.
    buf.assign(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegGetValueW(key, nullptr, L"KitsRoot10", RRF_RT_REG_SZ, nullptr, buf.data(), &bytes);
    if (rc == ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (rc == ERROR_FILE_NOT_FOUND) return core::Fail(core::Error(ErrNoRegistryValue));
  if (rc != ERROR_SUCCESS) {
    return core::Fail(core::Wrap(Win32Error("", static_cast<DWORD>(rc)), "registry: read KitsRoot10"));
  }
  return Utf8(std::wstring_view(buf.data()));
}

}  // namespace corvane::platform
