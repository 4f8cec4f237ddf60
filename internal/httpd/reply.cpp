// The reply writer: a small reply goes out whole with its Content-Length, a larger
// one as it is written (chunked when its length is not declared).
#include "internal/httpd/reply.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "internal/core/timefmt.h"

namespace corvane::httpd::detail {

namespace {

// Holds a reply back until its framing must be settled, then sends it through one output buffer.
// WriteHeader freezes the status and headers. Write gathers the body in pending_ until it outgrows
// this limit, when start commits the head and sendBody passes data to out_ or straight to the
// stream. finish must come last: it commits a reply still held, with its length now known, ends
// the chunks and tells whether the connection may stay open. The first stream error stays in err_,
// and later writes fail with it.
constexpr size_t kReplyBuffer = 4096;     // a reply this small goes out with its Content-Length
constexpr size_t kOutBuffer = 64 * 1024;  // bytes collected before a send
// File to TLS: four full records a write. Each download holds one while it
// lasts, so thousands of them stay within memory.
constexpr size_t kCopyBuffer = 64 * 1024;

bool bodyAllowedForStatus(int s) { return !((s >= 100 && s < 200) || s == 204 || s == 304); }

// Header text without line breaks, so a value cannot start a new field.
void appendHeaderLine(std::string& out, std::string_view k, std::string_view v) {
  // A name holding a line break, colon or space drops the whole field, while line breaks in a
  // value become spaces.
  for (char c : k) {
    if (c == '\r' || c == '\n' || c == ':' || c == ' ') return;
  }
  out += k;
  out += ": ";
  for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
  out += "\r\n";
}

}  // namespace

// The first call wins, and a status outside 100 to 999 becomes 500.
void ConnWriter::WriteHeader(int status) {
  if (wroteHeader_) return;
  if (status < 100 || status > 999) status = 500;
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;  // later changes to Header() do not count
  std::string cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    char* end = nullptr;
    long long v = std::strtoll(cl.c_str(), &end, 10);
    // The whole text must be a number: "12x" or "-5" loses the header, and the body is then framed
    // as one of undeclared length.
    if (end && *end == '\0' && v >= 0) {
      declared_ = v;
    } else {
      sent_.Del("Content-Length");
    }
  }
}

core::Result<size_t> ConnWriter::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (err_) return core::Fail(*err_);
  if (!bodyAllowedForStatus(status_)) {
    return core::Fail(core::Error("http: request method or response status code does not allow body"));
  }
  // A piece that would go over is refused whole: with 10 declared and 8 written, 3 more bytes send
  // nothing and count for nothing.
  if (declared_ >= 0 && written_ + static_cast<int64_t>(data.size()) > declared_) {
    return core::Fail(core::Error(ErrContentLength));
  }
  written_ += static_cast<int64_t>(data.size());
  // A HEAD reply counts its bytes without sending them, so that commit can still state the length.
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

core::Result<int64_t> ConnWriter::ReadFrom(Reader& src, const Progress& progress) {
  auto* fr = dynamic_cast<FileRangeReader*>(&src);
  // Sending straight from the file needs a plain socket, as TLS must encrypt the bytes first.
  if (fr == nullptr || s_.ssl() != nullptr || head_) return copyFrom(src, progress);
  if (!wroteHeader_) WriteHeader(200);
  if (err_) return core::Fail(*err_);
  if (!bodyAllowedForStatus(status_)) return copyFrom(src, progress);
  int64_t len = fr->Remaining();
  // Too long a file takes the copying path, where Write reports the length error.
  if (declared_ >= 0 && written_ + len > declared_) return copyFrom(src, progress);
  if (!committed_) {
    if (auto st = start(); !st) return core::Fail(st.error());
  }
  if (chunked_) {
    // A chunk of size zero would end the body.
    if (len == 0) return int64_t{0};
    out_ += fmt::format("{:x}\r\n", len);
  }
  // sendFile bypasses out_, so the head and the chunk size must leave first.
  if (auto st = flushOut(); !st) return core::Fail(st.error());
  auto n = s_.sendFile(fr->Fd(), fr->Offset(), len, progress);
  if (!n) return core::Fail(fail(n.error()));
  fr->Advance(*n);
  written_ += *n;
  if (chunked_) out_ += "\r\n";
  return *n;
}

// Commits before the length is known, so an undeclared body becomes chunked, or ends with the
// connection on HTTP/1.0.
core::Status ConnWriter::Flush() {
  if (err_) return core::Fail(*err_);
  if (!wroteHeader_) WriteHeader(200);
  if (!committed_) {
    if (auto st = start(); !st) return st;
  }
  return flushOut();
}

core::Status ConnWriter::sendContinue() {
  // Once the final head is committed, an interim reply would land in the middle of it.
  if (committed_ || err_) return core::Ok();
  constexpr std::string_view msg = "HTTP/1.1 100 Continue\r\n\r\n";
  auto st = s_.writeAll(msg.data(), msg.size());
  if (!st) return core::Fail(fail(st.error()));
  return st;
}

bool ConnWriter::finish() {
  if (!wroteHeader_) WriteHeader(200);
  // Must run while pending_ still holds the body, whose size becomes the Content-Length.
  if (!committed_) commit(true);
  if (!pending_.empty()) {
    std::string p;
    p.swap(pending_);
    (void)sendBody(p);
  }
  if (chunked_ && !err_) out_ += "0\r\n\r\n";
  (void)flushOut();
  if (err_) return false;
  // The client still waits for the missing bytes, so another reply on this connection would be
  // read as part of this body.
  if (!head_ && declared_ >= 0 && written_ < declared_ && bodyAllowedForStatus(status_)) return false;
  return !closeAfter_;
}

// Possible only until the head is committed. It drops the held reply so that another can be
// written in its place.
bool ConnWriter::reset() {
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

// Reads in large pieces: under TLS each piece becomes full-size records.
core::Result<int64_t> ConnWriter::copyFrom(Reader& src, const Progress& progress) {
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

core::Error ConnWriter::fail(core::Error e) {
  if (!err_) err_ = e;
  return *err_;
}

// The head goes first because commit also decides whether the held bytes need chunk framing.
core::Status ConnWriter::start() {
  commit(false);
  if (pending_.empty()) return core::Ok();
  std::string p;
  p.swap(pending_);
  return sendBody(p);
}

void ConnWriter::commit(bool final) {
  committed_ = true;
  Headers& h = sent_;
  bool bodyOk = bodyAllowedForStatus(status_);
  if (!bodyOk) {
    h.Del("Transfer-Encoding");
    // A 304 may state the length its full reply would have had.
    if (status_ != 304) h.Del("Content-Length");
  } else if (declared_ < 0) {
    h.Del("Transfer-Encoding");
    if (final) {
      // The whole body is known: send its length.
      int64_t len = head_ ? written_ : static_cast<int64_t>(pending_.size());
      // A HEAD handler that wrote nothing has not shown its length, so none is sent rather than a
      // zero.
      if (!head_ || len > 0) {
        h.Set("Content-Length", std::to_string(len));
        declared_ = len;
      }
    } else if (!head_) {
      if (http11_) {
        h.Set("Transfer-Encoding", "chunked");
        chunked_ = true;
      } else {
        // HTTP/1.0 has no chunks, so closing the connection marks the end of the body.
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

core::Status ConnWriter::sendBody(std::string_view data) {
  if (data.empty()) return core::Ok();
  if (chunked_) out_ += fmt::format("{:x}\r\n", data.size());
  // Small pieces are joined into one send. A piece of 32 KiB or more skips the copy, after out_ is
  // flushed to keep the order.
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

core::Status ConnWriter::flushOut() {
  if (err_) return core::Fail(*err_);
  if (out_.empty()) return core::Ok();
  auto st = s_.writeAll(out_.data(), out_.size());
  // Cleared even on failure, as err_ stops further sends.
  out_.clear();
  if (!st) return core::Fail(fail(st.error()));
  return core::Ok();
}

// Writes a complete reply straight to the stream, without a ConnWriter, and ignores whether it
// arrives.
void WriteConnError(Stream& s, int code, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
      code, StatusText(code), text.size(), text);
  (void)s.writeAll(msg.data(), msg.size());
}

}  // namespace corvane::httpd::detail
