#pragma once
// The inner state of the network boot service, shared by its listener files
// (dhcp.cpp, tftp.cpp, http.cpp) and its tests.

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/platform/net.h"
#include "internal/pxe/clock.h"
#include "internal/pxe/packets.h"
#include "internal/pxe/pxe.h"

namespace corvane::httpd {
class ResponseWriter;
class Request;
}  // namespace corvane::httpd

namespace corvane::pxe {

// A counter of running tasks that can be waited on until it is zero.
class WaitGroup {
 public:
  void add(int n);
  void done();
  void wait();
  int count();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A signal fired once; its descriptor turns readable when fired, so a poll wakes.
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  void fire();
  bool fired() const;
  platform::NativeSocket fd() const { return wake_.fd(); }
  // Waits until fired.
  void wait();

 private:
  platform::WakeFd wake_;  // never drained: it stays readable once fired
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
};

// A UDP or TCP socket descriptor, closed when destroyed.
using Socket = platform::Socket;

struct UDPAddr {
  IPv4 ip{};
  uint16_t port = 0;
  std::string text() const { return ipText(ip) + ":" + std::to_string(port); }
  bool operator==(const UDPAddr&) const = default;
};

// Opens a UDP socket bound to ip:port (port 0: chosen by the system).
core::Result<Socket> listenUDP(const IPv4& ip, uint16_t port, const platform::UDPOptions& opts = {});
// Sends one datagram.
core::Status sendTo(platform::NativeSocket fd, const UDPAddr& to, Bytes data);
// Takes one datagram without waiting into `buf` (its first `got` bytes); none with
// the error number in `err` (EAGAIN when none waits).
std::optional<UDPAddr> receiveFrom(platform::NativeSocket fd, std::vector<uint8_t>& buf, size_t& got, int& err);

// The admission gate of one run's HTTP server.
struct httpHandlerRun {
  std::mutex mu;
  bool accepting = true;
  WaitGroup wg;
  void stop() {
    std::lock_guard lock(mu);
    accepting = false;
  }
  void wait() { wg.wait(); }
};

// The boot HTTP server of one run, behind a seam: the real one stands on
// internal/httpd (http.cpp).
class bootHTTPServer {
 public:
  virtual ~bootHTTPServer() = default;
  // Serves until Shutdown/Close (returns true: a normal end) or a failure (false, err).
  virtual bool Serve(core::Error& err) = 0;
  // Graceful shutdown within `limit`; false when the limit passed.
  virtual bool Shutdown(std::chrono::steady_clock::duration limit) = 0;
  virtual void Close() = 0;
};

// Listens on TCP ip:port and builds the server around the run's gated router.
using bootHTTPFactory =
    std::function<core::Result<std::unique_ptr<bootHTTPServer>>(Service::State&, const IPv4&, int port)>;
// The factory on internal/httpd.
core::Result<std::unique_ptr<bootHTTPServer>> newHTTPDBootServer(Service::State& s, const IPv4& ip, int port);

struct recentEntry {
  core::Time when;
  std::string mac, arch, stage, file;
};

struct tftpArchitectureHint {
  Architecture arch;
  Clock::TimePoint when;
};

struct shimClientState {
  std::set<uint64_t> transfers;
  uint64_t pending = 0;
};

// One transfer's socket as the stop sees it.
struct transferConn {
  platform::NativeSocket fd = platform::kNoSocket;
  std::atomic<bool> closed{false};
};

// A counting semaphore that never waits.
class slotSemaphore {
 public:
  explicit slotSemaphore(int n) : free_(n) {}
  bool tryAcquire() {
    std::lock_guard lock(mu_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++free_;
  }

 private:
  std::mutex mu_;
  int free_;
};

// One-shot timers on the service's clock, run on the service's own timer thread.
class timerQueue {
 public:
  explicit timerQueue(std::shared_ptr<Clock> clock);
  ~timerQueue();
  void after(Clock::Duration d, std::function<void()> fn);
  size_t pending();

 private:
  void loop();
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::multimap<Clock::TimePoint, std::function<void()>> timers_;
  platform::WakeFd wake_;
  bool quit_ = false;
  std::jthread thread_;
};

struct Service::State {
  explicit State(std::shared_ptr<Clock> clock);
  ~State();

  std::shared_ptr<Clock> clock;
  bootHTTPFactory httpFactory = newHTTPDBootServer;

  mutable std::mutex mu;
  bool running = false;
  bool stopping = false;
  std::string healthErr;
  uint64_t runGeneration = 0;
  WaitGroup runWG;
  std::shared_ptr<OneShot> runCancel;
  std::shared_ptr<OneShot> stopDone;
  IPv4 bindIP{};
  bool haveBindIP = false;
  std::string mediaDir;
  int httpPort = 0;
  pxe::BootMode bootMode;
  Socket dhcpConn;       // bindIP:67, unicast requests and every reply
  Socket dhcpBcastConn;  // 255.255.255.255:67 on the interface of bindIP
  Socket bsConn;
  Socket tftpConn;
  std::shared_ptr<bootHTTPServer> httpSrv;
  std::shared_ptr<httpHandlerRun> httpRun;
  std::vector<std::jthread> listenerThreads;

  mutable std::mutex logMu;
  std::deque<recentEntry> log;

  std::mutex tftpHintMu;
  std::optional<std::map<std::string, tftpArchitectureHint>> tftpHints;

  std::mutex shimMu;
  std::optional<std::map<std::string, std::shared_ptr<shimClientState>>> shimPending;
  uint64_t shimSeq = 0;

  std::mutex transferMu;
  std::optional<std::set<std::shared_ptr<transferConn>>> transferConns;
  std::shared_ptr<slotSemaphore> tftpSlots;

  // Threads of TFTP transfers; finished ones are joined as new ones start.
  std::mutex transferThreadsMu;
  struct transferThread {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  std::list<std::unique_ptr<transferThread>> transferThreads;

  std::mutex stopTasksMu;
  std::vector<std::jthread> stopTasks;

  timerQueue timers;

  // Durations (on `clock`).
  Clock::Duration tftpAckWait = std::chrono::seconds(3);
  Clock::Duration tftpTransferLimit = std::chrono::seconds(120);
  Clock::Duration tftpHintTTL = std::chrono::seconds(300);
  Clock::Duration shimDelay = std::chrono::seconds(20);

  // --- life cycle (service.cpp)
  core::Status start(const Config& cfg);
  void stopRun(uint64_t generation);
  void listenerFailed(const std::string& name, const std::string& error, uint64_t generation);
  void logRequest(std::string_view mac, std::string_view arch, std::string_view stage, std::string_view file);
  std::vector<protocol::PXERequestLogEntry> recent() const;
  std::string bindIPText() const { return haveBindIP ? ipText(bindIP) : std::string(); }

  // --- proxy DHCP (dhcp.cpp)
  void serveProxyDHCP(platform::NativeSocket fd, platform::NativeSocket bcastFd, bool bootServer, uint64_t generation, std::shared_ptr<OneShot> cancel);
  void handleDHCPPacketSafely(platform::NativeSocket fd, Bytes packet, const UDPAddr& source, bool bootServer);
  std::optional<std::string> bootFileForClient(uint16_t code, bool isIPXE);
  std::string bootScriptURL(std::string_view arch) const;

  // --- TFTP (tftp.cpp)
  void serveTFTP(platform::NativeSocket fd, uint64_t generation, std::shared_ptr<OneShot> cancel);
  void closeTFTPTransfers();
  struct tftpResource {
    MediaSet set;
    std::string name;
    bool generated = false;
  };
  std::optional<tftpResource> tftpResourceWithHint(std::string_view requested, std::optional<Architecture> hint);
  std::optional<Architecture> tftpArchitectureForClient(const std::string& address);
  void rememberTFTPArchitecture(const std::string& address, const Architecture& arch);
  uint64_t noteShimStarted(const std::string& address, const Architecture& arch);
  void cancelShimPending(const std::string& address, const Architecture& arch, uint64_t seq);
  void noteShimCompleted(const std::string& address, const Architecture& arch, uint64_t seq, Clock::Duration delay);
  void noteShimSecondStage(const std::string& address, const Architecture& arch);
  bool trackTFTPTransfer(const std::shared_ptr<transferConn>& conn, const std::shared_ptr<OneShot>& cancel);
  void untrackTFTPTransfer(const std::shared_ptr<transferConn>& conn);
  void sendTFTPError(const UDPAddr& client, uint16_t code, std::string_view message);
  core::Result<Socket> listenTFTPTransfer();
  void handleTFTPTransferSafely(const UDPAddr& client, const tftpRRQ& rrq, std::shared_ptr<OneShot> cancel);
  void handleTFTPTransfer(const UDPAddr& client, const tftpRRQ& rrq, const std::shared_ptr<OneShot>& cancel);
  core::Status tftpSendAndWaitAck(platform::NativeSocket fd, const transferConn& conn, const UDPAddr& client, Bytes packet,
                                  uint16_t block, Clock::TimePoint deadline, const OneShot& cancel);
  std::string autoexecScript(std::string_view arch) const;

  // --- boot HTTP (http.cpp)
  void serveBootHTTP(httpd::ResponseWriter& w, httpd::Request& r);
};

inline const core::ErrorValue ErrTFTPAckTimeout{"TFTP acknowledgement timeout"};

}  // namespace corvane::pxe
