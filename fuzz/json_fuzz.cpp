// Any request body or stored record: the first-value reader over a text and over
// a stream cut in pieces where the fuzzer chooses, strict and lenient field readers, times, and
// the writer. Writer output read back equals what was read (numbers by value), a
// counting writer sizes it to the byte, and a record decoded, written and decoded
// again writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstring>

#include <boost/json.hpp>

#include "fuzz_support.h"
#include "internal/core/json.h"
#include "internal/protocol/activity_records.h"
#include "internal/protocol/protocol.h"

using namespace corvane;
namespace bj = boost::json;
namespace cj = core::json;

namespace {

bool sameNumber(const bj::value& a, const bj::value& b) {
  auto exact = [](const bj::value& v) -> std::optional<__int128> {
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return v.get_uint64();
    return std::nullopt;
  };
  if (auto x = exact(a), y = exact(b); x && y) return *x == *y;
  auto d = [](const bj::value& v) {
    return v.is_double() ? v.get_double() : v.is_int64() ? double(v.get_int64()) : double(v.get_uint64());
  };
  // Boost.JSON 1.81 reads a decimal to within a few units in the last place, not
  // always to the nearest double, so a double comes back close, not always equal.
  double x = d(a), y = d(b);
  return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
}

// Equal as JSON: numbers by value whatever their kind, a repeated key as its last value.
bool same(const bj::value& a, const bj::value& b) {
  // Boost.JSON 1.81 reads a number too large for a double as infinity and a zero
  // with a huge exponent ("0e400") as NaN; the writer writes either as null.
  auto nonFinite = [](const bj::value& v) { return v.is_double() && !std::isfinite(v.get_double()); };
  if (nonFinite(a) && nonFinite(b)) return std::isnan(a.get_double()) == std::isnan(b.get_double());
  if (a.is_number() && b.is_number()) return sameNumber(a, b);
  if (a.is_double() && !std::isfinite(a.get_double())) return b.is_null();
  if (b.is_double() && !std::isfinite(b.get_double())) return a.is_null();
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case bj::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case bj::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (const auto& kv : x) {
        auto it = y.find(kv.key());
        if (it == y.end() || !same(kv.value(), it->value())) return false;
      }
      return true;
    }
    default: return a == b;
  }
}

// Drives the writer through its value calls.
void write(cj::Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null: w.null(); break;
    case bj::kind::bool_: w.boolean(v.get_bool()); break;
    case bj::kind::int64: w.int64(v.get_int64()); break;
    case bj::kind::uint64: w.uint64(v.get_uint64()); break;
    case bj::kind::double_: w.number(v.get_double()); break;
    case bj::kind::string: w.string(v.get_string()); break;
    case bj::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) write(w, e);
      w.endArray();
      break;
    case bj::kind::object:
      w.beginObject();
      for (const auto& kv : v.get_object()) {
        w.key(kv.key());
        write(w, kv.value());
      }
      w.endObject();
      break;
  }
}

void checkTimes(const bj::value& v) {
  if (v.is_string()) {
    auto t = core::Time::Parse(v.get_string());
    if (!t) return;
    auto back = core::Time::Parse(t->formatUTC());
    if (!back || !(*back == *t)) fuzz::fail("time does not read back as written");
  } else if (v.is_array()) {
    for (const auto& e : v.get_array()) checkTimes(e);
  } else if (v.is_object()) {
    for (const auto& kv : v.get_object()) checkTimes(kv.value());
  }
}

void fieldReaders(const bj::object& o) {
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    std::string s;
    bool b = false;
    int64_t i = 0;
    int n = 0;
    core::Time t;
    std::optional<core::Time> ot;
    std::vector<std::string> list;
    (void)cj::GetString(o, k, s);
    (void)cj::GetBool(o, k, b);
    if (cj::GetInt64(o, k, i) && !kv.value().is_number()) fuzz::fail("an integer read from a non-number");
    if (cj::GetInt(o, k, n) && static_cast<int64_t>(n) != *cj::AsInt64(kv.value())) fuzz::fail("int differs");
    (void)cj::GetTime(o, k, t);
    (void)cj::GetOptTime(o, k, ot);
    (void)cj::GetStrings(o, k, list);
    auto rs = cj::RequireString(o, k);
    auto rb = cj::RequireBool(o, k);
    auto ri = cj::RequireInt64(o, k);
    auto ru = cj::RequireUint64(o, k);
    auto rt = cj::RequireTime(o, k);
    if (!rs && rs.error().message().empty()) fuzz::fail("error without text");
    if (!rb && rb.error().message().empty()) fuzz::fail("error without text");
    if (!ri && ri.error().message().empty()) fuzz::fail("error without text");
    if (!ru && ru.error().message().empty()) fuzz::fail("error without text");
    if (!rt && rt.error().message().empty()) fuzz::fail("error without text");
  }
  (void)cj::CheckKnownFields(o, {"ID", "Name", "Type"});
}

template <class T, class From>
void recordRoundTrip(const bj::object& o, From from) {
  for (bool indent : {false, true}) {
    auto first = from(o);
    if (!first) return;
    std::string a = cj::Marshal(*first, indent);
    auto parsed = cj::Parse(a, {.rejectTrailing = true});
    if (!parsed || !parsed->is_object()) fuzz::fail("a written record does not parse");
    auto second = from(parsed->get_object());
    if (!second) fuzz::fail("a written record does not decode");
    if (cj::Marshal(*second, indent) != a) fuzz::fail("a record does not write the same bytes twice");
  }
}

template <class T>
std::optional<T> lenient(T (*fn)(const bj::object&), const bj::object& o) {
  return fn(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Cut as fuzz_support.h says (the seeds begin with a zero byte: 4 KiB pieces).
  const fuzz::Chopped input(data, size);
  const std::string_view text = input.text;

  auto loose = cj::Parse(text);
  auto tight = cj::Parse(text, {.rejectTrailing = true});
  if (tight && !loose) fuzz::fail("strict parse took what the lenient one refused");
  if (tight && !same(*tight, *loose)) fuzz::fail("strict and lenient parses differ");
  // A limit reads the bytes before it as all there is (a number cut there reads
  // shorter, as through a limited reader); only the outcome's text is checked.
  auto limited = cj::Parse(text, {.maxBytes = 64});
  if (!limited && limited.error().message().empty()) fuzz::fail("error without text");

  for (bool strict : {false, true}) {
    fuzz::ChoppedReader in(input);
    auto v = cj::Decode(in, {.strict = strict});
    auto& direct = strict ? tight : loose;
    if (v && direct && !same(*v, *direct)) fuzz::fail("stream and text reads differ");
    if (strict && v && !direct) fuzz::fail("strict stream read took what the text read refused");
    fuzz::ChoppedReader in2(input);
    auto o = cj::DecodeObject(in2, {.maxBytes = 256, .strict = strict});
    if (!o && o.error().message().empty()) fuzz::fail("error without text");
  }
  if (!loose) {
    if (loose.error().message().empty()) fuzz::fail("error without text");
    return 0;
  }

  // The writer, compact and indented: read back, the same value.
  for (bool indent : {false, true}) {
    cj::Writer w(indent);
    write(w, *loose);
    auto back = cj::Parse(w.str(), {.rejectTrailing = true});
    if (!back) fuzz::fail("writer output does not parse");
    if (!same(*back, *loose)) fuzz::fail("writer output reads back as another value");
    if (indent && !w.str().empty() && w.str().back() == '\n') fuzz::fail("indented output ends in a newline");
    cj::Writer counted = cj::Writer::Counting(indent);
    write(counted, *loose);
    if (counted.size() != w.str().size()) fuzz::fail("a counting writer sizes the value otherwise");
  }
  checkTimes(*loose);

  if (loose->is_object()) {
    const auto& o = loose->get_object();
    fieldReaders(o);
    recordRoundTrip<protocol::ImageInfo>(o, [](const bj::object& x) { return lenient(protocol::ImageInfoFromJSON, x); });
    recordRoundTrip<protocol::DriverPack>(o, [](const bj::object& x) { return lenient(protocol::DriverPackFromJSON, x); });
    recordRoundTrip<protocol::DeployProfile>(o, [](const bj::object& x) { return lenient(protocol::DeployProfileFromJSON, x); });
    recordRoundTrip<protocol::ServiceRecord>(o, [](const bj::object& x) { return lenient(protocol::ServiceRecordFromJSON, x); });
    recordRoundTrip<protocol::Event>(o, [](const bj::object& x) { return protocol::EventFromJSON(x); });
    recordRoundTrip<protocol::Assignment>(o, [](const bj::object& x) { return protocol::AssignmentFromJSON(x); });
  }
  return 0;
}
