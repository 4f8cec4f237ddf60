// Routes of image servicing: an uploaded ZIP of update packages, a run with pool
// packages and apps to remove, the retained versions and the rollback, and the scan
// and removal of provisioned apps.
#include <mutex>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/server/activity/activity.h"
#include "internal/server/library/current_store.h"
#include "internal/server/library/space.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/text_bounds.h"
#include "internal/server/servicing/apps.h"
#include "internal/server/servicing/job.h"
#include "internal/server/servicing/workdir.h"
#include "internal/server/updates/pool.h"

namespace corvane::server {

namespace {

namespace bj = boost::json;
using core::Fail;

// Sent both when the body does not parse and when a field has the wrong type or both lists come
// out empty, so the caller gets one text for every shape error of the run request.
constexpr std::string_view kServiceRunBad =
    R"(body must be JSON: {"packages": [...], "remove_apps": [...]} with at least one of them)";
// Shared by a body that does not parse and a version that is absent, not an integer, or not above
// zero.
constexpr std::string_view kRollbackBad = R"(body must be JSON: {"version": N})";
// One package of an upload is at most what one pool download may be.
constexpr int64_t kUploadEntryLimit = int64_t{8} << 30;

// `what` names the work for a cancelled job ("servicing cancelled - ...").
core::Status failedWith(const ServiceJobResult& r, std::string_view what, std::string_view prefix) {
  // Call it only with a failed result: it reads r.err.error() without checking. The job's own
  // status becomes the HTTP status, the readable text goes to the client, and the original error
  // travels along as the cause.
  return Fail(httpError(r.status, serviceJobFailureText(r, what, prefix), r.err.error()));
}

// A list of texts, or nothing when absent; another type fails.
core::Result<std::vector<std::string>> textList(const bj::object& o, std::string_view key) {
  // Absent and null both give an empty list, so callers that need at least one entry must test for
  // that themselves. One element of another type fails the whole list: ["a", 1] yields an error,
  // not just "a".
  std::vector<std::string> out;
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(core::Error("not a list"));
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return Fail(core::Error("not a text"));
    out.emplace_back(e.as_string());
  }
  return out;
}

// Holds references into the job's result, so it has to be written out while that result is still
// alive. The handler builds it as a temporary inside the writeJSON call.
struct ServiceRunResult {
  const protocol::ImageInfo& image;
  const serviceOutcome& o;
};
void ToJSON(core::json::Writer& w, const ServiceRunResult& r) {
  w.beginObject().key("image");
  protocol::ToJSON(w, r.image);
  w.field("changed", r.o.Changed).fieldOmit("applied", r.o.Applied);
  // The two maps are left out entirely when empty, so a client must read a missing "skipped" or
  // "app_failed" as none rather than expect an empty object.
  if (!r.o.Skipped.empty()) {
    w.key("skipped").beginObject();
    for (const auto& [k, v] : r.o.Skipped) w.field(k, v);
    w.endObject();
  }
  w.fieldOmit("removed", r.o.Removed);
  if (!r.o.AppFailed.empty()) {
    w.key("app_failed").beginObject();
    for (const auto& [k, v] : r.o.AppFailed) w.field(k, v);
    w.endObject();
  }
  w.fieldOmit("notes", r.o.Notes).endObject();
}

// Writes the image itself as the top-level object, where ServiceRunResult and
// RemoveBloatwareResult nest it under "image". It too only borrows the image.
struct ImageRecord {
  const protocol::ImageInfo& image;
};
void ToJSON(core::json::Writer& w, const ImageRecord& r) { protocol::ToJSON(w, r.image); }

struct ImageLineage {
  std::vector<int64_t> versions;
};
// The key is present in both cases: versions 3 and 4 give [3,4], and an image with nothing
// retained gives null, not an empty array.
void ToJSON(core::json::Writer& w, const ImageLineage& l) {
  w.beginObject().key("retained_versions");
  if (l.versions.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (int64_t v : l.versions) w.int64(v);
    w.endArray();
  }
  w.endObject();
}

constexpr std::string_view kRemoveBloatwareBad =
    R"(body must be JSON: {"package_names": ["Microsoft.BingWeather_..."], "description": "..."})";

// Unlike the other result types this one owns its data, so the handler can move the scanned list
// into it.
struct BloatwareScanResult {
  std::string imageID, imageName;
  std::vector<ProvisionedAppxPackage> packages;
};
void ToJSON(core::json::Writer& w, const BloatwareScanResult& r) {
  w.beginObject().field("image_id", r.imageID).field("image_name", r.imageName);
  // An image without provisioned apps gives an answer with no "packages" key, which differs from
  // the null that the lineage reply uses for an empty list.
  if (!r.packages.empty()) {
    w.key("packages").beginArray();
    for (const auto& p : r.packages) ToJSON(w, p);
    w.endArray();
  }
  w.endObject();
}

// The failed map is the job outcome's AppFailed, borrowed. Apps that could not be removed are
// reported in it beside a 200, so a successful status alone does not mean that every requested app
// is gone.
struct RemoveBloatwareResult {
  const protocol::ImageInfo& image;
  const std::map<std::string, std::string>& failed;
};
void ToJSON(core::json::Writer& w, const RemoveBloatwareResult& r) {
  w.beginObject().key("image");
  protocol::ToJSON(w, r.image);
  if (!r.failed.empty()) {
    w.key("failed").beginObject();
    for (const auto& [k, v] : r.failed) w.field(k, v);
    w.endObject();
  }
  w.endObject();
}

}  // namespace

// The name recorded as the one who did the work. A request whose context carries no name, or an
// empty one, is put down to the web console, so the result is never empty.
std::string requestTech(const httpd::Request& r) {
  const auto* name = r.Context().value<std::string>(ctxTechName);
  return name && !name->empty() ? *name : "web console";
}

// Lends a job the server's shared state: the pointers and the getStore callback refer to this
// Server and must not outlive it. servicingMu is the same mutex that rollback and the app scan
// lock in this file. The owner text is built by workOwner, as for the folders made here, because
// the sweep compares that text exactly. imageVersion answers an empty string when the image cannot
// be read.
ServiceJobEnv Server::serviceJobEnv() {
  ServiceJobEnv env;
  env.getStore = [this] { return getStore(); };
  env.imageOps = &activity_->imageOps;
  env.liveOps = &activity_->liveOps;
  env.servicingMu = &servicing_->mu;
  env.poolDir = updatePoolDir(cfg_.DataDir);
  env.owner = workOwner(cfg_.DataDir);
  env.imageVersion = [](const std::string& path) {
    auto t = readImageTarget(path, true);
    return t ? t->Info.Version : std::string();
  };
  return env;
}

// Streams the body to a ZIP in a work folder, unpacks the packages beside it and runs the job on
// them before replying. The folder belongs to a local object, so each return after its creation,
// failed or not, also removes the upload.
core::Status Server::handleServiceImage(httpd::ResponseWriter& w, httpd::Request& r) {
  // Before a byte of the upload is read.
  TRY(checkTextBound("description", core::TrimSpace(r.Query("description")), kDescriptionMaxChars, textKind::freeText));
  std::string id = r.PathValue("id");
  auto st = getStore();
  // Looked up before the body is read, so a wrong id does not cost a whole upload. Only "not
  // found" ends the request here; another lookup error is left for the job to meet.
  if (auto p = st->ImageFilePath(id); !p && p.error().is(store::ErrImageNotFound)) {
    return Fail(httpError(404, "no such image"));
  }
  // The body, and then its packages, keep the volume's reserve: a declared length
  // that cannot fit is refused before a byte is read, and a body (or, below, a zip
  // bomb) that reaches the reserve is stopped and removed.
  const std::string root = systemTempDir();
  auto guard = platform::GuardFile(root, r.ContentLength(), platform::kBulkReserveBytes, "the upload");
  if (!guard) {
    core::log::Printf("servicing upload refused: {}", guard.error().message());
    return Fail(guard.error());
  }
  auto made = workDir::make(root, kUploadWorkPrefix, workOwner(cfg_.DataDir));
  if (!made) return Fail(httpError(500, made.error().message(), made.error()));
  // The move leaves made with an empty path, so its destructor removes nothing and upload alone
  // owns the folder. dir points into upload, which therefore must stay in place until the function
  // ends.
  workDir upload = std::move(*made);
  const std::string* dir = &upload.path();

  std::string zip = core::JoinPath(*dir, "packages.zip");
  {
    // The inner block ends the life of the output file and its 1 MiB buffer before the ZIP is
    // opened again for extraction.
    auto out = platform::OutputFile::Create(zip, 0666, platform::OutputFile::Open::kTruncate);
    if (!out) return Fail(httpError(500, out.error().message(), out.error()));
    std::unique_ptr<char[]> buf(new char[1 << 20]);
    for (;;) {
      auto n = r.Body().Read(std::span<char>(buf.get(), 1 << 20));
      if (!n) return Fail(httpError(500, n.error().message(), n.error()));
      if (*n == 0) break;
      // Asked before the write, so the chunk that would cut into the reserve does not reach the
      // disk. Returning then drops the work folder with the part already written.
      if (auto room = guard->admit(*n); !room) {
        core::log::Printf("servicing upload stopped: {}", room.error().message());
        return room;
      }
      if (auto wr = out->write(std::string_view(buf.get(), *n)); !wr) {
        return Fail(httpError(500, wr.error().message(), wr.error()));
      }
    }
  }
  // Measured after the upload, so the ZIP's own size is already off the free space. With 5 GiB
  // free above the reserve, room is 5 GiB. At or below the reserve it is 1 byte rather than 0,
  // because 0 is the value passed as maxTotal when the volume's size is unknown.
  diskSpace left = diskFree(*dir);
  const uint64_t kept = platform::kBulkReserveBytes;
  int64_t room = left.free > kept ? static_cast<int64_t>(left.free - kept) : 1;
  // A fresh guard for the extraction, as the first one was set up for the declared length of the
  // body. It is captured by reference in beforeWrite and so has to outlive the extractPackages
  // call.
  platform::ReserveGuard extracting(*dir, kept, "the upload's packages");
  ExtractLimits limits{.maxEntry = kUploadEntryLimit,
                       .maxTotal = left.total == 0 ? 0 : room,
                       .keptFree = kept,
                       .maxPackages = kMaxPackagesPerRun,
                       .beforeWrite = [&](size_t n) { return extracting.admit(n); }};
  auto names = extractPackages(zip, core::JoinPath(*dir, "packages"), limits);
  if (!names) {
    // No room for the packages is 507, by the error's own row.
    return Fail(httpError(400, "reading package zip: " + names.error().message(), names.error()));
  }
  if (names->empty()) return Fail(httpError(400, "no .msu/.cab packages found in the upload"));

  serviceJob job;
  job.kind = "update-apply";
  job.opName = "servicing run";
  job.Packages = *names;
  job.PackagesDir = core::JoinPath(*dir, "packages");
  // Cleanup is on unless switched off: "0", "false" and "FALSE" turn it off, while an absent
  // parameter or a word such as "no" leaves it on.
  std::string cleanup = r.Query("cleanup");
  job.Cleanup = !(cleanup == "0" || core::AsciiEqualFold(cleanup, "false"));
  job.Compact = true;
  job.Description = std::string(core::TrimSpace(r.Query("description")));
  job.By = requestTech(r);
  // The job reads its packages from PackagesDir inside the upload folder, so upload must stay
  // alive until this call returns.
  auto res = runServiceJob(serviceJobEnv(), id, job);
  if (!res.err) return failedWith(res, "servicing", "servicing failed: ");
  writeJSON(w, 200, ImageRecord{res.image});
  return core::Ok();
}

// Runs pool packages, app removals or both in one job. The checks go from cheap to costly: the
// body's shape, app names, package count, then the pool. Nothing is started until they have
// passed.
core::Status Server::handleServiceRun(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  auto o = core::json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  if (!o) return Fail(bodyError(o.error(), std::string(kServiceRunBad)));
  auto packages = textList(*o, "packages");
  auto apps = textList(*o, "remove_apps");
  auto cleanup = core::json::RequireBool(*o, "cleanup");
  auto compact = core::json::RequireBool(*o, "compact");
  auto description = core::json::RequireString(*o, "description");
  // The results are dereferenced only after their own checks, so the two empty() tests must stay
  // last. One empty list is fine, as a run may consist of packages or app removals alone.
  if (!packages || !apps || !cleanup || !compact || !description || (packages->empty() && apps->empty())) {
    return Fail(httpError(400, std::string(kServiceRunBad)));
  }
  if (auto refusal = protectedAppRequest(*apps); !refusal.empty()) return Fail(httpError(400, refusal));
  // App names become one DISM argument each: nothing but a package name may pass.
  if (auto refusal = invalidAppNameRequest(*apps); !refusal.empty()) return Fail(httpError(400, refusal));
  // The same pool path twice is one package.
  std::vector<std::string> unique;
  // Keeps the first occurrence and the request's order: a, b, a becomes a, b. It comes before the
  // limit check, so repeats do not count towards kMaxPackagesPerRun. Paths are compared as exact
  // text.
  for (const auto& p : *packages) {
    if (std::find(unique.begin(), unique.end(), p) == unique.end()) unique.push_back(p);
  }
  if (unique.size() > kMaxPackagesPerRun) {
    return Fail(httpError(400, fmt::format("a servicing run takes at most {} packages; {} were asked for",
                                           kMaxPackagesPerRun, unique.size())));
  }
  // A run that only removes apps skips the pool check. For the rest, validatePoolRequest picks the
  // HTTP status itself.
  if (!unique.empty()) {
    auto [status, err] = validatePoolRequest(*getStore(), updatePoolDir(cfg_.DataDir), id, unique);
    if (!err) return Fail(httpError(status, err.error().message(), err.error()));
  }
  serviceJob job;
  job.kind = "image-service";
  job.opName = "servicing run";
  job.Packages = unique;
  job.RemoveApps = *apps;
  // Both switches default to true when the body leaves them out; a value that is not a boolean was
  // already refused above.
  job.Cleanup = cleanup->value_or(true);
  job.Compact = compact->value_or(true);
  job.Description = std::string(core::TrimSpace(description->value_or("")));
  TRY(checkTextBound("description", job.Description, kDescriptionMaxChars, textKind::freeText));
  job.By = requestTech(r);
  auto res = runServiceJob(serviceJobEnv(), id, job);
  if (!res.err) return failedWith(res, "servicing", "servicing failed: ");
  writeJSON(w, 200, ServiceRunResult{res.image, res.outcome});
  return core::Ok();
}

// Tells an unknown image (404) from a known one with nothing retained (200 with null), which the
// version list alone could not show.
core::Status Server::handleImageLineage(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  auto st = getStore();
  if (auto p = st->ImageFilePath(id); !p && p.error().is(store::ErrImageNotFound)) {
    return Fail(httpError(404, "no such image"));
  }
  writeJSON(w, 200, ImageLineage{st->RetainedVersions(id)});
  return core::Ok();
}

core::Status Server::handleRollbackImage(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  auto o = core::json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  if (!o) return Fail(bodyError(o.error(), std::string(kRollbackBad)));
  auto version = core::json::RequireInt64(*o, "version");
  // Three cases in order: wrong type, absent, and zero or negative. The order matters, since the
  // value may be read only once it is known to be there.
  if (!version || !version->has_value() || **version <= 0) return Fail(httpError(400, std::string(kRollbackBad)));
  std::string tech = requestTech(r);
  // A placeholder so that the result can be declared outside the lock's block; the call below
  // overwrites it before it is read.
  core::Result<protocol::ImageInfo> img = core::Fail(core::Error("not run"));
  {
    // The mutex that jobs receive as servicingMu, so a rollback waits while a holder such as the
    // app scan is at work. It is let go before the log line and the reply.
    std::lock_guard lk(servicing_->mu);
    img = getStore()->Rollback(id, **version, tech);
  }
  if (!img) {
    // An unknown image is 404. Other refusals from the store, such as a version it cannot go back
    // to, are 422 with the store's own text.
    if (img.error().is(store::ErrImageNotFound)) return Fail(httpError(404, "no such image"));
    return Fail(httpError(422, img.error().message()));
  }
  core::log::Printf("image {} rolled back to v{} by {}", core::Quote(img->Name), **version, tech);
  writeJSON(w, 200, ImageRecord{*img});
  return core::Ok();
}

// Mounts the stored image read-only in a work folder, lists its apps and then rates them. The
// order is the DISM check, the per-image hold, the folder and last the servicing mutex, so a
// missing tool or a busy image is answered before anything is created on disk.
core::Status Server::handleScanBloatware(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  ASSIGN_OR_RETURN(storedImage stored, storedImageFor(id));
  const std::string* path = &stored.path;
  const protocol::ImageInfo* image = &stored.info;
  std::string tech = requestTech(r);
  if (std::string missing = dismTool().missingText(); !missing.empty()) {
    return Fail(httpError(501, "scanning provisioned apps: " + missing));
  }
  // Filled in by begin when it refuses, with the name of the operation that has the image, which
  // the 409 text then repeats.
  std::string holder;
  auto held = heldImageOp::begin(activity_->imageOps, activity_->liveOps, id, "bloatware scan", "bloatware-scan",
                                 image->Name, tech, holder);
  if (!held) {
    return Fail(httpError(409, "a " + holder + " is already running for this image - wait for it or cancel it"));
  }
  const auto& op = held->op();
  const core::Context& ctx = held->ctx();
  auto made = workDir::make(systemTempDir(), kAppScanWorkPrefix, workOwner(cfg_.DataDir));
  if (!made) return Fail(httpError(500, made.error().message(), made.error()));
  workDir scan = std::move(*made);
  const std::string* dir = &scan.path();

  // Maps the stages onto one bar: mounting fills 0 to 70, listing stands at 72, and any other
  // stage runs from 75 to 100. Mounting at 50 shows 35, a later stage at 50 shows 87.5. The stage
  // names are compared as exact text, so a renamed one would fall into the last range.
  auto progress = [op](std::string_view stage, double p) {
    op->setDetail(std::string(stage));
    double percent = stage == "mounting image (read-only)" ? 0.7 * p
                     : stage == "listing provisioned apps" ? 72
                                                            : 75 + 0.25 * p;
    op->setPercent(std::min(100.0, percent));
  };
  core::Result<std::vector<ProvisionedAppxPackage>> pkgs = core::Fail(core::Error("not run"));
  {
    // The mount folder must keep the name "mount" directly under the work folder: sweepWorkDirs
    // looks for exactly that to unmount what a crash left behind. The mutex is held for the whole
    // mount and listing, and released before the apps are rated.
    std::lock_guard lk(servicing_->mu);
    pkgs = wimProvisionedAppxPackages(ctx, *path, core::JoinPath(*dir, "mount"), progress);
  }
  if (!pkgs) {
    // The context tells a cancel from a real failure, as both arrive as a failed pkgs. A cancel is
    // 409 with a fixed text, a failure 500 with the cause.
    if (!ctx.err()) {
      core::log::Printf("bloatware scan cancelled: image {} ({}) by {}", core::Quote(image->Name), id, tech);
      op->fail("cancelled \u2014 nothing was changed", false);
      return Fail(httpError(409, "scan cancelled - the read-only mount was cleaned up, nothing was changed"));
    }
    core::log::Printf("bloatware scan failed: image {} ({}) by {}: {}", core::Quote(image->Name), id, tech,
                      pkgs.error().message());
    op->fail("failed: " + pkgs.error().message(), false);
    return Fail(httpError(500, "scanning provisioned apps: " + pkgs.error().message(), pkgs.error()));
  }
  // Protected wins over the rest: such an app gets neither a caution nor a recommendation. For the
  // others a caution rules out the recommendation, so a known bloat family with a caution reason
  // is listed with that reason and Recommended stays false.
  for (auto& p : *pkgs) {
    p.Protected = isProtectedFamily(p.FamilyName);
    if (p.Protected) continue;
    p.Caution = std::string(cautionReason(p.FamilyName));
    p.Recommended = p.Caution.empty() && isKnownBloat(p.FamilyName);
  }
  op->setPercent(100);
  held->succeeded();
  writeJSON(w, 200, BloatwareScanResult{id, image->Name, std::move(*pkgs)});
  return core::Ok();
}

// Removes apps through the same job runner as servicing, with no packages in the job. Names are
// checked against the protected list and for their form before the job is built.
core::Status Server::handleRemoveBloatware(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string id = r.PathValue("id");
  auto o = core::json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  if (!o) return Fail(bodyError(o.error(), std::string(kRemoveBloatwareBad)));
  auto names = textList(*o, "package_names");
  auto description = core::json::RequireString(*o, "description");
  // Here an absent, null or empty list is an error, since there would be nothing to do. The
  // description may be missing and then becomes an empty text.
  if (!names || names->empty() || !description) return Fail(httpError(400, std::string(kRemoveBloatwareBad)));
  if (auto refusal = protectedAppRequest(*names); !refusal.empty()) return Fail(httpError(400, refusal));
  // Each name becomes one DISM argument: nothing but a package name may pass.
  if (auto refusal = invalidAppNameRequest(*names); !refusal.empty()) return Fail(httpError(400, refusal));
  serviceJob job;
  job.kind = "bloatware-remove";
  job.opName = "bloatware removal";
  job.RemoveApps = *names;
  // Cleanup and compact are fixed for this route and cannot be set in the body, unlike in
  // handleServiceRun, where both default to true.
  job.Cleanup = false;
  job.Compact = true;
  job.Description = std::string(core::TrimSpace(description->value_or("")));
  TRY(checkTextBound("description", job.Description, kDescriptionMaxChars, textKind::freeText));
  job.By = requestTech(r);
  auto res = runServiceJob(serviceJobEnv(), id, job);
  if (!res.err) return failedWith(res, "app removal", "removing packages failed: ");
  writeJSON(w, 200, RemoveBloatwareResult{res.image, res.outcome.AppFailed});
  return core::Ok();
}

}  // namespace corvane::server
