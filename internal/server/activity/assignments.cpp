/*
 * Turns a request into a checked machine assignment, keeps the list of them in a JSON file, finds
 * the one a booting machine should get and notes how its deployment ended. Input is normalised
 * first, because matching later compares stored MACs byte for byte. Each public store operation
 * takes the mutex, loads the whole file, works on that copy and, if something changed, writes the
 * whole list back, so the file is the only state shared between calls. Recording an outcome also
 * spans the event log: the file is saved before the event is logged and restored if logging fails.
 */
#include "internal/server/activity/assignments.h"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/server/activity/events.h"
#include "internal/platform/save.h"

namespace corvane::server {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// The first `n` characters of `s` (an invalid byte counts as one).
std::string firstChars(std::string_view s, size_t n) {
  // Walks whole characters while `i` counts bytes, so the cut never splits a multi-byte character.
  // A string with fewer than `n` characters comes back whole.
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    size_t len;
    core::DecodeRune(s, i, len);
    i += len;
  }
  return std::string(s.substr(0, i));
}

// Covers 0 to 31, 127 and 128 to 159, tested on the decoded character, since the bytes 0x80 to
// 0x9F also occur inside ordinary UTF-8 letters.
bool controlChar(char32_t c) { return c < 32 || c == 127 || (c >= 128 && c <= 159); }

}  // namespace

// The second trim is needed because removing a control character can expose a blank: "\x01 A"
// survives the first trim, becomes " A" and then "A". The cut to 200 comes last, so removed
// characters do not use up the allowance.
std::string cleanAssignmentText(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  std::string kept;
  for (size_t i = 0; i < t.size();) {
    size_t len;
    char32_t c = core::DecodeRune(t, i, len);
    // An invalid byte decodes as U+FFFD and stays as it is.
    if (!controlChar(c)) kept.append(t.substr(i, len));
    i += len;
  }
  return firstChars(core::TrimSpace(kept), 200);
}

// Separators are dropped wherever they stand, so "001a.2b3c.4d5e" and "00-1A-2B-3C-4D-5E" both
// become twelve plain digits. A blank inside the address is refused like any other foreign
// character.
std::pair<std::string, bool> normalizeMAC(std::string_view text) {
  std::string out;
  for (char c : core::TrimSpace(text)) {
    if (c == '-' || c == '.' || c == ':') continue;
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) {
      out += c;
    } else if (c >= 'a' && c <= 'f') {
      out += static_cast<char>(c - 'a' + 'A');
    } else {
      return {"", false};
    }
  }
  // Counted after the separators are gone, so a missing or surplus digit fails however the address
  // was grouped.
  if (out.size() != 12) return {"", false};
  return {out, true};
}

// Empty fields must not match: two assignments known only by MAC both have an empty serial and
// would otherwise replace each other. The MAC comparison is exact and relies on both sides having
// passed through normalizeMAC.
bool sameMachine(const Assignment& existing, const Assignment& fresh) {
  if (!existing.Serial.empty() && core::EqualFold(existing.Serial, fresh.Serial)) return true;
  return !existing.MAC.empty() && existing.MAC == fresh.MAC;
}

// With completions at minutes 5, 1 and 3, one pending entry and `max` 2, the list is two too long,
// so those of minutes 1 and 3 go. Pending entries are never dropped, so the result can still be
// longer than `max`.
std::vector<Assignment> pruneCompletedAssignments(std::vector<Assignment> list, size_t max) {
  if (list.size() <= max) return list;
  std::vector<size_t> completed;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].pending()) completed.push_back(i);
  }
  // Sorts indices rather than the assignments, which leaves the list's own order untouched.
  // Pending ones must stay out of `completed`, because the comparison dereferences CompletedAt.
  std::stable_sort(completed.begin(), completed.end(),
                   [&](size_t a, size_t b) { return *list[a].CompletedAt < *list[b].CompletedAt; });
  size_t drop = std::min(list.size() - max, completed.size());
  std::vector<bool> dropped(list.size(), false);
  for (size_t i = 0; i < drop; ++i) dropped[completed[i]] = true;
  std::vector<Assignment> out;
  out.reserve(list.size() - drop);
  for (size_t i = 0; i < list.size(); ++i) {
    if (!dropped[i]) out.push_back(std::move(list[i]));
  }
  return out;
}

// The checks run in order and the first failure decides the reply. Status 400 means the request
// has to change; 500 means the store failed for a reason other than an unknown ID.
builtAssignment buildAssignment(store::Store& st, const std::string& createdBy, std::string_view serial,
                                std::string_view mac, std::string_view imageID, std::string_view profileID,
                                std::string_view computerName, std::string_view note) {
  builtAssignment b;
  // A reference into the result, so what is filled in below is returned with `b` without a further
  // copy step.
  Assignment& a = b.assignment;
  // A text of the request's fault, or the error of the server's.
  auto refuse = [&](int status, auto&& why) {
    b.status = status;
    b.error = core::Error(std::forward<decltype(why)>(why));
    return b;
  };
  a.ID = newEventID();
  a.Serial = cleanAssignmentText(serial);
  a.Note = cleanAssignmentText(note);
  a.CreatedAt = core::Time::Now();
  a.CreatedBy = createdBy;

  // This limit is in bytes, while the cleaning above cuts by characters.
  if (a.Serial.size() > 64) return refuse(400, "serial number is too long");
  if (!a.Serial.empty() && protocol::PlaceholderSMBIOSValue(a.Serial)) {
    return refuse(400, core::Quote(a.Serial) +
                           " is a placeholder some firmware reports when a PC has no real serial number, so it "
                           "cannot identify one machine - use its MAC address instead");
  }
  // A blank MAC counts as not given; only one with some text in it can be malformed.
  if (!core::TrimSpace(mac).empty()) {
    auto [normal, ok] = normalizeMAC(mac);
    if (!ok) return refuse(400, "MAC address must be 12 hexadecimal digits, e.g. 00-1A-2B-3C-4D-5E");
    a.MAC = normal;
  }
  if (a.Serial.empty() && a.MAC.empty()) {
    return refuse(400, "identify the machine by its serial number, its MAC address, or both");
  }

  auto img = st.Get(std::string(core::TrimSpace(imageID)));
  if (!img) {
    if (img.error().is(store::ErrImageNotFound)) return refuse(400, "choose an image from the library");
    return refuse(500, img.error());
  }
  // ID and name come from the store's record rather than from the request, and the name is a copy
  // taken now.
  a.ImageID = img->ID;
  a.ImageName = img->Name;

  if (std::string pid(core::TrimSpace(profileID)); !pid.empty()) {
    auto prof = st.GetProfile(pid);
    if (!prof) {
      if (prof.error().is(store::ErrProfileNotFound)) return refuse(400, "that deployment profile no longer exists");
      return refuse(500, prof.error());
    }
    a.ProfileID = prof->ID;
    a.ProfileName = prof->Name;
  }

  std::string_view name = core::TrimSpace(computerName);
  // The computer name is optional, so without one the assignment is complete here with status 0.
  if (name.empty()) return b;
  if (a.ProfileID.empty()) {
    return refuse(400, "a computer name is applied by a deployment profile - choose a profile as well");
  }
  std::string normal = protocol::NormalizeComputerName(name);
  // Also catches a name that normalises to nothing: the search finds no non-digit in an empty
  // string either.
  if (normal.find_first_not_of("0123456789") == std::string::npos) {
    return refuse(400, "computer name must contain letters: up to 15 letters, digits and hyphens");
  }
  a.ComputerName = normal;
  return b;
}

// --- the store ---------------------------------------------------------------------

assignmentStore::assignmentStore(std::string p) : path(std::move(p)) {}

// The caller must hold `mu`. A missing file and a JSON null both mean an empty list, while any
// other read or parse failure is an error, so that callers stop before saving over a file they
// could not read.
Result<std::vector<Assignment>> assignmentStore::loadLocked() {
  auto text = core::ReadFile(path);
  if (!text) {
    if (text.error().isNotExist()) return std::vector<Assignment>{};
    return Fail(text.error());
  }
  auto invalid = [](const Error& e) { return Fail(core::Wrap(e, "assignments.json is not valid JSON")); };
  auto v = core::json::Parse(*text, {.rejectTrailing = true});
  if (!v) return invalid(v.error());
  std::vector<Assignment> out;
  if (v->is_null()) return out;
  if (!v->is_array()) {
    return invalid(core::Errorf("json: cannot unmarshal {} into a list of assignments", core::json::KindName(*v)));
  }
  for (const auto& item : v->get_array()) {
    // A null element becomes a default assignment and keeps its place in the list.
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_object()) {
      return invalid(core::Errorf("json: cannot unmarshal {} into an assignment", core::json::KindName(item)));
    }
    auto a = protocol::AssignmentFromJSON(item.get_object());
    // One bad entry fails the whole load; skipping it would erase it at the next save.
    if (!a) return invalid(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// The caller must hold `mu` and pass the complete list, since whatever is left out is gone from
// the file.
Status assignmentStore::saveLocked(const std::vector<Assignment>& list) {
  std::string doc = core::json::Marshal(list, true);
  doc += '\n';
  return platform::SaveFile(path, doc, {.mode = 0600, .temp = &core::temps::kAssignments});
}

Result<std::vector<Assignment>> assignmentStore::list() {
  std::lock_guard lk(mu);
  return loadLocked();
}

// Replaced assignments leave before the limit is checked, so a machine can be reassigned even when
// 1,000 are pending. Completed assignments of the same machine stay as history.
Result<int> assignmentStore::add(Assignment a) {
  std::lock_guard lk(mu);
  ASSIGN_OR_RETURN(std::vector<Assignment> current, loadLocked());
  int replaced = 0;
  std::vector<Assignment> kept;
  kept.reserve(current.size() + 1);
  for (auto& existing : current) {
    if (existing.pending() && sameMachine(existing, a)) {
      ++replaced;
    } else {
      kept.push_back(std::move(existing));
    }
  }
  // Prunes to 999 to make room for the new entry. If 1,000 or more still remain, all of them are
  // pending and the addition is refused with the file unchanged.
  kept = pruneCompletedAssignments(std::move(kept), kMaxAssignments - 1);
  if (kept.size() >= kMaxAssignments) {
    return Fail(core::Errorf("this Kelm already holds {} pending assignments; delete some before adding more",
                             kept.size()));
  }
  kept.push_back(std::move(a));
  TRY(saveLocked(kept));
  return replaced;
}

Result<bool> assignmentStore::remove(const std::string& id) {
  std::lock_guard lk(mu);
  ASSIGN_OR_RETURN(std::vector<Assignment> current, loadLocked());
  auto it = std::find_if(current.begin(), current.end(), [&](const Assignment& a) { return a.ID == id; });
  // An unknown ID is no error, and the file is not rewritten.
  if (it == current.end()) return false;
  current.erase(it);
  TRY(saveLocked(current));
  return true;
}

// Ranks each pending assignment: 2 for the serial, 1 for a MAC, 0 for no match. A serial match
// therefore wins over a MAC match that was created later.
Result<std::optional<Assignment>> assignmentStore::match(std::string_view serialText,
                                                         const std::vector<std::string>& macTexts) {
  std::lock_guard lk(mu);
  ASSIGN_OR_RETURN(std::vector<Assignment> current, loadLocked());
  std::string_view serial = core::TrimSpace(serialText);
  std::set<std::string> macs;
  for (const auto& m : macTexts) {
    // An unreadable MAC is skipped, so one odd adapter does not spoil the others.
    if (auto [normal, ok] = normalizeMAC(m); ok) macs.insert(normal);
  }
  const Assignment* best = nullptr;
  int bestRank = 0;
  for (const auto& a : current) {
    if (!a.pending()) continue;
    int rank = 0;
    if (!serial.empty() && !a.Serial.empty() && core::EqualFold(serial, a.Serial)) {
      rank = 2;
    } else if (!a.MAC.empty() && macs.contains(a.MAC)) {
      rank = 1;
    }
    if (rank == 0) continue;
    // The first candidate has at least rank 1 against 0, so `best` is not dereferenced while it is
    // null. On equal rank and time the earlier entry in the file stays.
    if (rank > bestRank || (rank == bestRank && a.CreatedAt > best->CreatedAt)) {
      best = &a;
      bestRank = rank;
    }
  }
  if (!best) return std::optional<Assignment>();
  return std::optional<Assignment>(*best);
}

bool sameOutcome(const Assignment& a, const protocol::Event& e) {
  // For a success nothing but the completion is compared, so a repeat with another time or message
  // still counts as held.
  if (e.Result == "success") return !a.pending();
  // The message is cut to 300 just as record() stores it; otherwise a longer one would never be
  // recognised when sent again.
  return a.pending() && a.LastAttemptAt.has_value() && a.LastResult == e.Result &&
         a.LastMessage == firstChars(e.Message, 300) && a.LastSession == e.Session;
}

Result<std::optional<Assignment>> assignmentStore::record(const protocol::Event& e,
                                                          const std::function<Status()>& logEvent) {
  // Events that concern no assignment go straight to the log without taking the lock.
  if (e.AssignmentID.empty() || e.Type != "deploy") {
    TRY(logEvent());
    return std::optional<Assignment>();
  }
  auto notSaved = [&](const Error& cause) {
    return Fail(core::Wrapf(cause, "the deployment outcome was not saved on assignment {}: {}", e.AssignmentID,
                            cause.message()));
  };
  // The lock stays held while `logEvent` runs, so the callback must not call this store: the mutex
  // is not recursive.
  std::lock_guard lk(mu);
  auto loaded = loadLocked();
  if (!loaded) return notSaved(loaded.error());
  std::vector<Assignment>& current = *loaded;
  auto it =
      std::find_if(current.begin(), current.end(), [&](const Assignment& a) { return a.ID == e.AssignmentID; });
  // Has to come before the pending test below, which would log a repeated success a second time.
  if (it != current.end() && sameOutcome(*it, e)) return std::optional<Assignment>(*it);
  // An unknown or already completed assignment is left alone, but the event is still logged.
  if (it == current.end() || !it->pending()) {
    TRY(logEvent());
    return std::optional<Assignment>();
  }
  // Kept to undo every field changed below if the event cannot be logged.
  const Assignment before = *it;
  it->LastAttemptAt = e.Time;
  it->LastResult = e.Result;
  it->LastMessage = firstChars(e.Message, 300);
  it->LastSession = e.Session;
  it->LastEventID = e.ID;
  if (e.Result == "success") {
    it->CompletedAt = e.Time;
    it->CompletedBy = e.Technician;
    it->Hostname = e.Hostname;
  }
  if (auto st = saveLocked(current); !st) return notSaved(st.error());
  if (auto st = logEvent(); !st) {
    *it = before;
    // If restoring fails too, that is only written to the server's log; the caller gets the
    // logging error either way.
    if (auto undo = saveLocked(current); !undo) {
      core::log::Printf("ERROR: assignment {} keeps the outcome of an event that was not logged: {}",
                        core::EscapeForLog(e.AssignmentID), core::EscapeForLog(undo.error().message()));
    }
    return Fail(st.error());
  }
  return std::optional<Assignment>();
}

}  // namespace corvane::server
