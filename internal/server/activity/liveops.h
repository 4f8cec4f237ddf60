#pragma once
// The registry of live operations that the console polls: uploads, downloads,
// deployments reported by boot clients, update checks, scans and servicing runs;
// the per-image operation lock; byte counting around request bodies and replies.
//
// The Server owns one LiveOps and one ImageOpLocks for its whole life.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/httpd.h"
#include "internal/server/activity/deploy.h"

namespace corvane::server {

using NowFunc = std::function<core::Time()>;

// One live operation, shared between the registry and the task doing the work.
class liveOp {
 public:
  const std::string id;
  const std::string kind;
  const std::string image;
  const std::string client;
  const std::string tech;
  const core::Time started;
  const int64_t total;  // bytes, or 100 for a percentage; 0 = unknown
  // Bytes done, or the percentage; changed without the lock.
  std::atomic<int64_t> bytes{0};

  // The work has ended; a second call moves the end time.
  void finish();
  // The work ended without being done: the listing marks the operation failed, the
  // detail says what happened and, unless the caller logged it already, the log gets
  // a line. Ends the operation as finish does; the first failure's detail stays.
  void fail(std::string detail, bool logIt = true);
  void setDetail(std::string detail);
  // Makes the operation cancellable; the function may be called more than once.
  void setCancel(std::function<void()> cancel);
  // Negative values are ignored; else the integer part, at most 100.
  void setPercent(double percent);

  std::string detail() const;
  bool done() const;
  bool failed() const;

  liveOp(std::string id, std::string kind, std::string image, std::string client, std::string tech,
         core::Time started, int64_t total, std::shared_ptr<const NowFunc> now);

 private:
  friend class LiveOps;
  std::shared_ptr<const NowFunc> now_;
  mutable std::mutex mu_;
  std::string detail_;
  std::function<void()> cancelFn_;
  bool done_ = false;
  bool failed_ = false;
  core::Time doneAt_;
};

// One row of GET /api/v1/operations.
struct LiveOperation {
  std::string ID;
  std::string Kind;
  std::string ImageName;
  std::string Client;
  std::string Technician;
  core::Time StartedAt;
  bool StartedAtUTC = false;  // capture rows carry UTC; registered operations local time
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
  bool Done = false;
  bool Failed = false;  // ended without its work done; `detail` says why
  std::string Detail;
  bool Cancellable = false;
};
void ToJSON(core::json::Writer& w, const LiveOperation& op);
void ToJSON(core::json::Writer& w, const std::vector<LiveOperation>& ops);

// The row of a capture session that is not completed: "cap-" + ID, kind
// "capture-direct", started 6 hours before its expiry, the captured file's size.
LiveOperation captureLiveOperation(const std::string& sessionID, const std::string& name,
                                   const std::string& createdBy, const core::Time& expiresAtUTC,
                                   const std::string& capturedFile);

enum class CancelResult { NotFound, NotCancellable, Cancelling };
inline constexpr std::string_view kNoSuchOperation = "no such operation";
inline constexpr std::string_view kNotCancellable = "this operation cannot be cancelled";
// {"status":"cancelling"}
std::string cancellingReplyJSON();

// "512 B", "4.9 MiB", "1.2 GiB", as the console shows sizes.
std::string opSizeText(int64_t n);
// What an operation that moved `done` of `total` bytes (0: unknown) and then stopped
// on `err` did: "cut off after 4.9 MiB of 28.6 MiB" for a client that went away or a
// body that came too slowly, else the error's text; then " — " and `outcome`.
std::string cutOffDetail(const core::Error& err, int64_t done, int64_t total, std::string_view outcome);

// What the download tracker hands an update download.
struct DownloadOp {
  std::function<void(int64_t)> setBytes;  // stores the count (not an addition)
  std::function<void()> finish;
  // Ends the download as failed with the reason (the detail keeps the file name).
  std::function<void(const std::string&)> fail;
};
// Starts an "update-download" operation for a file name and total size.
using DownloadTracker = std::function<DownloadOp(const std::string& fileName, int64_t total)>;

class LiveOps {
 public:
  explicit LiveOps(NowFunc now = core::Time::Now);
  LiveOps(const LiveOps&) = delete;
  LiveOps& operator=(const LiveOps&) = delete;

  std::shared_ptr<liveOp> beginLiveOp(const std::string& kind, const std::string& image, const std::string& client,
                                      const std::string& tech, int64_t total);

  // The listing: drops operations that ended more than 45 s ago, adds the rows of
  // extraRows (capture sessions), sorted by start time.
  std::vector<LiveOperation> snapshotLiveOps();
  // Called by each listing after the registry's lock is released.
  void setExtraRows(std::function<std::vector<LiveOperation>()> rows);

  // POST /api/v1/operations/{id}/cancel: NotFound -> 404 kNoSuchOperation,
  // NotCancellable -> 409 kNotCancellable, Cancelling -> 200 cancellingReplyJSON().
  CancelResult cancelOperation(const std::string& id);

  // One accepted progress report (POST /api/v1/deploy/progress; the reply is 204).
  // `client` is the host part of the remote address, `tech` the technician or empty.
  void deployProgressReport(const std::string& client, const std::string& tech, const DeployProgressReport& report);

  DownloadTracker downloadOpTracker(const std::string& imageName, const std::string& tech);

 private:
  struct deployProgress {
    std::shared_ptr<liveOp> op;
    core::Time lastSeen;
  };
  void pruneDeployProgressLocked(const core::Time& now);

  std::shared_ptr<const NowFunc> now_;
  // Lock order: deployProgressMu_, liveOpsMu_, an operation's own lock.
  std::mutex deployProgressMu_;
  std::map<std::string, deployProgress> deployProgress_;
  std::mutex liveOpsMu_;
  std::map<std::string, std::shared_ptr<liveOp>> liveOps_;
  std::mutex extraMu_;
  std::function<std::vector<LiveOperation>()> extraRows_;
};

// The detail text, or "deploying" when it is empty.
std::string opDetailOrDefault(const liveOp& op);

// The per-image operation lock.
struct ImageOpLock {
  std::function<void()> release;  // empty when not acquired; call once when the work ends
  std::string holder;             // the holding operation's name when not acquired
  bool ok = false;
};

class ImageOpLocks {
 public:
  ImageOpLock tryLockImageOp(const std::string& imageID, const std::string& name);

 private:
  std::mutex imageOpsMu_;
  std::map<std::string, std::string> imageOpsBusy_;
};

// An image held for one background operation, with its live row and a context
// that only the row's cancel ends (a closed connection does not). Every way out
// cancels the work, finishes the row and releases the image, in that order.
class heldImageOp {
 public:
  // Empty, with `holder` set to the operation holding the image, when it is busy.
  static std::unique_ptr<heldImageOp> begin(ImageOpLocks& locks, LiveOps& ops, const std::string& imageID,
                                            const std::string& lockName, const std::string& kind,
                                            const std::string& imageName, const std::string& tech,
                                            std::string& holder);
  ~heldImageOp();
  heldImageOp(const heldImageOp&) = delete;
  heldImageOp& operator=(const heldImageOp&) = delete;

  const std::shared_ptr<liveOp>& op() const { return op_; }
  const core::Context& ctx() const { return ctx_; }
  // The work was done; every other way out ends the row as failed ("cancelled"
  // after the row's cancel, else "ended before its work was done") unless the
  // work failed it with its own reason.
  void succeeded() { succeeded_ = true; }

 private:
  heldImageOp(ImageOpLock claim, std::shared_ptr<liveOp> op);
  ImageOpLock claim_;
  std::shared_ptr<liveOp> op_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::shared_ptr<std::atomic<bool>> cancelAsked_ = std::make_shared<std::atomic<bool>>(false);
  bool succeeded_ = false;
};

// Adds what it reads to an operation's byte count.
class countingReader : public httpd::Reader {
 public:
  countingReader(httpd::Reader& r, std::atomic<int64_t>& n) : r_(r), n_(n) {}
  core::Result<size_t> Read(std::span<char> buf) override;

 private:
  httpd::Reader& r_;
  std::atomic<int64_t>& n_;
};

// Adds what it writes to the body to an operation's byte count; headers and status
// pass straight through.
class countingWriter : public httpd::ResponseWriter {
 public:
  countingWriter(httpd::ResponseWriter& w, std::atomic<int64_t>& n) : w_(w), n_(n) {}
  httpd::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  core::Result<size_t> Write(std::string_view data) override;
  core::Result<int64_t> ReadFrom(httpd::Reader& src, const httpd::Progress& progress = {}) override;
  core::Status Flush() override { return w_.Flush(); }

  // The first error a body write returned (the client went away, or never read).
  const std::optional<core::Error>& writeError() const { return writeErr_; }

 private:
  httpd::ResponseWriter& w_;
  std::atomic<int64_t>& n_;
  std::optional<core::Error> writeErr_;
};

}  // namespace corvane::server
