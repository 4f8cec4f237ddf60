/*
 * Builds core::Error values from a Win32 code, looked up through Win32Text and ErrnoOf; Win32Error
 * joins its prefix itself, while Win32PathError leaves the joining to FromSystemAt.
 */
#include "internal/platform/win32_error_windows.h"

#include <string>

#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

core::Error Win32Error(std::string_view what, DWORD code) {
  std::string text = Win32Text(code);
  std::string msg = what.empty() ? text : std::string(what) + ": " + text;
  return core::Error::FromSystem(std::move(msg), ErrnoOf(code), code);
}

core::Error Win32PathError(std::string_view op, std::string_view path, DWORD code) {
  return core::Error::FromSystemAt(op, path, Win32Text(code), ErrnoOf(code), code);
}

}  // namespace corvane::platform
