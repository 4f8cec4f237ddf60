// The reviewed pins, the one table of them. Their values are a build setting
// (CMake cache variables CORVANE_PXE_PIN_*, see README.md): a build without them
// pins nothing, so no structured media set verifies and only legacy sets boot.
#include "internal/pxe/media_internal.h"

namespace corvane::pxe {

const PinTable& builtInPins() {
  static const PinTable table{
      {
          {"amd64",
           {
               {"undionly.kpxe", CORVANE_PXE_PIN_AMD64_UNDIONLY_KPXE},
               {"ipxe-shim.efi", CORVANE_PXE_PIN_AMD64_IPXE_SHIM_EFI},
               {"ipxe.efi", CORVANE_PXE_PIN_AMD64_IPXE_EFI},
               {"wimboot", CORVANE_PXE_PIN_AMD64_WIMBOOT},
           }},
          {"arm64",
           {
               {"ipxe-shim.efi", CORVANE_PXE_PIN_ARM64_IPXE_SHIM_EFI},
               {"ipxe.efi", CORVANE_PXE_PIN_ARM64_IPXE_EFI},
               {"wimboot", CORVANE_PXE_PIN_ARM64_WIMBOOT},
           }},
      },
      CORVANE_PXE_PIN_IPXE_ARCHIVE,
  };
  return table;
}

}  // namespace corvane::pxe
