// Any events.ndjson (an administrator may edit it; a restore brings one in): the
// line scanners in both directions, the event of each line, the machine
// inventory and the audit CSV; and any event a technician posts, its body in
// pieces where the fuzzer chooses. Both scans see the same lines, an event read and
// written reads back the same and is sized before as it is written, and every CSV
// record has its 12 fields.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "internal/core/json.h"
#include "internal/protocol/activity_records.h"
#include "internal/server/activity/events.h"

using namespace corvane;
namespace cj = core::json;

namespace {

// Fields of one CSV record as a spreadsheet reads them; none when it is malformed.
std::optional<size_t> csvFields(std::string_view rec) {
  if (rec.empty() || rec.back() != '\n') return std::nullopt;
  rec.remove_suffix(1);
  size_t fields = 1;
  bool quoted = false;
  for (size_t i = 0; i < rec.size(); ++i) {
    char c = rec[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < rec.size() && rec[i + 1] == '"') {
          ++i;
        } else {
          quoted = false;
        }
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      ++fields;
    } else if (c == '\n' || c == '\r') {
      return std::nullopt;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    fuzz::ChoppedReader body{fuzz::Chopped(data, size)};
    auto o = cj::DecodeObject(body, {.maxBytes = server::kEventLineLimit});
    if (!o && o.error().message().empty()) fuzz::fail("error without text");
    if (o) {
      auto report = protocol::EventReportFromJSON(*o);
      if (report) (void)cj::Marshal(server::eventFromReport(*report, "fuzz", core::Time::Now()));
    }
  }

  static fuzz::InputFile file;
  const std::string& path = file.write(data, size);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  std::vector<std::string> forward, backward;
  int64_t last = 0;
  auto st = server::scanLines(
      fd, 0, static_cast<int64_t>(size),
      [&](std::string_view line, bool terminated, int64_t next) {
        if (next <= last || next > static_cast<int64_t>(size)) fuzz::fail("line offsets out of order");
        if (!terminated && next != static_cast<int64_t>(size)) fuzz::fail("an unterminated line before the end");
        last = next;
        forward.emplace_back(line);
        return true;
      },
      path);
  if (!st) fuzz::fail("scan of an in-memory file failed");
  if (last != static_cast<int64_t>(size)) fuzz::fail("scan stopped before the end");
  auto bst = server::scanLinesBackward(
      fd, static_cast<int64_t>(size),
      [&](std::string_view line) {
        backward.emplace_back(line);
        return true;
      },
      path);
  ::close(fd);
  if (!bst) fuzz::fail("backward scan of an in-memory file failed");
  bool shortLines = size < server::kEventLineLimit;
  if (shortLines) {
    // Empty lines carry no event; the backward scan may see one after a final LF.
    auto drop = [](std::vector<std::string>& v) { std::erase_if(v, [](const std::string& l) { return l.empty(); }); };
    auto fwd = forward;
    drop(fwd);
    drop(backward);
    std::reverse(backward.begin(), backward.end());
    if (backward != fwd) fuzz::fail("forward and backward scans differ");
  }

  std::vector<server::Event> events;
  for (const auto& line : forward) {
    auto e = server::eventFromLine(line);
    if (!e) continue;
    std::string a = cj::Marshal(*e);
    if (server::eventLineSize(*e) != a.size() + 1) fuzz::fail("an event's line is sized otherwise");
    auto again = server::eventFromLine(a);
    if (!again) fuzz::fail("a written event does not read back");
    if (cj::Marshal(*again) != a) fuzz::fail("an event does not write the same bytes twice");
    std::string rec;
    server::appendCSVRecord(rec, *e);
    auto n = csvFields(rec);
    if (!n || *n != 12) fuzz::fail("a CSV record without its 12 fields");
    events.push_back(std::move(*e));
  }
  for (const auto& m : server::machinesFrom(events)) (void)cj::Marshal(m);
  return 0;
}
