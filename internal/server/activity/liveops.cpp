/*
 * Tracks running work for a console that polls it, keeps two operations off the same image, and
 * counts bytes as they move. A worker gets a shared liveOp from beginLiveOp, updates it while it
 * runs and ends it with finish or fail; the listing copies each row under locks and drops old
 * ended ones. Deployment reports are matched to one liveOp per client, and heldImageOp ties an
 * image lock, a row and a cancellable context to one lifetime. When locks nest, the order is
 * deployProgressMu_, then liveOpsMu_, then the operation's own; cancel functions and the
 * extra-rows callback run with none of them held.
 */
#include "internal/server/activity/liveops.h"


#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"

namespace corvane::server {

namespace {
// Compared with a strict greater-than, so a row that ended exactly 45 s ago is still listed.
constexpr auto kListedAfterEnd = std::chrono::seconds(45);
// Also a strict limit, and checked only when some client sends a report: with no reports coming
// in, a silent deployment stays open.
constexpr auto kDeployStale = std::chrono::minutes(10);
// Subtracted from a session's expiry to get its start, so it has to match the lifetime the
// sessions are really given.
constexpr auto kCaptureLifetime = std::chrono::hours(6);
}  // namespace

// --- liveOp --------------------------------------------------------------------

liveOp::liveOp(std::string id_, std::string kind_, std::string image_, std::string client_, std::string tech_,
               core::Time started_, int64_t total_, std::shared_ptr<const NowFunc> now)
    : id(std::move(id_)),
      kind(std::move(kind_)),
      image(std::move(image_)),
      client(std::move(client_)),
      tech(std::move(tech_)),
      started(started_),
      total(total_),
      now_(std::move(now)) {}

// Leaves failed_ and the detail alone, so calling it after fail keeps the failure and only renews
// the time the row stays listed.
void liveOp::finish() {
  core::Time t = (*now_)();
  std::lock_guard lk(mu_);
  done_ = true;
  doneAt_ = t;
}

// Takes effect once: the first call sets the flags and the detail together under the lock, so a
// listing can't see a failed row without its reason.
void liveOp::fail(std::string detail, bool logIt) {
  core::Time t = (*now_)();
  {
    std::lock_guard lk(mu_);
    // A repeated failure renews the end time but changes no detail and writes no log line, which
    // lets a cleanup path call fail without checking first.
    if (failed_) {
      doneAt_ = t;
      return;
    }
    failed_ = true;
    done_ = true;
    doneAt_ = t;
    detail_ = detail;
  }
  // The lock is already released here; the log line uses only const fields and the local detail,
  // so a slow log doesn't hold up a listing.
  if (!logIt) return;
  std::string who;
  if (!client.empty()) who += " from " + client;
  if (!tech.empty()) who += " by " + core::EscapeForLog(tech);
  core::log::Printf("{} {}{} did not complete: {}", kind, core::Quote(image), who, core::EscapeForLog(detail));
}

void liveOp::setDetail(std::string detail) {
  std::lock_guard lk(mu_);
  detail_ = std::move(detail);
}

void liveOp::setCancel(std::function<void()> cancel) {
  std::lock_guard lk(mu_);
  cancelFn_ = std::move(cancel);
}

void liveOp::setPercent(double percent) {
  if (!(percent >= 0)) return;  // negative (or not a number): keep the last value
  // The cap is tested before the cast because converting a double too large for int64_t is
  // undefined. 37.9 is stored as 37, 250 as 100.
  bytes.store(percent >= 100 ? 100 : static_cast<int64_t>(percent));
}

std::string liveOp::detail() const {
  std::lock_guard lk(mu_);
  return detail_;
}

bool liveOp::done() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool liveOp::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

// Divides by 1024 until the value is under 1024 or the units run out, so very large counts stay in
// TiB. 5111808 / 1024 / 1024 = 4.875, printed as "4.9 MiB"; 1023 stays "1023 B" with no decimal.
// The test on -1024 scales negative values the same way.
std::string opSizeText(int64_t n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while ((v >= 1024 || v <= -1024) && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  if (u == 0) return fmt::format("{} B", n);
  return fmt::format("{:.1f} {}", v, kUnits[u]);
}

// Only the three connection and body errors mention the amount moved; another error's own text
// stands alone. For 5111808 of 30001596 bytes, a closed connection and outcome "not stored", the
// text is "cut off after 4.9 MiB of 28.6 MiB — not stored". A total of 0 leaves out the "of" part.
std::string cutOffDetail(const core::Error& err, int64_t done, int64_t total, std::string_view outcome) {
  std::string amount = "after " + opSizeText(done) + (total > 0 ? " of " + opSizeText(total) : "");
  std::string what;
  if (err.is(httpd::ErrBodyTooSlow)) {
    what = "stopped " + amount + ": the data came too slowly";
  } else if (err.is(httpd::ErrBodyGaveWay)) {
    what = "stopped " + amount + " to make room for other requests";
  } else if (err.is(httpd::ErrConnClosed)) {
    what = "cut off " + amount;
  } else {
    what = err.message();
  }
  if (!outcome.empty()) what += " \u2014 " + std::string(outcome);
  return what;
}

std::string opDetailOrDefault(const liveOp& op) {
  std::string d = op.detail();
  return d.empty() ? "deploying" : d;
}

// --- Records -------------------------------------------------------------------

void ToJSON(core::json::Writer& w, const LiveOperation& op) {
  // id, kind, image_name, started_at, bytes and done are written even when empty or zero; the
  // fieldOmit ones disappear then, so a reader must take a missing "failed" as false.
  w.beginObject();
  w.field("id", op.ID);
  w.field("kind", op.Kind);
  w.field("image_name", op.ImageName);
  w.fieldOmit("client", op.Client);
  w.fieldOmit("technician", op.Technician);
  w.key("started_at").string(op.StartedAtUTC ? op.StartedAt.formatUTC() : op.StartedAt.formatLocal());
  w.field("bytes", op.Bytes);
  w.fieldOmit("total_bytes", op.TotalBytes);
  w.field("done", op.Done);
  w.fieldOmit("failed", op.Failed);
  w.fieldOmit("detail", op.Detail);
  w.fieldOmit("cancellable", op.Cancellable);
  w.endObject();
}

void ToJSON(core::json::Writer& w, const std::vector<LiveOperation>& ops) {
  w.beginArray();
  for (const auto& op : ops) ToJSON(w, op);
  w.endArray();
}

// Builds the row afresh from the session's data and the file on disk; it isn't in the registry, so
// cancelOperation doesn't find its ID. A file that can't be examined counts as 0 bytes.
LiveOperation captureLiveOperation(const std::string& sessionID, const std::string& name,
                                   const std::string& createdBy, const core::Time& expiresAtUTC,
                                   const std::string& capturedFile) {
  auto st = platform::StatPath(capturedFile);
  int64_t size = st ? st->size : 0;
  return LiveOperation{.ID = "cap-" + sessionID,
                       .Kind = "capture-direct",
                       .ImageName = name,
                       .Technician = createdBy,
                       .StartedAt = expiresAtUTC - kCaptureLifetime,
                       .StartedAtUTC = true,
                       .Bytes = size};
}

std::string cancellingReplyJSON() {
  core::json::Writer w;
  w.beginObject().field("status", "cancelling").endObject();
  return w.take();
}

// --- Registry ------------------------------------------------------------------

LiveOps::LiveOps(NowFunc now) : now_(std::make_shared<const NowFunc>(std::move(now))) {}

std::shared_ptr<liveOp> LiveOps::beginLiveOp(const std::string& kind, const std::string& image,
                                             const std::string& client, const std::string& tech, int64_t total) {
  core::Time started = (*now_)();
  std::lock_guard lk(liveOpsMu_);
  std::string id;
  // Draws again on a collision, since the assignment below would otherwise replace a running
  // operation's entry.
  do {
    id = core::RandomHex(12);
  } while (liveOps_.count(id) != 0);
  auto op = std::make_shared<liveOp>(id, kind, image, client, tech, started, total, now_);
  liveOps_[id] = op;
  return op;
}

void LiveOps::setExtraRows(std::function<std::vector<LiveOperation>()> rows) {
  std::lock_guard lk(extraMu_);
  extraRows_ = std::move(rows);
}

// Works in three steps: copy and prune the registry, fetch the extra rows, sort. The rows are
// copies, so the caller can use them without locks while work goes on.
std::vector<LiveOperation> LiveOps::snapshotLiveOps() {
  core::Time now = (*now_)();
  std::vector<LiveOperation> out;
  {
    std::lock_guard lk(liveOpsMu_);
    for (auto it = liveOps_.begin(); it != liveOps_.end();) {
      liveOp& op = *it->second;
      bool done;
      bool failed;
      core::Time doneAt;
      std::string detail;
      bool cancellable;
      {
        // This inner scope takes a consistent copy and ends before the erase below, which may drop
        // the last reference and destroy the mutex with the operation.
        std::lock_guard olk(op.mu_);
        done = op.done_;
        failed = op.failed_;
        doneAt = op.doneAt_;
        detail = op.detail_;
        cancellable = static_cast<bool>(op.cancelFn_);
      }
      // Erasing removes only the registry's reference; a worker that still holds the operation can
      // go on using it, but it won't be listed again.
      if (done && now - doneAt > kListedAfterEnd) {
        it = liveOps_.erase(it);
        continue;
      }
      out.push_back(LiveOperation{.ID = it->first,
                                  .Kind = op.kind,
                                  .ImageName = op.image,
                                  .Client = op.client,
                                  .Technician = op.tech,
                                  .StartedAt = op.started,
                                  .Bytes = op.bytes.load(),
                                  .TotalBytes = op.total,
                                  .Done = done,
                                  .Failed = failed,
                                  .Detail = std::move(detail),
                                  .Cancellable = cancellable && !done});
      ++it;
    }
  }
  std::function<std::vector<LiveOperation>()> extra;
  {
    std::lock_guard lk(extraMu_);
    // Copied so that the callback runs without extraMu_ or the registry's lock, and may itself
    // begin operations.
    extra = extraRows_;
  }
  if (extra) {
    auto rows = extra();
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  // Stable, so rows with equal start times keep their order: registered ones by ID, then the extra
  // rows.
  std::stable_sort(out.begin(), out.end(),
                   [](const LiveOperation& a, const LiveOperation& b) { return a.StartedAt < b.StartedAt; });
  return out;
}

// Only asks the work to stop; the row ends when the worker calls finish or fail. An ended
// operation that has a cancel function still answers Cancelling, but nothing is called or changed.
CancelResult LiveOps::cancelOperation(const std::string& id) {
  std::shared_ptr<liveOp> op;
  {
    std::lock_guard lk(liveOpsMu_);
    auto it = liveOps_.find(id);
    if (it == liveOps_.end()) return CancelResult::NotFound;
    op = it->second;
  }
  std::function<void()> cancel;
  bool done;
  {
    std::lock_guard lk(op->mu_);
    cancel = op->cancelFn_;
    done = op->done_;
  }
  if (!cancel) return CancelResult::NotCancellable;
  if (!done) {
    // Set before the call, so a detail written by the cancel function isn't overwritten.
    op->setDetail("cancelling\u2026");
    cancel();  // no lock held
  }
  return CancelResult::Cancelling;
}

// The caller holds deployProgressMu_. Ending the operation here and erasing the entry means the
// client's next report opens a new row.
void LiveOps::pruneDeployProgressLocked(const core::Time& now) {
  for (auto it = deployProgress_.begin(); it != deployProgress_.end();) {
    if (now - it->second.lastSeen > kDeployStale) {
      liveOp& op = *it->second.op;
      op.fail(opDetailOrDefault(op) + " - client stopped reporting");
      it = deployProgress_.erase(it);
    } else {
      ++it;
    }
  }
}

void LiveOps::deployProgressReport(const std::string& client, const std::string& tech,
                                   const DeployProgressReport& report) {
  std::lock_guard lk(deployProgressMu_);
  // Pruning comes before the lookup, so a client returning after 11 minutes gets its old row
  // failed and a new one started, not the old one revived.
  pruneDeployProgressLocked((*now_)());
  auto it = deployProgress_.find(client);
  if (it == deployProgress_.end()) {
    if (report.Done) return;  // the end of a deployment this server never saw begin
    // The image name and technician are taken from the first report only; later reports change the
    // stage and percentage. The total of 100 makes bytes a percentage.
    auto op = beginLiveOp("deploy-apply", std::string(core::TrimSpace(report.ImageName)), client, tech, 100);
    it = deployProgress_.emplace(client, deployProgress{std::move(op), {}}).first;
  }
  auto& entry = it->second;
  // Fills in the empty time given to a new entry; the lock is held throughout, so no prune can see
  // it unset.
  entry.lastSeen = (*now_)();
  entry.op->setDetail(report.Stage);
  entry.op->setPercent(report.Percent);
  if (report.Done) {
    // Must follow setDetail, which would overwrite the failure text. Stage "applying drivers" ends
    // as "applying drivers - failed".
    if (report.Failed) entry.op->fail(report.Stage + " - failed");
    entry.op->finish();
    deployProgress_.erase(it);
  }
}

DownloadTracker LiveOps::downloadOpTracker(const std::string& imageName, const std::string& tech) {
  // The returned function keeps a plain pointer to this LiveOps, which must outlive it. The three
  // callbacks share ownership of the operation, so they work even after its row was dropped.
  return [this, imageName, tech](const std::string& fileName, int64_t total) {
    auto op = beginLiveOp("update-download", imageName, "", tech, total);
    op->setDetail(fileName);
    return DownloadOp{.setBytes = [op](int64_t n) { op->bytes.store(n); },
                      .finish = [op] { op->finish(); },
                      .fail = [op, fileName](const std::string& why) { op->fail(fileName + ": " + why); }};
  };
}

// --- Per-image lock ------------------------------------------------------------

ImageOpLock ImageOpLocks::tryLockImageOp(const std::string& imageID, const std::string& name) {
  // Doesn't wait: a busy image gives back the holder's name at once, with no release function.
  std::lock_guard lk(imageOpsMu_);
  if (auto it = imageOpsBusy_.find(imageID); it != imageOpsBusy_.end()) {
    return ImageOpLock{.holder = it->second, .ok = false};
  }
  imageOpsBusy_[imageID] = name;
  // A repeated release must not free a lock that a later operation took.
  auto released = std::make_shared<std::atomic<bool>>(false);
  return ImageOpLock{.release =
                         [this, imageID, released] {
                           // The flag is shared by copies of this function, and exchange lets just
                           // one call through even from two threads.
                           if (released->exchange(true)) return;
                           std::lock_guard lk(imageOpsMu_);
                           imageOpsBusy_.erase(imageID);
                         },
                     .ok = true};
}

std::unique_ptr<heldImageOp> heldImageOp::begin(ImageOpLocks& locks, LiveOps& ops, const std::string& imageID,
                                                const std::string& lockName, const std::string& kind,
                                                const std::string& imageName, const std::string& tech,
                                                std::string& holder) {
  // The image is claimed before a row is made, so a refused attempt leaves no trace in the
  // listing.
  ImageOpLock claim = locks.tryLockImageOp(imageID, lockName);
  if (!claim.ok) {
    holder = claim.holder;
    return nullptr;
  }
  auto op = ops.beginLiveOp(kind, imageName, "", tech, 100);
  return std::unique_ptr<heldImageOp>(new heldImageOp(std::move(claim), std::move(op)));
}

heldImageOp::heldImageOp(ImageOpLock claim, std::shared_ptr<liveOp> op)
    : claim_(std::move(claim)), op_(std::move(op)) {
  std::tie(ctx_, cancel_) = core::Context::WithCancel(core::Context());
  // Captures copies, not this: the registry may still hold the row, and this function with it,
  // after the heldImageOp is gone.
  op_->setCancel([cancel = cancel_, asked = cancelAsked_] {
    asked->store(true);
    cancel();
  });
}

heldImageOp::~heldImageOp() {
  // The image is released last, so the next operation can't claim it before this row has ended. If
  // the work already failed the row with its own reason, the fail here keeps that text.
  cancel_();
  if (!succeeded_) op_->fail(cancelAsked_->load() ? "cancelled" : "ended before its work was done");
  op_->finish();
  claim_.release();
}

// --- Counting --------------------------------------------------------------------

core::Result<size_t> countingReader::Read(std::span<char> buf) {
  auto n = r_.Read(buf);
  // Only what was really read is added; a failed read leaves the count as it was. Relaxed order is
  // enough because no other data is published through the counter.
  if (n) n_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  return n;
}

core::Result<size_t> countingWriter::Write(std::string_view data) {
  auto n = w_.Write(data);
  if (n) n_.fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
  // Only the first error is kept, as later ones tend to be its consequences.
  if (!n && !writeErr_) writeErr_ = n.error();
  return n;
}

core::Result<int64_t> countingWriter::ReadFrom(httpd::Reader& src, const httpd::Progress& progress) {
  // Counts each piece as it is reported, so the listing moves during a long copy and bytes sent
  // before a failure count. Adding the returned total as well would count them twice.
  auto n = w_.ReadFrom(src, [this, &progress](int64_t n) {
    n_.fetch_add(n, std::memory_order_relaxed);
    if (progress) progress(n);
  });
  if (!n && !writeErr_) writeErr_ = n.error();
  return n;
}

}  // namespace corvane::server
