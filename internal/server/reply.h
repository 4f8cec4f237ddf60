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

// An error whose reply is `status` with `text`, whatever it wraps.
core::Error httpError(int status, std::string text);
// The same wrapping `cause`, kept in the chain for callers that ask what it was:
// a 500 whose cause found the disk full answers 507.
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

// What an error a handler returned answers: the status an httpError gave it; else
// the table's row of the first fixed error value in its chain (store::ErrImageNotFound
// is 404 "no such image", errImageStoreFull 507 with the error's own text, ...); else
// 500 with the error's text. A 500 whose chain holds a write that found the disk
// full (ENOSPC, EDQUOT) is 507, its text beginning "the disk is full: ".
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
