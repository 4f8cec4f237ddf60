#pragma once
// Helpers shared by the files of httpd; not part of its interface.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/httpd/httpd.h"

namespace corvane::httpd {

// Lets the server fill a Request.
struct RequestAccess {
  static std::string& method(Request& r) { return r.method_; }
  static std::string& path(Request& r) { return r.path_; }
  static std::string& rawPath(Request& r) { return r.rawPath_; }
  static std::string& rawQuery(Request& r) { return r.rawQuery_; }
  static std::string& host(Request& r) { return r.host_; }
  static std::string& proto(Request& r) { return r.proto_; }
  static std::string& remoteAddr(Request& r) { return r.remoteAddr_; }
  static bool& tls(Request& r) { return r.tls_; }
  static int64_t& contentLength(Request& r) { return r.contentLength_; }
  static core::Context& context(Request& r) { return r.ctx_; }
  static std::shared_ptr<Reader>& body(Request& r) { return r.body_; }
  static std::function<bool(Request::Credentials, const Request::CredentialsMark&)>& onAuthenticated(Request& r) {
    return r.auth_->notify;
  }
  // The same for every copy of a request: tells its connection's request apart.
  static const void* identity(const Request& r) { return r.auth_.get(); }
  static std::function<void(std::chrono::steady_clock::time_point)>& onBodyDeadline(Request& r) {
    return *r.bodyUntil_;
  }
  static std::vector<std::pair<std::string, std::string>>& query(Request& r) { return r.query_; }
  static std::function<bool()>& bodyWaiting(Request& r) { return r.bodyWait_->waiting; }
  static std::function<void()>& bodyGiveWay(Request& r) { return r.bodyWait_->giveWay; }
};

namespace detail {

// Percent-decoding; nullopt on a malformed escape. With `plusAsSpace` "+" is " ".
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);
// Splits "a=1&b=2" into decoded pairs; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);
// Lexical clean of a slash path: "//", "." and ".." removed; keeps a trailing "/".
std::string CleanPath(std::string_view p);
// Sets the request's target fields from "path?query"; false when malformed.
bool SetTarget(Request& r, std::string_view target);
// Why a request head is refused before any handler sees it.
struct HeadRefusal {
  int status;
  std::string text;  // the status line's text, "400 Bad Request"
};
// Fills the method, protocol, header fields, host and target of a request from its
// parsed head (an absolute-form target names the host); a refusal for a version
// other than 1.0 or 1.1, an HTTP/1.1 request without Host, a body framing that
// another server could read otherwise, or a malformed target.
std::optional<HeadRefusal> FillRequestHead(Request& req, std::string_view method, unsigned version,
                                           std::string_view target, Headers fields);
// Writes the full reply of a plain-text error with the usual headers.
void PlainError(ResponseWriter& w, std::string_view message, int code);
// PlainError for file serving: drops the validators and cache rules set earlier.
void ServeError(ResponseWriter& w, std::string_view message, int code);
// Tests only: the next this many connection threads fail to start, as they do
// when the process is out of threads.
extern std::atomic<int> failThreadStartsForTest;

}  // namespace detail
}  // namespace corvane::httpd
