/*
 * Keeps the table of direct captures, mirrors it in a JSON file and takes each one from upload to
 * stored image. An attempt moves a session to finalizing and then to completed, or back to ready
 * if it fails; completeCapture drives this and saves along the way. captureMu guards the table and
 * is released before saving, cleanup, intake or waiting. capturePersistMu puts saves in sequence
 * and is taken first when both are needed. At start the file is loaded before folders and accounts
 * that no session claims are swept.
 */
#include "internal/server/capture/capture_sessions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"
#include "internal/platform/save.h"

namespace corvane::server {

namespace bj = boost::json;
using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;
using core::Status;

// --- captureSignal -----------------------------------------------------------------

void captureSignal::close() {
  {
    // The flag is set under mu_ so that a waiter cannot test it, miss the change and sleep through
    // the notification. It stays set, so a later wait returns at once.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void captureSignal::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return closed_; });
}

bool captureSignal::isClosed() {
  std::lock_guard lk(mu_);
  return closed_;
}

// --- captures.json -----------------------------------------------------------------

namespace {

// Store and finalizeDone are not written, as they belong to the running process; loading sets them
// anew. The capitalised keys of the drop must match those in decodeSession.
void writeSession(core::json::Writer& w, const captureSession& s) {
  w.beginObject();
  w.field("id", s.ID);
  w.field("name", s.Name);
  w.fieldOmit("description", s.Description);
  w.fieldOmit("os_name", s.OSName);
  w.fieldOmit("category", s.Category);
  w.fieldOmit("created_by", s.CreatedBy);
  w.fieldOmit("capture_intent", s.CaptureIntent);
  w.field("file", s.File);
  w.fieldOmit("image_id", s.ImageID);
  w.key("drop").beginObject();
  w.field("ShareName", s.Drop.ShareName);
  w.field("Share", s.Drop.Share);
  w.field("UNCPath", s.Drop.UNCPath);
  w.field("Username", s.Drop.Username);
  w.field("LocalUser", s.Drop.LocalUser);
  w.field("Dir", s.Drop.Dir);
  w.endObject();
  w.key("expires_at").time(s.ExpiresAt);
  w.fieldOmit("state", s.State);
  w.key("result");
  protocol::ToJSON(w, s.Result);
  w.endObject();
}

Error typeError(std::string_view key, std::string_view want, const bj::value& v) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", core::json::KindName(v), key, want);
}

using core::json::ReadString;
using core::json::ReadTime;

// A null record gives a default session, and a null or missing drop or result stays empty. A value
// of another kind there is an error, which fails the whole file.
Result<captureSession> decodeSession(const bj::value& v) {
  captureSession s;
  if (v.is_null()) return s;
  if (!v.is_object()) return Fail(typeError("captures", "persistedCapture", v));
  const auto& o = v.as_object();
  TRY(ReadString(o, "id", s.ID));
  TRY(ReadString(o, "name", s.Name));
  TRY(ReadString(o, "description", s.Description));
  TRY(ReadString(o, "os_name", s.OSName));
  TRY(ReadString(o, "category", s.Category));
  TRY(ReadString(o, "created_by", s.CreatedBy));
  TRY(ReadString(o, "capture_intent", s.CaptureIntent));
  TRY(ReadString(o, "file", s.File));
  TRY(ReadString(o, "image_id", s.ImageID));
  if (auto it = o.find("drop"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return Fail(typeError("drop", "captureDrop", it->value()));
    const auto& d = it->value().as_object();
    TRY(ReadString(d, "ShareName", s.Drop.ShareName));
    TRY(ReadString(d, "Share", s.Drop.Share));
    TRY(ReadString(d, "UNCPath", s.Drop.UNCPath));
    TRY(ReadString(d, "Username", s.Drop.Username));
    TRY(ReadString(d, "LocalUser", s.Drop.LocalUser));
    TRY(ReadString(d, "Dir", s.Drop.Dir));
    // A "Password" key of older files is read past: the password is never kept.
  }
  TRY(ReadTime(o, "expires_at", s.ExpiresAt));
  TRY(ReadString(o, "state", s.State));
  if (auto it = o.find("result"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return Fail(typeError("result", "ImageInfo", it->value()));
    s.Result = protocol::ImageInfoFromJSON(it->value().as_object());
  }
  return s;
}

bool sameCaptureMetadata(const captureSession& s, const protocol::ImageInfo& img) {
  return img.Name == s.Name && img.Description == s.Description && img.OSName == s.OSName &&
         img.Category == s.Category && img.CreatedBy == s.CreatedBy && img.CaptureIntent == s.CaptureIntent;
}

std::string logText(std::string_view s) { return core::EscapeForLog(s); }

// <root>/<ID>/capture.wim with the ID of the drawn form and the image ID equal to it.
bool isSavedCaptureOfStagingRoot(const captureSession& s, const std::vector<std::string>& roots) {
  // The ID is checked before it is joined into a path, so one with slashes or dots does not get
  // that far. Then the whole path must match: root /data/capture-spool and ID 0123456789ab allow
  // just /data/capture-spool/0123456789ab/capture.wim.
  if (!core::IsLowerHex(s.ID, 12) || (!s.ImageID.empty() && s.ImageID != s.ID)) return false;
  std::string file = core::CleanPath(s.File);
  for (const auto& root : roots) {
    if (file == core::CleanPath(core::JoinPath(core::JoinPath(root, s.ID), "capture.wim"))) return true;
  }
  return false;
}

}  // namespace

// Sorts its own copy by ID, so the same sessions give the same text whatever order they arrive in.
std::string encodeCaptureSessions(std::vector<captureSession> sessions) {
  std::sort(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  core::json::Writer w(true);
  w.beginArray();
  for (const auto& s : sessions) writeSession(w, s);
  w.endArray();
  return w.take();
}

// All or nothing: one bad record or trailing text fails the load. A partly read list would make
// the missing sessions look like orphans to the sweep at start.
Result<std::vector<captureSession>> decodeCaptureSessions(std::string_view text) {
  ASSIGN_OR_RETURN(bj::value v, core::json::Parse(text, {.rejectTrailing = true}));
  std::vector<captureSession> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return Fail(Errorf("json: cannot unmarshal {} into a value of type []persistedCapture", core::json::KindName(v)));
  }
  for (const auto& e : v.as_array()) {
    ASSIGN_OR_RETURN(captureSession s, decodeSession(e));
    out.push_back(std::move(s));
  }
  return out;
}

std::string captureSessionsPath(const std::string& dataDir) { return core::JoinPath(dataDir, captureSessionsFile); }

// Clears temp files of saves that were cut short. It must run under capturePersistMu, as in
// persistCaptureSessions, or it could delete the temp file of a save still under way.
Status removeAbandonedCaptureTemps(const std::string& dir) {
  auto names = platform::ListDir(dir);
  // Only a folder that cannot be opened is an error; a listing broken off part
  // way leaves the rest for the next save.
  if (!names && !core::HasPrefix(names.error().message(), "readdir ")) {
    return Fail(core::Wrap(names.error(), "remove abandoned temp files"));
  }
  std::vector<std::string> doomed;
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    if (!core::IsTempName(name, core::temps::kCaptures)) continue;
    std::string path = core::JoinPath(dir, name);
    // The entry itself is examined and not a link's target, so a link with a temp name is removed,
    // while a folder with one stays.
    if (auto st = platform::LinkStatPath(path); st && st->isDir()) continue;
    doomed.push_back(std::move(path));
  }
  for (const auto& path : doomed) {
    if (auto rm = platform::RemoveFile(path); !rm && !rm.error().isNotExist()) {
      return Fail(core::Wrap(rm.error(), "remove abandoned temp files"));
    }
  }
  return core::Ok();
}

// --- Staging roots -----------------------------------------------------------------

bool isNetworkPath(std::string_view path) { return core::HasPrefix(path, "\\\\") || core::HasPrefix(path, "//"); }

// A store on a network path is not used for staging. With data folder /data, //nas/images gives
// /data/capture-spool, while /srv/store gives /srv/store/incoming.
std::string captureSpoolRootFor(const std::string& dataDir, const std::string& storeDir) {
  if (isNetworkPath(storeDir)) return core::JoinPath(dataDir, "capture-spool");
  return core::JoinPath(storeDir, "incoming");
}

// Lists the roots an earlier session may lie under, not just the one for new captures. Both places
// under the data folder stay listed after the store has moved, so leftovers there are still found.
std::vector<std::string> captureSpoolRoots(const std::string& dataDir, const std::string& storeDir) {
  std::vector<std::string> candidates = {
      core::JoinPath(dataDir, "capture-spool"),
      core::JoinPath(core::JoinPath(dataDir, "store"), "incoming"),
  };
  if (!isNetworkPath(storeDir)) candidates.push_back(core::JoinPath(storeDir, "incoming"));
  std::vector<std::string> roots;
  std::set<std::string> seen;
  // Paths that differ only in case count as one root, and the first spelling is kept. Data folder
  // /data with store /data/store gives two roots, not three.
  for (const auto& c : candidates) {
    std::string cleaned = core::CleanPath(c);
    if (seen.insert(core::ToLower(cleaned)).second) roots.push_back(std::move(cleaned));
  }
  return roots;
}

// Removes whatever a root holds that is not in liveDirs, without looking at its name, so liveDirs
// must be complete. The match is on the exact cleaned path, the form liveCaptureDirs returns. A
// root that cannot be listed is skipped.
void cleanupOrphanedCaptureDirs(const std::vector<std::string>& roots, const std::set<std::string>& liveDirs) {
  for (const auto& root : roots) {
    auto listed = platform::ListDir(root);
    if (!listed) continue;
    std::vector<std::string> names = std::move(*listed);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = core::CleanPath(core::JoinPath(root, name));
      if (liveDirs.contains(path)) continue;
      if (auto st = core::RemoveAll(path); !st) {
        core::log::Printf("capture cleanup: failed to remove orphaned capture dir {}: {}", logText(path),
                          logText(st.error().message()));
      } else {
        core::log::Printf("capture cleanup: removed orphaned capture dir {} (left over from a previous run)",
                          logText(path));
      }
    }
  }
}

// --- Space checks of a begin ---------------------------------------------------------

Status captureStoreCapacityError(const std::string& storeDir, uint64_t sourceUsedBytes, uint64_t free,
                                 uint64_t total) {
  if (total == 0) return core::Ok();
  // The image is reckoned at a quarter of the space in use: 400 GB asks for 100 GB plus the
  // reserve. A use of 0, not reported, leaves the reserve alone.
  const uint64_t need = sourceUsedBytes / 4 + kStoreReserveBytes;
  if (free >= need) return core::Ok();
  Error full(errImageStoreFull);
  if (sourceUsedBytes > 0) {
    return Fail(core::Wrapf(full,
                            "{}: the Kelm's image store {} has only {} free, far too little for a PC with {} in use "
                            "(a capture needs {} free: a quarter of that plus {} kept free). Free up space on the "
                            "Kelm or move its image store, then capture again",
                            full.message(), storeDir, platform::FormatFreeBeside(free, need),
                            platform::FormatBytes(sourceUsedBytes), platform::FormatBytes(need),
                            platform::FormatBytes(kStoreReserveBytes)));
  }
  return Fail(core::Wrapf(full,
                          "{}: the Kelm's image store {} has only {} free, and {} must stay free. Free up space on the "
                          "Kelm or move its image store, then capture again",
                          full.message(), storeDir, platform::FormatFreeBeside(free, need),
                          platform::FormatBytes(kStoreReserveBytes)));
}

// Stricter than the store check, which lets a total of 0 pass: here an unmeasured disk and an
// unreported use both refuse, because staging on the source PC remains as another way. The errors
// wrap errDirectCaptureUnavailable, so callers can tell the case by kind.
Status captureSpoolCapacityValuesError(const std::string& dataDir, uint64_t sourceUsedBytes, uint64_t free,
                                       uint64_t total) {
  Error unavailable(errDirectCaptureUnavailable);
  if (total == 0) {
    return Fail(core::Wrapf(unavailable,
                            "{}: cannot verify free space in local Kelm spool {} for the NAS-backed image store; "
                            "source-PC staging is required",
                            unavailable.message(), dataDir));
  }
  if (sourceUsedBytes > 0) {
    // The spool must hold the full source size, not a quarter. A sum that would wrap is held at
    // the maximum; otherwise a use one above the maximum minus the reserve would come to 0 and
    // pass on a full disk.
    uint64_t need = sourceUsedBytes > std::numeric_limits<uint64_t>::max() - kStoreReserveBytes
                        ? std::numeric_limits<uint64_t>::max()
                        : sourceUsedBytes + kStoreReserveBytes;
    if (free >= need) return core::Ok();
    std::string needText = "up to " + platform::FormatBytes(sourceUsedBytes) + " for source data plus " +
                           platform::FormatBytes(kStoreReserveBytes) + " reserve";
    return Fail(core::Wrapf(unavailable,
                            "{}: NAS-backed capture needs {} in local Kelm spool {}, but only {} is free; source-PC "
                            "staging is required",
                            unavailable.message(), needText, dataDir, platform::FormatFreeBeside(free, need)));
  }
  return Fail(core::Wrapf(unavailable,
                          "{}: this boot client did not report source usage, so local NAS-spool capacity cannot be "
                          "proven; source-PC staging is required",
                          unavailable.message()));
}

Status captureSpoolCapacityError(const std::string& dataDir, uint64_t sourceUsedBytes, const DiskFreeFunc& df) {
  diskSpace s = df(dataDir);
  return captureSpoolCapacityValuesError(dataDir, sourceUsedBytes, s.free, s.total);
}

// --- The session table ---------------------------------------------------------------

captureSessions::captureSessions(std::string dataDir, DropCleanup cleanupDrop, Clock now)
    : dataDir_(std::move(dataDir)), cleanupDrop_(std::move(cleanupDrop)), now_(std::move(now)) {}

std::optional<captureSession> captureSessions::get(const std::string& id) const {
  std::lock_guard lk(captureMu);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

// Replaces a session of the same ID without cleaning up its drop, and saves nothing;
// persistNewCapture does that. The key is copied out because s is moved from.
void captureSessions::put(captureSession s) {
  std::lock_guard lk(captureMu);
  std::string id = s.ID;
  table_[id] = std::move(s);
}

// Finding and erasing under one lock gives the session, and with it the duty to clean up its drop,
// to a single caller.
std::optional<captureSession> captureSessions::remove(const std::string& id) {
  std::lock_guard lk(captureMu);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  captureSession s = std::move(it->second);
  table_.erase(it);
  return s;
}

std::vector<captureSession> captureSessions::snapshot() const {
  std::lock_guard lk(captureMu);
  std::vector<captureSession> out;
  out.reserve(table_.size());
  for (const auto& [id, s] : table_) out.push_back(s);
  return out;
}

// Completed sessions stay in the table as receipts until they expire, and do not count as active.
size_t captureSessions::activeCaptures() const {
  std::lock_guard lk(captureMu);
  return static_cast<size_t>(std::count_if(table_.begin(), table_.end(), [](const auto& kv) {
    return kv.second.State != captureStateCompleted;
  }));
}

std::vector<captureSession> captureSessions::takeExpired(core::Time now) {
  std::lock_guard lk(captureMu);
  std::vector<captureSession> out;
  for (auto it = table_.begin(); it != table_.end();) {
    // A session being finalized is kept however old it is, since its file is in use. Others leave
    // the table under this lock, so completeCapture cannot claim one whose drop is about to be
    // cleaned up. One that expires exactly now stays.
    if (it->second.State != captureStateFinalizing && it->second.ExpiresAt < now) {
      out.push_back(std::move(it->second));
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void captureSessions::cleanupExpiredCaptures(core::Time now) {
  auto expired = takeExpired(now);
  for (const auto& s : expired) {
    core::log::Printf("cleaning up expired direct capture session {}", logText(s.ID));
    cleanupDrop_(s.Drop);
  }
  if (!expired.empty()) saveCaptureSessions();
}

// Call it after put. If saving fails, the session is taken out and its drop cleaned up, or a
// restart would find an account and a share with no record of them.
Status captureSessions::persistNewCapture(const std::string& id) {
  auto st = persistCaptureSessions();
  if (st) return core::Ok();
  if (auto s = remove(id)) cleanupDrop_(s->Drop);
  return Fail(core::Wrap(st.error(), "persisting capture session"));
}

// May be repeated for one id: a completed session returns its stored result, a running attempt is
// waited for, and otherwise this call claims the session. The new finalizeDone pointer is the
// token of the attempt; later steps compare it to see that the entry is still theirs.
Result<protocol::ImageInfo> captureSessions::completeCapture(const std::string& id, const captureIntake& intake) {
  captureSession s, before;
  for (;;) {
    std::unique_lock lk(captureMu);
    auto it = table_.find(id);
    if (it == table_.end()) return Fail(Error(errCaptureSessionNotFound));
    if (it->second.State == captureStateCompleted) {
      captureSession done = it->second;
      lk.unlock();
      return finishCompletedCapture(done);
    }
    // The lock is released before the wait, because the running attempt needs captureMu to close
    // the signal. The loop then looks again: the session may be completed, ready to be claimed, or
    // gone.
    if (it->second.State == captureStateFinalizing && it->second.finalizeDone) {
      auto running = it->second.finalizeDone;
      lk.unlock();
      running->wait();
      continue;
    }
    before = it->second;
    s = it->second;
    // The image ID is saved before the intake starts. If the server stops midway, loading can look
    // for an image under that ID and see whether the work was done.
    if (s.ImageID.empty()) s.ImageID = s.ID;
    s.ExpiresAt = std::max(s.ExpiresAt, now_() + captureSessionLifetime);
    s.State = std::string(captureStateFinalizing);
    s.finalizeDone = std::make_shared<captureSignal>();
    it->second = s;
    break;
  }
  if (auto st = persistCaptureSessions(); !st) {
    // Not saved, so not begun: the session is as the file still has it.
    {
      std::lock_guard lk(captureMu);
      // The old state goes back only into this attempt's own entry. The signal is closed in either
      // case, or calls waiting on it would hang.
      if (auto it = table_.find(id); it != table_.end() && it->second.finalizeDone == s.finalizeDone) {
        it->second = std::move(before);
      }
      s.finalizeDone->close();
    }
    return Fail(core::Wrap(st.error(), "persisting finalization state"));
  }
  return finalizeCapture(s, intake);
}

Status checkCapturedFile(const std::string& file) {
  // The client writes into the staging folder through its share: neither the
  // folder nor the file may be a link to elsewhere on the server.
  const std::string folder = captureParentDir(file);
  if (auto dir = platform::LinkStatPath(folder); dir && !dir->isDir()) {
    return Fail(Error("capture staging folder is not a folder"));
  }
  auto st = platform::LinkStatPath(file);
  if (!st) {
    // A missing file is for the intake to judge: an interrupted attempt may have
    // moved it into the store already.
    if (!st.error().isNotExist()) return Fail(platform::RetellSystemError(st.error(), "stat", file));
    return core::Ok();
  }
  if (st->isDir() || (st->isRegular() && st->size == 0)) {
    return Fail(Error("captured WIM is empty or unreadable"));
  }
  // A link count above 1 means the same file has another name, perhaps outside the staging folder.
  if (!st->isRegular() || st->links != 1) return Fail(Error("captured WIM is not a regular file"));
  // The name may point to something else since the look above. Opening without following links
  // reports a link as ELOOP, and comparing volume and file ID shows whether this is still the file
  // that was checked.
  auto in = platform::InputFile::OpenNoFollow(file);
  if (!in) {
    return Fail(in.error().sysErrno() == ELOOP ? Error("captured WIM is not a regular file") : in.error());
  }
  auto opened = in->status();
  if (!opened || opened->volumeId != st->volumeId || opened->fileId != st->fileId || !opened->isRegular()) {
    return Fail(Error("captured WIM is not a regular file"));
  }
  // The length is given with the signature because it ends in three NULs, at which a plain C
  // string would stop. A shorter file fails on the byte count.
  char head[8];
  auto n = in->readAt(head, sizeof head, 0);
  if (!n || *n != sizeof head || std::string_view(head, sizeof head) != std::string_view("MSWIM\0\0\0", 8)) {
    return Fail(Error("captured file is not a WIM image"));
  }
  return core::Ok();
}

// A failed check or intake puts the session back to ready for another try, and the caller gets
// that first error. If just saving the completed state fails, the session stays completed in
// memory, and a repeated call saves it and returns the result.
Result<protocol::ImageInfo> captureSessions::finalizeCapture(const captureSession& s, const captureIntake& intake) {
  auto fail = [&](Error e) -> Result<protocol::ImageInfo> {
    (void)finishCaptureAttempt(e, s, {});
    return Fail(std::move(e));
  };
  if (auto checked = checkCapturedFile(s.File); !checked) return fail(checked.error());
  auto image = intake(s);
  if (!image) return fail(image.error());
  if (auto done = finishCaptureAttempt(std::nullopt, s, *image); !done) {
    return Fail(core::Wrap(done.error(), "persisting completed capture"));
  }
  return finishCompletedCapture(s);
}

Status captureSessions::finishCaptureAttempt(const std::optional<Error>& err, const captureSession& s,
                                             const protocol::ImageInfo& image) {
  {
    std::lock_guard lk(captureMu);
    auto it = table_.find(s.ID);
    // If the entry was removed or replaced meanwhile, its signal differs and it is left untouched.
    if (it == table_.end() || !s.finalizeDone || it->second.finalizeDone != s.finalizeDone) {
      return Fail(Error(errCaptureSessionNotFound));
    }
    captureSession& e = it->second;
    // State and result are set before the signal closes, so a waiter finds the outcome in place.
    // Drop and File stay until finishCompletedCapture has the completed state on disk.
    e.finalizeDone = nullptr;
    if (err) {
      e.State = std::string(captureStateReady);
    } else {
      e.State = std::string(captureStateCompleted);
      e.Result = image;
      e.ExpiresAt = now_() + captureReceiptLifetime;
    }
    s.finalizeDone->close();
  }
  if (err) {
    saveCaptureSessions();
    return core::Ok();
  }
  return persistCaptureSessions();
}

Result<protocol::ImageInfo> captureSessions::finishCompletedCapture(const captureSession& s) {
  // The completed state must be on disk before the staged file goes, or a stop in between would
  // leave an unfinished session without its file. A stop after this save is covered by loading,
  // which cleans up the drop of a completed session.
  if (auto st = persistCaptureSessions(); !st) return Fail(core::Wrap(st.error(), "persisting completed capture"));
  protocol::ImageInfo result;
  captureDrop drop;
  bool changed = false;
  {
    std::lock_guard lk(captureMu);
    auto it = table_.find(s.ID);
    if (it == table_.end() || it->second.State != captureStateCompleted) return Fail(Error(errCaptureSessionNotFound));
    result = it->second.Result;
    drop = it->second.Drop;
    // Emptying the drop under the lock leaves its cleanup to one caller; a repeated call finds
    // nothing to clean and skips the second save.
    changed = !drop.empty() || !it->second.File.empty();
    it->second.Drop = {};
    it->second.File.clear();
  }
  if (!drop.empty()) cleanupDrop_(drop);
  if (changed) saveCaptureSessions();
  core::log::Printf("direct capture {} stored as {} ({} bytes)", core::Quote(result.Name), logText(result.ID),
                    result.SizeBytes);
  return result;
}

// A running attempt is waited for, not broken off. If it succeeds, the image stays and the cancel
// does nothing; if it fails, the session is removed and cleaned up.
void captureSessions::cancelCapture(const std::string& id) {
  captureSession s;
  for (;;) {
    std::unique_lock lk(captureMu);
    auto it = table_.find(id);
    if (it == table_.end() || it->second.State == captureStateCompleted) return;
    if (it->second.State == captureStateFinalizing && it->second.finalizeDone) {
      auto running = it->second.finalizeDone;
      lk.unlock();
      running->wait();
      continue;
    }
    s = std::move(it->second);
    table_.erase(it);
    break;
  }
  cleanupDrop_(s.Drop);
  saveCaptureSessions();
}

// The snapshot is taken under capturePersistMu; taken earlier, a slow save could put older state
// over newer. Callers must not hold captureMu, because snapshot takes it.
Status captureSessions::persistCaptureSessions() {
  std::lock_guard persist(capturePersistMu);
  TRY(removeAbandonedCaptureTemps(dataDir_));
  std::string doc = encodeCaptureSessions(snapshot());

  auto st = platform::SaveFile(captureSessionsPath(dataDir_), doc, {.mode = 0600, .temp = &core::temps::kCaptures});
  if (st) return st;
  // Each step's failure reads as its own.
  std::string_view step = "write failed";
  switch (platform::SaveStepOf(st.error()).value_or(platform::SaveStep::write)) {
    case platform::SaveStep::create: step = "create temp file failed"; break;
    case platform::SaveStep::mode: step = "secure temp file failed"; break;
    case platform::SaveStep::write: step = "write failed"; break;
    case platform::SaveStep::flush: step = "sync failed"; break;
    case platform::SaveStep::close: step = "close failed"; break;
    case platform::SaveStep::replace: step = "rename failed"; break;
  }
  return Fail(core::Wrap(st.error(), step));
}

// Serves changes that have already taken effect and cannot be refused. A failed save is logged,
// and the next one writes the full table again.
void captureSessions::saveCaptureSessions() {
  if (auto st = persistCaptureSessions(); !st) {
    core::log::Printf("capture persistence: {}", logText(st.error().message()));
  }
}

// Both early returns leave the file as it is. Unreadable is kept apart from missing because the
// caller may sweep after a missing file but not after an unreadable one.
captureLoadOutcome captureSessions::loadCaptureSessions(const captureLoadContext& ctx) {
  std::string path = captureSessionsPath(dataDir_);
  auto text = core::ReadFile(path);
  if (!text) {
    if (text.error().isNotExist()) return captureLoadOutcome::noFile;
    core::log::Printf("capture persistence: {} is unreadable ({}); ignoring it", path, logText(text.error().message()));
    return captureLoadOutcome::unreadable;
  }
  auto records = decodeCaptureSessions(*text);
  if (!records) {
    core::log::Printf("capture persistence: {} is unreadable ({}); ignoring it", path,
                      logText(records.error().message()));
    return captureLoadOutcome::unreadable;
  }

  auto findImage = [&](const std::string& id) -> std::optional<protocol::ImageInfo> {
    if (!ctx.findImage || id.empty()) return std::nullopt;
    return ctx.findImage(id);
  };
  core::Time now = now_();
  int kept = 0;
  for (auto& rec : *records) {
    // Runs before the expiry check, so an attempt that did finish gets a new receipt lifetime even
    // if its old expiry passed while the server was down. An image with other metadata is not
    // taken as its result.
    if (rec.State == captureStateFinalizing && !rec.ImageID.empty()) {
      // The attempt stored the image before the server stopped.
      if (auto img = findImage(rec.ImageID); img && sameCaptureMetadata(rec, *img)) {
        rec.State = captureStateCompleted;
        rec.Result = *img;
        rec.ExpiresAt = now + captureReceiptLifetime;
      }
    }
    if (now > rec.ExpiresAt) {
      core::log::Printf("capture session {} expired while the Kelm was down; cleaning it up", logText(rec.ID));
      cleanupDrop_(rec.Drop);
      continue;
    }
    if (rec.State == captureStateCompleted) {
      // A receipt lasts no longer than its image. If the image exists, the drop is still cleaned
      // up below, in case the server stopped between saving and cleanup.
      if (!findImage(rec.Result.ID)) {
        core::log::Printf("completed capture session {} lost image {} while the Kelm was down; pruning its receipt",
                          logText(rec.ID), logText(rec.Result.ID));
        cleanupDrop_(rec.Drop);
        continue;
      }
      cleanupDrop_(rec.Drop);
      rec.Drop = {};
      rec.File.clear();
    } else {
      // The file and IDs reach the store intake: only what a begin makes is taken.
      if (!isSavedCaptureOfStagingRoot(rec, ctx.stagingRoots)) {
        core::log::Printf("capture persistence: ignoring saved capture session {}: its file {} is not a capture file "
                          "of a staging root",
                          core::Quote(rec.ID), core::Quote(rec.File));
        continue;
      }
      // Without its folder the capture cannot be finished, but the account and share may remain,
      // so cleanup runs.
      if (!platform::StatPath(captureParentDir(rec.File))) {
        core::log::Printf("capture session {} lost its staging dir while the Kelm was down; cleaning it up",
                          logText(rec.ID));
        cleanupDrop_(rec.Drop);
        continue;
      }
    }
    // An interrupted attempt becomes ready again. Left as finalizing, it would not expire, because
    // takeExpired passes over that state.
    if (rec.State.empty() || rec.State == captureStateFinalizing) rec.State = captureStateReady;
    if (rec.ImageID.empty()) rec.ImageID = rec.ID;
    rec.Store = ctx.store;
    rec.finalizeDone = nullptr;
    put(std::move(rec));
    ++kept;
  }
  if (kept > 0) core::log::Printf("restored {} in-flight capture session(s) from before the restart", kept);
  // Saved even if nothing was kept, so that discarded records leave the file as well.
  saveCaptureSessions();
  return captureLoadOutcome::loaded;
}

// Completed sessions are left out, so a folder that outlived its cleanup is swept at the next
// start.
std::set<std::string> captureSessions::liveCaptureDirs() const {
  std::lock_guard lk(captureMu);
  std::set<std::string> out;
  for (const auto& [id, s] : table_) {
    if (s.State != captureStateCompleted && !s.File.empty()) out.insert(captureParentDir(s.File));
  }
  return out;
}

std::set<std::string> captureSessions::liveCaptureAccounts() const {
  std::lock_guard lk(captureMu);
  std::set<std::string> out;
  for (const auto& [id, s] : table_) {
    if (s.State != captureStateCompleted && !s.Drop.LocalUser.empty()) out.insert(s.Drop.LocalUser);
  }
  return out;
}

std::vector<LiveOperation> captureLiveOperations(const captureSessions& sessions) {
  std::vector<LiveOperation> rows;
  // The copy is taken under the table's lock; the file sizes are read after it.
  for (const auto& s : sessions.snapshot()) {
    if (s.State == captureStateCompleted) continue;
    rows.push_back(captureLiveOperation(s.ID, s.Name, s.CreatedBy, s.ExpiresAt, s.File));
  }
  return rows;
}

// Has to run before new captures begin: each live set is taken once, and a folder or account made
// afterwards would look like an orphan. With no file the table adds nothing to these sets, so
// leftovers of earlier runs are swept.
captureLoadOutcome restoreCaptureSessionsAtStart(captureSessions& sessions, const captureDropper& dropper,
                                                 const captureLoadContext& ctx) {
  captureLoadOutcome outcome = sessions.loadCaptureSessions(ctx);
  if (outcome == captureLoadOutcome::unreadable) {
    // Sweeping now would take every capture in progress for an orphan.
    core::log::Printf(
        "WARNING: capture persistence: {} could not be read; leaving every capture staging folder, account and share "
        "in place",
        captureSessionsPath(sessions.dataDir()));
    return outcome;
  }
  cleanupOrphanedCaptureDirs(ctx.stagingRoots, sessions.liveCaptureDirs());
  dropper.reconcileOrphanedCaptureAccounts(sessions.liveCaptureAccounts());
  return outcome;
}

}  // namespace corvane::server
