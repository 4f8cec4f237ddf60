#include <windows.h>

#include <atomic>
#include <thread>

#include "internal/platform/stop_request.h"
#include "internal/platform/win32_error_windows.h"

namespace corvane::platform {

namespace {

// The console's handler runs on a thread the system starts; it only sets an event
// that the watcher's thread waits for.
std::atomic<HANDLE> gRequested{nullptr};
std::atomic<int> gRequests{0};

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (gRequests.fetch_add(1) >= 1) ExitProcess(kStopExitCode);
  if (HANDLE ev = gRequested.load()) SetEvent(ev);
  // After a close, log-off or shutdown the system ends the process as soon as this
  // returns: it waits here, for as long as the system lets it, while the program
  // stops in order and ends itself.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
  return TRUE;
}

class windowsWatcher final : public StopWatcher {
 public:
  windowsWatcher(HANDLE requested, HANDLE ending, std::function<void()> cb)
      : requested_(requested), ending_(ending) {
    thread_ = std::thread([this, cb = std::move(cb)] {
      HANDLE both[2] = {requested_, ending_};
      if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0) cb();
    });
  }
  ~windowsWatcher() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    gRequested.store(nullptr);
    SetEvent(ending_);
    thread_.join();
    CloseHandle(requested_);
    CloseHandle(ending_);
    gRequests.store(0);
    watching.store(false);
  }
  static inline std::atomic<bool> watching{false};

 private:
  HANDLE requested_;
  HANDLE ending_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<StopWatcher> OnStopRequest(std::function<void()> callback, std::string* err) {
  if (windowsWatcher::watching.exchange(true)) {
    if (err) *err = "a stop request watcher is already running";
    return nullptr;
  }
  HANDLE requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE ending = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (requested == nullptr || ending == nullptr) {
    if (err) *err = Win32Error("CreateEvent", GetLastError()).message();
    if (requested) CloseHandle(requested);
    if (ending) CloseHandle(ending);
    windowsWatcher::watching.store(false);
    return nullptr;
  }
  gRequests.store(0);
  gRequested.store(requested);
  auto w = std::make_unique<windowsWatcher>(requested, ending, std::move(callback));
  if (!SetConsoleCtrlHandler(onConsoleEvent, TRUE)) {
    if (err) *err = Win32Error("SetConsoleCtrlHandler", GetLastError()).message();
    return nullptr;
  }
  return w;
}

}  // namespace corvane::platform
