// The server: listener, accept loop, one thread per connection, TLS, the request
// parser (Beast) and the reply writer. The only file of httpd that sees Beast.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpd/detail.h"

namespace corvane::httpd {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr size_t kReplyBuffer = 4096;        // a reply this small goes out with its Content-Length
constexpr size_t kOutBuffer = 64 * 1024;     // bytes collected before a send
constexpr int64_t kSendfileChunk = 2 << 20;  // per sendfile call
constexpr size_t kBodyReadBuffer = 64 * 1024;
constexpr size_t kCopyBuffer = 256 * 1024;          // file to TLS
constexpr auto kLingerTime = std::chrono::milliseconds(500);

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a->sin6_addr) + 12, host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "unknown";
}

int pollMs(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT32_MAX ? INT32_MAX : static_cast<int>(left + 1);
}

// Waits until `fd` is ready for `events` or the deadline passes. False on time-out.
bool waitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int ms = pollMs(deadline);
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

core::Error connClosed(std::string_view op, int err = 0) {
  core::Error base(ErrConnClosed);
  if (err != 0) return core::Wrapf(base, "{}: {}", op, std::strerror(err));
  return core::Wrapf(base, "{}: {}", op, base.message());
}

// The byte stream of one connection: a non-blocking socket, with TLS or without.
// Reads honour a deadline; another thread ends every wait with shutdown(2).
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  void setReadDeadline(Clock::time_point d) { readDeadline_ = d; }

  // Beast's SyncReadStream.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    auto it = net::buffer_sequence_begin(buffers);
    auto end = net::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      net::mutable_buffer b = *it;
      if (b.size() > 0) return readRaw(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  size_t readRaw(char* p, size_t n, error_code& ec) {
    ec = {};
    for (;;) {
      if (ssl_) {
        size_t got = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_, p, n, &got);
        if (rc == 1) return got;
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          if (!waitFd(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_)) {
            ec = net::error::timed_out;
            return 0;
          }
          continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
          ec = net::error::eof;
          return 0;
        }
        if (e == SSL_ERROR_SYSCALL && errno == 0) {
          // The peer closed the socket without close_notify.
          ERR_clear_error();
          ec = net::error::eof;
          return 0;
        }
        ERR_clear_error();
        ec = e == SSL_ERROR_SYSCALL ? error_code(errno, boost::system::system_category())
                                    : error_code(net::error::connection_reset);
        return 0;
      }
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!waitFd(fd_, POLLIN, readDeadline_)) {
          ec = net::error::timed_out;
          return 0;
        }
        continue;
      }
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // Sends everything; no deadline (the peer may read slowly for hours).
  core::Status writeAll(const char* p, size_t n) {
    while (n > 0) {
      if (ssl_) {
        size_t put = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_, p, n, &put);
        if (rc == 1) {
          p += put;
          n -= put;
          continue;
        }
        int e = SSL_get_error(ssl_, rc);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
          waitFd(fd_, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, Clock::time_point::max());
          continue;
        }
        int err = e == SSL_ERROR_SYSCALL ? errno : 0;
        ERR_clear_error();
        return core::Fail(connClosed("write", err ? err : EPIPE));
      }
      ssize_t put = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (put >= 0) {
        p += put;
        n -= static_cast<size_t>(put);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFd(fd_, POLLOUT, Clock::time_point::max());
        continue;
      }
      return core::Fail(connClosed("write", errno));
    }
    return core::Ok();
  }

  // Plain sockets only: `len` bytes of `fileFd` from `off` with sendfile.
  core::Result<int64_t> sendFile(int fileFd, int64_t off, int64_t len, const Progress& progress) {
    // Full segments only while the file goes out, as with TCP_NOPUSH elsewhere.
    int on = 1, off0 = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    struct Uncork {
      int fd;
      int* v;
      ~Uncork() { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, v, sizeof *v); }
    } uncork{fd_, &off0};
    int64_t sent = 0;
    while (sent < len) {
      off_t o = off + sent;
      ssize_t n = ::sendfile(fd_, fileFd, &o, static_cast<size_t>(std::min(len - sent, kSendfileChunk)));
      if (n > 0) {
        sent += n;
        if (progress) progress(n);
        continue;
      }
      if (n == 0) return core::Fail(core::Error("sendfile: file is shorter than expected"));
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitFd(fd_, POLLOUT, Clock::time_point::max());
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
        return core::Fail(connClosed("write", errno));
      }
      return core::Fail(core::Error::FromErrnoOp("sendfile"));
    }
    return sent;
  }

  // Bytes already read from the socket but not yet taken by the parser.
  bool hasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

 private:
  int fd_;
  SSL* ssl_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
};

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

  int wakeFd = -1;   // wakes the accept loop
  int epollFd = -1;  // the listener, wakeFd, and connections whose handler runs

  mutable std::mutex mu;
  std::condition_variable cv;
  bool served = false;
  bool serving = false;
  bool shuttingDown = false;
  bool closed = false;
  uint64_t nextId = 1;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finished;

  void wake() {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }
  void reap();
  void runConn(std::shared_ptr<Conn> c);
  core::Status serve(Listener l, SSL_CTX* ctx);
};

// One connection. The socket is closed under `mu`, so another thread never shuts
// down a descriptor number that has been reused.
struct Conn {
  uint64_t id = 0;
  int fd = -1;
  bool open = true;
  bool idle = true;  // waiting for a request; Shutdown may close it
  std::mutex mu;
  std::string remote;
  Clock::time_point accepted;
  core::Context ctx;
  core::CancelFunc cancel;

  void shutdownSocket() {
    std::lock_guard lk(mu);
    if (open) ::shutdown(fd, SHUT_RDWR);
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

class BodyReader : public Reader {
 public:
  BodyReader(Stream& s, beast::flat_buffer& buf, Parser& p, ConnWriter& w, bool expectContinue)
      : s_(s), buf_(buf), p_(p), w_(w), expect_(expectContinue) {}

  core::Result<size_t> Read(std::span<char> out) override {
    if (out.empty() || done()) return size_t{0};
    if (err_) return core::Fail(*err_);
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
      bhttp::read_some(s_, buf_, p_, ec);
      size_t got = out.size() - p_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (got > 0) {
          read_ += static_cast<int64_t>(got);
          fail(errorOf(ec));
          return got;
        }
        return core::Fail(fail(errorOf(ec)));
      }
      if (got > 0 || p_.is_done()) {
        read_ += static_cast<int64_t>(got);
        return got;
      }
    }
  }

  bool done() const { return p_.is_done(); }
  bool failed() const { return err_.has_value(); }
  bool continueSent() const { return continued_; }
  bool expectsContinue() const { return expect_; }
  int64_t bytesRead() const { return read_; }

 private:
  core::Error errorOf(const error_code& ec) {
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof) {
      return connClosed("read body", 0);
    }
    if (ec.category() == boost::system::system_category()) return connClosed("read body", ec.value());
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
  bool continued_ = false;
  int64_t read_ = 0;
  std::optional<core::Error> err_;
};

// Owns nothing; the request shares it with its copies for the handler's run.
class BodyRef : public Reader {
 public:
  explicit BodyRef(BodyReader* b) : b_(b) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (b_ == nullptr) return core::Fail(core::Error("http: body read after the handler returned"));
    return b_->Read(buf);
  }
  void detach() { b_ = nullptr; }

 private:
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
  ::shutdown(s.fd(), SHUT_WR);
  auto deadline = Clock::now() + kLingerTime;
  char buf[16384];
  int64_t total = 0;
  while (total < (4 << 20)) {
    if (!waitFd(s.fd(), POLLIN, deadline)) return;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && errno == EINTR)) return;
    if (n > 0) total += n;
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
  auto finishConn = [&] {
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
      ::close(c->fd);
    }
    c->cancel();
  };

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
          waitFd(c->fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        continue;
      }
      std::string why = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? "timed out"
                        : e == SSL_ERROR_SYSCALL && errno == 0              ? "EOF"
                                                                            : opensslError();
      core::log::Printf("http: TLS handshake error from {}: {}", c->remote, why);
      ERR_clear_error();
      SSL_free(ssl);
      ssl = nullptr;
      finishConn();
      return;
    }
  }

  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    // Wait for the next request; Shutdown may close an idle connection.
    {
      std::lock_guard lk(mu);
      if (shuttingDown) break;
      c->idle = true;
    }
    if (buf.size() == 0 && !s.hasPending()) {
      // A new connection has the header time for its first byte, a kept-alive one
      // the idle time.
      auto until = first ? c->accepted + opts.readHeaderTimeout : Clock::now() + opts.idleTimeout;
      if (!waitFd(c->fd, POLLIN, until)) break;
    }
    {
      std::lock_guard lk(mu);
      if (shuttingDown && buf.size() == 0 && !s.hasPending()) {
        // Closed by Shutdown while waiting, or arriving after it: no request taken.
        pollfd p{c->fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) break;
        if (!first) break;
      }
      c->idle = false;
    }
    auto start = first ? c->accepted : Clock::now();
    s.setReadDeadline(start + opts.readHeaderTimeout);

    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    parser.body_limit(boost::none);
    error_code ec;
    bhttp::read_header(s, buf, parser, ec);
    if (ec) {
      if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
        writeConnError(s, 431, "431 Request Header Fields Too Large");
        lingerClose(s);
      } else if (ec == bhttp::error::end_of_stream || ec == net::error::timed_out ||
                 ec == net::error::eof || ec.category() == boost::system::system_category()) {
        // The client went away or was too slow: nothing to answer.
      } else {
        writeConnError(s, 400, "400 Bad Request");
        lingerClose(s);
      }
      break;
    }
    s.setReadDeadline(Clock::time_point::max());
    first = false;

    auto& msg = parser.get();
    Request req;
    RequestAccess::method(req) = std::string(msg.method_string());
    RequestAccess::proto(req) = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    RequestAccess::remoteAddr(req) = c->remote;
    RequestAccess::tls(req) = ssl != nullptr;
    for (const auto& f : msg) req.Header().Add(std::string(f.name_string()), std::string(f.value()));
    std::string target(msg.target());
    std::string host = req.Header().Get("Host");
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      // Absolute form: the authority stands in for Host.
      size_t schemeEnd = target.find("://") + 3;
      size_t pathStart = target.find('/', schemeEnd);
      host = target.substr(schemeEnd, pathStart == std::string::npos ? std::string::npos : pathStart - schemeEnd);
      target = pathStart == std::string::npos ? "/" : target.substr(pathStart);
    }
    RequestAccess::host(req) = host;
    if (msg.version() != 10 && msg.version() != 11) {
      writeConnError(s, 505, "505 HTTP Version Not Supported");
      break;
    }
    if (msg.version() == 11 && !req.Header().Has("Host")) {
      writeConnError(s, 400, "400 Bad Request: missing required Host header");
      lingerClose(s);
      break;
    }
    if (!detail::SetTarget(req, target)) {
      writeConnError(s, 400, "400 Bad Request");
      lingerClose(s);
      break;
    }
    bool chunked = parser.chunked();
    auto len = parser.content_length();
    RequestAccess::contentLength(req) = chunked ? -1 : (len ? static_cast<int64_t>(*len) : 0);
    bool expectContinue = msg.version() == 11 && iequals(req.Header().Get("Expect"), "100-continue") &&
                          !parser.is_done();
    bool keepAlive = parser.keep_alive();

    bool head = req.Method() == "HEAD";
    ConnWriter w(s, head, msg.version() == 11);
    BodyReader body(s, buf, parser, w, expectContinue);
    auto ref = std::make_shared<BodyRef>(&body);
    RequestAccess::body(req) = ref;
    auto [reqCtx, reqCancel] = core::Context::WithCancel(c->ctx);
    RequestAccess::context(req) = reqCtx;
    if (!keepAlive) w.setCloseAfter();
    {
      std::lock_guard lk(mu);
      if (shuttingDown) w.setCloseAfter();
    }

    // Watch for the client going away while the handler runs.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = c->id;
    bool watched = ::epoll_ctl(epollFd, EPOLL_CTL_ADD, c->fd, &ev) == 0;

    try {
      handler(w, req);
    } catch (const std::exception& e) {
      core::log::Printf("http: panic serving {}: {}", c->remote, e.what());
      if (w.reset()) {
        w.setCloseAfter();
        detail::PlainError(w, "500 Internal Server Error", 500);
      } else {
        ref->detach();
        if (watched) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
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
        if (watched) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);
        reqCancel();
        break;
      }
    }
    ref->detach();
    if (watched) ::epoll_ctl(epollFd, EPOLL_CTL_DEL, c->fd, nullptr);

    // An unread body: drop a small rest to keep the connection, else close it.
    bool mustLinger = false;
    if (!body.done() && !body.failed()) {
      if (body.expectsContinue() && !body.continueSent()) {
        w.setCloseAfter();
        mustLinger = true;
      } else {
        int64_t declared = req.ContentLength();
        if (declared >= 0 && declared - body.bytesRead() > opts.maxDrainBytes) {
          w.setCloseAfter();
          mustLinger = true;
        } else {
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
      w.setCloseAfter();
    }
    bool keep = w.finish();
    reqCancel();
    if (!keep || c->ctx.done()) {
      if (mustLinger && !w.failed()) lingerClose(s);
      break;
    }
    if (buf.size() == 0 && buf.capacity() > 16384) buf.shrink_to_fit();
  }
  finishConn();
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
  int lfd = l.Release();
  auto endServing = [&] {
    ::close(lfd);
    std::lock_guard lk(mu);
    serving = false;
    cv.notify_all();
  };
  ::fcntl(lfd, F_SETFL, ::fcntl(lfd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // the listener
  ::epoll_ctl(epollFd, EPOLL_CTL_ADD, lfd, &ev);

  core::Status result = core::Fail(core::Error(ErrServerClosed));
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epollFd, events, 64, 1000);
    if (n < 0 && errno != EINTR) {
      result = core::Fail(core::Error::FromErrnoOp("epoll_wait"));
      break;
    }
    bool stop = false;
    {
      std::lock_guard lk(mu);
      stop = shuttingDown || closed;
    }
    if (stop) break;
    bool acceptReady = false;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        acceptReady = true;
      } else if (id == UINT64_MAX) {
        uint64_t v;
        (void)!::read(wakeFd, &v, sizeof v);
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
    if (!acceptReady) continue;
    bool fatal = false;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t sl = sizeof ss;
      int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          core::log::Printf("http: Accept error: {}; retrying", std::strerror(errno));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          break;
        }
        result = core::Fail(core::Error::FromErrnoOp("accept"));
        fatal = true;
        break;
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_shared<Conn>();
      c->fd = fd;
      c->remote = formatAddr(ss);
      c->accepted = Clock::now();
      auto [cctx, ccancel] = core::Context::WithCancel(baseCtx);
      c->ctx = cctx;
      c->cancel = ccancel;
      std::lock_guard lk(mu);
      c->id = nextId++;
      conns[c->id] = c;
      threads[c->id] = std::thread([this, c] {
        runConn(c);
        std::lock_guard lk2(mu);
        conns.erase(c->id);
        finished.push_back(c->id);
        cv.notify_all();
        wake();
      });
    }
    if (fatal) break;
  }
  ::epoll_ctl(epollFd, EPOLL_CTL_DEL, lfd, nullptr);
  endServing();
  return result;
}

// ---- Server

namespace {
std::once_flag gSigpipeOnce;
}

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  // A peer that resets the connection must give a write error, not end the process.
  std::call_once(gSigpipeOnce, [] { std::signal(SIGPIPE, SIG_IGN); });
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  impl_->baseCtx = ctx;
  impl_->cancelAll = cancel;
  impl_->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  impl_->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = UINT64_MAX;
  ::epoll_ctl(impl_->epollFd, EPOLL_CTL_ADD, impl_->wakeFd, &ev);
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
  ::close(impl_->epollFd);
  ::close(impl_->wakeFd);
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

void Listener::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Listener::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

std::string Listener::Addr() const {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    char host[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return formatAddr(ss);
}

uint16_t Listener::Port() const {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

core::Result<Listener> Listen(std::string_view address) {
  auto fail = [&](std::string_view op, int err) {
    return core::Fail(core::Error::FromErrnoOp(fmt::format("listen tcp {}: {}", address, op), err));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return core::Fail(core::Errorf("listen tcp {}: missing port in address", address));
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return core::Fail(core::Errorf("listen tcp {}: invalid port", address));
  }
  auto tryBind = [&](const sockaddr* sa, socklen_t sl, int family, bool dual) -> core::Result<Listener> {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
      int v6only = dual ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(fd, sa, sl) != 0) {
      int e = errno;
      ::close(fd);
      return fail("bind", e);
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      int e = errno;
      ::close(fd);
      return fail("listen", e);
    }
    return Listener(fd);
  };
  uint16_t p = static_cast<uint16_t>(std::stoi(port));
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(p);
    auto l = tryBind(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, true);
    if (l || l.error().sysErrno() != EAFNOSUPPORT) return l;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(p);
    return tryBind(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, false);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return core::Fail(core::Errorf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  // An IPv4 address first, as for "localhost".
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  auto l = tryBind(pick->ai_addr, pick->ai_addrlen, pick->ai_family, false);
  ::freeaddrinfo(res);
  return l;
}

core::Result<TLSConfig> TLSConfig::FromFiles(const std::string& certFile, const std::string& keyFile) {
  TLSConfig c;
  ASSIGN_OR_RETURN(c.certPEM, core::ReadFile(certFile));
  ASSIGN_OR_RETURN(c.keyPEM, core::ReadFile(keyFile));
  return c;
}

}  // namespace corvane::httpd
