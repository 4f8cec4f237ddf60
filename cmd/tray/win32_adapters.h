/*
 * Declares adapters that add no fields of their own, so the caller keeps each handle and passes it
 * back in. The handle and as templates convert system handles to Handle and back, and wide lends
 * UTF-16 text to the W functions. What connect and openService return is released with close, and
 * a menu from createPopup with destroy.
 */
#pragma once
// The tray's interfaces implemented with the real Win32 calls.

#include <windows.h>

#include <string>

#include "cmd/tray/tray.h"

namespace corvane::tray::win32 {

// Where wchar_t has four bytes the build stops here, since wide would misread the text.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The pointer points into s, so s must stay alive and unchanged while it is used.
inline const wchar_t* wide(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

// Nothing checks that T is the kind of handle that h came from; the caller must match them.
template <typename T>
T as(Handle h) {
  return reinterpret_cast<T>(h);
}

// A null passes through unmarked, so the methods that return an optional Handle test for it first.
template <typename T>
Handle handle(T h) {
  return reinterpret_cast<Handle>(h);
}

// Connects with the connect right and opens the service with the query-status right only,
// so that an ordinary user reads the real state.
class ServiceManagerWin32 final : public ServiceManager {
 public:
  std::optional<Handle> connect() override;
  std::optional<Handle> openService(Handle manager, std::u16string_view name) override;
  std::optional<std::uint32_t> queryState(Handle service) override;
  void close(Handle handle) override;
};

class NotificationAreaWin32 final : public NotificationArea {
 public:
  void add(const IconRecord& record) override;
  void modify(const IconRecord& record) override;
  void remove(Handle window, std::uint32_t id) override;
};

class ShellWin32 final : public Shell {
 public:
  void open(std::u16string_view verb, std::u16string_view address, int show) override;
};

class MenusWin32 final : public Menus {
 public:
  std::optional<Handle> createPopup() override;
  void append(Handle menu, const MenuItem& item) override;
  void track(Handle menu, std::uint32_t flags, Point at, Handle owner) override;
  void destroy(Handle menu) override;
};

class WindowWin32 final : public Window {
 public:
  Point cursorPos() override;
  void setForeground(Handle window) override;
  void postMessage(Handle window, std::uint32_t message) override;
  void destroy(Handle window) override;
  void postQuit(int code) override;
  std::uint32_t tickMs() override;
  std::uint32_t doubleClickTimeMs() override;
};

class IconSourceWin32 final : public IconSource {
 public:
  std::optional<std::u16string> programPath() override;
  bool fileExists(std::u16string_view path) override;
  std::optional<Handle> loadFromFile(std::u16string_view path, int size) override;
  Handle stockApplicationIcon() override;
};

}  // namespace corvane::tray::win32
