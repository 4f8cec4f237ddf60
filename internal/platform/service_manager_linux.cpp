// The stand-in service manager of this machine. Each service is a record file
// <dir>/<name>.service (JSON: its configuration and its state), changed under an
// advisory lock on <dir>/<name>.lock; <dir> is $CORVANE_SERVICE_DIR. `start` runs the
// recorded command line (split as Windows would) as a process of its own session,
// with its output in <dir>/<name>.console, and waits until it connects through
// RunService. Controls reach the service as signals: SIGTERM stop, SIGUSR1
// interrogate, SIGUSR2 shutdown. A service whose process is gone counts as stopped.
//
// CORVANE_SERVICE_FAULT (a comma-separated list of connect, open, create, config,
// start, control, query, delete) makes those operations fail with "Access is
// denied.", as they do for a user without the rights.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "internal/core/core.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/service_manager.h"

extern char** environ;

namespace corvane::platform {

namespace {

namespace json = core::json;
using Clock = std::chrono::steady_clock;

constexpr auto kConnectLimit = std::chrono::seconds(30);

const char* windowsText(uint32_t code) {
  switch (code) {
    case kErrFileNotFound: return "The system cannot find the file specified.";
    case kErrAccessDenied: return "Access is denied.";
    case kErrInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case kErrInvalidServiceControl: return "The requested control is not valid for this service.";
    case kErrServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case kErrServiceAlreadyRunning: return "An instance of the service is already running.";
    case kErrServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case kErrServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case kErrServiceNotActive: return "The service has not been started.";
    case kErrFailedServiceControllerConnect:
      return "The service process could not connect to the service controller.";
    case kErrProcessAborted: return "The process terminated unexpectedly.";
    case kErrServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case kErrServiceExists: return "The specified service already exists.";
  }
  return "Unknown error.";
}

std::unexpected<ServiceError> fail(uint32_t code) { return ServiceFail(code, windowsText(code)); }

std::unexpected<ServiceError> failErrno(const std::string& what, int err) {
  if (err == EACCES || err == EPERM) return fail(kErrAccessDenied);
  return ServiceFail(0, what + ": " + std::strerror(err));
}

std::unexpected<ServiceError> failCore(const core::Error& e) {
  int err = e.sysErrno();
  if (err == EACCES || err == EPERM) return fail(kErrAccessDenied);
  return ServiceFail(0, e.message());
}

bool faultInjected(std::string_view op) {
  const char* v = std::getenv("CORVANE_SERVICE_FAULT");
  if (!v) return false;
  std::string_view list(v);
  while (!list.empty()) {
    auto comma = list.find(',');
    if (core::TrimSpace(list.substr(0, comma)) == op) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool validName(const std::string& name) {
  if (name.empty() || name.size() > 256) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// The start time of a live process (clock ticks since boot), or 0 when it is gone
// or a zombie.
uint64_t processStart(uint32_t pid) {
  if (pid == 0) return 0;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(paren + 1));
  std::string field;
  // Fields after the name: state (3), ..., starttime (22).
  std::string state;
  rest >> state;
  if (state == "Z" || state == "X") return 0;
  for (int i = 4; i < 22; ++i) rest >> field;
  uint64_t start = 0;
  rest >> start;
  return start;
}

struct record {
  ServiceConfig cfg;
  ServiceStatus st;
  uint64_t processStart = 0;
  bool connected = false;  // set by the service process for the start that ran it
  bool deletePending = false;
};

std::string encode(const std::string& name, const record& r) {
  json::Writer w(true);
  w.beginObject();
  w.field("name", name);
  w.field("display_name", r.cfg.displayName);
  w.field("description", r.cfg.description);
  w.field("start_type", static_cast<int64_t>(r.cfg.startType));
  w.field("delayed_auto_start", r.cfg.delayedAutoStart);
  w.field("service_type", static_cast<int64_t>(r.cfg.serviceType));
  w.field("error_control", static_cast<int64_t>(r.cfg.errorControl));
  w.field("binary_path", r.cfg.binaryPathName);
  w.field("account", r.cfg.account);
  w.field("dependencies", r.cfg.dependencies);
  w.field("load_order_group", r.cfg.loadOrderGroup);
  w.field("state", static_cast<int64_t>(r.st.state));
  w.field("accepts", static_cast<int64_t>(r.st.accepts));
  w.field("win32_exit_code", static_cast<int64_t>(r.st.win32ExitCode));
  w.field("service_exit_code", static_cast<int64_t>(r.st.serviceSpecificExitCode));
  w.field("check_point", static_cast<int64_t>(r.st.checkPoint));
  w.field("wait_hint", static_cast<int64_t>(r.st.waitHint));
  w.field("pid", static_cast<int64_t>(r.st.processId));
  w.field("pid_start", static_cast<uint64_t>(r.processStart));
  w.field("connected", r.connected);
  w.field("delete_pending", r.deletePending);
  w.endObject();
  return w.take();
}

bool getU32(const boost::json::object& o, std::string_view key, uint32_t& out) {
  int64_t v = 0;
  if (!json::GetInt64(o, key, v) || v < 0 || v > 0xffffffffLL) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

core::Result<record> decode(std::string_view text) {
  ASSIGN_OR_RETURN(auto v, json::Parse(text));
  if (!v.is_object()) return core::Fail(core::Error("service record is not a JSON object"));
  const auto& o = v.as_object();
  record r;
  json::GetString(o, "display_name", r.cfg.displayName);
  json::GetString(o, "description", r.cfg.description);
  getU32(o, "start_type", r.cfg.startType);
  json::GetBool(o, "delayed_auto_start", r.cfg.delayedAutoStart);
  getU32(o, "service_type", r.cfg.serviceType);
  getU32(o, "error_control", r.cfg.errorControl);
  json::GetString(o, "binary_path", r.cfg.binaryPathName);
  json::GetString(o, "account", r.cfg.account);
  json::GetStrings(o, "dependencies", r.cfg.dependencies);
  json::GetString(o, "load_order_group", r.cfg.loadOrderGroup);
  getU32(o, "state", r.st.state);
  getU32(o, "accepts", r.st.accepts);
  getU32(o, "win32_exit_code", r.st.win32ExitCode);
  getU32(o, "service_exit_code", r.st.serviceSpecificExitCode);
  getU32(o, "check_point", r.st.checkPoint);
  getU32(o, "wait_hint", r.st.waitHint);
  getU32(o, "pid", r.st.processId);
  int64_t start = 0;
  if (json::GetInt64(o, "pid_start", start) && start > 0) r.processStart = static_cast<uint64_t>(start);
  json::GetBool(o, "connected", r.connected);
  json::GetBool(o, "delete_pending", r.deletePending);
  return r;
}

// The folder of the records and one service's files in it.
struct servicePaths {
  std::string dir, name;
  std::string recordPath() const { return dir + "/" + name + ".service"; }
  std::string lockPath() const { return dir + "/" + name + ".lock"; }
  std::string consolePath() const { return dir + "/" + name + ".console"; }
};

// Holds the advisory lock of one service's record.
class recordLock {
 public:
  static ServiceResult<recordLock> take(const servicePaths& p) {
    int fd = ::open(p.lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failErrno("open " + p.lockPath(), errno);
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::close(fd);
        return failErrno("lock " + p.lockPath(), err);
      }
    }
    return recordLock(fd);
  }
  recordLock(recordLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  recordLock& operator=(recordLock&&) = delete;
  ~recordLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit recordLock(int fd) : fd_(fd) {}
  int fd_;
};

// The record, or ERROR_SERVICE_DOES_NOT_EXIST when there is none.
ServiceResult<record> readRecord(const servicePaths& p) {
  auto text = core::ReadFile(p.recordPath());
  if (!text) {
    if (text.error().isNotExist()) return fail(kErrServiceDoesNotExist);
    return failCore(text.error());
  }
  auto r = decode(*text);
  if (!r) return ServiceFail(0, "service record " + p.recordPath() + ": " + r.error().message());
  return *r;
}

ServiceStatusOr writeRecord(const servicePaths& p, const record& r) {
  core::AtomicWriteOptions o;
  o.mode = 0644;
  if (auto st = core::WriteFileAtomic(p.recordPath(), encode(p.name, r), o); !st) return failCore(st.error());
  return {};
}

void removeRecord(const servicePaths& p) {
  ::unlink(p.recordPath().c_str());
  ::unlink(p.lockPath().c_str());
}

// A running state whose process is gone becomes stopped, as when a service
// process dies on Windows. Returns whether it changed.
bool refresh(record& r) {
  if (r.st.state == kServiceStopped) return false;
  if (r.st.processId != 0) {
    // Our own child: collect it, so that its end shows.
    int status = 0;
    ::waitpid(static_cast<pid_t>(r.st.processId), &status, WNOHANG);
    if (processStart(r.st.processId) == r.processStart && r.processStart != 0) return false;
  }
  r.st.state = kServiceStopped;
  r.st.accepts = 0;
  r.st.processId = 0;
  r.st.win32ExitCode = kErrProcessAborted;
  r.st.serviceSpecificExitCode = 0;
  r.processStart = 0;
  return true;
}

ServiceResult<std::string> recordsDir() {
  std::string dir = envOr("CORVANE_SERVICE_DIR");
  if (dir.empty()) {
    return ServiceFail(0, "this machine has no Windows service manager, so the Corvane service cannot be "
                          "installed, started or stopped here: run corvane-server in a terminal and stop it with "
                          "Ctrl+C (tests set CORVANE_SERVICE_DIR to a folder that stands in for the manager)");
  }
  if (auto st = core::MkdirAll(dir, 0755); !st) return failCore(st.error());
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return failErrno("resolve " + dir, errno);
  std::string out(real);
  std::free(real);
  return out;
}

std::vector<std::string> childEnvironment(const servicePaths& p) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("CORVANE_SERVICE_DIR=") || kv.starts_with("CORVANE_SERVICE_NAME=") ||
        kv.starts_with("CORVANE_SERVICE_FAULT=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("CORVANE_SERVICE_DIR=" + p.dir);
  env.push_back("CORVANE_SERVICE_NAME=" + p.name);
  return env;
}

// Starts the command line as a process of its own session, in "/", with no input
// and its output appended to the console file.
ServiceResult<pid_t> spawnService(const servicePaths& p, const std::string& commandLine) {
  std::vector<std::string> argv = SplitWindowsCommandLine(commandLine);
  if (argv.empty() || argv[0].empty()) return fail(kErrFileNotFound);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envS = childEnvironment(p);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, p.consolePath().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc == ENOENT || rc == ENOTDIR) return fail(kErrFileNotFound);
  if (rc != 0) return failErrno("start " + argv[0], rc);
  return pid;
}

class standInService final : public Service {
 public:
  explicit standInService(servicePaths p) : p_(std::move(p)) {}

  ServiceResult<ServiceConfig> config() override {
    if (faultInjected("config")) return fail(kErrAccessDenied);
    auto r = readRecord(p_);
    if (!r) return std::unexpected(r.error());
    return r->cfg;
  }

  ServiceStatusOr updateConfig(const ServiceConfig& cfg) override {
    if (faultInjected("config")) return fail(kErrAccessDenied);
    auto lock = recordLock::take(p_);
    if (!lock) return std::unexpected(lock.error());
    auto r = readRecord(p_);
    if (!r) return std::unexpected(r.error());
    if (r->deletePending) return fail(kErrServiceMarkedForDelete);
    r->cfg.displayName = cfg.displayName;
    r->cfg.description = cfg.description;
    r->cfg.startType = cfg.startType;
    r->cfg.delayedAutoStart = cfg.delayedAutoStart;
    r->cfg.binaryPathName = cfg.binaryPathName;
    return writeRecord(p_, *r);
  }

  ServiceStatusOr start() override {
    if (faultInjected("start")) return fail(kErrAccessDenied);
    pid_t pid = -1;
    uint64_t started = 0;
    {
      auto lock = recordLock::take(p_);
      if (!lock) return std::unexpected(lock.error());
      auto r = readRecord(p_);
      if (!r) return std::unexpected(r.error());
      refresh(*r);
      if (r->deletePending) return fail(kErrServiceMarkedForDelete);
      if (r->st.state != kServiceStopped) return fail(kErrServiceAlreadyRunning);
      auto spawned = spawnService(p_, r->cfg.binaryPathName);
      if (!spawned) return std::unexpected(spawned.error());
      pid = *spawned;
      // A child that is gone already has no start time; it then counts as ended.
      started = processStart(static_cast<uint32_t>(pid));
      r->st = ServiceStatus{};
      r->st.state = kServiceStartPending;
      r->st.processId = static_cast<uint32_t>(pid);
      r->processStart = started;
      r->connected = false;
      if (auto st = writeRecord(p_, *r); !st) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return st;
      }
    }
    // Like the Windows manager: wait until the process has connected.
    auto deadline = Clock::now() + kConnectLimit;
    while (true) {
      {
        auto lock = recordLock::take(p_);
        if (!lock) return std::unexpected(lock.error());
        auto r = readRecord(p_);
        if (!r) {
          // Deleted meanwhile: the service ran and is gone.
          if (r.error().code == kErrServiceDoesNotExist) return {};
          return std::unexpected(r.error());
        }
        if (r->connected) return {};
        if (refresh(*r)) {
          (void)writeRecord(p_, *r);
          return fail(kErrProcessAborted);
        }
        if (Clock::now() >= deadline) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, WNOHANG);
          r->st = ServiceStatus{};
          r->st.state = kServiceStopped;
          r->st.win32ExitCode = kErrServiceRequestTimeout;
          r->processStart = 0;
          (void)writeRecord(p_, *r);
          return fail(kErrServiceRequestTimeout);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ServiceResult<ServiceStatus> control(uint32_t code) override {
    if (faultInjected("control")) return fail(kErrAccessDenied);
    auto lock = recordLock::take(p_);
    if (!lock) return std::unexpected(lock.error());
    auto r = readRecord(p_);
    if (!r) return std::unexpected(r.error());
    if (refresh(*r)) (void)writeRecord(p_, *r);
    int sig = 0;
    uint32_t needs = 0;
    switch (code) {
      case kControlStop: sig = SIGTERM, needs = kAcceptStop; break;
      case kControlShutdown: sig = SIGUSR2, needs = kAcceptShutdown; break;
      case kControlInterrogate: sig = SIGUSR1; break;
      default: return fail(kErrInvalidServiceControl);
    }
    if (r->st.state == kServiceStopped) return fail(kErrServiceNotActive);
    if (needs != 0 && (r->st.accepts & needs) == 0) return fail(kErrServiceCannotAcceptCtrl);
    if (::kill(static_cast<pid_t>(r->st.processId), sig) != 0) return fail(kErrServiceNotActive);
    return r->st;
  }

  ServiceResult<ServiceStatus> query() override {
    if (faultInjected("query")) return fail(kErrAccessDenied);
    auto lock = recordLock::take(p_);
    if (!lock) return std::unexpected(lock.error());
    auto r = readRecord(p_);
    if (!r) {
      if (r.error().code != kErrServiceDoesNotExist) return std::unexpected(r.error());
      // Removed once it had stopped; this handle still sees it, stopped.
      if (last_.processId != 0) ::waitpid(static_cast<pid_t>(last_.processId), nullptr, WNOHANG);
      ServiceStatus gone;
      gone.state = kServiceStopped;
      return gone;
    }
    if (refresh(*r)) {
      if (r->deletePending) {
        removeRecord(p_);
      } else {
        (void)writeRecord(p_, *r);
      }
    }
    last_ = r->st;
    return r->st;
  }

  ServiceStatusOr remove() override {
    if (faultInjected("delete")) return fail(kErrAccessDenied);
    auto lock = recordLock::take(p_);
    if (!lock) return std::unexpected(lock.error());
    auto r = readRecord(p_);
    if (!r) return std::unexpected(r.error());
    refresh(*r);
    if (r->deletePending) return fail(kErrServiceMarkedForDelete);
    if (r->st.state == kServiceStopped) {
      removeRecord(p_);
      return {};
    }
    r->deletePending = true;
    return writeRecord(p_, *r);
  }

 private:
  servicePaths p_;
  ServiceStatus last_;
};

class standInManager final : public ServiceManager {
 public:
  explicit standInManager(std::string dir) : dir_(std::move(dir)) {}

  ServiceResult<std::unique_ptr<Service>> open(const std::string& name) override {
    if (faultInjected("open")) return fail(kErrAccessDenied);
    if (!validName(name)) return fail(kErrInvalidName);
    servicePaths p{dir_, name};
    auto r = readRecord(p);
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Service>(new standInService(p));
  }

  ServiceResult<std::unique_ptr<Service>> create(const std::string& name, const ServiceConfig& cfg) override {
    if (faultInjected("create")) return fail(kErrAccessDenied);
    if (!validName(name)) return fail(kErrInvalidName);
    servicePaths p{dir_, name};
    auto lock = recordLock::take(p);
    if (!lock) return std::unexpected(lock.error());
    auto existing = readRecord(p);
    if (existing) return fail(existing->deletePending ? kErrServiceMarkedForDelete : kErrServiceExists);
    if (existing.error().code != kErrServiceDoesNotExist) return std::unexpected(existing.error());
    record r;
    r.cfg = cfg;
    r.st.state = kServiceStopped;
    if (auto st = writeRecord(p, r); !st) return std::unexpected(st.error());
    return std::unique_ptr<Service>(new standInService(p));
  }

 private:
  std::string dir_;
};

// --- The service side ----------------------------------------------------------

int gSignalPipe = -1;

void onControlSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(gSignalPipe, &b, 1);
  errno = saved;
}

struct ownRecord {
  servicePaths paths;
  record rec;
};

// This process's record, when the stand-in started it for service `name`. Read
// under the lock: `start` holds it until it has recorded this process.
std::optional<ownRecord> ownServiceRecord(const std::string& name) {
  std::string dir = envOr("CORVANE_SERVICE_DIR");
  if (dir.empty() || envOr("CORVANE_SERVICE_NAME") != name || !validName(name)) return std::nullopt;
  servicePaths p{dir, name};
  auto lock = recordLock::take(p);
  if (!lock) return std::nullopt;
  auto r = readRecord(p);
  if (!r || r->st.processId != static_cast<uint32_t>(::getpid())) return std::nullopt;
  return ownRecord{p, *r};
}

}  // namespace

ServiceResult<std::unique_ptr<ServiceManager>> ConnectServiceManager(bool /*readOnly*/) {
  if (faultInjected("connect")) return fail(kErrAccessDenied);
  auto dir = recordsDir();
  if (!dir) return std::unexpected(dir.error());
  return std::unique_ptr<ServiceManager>(new standInManager(*dir));
}

ServiceResult<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
    return failErrno("read /proc/self/exe", n < 0 ? errno : ENAMETOOLONG);
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

bool IsService() {
  std::string name = envOr("CORVANE_SERVICE_NAME");
  return !name.empty() && ownServiceRecord(name).has_value();
}

ServiceStatusOr RunService(const std::string& name, ServiceHandler& handler) {
  auto own = ownServiceRecord(name);
  if (!own) return fail(kErrFailedServiceControllerConnect);
  const servicePaths p = own->paths;
  {
    auto lock = recordLock::take(p);
    if (!lock) return std::unexpected(lock.error());
    auto r = readRecord(p);
    if (!r) return std::unexpected(r.error());
    r->connected = true;
    if (auto st = writeRecord(p, *r); !st) return st;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failErrno("pipe", errno);
  gSignalPipe = fds[1];
  struct sigaction sa {};
  sa.sa_handler = onControlSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  const int controlSignals[] = {SIGTERM, SIGUSR1, SIGUSR2};
  for (int s : controlSignals) ::sigaction(s, &sa, nullptr);

  ChangeRequests requests;
  std::mutex statusMu;
  ServiceStatus last{kServiceStartPending};
  last.processId = static_cast<uint32_t>(::getpid());

  std::thread controls([&, readFd = fds[0]] {
    unsigned char b = 0;
    while (true) {
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;
      uint32_t cmd = b == SIGTERM ? kControlStop : b == SIGUSR2 ? kControlShutdown : kControlInterrogate;
      ServiceStatus cur;
      {
        std::lock_guard lk(statusMu);
        cur = last;
      }
      requests.push({cmd, cur});
    }
  });

  StatusReporter report = [&](const ServiceStatus& s) {
    {
      std::lock_guard lk(statusMu);
      last.state = s.state;
      last.accepts = s.accepts;
      last.win32ExitCode = s.win32ExitCode;
      last.serviceSpecificExitCode = s.serviceSpecificExitCode;
    }
    auto lock = recordLock::take(p);
    if (!lock) return;
    auto r = readRecord(p);
    if (!r) return;
    // As the Windows manager keeps them: a pending state reported again is a new
    // checkpoint, which tells a controller that the service is on its way.
    bool pending = s.state == kServiceStartPending || s.state == kServiceStopPending;
    r->st.checkPoint = pending && r->st.state == s.state ? r->st.checkPoint + 1 : (pending ? 1 : 0);
    r->st.waitHint = pending ? 30000 : 0;
    r->st.state = s.state;
    r->st.accepts = s.accepts;
    (void)writeRecord(p, *r);
  };

  ServiceExit exit = handler.Execute({name}, requests, report);

  {
    auto lock = recordLock::take(p);
    if (lock) {
      auto r = readRecord(p);
      if (r) {
        r->st = ServiceStatus{};
        r->st.state = kServiceStopped;
        r->st.win32ExitCode = exit.serviceSpecific ? kErrServiceSpecificError : exit.code;
        r->st.serviceSpecificExitCode = exit.serviceSpecific ? exit.code : 0;
        r->processStart = 0;
        if (r->deletePending) {
          removeRecord(p);
        } else {
          (void)writeRecord(p, *r);
        }
      }
    }
  }

  for (int s : controlSignals) ::signal(s, SIG_DFL);
  unsigned char stop = 0;
  [[maybe_unused]] auto n = ::write(fds[1], &stop, 1);
  controls.join();
  ::close(fds[0]);
  ::close(fds[1]);
  gSignalPipe = -1;
  return {};
}

}  // namespace corvane::platform
