// Direct capture over the API: begin, complete and cancel, the expiry sweep with
// its janitor, and the start-up steps that reload the sessions.
#include "internal/server/captures.h"

#include <boost/json/stream_parser.hpp>

#include "internal/core/log.h"
#include "internal/platform/hostinfo.h"
#include "internal/server/server.h"

namespace corvane::server {

namespace bj = boost::json;

namespace {

// Carries a direct capture from the JSON body of its begin to a stored image. Begin sweeps expired
// sessions, checks space, makes a staging folder and a drop, and puts the session in captures_,
// where complete and cancel find it by id. A janitor thread repeats the sweep on a timer. The
// sweep, complete, cancel and begin's setup hold storeMu_ shared, so none of them may be called by
// a thread that already holds it.
constexpr size_t kBeginReadChunk = 4096;

// An absent key or a null leaves out as it was, so the field keeps its default. Another type
// fails: {"name":5} is an error, not the text "5".
core::Status textKey(const bj::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return core::Ok();
  if (!it->value().is_string()) {
    return core::Fail(core::Errorf("json: cannot unmarshal {} into field {} of type string",
                                   core::json::KindName(it->value()), key));
  }
  out = std::string(it->value().get_string());
  return core::Ok();
}

core::Status uint64Key(const bj::object& o, std::string_view key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return core::Ok();
  const bj::value& v = it->value();
  if (v.is_uint64()) {
    out = v.get_uint64();
    return core::Ok();
  }
  // Boost.JSON parses an integer that fits as int64 and uses uint64 only above that range, so
  // ordinary sizes such as 8589934592 arrive here. Negative numbers and fractions fall through to
  // the error.
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<uint64_t>(v.get_int64());
    return core::Ok();
  }
  return core::Fail(core::Errorf("json: cannot unmarshal {} into field {} of type uint64",
                                 core::json::KindName(v), key));
}

bool networkPath(std::string_view p) { return isNetworkPath(p); }

}  // namespace

// Parses the body piece by piece up to the end of its first JSON value, then copies the known
// keys; others are ignored. A null value gives an empty request, which the route then refuses for
// its missing name.
core::Result<CaptureBeginRequest> decodeCaptureBeginRequest(httpd::Reader& body) {
  bj::parse_options po;
  // Boost.JSON stops at a depth of 32 by default; the higher limit lets deeply nested values under
  // ignored keys through.
  po.max_depth = 10000;
  bj::stream_parser p({}, po);
  std::string buf(kBeginReadChunk, '\0');
  bool started = false;
  while (!p.done()) {
    ASSIGN_OR_RETURN(size_t n, body.Read(std::span<char>(buf.data(), buf.size())));
    if (n == 0) {
      if (!started) return core::Fail(core::Error("EOF"));
      bj::error_code ec;
      // A bare number such as 12 has no closing mark, so the parser learns only here that it is
      // complete. A truncated object is still unfinished and fails.
      p.finish(ec);
      if (ec || !p.done()) return core::Fail(core::Error("unexpected EOF"));
      break;
    }
    std::string_view chunk(buf.data(), n);
    if (!started) {
      // Skips leading white space, over several reads if need be, so that a blank body gives "EOF"
      // and a truncated one "unexpected EOF".
      size_t i = chunk.find_first_not_of(" \t\r\n");
      if (i == std::string_view::npos) continue;
      chunk.remove_prefix(i);
      started = true;
    }
    // write_some stops at the end of the first value; what follows is never read.
    bj::error_code ec;
    p.write_some(chunk.data(), chunk.size(), ec);
    if (ec) return core::Fail(core::Errorf("invalid JSON: {}", ec.message()));
  }
  bj::value v = p.release();
  CaptureBeginRequest req;
  if (v.is_null()) return req;
  if (!v.is_object()) return core::Fail(core::Error("json: cannot unmarshal into capture metadata"));
  const bj::object& o = v.get_object();
  TRY(textKey(o, "name", req.Name));
  TRY(textKey(o, "description", req.Description));
  TRY(textKey(o, "os_name", req.OSName));
  TRY(textKey(o, "category", req.Category));
  TRY(textKey(o, "created_by", req.CreatedBy));
  TRY(textKey(o, "capture_intent", req.CaptureIntent));
  TRY(uint64Key(o, "source_used_bytes", req.SourceUsedBytes));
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
  if (r.StoreFreeBytes != 0) w.field("store_free_bytes", r.StoreFreeBytes);
  w.endObject();
}

// Strips the port and brackets from a Host value: "kelm:8080" gives "kelm" and "[fe80::1]:8080"
// gives "fe80::1". A bare "fe80::1" has more than one colon, so no port is cut off. If nothing
// remains, as with ":8080", the computer name is used, then "localhost".
std::string requestHostFrom(std::string_view h, const std::function<std::string()>& computerName) {
  std::string_view host = h;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos) host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos && host.rfind(':') == colon) {
    host = host.substr(0, colon);
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (!host.empty()) return std::string(host);
  std::string name = computerName ? computerName() : "";
  return name.empty() ? "localhost" : name;
}

std::string requestHost(const httpd::Request& r) {
  return requestHostFrom(r.Host(), [] { return platform::ComputerName(); });
}

// --- Routes ------------------------------------------------------------------------

void Server::handleBeginCapture(httpd::ResponseWriter& w, httpd::Request& r) {
  auto decoded = decodeCaptureBeginRequest(r.Body());
  if (!decoded) return writeErr(w, 400, "body must be JSON capture metadata");
  CaptureBeginRequest req = std::move(*decoded);
  req.Name = std::string(core::TrimSpace(req.Name));
  req.Category = std::string(core::TrimSpace(req.Category));
  if (req.Name.empty()) return writeErr(w, 400, "capture name is required");
  if (!req.CaptureIntent.empty() && req.CaptureIntent != protocol::CaptureIntentClone &&
      req.CaptureIntent != protocol::CaptureIntentDeployment) {
    return writeErr(w, 400, "capture_intent must be clone or deployment");
  }
  // A technician's name from the request context wins over the created_by in the body.
  if (const auto* tech = r.Context().value<std::string>(ctxTechName); tech && !tech->empty()) req.CreatedBy = *tech;

  auto reply = beginCapture(requestHost(r), req);
  if (reply && r.Context().done()) {
    // Nobody will ever learn the password: take the drop down again.
    cancelCapture(reply->ID);
    return;
  }
  if (!reply) {
    const core::Error& e = reply.error();
    if (e.is(errImageStoreFull)) return writeErr(w, 507, e.message());
    if (e.is(errDirectCaptureUnavailable)) return writeErr(w, 501, e.message());
    return writeErr(w, 500, "direct capture setup failed: " + e.message());
  }
  writeJSON(w, 201, *reply);
}

void Server::handleCompleteCapture(httpd::ResponseWriter& w, httpd::Request& r) {
  auto img = completeCapture(r.PathValue("id"));
  if (!img) {
    if (img.error().is(errCaptureSessionNotFound)) return writeErr(w, 404, "capture session not found");
    return writeErr(w, 500, "finalizing capture failed: " + img.error().message());
  }
  writeJSON(w, 201, *img);
}

void Server::handleCancelCapture(httpd::ResponseWriter& w, httpd::Request& r) {
  cancelCapture(r.PathValue("id"));
  w.WriteHeader(204);
}

// --- Operations --------------------------------------------------------------------

core::Result<CaptureBeginReply> Server::beginCapture(const std::string& host, const CaptureBeginRequest& req) {
  // Has to come before the lock below, because the sweep takes storeMu_ itself and a thread must
  // not lock a shared mutex it already holds.
  cleanupExpiredCaptures(captures_->now());
  const std::string id = core::RandomHex(12);  // aborts rather than fail: no weak IDs
  const core::Time expires = captures_->now() + captureSessionLifetime;
  const std::string& dataDir = cfg_.DataDir;

  std::string storeDir, folder;
  diskSpace storeSpace;
  {
    // Held until the session is in the table, so that a change of store under the exclusive lock
    // cannot come between the checks, the folder and the session's Store.
    std::shared_lock lk(storeMu_);
    storeDir = store_->Dir();
    const bool netStore = networkPath(storeDir);
    if (netStore && networkPath(dataDir)) {
      core::log::Printf("direct capture unavailable: both the image store {} and data directory {} are network paths",
                        storeDir, dataDir);
      core::Error base(errDirectCaptureUnavailable);
      // Wraps the base error so that the route's is test still matches and answers 501.
      return core::Fail(core::Wrapf(
          base, "{}: the Kelm data directory must be local when the image store is on a network path", base.message()));
    }
    // With a network store the image is first staged in the local data folder, so that disk needs
    // room as well as the store.
    if (netStore) {
      if (auto st = captureSpoolCapacityError(dataDir, req.SourceUsedBytes, diskFree_); !st) {
        core::log::Line(st.error().message());
        return core::Fail(st.error());
      }
    }
    storeSpace = diskFree_(storeDir);
    if (auto st = captureStoreCapacityError(storeDir, req.SourceUsedBytes, storeSpace.free, storeSpace.total); !st) {
      core::log::Line(st.error().message());
      return core::Fail(st.error());
    }
    folder = core::JoinPath(captureSpoolRootFor(dataDir, storeDir), id);
    TRY(core::MkdirAll(folder, 0700));
    auto drop = drops_.setupCaptureDrop(id, folder, host);
    // The folder had to exist before the drop could be set up on it, so a failed setup must remove
    // it again.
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
    // The session keeps the store it began with, and complete creates the image there even if
    // store_ has changed since.
    s.Store = store_;
    s.File = core::JoinPath(folder, "capture.wim");
    s.ImageID = id;
    s.Drop = std::move(*drop);
    s.ExpiresAt = expires;
    s.State = std::string(captureStateReady);
    captures_->put(std::move(s));
  }
  TRY(captures_->persistNewCapture(id));
  if (networkPath(storeDir)) {
    core::log::Printf("direct capture {} is using local spool {} before transfer to network store {}", id, folder,
                      storeDir);
  }
  // Read back by id because s was moved into the table. The lock is released by now, so another
  // request may have removed the session already.
  auto s = captures_->get(id);
  if (!s) return core::Fail(core::Error(errCaptureSessionNotFound));
  return CaptureBeginReply{id,         s->Drop.Share, s->Drop.UNCPath, s->Drop.Username, s->Drop.Password,
                           s->ExpiresAt, storeSpace.free};
}

core::Result<protocol::ImageInfo> Server::completeCapture(const std::string& id) {
  std::shared_lock lk(storeMu_);
  // The table looks the session up and calls this function to create the image from its staged
  // file. The image gets c.ImageID, which begin set to the session id.
  return captures_->completeCapture(id, [](const captureSession& c) {
    return c.Store->CreateFromFileWithIDAndIntent(c.ImageID, c.Name, c.Description, c.OSName, c.Category, c.CreatedBy,
                                                  c.CaptureIntent, c.File);
  });
}

void Server::cancelCapture(const std::string& id) {
  std::shared_lock lk(storeMu_);
  captures_->cancelCapture(id);
}

void Server::cleanupExpiredCaptures(core::Time now) {
  std::shared_lock lk(storeMu_);
  captures_->cleanupExpiredCaptures(now);
}

void Server::restoreCaptures() {
  store::StorePtr st = getStore();
  std::vector<std::string> roots = captureSpoolRoots(cfg_.DataDir, st->Dir());
  // The staging roots are set before the sessions are reloaded, since the reload below works with
  // this same drops_.
  drops_.setStagingRoots(roots);
  captureLoadContext ctx{
      st,
      [st](const std::string& imageID) -> std::optional<protocol::ImageInfo> {
        auto img = st->Get(imageID);
        if (!img) return std::nullopt;
        return *img;
      },
      roots,
  };
  restoreCaptureSessionsAtStart(*captures_, drops_, ctx);
}

// Stops an earlier janitor first, so at most one runs. The thread waits before it sweeps, so the
// first sweep comes one interval after the start.
void Server::startCaptureJanitor(std::chrono::nanoseconds interval, std::function<core::Time()> clock) {
  stopCaptureJanitor();
  captureJanitor_ = std::jthread([this, interval, clock = std::move(clock)](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lk(captureJanitorMu_);
        // The predicate is always false, so stray wake-ups do not shorten the interval; only the
        // timeout or a stop request ends the wait.
        captureJanitorCv_.wait_for(lk, stop, interval, [] { return false; });
      }
      if (stop.stop_requested()) return;
      cleanupExpiredCaptures(clock());
    }
  });
}

// Does nothing when no janitor runs. Otherwise join waits for a sweep in progress, which needs
// storeMu_ shared, so a caller holding that lock exclusively would wait forever.
void Server::stopCaptureJanitor() {
  if (!captureJanitor_.joinable()) return;
  captureJanitor_.request_stop();
  captureJanitor_.join();
}

// Reads store_ without taking storeMu_, so the caller must hold it.
void Server::captureStoreChangedLocked() { drops_.setStagingRoots(captureSpoolRoots(cfg_.DataDir, store_->Dir())); }

}  // namespace corvane::server
