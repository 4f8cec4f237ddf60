#include "internal/platform/registry.h"

namespace corvane::platform {

// This machine has no registry, so no Windows Kits are installed.
core::Result<std::string> WindowsKitsRoot10() { return core::Fail(core::Error(ErrNoRegistryValue)); }

}  // namespace corvane::platform
