#pragma once
// The tray monitor's behaviour without Win32: its fixed values, the texts it shows, the
// window procedure's dispatch and the menu, over small interfaces that the Windows front
// implements with the real calls and the tests implement with fakes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::tray {

// Opaque Win32 handles (windows, icons, menus, service manager handles).
using Handle = std::uintptr_t;

inline constexpr std::u16string_view kMutexName = u"Local\\CorvaneTrayIcon";
inline constexpr std::u16string_view kWindowClass = u"CorvaneTrayWindowClass";
inline constexpr std::u16string_view kWindowTitle = u"Corvane Tray";
inline constexpr std::u16string_view kTaskbarCreatedMessage = u"TaskbarCreated";
inline constexpr std::uint32_t kIconId = 1;
inline constexpr std::uint32_t kAppMessage = 0x8000;
inline constexpr std::uint32_t kIconCallbackMessage = kAppMessage + 1;
inline constexpr std::uintptr_t kTimerId = 1;
inline constexpr std::uint32_t kTimerPeriodMs = 5000;
inline constexpr std::uint32_t kCmdOpenConsole = 1001;
inline constexpr std::uint32_t kCmdExit = 1002;
inline constexpr std::string_view kOpenConsoleLabel = "Open Web Console";
inline constexpr std::string_view kExitLabel = "Exit";
inline constexpr std::string_view kStatePrefix = "Corvane Kelm: ";
inline constexpr std::u16string_view kIconFileName = u"icon.ico";
inline constexpr int kIconSize = 16;
inline constexpr std::u16string_view kConsoleAddress = u"https://localhost:8967";
inline constexpr std::u16string_view kOpenVerb = u"open";
inline constexpr int kShowNormal = 1;
inline constexpr std::u16string_view kServiceName = u"Corvane";
inline constexpr std::uint32_t kErrorAlreadyExists = 183;

// Window messages and icon-callback codes the window procedure looks at.
inline constexpr std::uint32_t kWmNull = 0x0000;
inline constexpr std::uint32_t kWmDestroy = 0x0002;
inline constexpr std::uint32_t kWmContextMenu = 0x007B;
inline constexpr std::uint32_t kWmCommand = 0x0111;
inline constexpr std::uint32_t kWmTimer = 0x0113;
inline constexpr std::uint32_t kWmLButtonUp = 0x0202;
inline constexpr std::uint32_t kWmLButtonDblClk = 0x0203;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;

// Notification-icon record flags.
inline constexpr std::uint32_t kNifMessage = 0x1;
inline constexpr std::uint32_t kNifIcon = 0x2;
inline constexpr std::uint32_t kNifTip = 0x4;

// Menu item flags and popup tracking flags.
inline constexpr std::uint32_t kMfString = 0x0;
inline constexpr std::uint32_t kMfGrayed = 0x1;
inline constexpr std::uint32_t kMfDisabled = 0x2;
inline constexpr std::uint32_t kMfSeparator = 0x800;
inline constexpr std::uint32_t kTpmRightButton = 0x2;
inline constexpr std::uint32_t kTpmRightAlign = 0x8;
inline constexpr std::uint32_t kTpmBottomAlign = 0x20;
inline constexpr std::uint32_t kMenuTrackFlags = kTpmRightButton | kTpmRightAlign | kTpmBottomAlign;

// Service states as the service manager numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

inline constexpr std::size_t kTipUnits = 128;
using TipField = std::array<char16_t, kTipUnits>;

// UTF-8 to UTF-16; each byte that does not start a well-formed sequence becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);

// Converts `text` into a fixed, zero-terminated UTF-16 field: a text holding a zero
// character becomes empty, a longer one is cut to the field's size less one unit.
void setFixedUTF16(std::span<char16_t> field, std::string_view text);

// The text a menu item passes to the system: none for an empty text or one holding a
// zero character.
std::optional<std::u16string> menuText(std::string_view text);

// The text for a service state number.
std::string stateText(std::uint32_t state);

// The local service manager, asked only for what reading a service's state needs.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual std::optional<Handle> connect() = 0;
  virtual std::optional<Handle> openService(Handle manager, std::u16string_view name) = 0;
  virtual std::optional<std::uint32_t> queryState(Handle service) = 0;
  virtual void close(Handle handle) = 0;
};

// The state text of the service "Corvane", read afresh; every handle opened is closed.
std::string serviceStatusText(ServiceManager& services);

// "Corvane Kelm: " and the fresh state text.
std::string stateLabel(ServiceManager& services);

// True when the single-instance mutex came back but already existed.
bool anotherInstanceRuns(bool gotHandle, std::uint32_t lastError);

// icon.ico in the folder of the program, or the bare name when the program's path is unknown.
std::u16string iconPath(std::optional<std::u16string_view> programPath);

class IconSource {
 public:
  virtual ~IconSource() = default;
  virtual std::optional<std::u16string> programPath() = 0;
  virtual bool fileExists(std::u16string_view path) = 0;
  virtual std::optional<Handle> loadFromFile(std::u16string_view path, int size) = 0;
  virtual Handle stockApplicationIcon() = 0;
};

// The icon for the notification area: icon.ico when it loads, else the stock one.
Handle loadTrayIcon(IconSource& icons);

// The fields of the notification-icon record that the tray sets.
struct IconRecord {
  Handle window = 0;
  std::uint32_t id = 0;
  std::uint32_t flags = 0;
  std::uint32_t callbackMessage = 0;
  Handle icon = 0;
  TipField tip{};
};

IconRecord addRecord(Handle window, Handle icon, std::string_view tip);
IconRecord tipRecord(Handle window, std::string_view tip);

class NotificationArea {
 public:
  virtual ~NotificationArea() = default;
  virtual void add(const IconRecord& record) = 0;
  virtual void modify(const IconRecord& record) = 0;
  virtual void remove(Handle window, std::uint32_t id) = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void open(std::u16string_view verb, std::u16string_view address, int show) = 0;
};

struct MenuItem {
  std::uint32_t flags = 0;
  std::uint32_t id = 0;
  std::optional<std::u16string> text;
  bool operator==(const MenuItem&) const = default;
};

// The popup menu's items, in order, under the given state label.
std::vector<MenuItem> menuModel(std::string_view label);

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class Menus {
 public:
  virtual ~Menus() = default;
  virtual std::optional<Handle> createPopup() = 0;
  virtual void append(Handle menu, const MenuItem& item) = 0;
  virtual void track(Handle menu, std::uint32_t flags, Point at, Handle owner) = 0;
  virtual void destroy(Handle menu) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual Point cursorPos() = 0;
  virtual void setForeground(Handle window) = 0;
  virtual void postMessage(Handle window, std::uint32_t message) = 0;
  virtual void destroy(Handle window) = 0;
  virtual void postQuit(int code) = 0;
  // A millisecond clock that may wrap, and the system's double-click time.
  virtual std::uint32_t tickMs() = 0;
  virtual std::uint32_t doubleClickTimeMs() = 0;
};

struct Platform {
  ServiceManager& services;
  NotificationArea& notifications;
  Shell& shell;
  Menus& menus;
  Window& window;
};

// The running tray: one hidden window, its icon and the message identifier of a taskbar
// restart (0 when it could not be registered).
class Tray {
 public:
  Tray(Platform platform, Handle window, Handle icon, std::uint32_t taskbarCreated);

  void addIcon();
  void updateTip();
  void showContextMenu();
  void openConsole();

  // The window procedure's answer, or none for default processing.
  std::optional<std::intptr_t> handleMessage(std::uint32_t message, std::uintptr_t wParam,
                                             std::intptr_t lParam);

 private:
  void iconCallback(std::intptr_t event);

  Platform p_;
  Handle window_;
  Handle icon_;
  std::uint32_t taskbarCreated_;
  // The tick of the last double-click message: the button-up that follows it within the
  // double-click time belongs to that click and opens nothing.
  std::optional<std::uint32_t> doubleClickAt_;
};

}  // namespace corvane::tray
