// Opening a store, the image catalog and the categories.

#include "internal/store/store.h"

#include <algorithm>
#include <cstring>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/save.h"
#include "internal/store/records.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

// Only hexadecimal digits pass, so an ID can hold no separator, dot or drive letter and adds no
// folder step to the paths built from it. "../../../etc" has the right length of 12 but fails on
// its first character.
bool validID(std::string_view id) {
  if (id.size() != 12) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<std::string> newID() { return core::RandomHex(12); }

// When no file operations are given, the shared real ones are stored into opts_, whose pointer
// then keeps alive what ops_ refers to. This depends on opts_ being declared before ops_ in the
// class, as members are initialized in that order.
Store::Store(Token, std::string dir, std::string key, Options opts)
    : dir_(std::move(dir)),
      profileKey_(std::move(key)),
      opts_(std::move(opts)),
      ops_(*(opts_.fileOps ? opts_.fileOps : (opts_.fileOps = RealFileOps()))) {}

core::Time Store::now() const { return opts_.now ? opts_.now() : core::Time::Now(); }

std::string Store::catalogPath() const { return core::JoinPath(dir_, "catalog.json"); }
std::string Store::categoriesPath() const { return core::JoinPath(dir_, "categories.json"); }
std::string Store::driversPath() const { return core::JoinPath(dir_, "drivers.json"); }
std::string Store::profilesPath() const { return core::JoinPath(dir_, "profiles.json"); }
// The ID is joined in as it stands, here and in the lineage and driver paths: pass one that
// validID accepted or that is a key of the catalog.
std::string Store::imagePath(const std::string& id) const { return core::JoinPath(dir_, "images/" + id + ".wim"); }
std::string Store::lineageDir(const std::string& id) const {
  return core::JoinPath(dir_, "images/" + id + ".lineage");
}
// For ID a1b2c3d4e5f6 and version 3 the path ends in images/a1b2c3d4e5f6.lineage/v3.wim.
std::string Store::lineagePath(const std::string& id, int64_t version) const {
  return core::JoinPath(lineageDir(id), fmt::format("v{}.wim", version));
}
std::string Store::driverZipPath(const std::string& id) const {
  return core::JoinPath(dir_, "drivers/" + id + ".zip");
}

// The steps build on each other: the folders must exist before the write test, and the catalog
// must be loaded before its architectures and categories are used. The loaders take no lock, since
// nobody else holds the store until it is returned.
Result<StorePtr> Open(const std::string& root, std::string_view profileKey, Options opts) {
  TRY(core::MkdirAll(core::JoinPath(root, "images"), 0755));
  TRY(core::MkdirAll(core::JoinPath(root, "drivers"), 0755));
  // Folders that already exist tell nothing about write access, so a small file is really written.
  // A probe left by an earlier run is truncated and used again.
  std::string probe = core::JoinPath(root, ".corvane-write-test");
  {
    auto out = platform::OutputFile::Create(probe, 0644, platform::OutputFile::Open::kTruncate);
    Status st = !out ? Status(Fail(out.error())) : core::WriteAll(out->fd(), "ok", probe);
    if (out) {
      // An error can surface only at close, so it counts as a failed write; an error of the write
      // itself came first and is the one kept.
      if (auto closed = out->close(); !closed && st) st = closed;
    }
    if (!st) return Fail(core::Wrapf(st.error(), "store: {} is not writable: {}", root, st.error().message()));
    (void)platform::RemoveFile(probe);
  }
  // make_shared needs a public constructor; the private Token keeps others from calling it.
  auto s = std::make_shared<Store>(Store::Token{}, root, std::string(profileKey), std::move(opts));
  TRY(s->loadCatalog());
  s->fillMissingArchitectures();
  TRY(s->loadCategories());
  // Runs after loadCategories, so that the spelling in categories.json wins over the one in an
  // image record. A category that only a record names is added in memory and reaches the file with
  // the next save of the categories.
  for (const auto& [id, img] : s->catalog_) s->addCategoryLocked(img.Category);
  TRY(s->loadDrivers());
  TRY(s->loadProfiles());
  return s;
}

// Of two rows with the same ID the later one in the file stays.
Status Store::loadCatalog() {
  const std::string path = catalogPath();
  ASSIGN_OR_RETURN(auto rows, loadRecords(path, "ImageInfo", "catalog " + path, checkImageRecord));
  for (auto& row : rows) {
    ImageInfo img = protocol::ImageInfoFromJSON(row);
    catalog_[img.ID] = std::move(img);
    row = {};  // each record's tree goes as its copy comes
  }
  return Ok();
}

// Fills the gap in memory only; the value reaches catalog.json with the next save. A payload that
// cannot be read leaves the field empty and does not stop the store from opening.
void Store::fillMissingArchitectures() {
  for (auto& [id, img] : catalog_) {
    if (!img.Architecture.empty()) continue;
    auto sizes = wimmeta::ReadImageSizes(imagePath(id), 1);
    if (sizes && !sizes->architecture.empty()) img.Architecture = sizes->architecture;
  }
}

// Going through addCategoryLocked drops blank names and repeats that differ only in case or outer
// spaces: ["Lab", " lab", null] loads as "Lab" alone.
Status Store::loadCategories() {
  std::string path = categoriesPath();
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().isNotExist()) return Ok();
    return Fail(data.error());
  }
  auto names = decodeStrings(*data);
  if (!names) return Fail(core::Wrapf(names.error(), "store: corrupt category catalog {}: {}", path, names.error().message()));
  for (const auto& n : *names) addCategoryLocked(n);
  return Ok();
}

// The pointers lead into the nodes of catalog_ and hold until a record is erased or the map is
// replaced. Images with equal times come in no fixed order, as std::sort is not stable.
std::vector<const ImageInfo*> Store::orderLocked() const {
  std::vector<const ImageInfo*> out;
  out.reserve(catalog_.size());
  for (const auto& [id, img] : catalog_) out.push_back(&img);
  std::sort(out.begin(), out.end(), [](const ImageInfo* a, const ImageInfo* b) { return a->CreatedAt > b->CreatedAt; });
  return out;
}

// Copies the records, so that the caller can use them after the lock is released.
std::vector<ImageInfo> Store::listLocked() const {
  std::vector<ImageInfo> out;
  auto order = orderLocked();
  out.reserve(order.size());
  for (const ImageInfo* img : order) out.push_back(*img);
  return out;
}

// The cached copy is compared with the whole record, so any changed field brings a new encoding
// without the code that changed it having to say so. The reference outlives later insertions,
// because an unordered_map does not move its elements when it grows.
const Store::encodedImage& Store::encodedLocked(const ImageInfo& img) {
  auto it = encoded_.find(img.ID);
  if (it != encoded_.end() && it->second.info == img) return it->second;
  encodedImage e{img, {}, core::json::Marshal(img)};
  // Its element of the indented file: "[\n  " and "\n]" around it taken off.
  core::json::Writer w(true);
  w.beginArray();
  protocol::ToJSON(w, img);
  w.endArray();
  // The wrapping is 4 characters in front and 2 behind: of a text of 106 characters the 100 from
  // index 4 on are kept. Encoding inside an array gives the inner lines the indentation they need
  // in the file.
  e.file = w.str().substr(4, w.str().size() - 6);
  return encoded_.insert_or_assign(img.ID, std::move(e)).first->second;
}

// Call it with the tables already changed and the lock held. It brings ordered_ up to date, adds
// the catalog and, if asked, the categories to one change, and commits that change unless the
// caller passed its own.
Status Store::saveLocked(const std::string* changed, bool categories, platform::SaveSet* into) {
  listReply_.reset();  // made again from the catalog as it is after this change
  auto at = changed != nullptr ? catalog_.find(*changed) : catalog_.end();
  // The short way needs both a complete last save and a record that is in the catalog; a deletion
  // passes no ID and so rebuilds the order.
  const bool trusted = encodedCurrent_ && at != catalog_.end();
  // Cleared before ordered_ is touched, so a save that fails makes the next one rebuild from
  // catalog_. That matters because callers then put records back, and pointers in ordered_ may
  // lead to nodes that are gone.
  encodedCurrent_ = false;
  if (trusted) {
    // Only this record moves or changes: the order and the others' encodings stand.
    const ImageInfo* info = &at->second;
    // The old entry goes first, or a changed record would be listed twice; for a new record there
    // is nothing to remove.
    std::erase_if(ordered_, [&](const orderedImage& o) { return o.info == info; });
    // The list runs from newest to oldest, hence the reversed comparison. With times 9, 7, 7, 4 a
    // record of time 7 goes in at index 3, after its equals and before the 4.
    auto pos = std::upper_bound(ordered_.begin(), ordered_.end(), info, [](const ImageInfo* a, const orderedImage& b) {
      return a->CreatedAt > b.info->CreatedAt;
    });
    ordered_.insert(pos, orderedImage{info, &encodedLocked(*info)});
  } else {
    auto order = orderLocked();
    ordered_.clear();
    ordered_.reserve(order.size());
    for (const ImageInfo* img : order) ordered_.push_back(orderedImage{img, &encodedLocked(*img)});
  }
  // Each record is encoded again only when it changed, and the file is written
  // in pieces: at ten thousand images the text is megabytes.
  // Both files change or neither: the categories go in with the catalog.
  platform::SaveSet own;
  platform::SaveSet& change = into != nullptr ? *into : own;
  Status st = change.Add(catalogPath(), {}, [&](const core::PieceWriter& write) -> Status {
    // Without this case an empty catalog would come out as a bracket, a line break and a bracket.
    if (ordered_.empty()) return write("[]");
    constexpr size_t kPiece = 256 * 1024;
    std::string buf;
    // The size is tested after a record is added, so the buffer can pass kPiece by one record; the
    // extra 16 KiB let a record of ordinary size fit without a reallocation.
    buf.reserve(kPiece + 16 * 1024);
    buf += '[';
    for (size_t i = 0; i < ordered_.size(); ++i) {
      if (i > 0) buf += ',';
      buf += "\n  ";
      buf += ordered_[i].encoded->file;
      if (buf.size() >= kPiece) {
        TRY(write(buf));
        buf.clear();
      }
    }
    buf += "\n]";
    return write(buf);
  });
  if (st && categories) st = change.Add(categoriesPath(), categoriesText());
  // With `into` nothing is committed here: the caller commits once its other files have joined the
  // change.
  if (st && into == nullptr) st = change.Commit();
  // Each record in the catalog has an encoding by now, so a larger encoded_ must hold some of
  // deleted images.
  if (encoded_.size() > catalog_.size()) {
    std::erase_if(encoded_, [&](const auto& kv) { return !catalog_.contains(kv.first); });
  }
  encodedCurrent_ = st.has_value();
  return st;
}

// The first call after a save builds the text and later calls share it. A reader still sending an
// old reply keeps it alive through its own pointer when saveLocked drops the store's.
std::shared_ptr<const std::string> Store::ListJSON() {
  std::lock_guard lk(mu_);
  if (!listReply_) {
    auto order = orderLocked();
    std::vector<const std::string*> parts;
    parts.reserve(order.size());
    // Three characters for the brackets and the newline, and one per record for the commas, which
    // is one more than needed.
    size_t size = 3 + order.size();
    for (const ImageInfo* img : order) {
      parts.push_back(&encodedLocked(*img).reply);
      size += parts.back()->size();
    }
    std::string text;
    text.reserve(size);
    text += '[';
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) text += ',';
      text += *parts[i];
    }
    text += "]\n";
    listReply_ = std::make_shared<const std::string>(std::move(text));
  }
  return listReply_;
}

// Ignores case and outer spaces. The pointer leads into categories_ and is good only until that
// list changes, so copy the string before adding or removing.
const std::string* Store::categoryLocked(std::string_view name) const {
  std::string_view t = core::TrimSpace(name);
  for (const auto& c : categories_) {
    if (core::EqualFold(core::TrimSpace(c), t)) return &c;
  }
  return nullptr;
}

// Gives the spelling to store and whether the list grew. With "Servers" stored, " servers " gives
// "Servers" and false; a blank name gives an empty one and false. Nothing is saved here: on true
// the caller saves the categories and takes the name out again if that fails.
std::pair<std::string, bool> Store::addCategoryLocked(std::string_view name) {
  std::string t(core::TrimSpace(name));
  if (t.empty()) return {"", false};
  if (const std::string* c = categoryLocked(t)) return {*c, false};
  categories_.push_back(t);
  return {t, true};
}

// Matches the exact spelling, so pass it as the list holds it.
void Store::removeCategoryLocked(const std::string& spelling) {
  auto it = std::find(categories_.begin(), categories_.end(), spelling);
  if (it != categories_.end()) categories_.erase(it);
}

// Looks the spelling up as addCategoryLocked does, but leaves the list alone.
std::string Store::storedCategorySpellingLocked(std::string_view name) const {
  if (const std::string* c = categoryLocked(name)) return *c;
  return std::string(core::TrimSpace(name));
}

// Sorts by lower-case keys made once per name, so "apps" comes before "Servers"; categories_
// itself keeps its own order.
std::vector<std::string> Store::categoriesLocked() const {
  std::vector<std::pair<std::string, std::string>> keyed;
  for (const auto& c : categories_) keyed.emplace_back(core::ToLower(c), c);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto& [k, c] : keyed) out.push_back(std::move(c));
  return out;
}

std::string Store::categoriesText() const {
  core::json::Writer w(true);
  w.beginArray();
  for (const auto& c : categoriesLocked()) w.string(c);
  w.endArray();
  return w.str();
}

// For changes that touch no image; when records change too, saveLocked writes both files together.
Status Store::saveCategoriesLocked() { return platform::SaveFile(categoriesPath(), categoriesText()); }

// --- operations --------------------------------------------------------------------

std::vector<ImageInfo> Store::List() {
  std::lock_guard lk(mu_);
  return listLocked();
}

Result<ImageInfo> Store::Get(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return Fail(Error(ErrImageNotFound));
  return it->second;
}

// Only the catalog is consulted: a path is returned even when the payload is not on disk.
Result<std::string> Store::ImageFilePath(const std::string& id) {
  std::lock_guard lk(mu_);
  if (!catalog_.contains(id)) return Fail(Error(ErrImageNotFound));
  return imagePath(id);
}

// The lock covers only the lookup in Get. If the image is deleted before the open, the caller gets
// the open error and not ErrImageNotFound.
Result<std::pair<File, ImageInfo>> Store::OpenFile(const std::string& id) {
  ASSIGN_OR_RETURN(ImageInfo img, Get(id));
  std::string path = imagePath(id);
  auto f = platform::InputFile::Open(path);
  if (!f) return Fail(payloadOpenError(fmt::format("image {}", id), f.error()));
  return std::pair<File, ImageInfo>(File(std::move(*f)), std::move(img));
}

Error payloadOpenError(std::string_view what, const Error& openError) {
  // The text reaches clients: it names the record, never the server's folders.
  return Error::WithCause(
      fmt::format("store: the file of {} cannot be opened: {}", what, platform::SystemWords(openError)), openError);
}

// The record goes first: a crash between the two steps leaves a payload no record
// names (moved aside at the next start), never a record without its payload.
Status Store::Delete(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return Fail(Error(ErrImageNotFound));
  // Kept aside because both failure paths below put the record back.
  ImageInfo record = std::move(it->second);
  catalog_.erase(it);
  if (auto st = saveLocked(); !st) {
    catalog_[id] = std::move(record);
    return st;
  }
  // A payload that is already gone counts as deleted.
  if (auto st = ops_.Remove(imagePath(id)); !st && !st.error().isNotExist()) {
    // Held open (Windows): the image stays listed, as before the delete.
    catalog_[id] = std::move(record);
    (void)saveLocked();
    return st;
  }
  (void)core::RemoveAll(lineageDir(id));
  return Ok();
}

// A category that matches a stored one takes the stored spelling, and categories.json is written
// only when the name was new. A failed save restores the record and takes a newly added category
// out again.
Result<ImageInfo> Store::UpdateMetadata(const std::string& id, const std::string& name,
                                        const std::string& description, const std::string& category) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return Fail(Error(ErrImageNotFound));
  auto [spelling, added] = addCategoryLocked(category);
  ImageInfo prev = it->second;
  it->second.Name = name;
  it->second.Description = description;
  it->second.Category = spelling;
  if (auto st = saveLocked(nullptr, added); !st) {
    catalog_[id] = std::move(prev);
    if (added) removeCategoryLocked(spelling);
    return Fail(st.error());
  }
  return catalog_[id];
}

// Adds the record to the image's history whatever its result; only "success" changes size, digest,
// version and service time. The lock is held from the change to the end of any undo, so no reader
// sees a result that is then taken back.
Result<ImageInfo> Store::ApplyServiceResult(const std::string& id, int64_t size, const std::string& sha256,
                                            ServiceRecord record, const PayloadSwap* swap) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return Fail(Error(ErrImageNotFound));
  ImageInfo& img = it->second;
  const ImageInfo before = img;
  // Whatever version the caller set is discarded: a run that did not succeed is recorded with 0.
  record.Version = 0;
  if (record.Result == "success") {
    if (size > 0) img.SizeBytes = size;
    if (!sha256.empty()) img.SHA256 = sha256;
    // An image without a version counts as version 1, so 0 and 1 both become 2, and 2 becomes 3.
    img.Version = std::max<int64_t>(img.Version, 1) + 1;
    record.Version = img.Version;
    img.ServicedAt = record.Time;
  }
  img.ServiceHistory.push_back(std::move(record));
  if (auto st = saveLocked(); !st) {
    // A result that is not saved is not kept: memory, file and catalog stay as before.
    if (swap != nullptr) {
      if (auto back = putBackPayload(id, *swap); !back) {
        // The file is the new version now: the record in memory says so too, and the
        // next save of the catalog records it.
        core::log::Printf(
            "CRITICAL: image {}: the serviced version v{} could not be recorded ({}) and the previous file could not "
            "be put back ({}); the catalog will record the new version at its next save",
            id, img.Version, st.error().message(), back.error().message());
        return Fail(st.error());
      }
    }
    // Reached only when there was no swap or the previous payload is back in place, so record and
    // file agree again.
    img = before;
    return Fail(st.error());
  }
  // The held payload is let go only now that the catalog is saved, as it was the way back until
  // then. A failed pruning does not fail the result.
  if (swap != nullptr) {
    dropSwap(*swap);
    (void)pruneLineageLocked(id);
  }
  return img;
}

ImageStats Store::Stats() {
  std::lock_guard lk(mu_);
  ImageStats s;
  for (const auto& [id, img] : catalog_) {
    ++s.images;
    s.bytes += img.SizeBytes;
  }
  return s;
}

std::vector<std::string> Store::Categories() {
  std::lock_guard lk(mu_);
  return categoriesLocked();
}

// Here a match is an error, so the name is looked up and added directly and not through
// addCategoryLocked, which would accept it.
Status Store::CreateCategory(const std::string& name) {
  std::lock_guard lk(mu_);
  std::string t(core::TrimSpace(name));
  if (t.empty()) return Fail(Error("store: category name is required"));
  if (categoryLocked(t)) return Fail(Error(ErrCategoryExists));
  categories_.push_back(t);
  if (auto st = saveCategoriesLocked(); !st) {
    removeCategoryLocked(t);
    return st;
  }
  return Ok();
}

Result<std::vector<ImageInfo>> Store::RenameCategory(const std::string& oldName, const std::string& newName) {
  std::lock_guard lk(mu_);
  const std::string* found = categoryLocked(oldName);
  if (!found) return Fail(Error(ErrCategoryNotFound));
  // Copied, because `found` points into categories_, which changes below.
  std::string old = *found;
  std::string t(core::TrimSpace(newName));
  if (t.empty()) return Fail(Error("store: category name is required"));
  // A match with the category being renamed is allowed, so that "servers" can become "Servers"; a
  // match with another one is refused.
  if (const std::string* other = categoryLocked(t); other && !core::EqualFold(core::TrimSpace(*other), core::TrimSpace(old))) {
    return Fail(Error(ErrCategoryExists));
  }
  // Any number of images may change, so the whole catalog and the category list are kept for the
  // undo.
  auto snapshot = catalog_;
  auto setBefore = categories_;
  for (auto& [id, img] : catalog_) {
    if (core::EqualFold(core::TrimSpace(img.Category), core::TrimSpace(old))) img.Category = t;
  }
  removeCategoryLocked(old);
  categories_.push_back(t);
  // Both files go into one change, so the records on disk do not name a category that
  // categories.json has lost.
  if (auto st = saveLocked(nullptr, true); !st) {
    catalog_ = std::move(snapshot);
    categories_ = std::move(setBefore);
    return Fail(st.error());
  }
  return listLocked();
}

}  // namespace corvane::store
