/*
 * Turns handler results and errors into HTTP replies, and wraps handlers with headers and request
 * logging. An error reaches writeError, which lets replyFor choose status and text: a status
 * attached by httpError comes first, then the table of fixed values, then 500. Large bodies can go
 * through bufferedBody, which gathers output and passes it on in chunks until finish sends the
 * rest. The wrappers set their headers or write their log line before they call the next handler,
 * because headers must be in place before the reply starts.
 */
#include "internal/server/reply.h"

#include "internal/core/json.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/server/access/auth.h"
#include "internal/server/capture/capture_sessions.h"
#include "internal/platform/volume.h"
#include "internal/server/library/space.h"
#include "internal/store/store.h"

namespace corvane::server {

namespace {

// The status an httpError carries.
struct replyStatus {
  int status = 500;
};

// Fixed error values with replies of their own. A null text: the error's own.
struct replyRow {
  const core::ErrorValue* value;
  int status;
  const char* text;
};
// Searched from the top, and the first match wins.
const replyRow kReplies[] = {
    {&store::ErrImageNotFound, 404, "no such image"},
    {&store::ErrCategoryNotFound, 404, "no such category"},
    {&store::ErrCategoryExists, 409, "a category with that name already exists"},
    {&store::ErrDriverPackNotFound, 404, "no such driver pack"},
    {&store::ErrProfileNotFound, 404, "no such profile"},
    {&errAdminPasswordSet, 409, "admin password is already set"},
    {&errCaptureSessionNotFound, 404, "capture session not found"},
    {&errImageStoreFull, 507, nullptr},
    {&platform::ErrVolumeReserve, 507, nullptr},
    {&errDirectCaptureUnavailable, 501, nullptr},
    {&errTooManyCaptures, 429, nullptr},
    {&httpd::ErrBodyTooSlow, 408, "the request body came too slowly: the server stopped waiting for it"},
    {&core::json::ErrMemoryBusy, 503, "the server is busy reading other requests; try again shortly"},
    {&httpd::ErrBodyGaveWay, 503, "the server is busy reading other requests; try again shortly"},
};

// A refusal that passes once other requests are done: the client is told when to
// try again.
constexpr const char* kBusyRetryAfter = "5";

}  // namespace

void ToJSON(core::json::Writer& w, const ErrorReply& e) { w.beginObject().field("error", e.Error).endObject(); }

void writeJSONText(httpd::ResponseWriter& w, int status, const std::string& json) {
  // Headers come before WriteHeader, since later changes would not reach the client. The result of
  // the write is dropped: the status is already out, so no other reply could follow.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(json + "\n");
}

void writeErr(httpd::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, ErrorReply{message});
}

// The size is checked only after text has been added, so the buffer can run past it. The extra
// 4096 bytes take that overrun without a reallocation: with size 65536, a buffer of 65530 that
// gains 100 is sent whole at 65630.
bufferedBody::bufferedBody(httpd::ResponseWriter& w, size_t size) : w_(w), size_(size) { buf_.reserve(size + 4096); }

void bufferedBody::written() {
  if (buf_.size() >= size_) send();
}

// A body that stayed empty still causes one Write, because started_ is false. If earlier chunks
// went out and nothing is left, no further Write is made.
void bufferedBody::finish() {
  if (!buf_.empty() || !started_) send();
}

void bufferedBody::send() {
  started_ = true;
  // After the first failed write, later chunks are discarded. The buffer is still cleared, so a
  // producer that carries on does not make it grow.
  if (!failed_ && !w_.Write(buf_)) failed_ = true;
  buf_.clear();
}

core::Error httpError(int status, std::string text) { return core::Error(std::move(text)).WithPayload(replyStatus{status}); }
core::Error httpError(int status, std::string text, core::Error cause) {
  return core::Error::WithCause(std::move(text), std::move(cause)).WithPayload(replyStatus{status});
}

// The limit is only quoted in the text, so pass the one the body was read with.
core::Error bodyError(const core::Error& e, std::string bad, size_t limit) {
  if (e.is(core::json::ErrTooLarge)) {
    return httpError(413, fmt::format("request body too large: at most {} bytes are read", limit));
  }
  return httpError(400, std::move(bad));
}

namespace {
errorReply tableReply(const core::Error& e) {
  // Checked before the table, so an error from httpError keeps its own status and message even if
  // it also matches a row.
  if (const auto* s = e.as<replyStatus>()) return {s->status, e.message()};
  for (const auto& row : kReplies) {
    if (e.is(*row.value)) return {row.status, row.text ? std::string(row.text) : e.message()};
  }
  return {500, e.message()};
}
}  // namespace

errorReply replyFor(const core::Error& e) {
  errorReply r = tableReply(e);
  // Only a 500 is raised to 507; a more specific status stays. For example, "write failed" on a
  // full disk becomes 507 with "the disk is full: write failed".
  if (r.status == 500 && e.isDiskFull()) {
    const char* what = e.isQuotaFull() ? "the disk quota is used up" : "the disk is full";
    return {507, fmt::format("{}: {}", what, r.text)};
  }
  return r;
}

void writeError(httpd::ResponseWriter& w, const core::Error& e) {
  errorReply r = replyFor(e);
  // The status is tested as well, so a matching error that answers with another status gets no
  // Retry-After.
  if (r.status == 503 && (e.is(core::json::ErrMemoryBusy) || e.is(httpd::ErrBodyGaveWay))) {
    w.Header().Set("Retry-After", kBusyRetryAfter);
  }
  writeErr(w, r.status, r.text);
}

// Keeps printable ASCII except the quote and backslash, which would break the quoted tag, and puts
// one dash for any other character, however many bytes it has. So 1.2 followed by a space and an é
// gives "cvn-1.2--", and an empty version gives "cvn-dev".
std::string consoleETag(const std::string& version) {
  std::string v;
  for (size_t i = 0; i < version.size();) {
    size_t len;
    char32_t cp = core::DecodeRune(version, i, len);
    bool plain = len == 1 && cp >= 0x21 && cp <= 0x7E && cp != '"' && cp != '\\';
    v += plain ? static_cast<char>(cp) : '-';
    i += len;
  }
  if (v.empty()) v = "dev";
  return "\"cvn-" + v + "\"";
}

httpd::Handler securityHeaders(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    auto& h = w.Header();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "no-referrer");
    h.Set("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
    h.Set("Content-Security-Policy",
          "default-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'; img-src 'self' data:; "
          "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'");
    // Paths outside /api/ get their Cache-Control from consoleCacheHeaders, which tests the same
    // prefix the other way round.
    if (core::HasPrefix(r.Path(), "/api/")) h.Set("Cache-Control", "no-store");
    next(w, r);
  };
}

httpd::Handler consoleCacheHeaders(const std::string& version, httpd::Handler next) {
  // The tag is computed once, when the handler is wrapped. With no-cache a browser may keep its
  // copy but must revalidate it before use.
  return [etag = consoleETag(version), next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!core::HasPrefix(r.Path(), "/api/")) {
      w.Header().Set("Cache-Control", "no-cache");
      w.Header().Set("ETag", etag);
    }
    next(w, r);
  };
}

httpd::Handler logRequests(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    // The decoded path may hold control characters: escaped, it cannot forge a line.
    core::log::Printf("{} {} {}", r.RemoteAddr(), core::EscapeForLog(r.Method()), core::EscapeForLog(r.Path()));
    next(w, r);
  };
}

// Needs both a reading method and an exact path: GET /api/v1/backup passes, while POST to it or
// GET /api/v1/backup/ does not.
bool safeDuringRestoreMaintenance(const httpd::Request& r) {
  const std::string& m = r.Method();
  if (m != "GET" && m != "HEAD" && m != "OPTIONS") return false;
  const std::string& p = r.Path();
  return p == "/api/v1/auth" || p == "/api/v1/ping" || p == "/api/v1/backup" || p == "/api/v1/backup/status";
}

void writeRestoreRestartRequired(httpd::ResponseWriter& w) {
  w.Header().Set("Retry-After", "5");
  writeErr(w, 503, "restore completed; restart Corvane before making any further requests or changes");
}

}  // namespace corvane::server
