/*
 * Takes a direct capture from its request to a catalogued image. begin() reserves a place, checks
 * space, makes the staging folder and drop, and enters a session in the table; complete() hands
 * the captured file to the store that session was begun with. cancel() and the janitor's sweeps
 * end sessions through the same table, which is given a callback that removes a drop. Work that
 * depends on the store holds its lock shared, taken before the table's locks, so that the store is
 * not exchanged midway.
 */
#include "internal/server/capture/captures.h"

#include <boost/json/object.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/httpd.h"
#include "internal/platform/hostinfo.h"
#include "internal/store/store.h"

namespace corvane::server {

namespace bj = boost::json;

core::Result<CaptureBeginRequest> decodeCaptureBeginRequest(core::Reader& body, size_t maxBytes,
                                                            std::shared_ptr<core::MemoryHolder> memory) {
  // Fields are then read one by one into a default request: the first of a wrong type ends
  // decoding with its error, and an absent one keeps its default.
  ASSIGN_OR_RETURN(bj::object o, core::json::DecodeObject(body, {.maxBytes = maxBytes, .memory = memory}));
  CaptureBeginRequest req;
  TRY(core::json::ReadString(o, "name", req.Name));
  TRY(core::json::ReadString(o, "description", req.Description));
  TRY(core::json::ReadString(o, "os_name", req.OSName));
  TRY(core::json::ReadString(o, "category", req.Category));
  TRY(core::json::ReadString(o, "created_by", req.CreatedBy));
  TRY(core::json::ReadString(o, "capture_intent", req.CaptureIntent));
  TRY(core::json::ReadUint64(o, "source_used_bytes", req.SourceUsedBytes));
  return req;
}

void ToJSON(core::json::Writer& w, const CaptureBeginReply& r) {
  w.beginObject()
      .field("id", r.ID)
      .field("share", r.Share)
      .field("unc_path", r.UNCPath)
      .field("username", r.Username)
      .field("password", r.Password)
      .field("expires_at", r.ExpiresAt);
  // Zero is left out, so the client sees a missing field rather than a store with no room.
  if (r.StoreFreeBytes != 0) w.field("store_free_bytes", r.StoreFreeBytes);
  w.endObject();
}

std::string requestHostFrom(std::string_view h, const std::function<std::string()>& computerName) {
  std::string host = httpd::HostOf(h);
  // Brackets are trimmed from both ends, so "[fe80::1]" becomes "fe80::1". A host of brackets
  // alone leaves a at npos and counts as empty, which leads on to the computer's name.
  size_t a = host.find_first_not_of("[]");
  size_t b = host.find_last_not_of("[]");
  host = a == std::string::npos ? std::string() : host.substr(a, b - a + 1);
  if (!host.empty()) return host;
  std::string name = computerName ? computerName() : "";
  return name.empty() ? "localhost" : name;
}

std::string requestHost(std::string_view hostHeader) {
  return requestHostFrom(hostHeader, [] { return platform::ComputerName(); });
}

// --- The service --------------------------------------------------------------------

CaptureService::CaptureService(std::string dataDir, CurrentStore& store, std::function<bool()> writesStopped)
    : dataDir_(std::move(dataDir)), store_(store), writesStopped_(std::move(writesStopped)) {
  // The callback uses drops_, which is declared before sessions_ and so outlives it. The restore
  // follows, and the janitor starts last so that no sweep meets a half-loaded table.
  sessions_ = std::make_unique<captureSessions>(dataDir_, [this](const captureDrop& d) { drops_.cleanupCaptureDrop(d); });
  restoreAtStart();
  startJanitor(captureJanitorInterval, core::Time::Now);
}

CaptureService::~CaptureService() { stopJanitor(); }

// Counts the begins under way as well as the table's sessions, because a begin enters the table
// late; without them, two requests at once could both take the last place. Between put() and
// endBegin() a capture counts twice in the server-wide total, which can only make the check
// stricter.
core::Status CaptureService::reserveBegin(const std::string& technician) {
  std::lock_guard lk(beginMu_);
  size_t all = beginningAll_, mine = 0;
  if (auto it = beginning_.find(technician); it != beginning_.end() && !technician.empty()) mine = it->second;
  sessions_->withLock([&](const std::map<std::string, captureSession>& table) {
    for (const auto& [id, s] : table) {
      // A completed session no longer takes up a place, even while it stays in the table.
      if (s.State == captureStateCompleted) continue;
      ++all;
      if (!technician.empty() && s.CreatedBy == technician) ++mine;
    }
  });
  // An empty name skips this cap, but its captures still count towards the server-wide one.
  if (!technician.empty() && mine >= captureSessionsPerTechnician) {
    return core::Fail(core::Wrapf(core::Error(errTooManyCaptures),
                                  "too many direct captures in progress for this technician (at most {}): complete or "
                                  "cancel one before beginning another",
                                  captureSessionsPerTechnician));
  }
  if (all >= captureSessionsInAll) {
    return core::Fail(core::Wrapf(core::Error(errTooManyCaptures),
                                  "too many direct captures in progress on this server (at most {}): complete or "
                                  "cancel one before beginning another",
                                  captureSessionsInAll));
  }
  ++beginning_[technician];
  ++beginningAll_;
  return core::Ok();
}

// Must follow exactly one successful reserveBegin() for the same name: an unmatched call would
// wrap the unsigned counts. Names that reach zero are erased, so the map holds only begins under
// way.
void CaptureService::endBegin(const std::string& technician) {
  std::lock_guard lk(beginMu_);
  if (--beginning_[technician] == 0) beginning_.erase(technician);
  --beginningAll_;
}

core::Result<CaptureBeginReply> CaptureService::begin(const std::string& host, const CaptureBeginRequest& req,
                                                      const std::string& technician) {
  // Expired sessions go first, so that they do not use up the places counted next. The sweep takes
  // the store lock itself and therefore has to run before this function takes it.
  cleanupExpired(sessions_->now());
  TRY(reserveBegin(technician));
  // Set up only after the reservation succeeded, and run on every return from here. On success the
  // session in the table keeps the place taken.
  core::ScopeGuard reserved([&] { endBegin(technician); });
  const std::string id = core::RandomHex(12);  // aborts rather than fail: no weak IDs
  const core::Time expires = sessions_->now() + captureSessionLifetime;

  std::string storeDir, folder;
  diskSpace storeSpace;
  {
    // Held until the session is in the table, so that the store whose space was checked is the one
    // recorded.
    std::shared_lock lk(store_.lock());
    const store::StorePtr& st = store_.getLocked();
    storeDir = st->Dir();
    const bool netStore = isNetworkPath(storeDir);
    // A network store needs a local spool in the data directory, so with both on the network there
    // is nowhere to stage the capture.
    if (netStore && isNetworkPath(dataDir_)) {
      core::log::Printf("direct capture unavailable: both the image store {} and data directory {} are network paths",
                        storeDir, dataDir_);
      core::Error base(errDirectCaptureUnavailable);
      return core::Fail(core::Wrapf(
          base, "{}: the Kelm data directory must be local when the image store is on a network path", base.message()));
    }
    if (netStore) {
      if (auto ok = captureSpoolCapacityError(dataDir_, req.SourceUsedBytes, diskFree_); !ok) {
        core::log::Line(ok.error().message());
        return core::Fail(ok.error());
      }
    }
    // Measured once, for both the check and the free space given in the reply.
    storeSpace = diskFree_(storeDir);
    if (auto ok = captureStoreCapacityError(storeDir, req.SourceUsedBytes, storeSpace.free, storeSpace.total); !ok) {
      core::log::Line(ok.error().message());
      return core::Fail(ok.error());
    }
    // Checked before the folder is made, so a refusal leaves nothing to undo.
    if (std::string missing = drops_.missingProgramsText(); !missing.empty()) {
      core::Error base(errDirectCaptureUnavailable);
      return core::Fail(core::Wrapf(base, "{}: {}", base.message(), missing));
    }
    folder = core::JoinPath(captureSpoolRootFor(dataDir_, storeDir), id);
    TRY(core::MkdirAll(folder, 0700));
    auto drop = drops_.setupCaptureDrop(id, folder, host);
    // No session refers to the folder yet, so it has to be removed here.
    if (!drop) {
      (void)core::RemoveAll(folder);
      return core::Fail(drop.error());
    }
    captureSession s;
    s.ID = id;
    s.Name = req.Name;
    s.Description = req.Description;
    s.OSName = req.OSName;
    s.Category = req.Category;
    s.CreatedBy = req.CreatedBy;
    s.CaptureIntent = req.CaptureIntent;
    // The session keeps this store, and complete() uses it even if the current store has changed
    // since.
    s.Store = st;
    s.File = core::JoinPath(folder, "capture.wim");
    s.ImageID = id;
    s.Drop = std::move(*drop);
    s.ExpiresAt = expires;
    s.State = std::string(captureStateReady);
    sessions_->put(std::move(s));
  }
  // Saved before the client is given its password; a failed save is returned in place of the
  // reply.
  TRY(sessions_->persistNewCapture(id));
  if (isNetworkPath(storeDir)) {
    core::log::Printf("direct capture {} is using local spool {} before transfer to network store {}", id, folder,
                      storeDir);
  }
  // Looked up again because s was moved into the table, and the session may have been cancelled
  // since the lock was released.
  auto s = sessions_->get(id);
  if (!s) return core::Fail(core::Error(errCaptureSessionNotFound));
  return CaptureBeginReply{id,           s->Drop.Share, s->Drop.UNCPath, s->Drop.Username, s->Drop.Password,
                           s->ExpiresAt, storeSpace.free};
}

core::Result<protocol::ImageInfo> CaptureService::complete(const std::string& id) {
  std::shared_lock lk(store_.lock());
  return sessions_->completeCapture(id, [](const captureSession& c) -> core::Result<protocol::ImageInfo> {
    auto img = c.Store->CreateFromFileWithIDAndIntent(c.ImageID, c.Name, c.Description, c.OSName, c.Category,
                                                      c.CreatedBy, c.CaptureIntent, c.File);
    // Only a missing file gets this wording, since the client can write it and try again; other
    // errors pass unchanged.
    if (!img && img.error().is(store::ErrCapturedFileMissing)) {
      // Named as the capturing PC sees it, not by the server's staging folder.
      const std::string file = c.Drop.UNCPath.empty() ? "capture.wim in the capture share" : c.Drop.UNCPath;
      return core::Fail(core::Wrapf(img.error(),
                                    "the captured file {} was not written yet: write the image there, then complete "
                                    "the capture again",
                                    file));
    }
    return img;
  });
}

void CaptureService::cancel(const std::string& id) {
  std::shared_lock lk(store_.lock());
  sessions_->cancelCapture(id);
}

void CaptureService::cleanupExpired(core::Time now) {
  std::shared_lock lk(store_.lock());
  // Both the staging folders and captures.json are reached by path: in a folder
  // put in the data folder's place they would be another server's.
  if (writesStopped_ && writesStopped_()) return;
  sessions_->cleanupExpiredCaptures(now);
}

void CaptureService::restoreAtStart() {
  store::StorePtr st = store_.get();
  std::vector<std::string> roots = captureSpoolRoots(dataDir_, st->Dir());
  drops_.setStagingRoots(roots);
  captureLoadContext ctx{
      st,
      [st](const std::string& imageID) -> std::optional<protocol::ImageInfo> {
        // Any failed lookup is reported to the restore as no image.
        auto img = st->Get(imageID);
        if (!img) return std::nullopt;
        return *img;
      },
      roots,
  };
  sessionsUnreadable_ = restoreCaptureSessionsAtStart(*sessions_, drops_, ctx) == captureLoadOutcome::unreadable;
}

// An empty list means that no session holds an image, while no list means that this is unknown.
// begin() gives a session and its image the same ID, so callers must accept duplicates.
std::optional<std::vector<std::string>> CaptureService::heldImageIDs() const {
  if (sessionsUnreadable_) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& s : sessions_->snapshot()) {
    ids.push_back(s.ID);
    if (!s.ImageID.empty()) ids.push_back(s.ImageID);
  }
  return ids;
}

void CaptureService::startJanitor(std::chrono::nanoseconds interval, std::function<core::Time()> clock) {
  // The old thread is joined before the counter is reset, so it cannot add a late pass.
  stopJanitor();
  janitorPasses_ = 0;
  janitor_ = std::jthread([this, interval, clock = std::move(clock)](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lk(janitorMu_);
        // The predicate is never true, so only the interval or a stop request ends the wait, not a
        // stray wakeup. The first sweep comes one full interval after the start.
        janitorCv_.wait_for(lk, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      cleanupExpired(clock());
      // Counted after the sweep returns, so a higher count means a finished pass, including one
      // that did nothing because writes were stopped.
      ++janitorPasses_;
    }
  });
}

// Does nothing when no janitor runs, so it can be called repeatedly. The join waits for a sweep in
// progress, which needs the store lock shared: calling this with that lock held for writing would
// deadlock.
void CaptureService::stopJanitor() {
  if (!janitor_.joinable()) return;
  janitor_.request_stop();
  janitor_.join();
}

void CaptureService::storeChangedLocked() {
  drops_.setStagingRoots(captureSpoolRoots(dataDir_, store_.getLocked()->Dir()));
}

size_t CaptureService::active() const { return sessions_->activeCaptures(); }

std::vector<LiveOperation> CaptureService::liveOperations() const { return captureLiveOperations(*sessions_); }

}  // namespace corvane::server
