// Routes of one image's Windows updates: how the update pool stands for it, applying
// pool updates (a servicing run), and checking the configured update source for new
// packages.
#include <algorithm>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/server/activity/activity.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/servicing/dism.h"
#include "internal/server/servicing/job.h"
#include "internal/server/settings/config.h"
#include "internal/server/updates/catalog.h"
#include "internal/server/updates/image_check.h"
#include "internal/server/updates/pool.h"
#include "internal/server/updates/updatesets.h"

namespace corvane::server {

namespace {

namespace bj = boost::json;
using core::Fail;

// Three handlers list, fill and apply the update pool for one stored image. The check claims the
// image, reads its Windows version, asks one configured source for packages and then classifies
// the pool; the listing does only that last step, and applying hands chosen pool paths to a
// servicing job. A check that could not fetch still answers 200 and tells the outcome in the reply
// and in its live operation.
constexpr std::string_view kApplyBad =
    R"(body must be JSON: {"packages": ["a.msu", ...], "description": "..."})";
constexpr std::string_view kCheckCancelled = "cancelled - partial downloads were discarded";

// Why the server's DISM cannot service an image of this target, or empty.
std::string servicingBlocked(const imageTarget& t) {
  // Success turns into an empty string, which fieldOmit leaves out, so servicing_blocked appears
  // in a reply only when there is a reason.
  auto st = dismCanServiceImage(t.Info.Version);
  return st ? std::string() : st.error().message();
}

void pendingFields(core::json::Writer& w, const std::vector<std::string>& pending,
                   const std::vector<PendingUpdate>& updates) {
  w.fieldOmit("pending", pending);
  if (!updates.empty()) {
    w.key("updates").beginArray();
    for (const auto& u : updates) ToJSON(w, u);
    w.endArray();
  }
}

struct PendingUpdates {
  std::string imageID, imageName, imageBuild;
  std::vector<std::string> pending;
  std::vector<PendingUpdate> updates;
  std::string servicingBlocked;
};
void ToJSON(core::json::Writer& w, const PendingUpdates& r) {
  w.beginObject().field("image_id", r.imageID).field("image_name", r.imageName).fieldOmit("image_build", r.imageBuild);
  pendingFields(w, r.pending, r.updates);
  w.fieldOmit("servicing_blocked", r.servicingBlocked).endObject();
}

struct ImageUpdateCheckResult {
  std::string imageID, imageName, detectedOS, imageBuild, updateSet;
  bool fetched = false;
  bool fetchFailed = false;  // the source, or a step of it, failed: the message says which and why
  std::string fetchMessage;
  std::vector<std::string> alreadyInstalled;
  std::vector<std::string> pending;
  std::vector<PendingUpdate> updates;
  std::string servicingBlocked;
};
void ToJSON(core::json::Writer& w, const ImageUpdateCheckResult& r) {
  w.beginObject()
      .field("image_id", r.imageID)
      .field("image_name", r.imageName)
      .fieldOmit("detected_os", r.detectedOS)
      .fieldOmit("image_build", r.imageBuild)
      .fieldOmit("update_set", r.updateSet)
      .field("fetched", r.fetched)
      .fieldOmit("fetch_failed", r.fetchFailed)
      .fieldOmit("fetch_message", r.fetchMessage)
      .fieldOmit("already_installed", r.alreadyInstalled);
  pendingFields(w, r.pending, r.updates);
  w.fieldOmit("servicing_blocked", r.servicingBlocked).endObject();
}

// Holds a reference, so it must not outlive the image it wraps; handleApplyUpdates uses it as a
// temporary within one call.
struct ImageRecord {
  const protocol::ImageInfo& image;
};
void ToJSON(core::json::Writer& w, const ImageRecord& r) { protocol::ToJSON(w, r.image); }

}  // namespace

// A stored file whose version cannot be read still gets 200, only without image_build.
core::Status Server::handleImagePendingUpdates(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  ASSIGN_OR_RETURN(storedImage stored, storedImageFor(id));
  const auto* image = &stored.info;
  poolClassification c = classifyImagePool(stored.path, updatePoolDir(cfg_.DataDir), *image);
  writeJSON(w, 200,
            PendingUpdates{id, image->Name, c.target.buildString(), std::move(c.pending), std::move(c.updates),
                           servicingBlocked(c.target)});
  return core::Ok();
}

// The body is judged before the image is looked up, so a malformed body is a 400 even when the id
// names no image. The job starts only with packages that validatePoolRequest accepted.
core::Status Server::handleApplyUpdates(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  auto o = core::json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  if (!o) return Fail(bodyError(o.error(), std::string(kApplyBad)));
  // A key of the wrong type is a body that does not decode.
  std::vector<std::string> packages;
  // Missing and null both leave the list empty, and the emptiness test further down gives them the
  // same 400 as a wrong type.
  if (const bj::value* v = o->if_contains("packages"); v != nullptr && !v->is_null()) {
    if (!v->is_array()) return Fail(httpError(400, std::string(kApplyBad)));
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) return Fail(httpError(400, std::string(kApplyBad)));
      packages.emplace_back(e.as_string());
    }
  }
  auto description = core::json::RequireString(*o, "description");
  // description is optional: a wrong type fails here, while absence becomes an empty string when
  // the job is filled in.
  if (!description || packages.empty()) return Fail(httpError(400, std::string(kApplyBad)));
  if (packages.size() > kMaxPackagesPerRun) {
    return Fail(httpError(400, fmt::format("a servicing run takes at most {} packages; {} were asked for",
                                           kMaxPackagesPerRun, packages.size())));
  }
  auto [status, err] = validatePoolRequest(*getStore(), updatePoolDir(cfg_.DataDir), id, packages);
  if (!err) return Fail(httpError(status, err.error().message(), err.error()));

  serviceJob job;
  job.kind = "update-apply";
  job.opName = "servicing run";
  job.Packages = packages;
  job.Cleanup = true;
  job.Compact = true;
  job.Description = std::string(core::TrimSpace(description->value_or("")));
  job.By = requestTech(r);
  auto res = runServiceJob(serviceJobEnv(), id, job);
  if (!res.err) {
    return Fail(httpError(res.status, serviceJobFailureText(res, "applying updates", "applying updates failed: "),
                          res.err.error()));
  }
  writeJSON(w, 200, ImageRecord{res.image});
  return core::Ok();
}

// Holds the image until the handler returns, so another check of it is refused with 409 meanwhile.
// A failure of the source goes into a 200 reply, while a busy image or an unreadable version is an
// HTTP error.
core::Status Server::handleCheckImageUpdates(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  ASSIGN_OR_RETURN(storedImage stored, storedImageFor(id));
  const std::string* path = &stored.path;
  const protocol::ImageInfo* image = &stored.info;
  std::string tech = requestTech(r);

  // When begin refuses, it leaves here the name of what has the image, giving for instance "a
  // servicing run is already running for this image".
  std::string holder;
  auto held =
      heldImageOp::begin(activity_->imageOps, activity_->liveOps, id, "check", "update-check", image->Name, tech, holder);
  if (!held) {
    return Fail(httpError(409, "a " + holder + " is already running for this image - wait for it or cancel it"));
  }
  const auto& op = held->op();
  // Cancelling the live operation ends this context; the fetch calls take it, and it is looked at
  // again after the source has answered.
  const core::Context& ctx = held->ctx();

  op->setDetail("reading the image's Windows version");
  auto target = readImageTarget(*path, true);
  if (!target) {
    op->fail("failed: reading the image's Windows version: " + target.error().message());
    return Fail(httpError(500, "reading the image's Windows version: " + target.error().message(), target.error()));
  }

  const std::string root = ensurePoolDir(cfg_.DataDir);
  std::vector<std::string> listing = listPackages(root).value_or(std::vector<std::string>{});
  historyState hist = settledState(image->ServiceHistory);
  std::vector<poolGroup> groups = indexPool(root, listing, hist.settled);
  // The revision read from the file is replaced by one that also takes the service history and the
  // pool into account. This has to come before buildString and the catalog fetch, which work from
  // it.
  target->UBR = effectiveUBR(image->ServiceHistory, groups, *target);

  ImageUpdateCheckResult out;
  out.imageID = id;
  out.imageName = image->Name;
  out.detectedOS = target->Info.String();
  out.imageBuild = target->buildString();
  out.servicingBlocked = servicingBlocked(*target);
  op->setPercent(5);

  // Loaded anew for each check, so a changed update source applies from the next one without a
  // restart.
  persistedConfig cfg = loadConfig(cfg_.DataDir);
  DownloadTracker tracker = activity_->liveOps.downloadOpTracker(image->Name, tech);
  checkProgress progress = [op](const std::string& detail, double percent) {
    op->setDetail(detail);
    op->setPercent(percent);
  };
  const imageTarget& t = *target;
  // Besides returning the filter it fills in the reply: the update set on success, the reason on
  // refusal. A refusal, as for a Windows Server image, does not set fetchFailed, so the operation
  // still ends as done.
  auto words = [&]() -> std::optional<productFilter> {
    auto f = wsusProductFilter(t.Info.Architecture, t.Info.Version, t.Info.Edition, t.Info.ServicePackBuild);
    if (!f) {
      out.fetchMessage = "not fetching: " + f.error().message();
      return std::nullopt;
    }
    out.updateSet = updateSetLabel(f->product, f->release, f->marker);
    return *f;
  };
  // One source per check, in fixed order: WSUS server, offline folder, catalog. The settings alone
  // decide, so a refused filter under a WSUS server does not fall through to another source.
  if (!cfg.wsus_server_url.empty()) {
    if (auto f = words()) {
      WSUSOptions wopts;
      wopts.client.caFile = opts_.wsusCAFile;
      wsusCheckOutcome o =
          checkWSUSServer(ctx, cfg.wsus_server_url, root, *f, out.updateSet, tracker, progress, wopts);
      out.fetched = o.fetched;
      out.fetchFailed = o.failed;
      out.fetchMessage = o.message;
    }
  } else if (!cfg.wsus_offline_path.empty()) {
    wsusCheckOutcome o = checkWSUSOffline(ctx, cfg.wsus_offline_path, t, progress);
    out.updateSet = o.updateSet;
    out.fetched = o.fetched;
    out.fetchFailed = o.failed;
    out.fetchMessage = o.message;
  } else if (auto f = words()) {
    CatalogOptions copts;
    if (!opts_.updateCatalogURL.empty()) copts.baseURL = opts_.updateCatalogURL;
    copts.client.caFile = opts_.updateCatalogCAFile;
    if (catalogAddressSetUp(copts.baseURL)) progress("checking the Microsoft Update Catalog", 10);
    catalogFetchResult res = fetchCatalogUpdates(ctx, root, *f, t.Build, t.UBR, tracker, copts);
    out.alreadyInstalled = res.alreadyInstalled;
    if (!res.err) {
      const core::Error& e = res.err.error();
      // Whole sentences of their own; any other error is the catalog's step that failed.
      const bool plain = e.is(ErrCatalogNotSetUp) || e.is(ErrCatalogUnreachable);
      out.fetchMessage = plain ? e.message() : "Microsoft Update Catalog: " + e.message();
      // A catalog that is not set up is a state of the build, not a failure: the message is shown,
      // but the operation does not end as failed.
      out.fetchFailed = !e.is(ErrCatalogNotSetUp);
    } else {
      // Files already present do not count: with 0 downloaded, 0 reused and 1 present, fetched is
      // false.
      out.fetched = res.downloaded + res.reused > 0;
      out.fetchMessage = catalogFetchMessage(res.fetched, res.alreadyInstalled, res.downloaded, res.reused, res.present);
      // Part of the fetch can fail while the rest succeeds, so fetched and fetchFailed may both be
      // true. Two failures a and b append " - not fetched: a; b".
      if (!res.failures.empty()) {
        out.fetchFailed = true;
        out.fetchMessage += " - not fetched:";
        for (size_t i = 0; i < res.failures.size(); ++i) out.fetchMessage += (i == 0 ? " " : "; ") + res.failures[i];
      }
    }
  }
  // Tested first because a cancel overrides whatever the source reported; a download cut short
  // would otherwise look like a failed fetch.
  if (!ctx.err()) {
    out.fetched = false;
    out.fetchFailed = false;
    out.fetchMessage = std::string(kCheckCancelled);
    op->fail("cancelled \u2014 partial downloads were discarded");
  } else if (out.fetchFailed) {
    op->setPercent(100);
    op->fail(out.fetchMessage);
  } else {
    progress("done", 100);
    held->succeeded();
  }

  // Listed again because the fetch may have added files. This also runs after a failure or a
  // cancel, so the reply still tells what the pool holds for the image.
  listing = listPackages(root).value_or(std::vector<std::string>{});
  poolClassification c = classifyPool(imageUpdateSetDir(t), image->ServiceHistory, root, t, listing);
  out.pending = std::move(c.pending);
  out.updates = std::move(c.updates);
  writeJSON(w, 200, out);
  return core::Ok();
}

}  // namespace corvane::server
