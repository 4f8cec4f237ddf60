// Any boot report a boot client posts: read as the server reads a posted body
// (in pieces where the fuzzer chooses, straight into the record, against a bound
// on its written size) and as a stored file is read (whole), the store's checks
// and the writer. Both reads give the same report; the bound refuses exactly what
// grew larger than it as it was read, and lets everything else through; a report
// read, written and read again writes the same bytes.
//
// A key given twice keeps its last value, but the first was held until the
// second came: the bound may refuse a report whose earlier values took more than
// it, however small the report written from the last ones is, and must refuse
// it, or a sender could hold any amount under a small final size.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "internal/bootreportstore/bootreportstore.h"
#include "internal/core/json.h"
#include "internal/core/json_handler.h"
#include "internal/protocol/bootreport.h"

using namespace corvane;
namespace cj = core::json;
namespace bj = boost::json;

namespace {
// Small, so that short inputs reach it.
constexpr int64_t kBound = 2048;

// The text as the parser's events, in order, objects with every key they were
// given; and where the report may have shrunk as it was read: at a key that
// repeats one of its object, and at a key whose value is true, which the writer
// writes shorter than the false of a field not yet given.
struct Recorded {
  enum Kind : uint8_t { BeginObject, EndObject, BeginArray, EndArray, Key, String, Int, Uint, Double, Bool, Null };
  struct Event {
    Kind kind;
    std::string text;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  };
  std::vector<Event> events;
  std::vector<size_t> cuts;  // indexes of Key events, in order
};

struct recorder {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  Recorded* r;
  std::string part;
  std::vector<std::vector<std::string>> keys;  // of each open container

  bool add(Recorded::Kind k) {
    r->events.push_back({.kind = k});
    return true;
  }
  bool open(Recorded::Kind k) {
    keys.emplace_back();
    return add(k);
  }
  bool close(Recorded::Kind k) {
    keys.pop_back();
    return add(k);
  }
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return open(Recorded::BeginArray); }
  bool on_array_end(std::size_t, bj::error_code&) { return close(Recorded::EndArray); }
  bool on_object_begin(bj::error_code&) { return open(Recorded::BeginObject); }
  bool on_object_end(std::size_t, bj::error_code&) { return close(Recorded::EndObject); }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return part.append(s.data(), s.size()), true; }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    r->events.push_back({.kind = Recorded::String, .text = std::move(part)});
    part.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return part.append(s.data(), s.size()), true; }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    part.append(s.data(), s.size());
    auto& seen = keys.back();
    for (const auto& k : seen) {
      if (k == part) {
        r->cuts.push_back(r->events.size());
        break;
      }
    }
    seen.push_back(part);
    r->events.push_back({.kind = Recorded::Key, .text = std::move(part)});
    part.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) {
    r->events.push_back({.kind = Recorded::Int, .i = i});
    return true;
  }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    r->events.push_back({.kind = Recorded::Uint, .u = u});
    return true;
  }
  bool on_double(double d, bj::string_view, bj::error_code&) {
    r->events.push_back({.kind = Recorded::Double, .d = d});
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    if (b && !r->events.empty() && r->events.back().kind == Recorded::Key) {
      size_t at = r->events.size() - 1;
      if (r->cuts.empty() || r->cuts.back() != at) r->cuts.push_back(at);
    }
    r->events.push_back({.kind = Recorded::Bool, .i = b});
    return true;
  }
  bool on_null(bj::error_code&) { return add(Recorded::Null); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

struct recordSink final : cj::HandlerSink<recorder> {
  explicit recordSink(Recorded* r) : HandlerSink(options(), recorder{.r = r}) {}
  static bj::parse_options options() {
    bj::parse_options po;
    po.max_depth = 10000;  // as deep as the reader goes
    return po;
  }
};

// The text that the reader had read up to event `cut`, its open containers closed.
std::string readSoFar(const Recorded& rec, size_t cut) {
  cj::Writer w;
  std::vector<bool> open;  // true: an object
  for (size_t i = 0; i < cut; ++i) {
    const auto& e = rec.events[i];
    switch (e.kind) {
      case Recorded::BeginObject: w.beginObject(), open.push_back(true); break;
      case Recorded::EndObject: w.endObject(), open.pop_back(); break;
      case Recorded::BeginArray: w.beginArray(), open.push_back(false); break;
      case Recorded::EndArray: w.endArray(), open.pop_back(); break;
      case Recorded::Key: w.key(e.text); break;
      case Recorded::String: w.string(e.text); break;
      case Recorded::Int: w.int64(e.i); break;
      case Recorded::Uint: w.uint64(e.u); break;
      case Recorded::Double: w.number(e.d); break;
      case Recorded::Bool: w.boolean(e.i != 0); break;
      case Recorded::Null: w.null(); break;
    }
  }
  for (size_t i = open.size(); i-- > 0;) open[i] ? w.endObject() : w.endArray();
  return w.take();
}

// The largest the report grew to while it was read, written with indentation:
// its size at each cut and at the end (`final`), as far as the first size past
// `bound`. Between two cuts the report only grows, so these sizes hold its
// largest.
int64_t largestWhileRead(const Recorded& rec, int64_t final, int64_t bound) {
  int64_t most = final;
  for (size_t cut : rec.cuts) {
    if (most > bound) break;
    // Every value before the cut was read without fault as part of the whole,
    // so the report as it stood then reads too.
    auto before = protocol::ReadBootReport(readSoFar(rec, cut));
    if (!before) fuzz::fail("the report as it stood at a cut does not read");
    most = std::max<int64_t>(most, static_cast<int64_t>(cj::Marshal(*before, true).size()));
  }
  return most;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Chopped input(data, size);
  const std::string_view text = input.text;
  protocol::BootReportReader reader({.maxEncodedBytes = kBound});
  fuzz::ChoppedReader body(input);
  auto streamed = cj::DecodeInto(body, {.strict = true}, reader.sink());
  if (!streamed && streamed.error().message().empty()) fuzz::fail("error without text");

  auto v = cj::Parse(text, {.rejectTrailing = true, .maxBytes = bootreportstore::kMaxEncodedBytes});
  if (!v) {
    if (streamed) fuzz::fail("a streamed read took what the whole read refused");
    return 0;
  }
  auto report = protocol::BootReportFromJSON(*v);
  if (!report) {
    if (report.error().message().empty()) fuzz::fail("error without text");
    return 0;
  }
  if (streamed) {
    std::string whole = cj::Marshal(*report, true);
    if (!reader.exceeded() && cj::Marshal(reader.take(), true) != whole) {
      fuzz::fail("the streamed and the whole read differ");
    }
    Recorded rec;
    recordSink sink(&rec);
    if (!cj::ParseInto(text, {.rejectTrailing = true}, sink)) fuzz::fail("a text read whole does not parse again");
    int64_t most = largestWhileRead(rec, static_cast<int64_t>(whole.size()), kBound);
    if (reader.exceeded() && most <= kBound) fuzz::fail("the bound refused a report that never grew past it");
    if (!reader.exceeded() && most > kBound) {
      fuzz::fail(static_cast<int64_t>(whole.size()) > kBound ? "the bound let through a report larger than it"
                                                               : "the bound let through a report that grew past it while read");
    }
  }
  auto valid = bootreportstore::validate(*report);
  if (!valid && !valid.error().is(bootreportstore::ErrInvalidBootReport)) fuzz::fail("refusal not ErrInvalidBootReport");
  for (bool indent : {false, true}) {
    std::string a = cj::Marshal(*report, indent);
    auto back = cj::Parse(a, {.rejectTrailing = true});
    if (!back) fuzz::fail("a written report does not parse");
    auto again = protocol::BootReportFromJSON(*back);
    if (!again) fuzz::fail("a written report does not read back");
    if (cj::Marshal(*again, indent) != a) fuzz::fail("a report does not write the same bytes twice");
    if (static_cast<bool>(bootreportstore::validate(*again)) != static_cast<bool>(valid)) {
      fuzz::fail("validation differs after a round trip");
    }
  }
  return 0;
}
