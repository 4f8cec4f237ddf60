#pragma once
// The client for every outgoing HTTP exchange (version check, webhooks, update
// sources): http and https only, redirects included; redirects followed hop by hop
// by this code; one time-out for the whole exchange; TLS always verified; reply
// bodies read up to a byte cap or streamed to a file.
//
// Error texts read "httpclient: <METHOD> <scheme>://<host[:port]>: <reason>". They
// never hold an address's path or query, which may carry a token (chat webhooks,
// signed download links).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpd/httpd.h"
#include "internal/version/version.h"

namespace corvane::httpclient {

// The request could not be built: an address that does not parse as an absolute
// http or https URL with a host, or a header field with a bad name or value.
// Nothing was sent; retrying the same request cannot help.
inline const core::ErrorValue ErrInvalidRequest{"invalid request"};
// The whole-exchange time-out of the client's Options passed.
inline const core::ErrorValue ErrTimeout{"time-out exceeded"};
// A redirect to an address whose scheme is not http or https.
inline const core::ErrorValue ErrSchemeNotAllowed{"only http and https are allowed"};
// The reply to the last allowed redirect was one more redirect.
inline const core::ErrorValue ErrTooManyRedirects{"stopped after 10 redirects"};
// The reply body is longer than the cap.
inline const core::ErrorValue ErrBodyTooLarge{"reply body too large"};
// Download: the reply's status is not 200 (payload StatusError).
inline const core::ErrorValue ErrUnexpectedStatus{"unexpected status"};
// The server was never reached: its name does not resolve, no connection could be
// made, or the TLS handshake failed (an untrusted certificate among them). The
// error's text is the transfer library's own.
inline const core::ErrorValue ErrNameNotResolved{"host name not resolved"};
// The host is a ".invalid" name, which by its reservation never exists: it is not
// looked up, and nothing is sent.
inline const core::ErrorValue ErrReservedName{"name reserved as invalid"};
inline const core::ErrorValue ErrCannotConnect{"could not connect"};
inline const core::ErrorValue ErrTLSFailed{"TLS handshake failed"};

inline constexpr int kMaxRedirects = 10;

struct Request {
  std::string method = "GET";
  std::string url;
  httpd::Headers headers;  // sent as given; "User-Agent" here replaces Options::userAgent
  std::string body;        // sent when not empty, or always for POST and PUT
};

// The head of the reply that ended the exchange (after every redirect).
struct ResponseHead {
  int status = 0;
  // The code, a blank and the reason phrase as received ("503 Service Unavailable").
  std::string statusText;
  httpd::Headers headers;      // values exactly as received, in arrival order
  std::string url;             // the address that gave this reply
  int64_t contentLength = -1;  // as announced; -1 when not announced
};

struct Response : ResponseHead {
  std::string body;
  bool truncated = false;  // BodyLimit::truncate cut the body short
};

// Payload of ErrUnexpectedStatus.
struct StatusError {
  int status = 0;
  std::string statusText;
};

// One redirect about to be followed.
struct RedirectHop {
  std::string from;    // the address that answered with the redirect
  std::string to;      // the resolved Location
  int status = 0;      // 301, 302, 303, 307 or 308
  std::string method;  // the method of the next request
  int number = 0;      // 1 for the first redirect of the exchange
};

// Refuses a hop by failing; the exchange then fails with that error wrapped.
using RedirectCheck = std::function<core::Status(const RedirectHop&)>;

struct Options {
  // Bounds the whole exchange: connecting, every redirect, the head and the whole
  // body. Zero: none (the caller's Context still bounds it).
  std::chrono::milliseconds timeout{0};
  // Asked before each hop, after the scheme and the hop limit were checked.
  RedirectCheck checkRedirect;
  // PEM file of the certificate authorities to trust instead of the system's.
  std::string caFile;
  // Sent when the request carries no "User-Agent" of its own.
  std::string userAgent = "Corvane-Kelm/" + std::string(version::Current());
};

struct BodyLimit {
  int64_t maxBytes = 0;
  // Keep the first maxBytes and stop reading instead of failing with ErrBodyTooLarge.
  bool truncate = false;
};

// Receives the final reply: its head once, then the body piece by piece. An error
// returned by either ends the exchange and is returned unchanged.
struct BodySink {
  std::function<core::Status(const ResponseHead&)> onHead;
  std::function<core::Status(std::string_view)> onData;
};

struct DownloadOptions {
  // More body bytes than this fail with ErrBodyTooLarge; 0 or less: no cap.
  int64_t maxBytes = 0;
  // Called once with 0 when the reply's head is in and after every piece written;
  // `total` is the announced length, 0 when not announced.
  std::function<void(int64_t received, int64_t total)> progress;
  // Sees every body piece as it is written (a digest computed on the way).
  std::function<void(std::string_view)> observe;
  // Called once the body is complete, before the rename: an error discards the
  // file and is returned (a digest the bytes must match).
  std::function<core::Status(const std::string& partPath)> check;
  // Asked with the reply's head before the file is made (a declared length the
  // volume cannot take), and before each piece is written (the volume's free room);
  // an error ends the exchange, the partial file removed.
  std::function<core::Status(const ResponseHead&)> admitHead;
  std::function<core::Status(size_t bytes)> admitBytes;
};

// Whether the address's host is a ".invalid" name (a placeholder that never
// resolves, such as a build's unset default); false when it does not parse.
bool InvalidHost(std::string_view url);

// Scheme and authority of an address ("https://hooks.example:8443"), lower-cased
// scheme; empty when it does not parse. For log lines and error texts.
std::string Origin(std::string_view url);

// An exchange with `url` that failed with `e` before any reply, in plain words with
// what to check ("the name catalog.example does not resolve - check this server's DNS
// settings and its internet access"): the reach failures above and the time-out;
// empty for every other error.
std::string ReachFailureText(const core::Error& e, std::string_view url);

// Safe for concurrent use: every exchange has its own connection. Callbacks run on
// the calling thread.
class Client {
 public:
  explicit Client(Options opts = {});

  const Options& options() const { return opts_; }

  // One exchange, reply body read into memory. Any status is a reply, not an error.
  core::Result<Response> send(const core::Context& ctx, const Request& req, BodyLimit limit) const;

  // One exchange, the final reply given to `sink`. A body cut off after the head
  // fails, but `sink` has seen everything that arrived.
  core::Result<ResponseHead> stream(const core::Context& ctx, const Request& req, const BodySink& sink) const;

  // Streams the body of a 200 reply into a uniquely named "<name>.part-*" file (mode
  // 0600) beside `path` and renames it over `path` when the body is complete. Any
  // other status fails with ErrUnexpectedStatus. On every failure (cancellation,
  // time-out, cap, a cut-off body, a write error) the partial file is removed and
  // `path` is left as it was.
  core::Result<ResponseHead> download(const core::Context& ctx, const Request& req, const std::string& path,
                                      const DownloadOptions& opts = {}) const;

 private:
  Options opts_;
};

}  // namespace corvane::httpclient
