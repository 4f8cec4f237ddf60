/*
 * Writes boot reports as JSON and reads them back in one pass over the parser's events, without
 * building a value tree. The reader keeps a stack with a level for each open container; tables of
 * fields tell it which member a key fills and what that member costs once written with
 * indentation. The running cost is compared with the limit after each addition, and past it the
 * lists and nested records kept so far are freed while the rest of the text is still checked. The
 * tables have to match the writers: kAlways where a writer uses field(), kOmit where it leaves
 * empty values out.
 */
#include "internal/protocol/bootreport.h"

#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/json/serialize.hpp>

#include "internal/core/json_handler.h"

namespace corvane::protocol {

namespace json = core::json;
namespace bj = boost::json;
using core::Error;
using core::Errorf;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

// --- Writing ---------------------------------------------------------------------

namespace {

// Writes a present 0, which fieldOmit would drop for a plain number: a measured time of 0 ms and
// no measurement stay distinct.
void optInt64(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.field(key, *v);
}

// An empty list leaves no trace, not even its key. The reader's cost count relies on this:
// firstElement charges the key and brackets when an element turns up, not when the array opens.
template <class T, class F>
void listOmit(json::Writer& w, std::string_view key, const std::vector<T>& list, F&& each) {
  if (list.empty()) return;
  w.key(key).beginArray();
  for (const auto& e : list) each(w, e);
  w.endArray();
}

void writeClient(json::Writer& w, const BootClientInfo& c) {
  w.beginObject();
  w.field("version", c.Version).field("goos", c.GOOS).field("goarch", c.GOARCH);
  w.endObject();
}

// The optional secure_boot is written as false when it is known to be off and left out when
// unknown, so it cannot go through a form that drops false.
void writeEnvironment(json::Writer& w, const BootEnvironmentInfo& e) {
  w.beginObject();
  w.field("winpe", e.WinPE);
  w.fieldOmit("pe_version", e.PEVersion);
  w.fieldOmit("firmware", e.Firmware);
  if (e.SecureBoot) w.field("secure_boot", *e.SecureBoot);
  w.endObject();
}

// Each key may be left out, so a machine without details becomes {}. The cost count treats that
// case apart, as an empty object has no closing line of its own.
void writeMachine(json::Writer& w, const BootMachineInfo& m) {
  w.beginObject();
  w.fieldOmit("manufacturer", m.Manufacturer);
  w.fieldOmit("model", m.Model);
  w.fieldOmit("serial", m.Serial);
  w.fieldOmit("asset_tag", m.AssetTag);
  w.fieldOmit("primary_mac", m.PrimaryMAC);
  w.endObject();
}

void writeMedia(json::Writer& w, const BootMediaInfo& m) {
  w.beginObject();
  w.field("identity_source", m.IdentitySource);
  w.field("identity_sha256", m.IdentitySHA256);
  w.fieldOmit("manifest_sha256", m.ManifestSHA256);
  w.fieldOmit("manifest_schema", m.ManifestSchema);
  w.fieldOmit("architecture", m.Architecture);
  w.fieldOmit("secure_boot_profile", m.SecureBootProfile);
  w.field("release", m.Release);
  w.field("certified_inbox_storage", m.CertifiedInboxStorage);
  w.fieldOmit("client_sha256", m.ClientSHA256);
  w.fieldOmit("boot_wim_sha256", m.BootWimSHA256);
  w.fieldOmit("bootstrap_driver_set_sha256", m.BootstrapDriverSetSHA256);
  w.fieldOmit("bootstrap_driver_count", m.BootstrapDriverCount);
  w.endObject();
}

// "up" is written in both states, while wireless and virtual show up when true; a reader has to
// take their absence as false.
void writeInterface(json::Writer& w, const BootNetworkInterface& i) {
  w.beginObject();
  w.field("name", i.Name);
  w.field("up", i.Up);
  w.fieldOmit("wireless", i.Wireless);
  w.fieldOmit("virtual", i.Virtual);
  w.fieldOmit("mac", i.MAC);
  w.fieldOmit("addresses", i.Addresses);
  w.endObject();
}

void writeNetwork(json::Writer& w, const BootNetworkInfo& n) {
  w.beginObject();
  w.field("adapter_present", n.AdapterPresent);
  w.field("link_up", n.LinkUp);
  w.fieldOmit("useful_ipv4", n.UsefulIPv4);
  w.field("apipa", n.APIPA);
  listOmit(w, "interfaces", n.Interfaces, writeInterface);
  w.fieldOmit("error", n.Error);
  w.endObject();
}

void writeProblem(json::Writer& w, const BootProblemDevice& d) {
  w.beginObject();
  w.field("instance_id", d.InstanceID);
  w.fieldOmit("description", d.Description);
  w.fieldOmit("class", d.Class);
  w.fieldOmit("status", d.Status);
  w.fieldOmit("manufacturer", d.Manufacturer);
  w.fieldOmit("driver_name", d.DriverName);
  w.fieldOmit("problem_code", d.ProblemCode);
  w.fieldOmit("hardware_ids", d.HardwareIDs);
  w.fieldOmit("compatible_ids", d.CompatibleIDs);
  w.endObject();
}

void writeTier(json::Writer& w, const BootDriverTier& t) {
  w.beginObject();
  w.field("source", t.Source);
  w.fieldOmit("locations", t.Locations);
  w.field("attempted", t.Attempted);
  w.field("loaded", t.Loaded);
  w.endObject();
}

void writeAttempt(json::Writer& w, const BootDriverAttempt& a) {
  w.beginObject();
  w.field("source", a.Source);
  w.field("inf_path", a.INFPath);
  w.fieldOmit("device_instance_id", a.DeviceInstanceID);
  w.fieldOmit("device_description", a.DeviceDescription);
  w.fieldOmit("matched_id", a.MatchedID);
  w.fieldOmit("match_kind", a.MatchKind);
  w.field("loaded", a.Loaded);
  w.fieldOmit("error", a.Error);
  w.endObject();
}

// Both lists may be empty, which gives {}; the enclosing key is still written by the report.
void writeDrivers(json::Writer& w, const BootDriverRecovery& d) {
  w.beginObject();
  listOmit(w, "tiers", d.Tiers, writeTier);
  listOmit(w, "attempts", d.Attempts, writeAttempt);
  w.endObject();
}

void writeTiming(json::Writer& w, const BootTimingInfo& t) {
  w.beginObject();
  optInt64(w, "useful_network_ms", t.UsefulNetworkMS);
  optInt64(w, "kelm_connected_ms", t.KelmConnectedMS);
  w.field("captured_ms", t.CapturedMS);
  w.endObject();
}

}  // namespace

// The order of the calls is the order of the keys in the output. Adding a key here also needs an
// entry in kReportFields with the same rule for empty values, or the reader ignores it and its
// size goes uncounted.
void ToJSON(json::Writer& w, const BootReport& r) {
  w.beginObject();
  w.field("schema_version", r.SchemaVersion);
  w.field("id", r.ID);
  w.field("session_id", r.SessionID);
  w.field("started_at", r.StartedAt);
  w.field("captured_at", r.CapturedAt);
  w.fieldOmit("received_at", r.ReceivedAt);
  w.key("client");
  writeClient(w, r.Client);
  w.key("environment");
  writeEnvironment(w, r.Environment);
  w.key("machine");
  writeMachine(w, r.Machine);
  // Media is the one nested record that can be absent; the others are written even when all their
  // fields are empty.
  if (r.Media) {
    w.key("media");
    writeMedia(w, *r.Media);
  }
  w.key("network");
  writeNetwork(w, r.Network);
  listOmit(w, "problem_devices", r.Problems, writeProblem);
  w.key("driver_recovery");
  writeDrivers(w, r.Drivers);
  w.key("timing");
  writeTiming(w, r.Timing);
  w.fieldOmit("collection_errors", r.CollectionErrors);
  w.endObject();
}

void ToJSON(json::Writer& w, const std::vector<BootReport>& list) {
  w.beginArray();
  for (const auto& r : list) ToJSON(w, r);
  w.endArray();
}

// --- Reading ---------------------------------------------------------------------
//
// Reports are read as the parser goes, without a value tree: a report of 700,000
// empty objects would otherwise cost a hundred times its size before any check.
// Each field is bound straight into the record; while reading, the number of
// bytes that the record bound so far takes once written with indentation is kept
// up to date, exactly, so that a report past the store's limit stops being kept
// long before it takes memory, and one within it always is.

namespace {

// Opt kinds tell unset from zero, so a 0 or false that was sent is written. The plain Int64 and
// Bool kinds treat 0 and false as empty, and then the field's always flag decides.
enum class Kind : uint8_t { Str, Bool, OptBool, Int64, OptInt64, Time, OptTime, Strings, Object, Objects };

struct Table;

// One field of a record: how to reach it, and what it costs once written.
struct Field {
  std::string_view key;
  Kind kind;
  bool always;   // written even when empty
  bool summary;  // kept by a summary read
  void* (*member)(void* rec);
  // Object: resets the member and returns the record to fill (an optional one
  // is made present); Objects: appends an element and returns it.
  void* (*open)(void* member) = nullptr;
  // Object: back to unset; Strings / Objects: emptied.
  void (*clear)(void* member) = nullptr;
  const Table* child = nullptr;
};

// A view of a field array with static lifetime. The position of a field in it doubles as the index
// into Level::fieldCost and as Level::pending.
struct Table {
  const Field* fields;
  size_t size;
};

// Declared without a body: it is used in decltype alone, to get the class out of a pointer to
// member.
template <class C, class T>
C classOf(T C::*);
// Turns a pointer to member into a plain function, so that fields of different classes fit one
// table. The argument has to point to a record of exactly that class, since the cast is unchecked.
template <auto M>
void* memberOf(void* rec) {
  using C = decltype(classOf(M));
  return &(static_cast<C*>(rec)->*M);
}

// Opening assigns a fresh T, so when a key is repeated the later object replaces the earlier one
// and does not merge with it.
template <class T>
struct recordOps {
  static void* open(void* m) {
    auto* p = static_cast<T*>(m);
    *p = T{};
    return p;
  }
  static void clear(void* m) { *static_cast<T*>(m) = T{}; }
};
// An optional record becomes present as soon as its object opens, so "media":{} gives a media
// record with empty fields, while null leaves it unset.
template <class T>
struct recordOps<std::optional<T>> {
  static void* open(void* m) { return &static_cast<std::optional<T>*>(m)->emplace(); }
  static void clear(void* m) { static_cast<std::optional<T>*>(m)->reset(); }
};
// The pointer that append returns holds until the next append may move the elements. That is
// enough, because an element is closed before the next one begins.
template <class T>
struct listOps {
  static void* append(void* m) { return &static_cast<std::vector<T>*>(m)->emplace_back(); }
  static void clear(void* m) { static_cast<std::vector<T>*>(m)->clear(); }
};

// Builds a table entry, taking the functions that fit the member's type from the pointer to
// member. The kind is given by hand and has to agree with that type, as the reader casts the
// member according to it.
template <Kind K, auto M>
constexpr Field field(std::string_view key, bool always, bool summary = false, const Table* child = nullptr) {
  using C = decltype(classOf(M));
  using T = std::remove_cvref_t<decltype(std::declval<C&>().*M)>;
  Field f{key, K, always, summary, &memberOf<M>};
  // Scalars get neither open nor clear. Lists of strings get clear alone, since their elements are
  // pushed directly and not opened as records.
  if constexpr (K == Kind::Object) {
    f.open = &recordOps<T>::open;
    f.clear = &recordOps<T>::clear;
  } else if constexpr (K == Kind::Objects) {
    f.open = &listOps<typename T::value_type>::append;
    f.clear = &listOps<typename T::value_type>::clear;
  } else if constexpr (K == Kind::Strings) {
    f.clear = &listOps<std::string>::clear;
  }
  f.child = child;
  return f;
}

constexpr bool kAlways = true, kOmit = false, kSummary = true;

// The child tables come before the tables that refer to them, as each has to be declared when its
// address is taken.
const Field kClientFields[] = {
    field<Kind::Str, &BootClientInfo::Version>("version", kAlways, kSummary),
    field<Kind::Str, &BootClientInfo::GOOS>("goos", kAlways),
    field<Kind::Str, &BootClientInfo::GOARCH>("goarch", kAlways),
};
const Table kClient{kClientFields, std::size(kClientFields)};

const Field kEnvironmentFields[] = {
    field<Kind::Bool, &BootEnvironmentInfo::WinPE>("winpe", kAlways),
    field<Kind::Str, &BootEnvironmentInfo::PEVersion>("pe_version", kOmit),
    field<Kind::Str, &BootEnvironmentInfo::Firmware>("firmware", kOmit),
    field<Kind::OptBool, &BootEnvironmentInfo::SecureBoot>("secure_boot", kOmit),
};
const Table kEnvironment{kEnvironmentFields, std::size(kEnvironmentFields)};

// None of these fields is written when empty, so the least this record costs is the two bytes of
// {}.
const Field kMachineFields[] = {
    field<Kind::Str, &BootMachineInfo::Manufacturer>("manufacturer", kOmit),
    field<Kind::Str, &BootMachineInfo::Model>("model", kOmit, kSummary),
    field<Kind::Str, &BootMachineInfo::Serial>("serial", kOmit, kSummary),
    field<Kind::Str, &BootMachineInfo::AssetTag>("asset_tag", kOmit),
    field<Kind::Str, &BootMachineInfo::PrimaryMAC>("primary_mac", kOmit, kSummary),
};
const Table kMachine{kMachineFields, std::size(kMachineFields)};

const Field kMediaFields[] = {
    field<Kind::Str, &BootMediaInfo::IdentitySource>("identity_source", kAlways),
    field<Kind::Str, &BootMediaInfo::IdentitySHA256>("identity_sha256", kAlways),
    field<Kind::Str, &BootMediaInfo::ManifestSHA256>("manifest_sha256", kOmit),
    field<Kind::Int64, &BootMediaInfo::ManifestSchema>("manifest_schema", kOmit),
    field<Kind::Str, &BootMediaInfo::Architecture>("architecture", kOmit, kSummary),
    field<Kind::Str, &BootMediaInfo::SecureBootProfile>("secure_boot_profile", kOmit),
    field<Kind::Bool, &BootMediaInfo::Release>("release", kAlways),
    field<Kind::Bool, &BootMediaInfo::CertifiedInboxStorage>("certified_inbox_storage", kAlways),
    field<Kind::Str, &BootMediaInfo::ClientSHA256>("client_sha256", kOmit),
    field<Kind::Str, &BootMediaInfo::BootWimSHA256>("boot_wim_sha256", kOmit),
    field<Kind::Str, &BootMediaInfo::BootstrapDriverSetSHA256>("bootstrap_driver_set_sha256", kOmit),
    field<Kind::Int64, &BootMediaInfo::BootstrapDriverCount>("bootstrap_driver_count", kOmit),
};
const Table kMedia{kMediaFields, std::size(kMediaFields)};

const Field kInterfaceFields[] = {
    field<Kind::Str, &BootNetworkInterface::Name>("name", kAlways),
    field<Kind::Bool, &BootNetworkInterface::Up>("up", kAlways),
    field<Kind::Bool, &BootNetworkInterface::Wireless>("wireless", kOmit),
    field<Kind::Bool, &BootNetworkInterface::Virtual>("virtual", kOmit),
    field<Kind::Str, &BootNetworkInterface::MAC>("mac", kOmit),
    field<Kind::Strings, &BootNetworkInterface::Addresses>("addresses", kOmit),
};
const Table kInterface{kInterfaceFields, std::size(kInterfaceFields)};

const Field kNetworkFields[] = {
    field<Kind::Bool, &BootNetworkInfo::AdapterPresent>("adapter_present", kAlways),
    field<Kind::Bool, &BootNetworkInfo::LinkUp>("link_up", kAlways),
    field<Kind::Str, &BootNetworkInfo::UsefulIPv4>("useful_ipv4", kOmit),
    field<Kind::Bool, &BootNetworkInfo::APIPA>("apipa", kAlways),
    field<Kind::Objects, &BootNetworkInfo::Interfaces>("interfaces", kOmit, false, &kInterface),
    field<Kind::Str, &BootNetworkInfo::Error>("error", kOmit),
};
const Table kNetwork{kNetworkFields, std::size(kNetworkFields)};

const Field kProblemFields[] = {
    field<Kind::Str, &BootProblemDevice::InstanceID>("instance_id", kAlways),
    field<Kind::Str, &BootProblemDevice::Description>("description", kOmit),
    field<Kind::Str, &BootProblemDevice::Class>("class", kOmit),
    field<Kind::Str, &BootProblemDevice::Status>("status", kOmit),
    field<Kind::Str, &BootProblemDevice::Manufacturer>("manufacturer", kOmit),
    field<Kind::Str, &BootProblemDevice::DriverName>("driver_name", kOmit),
    field<Kind::Str, &BootProblemDevice::ProblemCode>("problem_code", kOmit),
    field<Kind::Strings, &BootProblemDevice::HardwareIDs>("hardware_ids", kOmit),
    field<Kind::Strings, &BootProblemDevice::CompatibleIDs>("compatible_ids", kOmit),
};
const Table kProblem{kProblemFields, std::size(kProblemFields)};

const Field kTierFields[] = {
    field<Kind::Str, &BootDriverTier::Source>("source", kAlways),
    field<Kind::Strings, &BootDriverTier::Locations>("locations", kOmit),
    field<Kind::Int64, &BootDriverTier::Attempted>("attempted", kAlways),
    field<Kind::Int64, &BootDriverTier::Loaded>("loaded", kAlways),
};
const Table kTier{kTierFields, std::size(kTierFields)};

const Field kAttemptFields[] = {
    field<Kind::Str, &BootDriverAttempt::Source>("source", kAlways),
    field<Kind::Str, &BootDriverAttempt::INFPath>("inf_path", kAlways),
    field<Kind::Str, &BootDriverAttempt::DeviceInstanceID>("device_instance_id", kOmit),
    field<Kind::Str, &BootDriverAttempt::DeviceDescription>("device_description", kOmit),
    field<Kind::Str, &BootDriverAttempt::MatchedID>("matched_id", kOmit),
    field<Kind::Str, &BootDriverAttempt::MatchKind>("match_kind", kOmit),
    field<Kind::Bool, &BootDriverAttempt::Loaded>("loaded", kAlways),
    field<Kind::Str, &BootDriverAttempt::Error>("error", kOmit),
};
const Table kAttempt{kAttemptFields, std::size(kAttemptFields)};

const Field kDriversFields[] = {
    field<Kind::Objects, &BootDriverRecovery::Tiers>("tiers", kOmit, false, &kTier),
    field<Kind::Objects, &BootDriverRecovery::Attempts>("attempts", kOmit, false, &kAttempt),
};
const Table kDrivers{kDriversFields, std::size(kDriversFields)};

const Field kTimingFields[] = {
    field<Kind::OptInt64, &BootTimingInfo::UsefulNetworkMS>("useful_network_ms", kOmit),
    field<Kind::OptInt64, &BootTimingInfo::KelmConnectedMS>("kelm_connected_ms", kOmit),
    field<Kind::Int64, &BootTimingInfo::CapturedMS>("captured_ms", kAlways),
};
const Table kTiming{kTimingFields, std::size(kTimingFields)};

// In a summary read, a nested record gives something just when its own entry here and the entry of
// the inner field are both marked: client.version is kept, client.goos is not, and environment is
// passed over whole.
const Field kReportFields[] = {
    field<Kind::Int64, &BootReport::SchemaVersion>("schema_version", kAlways, kSummary),
    field<Kind::Str, &BootReport::ID>("id", kAlways, kSummary),
    field<Kind::Str, &BootReport::SessionID>("session_id", kAlways, kSummary),
    field<Kind::Time, &BootReport::StartedAt>("started_at", kAlways, kSummary),
    field<Kind::Time, &BootReport::CapturedAt>("captured_at", kAlways, kSummary),
    field<Kind::OptTime, &BootReport::ReceivedAt>("received_at", kOmit, kSummary),
    field<Kind::Object, &BootReport::Client>("client", kAlways, kSummary, &kClient),
    field<Kind::Object, &BootReport::Environment>("environment", kAlways, false, &kEnvironment),
    field<Kind::Object, &BootReport::Machine>("machine", kAlways, kSummary, &kMachine),
    field<Kind::Object, &BootReport::Media>("media", kOmit, kSummary, &kMedia),
    field<Kind::Object, &BootReport::Network>("network", kAlways, false, &kNetwork),
    field<Kind::Objects, &BootReport::Problems>("problem_devices", kOmit, false, &kProblem),
    field<Kind::Object, &BootReport::Drivers>("driver_recovery", kAlways, false, &kDrivers),
    field<Kind::Object, &BootReport::Timing>("timing", kAlways, false, &kTiming),
    field<Kind::Strings, &BootReport::CollectionErrors>("collection_errors", kOmit),
};
const Table kReport{kReportFields, std::size(kReportFields)};

// Size of the cost array in each level. base() fills it by field index without a bounds check, so
// this has to be at least the length of the longest table; the report's has 15 entries.
constexpr size_t kMaxFields = 16;
// Keys beyond this are dropped as unknown without being gathered further. The longest key in the
// tables, bootstrap_driver_set_sha256, has 27 characters; a new one over 32 would never be
// matched.
constexpr size_t kLongestKey = 32;

// The type a wrong value is refused for, as the errors name it.
std::string_view typeName(Kind k) {
  switch (k) {
    case Kind::Str: return "string";
    case Kind::Bool:
    case Kind::OptBool: return "bool";
    case Kind::Int64:
    case Kind::OptInt64: return "int64";
    case Kind::Time:
    case Kind::OptTime: return "time";
    case Kind::Strings: return "[]string";
    case Kind::Object: return "object";
    case Kind::Objects: return "array";
  }
  return "value";
}

// Bytes of an empty value of this kind once written: "" false 0 "0001-...Z" {}
// (a record's own fields aside).
int64_t leastValue(Kind k) {
  switch (k) {
    case Kind::Str: return 2;
    case Kind::Bool: return 5;
    case Kind::Int64: return 1;
    case Kind::Time: return 22;
    case Kind::Object: return 2;
    // Optional scalars and lists cost nothing while empty, since they are left out together with
    // their key.
    default: return 0;
  }
}

// Length of the number in decimal, sign included: 0 gives 1, and -42 starts at 2 for the sign and
// a first digit, then gains one for the second, giving 3.
int64_t digits(int64_t v) {
  int64_t n = v < 0 ? 2 : 1;
  // Negating in unsigned arithmetic keeps the smallest int64 valid, whose positive counterpart
  // does not fit in an int64.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

}  // namespace

// The state behind the reader. onKey picks the field, the next value event consumes it, and
// beginContainer and endContainer push and pop levels. Pointers into the report live in the
// levels, so whatever frees parts of the report has to clear them too.
struct BootReportReader::Impl {
  enum class Frame : uint8_t { Object, Array, Skip };
  // One open container. Skipped content shares a single level however deep it nests, which keeps
  // the stack small: the deepest case is report, network, interfaces, one interface, addresses and
  // a skip level, six in all.
  struct Level {
    Frame type = Frame::Object;
    const Table* table = nullptr;  // Object: its fields; Array: its elements' (none for strings)
    const Field* field = nullptr;  // Array, and an Object reached by a field: that field
    void* rec = nullptr;           // Object: the record; Array: the list; null: checked only
    int pending = -1;              // Object: the field whose value comes next; -1 unknown
    int skip = 0;                  // Skip: open containers
    int64_t cost = 0;              // written bytes of this value so far
    int64_t fieldCost[kMaxFields] = {};
    size_t depth = 0;  // Object, Array: containers from the root to this one, itself counted
    int members = 0;   // Object: fields written, the one being read counted
  };

  BootReportReadOptions opts;
  BootReport report;
  std::vector<Level> stack;
  bool checkOnly = false;  // nothing more is kept but the summary's fields
  bool exceeded = false;
  // Written size of the whole report as known so far, open containers included. A level's own cost
  // reaches its parent when it closes, so summing the levels is no substitute for this.
  int64_t total = 0;
  // The first wrong value found. Parsing goes on after it, and the parser's complete() hands it
  // out.
  std::optional<Error> failure;
  std::string key;
  bool keyTooLong = false;
  std::string text;  // the string value being read, when it is kept or checked
  int64_t textCost = 0;  // its written bytes so far, quotes aside, when counting

  // A summary read starts in the check-only state, which also switches off the counting, so the
  // limit has no effect there.
  explicit Impl(BootReportReadOptions o) : opts(o), checkOnly(o.summary) { stack.reserve(8); }

  // False once the limit is passed or an error is recorded; from then on the cost figures are
  // stale and must not be used.
  bool counting() const { return opts.maxEncodedBytes > 0 && !checkOnly; }

  // A field `level` containers deep, its value aside: the comma after it (or the
  // newline that ends the last), the newline and indentation before it, its key.
  static int64_t prefix(size_t level, std::string_view key) {
    // The last four bytes are the key's quotes, the colon and a space. For "id" in the report, at
    // level 1, that is 2 + 2 + 2 + 4 = 10, which with an empty string makes 12.
    return 2 + 2 * static_cast<int64_t>(level) + static_cast<int64_t>(key.size()) + 4;
  }
  // An element `level` containers deep, likewise.
  static int64_t line(size_t level) { return 2 + 2 * static_cast<int64_t>(level); }
  // The indentation before the closing bracket of a container `level` deep that
  // holds something (an empty one is written "{}").
  static int64_t closing(size_t level) { return 2 * static_cast<int64_t>(level - 1); }
  // Bytes of an empty record `level` containers deep: its braces and every field
  // written even when empty.
  static int64_t base(const Table& t, size_t level, int64_t* fieldCost, int* members = nullptr) {
    // Starts from the two braces. An empty client at level 2 has fields of 19, 16 and 18 bytes,
    // plus 2 for the braces and 2 to indent the closing one: 57.
    int64_t n = 2;
    int written = 0;
    for (size_t i = 0; i < t.size; ++i) {
      const Field& f = t.fields[i];
      int64_t c = f.always ? prefix(level, f.key) + emptyValue(f, level) : 0;
      if (fieldCost) fieldCost[i] = c;
      n += c;
      // A cost above zero stands for a field that is written, here and in fieldCost, since even
      // the shortest field takes more than its key.
      written += c > 0;
    }
    if (members) *members = written;
    return written > 0 ? n + closing(level) : n;
  }

  // Bytes of field `f`'s value left empty, in a record `level` containers deep: a
  // record written even when empty brings its own such fields.
  static int64_t emptyValue(const Field& f, size_t level) {
    // Recurses through nested records, one level deeper each time. It ends because no table
    // contains itself.
    return f.kind == Kind::Object ? base(*f.child, level + 1, nullptr) : leastValue(f.kind);
  }

  // Charges bytes to a level and to the total together. It may run overflow(), after which every
  // record pointer but the report's own is null, so callers have to look at rec again afterwards.
  void add(Level& l, int64_t n) {
    l.cost += n;
    total += n;
    if (total > opts.maxEncodedBytes) overflow();
  }
  // A field of record `l` is written from now on, or no longer: the first brings
  // the record's closing line, the last takes it back.
  void occupy(Level& l) {
    if (l.members++ == 0) add(l, closing(l.depth));
  }
  void release(Level& l) {
    // Needed when a key is repeated: a record whose single field is dropped shrinks back to {} and
    // must not be charged for its closing line.
    if (--l.members == 0) {
      l.cost -= closing(l.depth);
      total -= closing(l.depth);
    }
  }
  // Switches to check-only, which also stops the counting, and frees the lists and nested records
  // by replacing the report.
  void overflow() {
    exceeded = true;
    checkOnly = true;
    // What was kept beyond the summary goes: the report is refused either way.
    BootReport kept;
    kept.SchemaVersion = report.SchemaVersion;
    kept.ID = std::move(report.ID);
    kept.SessionID = std::move(report.SessionID);
    kept.StartedAt = report.StartedAt;
    kept.CapturedAt = report.CapturedAt;
    report = std::move(kept);
    // The records below the root lived in what was just freed, so their pointers go. The first
    // level points to the report member itself, whose address stays the same, so its summary
    // fields can still be filled.
    for (auto& l : stack) {
      if (&l != &stack.front()) l.rec = nullptr;
    }
  }

  // Joins the keys from the root down to `last`. Elements of a list have no field and add nothing,
  // so a wrong name in any interface is reported as network.interfaces.name, without an index.
  std::string path(std::string_view last) const {
    std::string p;
    for (const auto& l : stack) {
      if (l.field == nullptr || l.type == Frame::Skip) continue;
      if (!p.empty()) p += '.';
      p += l.field->key;
    }
    if (!last.empty()) {
      if (!p.empty()) p += '.';
      p += last;
    }
    return p;
  }
  // Keeps the first error only and stops keeping values beyond the summary, but lets the parse
  // continue; the caller still has to consume the wrong value, with a skip level if it is a
  // container.
  void typeError(std::string_view got, std::string_view fieldPath, std::string_view type) {
    if (!failure) failure = Errorf("json: cannot unmarshal {} into field {} of type {}", got, fieldPath, type);
    checkOnly = true;
  }

  // --- where the next value goes

  enum class Slot : uint8_t { Root, Field, Element, Skip };
  // Says where the next value belongs, from the level on top. *f is set for Field and Element and
  // left untouched for the other two, so it must not be used there.
  Slot slot(const Field** f) {
    if (stack.empty()) return Slot::Root;
    Level& l = stack.back();
    if (l.type == Frame::Skip) return Slot::Skip;
    if (l.type == Frame::Array) {
      *f = l.field;
      return Slot::Element;
    }
    // No pending field means that the key was unknown: its value is passed over without an error.
    if (l.pending < 0) return Slot::Skip;
    *f = &l.table->fields[l.pending];
    return Slot::Field;
  }
  // A null record means that an enclosing value is not kept, so nothing inside it is either,
  // whatever its summary flag says.
  bool keeps(const Level& l, const Field& f) const { return l.rec != nullptr && (!checkOnly || f.summary); }

  // A scalar value of field `f` of the object on top is complete: its written
  // cost replaces what the field cost before.
  void setCost(const Field& f, int64_t valueBytes, bool empty) {
    // Expects dropCost to have run and the pending index to be still set. "winpe": true at level 2
    // costs 15 + 4 = 19, in place of the 20 that its default false was charged when the record
    // opened.
    if (!counting()) return;
    Level& l = stack.back();
    int64_t c = (empty && !f.always) ? 0 : prefix(stack.size(), f.key) + valueBytes;
    l.fieldCost[l.pending] = c;
    add(l, c);
    if (c > 0) occupy(l);
  }
  // Before a field's new value: what its old value cost is gone.
  void dropCost(Level& l) {
    // Covers two cases: a field charged in advance because it is written even when empty, and a
    // key that appears a second time. Without it either would be counted twice.
    if (!counting() || l.type != Frame::Object || l.pending < 0 || l.fieldCost[l.pending] == 0) return;
    total -= l.fieldCost[l.pending];
    l.cost -= l.fieldCost[l.pending];
    l.fieldCost[l.pending] = 0;
    release(l);
  }

  void rootError(std::string_view got) {
    if (!failure) failure = Errorf("json: cannot unmarshal {} into value of type BootReport", got);
    checkOnly = true;
  }

  // --- handler

  bool beginContainer(bool object) {
    // Each container that opens pushes a level or raises the count of a skip level, so that
    // endContainer finds exactly one thing to undo for it.
    const Field* f = nullptr;
    switch (slot(&f)) {
      case Slot::Root:
        if (!object) {
          rootError("array");
          stack.push_back({.type = Frame::Skip, .skip = 1});
          return true;
        }
        {
          Level l{.type = Frame::Object, .table = &kReport, .rec = &report};
          l.depth = 1;
          // The report is charged at once for all that it writes when empty, nested records
          // included. Real values then replace these amounts field by field.
          l.cost = base(kReport, 1, l.fieldCost, &l.members);
          total = l.cost;
          stack.push_back(l);
          if (counting() && total > opts.maxEncodedBytes) overflow();
        }
        return true;
      case Slot::Skip:
        if (!stack.empty() && stack.back().type == Frame::Skip) {
          // Containers inside skipped content are just counted: [[[]]] under an unknown key raises
          // this to 3 and brings it back to 0.
          ++stack.back().skip;
        } else {
          stack.push_back({.type = Frame::Skip, .skip = 1});
        }
        return true;
      case Slot::Field: {
        Level& parent = stack.back();
        // The prior value goes before the new one is charged, also when the new one turns out to
        // have the wrong type.
        dropCost(parent);
        bool keep = keeps(parent, *f);
        void* member = parent.rec ? f->member(parent.rec) : nullptr;
        if (object && f->kind == Kind::Object) {
          Level l{.type = Frame::Object, .table = f->child, .field = f};
          if (keep) l.rec = f->open(member);
          // Equals the true nesting depth, because a skip level never has another level above it.
          l.depth = stack.size() + 1;
          bool count = counting();
          if (count) l.cost = prefix(stack.size(), f->key) + base(*f->child, l.depth, l.fieldCost, &l.members);
          // Pushed before the limit is tested, so that overflow() finds this level too and clears
          // its record pointer.
          stack.push_back(l);
          if (count) {
            occupy(stack[stack.size() - 2]);  // a record given is written, empty or not
            total += stack.back().cost;
            if (total > opts.maxEncodedBytes) overflow();
          }
          return true;
        }
        if (!object && (f->kind == Kind::Objects || f->kind == Kind::Strings)) {
          Level l{.type = Frame::Array, .table = f->child, .field = f};
          l.depth = stack.size() + 1;
          // Lists are not kept in check-only mode, whatever their flags; with a null rec their
          // elements are still checked for type. Clearing first makes a repeated key replace the
          // earlier list.
          if (keep && !checkOnly) {
            f->clear(member);
            l.rec = member;
          }
          stack.push_back(l);
          return true;
        }
        // The field wanted another type. The skip level takes in the whole container, so its
        // contents raise no further errors.
        typeError(object ? "object" : "array", path(f->key), typeName(f->kind));
        stack.push_back({.type = Frame::Skip, .skip = 1});
        return true;
      }
      case Slot::Element: {
        Level& list = stack.back();
        if (object && f->kind == Kind::Objects) {
          // First, as it may pass the limit: then nothing more is kept.
          firstElement(list);
          Level l{.type = Frame::Object, .table = f->child};
          // The list pointer is tested here, after firstElement, because passing the limit sets it
          // to null. An element has no field of its own, which is why path() leaves it out.
          if (list.rec != nullptr && !checkOnly) l.rec = f->open(list.rec);
          l.depth = stack.size() + 1;
          bool count = counting();
          if (count) l.cost = line(stack.size()) + base(*f->child, l.depth, l.fieldCost, &l.members);
          stack.push_back(l);
          if (count) {
            total += stack.back().cost;
            if (total > opts.maxEncodedBytes) overflow();
          }
          return true;
        }
        // A list holds objects or strings, so an array inside a list is wrong for both, and an
        // object is wrong for strings.
        typeError(object ? "object" : "array", path(""), f->kind == Kind::Strings ? "string" : "object");
        stack.push_back({.type = Frame::Skip, .skip = 1});
        return true;
      }
    }
    return true;
  }

  // An empty list is left out; the first element brings in its key, its brackets
  // and its closing line, and makes it a field of its record that is written.
  void firstElement(Level& list) {
    // A cost of 0 means that no element has come yet. For "collection_errors": ["x"] this adds 25
    // for the key, 2 for the brackets and 2 for the closing indentation; the element then adds 6 +
    // 3, which makes 38.
    if (!counting() || list.cost != 0) return;
    occupy(stack[stack.size() - 2]);
    add(list, prefix(stack.size() - 1, list.field->key) + 2 + closing(list.depth));
  }

  bool endContainer() {
    // Copied, since the level is popped before its cost is handed on.
    Level done = stack.back();
    if (done.type == Frame::Skip) {
      // The skip level leaves with the outermost container that it stood for. The parent needs
      // nothing more, as its next key sets a new pending field.
      if (--stack.back().skip == 0) stack.pop_back();
      return true;
    }
    stack.pop_back();
    if (stack.empty()) return true;
    Level& parent = stack.back();
    if (parent.type == Frame::Object && parent.pending >= 0) {
      // Moves the finished cost up into the parent. The total stays as it is: these bytes were
      // added to it while the container was open. An empty list hands up 0, the mark of a field
      // that is not written.
      if (counting()) {
        parent.fieldCost[parent.pending] = done.cost;
        parent.cost += done.cost;
      }
      parent.pending = -1;
    } else if (parent.type == Frame::Array && counting()) {
      parent.cost += done.cost;
    }
    return true;
  }

  bool onKey(std::string_view s, bool last) {
    // Keys in skipped content are not gathered, which leaves the key buffer empty for the next
    // real key.
    if (!stack.empty() && stack.back().type == Frame::Skip) return true;
    // The parser may hand over a key in parts, so they are collected up to the longest known
    // length. One part too many marks the key as unknown and holds no more memory for it.
    if (key.size() + s.size() > kLongestKey) {
      keyTooLong = true;
    } else {
      key.append(s);
    }
    if (!last) return true;
    Level& l = stack.back();
    // Reset before the search, so that an unknown key cannot send its value to the field before
    // it.
    l.pending = -1;
    if (!keyTooLong) {
      for (size_t i = 0; i < l.table->size; ++i) {
        if (l.table->fields[i].key == key) {
          l.pending = static_cast<int>(i);
          break;
        }
      }
    }
    key.clear();
    keyTooLong = false;
    return true;
  }

  // Whether the string that begins now is gathered: kept strings, and times,
  // which are checked even when not kept.
  bool gathers(const Field* f, Slot s) {
    // Elements are gathered just when the list is kept. A string in a list of objects is an error
    // anyway and is not stored.
    if (s == Slot::Element) return f->kind == Kind::Strings && stack.back().rec != nullptr && !checkOnly;
    if (s != Slot::Field) return false;
    if (f->kind == Kind::Time || f->kind == Kind::OptTime) return true;
    return f->kind == Kind::Str && keeps(stack.back(), *f);
  }

  bool onStringPart(std::string_view s, size_t) {
    const Field* f = nullptr;
    Slot sl = slot(&f);
    // Counted as the writer writes it: "<" takes six bytes. The parser hands
    // over whole characters only, so the parts add up to the whole.
    if (counting() && (sl == Slot::Field || sl == Slot::Element)) {
      textCost += static_cast<int64_t>(json::QuotedSize(s)) - 2;
    }
    if (sl == Slot::Field && counting() && f->kind == Kind::Str) {
      // Only the part that would pass the limit is looked at: it is not kept.
      if (total - stack.back().fieldCost[stack.back().pending] + prefix(stack.size(), f->key) + textCost + 2 >
          opts.maxEncodedBytes) {
        overflow();
      }
    }
    // The limit is tested on each part, so that a long string is noticed while it arrives and not
    // after it has been collected whole.
    if (sl == Slot::Element && counting() &&
        total + line(stack.size()) + textCost + 2 > opts.maxEncodedBytes) {
      overflow();
    }
    if (gathers(f, sl)) {
      text.append(s);
    } else {
      text.clear();  // no longer kept
    }
    return true;
  }

  bool onString(std::string_view s, size_t n) {
    // The last piece of a string, often the only one, takes the same way as the parts before it,
    // so counting and gathering are done in one place.
    onStringPart(s, n);
    const Field* f = nullptr;
    Slot sl = slot(&f);
    std::string value = std::move(text);
    // A moved-from string has no guaranteed content, so it is emptied explicitly. This and the
    // reset of textCost come before the switch, as each of its cases ends this string.
    text.clear();
    const int64_t written = textCost + 2;
    textCost = 0;
    switch (sl) {
      case Slot::Root: rootError("string"); return true;
      case Slot::Skip: return true;
      case Slot::Element: {
        Level& list = stack.back();
        if (f->kind != Kind::Strings) {
          typeError("string", path(""), "object");
          return true;
        }
        firstElement(list);
        // Charged before the push: if this passes the limit, the vector is gone and list.rec is
        // null by the time it is tested.
        if (counting()) add(list, line(stack.size()) + written);
        if (list.rec != nullptr && !checkOnly) static_cast<std::vector<std::string>*>(list.rec)->push_back(std::move(value));
        return true;
      }
      case Slot::Field: break;
    }
    Level& l = stack.back();
    dropCost(l);
    bool keep = keeps(l, *f);
    void* member = keep ? f->member(l.rec) : nullptr;
    switch (f->kind) {
      case Kind::Str:
        // n is the length of the whole string, not of this last piece, so it tells an empty string
        // from one whose last piece is empty.
        setCost(*f, written, n == 0);
        if (keep && member) *static_cast<std::string*>(member) = std::move(value);
        break;
      case Kind::Time:
      case Kind::OptTime: {
        // Times are parsed even when they are not kept, so a summary read refuses a malformed time
        // as a full read does. An empty string takes this path too and is not treated as null.
        auto t = core::Time::Parse(value);
        if (!t) {
          if (!failure) failure = Errorf("json: field {}: {}", path(f->key), t.error().message());
          checkOnly = true;
          break;
        }
        // Written in UTC, its fraction without trailing zeros: not the text's length.
        const int64_t bytes = static_cast<int64_t>(t->formatUTC().size()) + 2;
        if (f->kind == Kind::Time) {
          setCost(*f, bytes, false);
          if (member) *static_cast<core::Time*>(member) = *t;
        } else {
          setCost(*f, bytes, false);
          if (member) *static_cast<std::optional<core::Time>*>(member) = *t;
        }
        break;
      }
      default: typeError("string", path(f->key), typeName(f->kind));
    }
    // The value is consumed. Until the next key sets a field again, the slot counts as unknown.
    l.pending = -1;
    return true;
  }

  // A number, bool or null for the next value. `kind` is how errors name it.
  template <class Apply>
  bool scalar(std::string_view kind, Apply&& apply) {
    // Deals with the root, skipped content and lists itself and leaves to `apply` just the fields
    // of a record. `apply` gets a null member when the value is to be checked but not kept, and
    // has to call setCost or report a type error.
    const Field* f = nullptr;
    switch (slot(&f)) {
      case Slot::Root: rootError(kind); return true;
      case Slot::Skip: return true;
      case Slot::Element: {
        Level& list = stack.back();
        if (kind == "null") {
          // A null element stays empty.
          firstElement(list);
          if (f->kind == Kind::Strings) {
            if (counting()) add(list, line(stack.size()) + 2);
            if (list.rec != nullptr && !checkOnly) static_cast<std::vector<std::string>*>(list.rec)->emplace_back();
          } else {
            // A null among objects becomes a record with empty fields, charged like {} in its
            // place. It opens no level, so its cost goes to the list directly.
            if (counting()) add(list, line(stack.size()) + base(*f->child, stack.size() + 1, nullptr));
            if (list.rec != nullptr && !checkOnly) f->open(list.rec);
          }
          return true;
        }
        typeError(kind, path(""), f->kind == Kind::Strings ? "string" : "object");
        return true;
      }
      case Slot::Field: break;
    }
    Level& l = stack.back();
    // Runs for wrong types as well, after which the field has no cost; that does no harm, since
    // the error has ended the counting.
    dropCost(l);
    void* member = keeps(l, *f) ? f->member(l.rec) : nullptr;
    apply(*f, member);
    l.pending = -1;
    return true;
  }

  bool onNull() {
    // Null is accepted for every kind and never an error. It also undoes an earlier value of the
    // same key, which is why each kind is reset here and not just passed over.
    return scalar("null", [&](const Field& f, void* m) {
      // null leaves a field as if it had not been sent.
      switch (f.kind) {
        case Kind::Str:
          if (m) static_cast<std::string*>(m)->clear();
          break;
        case Kind::Bool:
          if (m) *static_cast<bool*>(m) = false;
          break;
        case Kind::Int64:
          if (m) *static_cast<int64_t*>(m) = 0;
          break;
        case Kind::Time:
          if (m) *static_cast<core::Time*>(m) = core::Time{};
          break;
        case Kind::OptBool:
          if (m) static_cast<std::optional<bool>*>(m)->reset();
          break;
        case Kind::OptInt64:
          if (m) static_cast<std::optional<int64_t>*>(m)->reset();
          break;
        case Kind::OptTime:
          if (m) static_cast<std::optional<core::Time>*>(m)->reset();
          break;
        case Kind::Strings:
        case Kind::Objects:
        case Kind::Object:
          if (m) f.clear(m);
          break;
      }
      // Marked as empty, so an omitted kind costs nothing, whereas a field written in any case is
      // charged its default: null for client costs what {} does.
      setCost(f, emptyValue(f, stack.size()), true);
    });
  }

  bool onBool(bool b) {
    // The value is stored before setCost in each branch, because passing the limit may free the
    // record that m points into.
    return scalar("bool", [&](const Field& f, void* m) {
      if (f.kind == Kind::Bool) {
        if (m) *static_cast<bool*>(m) = b;
        setCost(f, b ? 4 : 5, !b);
      } else if (f.kind == Kind::OptBool) {
        if (m) *static_cast<std::optional<bool>*>(m) = b;
        // An optional false counts as a value and costs its 5 bytes; a plain false is empty and
        // costs them just where the field is written in any case.
        setCost(f, b ? 4 : 5, false);
      } else {
        typeError("bool", path(f.key), typeName(f.kind));
      }
    });
  }

  bool onInt(std::optional<int64_t> v) {
    return scalar("number", [&](const Field& f, void* m) {
      // No value stands for a number that is not an int64: one with a fraction or one out of
      // range. It is refused for every field, number fields included.
      if ((f.kind != Kind::Int64 && f.kind != Kind::OptInt64) || !v) {
        typeError("number", path(f.key), typeName(f.kind));
        return;
      }
      if (f.kind == Kind::Int64) {
        if (m) *static_cast<int64_t*>(m) = *v;
        setCost(f, digits(*v), *v == 0);
      } else {
        if (m) *static_cast<std::optional<int64_t>*>(m) = *v;
        setCost(f, digits(*v), false);
      }
    });
  }
};

namespace {

// The handler Boost.JSON's parser calls: every event goes to the reader.
struct handler {
  // The parser requires these four constants. The value -1 converts to the largest size_t, so the
  // parser itself sets no bound; the cost count does that for what is kept.
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  BootReportReader::Impl* r;
  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return r->beginContainer(false); }
  bool on_array_end(std::size_t, bj::error_code&) { return r->endContainer(); }
  bool on_object_begin(bj::error_code&) { return r->beginContainer(true); }
  bool on_object_end(std::size_t, bj::error_code&) { return r->endContainer(); }
  bool on_string_part(bj::string_view s, std::size_t n, bj::error_code&) { return r->onStringPart({s.data(), s.size()}, n); }
  bool on_string(bj::string_view s, std::size_t n, bj::error_code&) { return r->onString({s.data(), s.size()}, n); }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return r->onKey({s.data(), s.size()}, false); }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return r->onKey({s.data(), s.size()}, true); }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) { return r->onInt(i); }
  // Boost.JSON reports integers above the signed range here. Those that fit are passed on as
  // usual, the rest as no value, so 9223372036854775808 is a type error and does not wrap round.
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) {
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return r->onInt(static_cast<int64_t>(u));
    return r->onInt(std::nullopt);
  }
  bool on_double(double, bj::string_view, bj::error_code&) { return r->onInt(std::nullopt); }
  bool on_bool(bool b, bj::error_code&) { return r->onBool(b); }
  bool on_null(bj::error_code&) { return r->onNull(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

bj::parse_options readerOptions() {
  bj::parse_options po;
  // Replaces Boost.JSON's default of 32 levels, so that deep nesting under an unknown key is
  // skipped and not refused.
  po.max_depth = 10000;
  return po;
}

}  // namespace

// Joins the parser to the reader's state. It holds a plain pointer, so the Impl has to outlive it.
struct BootReportReader::Parser final : json::HandlerSink<handler> {
  explicit Parser(Impl* impl) : HandlerSink(readerOptions(), handler{impl}), impl(impl) {}
  Status complete() override {
    // Wrong types surface here, after the whole text has been read, not at the value that caused
    // them.
    if (impl->failure) return Fail(*impl->failure);
    return Ok();
  }
  Impl* impl;
};

// The parser takes the address of the finished Impl, so impl_ has to be declared before parser_ in
// the class: members are built in that order, whatever the order written here.
BootReportReader::BootReportReader(BootReportReadOptions opts)
    : impl_(std::make_unique<Impl>(opts)), parser_(std::make_unique<Parser>(impl_.get())) {}
// Defined here, where Impl and Parser are complete types, as destroying them through the owning
// pointers needs.
BootReportReader::~BootReportReader() = default;

json::ValueSink& BootReportReader::sink() { return *parser_; }
// Passing the limit is not an error: complete() succeeds and take() returns a stripped report.
// Whoever sets a limit has to ask this before using the result.
bool BootReportReader::exceeded() const { return impl_->exceeded; }
// Moves the report out, so it can be taken once, after the parse has ended.
BootReport BootReportReader::take() { return std::move(impl_->report); }

Result<BootReport> ReadBootReport(std::string_view text, BootReportReadOptions opts) {
  BootReportReader reader(opts);
  // With rejectTrailing set, text after the report is refused and not ignored.
  TRY(json::ParseInto(text, {.rejectTrailing = true}, reader.sink()));
  return reader.take();
}

Result<BootReport> BootReportFromJSON(const bj::value& v) {
  BootReportReader reader;
  // The value is turned back into text and read through the same handler, so both ways in accept
  // the same reports and give the same errors, at the cost of a second parse.
  TRY(json::ParseInto(bj::serialize(v), {}, reader.sink()));
  return reader.take();
}

}  // namespace corvane::protocol
