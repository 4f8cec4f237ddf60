/*
 * Converts the activity records between their structs and JSON. The writers stream keys in a fixed
 * order: field() writes a key even when its value is empty, fieldOmit() drops an empty one, so
 * swapping the two changes the format. The readers start from a default record and fill it key by
 * key; the first read that fails ends the call with its error and the half-filled record is
 * dropped. Event and Assignment go both ways, so their writer and reader have to name the same
 * keys. The remaining records go one way, either read from a request or written as a reply.
 */
#include "internal/protocol/activity_records.h"

#include <boost/json/object.hpp>

#include "internal/core/json.h"

namespace corvane::protocol {

namespace json = core::json;

// Writes the elements in the order they have in the vector, and an empty vector as []. The ToJSON
// call is resolved by the element's type when the template is instantiated, so any record type
// with a ToJSON overload in its own namespace works here without further registration.
template <class T>
static void writeList(json::Writer& w, const std::vector<T>& list) {
  w.beginArray();
  for (const auto& item : list) ToJSON(w, item);
  w.endArray();
}

// The key order is part of the output that the tests compare byte for byte. The first four keys
// appear in every event, so an event without a result still carries "result":"".
void ToJSON(json::Writer& w, const Event& e) {
  w.beginObject();
  w.field("id", e.ID);
  w.field("time", e.Time);
  w.field("type", e.Type);
  w.field("result", e.Result);
  w.fieldOmit("technician", e.Technician);
  w.fieldOmit("serial", e.Serial);
  w.fieldOmit("model", e.Model);
  w.fieldOmit("mac", e.MAC);
  w.fieldOmit("hostname", e.Hostname);
  w.fieldOmit("image_id", e.ImageID);
  w.fieldOmit("image_name", e.ImageName);
  w.fieldOmit("profile", e.Profile);
  // A duration of 0 is left out, and the reader gives 0 for an absent key, so nothing is lost on
  // the way back.
  w.fieldOmit("duration_s", e.DurationS);
  w.fieldOmit("message", e.Message);
  w.fieldOmit("session", e.Session);
  w.fieldOmit("profile_id", e.ProfileID);
  w.fieldOmit("assignment_id", e.AssignmentID);
  w.endObject();
}

void ToJSON(json::Writer& w, const std::vector<Event>& list) { writeList(w, list); }

// No key is required: an empty object gives an Event with no ID and a default time, and the call
// succeeds. A caller that needs a certain field has to look at the result itself.
core::Result<Event> EventFromJSON(const boost::json::object& o) {
  Event e;
  TRY(json::ReadString(o, "id", e.ID));
  TRY(json::ReadTime(o, "time", e.Time));
  TRY(json::ReadString(o, "type", e.Type));
  TRY(json::ReadString(o, "result", e.Result));
  TRY(json::ReadString(o, "technician", e.Technician));
  TRY(json::ReadString(o, "serial", e.Serial));
  TRY(json::ReadString(o, "model", e.Model));
  TRY(json::ReadString(o, "mac", e.MAC));
  TRY(json::ReadString(o, "hostname", e.Hostname));
  TRY(json::ReadString(o, "image_id", e.ImageID));
  TRY(json::ReadString(o, "image_name", e.ImageName));
  TRY(json::ReadString(o, "profile", e.Profile));
  TRY(json::ReadInt64(o, "duration_s", e.DurationS, "int"));
  TRY(json::ReadString(o, "message", e.Message));
  TRY(json::ReadString(o, "session", e.Session));
  TRY(json::ReadString(o, "profile_id", e.ProfileID));
  TRY(json::ReadString(o, "assignment_id", e.AssignmentID));
  return e;
}

// The keys id, time and technician are never looked at, so a sender cannot set them and even a
// malformed time there does no harm: {"time":"yesterday"} is accepted here but refused by
// EventFromJSON.
core::Result<EventReport> EventReportFromJSON(const boost::json::object& o) {
  EventReport r;
  TRY(json::ReadString(o, "type", r.Type));
  TRY(json::ReadString(o, "result", r.Result));
  TRY(json::ReadString(o, "serial", r.Serial));
  TRY(json::ReadString(o, "model", r.Model));
  TRY(json::ReadString(o, "mac", r.MAC));
  TRY(json::ReadString(o, "hostname", r.Hostname));
  TRY(json::ReadString(o, "image_id", r.ImageID));
  TRY(json::ReadString(o, "image_name", r.ImageName));
  TRY(json::ReadString(o, "profile", r.Profile));
  TRY(json::ReadInt64(o, "duration_s", r.DurationS, "int"));
  TRY(json::ReadString(o, "message", r.Message));
  TRY(json::ReadString(o, "session", r.Session));
  TRY(json::ReadString(o, "profile_id", r.ProfileID));
  TRY(json::ReadString(o, "assignment_id", r.AssignmentID));
  return r;
}

// The serial is written even when empty, so a machine known just by its MAC still has the key.
// Both counters are written at 0 too, which spares a consumer from telling absent from zero.
void ToJSON(json::Writer& w, const Machine& m) {
  w.beginObject();
  w.field("serial", m.Serial);
  w.fieldOmit("model", m.Model);
  w.fieldOmit("mac", m.MAC);
  w.field("last_seen", m.LastSeen);
  w.fieldOmit("last_activity", m.LastActivity);
  w.fieldOmit("last_hostname", m.LastHostname);
  w.field("deploys", m.Deploys);
  w.field("captures", m.Captures);
  w.endObject();
}

void ToJSON(json::Writer& w, const std::vector<Machine>& list) { writeList(w, list); }

// An assignment names its machine by serial, MAC or both, and an empty one of them is left out.
// The two optional times disappear while unset; a missing completed_at is what marks the
// assignment as pending.
void ToJSON(json::Writer& w, const Assignment& a) {
  w.beginObject();
  w.field("id", a.ID);
  w.fieldOmit("serial", a.Serial);
  w.fieldOmit("mac", a.MAC);
  w.field("image_id", a.ImageID);
  w.fieldOmit("image_name", a.ImageName);
  w.fieldOmit("profile_id", a.ProfileID);
  w.fieldOmit("profile_name", a.ProfileName);
  w.fieldOmit("computer_name", a.ComputerName);
  w.fieldOmit("note", a.Note);
  w.field("created_at", a.CreatedAt);
  w.fieldOmit("created_by", a.CreatedBy);
  w.fieldOmit("last_attempt_at", a.LastAttemptAt);
  w.fieldOmit("last_result", a.LastResult);
  w.fieldOmit("last_message", a.LastMessage);
  w.fieldOmit("last_session", a.LastSession);
  w.fieldOmit("last_event_id", a.LastEventID);
  w.fieldOmit("completed_at", a.CompletedAt);
  w.fieldOmit("completed_by", a.CompletedBy);
  w.fieldOmit("hostname", a.Hostname);
  // These two flags are written when true but not read back by AssignmentFromJSON, so a record
  // that went through JSON has both at false until they are worked out again.
  w.fieldOmit("image_missing", a.ImageMissing);
  w.fieldOmit("profile_missing", a.ProfileMissing);
  w.endObject();
}

void ToJSON(json::Writer& w, const std::vector<Assignment>& list) { writeList(w, list); }

// Absent times stay unset in the optionals, so an object without completed_at yields an assignment
// whose pending() is true.
core::Result<Assignment> AssignmentFromJSON(const boost::json::object& o) {
  Assignment a;
  TRY(json::ReadString(o, "id", a.ID));
  TRY(json::ReadString(o, "serial", a.Serial));
  TRY(json::ReadString(o, "mac", a.MAC));
  TRY(json::ReadString(o, "image_id", a.ImageID));
  TRY(json::ReadString(o, "image_name", a.ImageName));
  TRY(json::ReadString(o, "profile_id", a.ProfileID));
  TRY(json::ReadString(o, "profile_name", a.ProfileName));
  TRY(json::ReadString(o, "computer_name", a.ComputerName));
  TRY(json::ReadString(o, "note", a.Note));
  TRY(json::ReadTime(o, "created_at", a.CreatedAt));
  TRY(json::ReadString(o, "created_by", a.CreatedBy));
  TRY(json::ReadTime(o, "last_attempt_at", a.LastAttemptAt));
  TRY(json::ReadString(o, "last_result", a.LastResult));
  TRY(json::ReadString(o, "last_message", a.LastMessage));
  TRY(json::ReadString(o, "last_session", a.LastSession));
  TRY(json::ReadString(o, "last_event_id", a.LastEventID));
  TRY(json::ReadTime(o, "completed_at", a.CompletedAt));
  TRY(json::ReadString(o, "completed_by", a.CompletedBy));
  TRY(json::ReadString(o, "hostname", a.Hostname));
  return a;
}

core::Result<AssignmentRequest> AssignmentRequestFromJSON(const boost::json::object& o) {
  // Runs before any value is read, so a misspelt key such as "image" for "image_id" is an error
  // and not a silently empty field. A key added to the reads below has to be added to this list as
  // well, or requests that use it are refused.
  TRY(json::CheckKnownFields(o, {"serial", "mac", "image_id", "profile_id", "computer_name", "note"}));
  AssignmentRequest r;
  TRY(json::ReadString(o, "serial", r.Serial));
  TRY(json::ReadString(o, "mac", r.MAC));
  TRY(json::ReadString(o, "image_id", r.ImageID));
  TRY(json::ReadString(o, "profile_id", r.ProfileID));
  TRY(json::ReadString(o, "computer_name", r.ComputerName));
  TRY(json::ReadString(o, "note", r.Note));
  return r;
}

// Both nested objects are written in every case, also when image_missing is true; the flags come
// after them and appear when set.
void ToJSON(json::Writer& w, const AssignmentMatch& m) {
  w.beginObject();
  w.key("assignment");
  ToJSON(w, m.Assignment);
  w.key("image");
  ToJSON(w, m.Image);
  w.fieldOmit("image_missing", m.ImageMissing);
  w.fieldOmit("profile_missing", m.ProfileMissing);
  w.fieldOmit("profile_locked", m.ProfileLocked);
  w.endObject();
}

// There is a flag for a missing profile but none for a missing image. The time closes the object
// and is written in every reply.
void ToJSON(json::Writer& w, const RecentDeploy& r) {
  w.beginObject();
  w.key("image");
  ToJSON(w, r.Image);
  w.fieldOmit("profile_id", r.ProfileID);
  w.fieldOmit("profile_name", r.ProfileName);
  w.fieldOmit("profile_missing", r.ProfileMissing);
  w.field("at", r.At);
  w.endObject();
}

void ToJSON(json::Writer& w, const DriverMatchReply& r) {
  w.beginObject();
  w.field("model", r.Model);
  w.key("packs");
  // The reply distinguishes itself from the plain lists here: no packs gives "packs":null, where
  // writeList would give []. The key is present either way.
  if (r.Packs.empty()) {
    w.null();
  } else {
    writeList(w, r.Packs);
  }
  w.endObject();
}

void ToJSON(json::Writer& w, const SeqReply& r) { w.beginObject().field("seq", r.Seq).endObject(); }

// These lists give [] when empty, unlike the packs of DriverMatchReply.
void ToJSON(json::Writer& w, const std::vector<DriverPack>& list) { writeList(w, list); }
void ToJSON(json::Writer& w, const std::vector<DeployProfile>& list) { writeList(w, list); }

}  // namespace corvane::protocol
