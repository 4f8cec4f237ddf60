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
  detail::ConnSlots slots{{}};  // which of them hold a place under the caps
  std::map<uint64_t, platform::Thread> threads;
  core::log::Limit acceptErrors;     // the accept loop's own
  core::log::Limit handshakeErrors;  // under mu
  core::log::Limit refusals;         // under mu
  core::log::Limit pushOuts;         // under mu
  core::log::Limit placeRefusals;    // under mu
  std::vector<uint64_t> finished;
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
  // Takes a batch of newcomers from the listener; false when it broke (its
  // error in `result`).
  bool acceptBatch(int lfd, core::Status& result);
  // A newcomer is admitted (a thread of its own) or refused.
  void admit(platform::Accepted a);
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

  void shutdownSocket() {
    std::lock_guard lk(mu);
    if (open) platform::ShutdownBoth(fd);
  }
  // Ends it for good: what its send queue holds is dropped, not sent on.
  void abort() {
    std::lock_guard lk(mu);
    if (!open) return;
    platform::AbortOnClose(fd);
    platform::ShutdownBoth(fd);
  }
};

namespace detail {
// The text of the TLS error just raised.
std::string OpenSSLError();
}  // namespace detail

}  // namespace corvane::httpd
