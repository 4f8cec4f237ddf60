#pragma once
// The service manager: installing, configuring and controlling a service, and the
// dispatcher that runs this program as one. On Windows it is the Service Control
// Manager (advapi32); here a stand-in keeps each service's record in a folder named
// by CORVANE_SERVICE_DIR and really runs the recorded command line on start.
//
// Plain standard C++ only: the Windows build of this header has no other library.
// Errors carry the Windows error number, also from the stand-in, so callers test
// one set of conditions.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::platform {

// Service states, controls and accepted-control bits by their Windows numbers.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlInterrogate = 4;
inline constexpr uint32_t kControlShutdown = 5;

inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kStartAutomatic = 2;
inline constexpr uint32_t kStartManual = 3;
inline constexpr uint32_t kErrorControlIgnore = 0;

// Windows error numbers the callers and the stand-in use.
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrInvalidName = 123;
inline constexpr uint32_t kErrInvalidServiceControl = 1052;
inline constexpr uint32_t kErrServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrServiceNotActive = 1062;
inline constexpr uint32_t kErrFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrServiceSpecificError = 1066;
inline constexpr uint32_t kErrProcessAborted = 1067;
inline constexpr uint32_t kErrServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrServiceExists = 1073;

struct ServiceError {
  uint32_t code = 0;     // Windows error number; 0 for errors of this program's own
  std::string message;   // the whole text as a user sees it

  // "<prefix>: <message>", keeping the code.
  ServiceError wrapped(const std::string& prefix) const { return {code, prefix + ": " + message}; }
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;
using ServiceStatusOr = ServiceResult<void>;

inline std::unexpected<ServiceError> ServiceFail(uint32_t code, std::string message) {
  return std::unexpected(ServiceError{code, std::move(message)});
}
inline std::unexpected<ServiceError> ServiceFail(ServiceError e) { return std::unexpected(std::move(e)); }

struct ServiceStatus {
  uint32_t state = 0;
  uint32_t accepts = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;
};

struct ServiceConfig {
  std::string displayName;
  std::string description;
  uint32_t startType = kStartManual;
  bool delayedAutoStart = false;
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t errorControl = kErrorControlIgnore;
  std::string binaryPathName;  // the whole command line, program first
  std::string account;         // empty: the local system account
  std::vector<std::string> dependencies;
  std::string loadOrderGroup;
};

// One open service; closed when destroyed.
class Service {
 public:
  virtual ~Service() = default;
  virtual ServiceResult<ServiceConfig> config() = 0;
  // Writes the display name, description, start type, delayed start and command
  // line; the service type, error control, account, dependencies and load-order
  // group stay as they are.
  virtual ServiceStatusOr updateConfig(const ServiceConfig& cfg) = 0;
  // Starts the service without start arguments; returns once the service process
  // has connected to the manager (it may still be start pending).
  virtual ServiceStatusOr start() = 0;
  // Sends a control; the status is the one the service last reported. (The stand-in
  // delivers controls as signals and does not wait for the service to take them.)
  virtual ServiceResult<ServiceStatus> control(uint32_t code) = 0;
  virtual ServiceResult<ServiceStatus> query() = 0;
  // Marks the service for deletion; it disappears once it has stopped.
  virtual ServiceStatusOr remove() = 0;
};

// A connection to the service manager; closed when destroyed.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual ServiceResult<std::unique_ptr<Service>> open(const std::string& name) = 0;
  // Creates a service with `cfg` (it is not started).
  virtual ServiceResult<std::unique_ptr<Service>> create(const std::string& name, const ServiceConfig& cfg) = 0;
};

// Connects to the local service manager: with every right, or (readOnly) only
// enough to read a service's state and configuration.
ServiceResult<std::unique_ptr<ServiceManager>> ConnectServiceManager(bool readOnly = false);

// The absolute path of the running program.
ServiceResult<std::string> ExecutablePath();

// --- Running as a service ----------------------------------------------------

struct ChangeRequest {
  uint32_t cmd = 0;
  ServiceStatus current;  // the status last reported
};

// The service's queue of control requests. Another task of the service can wake
// the waiting service main without a request.
class ChangeRequests {
 public:
  void push(const ChangeRequest& r) {
    std::lock_guard lk(mu_);
    q_.push_back(r);
    cv_.notify_all();
  }
  // Makes one next() return none.
  void wake() {
    std::lock_guard lk(mu_);
    ++wakes_;
    cv_.notify_all();
  }
  // The next request, or none after a wake().
  std::optional<ChangeRequest> next() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return wakes_ > 0 || !q_.empty(); });
    if (wakes_ > 0) {
      --wakes_;
      return std::nullopt;
    }
    ChangeRequest r = q_.front();
    q_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> q_;
  int wakes_ = 0;
};

// Sets the state and accepted controls of the running service (the other fields
// are the dispatcher's).
using StatusReporter = std::function<void(const ServiceStatus&)>;

struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t code = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // The service main: runs until the service ends; the dispatcher then reports it
  // stopped with the returned exit code.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ChangeRequests& requests,
                              const StatusReporter& report) = 0;
};

// True when the service manager started this process.
bool IsService();

// Runs `handler` as the service `name` of this process; returns when it has
// stopped. Fails at once when the service manager did not start this process.
ServiceStatusOr RunService(const std::string& name, ServiceHandler& handler);

}  // namespace corvane::platform
