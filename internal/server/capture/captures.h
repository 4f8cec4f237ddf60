#pragma once
// Direct capture as the server runs it: the begin request and reply, the host a
// reply names, and the capture service that begins, completes and cancels sessions,
// sweeps the expired ones with its janitor and reloads them at start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/memory_budget.h"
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
// A body longer than `maxBytes` (0: no limit) fails with core::json::ErrTooLarge.
// Its value draws from `memory` when given.
core::Result<CaptureBeginRequest> decodeCaptureBeginRequest(core::Reader& body, size_t maxBytes = 0,
                                                            std::shared_ptr<core::MemoryHolder> memory = nullptr);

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
  // and starts the janitor. While `writesStopped` says so (the data folder is not
  // in place), the janitor's sweeps touch nothing.
  CaptureService(std::string dataDir, CurrentStore& store, std::function<bool()> writesStopped = {});
  // Stops the janitor first.
  ~CaptureService();
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // A new session for the boot client at `host`: space checks, staging folder and
  // drop, saved before the reply. `technician` is the name of the technician who
  // asks (empty for the admin). Fails with errTooManyCaptures (429),
  // errImageStoreFull (507), errDirectCaptureUnavailable (501) or another error (500).
  core::Result<CaptureBeginReply> begin(const std::string& host, const CaptureBeginRequest& req,
                                        const std::string& technician = "");
  // Catalogs the captured file (errCaptureSessionNotFound for an unknown ID).
  core::Result<protocol::ImageInfo> complete(const std::string& id);
  void cancel(const std::string& id);
  // Removes the sessions that expired before `now`, unless writes are stopped.
  void cleanupExpired(core::Time now);

  // (Re)starts the janitor: a sweep every `interval` with the time of `clock`.
  void startJanitor(std::chrono::nanoseconds interval, std::function<core::Time()> clock);
  void stopJanitor();
  // The janitor's sweeps since it (re)started.
  int64_t janitorPasses() const { return janitorPasses_.load(); }

  // After the image store changed; the caller holds the store lock for writing.
  void storeChangedLocked();
  // Sessions that are not completed; they hold off a store move.
  size_t active() const;
  // The image IDs every session may still name in the store; none when captures.json
  // could not be read at start, so that nothing may be taken for unreferenced.
  std::optional<std::vector<std::string>> heldImageIDs() const;
  // The operations listing's rows of those sessions.
  std::vector<LiveOperation> liveOperations() const;

  // What makes and removes the drops (the Windows programs it runs).
  const captureDropper& drops() const { return drops_; }

  // Test seams.
  void setDiskFree(DiskFreeFunc df) { diskFree_ = std::move(df); }
  captureSessions& sessions() { return *sessions_; }

 private:
  void restoreAtStart();

  // Takes a place for a begin of `technician` under the caps of sessions in
  // progress; given back with endBegin.
  core::Status reserveBegin(const std::string& technician);
  void endBegin(const std::string& technician);

  bool sessionsUnreadable_ = false;
  std::mutex beginMu_;
  std::map<std::string, size_t> beginning_;  // begins under way per technician ("" for the admin)
  size_t beginningAll_ = 0;

  std::string dataDir_;
  CurrentStore& store_;
  const std::function<bool()> writesStopped_;
  captureDropper drops_;
  std::unique_ptr<captureSessions> sessions_;
  DiskFreeFunc diskFree_ = diskFree;
  std::mutex janitorMu_;
  std::condition_variable_any janitorCv_;
  std::atomic<int64_t> janitorPasses_{0};
  std::jthread janitor_;
};

}  // namespace corvane::server
