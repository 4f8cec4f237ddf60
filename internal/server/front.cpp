// The HTTP front: route table, middleware and role guards.
#include <cstdlib>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/platform/hostinfo.h"
#include "internal/server/access/auth.h"
#include "internal/server/access/session.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/tlsutil/tlsutil.h"
#include "web/web.h"

namespace corvane::server {

namespace {

// Any method other than these three counts as a change, so an unfamiliar one such as PROPFIND gets
// the data folder check too. A GET passes guardDataFolder without a look at the folder, whatever
// its handler does.
bool changesState(const httpd::Request& r) {
  const std::string& m = r.Method();
  return m != "GET" && m != "HEAD" && m != "OPTIONS";
}

// A change's reply: a success is sent only while the data folder is still the one
// the server locked, so a change that reached a folder put in its place (where it
// would be lost) is never acknowledged. Every way a 2xx can leave passes the check:
// a status, a body, a flush, and the 200 of a handler that wrote nothing (finish).
class ackOnlyInPlace final : public httpd::ResponseWriter {
 public:
  using Place = platform::FolderLock::Place;
  // The writer and both callbacks are kept by reference, so they must outlive this object.
  // guardDataFolder holds them in the same call that runs the handler.
  ackOnlyInPlace(httpd::ResponseWriter& w, const std::function<Place()>& look,
                 const std::function<void(const Place&)>& refuse)
      : w_(w), look_(look), refuse_(refuse) {}
  httpd::Headers& Header() override { return w_.Header(); }
  // The first call settles the reply. A 2xx is sent only if look_ finds the folder in place, while
  // a 404 goes out without a look because it acknowledges nothing. Later calls reach the real
  // writer, or are dropped once the reply was refused.
  void WriteHeader(int status) override {
    if (decided_) {
      if (!refused_) w_.WriteHeader(status);
      return;
    }
    // Set before the folder is looked at, so the verdict is reached once per reply, even if the
    // folder's state changes while the handler is still writing.
    decided_ = true;
    if (status >= 200 && status < 300) {
      if (Place p = look_(); p.kind != Place::inPlace) {
        refused_ = true;
        // The handler may already have described its own body in these headers. They must go
        // before refuse_ sends the 503: a Content-Length of 12 left over from the success would
        // not match the error text.
        for (const char* h : {"Content-Length", "Content-Disposition", "Location", "ETag"}) w_.Header().Del(h);
        refuse_(p);
        return;
      }
    }
    w_.WriteHeader(status);
  }
  core::Result<size_t> Write(std::string_view data) override {
    // A body with no status before it means 200, so it has to pass the same check before its first
    // byte leaves.
    if (!decided_) WriteHeader(200);
    // The bytes are dropped but reported as written, so the handler runs to its end as if the
    // client had received them and does not take the refusal for a broken connection.
    if (refused_) return data.size();
    return w_.Write(data);
  }
  core::Result<int64_t> ReadFrom(httpd::Reader& src, const httpd::Progress& progress) override {
    if (!decided_) WriteHeader(200);
    // The source is left unread: zero bytes copied, and no error for the handler to act on.
    if (refused_) return int64_t{0};
    return w_.ReadFrom(src, progress);
  }
  core::Status Flush() override {
    if (!decided_) WriteHeader(200);
    if (refused_) return core::Ok();
    return w_.Flush();
  }
  // After the handler: the connection would send 200 for a reply never begun.
  void finish() {
    if (!decided_) WriteHeader(200);
  }

 private:
  httpd::ResponseWriter& w_;
  const std::function<Place()>& look_;
  const std::function<void(const Place&)>& refuse_;
  // refused_ is set only together with decided_, so the pair has three states: nothing sent yet,
  // passed on, or replaced by the refusal.
  bool decided_ = false, refused_ = false;
};

}  // namespace

// Tells whether the configured path still leads to the locked folder. The guard asks this before a
// change runs and again when its success is about to be sent. Requests can arrive here at once, so
// the two flags are atomics and each log line is tied to the one exchange that flips a flag.
platform::FolderLock::Place Server::dataFolderPlace() {
  using Place = platform::FolderLock::Place;
  // A move is final for this server object: once seen, the path is not looked at again, and
  // putting the old folder back does not reopen it for changes.
  if (dataFolderMoved_.load()) return {Place::moved, {}};
  Place p = dataLock_.StillAt(cfg_.DataDir);
  if (p.kind == Place::unknown) {
    // exchange returns the earlier value, so only the request that turns the flag on logs. If ten
    // changes fail in a row, the warning appears once, until a look gets a definite answer and
    // clears the flag.
    if (!dataFolderUnsure_.exchange(true)) {
      core::log::Printf("WARNING: could not check the data folder {}: {}; changes are refused until it answers",
                        cfg_.DataDir, core::EscapeForLog(p.error));
    }
    return p;
  }
  // Either definite answer ends the doubt. The old value is kept so that the recovery line is
  // logged only after a warning.
  bool wasUnsure = dataFolderUnsure_.exchange(false);
  if (p.kind == Place::inPlace) {
    if (wasUnsure) core::log::Printf("the data folder {} answers again; changes are accepted", cfg_.DataDir);
    return p;
  }
  // Several requests may find the move at the same moment; only the first to set the flag logs it.
  if (!dataFolderMoved_.exchange(true)) {
    core::log::Printf(
        "ERROR: the data folder {} is no longer the folder this server locked at start: it was moved, renamed or "
        "replaced while the server ran. This server writes nothing more and answers every change with 503; restart "
        "it to use the folder that is there now",
        cfg_.DataDir);
  }
  return p;
}

// An unknown place counts as not writable, just as a moved one does.
bool Server::dataFolderWritable() { return dataFolderPlace().kind == platform::FolderLock::Place::inPlace; }

// Both cases answer 503, but only the unknown one carries Retry-After and an error text. After a
// move, waiting does not help: dataFolderPlace keeps its answer until a restart.
void Server::writeDataFolderRefusal(httpd::ResponseWriter& w, const platform::FolderLock::Place& p) {
  if (p.kind == platform::FolderLock::Place::unknown) {
    // It may pass: the next change looks again.
    w.Header().Set("Retry-After", "5");
    return writeErr(w, 503, "the server could not check its data folder " + cfg_.DataDir + " (" + p.error +
                                "): no change is acknowledged until it can; try again");
  }
  writeErr(w, 503,
           "the data folder " + cfg_.DataDir +
               " was moved or replaced while this server ran: the server stopped writing; restart it");
}

// Looks at the folder twice for each change: before the handler, so that no work starts on a
// folder known to be gone, and through ackOnlyInPlace when a success is about to leave, which
// catches a move during the handler.
httpd::Handler Server::guardDataFolder(httpd::Handler next) {
  using Place = platform::FolderLock::Place;
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (!changesState(r)) return next(w, r);
    if (Place p = dataFolderPlace(); p.kind != Place::inPlace) return writeDataFolderRefusal(w, p);
    // Named locals rather than temporaries, since ackOnlyInPlace keeps references to both
    // functions until finish has run.
    const std::function<Place()> look = [this] { return dataFolderPlace(); };
    // The refusal goes to the real writer w. Sent through guarded it would be dropped, because by
    // then that writer already counts the reply as refused.
    const std::function<void(const Place&)> refuse = [this, &w](const Place& p) { writeDataFolderRefusal(w, p); };
    ackOnlyInPlace guarded(w, look, refuse);
    next(guarded, r);
    // Needed for a handler that returns without writing: its implied 200 is an acknowledgement as
    // well.
    guarded.finish();
  };
}

// A quick refusal by path, ahead of routing and without taking the gate. Logout stays open so that
// a session can still be ended, and paths outside the API pass so that the console still loads. A
// restore that finishes after this check is caught by enterRestoreGate.
httpd::Handler Server::blockMutationsAfterRestore(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    const std::string& p = r.Path();
    if (p == "/api/v1/auth/logout") return next(w, r);
    // Restore has a branch of its own: once a restart is due, a second restore is refused without
    // asking safeDuringRestoreMaintenance.
    if (p == "/api/v1/restore") {
      if (restoreRequiresRestart()) return writeRestoreRestartRequired(w);
      return next(w, r);
    }
    if (!core::HasPrefix(p, "/api/v1/")) return next(w, r);
    // The gate itself is taken past the guard (holdRestoreGate), or by a public
    // handler once it has read its body: a request without credentials, or with a
    // body slow to come, never holds up a restore and the requests behind it.
    if (restoreRequiresRestart() && !safeDuringRestoreMaintenance(r)) return writeRestoreRestartRequired(w);
    next(w, r);
  };
}

// Returns the gate held in shared mode, or an empty lock after the refusal has already been
// written. The caller must test the result and, when it is empty, return without writing anything.
std::shared_lock<core::WriterPreferringMutex> Server::enterRestoreGate(httpd::ResponseWriter& w) {
  std::shared_lock gate(restoreGate_);
  // Read only after the lock is held. A request that waited here while a restore ran would
  // otherwise go on with the answer from before it.
  if (!restoreRequiresRestart()) return gate;
  writeRestoreRestartRequired(w);
  return {};
}

httpd::Handler Server::holdRestoreGate(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    // What stays open after a restore changes nothing a restore replaces: it need
    // not wait for one either. The backup download meets a restore on the backup
    // mutex instead.
    if (safeDuringRestoreMaintenance(r)) return next(w, r);
    // The lock lives as long as the if statement, so the gate is held for the whole of next and a
    // restore cannot start in the middle of a handler.
    if (auto gate = enterRestoreGate(w)) next(w, r);
  };
}

// Only answers the question: it writes no reply and does not mark the connection, unlike
// requireAdmin.
bool Server::isAdmin(const httpd::Request& r) {
  // Only the first cookie of that name counts.
  std::string token = sessionCookie(r);
  return !token.empty() && auth_->validSession(token);
}

namespace {

// The prefix keeps session keys apart from the "tech:" keys made in techFromRequest, so a
// predicate given to endCredentials can tell the two kinds from the key alone.
std::string sessionKey(std::string_view token) { return "session:" + tlsutil::AccessCodeVerifier(token); }

}  // namespace

// The mark carries the time the session has left, not a wall clock date, in the unit of the steady
// clock.
httpd::Request::CredentialsMark Server::sessionMark(const std::string& token) {
  return {.key = sessionKey(token),
          .validFor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(auth_->sessionLeft(token))};
}

// Reads the code after "Bearer ", which is 7 characters and compared case by case: "bearer abc"
// yields an empty identity. A header of exactly those 7 characters goes on to checkTechCode with
// an empty code.
Server::TechIdentity Server::techFromRequest(const httpd::Request& r) {
  std::string h = r.Header().Get("Authorization");
  if (h.size() < 7 || h.compare(0, 7, "Bearer ") != 0) return {};
  auto tech = auth_->checkTechCode(h.substr(7));
  // The mark is filled in whether or not the code was accepted, so callers must look at ok before
  // using any other field.
  TechIdentity t{tech.name, tech.profileSecrets, tech.accepted, {.key = "tech:" + tech.id}};
  if (tech.expiresAt) {
    // Clamped at zero: a code that ran out 3 seconds ago gives 0, not -3. A code without an expiry
    // skips this block and keeps the default validFor.
    auto left = std::max(*tech.expiresAt - core::Time::Now(), std::chrono::nanoseconds::zero());
    t.mark.validFor = std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
  return t;
}

// On false the 503 has already been written, so the caller must return at once without running the
// handler.
bool Server::markCredentials(httpd::ResponseWriter& w, const httpd::Request& r, httpd::Request::Credentials who,
                             httpd::Request::CredentialsMark mark) {
  if (r.MarkAuthenticated(who, std::move(mark))) return true;
  w.Header().Set("Retry-After", "5");
  writeErr(w, 503, "the server is busy: every connection is taken by transfers that move data; try again");
  return false;
}

// Does nothing while no endCredentials_ callback is set.
void Server::endCredentials(const std::function<bool(std::string_view key)>& ended, const httpd::Request* keep) {
  if (endCredentials_) endCredentials_(ended, keep);
}

// The session is checked and the connection marked before next runs, so everything inside, the
// restore gate included, is reached only with a valid login.
httpd::Handler Server::requireAdmin(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    std::string token = sessionCookie(r);
    if (token.empty() || !auth_->validSession(token)) return writeErr(w, 401, "admin login required");
    if (!markCredentials(w, r, httpd::Request::Credentials::admin, sessionMark(token))) return;
    next(w, r);
  };
}

// Accepts an admin session or a technician code, in that order. A stale cookie is not refused by
// itself: the request falls through to its Authorization header. With both valid it runs as admin,
// and no technician name is put in the context.
httpd::Handler Server::requireOperator(httpd::Handler next) {
  return [this, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    if (std::string token = sessionCookie(r); !token.empty() && auth_->validSession(token)) {
      if (!markCredentials(w, r, httpd::Request::Credentials::admin, sessionMark(token))) return;
      return next(w, r);
    }
    TechIdentity t = techFromRequest(r);
    if (!t.ok) return writeErr(w, 401, "technician access code or admin login required");
    // The code is shared by every boot medium: no strong identity.
    if (!markCredentials(w, r, httpd::Request::Credentials::technician, t.mark)) return;
    core::Context ctx = core::Context::WithValue(r.Context(), ctxTechName, t.name);
    ctx = core::Context::WithValue(ctx, ctxProfileSecrets, t.profileSecrets);
    // The handler must get this copy: the name and the profileSecrets value live in its context,
    // not in that of r.
    httpd::Request tr = r.WithContext(ctx);
    next(w, tr);
  };
}

// Builds the chain from the inside out. A request meets securityHeaders first, then the cache
// headers, the log, the data folder guard, the restore block and at last the route table. Refusals
// by the two guards therefore still pass through logging and the header layers.
httpd::Handler Server::Handler() {
  auto mux = std::make_shared<httpd::ServeMux>();
  registerRoutes(*mux);

  // Unset, empty or only blanks all select the embedded console; any other value serves the
  // console from that folder.
  std::string dir(core::TrimSpace(platform::EnvironmentVariable("CORVANE_WEB_DIR").value_or("")));
  std::shared_ptr<httpd::FileSystem> fs;
  if (!dir.empty()) {
    fs = httpd::DirFS(dir);
  } else {
    auto sub = httpd::SubFS(httpd::MemFS(web::Files()), "web");
    if (!sub) {
      core::log::Printf("corvane-server: embedded web console: {}", sub.error());
      // The console is embedded in the program, so a failure here cannot be mended at run time and
      // the server does not start half working.
      std::abort();
    }
    fs = *sub;
  }
  (void)mux->Handle("/", httpd::FileServer(fs));

  httpd::Handler h = mux->AsHandler();
  // Wrapped before guardDataFolder and so run after it: when the folder has moved and a restart is
  // also due after a restore, a change gets the data folder's 503.
  h = blockMutationsAfterRestore(std::move(h));
  h = guardDataFolder(std::move(h));
  h = logRequests(std::move(h));
  h = consoleCacheHeaders(cfg_.Version, std::move(h));
  h = securityHeaders(std::move(h));
  // The closure holds the shared pointer, which keeps the route table alive for as long as the
  // returned handler exists.
  return [mux, h = std::move(h)](httpd::ResponseWriter& w, httpd::Request& r) { h(w, r); };
}

namespace {

core::MemoryClass memoryClassOf(httpd::Request::Credentials c) {
  switch (c) {
    case httpd::Request::Credentials::none:
      return core::MemoryClass::anonymous;
    case httpd::Request::Credentials::technician:
      return core::MemoryClass::technician;
    case httpd::Request::Credentials::admin:
      break;
  }
  return core::MemoryClass::admin;
}

}  // namespace

// Turns a member function that returns a status into a handler. On success the method has written
// its own reply; on failure the error is turned into one here, and a body the server turned away
// takes precedence over the handler's own error.
httpd::Handler Server::bind(Route m) {
  return [this, m](httpd::ResponseWriter& w, httpd::Request& r) {
    auto st = (this->*m)(w, r);
    // A handler that succeeded has already replied, so a body turned away along the way no longer
    // matters.
    if (st) return;
    // A body the server turned away is answered as that, whatever the handler
    // made of the failed read (many report any failed decode as bad JSON).
    if (const auto& why = r.BodyTurnedAway()) {
      if (why->is(httpd::ErrBodyTooSlow)) {
        core::log::Printf("{} {} {}: the request body came too slowly; the server stopped waiting for it",
                          r.RemoteAddr(), core::EscapeForLog(r.Method()), core::EscapeForLog(r.Path()));
        return writeError(w, httpd::ErrBodyTooSlow);
      }
      if (why->is(httpd::ErrBodyGaveWay)) {
        logBodyMemory(r, fmt::format("the body of {} gave way to a smaller one while it waited on its client",
                                     core::MemoryClassName(memoryClassOf(r.CheckedCredentials()))));
      }
      // Also reached with the ErrMemoryBusy that bodyMemoryFor's refused callback leaves on the
      // request.
      return writeError(w, *why);
    }
    writeError(w, st.error());
  };
}

// Makes the holder that accounts for one request's body. Its class comes from the credentials
// checked so far, so this must run after requireAdmin or requireOperator on the routes that use
// them. A cap of 0 means the caller sets none.
std::shared_ptr<core::MemoryHolder> Server::bodyMemoryFor(const httpd::Request& r, bool signIn, size_t cap) {
  // The callbacks outlive nothing of the request: copies share its body and notes.
  auto req = std::make_shared<const httpd::Request>(r);
  core::MemoryBudget::HolderOptions o;
  o.cls = memoryClassOf(r.CheckedCredentials());
  // The sign-in share is for requests without credentials; a login sent by someone already marked
  // is counted in that class instead.
  o.signIn = signIn && o.cls == core::MemoryClass::anonymous;
  // A password needs little: with this cap the sign-ins' share holds every body
  // without credentials the connections may read at once.
  o.cap = cap == 0 && o.signIn ? kSignInBodyMemory : cap;
  o.waitingOnClient = [req] { return req->BodyWaitsOnClient(); };
  o.giveWay = [req] { req->BodyGiveWay(); };
  // The reason is noted on the request before anything is logged. bind finds it there and answers
  // that memory is busy, even if the handler reports its cut-off read as bad JSON.
  o.refused = [this, req](const std::string& why) {
    req->TurnBodyAway(core::Error(core::json::ErrMemoryBusy));
    logBodyMemory(*req, fmt::format("refused the body of {}: {}",
                                    core::MemoryClassName(memoryClassOf(req->CheckedCredentials())), why));
  };
  return bodyMemory_->holder(std::move(o));
}

// Limits how often this condition is logged: when takeSuffix gives nothing the line is dropped,
// otherwise its text is added to the end. The mutex covers only that shared state, not the
// printing.
void Server::logBodyMemory(const httpd::Request& r, const std::string& what) {
  std::optional<std::string> more;
  {
    std::lock_guard lk(bodyMemoryLogMu_);
    more = bodyMemoryLog_.takeSuffix();
  }
  if (!more) return;
  core::log::Printf("{} {} {}: the memory for request bodies is short: {}{}", r.RemoteAddr(),
                    core::EscapeForLog(r.Method()), core::EscapeForLog(r.Path()), what, *more);
}

// Each route states its protection by its wrapper: admin, oper, or plain bind for none. A pattern
// the mux refuses stops the program at start, so a bad route never goes unnoticed.
void Server::registerRoutes(httpd::ServeMux& mux) {
  auto route = [&](std::string_view pattern, httpd::Handler h) {
    if (auto st = mux.Handle(pattern, std::move(h)); !st) {
      core::log::Printf("corvane-server: route {}: {}", pattern, st.error());
      std::abort();
    }
  };
  // Credentials are checked outside the gate, so a request without them never holds it. The
  // restore route leaves holdRestoreGate out: holding the gate shared around a handler that takes
  // it exclusively would make the request wait for itself.
  auto admin = [&](Route m) { return requireAdmin(holdRestoreGate(bind(m))); };
  auto oper = [&](Route m) { return requireOperator(holdRestoreGate(bind(m))); };
  // The routes from here to logout take neither credentials nor the gate. A handler among them
  // that changes what a restore replaces has to call enterRestoreGate itself, after reading its
  // body.
  route("GET /api/v1/ping", bind(&Server::handlePing));
  route("POST /api/v1/kelm-proof", bind(&Server::handleKelmProof));
  route("GET /api/v1/auth", bind(&Server::handleAuthStatus));
  route("POST /api/v1/auth/setup", bind(&Server::handleAuthSetup));
  route("POST /api/v1/auth/login", bind(&Server::handleLogin));
  route("POST /api/v1/auth/logout", bind(&Server::handleLogout));
  route("POST /api/v1/auth/password", admin(&Server::handlePasswordChange));
  route("GET /api/v1/whoami", oper(&Server::handleWhoami));
  route("GET /api/v1/techs", admin(&Server::handleTechList));
  route("POST /api/v1/techs", admin(&Server::handleTechCreate));
  route("DELETE /api/v1/techs/{id}", admin(&Server::handleTechDelete));
  route("GET /api/v1/serverupdate", admin(&Server::handleUpdateStatus));
  route("POST /api/v1/serverupdate", admin(&Server::handleUpdateConfig));
  route("POST /api/v1/serverupdate/check", admin(&Server::handleUpdateCheck));
  route("GET /api/v1/operations", admin(&Server::handleOperations));
  route("POST /api/v1/operations/{id}/cancel", admin(&Server::handleCancelOperation));
  route("GET /api/v1/images", oper(&Server::handleListImages));
  route("GET /api/v1/categories", oper(&Server::handleCategories));
  route("POST /api/v1/categories", admin(&Server::handleCreateCategory));
  route("POST /api/v1/categories/rename", admin(&Server::handleRenameCategory));
  route("POST /api/v1/images", oper(&Server::handleUploadImage));
  // Direct capture.
  route("POST /api/v1/captures", oper(&Server::handleBeginCapture));
  route("POST /api/v1/captures/{id}/complete", oper(&Server::handleCompleteCapture));
  route("DELETE /api/v1/captures/{id}", oper(&Server::handleCancelCapture));
  route("GET /api/v1/images/{id}/file", oper(&Server::handleDownloadImage));
  route("GET /api/v1/images/{id}/preflight", oper(&Server::handleDeployPreflight));
  route("DELETE /api/v1/images/{id}", admin(&Server::handleDeleteImage));
  route("POST /api/v1/images/{id}/rename", admin(&Server::handleRenameImage));
  route("POST /api/v1/images/{id}/service", admin(&Server::handleServiceImage));
  route("POST /api/v1/images/{id}/service-run", admin(&Server::handleServiceRun));
  route("GET /api/v1/images/{id}/lineage", admin(&Server::handleImageLineage));
  route("POST /api/v1/images/{id}/rollback", admin(&Server::handleRollbackImage));
  route("POST /api/v1/images/{id}/bloatware/scan", admin(&Server::handleScanBloatware));
  route("POST /api/v1/images/{id}/bloatware", admin(&Server::handleRemoveBloatware));
  route("GET /api/v1/images/{id}/updates", admin(&Server::handleImagePendingUpdates));
  route("POST /api/v1/images/{id}/updates", admin(&Server::handleApplyUpdates));
  route("POST /api/v1/images/{id}/updates/check", admin(&Server::handleCheckImageUpdates));
  route("GET /api/v1/storage", admin(&Server::handleStorageStatus));
  route("POST /api/v1/storage", admin(&Server::handleStorageChange));
  // One handler serves both methods and has to tell them apart itself. Only the POST is checked by
  // guardDataFolder.
  route("GET /api/v1/lineage-config", admin(&Server::handleLineageConfig));
  route("POST /api/v1/lineage-config", admin(&Server::handleLineageConfig));
  // Driver packs and deployment profiles.
  route("GET /api/v1/drivers", admin(&Server::handleListDrivers));
  route("POST /api/v1/drivers", admin(&Server::handleUploadDriver));
  route("GET /api/v1/drivers/match", oper(&Server::handleMatchDrivers));
  route("GET /api/v1/drivers/{id}/file", oper(&Server::handleDownloadDriver));
  route("DELETE /api/v1/drivers/{id}", admin(&Server::handleDeleteDriver));
  // For a technician, requireOperator has put the code's profileSecrets value in the request's
  // context; an admin request arrives without it.
  route("GET /api/v1/profiles", oper(&Server::handleListProfiles));
  route("GET /api/v1/profiles/{id}", oper(&Server::handleGetProfile));
  route("POST /api/v1/profiles", admin(&Server::handleSaveProfile));
  route("DELETE /api/v1/profiles/{id}", admin(&Server::handleDeleteProfile));
  // Open to technicians, yet a POST, so the data folder is checked before a number is allocated
  // and again before the success is sent.
  route("POST /api/v1/profiles/{id}/nextseq", oper(&Server::handleAllocateSeq));
  route("POST /api/v1/events", oper(&Server::handleReportEvent));
  route("POST /api/v1/deploy/progress", oper(&Server::handleDeployProgress));
  route("GET /api/v1/deploy/recent", oper(&Server::handleRecentDeploy));
  route("GET /api/v1/assignments", admin(&Server::handleListAssignments));
  route("POST /api/v1/assignments", admin(&Server::handleCreateAssignment));
  route("DELETE /api/v1/assignments/{id}", admin(&Server::handleDeleteAssignment));
  route("GET /api/v1/assignments/mine", oper(&Server::handleMyAssignment));
  route("GET /api/v1/assignments/using", admin(&Server::handleAssignmentsUsing));
  route("GET /api/v1/events", admin(&Server::handleListEvents));
  route("GET /api/v1/events.csv", admin(&Server::handleEventsCSV));
  route("GET /api/v1/machines", admin(&Server::handleMachines));
  route("POST /api/v1/wake", admin(&Server::handleWake));
  route("GET /api/v1/webhook", admin(&Server::handleWebhookStatus));
  route("POST /api/v1/webhook", admin(&Server::handleWebhookConfig));
  route("POST /api/v1/webhook/test", admin(&Server::handleWebhookTest));
  // Boot reports, client logs, the boot-media status and the technician policy.
  route("POST /api/v1/boot-reports", oper(&Server::handleBootReportCreate));
  route("GET /api/v1/boot-reports", admin(&Server::handleBootReportList));
  route("POST /api/v1/logs", oper(&Server::handleClientLog));
  route("GET /api/v1/logs", admin(&Server::handleListClientLogs));
  route("GET /api/v1/logs/{name}", admin(&Server::handleGetClientLog));
  route("GET /api/v1/media-status", admin(&Server::handleMediaStatus));
  route("GET /api/v1/system-tools", admin(&Server::handleSystemTools));
  route("GET /api/v1/techs/policy", admin(&Server::handleTechPolicy));
  route("POST /api/v1/techs/policy", admin(&Server::handleTechPolicy));
  // Network boot.
  route("GET /api/v1/pxe", admin(&Server::handlePXEStatus));
  route("POST /api/v1/pxe", admin(&Server::handlePXEConfig));
  // The daily update-source sync.
  route("GET /api/v1/autoupdate", admin(&Server::handleAutoUpdateStatus));
  route("POST /api/v1/autoupdate", admin(&Server::handleAutoUpdateConfig));
  route("POST /api/v1/autoupdate/run", admin(&Server::handleAutoUpdateRun));
  // Backup and restore.
  route("GET /api/v1/backup", admin(&Server::handleBackup));
  // Takes the gate itself, for writing.
  route("POST /api/v1/restore", requireAdmin(bind(&Server::handleRestore)));
  route("GET /api/v1/backup/status", admin(&Server::handleAutoBackupStatus));
  route("POST /api/v1/backup/config", admin(&Server::handleAutoBackupConfig));
  route("POST /api/v1/backup/run", admin(&Server::handleAutoBackupRun));
}

}  // namespace corvane::server
