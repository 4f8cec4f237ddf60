// The accept loop: newcomers are admitted by the connection accounting (or
// refused), each gets a thread of its own; ended threads are reaped, clients that
// went away while their handler ran are told to it, and credentials whose time is
// up end.
#include <system_error>

#include "internal/httpd/detail.h"
#include "internal/httpd/server_state.h"

namespace corvane::httpd {

namespace {

// Newcomers taken at once: under a stream of them the loop must still come back
// to reap ended threads and see clients that went away.
constexpr int kAcceptBatch = 64;
// The stack of a connection's thread, where its handler runs: room for what a
// handler does (reading a JSON body nested 10,000 deep takes about 900 KiB), a
// quarter of the system's default, which would reserve 32 GiB for 4,096 places.
constexpr size_t kConnStack = size_t{2} << 20;
// How long the loop waits at most for connections pushed out to close theirs
// (a handler that does not look at its socket for a while must not hold it up).
constexpr auto kCloseWait = std::chrono::milliseconds(100);

}  // namespace

std::atomic<int> detail::failThreadStartsForTest{0};

// Out of descriptors the listener stays ready and every retry fails the same way:
// one line a second at most, with the count of those not shown.
void Server::Impl::logAcceptError(const core::Status& err) {
  if (auto more = acceptErrors.takeSuffix()) core::log::Printf("http: Accept error: {}; retrying{}", err.error().message(), *more);
}

void Server::Impl::reap() {
  std::vector<platform::Thread> done;
  {
    std::lock_guard lk(mu);
    for (uint64_t id : finished) {
      auto it = threads.find(id);
      if (it != threads.end()) {
        done.push_back(std::move(it->second));
        threads.erase(it);
      }
    }
    finished.clear();
  }
  for (auto& t : done) t.join();
}

namespace {

// The reply to a newcomer that is not taken in; no thread and no wait: it fits
// the socket buffer, or is dropped. A TLS client could not read it: it sees the
// connection close.
void refuse(platform::Socket& conn, bool tls) {
  static const std::string busy = [] {
    constexpr std::string_view text = "503 Service Unavailable: too many connections\n";
    return fmt::format(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 5\r\n"
        "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
        text.size(), text);
  }();
  if (!tls) (void)platform::Send(conn.fd(), busy);
}

}  // namespace

void Server::Impl::admit(platform::Accepted a, bool lastDescriptor) {
  std::string client = HostOf(a.remote);
  machineAddrs.refreshIfDue();
  std::unique_lock lk(mu);
  const uint64_t id = nextId++;
  std::vector<uint64_t> victims;
  const bool admitted = slots.admit(id, client, victims);
  if (admitted && lastDescriptor && victims.empty()) {
    // A place is free, but the process has no descriptor for what this one would
    // open, nor for the next newcomer: it is answered, and the spare comes back.
    slots.remove(id);
    std::optional<std::string> more = descriptorRefusals.takeSuffix();
    lk.unlock();
    if (more) {
      core::log::Printf("http: refused a connection from {}: the process has no descriptor left for it{}", client,
                        *more);
    }
    refuse(a.conn, sslCtx != nullptr);
    return;
  }
  if (!admitted) {
    // The line and the reply go out after the table is let go.
    std::optional<std::string> more = refusals.takeSuffix();
    lk.unlock();
    if (more) {
      core::log::Printf("http: refused a connection from {}: no connection may give way for it{}", client, *more);
    }
    refuse(a.conn, sslCtx != nullptr);
    return;
  }
  std::optional<std::string> pushOutLine = dropLocked(victims);
  auto c = std::make_shared<Conn>();
  c->id = id;
  c->fd = a.conn.fd();
  c->sock = std::move(a.conn);
  c->remote = std::move(a.remote);
  c->client = std::move(client);
  c->accepted = Clock::now();
  auto [cctx, ccancel] = core::Context::WithCancel(baseCtx);
  c->ctx = cctx;
  c->cancel = ccancel;
  conns[c->id] = c;
  try {
    if (detail::failThreadStartsForTest > 0 && detail::failThreadStartsForTest-- > 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    threads[c->id] = platform::Thread(kConnStack, [this, c] {
      runConn(c);
      std::lock_guard lk2(mu);
      if (c->pushedOut) --closing;
      conns.erase(c->id);
      slots.remove(c->id);
      finished.push_back(c->id);
      cv.notify_all();
      wake();
    });
  } catch (const std::system_error& e) {
    // Out of threads: this connection is closed, the server goes on.
    threads.erase(c->id);
    conns.erase(c->id);
    slots.remove(c->id);
    if (auto more = acceptErrors.takeSuffix()) {
      core::log::Printf("http: cannot start a thread for a connection from {}: {}{}", c->remote, e.what(), *more);
    }
  }
  lk.unlock();
  if (pushOutLine) core::log::Line(*pushOutLine);
}

void Server::Impl::holdSpare() {
  if (spare) return;
  auto fd = std::make_unique<platform::WakeFd>();
  if (fd->valid()) spare = std::move(fd);
}

platform::Accepted::Kind Server::Impl::acceptWithSpare(int lfd) {
  if (!spare) return platform::Accepted::Kind::exhausted;
  spare.reset();
  platform::Accepted a = platform::Accept(lfd);
  const auto kind = a.kind;
  if (kind == platform::Accepted::Kind::connection) admit(std::move(a), true);
  // Back at once when the newcomer was answered; else once a connection that gave
  // way for it has closed (the loop wakes when its thread ends).
  holdSpare();
  return kind;
}

void Server::Impl::waitForCloses() {
  std::unique_lock lk(mu);
  if (closing < maxClosing) return;
  cv.wait_for(lk, kCloseWait, [&] { return closing < maxClosing || shuttingDown; });
}

bool Server::Impl::acceptBatch(int lfd, core::Status& result) {
  holdSpare();
  for (int batch = 0; batch < kAcceptBatch; ++batch) {
    waitForCloses();
    platform::Accepted a = platform::Accept(lfd);
    switch (a.kind) {
      case platform::Accepted::Kind::none:
        return true;
      case platform::Accepted::Kind::again:
        continue;
      case platform::Accepted::Kind::exhausted:
        // The system tells of no descriptor before it looks for a newcomer.
        switch (acceptWithSpare(lfd)) {
          case platform::Accepted::Kind::connection:
          case platform::Accepted::Kind::again:
            continue;
          case platform::Accepted::Kind::none:
            return true;
          default:
            break;
        }
        logAcceptError(a.error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
      case platform::Accepted::Kind::failed:
        result = a.error;
        return false;
      case platform::Accepted::Kind::connection:
        admit(std::move(a));
        break;
    }
  }
  return true;
}

core::Status Server::Impl::serve(Listener l, SSL_CTX* ctx) {
  {
    std::lock_guard lk(mu);
    if (served || closed || shuttingDown) {
      if (ctx) SSL_CTX_free(ctx);
      return core::Fail(core::Error(ErrServerClosed));
    }
    served = true;
    serving = true;
    sslCtx = ctx;
  }
  platform::Socket lsock(l.Release());
  const int lfd = lsock.fd();
  platform::SetNonBlocking(lfd);
  poller.add(lfd, kListenerTag, platform::Poller::Watch::readable);

  core::Status result = core::Fail(core::Error(ErrServerClosed));
  uint64_t events[64];
  for (;;) {
    auto got = poller.wait(events, std::chrono::seconds(1));
    if (!got) {
      result = core::Fail(got.error());
      break;
    }
    {
      std::lock_guard lk(mu);
      if (shuttingDown || closed) break;
    }
    bool acceptReady = false;
    for (size_t i = 0; i < *got; ++i) {
      uint64_t id = events[i];
      if (id == kListenerTag) {
        acceptReady = true;
      } else if (id == kWakeTag) {
        wakeFd.drain();
      } else {
        // A client went away while its handler ran.
        std::shared_ptr<Conn> c;
        {
          std::lock_guard lk(mu);
          auto it = conns.find(id);
          if (it != conns.end()) c = it->second;
        }
        if (c) c->cancel();
      }
    }
    reap();
    endExpiredCredentials();
    if (acceptReady && !acceptBatch(lfd, result)) break;
  }
  poller.remove(lfd);
  lsock.close();
  std::lock_guard lk(mu);
  serving = false;
  cv.notify_all();
  return result;
}

}  // namespace corvane::httpd
