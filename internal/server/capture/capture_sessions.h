#pragma once
// Direct capture sessions: the in-memory record, the session table with its two
// locks, captures.json (written on every change, read back once at start), the
// staging roots and the sweeps of expired sessions and orphaned staging folders.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/protocol.h"
#include "internal/server/capture/capture_drop.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/library/space.h"

namespace corvane::store {
class Store;
}

namespace corvane::server {

// "ready", "finalizing" or "completed"; any other text behaves as "ready".
using captureState = std::string;
inline constexpr std::string_view captureStateReady = "ready";
inline constexpr std::string_view captureStateFinalizing = "finalizing";
inline constexpr std::string_view captureStateCompleted = "completed";

inline constexpr std::string_view captureSessionsFile = "captures.json";
inline const core::ErrorValue errCaptureSessionNotFound{"capture session not found"};
// Neither the store nor the data directory can stage a capture here (501).
inline const core::ErrorValue errDirectCaptureUnavailable{"direct capture unavailable"};
// A begin over the caps of sessions in progress (429).
inline const core::ErrorValue errTooManyCaptures{"too many direct captures in progress"};
// Sessions in progress (not completed) at most, per technician and in all: each
// one holds a local account and a share.
inline constexpr size_t captureSessionsPerTechnician = 10;
inline constexpr size_t captureSessionsInAll = 50;
inline constexpr std::chrono::hours captureSessionLifetime{6};
inline constexpr std::chrono::hours captureReceiptLifetime{24};

// Closed once when a finalize attempt ends; wakes every waiter.
class captureSignal {
 public:
  void close();
  void wait();
  bool isClosed();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// One direct capture, held by value in the table. Change an entry by copying it
// out, changing the copy and putting it back under the table's lock.
struct captureSession {
  std::string ID;  // 12 lowercase hexadecimal characters
  std::string Name;
  std::string Description;
  std::string OSName;
  std::string Category;
  std::string CreatedBy;
  protocol::CaptureIntent CaptureIntent;
  std::shared_ptr<store::Store> Store;  // the store current when the session began (or at start)
  std::string File;                     // staging folder + "/capture.wim"; empty once completed
  std::string ImageID;                  // always ID
  captureDrop Drop;                     // empty once torn down
  core::Time ExpiresAt;
  captureState State;
  protocol::ImageInfo Result;                  // the receipt, once completed
  std::shared_ptr<captureSignal> finalizeDone;  // only while a finalize attempt runs
};

// --- captures.json ---------------------------------------------------------------

// The file's exact bytes: the sessions sorted by ID, two-space indentation, no
// final newline; the drop is written without its password.
std::string encodeCaptureSessions(std::vector<captureSession> sessions);
// Records in file order (Store and finalizeDone unset). Anything but an array of
// records is an error, as is a key of the wrong type; a Password key is dropped.
core::Result<std::vector<captureSession>> decodeCaptureSessions(std::string_view text);

std::string captureSessionsPath(const std::string& dataDir);
// Deletes the temporary files of writes that never finished (".captures-*.tmp").
core::Status removeAbandonedCaptureTemps(const std::string& dir);

// --- Staging roots ---------------------------------------------------------------

// Begins with two backslashes or two forward slashes.
bool isNetworkPath(std::string_view path);
// Where a new session's folder goes: <store>/incoming for a local store,
// <data>/capture-spool for a store on a network path.
std::string captureSpoolRootFor(const std::string& dataDir, const std::string& storeDir);
// Every root a staging folder may lie in: <data>/capture-spool, <data>/store/incoming
// and, while the store is local, <store>/incoming; cleaned, without duplicates
// (compared without regard to case).
std::vector<std::string> captureSpoolRoots(const std::string& dataDir, const std::string& storeDir);
// Removes every entry of the roots that is not one of the live folders. Once at
// start, after the sessions are loaded.
void cleanupOrphanedCaptureDirs(const std::vector<std::string>& roots, const std::set<std::string>& liveDirs);

// --- Space checks of a begin -------------------------------------------------------

// The image store's volume must keep a quarter of the source PC's used bytes plus
// 2 GiB free; a total of 0 (unknown) passes. Else errImageStoreFull explained.
core::Status captureStoreCapacityError(const std::string& storeDir, uint64_t sourceUsedBytes, uint64_t free,
                                       uint64_t total);
// For a store on a network path, the local spool (the data directory's volume)
// must hold the whole source plus 2 GiB, which needs a reported source size and a
// measurable volume. Else errDirectCaptureUnavailable explained.
core::Status captureSpoolCapacityValuesError(const std::string& dataDir, uint64_t sourceUsedBytes, uint64_t free,
                                             uint64_t total);
// The same with the volume measured through `df`.
core::Status captureSpoolCapacityError(const std::string& dataDir, uint64_t sourceUsedBytes,
                                       const DiskFreeFunc& df = diskFree);

// --- The session table -----------------------------------------------------------

// The store intake of a finalize attempt: catalogs the session's captured file in
// its store under its image ID (Store::CreateFromFileWithIDAndIntent).
using captureIntake = std::function<core::Result<protocol::ImageInfo>(const captureSession&)>;

enum class captureLoadOutcome {
  noFile,      // captures.json does not exist: there are no sessions
  loaded,      // read and applied (possibly with no session kept)
  unreadable,  // it exists but cannot be read or parsed: nothing loaded, nothing
               // written, and the start-up sweeps must not run
};

struct captureLoadContext {
  std::shared_ptr<store::Store> store;  // the current image store, given to every kept session
  // The image of that ID in the current store, or none.
  std::function<std::optional<protocol::ImageInfo>(const std::string& id)> findImage;
  // The staging roots (captureSpoolRoots). A saved session in progress whose file
  // is not <root>/<ID>/capture.wim of one of them is dropped with a log line.
  std::vector<std::string> stagingRoots;
};

// The captured file as a finalize takes it: its folder a real folder, the file
// (when there) a regular file with one name, opened without following links, that
// begins as a WIM does. A missing file passes: the intake judges it.
core::Status checkCapturedFile(const std::string& file);

class captureSessions {
 public:
  using Clock = std::function<core::Time()>;
  using DropCleanup = std::function<void(const captureDrop&)>;

  // `cleanupDrop` tears a drop down (captureDropper::cleanupCaptureDrop); it runs
  // under no lock of this table.
  captureSessions(std::string dataDir, DropCleanup cleanupDrop, Clock now = core::Time::Now);
  captureSessions(const captureSessions&) = delete;
  captureSessions& operator=(const captureSessions&) = delete;

  const std::string& dataDir() const { return dataDir_; }
  // The injected clock, in UTC.
  core::Time now() const { return now_(); }

  // Runs fn(table) under captureMu. fn must not block: no file, command or wait.
  template <class F>
  decltype(auto) withLock(F&& fn) {
    std::lock_guard lk(captureMu);
    return std::forward<F>(fn)(table_);
  }
  std::optional<captureSession> get(const std::string& id) const;
  void put(captureSession s);
  std::optional<captureSession> remove(const std::string& id);
  // Copies of every session, ordered by ID.
  std::vector<captureSession> snapshot() const;
  // Sessions whose state is not "completed".
  size_t activeCaptures() const;

  // Removes every session that is not "finalizing" and whose expiry lies strictly
  // before `now`, and returns them.
  std::vector<captureSession> takeExpired(core::Time now);
  // The expiry sweep over the table: takeExpired, a log line and a tear-down per
  // session, then a save when any was removed. The caller holds the store lock.
  void cleanupExpiredCaptures(core::Time now);

  // Step after a begin put its session into the table and released the store
  // lock: saves the table; when that fails, removes the session again, tears its
  // drop down and returns "persisting capture session: <error>".
  core::Status persistNewCapture(const std::string& id);

  // Completion, cancellation: the caller holds the store lock for reading for the
  // whole call. One finalize attempt per session at a time; a complete or cancel
  // that finds one running waits for its end and looks again.
  //
  // Complete: the receipt of a completed session, or a new finalize attempt
  // (state "finalizing", expiry raised to at least now + 6 h, saved) ending in
  // finalizeCapture. Unknown ID: errCaptureSessionNotFound.
  core::Result<protocol::ImageInfo> completeCapture(const std::string& id, const captureIntake& intake);
  // Checks the captured file, runs the intake and ends the attempt.
  core::Result<protocol::ImageInfo> finalizeCapture(const captureSession& s, const captureIntake& intake);
  // Ends the attempt of `s` (same completion signal): "ready" after an error (saved,
  // a failure only logged), else "completed" with the image and an expiry of now +
  // 24 h, and the result of the save.
  core::Status finishCaptureAttempt(const std::optional<core::Error>& err, const captureSession& s,
                                    const protocol::ImageInfo& image);
  // Saves, tears the drop of the completed session down once and returns its receipt.
  core::Result<protocol::ImageInfo> finishCompletedCapture(const captureSession& s);
  // Removes a session that is not completed and tears its drop down; an unknown ID
  // or a receipt is left alone.
  void cancelCapture(const std::string& id);

  // Writes the whole table to captures.json (capturePersistMu, then captureMu for
  // the copy only).
  core::Status persistCaptureSessions();
  // The same; a failure is only logged.
  void saveCaptureSessions();
  // Reads captures.json once at start and applies the restart rules. Nothing else
  // may use the table yet.
  captureLoadOutcome loadCaptureSessions(const captureLoadContext& ctx);

  // Cleaned parent folders of the files of sessions not "completed".
  std::set<std::string> liveCaptureDirs() const;
  // Accounts of sessions not "completed".
  std::set<std::string> liveCaptureAccounts() const;

  // Lock order: store lock (read), capturePersistMu, captureMu.
  std::mutex capturePersistMu;
  mutable std::mutex captureMu;

 private:
  std::string dataDir_;
  DropCleanup cleanupDrop_;
  Clock now_;
  std::map<std::string, captureSession> table_;  // guarded by captureMu
};

// The operations listing's rows of the sessions that are not completed
// ("cap-" + ID, kind "capture-direct").
std::vector<LiveOperation> captureLiveOperations(const captureSessions& sessions);

// The start-up steps: load the sessions, then, unless the file could not be read,
// remove orphaned staging folders (of ctx.stagingRoots) and accounts. An unreadable file leaves every
// folder and account in place and logs a warning.
captureLoadOutcome restoreCaptureSessionsAtStart(captureSessions& sessions, const captureDropper& dropper,
                                                 const captureLoadContext& ctx);

}  // namespace corvane::server
