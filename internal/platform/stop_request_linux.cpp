/*
 * Turns SIGINT and SIGTERM into one callback on an ordinary thread, where code that is not
 * async-signal-safe may run. OnStopRequest claims the process-wide flag, opens a pipe, starts the
 * reading thread and only then installs the handlers. The handler and the watcher share the pipe's
 * write end and a request count through atomics, and destruction undoes the steps in an order that
 * lets the thread finish first.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/platform/stop_request.h"

namespace corvane::platform {

namespace {

// The signal handler only writes to a pipe (async-signal-safe); the watcher's
// thread reads it.
std::atomic<int> gWriteFd{-1};
std::atomic<int> gRequests{0};

void onSignal(int) {
  // The interrupted code may be about to read errno, which write can change.
  int saved = errno;
  // The first request sees 0 and goes on; the second sees 1 and exits with _exit, which a signal
  // handler may call.
  if (gRequests.fetch_add(1) >= 1) _exit(kStopExitCode);
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 1;
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

constexpr int kSignals[] = {SIGINT, SIGTERM};

class linuxWatcher final : public StopWatcher {
 public:
  linuxWatcher(int readFd, int writeFd, std::function<void()> cb) : readFd_(readFd), writeFd_(writeFd) {
    thread_ = std::thread([this, cb = std::move(cb)] {
      char b = 0;
      ssize_t n;
      do {
        n = read(readFd_, &b, 1);
      } while (n < 0 && errno == EINTR);
      // A 0 byte is the destructor's wake-up, not a request.
      if (n == 1 && b == 1) cb();
    });
  }

  bool install(std::string* err) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
      if (sigaction(kSignals[i], &sa, &old_[i]) != 0) {
        if (err) *err = std::string("sigaction: ") + std::strerror(errno);
        return false;
      }
      // Counts what the destructor must restore: if SIGTERM fails after SIGINT, only SIGINT is put
      // back.
      installed_ = i + 1;
    }
    return true;
  }

  ~linuxWatcher() override {
    // The old handlers return before the pipe closes. The join waits for a running callback, so a
    // callback that destroys its own watcher would wait for itself.
    for (size_t i = 0; i < installed_; ++i) sigaction(kSignals[i], &old_[i], nullptr);
    gWriteFd.store(-1);
    char b = 0;
    (void)!write(writeFd_, &b, 1);
    thread_.join();
    close(readFd_);
    close(writeFd_);
    gRequests.store(0);
  }

 private:
  int readFd_;
  int writeFd_;
  std::thread thread_;
  struct sigaction old_[std::size(kSignals)] {};
  size_t installed_ = 0;
};

std::atomic<bool> gWatching{false};

}  // namespace

std::unique_ptr<StopWatcher> OnStopRequest(std::function<void()> callback, std::string* err) {
  if (gWatching.exchange(true)) {
    if (err) *err = "a stop request watcher is already running";
    return nullptr;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (err) *err = std::string("pipe: ") + std::strerror(errno);
    gWatching.store(false);
    return nullptr;
  }
  gRequests.store(0);
  gWriteFd.store(fds[1]);
  auto w = std::make_unique<linuxWatcher>(fds[0], fds[1], std::move(callback));
  if (!w->install(err)) {
    w.reset();
    gWatching.store(false);
    return nullptr;
  }
  // The flag goes down when the watcher goes.
  struct owned final : StopWatcher {
    std::unique_ptr<linuxWatcher> w;
    ~owned() override {
      // The watcher goes before the flag, or a new one could start while this one still resets the
      // shared state.
      w.reset();
      gWatching.store(false);
    }
  };
  auto o = std::make_unique<owned>();
  o->w = std::move(w);
  return o;
}

}  // namespace corvane::platform
