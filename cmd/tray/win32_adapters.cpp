/*
 * Carries out the tray's abstract operations with Win32 calls, so callers deal in Handle values,
 * UTF-16 text and plain records. A failed service, menu, path or icon-file lookup comes back as an
 * empty optional, while the void methods drop the system's result. A service query runs connect,
 * openService and queryState, and both handles then go back through close. Text views are copied
 * into a string first, because the W functions read up to a terminating zero that a view need not
 * have.
 */
#include "cmd/tray/win32_adapters.h"

#include <shellapi.h>

#include <cstring>

namespace corvane::tray::win32 {

// The full notification-icon and window-class records of the 64-bit interface.
static_assert(sizeof(NOTIFYICONDATAW) == 976);
static_assert(sizeof(WNDCLASSEXW) == 80);

namespace {

// Both add and modify build their record here, so the same window and id pair names the icon each
// time; uFlags tells the shell which of the other fields to read.
NOTIFYICONDATAW toNative(const IconRecord& r) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = as<HWND>(r.window);
  nid.uID = r.id;
  nid.uFlags = r.flags;
  nid.uCallbackMessage = r.callbackMessage;
  nid.hIcon = as<HICON>(r.icon);
  static_assert(sizeof(nid.szTip) == sizeof(r.tip));
  // Copies the whole fixed array without looking for its end, so the terminating zero must already
  // be inside r.tip.
  std::memcpy(nid.szTip, r.tip.data(), sizeof(nid.szTip));
  return nid;
}

}  // namespace

std::optional<Handle> ServiceManagerWin32::connect() {
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!h) return std::nullopt;
  return handle(h);
}

std::optional<Handle> ServiceManagerWin32::openService(Handle manager,
                                                       std::u16string_view name) {
  const std::u16string n(name);
  SC_HANDLE h = OpenServiceW(as<SC_HANDLE>(manager), wide(n), SERVICE_QUERY_STATUS);
  if (!h) return std::nullopt;
  return handle(h);
}

std::optional<std::uint32_t> ServiceManagerWin32::queryState(Handle service) {
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(as<SC_HANDLE>(service), &status)) return std::nullopt;
  return status.dwCurrentState;
}

void ServiceManagerWin32::close(Handle h) { CloseServiceHandle(as<SC_HANDLE>(h)); }

void NotificationAreaWin32::add(const IconRecord& record) {
  NOTIFYICONDATAW nid = toNative(record);
  Shell_NotifyIconW(NIM_ADD, &nid);
}

void NotificationAreaWin32::modify(const IconRecord& record) {
  NOTIFYICONDATAW nid = toNative(record);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void NotificationAreaWin32::remove(Handle window, std::uint32_t id) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = as<HWND>(window);
  // Window and id are enough for the shell to find the icon, so uFlags stays zero.
  nid.uID = id;
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void ShellWin32::open(std::u16string_view verb, std::u16string_view address, int show) {
  const std::u16string v(verb), a(address);
  ShellExecuteW(nullptr, wide(v), wide(a), nullptr, nullptr, show);
}

std::optional<Handle> MenusWin32::createPopup() {
  HMENU m = CreatePopupMenu();
  if (!m) return std::nullopt;
  return handle(m);
}

void MenusWin32::append(Handle menu, const MenuItem& item) {
  AppendMenuW(as<HMENU>(menu), item.flags, item.id, item.text ? wide(*item.text) : nullptr);
}

void MenusWin32::track(Handle menu, std::uint32_t flags, Point at, Handle owner) {
  // The call's result is dropped, so the choice can reach the program only as a WM_COMMAND sent to
  // owner; TPM_RETURNCMD in flags would lose it.
  TrackPopupMenu(as<HMENU>(menu), flags, at.x, at.y, 0, as<HWND>(owner), nullptr);
}

void MenusWin32::destroy(Handle menu) { DestroyMenu(as<HMENU>(menu)); }

Point WindowWin32::cursorPos() {
  // Zeroed so that a failed call yields the point 0, 0 and not stray values.
  POINT pt{};
  GetCursorPos(&pt);
  return {pt.x, pt.y};
}

void WindowWin32::setForeground(Handle window) { SetForegroundWindow(as<HWND>(window)); }

void WindowWin32::postMessage(Handle window, std::uint32_t message) {
  PostMessageW(as<HWND>(window), message, 0, 0);
}

// DestroyWindow works only on the thread that created the window.
void WindowWin32::destroy(Handle window) { DestroyWindow(as<HWND>(window)); }

void WindowWin32::postQuit(int code) { PostQuitMessage(code); }

// The count wraps to zero after about 49.7 days, so take differences in unsigned arithmetic: from
// 0xFFFFFFF0 to 0x10 is 32 ms.
std::uint32_t WindowWin32::tickMs() { return GetTickCount(); }

std::uint32_t WindowWin32::doubleClickTimeMs() { return GetDoubleClickTime(); }

std::optional<std::u16string> IconSourceWin32::programPath() {
  // The buffer grows until the whole path fits; long-path systems allow 32,767 units.
  std::wstring buf(MAX_PATH, L'\0');
  while (buf.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A truncated call returns the full buffer size, so only a smaller count proves that the path
    // is whole: 260 units hold at most 259 and the zero.
    if (n < buf.size()) return std::u16string(buf.begin(), buf.begin() + n);
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

// A directory passes too, and a path whose attributes can't be read counts as absent.
bool IconSourceWin32::fileExists(std::u16string_view path) {
  const std::u16string p(path);
  return GetFileAttributesW(wide(p)) != INVALID_FILE_ATTRIBUTES;
}

std::optional<Handle> IconSourceWin32::loadFromFile(std::u16string_view path, int size) {
  const std::u16string p(path);
  HANDLE icon = LoadImageW(nullptr, wide(p), IMAGE_ICON, size, size, LR_LOADFROMFILE);
  if (!icon) return std::nullopt;
  return handle(icon);
}

// This icon is shared and belongs to the system, so it must not be destroyed, unlike one from
// loadFromFile.
Handle IconSourceWin32::stockApplicationIcon() { return handle(LoadIconW(nullptr, IDI_APPLICATION)); }

}  // namespace corvane::tray::win32
