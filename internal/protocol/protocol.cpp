/*
 * Converts image, driver pack, profile, technician code and discovery records to JSON and reads
 * some of them back. Each writer fixes the key order by its order of calls, and the readers use
 * the same key names, so a renamed key has to change on both sides. The rest is rules for text:
 * product keys, placeholder hardware values and computer names. Both computer name functions go
 * through computerNameCharacters, so the shortest name of a template is judged by the same
 * character rules as a real name.
 */
#include "internal/protocol/protocol.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"

namespace corvane::protocol {

namespace json = core::json;

void ToJSON(json::Writer& w, const ServiceRecord& r) {
  w.beginObject();
  w.field("time", r.Time);
  w.fieldOmit("description", r.Description);
  w.fieldOmit("packages", r.Packages);
  w.fieldOmit("by", r.By);
  w.field("result", r.Result);
  w.fieldOmit("message", r.Message);
  w.fieldOmit("rolled_back_to", r.RolledBackTo);
  w.fieldOmit("version", r.Version);
  w.fieldOmit("skipped", r.Skipped);
  w.fieldOmit("removed_apps", r.RemovedApps);
  w.fieldOmit("size_before", r.SizeBefore);
  w.fieldOmit("size_after", r.SizeAfter);
  w.endObject();
}

void ToJSON(json::Writer& w, const ImageInfo& i) {
  w.beginObject();
  w.field("id", i.ID);
  w.field("name", i.Name);
  w.fieldOmit("description", i.Description);
  w.fieldOmit("os_name", i.OSName);
  w.fieldOmit("category", i.Category);
  w.field("size_bytes", i.SizeBytes);
  w.fieldOmit("sha256", i.SHA256);
  w.field("created_at", i.CreatedAt);
  w.fieldOmit("created_by", i.CreatedBy);
  w.fieldOmit("capture_intent", i.CaptureIntent);
  w.fieldOmit("architecture", i.Architecture);
  w.fieldOmit("version", i.Version);
  w.fieldOmit("serviced_at", i.ServicedAt);
  // The key is left out for an empty history, so the array is opened only when there is a record
  // to write.
  if (!i.ServiceHistory.empty()) {
    w.key("service_history").beginArray();
    for (const auto& r : i.ServiceHistory) ToJSON(w, r);
    w.endArray();
  }
  w.endObject();
}

void ToJSON(json::Writer& w, const std::vector<ImageInfo>& list) {
  w.beginArray();
  for (const auto& i : list) ToJSON(w, i);
  w.endArray();
}

void ToJSON(json::Writer& w, const DriverPack& d) {
  w.beginObject();
  w.field("id", d.ID);
  w.field("name", d.Name);
  // Uses field and not fieldOmit: the key stays even when there are no models.
  w.field("models", d.Models);
  w.field("size_bytes", d.SizeBytes);
  w.fieldOmit("sha256", d.SHA256);
  w.field("created_at", d.CreatedAt);
  w.fieldOmit("created_by", d.CreatedBy);
  w.fieldOmit("inf_count", d.INFCount);
  w.endObject();
}

// The passwords and the product key are written as they stand when they are not empty. A caller
// that must not show them has to clear them first.
void ToJSON(json::Writer& w, const DeployProfile& p) {
  w.beginObject();
  w.field("id", p.ID);
  w.field("name", p.Name);
  w.fieldOmit("name_template", p.NameTemplate);
  w.fieldOmit("organization", p.Organization);
  w.fieldOmit("locale", p.Locale);
  w.fieldOmit("time_zone", p.TimeZone);
  w.fieldOmit("admin_user", p.AdminUser);
  w.fieldOmit("admin_password", p.AdminPassword);
  w.fieldOmit("has_secrets", p.HasSecrets);
  w.fieldOmit("domain_join_domain", p.DomainJoinDomain);
  w.fieldOmit("domain_join_ou", p.DomainJoinOU);
  w.fieldOmit("domain_join_user", p.DomainJoinUser);
  w.fieldOmit("domain_join_password", p.DomainJoinPassword);
  w.fieldOmit("first_boot_cmd", p.FirstBootCmd);
  w.fieldOmit("after_deploy", p.AfterDeploy);
  w.fieldOmit("windows_activation", p.WindowsActivation);
  w.fieldOmit("windows_product_key", p.WindowsProductKey);
  w.field("next_seq", p.NextSeq);
  w.field("created_at", p.CreatedAt);
  w.endObject();
}

// Returns a plain record with no error, so a caller is not told of a missing or wrong value. A
// check such as for an empty id is the caller's to make.
DriverPack DriverPackFromJSON(const boost::json::object& o) {
  DriverPack d;
  json::GetString(o, "id", d.ID);
  json::GetString(o, "name", d.Name);
  json::GetStrings(o, "models", d.Models);
  json::GetInt64(o, "size_bytes", d.SizeBytes);
  json::GetString(o, "sha256", d.SHA256);
  json::GetTime(o, "created_at", d.CreatedAt);
  json::GetString(o, "created_by", d.CreatedBy);
  json::GetInt64(o, "inf_count", d.INFCount);
  return d;
}

DeployProfile DeployProfileFromJSON(const boost::json::object& o) {
  DeployProfile p;
  json::GetString(o, "id", p.ID);
  json::GetString(o, "name", p.Name);
  json::GetString(o, "name_template", p.NameTemplate);
  json::GetString(o, "organization", p.Organization);
  json::GetString(o, "locale", p.Locale);
  json::GetString(o, "time_zone", p.TimeZone);
  json::GetString(o, "admin_user", p.AdminUser);
  json::GetString(o, "admin_password", p.AdminPassword);
  json::GetBool(o, "has_secrets", p.HasSecrets);
  json::GetString(o, "domain_join_domain", p.DomainJoinDomain);
  json::GetString(o, "domain_join_ou", p.DomainJoinOU);
  json::GetString(o, "domain_join_user", p.DomainJoinUser);
  json::GetString(o, "domain_join_password", p.DomainJoinPassword);
  json::GetString(o, "first_boot_cmd", p.FirstBootCmd);
  json::GetString(o, "after_deploy", p.AfterDeploy);
  json::GetString(o, "windows_activation", p.WindowsActivation);
  json::GetString(o, "windows_product_key", p.WindowsProductKey);
  json::GetInt64(o, "next_seq", p.NextSeq);
  json::GetTime(o, "created_at", p.CreatedAt);
  return p;
}

void ToJSON(json::Writer& w, const DiscoveryReply& r) {
  w.beginObject();
  w.field("product", r.Product);
  w.field("name", r.Name);
  w.field("version", r.Version);
  w.field("api_port", r.APIPort);
  w.fieldOmit("fingerprint", r.Fingerprint);
  w.endObject();
}

namespace {
// Writes the fields without opening an object, so that a listed code and the reply to a new one
// share the same keys in the same order. The caller must have an object open.
void techCodeFields(json::Writer& w, const TechCode& t) {
  w.field("id", t.ID);
  w.field("name", t.Name);
  w.field("prefix", t.Prefix);
  w.field("created_at", t.CreatedAt);
  w.fieldOmit("last_used", t.LastUsed);
  w.fieldOmit("expires_at", t.ExpiresAt);
  w.fieldOmit("profile_secrets", t.ProfileSecrets);
}
}  // namespace

void ToJSON(json::Writer& w, const TechCode& t) {
  w.beginObject();
  techCodeFields(w, t);
  w.endObject();
}

void ToJSON(json::Writer& w, const std::vector<TechCode>& list) {
  w.beginArray();
  for (const auto& t : list) ToJSON(w, t);
  w.endArray();
}

// The code stands beside the technician's fields in one flat object. TechCode's own writer has no
// such key, so lists do not show it.
void ToJSON(json::Writer& w, const TechCreateReply& r) {
  w.beginObject();
  techCodeFields(w, r.Tech);
  w.field("code", r.Code);
  w.endObject();
}

ServiceRecord ServiceRecordFromJSON(const boost::json::object& o) {
  ServiceRecord r;
  json::GetTime(o, "time", r.Time);
  json::GetString(o, "description", r.Description);
  json::GetStrings(o, "packages", r.Packages);
  json::GetString(o, "by", r.By);
  json::GetString(o, "result", r.Result);
  json::GetString(o, "message", r.Message);
  json::GetInt64(o, "rolled_back_to", r.RolledBackTo);
  json::GetInt64(o, "version", r.Version);
  json::GetStrings(o, "skipped", r.Skipped);
  json::GetStrings(o, "removed_apps", r.RemovedApps);
  json::GetInt64(o, "size_before", r.SizeBefore);
  json::GetInt64(o, "size_after", r.SizeAfter);
  return r;
}

ImageInfo ImageInfoFromJSON(const boost::json::object& o) {
  ImageInfo i;
  json::GetString(o, "id", i.ID);
  json::GetString(o, "name", i.Name);
  json::GetString(o, "description", i.Description);
  json::GetString(o, "os_name", i.OSName);
  json::GetString(o, "category", i.Category);
  json::GetInt64(o, "size_bytes", i.SizeBytes);
  json::GetString(o, "sha256", i.SHA256);
  json::GetTime(o, "created_at", i.CreatedAt);
  json::GetString(o, "created_by", i.CreatedBy);
  json::GetString(o, "capture_intent", i.CaptureIntent);
  json::GetString(o, "architecture", i.Architecture);
  json::GetInt64(o, "version", i.Version);
  json::GetOptTime(o, "serviced_at", i.ServicedAt);
  // A history that is missing or not an array leaves the list empty, and elements that are not
  // objects are skipped, so [1,{}] gives one record.
  if (auto it = o.find("service_history"); it != o.end() && it->value().is_array()) {
    for (const auto& e : it->value().get_array()) {
      if (e.is_object()) i.ServiceHistory.push_back(ServiceRecordFromJSON(e.get_object()));
    }
  }
  return i;
}

namespace {
bool isAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isAsciiUpper(char32_t c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

// Accepts a key in either case, with spaces, tabs or dashes anywhere, and returns it as five
// groups of five joined by dashes. On failure the text is empty and the flag false.
std::pair<std::string, bool> NormalizeWindowsProductKey(std::string_view text) {
  std::string upper = core::ToUpper(text);
  std::string keep;
  // i moves by the length of the decoded character, so a character of several bytes is judged as
  // one.
  for (size_t i = 0; i < upper.size();) {
    size_t len;
    char32_t c = core::DecodeRune(upper, i, len);
    i += len;
    if (c == '\t' || c == ' ' || c == '-') continue;
    if (isAsciiDigit(c) || isAsciiUpper(c)) {
      keep += static_cast<char>(c);
      continue;
    }
    return {"", false};
  }
  // Counts letters and digits alone, since separators were skipped. The grouping below relies on
  // exactly 25.
  if (keep.size() != 25) return {"", false};
  std::string out;
  for (size_t g = 0; g < 5; ++g) {
    if (g) out += '-';
    out += keep.substr(g * 5, 5);
  }
  return {out, true};
}

// Matches the whole value after trimming and lowering, so " None " is a placeholder and "none-1"
// is not. Empty text gives false.
bool PlaceholderSMBIOSValue(std::string_view text) {
  // Entries must be in lower case to match. The array size must equal their number: a spare place
  // would hold an empty string and make empty text count as a placeholder.
  static const std::array<std::string_view, 10> kPlaceholders = {
      "n/a",           "none",           "0123456789",       "no asset tag",          "not specified",
      "default string", "asset-1234567890", "system serial number", "chassis serial number", "to be filled by o.e.m."};
  std::string v = core::ToLower(core::TrimSpace(text));
  for (auto p : kPlaceholders) {
    if (v == p) return true;
  }
  return false;
}

namespace {

// NormalizeComputerName before its cut.
std::string computerNameCharacters(std::string_view text) {
  // Upper case comes first, since just A to Z, digits and dashes survive below. For example, "
  // my_pc 01! " becomes MY-PC-01.
  std::string upper = core::ToUpper(core::TrimSpace(text));
  std::string out;
  for (size_t i = 0; i < upper.size();) {
    size_t len;
    char32_t c = core::DecodeRune(upper, i, len);
    i += len;
    if (c == ' ' || c == '_') {
      out += '-';
    } else if (c == '-' || isAsciiDigit(c) || isAsciiUpper(c)) {
      // Other characters are dropped without a replacement. The cast is exact because only ASCII
      // gets here.
      out += static_cast<char>(c);
    }
  }
  // Dashes at both ends are removed. A name of dashes alone, or with nothing left, returns here,
  // before substr could be given an invalid start.
  size_t b = out.find_first_not_of('-');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

}  // namespace

std::string NormalizeComputerName(std::string_view text) {
  std::string out = computerNameCharacters(text);
  // Cutting by bytes cannot split a character, because those left are ASCII.
  if (out.size() > kComputerNameMaxChars) out.resize(kComputerNameMaxChars);
  return out;
}

// Expands a template to its shortest result: number tokens give their first number, text tokens
// give nothing. PC-{SEQ:3}-{SERIAL} becomes PC-001- and then PC-001. The result is not cut to the
// maximum length, so a caller can see when it is too long.
std::string ShortestTemplateComputerName(std::string_view t) {
  std::string expanded;
  for (size_t i = 0; i < t.size();) {
    // A brace that is never closed gives npos and is copied as an ordinary character, which
    // computerNameCharacters later drops.
    size_t close = t[i] == '{' ? t.find('}', i) : std::string_view::npos;
    if (close != std::string_view::npos) {
      std::string_view token = t.substr(i + 1, close - i - 1);
      std::string_view width = token.starts_with("SEQ:") ? token.substr(4) : std::string_view();
      // One or two digits only, so stoul below cannot throw. {SEQ:123} is not a token and is
      // copied, ending up as SEQ123.
      bool digits = !width.empty() && width.size() <= 2 &&
                    width.find_first_not_of("0123456789") == std::string_view::npos;
      // {SEQ:3} adds two zeros and then the 1. {SEQ:0} is treated as width 1, which keeps the
      // subtraction from going below zero.
      if (token == "SEQ" || digits) {
        // The first number, as wide as the token asks.
        expanded.append(digits ? std::max<size_t>(std::stoul(std::string(width)), 1) - 1 : 0, '0');
        expanded += '1';
        i = close + 1;
        continue;
      }
      // The shortest form of these values is taken as no text at all.
      if (token == "SERIAL" || token == "ASSET" || token == "MODEL") {
        i = close + 1;
        continue;
      }
    }
    // Unknown tokens also come through here, one character at a time.
    expanded += t[i++];
  }
  return computerNameCharacters(expanded);
}

}  // namespace corvane::protocol
