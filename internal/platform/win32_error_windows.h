#pragma once
// Win32 and Winsock errors as core::Error (Windows build only): the system's words,
// the errno value the code amounts to (so that isNotExist and the callers' errno
// checks work the same on both systems), and the code itself.
#include <windows.h>

#include <string_view>

#include "internal/core/error.h"

namespace corvane::platform {

// The errno value a Win32 or Winsock error amounts to; EIO for the rest.
int ErrnoOf(DWORD code);
// The Winsock or Win32 code behind an errno value that ErrnoOf gives; 0 when none.
DWORD Win32CodeOf(int err);
// "<what>: <the system's words>" (the words alone for an empty `what`).
core::Error Win32Error(std::string_view what, DWORD code);
// "<op> <path>: <the system's words>", as core::Error::FromErrno reads.
core::Error Win32PathError(std::string_view op, std::string_view path, DWORD code);

}  // namespace corvane::platform
