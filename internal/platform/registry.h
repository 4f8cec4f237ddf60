#pragma once
// Values of the Windows registry that the server reads.

#include <string>

#include "internal/core/error.h"

namespace corvane::platform {

// The key or value does not exist (also every lookup on a machine without a registry).
inline const core::ErrorValue ErrNoRegistryValue{"registry: no such value"};

// The string value "KitsRoot10" of HKLM\SOFTWARE\Microsoft\Windows Kits\Installed Roots,
// read in the 32-bit registry view: the folder of the installed Windows Kits.
core::Result<std::string> WindowsKitsRoot10();

}  // namespace corvane::platform
