// The server's own calls (serving, TLS set-up, shutdown, ending credentials), the
// push-outs that the connection accounting decides, and the listener. The accept
// loop is accept.cpp, a connection's loop conn.cpp (see server_state.h).
#include <algorithm>
#include <cstdint>
#include <mutex>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "internal/core/files.h"
#include "internal/core/openssl_error.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/server_state.h"

namespace corvane::httpd {

// Taking the error also removes it from OpenSSL's queue. The fallback keeps a message from ending
// in nothing when the queue was empty.
std::string detail::OpenSSLError() {
  std::string e = core::TakeOpenSSLError();
  return e.empty() ? "unknown TLS error" : e;
}

// ---- Push-outs and ended credentials

std::optional<std::string> Server::Impl::dropLocked(const std::vector<uint64_t>& victims) {
  // The caller holds mu and gets the line back to log after releasing it. One line is kept for the
  // whole batch, the last one made.
  std::optional<std::string> line;
  for (uint64_t id : victims) {
    // Taken before the lookup, so the record leaves the slots even when the connection itself is
    // already gone.
    auto gone = slots.takeGone(id);
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    // Only a reply under way must stop at once; a connection between requests
    // (or in its head) closes in order, so nothing it was sent is lost.
    Conn& c = *it->second;
    // A connection can be named more than once; the flag makes it count once in closing.
    if (!c.pushedOut) {
      c.pushedOut = true;
      ++closing;
    }
    if (c.inReply) {
      c.abort();
    } else {
      c.shutdownSocket();
    }
    // It stays in conns for now, and this stops IdleConnections() from counting it.
    c.keptIdle = false;
    // Any client can make the server push its own connections out without end.
    if (auto more = pushOuts.takeSuffix()) {
      if (gone && gone->pace != detail::kStill) {
        static constexpr const char* kClassNames[] = {"an anonymous", "a technician", "an admin"};
        line = fmt::format("http: pushed out {} connection from {} moving at {} B/s to make room{}",
                           kClassNames[static_cast<size_t>(gone->cls)], it->second->client, gone->rate, *more);
      } else {
        line = fmt::format("http: pushed out a connection from {} to make room{}", it->second->client, *more);
      }
    }
  }
  return line;
}

std::optional<std::string> Server::Impl::endCredentialsLocked(Conn& c) {
  // An empty key is also the mark that there is nothing left to end, so later looks pass this
  // connection by.
  c.credentials.clear();
  c.request = nullptr;
  c.credentialsUntil = Clock::time_point::max();
  std::vector<uint64_t> victims;
  // Falling back to anonymous can push others out of their places. They come back as victims and
  // are dropped below, under the same lock.
  slots.setClass(c.id, detail::ConnSlots::Class::anonymous, victims);
  c.abort();
  return dropLocked(victims);
}

void Server::Impl::endExpiredCredentials() {
  auto now = Clock::now();
  // Limits the walk over all connections to one a second, so credentials may outlive their end by
  // about that long or until the next call.
  if (now < nextExpiryLook) return;
  nextExpiryLook = now + std::chrono::seconds(1);
  std::vector<std::string> lines;
  {
    std::lock_guard lk(mu);
    for (auto& [id, c] : conns) {
      if (!c->credentials.empty() && c->credentialsUntil <= now) {
        if (auto line = endCredentialsLocked(*c)) lines.push_back(std::move(*line));
      }
    }
  }
  // Logging waits until mu is released, so slow output does not hold up the connections.
  for (const auto& l : lines) core::log::Line(l);
}

// ---- Server

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  // A peer that resets a TLS connection must give a write error, not end the process.
  platform::IgnoreBrokenPipes();
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->asked = {.maxConns = opts.maxConns,
                  .maxHeads = opts.maxHeadConns,
                  .maxBodies = opts.maxBodyConns,
                  .loopbackReserve = opts.loopbackReserve};
  // The callback keeps a pointer into Impl, which stays at one address because it is held through
  // a unique_ptr.
  impl_->slots = detail::ConnSlots(impl_->asked,
                                   [m = &impl_->machineAddrs](std::string_view host) { return m->contains(host); });
  // Fewer places where the process cannot open what they need (descriptors.cpp).
  impl_->joinPool();
  impl_->holdSpare();
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  impl_->baseCtx = ctx;
  impl_->cancelAll = cancel;
  // Lets wake() from another thread end a wait in the poller, as Shutdown() and Close() need.
  impl_->poller.add(impl_->wakeFd.fd(), Impl::kWakeTag, platform::Poller::Watch::readable);
}

Server::~Server() {
  impl_->leavePool();
  Close();
  {
    std::unique_lock lk(impl_->mu);
    // Serving must have ended before the threads are collected, so that no new one is added after
    // the swap.
    impl_->cv.wait(lk, [&] { return !impl_->serving; });
  }
  std::map<uint64_t, platform::Thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    // Swapped out so the joins run without mu, which a connection's thread may need in order to
    // end. The TLS context is freed after the joins because those threads may still use it.
    threads.swap(impl_->threads);
  }
  for (auto& [id, t] : threads) t.join();
  if (impl_->sslCtx) SSL_CTX_free(impl_->sslCtx);
}

// A null context means plain HTTP.
core::Status Server::Serve(Listener listener) { return impl_->serve(std::move(listener), nullptr); }

core::Status Server::ServeTLS(Listener listener, const TLSConfig& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return core::Fail(core::Errorf("http: TLS: {}", detail::OpenSSLError()));
  auto fail = [&](std::string_view what) {
    // The error text is taken before the context is freed. Each failure below leaves through here;
    // on success the context passes to serve().
    std::string e = detail::OpenSSLError();
    SSL_CTX_free(ctx);
    return core::Fail(core::Errorf("http: TLS {}: {}", what, e));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify is an ordinary end of the stream.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // A write may take part of the data and be repeated from a buffer that has moved, as a growing
  // string does. Releasing buffers saves memory on idle connections.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        // ALPN's wire form: a length byte, here 8, and then the name.
        static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        // A client that offers only other protocols, such as "h2", still completes the handshake,
        // just without a protocol agreed by ALPN.
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);

  // The BIO reads the text in place without copying it, so the PEM must stay alive until the BIO
  // is freed.
  BIO* cb = BIO_new_mem_buf(tls.certPEM.data(), static_cast<int>(tls.certPEM.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    if (leaf) X509_free(leaf);
    BIO_free(cb);
    return fail("certificate");
  }
  // The context holds its own reference to the certificate, so ours is released on success too.
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    // This call takes over the certificate when it succeeds, so it is freed here only on failure.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      BIO_free(cb);
      return fail("certificate chain");
    }
  }
  // The loop ends by failing to find another certificate, which leaves an error queued. Uncleared,
  // it could be reported for a later, unrelated failure.
  ERR_clear_error();
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(tls.keyPEM.data(), static_cast<int>(tls.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (key == nullptr || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    if (key) EVP_PKEY_free(key);
    return fail("private key");
  }
  EVP_PKEY_free(key);
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("key does not match the certificate");
  return impl_->serve(std::move(listener), ctx);
}

core::Status Server::ListenAndServe(std::string_view address) {
  ASSIGN_OR_RETURN(Listener l, Listen(address));
  return Serve(std::move(l));
}

core::Status Server::ListenAndServeTLS(std::string_view address, const TLSConfig& tls) {
  ASSIGN_OR_RETURN(Listener l, Listen(address));
  return ServeTLS(std::move(l), tls);
}

core::Status Server::Shutdown(std::chrono::steady_clock::duration limit) {
  auto deadline = Clock::now() + limit;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    for (auto& [id, c] : impl_->conns) {
      // Idle connections are closed now; the others get until the deadline to finish.
      if (c->idle) c->shutdownSocket();
    }
  }
  impl_->wake();
  for (;;) {
    impl_->reap();
    std::unique_lock lk(impl_->mu);
    if (impl_->conns.empty() && !impl_->serving) break;
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      // The last connection may have ended just as the time ran out, and that still counts as an
      // orderly shutdown.
      if (impl_->conns.empty() && !impl_->serving) break;
      // Close() takes mu itself, so holding it here would deadlock.
      lk.unlock();
      Close();
      return core::Fail(core::Error(core::ErrDeadlineExceeded));
    }
  }
  impl_->reap();
  return core::Ok();
}

void Server::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->mu);
    impl_->closed = true;
    impl_->shuttingDown = true;
    // The shared pointers keep the connections alive after the lock is released. Cancelling and
    // closing then run without mu, which what they set off may need.
    for (auto& [id, c] : impl_->conns) conns.push_back(c);
  }
  impl_->wake();
  impl_->cancelAll();
  for (auto& c : conns) c->shutdownSocket();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

size_t Server::EndCredentials(const std::function<bool(std::string_view key)>& ended, const Request* keep) {
  const void* kept = keep ? RequestAccess::identity(*keep) : nullptr;
  size_t n = 0;
  std::vector<std::string> lines;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [id, c] : impl_->conns) {
      // The callback runs with mu held, so it must not call server methods that take it. The
      // connection serving the kept request is passed over, and its reply can still go out.
      if (c->credentials.empty() || (kept != nullptr && c->request == kept) || !ended(c->credentials)) continue;
      ++n;
      if (auto line = impl_->endCredentialsLocked(*c)) lines.push_back(std::move(*line));
    }
  }
  for (const auto& l : lines) core::log::Line(l);
  return n;
}

size_t Server::WaitingOnClients() const {
  std::lock_guard lk(impl_->mu);
  return impl_->slots.waiting();
}

size_t Server::IdleConnections(std::string_view remote) const {
  std::lock_guard lk(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->conns.begin(), impl_->conns.end(), [&](const auto& e) {
    // An empty remote counts the idle connections of every client.
    return e.second->keptIdle && (remote.empty() || e.second->remote == remote);
  }));
}

// ---- Listener

Listener::~Listener() { Close(); }

Listener::Listener(Listener&& o) noexcept : fd_(o.Release()) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  // Without this test, moving a listener onto itself would close its own socket.
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

// fd_ is already -1 when the descriptor closes, so a second call cannot close a number the system
// has since given to something else.
void Listener::Close() { platform::Socket(Release()).close(); }

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string Listener::Addr() const { return platform::LocalAddress(fd_); }

uint16_t Listener::Port() const { return platform::LocalPort(fd_); }

core::Result<Listener> Listen(std::string_view address) {
  ASSIGN_OR_RETURN(platform::Socket s, platform::ListenTCP(address));
  // Releasing hands the descriptor to the listener; otherwise the socket would close it on return.
  return Listener(s.release());
}

// The files are read but not parsed: a missing one fails here, bad PEM text in ServeTLS().
core::Result<TLSConfig> TLSConfig::FromFiles(const std::string& certFile, const std::string& keyFile) {
  TLSConfig c;
  ASSIGN_OR_RETURN(c.certPEM, core::ReadFile(certFile));
  ASSIGN_OR_RETURN(c.keyPEM, core::ReadFile(keyFile));
  return c;
}

}  // namespace corvane::httpd
