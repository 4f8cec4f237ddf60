// Static content by the rules of HTTP: preconditions, ranges, 206/304/412/416.
#include <algorithm>
#include <charconv>

#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/detail.h"

namespace corvane::httpd {
namespace {

// Answers a request for one piece of static content: ServeContent settles status, headers and byte
// ranges, then streams the bytes. Each precondition check returns a Cond, where None means its
// rule does not apply and False ends the request early or, for If-Range, drops the range. Entity
// tags are compared with the ETag already on the response, so a caller has to set it beforehand,
// while dates are compared with the modification time passed in. Ranges become offsets and
// lengths, and the headers with the total length are settled before the first body byte goes out.
enum class Cond { None, True, False };

// Unix second 0 counts as unset too, so such content gets no Last-Modified, and If-Modified-Since
// and If-Unmodified-Since do not apply to it.
bool isZeroTime(const core::Time& t) { return t.isZero() || t.unixSeconds() == 0; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits one entity tag off the front of `s`; empty tag on a malformed value.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  // The tag comes back with its quotes and any W/ prefix, which the match functions rely on. For
  // `W/"a", "b"` the result is `W/"a"` and the rest `, "b"`.
  s = trimOWS(s);
  size_t start = 0;
  if (s.size() >= 2 && s[0] == 'W' && s[1] == '/') start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A comma is allowed inside the quotes, which is why lists are scanned tag by tag and not
    // split at commas. A space or control character makes the tag malformed.
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Two identical weak tags do not match here, because `a` has to begin with the quote itself.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// The W/ prefix is ignored on both sides, so `W/"v1"` matches `"v1"`.
bool weakMatch(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) { return (s.size() >= 2 && s[0] == 'W' && s[1] == '/') ? s.substr(2) : s; };
  return strip(a) == strip(b);
}

// Walks a list of entity tags; `match` decides per tag.
template <class F>
Cond scanList(std::string_view list, F match) {
  for (;;) {
    list = trimOWS(list);
    // None stands for the end of the list without a match as well as for a malformed tag;
    // checkIfMatch turns both into False.
    if (list.empty()) return Cond::None;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    // The star matches without a look at the ETag, even if the response has none.
    if (list[0] == '*') return Cond::True;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return Cond::None;
    if (match(tag)) return Cond::True;
    list = rest;
  }
}

Cond checkIfMatch(ResponseWriter& w, Request& r) {
  std::string im = r.Header().Get("If-Match");
  if (im.empty()) return Cond::None;
  std::string etag = w.Header().Get("ETag");
  Cond c = scanList(im, [&](std::string_view tag) { return strongMatch(tag, etag); });
  // The header is present at this point, so None from the scan has to become False; otherwise
  // ServeContent would go on to If-Unmodified-Since.
  return c == Cond::True ? Cond::True : Cond::False;
}

Cond checkIfUnmodifiedSince(Request& r, const core::Time& mod) {
  std::string ius = r.Header().Get("If-Unmodified-Since");
  if (ius.empty() || isZeroTime(mod)) return Cond::None;
  auto t = core::Time::ParseHTTP(ius);
  if (!t) return Cond::None;
  // HTTP dates carry whole seconds. Without the truncation, content modified at 00:00:00.5 would
  // count as newer than the Last-Modified of 00:00:00 sent for it.
  return mod.truncateToSecond() <= *t ? Cond::True : Cond::False;
}

// True means that no listed tag matched, and a malformed tag ends the scan with True as well, so
// the content is sent. A header that is present does not give None, which keeps If-Modified-Since
// from being consulted.
Cond checkIfNoneMatch(ResponseWriter& w, Request& r) {
  std::string inm = r.Header().Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string etag = w.Header().Get("ETag");
  std::string_view list = inm;
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) return Cond::True;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return Cond::False;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return Cond::True;
    if (weakMatch(tag, etag)) return Cond::False;
    list = rest;
  }
}

bool isGetOrHead(const Request& r) { return r.Method() == "GET" || r.Method() == "HEAD"; }

Cond checkIfModifiedSince(Request& r, const core::Time& mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ims = r.Header().Get("If-Modified-Since");
  if (ims.empty() || isZeroTime(mod)) return Cond::None;
  auto t = core::Time::ParseHTTP(ims);
  if (!t) return Cond::None;
  // False means the client's copy is still current and leads to a 304. A date later than the
  // modification time counts as current too.
  return mod.truncateToSecond() <= *t ? Cond::False : Cond::True;
}

Cond checkIfRange(ResponseWriter& w, Request& r, const core::Time& mod) {
  if (!isGetOrHead(r)) return Cond::None;
  std::string ir = r.Header().Get("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  // A weak tag is parsed but fails the strong match, so the client gets the whole content and
  // cannot join bytes of two differing versions.
  if (!tag.empty()) return strongMatch(tag, w.Header().Get("ETag")) ? Cond::True : Cond::False;
  if (isZeroTime(mod)) return Cond::False;
  auto t = core::Time::ParseHTTP(ir);
  if (!t) return Cond::False;
  // The date has to be the same second, not merely a later one, since it serves as an identifier
  // of the version here.
  return t->unixSeconds() == mod.unixSeconds() ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The ETag alone identifies the version, so the date is sent only when there is no tag.
  if (h.Has("ETag")) h.Del("Last-Modified");
  w.WriteHeader(304);
}

struct Range {
  int64_t start = 0;
  int64_t length = 0;
  // The end in the header is inclusive: start 0 and length 100 of 100000 bytes give "bytes
  // 0-99/100000". The length has to be at least 1.
  std::string contentRange(int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

enum class RangeErr { Ok, Invalid, NoOverlap };

// The whole text has to be a number; trailing characters and values beyond int64_t fail.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

// The caller has to make sure that `s` begins with "bytes=", as the prefix is cut off unchecked.
// Ranges keep the order of the request and are neither sorted nor merged. After Invalid, `out` may
// still hold the ranges read before the bad one.
RangeErr parseRange(std::string_view s, int64_t size, std::vector<Range>& out) {
  constexpr std::string_view prefix = "bytes=";
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    // Empty list members are skipped, so "bytes=" alone gives Ok with no ranges, and the whole
    // content is sent.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeErr::Invalid;
      std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
      Range r;
      if (first.empty()) {
        // Suffix range: the final N bytes.
        int64_t n;
        if (last.empty() || !parseInt(last, n)) return RangeErr::Invalid;
        // A suffix longer than the content selects all of it: -200000 of 100000 bytes gives start
        // 0 and length 100000.
        if (n > size) n = size;
        r.start = size - n;
        r.length = n;
      } else {
        int64_t i;
        if (!parseInt(first, i)) return RangeErr::Invalid;
        // A start past the end drops only this range; the others in the list still count.
        if (i >= size) {
          noOverlap = true;
          goto next;
        }
        r.start = i;
        if (last.empty()) {
          r.length = size - i;
        } else {
          int64_t j;
          if (!parseInt(last, j) || i > j) return RangeErr::Invalid;
          // Clamping comes before the length is computed, which also keeps `j - i + 1` from
          // overflowing. For 50-49999999 of 100000 bytes, j becomes 99999 and the length 99950.
          if (j >= size) j = size - 1;
          r.length = j - i + 1;
        }
      }
      if (r.length == 0) {
        // "-0", or any suffix of an empty representation, selects nothing.
        noOverlap = true;
      } else {
        out.push_back(r);
      }
    }
  next:
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeErr::NoOverlap;
  return RangeErr::Ok;
}

// Reads a Content from one offset on, for ReadFrom.
class SectionReader : public Reader {
 public:
  SectionReader(Content& c, int64_t off, int64_t len) : c_(c), off_(off), left_(len) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return size_t{0};
    // The buffer is cut to what is left, so a read cannot run past the section into bytes that
    // belong to no requested range.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = c_.ReadAt(buf, off_);
    if (!n) return n;
    // The length has been announced already, so an early end is an error and not a normal end of
    // input.
    if (*n == 0) return core::Fail(core::Error("read: content is shorter than its size"));
    off_ += static_cast<int64_t>(*n);
    left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  Content& c_;
  int64_t off_, left_;
};

core::Status sendPiece(ResponseWriter& w, Content& c, int64_t start, int64_t len, const Progress& progress) {
  if (len <= 0) return core::Ok();
  core::Result<int64_t> n = 0;
  // Content with a descriptor is read through a FileRangeReader; other content goes through
  // ReadAt.
  if (c.Fd() >= 0) {
    FileRangeReader fr(c.Fd(), start, len);
    n = w.ReadFrom(fr, progress);
  } else {
    SectionReader sr(c, start, len);
    n = w.ReadFrom(sr, progress);
  }
  if (!n) return core::Fail(n.error());
  return core::Ok();
}

// Part heads and the closing boundary are reported as progress too, so for a multipart reply the
// total includes the framing.
core::Status writeCounted(ResponseWriter& w, std::string_view s, const Progress& progress) {
  auto n = w.Write(s);
  if (!n) return core::Fail(n.error());
  if (progress) progress(static_cast<int64_t>(*n));
  return core::Ok();
}

}  // namespace

namespace detail {
// An error reply of the file serving: validators an earlier layer set do not
// describe it.
void ServeError(ResponseWriter& w, std::string_view message, int code) {
  Headers& h = w.Header();
  h.Del("Cache-Control");
  h.Del("ETag");
  h.Del("Last-Modified");
  h.Del("Content-Encoding");
  PlainError(w, message, code);
}
}  // namespace detail

std::string TypeByExtension(std::string_view name) {
  // Only the last path element counts, so a dot in a directory name is not taken for an extension.
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = core::AsciiLower(name.substr(dot));
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return std::string(t);
  }
  return {};
}

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, core::Time modTime, Content& content,
                  const ServeContentOptions& opts) {
  Headers& h = w.Header();
  if (!isZeroTime(modTime)) h.Set("Last-Modified", modTime.formatHTTP());

  // Preconditions, in the order RFC 9110 section 13.2.2 gives.
  Cond c = checkIfMatch(w, r);
  // If-Unmodified-Since is consulted only when If-Match is absent.
  if (c == Cond::None) c = checkIfUnmodifiedSince(r, modTime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return;
  }
  switch (checkIfNoneMatch(w, r)) {
    case Cond::False:
      // A match tells a reader that its copy is current, but for other methods it means the
      // condition failed.
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return;
    case Cond::None:
      if (checkIfModifiedSince(r, modTime) == Cond::False) {
        writeNotModified(w);
        return;
      }
      break;
    case Cond::True:
      break;
  }
  std::string rangeHeader = isGetOrHead(r) ? r.Header().Get("Range") : std::string();
  // A range unit other than bytes is ignored (RFC 9110, 14.2).
  if (rangeHeader.rfind("bytes=", 0) != 0) rangeHeader.clear();
  // A failed If-Range is no error: the range is dropped and the whole content goes out with 200.
  if (!rangeHeader.empty() && checkIfRange(w, r, modTime) == Cond::False) rangeHeader.clear();

  std::string ctype = h.Get("Content-Type");
  // A type set by the caller stands. `ctype` is kept because each part of a multipart reply
  // repeats it after the header itself has been replaced.
  if (!h.Has("Content-Type")) {
    ctype = TypeByExtension(name);
    if (ctype.empty()) ctype = "application/octet-stream";
    h.Set("Content-Type", ctype);
  }

  const int64_t size = content.Size();
  int code = 200;
  int64_t sendStart = 0, sendSize = size;
  std::vector<Range> ranges;
  if (!rangeHeader.empty()) {
    RangeErr err = parseRange(rangeHeader, size, ranges);
    if (err != RangeErr::Ok) {
      h.Set("Content-Range", fmt::format("bytes */{}", size));
      detail::ServeError(w, err == RangeErr::NoOverlap ? "invalid range: failed to overlap" : "invalid range", 416);
      return;
    }
    // For "bytes=0-,0-" of 100000 bytes the sum is 200000, so the ranges are cleared and the
    // status stays 200.
    int64_t sum = 0;
    for (const Range& ra : ranges) sum += ra.length;
    // More bytes than the whole: a broken or hostile client; send the whole instead.
    if (sum > size) ranges.clear();
  }

  std::vector<std::string> partHeads;
  std::string boundary, tail;
  if (ranges.size() == 1) {
    code = 206;
    sendStart = ranges[0].start;
    sendSize = ranges[0].length;
    h.Set("Content-Range", ranges[0].contentRange(size));
  } else if (ranges.size() > 1) {
    code = 206;
    boundary = core::RandomHex(60);
    sendSize = 0;
    // All part heads are built before anything is sent, because Content-Length has to cover them.
    // Every head but the first starts with the line break that ends the data of the part before
    // it.
    for (size_t i = 0; i < ranges.size(); ++i) {
      std::string head = i == 0 ? "" : "\r\n";
      head += "--" + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      sendSize += static_cast<int64_t>(head.size()) + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    tail = "\r\n--" + boundary + "--\r\n";
    sendSize += static_cast<int64_t>(tail.size());
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) h.Set("Content-Length", std::to_string(sendSize));
  w.WriteHeader(code);
  // HEAD gets the same status and headers as GET, including the length of the body left out.
  if (r.Method() == "HEAD") return;

  // No part heads means a single range or the whole content. The status line is already out, so a
  // failed send can no longer change the reply.
  if (partHeads.empty()) {
    (void)sendPiece(w, content, sendStart, sendSize, opts.onWritten);
    return;
  }
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!writeCounted(w, partHeads[i], opts.onWritten)) return;
    if (!sendPiece(w, content, ranges[i].start, ranges[i].length, opts.onWritten)) return;
  }
  (void)writeCounted(w, tail, opts.onWritten);
}

}  // namespace corvane::httpd
