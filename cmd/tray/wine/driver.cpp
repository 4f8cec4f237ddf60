// Drives a running corvane-tray from outside through window messages, the way the shell
// and the user would, and reports what the shell and the service manager see.
//   tray_driver wait-window <ms>                 print the tray window's handle once it exists
//   tray_driver count-windows                    print how many tray windows exist
//   tray_driver wait-icon <hwnd> present|absent <ms>
//   tray_driver send <hwnd> <event>...           icon callbacks, each handled before the next
//   tray_driver post <hwnd> <event>              an icon callback that returns at once
//   tray_driver command <hwnd> <id> | close <hwnd> | taskbar-created <hwnd> | delete-icon <hwnd>
//   tray_driver double-click-time | cursor <x> <y>
//   tray_driver wait-menu <ms>                   print the open popup menu's left, top, width, height
//   tray_driver wait-no-menu <ms> | keys <up|down|return|escape>...
//   tray_driver service create <exe> | start | pause | continue | stop | delete
//   tray_driver resources <exe>                  print the file description and icon count
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/tray/tray.h"

namespace {

using corvane::tray::kIconCallbackMessage;
using corvane::tray::kIconId;

std::wstring w(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }

std::string narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

HWND parseWindow(const wchar_t* s) {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(wcstoull(s, nullptr, 10)));
}

// Polls `done` every 50 ms until it holds or `limitMs` has passed.
template <typename F>
bool waitFor(DWORD limitMs, F done) {
  const ULONGLONG end = GetTickCount64() + limitMs;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(50);
  }
}

HWND findTray() { return FindWindowW(w(corvane::tray::kWindowClass).c_str(), nullptr); }

BOOL CALLBACK countTray(HWND hwnd, LPARAM count) {
  wchar_t name[64];
  if (GetClassNameW(hwnd, name, 64) && w(corvane::tray::kWindowClass) == name)
    ++*reinterpret_cast<int*>(count);
  return TRUE;
}

// The shell accepts a change only for an icon it holds.
bool iconPresent(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = hwnd;
  nid.uID = kIconId;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

HWND findMenu() {
  HWND menu = FindWindowW(L"#32768", nullptr);
  return menu && IsWindowVisible(menu) ? menu : nullptr;
}

int key(const std::wstring& name) {
  if (name == L"up") return VK_UP;
  if (name == L"down") return VK_DOWN;
  if (name == L"return") return VK_RETURN;
  if (name == L"escape") return VK_ESCAPE;
  return 0;
}

int service(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const std::wstring op = argv[2];
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) {
    std::fprintf(stderr, "OpenSCManager: %lu\n", GetLastError());
    return 1;
  }
  const std::wstring name = w(corvane::tray::kServiceName);
  BOOL ok = FALSE;
  if (op == L"create" && argc == 4) {
    SC_HANDLE s = CreateServiceW(scm, name.c_str(), L"Corvane Kelm", SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                 SERVICE_ERROR_IGNORE, argv[3], nullptr, nullptr, nullptr,
                                 nullptr, nullptr);
    ok = s != nullptr;
    if (s) CloseServiceHandle(s);
  } else {
    SC_HANDLE s = OpenServiceW(scm, name.c_str(), SERVICE_ALL_ACCESS);
    if (s) {
      SERVICE_STATUS status{};
      if (op == L"start") ok = StartServiceW(s, 0, nullptr);
      if (op == L"pause") ok = ControlService(s, SERVICE_CONTROL_PAUSE, &status);
      if (op == L"continue") ok = ControlService(s, SERVICE_CONTROL_CONTINUE, &status);
      if (op == L"stop") ok = ControlService(s, SERVICE_CONTROL_STOP, &status);
      if (op == L"delete") ok = DeleteService(s);
      CloseServiceHandle(s);
    }
  }
  if (!ok) std::fprintf(stderr, "service %s: error %lu\n", narrow(op.c_str()).c_str(), GetLastError());
  CloseServiceHandle(scm);
  return ok ? 0 : 1;
}

int run(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring cmd = argv[1];
  if (cmd == L"wait-window" && argc == 3) {
    HWND hwnd = nullptr;
    if (!waitFor(wcstoul(argv[2], nullptr, 10), [&] { return (hwnd = findTray()) != nullptr; }))
      return 1;
    std::printf("%llu\n", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(hwnd)));
    return 0;
  }
  if (cmd == L"count-windows") {
    int count = 0;
    EnumWindows(countTray, reinterpret_cast<LPARAM>(&count));
    std::printf("%d\n", count);
    return 0;
  }
  if (cmd == L"wait-icon" && argc == 5) {
    HWND hwnd = parseWindow(argv[2]);
    const bool want = std::wstring(argv[3]) == L"present";
    return waitFor(wcstoul(argv[4], nullptr, 10), [&] { return iconPresent(hwnd) == want; }) ? 0 : 1;
  }
  if (cmd == L"send" && argc >= 4) {
    HWND hwnd = parseWindow(argv[2]);
    for (int i = 3; i < argc; ++i)
      SendMessageW(hwnd, kIconCallbackMessage, kIconId, wcstol(argv[i], nullptr, 10));
    return 0;
  }
  if (cmd == L"post" && argc == 4) {
    return PostMessageW(parseWindow(argv[2]), kIconCallbackMessage, kIconId,
                        wcstol(argv[3], nullptr, 10)) ? 0 : 1;
  }
  if (cmd == L"command" && argc == 4) {
    return PostMessageW(parseWindow(argv[2]), WM_COMMAND, wcstoul(argv[3], nullptr, 10), 0) ? 0 : 1;
  }
  if (cmd == L"close" && argc == 3) return PostMessageW(parseWindow(argv[2]), WM_CLOSE, 0, 0) ? 0 : 1;
  if (cmd == L"taskbar-created" && argc == 3) {
    SendMessageW(parseWindow(argv[2]), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    return 0;
  }
  if (cmd == L"delete-icon" && argc == 3) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = parseWindow(argv[2]);
    nid.uID = kIconId;
    return Shell_NotifyIconW(NIM_DELETE, &nid) ? 0 : 1;
  }
  if (cmd == L"double-click-time") {
    std::printf("%u\n", GetDoubleClickTime());
    return 0;
  }
  if (cmd == L"cursor" && argc == 4) {
    return SetCursorPos(wcstol(argv[2], nullptr, 10), wcstol(argv[3], nullptr, 10)) ? 0 : 1;
  }
  if (cmd == L"wait-menu" && argc == 3) {
    HWND menuWindow = nullptr;
    if (!waitFor(wcstoul(argv[2], nullptr, 10), [&] { return (menuWindow = findMenu()) != nullptr; }))
      return 1;
    // Wine keeps menus per process, so the items are seen on the screen, not read here.
    RECT r{};
    GetWindowRect(menuWindow, &r);
    std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
    return 0;
  }
  if (cmd == L"wait-no-menu" && argc == 3) {
    return waitFor(wcstoul(argv[2], nullptr, 10), [] { return findMenu() == nullptr; }) ? 0 : 1;
  }
  if (cmd == L"keys" && argc >= 3) {
    std::vector<INPUT> inputs;
    for (int i = 2; i < argc; ++i) {
      const int vk = key(argv[i]);
      if (!vk) return 2;
      for (DWORD flags : {DWORD{0}, DWORD{KEYEVENTF_KEYUP}}) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = static_cast<WORD>(vk);
        in.ki.dwFlags = flags;
        inputs.push_back(in);
      }
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size() ? 0 : 1;
  }
  if (cmd == L"resources" && argc == 3) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[2], &ignored);
    std::vector<char> block(size);
    wchar_t* text = nullptr;
    UINT len = 0;
    if (!size || !GetFileVersionInfoW(argv[2], 0, size, block.data()) ||
        !VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                        reinterpret_cast<void**>(&text), &len))
      return 1;
    std::printf("%s\n%u\n", narrow(text).c_str(), ExtractIconExW(argv[2], -1, nullptr, nullptr, 0));
    return 0;
  }
  if (cmd == L"service") return service(argc, argv);
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const int rc = run(argc, argv);
  if (rc == 2) std::fprintf(stderr, "tray_driver: bad arguments\n");
  std::fflush(stdout);
  return rc;
}
