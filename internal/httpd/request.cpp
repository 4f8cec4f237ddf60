// Headers, requests, readers and the small reply helpers.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/httpd/detail.h"
#include "internal/platform/file.h"

namespace corvane::httpd {

// The last colon parts host and port, so "[::1]:80" gives "::1" and "80", while a bare "::1" is
// refused because its host part still holds a colon. The port is not checked: "kelm:" gives an
// empty one, and a name is taken as readily as a number.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  size_t j = 0, k = 0;
  // The colon found above proves the text is not empty, so front() has a character to read.
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;  // missing ']'
    if (end + 1 != colon) return std::nullopt;  // missing port, or too many colons after the brackets
    host = hostport.substr(1, end - 1);
    // j and k are where the search for stray brackets begins. In "[::1]:80" the pair at 0 and 4 is
    // legal, so '[' is looked for from 1 and ']' from 5.
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  if (hostport.find('[', j) != std::string_view::npos) return std::nullopt;
  if (hostport.find(']', k) != std::string_view::npos) return std::nullopt;
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

// Text that does not split comes back whole: "kelm" stays "kelm", and "[::1]" without a port keeps
// its brackets.
std::string HostOf(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  return hp ? std::move(hp->first) : std::string(addr);
}

// The views point at string literals and stay valid for the life of the process. A code not in the
// table gives an empty view.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    default: return {};
  }
}

// ---- Headers

std::string Headers::Get(std::string_view name) const {
  // The first field of that name wins. A missing field and one with an empty value both give "",
  // so a caller that must tell them apart uses Has().
  for (const auto& [k, v] : fields_) {
    if (core::AsciiEqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (core::AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return core::AsciiEqualFold(f.first, name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The first match is overwritten where it stands and keeps its spelling; later ones go. With "a:
  // 1, B: 2, A: 3", setting A to 9 leaves "a: 9, B: 2".
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const auto& f) { return core::AsciiEqualFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const auto& f) { return core::AsciiEqualFold(f.first, name); }),
                fields_.end());
}

// Repeated names are kept as separate fields, not merged. framingFault() depends on this to see a
// second Host.
void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(std::string(name), std::string(value)); }

void Headers::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const auto& f) { return core::AsciiEqualFold(f.first, name); }),
                fields_.end());
}

// ---- Readers

core::Result<size_t> FileRangeReader::Read(std::span<char> buf) {
  // Zero is how a reader reports its end, so callers must pass a buffer with room or they take an
  // empty read for the end of the range.
  if (remaining_ <= 0 || buf.empty()) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  ASSIGN_OR_RETURN(size_t n, platform::ReadAt(fd_, buf.data(), want, offset_));
  // The range still owes bytes here. Returning the zero would pass for a normal end and leave the
  // caller with a short body, so it becomes an error.
  if (n == 0) return core::Fail(core::Error("read: file is shorter than expected"));
  Advance(static_cast<int64_t>(n));
  return n;
}

// Reading narrows the view and leaves the text alone, so the text must outlive the reader. Once
// the view is empty, n is 0 and that marks the end.
core::Result<size_t> StringReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

core::Result<size_t> FileContent::ReadAt(std::span<char> buf, int64_t offset) {
  if (offset >= size_) return size_t{0};
  // The size the content was given is the bound, not the file's present one: with a size of 100, a
  // read of 50 at offset 80 asks for 20 bytes.
  size_t want = static_cast<size_t>(std::min<int64_t>(size_ - offset, static_cast<int64_t>(buf.size())));
  return platform::ReadAt(fd_, buf.data(), want, offset);
}

core::Result<size_t> MemoryContent::ReadAt(std::span<char> buf, int64_t offset) {
  // The offset is checked before the subtraction below, which is unsigned and would wrap to a huge
  // count for an offset past the end.
  if (offset < 0 || offset >= Size()) return size_t{0};
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

// Copies through one 64 KiB buffer until the source reports zero. Progress gets the bytes of each
// write, not the running total. On an error the total is lost, though earlier chunks have already
// been written.
core::Result<int64_t> ResponseWriter::ReadFrom(Reader& src, const Progress& progress) {
  std::string buf(64 * 1024, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = src.Read(buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return total;
    auto w = Write(std::string_view(buf.data(), *n));
    if (!w) return core::Fail(w.error());
    total += static_cast<int64_t>(*w);
    if (progress) progress(static_cast<int64_t>(*w));
  }
}

// ---- Request

namespace {

// Counts body bytes and refuses those past the limit.
class LimitedReader : public Reader {
 public:
  LimitedReader(std::shared_ptr<Reader> in, int64_t limit) : in_(std::move(in)), left_(limit) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // An empty buffer must be answered before the probe below, which would otherwise take a byte
    // out of the body for a read that asked for none.
    if (buf.empty()) return size_t{0};
    if (left_ <= 0) {
      // One more byte tells a body of exactly the limit from a longer one.
      char c;
      auto n = in_->Read(std::span<char>(&c, 1));
      if (!n) return n;
      if (*n == 0) return size_t{0};
      // With a limit of 5 and the body "hello!", the first read gives "hello" and the next one
      // finds the "!" and fails here. The probed byte is not handed on.
      return core::Fail(core::Error(ErrBodyTooLarge));
    }
    // Shortening the buffer keeps a single read from passing the limit, so left_ does not go below
    // zero.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = in_->Read(buf);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  std::shared_ptr<Reader> in_;
  int64_t left_;
};

// Notes a body the server cut (for its pace, or to make room for others), for the
// reply, whatever error its reader returns.
template <class Note>
class CutWatch : public Reader {
 public:
  CutWatch(std::shared_ptr<Reader> in, std::shared_ptr<Note> note) : in_(std::move(in)), note_(std::move(note)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    auto n = in_->Read(buf);
    // The first reason stays, and the error itself goes on unchanged. The note is shared between
    // copies of the request, so the reply side learns of the cut even if the handler swallows the
    // error.
    if (!n && !note_->why && (n.error().is(ErrBodyTooSlow) || n.error().is(ErrBodyGaveWay))) note_->why = n.error();
    return n;
  }

 private:
  std::shared_ptr<Reader> in_;
  std::shared_ptr<Note> note_;
};

// Refuses reads once the body's time is up, for any body; the connection's own
// reader also stops a read that waits past it.
template <class Note>
class TimedReader : public Reader {
 public:
  TimedReader(std::shared_ptr<Reader> in, std::chrono::steady_clock::time_point until, std::shared_ptr<Note> note)
      : in_(std::move(in)), until_(until), note_(std::move(note)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // The clock is read before the inner reader, so once the time is up even bytes that have
    // already arrived are refused.
    if (std::chrono::steady_clock::now() >= until_) {
      core::Error e = core::Wrapf(core::Error(ErrBodyTooSlow), "read body: {}", ErrBodyTooSlow.text());
      // This reader wraps the CutWatch from outside, so the watch does not see an error made here;
      // it has to be noted on the spot.
      if (!note_->why) note_->why = e;
      return core::Fail(e);
    }
    return in_->Read(buf);
  }

 private:
  std::shared_ptr<Reader> in_;
  std::chrono::steady_clock::time_point until_;
  std::shared_ptr<Note> note_;
};

// Stands in where a request has no body, so that Body() can return a reference in every case.
class EmptyReader : public Reader {
 public:
  core::Result<size_t> Read(std::span<char>) override { return size_t{0}; }
};

class OwnedStringReader : public Reader {
 public:
  explicit OwnedStringReader(std::string s) : s_(std::move(s)), r_(s_) {}
  core::Result<size_t> Read(std::span<char> buf) override { return r_.Read(buf); }

 private:
  // Must stay declared before r_: members are built in this order, and r_ views the text held
  // here.
  std::string s_;
  StringReader r_;
};

// Gives 0 to 15 for a hex digit in either case, as 'f' and 'F' both give 15, and -1 for other
// characters.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Keys are compared after decoding and with their case. The first value wins: "a=1&a=2" gives "1"
// for a. HasQuery() tells an empty value from a missing key.
std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : query_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query_.begin(), query_.end(), [&](const auto& q) { return q.first == key; });
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues_) {
    if (k == name) return v;
  }
  return {};
}

// A name is held once: setting it again replaces the value, so PathValue() finds the latest.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : pathValues_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  pathValues_.emplace_back(std::string(name), std::move(value));
}

// The copy shares the body reader and the note of a cut body with the original. Bytes read through
// one are gone for the other, but a limit set later on one wraps that one alone.
Request Request::WithContext(core::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

Reader& Request::Body() {
  if (!body_) body_ = std::make_shared<EmptyReader>();
  if (!bodyWatched_) {
    // The watch goes directly around the connection's reader, under any limits, so it sees the
    // first error before other layers can change it. bodyWatched_ keeps later calls from wrapping
    // again.
    body_ = std::make_shared<CutWatch<TurnedAway>>(body_, turnedAway_);
    bodyWatched_ = true;
  }
  return *body_;
}

// The first reason stands and later ones are dropped. The call is const because the note lives
// behind a shared pointer, which also shows it to every copy of the request.
void Request::TurnBodyAway(core::Error why) const {
  if (!turnedAway_->why) turnedAway_->why = std::move(why);
}

// The hook may be unset, and then the body counts as not waiting.
bool Request::BodyWaitsOnClient() const { return bodyWait_->waiting && bodyWait_->waiting(); }

void Request::BodyGiveWay() const {
  if (bodyWait_->giveWay) bodyWait_->giveWay();
}

void Request::LimitBody(int64_t n) {
  // Called for its effect: it puts the watch in place beneath the limit. A negative limit counts
  // as 0, which refuses any body with at least one byte. Repeated calls stack, and the smallest
  // limit decides.
  Body();
  body_ = std::make_shared<LimitedReader>(body_, n < 0 ? 0 : n);
}

void Request::LimitBodyTime(std::chrono::steady_clock::duration total) {
  // The time runs from this call, not from the first read of the body.
  const auto until = std::chrono::steady_clock::now() + total;
  Body();
  body_ = std::make_shared<TimedReader<TurnedAway>>(body_, until, turnedAway_);
  // The reader above checks the clock between reads; the hook, where there is one, hands the same
  // deadline to whoever reads for the connection, for a read that is already waiting.
  if (*bodyUntil_) (*bodyUntil_)(until);
}

core::Result<std::string> Request::ReadBody(int64_t limit) {
  // Without a body there is nothing to watch or limit, and the 64 KiB buffer is not allocated.
  if (!body_) return std::string();
  Body();
  std::string out;
  // The declared length sizes the text at once, but never past the limit.
  if (int64_t declared = ContentLength(); declared > 0 && limit >= 0) {
    out.reserve(static_cast<size_t>(std::min(declared, limit)));
  }
  std::string buf(64 * 1024, '\0');
  for (;;) {
    auto n = body_->Read(buf);
    if (!n) return core::Fail(n.error());
    if (*n == 0) return out;
    // Checked before appending, so an oversized body fails rather than being cut short. With a
    // limit of 100 and 90 bytes held, 10 more pass and 11 fail. A negative limit turns the check
    // off.
    if (limit >= 0 && static_cast<int64_t>(out.size() + *n) > limit) return core::Fail(core::Error(ErrBodyTooLarge));
    out.append(buf.data(), *n);
  }
}

bool Request::MarkAuthenticated(Credentials who) const { return MarkAuthenticated(who, CredentialsMark{}); }

bool Request::MarkAuthenticated(Credentials who, CredentialsMark mark) const {
  // The level can only rise, so the order of the Credentials values matters. A repeated or lower
  // level does not notify again and gets the answer of the earlier call.
  if (who <= auth_->who) return auth_->placed;
  auth_->who = who;
  if (auth_->notify) auth_->placed = auth_->notify(who, mark);
  return auth_->placed;
}

// ---- Helpers

namespace detail {

std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: in "%41" the check is 2 >= 3 and passes on, in "%4" it is 2 >=
      // 2 and the text is refused.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skipping the digits means one round of decoding: "%2541" becomes "%41", not "A".
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // A pair with a semicolon is dropped whole, not split there. Other pairs are unaffected.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    // Decoding comes after the split, so an encoded "%26" stays inside its value.
    // "a=1&b&c=%zz&d=x+y" gives a=1, b with an empty value and d="x y"; c is dropped for its bad
    // escape.
    auto k = PercentDecode(part.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string CleanPath(std::string_view p) {
  std::string rooted = core::CleanPath(!p.empty() && p.front() == '/' ? std::string(p) : "/" + std::string(p));
  // The trailing slash is put back because "/docs/" and "/docs" can mean different things. The
  // root is left alone, or it would become "//".
  if (!p.empty() && p.back() == '/' && rooted != "/") rooted += '/';
  return rooted;
}

bool SetTarget(Request& r, std::string_view target) {
  // The split comes before decoding, so an encoded "%3F" remains part of the path. Only the first
  // '?' counts: "/a?b?c" has the query "b?c".
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (path.empty() || path[0] != '/') return false;
  auto decoded = PercentDecode(path);
  if (!decoded) return false;
  // Nothing is stored until the path has passed, so a refusal leaves the request as it was. A bad
  // query pair does not refuse the target; ParseQuery() just leaves it out.
  RequestAccess::rawPath(r) = std::string(path);
  RequestAccess::path(r) = std::move(*decoded);
  RequestAccess::rawQuery(r) = std::string(query);
  RequestAccess::query(r) = ParseQuery(query);
  return true;
}

// A header whose body length is ambiguous: another server on the path could read
// the bytes after it as a request of its own. Such a request is refused and its
// connection closed. Nullopt when the framing is sound.
static std::optional<std::string> framingFault(const Headers& h, unsigned version) {
  if (h.Values("Host").size() > 1) return "400 Bad Request: more than one Host header";
  std::vector<std::string> te = h.Values("Transfer-Encoding");
  if (te.empty()) return std::nullopt;
  constexpr std::string_view bad = "400 Bad Request: unsupported Transfer-Encoding";
  // Chunked coding came with HTTP/1.1, so an older peer that sends this field cannot be trusted to
  // mean the same framing.
  if (version < 11) return std::string(bad);
  if (h.Has("Content-Length")) return "400 Bad Request: Transfer-Encoding with Content-Length";
  // The codings of every field in order; chunked must come last, and once.
  std::vector<std::string> codings;
  for (const auto& v : te) {
    for (std::string_view rest = v; !rest.empty();) {
      size_t comma = rest.find(',');
      // Coding names ignore case, so "Chunked" must count as "chunked" in the checks below.
      std::string c = core::ToLower(core::TrimSpace(rest.substr(0, comma)));
      if (!c.empty()) codings.push_back(std::move(c));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  // "gzip, chunked" passes; "chunked, gzip" and "chunked, chunked" do not. The empty test comes
  // first because a field of blanks or commas yields no codings, and back() needs one.
  if (codings.empty() || codings.back() != "chunked" ||
      std::count(codings.begin(), codings.end(), "chunked") != 1) {
    return std::string(bad);
  }
  return std::nullopt;
}

std::optional<HeadRefusal> FillRequestHead(Request& req, std::string_view method, unsigned version,
                                           std::string_view rawTarget, Headers fields) {
  // Method, protocol, fields and host are set before any check, so a refused request carries them
  // too.
  RequestAccess::method(req) = std::string(method);
  RequestAccess::proto(req) = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req.Header() = std::move(fields);
  std::string target(rawTarget);
  std::string host = req.Header().Get("Host");
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    // Absolute form: the authority stands in for Host.
    size_t schemeEnd = target.find("://") + 3;
    size_t pathStart = target.find('/', schemeEnd);
    host = target.substr(schemeEnd, pathStart == std::string::npos ? std::string::npos : pathStart - schemeEnd);
    target = pathStart == std::string::npos ? "/" : target.substr(pathStart);
  }
  RequestAccess::host(req) = host;
  // The version comes first, so an unknown one gets 505 whatever else is wrong with the head.
  if (version != 10 && version != 11) return HeadRefusal{505, "505 HTTP Version Not Supported"};
  // Needed even when the target names a host itself. HTTP/1.0 may leave it out, and the request's
  // host is then empty unless the target gives one.
  if (version == 11 && !req.Header().Has("Host")) {
    return HeadRefusal{400, "400 Bad Request: missing required Host header"};
  }
  if (auto bad = framingFault(req.Header(), version)) return HeadRefusal{400, std::move(*bad)};
  if (!SetTarget(req, target)) return HeadRefusal{400, "400 Bad Request"};
  return std::nullopt;
}

void PlainError(ResponseWriter& w, std::string_view message, int code) {
  Headers& h = w.Header();
  // A length the handler set for the body it meant to send would not fit this message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing that the message is HTML and rendering it.
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  std::string body(message);
  body += '\n';
  (void)w.Write(body);
}

}  // namespace detail

void Error(ResponseWriter& w, std::string_view message, int code) { detail::PlainError(w, message, code); }

void NotFound(ResponseWriter& w, Request&) { detail::PlainError(w, "404 page not found", 404); }

void Redirect(ResponseWriter& w, Request& r, std::string_view url, int code) {
  std::string target(url);
  // Whatever does not begin with a slash counts as relative: "b/" asked for from "/docs/a" becomes
  // "/docs/b/".
  if (target.empty() || target[0] != '/') {
    // Relative to the folder of the request path.
    std::string dir = r.Path();
    size_t slash = dir.rfind('/');
    dir = dir.substr(0, slash + 1);
    bool trailing = !target.empty() && target.back() == '/';
    target = detail::CleanPath(dir + target);
    if (trailing && target.back() != '/') target += '/';
  }
  // The target comes from a decoded request path: escape what cannot stand in a header.
  std::string loc;
  for (unsigned char c : target) {
    // Line breaks become %0D and %0A and so cannot end the header early. The byte is unsigned, so
    // 0xC3 falls in the upper range and is written as %C3. An existing '%' is left as it is.
    if (c <= 0x20 || c >= 0x7f) {
      loc += fmt::format("%{:02X}", c);
    } else {
      loc += static_cast<char>(c);
    }
  }
  target = loc;
  w.Header().Set("Location", target);
  // HEAD gets the content type that GET would get, but the body below is for GET alone.
  if (r.Method() == "GET" || r.Method() == "HEAD") {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(code);
  if (r.Method() == "GET") {
    // The same target now goes into an HTML attribute, where a quote would end the href and '&'
    // would start an entity.
    std::string esc;
    for (char c : target) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    (void)w.Write("<a href=\"" + esc + "\">" + std::string(StatusText(code)) + "</a>.\n\n");
  }
}

// ---- Testing aids

Request NewTestRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  RequestAccess::method(r) = std::string(method);
  // A target that does not parse falls back to "/", so the test gets a usable request and no
  // error.
  if (!detail::SetTarget(r, target)) detail::SetTarget(r, "/");
  RequestAccess::remoteAddr(r) = "192.0.2.1:1234";
  RequestAccess::host(r) = "example.com";
  // The length must be read before the body is moved from on the next line.
  RequestAccess::contentLength(r) = static_cast<int64_t>(body.size());
  RequestAccess::body(r) = std::make_shared<OwnedStringReader>(std::move(body));
  return r;
}

void ResponseRecorder::WriteHeader(int status) {
  // The first status stands, including the 200 that Write() sets when no status came before it.
  if (code == 0) code = status;
}

core::Result<size_t> ResponseRecorder::Write(std::string_view data) {
  if (code == 0) code = 200;
  body.append(data);
  return data.size();
}

}  // namespace corvane::httpd
