/*
 * Checks the tray's texts, icon choice and message handling against fakes, with no real window or
 * service. The fakes for services, notifications, shell, menus and window write into one shared
 * Log, so a test can compare the exact order of calls across all of them. TrayFixture wires them
 * to a Tray, and tests drive it mostly through handleMessage, as the window procedure would.
 * Expected values are often plain numbers instead of the header's constants, so a changed constant
 * makes a test fail.
 */
#include "cmd/tray/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::tray {
namespace {

using ::testing::ElementsAre;

// Reads up to the first zero, so the field must be terminated; units after the zero are ignored.
std::u16string tipText(const TipField& f) { return std::u16string(f.data()); }

// Every fake writes what it was asked into one log, so tests can check the order of calls.
struct Log {
  std::vector<std::string> calls;
  void add(std::string s) { calls.push_back(std::move(s)); }
};

// Hands out 100 for the manager and 200 for the service, and checks that each comes back where it
// belongs. Only closes go into the log; opens are tracked in open_, so a state read shows up as
// "close 200", "close 100".
class FakeServices : public ServiceManager {
 public:
  explicit FakeServices(Log& log) : log_(log) {}
  bool reachable = true;
  bool installed = true;
  std::optional<std::uint32_t> state = kServiceRunning;
  std::u16string askedName;
  // Counts the connections asked for, including refused ones, which shows how often the state was
  // really read.
  int connects = 0;

  std::optional<Handle> connect() override {
    ++connects;
    if (!reachable) return std::nullopt;
    open_.push_back(100);
    return 100;
  }
  std::optional<Handle> openService(Handle manager, std::u16string_view name) override {
    EXPECT_EQ(manager, 100u);
    askedName = name;
    if (!installed) return std::nullopt;
    open_.push_back(200);
    return 200;
  }
  std::optional<std::uint32_t> queryState(Handle service) override {
    EXPECT_EQ(service, 200u);
    return state;
  }
  void close(Handle h) override {
    log_.add("close " + std::to_string(h));
    // Removes the handle from the open ones, so whatever remains in stillOpen() was never closed.
    std::erase(open_, h);
  }
  const std::vector<Handle>& stillOpen() const { return open_; }

 private:
  Log& log_;
  std::vector<Handle> open_;
};

// Keeps a copy of each whole record, because the log line says only that an icon was added or
// modified and not with which fields.
class FakeNotifications : public NotificationArea {
 public:
  explicit FakeNotifications(Log& log) : log_(log) {}
  std::vector<IconRecord> added, modified;
  void add(const IconRecord& r) override {
    log_.add("icon add");
    added.push_back(r);
  }
  void modify(const IconRecord& r) override {
    log_.add("icon modify");
    modified.push_back(r);
  }
  void remove(Handle window, std::uint32_t id) override {
    log_.add("icon delete " + std::to_string(window) + " " + std::to_string(id));
  }

 private:
  Log& log_;
};

class FakeShell : public Shell {
 public:
  explicit FakeShell(Log& log) : log_(log) {}
  // Counted apart from the log, so the click tests can check the total after each event.
  int opens = 0;
  void open(std::u16string_view verb, std::u16string_view address, int show) override {
    EXPECT_EQ(verb, u"open");
    EXPECT_EQ(address, u"https://localhost:8967");
    EXPECT_EQ(show, 1);
    ++opens;
    log_.add("shell open");
  }

 private:
  Log& log_;
};

class FakeMenus : public Menus {
 public:
  explicit FakeMenus(Log& log) : log_(log) {}
  bool canCreate = true;
  // Grows with every append and is not emptied by destroy, so a test that opens more than one menu
  // has to clear it in between.
  std::vector<MenuItem> items;
  std::optional<Handle> createPopup() override {
    log_.add("menu create");
    if (!canCreate) return std::nullopt;
    return 300;
  }
  void append(Handle menu, const MenuItem& item) override {
    EXPECT_EQ(menu, 300u);
    items.push_back(item);
  }
  // Puts every argument into one line, so a single string comparison covers handle, flags,
  // position and owner.
  void track(Handle menu, std::uint32_t flags, Point at, Handle owner) override {
    log_.add("menu track " + std::to_string(menu) + " flags " + std::to_string(flags) + " at " +
             std::to_string(at.x) + "," + std::to_string(at.y) + " owner " +
             std::to_string(owner));
  }
  void destroy(Handle menu) override { log_.add("menu destroy " + std::to_string(menu)); }

 private:
  Log& log_;
};

class FakeWindow : public Window {
 public:
  explicit FakeWindow(Log& log) : log_(log) {}
  // May stay null; destroy then only logs. When set, it lets the exit command run through to "quit
  // 0" as it would with a real window.
  Tray* tray = nullptr;
  // The clock moves only when a test sets it, which makes the double-click timing exact.
  std::uint32_t now = 0;
  Point cursorPos() override { return {640, 1020}; }
  void setForeground(Handle w) override { log_.add("foreground " + std::to_string(w)); }
  void postMessage(Handle w, std::uint32_t m) override {
    log_.add("post " + std::to_string(w) + " " + std::to_string(m));
  }
  // Like DestroyWindow, sends the destroy message to the window procedure at once.
  void destroy(Handle w) override {
    log_.add("destroy " + std::to_string(w));
    if (tray) tray->handleMessage(kWmDestroy, 0, 0);
  }
  void postQuit(int code) override { log_.add("quit " + std::to_string(code)); }
  std::uint32_t tickMs() override { return now; }
  std::uint32_t doubleClickTimeMs() override { return 500; }

 private:
  Log& log_;
};

constexpr Handle kWindow = 42;
constexpr Handle kIcon = 7;
// Lies in the range 0xC000 to 0xFFFF, from which RegisterWindowMessage takes its identifiers, so
// it can't collide with the fixed messages.
constexpr std::uint32_t kTaskbarCreated = 0xC123;

// Members are built in the order of declaration: the log before the fakes that refer to it, and
// the tray last because it keeps references to the fakes.
struct TrayFixture : ::testing::Test {
  Log log;
  FakeServices services{log};
  FakeNotifications notifications{log};
  FakeShell shell{log};
  FakeMenus menus{log};
  FakeWindow window{log};
  Tray tray{Platform{services, notifications, shell, menus, window}, kWindow, kIcon,
            kTaskbarCreated};
  // The window exists before the tray, so the link back to the tray can be set only once both are
  // built.
  TrayFixture() { window.tray = &tray; }

  // Sends an icon event as the tray receives it: the icon's identifier in wParam and the mouse
  // code in lParam.
  std::optional<std::intptr_t> callback(std::intptr_t event) {
    return tray.handleMessage(kIconCallbackMessage, kIconId, event);
  }
};

TEST(StateText, EachServiceState) {
  // Covers 1 to 7 and, with 0, 8 and the largest value, numbers on both sides of that range.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {1, "stopped"}, {2, "starting"}, {3, "stopping"}, {4, "running"},   {5, "starting"},
      {6, "stopping"}, {7, "paused"},  {0, "unknown"},  {8, "unknown"}, {0xFFFFFFFF, "unknown"},
  };
  for (const auto& [state, text] : cases) EXPECT_EQ(stateText(state), text) << state;
}

TEST(ServiceStatusText, EachQueryOutcomeClosesWhatItOpened) {
  struct Case {
    bool reachable, installed;
    std::optional<std::uint32_t> state;
    std::string text;
    std::vector<std::string> closes;
  };
  // The service handle must be closed before the manager's. The first two rows also carry a state
  // of 4, which must not show because the query is never reached.
  const std::vector<Case> cases = {
      {false, true, 4, "unknown (can't reach Service Control Manager)", {}},
      {true, false, 4, "not installed", {"close 100"}},
      {true, true, std::nullopt, "unknown", {"close 200", "close 100"}},
      {true, true, kServiceRunning, "running", {"close 200", "close 100"}},
      {true, true, kServicePausePending, "stopping", {"close 200", "close 100"}},
  };
  for (const auto& c : cases) {
    Log log;
    FakeServices services(log);
    services.reachable = c.reachable;
    services.installed = c.installed;
    services.state = c.state;
    EXPECT_EQ(serviceStatusText(services), c.text);
    EXPECT_EQ(log.calls, c.closes) << c.text;
    EXPECT_TRUE(services.stillOpen().empty()) << c.text;
    // Without a connection no service is opened and askedName stays empty, so the name can be
    // checked only for the other rows.
    if (c.reachable) {
      EXPECT_EQ(services.askedName, u"Corvane");
    }
  }
}

TEST(SetFixedUTF16, ConvertsTerminatesAndCuts) {
  struct Case {
    std::string text;
    std::u16string want;
  };
  // The field holds 128 units with its zero: 127 letters just fit, while 128 and 300 letters are
  // both cut to 127. A zero inside the text empties the whole field instead of ending it at
  // "stop".
  const std::vector<Case> cases = {
      {"", u""},
      {"Corvane Kelm: running", u"Corvane Kelm: running"},
      {std::string(127, 'a'), std::u16string(127, u'a')},
      {std::string(128, 'b'), std::u16string(127, u'b')},
      {std::string(300, 'c'), std::u16string(127, u'c')},
      {std::string("stop\0ped", 8), u""},
      {"caf\xC3\xA9 \xE2\x82\xAC", u"caf\u00E9 \u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"a\xFFz", u"a\uFFFDz"},
  };
  for (const auto& c : cases) {
    TipField field;
    // Filled with a visible character first, so a missing terminator can't be hidden by zeros that
    // were there before.
    field.fill(u'#');
    setFixedUTF16(field, c.text);
    EXPECT_EQ(tipText(field), c.want) << c.text;
    // The zero must follow the text directly; for 127 units that is index 127, the last one in the
    // field.
    EXPECT_EQ(field[std::min<std::size_t>(c.want.size(), kTipUnits - 1)], 0) << c.text;
  }
}

TEST(Utf8ToUtf16, MalformedBytesBecomeReplacementCharacters) {
  // Each refused byte costs one replacement, and decoding restarts at the next byte. ED A0 80 adds
  // up to 0xD800, a surrogate, so ED is replaced, and then A0 and 80 fail as lead bytes: three in
  // all. F4 90 80 80 adds up to 0x110000, one past the limit, while F4 8F BF BF is exactly
  // U+10FFFF and passes.
  const std::vector<std::pair<std::string, std::u16string>> cases = {
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                   // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},         // encoded surrogate
      {"\xE2\x82", u"\uFFFD\uFFFD"},                   // cut short
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80x", u"\uFFFDx"},                           // stray continuation
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(utf8ToUtf16(in), want);
}

TEST(MenuText, NoTextForEmptyOrZeroCharacter) {
  // An empty optional differs from an empty string here: it means that the item passes no text at
  // all.
  EXPECT_EQ(menuText(""), std::nullopt);
  EXPECT_EQ(menuText(std::string("Ex\0it", 5)), std::nullopt);
  EXPECT_EQ(menuText("Exit"), std::optional<std::u16string>(u"Exit"));
}

TEST(MenuModel, LabelSeparatorsAndCommands) {
  // The 3 is grayed (1) plus disabled (2), so the label can't be chosen. Separators have no text
  // and the identifier 0.
  EXPECT_THAT(menuModel("Corvane Kelm: stopped"),
              ElementsAre(MenuItem{3, 0, u"Corvane Kelm: stopped"}, MenuItem{0x800, 0, std::nullopt},
                          MenuItem{0, 1001, u"Open Web Console"}, MenuItem{0x800, 0, std::nullopt},
                          MenuItem{0, 1002, u"Exit"}));
}

TEST(IconPath, BesideTheProgramOrBare) {
  // Both kinds of slash count as separators, and the "\\?\" prefix must survive. A program path
  // without a folder gives the bare name, just as an unknown path does.
  const std::vector<std::pair<std::optional<std::u16string>, std::u16string>> cases = {
      {std::nullopt, u"icon.ico"},
      {u"C:\\Program Files\\Corvane\\corvane-tray.exe", u"C:\\Program Files\\Corvane\\icon.ico"},
      {u"C:\\corvane-tray.exe", u"C:\\icon.ico"},
      {u"\\\\?\\C:\\Kelm\\corvane-tray.exe", u"\\\\?\\C:\\Kelm\\icon.ico"},
      {u"C:/Kelm/corvane-tray.exe", u"C:/Kelm/icon.ico"},
      {u"corvane-tray.exe", u"icon.ico"},
  };
  for (const auto& [program, want] : cases) {
    const auto view = program ? std::optional<std::u16string_view>(*program) : std::nullopt;
    EXPECT_EQ(iconPath(view), want);
  }
}

// Returns 11 for an icon from the file and 99 for the stock one, so the handle alone tells which
// way was taken. `exists` and `loads` are separate, so that a file which is there but can't be
// loaded can be tested too.
class FakeIcons : public IconSource {
 public:
  std::optional<std::u16string> program = u"C:\\Kelm\\corvane-tray.exe";
  bool exists = true;
  bool loads = true;
  std::vector<std::u16string> checked, loaded;
  std::optional<std::u16string> programPath() override { return program; }
  bool fileExists(std::u16string_view p) override {
    checked.emplace_back(p);
    return exists;
  }
  std::optional<Handle> loadFromFile(std::u16string_view p, int size) override {
    EXPECT_EQ(size, 16);
    loaded.emplace_back(p);
    if (!loads) return std::nullopt;
    return 11;
  }
  Handle stockApplicationIcon() override { return 99; }
};

TEST(LoadTrayIcon, FileWhenItLoadsElseStock) {
  FakeIcons good;
  EXPECT_EQ(loadTrayIcon(good), 11u);
  EXPECT_THAT(good.loaded, ElementsAre(u"C:\\Kelm\\icon.ico"));

  FakeIcons invalid;
  invalid.loads = false;
  EXPECT_EQ(loadTrayIcon(invalid), 99u);

  FakeIcons missing;
  missing.exists = false;
  EXPECT_EQ(loadTrayIcon(missing), 99u);
  // A missing file must not even be tried, so the list of load attempts stays empty.
  EXPECT_TRUE(missing.loaded.empty());

  FakeIcons unknownProgram;
  unknownProgram.program = std::nullopt;
  EXPECT_EQ(loadTrayIcon(unknownProgram), 11u);
  // With no program path the bare name is still looked up, and its icon is used if it loads.
  EXPECT_THAT(unknownProgram.checked, ElementsAre(u"icon.ico"));
}

TEST(SingleInstance, OnlyAnExistingMutexEndsTheProgram) {
  EXPECT_TRUE(anotherInstanceRuns(true, 183));
  EXPECT_FALSE(anotherInstanceRuns(true, 0));
  EXPECT_FALSE(anotherInstanceRuns(false, 183));  // the call failed: start-up goes on
  EXPECT_FALSE(anotherInstanceRuns(true, 5));
}

TEST_F(TrayFixture, AddIconAndTipReadTheStateAfresh) {
  tray.addIcon();
  ASSERT_EQ(notifications.added.size(), 1u);
  // Refers into the vector, so it may be used only until the next add, which can move the records.
  const IconRecord& a = notifications.added[0];
  EXPECT_EQ(a.window, kWindow);
  EXPECT_EQ(a.id, 1u);
  EXPECT_EQ(a.flags, 7u);
  EXPECT_EQ(a.callbackMessage, 0x8001u);
  EXPECT_EQ(a.icon, kIcon);
  EXPECT_EQ(tipText(a.tip), u"Corvane Kelm: running");

  services.state = kServiceStopped;
  // The timer must modify the existing icon and not add a second one.
  tray.handleMessage(kWmTimer, kTimerId, 0);
  ASSERT_EQ(notifications.modified.size(), 1u);
  const IconRecord& m = notifications.modified[0];
  EXPECT_EQ(m.window, kWindow);
  EXPECT_EQ(m.id, 1u);
  EXPECT_EQ(m.flags, 4u);
  EXPECT_EQ(tipText(m.tip), u"Corvane Kelm: stopped");

  services.installed = false;
  // A restarted taskbar has lost its icons, so the answer is a full add with all three flags and a
  // newly read state.
  EXPECT_EQ(tray.handleMessage(kTaskbarCreated, 0, 0), 0);
  ASSERT_EQ(notifications.added.size(), 2u);
  EXPECT_EQ(notifications.added[1].flags, 7u);
  EXPECT_EQ(tipText(notifications.added[1].tip), u"Corvane Kelm: not installed");
  // One connection each for the first add, the timer and the taskbar message: no state was reused.
  EXPECT_EQ(services.connects, 3);
}

TEST_F(TrayFixture, Dispatch) {
  struct Case {
    std::uint32_t message;
    std::uintptr_t wParam;
    std::intptr_t lParam;
    std::optional<std::intptr_t> result;
    std::vector<std::string> calls;
  };
  // A result of 0 means that the message was handled, even when nothing happened, as for command
  // 1003 or timer 2. No value means default processing. The row for 1002 also proves the order on
  // exit: icon first, then window, then quit.
  const std::vector<Case> cases = {
      {kWmDestroy, 0, 0, 0, {"quit 0"}},
      {kWmCommand, 1001, 0, 0, {"shell open"}},
      {kWmCommand, 0x10000 | 1001, 0, 0, {"shell open"}},
      {kWmCommand, 1002, 0, 0, {"icon delete 42 1", "destroy 42", "quit 0"}},
      {kWmCommand, 1003, 0, 0, {}},
      {kWmTimer, 1, 0, 0, {"close 200", "close 100", "icon modify"}},
      {kWmTimer, 2, 0, 0, {}},
      {kIconCallbackMessage, 1, 0x0200, 0, {}},  // mouse move
      {kIconCallbackMessage, 1, 0x0204, 0, {}},  // right button down
      {kIconCallbackMessage, 1, 514, 0, {"shell open"}},
      {kTaskbarCreated, 0, 0, 0, {"close 200", "close 100", "icon add"}},
      {0x0010, 0, 0, std::nullopt, {}},  // close: default processing
      {kWmNull, 0, 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // The same tray serves all rows, so the log is emptied to show the calls of one message only.
    log.calls.clear();
    EXPECT_EQ(tray.handleMessage(c.message, c.wParam, c.lParam), c.result) << c.message;
    EXPECT_EQ(log.calls, c.calls) << c.message << " " << c.wParam << " " << c.lParam;
  }
}

TEST(TrayDispatch, NoTaskbarMessageWhenItCouldNotBeRegistered) {
  Log log;
  FakeServices services(log);
  FakeNotifications notifications(log);
  FakeShell shell(log);
  FakeMenus menus(log);
  FakeWindow window(log);
  Tray tray(Platform{services, notifications, shell, menus, window}, kWindow, kIcon, 0);
  // Message 0 equals the identifier 0 that stands for a failed registration; it must still get
  // default processing and add no icon.
  EXPECT_EQ(tray.handleMessage(0, 0, 0), std::nullopt);
  EXPECT_TRUE(notifications.added.empty());
}

TEST_F(TrayFixture, RightButtonAndContextMenuOpenTheMenu) {
  // 517 is the right button's release and 123 the context menu message; both must lead to the same
  // menu.
  for (std::intptr_t event : {std::intptr_t{517}, std::intptr_t{123}}) {
    log.calls.clear();
    menus.items.clear();
    services.state = kServiceContinuePending;
    EXPECT_EQ(callback(event), 0);
    EXPECT_THAT(menus.items, ElementsAre(MenuItem{3, 0, u"Corvane Kelm: starting"},
                                         MenuItem{0x800, 0, std::nullopt},
                                         MenuItem{0, 1001, u"Open Web Console"},
                                         MenuItem{0x800, 0, std::nullopt},
                                         MenuItem{0, 1002, u"Exit"}));
    // The state is read after the menu is created and before it is shown. The flags value 42 is 2
    // + 8 + 32 and only happens to equal the window handle.
    EXPECT_THAT(log.calls,
                ElementsAre("menu create", "close 200", "close 100", "foreground 42",
                            "menu track 300 flags 42 at 640,1020 owner 42", "post 42 0",
                            "menu destroy 300"));
    EXPECT_EQ(shell.opens, 0);
  }
}

TEST_F(TrayFixture, NoMenuWhenItCannotBeCreated) {
  menus.canCreate = false;
  EXPECT_EQ(callback(517), 0);
  // No close appears in the log, so without a menu the service isn't even asked for its state.
  EXPECT_THAT(log.calls, ElementsAre("menu create"));
  EXPECT_TRUE(menus.items.empty());
}

// A real double click arrives as button-up, double-click, button-up: it opens the console
// once, and so does every single click.
TEST_F(TrayFixture, DoubleClickOpensTheConsoleOnce) {
  struct Event {
    std::uint32_t at;
    std::intptr_t code;
    int opensAfter;
  };
  // Code 514 is button-up and 515 the double-click message. With a double-click time of 500, a
  // release at 700 after a message at 100 is 600 ms late and opens again, while one at 600 is
  // exactly 500 ms late and doesn't. In the wrapping case 0x40 - 0xFFFFFFA0 is 160 ms, still part
  // of the double click.
  const std::vector<std::pair<std::string, std::vector<Event>>> sequences = {
      {"single click", {{0, 514, 1}}},
      {"double click", {{0, 514, 1}, {180, 515, 1}, {260, 514, 1}}},
      {"double click, then a click", {{0, 514, 1}, {100, 515, 1}, {120, 514, 1}, {2000, 514, 2}}},
      {"two double clicks", {{0, 514, 1}, {90, 515, 1}, {95, 514, 1},
                             {3000, 514, 2}, {3100, 515, 2}, {3150, 514, 2}}},
      // A button-up long after the double-click message is a click of its own.
      {"late button-up", {{0, 514, 1}, {100, 515, 1}, {700, 514, 2}}},
      {"exactly the double-click time", {{0, 514, 1}, {100, 515, 1}, {600, 514, 1}}},
      {"clock wraps", {{0xFFFFFF00u, 514, 1}, {0xFFFFFFA0u, 515, 1}, {0x40, 514, 1}}},
      {"double-click message alone", {{0, 515, 0}, {5000, 514, 1}}},
  };
  for (const auto& [name, events] : sequences) {
    FakeShell counting(log);
    // A new tray and shell for each sequence, so neither a remembered double click nor the count
    // carries over.
    Tray t(Platform{services, notifications, counting, menus, window}, kWindow, kIcon,
           kTaskbarCreated);
    for (const auto& e : events) {
      window.now = e.at;
      EXPECT_EQ(t.handleMessage(kIconCallbackMessage, kIconId, e.code), 0);
      EXPECT_EQ(counting.opens, e.opensAfter) << name << " at " << e.at;
    }
  }
}

}  // namespace
}  // namespace corvane::tray
