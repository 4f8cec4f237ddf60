#pragma once
// The records of the activity API: stored events and the machine inventory derived
// from them, machine assignments and what the boot client receives of them, and the
// replies of the driver-pack match and the computer-name sequence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/protocol.h"

namespace corvane::protocol {

// One stored event: a line of events.ndjson and an element of the event list.
struct Event {
  std::string ID;
  core::Time Time;
  std::string Type;
  std::string Result;
  std::string Technician;
  std::string Serial;
  std::string Model;
  std::string MAC;
  std::string Hostname;
  std::string ImageID;
  std::string ImageName;
  std::string Profile;
  int64_t DurationS = 0;
  std::string Message;
  std::string Session;
  std::string ProfileID;
  std::string AssignmentID;
};
void ToJSON(core::json::Writer& w, const Event& e);
void ToJSON(core::json::Writer& w, const std::vector<Event>& list);
// Strict: a key of the wrong type, or a time that is not RFC 3339, fails; keys the
// record lacks are ignored, absent and null keys leave fields empty.
core::Result<Event> EventFromJSON(const boost::json::object& o);

// The body of an event report: an Event without ID, time and technician.
struct EventReport {
  std::string Type;
  std::string Result;
  std::string Serial;
  std::string Model;
  std::string MAC;
  std::string Hostname;
  std::string ImageID;
  std::string ImageName;
  std::string Profile;
  int64_t DurationS = 0;
  std::string Message;
  std::string Session;
  std::string ProfileID;
  std::string AssignmentID;
};
// Strict in the same way as EventFromJSON.
core::Result<EventReport> EventReportFromJSON(const boost::json::object& o);

// One row of the machine inventory; derived, never stored.
struct Machine {
  std::string Serial;  // always written
  std::string Model;
  std::string MAC;
  core::Time LastSeen;
  std::string LastActivity;
  std::string LastHostname;
  int64_t Deploys = 0;
  int64_t Captures = 0;
};
void ToJSON(core::json::Writer& w, const Machine& m);
void ToJSON(core::json::Writer& w, const std::vector<Machine>& list);

// What a machine is to receive at its next deployment.
struct Assignment {
  std::string ID;
  std::string Serial;
  std::string MAC;
  std::string ImageID;
  std::string ImageName;
  std::string ProfileID;
  std::string ProfileName;
  std::string ComputerName;
  std::string Note;
  core::Time CreatedAt;
  std::string CreatedBy;
  std::optional<core::Time> LastAttemptAt;
  std::string LastResult;
  std::string LastMessage;
  std::string LastSession;  // of the report that gave the last outcome
  std::string LastEventID;  // the event that logged it
  std::optional<core::Time> CompletedAt;  // pending while absent
  std::string CompletedBy;
  std::string Hostname;
  // Derived for the admin's list, never stored: a pending assignment whose image
  // or profile is no longer in the store.
  bool ImageMissing = false;
  bool ProfileMissing = false;

  bool pending() const { return !CompletedAt.has_value(); }
};
void ToJSON(core::json::Writer& w, const Assignment& a);
void ToJSON(core::json::Writer& w, const std::vector<Assignment>& list);
// Strict, as EventFromJSON.
core::Result<Assignment> AssignmentFromJSON(const boost::json::object& o);

// The body of a new assignment. Unknown keys and values of another type fail.
struct AssignmentRequest {
  std::string Serial;
  std::string MAC;
  std::string ImageID;
  std::string ProfileID;
  std::string ComputerName;
  std::string Note;
};
core::Result<AssignmentRequest> AssignmentRequestFromJSON(const boost::json::object& o);

// The boot client's own assignment with its image and profile state.
struct AssignmentMatch {
  protocol::Assignment Assignment;
  ImageInfo Image;
  bool ImageMissing = false;
  bool ProfileMissing = false;
  bool ProfileLocked = false;
};
void ToJSON(core::json::Writer& w, const AssignmentMatch& m);

// The caller's last successful deployment, to repeat it.
struct RecentDeploy {
  ImageInfo Image;
  std::string ProfileID;
  std::string ProfileName;
  bool ProfileMissing = false;
  core::Time At;
};
void ToJSON(core::json::Writer& w, const RecentDeploy& r);

// The driver packs of a PC model, newest first; null when none match.
struct DriverMatchReply {
  std::string Model;
  std::vector<DriverPack> Packs;
};
void ToJSON(core::json::Writer& w, const DriverMatchReply& r);

// A computer-name sequence number.
struct SeqReply {
  int64_t Seq = 0;
};
void ToJSON(core::json::Writer& w, const SeqReply& r);

void ToJSON(core::json::Writer& w, const std::vector<DriverPack>& list);
void ToJSON(core::json::Writer& w, const std::vector<DeployProfile>& list);

}  // namespace corvane::protocol
