#pragma once
// What the server's tests share: handlers that hold or echo, kept and paced
// connections from chosen loopback addresses, and readers of the log.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd::testing {

// Answers "hello " and the client's address.
Handler hello();

// Serves /ping at once; /hold is busy (on nothing of its client's) until released.
class Holder {
 public:
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.Path() != "/hold") {
        (void)w.Write("pong");
        return;
      }
      std::unique_lock lk(mu_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lk, std::chrono::seconds(30), [&] { return released_; });
      lk.unlock();
      (void)w.Write("released");
    };
  }
  int held() {
    std::lock_guard lk(mu_);
    return held_;
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    changed_.notify_all();
  }
  ~Holder() { release(); }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int held_ = 0;
  bool released_ = false;
};

// GET /ping on the kept connection `c`, answered; returns once the server counts
// the connection idle (its client has taken the reply), so that the order in
// which connections became idle is known.
void askKept(TestServer& s, RawConn& c);

// A kept connection from `from` that has had one answer to GET /ping and is idle.
std::unique_ptr<RawConn> keptConn(TestServer& s, const std::string& from);

// Serves /ping at once; any other request reads its body first and echoes it,
// after checking its credentials unless the path begins with /anon.
Handler pingOrEcho(std::atomic<int>* reading = nullptr);

// A connection opened from `from` that sends `data`; returns once the server counts
// `open` connections, so the order of arrival is known.
std::unique_ptr<RawConn> openConn(TestServer& s, const std::string& from, const std::string& data, size_t open);

// The reply to `request` on a new connection from `from`, whole.
std::string askFrom(uint16_t port, const std::string& from, const std::string& request);

// The lines of `logged` that begin with `prefix`.
std::vector<std::string> linesStarting(core::log::Capture& logged, const std::string& prefix);

// The count in a line's " (N more since the last report)", 0 without one.
int moreSince(const std::string& line);

// A client connection from `from` whose receive buffer holds only a few KiB, so
// that the server soon waits on it for a reply; its small segments keep the
// server's send buffer small too (loopback's are 64 KiB, and the buffer grows
// with them).
int smallWindowConn(uint16_t port, const std::string& from = "127.0.0.1");

// A download of `path` from `from` on a connection with a small window, read at
// `rate` (0: as fast as it can) by a thread of its own until the reply ends or
// `stop`.
struct PacedDownload {
  PacedDownload(uint16_t port, const std::string& from, const std::string& path, int64_t rate,
                const std::atomic<bool>& stop);
  // `req` on the connection `conn`, which it takes over.
  PacedDownload(int conn, const std::string& req, int64_t rate, const std::atomic<bool>& stop);
  ~PacedDownload();
  int fd;
  std::atomic<int64_t> got{0};
  std::atomic<bool> done{false};
  int err = 0;  // the error that ended the read; 0 at the reply's end or `stop`
  std::thread reader;
};

}  // namespace corvane::httpd::testing
