/*
 * Writes the record of automatic backup runs as JSON and reads it back from auto-backup-state.json
 * in the data folder. Reading never fails towards the caller: a missing file gives an empty state,
 * and an unreadable or malformed one gives an empty state with a warning. The keys written and the
 * keys parsed have to stay the same.
 */
#include "internal/server/backup_state.h"

namespace corvane::server {

namespace json = core::json;

void ToJSON(json::Writer& w, const persistedAutoBackupState& s) {
  w.beginObject();
  w.fieldOmit("destination_id", s.destination_id);
  w.fieldOmit("last_attempt", s.last_attempt);
  w.fieldOmit("last_success", s.last_success);
  w.fieldOmit("last_error", s.last_error);
  w.fieldOmit("last_warning", s.last_warning);
  w.fieldOmit("last_path", s.last_path);
  w.fieldOmit("last_size", s.last_size);
  w.endObject();
}

namespace {
// Strict reading: the file is one object whose known keys have their own types.
core::Result<persistedAutoBackupState> parseState(const std::string& text) {
  ASSIGN_OR_RETURN(auto v, json::Parse(text, {.rejectTrailing = true}));
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot unmarshal {} into the backup state", json::KindName(v)));
  const auto& o = v.get_object();
  persistedAutoBackupState s;
  // An absent value keeps the field's default; a value of the wrong type fails the whole state.
  auto str = [&](std::string_view k, std::string& out) -> core::Status {
    ASSIGN_OR_RETURN(auto val, json::RequireString(o, k));
    if (val) out = *val;
    return core::Ok();
  };
  // A time that is present but does not parse, even an empty string, is an error too.
  auto tim = [&](std::string_view k, std::optional<core::Time>& out) -> core::Status {
    ASSIGN_OR_RETURN(auto val, json::RequireString(o, k));
    if (!val) return core::Ok();
    ASSIGN_OR_RETURN(core::Time t, core::Time::Parse(*val));
    out = t;
    return core::Ok();
  };
  TRY(str("destination_id", s.destination_id));
  TRY(tim("last_attempt", s.last_attempt));
  TRY(tim("last_success", s.last_success));
  TRY(str("last_error", s.last_error));
  TRY(str("last_warning", s.last_warning));
  TRY(str("last_path", s.last_path));
  ASSIGN_OR_RETURN(auto size, json::RequireInt64(o, "last_size"));
  if (size) s.last_size = *size;
  return s;
}
}  // namespace

AutoBackupStateRead readAutoBackupState(const std::string& dataDir) {
  AutoBackupStateRead out;
  auto text = core::ReadFile(core::JoinPath(dataDir, "auto-backup-state.json"));
  if (!text) {
    // No file is normal before the first run, so it brings no warning.
    if (!text.error().isNotExist()) {
      out.warning = "automatic backup state could not be read: " + text.error().message();
    }
    return out;
  }
  auto st = parseState(*text);
  if (!st) {
    out.warning = "automatic backup state is invalid and will be replaced after the next run: " + st.error().message();
    return out;
  }
  // Assigned only after every key has parsed, so a half-read state never gets out.
  out.state = std::move(*st);
  return out;
}

}  // namespace corvane::server
