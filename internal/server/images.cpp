// The image-library routes: storage location and retention, listing, categories,
// upload, download, rename and delete.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "internal/server/intake_checks.h"
#include "internal/server/server.h"
#include "internal/server/space.h"

namespace corvane::server {

namespace json = core::json;
namespace bj = boost::json;

void ToJSON(json::Writer& w, const StorageStatus& s) {
  w.beginObject()
      .field("path", s.Path)
      .field("source", s.Source)
      .fieldOmit("fell_from", s.FellFrom)
      .field("image_count", s.ImageCount)
      .field("images_bytes", s.ImagesBytes)
      .field("free_bytes", s.FreeBytes)
      .field("total_bytes", s.TotalBytes)
      .endObject();
}

void ToJSON(json::Writer& w, const LineageConfig& c) { w.beginObject().field("keep", c.Keep).endObject(); }

namespace {

// Begin and end are written whatever the loop does, so an empty list goes out as an empty array.
void writeNames(httpd::ResponseWriter& w, int status, const std::vector<std::string>& names) {
  json::Writer out;
  out.beginArray();
  for (const auto& n : names) out.string(n);
  out.endArray();
  writeJSONText(w, status, out.take());
}

// The first JSON value of the body as an object (null reads as an empty one);
// whatever follows it is ignored.
core::Result<bj::object> decodeFirstObject(httpd::Request& r) {
  ASSIGN_OR_RETURN(std::string body, r.ReadBody());
  ASSIGN_OR_RETURN(bj::value v, json::Parse(body));
  // A null body becomes an object without fields, so each caller's own checks for missing fields
  // decide what happens to it.
  if (v.is_null()) return bj::object();
  if (!v.is_object()) return core::Fail(core::Errorf("json: cannot unmarshal {} into an object", json::KindName(v)));
  return std::move(v.get_object());
}

// Text fields of a request record: a value of another type fails the decoding.
core::Result<std::string> textOf(const bj::object& o, std::string_view key) {
  ASSIGN_OR_RETURN(auto v, json::RequireString(o, key));
  // A missing field and an empty string both come back as "". A caller that must tell them apart
  // calls json::RequireString itself, as handleRenameImage does for the category.
  return v.value_or("");
}

// Calls `fn` when the scope ends.
template <class F>
struct onExit {
  F fn;
  // A copy of this object would call fn again when it dies, so build it in place. The callers'
  // lambdas capture by reference: declare the guard after what it uses, so that it is destroyed
  // first.
  ~onExit() { fn(); }
};
template <class F>
onExit(F) -> onExit<F>;

// Returns "" when the request context carries no such name; the upload then keeps the created_by
// of its query.
std::string techOf(const httpd::Request& r) {
  const auto* name = r.Context().value<std::string>(ctxTechName);
  return name ? *name : "";
}

}  // namespace

// Trimming comes first, so outer spaces neither count towards the limit nor reach the store. The
// limit is in runes, not bytes: 80 two-byte letters take 160 bytes and still pass. Inner spaces
// and letter case stay as given.
core::Result<std::string> normalizedCategoryName(std::string_view name) {
  std::string_view t = core::TrimSpace(name);
  if (t.empty()) return core::Fail(core::Error("category name is required"));
  if (core::RuneCount(t) > 80) return core::Fail(core::Error("category name must be 80 characters or fewer"));
  if (core::HasControl(t)) return core::Fail(core::Error("category name cannot contain control characters"));
  return std::string(t);
}

// Only the fields are lower-cased here, so q must arrive in lower case or its capitals can never
// match. An empty q would match every image; handleListImages skips the call in that case.
bool imageMatches(std::string_view q, const protocol::ImageInfo& image) {
  for (const std::string* f : {&image.Name, &image.Description, &image.OSName, &image.Category, &image.CreatedBy,
                               &image.CaptureIntent}) {
    if (core::ToLower(*f).find(q) != std::string::npos) return true;
  }
  return false;
}

std::string cleanPath(std::string_view path) {
  // Works on the text alone, so symbolic links are not resolved and a relative path stays
  // relative. "/srv/images/../wim/" normalizes to "/srv/wim/" and then loses its slash. The size
  // test in the loop keeps "/" itself from becoming empty.
  std::string s = std::filesystem::path(std::string(path)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

// Only a reference to src is kept, so the source must outlive this reader.
bufferedReader::bufferedReader(httpd::Reader& src, size_t size)
    : src_(src), buf_(std::make_unique<char[]>(size)), size_(size) {}

// A request larger than the buffer is cut to its size. The returned view points into the buffer,
// so use it before the next Peek or Read, which may move or overwrite those bytes.
std::string_view bufferedReader::Peek(size_t n) {
  n = std::min(n, size_);
  // Makes room when the tail of the buffer is too short. With size_ 8, start_ 6, end_ 8 and n 4,
  // only 2 bytes fit from start_, so the 2 unread ones move to the front and 6 places become free
  // behind them. The ranges can overlap, hence memmove.
  if (start_ > 0 && size_ - start_ < n) {
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // The source may deliver less than asked, so reading goes on until n bytes are there, the stream
  // ends or an error occurs.
  while (end_ - start_ < n && !eof_ && !err_) {
    auto got = src_.Read(std::span<char>(buf_.get() + end_, size_ - end_));
    if (!got) {
      // The error is kept rather than returned, because bytes read before it are still good; Read
      // hands them out first and reports the error once the buffer is empty.
      err_ = got.error();
    } else if (*got == 0) {
      eof_ = true;
    } else {
      end_ += *got;
    }
  }
  return std::string_view(buf_.get() + start_, std::min(n, end_ - start_));
}

core::Result<size_t> bufferedReader::Read(std::span<char> out) {
  // Answered before any state is touched, so an empty request does not use up a stored error. A 0
  // returned here does not mean the end of the stream.
  if (out.empty()) return size_t{0};
  if (start_ == end_) {
    // The exchange clears the error as it is returned, so it is reported once and a later Read
    // asks the source again.
    if (err_) return core::Fail(*std::exchange(err_, std::nullopt));
    if (eof_) return size_t{0};
    start_ = end_ = 0;
    // Bypassing the buffer keeps the byte order only because the buffer is known to be empty at
    // this point.
    if (out.size() >= size_) return src_.Read(out);
    ASSIGN_OR_RETURN(size_t got, src_.Read(std::span<char>(buf_.get(), size_)));
    if (got == 0) return size_t{0};
    end_ = got;
  }
  // A read can return less than asked while more is still to come: with 8 bytes buffered and 4096
  // wanted it returns 8, and the next call goes on to the source.
  size_t n = std::min(out.size(), end_ - start_);
  std::memcpy(out.data(), buf_.get() + start_, n);
  start_ += n;
  return n;
}

// --- storage and retention ---------------------------------------------------------

// Filled in by the capture sessions when they join the server.
size_t Server::activeCaptures() const { return captures_->activeCaptures(); }

StorageStatus Server::storageStatus() {
  store::StorePtr st;
  StorageStatus out;
  {
    // Store, source and fallback path are taken under one lock, so they describe the same moment.
    // The statistics and the disk query run after it is released and do not hold up a move of the
    // store.
    std::shared_lock lk(storeMu_);
    st = store_;
    out.Source = storeSource_;
    out.FellFrom = storeFellFrom_;
  }
  out.Path = st->Dir();
  store::ImageStats stats = st->Stats();
  out.ImageCount = stats.images;
  out.ImagesBytes = stats.bytes;
  diskSpace space = diskFree(out.Path);
  out.FreeBytes = space.free;
  out.TotalBytes = space.total;
  return out;
}

void Server::handleStorageStatus(httpd::ResponseWriter& w, httpd::Request&) { writeJSON(w, 200, storageStatus()); }

void Server::handleStorageChange(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"path": "...", "migrate": true|false})";
  auto body = decodeFirstObject(r);
  if (!body) return writeErr(w, 400, bad);
  auto path = textOf(*body, "path");
  auto migrateField = json::RequireBool(*body, "migrate");
  // A missing path reads as "" and is refused here together with a blank one and with fields of
  // the wrong type. A missing migrate is no error and counts as false below.
  if (!path || !migrateField || core::TrimSpace(*path).empty()) return writeErr(w, 400, bad);
  const bool migrate = migrateField->value_or(false);
  // Cleaned so that the plain text comparison with the current folder works: "/srv/images/"
  // becomes "/srv/images" and is recognized as the same place.
  const std::string target = cleanPath(core::TrimSpace(*path));

  // Held to the end: every request that needs the store waits for the move.
  std::unique_lock lk(storeMu_);
  // Tested before anything is saved or moved, so this refusal leaves the config and the store as
  // they were.
  if (activeCaptures() > 0) return writeErr(w, 409, "cannot move the image store while direct captures are active");
  store::StorePtr old = store_;
  if (target == old->Dir()) return writeErr(w, 400, "image store is already at " + target);

  store::StorePtr next;
  if (migrate) {
    // The move empties the old root, so the new location is saved first: a failed
    // save leaves everything where it was, and the next start never opens an
    // emptied folder.
    std::string previous;
    // The old value is picked up inside the same update that replaces it, so the rollback below
    // restores exactly what this request overwrote.
    if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) {
          previous = c.image_store;
          c.image_store = target;
        });
        !st) {
      return writeErr(w, 500, "saving config failed: " + st.error().message());
    }
    auto moved = old->Relocate(target);
    if (!moved) {
      // Only image_store is put back; the other settings are left as the config has them by now.
      // If this save fails too, that is only logged, and the client still gets the error of the
      // move.
      if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.image_store = previous; }); !st) {
        core::log::Printf("WARNING: could not restore the image_store setting after a failed move: {}", st.error());
      }
      return writeErr(w, 422, moved.error().message());
    }
    next = *moved;
  } else {
    // Without migrate the images of the old store stay where they are. Nothing has been saved or
    // switched yet, so a failed opening needs no rollback.
    auto opened = store::Open(target, profileKey_);
    if (!opened) return writeErr(w, 422, opened.error().message());
    next = *opened;
  }
  for (const auto& warning : next->ProfileWarnings()) core::log::Printf("WARNING: {}", warning);
  // From here on the new store is the current one. The capture side is told while the lock is
  // still held, before any waiting request can take the store.
  store_ = next;
  captureStoreChangedLocked();
  storeSource_ = "config";
  storeFellFrom_.clear();
  // The retention limit is kept in the config, so it has to be applied to the newly installed
  // store. The cast relies on handleLineageConfig saving only values that fit an int.
  next->SetLineageKeep(static_cast<int>(loadConfig(cfg_.DataDir).lineage_keep));
  // The path is saved last here, after the target has proved that it opens. If the save fails, the
  // server goes on with the new store while the config keeps the old path, and the message says
  // so.
  if (!migrate) {
    if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.image_store = target; }); !st) {
      return writeErr(w, 500, "store switched but saving config failed: " + st.error().message());
    }
  }
  core::log::Printf("image store now at {} (migrate={})", core::EscapeForLog(target), migrate);

  // Filled in by hand because storageStatus() takes storeMu_ for reading, and this thread still
  // holds it for writing: calling it here would deadlock.
  StorageStatus out{.Path = target, .Source = "config"};
  store::ImageStats stats = next->Stats();
  out.ImageCount = stats.images;
  out.ImagesBytes = stats.bytes;
  diskSpace space = diskFree(target);
  out.FreeBytes = space.free;
  out.TotalBytes = space.total;
  writeJSON(w, 200, out);
}

void Server::handleLineageConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  // Only a POST saves: a HEAD (or anything else routed here) is a read and must
  // never prune retained versions.
  if (r.Method() != "POST") return writeJSON(w, 200, LineageConfig{loadConfig(cfg_.DataDir).lineage_keep});
  const std::string bad = R"(body must be JSON: {"keep": N}  (0 = default 3, -1 = disabled))";
  auto body = decodeFirstObject(r);
  if (!body) return writeErr(w, 400, bad);
  auto keepField = json::RequireInt64(*body, "keep");
  if (!keepField) return writeErr(w, 400, bad);
  // A body without keep counts as 0, which selects the default.
  int64_t keep = keepField->value_or(0);
  if (keep < -1) return writeErr(w, 400, "keep must be >= -1");
  // The store takes an int, so a larger number must stop here: 3000000000 reads well as an int64
  // but exceeds 2147483647, and the cast below would change it.
  if (keep > std::numeric_limits<int>::max()) return writeErr(w, 400, bad);
  // Saved before anything is pruned, so a failed save costs no retained version.
  if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.lineage_keep = keep; }); !st) {
    return writeErr(w, 500, "saving config failed: " + st.error().message());
  }
  store::StorePtr st = getStore();
  // Must come before the pruning call, which is given no limit of its own.
  st->SetLineageKeep(static_cast<int>(keep));
  int removed = st->PruneAllLineage();
  core::log::Printf("rollback retention set to keep={} ({} existing snapshot(s) removed)", keep, removed);
  writeJSON(w, 200, LineageConfig{keep});
}

// --- images and categories ---------------------------------------------------------

void Server::handleListImages(httpd::ResponseWriter& w, httpd::Request& r) {
  // Lower-cased once here, as imageMatches expects.
  const std::string q = core::ToLower(core::TrimSpace(r.Query("q")));
  const std::string c(core::TrimSpace(r.Query("category")));
  std::vector<protocol::ImageInfo> out;
  for (auto& img : getStore()->List()) {
    // The category must match as a whole, apart from case, while q may occur anywhere in a field:
    // category=lab finds "Lab" but not "Lab 2", and q=lab finds both. An image has to pass both
    // filters when both are given.
    if (!c.empty() && !core::EqualFold(img.Category, c)) continue;
    if (!q.empty() && !imageMatches(q, img)) continue;
    out.push_back(std::move(img));
  }
  writeJSON(w, 200, out);
}

void Server::handleCategories(httpd::ResponseWriter& w, httpd::Request&) { writeNames(w, 200, getStore()->Categories()); }

void Server::handleCreateCategory(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = decodeFirstObject(r);
  // A failed decoding hands its error on to name, so the one test below covers broken JSON and a
  // wrong field type. A missing name passes as "" and is refused by normalizedCategoryName with
  // its own message.
  core::Result<std::string> name = body ? textOf(*body, "name") : core::Result<std::string>(core::Fail(body.error()));
  if (!name) return writeErr(w, 400, R"(body must be JSON: {"name": "..."})");
  auto norm = normalizedCategoryName(*name);
  if (!norm) return writeErr(w, 400, norm.error().message());
  store::StorePtr st = getStore();
  if (auto created = st->CreateCategory(*norm); !created) {
    // Only the duplicate is the client's conflict; other store errors answer 500.
    if (created.error().is(store::ErrCategoryExists)) return writeErr(w, 409, "a category with that name already exists");
    return writeErr(w, 500, created.error().message());
  }
  writeNames(w, 201, st->Categories());
}

void Server::handleRenameCategory(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = decodeFirstObject(r);
  core::Result<std::string> name = body ? textOf(*body, "name") : core::Result<std::string>(core::Fail(body.error()));
  core::Result<std::string> newName =
      body ? textOf(*body, "new_name") : core::Result<std::string>(core::Fail(body.error()));
  if (!name || !newName) return writeErr(w, 400, R"(body must be JSON: {"name": "...", "new_name": "..."})");
  // The old name goes through the same trimming and checks as at creation, so " Lab " still finds
  // the category stored as "Lab".
  auto from = normalizedCategoryName(*name);
  if (!from) return writeErr(w, 400, from.error().message());
  auto to = normalizedCategoryName(*newName);
  if (!to) return writeErr(w, 400, to.error().message());
  store::StorePtr st = getStore();
  if (auto renamed = st->RenameCategory(*from, *to); !renamed) {
    if (renamed.error().is(store::ErrCategoryNotFound)) return writeErr(w, 404, "no such category");
    if (renamed.error().is(store::ErrCategoryExists)) return writeErr(w, 409, "a category with that name already exists");
    return writeErr(w, 500, renamed.error().message());
  }
  writeNames(w, 200, st->Categories());
}

// The checks run from cheap to costly: query parameters, the first bytes of the body, free space,
// and only then the transfer. Refusals before the live operation begins leave no trace in that
// list.
void Server::handleUploadImage(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string name(core::TrimSpace(r.Query("name")));
  if (name.empty()) return writeErr(w, 400, "query parameter 'name' is required");
  std::string createdBy = r.Query("created_by");
  const std::string intent(core::TrimSpace(r.Query("capture_intent")));
  if (!intent.empty() && intent != protocol::CaptureIntentClone && intent != protocol::CaptureIntentDeployment) {
    return writeErr(w, 400, "capture_intent must be clone or deployment");
  }
  // A name in the request context wins over created_by, which the client can set to anything.
  if (std::string tech = techOf(r); !tech.empty()) createdBy = tech;

  // From here on the body must be read through this buffer. Peek already takes bytes out of
  // r.Body(), and reading that directly would lose the start of the image.
  bufferedReader body(r.Body(), 65536);
  if (std::string reason = notAWIMReason(body.Peek(8)); !reason.empty()) {
    return writeErr(w, 400, "not imported: " + reason);
  }

  // A negative length counts as 0 for both the capacity check and the live operation.
  const int64_t size = std::max<int64_t>(r.ContentLength(), 0);
  store::StorePtr st = getStore();
  if (auto room = uploadCapacityCheck(st->Dir(), size); !room) {
    core::log::Printf("{}", room.error().message());
    return writeErr(w, 507, room.error().message());
  }

  std::shared_ptr<liveOp> op = liveOps.beginLiveOp("capture-upload", name, remoteHost(r.RemoteAddr()), createdBy, size);
  // Every return below, refusals included, ends the live operation through this guard.
  onExit done{[&] { op->finish(); }};

  const std::string description = r.Query("description");
  const std::string osName = r.Query("os_name");
  const std::string category(core::TrimSpace(r.Query("category")));
  countingReader counted(body, op->bytes);
  // The store pulls its data through this chain: source calls counted, counted reads body, and
  // body gives out the peeked bytes before new ones. The lambda only refers to counted, which
  // therefore has to outlive the call below.
  store::ByteSource source = [&](std::span<char> buf) { return counted.Read(buf); };
  auto img = st->CreateWithIntent(name, description, osName, category, createdBy, intent, source);
  if (!img) return writeErr(w, 500, "upload failed: " + img.error().message());

  // The images inside can only be listed once the file is stored, so this check comes after the
  // import and has to undo it. A listing that fails is logged and the image is kept; only a reason
  // from multiImageReason refuses it.
  if (auto path = st->ImageFilePath(img->ID); path) {
    auto images = wimmeta::ReadImages(*path);
    if (!images) {
      core::log::Printf("import {}: could not list images in the WIM: {}", img->ID, images.error().message());
    } else if (std::string reason = multiImageReason(*images); !reason.empty()) {
      // A failed removal is logged, and the client still gets the 422 with the reason for the
      // refusal.
      if (auto del = st->Delete(img->ID); !del) {
        core::log::Printf("could not remove refused multi-image import {}: {}", img->ID, del.error().message());
      }
      return writeErr(w, 422, "not imported: " + reason);
    }
  }
  core::log::Printf("image {} stored as {} ({} bytes)", core::Quote(img->Name), img->ID, img->SizeBytes);
  writeJSON(w, 201, *img);
}

void Server::handleDownloadImage(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  auto opened = getStore()->OpenFile(id);
  if (!opened) {
    if (opened.error().is(store::ErrImageNotFound)) return writeErr(w, 404, "no such image");
    return writeErr(w, 500, opened.error().message());
  }
  // These names refer into opened, which must stay alive until ServeContent returns because the
  // content reads from the file's descriptor.
  auto& [file, info] = *opened;
  struct stat sb {};
  // The size comes from the open descriptor, not from the image record, so it is that of the very
  // file being sent.
  if (::fstat(file.fd(), &sb) != 0) return writeErr(w, 500, core::Error::FromErrno("stat", file.path()).message());

  // Set before ServeContent, which starts the reply; headers set after that would come too late.
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + info.ID + ".wim\"");
  std::shared_ptr<liveOp> op =
      liveOps.beginLiveOp("deploy-download", info.Name, remoteHost(r.RemoteAddr()), techOf(r), info.SizeBytes);
  onExit done{[&] { op->finish(); }};
  countingWriter counted(w, op->bytes);
  httpd::FileContent content(file.fd(), sb.st_size);
  httpd::ServeContent(counted, r, info.ID + ".wim", info.CreatedAt, content);
}

void Server::handleDeleteImage(httpd::ResponseWriter& w, httpd::Request& r) {
  if (auto st = getStore()->Delete(r.PathValue("id")); !st) {
    if (st.error().is(store::ErrImageNotFound)) return writeErr(w, 404, "no such image");
    return writeErr(w, 500, st.error().message());
  }
  w.WriteHeader(204);
}

void Server::handleRenameImage(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"name": "...", "description": "...", "category": "..."})";
  const std::string id = r.PathValue("id");
  auto body = decodeFirstObject(r);
  if (!body) return writeErr(w, 400, bad);
  auto nameField = textOf(*body, "name");
  auto descField = textOf(*body, "description");
  // Read without textOf because three cases differ: no category keeps the current one, a blank one
  // clears it, and any other is normalized. A missing description, by contrast, is stored as
  // empty.
  auto catField = json::RequireString(*body, "category");
  if (!nameField || !descField || !catField) return writeErr(w, 400, bad);
  const std::string name(core::TrimSpace(*nameField));
  if (name.empty()) return writeErr(w, 400, "name is required");

  store::StorePtr st = getStore();
  std::string category;
  if (catField->has_value()) {
    // Blank is handled before normalizedCategoryName, which would refuse it as a missing name.
    if (!core::TrimSpace(**catField).empty()) {
      auto norm = normalizedCategoryName(**catField);
      if (!norm) return writeErr(w, 400, norm.error().message());
      category = *norm;
    }
  } else {
    // UpdateMetadata takes all the fields at once, so the category to keep has to be fetched and
    // passed back.
    auto current = st->Get(id);
    if (!current) {
      if (current.error().is(store::ErrImageNotFound)) return writeErr(w, 404, "no such image");
      return writeErr(w, 500, current.error().message());
    }
    category = current->Category;
  }
  auto updated = st->UpdateMetadata(id, name, *descField, category);
  if (!updated) {
    // Still needed after the lookup above: that is skipped when a category is given, and the image
    // can be deleted between the two calls.
    if (updated.error().is(store::ErrImageNotFound)) return writeErr(w, 404, "no such image");
    return writeErr(w, 500, updated.error().message());
  }
  writeJSON(w, 200, *updated);
}

}  // namespace corvane::server
