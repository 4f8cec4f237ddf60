#pragma once
// The server's state, shared by its files: the connections, the places they hold
// (slots.h decides who gives way), their threads and the log limits. Not part of
// httpd's interface.
//
//   server.cpp  the Server's own calls: TLS set-up, shutdown, ending credentials,
//               and the push-outs that the accounting decides
//   accept.cpp  the accept loop: admission, a thread per connection, reaping
//   conn.cpp    one connection's loop: handshake, head, serve, drain and close
//   reply.cpp   the reply writer
//   body.cpp    the request body reader
//   stream.cpp  the connection's byte stream and how fast its client moves
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/slots.h"
#include "internal/httpd/stream.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/net.h"
#include "internal/platform/thread.h"

namespace corvane::httpd {

using detail::Clock;

struct Conn;

struct Server::Impl {
  // Tags of the poller's reports besides connection IDs (which start at 1).
  static constexpr uint64_t kListenerTag = 0;
  static constexpr uint64_t kWakeTag = UINT64_MAX;

  Handler handler;
  ServerOptions opts;
  SSL_CTX* sslCtx = nullptr;

  core::Context baseCtx;
  core::CancelFunc cancelAll;

  platform::WakeFd wakeFd;  // wakes the accept loop
  platform::Poller poller;  // the listener, wakeFd, and connections whose handler runs

  mutable std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  bool serving = false;
  bool shuttingDown = false;
  bool closed = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  // The caps and shares the options ask for; the table's are fewer where the
  // process cannot open the descriptors they need (descriptors.cpp).
  detail::ConnSlots::Limits asked;
  detail::ConnSlots slots{{}};  // which of them hold a place under the caps
  // Who is at this machine, for the places kept for it; refreshed by the accept
  // loop outside mu, read under it.
  platform::MachineAddressCache machineAddrs;
  // A descriptor held back for a newcomer that finds none left: the accept loop
  // lets it go to take that newcomer in and seat or answer it (accept.cpp).
  std::unique_ptr<platform::WakeFd> spare;  // the accept loop's own once it serves
  std::map<uint64_t, platform::Thread> threads;
  core::log::Limit acceptErrors;     // the accept loop's own
  core::log::Limit handshakeErrors;  // under mu
  core::log::Limit refusals;         // under mu
  core::log::Limit descriptorRefusals;  // under mu
  core::log::Limit pushOuts;         // under mu
  core::log::Limit placeRefusals;    // under mu
  std::vector<uint64_t> finished;
  size_t closing = 0;  // under mu: connections pushed out whose threads have yet to close them
  // Under mu: how many of those the accept loop lets be before it takes the next
  // newcomer; a part of what the process keeps beside the places where they are
  // cut to fit its descriptors (descriptors.cpp), else no bound.
  size_t maxClosing = SIZE_MAX;
  Clock::time_point nextExpiryLook{};  // the accept loop's own

  void wake() { wakeFd.notify(); }
  void reap();
  // Shuts the victims' sockets down; the log line due, to print after the lock.
  std::optional<std::string> dropLocked(const std::vector<uint64_t>& victims);
  // The connection's request loses its class and, while it is served, ends.
  std::optional<std::string> endCredentialsLocked(Conn& c);
  // Ends the credentials whose time is up, once a second at most.
  void endExpiredCredentials();
  void logAcceptError(const core::Status& err);
  // Sizes this server's places, and those of the other servers of the process, to
  // the descriptors the process may open; and gives its part back.
  void joinPool();
  void leavePool();
  struct Pool;
  static Pool& pool();
  // Sizes every server of the pool to the limit the process can have; under its mu.
  static void resizeAll(Pool& p);
  // Waits a moment while more connections pushed out than maxClosing still hold
  // their descriptors.
  void waitForCloses();
  // Holds a spare descriptor again when one is free.
  void holdSpare();
  // Out of descriptors: takes one newcomer in with the spare, as Accept tells
  // (exhausted also when no spare is held).
  platform::Accepted::Kind acceptWithSpare(int lfd);
  // Takes a batch of newcomers from the listener; false when it broke (its
  // error in `result`).
  bool acceptBatch(int lfd, core::Status& result);
  // A newcomer is admitted (a thread of its own) or refused; `lastDescriptor`: it
  // holds the spare's, so it is seated only when what gives way for it will free
  // descriptors, else answered and closed.
  void admit(platform::Accepted a, bool lastDescriptor = false);
  // The connection's whole life on its own thread (conn.cpp).
  class ConnLoop;
  void runConn(std::shared_ptr<Conn> c);
  core::Status serve(Listener l, SSL_CTX* ctx);
};

// One connection. The socket is closed under `mu`, so another thread never shuts
// down a descriptor number that has been reused.
struct Conn {
  uint64_t id = 0;
  platform::Socket sock;
  int fd = -1;  // sock's, kept for use after it is closed
  bool open = true;
  bool idle = true;  // waiting for a request; Shutdown may close it
  std::mutex mu;
  std::string remote;
  std::string client;  // the address without the port
  Clock::time_point accepted;
  core::Context ctx;
  core::CancelFunc cancel;
  // The checked credentials of the request being served, under the server's mu.
  const void* request = nullptr;  // its identity (RequestAccess::identity)
  std::string credentials;        // their key; empty: none to end
  Clock::time_point credentialsUntil = Clock::time_point::max();
  // Under the server's mu: a request is under way, from its head in until its
  // client has taken the whole reply; and, the reply all taken, the connection
  // waits for its next request.
  bool inReply = false;
  bool keptIdle = false;
  bool pushedOut = false;  // under the server's mu: it gave way and has yet to close
  // Set once another thread shut the socket down: a wait that such a shutdown
  // does not wake on every system looks at it.
  std::atomic<bool> shut{false};

  void shutdownSocket() {
    std::lock_guard lk(mu);
    shut.store(true, std::memory_order_release);
    if (open) platform::ShutdownBoth(fd);
  }
  // Ends it for good: what its send queue holds is dropped, not sent on.
  void abort() {
    std::lock_guard lk(mu);
    if (!open) return;
    shut.store(true, std::memory_order_release);
    platform::AbortOnClose(fd);
    platform::ShutdownBoth(fd);
  }
};

namespace detail {
// The text of the TLS error just raised.
std::string OpenSSLError();
}  // namespace detail

}  // namespace corvane::httpd
