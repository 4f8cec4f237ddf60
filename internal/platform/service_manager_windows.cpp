// The service manager on Windows: the Service Control Manager and the service
// dispatcher of advapi32. Texts are UTF-8 here and UTF-16 towards the system.
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <cwchar>
#include <mutex>

#include "internal/platform/service_manager.h"
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

namespace {

std::wstring wide(const std::string& s) { return Utf16(s); }

// The null check matters because the system's structures may hold null for a string that is not
// set; such a field becomes an empty string.
std::string narrow(const wchar_t* s) { return s ? Utf8(s) : std::string(); }

// The system's text for an error number, without the trailing line break.
std::string systemText(DWORD code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address here,
  // which is why the address of the pointer is passed as if it were the buffer. The block has to
  // go back through LocalFree.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n != 0 && buf) text = narrow(buf);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A number the system has no text for still gives a usable message: 12345 would become "Windows
  // error 12345".
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

std::unexpected<ServiceError> lastError() {
  // The code is taken before anything else, since FormatMessageW and LocalFree inside systemText
  // may overwrite the thread's last error. For the same reason callers return lastError() straight
  // after the call that failed.
  DWORD code = GetLastError();
  return ServiceFail(code, systemText(code));
}

ServiceStatus fromNative(const SERVICE_STATUS_PROCESS& s) {
  ServiceStatus out;
  out.state = s.dwCurrentState;
  out.accepts = s.dwControlsAccepted;
  out.win32ExitCode = s.dwWin32ExitCode;
  out.serviceSpecificExitCode = s.dwServiceSpecificExitCode;
  out.checkPoint = s.dwCheckPoint;
  out.waitHint = s.dwWaitHint;
  out.processId = s.dwProcessId;
  return out;
}

// Goes through the larger structure so that the field mapping exists once. SERVICE_STATUS carries
// no process id, so the result has processId 0.
ServiceStatus fromNative(const SERVICE_STATUS& s) {
  SERVICE_STATUS_PROCESS p{};
  p.dwCurrentState = s.dwCurrentState;
  p.dwControlsAccepted = s.dwControlsAccepted;
  p.dwWin32ExitCode = s.dwWin32ExitCode;
  p.dwServiceSpecificExitCode = s.dwServiceSpecificExitCode;
  p.dwCheckPoint = s.dwCheckPoint;
  p.dwWaitHint = s.dwWaitHint;
  return fromNative(p);
}

// A double-null-terminated list, or none for an empty one.
std::wstring multiString(const std::vector<std::string>& items) {
  // Each item keeps its own terminator and one more closes the list: {"a", "b"} becomes a, 0, b,
  // 0, 0. An empty vector gives a lone terminator, and create passes null instead of it.
  std::wstring out;
  for (const auto& i : items) {
    out += wide(i);
    out += L'\0';
  }
  out += L'\0';
  return out;
}

// Sets the two properties that neither CreateServiceW nor ChangeServiceConfigW takes, so create
// and updateConfig both call it after their main call. The description goes first, and if it fails
// the delay is not attempted. An empty description removes the one the service had.
ServiceStatusOr setDescriptionAndDelay(SC_HANDLE h, const ServiceConfig& cfg) {
  std::wstring desc = wide(cfg.description);
  SERVICE_DESCRIPTIONW d{desc.data()};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DESCRIPTION, &d)) return lastError();
  SERVICE_DELAYED_AUTO_START_INFO delayed{cfg.delayedAutoStart ? TRUE : FALSE};
  if (!ChangeServiceConfig2W(h, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed)) {
    // A manager without delayed starts (wine's) starts the service at boot at once.
    if (GetLastError() != ERROR_INVALID_LEVEL) return lastError();
  }
  return {};
}

// One opened service. It owns the handle from construction on and closes it when destroyed; what
// the methods may do depends on the access rights the handle was opened with.
class win32Service final : public Service {
 public:
  explicit win32Service(SC_HANDLE h) : h_(h) {}
  ~win32Service() override { CloseServiceHandle(h_); }

  ServiceResult<ServiceConfig> config() override {
    DWORD need = 0;
    // The first call has no buffer and is expected to fail; it only reports the size needed. Any
    // error other than a short buffer is a real one, such as a missing access right.
    QueryServiceConfigW(h_, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError();
    std::vector<unsigned char> buf(need);
    // The strings of this structure lie in the same buffer, behind the struct itself, so they are
    // copied into cfg while buf is alive.
    auto* qc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(h_, qc, need, &need)) return lastError();
    ServiceConfig cfg;
    cfg.serviceType = qc->dwServiceType;
    cfg.startType = qc->dwStartType;
    cfg.errorControl = qc->dwErrorControl;
    cfg.binaryPathName = narrow(qc->lpBinaryPathName);
    cfg.loadOrderGroup = narrow(qc->lpLoadOrderGroup);
    // Walks the double-null-terminated list by jumping over each name and its terminator, and
    // stops at the empty string that ends it. A null list has no entries.
    for (const wchar_t* d = qc->lpDependencies; d && *d; d += std::wcslen(d) + 1) {
      cfg.dependencies.push_back(narrow(d));
    }
    cfg.account = narrow(qc->lpServiceStartName);
    cfg.displayName = narrow(qc->lpDisplayName);

    need = 0;
    // The description and the delayed start are optional here: if either query fails, the field
    // keeps its default and config() still succeeds.
    QueryServiceConfig2W(h_, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
    if (need > 0) {
      std::vector<unsigned char> d(need);
      if (QueryServiceConfig2W(h_, SERVICE_CONFIG_DESCRIPTION, d.data(), need, &need)) {
        cfg.description = narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(d.data())->lpDescription);
      }
    }
    SERVICE_DELAYED_AUTO_START_INFO delayed{};
    if (QueryServiceConfig2W(h_, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                             sizeof delayed, &need)) {
      cfg.delayedAutoStart = delayed.fDelayedAutostart != FALSE;
    }
    return cfg;
  }

  // Changes the start type, path, display name, description and delayed start only.
  // SERVICE_NO_CHANGE and the null arguments keep the service type, error control, load order
  // group, dependencies, account and password as they are, whatever cfg says about them. The two
  // steps are not one transaction: if the second fails, the first stays in force.
  ServiceStatusOr updateConfig(const ServiceConfig& cfg) override {
    std::wstring path = wide(cfg.binaryPathName), display = wide(cfg.displayName);
    if (!ChangeServiceConfigW(h_, SERVICE_NO_CHANGE, cfg.startType, SERVICE_NO_CHANGE, path.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return lastError();
    }
    return setDescriptionAndDelay(h_, cfg);
  }

  ServiceStatusOr start() override {
    // Success means that the service was launched, not that it is running yet; query() shows when
    // it leaves start pending.
    if (!StartServiceW(h_, 0, nullptr)) return lastError();
    return {};
  }

  // The status returned is the one the service last reported, so after a stop request it may still
  // be stop pending. Its processId is 0; query() supplies the real one.
  ServiceResult<ServiceStatus> control(uint32_t code) override {
    SERVICE_STATUS s{};
    if (!ControlService(h_, code, &s)) return lastError();
    return fromNative(s);
  }

  ServiceResult<ServiceStatus> query() override {
    SERVICE_STATUS_PROCESS s{};
    DWORD need = 0;
    if (!QueryServiceStatusEx(h_, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof s, &need)) {
      return lastError();
    }
    return fromNative(s);
  }

  ServiceStatusOr remove() override {
    // The system only marks the service for deletion; the entry goes once it has stopped and all
    // open handles to it are closed, including h_.
    if (!DeleteService(h_)) return lastError();
    return {};
  }

 private:
  SC_HANDLE h_;
};

class win32Manager final : public ServiceManager {
 public:
  win32Manager(SC_HANDLE h, bool readOnly) : h_(h), readOnly_(readOnly) {}
  ~win32Manager() override { CloseServiceHandle(h_); }

  ServiceResult<std::unique_ptr<Service>> open(const std::string& name) override {
    std::wstring n = wide(name);
    // A read-only manager asks for just the two query rights, so an account without administrator
    // rights can look at a service. On such a handle, start, control, updateConfig and remove fail
    // with the system's access error.
    DWORD access = readOnly_ ? (SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG) : SERVICE_ALL_ACCESS;
    SC_HANDLE s = OpenServiceW(h_, n.c_str(), access);
    if (!s) return lastError();
    return std::unique_ptr<Service>(new win32Service(s));
  }

  ServiceResult<std::unique_ptr<Service>> create(const std::string& name, const ServiceConfig& cfg) override {
    std::wstring n = wide(name), display = wide(cfg.displayName), path = wide(cfg.binaryPathName),
                 group = wide(cfg.loadOrderGroup), account = wide(cfg.account);
    std::wstring deps = multiString(cfg.dependencies);
    // Null for the group, dependencies or account means none, none and the LocalSystem account.
    // The null before the dependencies declines a tag id, and the last one gives no password.
    SC_HANDLE s = CreateServiceW(h_, n.c_str(), display.c_str(), SERVICE_ALL_ACCESS, cfg.serviceType, cfg.startType,
                                 cfg.errorControl, path.c_str(), group.empty() ? nullptr : group.c_str(), nullptr,
                                 cfg.dependencies.empty() ? nullptr : deps.c_str(),
                                 account.empty() ? nullptr : account.c_str(), nullptr);
    if (!s) return lastError();
    // The object takes the handle at once, so each return below closes it. On failure
    // DeleteService still needs the open handle; the close that follows lets the deletion
    // complete.
    auto svc = std::unique_ptr<Service>(new win32Service(s));
    if (auto st = setDescriptionAndDelay(s, cfg); !st) {
      // Leave no half-made service behind.
      DeleteService(s);
      return std::unexpected(st.error());
    }
    return svc;
  }

 private:
  SC_HANDLE h_;
  bool readOnly_;
};

// --- The service side ----------------------------------------------------------

struct dispatch {
  std::string name;
  ServiceHandler* handler = nullptr;
  SERVICE_STATUS_HANDLE status = nullptr;
  ChangeRequests requests;
  std::mutex mu;
  SERVICE_STATUS last{};
};

// The system calls serviceMain without a context pointer, so RunService leaves its dispatch here
// for the length of the dispatcher call. That allows one service per process.
dispatch* gDispatch = nullptr;

void setStatus(dispatch& d, const ServiceStatus& s, uint32_t win32Exit = NO_ERROR, uint32_t specificExit = 0) {
  std::lock_guard lk(d.mu);
  SERVICE_STATUS& n = d.last;
  bool pending = s.state == SERVICE_START_PENDING || s.state == SERVICE_STOP_PENDING;
  n.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  // Must run before dwCurrentState is overwritten, as it compares the old state with the new.
  // Repeating a pending state counts up, which tells the manager there is progress: start pending
  // twice gives 1, then 2, and running resets it to 0. The caller's own checkPoint and waitHint
  // are not used.
  n.dwCheckPoint = pending && n.dwCurrentState == s.state ? n.dwCheckPoint + 1 : (pending ? 1 : 0);
  n.dwCurrentState = s.state;
  n.dwControlsAccepted = s.accepts;
  n.dwWin32ExitCode = win32Exit;
  n.dwServiceSpecificExitCode = specificExit;
  // Gives the manager 30 seconds to wait for the next report in a pending state.
  n.dwWaitHint = pending ? 30000 : 0;
  SetServiceStatus(d.status, &n);
}

ServiceStatus lastStatus(dispatch& d) {
  std::lock_guard lk(d.mu);
  return fromNative(d.last);
}

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void* context) {
  auto& d = *static_cast<dispatch*>(context);
  // Only queues the request together with the status at this moment, and leaves the reaction to
  // Execute. The system expects a control handler to return quickly, so no work is done here.
  d.requests.push({control, lastStatus(d)});
  return NO_ERROR;
}

// Runs on a thread the dispatcher creates. The handler is registered first because setStatus needs
// the status handle it returns; Execute then runs for the whole life of the service, and its
// return leads to the final stopped report.
void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  dispatch& d = *gDispatch;
  std::wstring n = wide(d.name);
  d.status = RegisterServiceCtrlHandlerExW(n.c_str(), controlHandler, &d);
  if (!d.status) return;
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
  StatusReporter report = [&d](const ServiceStatus& s) { setStatus(d, s); };
  ServiceExit exit = d.handler->Execute(args, d.requests, report);
  ServiceStatus stopped;
  stopped.state = SERVICE_STOPPED;
  // A service-specific code travels in its own field, marked by a fixed Win32 code: {true, 7}
  // reports ERROR_SERVICE_SPECIFIC_ERROR with 7, while {false, 2} reports 2 with 0.
  if (exit.serviceSpecific) {
    setStatus(d, stopped, ERROR_SERVICE_SPECIFIC_ERROR, exit.code);
  } else {
    setStatus(d, stopped, exit.code, 0);
  }
}

// The process that started this one, by its program's path.
std::wstring parentImage() {
  DWORD self = GetCurrentProcessId(), parent = 0;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return {};
  PROCESSENTRY32W e{};
  // Process32FirstW fails unless the size is filled in beforehand.
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  if (parent == 0) return {};
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (!p) return {};
  std::wstring path(MAX_PATH * 4, L'\0');
  // Capacity in characters on the way in, length without the terminator on the way out, hence the
  // resize below.
  DWORD size = static_cast<DWORD>(path.size());
  BOOL ok = QueryFullProcessImageNameW(p, 0, path.data(), &size);
  CloseHandle(p);
  if (!ok) return {};
  path.resize(size);
  return path;
}

}  // namespace

ServiceResult<std::unique_ptr<ServiceManager>> ConnectServiceManager(bool readOnly) {
  // Connect access is enough to open existing services for queries; creating one needs the full
  // rights. The flag is handed on so that open() asks for matching rights.
  SC_HANDLE h = OpenSCManagerW(nullptr, nullptr, readOnly ? SC_MANAGER_CONNECT : SC_MANAGER_ALL_ACCESS);
  if (!h) return lastError();
  return std::unique_ptr<ServiceManager>(new win32Manager(h, readOnly));
}

ServiceResult<std::string> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (buf.size() <= 32768) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return lastError();
    // A result equal to the buffer size means the path was cut off, so only a smaller one is
    // complete. Otherwise the buffer doubles, from 260 to 520 to 1040 and so on.
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf.c_str());
    }
    buf.resize(buf.size() * 2);
  }
  return ServiceFail(ERROR_INSUFFICIENT_BUFFER, systemText(ERROR_INSUFFICIENT_BUFFER));
}

// The service manager starts services as its own children: a parent named
// services.exe in the system folder.
bool IsService() {
  std::wstring parent = parentImage();
  wchar_t system[MAX_PATH];
  // On success n is the length without the terminator; when the buffer is too small it is the size
  // needed, which the n >= MAX_PATH test catches.
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (parent.empty() || n == 0 || n >= MAX_PATH) return false;
  std::wstring expected = std::wstring(system, n) + L"\\services.exe";
  // Compares without regard to case, as the two calls may spell the folder differently, "system32"
  // against "System32".
  return CompareStringOrdinal(parent.c_str(), -1, expected.c_str(), -1, TRUE) == CSTR_EQUAL;
}

ServiceStatusOr RunService(const std::string& name, ServiceHandler& handler) {
  dispatch d;
  d.name = name;
  d.handler = &handler;
  gDispatch = &d;
  std::wstring n = wide(name);
  SERVICE_TABLE_ENTRYW table[] = {{n.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. In a process the service manager did not start, it fails
  // soon instead, and the caller gets that error.
  BOOL ok = StartServiceCtrlDispatcherW(table);
  DWORD err = GetLastError();
  gDispatch = nullptr;
  if (!ok) return ServiceFail(err, systemText(err));
  return {};
}

}  // namespace corvane::platform
