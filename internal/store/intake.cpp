// Image intake (uploads and captures) and moving the whole store to a new root.

#include <optional>

#include "internal/core/files.h"
#include "internal/fileutil/fileutil.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/save.h"
#include "internal/store/records.h"
#include "internal/store/store.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

std::string architectureOf(const std::string& path) {
  auto sizes = wimmeta::ReadImageSizes(path, 1);
  return sizes ? sizes->architecture : std::string();
}

bool sameTexts(const ImageInfo& a, const ImageInfo& b) {
  return a.Name == b.Name && a.Description == b.Description && a.OSName == b.OSName && a.Category == b.Category &&
         a.CreatedBy == b.CreatedBy && a.CaptureIntent == b.CaptureIntent;
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

Status refuseCutShort(const std::string& path) {
  auto whole = wimmeta::CheckWhole(path);
  if (!whole && whole.error().is(wimmeta::errCutShort)) return whole;
  return Ok();
}

Status Store::catalogWithCategoryLocked(ImageInfo& img) {
  auto [spelling, added] = addCategoryLocked(img.Category);
  if (!spelling.empty()) img.Category = spelling;
  Status st = putSaved(catalog_, img.ID, img, [&] { return saveLocked(&img.ID, added); });
  if (!st && added) removeCategoryLocked(spelling);
  return st;
}

Result<ImageInfo> Store::CreateWithIntent(const std::string& name, const std::string& description,
                                          const std::string& osName, const std::string& category,
                                          const std::string& createdBy, const std::string& intent,
                                          const ByteSource& stream) {
  ASSIGN_OR_RETURN(std::string id, newID());
  std::string final = imagePath(id);
  std::string part = final + ".part";
  ASSIGN_OR_RETURN(auto out, platform::OutputFile::Create(part, 0666, platform::OutputFile::Open::kTruncate));
  auto copied = streamToFile(stream, out.fd(), part);
  Status st = Ok();
  if (!copied) st = Fail(copied.error());
  // On disk before the catalog that lists it.
  if (st) st = platform::FlushFile(out.fd(), part);
  if (auto closed = out.close(); !closed && st) st = closed;
  if (st) st = refuseCutShort(part);
  if (st) st = ops_.Rename(part, final);
  if (!st) {
    (void)platform::RemoveFile(part);
    return Fail(st.error());
  }
  (void)platform::SyncDir(platform::PathParent(final));

  ImageInfo img;
  img.ID = id;
  img.Name = name;
  img.Description = description;
  img.OSName = osName;
  img.Category = category;
  img.SizeBytes = copied->bytes;
  img.SHA256 = copied->sha256;
  img.CreatedAt = now();
  img.CreatedBy = createdBy;
  img.CaptureIntent = intent;
  img.Architecture = architectureOf(final);

  std::unique_lock lk(mu_);
  Status saved = catalogWithCategoryLocked(img);
  if (!saved) {
    lk.unlock();
    // A catalog that could not be put back lists the image at the next start: its
    // file stays for it.
    if (saved.error().as<platform::SaveNotUndone>() == nullptr) (void)ops_.Remove(final);
    return Fail(saved.error());
  }
  return img;
}

Result<ImageInfo> Store::CreateFromFileWithIDAndIntent(std::string id, const std::string& name,
                                                       const std::string& description, const std::string& osName,
                                                       const std::string& category, const std::string& createdBy,
                                                       const std::string& intent, const std::string& source) {
  if (!validID(id)) return Fail(Error("store: image ID must be 12 hexadecimal characters"));
  // Stored in lower case, the one form the rest of the system accepts.
  id = lowerASCII(std::move(id));
  std::string target = imagePath(id);

  ImageInfo want;
  want.ID = id;
  want.Name = name;
  want.Description = description;
  want.OSName = osName;
  want.CreatedBy = createdBy;
  want.CaptureIntent = intent;

  std::optional<ImageInfo> stored;
  {
    std::lock_guard lk(mu_);
    // Compared as the store would spell the category, so that a retry matches.
    want.Category = storedCategorySpellingLocked(category);
    if (auto it = catalog_.find(id); it != catalog_.end()) stored = it->second;
  }

  if (stored) {
    if (!sameTexts(want, *stored)) return Fail(core::Errorf("store: image ID {} is already used by a different image", id));
    if (auto st = platform::StatPath(target); !st) {
      const Error& e = st.error();
      return Fail(core::Wrapf(e, "store: cataloged image {} lost its payload: {}", id, e.message()));
    }
    if (auto st = platform::StatPath(source); !st) {
      if (st.error().isNotExist()) return *stored;
      return Fail(st.error());
    }
    ASSIGN_OR_RETURN(auto digest, fileutil::SHA256File(source));
    if (digest.bytes == stored->SizeBytes && digest.sha256 == stored->SHA256) return *stored;
    return Fail(core::Errorf("store: image ID {} is already used by different payload content", id));
  }

  // The source lies in a folder a client writes to: only a regular file with one
  // name is taken, never a link to one of the server's own files.
  bool fromSource = false;
  auto src = platform::LinkStatPath(source);
  if (!src) {
    if (!src.error().isNotExist()) {
      return Fail(platform::RetellSystemError(src.error(), "stat", source));
    }
    // Nor did an earlier attempt move it here: nothing was captured yet.
    if (auto moved = platform::LinkStatPath(target); !moved && moved.error().isNotExist()) {
      return Fail(core::Wrapf(Error(ErrCapturedFileMissing), "store: the captured file {} does not exist", source));
    }
  } else {
    TRY(checkIntakeFile(*src));
    fromSource = true;
  }
  std::optional<HashedCopy> copied;
  if (fromSource) {
    ASSIGN_OR_RETURN(copied, moveIntakeFile(ops_, source, target, *src));
  }
  auto moveBack = [&]() -> Status { return fromSource ? moveFile(ops_, target, source) : Status(Ok()); };
  // Read where the move checked it to be the file that was handed in.
  if (auto whole = refuseCutShort(target); !whole) {
    (void)moveBack();
    return Fail(whole.error());
  }
  HashedCopy digest;
  if (copied && !copied->sha256.empty()) {
    digest = *copied;
  } else {
    // The target lies in the store's own folder and was checked after the move.
    auto d = fileutil::SHA256File(target);
    if (!d) {
      (void)moveBack();
      return Fail(d.error());
    }
    digest = {d->bytes, d->sha256};
  }
  ImageInfo img = want;
  img.Category = category;
  img.Architecture = architectureOf(target);
  img.CreatedAt = now();
  img.SizeBytes = digest.bytes;
  img.SHA256 = digest.sha256;

  std::lock_guard lk(mu_);
  if (auto it = catalog_.find(id); it != catalog_.end()) {
    want.Category = storedCategorySpellingLocked(category);
    const ImageInfo& other = it->second;
    if (sameTexts(want, other) && other.SizeBytes == img.SizeBytes && other.SHA256 == img.SHA256) return other;
    (void)moveBack();
    return Fail(core::Errorf("store: image ID {} is already used by a different image", id));
  }
  Status saved = catalogWithCategoryLocked(img);
  if (saved) return img;
  // A catalog that could not be put back lists the image at the next start.
  if (saved.error().as<platform::SaveNotUndone>() != nullptr) return Fail(saved.error());
  if (auto back = moveBack(); !back) {
    return Fail(core::Wrapf(back.error(), "store: catalog save failed ({}) and restoring capture source failed: {}",
                            saved.error().message(), back.error().message()));
  }
  return Fail(saved.error());
}

Status checkIntakeFile(const platform::FileStatus& st) {
  if (!st.isRegular()) return Fail(Error("store: the captured file is not a regular file"));
  if (st.links != 1) return Fail(Error("store: the captured file has more than one name"));
  return Ok();
}

Result<std::optional<HashedCopy>> moveIntakeFile(FileOps& ops, const std::string& src, const std::string& dst,
                                                 const platform::FileStatus& checked) {
  auto sameFile = [&](const platform::FileStatus& st) {
    return st.volumeId == checked.volumeId && st.fileId == checked.fileId;
  };
  if (ops.Rename(src, dst)) {
    // What was renamed may have been swapped in after the check.
    auto st = platform::LinkStatPath(dst);
    if (!st || !sameFile(*st) || !checkIntakeFile(*st)) {
      (void)ops.Rename(dst, src);
      return Fail(Error("store: the captured file changed while it was taken in"));
    }
    return std::optional<HashedCopy>();
  }
  // Across volumes: copied from a descriptor opened without following links.
  ASSIGN_OR_RETURN(auto in, platform::InputFile::OpenNoFollow(src));
  if (auto st = in.status(); !st || !sameFile(*st) || !checkIntakeFile(*st)) {
    return Fail(Error("store: the captured file changed while it was taken in"));
  }
  std::string part = dst + ".part";
  ASSIGN_OR_RETURN(auto out, platform::OutputFile::Create(part, 0666, platform::OutputFile::Open::kTruncate));
  auto copied = streamToFile(SourceFromFd(in.fd()), out.fd(), part);
  (void)in.close();
  Status done = copied ? Status(Ok()) : Status(Fail(copied.error()));
  if (done) done = out.flush();
  if (auto closed = out.close(); !closed && done) done = closed;
  if (done) done = ops.Rename(part, dst);
  if (!done) {
    (void)platform::RemoveFile(part);
    return Fail(done.error());
  }
  if (auto synced = platform::SyncDir(platform::PathParent(dst)); !synced) {
    (void)platform::RemoveFile(dst);
    return Fail(synced.error());
  }
  if (auto rm = ops.Remove(src); !rm) {
    (void)platform::RemoveFile(dst);
    return Fail(rm.error());
  }
  return std::optional<HashedCopy>(HashedCopy{copied->bytes, copied->sha256});
}

// --- relocation -----------------------------------------------------------------------

namespace {
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool ok = false;
};
FileID fileID(const std::string& path) {
  auto st = platform::StatPath(path);
  if (!st) return {};
  return {st->volumeId, st->fileId, true};
}
bool same(const FileID& a, const FileID& b) { return a.ok && b.ok && a.dev == b.dev && a.ino == b.ino; }
}  // namespace

// A new root that is the current one under another name, or whose images or drivers
// folder is the current one, would have every payload copied onto itself.
Status Store::checkNotSameStoreLocked(const std::string& newRoot) const {
  for (const char* sub : {"", "images", "drivers"}) {
    if (same(fileID(core::JoinPath(newRoot, sub)), fileID(core::JoinPath(dir_, sub)))) {
      return Fail(core::Errorf("store: {} is the current store folder under another name", core::JoinPath(newRoot, sub)));
    }
  }
  return Ok();
}

Result<StorePtr> Store::Relocate(const std::string& newRoot) {
  std::lock_guard lk(mu_);
  if (core::PathExists(core::JoinPath(newRoot, "catalog.json"))) {
    return Fail(core::Errorf(
        "store: {} already contains an Corvane store \u2014 set it without migration to adopt it instead", newRoot));
  }
  TRY(checkNotSameStoreLocked(newRoot));
  ASSIGN_OR_RETURN(StorePtr next, Open(newRoot, profileKey_, opts_));
  TRY(checkNotSameStoreLocked(newRoot));

  std::lock_guard nlk(next->mu_);
  for (const auto& [id, img] : catalog_) {
    if (auto st = copyFile(imagePath(id), next->imagePath(id)); !st) {
      return Fail(core::Wrapf(st.error(), "store: migrating image {}: {}", id, st.error().message()));
    }
    if (auto st = copyLineage(lineageDir(id), next->lineageDir(id)); !st) {
      return Fail(core::Wrapf(st.error(), "store: migrating rollback history for image {}: {}", id, st.error().message()));
    }
    next->catalog_[id] = img;
  }
  for (const auto& [id, d] : drivers_) {
    if (auto st = copyFile(driverZipPath(id), next->driverZipPath(id)); !st) {
      return Fail(core::Wrapf(st.error(), "store: migrating driver pack {}: {}", id, st.error().message()));
    }
    next->drivers_[id] = d;
  }
  for (const auto& [id, p] : profiles_) next->profiles_[id] = p;
  // Merged by the same rule as a new category, so no two differ only in case.
  for (const auto& c : categories_) next->addCategoryLocked(c);

  // The four tables arrive together or not at all, flushed before the old files go:
  // a half-written store would refuse the next try as one that already exists.
  // The catalog, which marks a store, comes last.
  platform::SaveSet tables;
  TRY(next->saveDriversLocked(&tables));
  TRY(next->saveProfilesLocked(&tables));
  TRY(next->saveLocked(nullptr, true, &tables));
  TRY(tables.Commit());

  for (const auto& [id, img] : catalog_) {
    (void)ops_.Remove(imagePath(id));
    (void)core::RemoveAll(lineageDir(id));
  }
  for (const auto& [id, d] : drivers_) (void)ops_.Remove(driverZipPath(id));
  for (const auto& p : {catalogPath(), categoriesPath(), driversPath(), profilesPath()}) (void)ops_.Remove(p);
  catalog_.clear();
  listReply_.reset();
  encoded_.clear();
  ordered_.clear();
  encodedCurrent_ = false;
  categories_.clear();
  drivers_.clear();
  profiles_.clear();
  return next;
}

}  // namespace corvane::store
