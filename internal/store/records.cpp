/*
 * Turns the text of the store's JSON files into values of a checked shape, so that a bad hand edit
 * stops the load with a reason. A record file goes through loadRecords, which reads it, has
 * decodeArray split it into rows and passes each row to the given check before handing it out as
 * an object. The checks compare fields against a table of expected kinds and, for images and
 * driver packs, test the ID as well. decodeStrings builds on decodeArray in the same way for a
 * plain list of names. One bad row fails the whole file.
 */
#include "internal/store/records.h"

#include <initializer_list>
#include <utility>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/store/store.h"

namespace corvane::store {

namespace bj = boost::json;
using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

enum class Kind { String, Integer, Bool, Strings, Time, Objects };

// The text ends the message of checkKinds, as in "into field ImageInfo.version of type integer".
std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Bool: return "bool";
    case Kind::Strings: return "list of strings";
    case Kind::Time: return "time";
    case Kind::Objects: return "list of objects";
  }
  return "";
}

bool hasKind(const bj::value& v, Kind k) {
  if (v.is_null()) return true;  // null leaves a field unset
  switch (k) {
    case Kind::String: return v.is_string();
    case Kind::Integer: return core::json::AsInt64(v).has_value();
    case Kind::Bool: return v.is_bool();
    case Kind::Strings:
      if (!v.is_array()) return false;
      for (const auto& e : v.get_array()) {
        // A null element is refused here: "models": [null] fails although "models": null passes.
        if (!e.is_string()) return false;
      }
      return true;
    // Being a string is not enough: the text must also parse as a time, so a mistyped date is
    // reported under its field's name.
    case Kind::Time: return v.is_string() && core::Time::Parse(v.get_string()).has_value();
    case Kind::Objects:
      if (!v.is_array()) return false;
      for (const auto& e : v.get_array()) {
        // Null elements pass here, unlike in a list of strings, and the fields inside the objects
        // are not looked at.
        if (!e.is_object() && !e.is_null()) return false;
      }
      return true;
  }
  return false;
}

// Goes by the table, not by the row: a key the table lacks is ignored, an absent key passes, and
// the first mismatch in table order is the one reported. Success also means that the row is an
// object, which checkFileID and loadRecords rely on.
Status checkKinds(const bj::value& row, std::string_view what,
                  std::initializer_list<std::pair<std::string_view, Kind>> fields) {
  if (!row.is_object()) {
    return Fail(core::Errorf("json: cannot unmarshal {} into a value of type {}", core::json::KindName(row), what));
  }
  const auto& o = row.get_object();
  for (const auto& [key, kind] : fields) {
    auto it = o.find(key);
    if (it == o.end() || hasKind(it->value(), kind)) continue;
    return Fail(core::Errorf("json: cannot unmarshal {} into field {}.{} of type {}",
                             core::json::KindName(it->value()), what, key, kindName(kind)));
  }
  return Ok();
}

// Call it only after checkKinds has passed: get_object does not report a row of another kind. An
// empty ID fails too, since validID wants 12 characters.
Status checkFileID(const bj::value& row, std::string_view what) {
  const auto& o = row.get_object();
  std::string id;
  core::json::GetString(o, "id", id);
  if (!validID(id)) return Fail(core::Errorf("{} ID {} is not 12 hexadecimal characters", what, core::Quote(id)));
  return Ok();
}

}  // namespace

Result<std::vector<bj::value>> decodeArray(std::string_view text, std::string_view what) {
  ASSIGN_OR_RETURN(bj::value v, core::json::Parse(text, {.rejectTrailing = true}));
  if (v.is_null()) return std::vector<bj::value>{};
  if (!v.is_array()) {
    return Fail(core::Errorf("json: cannot unmarshal {} into a list of {}", core::json::KindName(v), what));
  }
  // Moved, not copied: a copy would hold the whole tree twice.
  auto& a = v.get_array();
  std::vector<bj::value> out;
  out.reserve(a.size());
  for (auto& e : a) out.push_back(std::move(e));
  return out;
}

// A null element becomes an empty string and keeps its place: ["a", null] gives "a" and "".
Result<std::vector<std::string>> decodeStrings(std::string_view text) {
  ASSIGN_OR_RETURN(auto rows, decodeArray(text, "string"));
  std::vector<std::string> out;
  for (const auto& r : rows) {
    if (r.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!r.is_string()) {
      return Fail(core::Errorf("json: cannot unmarshal {} into a value of type string", core::json::KindName(r)));
    }
    out.emplace_back(r.get_string());
  }
  return out;
}

Result<std::vector<bj::object>> loadRecords(const std::string& path, std::string_view what, std::string_view name,
                                            Status (*check)(const bj::value&)) {
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().isNotExist()) return std::vector<bj::object>{};
    return Fail(data.error());
  }
  auto corrupt = [&](const Error& e) {
    return Fail(core::Wrapf(e, "store: corrupt {}: {}", name, e.message()));
  };
  auto rows = decodeArray(*data, what);
  // The swap gives the buffer back at once; clear() would keep its capacity allocated.
  std::string().swap(*data);  // the text is no longer needed beside its tree
  if (!rows) return corrupt(rows.error());
  std::vector<bj::object> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // The check has to come before as_object below, which throws on a value that is not an object.
    if (auto st = check(row); !st) return corrupt(st.error());
    out.push_back(std::move(row.as_object()));
  }
  return out;
}

Status checkImageRecord(const bj::value& row) {
  TRY(checkKinds(row, "ImageInfo",
                 {{"id", Kind::String}, {"name", Kind::String}, {"description", Kind::String},
                  {"os_name", Kind::String}, {"category", Kind::String}, {"size_bytes", Kind::Integer},
                  {"sha256", Kind::String}, {"created_at", Kind::Time}, {"created_by", Kind::String},
                  {"capture_intent", Kind::String}, {"architecture", Kind::String}, {"version", Kind::Integer},
                  {"serviced_at", Kind::Time}, {"service_history", Kind::Objects}}));
  return checkFileID(row, "image");
}

// The ID is tested because driverZipPath builds the name of the pack's ZIP from it.
Status checkDriverRecord(const bj::value& row) {
  TRY(checkKinds(row, "DriverPack",
                 {{"id", Kind::String}, {"name", Kind::String}, {"models", Kind::Strings},
                  {"size_bytes", Kind::Integer}, {"sha256", Kind::String}, {"created_at", Kind::Time},
                  {"created_by", Kind::String}, {"inf_count", Kind::Integer}}));
  return checkFileID(row, "driver pack");
}

// The ID is tested only for being a string: the store's path helpers build no path from it, as the
// profiles share one profiles.json.
Status checkProfileRecord(const bj::value& row) {
  return checkKinds(row, "DeployProfile",
                    {{"id", Kind::String}, {"name", Kind::String}, {"name_template", Kind::String},
                     {"organization", Kind::String}, {"locale", Kind::String}, {"time_zone", Kind::String},
                     {"admin_user", Kind::String}, {"admin_password", Kind::String}, {"has_secrets", Kind::Bool},
                     {"domain_join_domain", Kind::String}, {"domain_join_ou", Kind::String},
                     {"domain_join_user", Kind::String}, {"domain_join_password", Kind::String},
                     {"first_boot_cmd", Kind::String}, {"after_deploy", Kind::String},
                     {"windows_activation", Kind::String}, {"windows_product_key", Kind::String},
                     {"next_seq", Kind::Integer}, {"created_at", Kind::Time}});
}

}  // namespace corvane::store
