// The server: listener, accept loop, one thread per connection, TLS, the request
// parser (Beast) and the reply writer; the byte stream is stream.cpp. The only
// file of httpd that sees Beast.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/openssl_error.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/slots.h"
#include "internal/httpd/stream.h"
#include "internal/platform/net.h"

namespace corvane::httpd {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// Tags of the poller's reports besides connection IDs (which start at 1).
constexpr uint64_t kListenerTag = 0;
constexpr uint64_t kWakeTag = UINT64_MAX;

constexpr size_t kReplyBuffer = 4096;        // a reply this small goes out with its Content-Length
constexpr size_t kOutBuffer = 64 * 1024;     // bytes collected before a send
constexpr size_t kBodyReadBuffer = 64 * 1024;
constexpr size_t kCopyBuffer = 256 * 1024;  // file to TLS
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr auto kDrainTime = std::chrono::milliseconds(500);  // for the unread rest of a body
// A body read waiting this long on its client moves no data: what it holds may
// be asked back (as the connection accounting counts a wait on the client).
constexpr auto kBodyWaitingAfter = std::chrono::milliseconds(100);
// How long a request whose credentials are checked looks for a place, and how
// often.
constexpr auto kPlaceWait = std::chrono::seconds(2);
constexpr auto kPlaceLook = std::chrono::milliseconds(100);

std::string opensslError() {
  std::string e = core::TakeOpenSSLError();
  return e.empty() ? "unknown TLS error" : e;
}

using detail::Clock;
using detail::kRead;
using detail::kWrite;
using detail::Stream;
using detail::WaitHook;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

bool bodyAllowedForStatus(int s) { return !((s >= 100 && s < 200) || s == 204 || s == 304); }

// Header text without line breaks, so a value cannot start a new field.
void appendHeaderLine(std::string& out, std::string_view k, std::string_view v) {
  for (char c : k) {
    if (c == '\r' || c == '\n' || c == ':' || c == ' ') return;
  }
  out += k;
  out += ": ";
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

}  // namespace

// ---- Server state

struct Conn;

struct Server::Impl {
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
  std::map<uint64_t, std::thread> threads;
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

namespace {

// ---- Reply writer

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Stream& s, bool head, bool http11) : s_(s), head_(head), http11_(http11) {}

  Headers& Header() override { return header_; }

  void WriteHeader(int status) override {
    if (wroteHeader_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
    sent_ = header_;  // later changes to Header() do not count
    std::string cl = sent_.Get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      if (end && *end == '\0' && v >= 0) {
        declared_ = v;
      } else {
        sent_.Del("Content-Length");
      }
    }
  }

  core::Result<size_t> Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    if (err_) return core::Fail(*err_);
    if (!bodyAllowedForStatus(status_)) {
      return core::Fail(core::Error("http: request method or response status code does not allow body"));
    }
    if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
      return core::Fail(core::Error(ErrContentLength));
    }
    written_ += static_cast<int64_t>(data.size());
    if (head_) return data.size();
    if (!committed_) {
      if (pending_.size() + data.size() <= kReplyBuffer) {
        pending_.append(data);
        return data.size();
      }
      if (auto st = start(); !st) return core::Fail(st.error());
    }
    auto st = sendBody(data);
    if (!st) return core::Fail(st.error());
    return data.size();
  }

  core::Result<int64_t> ReadFrom(Reader& src, const Progress& progress) override {
    auto* fr = dynamic_cast<FileRangeReader*>(&src);
    if (fr == nullptr || s_.ssl() != nullptr || head_) return copyFrom(src, progress);
    if (!wroteHeader_) WriteHeader(200);
    if (err_) return core::Fail(*err_);
    if (!bodyAllowedForStatus(status_)) return copyFrom(src, progress);
    int64_t len = fr->Remaining();
    if (declared_ >= 0 && written_ + len > declared_) return copyFrom(src, progress);
    if (!committed_) {
      if (auto st = start(); !st) return core::Fail(st.error());
    }
    if (chunked_) {
      if (len == 0) return int64_t{0};
      out_ += fmt::format("{:x}\r\n", len);
    }
    if (auto st = flushOut(); !st) return core::Fail(st.error());
    auto n = s_.sendFile(fr->Fd(), fr->Offset(), len, progress);
    if (!n) return core::Fail(fail(n.error()));
    fr->Advance(*n);
    written_ += *n;
    if (chunked_) out_ += "\r\n";
    return *n;
  }

  core::Status Flush() override {
    if (err_) return core::Fail(*err_);
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_) {
      if (auto st = start(); !st) return st;
    }
    return flushOut();
  }

  // "100 Continue" goes out before anything of the reply.
  core::Status sendContinue() {
    if (committed_ || err_) return core::Ok();
    constexpr std::string_view msg = "HTTP/1.1 100 Continue\r\n\r\n";
    auto st = s_.writeAll(msg.data(), msg.size());
    if (!st) return core::Fail(fail(st.error()));
    return st;
  }

  // Ends the reply after the handler returned. False when the connection must close.
  bool finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (!committed_) commit(true);
    if (!pending_.empty()) {
      std::string p;
      p.swap(pending_);
      (void)sendBody(p);
    }
    if (chunked_ && !err_) out_ += "0\r\n\r\n";
    (void)flushOut();
    if (err_) return false;
    if (!head_ && declared_ >= 0 && written_ < declared_ && bodyAllowedForStatus(status_)) return false;
    return !closeAfter_;
  }

  // Drops the unsent reply after a handler fault; false when some of it went out.
  bool reset() {
    if (committed_) return false;
    header_ = Headers();
    sent_ = Headers();
    pending_.clear();
    wroteHeader_ = false;
    status_ = 0;
    written_ = 0;
    declared_ = -1;
    return true;
  }

  bool committed() const { return committed_; }
  bool failed() const { return err_.has_value(); }
  void setCloseAfter() { closeAfter_ = true; }
  bool closeAfter() const { return closeAfter_; }
  int status() const { return status_; }

 private:
  // Reads in large pieces: under TLS each piece becomes full-size records.
  core::Result<int64_t> copyFrom(Reader& src, const Progress& progress) {
    std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
    int64_t total = 0;
    for (;;) {
      auto n = src.Read(std::span<char>(buf.get(), kCopyBuffer));
      if (!n) return core::Fail(n.error());
      if (*n == 0) return total;
      auto w = Write(std::string_view(buf.get(), *n));
      if (!w) return core::Fail(w.error());
      total += static_cast<int64_t>(*w);
      if (progress) progress(static_cast<int64_t>(*w));
    }
  }

  core::Error fail(core::Error e) {
    if (!err_) err_ = e;
    return *err_;
  }

  // Commits the reply while it goes on, with the body bytes held back so far.
  core::Status start() {
    commit(false);
    if (pending_.empty()) return core::Ok();
    std::string p;
    p.swap(pending_);
    return sendBody(p);
  }

  void commit(bool final) {
    committed_ = true;
    Headers& h = sent_;
    bool bodyOk = bodyAllowedForStatus(status_);
    if (!bodyOk) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    } else if (declared_ < 0) {
      h.Del("Transfer-Encoding");
      if (final) {
        // The whole body is known: send its length.
        int64_t len = head_ ? written_ : static_cast<int64_t>(pending_.size());
        if (!head_ || len > 0) {
          h.Set("Content-Length", std::to_string(len));
          declared_ = len;
        }
      } else if (!head_) {
        if (http11_) {
          h.Set("Transfer-Encoding", "chunked");
          chunked_ = true;
        } else {
          closeAfter_ = true;
        }
      }
    }
    if (closeAfter_) {
      h.Set("Connection", "close");
    } else if (!http11_) {
      h.Set("Connection", "keep-alive");
    }
    if (!h.Has("Date")) h.Set("Date", core::Time::Now().formatHTTP());
    std::string_view reason = StatusText(status_);
    out_ += fmt::format("HTTP/1.1 {} {}\r\n", status_, reason.empty() ? "status code" : reason);
    for (const auto& [k, v] : h.Entries()) appendHeaderLine(out_, k, v);
    out_ += "\r\n";
  }

  core::Status sendBody(std::string_view data) {
    if (data.empty()) return core::Ok();
    if (chunked_) out_ += fmt::format("{:x}\r\n", data.size());
    if (out_.size() + data.size() <= kOutBuffer && data.size() < kOutBuffer / 2) {
      out_.append(data);
    } else {
      if (auto st = flushOut(); !st) return st;
      if (auto st = s_.writeAll(data.data(), data.size()); !st) return core::Fail(fail(st.error()));
    }
    if (chunked_) out_ += "\r\n";
    if (out_.size() >= kOutBuffer) return flushOut();
    return core::Ok();
  }

  core::Status flushOut() {
    if (err_) return core::Fail(*err_);
    if (out_.empty()) return core::Ok();
    auto st = s_.writeAll(out_.data(), out_.size());
    out_.clear();
    if (!st) return core::Fail(fail(st.error()));
    return core::Ok();
  }

  Stream& s_;
  bool head_;
  bool http11_;
  Headers header_, sent_;
  bool wroteHeader_ = false;
  bool committed_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  int status_ = 0;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::string pending_;  // body bytes held back until the reply is committed
  std::string out_;      // bytes ready for the socket
  std::optional<core::Error> err_;
};

// ---- Request body

// How long a body may take to arrive.
struct BodyPace {
  std::chrono::milliseconds idle{0};   // without a byte; 0: no limit
  int64_t minRate = 0;                 // bytes a second on average; 0: no minimum
  std::chrono::milliseconds grace{0};  // allowed beyond the rate while the credentials are unchecked
  std::chrono::milliseconds trustedGrace{0};  // once they are checked; 0: no minimum then
};

// Tells the connection's accounting that its body is waited for without checked
// credentials (the connection may then give way to others), and when that ends.
struct BodyPhase {
  std::function<void()> enter;  // before the first read of such a body
  std::function<void()> leave;  // the body is in, or the credentials were checked
};

class BodyReader : public Reader {
 public:
  BodyReader(Stream& s, beast::flat_buffer& buf, Parser& p, ConnWriter& w, bool expectContinue, BodyPace pace,
             BodyPhase phase)
      : s_(s), buf_(buf), p_(p), w_(w), expect_(expectContinue), pace_(pace), phase_(std::move(phase)) {}

  core::Result<size_t> Read(std::span<char> out) override {
    if (out.empty() || done()) return size_t{0};
    if (err_) return core::Fail(*err_);
    if (cut_.isCut()) return core::Fail(fail(gaveWayError()));
    if (!trusted_ && !anonymous_) {
      anonymous_ = true;
      if (phase_.enter) phase_.enter();
    }
    if (expect_ && !continued_) {
      continued_ = true;
      if (auto st = w_.sendContinue(); !st) return core::Fail(fail(st.error()));
    }
    // Big socket reads for a big body; the buffer shrinks again after the request.
    if (buf_.capacity() < kBodyReadBuffer) buf_.reserve(kBodyReadBuffer);
    for (;;) {
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      error_code ec;
      auto t0 = Clock::now();
      s_.setReadDeadline(deadline(t0));
      s_.setReadCut(&cut_);
      readingSince_.store(t0.time_since_epoch().count(), std::memory_order_release);
      bhttp::read_some(s_, buf_, p_, ec);
      readingSince_.store(0, std::memory_order_release);
      s_.setReadCut(nullptr);
      s_.setReadDeadline(Clock::time_point::max());
      waited_ += Clock::now() - t0;
      size_t got = out.size() - p_.get().body().size;
      read_ += static_cast<int64_t>(got);
      if (p_.is_done()) settle();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (got > 0) {
          fail(errorOf(ec));
          return got;
        }
        return core::Fail(fail(errorOf(ec)));
      }
      if (got > 0 || p_.is_done()) return got;
    }
  }

  // The request's credentials were checked: the body may take longer, and its
  // connection no longer gives way to others.
  void authenticated() {
    trusted_ = true;
    settle();
  }
  // Reads after this moment fail: the rest of a body the handler left is dropped
  // only when it comes at once.
  void limitTo(Clock::time_point until) { until_ = until; }

  // From any thread while the handler runs: whether a read has waited on the
  // client for a moment and still waits, and the body does not come at a usable
  // pace either (an upload on a slow link waits between its pieces); and the end
  // of the body for others that need what it holds (a waiting read ends soon,
  // every read fails).
  bool waitingOnClient() const {
    Clock::rep since = readingSince_.load(std::memory_order_acquire);
    auto now = Clock::now();
    return since != 0 && now.time_since_epoch() - Clock::duration(since) >= kBodyWaitingAfter &&
           !s_.readMoving(now);
  }
  void giveWay() { cut_.cut(); }

  bool done() const { return p_.is_done(); }
  bool failed() const { return err_.has_value(); }
  bool continueSent() const { return continued_; }
  bool expectsContinue() const { return expect_; }
  int64_t bytesRead() const { return read_; }

 private:
  // Each read must bring a byte within the idle time, and the body as a whole keep
  // up the rate over the time spent waiting for it.
  Clock::time_point deadline(Clock::time_point now) const {
    Clock::time_point d = until_;
    if (pace_.idle.count() > 0) d = std::min(d, now + pace_.idle);
    auto allowance = trusted_ ? pace_.trustedGrace : pace_.grace;
    if (pace_.minRate > 0 && allowance.count() > 0) {
      auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(read_) / static_cast<double>(pace_.minRate)));
      auto left = allowance + earned - waited_;
      d = std::min(d, left > Clock::duration::zero() ? now + left : now);
    }
    return d;
  }
  void settle() {
    if (!anonymous_ || settled_) return;
    settled_ = true;
    if (phase_.leave) phase_.leave();
  }
  static core::Error gaveWayError() {
    return core::Wrapf(core::Error(ErrBodyGaveWay), "read body: {}", ErrBodyGaveWay.text());
  }
  core::Error errorOf(const error_code& ec) {
    if (cut_.isCut()) return gaveWayError();
    // Only the body's deadline times a read out.
    if (ec == net::error::timed_out) return core::Wrapf(core::Error(ErrBodyTooSlow), "read body: {}", ErrBodyTooSlow.text());
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof) {
      return detail::ConnClosed("read body", 0);
    }
    if (ec.category() == boost::system::system_category()) return detail::ConnClosed("read body", ec.value());
    return core::Errorf("http: malformed request body: {}", ec.message());
  }
  core::Error fail(core::Error e) {
    if (!err_) err_ = e;
    return *err_;
  }

  Stream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  ConnWriter& w_;
  bool expect_;
  BodyPace pace_;
  BodyPhase phase_;
  bool anonymous_ = false;  // in the body phase of the accounting
  bool settled_ = false;
  bool trusted_ = false;
  bool continued_ = false;
  int64_t read_ = 0;
  Clock::duration waited_{0};
  Clock::time_point until_ = Clock::time_point::max();
  std::optional<core::Error> err_;
  std::atomic<Clock::rep> readingSince_{0};  // 0: no read under way
  detail::ReadCut cut_;  // cut when the body gives way
};

// Owns nothing; the request shares it with its copies for the handler's run.
class BodyRef : public Reader {
 public:
  explicit BodyRef(BodyReader* b) : b_(b) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (b_ == nullptr) return core::Fail(core::Error("http: body read after the handler returned"));
    return b_->Read(buf);
  }
  void authenticated() {
    if (b_ != nullptr) b_->authenticated();
  }
  void limitTo(Clock::time_point until) {
    if (b_ != nullptr) b_->limitTo(until);
  }
  // Other threads ask these; the handler's thread detaches.
  bool waitingOnClient() {
    std::lock_guard lk(mu_);
    return b_ != nullptr && b_->waitingOnClient();
  }
  void giveWay() {
    std::lock_guard lk(mu_);
    if (b_ != nullptr) b_->giveWay();
  }
  void detach() {
    std::lock_guard lk(mu_);
    b_ = nullptr;
  }

 private:
  std::mutex mu_;
  BodyReader* b_;
};

// Writes a whole error reply on a connection that closes after it.
void writeConnError(Stream& s, int code, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      code, StatusText(code), text.size(), text);
  (void)s.writeAll(msg.data(), msg.size());
}

// Closes the write side and reads what the client still sends for a moment, so
// that the reply is not lost to a reset caused by unread bytes.
void lingerClose(Stream& s) {
  platform::ShutdownWrite(s.fd());
  auto deadline = Clock::now() + kLingerTime;
  char buf[16384];
  int64_t total = 0;
  while (total < (4 << 20)) {
    if (!platform::WaitReady(s.fd(), kRead, deadline)) return;
    platform::IOResult r = platform::Recv(s.fd(), buf);
    if (r.wouldBlock) continue;
    if (r.err != 0 || r.n == 0) return;
    total += static_cast<int64_t>(r.n);
  }
}

bool iequals(std::string_view a, std::string_view b) { return core::AsciiEqualFold(a, b); }

}  // namespace

// ---- Connection loop

void Server::Impl::runConn(std::shared_ptr<Conn> c) {
  SSL* ssl = nullptr;
  if (sslCtx != nullptr) {
    ssl = SSL_new(sslCtx);
    if (ssl) SSL_set_fd(ssl, c->fd);
  }
  Stream s(c->fd, ssl);
  // A connection that is closing holds no place: it only says goodbye.
  auto gone = [&] {
    std::lock_guard lk(mu);
    slots.remove(c->id);
  };
  auto lingerGone = [&] {
    gone();
    lingerClose(s);
  };
  auto finishConn = [&] {
    gone();
    if (ssl) {
      SSL_set_quiet_shutdown(ssl, 0);
      ERR_clear_error();
      SSL_shutdown(ssl);  // best effort close_notify
      SSL_free(ssl);
      ERR_clear_error();
    }
    {
      std::lock_guard lk(c->mu);
      c->open = false;
      c->sock.close();
    }
    c->cancel();
  };

  // Every wait on the client is reported, from the handshake on: what moves no
  // data may give way to others.
  const WaitHook waitHook{.enter =
                              [this, id = c->id] {
                                std::lock_guard lk(mu);
                                slots.toWaiting(id);
                              },
                          .leave =
                              [this, id = c->id] {
                                std::lock_guard lk(mu);
                                slots.leaveWaiting(id);
                              },
                          .pace =
                              [this, id = c->id](detail::PaceLevel pace, int64_t rate) {
                                std::lock_guard lk(mu);
                                slots.toWaiting(id, pace, rate);
                              }};
  s.setWaitHook(&waitHook);
  s.setHeadComing(true);
  if (sslCtx != nullptr) {
    if (ssl == nullptr) {
      finishConn();
      return;
    }
    auto deadline = c->accepted + opts.readHeaderTimeout;
    for (;;) {
      ERR_clear_error();
      int rc = SSL_accept(ssl);
      if (rc == 1) break;
      int e = SSL_get_error(ssl, rc);
      if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
          s.awaitClient(e == SSL_ERROR_WANT_READ ? kRead : kWrite, deadline)) {
        continue;
      }
      std::string why = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "timed out"
                        : e == SSL_ERROR_SYSCALL && errno == 0              ? "EOF"
                                                                            : opensslError();
      // A connection pushed out to make room is not the client's error; and any
      // client can fail handshakes as fast as it connects.
      std::optional<std::string> more;
      {
        std::lock_guard lk(mu);
        if (slots.holds(c->id)) more = handshakeErrors.takeSuffix();
      }
      if (more) core::log::Printf("http: TLS handshake error from {}: {}{}", c->remote, why, *more);
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      finishConn();
      return;
    }
  }

  s.setWritePace({.idle = opts.writeIdleTimeout, .minRate = opts.minWriteRate});
  // A body at a few times the minimum rate is an upload on a slow link; one that
  // only just keeps the minimum holds its place only while nobody needs it.
  s.setUsableReadRate(4 * opts.minBodyRate);
  s.setPlaceRate(opts.placeRate, std::max<int64_t>(opts.minWriteRate, 1));
  beast::flat_buffer buf;
  bool first = true;
  std::optional<std::string> pushOutLine;
  for (;;) {
    // Each reply's pace starts anew.
    s.startReply();
    // Wait for the next request; Shutdown may close an idle connection.
    {
      std::lock_guard lk(mu);
      if (shuttingDown) break;
      c->idle = true;
      if (!first) slots.toIdle(c->id);
    }
    if (buf.size() == 0 && !s.hasPending()) {
      // A new connection has the header time for its first byte, a kept-alive one
      // the idle time.
      // An idle connection moves no data anyway; a new one that sends nothing does not either.
      auto until = first ? c->accepted + opts.readHeaderTimeout : Clock::now() + opts.idleTimeout;
      if (!(first ? s.awaitClient(kRead, until) : platform::WaitReady(c->fd, kRead, until))) break;
    }
    {
      std::lock_guard lk(mu);
      if (shuttingDown && buf.size() == 0 && !s.hasPending()) {
        // Closed by Shutdown while waiting, or arriving after it: no request taken.
        if (platform::HungUp(c->fd)) break;
        if (!first) break;
      }
      c->idle = false;
      if (!first) {
        // The next request begins: a head again, under the share of heads.
        std::vector<uint64_t> victims;
        if (!slots.toHead(c->id, victims)) break;  // pushed out while idle
        pushOutLine = dropLocked(victims);
      }
    }
    if (pushOutLine) core::log::Line(*std::exchange(pushOutLine, std::nullopt));
    auto start = first ? c->accepted : Clock::now();
    s.setReadDeadline(start + opts.readHeaderTimeout);
    s.setHeadComing(true);

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(s, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        writeConnError(s, 431, "431 Request Header Fields Too Large");
        lingerGone();
      } else if (ec == bhttp::error::end_of_stream || ec == net::error::timed_out ||
                 ec == net::error::eof || ec.category() == boost::system::system_category()) {
        // The client went away or was too slow: nothing to answer.
      } else {
        writeConnError(s, 400, "400 Bad Request");
        lingerGone();
      }
      break;
    }
    s.setReadDeadline(Clock::time_point::max());
    s.setHeadComing(false);
    first = false;
    {
      // A newcomer that came while every place was taken takes one of what moves
      // no data now; else its class decides once its credentials are checked.
      std::lock_guard lk(mu);
      if (!slots.toActive(c->id)) break;  // pushed out just before its head was in
      std::vector<uint64_t> victims;
      slots.takePlace(c->id, victims);
      pushOutLine = dropLocked(victims);
    }
    if (pushOutLine) core::log::Line(*std::exchange(pushOutLine, std::nullopt));

    auto& msg = parser.get();
    Request req;
    Headers fields;
    for (const auto& f : msg) fields.Add(f.name_string(), f.value());
    auto refusal = detail::FillRequestHead(req, msg.method_string(), msg.version(), msg.target(), std::move(fields));
    if (refusal) {
      writeConnError(s, refusal->status, refusal->text);
      if (refusal->status != 505) lingerGone();
      break;
    }
    RequestAccess::remoteAddr(req) = c->remote;
    RequestAccess::tls(req) = ssl != nullptr;
    bool chunked = parser.chunked();
    auto len = parser.content_length();
    RequestAccess::contentLength(req) = chunked ? -1 : (len ? static_cast<int64_t>(*len) : 0);
    bool expectContinue = msg.version() == 11 && iequals(req.Header().Get("Expect"), "100-continue") &&
                          !parser.is_done();
    bool keepAlive = parser.keep_alive();

    bool head = req.Method() == "HEAD";
    ConnWriter w(s, head, msg.version() == 11);
    BodyReader body(s, buf, parser, w, expectContinue,
                    BodyPace{.idle = opts.bodyIdleTimeout,
                             .minRate = opts.minBodyRate,
                             .grace = opts.bodyGrace,
                             .trustedGrace = opts.bodyIdleTimeout},
                    BodyPhase{.enter =
                                  [this, id = c->id] {
                                    std::optional<std::string> line;
                                    {
                                      std::lock_guard lk(mu);
                                      std::vector<uint64_t> victims;
                                      slots.toBody(id, victims);
                                      line = dropLocked(victims);
                                    }
                                    if (line) core::log::Line(*line);
                                  },
                              .leave =
                                  [this, id = c->id] {
                                    std::lock_guard lk(mu);
                                    slots.toActive(id);
                                  }});
    auto ref = std::make_shared<BodyRef>(&body);
    RequestAccess::body(req) = ref;
    RequestAccess::bodyWaiting(req) = [ref] { return ref->waitingOnClient(); };
    RequestAccess::bodyGiveWay(req) = [ref] { ref->giveWay(); };
    RequestAccess::onAuthenticated(req) = [this, ref, c, identity = RequestAccess::identity(req)](
                                              Request::Credentials who, const Request::CredentialsMark& mark) {
      bool placed = false;
      std::optional<std::string> refusal;
      // Connections just begun count as moving until their first look tells
      // otherwise (about a second): a newcomer looks again for a while before it
      // is refused, so that clients reconnecting at once cannot keep every place
      // new.
      const auto until = Clock::now() + kPlaceWait;
      for (;;) {
        std::optional<std::string> line;
        {
          std::lock_guard lk(mu);
          std::vector<uint64_t> victims;
          placed = slots.setClass(c->id, who == Request::Credentials::admin ? detail::ConnSlots::Class::admin
                                                                            : detail::ConnSlots::Class::technician,
                                  victims);
          line = dropLocked(victims);
          if (placed && !mark.key.empty()) {
            c->request = identity;
            c->credentials = mark.key;
            auto left = Clock::time_point::max() - Clock::now();
            c->credentialsUntil = mark.validFor < left ? Clock::now() + mark.validFor : Clock::time_point::max();
          }
          if (!placed && (Clock::now() >= until || c->ctx.done())) {
            if (auto more = placeRefusals.takeSuffix()) {
              refusal = fmt::format(
                  "http: refused a request from {}: every place is taken by requests that move data{}", c->client,
                  *more);
            }
          }
        }
        if (line) core::log::Line(*line);
        if (placed || refusal || Clock::now() >= until || c->ctx.done()) break;
        std::this_thread::sleep_for(kPlaceLook);
      }
      if (refusal) core::log::Line(*refusal);
      if (placed) ref->authenticated();
      return placed;
    };
    RequestAccess::onBodyDeadline(req) = [ref](Clock::time_point until) { ref->limitTo(until); };
    auto [reqCtx, reqCancel] = core::Context::WithCancel(c->ctx);
    RequestAccess::context(req) = reqCtx;
    if (!keepAlive) w.setCloseAfter();
    {
      std::lock_guard lk(mu);
      if (shuttingDown) w.setCloseAfter();
    }

    // Watch for the client going away while the handler runs.
    bool watched = poller.add(c->fd, c->id, platform::Poller::Watch::peerClosedOnce);

    try {
      handler(w, req);
    } catch (const std::exception& e) {
      core::log::Printf("http: panic serving {}: {}", c->remote, e.what());
      if (w.reset()) {
        w.setCloseAfter();
        detail::PlainError(w, "500 Internal Server Error", 500);
      } else {
        ref->detach();
        if (watched) poller.remove(c->fd);
        reqCancel();
        break;
      }
    } catch (...) {
      core::log::Printf("http: panic serving {}: unknown exception", c->remote);
      if (w.reset()) {
        w.setCloseAfter();
        detail::PlainError(w, "500 Internal Server Error", 500);
      } else {
        ref->detach();
        if (watched) poller.remove(c->fd);
        reqCancel();
        break;
      }
    }
    ref->detach();
    if (watched) poller.remove(c->fd);
    bool placed = false;
    {
      std::lock_guard lk(mu);
      c->request = nullptr;
      c->credentials.clear();
      c->credentialsUntil = Clock::time_point::max();
      placed = slots.placed(c->id);
    }
    // A request served without a place of its own keeps none for the next one.
    if (!placed) w.setCloseAfter();

    // An unread body: drop a small rest to keep the connection, else close it. A
    // refusal goes out at once: the client may never send the body it announced,
    // so only a body that has all arrived already is dropped to keep the connection.
    bool mustLinger = false;
    if (!body.done() && !body.failed()) {
      int st = w.status();
      bool refusal = st == 401 || st == 403 || st == 413 || st == 429 || !placed;
      int64_t rest = req.ContentLength() >= 0 ? req.ContentLength() - body.bytesRead() : -1;
      bool arrived = rest >= 0 && rest <= static_cast<int64_t>(buf.size());
      if ((body.expectsContinue() && !body.continueSent()) || (refusal && !arrived)) {
        w.setCloseAfter();
        mustLinger = true;
      } else {
        int64_t declared = req.ContentLength();
        if (declared >= 0 && declared - body.bytesRead() > opts.maxDrainBytes) {
          w.setCloseAfter();
          mustLinger = true;
        } else {
          // The rest must come at once: a client that trickles a body the handler
          // did not want holds nothing.
          body.limitTo(Clock::now() + kDrainTime);
          std::string scratch(16384, '\0');
          int64_t drained = 0;
          while (!body.done() && !body.failed() && drained <= opts.maxDrainBytes) {
            auto n = body.Read(scratch);
            if (!n) break;
            drained += static_cast<int64_t>(*n);
          }
          if (!body.done()) {
            w.setCloseAfter();
            mustLinger = true;
          }
        }
      }
    } else if (body.failed()) {
      // A body turned away (it gave way, came too slowly or was malformed) may
      // still be on its way: a close over its unread bytes would reset the
      // connection and lose the answer.
      w.setCloseAfter();
      mustLinger = true;
    }
    bool keep = w.finish();
    reqCancel();
    if (!keep || c->ctx.done()) {
      if (mustLinger && !w.failed()) lingerGone();
      break;
    }
    if (buf.size() == 0 && buf.capacity() > 16384) buf.shrink_to_fit();
  }
  finishConn();
}

std::optional<std::string> Server::Impl::dropLocked(const std::vector<uint64_t>& victims) {
  std::optional<std::string> line;
  for (uint64_t id : victims) {
    auto gone = slots.takeGone(id);
    auto it = conns.find(id);
    if (it == conns.end()) continue;
    it->second->abort();
    // Any client can make the server push its own connections out without end.
    if (auto more = pushOuts.takeSuffix()) {
      if (gone && gone->pace != detail::kStill) {
        static constexpr const char* kClassNames[] = {"anonymous", "technician", "admin"};
        line = fmt::format("http: pushed out a {} connection from {} moving at {} B/s to make room{}",
                           kClassNames[static_cast<size_t>(gone->cls)], it->second->client, gone->rate, *more);
      } else {
        line = fmt::format("http: pushed out a connection from {} to make room{}", it->second->client, *more);
      }
    }
  }
  return line;
}

std::optional<std::string> Server::Impl::endCredentialsLocked(Conn& c) {
  c.credentials.clear();
  c.request = nullptr;
  c.credentialsUntil = Clock::time_point::max();
  std::vector<uint64_t> victims;
  slots.setClass(c.id, detail::ConnSlots::Class::anonymous, victims);
  c.abort();
  return dropLocked(victims);
}

void Server::Impl::endExpiredCredentials() {
  auto now = Clock::now();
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
  for (const auto& l : lines) core::log::Line(l);
}

// Out of descriptors the listener stays ready and every retry fails the same way:
// one line a second at most, with the count of those not shown.
void Server::Impl::logAcceptError(const core::Status& err) {
  if (auto more = acceptErrors.takeSuffix()) core::log::Printf("http: Accept error: {}; retrying{}", err.error().message(), *more);
}

void Server::Impl::reap() {
  std::vector<std::thread> done;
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
  auto endServing = [&] {
    lsock.close();
    std::lock_guard lk(mu);
    serving = false;
    cv.notify_all();
  };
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
    size_t n = *got;
    bool stop = false;
    {
      std::lock_guard lk(mu);
      stop = shuttingDown || closed;
    }
    if (stop) break;
    bool acceptReady = false;
    for (size_t i = 0; i < n; ++i) {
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
    if (!acceptReady) continue;
    bool fatal = false;
    // A bounded batch: under a stream of newcomers the loop must still come back to
    // reap ended threads and see clients that went away.
    for (int batch = 0; batch < 64; ++batch) {
      platform::Accepted a = platform::Accept(lfd);
      if (a.kind == platform::Accepted::Kind::none) break;
      if (a.kind == platform::Accepted::Kind::again) continue;
      if (a.kind == platform::Accepted::Kind::exhausted) {
        logAcceptError(a.error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        break;
      }
      if (a.kind == platform::Accepted::Kind::failed) {
        result = a.error;
        fatal = true;
        break;
      }
      std::string client = HostOf(a.remote);
      std::unique_lock lk(mu);
      const uint64_t id = nextId++;
      std::vector<uint64_t> victims;
      if (!slots.admit(id, client, victims)) {
        // The line and the reply go out after the table is let go.
        std::optional<std::string> more = refusals.takeSuffix();
        lk.unlock();
        if (more) {
          core::log::Printf("http: refused a connection from {}: no connection may give way for it{}", client,
                            *more);
        }
        // No thread and no wait: the reply fits the socket buffer, or is dropped.
        // A TLS client could not read it: it sees the connection close.
        static const std::string busy = [] {
          constexpr std::string_view text = "503 Service Unavailable: too many connections\n";
          return fmt::format(
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
              text.size(), text);
        }();
        if (sslCtx == nullptr) (void)platform::Send(a.conn.fd(), busy);
        continue;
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
        threads[c->id] = std::thread([this, c] {
          runConn(c);
          std::lock_guard lk2(mu);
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
    if (fatal) break;
  }
  poller.remove(lfd);
  endServing();
  return result;
}

std::atomic<int> detail::failThreadStartsForTest{0};

// ---- Server

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  // A peer that resets a TLS connection must give a write error, not end the process.
  platform::IgnoreBrokenPipes();
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->slots = detail::ConnSlots({.maxConns = opts.maxConns,
                                    .maxHeads = opts.maxHeadConns,
                                    .maxBodies = opts.maxBodyConns,
                                    .loopbackReserve = opts.loopbackReserve});
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  impl_->baseCtx = ctx;
  impl_->cancelAll = cancel;
  impl_->poller.add(impl_->wakeFd.fd(), kWakeTag, platform::Poller::Watch::readable);
}

Server::~Server() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return !impl_->serving; });
  }
  std::map<uint64_t, std::thread> threads;
  {
    std::lock_guard lk(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& [id, t] : threads) t.join();
  if (impl_->sslCtx) SSL_CTX_free(impl_->sslCtx);
}

core::Status Server::Serve(Listener listener) { return impl_->serve(std::move(listener), nullptr); }

core::Status Server::ServeTLS(Listener listener, const TLSConfig& tls) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return core::Fail(core::Errorf("http: TLS: {}", opensslError()));
  auto fail = [&](std::string_view what) {
    std::string e = opensslError();
    SSL_CTX_free(ctx);
    return core::Fail(core::Errorf("http: TLS {}: {}", what, e));
  };
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A peer that closes without close_notify is an ordinary end of the stream.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_alpn_select_cb(
      ctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
         void*) -> int {
        static const unsigned char kProto[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        unsigned char* sel = nullptr;
        if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        }
        return SSL_TLSEXT_ERR_NOACK;
      },
      nullptr);

  BIO* cb = BIO_new_mem_buf(tls.certPEM.data(), static_cast<int>(tls.certPEM.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  if (leaf == nullptr || SSL_CTX_use_certificate(ctx, leaf) != 1) {
    if (leaf) X509_free(leaf);
    BIO_free(cb);
    return fail("certificate");
  }
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      BIO_free(cb);
      return fail("certificate chain");
    }
  }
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
      if (c->idle) c->shutdownSocket();
    }
  }
  impl_->wake();
  for (;;) {
    impl_->reap();
    std::unique_lock lk(impl_->mu);
    if (impl_->conns.empty() && !impl_->serving) break;
    if (impl_->cv.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (impl_->conns.empty() && !impl_->serving) break;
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

// ---- Listener

Listener::~Listener() { Close(); }

Listener::Listener(Listener&& o) noexcept : fd_(o.Release()) {}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.Release();
  }
  return *this;
}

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
  return Listener(s.release());
}

core::Result<TLSConfig> TLSConfig::FromFiles(const std::string& certFile, const std::string& keyFile) {
  TLSConfig c;
  ASSIGN_OR_RETURN(c.certPEM, core::ReadFile(certFile));
  ASSIGN_OR_RETURN(c.keyPEM, core::ReadFile(keyFile));
  return c;
}

}  // namespace corvane::httpd
