// Release bundle validation. The bundle must be exactly what its manifest lists,
// both media sets must pass the full media inspection in the structured layout,
// and each set's build manifest must carry a complete release qualification.
#include "internal/server/netboot/release_bundle.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <boost/json/value.hpp>
#include <fmt/ranges.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/pxe/pxe.h"

namespace corvane::server {

namespace {

namespace bj = boost::json;

// Accepts or rejects a folder of release media, stopping at the first check that fails and
// returning an error that describes it. ValidateReleaseBundle checks its arguments and the
// top-level manifest, then hashes the listed files and walks the folder, and last looks at the
// media set of each architecture. Both kinds of manifest pass through readJSONDocument, which
// parses one value and hands it to a decoder: a table of key names and setters that write straight
// into the caller's record. Keys a document leaves out keep their zero defaults, so later checks
// meet 0, false or an empty string rather than a decoding error.
constexpr std::string_view kBundleManifestName = "bundle-manifest.json";
// Upper bound on the entries in the manifest's files list, tested before any of them is opened or
// hashed.
constexpr size_t kMaxBundleFiles = 100000;
// Serves as the allowed set, as the required count and as the order in which media sets are
// checked. Entries must be lower case, because manifest values are lower-cased before they are
// looked up here.
const std::vector<std::string> kReleaseArchitectures = {"amd64", "arm64"};

// --- Paths -------------------------------------------------------------------------

std::optional<std::string> cleanAbsolute(const std::string& p) {
  // Made absolute first and cleaned second, so that two spellings of one location can be compared
  // as plain strings.
  auto abs = platform::AbsolutePath(p);
  if (!abs) return std::nullopt;
  return core::CleanPath(*abs);
}

// --- JSON documents ------------------------------------------------------------------

// Binding of JSON objects to records: keys match without regard to letter case,
// an exact match first; unknown keys are ignored; null leaves a field as it is; a
// value of another type fails the decoding.
using Setter = std::function<std::optional<std::string>(const bj::value&)>;
// The name is only a view, so it has to point at storage that outlives the table; the tables here
// use string literals.
struct Field {
  std::string_view name;
  Setter set;
};
using Fields = std::vector<Field>;

// The field argument is the full dotted path, such as Client.Sha256, so the message tells nested
// fields apart.
std::string typeError(const bj::value& v, std::string_view field, std::string_view type) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", core::json::KindName(v), field, type);
}

// Values are written as the keys are met, so an error part way leaves the record partly filled and
// the caller must discard it. A null value counts as success and changes nothing: a document that
// is just null decodes to an all-default record, which then fails on its schema version of 0.
std::optional<std::string> decodeObject(const bj::value& v, const Fields& fields, std::string_view what) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_object()) return typeError(v, what, "object");
  for (const auto& kv : v.as_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    const Field* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) {
        match = &f;
        break;
      }
    }
    // Runs only when no exact name was found. If one object holds both "path" and "Path", both
    // reach the same field and the one that comes later in the object overwrites the other, unless
    // it is null.
    for (size_t i = 0; !match && i < fields.size(); ++i) {
      if (core::EqualFold(fields[i].name, key)) match = &fields[i];
    }
    if (!match) continue;
    if (auto err = match->set(kv.value())) return err;
  }
  return std::nullopt;
}

// The setter keeps a reference to the target, not a copy, so the record must stay alive and in
// place for as long as the decoder can run. The same holds for the other setters below that take
// an output argument.
Setter text(std::string& out, std::string field) {
  return [&out, field](const bj::value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) return typeError(v, field, "string");
    // Copied by length, so a string with an embedded zero byte is kept whole.
    out.assign(v.as_string().data(), v.as_string().size());
    return std::nullopt;
  };
}

Setter integer(int64_t& out, std::string field) {
  return [&out, field](const bj::value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    // A value for which AsInt64 gives no result is reported as a type mismatch, and the target
    // keeps its former value.
    auto n = core::json::AsInt64(v);
    if (!n) return typeError(v, field, "int");
    out = *n;
    return std::nullopt;
  };
}

Setter boolean(bool& out, std::string field) {
  return [&out, field](const bj::value& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (!v.is_bool()) return typeError(v, field, "bool");
    out = v.as_bool();
    return std::nullopt;
  };
}

// Unlike the scalar setters, null here empties the target. The new list is built aside and moved
// in only once each element has decoded, so a bad element leaves the old list untouched.
Setter texts(std::vector<std::string>& out, std::string field) {
  return [&out, field](const bj::value& v) -> std::optional<std::string> {
    if (v.is_null()) {
      out.clear();
      return std::nullopt;
    }
    if (!v.is_array()) return typeError(v, field, "[]string");
    std::vector<std::string> list;
    for (const auto& e : v.as_array()) {
      std::string s;
      // A null element passes the text setter without writing, so it becomes an empty string in
      // the list: ["a", null] gives two entries, "a" and "".
      if (auto err = text(s, field)(e)) return err;
      list.push_back(std::move(s));
    }
    out = std::move(list);
    return std::nullopt;
  };
}

// Owns its nested field table, since the tables are built as temporaries while the outer one is
// set up. A null or partial object leaves the unnamed inner fields at their current values.
Setter object(Fields fields, std::string field) {
  return [fields = std::move(fields), field](const bj::value& v) { return decodeObject(v, fields, field); };
}

// A list of records; `fieldsOf` binds the fields of one element.
template <class T>
Setter objects(std::vector<T>& out, std::string field, std::function<Fields(T&)> fieldsOf) {
  // The list is replaced as a whole, never appended to, so a key that turns up twice in different
  // letter case keeps only the later list.
  return [&out, field, fieldsOf](const bj::value& v) -> std::optional<std::string> {
    if (v.is_null()) {
      out.clear();
      return std::nullopt;
    }
    if (!v.is_array()) return typeError(v, field, "array");
    std::vector<T> list;
    for (const auto& e : v.as_array()) {
      T item;
      // The field table is built afresh for each element because its setters refer to this very
      // item; it is gone before the item is moved into the list. A null element yields a record
      // with default values, which is left for the later checks to judge.
      if (auto err = decodeObject(e, fieldsOf(item), field)) return err;
      list.push_back(std::move(item));
    }
    out = std::move(list);
    return std::nullopt;
  };
}

// Exactly the four white space characters of the JSON grammar. The standard isspace would also let
// form feed and vertical tab through.
bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Keeps control and non-ASCII bytes out of error messages: a line feed is shown as 0x0a and a
// letter as 'x'. The cast to unsigned char stops bytes from 0x80 up from being formatted as
// negative numbers where char is signed.
std::string describeChar(char c) {
  if (c >= 0x20 && c < 0x7f) return c == '\'' ? std::string("'\\''") : fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", static_cast<unsigned char>(c));
}

// Parses the value that starts at or after `at` (white space skipped) and moves
// `at` past it.
core::Result<bj::value> parseValueAt(std::string_view in, size_t& at) {
  while (at < in.size() && isJSONSpace(in[at])) ++at;
  // Covers empty input and input of white space alone, before a parser is set up.
  if (at == in.size()) return core::Fail(core::Error("unexpected end of JSON input"));
  core::json::TreeSink tree;
  core::json::Feeder p(tree);
  bj::error_code ec;
  size_t used = p.write(in.substr(at), ec, true);
  if (ec) {
    // The parser was given only the tail of the input, so its own offset is shifted by the start
    // position. Offsets count from after a byte-order mark, because the caller has already removed
    // it.
    size_t bad = at + p.errorOffset();
    if (p.errorByte()) {
      return core::Fail(core::Errorf("invalid character {} in JSON input at offset {}", describeChar(*p.errorByte()), bad));
    }
    return core::Fail(core::Errorf("invalid JSON: {}", ec.message()));
  }
  // The value can still be open once the input has been fed in. Finishing tells the parser that
  // nothing more will come, so a cut-off document such as {"a": ends in an error here instead of
  // passing as a value.
  if (!p.done()) {
    p.finish(ec);
    if (ec || !p.done()) return core::Fail(core::Error("unexpected end of JSON input"));
  }
  // Moves only past what the parser consumed; whatever follows the value is left for the caller to
  // examine.
  at += used;
  return tree.release();
}

using Decode = std::function<std::optional<std::string>(const bj::value&)>;

// Reads a small JSON document whole: status and size checked first, at most
// limit + 1 bytes read, an optional UTF-8 byte-order mark, exactly one value.
core::Status readJSONDocument(const std::string& path, int64_t limit, const Decode& decode) {
  // These early tests reject folders, special files, empty files and oversized files before a
  // buffer is allocated.
  auto st = platform::StatPath(path);
  if (!st || !st->isRegular() || st->size == 0) {
    return core::Fail(core::Errorf("{} is missing or empty", core::Quote(path)));
  }
  if (st->size > limit) return core::Fail(core::Errorf("{} exceeds the {}-byte limit", core::Quote(path), limit));
  ASSIGN_OR_RETURN(platform::InputFile file, platform::InputFile::Open(path));
  std::string data;
  {
    // One byte beyond the limit is the most that is ever held, even if the file grows after its
    // size was taken.
    const size_t want = static_cast<size_t>(limit) + 1;
    // The spare byte lets an unchanged file be read without resizing: for a 4-byte file the buffer
    // has 5 bytes, the first read may fill 4, and the next one returns 0 and ends the loop.
    data.resize(std::min<size_t>(want, static_cast<size_t>(st->size) + 1));
    size_t got = 0;
    for (;;) {
      // Reached when the file turned out longer than its recorded size. The buffer doubles up to
      // the cap, and at the cap reading stops.
      if (got == data.size()) {
        if (data.size() >= want) break;
        data.resize(std::min(want, data.size() * 2));
      }
      ASSIGN_OR_RETURN(size_t n, file.read(data.data() + got, data.size() - got));
      if (n == 0) break;
      got += n;
    }
    // Cuts the unused tail, whose zero bytes would otherwise be parsed as text after the value.
    data.resize(got);
  }
  std::string_view in = data;
  // Needs at least three bytes before it looks at them; the casts make the comparison work where
  // char is signed. A JSON parser would treat the mark as an invalid character.
  if (in.size() > 2 && static_cast<uint8_t>(in[0]) == 0xEF && static_cast<uint8_t>(in[1]) == 0xBB &&
      static_cast<uint8_t>(in[2]) == 0xBF) {
    in.remove_prefix(3);
  }
  size_t at = 0;
  ASSIGN_OR_RETURN(bj::value first, parseValueAt(in, at));
  // Decoding comes before the look at trailing text, so a wrong field type is reported in
  // preference to leftovers after the value.
  if (auto err = decode(first)) return core::Fail(core::Error(*err));
  size_t rest = at;
  while (rest < in.size() && isJSONSpace(in[rest])) ++rest;
  if (rest == in.size()) return core::Ok();
  // Parses the leftover text just to choose the message: {} {} is reported as more than one value,
  // while {} x gives the syntax error at the stray character.
  auto second = parseValueAt(in, rest);
  if (second) return core::Fail(core::Error("contains more than one JSON value"));
  return core::Fail(second.error());
}

// --- Records ---------------------------------------------------------------------------

struct bundleFile {
  std::string path;
  int64_t bytes = 0;
  std::string sha256;
};

struct releaseBundleManifest {
  int64_t schema_version = 0;
  std::string version;
  bool release = false;
  std::vector<std::string> architectures;
  std::vector<bundleFile> files;
};

// The returned decoder refers to the members of m, so m must outlive it. Both callers of such
// decoders declare the record first and use the decoder within a single call.
Decode bundleManifestDecoder(releaseBundleManifest& m) {
  Fields fields = {
      {"schema_version", integer(m.schema_version, "schema_version")},
      {"version", text(m.version, "version")},
      {"release", boolean(m.release, "release")},
      {"architectures", texts(m.architectures, "architectures")},
      {"files", objects<bundleFile>(m.files, "files",
                                    [](bundleFile& f) {
                                      return Fields{{"path", text(f.path, "files.path")},
                                                    {"bytes", integer(f.bytes, "files.bytes")},
                                                    {"sha256", text(f.sha256, "files.sha256")}};
                                    })},
  };
  return [fields = std::move(fields)](const bj::value& v) -> std::optional<std::string> {
    if (!v.is_null() && !v.is_object()) return typeError(v, "releaseBundleManifest", "object");
    return decodeObject(v, fields, "releaseBundleManifest");
  };
}

// The defaults are chosen so that silence does not qualify: a missing SchemaVersion is 0 and not
// 1, and a missing Release is false. Member names follow the JSON keys, and numbers are signed so
// that a negative value can be decoded and then refused by the range checks.
struct releaseBuildManifest {
  int64_t SchemaVersion = 0;
  std::string CorvaneVersion;
  std::string Architecture;
  std::string SecureBootProfile;
  bool Release = false;
  bool CertifiedInboxStorage = false;
  struct {
    bool SupportedReleaseToolchain = false;
    struct {
      std::string RequiredKB;
      std::string AssertedKB;
      std::string Evidence;
      bool AutomaticallyVerified = false;
    } ADKServicing;
  } Toolchain;
  struct {
    std::string MediaPath, Machine, Sha256, AuthenticodeStatus, SignerSubject, SignerThumbprint,
        ExpectedSignerThumbprint;
  } Client;
  struct {
    std::string MediaPath, Machine;
    int64_t SizeBytes = 0;
    std::string Sha256, AuthenticodeStatus, SignerThumbprint;
  } CaptureReadiness;
  struct NICMatch {
    std::string CertifiedPrefix;
  };
  struct {
    int64_t WiredNetCount = 0;
    std::vector<std::string> CertifiedRecoveryNICHardwareIDs;
    std::vector<NICMatch> RecoveryNICMatches;
  } ReleaseQualification;
  struct MediaFile {
    std::string MediaPath;
    int64_t SizeBytes = 0;
    std::string Sha256;
  };
  MediaFile PXEBootManager;
  MediaFile BootWim;
  struct {
    std::string SetSHA256;
    int64_t InfCount = 0;
  } BootstrapDrivers;
  struct Catalog {
    std::string Sha256, SignatureStatus, SignerThumbprint;
  };
  struct Driver {
    std::string Role, Sha256, Class;
    bool WiredEthernet = false;
    std::vector<Catalog> Catalogs;
  };
  std::vector<Driver> Drivers;
};

// The name is the prefix for error paths, which lets several records of the same shape share one
// table while their messages stay distinct.
Fields mediaFileFields(releaseBuildManifest::MediaFile& f, const std::string& name) {
  return {{"MediaPath", text(f.MediaPath, name + ".MediaPath")},
          {"SizeBytes", integer(f.SizeBytes, name + ".SizeBytes")},
          {"Sha256", text(f.Sha256, name + ".Sha256")}};
}

// Nesting in the table mirrors nesting in the document. A new field needs both a member in the
// record and an entry here, as keys without an entry are silently skipped.
Decode buildManifestDecoder(releaseBuildManifest& m) {
  using M = releaseBuildManifest;
  auto& adk = m.Toolchain.ADKServicing;
  auto& c = m.Client;
  auto& cr = m.CaptureReadiness;
  auto& rq = m.ReleaseQualification;
  Fields fields = {
      {"SchemaVersion", integer(m.SchemaVersion, "SchemaVersion")},
      {"CorvaneVersion", text(m.CorvaneVersion, "CorvaneVersion")},
      {"Architecture", text(m.Architecture, "Architecture")},
      {"SecureBootProfile", text(m.SecureBootProfile, "SecureBootProfile")},
      {"Release", boolean(m.Release, "Release")},
      {"CertifiedInboxStorage", boolean(m.CertifiedInboxStorage, "CertifiedInboxStorage")},
      {"Toolchain",
       object({{"SupportedReleaseToolchain",
                boolean(m.Toolchain.SupportedReleaseToolchain, "Toolchain.SupportedReleaseToolchain")},
               {"ADKServicing",
                object({{"RequiredKB", text(adk.RequiredKB, "Toolchain.ADKServicing.RequiredKB")},
                        {"AssertedKB", text(adk.AssertedKB, "Toolchain.ADKServicing.AssertedKB")},
                        {"Evidence", text(adk.Evidence, "Toolchain.ADKServicing.Evidence")},
                        {"AutomaticallyVerified",
                         boolean(adk.AutomaticallyVerified, "Toolchain.ADKServicing.AutomaticallyVerified")}},
                       "Toolchain.ADKServicing")}},
              "Toolchain")},
      {"Client", object({{"MediaPath", text(c.MediaPath, "Client.MediaPath")},
                         {"Machine", text(c.Machine, "Client.Machine")},
                         {"Sha256", text(c.Sha256, "Client.Sha256")},
                         {"AuthenticodeStatus", text(c.AuthenticodeStatus, "Client.AuthenticodeStatus")},
                         {"SignerSubject", text(c.SignerSubject, "Client.SignerSubject")},
                         {"SignerThumbprint", text(c.SignerThumbprint, "Client.SignerThumbprint")},
                         {"ExpectedSignerThumbprint",
                          text(c.ExpectedSignerThumbprint, "Client.ExpectedSignerThumbprint")}},
                        "Client")},
      {"CaptureReadiness",
       object({{"MediaPath", text(cr.MediaPath, "CaptureReadiness.MediaPath")},
               {"Machine", text(cr.Machine, "CaptureReadiness.Machine")},
               {"SizeBytes", integer(cr.SizeBytes, "CaptureReadiness.SizeBytes")},
               {"Sha256", text(cr.Sha256, "CaptureReadiness.Sha256")},
               {"AuthenticodeStatus", text(cr.AuthenticodeStatus, "CaptureReadiness.AuthenticodeStatus")},
               {"SignerThumbprint", text(cr.SignerThumbprint, "CaptureReadiness.SignerThumbprint")}},
              "CaptureReadiness")},
      {"ReleaseQualification",
       object({{"WiredNetCount", integer(rq.WiredNetCount, "ReleaseQualification.WiredNetCount")},
               {"CertifiedRecoveryNICHardwareIDs",
                texts(rq.CertifiedRecoveryNICHardwareIDs, "ReleaseQualification.CertifiedRecoveryNICHardwareIDs")},
               {"RecoveryNICMatches",
                objects<M::NICMatch>(rq.RecoveryNICMatches, "ReleaseQualification.RecoveryNICMatches",
                                     [](M::NICMatch& n) {
                                       return Fields{{"CertifiedPrefix",
                                                      text(n.CertifiedPrefix,
                                                           "ReleaseQualification.RecoveryNICMatches.CertifiedPrefix")}};
                                     })}},
              "ReleaseQualification")},
      {"PXEBootManager", object(mediaFileFields(m.PXEBootManager, "PXEBootManager"), "PXEBootManager")},
      {"BootWim", object(mediaFileFields(m.BootWim, "BootWim"), "BootWim")},
      {"BootstrapDrivers",
       object({{"SetSHA256", text(m.BootstrapDrivers.SetSHA256, "BootstrapDrivers.SetSHA256")},
               {"InfCount", integer(m.BootstrapDrivers.InfCount, "BootstrapDrivers.InfCount")}},
              "BootstrapDrivers")},
      {"Drivers",
       objects<M::Driver>(m.Drivers, "Drivers",
                          [](M::Driver& d) {
                            return Fields{
                                {"Role", text(d.Role, "Drivers.Role")},
                                {"Sha256", text(d.Sha256, "Drivers.Sha256")},
                                {"Class", text(d.Class, "Drivers.Class")},
                                {"WiredEthernet", boolean(d.WiredEthernet, "Drivers.WiredEthernet")},
                                {"Catalogs", objects<M::Catalog>(d.Catalogs, "Drivers.Catalogs", [](M::Catalog& k) {
                                   return Fields{{"Sha256", text(k.Sha256, "Drivers.Catalogs.Sha256")},
                                                 {"SignatureStatus",
                                                  text(k.SignatureStatus, "Drivers.Catalogs.SignatureStatus")},
                                                 {"SignerThumbprint",
                                                  text(k.SignerThumbprint, "Drivers.Catalogs.SignerThumbprint")}};
                                 })},
                            };
                          })},
  };
  return [fields = std::move(fields)](const bj::value& v) -> std::optional<std::string> {
    if (!v.is_null() && !v.is_object()) return typeError(v, "releaseBuildManifest", "object");
    return decodeObject(v, fields, "releaseBuildManifest");
  };
}

// --- Checks ------------------------------------------------------------------------------

std::string joinArchitectures() { return fmt::format("{}", fmt::join(kReleaseArchitectures, " and ")); }

// Equal length, known names and no repeats together prove that the list is the required set in
// some order. ["ARM64", " amd64"] passes, since case and outer spaces are dropped, while ["amd64",
// "AMD64"] has the right length but fails as a repeat.
core::Status validateReleaseArchitectures(const std::vector<std::string>& list) {
  if (list.size() != kReleaseArchitectures.size()) {
    return core::Fail(core::Errorf("release bundle architectures must contain exactly {}", joinArchitectures()));
  }
  std::set<std::string> seen;
  for (const auto& entry : list) {
    std::string arch = core::ToLower(core::TrimSpace(entry));
    if (std::find(kReleaseArchitectures.begin(), kReleaseArchitectures.end(), arch) == kReleaseArchitectures.end()) {
      return core::Fail(core::Errorf("release bundle contains unsupported architecture {}", core::Quote(entry)));
    }
    if (!seen.insert(arch).second) {
      return core::Fail(core::Errorf("release bundle repeats architecture {}", core::Quote(entry)));
    }
  }
  return core::Ok();
}

// The folder tree below `dir`, files recorded by lower-case relative path.
core::Status walkBundle(const std::string& dir, const std::string& relDir,
                        const std::string& manifestPath, std::map<std::string, std::string>& found) {
  ASSIGN_OR_RETURN(std::vector<std::string> names, platform::ListDir(dir));
  // Sorted so that the first error reported does not depend on the order in which the file system
  // lists names.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string full = core::JoinPath(dir, name);
    std::string rel = relDir.empty() ? name : relDir + "/" + name;
    // Looks at the entry itself rather than at what a link points to. A symbolic link is therefore
    // neither descended into nor recorded, but refused as non-regular, which also keeps the walk
    // from looping.
    ASSIGN_OR_RETURN(platform::FileStatus st, platform::LinkStatPath(full));
    if (st.isDir()) {
      TRY(walkBundle(full, rel, manifestPath, found));
      continue;
    }
    if (!st.isRegular()) {
      return core::Fail(core::Errorf("release bundle contains non-regular entry {}", core::Quote(full)));
    }
    // The manifest cannot list its own digest, so it is left out of the inventory. If the files
    // list names it all the same, the comparison afterwards reports that path as absent.
    if (sameFilesystemPath(full, manifestPath)) continue;
    // Keyed in lower case because the manifest paths are looked up that way. Boot.wim beside
    // boot.wim would share one key, and one of the two would go unnoticed if this were not an
    // error.
    if (!found.emplace(core::ToLower(rel), rel).second) {
      return core::Fail(core::Errorf("release bundle contains paths that differ only by case: {}", core::Quote(rel)));
    }
  }
  return core::Ok();
}

// Works in two passes: each listed entry is checked against the disk, then the tree is walked and
// the two sets are compared in both directions. The walk is what finds files that nobody listed.
core::Status validateBundleFileInventory(const std::string& folder, const std::string& manifestPath,
                                         const std::vector<bundleFile>& files) {
  if (files.empty() || files.size() > kMaxBundleFiles) {
    return core::Fail(core::Errorf("release bundle manifest contains an invalid file count: {}", files.size()));
  }
  std::set<std::string> listed;
  // Keeps the manifest's order for the later loop, so errors name the first offending entry as
  // listed; the set beside it serves lookups and repeats.
  std::vector<std::string> listedOrder;
  for (const auto& f : files) {
    const std::string q = core::Quote(f.path);
    // Must come before the path is joined to the folder, so that no entry can lead the later
    // status and hash calls outside the bundle.
    if (!safeBundleRelativePath(f.path)) return core::Fail(core::Errorf("release bundle manifest path {} is unsafe", q));
    std::string key = core::ToLower(f.path);
    if (!listed.insert(key).second) return core::Fail(core::Errorf("release bundle manifest repeats path {}", q));
    listedOrder.push_back(key);
    if (!validSHA256(f.sha256)) return core::Fail(core::Errorf("release bundle file {} has an invalid SHA-256", q));
    std::string full = core::JoinPath(folder, f.path);
    auto st = platform::LinkStatPath(full);
    if (!st || !st->isRegular()) {
      return core::Fail(core::Errorf("release bundle file {} is missing or not regular", q));
    }
    // Compared before hashing, since a wrong size settles the matter without reading the content.
    if (st->size != f.bytes) {
      return core::Fail(core::Errorf("release bundle file {} size is {}; expected {}", q, st->size, f.bytes));
    }
    auto digest = pxe::cachedSHA256(full);
    // A digest that cannot be computed counts as a mismatch. Letter case is ignored because
    // validSHA256 accepts hex digits in either case.
    if (!digest || !core::AsciiEqualFold(*digest, f.sha256)) {
      return core::Fail(core::Errorf("release bundle file {} SHA-256 mismatch", q));
    }
  }
  std::map<std::string, std::string> found;
  if (auto st = walkBundle(folder, "", manifestPath, found); !st) {
    return core::Fail(core::Wrap(st.error(), "inspect release bundle files"));
  }
  for (const auto& key : listedOrder) {
    if (!found.count(key)) {
      return core::Fail(core::Errorf("release bundle manifest references absent path {}", core::Quote(key)));
    }
  }
  for (const auto& [key, rel] : found) {
    if (!listed.count(key)) {
      return core::Fail(core::Errorf("release bundle contains unmanifested file {}", core::Quote(key)));
    }
  }
  return core::Ok();
}

struct fileIdentity {
  int64_t size = 0;
  std::string sha256;
};

// The size and the cached SHA-256 of a file (links followed), when both can be had.
std::optional<fileIdentity> identify(const std::string& path) {
  auto st = platform::StatPath(path);
  if (!st) return std::nullopt;
  auto digest = pxe::cachedSHA256(path);
  if (!digest) return std::nullopt;
  return fileIdentity{st->size, *digest};
}

// Device class names are compared after trimming and lower-casing, so " SCSIAdapter" counts as
// storage.
bool isStorageClass(std::string_view cls) {
  std::string c = core::ToLower(core::TrimSpace(cls));
  return c == "hdc" || c == "storage" || c == "scsiadapter";
}

// Compares the set's build manifest with the expected version, with itself and with two files on
// disk, the capture tool and boot.wim. Messages carry no architecture; the caller puts it in
// front.
core::Status validateReleaseBuildManifest(std::string_view expectedVersion, const pxe::MediaSet& set) {
  releaseBuildManifest m;
  TRY(readJSONDocument(core::JoinPath(core::JoinPath(set.Dir, "Corvane"), "build-manifest.json"),
                       kReleaseBuildManifestLimit, buildManifestDecoder(m)));
  const std::string& arch = set.Architecture;
  auto fail = [](std::string text) { return core::Fail(core::Error(std::move(text))); };

  if (m.SchemaVersion != 1) return fail(fmt::format("SchemaVersion is {}; expected 1", m.SchemaVersion));
  if (m.CorvaneVersion != expectedVersion) {
    return fail(fmt::format("CorvaneVersion is {}; expected {}", core::Quote(m.CorvaneVersion),
                            core::Quote(expectedVersion)));
  }
  if (m.Architecture != arch) return fail(fmt::format("Architecture is {}", core::Quote(m.Architecture)));
  if (!m.Release) return fail("Release must be true");
  if (m.SecureBootProfile != "PCA2011" && m.SecureBootProfile != "PCA2023") {
    return fail("SecureBootProfile is not recognized");
  }

  if (!m.Toolchain.SupportedReleaseToolchain) return fail("toolchain is not release-supported");
  const auto& adk = m.Toolchain.ADKServicing;
  // The view points into m, which lives until the function returns. A blank requirement is refused
  // first, as two blank values would otherwise compare equal.
  std::string_view required = core::TrimSpace(adk.RequiredKB);
  if (required.empty() || !core::EqualFold(required, core::TrimSpace(adk.AssertedKB)) || adk.Evidence.empty()) {
    return fail("ADK servicing qualification is incomplete");
  }

  const auto& c = m.Client;
  if (c.MediaPath != "Windows/Corvane/corvane-client.exe" || c.Machine != arch || !validSHA256(c.Sha256)) {
    return fail("client architecture or SHA-256 is invalid");
  }
  // validThumbprint ignores spaces but the comparison does not, so both thumbprints must be spaced
  // alike; only letter case may differ.
  if (c.AuthenticodeStatus != "Valid" || core::TrimSpace(c.SignerSubject).empty() ||
      !validThumbprint(c.SignerThumbprint) || !validThumbprint(c.ExpectedSignerThumbprint) ||
      !core::EqualFold(c.SignerThumbprint, c.ExpectedSignerThumbprint)) {
    return fail("client Authenticode signer is not valid and exactly pinned");
  }

  const auto& cr = m.CaptureReadiness;
  // Requires the tool to have the same digest and signer as the client. As the tool's digest is
  // then compared with the file on disk, the client digest is tied to real content as well.
  if (cr.MediaPath != "Corvane/Corvane-Capture-Readiness.exe" || cr.Machine != arch || cr.SizeBytes < 1 ||
      !validSHA256(cr.Sha256) || !core::EqualFold(cr.Sha256, c.Sha256) || cr.AuthenticodeStatus != "Valid" ||
      !validThumbprint(cr.SignerThumbprint) || !core::EqualFold(cr.SignerThumbprint, c.SignerThumbprint)) {
    return fail("capture-readiness tool identity does not match the signed boot client");
  }
  // The path was pinned to a fixed value just above, so the join cannot take a location of the
  // manifest's choosing.
  auto tool = identify(core::JoinPath(set.Dir, cr.MediaPath));
  if (!tool || tool->size != cr.SizeBytes || !core::EqualFold(tool->sha256, cr.Sha256)) {
    return fail("capture-readiness tool does not match its build manifest");
  }

  const auto& rq = m.ReleaseQualification;
  if (rq.WiredNetCount <= 0 || rq.CertifiedRecoveryNICHardwareIDs.empty() || rq.RecoveryNICMatches.empty()) {
    return fail("release network qualification is incomplete");
  }
  std::set<std::string> prefixes;
  for (const auto& match : rq.RecoveryNICMatches) {
    std::string_view p = core::TrimSpace(match.CertifiedPrefix);
    // Blank prefixes are dropped, because a blank hardware ID would otherwise find a match in the
    // set.
    if (!p.empty()) prefixes.insert(core::ToUpper(p));
  }
  for (const auto& id : rq.CertifiedRecoveryNICHardwareIDs) {
    // Despite the field name this is a whole-string match, ignoring case and outer spaces: an ID
    // that merely begins with a recorded prefix is refused.
    if (!prefixes.count(core::ToUpper(core::TrimSpace(id)))) {
      return fail(fmt::format("certified recovery NIC {} has no recorded driver match", core::Quote(id)));
    }
  }

  if (m.BootstrapDrivers.InfCount <= 0 || !validSHA256(m.BootstrapDrivers.SetSHA256)) {
    return fail("bootstrap driver identity is incomplete");
  }

  // Recounts from the driver list what the manifest declares. With three bootstrap drivers, two of
  // them wired and one of class SCSIAdapter, the counters end at 3, 2 and 1, so InfCount must be 3
  // and WiredNetCount 2.
  int64_t bootstrap = 0, wired = 0, storage = 0;
  for (const auto& d : m.Drivers) {
    if (!validSHA256(d.Sha256) || d.Catalogs.empty()) {
      return fail("driver inventory contains an unsigned or unidentified package");
    }
    for (const auto& k : d.Catalogs) {
      if (k.SignatureStatus != "Valid" || !validSHA256(k.Sha256) || !validThumbprint(k.SignerThumbprint)) {
        return fail("driver inventory contains an invalid catalog signature");
      }
    }
    // Drivers in other roles still need a digest and valid catalogs, which were checked above, but
    // they count towards none of the totals.
    if (d.Role != "bootstrap") continue;
    ++bootstrap;
    if (d.WiredEthernet) ++wired;
    if (isStorageClass(d.Class)) ++storage;
  }
  // Also refuses an empty driver list, since both declared counts were required to be above zero.
  if (m.BootstrapDrivers.InfCount != bootstrap || rq.WiredNetCount != wired) {
    return fail("driver inventory counts do not match release qualification");
  }
  // Without a bootstrap storage driver the manifest must state explicitly that inbox storage is
  // certified.
  if (storage == 0 && !m.CertifiedInboxStorage) return fail("release storage qualification is incomplete");

  auto wim = identify(core::JoinPath(set.Dir, "boot.wim"));
  const auto& bw = m.BootWim;
  // The manifest records the path on the media, under sources, while the file is read from the
  // root of the set's folder. Recorded size and digest must both equal those of that file.
  if (!wim || bw.MediaPath != "sources/boot.wim" || bw.SizeBytes < 1 || bw.SizeBytes != wim->size ||
      !validSHA256(bw.Sha256) || !core::EqualFold(bw.Sha256, wim->sha256)) {
    return fail("BootWim identity does not match the actual boot.wim");
  }
  return core::Ok();
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// The length test comes first because all_of is true for an empty range.
bool validSHA256(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), isHexDigit); }

// Accepts the spaced form that certificate viewers show: twenty pairs with single spaces are 59
// characters and reduce to 40 digits, the length of a SHA-1 thumbprint. Longer digests pass too,
// but an odd number of digits does not, as it cannot be whole bytes.
bool validThumbprint(std::string_view s) {
  std::string t;
  for (char c : core::TrimSpace(s)) {
    if (c != ' ') t.push_back(c);
  }
  return t.size() >= 40 && t.size() % 2 == 0 && std::all_of(t.begin(), t.end(), isHexDigit);
}

bool safeBundleRelativePath(std::string_view p) {
  // Backslashes and colons are refused on each platform, since on Windows they act as separators,
  // drive letters or stream names.
  if (p.empty() || p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos) return false;
  // Demanding the cleaned form gives each file a single spelling, so a//b or a/./b cannot slip
  // past the check for repeats.
  if (p.front() == '/' || core::CleanPath(p) != p) return false;
  // Only a whole ".." segment at the front is refused; a name such as "..data" is allowed.
  return p != "." && p != ".." && !core::HasPrefix(p, "../");
}

// When both entries exist, identity and path must both agree. A hard link to the manifest under
// another name shares its file ID but not its path, so the walk treats it as a separate file that
// must be listed. When either entry cannot be examined, the paths alone decide, with letter case
// significant.
bool sameFilesystemPath(const std::string& a, const std::string& b) {
  auto absA = cleanAbsolute(a), absB = cleanAbsolute(b);
  if (absA && absB) {
    auto sa = platform::LinkStatPath(a), sb = platform::LinkStatPath(b);
    if (sa && sb) return sa->volumeId == sb->volumeId && sa->fileId == sb->fileId && core::EqualFold(*absA, *absB);
  }
  if (absA && absB) return *absA == *absB;
  return core::CleanPath(a) == core::CleanPath(b);
}

core::Result<ReleaseBundle> ValidateReleaseBundle(std::string_view folderArg, std::string_view versionArg) {
  std::string_view trimmed = core::TrimSpace(folderArg);
  std::string version(core::TrimSpace(versionArg));
  std::string folder = core::CleanPath(trimmed);
  // A cleaned path of "." is refused as well, so the current directory cannot be given by that
  // name.
  if (trimmed.empty() || folder == ".") return core::Fail(core::Error("release bundle directory is required"));
  if (version.empty()) return core::Fail(core::Error("expected release version is required"));
  if (auto st = platform::StatPath(folder); !st || !st->isDir()) {
    return core::Fail(core::Errorf("release bundle directory {} is unavailable", core::Quote(folder)));
  }

  const std::string manifestPath = core::JoinPath(folder, kBundleManifestName);
  releaseBundleManifest m;
  if (auto read = readJSONDocument(manifestPath, kBundleManifestLimit, bundleManifestDecoder(m)); !read) {
    return core::Fail(core::Wrap(read.error(), "release bundle manifest"));
  }
  if (m.schema_version != 1) {
    return core::Fail(core::Errorf("release bundle manifest schema_version is {}; expected 1", m.schema_version));
  }
  // The expected version was trimmed but the manifest's was not, so extra spaces in the manifest
  // make the two differ.
  if (m.version != version) {
    return core::Fail(
        core::Errorf("release bundle version is {}; expected {}", core::Quote(m.version), core::Quote(version)));
  }
  if (!m.release) return core::Fail(core::Error("release bundle manifest must declare release=true"));
  TRY(validateReleaseArchitectures(m.architectures));
  // Runs before the media sets are examined, so the build manifests read below have already been
  // matched to their listed digests.
  TRY(validateBundleFileInventory(folder, manifestPath, m.files));

  for (const auto& arch : kReleaseArchitectures) {
    const auto sets = pxe::MediaSets(folder);
    // Takes the first set with this architecture; a later one of the same architecture is not
    // considered.
    auto set = std::find_if(sets.begin(), sets.end(), [&](const pxe::MediaSet& s) { return s.Architecture == arch; });
    if (set == sets.end() || set->LegacyLayout || !set->Ready || !set->SignedChainVerified ||
        !set->BuildManifestVerified) {
      return core::Fail(core::Errorf("{} release media set is not structured and fully validated", arch));
    }
    if (auto st = validateReleaseBuildManifest(version, *set); !st) {
      return core::Fail(core::Wrap(st.error(), arch + " release build manifest"));
    }
  }
  // Returns the canonical architecture names in fixed order, not the manifest's own spelling,
  // which may differ in case, spaces or order.
  return ReleaseBundle{m.version, kReleaseArchitectures};
}

}  // namespace corvane::server
