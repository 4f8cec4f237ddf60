// Routes of the live operations, the boot client's deployment reports and
// preflight, Wake-on-LAN, the event log with the machine inventory and the audit
// CSV, and the machine assignments.
#include <algorithm>
#include <charconv>
#include <limits>

#include <boost/json/object.hpp>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/server/activity/activity.h"
#include "internal/server/activity/deploy.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"

namespace corvane::server {

namespace json = core::json;

namespace {

// The `limit` of the event list: a decimal integer with an optional sign (as the
// console and scripts write it); 0 for anything else, which lists every event.
int64_t eventLimit(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // A sign with nothing after it leaves `digits` empty, and the check below turns that into 0.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  // The digit check has to come before from_chars, which takes a minus sign of its own: "+-5"
  // would otherwise be read as -5.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // A number beyond int64_t sets `ec` and gives 0 like the other unusable texts. So "+1" gives 1,
  // while "-1" and "99999999999999999999" both give 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || negative) return 0;
  return n;
}

constexpr size_t kEventListPiece = 64 * 1024;
constexpr size_t kCSVPiece = 4096;
// In bytes. A longer body is refused while it is decoded, before any field is looked at.
constexpr size_t kAssignmentBodyLimit = 16384;

}  // namespace

// The name that goes into stored events and new assignments. handleRecentDeploy compares it with
// the name in the log, so changing the "admin" fallback would cut admin sessions off from their
// earlier deployments.
std::string operatorName(const httpd::Request& r) {
  const auto* name = r.Context().value<std::string>(ctxTechName);
  return name && !name->empty() ? *name : "admin";
}

bool profileLockedFor(const httpd::Request& r, const protocol::DeployProfile& p) {
  // No technician name in the context means an admin session, for which no profile is locked.
  if (r.Context().value<std::string>(ctxTechName) == nullptr) return false;
  if (!p.HasSecretFields()) return false;
  const auto* right = r.Context().value<bool>(ctxProfileSecrets);
  // A right that was never put in the context counts as not granted.
  return !(right && *right);
}

core::Status Server::handleOperations(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, liveOps().snapshotLiveOps());
  return core::Ok();
}

core::Status Server::handleCancelOperation(httpd::ResponseWriter& w, httpd::Request& r) {
  switch (liveOps().cancelOperation(r.PathValue("id"))) {
    case CancelResult::NotFound:
      return core::Fail(httpError(404, std::string(kNoSuchOperation)));
    case CancelResult::NotCancellable:
      return core::Fail(httpError(409, std::string(kNotCancellable)));
    // Only this result leaves the switch without an error. It also covers an operation that has
    // already ended, so cancelling one just as it finishes still answers 200.
    case CancelResult::Cancelling:
      break;
  }
  writeJSONText(w, 200, cancellingReplyJSON());
  return core::Ok();
}

core::Status Server::handleDeployProgress(httpd::ResponseWriter& w, httpd::Request& r) {
  auto report = readDeployProgressReport(r.Body(), bodyMemoryFor(r));
  if (!report) return core::Fail(httpError(400, report.error().message()));
  const auto* tech = r.Context().value<std::string>(ctxTechName);
  // The reporting machine is known by its host address without the port. Unlike operatorName, this
  // passes an empty name when no technician is signed in.
  liveOps().deployProgressReport(httpd::HostOf(r.RemoteAddr()), tech ? *tech : "", *report);
  w.WriteHeader(204);
  return core::Ok();
}

core::Status Server::handleDeployPreflight(httpd::ResponseWriter& w, httpd::Request& r) {
  // One store pointer serves both the lookup and the file path, so the two speak of the same
  // store.
  store::StorePtr st = getStore();
  auto img = st->Get(r.PathValue("id"));
  // Not found is told apart first; any other store error is returned as it is, so a failing store
  // does not look like a deleted image.
  if (!img && img.error().is(store::ErrImageNotFound)) return core::Fail(httpError(404, "image not found"));
  if (!img) return core::Fail(img.error());
  writeJSON(w, 200, deployPreflight(img->ID, img->SizeBytes, st->ImageFilePath(img->ID)));
  return core::Ok();
}

core::Status Server::handleWake(httpd::ResponseWriter& w, httpd::Request& r) {
  auto read = readWakeRequest(r.Body(), kRecordBodyLimit, bodyMemoryFor(r));
  if (!read) return core::Fail(bodyError(read.error(), read.error().message()));
  std::string mac = std::move(*read);
  // TRY leaves the handler when sending fails, with status 400, so the reply below is written only
  // after the packet was sent.
  TRY(withStatus(400, sendMagicPacket(mac, wolSourceAddr(cfg_.DataDir), activity_->wakeTarget)));
  writeJSONText(w, 200, wakeReplyJSON(mac));
  return core::Ok();
}

// --- the event log -----------------------------------------------------------------

core::Status Server::handleReportEvent(httpd::ResponseWriter& w, httpd::Request& r) {
  // Shared by a body that is no JSON object, a field of the wrong type and an empty type.
  const std::string bad = "body must be an event with a type";
  auto body = json::DecodeObject(r.Body(), {.maxBytes = kEventLineLimit, .memory = bodyMemoryFor(r)});
  // A body over the limit gets the same text as an event the log itself finds too large, so the
  // client sees one message for both.
  if (!body && body.error().is(json::ErrTooLarge)) return core::Fail(httpError(400, errEventTooLarge.text()));
  if (!body) return core::Fail(bodyError(body.error(), bad));
  auto report = protocol::EventReportFromJSON(*body);
  if (!report || report->Type.empty()) return core::Fail(httpError(400, bad));
  // The technician's name and the time are set here from the session and the server's clock, not
  // taken from the client.
  Event e = eventFromReport(*report, operatorName(r), core::Time::Now());
  // The append is passed as a callback because record() decides whether it runs: an outcome that
  // cannot be saved or was already received must add no line to the log.
  auto recorded = assignments().record(e, [&]() -> core::Status {
    auto st = events().append(e);
    if (st) return core::Ok();
    if (st.error().is(platform::ErrVolumeReserve)) return core::Fail(activity_->clientDataRefusals.noted(st.error()));
    // A body that passed the decoding limit can still be too large here, since escaping makes the
    // stored line longer. That is the client's doing and gives 400; other append errors give 500.
    return core::Fail(httpError(st.error().is(errEventTooLarge) ? 400 : 500, st.error().message(), st.error()));
  });
  // Not 201 unless the event and its assignment's outcome are both kept, so the
  // client sends it again.
  if (!recorded) return core::Fail(recorded.error());
  if (*recorded) {
    // A resend of what the assignment holds: the event logged the first time.
    const Assignment& held = **recorded;
    // The client gets the ID and time of the first event, not those just made for this resend,
    // which are stored nowhere.
    if (!held.LastEventID.empty()) e.ID = held.LastEventID;
    if (held.LastAttemptAt) e.Time = *held.LastAttemptAt;
    writeJSON(w, 200, e);
    return core::Ok();
  }
  // Reached only by a newly stored event, so a resend does not call the webhook twice.
  dispatchWebhook(e);
  writeJSON(w, 201, e);
  return core::Ok();
}

core::Status Server::handleListEvents(httpd::ResponseWriter& w, httpd::Request& r) {
  if (int64_t n = eventLimit(r.Query("limit")); n > 0) {
    // A positive limit collects its events before anything is sent, so a read error can still
    // become an error reply.
    ASSIGN_OR_RETURN(std::vector<Event> list, events().newest(static_cast<size_t>(n)));
    writeJSON(w, 200, list);
    return core::Ok();
  }
  // The whole log, newest first, streamed: it grows without end.
  w.Header().Set("Content-Type", "application/json");
  bufferedBody out(w, kEventListPiece);
  out.buffer() += '[';
  bool first = true;
  auto st = events().forEachNewest([&](Event&& e) {
    if (!first) out.buffer() += ',';
    first = false;
    out.buffer() += json::Marshal(e);
    out.written();
    // Returning false ends the walk through the log once writing to the client has failed.
    return !out.failed();
  });
  if (!st) {
    // Until the first piece has gone out the status is still open and the error can be returned
    // normally.
    if (!out.started()) return st;
    // The array stays open, so the client cannot take the cut list for the whole.
    core::log::Printf("event list: reading the event log failed during the reply: {}", st.error());
    return core::Ok();
  }
  out.buffer() += "]\n";
  out.finish();
  return core::Ok();
}

core::Status Server::handleMachines(httpd::ResponseWriter& w, httpd::Request&) {
  ASSIGN_OR_RETURN(std::vector<Machine> rows, events().machines());
  writeJSON(w, 200, rows);
  return core::Ok();
}

core::Status Server::handleEventsCSV(httpd::ResponseWriter& w, httpd::Request&) {
  w.Header().Set("Content-Type", "text/csv");
  w.Header().Set("Content-Disposition", "attachment; filename=\"corvane-audit.csv\"");
  bufferedBody out(w, kCSVPiece);
  // The header is put in the buffer before the walk, so an empty log still gives a CSV with its
  // column names.
  out.buffer() += csvHeader();
  auto st = events().forEach([&](Event&& e) {
    appendCSVRecord(out.buffer(), e);
    out.written();
    return !out.failed();
  });
  if (!st) {
    if (!out.started()) {
      // Without this the error text would be offered as a download named corvane-audit.csv.
      w.Header().Del("Content-Disposition");
      return st;
    }
    core::log::Printf("audit CSV: reading the event log failed during the reply: {}", st.error());
    return core::Ok();
  }
  out.finish();
  return core::Ok();
}

// --- machine assignments -----------------------------------------------------------

core::Status Server::handleListAssignments(httpd::ResponseWriter& w, httpd::Request&) {
  ASSIGN_OR_RETURN(std::vector<Assignment> list, assignments().list());
  // What the PC would meet at its next boot, told before it gets there.
  store::StorePtr st = getStore();
  for (auto& a : list) {
    // Completed assignments are skipped: what they used no longer matters to a boot.
    if (!a.pending()) continue;
    // Only a definite not-found sets the flag. Another store error leaves it false instead of
    // reporting a loss that may not be one.
    if (auto img = st->Get(a.ImageID); !img) a.ImageMissing = img.error().is(store::ErrImageNotFound);
    if (a.ProfileID.empty()) continue;
    if (auto p = st->GetProfile(a.ProfileID); !p) a.ProfileMissing = p.error().is(store::ErrProfileNotFound);
  }
  // Pending ones first, newest creation first, then the completed ones by newest completion.
  // Reading CompletedAt without a check relies on every assignment that is not pending having one.
  std::stable_sort(list.begin(), list.end(), [](const Assignment& a, const Assignment& b) {
    if (a.pending() != b.pending()) return a.pending();
    if (a.pending()) return a.CreatedAt > b.CreatedAt;
    return *a.CompletedAt > *b.CompletedAt;
  });
  writeJSON(w, 200, list);
  return core::Ok();
}

core::Status Server::handleAssignmentsUsing(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string image(r.Query("image_id")), profile(r.Query("profile_id"));
  // The two are equal when both are empty or both are given, so this lets through exactly one.
  if (image.empty() == profile.empty()) return core::Fail(httpError(400, "send either image_id or profile_id"));
  ASSIGN_OR_RETURN(std::vector<Assignment> list, assignments().list());
  int64_t pending = 0;
  for (const auto& a : list) {
    if (a.pending() && (image.empty() ? a.ProfileID == profile : a.ImageID == image)) ++pending;
  }
  json::Writer out;
  out.beginObject().field("pending", pending).endObject();
  writeJSONText(w, 200, out.take());
  return core::Ok();
}

core::Status Server::handleCreateAssignment(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad =
      "body must be an assignment: serial and/or mac, image_id, optional profile_id, computer_name and note";
  auto body = json::DecodeObject(r.Body(), {.maxBytes = kAssignmentBodyLimit, .memory = bodyMemoryFor(r)});
  if (!body) return core::Fail(badBody(body.error(), bad));
  auto req = protocol::AssignmentRequestFromJSON(*body);
  if (!req) return core::Fail(httpError(400, bad));
  builtAssignment b = buildAssignment(*getStore(), operatorName(r), req->Serial, req->MAC, req->ImageID,
                                      req->ProfileID, req->ComputerName, req->Note);
  // Status 0 means the assignment was built; otherwise the builder has chosen both status and
  // message.
  if (b.status != 0) return core::Fail(httpError(b.status, b.error.message(), b.error));
  // `replaced` is how many earlier assignments gave way to this one, so the console can say so.
  ASSIGN_OR_RETURN(int replaced, withStatus(500, assignments().add(b.assignment)));
  json::Writer out;
  out.beginObject().key("assignment");
  ToJSON(out, b.assignment);
  out.field("replaced", replaced).endObject();
  writeJSONText(w, 201, out.take());
  return core::Ok();
}

core::Status Server::handleDeleteAssignment(httpd::ResponseWriter& w, httpd::Request& r) {
  ASSIGN_OR_RETURN(bool found, withStatus(500, assignments().remove(r.PathValue("id"))));
  if (!found) return core::Fail(httpError(404, "no such assignment"));
  w.WriteHeader(204);
  return core::Ok();
}

core::Status Server::handleMyAssignment(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string serial(core::TrimSpace(r.Query("serial")));
  // Only the presence of `mac` is checked. An empty or malformed one goes on to match() and ends
  // as 404, not 400.
  if (serial.empty() && !r.HasQuery("mac")) return core::Fail(httpError(400, "send the machine's serial and/or mac"));
  // All `mac` values are passed on, since a PC can have several network adapters.
  ASSIGN_OR_RETURN(std::optional<Assignment> found, withStatus(500, assignments().match(serial, r.QueryValues("mac"))));
  if (!found) return core::Fail(httpError(404, "no pending assignment for this machine"));
  protocol::AssignmentMatch m{.Assignment = std::move(*found)};
  store::StorePtr st = getStore();
  if (auto img = st->Get(m.Assignment.ImageID); img) {
    m.Image = std::move(*img);
  } else {
    // A missing image is part of a 200 reply, so the boot client can explain it instead of finding
    // no assignment.
    m.ImageMissing = true;
  }
  if (!m.Assignment.ProfileID.empty()) {
    if (auto p = st->GetProfile(m.Assignment.ProfileID); p) {
      m.ProfileLocked = profileLockedFor(r, *p);
    } else {
      m.ProfileMissing = true;
    }
  }
  writeJSON(w, 200, m);
  return core::Ok();
}

core::Status Server::handleRecentDeploy(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string caller = operatorName(r);
  std::optional<Event> last;
  TRY(withStatus(500, events().forEachNewest([&](Event&& e) {
    // The walk runs newest first, so the first match is the latest one and ends it. An event
    // without an image ID is passed over, as it names nothing to repeat.
    if (e.Type == "deploy" && e.Result == "success" && e.Technician == caller && !e.ImageID.empty()) {
      last = std::move(e);
      return false;
    }
    return true;
  })));
  if (!last) return core::Fail(httpError(404, "no previous deployment to repeat"));
  store::StorePtr st = getStore();
  auto img = st->Get(last->ImageID);
  if (!img) return core::Fail(httpError(404, "the image last deployed is no longer in the library"));
  protocol::RecentDeploy reply{.Image = std::move(*img), .At = last->Time};
  // Keeps the name from the event, so the reply can say which profile is gone, and leaves
  // ProfileID unset.
  auto missing = [&] {
    reply.ProfileName = last->Profile;
    reply.ProfileMissing = true;
  };
  // An ID is preferred to a name, and the name is then read from the store, so a renamed profile
  // shows its present name. An event with neither gives a reply without a profile.
  if (!last->ProfileID.empty()) {
    if (auto p = st->GetProfile(last->ProfileID); p) {
      reply.ProfileID = p->ID;
      reply.ProfileName = p->Name;
    } else {
      missing();
    }
  } else if (!last->Profile.empty()) {
    std::vector<protocol::DeployProfile> named;
    for (auto& p : st->ListProfiles()) {
      if (p.Name == last->Profile) named.push_back(std::move(p));
    }
    // A name alone is trusted only when exactly one profile bears it; with none or with two there
    // is no telling which was meant.
    if (named.size() == 1) {
      reply.ProfileID = named[0].ID;
      reply.ProfileName = named[0].Name;
    } else {
      missing();
    }
  }
  writeJSON(w, 200, reply);
  return core::Ok();
}

}  // namespace corvane::server
