#pragma once
// Win32 and Winsock errors as core::Error (Windows build only): the system's words,
// the errno value the code amounts to (so that isNotExist and the callers' errno
// checks work the same on both systems), and the code itself.
#include <windows.h>

#include <string_view>

#include "internal/core/error.h"
#include "internal/platform/win32_errno_windows.h"

namespace corvane::platform {

// "<what>: <the system's words>" (the words alone for an empty `what`).
core::Error Win32Error(std::string_view what, DWORD code);
// "<op> <path>: <the system's words>", as core::Error::FromErrno reads.
core::Error Win32PathError(std::string_view op, std::string_view path, DWORD code);

}  // namespace corvane::platform
