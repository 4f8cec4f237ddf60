// Drives the service sub-commands' code against the real Service Control Manager,
// one step per run, for cmd/server/wine/service_wine_test.sh:
//   service_driver install SERVICE_EXE DATA MODE   install (or update) and start
//   service_driver check-config SERVICE_EXE DATA MODE
//                                                   the settings and the command line
//   service_driver check-args SERVICE_EXE DATA MODE the arguments the service got
//   service_driver start|stop|uninstall            as the sub-commands do them
//   service_driver start-wait|stop-wait            as reset-admin does them
//   service_driver wait-state STATE                polls until the service is in STATE
//   service_driver expect-state STATE              the service is in STATE now
//   service_driver expect-exit WIN32 SPECIFIC      stopped with these exit codes, and the
//                                                   service's process ended
//   service_driver interrogate                     the control answers "running"
//   service_driver pid                             the service's process ID
//   service_driver status                          "STATE CHECKPOINT WAITHINT" as queried
//   service_driver is-service                      0: this console program is none
//   service_driver expect-error COMMAND not-installed|TEXT
//   service_driver quote-check                     the quoting against CommandLineToArgvW
//   service_driver lock DATA free|held             what a try of the data folder's lock finds
//   service_driver hold DATA                       holds the data folder's lock: writes
//                                                   DATA\held once it has it, lets go and
//                                                   ends once DATA\let-go exists
// Prints what went wrong and ends with 1 on a failed step.
#include <windows.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/server/service_control.h"
#include "internal/platform/folder_lock.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/cmdline_cases.h"

namespace {

using namespace corvane;
using namespace std::chrono_literals;

std::string narrow(const wchar_t* s) {
  int len = static_cast<int>(wcslen(s));
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::filesystem::path pathOf(const std::string& utf8) { return std::filesystem::path(wide(utf8)); }

// Non-printable bytes shown as \xNN, for the messages.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    out += '[';
    out += shown(s);
    out += ']';
  }
  return out;
}

int fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  return 1;
}

int check(const platform::ServiceStatusOr& st, const std::string& what) {
  if (!st) return fail(what + ": " + st.error().message + " (" + std::to_string(st.error().code) + ")");
  return 0;
}

// The service's arguments: the data folder with a trailing backslash, a name that
// tries to add flags, and after "--" every hostile value.
std::vector<std::string> serviceArgs(const std::string& data, const std::string& mode) {
  std::vector<std::string> args = {"-data", data + "\\", "-addr", "127.0.0.1:8967", "-name",
                                   "lab\" -store \"C:\\evil", "-store", "\\\\server\\share\\images\\",
                                   "-mode", mode, "--"};
  for (const auto& h : platform::HostileArguments()) args.push_back(h);
  return args;
}

std::vector<std::string> commandLineToArgv(const std::string& line) {
  int argc = 0;
  std::wstring w = wide(line);
  wchar_t** argv = CommandLineToArgvW(w.c_str(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

// Whether the manager keeps the delayed-start setting at all (wine's does not).
bool delayedStartKnown() {
  SC_HANDLE m = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!m) return true;
  SC_HANDLE s = OpenServiceW(m, L"Corvane", SERVICE_QUERY_CONFIG);
  bool known = true;
  if (s) {
    SERVICE_DELAYED_AUTO_START_INFO info{};
    DWORD need = 0;
    known = QueryServiceConfig2W(s, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&info),
                                 sizeof info, &need) ||
            GetLastError() != ERROR_INVALID_LEVEL;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(m);
  return known;
}

// Whether a process of the test service still runs.
bool serviceProcessRuns() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return true;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  bool found = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok && !found; ok = Process32NextW(snap, &e)) {
    found = _wcsicmp(e.szExeFile, L"corvane_test_service.exe") == 0;
  }
  CloseHandle(snap);
  return found;
}

std::unique_ptr<platform::Service> openCorvane() {
  auto m = platform::ConnectServiceManager(false);
  if (!m) return nullptr;
  auto s = (*m)->open(cli::kServiceName);
  if (!s) return nullptr;
  return std::move(*s);
}

std::string readAll(const std::string& path) {
  std::ifstream f(pathOf(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int run(const std::vector<std::string>& a) {
  cli::serviceControlEnv env;
  const std::string cmd = a.empty() ? "" : a[0];

  if (cmd == "install" && a.size() == 4) {
    return check(cli::installCorvaneService(env, a[1], serviceArgs(a[2], a[3])), "install");
  }
  if (cmd == "check-config" && a.size() == 4) {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    auto cfg = s->config();
    if (!cfg) return fail("config: " + cfg.error().message);
    std::vector<std::string> want = {a[1]};
    for (const auto& x : serviceArgs(a[2], a[3])) want.push_back(x);
    std::vector<std::string> got = commandLineToArgv(cfg->binaryPathName);
    if (got != want) return fail("CommandLineToArgvW gives " + joined(got) + ", want " + joined(want));
    if (platform::SplitWindowsCommandLine(cfg->binaryPathName) != want) return fail("own split differs");
    if (cfg->displayName != "Corvane Kelm") return fail("display name " + cfg->displayName);
    if (cfg->description != cli::kServiceDescription) return fail("description " + cfg->description);
    if (cfg->startType != SERVICE_AUTO_START) return fail("start type " + std::to_string(cfg->startType));
    if (!cfg->delayedAutoStart) {
      if (delayedStartKnown()) return fail("no delayed start");
      std::printf("this service manager has no delayed start\n");
    }
    if ((cfg->serviceType & SERVICE_WIN32_OWN_PROCESS) == 0) return fail("type " + std::to_string(cfg->serviceType));
    if (cfg->errorControl != SERVICE_ERROR_IGNORE) return fail("error control " + std::to_string(cfg->errorControl));
    if (cfg->account != "LocalSystem") return fail("account " + cfg->account);
    std::printf("binary path: %s\n", shown(cfg->binaryPathName).c_str());
    return 0;
  }
  if (cmd == "check-args" && a.size() == 4) {
    std::string data = a[2] + "\\";
    std::string got = readAll(data + "argv.txt");
    std::string want = a[1] + '\0';
    for (const auto& x : serviceArgs(a[2], a[3])) want += x + '\0';
    if (got != want) return fail("the service got " + shown(got) + ", want " + shown(want));
    if (readAll(data + "is-service.txt") != "1") return fail("the service did not see itself as one");
    return 0;
  }
  if (cmd == "start" || cmd == "stop") return check(cli::controlService(env, cmd), cmd);
  if (cmd == "uninstall") return check(cli::uninstallService(env), cmd);
  if (cmd == "start-wait") return check(cli::startCorvaneServiceAndWait(env), cmd);
  if (cmd == "stop-wait") return check(cli::stopCorvaneServiceAndWait(env), cmd);
  if (cmd == "wait-state" && a.size() == 2) {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    return check(cli::waitForServiceState(env, *s, static_cast<uint32_t>(std::stoul(a[1])), 300s), cmd);
  }
  if (cmd == "expect-state" && a.size() == 2) {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    auto st = s->query();
    if (!st) return fail("query: " + st.error().message);
    if (st->state != std::stoul(a[1])) return fail("state " + std::to_string(st->state));
    return 0;
  }
  if (cmd == "expect-exit" && a.size() == 3) {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    if (auto w = cli::waitForServiceState(env, *s, SERVICE_STOPPED, 300s); !w) return check(w, "wait for stopped");
    auto st = s->query().value();
    if (st.win32ExitCode != std::stoul(a[1]) || st.serviceSpecificExitCode != std::stoul(a[2])) {
      return fail("exit codes " + std::to_string(st.win32ExitCode) + " " + std::to_string(st.serviceSpecificExitCode));
    }
    // Wine's manager cannot start a service again while its old process is still ending.
    for (DWORD end = GetTickCount() + 300000; serviceProcessRuns();) {
      if (static_cast<LONG>(GetTickCount() - end) > 0) return fail("the service's process did not end");
      Sleep(100);
    }
    return 0;
  }
  if (cmd == "interrogate") {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    auto st = s->control(SERVICE_CONTROL_INTERROGATE);
    if (!st) return fail("interrogate: " + st.error().message);
    if (st->state != SERVICE_RUNNING) return fail("state " + std::to_string(st->state));
    return 0;
  }
  if (cmd == "pid") {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    std::printf("%u\n", s->query().value_or(platform::ServiceStatus{}).processId);
    return 0;
  }
  if (cmd == "status") {
    auto s = openCorvane();
    if (!s) return fail("cannot open the service");
    auto st = s->query();
    if (!st) return fail("query: " + st.error().message);
    std::printf("%u %u %u\n", st->state, st->checkPoint, st->waitHint);
    return 0;
  }
  if (cmd == "is-service") {
    std::printf("%d\n", platform::IsService() ? 1 : 0);
    return 0;
  }
  if (cmd == "expect-error" && a.size() == 3) {
    platform::ServiceStatusOr st;
    if (a[1] == "uninstall") {
      st = cli::uninstallService(env);
    } else if (a[1] == "stop-wait") {
      st = cli::stopCorvaneServiceAndWait(env);
    } else {
      st = cli::controlService(env, a[1]);
    }
    // The expected texts by a short name (quotes do not pass unchanged through wine's
    // Unix command line).
    std::string want = a[2] == "not-installed" ? "service \"Corvane\" is not installed" : a[2];
    if (st) return fail(a[1] + " succeeded");
    if (st.error().message != want) return fail(a[1] + ": " + st.error().message);
    return 0;
  }
  if (cmd == "quote-check") {
    const std::string program = "C:\\Program Files\\Corvane Kelm\\corvane-server.exe";
    int failures = 0;
    for (const auto& h : platform::HostileArguments()) {
      std::vector<std::string> args = {"-name", h, "-data", "C:\\data\\"};
      std::vector<std::string> want = {program, "-name", h, "-data", "C:\\data\\"};
      std::string line = cli::buildBinaryPath(program, args);
      if (commandLineToArgv(line) != want) {
        ++failures;
        std::printf("FAIL: %s reads back as %s\n", shown(line).c_str(), joined(commandLineToArgv(line)).c_str());
      }
    }
    std::vector<std::string> all = platform::HostileArguments();
    std::vector<std::string> want = {program};
    want.insert(want.end(), all.begin(), all.end());
    std::string line = cli::buildBinaryPath(program, all);
    if (commandLineToArgv(line) != want || platform::SplitWindowsCommandLine(line) != want) ++failures;
    std::printf("%zu values checked, %d failures\n", all.size(), failures);
    return failures == 0 ? 0 : 1;
  }
  if (cmd == "lock" && a.size() == 3) {
    platform::FolderLock lock;
    platform::FolderLockError err;
    auto got = platform::FolderLock::TryLock(a[1], lock, err);
    bool held = got == platform::FolderLock::Outcome::busy;
    if (got == platform::FolderLock::Outcome::failed) return fail("lock: " + err.text);
    if (held != (a[2] == "held")) return fail(std::string("the data folder is ") + (held ? "held" : "free"));
    return 0;
  }
  if (cmd == "hold" && a.size() == 2) {
    platform::FolderLock lock;
    platform::FolderLockError err;
    if (platform::FolderLock::TryLock(a[1], lock, err) != platform::FolderLock::Outcome::acquired) {
      return fail("hold: " + (err.text.empty() ? std::string("held") : err.text));
    }
    std::ofstream(pathOf(a[1] + "\\held")) << "1";
    for (DWORD end = GetTickCount() + 300000; !std::filesystem::exists(pathOf(a[1] + "\\let-go"));) {
      if (static_cast<LONG>(GetTickCount() - end) > 0) return fail("hold: never told to let go");
      Sleep(50);
    }
    return 0;
  }
  return fail("usage");
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argvW = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argvW[i]));
  LocalFree(argvW);
  int rc = run(args);
  std::fflush(stdout);
  return rc;
}
