#pragma once
// The project's HTTP/1.1 layer: a server (plain or TLS with one certificate) that
// runs each connection on its own thread with blocking handlers, a method-and-path
// router, static content serving with ranges and conditional requests, and a file
// server over a folder or an in-memory tree.
//
// Nothing of Beast or Asio shows here: users of this header compile none of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/reader.h"
#include "internal/core/timefmt.h"

namespace corvane::httpd {

// Serve returns this once Shutdown or Close has been called.
inline const core::ErrorValue ErrServerClosed{"http: Server closed"};
// A body read past the limit set with Request::LimitBody.
inline const core::ErrorValue ErrBodyTooLarge{"http: request body too large"};
// A body read cut because the body came too slowly: no byte for the idle time, or
// short of the pace a body must keep (ServerOptions::minBodyRate).
inline const core::ErrorValue ErrBodyTooSlow{"http: request body came too slowly"};
// A body read ended because what the body holds was needed by others while it
// waited on its client (Request::BodyGiveWay).
inline const core::ErrorValue ErrBodyGaveWay{"http: request body gave way to other requests"};
// A write after the declared Content-Length is reached.
inline const core::ErrorValue ErrContentLength{"http: wrote more than the declared Content-Length"};
// A write or body read on a connection that is gone or was dropped.
inline const core::ErrorValue ErrConnClosed{"http: connection closed"};

// Reason phrase of a status code ("Not Found"); empty for an unknown code.
std::string_view StatusText(int code);

// "host:port" or "[host]:port" split into host and port, by the rules of Go's
// net.SplitHostPort; none for a missing port, an unbracketed host with colons, and
// brackets out of place.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// The host part of an address ("[::1]:443" gives "::1"), or the whole text when it
// does not split.
std::string HostOf(std::string_view addr);

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  // First value of `name`, or empty.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` with one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A stream of bytes. Read fills up to buf.size() bytes and returns how many;
// 0 means the end.
using Reader = core::Reader;

// `length` bytes of an open file from `offset`, read with pread; the file stays
// the caller's. A plain-HTTP ResponseWriter sends it with sendfile.
class FileRangeReader : public Reader {
 public:
  FileRangeReader(int fd, int64_t offset, int64_t length) : fd_(fd), offset_(offset), remaining_(length) {}
  core::Result<size_t> Read(std::span<char> buf) override;
  int Fd() const { return fd_; }
  int64_t Offset() const { return offset_; }
  int64_t Remaining() const { return remaining_; }
  // Marks `n` bytes as consumed (after the caller sent them by other means).
  void Advance(int64_t n) {
    offset_ += n;
    remaining_ -= n;
  }

 private:
  int fd_;
  int64_t offset_;
  int64_t remaining_;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Called with the number of body bytes just written to the client.
using Progress = std::function<void(int64_t)>;

// One reply. Headers may change until the status goes out (WriteHeader or the first
// Write beyond a small buffer); a reply without Content-Length is sent chunked. HEAD
// replies carry no body; writes to them succeed and are dropped.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // Sends the status (once; a later call is ignored).
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (200 first when no status was sent). Fails when the client is
  // gone (ErrConnClosed in the chain) or past a declared Content-Length.
  virtual core::Result<size_t> Write(std::string_view data) = 0;
  // Copies `src` to the body until its end; the server's own writer sends a
  // FileRangeReader with sendfile on plain HTTP. `progress` sees every piece sent.
  virtual core::Result<int64_t> ReadFrom(Reader& src, const Progress& progress = {});
  // Sends what is buffered.
  virtual core::Status Flush() { return core::Ok(); }
};

// One request. Copies share the body stream.
class Request {
 public:
  const std::string& Method() const { return method_; }
  // The path percent-decoded, and as the client sent it (no query in either).
  const std::string& Path() const { return path_; }
  const std::string& RawPath() const { return rawPath_; }
  const std::string& RawQuery() const { return rawQuery_; }
  // First value of a query key ("+" read as a space), empty when absent.
  std::string Query(std::string_view key) const;
  // Every value of a query key, in the order sent.
  std::vector<std::string> QueryValues(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // Value of a {name} or {name...} wildcard of the matched pattern, percent-decoded.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  const Headers& Header() const { return header_; }
  Headers& Header() { return header_; }
  const std::string& Host() const { return host_; }
  const std::string& Proto() const { return proto_; }  // "HTTP/1.1"
  // "192.0.2.1:51234" or "[2001:db8::1]:51234"; an IPv4-mapped peer shows as IPv4.
  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool IsTLS() const { return tls_; }
  // Declared body length; -1 when unknown (chunked).
  int64_t ContentLength() const { return contentLength_; }

  // Cancelled when the client goes away or the server is closed.
  const core::Context& Context() const { return ctx_; }
  Request WithContext(core::Context ctx) const;

  // The body. The first read sends "100 Continue" when the client asked for it.
  Reader& Body();
  // Reads past `n` body bytes fail with ErrBodyTooLarge.
  void LimitBody(int64_t n);
  // The whole body must be in within `total` from now: past it, a read waiting for
  // the client ends, and later reads fail, with ErrBodyTooSlow. The pace rules
  // still hold within it.
  void LimitBodyTime(std::chrono::steady_clock::duration total);
  // The whole body, refused with ErrBodyTooLarge beyond `limit` bytes (-1: none).
  core::Result<std::string> ReadBody(int64_t limit = -1);
  // Who checked credentials say the client is; the order in which connections
  // give way under pressure (lowest first).
  enum class Credentials : uint8_t { none, technician, admin };
  // What the checked credentials are, so that the server can take their class
  // back when they stop being valid (Server::EndCredentials, or `validFor`
  // passing): a name of the handler's choosing ("" for none) and how long they
  // stay valid.
  struct CredentialsMark {
    std::string key;
    std::chrono::steady_clock::duration validFor = std::chrono::steady_clock::duration::max();
  };
  // The handler has checked the request's credentials (a session, an access code):
  // the request's class from here (until then its body is read as an anonymous
  // client's, with a shorter allowance). A request that came while every place
  // was taken takes one now; false when none gives way for it (the admin's always
  // gets one): the handler answers 503 and the connection closes. Who gives way
  // to whom: internal/httpd/slots.h. Copies of the request share the mark.
  bool MarkAuthenticated(Credentials who, CredentialsMark mark) const;
  bool MarkAuthenticated(Credentials who) const;
  bool Authenticated() const { return auth_ && auth_->who != Credentials::none; }
  Credentials CheckedCredentials() const { return auth_ ? auth_->who : Credentials::none; }
  // A read of the body failed with ErrBodyTooSlow, whatever the handler made of
  // that error. Copies of the request share it.
  bool BodyTooSlow() const { return turnedAway_->why && turnedAway_->why->is(ErrBodyTooSlow); }
  // Why the server turned the body away, whatever the handler made of the failed
  // read: a read failed with ErrBodyTooSlow or ErrBodyGaveWay, or the handler's
  // own layers noted a reason with TurnBodyAway (the first reason stays). The
  // reply must give it. Copies of the request share it.
  const std::optional<core::Error>& BodyTurnedAway() const { return turnedAway_->why; }
  void TurnBodyAway(core::Error why) const;
  // Safe from any thread while the handler runs (and a no-op after): whether a
  // read of the body has waited on the client for a moment and still waits, and
  // a way to end the body for others that need what it holds: a read that waits
  // on the client ends at once, and it and every later read fail with
  // ErrBodyGaveWay.
  bool BodyWaitsOnClient() const;
  void BodyGiveWay() const;

 private:
  friend struct RequestAccess;
  std::string method_, path_, rawPath_, rawQuery_, host_, proto_ = "HTTP/1.1", remoteAddr_;
  Headers header_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::vector<std::pair<std::string, std::string>> pathValues_;
  bool tls_ = false;
  int64_t contentLength_ = 0;
  core::Context ctx_;
  std::shared_ptr<Reader> body_;
  struct AuthMark {
    Credentials who = Credentials::none;
    bool placed = true;
    // The server's: the connection's class and place; false when it has none.
    std::function<bool(Credentials, const CredentialsMark&)> notify;
  };
  std::shared_ptr<AuthMark> auth_ = std::make_shared<AuthMark>();
  struct TurnedAway {
    std::optional<core::Error> why;
  };
  std::shared_ptr<TurnedAway> turnedAway_ = std::make_shared<TurnedAway>();
  struct BodyWait {
    std::function<bool()> waiting;  // the server's, for the body
    std::function<void()> giveWay;
  };
  std::shared_ptr<BodyWait> bodyWait_ = std::make_shared<BodyWait>();
  // The server's, for the body: the moment its reads stop waiting.
  std::shared_ptr<std::function<void(std::chrono::steady_clock::time_point)>> bodyUntil_ =
      std::make_shared<std::function<void(std::chrono::steady_clock::time_point)>>();
  bool bodyWatched_ = false;  // body_ passes through the watch for it
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A plain-text error reply: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status and `message` with a newline.
void Error(ResponseWriter& w, std::string_view message, int code);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);
// A redirect to `url` (relative to the request path when it does not begin with "/").
void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code);

// Routes requests by patterns "[METHOD ]PATH". A segment "{name}" matches one
// non-empty segment, a last segment "{name...}" the rest of the path, and a path
// ending in "/" matches everything below it ("{$}" at the end matches only the path
// itself). The most specific pattern wins: at the first segment where two patterns
// differ, a literal beats "{name}", which beats "{name...}"; then a pattern with a
// method beats one without. A GET pattern also takes HEAD. A path that only patterns
// with other methods match gets 405 with "Allow"; no match goes to the fallback.
class ServeMux {
 public:
  ServeMux();
  // Fails on a malformed pattern or one registered before.
  core::Status Handle(std::string_view pattern, Handler h);
  // Default: NotFound.
  void SetFallback(Handler h);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler sharing this router's table (register every route first).
  Handler AsHandler() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Random-access bytes of a known size: an open file or a region of memory.
class Content {
 public:
  virtual ~Content() = default;
  virtual int64_t Size() const = 0;
  virtual core::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  // The open file behind it, or -1; lets a range go out with sendfile.
  virtual int Fd() const { return -1; }
};

// An open file; the descriptor stays the caller's.
class FileContent : public Content {
 public:
  FileContent(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t Size() const override { return size_; }
  core::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  int64_t size_;
};

class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::string_view data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  core::Result<size_t> ReadAt(std::span<char> buf, int64_t offset) override;

 private:
  std::string_view data_;
};

struct ServeContentOptions {
  // Sees every body byte as it is written (not for headers).
  Progress onWritten;
};

// Serves `content` by the static-content rules of HTTP: Range (single, multiple as
// multipart/byteranges, suffix; ignored when the ranges add up to more than the
// content), If-Range, If-Match, If-None-Match (against the response's "ETag"
// header, if the caller set one), If-Modified-Since and If-Unmodified-Since at
// one-second precision; 206, 304, 412, 416 ("bytes */N"); Last-Modified (unless
// `modTime` is zero), Accept-Ranges, Content-Length; the content type from the
// extension of `name` unless already set ("application/octet-stream" otherwise).
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, core::Time modTime, Content& content,
                  const ServeContentOptions& opts = {});

// Content type by file extension ("text/html; charset=utf-8"), empty when unknown.
std::string TypeByExtension(std::string_view name);

struct FileInfo {
  bool isDir = false;
  int64_t size = 0;
  core::Time modTime;
};

class File : public Content {
 public:
  virtual FileInfo Stat() const = 0;
};

// A tree of files. Names are slash-separated, relative and clean ("" is the root);
// a missing name fails with an ENOENT error (isNotExist).
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual core::Result<std::unique_ptr<File>> Open(std::string_view name) = 0;
};

// The folder `dir` on disk (relative to the working folder when relative).
std::shared_ptr<FileSystem> DirFS(std::string dir);
// Files held in memory (the data stays the caller's; folders follow from the names),
// all with `modTime` (zero: no Last-Modified).
std::shared_ptr<FileSystem> MemFS(std::vector<std::pair<std::string, std::string_view>> files,
                                  core::Time modTime = {});
// The subtree `dir` of `fs`; fails when it is not a folder there.
core::Result<std::shared_ptr<FileSystem>> SubFS(std::shared_ptr<FileSystem> fs, std::string_view dir);

// Serves the tree: the request path names a file; a folder serves its index.html;
// ".../index.html" redirects to its folder; paths with ".." segments are refused
// with 400; a missing file answers 404 "404 page not found". Error replies drop any
// Cache-Control, ETag and Last-Modified an earlier layer set. Any method is served.
Handler FileServer(std::shared_ptr<FileSystem> fs);
// Serves one file on disk with ServeContent; 404 when it is missing or a folder.
void ServeFile(ResponseWriter& w, Request& r, const std::string& path, const ServeContentOptions& opts = {});

// A listening TCP socket.
class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool Valid() const { return fd_ >= 0; }
  // The bound address, "127.0.0.1:8967" or "[::]:8967".
  std::string Addr() const;
  uint16_t Port() const;
  void Close();
  int Fd() const { return fd_; }
  // Gives up the descriptor.
  int Release();

 private:
  friend core::Result<Listener> Listen(std::string_view address);
  explicit Listener(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Listens on "host:port", ":port" (every address, IPv6 and IPv4), "[v6]:port";
// port 0 picks a free port. Errors read "listen tcp ADDR: bind: <reason>".
core::Result<Listener> Listen(std::string_view address);

// One certificate and its private key, PEM text.
struct TLSConfig {
  std::string certPEM;
  std::string keyPEM;
  static core::Result<TLSConfig> FromFiles(const std::string& certFile, const std::string& keyFile);
};

struct ServerOptions {
  // From accepting a connection (TLS handshake included), or from the first byte of
  // a later request, until its header is read.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(120);
  // Request line and header fields; beyond, 431.
  size_t maxHeaderBytes = 65536;
  // Before a reply goes out, up to this many unread body bytes are read and dropped
  // to keep the connection, if they arrive within half a second; a longer or
  // slower rest closes it. A refusal (401, 403, 413, 429) waits for nothing: it is
  // sent at once and the connection closed unless its body is already in.
  int64_t maxDrainBytes = 256 * 1024;
  // A request body that brings no byte for this long ends its connection (0: no
  // limit).
  std::chrono::milliseconds bodyIdleTimeout = std::chrono::seconds(60);
  // A request body must also arrive at minBodyRate bytes a second on average over
  // the time the server waits for it, beyond an allowance: bodyGrace while the
  // request's credentials are unchecked (Request::MarkAuthenticated), and
  // bodyIdleTimeout once they are checked. Time the handler spends on other things
  // does not count, so an upload at any usable speed is never cut (0: no minimum).
  int64_t minBodyRate = 1024;
  std::chrono::milliseconds bodyGrace = std::chrono::seconds(10);
  // A reply must be taken by the client at minWriteRate bytes a second on
  // average over the time the server waits on the socket for it, beyond an
  // allowance of writeIdleTimeout, and a wait with no progress ends the connection
  // after writeIdleTimeout (and the steps in which the client's reads show, so a
  // pause just under it never cuts). Bytes count once the client has taken them
  // since the reply began, not when they enter the socket's buffer; time the
  // handler spends elsewhere does not count, so a download at any usable speed is
  // never cut (0: no limit).
  std::chrono::milliseconds writeIdleTimeout = std::chrono::seconds(60);
  int64_t minWriteRate = 1024;
  // Places for requests at most (0: no limit), besides the head share. When they
  // run short, what gives way is decided by the rule in internal/httpd/slots.h
  // (class, then pace, then what an address holds, then age; the admin always
  // gets in). A request with credentials for whom nothing gives way is refused
  // (Request::MarkAuthenticated returns false; the handler answers 503 with
  // Retry-After). Refusals and push-outs are logged, each at most once a second
  // with the count of those not shown. Holding all 4,096 at the least pace that
  // keeps one (placeRate) takes 256 MiB/s, more than a gigabit link carries; each
  // costs a thread with a small stack and a few descriptors (the server raises
  // its descriptor limit to match).
  size_t maxConns = 4096;
  // The pace (bytes a second, reads once taken, replies once acknowledged) at
  // which a request with credentials keeps its place unless its address holds
  // more than its share (slots.h). A PC deploying an image reads megabytes a
  // second: holding every place at this rate costs what a lab's deployment
  // costs.
  int64_t placeRate = 64 * 1024;
  // Connections in their TLS handshake or request head, and requests waiting
  // without a place, at most: places of their own beside maxConns, so clients
  // that trickle their heads in never hold the places of requests being served;
  // beyond it a head gives way by the head share's rule (slots.h). 0: heads share
  // maxConns, and a newcomer for whom nothing there gives way is closed at once,
  // on plain HTTP after a 503.
  size_t maxHeadConns = 256;
  // Connections reading the body of a request whose credentials are not checked
  // yet at most, a share of maxConns, so clients that trickle bodies without
  // credentials never hold the places of everyone else; beyond it such a body
  // gives way by the body share's rule (slots.h). 0: no share of their own.
  size_t maxBodyConns = 256;
  // Places of maxConns, and as many of maxHeadConns, that only loopback clients
  // (127.0.0.0/8, ::1) may take.
  size_t loopbackReserve = 16;
};

// The server. Serve blocks; Shutdown and Close may come from any thread. The
// destructor closes the server and waits for every connection thread.
class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until Shutdown or Close (then ErrServerClosed) or a failure of the
  // listener. Each server serves one listener once.
  core::Status Serve(Listener listener);
  core::Status ServeTLS(Listener listener, const TLSConfig& tls);
  core::Status ListenAndServe(std::string_view address);
  core::Status ListenAndServeTLS(std::string_view address, const TLSConfig& tls);

  // Stops accepting, closes idle connections and waits for active ones to finish
  // their reply. When `limit` passes first, drops the remaining connections (their
  // contexts are cancelled) and fails with core::ErrDeadlineExceeded.
  core::Status Shutdown(std::chrono::steady_clock::duration limit);
  // Stops accepting and drops every connection at once.
  void Close();

  // Number of open connections (for tests and benchmarks).
  size_t ConnectionCount() const;
  // The requests whose credentials `ended` names (by their mark's key) lose their
  // class at once, and those still being served end: a reply does not go on
  // streaming for credentials that no longer hold. `keep`'s own request (the one
  // that ends them, a sign-out) goes on. Returns how many ended.
  size_t EndCredentials(const std::function<bool(std::string_view key)>& ended, const Request* keep = nullptr);
  // Connections held up by a client that moves no data (a handshake or head that
  // does not come, a reply it does not take, a body that does not come): with idle
  // ones, those that may give way for newcomers.
  size_t WaitingOnClients() const;
  // Kept-alive connections waiting for their next request, the reply before all
  // taken by the client; those of the client at `remote` ("ip:port", as
  // Request::RemoteAddr shows it) when given (for tests and benchmarks).
  size_t IdleConnections(std::string_view remote = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For handler tests without a socket: a request with the given method, target
// ("/path?query") and body, from "192.0.2.1:1234".
Request NewTestRequest(std::string_view method, std::string_view target, std::string body = "");

// Records a reply in memory.
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::Result<size_t> Write(std::string_view data) override;

  int code = 0;  // 0 until a status or body is written
  std::string body;

 private:
  Headers header_;
};

}  // namespace corvane::httpd
