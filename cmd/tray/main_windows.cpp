// corvane-tray: shows the state of the service "Corvane" in the notification area.

#include <windows.h>
#include <objbase.h>

#include "cmd/tray/tray.h"
#include "cmd/tray/win32_adapters.h"

namespace {

using namespace corvane::tray;

// Set once the window and its icon exist; messages before that get default processing.
Tray* gTray = nullptr;

LRESULT CALLBACK wndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (gTray) {
    if (auto result = gTray->handleMessage(message, wParam, lParam)) return *result;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

int messageLoop() {
  MSG msg{};
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

int run(HINSTANCE instance) {
  // The mutex stays open until the process ends; the system releases it then.
  const std::u16string mutexName(kMutexName);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, win32::wide(mutexName));
  if (anotherInstanceRuns(mutex != nullptr, GetLastError())) return 0;

  const std::u16string className(kWindowClass), title(kWindowTitle);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = wndProc;
  wc.hInstance = instance;
  wc.lpszClassName = win32::wide(className);
  RegisterClassExW(&wc);

  // A hidden top-level window: a message-only one would not receive "TaskbarCreated".
  HWND hwnd = CreateWindowExW(0, win32::wide(className), win32::wide(title), 0, 0, 0, 0, 0,
                              nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 0;

  // The shell's "open" may hand the address to a COM extension.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

  const std::u16string taskbarName(kTaskbarCreatedMessage);
  const UINT taskbarCreated = RegisterWindowMessageW(win32::wide(taskbarName));

  win32::ServiceManagerWin32 services;
  win32::NotificationAreaWin32 notifications;
  win32::ShellWin32 shell;
  win32::MenusWin32 menus;
  win32::WindowWin32 window;
  win32::IconSourceWin32 icons;
  const Handle icon = loadTrayIcon(icons);

  Tray tray(Platform{services, notifications, shell, menus, window}, win32::handle(hwnd), icon,
            taskbarCreated);
  gTray = &tray;
  tray.addIcon();
  SetTimer(hwnd, kTimerId, kTimerPeriodMs, nullptr);
  const int code = messageLoop();
  gTray = nullptr;
  return code;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return run(instance); }
