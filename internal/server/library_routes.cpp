// Routes of the image library: storage location and retention, listing, categories,
// upload, download, rename and delete; driver packs and deployment profiles.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <boost/json/object.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/protocol/activity_records.h"
#include "internal/server/activity/activity.h"
#include "internal/server/capture/captures.h"
#include "internal/server/library/current_store.h"
#include "internal/server/library/images.h"
#include "internal/server/library/intake_checks.h"
#include "internal/server/library/space.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/settings/config.h"
#include "internal/server/text_bounds.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {

namespace json = core::json;
namespace bj = boost::json;

namespace {

void writeNames(httpd::ResponseWriter& w, int status, const std::vector<std::string>& names) {
  json::Writer out;
  // The array is opened and closed whatever the list holds, so no names give an empty array.
  out.beginArray();
  for (const auto& n : names) out.string(n);
  out.endArray();
  writeJSONText(w, status, out.take());
}

// The first JSON value of the body as an object (null reads as an empty one);
// whatever follows it is left unread. A failure reads `bad` (400), a value longer
// than the record limit 413.
core::Result<bj::object> decodeFirstObject(httpd::Request& r, std::string_view bad,
                                           std::shared_ptr<core::MemoryHolder> memory) {
  auto o = json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = memory});
  // bodyError gets the decoder's error as well as `bad`, because the status depends on what went
  // wrong.
  if (!o) return core::Fail(bodyError(o.error(), std::string(bad)));
  return o;
}

// A text field of a request record: a value of another type fails with `bad` (400).
core::Result<std::string> textOf(const bj::object& o, std::string_view key, std::string_view bad) {
  // The result holds an optional: a wrong type is an error, and a missing key is no value, which
  // becomes an empty text here. Callers thus cannot tell missing from empty; handleRenameImage
  // needs that difference for the category and calls RequireString itself.
  auto v = json::RequireString(o, key);
  if (!v) return core::Fail(httpError(400, std::string(bad)));
  return v->value_or("");
}

// The most of a profile body that is read.
constexpr size_t kProfileBodyLimit = 1 << 20;

// A profile as the console sends it: keys the record lacks are ignored, a value
// of another type fails.
core::Result<protocol::DeployProfile> profileFromBody(const bj::object& o) {
  // TRY leaves at the first field that fails, so a half-filled profile does not get out. The
  // values are taken as sent; handleSaveProfile checks them and resets HasSecrets.
  protocol::DeployProfile p;
  TRY(json::ReadString(o, "id", p.ID));
  TRY(json::ReadString(o, "name", p.Name));
  TRY(json::ReadString(o, "name_template", p.NameTemplate));
  TRY(json::ReadString(o, "organization", p.Organization));
  TRY(json::ReadString(o, "locale", p.Locale));
  TRY(json::ReadString(o, "time_zone", p.TimeZone));
  TRY(json::ReadString(o, "admin_user", p.AdminUser));
  TRY(json::ReadString(o, "admin_password", p.AdminPassword));
  TRY(json::ReadBool(o, "has_secrets", p.HasSecrets));
  TRY(json::ReadString(o, "domain_join_domain", p.DomainJoinDomain));
  TRY(json::ReadString(o, "domain_join_ou", p.DomainJoinOU));
  TRY(json::ReadString(o, "domain_join_user", p.DomainJoinUser));
  TRY(json::ReadString(o, "domain_join_password", p.DomainJoinPassword));
  TRY(json::ReadString(o, "first_boot_cmd", p.FirstBootCmd));
  TRY(json::ReadString(o, "after_deploy", p.AfterDeploy));
  TRY(json::ReadString(o, "windows_activation", p.WindowsActivation));
  TRY(json::ReadString(o, "windows_product_key", p.WindowsProductKey));
  TRY(json::ReadInt64(o, "next_seq", p.NextSeq, "int"));
  TRY(json::ReadTime(o, "created_at", p.CreatedAt));
  return p;
}

// The free texts of a profile, with their names in the console and their bounds.
struct profileText {
  // The name a refusal uses for the field, passed to checkTextBound.
  std::string_view what;
  // A pointer to member, so that one loop in handleSaveProfile can check fields of any profile.
  std::string protocol::DeployProfile::*field;
  size_t maxChars;
  // Rows that name no kind are held to the rules for names; the passwords and the script ask for
  // free text.
  textKind kind = textKind::name;
};
// A new text field of the profile needs a row here besides its line in profileFromBody, or its
// length goes unchecked. AfterDeploy, WindowsActivation and WindowsProductKey have no row because
// handleSaveProfile holds them to fixed words or a key format.
constexpr profileText kProfileTexts[] = {
    {"profile name", &protocol::DeployProfile::Name, kNameMaxChars},
    {"computer name template", &protocol::DeployProfile::NameTemplate, kNameMaxChars},
    {"organization", &protocol::DeployProfile::Organization, kLongNameMaxChars},
    {"locale", &protocol::DeployProfile::Locale, kNameMaxChars},
    {"time zone", &protocol::DeployProfile::TimeZone, kNameMaxChars},
    {"local admin user", &protocol::DeployProfile::AdminUser, kNameMaxChars},
    {"local admin password", &protocol::DeployProfile::AdminPassword, kSecretMaxChars, textKind::freeText},
    {"join domain", &protocol::DeployProfile::DomainJoinDomain, kLongNameMaxChars},
    {"organizational unit", &protocol::DeployProfile::DomainJoinOU, kSecretMaxChars},
    {"domain join account", &protocol::DeployProfile::DomainJoinUser, kNameMaxChars},
    {"domain join password", &protocol::DeployProfile::DomainJoinPassword, kSecretMaxChars, textKind::freeText},
    {"first-boot script", &protocol::DeployProfile::FirstBootCmd, kScriptMaxChars, textKind::freeText},
};

// A template whose every name is longer than Windows takes would give every PC
// the same cut name.
core::Status checkNameTemplate(std::string_view nameTemplate) {
  // The shortest name the template can give decides: if even that one is over the limit, no PC
  // could get a whole name. A template with some names over the limit still passes.
  const std::string shortest = protocol::ShortestTemplateComputerName(nameTemplate);
  if (shortest.size() <= protocol::kComputerNameMaxChars) return core::Ok();
  return core::Fail(httpError(400, "computer name template gives names of " + std::to_string(shortest.size()) +
                                       " characters or more, such as " + shortest +
                                       "; a Windows computer name takes at most " +
                                       std::to_string(protocol::kComputerNameMaxChars)));
}

std::string techOf(const httpd::Request& r) {
  // The value is a null pointer when the request's context carries no technician, and that reads
  // as an empty name.
  const auto* name = r.Context().value<std::string>(ctxTechName);
  return name ? *name : "";
}

// Combines what the store knows (count and bytes of its images) with what the volume reports. An
// unknown volume shows as 0 free and 0 total bytes.
StorageStatus statusOf(store::Store& st, std::string path, std::string source, std::string fellFrom) {
  StorageStatus out{.Path = std::move(path), .Source = std::move(source), .FellFrom = std::move(fellFrom)};
  store::ImageStats stats = st.Stats();
  out.ImageCount = stats.images;
  out.ImagesBytes = stats.bytes;
  // Reads out.Path, since `path` was moved from above.
  diskSpace space = diskFree(out.Path);
  out.FreeBytes = space.free;
  out.TotalBytes = space.total;
  return out;
}

}  // namespace

// --- storage and retention ---------------------------------------------------------

namespace {

// The folder made as the store would make it, or a refusal that says what is wrong
// with the path and what to do instead of the system call's own words.
core::Status storeFolderUsable(const std::string& target) {
  auto made = core::MkdirAll(target, 0755);
  if (made) return core::Ok();
  const core::Error& e = made.error();
  std::string why;
  // A full disk is asked for first and mapped to ENOSPC, so that the sentence chosen here agrees
  // with the 507 below even if the error number is a different one.
  switch (e.isDiskFull() ? ENOSPC : e.sysErrno()) {
    case ENOENT: why = "a part of it does not exist (a drive, share or folder that is not there)"; break;
    case ENOTDIR:
    case EEXIST: why = "a part of it is a file, not a folder"; break;
    case EACCES:
    case EPERM: why = "the account the server runs as may not create folders there"; break;
    case EROFS: why = "its volume is read-only"; break;
    case ENAMETOOLONG: why = "a name in it, or the whole path, is too long"; break;
    case ENOSPC: why = "the disk is full"; break;
    default: why = e.message(); break;
  }
  // 507 for a full disk, 422 for a path the caller has to change. The original error goes along as
  // the cause.
  return core::Fail(httpError(e.isDiskFull() ? 507 : 422,
                              fmt::format("the image store cannot be at {}: {} - choose a folder on a local disk, or a "
                                          "share, that the server can write to",
                                          target, why),
                              e));
}

}  // namespace

core::Status Server::handleStorageStatus(httpd::ResponseWriter& w, httpd::Request&) {
  store::StorePtr st;
  std::string source, fellFrom;
  {
    // A shared lock around the three reads makes folder, source and fallback belong to the same
    // moment. It ends before the catalog and the disk are asked, so a slow volume does not keep a
    // store change waiting.
    std::shared_lock lk(store_->lock());
    st = store_->getLocked();
    source = store_->sourceLocked();
    fellFrom = store_->fellFromLocked();
  }
  writeJSON(w, 200, statusOf(*st, st->Dir(), std::move(source), std::move(fellFrom)));
  return core::Ok();
}

// Moves or switches the image store in a fixed order: check the request, lock the store, refuse
// while it is in use, make the folder, save the setting and move or open, then swap. A refusal
// before the save leaves setting and images untouched. The two branches save at different points:
// with migrate the setting is saved before the move and put back if the move fails, without it the
// new store is opened first and the setting saved after.
core::Status Server::handleStorageChange(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"path": "...", "migrate": true|false})";
  ASSIGN_OR_RETURN(bj::object body, decodeFirstObject(r, bad, bodyMemoryFor(r)));
  ASSIGN_OR_RETURN(std::string path, textOf(body, "path", bad));
  auto migrateField = json::RequireBool(body, "migrate");
  // A missing path reads as empty and is refused here, while a missing migrate counts as false
  // further down.
  if (!migrateField || core::TrimSpace(path).empty()) return core::Fail(httpError(400, bad));
  const bool migrate = migrateField->value_or(false);
  // A relative path would name a folder under whatever the working folder happens to be
  // (an empty store, with migrate off). The platform's own rule decides: a drive path or a
  // UNC share on Windows, a path from "/" here.
  const std::string_view trimmed = core::TrimSpace(path);
  if (!std::filesystem::path(std::string(trimmed)).is_absolute()) {
    return core::Fail(httpError(400, "image store path must be an absolute local or UNC path: " +
                                         core::Quote(std::string(trimmed))));
  }
  // The cleaned form is the one compared with the current folder, created, saved in the config and
  // reported.
  const std::string target = core::CleanPath(trimmed);

  // Held to the end: every request that needs the store waits for the move.
  std::unique_lock lk(store_->lock());
  // Both counts are read under the exclusive lock, which is still held when the store is swapped.
  if (capture_->active() > 0) {
    return core::Fail(httpError(409, "cannot move the image store while direct captures are active"));
  }
  // Uploads of images and of driver packs take such a hold for as long as they run.
  if (store_->holdsLocked() > 0) {
    return core::Fail(httpError(409, "cannot move the image store while uploads are running"));
  }
  store::StorePtr old = store_->getLocked();
  if (target == old->Dir()) return core::Fail(httpError(400, "image store is already at " + target));
  // Before the setting is saved, so a folder that cannot be made costs nothing to undo.
  TRY(storeFolderUsable(target));

  store::StorePtr next;
  if (migrate) {
    // The move empties the old root, so the new location is saved first: a failed
    // save leaves everything where it was, and the next start never opens an
    // emptied folder.
    std::string previous;
    if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) {
          // Takes the old value from the config itself and not from old->Dir(), so that a failed
          // move puts back exactly what was saved, even if that was empty.
          previous = c.image_store;
          c.image_store = target;
        });
        !st) {
      return core::Fail(httpError(500, "saving config failed: " + st.error().message(), st.error()));
    }
    auto moved = old->Relocate(target);
    if (!moved) {
      // The images did not move, so the setting must return to the old value too, or the next
      // start would open the new folder.
      if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.image_store = previous; }); !st) {
        core::log::Printf("WARNING: could not restore the image_store setting after a failed move: {}", st.error());
        // The two changes did not both go back: the reply says what the next start will do.
        return core::Fail(httpError(
            500,
            fmt::format("{}; the image store setting could not be put back ({}), so the next start opens {} instead "
                        "of the images, which stay where they were: set the image store again",
                        moved.error().message(), st.error().message(), target),
            st.error()));
      }
      // Reached once the setting is back: server, config and images are as before the request.
      return core::Fail(httpError(422, moved.error().message()));
    }
    // Relocate hands back the store at the new place, which takes the old one's part below.
    next = *moved;
  } else {
    // Nothing is copied on this path. A folder that does not open as a store gives 422 with the
    // setting unchanged, and the old images stay where they are.
    ASSIGN_OR_RETURN(next, withStatus(422, store::Open(target, profileKey_)));
    // Saved before the switch: a failed save leaves the server on the store the
    // next start opens too.
    if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.image_store = target; }); !st) {
      return core::Fail(httpError(500, "saving config failed: " + st.error().message(), st.error()));
    }
  }
  for (const auto& warning : next->ProfileWarnings()) core::log::Printf("WARNING: {}", warning);
  // Swapped only after move or open and save have succeeded. "config" is the source that status
  // requests report from now on, and the reply below says the same.
  store_->swapLocked(next, "config");
  // After the swap and still under the lock, so the capture side hears of the change before
  // another request can reach the new store.
  capture_->storeChangedLocked();
  // The number of versions to keep is set on the store object, so the new object has to be given
  // it from the saved config.
  next->SetLineageKeep(static_cast<int>(loadConfig(cfg_.DataDir).lineage_keep));
  // The path came from the request, so it is escaped before it goes into the log.
  core::log::Printf("image store now at {} (migrate={})", core::EscapeForLog(target), migrate);
  writeJSON(w, 200, statusOf(*next, target, "config", ""));
  return core::Ok();
}

// Reads or changes how many old versions of an image are kept. A change takes two requests: a POST
// with dry_run=1 returns the versions it would delete and changes nothing, and a second POST sends
// that list back as "remove". The second works out the plan afresh and goes ahead only if the list
// still covers it.
core::Status Server::handleLineageConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  // Only a POST saves: a HEAD (or anything else routed here) is a read and must
  // never prune retained versions.
  if (r.Method() != "POST") {
    writeJSON(w, 200, LineageConfig{loadConfig(cfg_.DataDir).lineage_keep});
    return core::Ok();
  }
  const std::string bad = R"(body must be JSON: {"keep": N}  (0 = default 3, -1 = disabled))";
  ASSIGN_OR_RETURN(bj::object body, decodeFirstObject(r, bad, bodyMemoryFor(r)));
  auto keepField = json::RequireInt64(body, "keep");
  if (!keepField) return core::Fail(httpError(400, bad));
  // A missing keep counts as 0, which is the default setting and not "keep none".
  int64_t keep = keepField->value_or(0);
  if (keep < -1) return core::Fail(httpError(400, "keep must be >= -1"));
  // The store takes an int: without this bound 2147483648 would change its value in the casts
  // below.
  if (keep > std::numeric_limits<int>::max()) return core::Fail(httpError(400, bad));
  // A lower keep deletes retained versions at once: the console asks for the list
  // first and shows it before the change.
  const std::string dry = r.Query("dry_run");
  // An unknown value is refused and not read as "no": dry_run=yes would otherwise be taken for the
  // real change.
  if (dry != "" && dry != "0" && dry != "1" && dry != "false" && dry != "true") {
    return core::Fail(httpError(400, "dry_run must be 1 or 0"));
  }
  // Plan, check and deletion all use this one store, even if the server's store is switched in the
  // meantime.
  store::StorePtr st = getStore();
  if (dry == "1" || dry == "true") {
    // The second member marks the reply as a preview; the real change below sends false in its
    // place.
    writeJSON(w, 200, LineageChange{keep, true, st->PlanPruneAllLineage(static_cast<int>(keep))});
    return core::Ok();
  }
  // The save deletes only what the administrator saw listed and agreed to: a
  // servicing run may have retained another version since.
  auto confirmed = confirmedRemovals(body);
  if (!confirmed) return core::Fail(httpError(400, confirmed.error().message()));
  // The plan is made again with the same keep, then compared with the confirmed list, before
  // anything is saved.
  if (auto plan = st->PlanPruneAllLineage(static_cast<int>(keep)); !store::Store::PlanConfirmed(plan, *confirmed)) {
    // An empty list means the caller was not shown the plan or did not send it, so the reply
    // explains how to confirm. Otherwise the plan has changed since, and the new one is spelled
    // out.
    if (confirmed->empty()) {
      return core::Fail(
          httpError(409, fmt::format("nothing was changed: this setting deletes the retained versions {}; confirm them "
                                     "by sending the list ?dry_run=1 gives as \"remove\"",
                                     pruneListText(plan))));
    }
    return core::Fail(
        httpError(409, fmt::format("nothing was changed: the retained versions this setting deletes have changed since "
                                   "they were listed; it now deletes {}: review the new list and confirm it",
                                   pruneListText(plan))));
  }
  // Saved before any version is deleted: if the save fails, the versions are all still there.
  if (auto saved = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.lineage_keep = keep; }); !saved) {
    return core::Fail(httpError(500, "saving config failed: " + saved.error().message(), saved.error()));
  }
  st->SetLineageKeep(static_cast<int>(keep));
  // The confirmed list goes along once more, because a version may be added between the check
  // above and the deletion.
  LineageChange out{keep, false, st->PruneAllLineageConfirmed(static_cast<int>(keep), *confirmed)};
  size_t removed = 0;
  for (const auto& p : out.Pruned) {
    removed += p.versions.size();
    // A version that could not be deleted is logged as a warning and stays in the reply's record;
    // the request still succeeds, as the setting itself is saved.
    if (!p.failed.empty()) {
      core::log::Printf("WARNING: rollback retention: {} retained version(s) of image {} could not be deleted",
                        p.failed.size(), p.id);
    }
  }
  core::log::Printf("rollback retention set to keep={} ({} existing snapshot(s) removed)", keep, removed);
  writeJSON(w, 200, out);
  return core::Ok();
}

// --- images and categories ---------------------------------------------------------

core::Status Server::handleListImages(httpd::ResponseWriter& w, httpd::Request& r) {
  // Lower case because imageMatches compares against lower-case text; the category needs no such
  // step, as EqualFold ignores case.
  const std::string q = core::ToLower(core::TrimSpace(r.Query("q")));
  const std::string c(core::TrimSpace(r.Query("category")));
  if (q.empty() && c.empty()) {
    // The whole list: the same bytes for every caller until the catalog changes.
    std::shared_ptr<const std::string> body = getStore()->ListJSON();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(*body);
    return core::Ok();
  }
  std::vector<protocol::ImageInfo> out;
  for (auto& img : getStore()->List()) {
    // Both filters must hold when both are given, and an empty one lets the image through.
    if (!c.empty() && !core::EqualFold(img.Category, c)) continue;
    if (!q.empty() && !imageMatches(q, img)) continue;
    // The image is moved into the reply, so nothing after this may read `img`.
    out.push_back(std::move(img));
  }
  writeJSON(w, 200, out);
  return core::Ok();
}

core::Status Server::handleCategories(httpd::ResponseWriter& w, httpd::Request&) {
  writeNames(w, 200, getStore()->Categories());
  return core::Ok();
}

core::Status Server::handleCreateCategory(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"name": "..."})";
  ASSIGN_OR_RETURN(bj::object body, decodeFirstObject(r, bad, bodyMemoryFor(r)));
  ASSIGN_OR_RETURN(std::string name, textOf(body, "name", bad));
  // The stored name is the normalized one: "  Lab  " is created as "Lab". A name that breaks the
  // rules gives 400 with the rule's own text.
  ASSIGN_OR_RETURN(std::string norm, withStatus(400, normalizedCategoryName(name)));
  store::StorePtr st = getStore();
  TRY(st->CreateCategory(norm));
  // The reply is the full list after the change, so the caller need not ask again.
  writeNames(w, 201, st->Categories());
  return core::Ok();
}

core::Status Server::handleRenameCategory(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"name": "...", "new_name": "..."})";
  ASSIGN_OR_RETURN(bj::object body, decodeFirstObject(r, bad, bodyMemoryFor(r)));
  ASSIGN_OR_RETURN(std::string name, textOf(body, "name", bad));
  ASSIGN_OR_RETURN(std::string newName, textOf(body, "new_name", bad));
  // The old name goes through the same rules as the new one, since categories are stored in
  // normalized form: a request to rename "  Lab  " finds "Lab".
  ASSIGN_OR_RETURN(std::string from, withStatus(400, normalizedCategoryName(name)));
  ASSIGN_OR_RETURN(std::string to, withStatus(400, normalizedCategoryName(newName)));
  store::StorePtr st = getStore();
  TRY(st->RenameCategory(from, to));
  writeNames(w, 200, st->Categories());
  return core::Ok();
}

// Wraps receiveImage so that its many returns end in one place. `op` is filled in only once the
// upload has passed the early checks, so a request refused before that leaves no row in the
// console. From then on each outcome, good or bad, closes the row here.
core::Status Server::handleUploadImage(httpd::ResponseWriter& w, httpd::Request& r) {
  std::shared_ptr<liveOp> op;
  core::Status st = receiveImage(w, r, op);
  if (op && !st) {
    // What the console's row and the log say of an upload that stored nothing.
    const core::Error& e = st.error();
    // The ways a body can break off: the connection closed, it came too slowly, or it had to give
    // way. These are told with the bytes received so far.
    const bool cut = e.is(httpd::ErrConnClosed) || e.is(httpd::ErrBodyTooSlow) || e.is(httpd::ErrBodyGaveWay);
    // Refusals from receiveImage already begin with "not imported: " and are shown as they are;
    // "upload failed: ..." becomes "not stored: upload failed: ...".
    std::string detail = cut ? cutOffDetail(e, op->bytes.load(), op->total, "not stored")
                         : core::HasPrefix(e.message(), "not imported: ") ? e.message()
                                                                        : "not stored: " + e.message();
    op->fail(std::move(detail));
  }
  // After fail(), and on success as well: without it the upload would stay listed as running.
  if (op) op->finish();
  return st;
}

// Takes an upload from its query to a stored image. The cheap checks come first (the query, then
// the first eight bytes), then the hold on the store and the space check, and only then is the
// body read in full. What depends on the finished file, such as the number of images in it, is
// checked last and undone by deleting the image.
core::Status Server::receiveImage(httpd::ResponseWriter& w, httpd::Request& r, std::shared_ptr<liveOp>& op) {
  const std::string name(core::TrimSpace(r.Query("name")));
  if (name.empty()) return core::Fail(httpError(400, "query parameter 'name' is required"));
  std::string createdBy = r.Query("created_by");
  const std::string intent(core::TrimSpace(r.Query("capture_intent")));
  if (!intent.empty() && intent != protocol::CaptureIntentClone && intent != protocol::CaptureIntentDeployment) {
    return core::Fail(httpError(400, "capture_intent must be clone or deployment"));
  }
  // A technician known from the request's context takes the place of the created_by in the query.
  if (std::string tech = techOf(r); !tech.empty()) createdBy = tech;
  const std::string description = r.Query("description");
  std::string category(core::TrimSpace(r.Query("category")));
  // Before a byte of the body is read: a refused name costs no upload.
  TRY(checkTextBound("image name", name, kNameMaxChars));
  TRY(checkTextBound("image description", description, kDescriptionMaxChars, textKind::freeText));
  TRY(checkTextBound("created_by", createdBy, kNameMaxChars));
  TRY(checkTextBound("os_name", r.Query("os_name"), kLongNameMaxChars));
  // A blank category is allowed and goes to the store as empty, so the rule that a name is
  // required applies only if one was given.
  if (!category.empty()) {
    ASSIGN_OR_RETURN(category, withStatus(400, normalizedCategoryName(category)));
  }

  // Peek looks at the first bytes without using them up. From here on the body must be read
  // through this reader: r.Body() has already given up the bytes in its buffer, and the stored
  // file would lack its beginning.
  bufferedReader body(r.Body(), 65536);
  if (std::string reason = notAWIMReason(body.Peek(8)); !reason.empty()) {
    return core::Fail(httpError(400, "not imported: " + reason));
  }

  // An upload without a declared length has a negative one, which becomes 0: the space check then
  // passes at first and the live row has no known total.
  const int64_t size = std::max<int64_t>(r.ContentLength(), 0);
  // Held to the end, so that a move of the store cannot leave the image behind
  // in the old folder.
  StoreHold held = store_->hold();
  // Refers into `held`, so it is valid for as long as the hold.
  const store::StorePtr& st = held.get();
  // The declared length was only a promise, and a chunked body makes none: the
  // reserve is kept while the bytes arrive, and the store removes what it got.
  auto room = guardUpload(st->Dir(), size);
  // A declared length that does not fit is refused before any of the file is stored, and before
  // the upload gets a row in the console.
  if (!room) {
    core::log::Printf("{}", room.error().message());
    return core::Fail(room.error());
  }

  // Assigned through the caller's reference: from this line on, handleUploadImage reports a
  // failure in the row.
  op = liveOps().beginLiveOp("capture-upload", name, httpd::HostOf(r.RemoteAddr()), createdBy, size);

  const std::string osName = r.Query("os_name");
  // Adds the bytes to the live row as they pass. The chain is request body, buffering reader, this
  // counter, the space guard, the store.
  countingReader counted(body, op->bytes);
  store::ByteSource source = [&](std::span<char> buf) -> core::Result<size_t> {
    ASSIGN_OR_RETURN(size_t n, counted.Read(buf));
    // Asked before the bytes are handed over: on a refusal the store gets the error in place of
    // the piece, so nothing of it is written.
    TRY(room->admit(n));
    return n;
  };
  auto img = st->CreateWithIntent(name, description, osName, category, createdBy, intent, source);
  // Handed on unchanged, so that the reply stays the store-full answer and does not become a 500.
  if (!img && img.error().is(errImageStoreFull)) {
    core::log::Printf("{}", img.error().message());
    return core::Fail(img.error());
  }
  // A file that ends too early is the sender's to mend, hence 422 and the advice to copy it again.
  if (!img && img.error().is(wimmeta::errCutShort)) {
    core::log::Printf("upload {} refused: {}", core::Quote(name), img.error().message());
    return core::Fail(httpError(422, "not imported: " + cutShortReason(img.error().message())));
  }
  // The store's error goes along with its text, because handleUploadImage tests the returned error
  // for a broken connection.
  if (!img) return core::Fail(httpError(500, "upload failed: " + img.error().message(), img.error()));

  // The images are listed from a file path, so this check has to wait until the upload is stored.
  if (auto path = st->ImageFilePath(img->ID); path) {
    auto images = wimmeta::ReadImages(*path);
    if (!images) {
      // A list that cannot be read does not undo the import: it is logged and the image stays.
      core::log::Printf("import {}: could not list images in the WIM: {}", img->ID, images.error().message());
    } else if (std::string reason = multiImageReason(*images); !reason.empty()) {
      // The image is already in the catalog, so the refusal has to remove it. If that fails, the
      // log says so and the caller still gets the refusal.
      if (auto del = st->Delete(img->ID); !del) {
        core::log::Printf("could not remove refused multi-image import {}: {}", img->ID, del.error().message());
      }
      return core::Fail(httpError(422, "not imported: " + reason));
    }
  }
  core::log::Printf("image {} stored as {} ({} bytes)", core::Quote(img->Name), img->ID, img->SizeBytes);
  writeJSON(w, 201, *img);
  return core::Ok();
}

namespace {
// A payload that cannot be opened: the reply's text names no path, the log does.
template <class T>
core::Result<T> loggedOpen(core::Result<T> opened) {
  // An error without a cause has nothing more to tell, so only one with a cause is logged. The
  // result goes back unchanged either way.
  if (!opened && opened.error().cause() != nullptr) {
    core::log::Printf("download: {} ({})", opened.error().message(), opened.error().cause()->message());
  }
  return opened;
}
}  // namespace

core::Status Server::handleDownloadImage(httpd::ResponseWriter& w, httpd::Request& r) {
  ASSIGN_OR_RETURN(auto opened, loggedOpen(getStore()->OpenFile(r.PathValue("id"))));
  auto& [file, info] = opened;
  // The size is taken from the open file itself, and is the one used for sending; the catalog's
  // size serves the live row.
  auto sb = platform::StatFile(file.fd(), info.ID + ".wim");
  if (!sb) {
    return core::Fail(httpError(500, "store: the file of image " + info.ID + " cannot be read",
                                platform::RetellSystemError(sb.error(), "fstat", info.ID + ".wim")));
  }

  // Set before ServeContent, which starts the reply. The file is named after the ID, so no
  // character of a free-form image name gets into the header.
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + info.ID + ".wim\"");
  std::shared_ptr<liveOp> op =
      liveOps().beginLiveOp("deploy-download", info.Name, httpd::HostOf(r.RemoteAddr()), techOf(r), info.SizeBytes);
  // Ends the live row on leaving the function, after a possible fail() further down.
  core::ScopeGuard done([&] { op->finish(); });
  countingWriter counted(w, op->bytes);
  // Works on the descriptor of `file`, which must stay open until ServeContent returns.
  httpd::FileContent content(file.fd(), sb->size);
  httpd::ServeContent(counted, r, info.ID + ".wim", info.CreatedAt, content);
  // A body that stopped short of its Content-Length never reached the PC whole.
  const int64_t sent = op->bytes.load();
  // What the reply promised is read back from its own Content-Length, since a reply may rightly
  // carry less than the whole file. -1 means no promise: a HEAD sends no body, so its 0 bytes are
  // no failure.
  int64_t promised = -1;
  if (r.Method() != "HEAD") {
    const std::string length = w.Header().Get("Content-Length");
    int64_t n = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // Counts only if the whole header is a number; otherwise a short body cannot be told from a
    // full one and just write errors are reported.
    if (ec == std::errc() && end == length.data() + length.size() && !length.empty()) promised = n;
  }
  // Catches both ends: the client stopped taking data, or the file gave less than announced, such
  // as 600 bytes sent of 1000 promised.
  if (counted.writeError() || (promised >= 0 && sent < promised)) {
    core::Error why = counted.writeError() ? *counted.writeError() : core::Error("the image file could not be read");
    op->fail(cutOffDetail(why, sent, promised >= 0 ? promised : info.SizeBytes, "the client did not get the whole image"));
  }
  // The reply has already been started, so a broken download can no longer become an error status.
  // It is told in the live row.
  return core::Ok();
}

core::Status Server::handleDeleteImage(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  // A servicing run, update check or app scan of the image would otherwise lose it
  // half-way (or put a new version of an image that is gone into the store).
  auto claim = activity_->imageOps.tryLockImageOp(id, "deletion");
  if (!claim.ok) {
    return core::Fail(
        httpError(409, "a " + claim.holder + " is already running for this image - wait for it or cancel it"));
  }
  // Gives the claim back on success and when Delete fails, or the image would stay blocked for
  // later operations.
  core::ScopeGuard release([&] { claim.release(); });
  TRY(getStore()->Delete(id));
  w.WriteHeader(204);
  return core::Ok();
}

// Changes name, description and category together. Name and description are replaced by what the
// body says, and a missing description goes to the store as an empty text. The category has three
// cases: a missing key keeps the current one, a blank text clears it, and any other text is
// normalized and set.
core::Status Server::handleRenameImage(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"name": "...", "description": "...", "category": "..."})";
  const std::string id = r.PathValue("id");
  ASSIGN_OR_RETURN(bj::object body, decodeFirstObject(r, bad, bodyMemoryFor(r)));
  ASSIGN_OR_RETURN(std::string nameField, textOf(body, "name", bad));
  ASSIGN_OR_RETURN(std::string description, textOf(body, "description", bad));
  // Not textOf, which would make a missing category look like an empty one and so clear it.
  auto catField = json::RequireString(body, "category");
  if (!catField) return core::Fail(httpError(400, bad));
  const std::string name(core::TrimSpace(nameField));
  if (name.empty()) return core::Fail(httpError(400, "name is required"));
  TRY(checkTextBound("image name", name, kNameMaxChars));
  TRY(checkTextBound("image description", description, kDescriptionMaxChars, textKind::freeText));

  store::StorePtr st = getStore();
  std::string category;
  if (catField->has_value()) {
    if (!core::TrimSpace(**catField).empty()) {
      ASSIGN_OR_RETURN(category, withStatus(400, normalizedCategoryName(**catField)));
    }
  } else {
    // The update sets all three values, so the present category is fetched to be written back. An
    // unknown ID already fails here.
    ASSIGN_OR_RETURN(protocol::ImageInfo current, st->Get(id));
    category = current.Category;
  }
  ASSIGN_OR_RETURN(protocol::ImageInfo updated, st->UpdateMetadata(id, name, description, category));
  writeJSON(w, 200, updated);
  return core::Ok();
}

// --- driver packs ------------------------------------------------------------------

core::Status Server::handleListDrivers(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, getStore()->ListDrivers());
  return core::Ok();
}

core::Status Server::handleMatchDrivers(httpd::ResponseWriter& w, httpd::Request& r) {
  std::string model = r.Query("model");
  std::vector<protocol::DriverPack> packs = getStore()->MatchDrivers(model);
  // `model` is moved into the reply only now, after MatchDrivers has used it.
  writeJSON(w, 200, protocol::DriverMatchReply{std::move(model), std::move(packs)});
  return core::Ok();
}

core::Status Server::handleUploadDriver(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string name(core::TrimSpace(r.Query("name")));
  if (name.empty()) return core::Fail(httpError(400, "query parameter 'name' is required"));
  std::vector<std::string> models;
  if (std::string list = r.Query("models"); !list.empty()) {
    // Splits at commas: "a,b" gives "a" and "b", and two commas in a row give an empty entry. At
    // the last part `comma` is npos, so the count is larger than what is left and substr stops at
    // the end of the text.
    for (size_t start = 0;;) {
      size_t comma = list.find(',', start);
      models.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  TRY(checkTextBound("driver pack name", name, kNameMaxChars));
  // Blanks around a pattern do not count towards its length, though the store is given the
  // patterns as they were typed.
  for (const auto& m : models) TRY(checkTextBound("driver pack model pattern", core::TrimSpace(m), kNameMaxChars));
  std::string createdBy = techOf(r);
  // A request without a technician's name is recorded under this one.
  if (createdBy.empty()) createdBy = "web console";
  // Keeps the store from being moved while the pack arrives, as for an image.
  StoreHold held = store_->hold();
  // A driver pack is a large file of the store, as an image is: it keeps the same
  // reserve, up front for a declared length and while the body arrives.
  const std::string storeDir = held.get()->Dir();
  // A declared length past the store's own limit is left for the store to refuse.
  auto room = platform::GuardFile(storeDir, std::min(r.ContentLength(), store::DriverLimits{}.uploadBytes),
                                  kStoreReserveBytes, "the driver pack");
  // A negative length passes the minimum above unchanged, so the guard sees an undeclared one for
  // what it is and watches the bytes as they come.
  if (!room) {
    core::log::Printf("driver upload refused: {}", room.error().message());
    return core::Fail(room.error());
  }
  // Captures the request and the guard by reference, so it may be used only while this function
  // runs, as CreateDriver does.
  store::ByteSource body = [&](std::span<char> buf) -> core::Result<size_t> {
    ASSIGN_OR_RETURN(size_t n, r.Body().Read(buf));
    TRY(room->admit(n));
    return n;
  };
  auto pack = held.get()->CreateDriver(name, models, createdBy, body);
  if (!pack) {
    // A pack that cannot be used is the sender's fault (400) and one that exists is a conflict
    // (409). The remaining failures, apart from the space guard's, count as the server's.
    if (pack.error().is(store::ErrDriverPackUnusable)) return core::Fail(httpError(400, pack.error().message()));
    if (pack.error().is(store::ErrDriverPackExists)) return core::Fail(httpError(409, pack.error().message()));
    // The guard's refusal comes back through the store and is handed on as it is, so that it does
    // not turn into a 500.
    if (pack.error().is(platform::ErrVolumeReserve)) {
      core::log::Printf("driver upload stopped: {}", pack.error().message());
      return core::Fail(pack.error());
    }
    return core::Fail(httpError(500, "driver upload failed: " + pack.error().message(), pack.error()));
  }
  writeJSON(w, 201, *pack);
  return core::Ok();
}

core::Status Server::handleDownloadDriver(httpd::ResponseWriter& w, httpd::Request& r) {
  // Works as the image download does, but keeps no live row and does not compare the bytes sent
  // with those promised.
  ASSIGN_OR_RETURN(auto opened, loggedOpen(getStore()->OpenDriver(r.PathValue("id"))));
  auto& [file, pack] = opened;
  // Asks the open file for its size, so that what is announced fits what is read.
  auto sb = platform::StatFile(file.fd(), pack.ID + ".zip");
  if (!sb) {
    return core::Fail(httpError(500, "store: the file of driver pack " + pack.ID + " cannot be read",
                                platform::RetellSystemError(sb.error(), "fstat", pack.ID + ".zip")));
  }
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + pack.ID + ".zip\"");
  httpd::FileContent content(file.fd(), sb->size);
  httpd::ServeContent(w, r, pack.ID + ".zip", pack.CreatedAt, content);
  return core::Ok();
}

core::Status Server::handleDeleteDriver(httpd::ResponseWriter& w, httpd::Request& r) {
  TRY(getStore()->DeleteDriver(r.PathValue("id")));
  w.WriteHeader(204);
  return core::Ok();
}

// --- deployment profiles -----------------------------------------------------------

core::Status Server::handleListProfiles(httpd::ResponseWriter& w, httpd::Request& r) {
  std::vector<protocol::DeployProfile> profiles = getStore()->ListProfiles();
  // Callers who are not administrators see the profiles with their secrets blanked. `profiles` is
  // this request's own list, so the stored ones keep theirs.
  if (!isAdmin(r)) {
    for (auto& p : profiles) {
      // Worked out before the fields are cleared, or it would come out false for each profile.
      p.HasSecrets = p.HasSecretFields();
      p.AdminPassword.clear();
      p.DomainJoinPassword.clear();
      p.FirstBootCmd.clear();
      p.WindowsProductKey.clear();
    }
  }
  writeJSON(w, 200, profiles);
  return core::Ok();
}

core::Status Server::handleGetProfile(httpd::ResponseWriter& w, httpd::Request& r) {
  ASSIGN_OR_RETURN(protocol::DeployProfile p, getStore()->GetProfile(r.PathValue("id")));
  // Unlike the list, this blanks nothing: the caller gets the whole profile or a 403, so a profile
  // with its secrets missing is not mistaken for a complete one.
  if (profileLockedFor(r, p)) {
    return core::Fail(httpError(
        403,
        "this access code may deploy images but is not permitted to retrieve stored profile credentials, product "
        "keys or first-boot scripts; ask the Kelm admin for a short-lived code with sensitive profile access"));
  }
  writeJSON(w, 200, p);
  return core::Ok();
}

// Checks a profile and stores it in a settled form: texts within their bounds, choices from fixed
// words, and a product key only where it is used. All checks run before the store is touched, so a
// refused profile changes nothing.
core::Status Server::handleSaveProfile(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = "body must be a profile with a non-empty name";
  // Decoded here and not by decodeFirstObject, because a profile may carry a script and has a
  // limit of its own.
  auto body = json::DecodeObject(r.Body(), {.maxBytes = kProfileBodyLimit, .memory = bodyMemoryFor(r)});
  // Asked before the general failure, which would describe the body as malformed. The number in
  // the text is kProfileBodyLimit written out, so the two have to change together.
  if (!body && body.error().is(json::ErrTooLarge)) {
    return core::Fail(httpError(413, "request body too large: a profile takes at most 1048576 bytes"));
  }
  if (!body) return core::Fail(badBody(body.error(), bad));
  auto decoded = profileFromBody(*body);
  // A wrong type and a missing or blank name give the same answer.
  if (!decoded || core::TrimSpace(decoded->Name).empty()) return core::Fail(httpError(400, bad));
  protocol::DeployProfile p = std::move(*decoded);
  // Stops at the first text that breaks its bound and names it as the console does.
  for (const auto& t : kProfileTexts) TRY(checkTextBound(t.what, p.*t.field, t.maxChars, t.kind));
  TRY(checkNameTemplate(p.NameTemplate));
  // What the client says about secrets is dropped; handleListProfiles works it out from the fields
  // themselves.
  p.HasSecrets = false;
  // This and `activation` below refer into `p`, so they must not be used after `p` is moved into
  // the store.
  const std::string& after = p.AfterDeploy;
  // Empty is accepted and stored as it is, which leaves the choice open.
  if (!after.empty() && after != "restart" && after != "shutdown" && after != "wait") {
    return core::Fail(httpError(400, "after_deploy must be restart, shutdown or wait"));
  }
  const std::string& activation = p.WindowsActivation;
  if (!activation.empty() && activation != "keep" && activation != "firmware" && activation != "key") {
    return core::Fail(httpError(400, "windows_activation must be keep, firmware or key"));
  }
  // With "key" the product key must be valid and is stored in its normalized form. With any other
  // choice it is cleared, so a key left in the form is not kept without a use.
  if (activation == "key") {
    auto [key, ok] = protocol::NormalizeWindowsProductKey(p.WindowsProductKey);
    if (!ok) {
      return core::Fail(httpError(400,
                                  "enter the Windows product key as five groups of five letters and numbers, e.g. "
                                  "XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"));
    }
    p.WindowsProductKey = key;
  } else {
    p.WindowsProductKey.clear();
  }
  auto saved = getStore()->SaveProfile(std::move(p));
  // The profile names an ID the store does not have: that is a 404 and does not create a new
  // profile.
  if (!saved && saved.error().is(store::ErrProfileNotFound)) {
    return core::Fail(httpError(404, "no such profile to update"));
  }
  if (!saved) return core::Fail(httpError(500, saved.error().message(), saved.error()));
  // Sends back the profile as the store returned it, not as it was sent.
  writeJSON(w, 200, *saved);
  return core::Ok();
}

core::Status Server::handleDeleteProfile(httpd::ResponseWriter& w, httpd::Request& r) {
  TRY(getStore()->DeleteProfile(r.PathValue("id")));
  w.WriteHeader(204);
  return core::Ok();
}

core::Status Server::handleAllocateSeq(httpd::ResponseWriter& w, httpd::Request& r) {
  // The store hands out the number in one call, so this handler does not read a profile and write
  // it back itself. Nothing here returns a number whose reply gets lost.
  ASSIGN_OR_RETURN(int64_t seq, getStore()->AllocateSeq(r.PathValue("id")));
  writeJSON(w, 200, protocol::SeqReply{seq});
  return core::Ok();
}

}  // namespace corvane::server
