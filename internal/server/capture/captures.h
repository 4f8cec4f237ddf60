#pragma once
// Direct capture as the server runs it: the begin request and reply, the host a
// reply names, and the capture service that begins, completes and cancels sessions,
// sweeps the expired ones with its janitor and reloads them at start.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/reader.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/protocol.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/capture/capture_drop.h"
#include "internal/server/capture/capture_sessions.h"
#include "internal/server/library/current_store.h"
#include "internal/server/library/space.h"

namespace corvane::server {

// How often the janitor sweeps expired capture sessions.
inline constexpr std::chrono::minutes captureJanitorInterval{15};

struct CaptureBeginRequest {
  std::string Name;
  std::string Description;
  std::string OSName;
  std::string Category;
  std::string CreatedBy;
  protocol::CaptureIntent CaptureIntent;
  uint64_t SourceUsedBytes = 0;  // 0 = not reported
};

// The first JSON value of `body`, read only as far as it goes. Unknown keys are
// ignored, null counts as absent, a known key of another type is an error.
core::Result<CaptureBeginRequest> decodeCaptureBeginRequest(core::Reader& body);

struct CaptureBeginReply {
  std::string ID;
  std::string Share;
  std::string UNCPath;
  std::string Username;
  std::string Password;
  core::Time ExpiresAt;
  uint64_t StoreFreeBytes = 0;
};
void ToJSON(core::json::Writer& w, const CaptureBeginReply& r);

// The host of a Host header, without its port and brackets; else the computer's
// name; else "localhost".
std::string requestHostFrom(std::string_view hostHeader, const std::function<std::string()>& computerName);
// The same with the platform's computer name.
std::string requestHost(std::string_view hostHeader);

// The capture area of a server. Lock order: the store lock (read), then the
// session table's own locks.
class CaptureService {
 public:
  // Loads the sessions saved in `dataDir`, sweeps orphaned folders and accounts,
  // and starts the janitor.
  CaptureService(std::string dataDir, CurrentStore& store);
  // Stops the janitor first.
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // A new session for the boot client at `host`: space checks, staging folder and
  // drop, saved before the reply. Fails with errImageStoreFull (507),
  // errDirectCaptureUnavailable (501) or another error (500).
  core::Result<CaptureBeginReply> begin(const std::string& host, const CaptureBeginRequest& req);
  // Catalogs the captured file (errCaptureSessionNotFound for an unknown ID).
  core::Result<protocol::ImageInfo> complete(const std::string& id);
  void cancel(const std::string& id);
  // Removes the sessions that expired before `now`.
  void cleanupExpired(core::Time now);

  // (Re)starts the janitor: a sweep every `interval` with the time of `clock`.
  void startJanitor(std::chrono::nanoseconds interval, std::function<core::Time()> clock);
  void stopJanitor();

  // After the image store changed; the caller holds the store lock for writing.
  void storeChangedLocked();
  // Sessions that are not completed; they hold off a store move.
  size_t active() const;
  // The image IDs every session may still name in the store; none when captures.json
  // could not be read at start, so that nothing may be taken for unreferenced.
  std::optional<std::vector<std::string>> heldImageIDs() const;
  // The operations listing's rows of those sessions.
  std::vector<LiveOperation> liveOperations() const;

  // Test seams.
  void setDiskFree(DiskFreeFunc df) { diskFree_ = std::move(df); }
  captureSessions& sessions() { return *sessions_; }

 private:
  void restoreAtStart();

  bool sessionsUnreadable_ = false;

  std::string dataDir_;
  CurrentStore& store_;
  captureDropper drops_;
  std::unique_ptr<captureSessions> sessions_;
  DiskFreeFunc diskFree_ = diskFree;
  std::mutex janitorMu_;
  std::condition_variable_any janitorCv_;
  std::jthread janitor_;
};

}  // namespace corvane::server
