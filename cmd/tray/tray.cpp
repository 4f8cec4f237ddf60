/*
 * Turns the state of one Windows service into an icon tip and a popup menu, and answers the
 * messages of the tray's hidden window. Window messages enter through handleMessage, which passes
 * mouse events on the icon to iconCallback and runs the menu's commands. Each tip and menu gets
 * its label from stateLabel, which asks the service manager anew, so no state text is kept between
 * calls. Text is UTF-8 until it goes into a record or menu item, where it becomes UTF-16.
 */
#include "cmd/tray/tray.h"

#include <algorithm>

namespace corvane::tray {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// The code point of a well-formed sequence at the start of `s` and its length, or none.
std::optional<std::pair<char32_t, std::size_t>> decodeOne(std::string_view s) {
  // Reads s[0] unchecked, so the caller must pass at least one byte.
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return std::pair{char32_t{b0}, std::size_t{1}};
  std::size_t len = 0;
  char32_t cp = 0;
  // The smallest code point that needs this length; a lower result is an overlong form and is
  // refused at the end. E2 82 AC gives 2, then 0x82, then 0x20AC, which is above 0x800 and passes.
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: a sequence of one to three bytes gives one unit, one of four bytes gives
  // two, and a bad byte gives one.
  out.reserve(text.size());
  while (!text.empty()) {
    auto one = decodeOne(text);
    if (!one) {
      out.push_back(kReplacement);
      // Skips only the bad byte, so decoding resumes at the very next one and a valid character
      // after it is kept.
      text.remove_prefix(1);
      continue;
    }
    auto [cp, len] = *one;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its upper bits, 0x3D, give 0xD83D and its low ten bits, 0x200,
      // give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    text.remove_prefix(len);
  }
  return out;
}

void setFixedUTF16(std::span<char16_t> field, std::string_view text) {
  // With an empty field n would be 0, and field[n - 1] below would lie outside it.
  if (field.empty()) return;
  std::u16string units;
  if (text.find('\0') == std::string_view::npos) units = utf8ToUtf16(text);
  // Copy with the terminating zero; a copy that fills the field loses its last unit.
  const std::size_t n = std::min(field.size(), units.size() + 1);
  // c_str() supplies the zero at index size(), so n may count it. For 300 units and a field of
  // 128, n is 128 and the last unit copied is then overwritten with zero.
  std::copy_n(units.c_str(), n, field.begin());
  if (n == field.size()) field[n - 1] = 0;
}

std::optional<std::u16string> menuText(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  return utf8ToUtf16(text);
}

std::string stateText(std::uint32_t state) {
  switch (state) {
    case kServiceStopped:
      return "stopped";
    case kServiceStartPending:
    case kServiceContinuePending:
      return "starting";
    case kServiceStopPending:
    case kServicePausePending:
      return "stopping";
    case kServiceRunning:
      return "running";
    case kServicePaused:
      return "paused";
    default:
      return "unknown";
  }
}

std::string serviceStatusText(ServiceManager& services) {
  const auto manager = services.connect();
  if (!manager) return "unknown (can't reach Service Control Manager)";
  const auto service = services.openService(*manager, kServiceName);
  if (!service) {
    // The manager handle is already open here, so this early return has to close it too.
    services.close(*manager);
    return "not installed";
  }
  const auto state = services.queryState(*service);
  services.close(*service);
  services.close(*manager);
  return state ? stateText(*state) : "unknown";
}

std::string stateLabel(ServiceManager& services) {
  return std::string(kStatePrefix) + serviceStatusText(services);
}

bool anotherInstanceRuns(bool gotHandle, std::uint32_t lastError) {
  // Both parts are needed: without a handle the error code means that the call failed, and
  // start-up goes on.
  return gotHandle && lastError == kErrorAlreadyExists;
}

std::u16string iconPath(std::optional<std::u16string_view> programPath) {
  if (!programPath) return std::u16string(kIconFileName);
  const auto sep = programPath->find_last_of(u"\\/");
  if (sep == std::u16string_view::npos) return std::u16string(kIconFileName);
  // Keeps the separator itself, so "C:\Kelm\corvane-tray.exe" gives "C:\Kelm\" before the file
  // name is added.
  std::u16string path(programPath->substr(0, sep + 1));
  path += kIconFileName;
  return path;
}

Handle loadTrayIcon(IconSource& icons) {
  const auto program = icons.programPath();
  // The view points into `program`, which must therefore stay alive until iconPath returns.
  const auto path = iconPath(program ? std::optional<std::u16string_view>(*program) : std::nullopt);
  if (icons.fileExists(path)) {
    if (auto icon = icons.loadFromFile(path, kIconSize)) return *icon;
  }
  return icons.stockApplicationIcon();
}

IconRecord addRecord(Handle window, Handle icon, std::string_view tip) {
  IconRecord r;
  r.window = window;
  r.id = kIconId;
  r.flags = kNifMessage | kNifIcon | kNifTip;
  r.callbackMessage = kIconCallbackMessage;
  r.icon = icon;
  setFixedUTF16(r.tip, tip);
  return r;
}

IconRecord tipRecord(Handle window, std::string_view tip) {
  IconRecord r;
  r.window = window;
  r.id = kIconId;
  // Marks only the tip as set; the callback message and icon stay zero in this record and are not
  // flagged.
  r.flags = kNifTip;
  setFixedUTF16(r.tip, tip);
  return r;
}

std::vector<MenuItem> menuModel(std::string_view label) {
  return {
      {kMfGrayed | kMfDisabled, 0, menuText(label)},
      {kMfSeparator, 0, std::nullopt},
      {kMfString, kCmdOpenConsole, menuText(kOpenConsoleLabel)},
      {kMfSeparator, 0, std::nullopt},
      {kMfString, kCmdExit, menuText(kExitLabel)},
  };
}

Tray::Tray(Platform platform, Handle window, Handle icon, std::uint32_t taskbarCreated)
    : p_(platform), window_(window), icon_(icon), taskbarCreated_(taskbarCreated) {}

void Tray::addIcon() { p_.notifications.add(addRecord(window_, icon_, stateLabel(p_.services))); }

void Tray::updateTip() { p_.notifications.modify(tipRecord(window_, stateLabel(p_.services))); }

void Tray::showContextMenu() {
  const auto menu = p_.menus.createPopup();
  if (!menu) return;
  // Destroys the menu on every way out from here on, after the message posted at the end.
  struct DestroyMenu {
    Menus& menus;
    Handle menu;
    ~DestroyMenu() { menus.destroy(menu); }
  } destroyMenu{p_.menus, *menu};
  for (const auto& item : menuModel(stateLabel(p_.services))) p_.menus.append(*menu, item);
  const Point at = p_.window.cursorPos();
  // Has to come before tracking: Windows closes a notification icon's menu on an outside click
  // only if its owner is the foreground window.
  p_.window.setForeground(window_);
  p_.menus.track(*menu, kMenuTrackFlags, at, window_);
  // Lets the menu close when the user clicks elsewhere.
  p_.window.postMessage(window_, kWmNull);
}

void Tray::openConsole() { p_.shell.open(kOpenVerb, kConsoleAddress, kShowNormal); }

void Tray::iconCallback(std::intptr_t event) {
  switch (event) {
    case kWmContextMenu:
    case kWmRButtonUp:
      showContextMenu();
      return;
    case kWmLButtonDblClk:
      // The first button-up of the double click has opened the console already.
      doubleClickAt_ = p_.window.tickMs();
      return;
    case kWmLButtonUp:
      if (doubleClickAt_) {
        // Unsigned subtraction stays right when the clock wraps: 0x40 - 0xFFFFFFA0 is 160 ms.
        const std::uint32_t since = p_.window.tickMs() - *doubleClickAt_;
        // Cleared before the comparison, so one double click can swallow at most one button-up.
        doubleClickAt_.reset();
        if (since <= p_.window.doubleClickTimeMs()) return;
      }
      openConsole();
      return;
    default:
      return;
  }
}

std::optional<std::intptr_t> Tray::handleMessage(std::uint32_t message, std::uintptr_t wParam,
                                                 std::intptr_t lParam) {
  switch (message) {
    case kWmDestroy:
      p_.window.postQuit(0);
      return 0;
    case kWmCommand:
      // The command identifier is in the low word; 0x10000 | 1001 still selects 1001.
      switch (wParam & 0xFFFF) {
        case kCmdOpenConsole:
          openConsole();
          break;
        case kCmdExit:
          // The icon is removed while its window still exists. Destroying the window then brings
          // kWmDestroy, which posts the quit message.
          p_.notifications.remove(window_, kIconId);
          p_.window.destroy(window_);
          break;
        default:
          break;
      }
      return 0;
    case kWmTimer:
      if (wParam == kTimerId) updateTip();
      return 0;
    case kIconCallbackMessage:
      iconCallback(lParam);
      return 0;
    default:
      break;
  }
  // This identifier is known only at run time, so it can't be a case label. The test for 0 keeps
  // an unregistered message from matching kWmNull, which is also 0.
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    addIcon();
    return 0;
  }
  return std::nullopt;
}

}  // namespace corvane::tray
