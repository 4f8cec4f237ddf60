/*
 * Writes the client log, boot media and technician policy records as JSON and reads the policy
 * back. List and nested writers call the writer of their element type, and the order of the calls
 * is the order of the keys.
 */
#include "internal/protocol/client_records.h"

#include <boost/json/object.hpp>

#include "internal/core/json.h"

namespace corvane::protocol {

namespace json = core::json;

void ToJSON(json::Writer& w, const ClientLogInfo& c) {
  w.beginObject()
      .field("name", c.Name)
      .fieldOmit("serial", c.Serial)
      .field("session", c.Session)
      .field("kind", c.Kind)
      .field("size_bytes", c.SizeBytes)
      .field("modified_at", c.ModifiedAt)
      .endObject();
}

void ToJSON(json::Writer& w, const std::vector<ClientLogInfo>& list) {
  w.beginArray();
  for (const auto& c : list) ToJSON(w, c);
  w.endArray();
}

// client_version is written even when empty, unlike the other texts, which are then left out.
void ToJSON(json::Writer& w, const MediaSighting& s) {
  w.beginObject()
      .fieldOmit("serial", s.Serial)
      .fieldOmit("model", s.Model)
      .field("client_version", s.ClientVersion)
      .fieldOmit("architecture", s.Architecture)
      .field("booted_at", s.BootedAt)
      .field("outdated", s.Outdated)
      .endObject();
}

void ToJSON(json::Writer& w, const MediaStatus& s) {
  w.beginObject().field("kelm_version", s.KelmVersion).key("machines").beginArray();
  for (const auto& m : s.Machines) ToJSON(w, m);
  w.endArray().field("outdated", s.Outdated).endObject();
}

void ToJSON(json::Writer& w, const TechPolicy& p) {
  w.beginObject().field("save_code_on_media", p.SaveCodeOnMedia).endObject();
}

// A missing or null key leaves the default of false, while TRY hands the reader's error to the
// caller.
core::Result<TechPolicy> TechPolicyFromJSON(const boost::json::object& o) {
  TechPolicy p;
  TRY(json::ReadBool(o, "save_code_on_media", p.SaveCodeOnMedia));
  return p;
}

}  // namespace corvane::protocol
