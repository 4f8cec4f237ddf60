#pragma once
// Machine assignments: assignments.json in the data directory, the image (and
// profile and computer name) that a machine receives at its next deployment.
// Nothing is held in memory: every operation loads the file under the lock.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/protocol/activity_records.h"
#include "internal/store/store.h"

namespace corvane::server {

using protocol::Assignment;

// At most this many assignments are kept.
inline constexpr size_t kMaxAssignments = 1000;

// Trimmed, control characters removed, trimmed again, at most 200 characters.
std::string cleanAssignmentText(std::string_view text);
// 12 upper-case hexadecimal digits; "-", "." and ":" between them are dropped.
std::pair<std::string, bool> normalizeMAC(std::string_view text);
// Whether a new assignment names the machine of an existing one: the same serial
// regardless of case, else the same MAC.
bool sameMachine(const Assignment& existing, const Assignment& fresh);
// Whether `a` already holds the outcome of the deployment event `e`: a success
// once it is completed, or the same result, message and session as its last try.
bool sameOutcome(const Assignment& a, const protocol::Event& e);
// Drops completed assignments, the earliest completed first, until at most `max`
// remain or none completed is left; the others keep their order.
std::vector<Assignment> pruneCompletedAssignments(std::vector<Assignment> list, size_t max);

// A new assignment checked against the store; status 0 when it is valid, else
// the reply's status and text.
struct builtAssignment {
  int status = 0;
  core::Error error;  // of a refusal (status not 0)
  Assignment assignment;
};
builtAssignment buildAssignment(store::Store& st, const std::string& createdBy, std::string_view serial,
                                std::string_view mac, std::string_view imageID, std::string_view profileID,
                                std::string_view computerName, std::string_view note);

class assignmentStore {
 public:
  explicit assignmentStore(std::string path);
  assignmentStore(const assignmentStore&) = delete;
  assignmentStore& operator=(const assignmentStore&) = delete;

  // Held by every operation from loading to saving.
  std::mutex mu;
  const std::string path;

  core::Result<std::vector<Assignment>> loadLocked();
  core::Status saveLocked(const std::vector<Assignment>& list);

  core::Result<std::vector<Assignment>> list();
  // Appends `a`, replacing pending assignments of the same machine; returns how
  // many were replaced. Refused while 1,000 pending assignments are held.
  core::Result<int> add(Assignment a);
  // Whether an assignment of that ID was there (and is gone now).
  core::Result<bool> remove(const std::string& id);
  // The pending assignment of a machine: one of its serial before one of its
  // MACs, the later made between equals.
  core::Result<std::optional<Assignment>> match(std::string_view serial, const std::vector<std::string>& macs);
  // Logs an event with `logEvent` and, for a deployment that names a pending
  // assignment, records its outcome there: both or neither. The outcome is saved
  // first and put back when the event cannot be logged, so a failure leaves the
  // client something to send again. A report the assignment already holds is that
  // resend (sameOutcome): it is neither logged nor recorded again, and the result
  // is the assignment that holds it.
  core::Result<std::optional<Assignment>> record(const protocol::Event& e,
                                                 const std::function<core::Status()>& logEvent);
};

}  // namespace corvane::server
