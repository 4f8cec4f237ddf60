/*
 * Writes network-boot log entries and diagnoses as JSON objects, with keys in a fixed order. Both
 * take their time through one helper that formats it with the local offset.
 */
#include "internal/protocol/pxe_records.h"

#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {

namespace {
// Request-log times keep the server's local offset.
void localTime(core::json::Writer& w, std::string_view key, const core::Time& t) {
  w.key(key).string(t.formatLocal());
}
}  // namespace

void ToJSON(core::json::Writer& w, const PXERequestLogEntry& e) {
  w.beginObject();
  localTime(w, "time", e.Time);
  w.field("mac", e.MAC).field("arch", e.Arch).field("stage", e.Stage).fieldOmit("file", e.File);
  w.endObject();
}

// Reuses the single-entry writer and keeps the order of the vector; an empty one gives [].
void ToJSON(core::json::Writer& w, const std::vector<PXERequestLogEntry>& list) {
  w.beginArray();
  for (const auto& e : list) ToJSON(w, e);
  w.endArray();
}

// Unlike in a log entry, arch is dropped here when empty, whereas stage, state and summary are
// written regardless.
void ToJSON(core::json::Writer& w, const PXEDiagnosis& d) {
  w.beginObject();
  localTime(w, "time", d.Time);
  w.fieldOmit("client", d.Client).fieldOmit("arch", d.Arch).field("stage", d.Stage).field("state", d.State);
  w.field("summary", d.Summary).fieldOmit("next_step", d.NextStep);
  w.endObject();
}

}  // namespace corvane::protocol
