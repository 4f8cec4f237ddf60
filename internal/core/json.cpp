#include "internal/core/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <boost/json/stream_parser.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/storage_ptr.hpp>

#include "internal/core/json_writer.h"

namespace corvane::core::json {

namespace bj = boost::json;

// --- Writer ----------------------------------------------------------------------

void Writer::newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.empty) out_ += ',';
  f.empty = false;
  if (indent_) newline(stack_.size());
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true});
  return *this;
}

Writer& Writer::endObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::endArray() { return endObject(), out_.back() = ']', *this; }

void Writer::quoted(std::string_view s) {
  if (counting_) {
    counted_ += QuotedSize(s);
  } else {
    appendQuoted(out_, s);
  }
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  quoted(k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view v) {
  beforeValue();
  quoted(v);
  return *this;
}

Writer& Writer::int64(int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::uint64(uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    out_ += "null";
  } else if (v == std::floor(v) && std::fabs(v) < 1e21) {
    out_ += fmt::format("{:.0f}", v);
  } else {
    out_ += fmt::format("{}", v);
  }
  return *this;
}

Writer& Writer::time(const Time& t) { return string(t.formatUTC()); }

Writer& Writer::field(std::string_view k, const std::vector<std::string>& v) {
  key(k).beginArray();
  for (const auto& s : v) string(s);
  return endArray();
}

namespace {
void writeValue(Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: w.null(); break;
    case bj::kind::bool_: w.boolean(v.get_bool()); break;
    case bj::kind::int64: w.int64(v.get_int64()); break;
    case bj::kind::uint64: w.uint64(v.get_uint64()); break;
    case bj::kind::double_: w.number(v.get_double()); break;
    case bj::kind::string: w.string(v.get_string()); break;
    case bj::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeValue(w, e);
      w.endArray();
      break;
    case bj::kind::object:
      w.beginObject();
      for (const auto& kv : v.get_object()) {
        w.key(kv.key());
        writeValue(w, kv.value());
      }
      w.endObject();
      break;
  }
}
}  // namespace

Writer& Writer::raw(std::string_view text) {
  auto v = Parse(text, {.rejectTrailing = true});
  if (!v) return null();
  writeValue(*this, *v);
  return *this;
}

namespace {
// ASCII bytes that stand for themselves inside a quoted string.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainTable kPlain;

// Walks `s` in the writer's form, without the quotes: emit(data, n) gets runs of
// bytes that stand for themselves and each escape. The one place that says how a
// string is written, for appendQuoted and QuotedSize alike.
template <class Emit>
void quoteBody(std::string_view s, Emit&& emit) {
  static const char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  char u[6] = {'\\', 'u', '0', '0', 0, 0};
  while (i < n) {
    // Runs of plain text go in at once.
    size_t run = i;
    while (run < n && kPlain.plain[p[run]]) ++run;
    if (run > i) {
      emit(s.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': emit("\\\"", 2); break;
        case '\\': emit("\\\\", 2); break;
        case '\n': emit("\\n", 2); break;
        case '\r': emit("\\r", 2); break;
        case '\t': emit("\\t", 2); break;
        case '\b': emit("\\b", 2); break;
        case '\f': emit("\\f", 2); break;
        default:  // "<", ">", "&", the other control characters
          u[4] = kHex[c >> 4];
          u[5] = kHex[c & 0xf];
          emit(u, 6);
      }
      ++i;
      continue;
    }
    // Multi-byte sequence: validate as UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok) {
      if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        ok = false;
      }
    }
    if (!ok) {
      emit("\\ufffd", 6);
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      emit(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    } else {
      emit(s.data() + i, len);
    }
    i += len;
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n && kPlain.plain[p[i]]) ++i;
  if (i == n) {  // most text: nothing to escape
    size_t at = out.size();
    out.resize(at + n + 2);
    char* d = out.data() + at;
    d[0] = '"';
    std::memcpy(d + 1, s.data(), n);
    d[n + 1] = '"';
    return;
  }
  out += '"';
  quoteBody(s, [&](const char* d, size_t len) { out.append(d, len); });
  out += '"';
}

size_t QuotedSize(std::string_view s) {
  size_t n = 2;
  quoteBody(s, [&](const char*, size_t len) { n += len; });
  return n;
}

// --- Reading ---------------------------------------------------------------------

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string describeChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
    return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  }
  return fmt::format("'{}'", c);
}
}  // namespace

// --- Feeding the parser ------------------------------------------------------------

struct TreeSink::Parser {
  static bj::parse_options options() {
    bj::parse_options po;
    po.max_depth = 10000;
    return po;
  }
  explicit Parser(bj::storage_ptr sp) : p(sp, options()) { p.reset(std::move(sp)); }
  bj::stream_parser p;
};

TreeSink::TreeSink(bj::storage_ptr sp) : p_(std::make_unique<Parser>(std::move(sp))) {}
TreeSink::~TreeSink() = default;
bool TreeSink::done() const { return p_->p.done(); }
bj::value TreeSink::release() { return p_->p.release(); }

size_t TreeSink::writeSome(const char* data, size_t size, bj::error_code& ec) {
  try {
    return p_->p.write_some(data, size, ec);
  } catch (const std::bad_alloc&) {
    ec = bj::error::exception;
    return 0;
  }
}

void TreeSink::finish(bj::error_code& ec) {
  try {
    p_->p.finish(ec);
  } catch (const std::bad_alloc&) {
    ec = bj::error::exception;
  }
}

namespace {
// Bytes that leave the lexer where it is in a string: all but the quote, the
// backslash and the first byte of a multi-byte character. The parser takes the
// one to three bytes after such a first byte as its character, whatever they are,
// and so does the lexer. Outside a string only the quote matters: a cut there is
// safe anywhere, and a byte held back there could be what ends a number, or the
// trailing data a strict read must see.
struct PlainByteTable {
  bool plain[256] = {};
  constexpr PlainByteTable() {
    for (int c = 0; c < 256; ++c) plain[c] = c != '"' && c != '\\' && !(c >= 0xC2 && c <= 0xF4);
  }
};
constexpr PlainByteTable kPlainByte;

// Whether none of the eight bytes is a quote, a backslash or above 0x7f.
bool plainASCII8(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t x;
  std::memcpy(&x, p, 8);
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  return ((x & kHigh) | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'))) == 0;
}
}  // namespace

size_t Feeder::scan(const unsigned char* p, size_t n) {
  size_t cut = 0;
  size_t k = 0;
  while (k < n) {
    switch (lex_) {
      case Lex::Outside: {
        const void* q = std::memchr(p + k, '"', n - k);
        if (q == nullptr) return n;
        k = static_cast<size_t>(static_cast<const unsigned char*>(q) - p) + 1;
        lex_ = Lex::InString;
        cut = k;
        break;
      }
      case Lex::InString: {
        while (n - k >= 8 && plainASCII8(p + k)) k += 8;
        while (k < n && kPlainByte.plain[p[k]]) ++k;
        cut = k;
        if (k == n) return cut;
        unsigned char c = p[k++];
        if (c == '"') {
          lex_ = Lex::Outside;
          cut = k;
        } else if (c == '\\') {
          lex_ = Lex::Escape;
        } else {
          lex_ = Lex::Sequence;
          left_ = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
        }
        break;
      }
      case Lex::Escape:
        if (p[k++] == 'u') {
          lex_ = Lex::Unicode;
          left_ = 4;
        } else {
          lex_ = Lex::InString;
          cut = k;
        }
        break;
      case Lex::Unicode:
      case Lex::Sequence: {
        size_t take = std::min<size_t>(left_, n - k);
        k += take;
        left_ = static_cast<uint8_t>(left_ - take);
        if (left_ == 0) {
          lex_ = Lex::InString;
          cut = k;
        }
        break;
      }
    }
  }
  return cut;
}

size_t Feeder::feed(const char* p, size_t n, bj::error_code& ec) {
  if (n == 0) return 0;
  size_t used = sink_.writeSome(p, n, ec);
  if (ec) {
    errorAt_ = fed_ + used;
    if (used < n) errorByte_ = p[used];
  }
  fed_ += used;
  return used;
}

size_t Feeder::write(std::string_view piece, bj::error_code& ec, bool last) {
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  size_t i = 0;
  if (heldLen_ > 0) {
    // Complete the character or escape that waited, and give it to the parser
    // on its own: the write begins where the last one could end.
    size_t from = heldLen_;
    while (i < piece.size() && !safe()) {
      held_[heldLen_++] = piece[i];
      scan(p + i, 1);
      ++i;
    }
    if (!safe() && !last) return piece.size();
    size_t used = feed(held_, heldLen_, ec);
    heldLen_ = 0;
    if (ec) errorInString_ = true;  // what waited lies inside a string
    // The value cannot end inside what waited: that lies inside a string.
    if (ec || done()) return used > from ? used - from : 0;
  }
  const Lex lexBefore = lex_;
  const uint8_t leftBefore = left_;
  size_t cut = last ? piece.size() : i + scan(p + i, piece.size() - i);
  size_t used = feed(piece.data() + i, cut - i, ec);
  if (ec) {
    // The lexer again from where this piece began, up to where the parser stopped.
    lex_ = lexBefore;
    left_ = leftBefore;
    scan(p + i, used);
    errorInString_ = lex_ != Lex::Outside;
  }
  if (ec || done()) return i + used;
  std::memcpy(held_, piece.data() + cut, piece.size() - cut);
  heldLen_ = piece.size() - cut;
  return piece.size();
}

void Feeder::finish(bj::error_code& ec) {
  if (heldLen_ > 0) {
    feed(held_, heldLen_, ec);
    heldLen_ = 0;
    if (ec) return;
  }
  if (!done()) sink_.finish(ec);
}

namespace {
// Where and why the parser stopped; `lead`: the white space before what it was given.
Error syntaxError(const Feeder& p, const bj::error_code& ec, size_t lead) {
  if (!p.errorByte()) return Errorf("invalid JSON: {}", ec.message());
  const std::string at = fmt::format("{} at offset {}", describeChar(*p.errorByte()), lead + p.errorOffset());
  if (static_cast<unsigned char>(*p.errorByte()) >= 0x80 && p.errorInString()) {
    return Error::WithCause("the text is not valid UTF-8: byte " + at, Error(ErrInvalidUTF8));
  }
  return Errorf("invalid character {} in JSON input", at);
}
}  // namespace

Status ParseInto(std::string_view text, ParseOptions opts, ValueSink& sink) {
  std::string_view in = text;
  bool truncated = false;
  if (opts.maxBytes != 0 && in.size() > opts.maxBytes) {
    in = in.substr(0, opts.maxBytes);
    truncated = true;
  }
  size_t start = 0;
  while (start < in.size() && isSpace(in[start])) ++start;
  if (start == in.size()) {
    if (truncated) return Fail(Error(ErrTooLarge));
    return Fail(Error("EOF"));
  }
  Feeder p(sink);
  bj::error_code ec;
  size_t used = p.write(in.substr(start), ec, true);
  if (ec) {
    if (ec == bj::error::exception) return Fail(Errorf("invalid JSON: {}", ec.message()));
    return Fail(syntaxError(p, ec, start));
  }
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) {
      if (truncated) return Fail(Error(ErrTooLarge));
      return Fail(Error("unexpected EOF"));
    }
  }
  TRY(sink.complete());
  size_t end = start + used;
  if (opts.rejectTrailing) {
    for (size_t i = end; i < text.size(); ++i) {
      if (!isSpace(text[i])) {
        if (opts.maxBytes != 0 && i >= opts.maxBytes) return Fail(Error(ErrTooLarge));
        return Fail(Errorf("invalid character {} after top-level value", describeChar(text[i])));
      }
    }
  }
  return Ok();
}

Result<bj::value> Parse(std::string_view text, ParseOptions opts) {
  TreeSink sink;
  TRY(ParseInto(text, opts, sink));
  return sink.release();
}

Status CheckKnownFields(const bj::object& obj, std::initializer_list<std::string_view> known) {
  for (const auto& kv : obj) {
    bool found = false;
    for (auto k : known) {
      if (kv.key() == k) {
        found = true;
        break;
      }
    }
    if (!found) return Fail(Errorf("json: unknown field \"{}\"", std::string_view(kv.key())));
  }
  return Ok();
}

std::optional<int64_t> AsInt64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

std::string_view KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "number";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
  }
  return "value";
}

bool GetString(const bj::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool GetBool(const bj::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_bool()) return false;
  out = it->value().get_bool();
  return true;
}

bool GetInt64(const bj::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  auto v = AsInt64(it->value());
  if (!v) return false;
  out = *v;
  return true;
}

bool GetInt(const bj::object& o, std::string_view key, int& out) {
  int64_t v;
  if (!GetInt64(o, key, v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

bool GetTime(const bj::object& o, std::string_view key, Time& out) {
  std::string s;
  if (!GetString(o, key, s)) return false;
  auto t = Time::Parse(s);
  if (!t) return false;
  out = *t;
  return true;
}

bool GetOptTime(const bj::object& o, std::string_view key, std::optional<Time>& out) {
  auto it = o.find(key);
  if (it != o.end() && it->value().is_null()) {
    out.reset();
    return true;
  }
  Time t;
  if (!GetTime(o, key, t)) return false;
  out = t;
  return true;
}

bool GetStrings(const bj::object& o, std::string_view key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->value().is_null()) {
    out.clear();
    return true;
  }
  if (!it->value().is_array()) return false;
  std::vector<std::string> res;
  for (const auto& e : it->value().get_array()) {
    if (!e.is_string()) return false;
    res.emplace_back(e.get_string());
  }
  out = std::move(res);
  return true;
}

namespace {
Error typeError(const bj::value& v, std::string_view key, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", KindName(v), key, type);
}
}  // namespace

Result<std::optional<std::string>> RequireString(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<std::string>();
  if (!it->value().is_string()) return Fail(typeError(it->value(), key, "string"));
  return std::optional<std::string>(std::string(it->value().get_string()));
}

Result<std::optional<bool>> RequireBool(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<bool>();
  if (!it->value().is_bool()) return Fail(typeError(it->value(), key, "bool"));
  return std::optional<bool>(it->value().get_bool());
}

Result<std::optional<int64_t>> RequireInt64(const bj::object& o, std::string_view key, std::string_view type) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<int64_t>();
  auto v = AsInt64(it->value());
  if (!v) return Fail(typeError(it->value(), key, type));
  return std::optional<int64_t>(*v);
}

Result<std::optional<uint64_t>> RequireUint64(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<uint64_t>();
  const bj::value& v = it->value();
  if (v.is_uint64()) return std::optional<uint64_t>(v.get_uint64());
  if (v.is_int64() && v.get_int64() >= 0) return std::optional<uint64_t>(static_cast<uint64_t>(v.get_int64()));
  return Fail(typeError(v, key, "uint64"));
}

Result<std::optional<Time>> RequireTime(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return std::optional<Time>();
  if (!it->value().is_string()) return Fail(typeError(it->value(), key, "time"));
  auto t = Time::Parse(std::string_view(it->value().get_string()));
  if (!t) return Fail(Errorf("parsing time of field {}: {}", key, t.error().message()));
  return std::optional<Time>(*t);
}

Status ReadString(const bj::object& o, std::string_view key, std::string& out) {
  ASSIGN_OR_RETURN(auto v, RequireString(o, key));
  if (v) out = std::move(*v);
  return Ok();
}

Status ReadBool(const bj::object& o, std::string_view key, bool& out) {
  ASSIGN_OR_RETURN(auto v, RequireBool(o, key));
  if (v) out = *v;
  return Ok();
}

Status ReadInt64(const bj::object& o, std::string_view key, int64_t& out, std::string_view type) {
  ASSIGN_OR_RETURN(auto v, RequireInt64(o, key, type));
  if (v) out = *v;
  return Ok();
}

Status ReadUint64(const bj::object& o, std::string_view key, uint64_t& out) {
  ASSIGN_OR_RETURN(auto v, RequireUint64(o, key));
  if (v) out = *v;
  return Ok();
}

Status ReadTime(const bj::object& o, std::string_view key, Time& out) {
  ASSIGN_OR_RETURN(auto v, RequireTime(o, key));
  if (v) out = *v;
  return Ok();
}

Status ReadTime(const bj::object& o, std::string_view key, std::optional<Time>& out) {
  ASSIGN_OR_RETURN(auto v, RequireTime(o, key));
  if (v) out = *v;
  return Ok();
}

// --- Request bodies ----------------------------------------------------------------

namespace {

constexpr size_t kDecodeChunk = 4096;

size_t firstNonSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return i;
}

}  // namespace

// Counts what one parse allocates, the parser's own stack included, and refuses
// past its budget until lifted: the value is then the caller's to change freely.
class BudgetedStorage::resource final : public bj::memory_resource {
 public:
  // `self` learns where the resource is: make_shared_resource keeps it inside a
  // wrapper of its own.
  resource(size_t budget, std::shared_ptr<MemoryHolder> shared, resource** self)
      : budget_(budget), shared_(std::move(shared)) {
    *self = this;
  }
  void lift() {
    budget_ = std::numeric_limits<size_t>::max();
    lifted_ = true;
    if (shared_ != nullptr) shared_->settle();
  }
  bool sharedRefused() const { return sharedRefused_; }

 private:
  void* do_allocate(size_t n, size_t align) override {
    if (n > budget_ - used_) throw std::bad_alloc();
    if (shared_ != nullptr) {
      // Only the admin's value grows past the rules once read: any other keeps
      // its class's share and its own cap to the end of its body.
      if (lifted_ && shared_->cls() == MemoryClass::admin) {
        shared_->force(n);
      } else if (!shared_->take(n)) {
        sharedRefused_ = true;
        throw std::bad_alloc();
      }
    }
    void* p = nullptr;
    try {
      p = align > __STDCPP_DEFAULT_NEW_ALIGNMENT__ ? ::operator new(n, std::align_val_t(align)) : ::operator new(n);
    } catch (...) {
      if (shared_ != nullptr) shared_->give(n);
      throw;
    }
    used_ += n;
    return p;
  }
  // Boost.JSON may name another alignment here than it asked for: anything up to
  // the default is the plain form.
  void do_deallocate(void* p, size_t n, size_t align) override {
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(p, std::align_val_t(align));
    } else {
      ::operator delete(p);
    }
    if (shared_ != nullptr) shared_->give(n);
    used_ -= std::min(n, used_);
  }
  bool do_is_equal(const bj::memory_resource& o) const noexcept override { return this == &o; }

  size_t budget_;
  size_t used_ = 0;
  std::shared_ptr<MemoryHolder> shared_;
  bool lifted_ = false;
  bool sharedRefused_ = false;
};

BudgetedStorage::BudgetedStorage(size_t budget, std::shared_ptr<MemoryHolder> shared)
    : sp_(bj::make_shared_resource<resource>(budget, std::move(shared), &res_)) {}

void BudgetedStorage::lift() { res_->lift(); }

bool BudgetedStorage::sharedRefused() const { return res_->sharedRefused(); }

namespace {

// A parsed value takes 16 bytes per element however short its text: "[0,0,0,...]"
// costs about 24 times its size on the way. Text of strings and records costs
// about its size, so this is far above any record and far below the worst.
constexpr size_t kDecodeMemoryFactor = 6;
constexpr size_t kDecodeMemoryFloor = 64 << 10;
constexpr size_t kFileMemoryCeiling = size_t{1} << 30;

}  // namespace

// While an array or object is read each value sits on the parser's stack, which
// doubles as it grows, and then in the finished value: 48 to 72 bytes a value
// (the most just past a doubling). A value takes at least 2 bytes of text ("0,"),
// so no text holds more than half its size in values.
constexpr size_t kFileMemoryPerValue = 80;

size_t MemoryBudgetFor(size_t textBytes) { return kDecodeMemoryFactor * textBytes + kDecodeMemoryFloor; }

size_t FileMemoryBudgetFor(size_t textBytes) {
  const size_t mostValues = textBytes / 2 + 1;
  const size_t perValue = kDecodeMemoryFactor * textBytes + kFileMemoryPerValue * mostValues + kDecodeMemoryFloor;
  // The room for values is what lets a list of small values fit; past the ceiling a
  // huge entry gets no more than the plain per-byte budget, so its parse stays
  // within what the server could always be asked for.
  return std::max(MemoryBudgetFor(textBytes), std::min(perValue, kFileMemoryCeiling));
}

Status DecodeInto(Reader& in, DecodeOptions opts, ValueSink& sink) {
  char buf[kDecodeChunk];
  Feeder p(sink);
  size_t total = 0;  // bytes read so far
  size_t lead = 0;   // white space before the value
  bool started = false;
  bool eof = false;
  bool limitHit = false;
  std::string_view rest;  // what followed the value in its chunk
  // A strict read takes one byte past the limit, to see whether there is one.
  const size_t allowed = opts.maxBytes == 0 ? 0 : opts.maxBytes + (opts.strict ? 1 : 0);
  auto readSome = [&]() -> Result<std::string_view> {
    size_t want = sizeof buf;
    if (allowed != 0) want = std::min(want, allowed - total);
    ASSIGN_OR_RETURN(size_t n, in.Read(std::span<char>(buf, want)));
    total += n;
    if (opts.strict && opts.maxBytes != 0 && total > opts.maxBytes) return Fail(Error(ErrTooLarge));
    return std::string_view(buf, n);
  };
  auto parseError = [&](const bj::error_code& ec) {
    if (ec == bj::error::exception) return Error(ErrTooComplex);
    return syntaxError(p, ec, lead);
  };
  while (!p.done()) {
    if (allowed != 0 && total >= allowed) {
      limitHit = true;  // lenient: what was read is all there is to the value
      break;
    }
    ASSIGN_OR_RETURN(std::string_view chunk, readSome());
    if (chunk.empty()) {
      eof = true;
      break;
    }
    if (!started) {
      size_t i = firstNonSpace(chunk);
      lead += i;
      if (i == chunk.size()) continue;
      chunk.remove_prefix(i);
      started = true;
    }
    // The value ends where it ends; what follows is never parsed.
    bj::error_code ec;
    size_t used = p.write(chunk, ec);
    if (ec) return Fail(parseError(ec));
    if (p.done()) rest = chunk.substr(used);
  }
  if (!p.done()) {
    if (!started) return Fail(limitHit ? Error(ErrTooLarge) : Error("EOF"));
    bj::error_code ec;
    p.finish(ec);
    if (ec == bj::error::exception) return Fail(parseError(ec));
    if (ec || !p.done()) return Fail(limitHit ? Error(ErrTooLarge) : Error("unexpected EOF"));
  }
  TRY(sink.complete());
  if (opts.strict) {
    for (;;) {
      if (size_t i = firstNonSpace(rest); i < rest.size()) {
        return Fail(Error::WithCause(fmt::format("invalid character {} after top-level value", describeChar(rest[i])),
                                     Error(ErrTrailingData)));
      }
      if (eof) break;
      ASSIGN_OR_RETURN(rest, readSome());
      if (rest.empty()) break;
    }
  }
  return Ok();
}

Result<bj::value> Decode(Reader& in, DecodeOptions opts) {
  std::optional<BudgetedStorage> budget;
  if (opts.maxBytes != 0 || opts.memory != nullptr) {
    budget.emplace(opts.maxBytes != 0 ? MemoryBudgetFor(opts.maxBytes) : std::numeric_limits<size_t>::max(),
                   opts.memory);
  }
  TreeSink sink(budget ? budget->storage() : bj::storage_ptr());
  if (auto st = DecodeInto(in, opts, sink); !st) {
    if (budget && budget->sharedRefused()) return Fail(Error(ErrMemoryBusy));
    return Fail(st.error());
  }
  bj::value v = sink.release();
  if (budget) budget->lift();
  return v;
}

Result<bj::object> AsObject(bj::value v) {
  if (v.is_null()) return bj::object();
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into an object", KindName(v)));
  return std::move(v.get_object());
}

Result<bj::object> DecodeObject(Reader& in, DecodeOptions opts, std::initializer_list<std::string_view> known) {
  ASSIGN_OR_RETURN(bj::value v, Decode(in, opts));
  ASSIGN_OR_RETURN(bj::object o, AsObject(std::move(v)));
  if (known.size() != 0) TRY(CheckKnownFields(o, known));
  return o;
}

}  // namespace corvane::core::json
