#pragma once
// The front's replies: JSON documents with their status, error objects, the
// middleware layers, and the one table that turns a handler's error into its
// HTTP status and text.

#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/httpd/httpd.h"

namespace corvane::server {

struct ErrorReply {
  std::string Error;
};
void ToJSON(core::json::Writer& w, const ErrorReply& e);

// Writes `json` (a compact JSON document) with Content-Type "application/json",
// the status, and one newline.
void writeJSONText(httpd::ResponseWriter& w, int status, const std::string& json);
template <class T>
void writeJSON(httpd::ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, core::json::Marshal(value));
}
void writeErr(httpd::ResponseWriter& w, int status, const std::string& message);

// A long reply body written in pieces of about `size` bytes. Nothing goes out
// before the first piece is full, so a handler that fails early can still
// answer with an error. Once the client is gone, failed() is true and the rest
// is dropped.
class bufferedBody {
 public:
  bufferedBody(httpd::ResponseWriter& w, size_t size);
  std::string& buffer() { return buf_; }
  // Sends the buffer when it has reached its size.
  void written();
  // Sends what is left.
  void finish();
  bool started() const { return started_; }
  bool failed() const { return failed_; }

 private:
  void send();
  httpd::ResponseWriter& w_;
  size_t size_;
  std::string buf_;
  bool started_ = false;
  bool failed_ = false;
};

// The status of a refusal: the request cannot be done as asked (4xx), or the
// server turns it away by design (501, 503). A failure (500, 502, 507, ...)
// comes with the error that caused it, so that the reply can tell a full disk
// from anything else: httpError(status, text, cause). A failure's status here
// does not compile.
class refusalStatus {
 public:
  consteval refusalStatus(int status) : status_(status) {  // NOLINT(google-explicit-constructor)
    if (!((status >= 400 && status < 500) || status == 501 || status == 503)) {
      throw "a failure's status comes with its cause: httpError(status, text, cause)";
    }
  }
  int value() const { return status_; }

 private:
  int status_;
};

// An error whose reply is `status` with `text`.
core::Error httpError(refusalStatus status, std::string text);
// The same wrapping `cause`, kept in the chain: the table answers from the
// chain where it must (a cause that found the disk full answers 507, whatever
// `status`).
core::Error httpError(int status, std::string text, core::Error cause);

// The most of a JSON body that a route taking a small record reads.
inline constexpr size_t kRecordBodyLimit = 1 << 20;
// A JSON body that could not be decoded: 413 when it ran past `limit`
// (core::json::ErrTooLarge), else 400 with `bad`. A body the server turned away
// for reasons of its own (its pace, the memory for bodies) is noted on the
// request and answered as that by Server::bind, whatever this gives.
core::Error bodyError(const core::Error& e, std::string bad, size_t limit = kRecordBodyLimit);
// A body that could not be decoded, whatever its length: 400 with `bad`, or with
// the real fault of a body that is not UTF-8 text (core::json::ErrInvalidUTF8).
core::Error badBody(const core::Error& e, std::string bad);
// A failed result answered with `status` and the error's own text.
template <class T>
core::Result<T> withStatus(int status, core::Result<T> r) {
  if (!r) return core::Fail(httpError(status, r.error().message(), r.error()));
  return r;
}

// What an error a handler returned answers. First, whatever status it was
// given: a chain that holds a write that found the disk full (ENOSPC, EDQUOT)
// is 507, its text beginning "the disk is full: " and naming the folder that
// had no room, not a temporary file; a chain that holds a refusal for want of
// room (errImageStoreFull, platform::ErrVolumeReserve) is 507 with the error's
// own text. Else the status an httpError gave it; else
// the table's row of the first fixed error value in its chain (store::ErrImageNotFound
// is 404 "no such image", ...); else 500 with the error's text.
struct errorReply {
  int status = 500;
  std::string text;
};
errorReply replyFor(const core::Error& e);
// The error object of replyFor.
void writeError(httpd::ResponseWriter& w, const core::Error& e);

// The middleware layers and their helpers.
httpd::Handler securityHeaders(httpd::Handler next);
httpd::Handler consoleCacheHeaders(const std::string& version, httpd::Handler next);
httpd::Handler logRequests(httpd::Handler next);
std::string consoleETag(const std::string& version);
bool safeDuringRestoreMaintenance(const httpd::Request& r);
void writeRestoreRestartRequired(httpd::ResponseWriter& w);

}  // namespace corvane::server
