// Any boot report a boot client posts: read as the server reads a posted body
// (in pieces where the fuzzer chooses, straight into the record, against a bound
// on its written size) and as a stored file is read (whole), the store's checks
// and the writer. Both reads give the same report; the bound refuses only what
// is larger written; a report read, written and read again writes the same bytes.
#include <cstdint>

#include "fuzz_support.h"
#include "internal/bootreportstore/bootreportstore.h"
#include "internal/core/json.h"
#include "internal/protocol/bootreport.h"

using namespace corvane;
namespace cj = core::json;

namespace {
// Small, so that short inputs reach it.
constexpr int64_t kBound = 2048;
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
    if (reader.exceeded()) {
      if (static_cast<int64_t>(whole.size()) <= kBound) fuzz::fail("the bound refused a report that fits");
    } else if (cj::Marshal(reader.take(), true) != whole) {
      fuzz::fail("the streamed and the whole read differ");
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
