// Any boot report a boot client posts: the record reader, the store's checks and
// the writer. A report read, written and read again writes the same bytes.
#include <cstdint>

#include "fuzz_support.h"
#include "internal/bootreportstore/bootreportstore.h"
#include "internal/core/json.h"
#include "internal/protocol/bootreport.h"

using namespace corvane;
namespace cj = core::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = cj::Parse(text, {.rejectTrailing = true, .maxBytes = bootreportstore::kMaxEncodedBytes});
  if (!v) return 0;
  auto report = protocol::BootReportFromJSON(*v);
  if (!report) {
    if (report.error().message().empty()) fuzz::fail("error without text");
    return 0;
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
