// One connection's life on its own thread: the TLS handshake, then request after
// request (wait for it, read its head, take a place, serve it, drop or refuse
// what is left of its body), then the close. Where a connection goes in the
// accounting is told to slots.h at each step; what gives way is decided there.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/err.h>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpd/body.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/reply.h"
#include "internal/httpd/server_state.h"

namespace corvane::httpd {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;
using detail::BodyReader;
using detail::BodyRef;
using detail::ConnWriter;
using detail::kRead;
using detail::Parser;
using detail::Stream;

namespace {

constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kDrainTime = std::chrono::milliseconds(500);  // for the unread rest of a body
// How long a request whose credentials are checked looks for a place, and how
// often.
constexpr auto kPlaceWait = std::chrono::seconds(2);
constexpr auto kPlaceLook = std::chrono::milliseconds(100);

SSL* newSSL(SSL_CTX* ctx, int fd) {
  if (ctx == nullptr) return nullptr;
  SSL* ssl = SSL_new(ctx);
  if (ssl) SSL_set_fd(ssl, fd);
  return ssl;
}

}  // namespace

class Server::Impl::ConnLoop {
 public:
  ConnLoop(Impl& srv, std::shared_ptr<Conn> c);
  void run();

 private:
  // The TLS handshake, within the header time; false when it failed.
  bool handshake();
  // Waits for the next request; false when the connection ends instead.
  bool awaitRequest();
  // Reads the request's head; false when the connection ends (a bad head is
  // answered first).
  bool readHead(Parser& parser);
  // The head is in: the request takes a place if it can; false when the
  // connection was pushed out meanwhile.
  bool headIn();
  // Serves one request; false when the connection closes after it.
  bool serve(Parser& parser);
  // The handler checked the request's credentials: its class, and a place if it
  // has none (looked for a while before it is refused).
  static bool markAuthenticated(Impl& srv, Conn& c, const void* request, Request::Credentials who,
                                const Request::CredentialsMark& mark);
  // What the handler left of the body: dropped when small and quick, else the
  // connection closes after the reply. True when the close must linger.
  bool settleBody(BodyReader& body, ConnWriter& w, const Request& req, bool placed);
  // Holds no place from here: a connection that is closing only says goodbye.
  void gone();
  // Closes the write side and reads what the client still sends for a moment,
  // so that the reply is not lost to a reset caused by unread bytes.
  void lingerClose();
  void close();
  void logLater(std::optional<std::string> line) {
    if (line) core::log::Line(*line);
  }

  Impl& srv_;
  std::shared_ptr<Conn> c_;
  SSL* ssl_;
  Stream s_;
  const detail::WaitHook waitHook_;
  beast::flat_buffer buf_;
  bool first_ = true;  // no request served yet
};

Server::Impl::ConnLoop::ConnLoop(Impl& srv, std::shared_ptr<Conn> c)
    : srv_(srv),
      c_(std::move(c)),
      ssl_(newSSL(srv.sslCtx, c_->fd)),
      s_(c_->fd, ssl_),
      // Every wait on the client is reported, from the handshake on: what moves
      // no data may give way to others.
      waitHook_{.enter =
                    [&srv, id = c_->id] {
                      std::lock_guard lk(srv.mu);
                      srv.slots.toWaiting(id);
                    },
                .leave =
                    [&srv, id = c_->id] {
                      std::lock_guard lk(srv.mu);
                      srv.slots.leaveWaiting(id);
                    },
                .pace =
                    [&srv, id = c_->id](detail::PaceLevel pace, int64_t rate) {
                      std::lock_guard lk(srv.mu);
                      srv.slots.toWaiting(id, pace, rate);
                    }} {}

void Server::Impl::runConn(std::shared_ptr<Conn> c) { ConnLoop(*this, std::move(c)).run(); }

void Server::Impl::ConnLoop::run() {
  s_.setWaitHook(&waitHook_);
  s_.setShutFlag(&c_->shut);
  s_.setHeadComing(true);
  if (!handshake()) return close();
  const ServerOptions& o = srv_.opts;
  s_.setWritePace({.idle = o.writeIdleTimeout, .minRate = o.minWriteRate});
  // A body at a few times the minimum rate is an upload on a slow link; one that
  // only just keeps the minimum holds its place only while nobody needs it.
  s_.setUsableReadRate(4 * o.minBodyRate);
  s_.setPlaceRate(o.placeRate, std::max<int64_t>(o.minWriteRate, 1));
  for (;;) {
    if (!awaitRequest()) break;
    Parser parser;
    if (!readHead(parser) || !headIn() || !serve(parser)) break;
  }
  close();
}

bool Server::Impl::ConnLoop::handshake() {
  if (srv_.sslCtx == nullptr) return true;
  if (ssl_ == nullptr) return false;
  auto deadline = c_->accepted + srv_.opts.readHeaderTimeout;
  for (;;) {
    ERR_clear_error();
    int rc = SSL_accept(ssl_);
    if (BIO_number_read(SSL_get_rbio(ssl_)) > 0) s_.noteHeard();
    if (rc == 1) return true;
    int e = SSL_get_error(ssl_, rc);
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
        s_.awaitClient(e == SSL_ERROR_WANT_READ ? kRead : detail::kWrite, deadline)) {
      continue;
    }
    std::string why = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "timed out"
                      : e == SSL_ERROR_SYSCALL && errno == 0              ? "EOF"
                                                                          : detail::OpenSSLError();
    // A connection pushed out to make room is not the client's error; and any
    // client can fail handshakes as fast as it connects.
    std::optional<std::string> more;
    {
      std::lock_guard lk(srv_.mu);
      if (srv_.slots.holds(c_->id)) more = srv_.handshakeErrors.takeSuffix();
    }
    if (more) core::log::Printf("http: TLS handshake error from {}: {}{}", c_->remote, why, *more);
    ERR_clear_error();
    SSL_free(ssl_);
    ssl_ = nullptr;
    return false;
  }
}

bool Server::Impl::ConnLoop::awaitRequest() {
  // Wait for the next request; Shutdown may close an idle connection (in order:
  // what the reply left in the send queue still goes out).
  {
    std::lock_guard lk(srv_.mu);
    if (srv_.shuttingDown) return false;
    c_->idle = true;
  }
  if (!first_) {
    // What the reply left in the send queue is part of it: until the client has
    // taken it the reply goes on, as moving as its client is.
    if (!s_.awaitReplyTaken()) return false;
    // A request already on its way makes the connection a head at once: closed
    // over that unread request, an idle one would be reset.
    const bool next = buf_.size() > 0 || s_.hasPending() || platform::WaitReady(c_->fd, kRead, Clock::now());
    std::lock_guard lk(srv_.mu);
    c_->inReply = false;
    if (!next) {
      srv_.slots.toIdle(c_->id);
      c_->keptIdle = true;
    }
  }
  if (buf_.size() == 0 && !s_.hasPending()) {
    // A new connection has the header time for its first byte, a kept-alive one
    // the idle time. An idle connection moves no data anyway; a new one that
    // sends nothing does not either.
    auto until = first_ ? c_->accepted + srv_.opts.readHeaderTimeout : Clock::now() + srv_.opts.idleTimeout;
    if (!(first_ ? s_.awaitClient(kRead, until) : platform::WaitReadableUnlessShut(c_->fd, until, c_->shut))) {
      return false;
    }
  }
  std::optional<std::string> pushOutLine;
  {
    std::lock_guard lk(srv_.mu);
    if (srv_.shuttingDown && buf_.size() == 0 && !s_.hasPending()) {
      // Closed by Shutdown while waiting, or arriving after it: no request taken.
      if (platform::HungUp(c_->fd)) return false;
      if (!first_) return false;
    }
    c_->idle = false;
    c_->keptIdle = false;
    if (!first_) {
      // The next request begins: a head again, under the share of heads.
      std::vector<uint64_t> victims;
      if (!srv_.slots.toHead(c_->id, victims)) return false;  // pushed out while idle
      pushOutLine = srv_.dropLocked(victims);
    }
  }
  logLater(std::move(pushOutLine));
  return true;
}

bool Server::Impl::ConnLoop::readHead(Parser& parser) {
  auto start = first_ ? c_->accepted : Clock::now();
  s_.setReadDeadline(start + srv_.opts.readHeaderTimeout);
  s_.setHeadComing(true);
  parser.header_limit(static_cast<std::uint32_t>(srv_.opts.maxHeaderBytes));
  parser.body_limit(boost::none);
  error_code ec;
  bhttp::read_header(s_, buf_, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      detail::WriteConnError(s_, 431, "431 Request Header Fields Too Large");
      lingerClose();
    } else if (ec == bhttp::error::end_of_stream || ec == net::error::timed_out || ec == net::error::eof ||
               ec.category() == boost::system::system_category()) {
      // The client went away or was too slow: nothing to answer.
    } else {
      detail::WriteConnError(s_, 400, "400 Bad Request");
      lingerClose();
    }
    return false;
  }
  s_.setReadDeadline(Clock::time_point::max());
  s_.setHeadComing(false);
  first_ = false;
  return true;
}

bool Server::Impl::ConnLoop::headIn() {
  // A request's pace counts from here, not over the idle wait before it.
  s_.startReply();
  std::optional<std::string> pushOutLine;
  {
    std::lock_guard lk(srv_.mu);
    if (!srv_.slots.toActive(c_->id)) return false;  // pushed out just before its head was in
    c_->inReply = true;
    std::vector<uint64_t> victims;
    srv_.slots.takePlace(c_->id, victims);
    pushOutLine = srv_.dropLocked(victims);
  }
  logLater(std::move(pushOutLine));
  return true;
}

bool Server::Impl::ConnLoop::markAuthenticated(Impl& srv, Conn& c, const void* request, Request::Credentials who,
                                               const Request::CredentialsMark& mark) {
  using Class = detail::ConnSlots::Class;
  const Class cls = who == Request::Credentials::admin ? Class::admin : Class::technician;
  bool placed = false;
  std::optional<std::string> refusal;
  // Connections just begun count as moving until their first look tells
  // otherwise (about a second): a newcomer looks again for a while before it is
  // refused, so that clients reconnecting at once cannot keep every place new.
  const auto until = Clock::now() + kPlaceWait;
  // The mark holds from the start of the look: credentials that end while their
  // request looks for a place end it too, and it takes none after.
  const bool marked = !mark.key.empty();
  if (marked) {
    std::lock_guard lk(srv.mu);
    c.request = request;
    c.credentials = mark.key;
    auto left = Clock::time_point::max() - Clock::now();
    c.credentialsUntil = mark.validFor < left ? Clock::now() + mark.validFor : Clock::time_point::max();
  }
  for (;;) {
    std::optional<std::string> line;
    {
      std::lock_guard lk(srv.mu);
      if (marked && c.request != request) return false;  // ended meanwhile
      std::vector<uint64_t> victims;
      placed = srv.slots.setClass(c.id, cls, victims);
      line = srv.dropLocked(victims);
      if (!placed && (Clock::now() >= until || c.ctx.done())) {
        if (auto more = srv.placeRefusals.takeSuffix()) {
          refusal = fmt::format("http: refused a request from {}: every place is taken by requests that move data{}",
                                c.client, *more);
        }
      }
    }
    if (line) core::log::Line(*line);
    if (placed || refusal || Clock::now() >= until || c.ctx.done()) break;
    std::this_thread::sleep_for(kPlaceLook);
  }
  if (refusal) core::log::Line(*refusal);
  return placed;
}

bool Server::Impl::ConnLoop::serve(Parser& parser) {
  auto& msg = parser.get();
  Request req;
  Headers fields;
  for (const auto& f : msg) fields.Add(f.name_string(), f.value());
  auto refusal = detail::FillRequestHead(req, msg.method_string(), msg.version(), msg.target(), std::move(fields));
  if (refusal) {
    detail::WriteConnError(s_, refusal->status, refusal->text);
    if (refusal->status != 505) lingerClose();
    return false;
  }
  RequestAccess::remoteAddr(req) = c_->remote;
  RequestAccess::tls(req) = ssl_ != nullptr;
  bool chunked = parser.chunked();
  auto len = parser.content_length();
  RequestAccess::contentLength(req) = chunked ? -1 : (len ? static_cast<int64_t>(*len) : 0);
  bool expectContinue =
      msg.version() == 11 && core::AsciiEqualFold(req.Header().Get("Expect"), "100-continue") && !parser.is_done();
  bool keepAlive = parser.keep_alive();

  ConnWriter w(s_, req.Method() == "HEAD", msg.version() == 11);
  Impl& srv = srv_;
  BodyReader body(s_, buf_, parser, w, expectContinue,
                  detail::BodyPace{.idle = srv.opts.bodyIdleTimeout,
                                   .minRate = srv.opts.minBodyRate,
                                   .grace = srv.opts.bodyGrace,
                                   .trustedGrace = srv.opts.bodyIdleTimeout},
                  detail::BodyPhase{.enter =
                                        [&srv, id = c_->id] {
                                          std::optional<std::string> line;
                                          {
                                            std::lock_guard lk(srv.mu);
                                            std::vector<uint64_t> victims;
                                            srv.slots.toBody(id, victims);
                                            line = srv.dropLocked(victims);
                                          }
                                          if (line) core::log::Line(*line);
                                        },
                                    .leave =
                                        [&srv, id = c_->id] {
                                          std::lock_guard lk(srv.mu);
                                          srv.slots.toActive(id);
                                        }});
  auto ref = std::make_shared<BodyRef>(&body);
  RequestAccess::body(req) = ref;
  RequestAccess::bodyWaiting(req) = [ref] { return ref->waitingOnClient(); };
  RequestAccess::bodyGiveWay(req) = [ref] { ref->giveWay(); };
  RequestAccess::onAuthenticated(req) = [&srv, ref, c = c_, identity = RequestAccess::identity(req)](
                                            Request::Credentials who, const Request::CredentialsMark& mark) {
    bool placed = markAuthenticated(srv, *c, identity, who, mark);
    if (placed) ref->authenticated();
    return placed;
  };
  RequestAccess::onBodyDeadline(req) = [ref](Clock::time_point until) { ref->limitTo(until); };
  auto [reqCtx, reqCancel] = core::Context::WithCancel(c_->ctx);
  RequestAccess::context(req) = reqCtx;
  if (!keepAlive) w.setCloseAfter();
  {
    std::lock_guard lk(srv_.mu);
    if (srv_.shuttingDown) w.setCloseAfter();
  }

  // Watch for the client going away while the handler runs.
  bool watched = srv_.poller.add(c_->fd, c_->id, platform::Poller::Watch::peerClosedOnce);
  auto handlerDone = [&] {
    ref->detach();
    if (watched) srv_.poller.remove(c_->fd);
  };
  std::optional<std::string> fault;
  try {
    srv_.handler(w, req);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  if (fault) {
    core::log::Printf("http: panic serving {}: {}", c_->remote, *fault);
    if (!w.reset()) {
      handlerDone();
      reqCancel();
      return false;
    }
    w.setCloseAfter();
    detail::PlainError(w, "500 Internal Server Error", 500);
  }
  handlerDone();
  bool placed = false;
  {
    std::lock_guard lk(srv_.mu);
    c_->request = nullptr;
    c_->credentials.clear();
    c_->credentialsUntil = Clock::time_point::max();
    placed = srv_.slots.placed(c_->id);
  }
  // A request served without a place of its own keeps none for the next one.
  if (!placed) w.setCloseAfter();
  bool mustLinger = settleBody(body, w, req, placed);
  bool keep = w.finish();
  reqCancel();
  if (!keep || c_->ctx.done()) {
    if (mustLinger && !w.failed()) lingerClose();
    return false;
  }
  if (buf_.size() == 0 && buf_.capacity() > 16384) buf_.shrink_to_fit();
  return true;
}

// A refusal goes out at once: the client may never send the body it announced,
// so only a body that has all arrived already is dropped to keep the connection.
bool Server::Impl::ConnLoop::settleBody(BodyReader& body, ConnWriter& w, const Request& req, bool placed) {
  if (body.failed()) {
    // A body turned away (it gave way, came too slowly or was malformed) may
    // still be on its way: a close over its unread bytes would reset the
    // connection and lose the answer.
    w.setCloseAfter();
    return true;
  }
  if (body.done()) return false;
  int st = w.status();
  bool refusal = st == 401 || st == 403 || st == 413 || st == 429 || !placed;
  int64_t rest = req.ContentLength() >= 0 ? req.ContentLength() - body.bytesRead() : -1;
  bool arrived = rest >= 0 && rest <= static_cast<int64_t>(buf_.size());
  if ((body.expectsContinue() && !body.continueSent()) || (refusal && !arrived)) {
    w.setCloseAfter();
    return true;
  }
  int64_t declared = req.ContentLength();
  if (declared >= 0 && declared - body.bytesRead() > srv_.opts.maxDrainBytes) {
    w.setCloseAfter();
    return true;
  }
  // The rest must come at once: a client that trickles a body the handler did
  // not want holds nothing.
  body.limitTo(Clock::now() + kDrainTime);
  std::string scratch(16384, '\0');
  int64_t drained = 0;
  while (!body.done() && !body.failed() && drained <= srv_.opts.maxDrainBytes) {
    auto n = body.Read(scratch);
    if (!n) break;
    drained += static_cast<int64_t>(*n);
  }
  if (body.done()) return false;
  w.setCloseAfter();
  return true;
}

void Server::Impl::ConnLoop::gone() {
  std::lock_guard lk(srv_.mu);
  srv_.slots.remove(c_->id);
  c_->inReply = c_->keptIdle = false;
}

void Server::Impl::ConnLoop::lingerClose() {
  gone();
  platform::ShutdownWrite(s_.fd());
  auto deadline = Clock::now() + kLingerTime;
  char buf[16384];
  int64_t total = 0;
  while (total < (4 << 20)) {
    if (!platform::WaitReady(s_.fd(), kRead, deadline)) return;
    platform::IOResult r = platform::Recv(s_.fd(), buf);
    if (r.wouldBlock) continue;
    if (r.err != 0 || r.n == 0) return;
    total += static_cast<int64_t>(r.n);
  }
}

void Server::Impl::ConnLoop::close() {
  gone();
  if (ssl_) {
    SSL_set_quiet_shutdown(ssl_, 0);
    ERR_clear_error();
    SSL_shutdown(ssl_);  // best effort close_notify
    SSL_free(ssl_);
    ERR_clear_error();
  }
  {
    std::lock_guard lk(c_->mu);
    c_->open = false;
    c_->sock.close();
  }
  c_->cancel();
}

}  // namespace corvane::httpd
