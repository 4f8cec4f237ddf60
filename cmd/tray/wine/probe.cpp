// Prints the tray's state label, read through the same service-manager adapter.
#include <cstdio>

#include "cmd/tray/tray.h"
#include "cmd/tray/win32_adapters.h"

int wmain() {
  corvane::tray::win32::ServiceManagerWin32 services;
  std::printf("%s\n", corvane::tray::stateLabel(services).c_str());
  return 0;
}
