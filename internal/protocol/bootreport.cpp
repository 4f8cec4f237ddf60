#include "internal/protocol/bootreport.h"

#include <string_view>
#include <utility>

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

void optInt64(json::Writer& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.field(key, *v);
}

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

void writeEnvironment(json::Writer& w, const BootEnvironmentInfo& e) {
  w.beginObject();
  w.field("winpe", e.WinPE);
  w.fieldOmit("pe_version", e.PEVersion);
  w.fieldOmit("firmware", e.Firmware);
  if (e.SecureBoot) w.field("secure_boot", *e.SecureBoot);
  w.endObject();
}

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

namespace {

// One JSON object being read into a record; errors name the field by its path
// from the report ("network.interfaces.name").
class Fields {
 public:
  Fields(const bj::object& o, std::string prefix) : o_(o), prefix_(std::move(prefix)) {}

  Status str(std::string_view key, std::string& out) const {
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(typeError(*v, key, "string"));
    out = std::string(v->get_string());
    return Ok();
  }

  Status boolean(std::string_view key, bool& out) const {
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_bool()) return Fail(typeError(*v, key, "bool"));
    out = v->get_bool();
    return Ok();
  }

  Status optBool(std::string_view key, std::optional<bool>& out) const {
    if (isNull(key)) {
      out.reset();
      return Ok();
    }
    bool b = false;
    if (find(key) == nullptr) return Ok();
    if (auto st = boolean(key, b); !st) return st;
    out = b;
    return Ok();
  }

  Status int64(std::string_view key, int64_t& out) const {
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    auto n = json::AsInt64(*v);
    if (!n) return Fail(typeError(*v, key, "int64"));
    out = *n;
    return Ok();
  }

  Status optInt64(std::string_view key, std::optional<int64_t>& out) const {
    if (isNull(key)) {
      out.reset();
      return Ok();
    }
    if (find(key) == nullptr) return Ok();
    int64_t n = 0;
    if (auto st = int64(key, n); !st) return st;
    out = n;
    return Ok();
  }

  Status time(std::string_view key, core::Time& out) const {
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(typeError(*v, key, "time"));
    auto t = core::Time::Parse(std::string_view(v->get_string()));
    if (!t) return Fail(Errorf("json: field {}: {}", path(key), t.error().message()));
    out = *t;
    return Ok();
  }

  Status optTime(std::string_view key, std::optional<core::Time>& out) const {
    if (isNull(key)) {
      out.reset();
      return Ok();
    }
    if (find(key) == nullptr) return Ok();
    core::Time t;
    if (auto st = time(key, t); !st) return st;
    out = t;
    return Ok();
  }

  Status strings(std::string_view key, std::vector<std::string>& out) const {
    if (isNull(key)) {
      out.clear();
      return Ok();
    }
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return Fail(typeError(*v, key, "[]string"));
    std::vector<std::string> res;
    for (const auto& e : v->get_array()) {
      if (e.is_null()) {
        res.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(typeError(e, key, "string"));
      res.emplace_back(e.get_string());
    }
    out = std::move(res);
    return Ok();
  }

  // A nested record: read(Fields) fills it; null or absent leaves it as it is.
  template <class F>
  Status object(std::string_view key, F&& read) const {
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_object()) return Fail(typeError(*v, key, "object"));
    return read(Fields(v->get_object(), path(key)));
  }

  // A list of records: read(Fields, T&) fills each; a null element stays empty.
  template <class T, class F>
  Status list(std::string_view key, std::vector<T>& out, F&& read) const {
    if (isNull(key)) {
      out.clear();
      return Ok();
    }
    const bj::value* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_array()) return Fail(typeError(*v, key, "array"));
    std::vector<T> res;
    for (const auto& e : v->get_array()) {
      T item{};
      if (!e.is_null()) {
        if (!e.is_object()) return Fail(typeError(e, key, "object"));
        if (auto st = read(Fields(e.get_object(), path(key)), item); !st) return st;
      }
      res.push_back(std::move(item));
    }
    out = std::move(res);
    return Ok();
  }

 private:
  // The value of `key`, or nullptr when it is absent or null.
  const bj::value* find(std::string_view key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  bool isNull(std::string_view key) const {
    auto it = o_.find(key);
    return it != o_.end() && it->value().is_null();
  }
  std::string path(std::string_view key) const {
    return prefix_.empty() ? std::string(key) : prefix_ + "." + std::string(key);
  }
  Error typeError(const bj::value& v, std::string_view key, std::string_view type) const {
    return Errorf("json: cannot unmarshal {} into field {} of type {}", json::KindName(v), path(key), type);
  }

  const bj::object& o_;
  std::string prefix_;
};

Status readClient(const Fields& f, BootClientInfo& c) {
  TRY(f.str("version", c.Version));
  TRY(f.str("goos", c.GOOS));
  return f.str("goarch", c.GOARCH);
}

Status readEnvironment(const Fields& f, BootEnvironmentInfo& e) {
  TRY(f.boolean("winpe", e.WinPE));
  TRY(f.str("pe_version", e.PEVersion));
  TRY(f.str("firmware", e.Firmware));
  return f.optBool("secure_boot", e.SecureBoot);
}

Status readMachine(const Fields& f, BootMachineInfo& m) {
  TRY(f.str("manufacturer", m.Manufacturer));
  TRY(f.str("model", m.Model));
  TRY(f.str("serial", m.Serial));
  TRY(f.str("asset_tag", m.AssetTag));
  return f.str("primary_mac", m.PrimaryMAC);
}

Status readMedia(const Fields& f, BootMediaInfo& m) {
  TRY(f.str("identity_source", m.IdentitySource));
  TRY(f.str("identity_sha256", m.IdentitySHA256));
  TRY(f.str("manifest_sha256", m.ManifestSHA256));
  TRY(f.int64("manifest_schema", m.ManifestSchema));
  TRY(f.str("architecture", m.Architecture));
  TRY(f.str("secure_boot_profile", m.SecureBootProfile));
  TRY(f.boolean("release", m.Release));
  TRY(f.boolean("certified_inbox_storage", m.CertifiedInboxStorage));
  TRY(f.str("client_sha256", m.ClientSHA256));
  TRY(f.str("boot_wim_sha256", m.BootWimSHA256));
  TRY(f.str("bootstrap_driver_set_sha256", m.BootstrapDriverSetSHA256));
  return f.int64("bootstrap_driver_count", m.BootstrapDriverCount);
}

Status readInterface(const Fields& f, BootNetworkInterface& i) {
  TRY(f.str("name", i.Name));
  TRY(f.boolean("up", i.Up));
  TRY(f.boolean("wireless", i.Wireless));
  TRY(f.boolean("virtual", i.Virtual));
  TRY(f.str("mac", i.MAC));
  return f.strings("addresses", i.Addresses);
}

Status readNetwork(const Fields& f, BootNetworkInfo& n) {
  TRY(f.boolean("adapter_present", n.AdapterPresent));
  TRY(f.boolean("link_up", n.LinkUp));
  TRY(f.str("useful_ipv4", n.UsefulIPv4));
  TRY(f.boolean("apipa", n.APIPA));
  TRY(f.list("interfaces", n.Interfaces, readInterface));
  return f.str("error", n.Error);
}

Status readProblem(const Fields& f, BootProblemDevice& d) {
  TRY(f.str("instance_id", d.InstanceID));
  TRY(f.str("description", d.Description));
  TRY(f.str("class", d.Class));
  TRY(f.str("status", d.Status));
  TRY(f.str("manufacturer", d.Manufacturer));
  TRY(f.str("driver_name", d.DriverName));
  TRY(f.str("problem_code", d.ProblemCode));
  TRY(f.strings("hardware_ids", d.HardwareIDs));
  return f.strings("compatible_ids", d.CompatibleIDs);
}

Status readTier(const Fields& f, BootDriverTier& t) {
  TRY(f.str("source", t.Source));
  TRY(f.strings("locations", t.Locations));
  TRY(f.int64("attempted", t.Attempted));
  return f.int64("loaded", t.Loaded);
}

Status readAttempt(const Fields& f, BootDriverAttempt& a) {
  TRY(f.str("source", a.Source));
  TRY(f.str("inf_path", a.INFPath));
  TRY(f.str("device_instance_id", a.DeviceInstanceID));
  TRY(f.str("device_description", a.DeviceDescription));
  TRY(f.str("matched_id", a.MatchedID));
  TRY(f.str("match_kind", a.MatchKind));
  TRY(f.boolean("loaded", a.Loaded));
  return f.str("error", a.Error);
}

Status readDrivers(const Fields& f, BootDriverRecovery& d) {
  TRY(f.list("tiers", d.Tiers, readTier));
  return f.list("attempts", d.Attempts, readAttempt);
}

Status readTiming(const Fields& f, BootTimingInfo& t) {
  TRY(f.optInt64("useful_network_ms", t.UsefulNetworkMS));
  TRY(f.optInt64("kelm_connected_ms", t.KelmConnectedMS));
  return f.int64("captured_ms", t.CapturedMS);
}

}  // namespace

Result<BootReport> BootReportFromJSON(const bj::value& v) {
  if (!v.is_object()) {
    return Fail(Errorf("json: cannot unmarshal {} into value of type BootReport", json::KindName(v)));
  }
  const Fields f(v.get_object(), "");
  BootReport r;
  TRY(f.int64("schema_version", r.SchemaVersion));
  TRY(f.str("id", r.ID));
  TRY(f.str("session_id", r.SessionID));
  TRY(f.time("started_at", r.StartedAt));
  TRY(f.time("captured_at", r.CapturedAt));
  TRY(f.optTime("received_at", r.ReceivedAt));
  TRY(f.object("client", [&](const Fields& g) { return readClient(g, r.Client); }));
  TRY(f.object("environment", [&](const Fields& g) { return readEnvironment(g, r.Environment); }));
  TRY(f.object("machine", [&](const Fields& g) { return readMachine(g, r.Machine); }));
  TRY(f.object("media", [&](const Fields& g) -> Status {
    BootMediaInfo m;
    TRY(readMedia(g, m));
    r.Media = std::move(m);
    return Ok();
  }));
  TRY(f.object("network", [&](const Fields& g) { return readNetwork(g, r.Network); }));
  TRY(f.list("problem_devices", r.Problems, readProblem));
  TRY(f.object("driver_recovery", [&](const Fields& g) { return readDrivers(g, r.Drivers); }));
  TRY(f.object("timing", [&](const Fields& g) { return readTiming(g, r.Timing); }));
  TRY(f.strings("collection_errors", r.CollectionErrors));
  return r;
}

}  // namespace corvane::protocol
