// A service that does nothing but follow stop, pause and continue; the wine tests register
// it under the tray's service name.
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE gHandle = nullptr;
// Keeps the last reported state, which an interrogate request reports again.
SERVICE_STATUS gStatus{};
HANDLE gStop = nullptr;

void report(DWORD state) {
  gStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  gStatus.dwCurrentState = state;
  // No controls are accepted while starting, so a stop or pause can't come before the service is
  // running.
  gStatus.dwControlsAccepted =
      state == SERVICE_START_PENDING ? 0
                                     : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                           SERVICE_ACCEPT_PAUSE_CONTINUE;
  SetServiceStatus(gHandle, &gStatus);
}

DWORD WINAPI handler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Pending is reported before the event is set; the other way round, serviceMain could report
      // stopped first and have it overwritten.
      report(SERVICE_STOP_PENDING);
      SetEvent(gStop);
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      report(SERVICE_PAUSED);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      report(SERVICE_RUNNING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      report(gStatus.dwCurrentState);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  // The handle must be stored before the first report, which passes it to SetServiceStatus.
  gHandle = RegisterServiceCtrlHandlerExW(L"Corvane", handler, nullptr);
  if (!gHandle) return;
  report(SERVICE_START_PENDING);
  report(SERVICE_RUNNING);
  WaitForSingleObject(gStop, INFINITE);
  report(SERVICE_STOPPED);
}

}  // namespace

int wmain() {
  // Created before the dispatcher starts serviceMain, which waits on it. Manual reset keeps it set
  // once a stop has come, even if the wait begins later.
  gStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"Corvane";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped; run from a console it fails and the exit code is 1.
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
