// Routes of what the boot clients report from the PCs: boot reports and session
// logs, the boot-media status derived from the reports, and the technician
// policy that the boot client reads through who-am-I.
#include <malloc.h>

#include <boost/json/object.hpp>
#include <charconv>
#include <optional>
#include <utility>

#include "internal/bootreportstore/bootreportstore.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/memory_budget.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/scratch_file.h"
#include "internal/server/activity/activity.h"
#include "internal/server/activity/clientlogs.h"
#include "internal/server/activity/mediastatus.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

namespace json = core::json;

namespace {

constexpr int kBootReportListDefault = 100;
constexpr int kBootReportListMax = 500;
constexpr size_t kTechPolicyBodyLimit = 4096;
constexpr size_t kBootReportListPiece = 64 * 1024;

// The `limit` of the boot-report list: 100 when absent or empty, else a decimal
// integer from 1 to 500; none for anything else.
std::optional<int> bootReportLimit(std::string_view text) {
  if (text.empty()) return kBootReportListDefault;
  if (text.front() == '+') text.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n < 1 || n > kBootReportListMax) return std::nullopt;
  return n;
}

// Hands memory freed by a big report or reply back to the system: glibc keeps
// what a connection's thread freed in that thread's arena otherwise, and a full
// report store leaves the server hundreds of MiB larger after one listing.
void releaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

constexpr int64_t kBigReportBody = 256 << 10;
constexpr size_t kSpoolChunk = 64 << 10;

// What a boot report's record may hold while it is decoded and stored, by the
// size of its text: a list of empty strings takes about 11 times its text (32
// bytes a string for 3 of text).
size_t bootReportDecodeMemory(int64_t textBytes) { return 12 * static_cast<size_t>(textBytes) + (64 << 10); }

// A request body kept in a file that vanishes when it closes: nothing is left
// behind, however the server ends, and the body holds no memory however long its
// sender takes. Its bytes count in the share of report bodies from the start.
class spooledBody {
 public:
  static core::Result<spooledBody> create(const std::string& dir, reportSpool::Claim claim) {
    TRY(core::MkdirAll(dir, 0700));
    spooledBody b(std::move(claim));
    std::string err;
    if (!platform::ScratchFile::Create(dir, core::temps::kBootReportSpool.prefix, core::temps::kBootReportSpool.suffix,
                                       b.file_, err)) {
      return core::Fail(core::Error::FromErrnoText(err, b.file_.errorNumber()));
    }
    return b;
  }
  spooledBody(spooledBody&&) noexcept = default;
  spooledBody& operator=(spooledBody&&) = delete;
  ~spooledBody() {
    // The share lets go of the bytes before the file gives them back, and the
    // reserve's hold after: no look in between finds more room than there is.
    claim_.leave();
    file_.close();
  }
  core::Status append(std::string_view data) {
    std::string err;
    if (!file_.append(data, err)) {
      auto e = core::Error::FromErrnoText(err, file_.errorNumber());
      return core::Fail(core::Wrapf(e, "could not keep the boot report's body: {}", e.message()));
    }
    claim_.wrote(data.size());
    return core::Ok();
  }
  // The body from its start, read through the file's own calls (on Windows it
  // has no C runtime descriptor).
  class reader final : public core::Reader {
   public:
    explicit reader(const platform::ScratchFile& f) : file_(f) {}
    core::Result<size_t> Read(std::span<char> buf) override {
      const int64_t left = file_.size() - at_;
      if (left <= 0 || buf.empty()) return size_t{0};
      std::string err;
      int64_t n = file_.readAt(at_, buf.data(), static_cast<size_t>(std::min<int64_t>(left, buf.size())), err);
      if (n < 0) return core::Fail(core::Error(err));
      if (n == 0) return core::Fail(core::Error("read: file is shorter than expected"));
      at_ += n;
      return static_cast<size_t>(n);
    }

   private:
    const platform::ScratchFile& file_;
    int64_t at_ = 0;
  };
  reader read() const { return reader(file_); }
  int64_t size() const { return file_.size(); }

 private:
  explicit spooledBody(reportSpool::Claim claim) : claim_(std::move(claim)) {}
  reportSpool::Claim claim_;
  platform::ScratchFile file_;
};

}  // namespace

// --- boot reports -------------------------------------------------------------------

core::Status Server::handleBootReportCreate(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string invalid = std::string(bootreportstore::ErrInvalidBootReport.text()) + ": ";
  // Refused before the body is read: its body on the way in takes at most the
  // limit, or its declared length, in the share of report bodies of its code.
  const int64_t limit = bootreportstore::kMaxEncodedBytes;
  const int64_t declared = r.ContentLength();
  const auto* tech = r.Context().value<std::string>(ctxTechName);
  ASSIGN_OR_RETURN(reportSpool::Claim claim,
                   activity_->clientDataRefusals.noted(activity_->reportBodies.claim(
                       tech ? *tech : "", cfg_.DataDir,
                       static_cast<uint64_t>(declared >= 0 && declared < limit ? declared : limit))));
  r.LimitBody(limit);
  // The claim lasts as long as the body takes: however fast the first bytes came,
  // a sender cannot hold it for long.
  r.LimitBodyTime(opts_.bootReportBodyTime.count() > 0 ? opts_.bootReportBodyTime : kBootReportBodyTime);
  core::ScopeGuard trim([&] {
    if (r.ContentLength() < 0 || r.ContentLength() >= kBigReportBody) releaseFreedMemory();
  });
  // The body comes in whole before a decode slot is taken, into a file: a slow
  // sender holds its own connection and the disk it reserved, never memory or a
  // slot.
  ASSIGN_OR_RETURN(spooledBody body,
                   withStatus(500, spooledBody::create(core::JoinPath(cfg_.DataDir, "bootreports"), std::move(claim))));
  {
    std::string buf(kSpoolChunk, '\0');
    for (;;) {
      auto n = r.Body().Read(buf);
      if (!n) return core::Fail(httpError(400, invalid + n.error().message()));
      if (*n == 0) break;
      TRY(withStatus(500, body.append(std::string_view(buf.data(), *n))));
    }
  }
  // Read straight into the record: a report that cannot fit the store's limit
  // stops being kept as soon as that is certain.
  protocol::BootReportReader reader({.maxEncodedBytes = bootreportstore::kMaxEncodedBytes});
  // The body is all in: its decode never waits on the client and holds what it
  // drew, by its own size, until the record is stored. The memory comes first,
  // from the decodes' own bound and then the body memory, and only then a slot:
  // a report waiting for memory holds no slot that another could decode in.
  // Other decodes end soon: their memory is waited for as a slot is.
  const auto until = std::chrono::steady_clock::now() + kBootReportReadWait;
  const size_t decodeBytes = bootReportDecodeMemory(body.size());
  std::shared_ptr<core::MemoryHolder> decodeBound = reportDecodeMemory_->holder();
  core::MemoryDraw boundMemory = core::MemoryDraw::takeBy(*decodeBound, decodeBytes, until);
  if (!boundMemory) {
    r.TurnBodyAway(core::Error(json::ErrMemoryBusy));
    logBodyMemory(r, fmt::format("refused the decode of a boot report of {} bytes: boot-report decodes hold their "
                                 "bound ({} of {} bytes)",
                                 body.size(), reportDecodeMemory_->used(), reportDecodeMemory_->limit()));
    return core::Fail(core::Error(json::ErrMemoryBusy));
  }
  std::shared_ptr<core::MemoryHolder> decodeHolder = bodyMemoryFor(r, false, decodeBytes);
  core::MemoryDraw decodeMemory = core::MemoryDraw::takeBy(*decodeHolder, decodeBytes, until);
  if (!decodeMemory) return core::Fail(core::Error(json::ErrMemoryBusy));
  // The slot and the record's memory are held until the record is stored or
  // refused: at most kBootReportReads records are in memory at once.
  if (!activity_->bootReportReads.try_acquire_until(until)) {
    w.Header().Set("Retry-After", "5");
    return core::Fail(httpError(503, "too many boot reports are arriving at once; try again shortly"));
  }
  bool slotHeld = true;
  auto releaseSlot = [&] {
    if (std::exchange(slotHeld, false)) activity_->bootReportReads.release();
  };
  core::ScopeGuard slot(releaseSlot);
  {
    spooledBody::reader in = body.read();
    auto st = json::DecodeInto(in, {.strict = true}, reader.sink());
    if (!st) {
      if (st.error().is(json::ErrTrailingData)) {
        return core::Fail(httpError(400, invalid + "request must contain one JSON document"));
      }
      return core::Fail(httpError(400, invalid + st.error().message()));
    }
  }
  auto saved = [&]() -> core::Result<protocol::BootReport> {
    protocol::BootReport report = reader.take();
    if (reader.exceeded()) {
      // The content checks answer first, as they do for any report.
      TRY(withStatus(400, bootreportstore::validate(report)));
      return core::Fail(httpError(400, bootreportstore::errEncodedTooLarge().message()));
    }
    // The stored report is a record like an event: the body's own claim, about
    // to end, counts as room for it.
    ASSIGN_OR_RETURN(platform::ReserveHold hold,
                     activity_->clientDataRefusals.noted(platform::HoldReserve(
                         cfg_.DataDir, bootreportstore::kMaxEncodedBytes, activity_->clientDataReserve,
                         "the boot report", activity_->reportBodies.recordSpace())));
    auto stored = activity_->bootReports.Save(std::move(report));
    if (!stored) {
      return core::Fail(httpError(stored.error().is(bootreportstore::ErrInvalidBootReport) ? 400 : 500,
                                  stored.error().message(), stored.error()));
    }
    return stored;
  }();
  decodeMemory.release();
  boundMemory.release();
  releaseSlot();
  if (!saved) return core::Fail(saved.error());
  // Every text but the ID comes from the client as it sent it.
  core::log::Printf("boot report {}: session={} arch={} model={} ip={}", saved->ID, core::EscapeForLog(saved->SessionID),
                    core::EscapeForLog(saved->Client.GOARCH), core::Quote(saved->Machine.Model),
                    core::EscapeForLog(saved->Network.UsefulIPv4));
  writeJSON(w, 201, *saved);
  return core::Ok();
}

core::Status Server::handleBootReportList(httpd::ResponseWriter& w, httpd::Request& r) {
  std::optional<int> limit = bootReportLimit(r.Query("limit"));
  if (!limit) return core::Fail(httpError(400, "limit must be between 1 and 500"));
  // Streamed one report at a time: 500 reports may be 500 MiB.
  w.Header().Set("Content-Type", "application/json");
  bufferedBody out(w, kBootReportListPiece);
  out.buffer() += '[';
  bool first = true;
  auto st = activity_->bootReports.ForEach(*limit, [&](protocol::BootReport&& report) {
    if (!first) out.buffer() += ',';
    first = false;
    core::json::Writer jw;
    protocol::ToJSON(jw, report);
    out.buffer() += jw.str();
    out.written();
    return !out.failed();
  });
  if (!st) {
    if (!out.started()) return core::Fail(httpError(500, st.error().message(), st.error()));
    // The array stays open, so the client cannot take the cut list for the whole.
    core::log::Printf("boot report list: reading the reports failed during the reply: {}", st.error());
    return core::Ok();
  }
  out.buffer() += "]\n";
  out.finish();
  if (out.started()) releaseFreedMemory();
  return core::Ok();
}

// --- client logs --------------------------------------------------------------------

core::Status Server::handleClientLog(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string session = sanitizeToken(r.Query("session"));
  if (session.empty()) return core::Fail(httpError(400, "session query parameter is required"));
  const std::string base = clientLogBaseName(sanitizeToken(r.Query("serial")), session);
  auto stored = activity_->clientLogs.save(base, r.Body(), r.ContentLength());
  if (!stored && stored.error().is(platform::ErrVolumeReserve)) {
    return core::Fail(activity_->clientDataRefusals.noted(stored.error()));  // 507
  }
  if (!stored) {
    return core::Fail(
        httpError(stored.error().is(errClientLogBody) ? 400 : 500, stored.error().message(), stored.error()));
  }
  core::log::Printf("client session log {} ({} bytes)", base, *stored);
  w.WriteHeader(204);
  return core::Ok();
}

core::Status Server::handleListClientLogs(httpd::ResponseWriter& w, httpd::Request& r) {
  ASSIGN_OR_RETURN(std::vector<ClientLogInfo> list,
                   withStatus(500, activity_->clientLogs.list(sanitizeToken(r.Query("serial")),
                                                              sanitizeToken(r.Query("session")))));
  list.resize(clientLogLimit(r.Query("limit"), list.size()));
  writeJSON(w, 200, list);
  return core::Ok();
}

core::Status Server::handleGetClientLog(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string name = r.PathValue("name");
  auto log = activity_->clientLogs.open(name);
  if (!log && log.error().is(errNoSuchLog)) return core::Fail(httpError(404, errNoSuchLog.text()));
  if (!log) return core::Fail(httpError(500, log.error().message(), log.error()));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Content-Disposition", "inline; filename=\"" + name + "\"");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("Content-Length", std::to_string(log->size()));
  w.WriteHeader(200);
  httpd::FileRangeReader body(log->fd(), 0, log->size());
  if (auto sent = w.ReadFrom(body); !sent) {
    core::log::Printf("client log {}: the reply broke off: {}", name, sent.error());
  }
  return core::Ok();
}

// --- boot-media status and technician policy ----------------------------------------

core::Status Server::handleMediaStatus(httpd::ResponseWriter& w, httpd::Request&) {
  ASSIGN_OR_RETURN(std::vector<protocol::BootReport> reports,
                   withStatus(500, activity_->bootReports.ListSummaries(kMediaStatusReports)));
  writeJSON(w, 200, mediaStatusFrom(reports, cfg_.Version, core::Time::Now()));
  return core::Ok();
}

core::Status Server::handleTechPolicy(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.Method() == "POST") {
    const std::string bad = "body must be a technician policy";
    auto body = json::DecodeObject(r.Body(), {.maxBytes = kTechPolicyBodyLimit, .memory = bodyMemoryFor(r)});
    if (!body) return core::Fail(badBody(body.error(), bad));
    auto policy = protocol::TechPolicyFromJSON(*body);
    if (!policy) return core::Fail(httpError(400, bad));
    TRY(withStatus(500, updateConfig(cfg_.DataDir, [&](persistedConfig& c) {
                     c.disallow_saved_tech_codes = !policy->SaveCodeOnMedia;
                   })));
  }
  writeJSON(w, 200, protocol::TechPolicy{.SaveCodeOnMedia = !loadConfig(cfg_.DataDir).disallow_saved_tech_codes});
  return core::Ok();
}

}  // namespace corvane::server
