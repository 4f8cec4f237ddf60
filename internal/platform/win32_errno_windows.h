#pragma once
// The errno value a Win32 or Winsock error amounts to, and back (Windows build
// only), so that isNotExist and the callers' errno checks work the same on both
// systems.
//
// Plain Win32 only: core's own file calls take it, below the rest of the layer.
#include <windows.h>

namespace corvane::platform {

// The errno value a Win32 or Winsock error amounts to; EIO for the rest.
int ErrnoOf(DWORD code);
// The Winsock or Win32 code behind an errno value that ErrnoOf gives; 0 when none.
DWORD Win32CodeOf(int err);

}  // namespace corvane::platform
