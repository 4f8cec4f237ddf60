#pragma once
// The image store: one root folder holding the catalog of images and their WIM
// payloads, the categories, retained versions for rollback, driver packs and
// deployment profiles with encrypted secret fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"
#include "internal/platform/process.h"
#include "internal/protocol/protocol.h"

namespace corvane::platform {
class SaveSet;
}

namespace corvane::store {

using protocol::DeployProfile;
using protocol::DriverPack;
using protocol::ImageInfo;
using protocol::ServiceRecord;

inline const core::ErrorValue ErrImageNotFound{"store: image not found"};
inline const core::ErrorValue ErrCategoryNotFound{"store: category not found"};
inline const core::ErrorValue ErrCategoryExists{"store: category already exists"};
inline const core::ErrorValue ErrDriverPackNotFound{"store: driver pack not found"};
inline const core::ErrorValue ErrDriverPackUnusable{"store: driver pack is not usable"};
inline const core::ErrorValue ErrDriverPackExists{"store: driver pack already stored"};
inline const core::ErrorValue ErrProfileNotFound{"store: deployment profile not found"};
// A capture completed before its file was written: neither the captured file nor a
// payload an earlier attempt moved into the store is there.
inline const core::ErrorValue ErrCapturedFileMissing{"store: the captured file does not exist"};

// A stream of bytes, such as a request body: reads up to buf.size() bytes into buf
// and returns how many; 0 means the end of the stream.
using ByteSource = std::function<core::Result<size_t>(std::span<char> buf)>;
ByteSource SourceFromString(std::string data);
// Reads from an open descriptor; the caller keeps it open until the source is done.
ByteSource SourceFromFd(int fd);

// Progress of a long copy: bytes done, bytes in all (0 when unknown).
using Progress = std::function<void(int64_t done, int64_t total)>;

// The file operations whose failures differ on Windows, where a file that someone
// holds open can be neither renamed over nor deleted, and the clock of the rename
// retries. Tests replace them to reach those failures here.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Renames `from` over `to`, replacing a file at `to`.
  virtual core::Status Rename(const std::string& from, const std::string& to);
  // Deletes one file; a missing file gives an error with isNotExist().
  virtual core::Status Remove(const std::string& path);
  // Makes `link` a hard link to `existing`.
  virtual core::Status Link(const std::string& existing, const std::string& link);
  virtual void Sleep(std::chrono::milliseconds d);
};
// The real file operations, shared by every store that is given none.
std::shared_ptr<FileOps> RealFileOps();

inline constexpr int64_t kGiB = int64_t{1} << 30;

// Size limits of a driver-pack upload; tests lower them to reach the boundaries.
struct DriverLimits {
  int64_t uploadBytes = 4 * kGiB;    // the upload itself
  int64_t expandedBytes = 8 * kGiB;  // the files of an expanded CAB together
};

struct Options {
  std::shared_ptr<FileOps> fileOps;   // null: RealFileOps()
  DriverLimits driverLimits;
  std::function<core::Time()> now;    // null: the system clock
};

// A file opened for reading; closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(platform::InputFile f) : f_(std::move(f)) {}
  int fd() const { return f_.fd(); }
  const std::string& path() const { return f_.path(); }

 private:
  platform::InputFile f_;
};

struct ImageStats {
  int64_t images = 0;
  int64_t bytes = 0;
};

class Store;
using StorePtr = std::shared_ptr<Store>;

// What a replacement of an image's payload did, kept until the catalog has recorded
// the result: until then the previous payload can be put back.
struct PayloadSwap {
  std::string held;           // a private link to the previous payload, or empty
  std::string snapshot;       // the retained file of the previous version, or empty
  bool snapshotMade = false;  // `snapshot` was made by this replacement
};

// Opens (creating its folders) the store at `root`. `profileKey` is the 32-byte key
// of the profiles' secret fields, or empty when the server has none.
core::Result<StorePtr> Open(const std::string& root, std::string_view profileKey, Options opts = {});

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }

  // --- catalog and categories ---
  std::vector<ImageInfo> List();
  // The whole list as the reply sends it (compact JSON and a newline), made once
  // per change of the catalog and shared by every reader until the next one.
  std::shared_ptr<const std::string> ListJSON();
  core::Result<ImageInfo> Get(const std::string& id);
  core::Result<std::string> ImageFilePath(const std::string& id);
  core::Result<std::pair<File, ImageInfo>> OpenFile(const std::string& id);
  core::Status Delete(const std::string& id);
  core::Result<ImageInfo> UpdateMetadata(const std::string& id, const std::string& name,
                                         const std::string& description, const std::string& category);
  // With `swap` (what SwapPayload did for this result): a result the catalog cannot
  // save puts the previous payload back, so that a failure leaves the image as it was.
  core::Result<ImageInfo> ApplyServiceResult(const std::string& id, int64_t size, const std::string& sha256,
                                             ServiceRecord record, const PayloadSwap* swap = nullptr);
  ImageStats Stats();
  std::vector<std::string> Categories();
  core::Status CreateCategory(const std::string& name);
  core::Result<std::vector<ImageInfo>> RenameCategory(const std::string& oldName, const std::string& newName);

  // --- intake and relocation ---
  // Both refuse a WIM cut short (wimmeta::errCutShort) and keep nothing of it.
  core::Result<ImageInfo> CreateWithIntent(const std::string& name, const std::string& description,
                                           const std::string& osName, const std::string& category,
                                           const std::string& createdBy, const std::string& intent,
                                           const ByteSource& stream);
  core::Result<ImageInfo> CreateFromFileWithIDAndIntent(std::string id, const std::string& name,
                                                        const std::string& description, const std::string& osName,
                                                        const std::string& category, const std::string& createdBy,
                                                        const std::string& intent, const std::string& source);
  // Moves the whole store to the empty folder `newRoot` and returns the store there.
  core::Result<StorePtr> Relocate(const std::string& newRoot);

  // --- retained versions and rollback ---
  void SetLineageKeep(int n);
  int LineageKeep() const { return lineageKeep_.load(); }
  // Retained versions per image: 0 when none are kept, else how many.
  int lineageKeepOrDefault() const;
  core::Status ReplacePayload(const std::string& id, const std::string& newPath, const Progress& progress);
  // ReplacePayload that leaves the pruning to ApplyServiceResult, which can still
  // undo it when the result cannot be recorded. A new file cut short is refused.
  core::Result<PayloadSwap> SwapPayload(const std::string& id, const std::string& newPath, const Progress& progress);
  // The retained versions of an image, newest first.
  std::vector<int64_t> RetainedVersions(const std::string& id);
  // Retained versions per image that a keep setting (SetLineageKeep's meaning:
  // 0 the default, below 0 none) leaves.
  static int keptVersionsFor(int keepSetting);
  // What pruning every image to a keep setting takes away, per image with
  // anything to take, by name (newest first within each); nothing is deleted.
  struct LineagePrune {
    std::string id;
    std::string name;
    std::vector<int64_t> versions;  // deleted, or to be deleted
    std::vector<int64_t> failed;    // whose deletion failed; they stay
  };
  std::vector<LineagePrune> PlanPruneAllLineage(int keepSetting);
  // Prunes every image to the current keep setting and says what went.
  std::vector<LineagePrune> PruneAllLineageListed();
  int PruneAllLineage();
  // Whether everything `plan` takes is in `confirmed` (by image ID and version):
  // an administrator who agreed to `confirmed` agreed to `plan`.
  static bool PlanConfirmed(const std::vector<LineagePrune>& plan, const std::vector<LineagePrune>& confirmed);
  // Prunes every image to `keepSetting`, deleting only versions in `confirmed`:
  // one that became due since it was listed stays. Says what went.
  std::vector<LineagePrune> PruneAllLineageConfirmed(int keepSetting, const std::vector<LineagePrune>& confirmed);
  core::Result<ImageInfo> Rollback(const std::string& id, int64_t version, const std::string& by);
  int RemoveServicingDebris();
  // Once at start, before the store is used: deletes the temporary files of writes
  // that never finished and moves each image or driver-pack file that no record
  // names (nor `heldImageIDs`, the images a capture in progress may name) into the
  // store's "quarantine" folder.
  struct StartSweep {
    std::vector<std::string> removedTemps;  // paths below the store folder
    std::vector<std::string> quarantined;   // names as they were in images/ or drivers/
  };
  StartSweep SweepAtStart(const std::vector<std::string>& heldImageIDs);
  std::string quarantineDir() const;
  std::pair<int64_t, bool> currentVersionOrOne(const std::string& id);

  // --- driver packs ---
  // A pack the store already holds (sameDriverPack) is refused with
  // ErrDriverPackExists, its text naming the pack that holds it: a PC of the model
  // would get it twice. Packs loaded from the file are kept as they are.
  core::Result<DriverPack> CreateDriver(const std::string& name, const std::vector<std::string>& models,
                                        const std::string& createdBy, const ByteSource& upload);
  std::vector<DriverPack> ListDrivers();
  std::vector<DriverPack> MatchDrivers(const std::string& model);
  core::Result<std::pair<File, DriverPack>> OpenDriver(const std::string& id);
  core::Status DeleteDriver(const std::string& id);

  // --- deployment profiles ---
  std::vector<DeployProfile> ListProfiles();
  core::Result<DeployProfile> GetProfile(const std::string& id);
  core::Result<DeployProfile> SaveProfile(DeployProfile p);
  core::Status DeleteProfile(const std::string& id);
  core::Result<int64_t> AllocateSeq(const std::string& id);
  std::vector<std::string> ProfileWarnings() const { return profileWarnings_; }

  // Path helpers.
  std::string catalogPath() const;
  std::string categoriesPath() const;
  std::string driversPath() const;
  std::string profilesPath() const;
  std::string imagePath(const std::string& id) const;
  std::string lineageDir(const std::string& id) const;
  std::string lineagePath(const std::string& id, int64_t version) const;
  std::string driverZipPath(const std::string& id) const;

 private:
  struct Token {};

 public:
  Store(Token, std::string dir, std::string key, Options opts);

 private:
  friend core::Result<StorePtr> Open(const std::string&, std::string_view, Options);

  core::Time now() const;
  // What the lineage folders hold and what a prune takes: the store lock keeps a
  // rollback or a servicing result from changing them meanwhile.
  std::vector<int64_t> retainedVersionsLocked(const std::string& id) const;
  core::Status pruneLineageLocked(const std::string& id);
  std::vector<LineagePrune> planPruneAllLineageLocked(int keepSetting);
  // Deletes the versions of `plan`, oldest first, and says in it what went.
  void prunePlanLocked(std::vector<LineagePrune>& plan);
  // A private hard link to the image's payload as it is now, or empty when none can
  // be made; its name is servicing debris, swept at start.
  std::string holdPayload(const std::string& id);
  // Puts back the payload `swap` kept; the retained file it made is gone afterwards.
  core::Status putBackPayload(const std::string& id, const PayloadSwap& swap);
  void dropSwap(const PayloadSwap& swap);
  // `changed`: the one record changed since the last save. The others are then
  // written from their encodings without being compared, which at ten thousand
  // images is most of the cost of a save. With `categories`, categories.json is
  // saved with it: both files change or neither does. A failure changes nothing on
  // disk; the caller puts its tables back.
  // With `into`, the files join that change instead of being saved at once.
  core::Status saveLocked(const std::string* changed = nullptr, bool categories = false,
                          platform::SaveSet* into = nullptr);
  std::vector<ImageInfo> listLocked() const;
  // The catalog newest first, without copies.
  std::vector<const ImageInfo*> orderLocked() const;
  struct encodedImage;
  const encodedImage& encodedLocked(const ImageInfo& img);
  core::Status loadCatalog();
  core::Status loadCategories();
  void fillMissingArchitectures();
  const std::string* categoryLocked(std::string_view name) const;
  std::pair<std::string, bool> addCategoryLocked(std::string_view name);
  void removeCategoryLocked(const std::string& spelling);
  // Puts a new record into the catalog with its category (the stored spelling when
  // one matches) and saves both; a failed save takes both out again.
  core::Status catalogWithCategoryLocked(ImageInfo& img);
  std::vector<std::string> categoriesLocked() const;
  core::Status saveCategoriesLocked();
  std::string categoriesText() const;
  std::string storedCategorySpellingLocked(std::string_view name) const;

  core::Status loadDrivers();
  core::Status saveDriversLocked(platform::SaveSet* into = nullptr);
  std::vector<DriverPack> listDriversLocked() const;

  core::Status loadProfiles();
  core::Status saveProfilesLocked(platform::SaveSet* into = nullptr);
  std::vector<DeployProfile> listProfilesLocked() const;

  core::Status checkNotSameStoreLocked(const std::string& newRoot) const;

  const std::string dir_;
  std::mutex mu_;
  std::unordered_map<std::string, ImageInfo> catalog_;
  // ListJSON's reply; dropped by every save of the catalog.
  std::shared_ptr<const std::string> listReply_;
  // Each record as last encoded, with its two encodings: reused while the record
  // is still equal to it, so a change encodes one record, not the whole catalog.
  struct encodedImage {
    ImageInfo info;
    std::string file;   // its element of catalog.json, without the separator before it
    std::string reply;  // compact, as in the list reply
  };
  std::unordered_map<std::string, encodedImage> encoded_;
  // Every record's encoding matched the catalog when the last save completed, and
  // `ordered_` held the catalog in its order; any save clears it until it succeeds.
  bool encodedCurrent_ = false;
  struct orderedImage {
    const ImageInfo* info;  // nodes of catalog_ and encoded_, stable while they stay
    const encodedImage* encoded;
  };
  std::vector<orderedImage> ordered_;
  std::vector<std::string> categories_;
  std::unordered_map<std::string, DriverPack> drivers_;
  std::unordered_map<std::string, DeployProfile> profiles_;
  const std::string profileKey_;
  std::vector<std::string> profileWarnings_;
  std::atomic<int> lineageKeep_{0};
  Options opts_;
  FileOps& ops_;
};

// --- file routines shared by the store's operations ---

// Copies `src` to `dst` (created or truncated, mode 0666). The copy and its folder
// are flushed to disk, since every caller removes the source afterwards.
core::Status copyFile(const std::string& src, const std::string& dst);
// Renames `src` to `dst`; across volumes copies and then removes the source.
core::Status moveFile(FileOps& ops, const std::string& src, const std::string& dst);
// Copies through an owner-only temporary file beside `dst`, renamed over it once.
core::Status copyFileAtomic(FileOps& ops, const std::string& src, const std::string& dst,
                            const Progress& progress);
struct HashedCopy {
  int64_t bytes = 0;
  std::string sha256;
};
// Copies and hashes in one pass, then renames over `dst` with renameReplacing.
core::Result<HashedCopy> copyFileHashed(FileOps& ops, const std::string& src, const std::string& dst);
// Renames with up to 8 attempts, waiting 250 ms, 500 ms, ... 2 s after each failure
// that is not a missing file.
core::Status renameReplacing(FileOps& ops, const std::string& from, const std::string& to);
core::Status copyLineage(const std::string& srcDir, const std::string& dstDir);
// wimmeta::CheckWhole's errCutShort for a WIM cut short; any other file passes
// (a whole WIM whose metadata cannot be read is still cataloged).
core::Status refuseCutShort(const std::string& path);
// A file handed in from a folder clients write to: a regular file (its link's own
// status) with one name.
core::Status checkIntakeFile(const platform::FileStatus& st);
// Moves the file `src`, as `checked` describes it, to `dst`. A rename is checked
// after the fact to have moved that same file; across volumes the file is copied
// from a descriptor opened without following links and the copy's digest is
// returned.
core::Result<std::optional<HashedCopy>> moveIntakeFile(FileOps& ops, const std::string& src, const std::string& dst,
                                                       const platform::FileStatus& checked);

// Streams `source` into the open descriptor `fd` and through SHA-256 at once. With
// limit >= 0 it reads at most limit + 1 bytes and sets overLimit when there were
// more than `limit`. The first `keepFirst` bytes are kept in `first`.
struct StreamResult {
  int64_t bytes = 0;
  std::string sha256;
  std::string first;
  bool overLimit = false;
};
core::Result<StreamResult> streamToFile(const ByteSource& source, int fd, const std::string& pathForErrors,
                                        int64_t limit = -1, size_t keepFirst = 0);

// --- driver packs ---

// Whether two packs are the same pack: the same SHA-256 of the stored ZIP and the
// same model patterns, as a set, trimmed and without regard to case (as a PC's
// model is matched). The same ZIP for other models is another pack.
bool sameDriverPack(const DriverPack& a, const DriverPack& b);

// "" for a ZIP, "cab", "exe" or "unknown", by the first bytes of an upload.
std::string ClassifyDriverUpload(std::string_view first);
core::Error DriverUploadRejection(std::string_view kind);
// Counts the .inf entries of the ZIP at `zipPath`; a refusal when there is none.
core::Result<int64_t> InspectDriverPackZip(const std::string& zipPath);
// Expands the CAB at `cabPath` and writes its files as a ZIP to `zipPath` (which may
// be `cabPath` itself: the CAB is copied away first).
core::Status ConvertCabToDriverZip(const std::string& cabPath, const std::string& zipPath,
                                   const DriverLimits& limits = {});
// Writes a ZIP of every file under `folder` (Deflate, no modification times).
core::Status zipDirectory(const std::string& folder, const std::string& zipPath, int64_t limitBytes);
// Names of the files a CAB holds, as written in it.
core::Result<std::vector<std::string>> cabEntryNames(const std::string& cabPath);
// Whether an entry name would land outside an extractor's target folder: absolute,
// a drive letter, or a ".." segment, with either separator.
bool cabEntryEscapesFolder(std::string name);
// The platform's command that expands a CAB (platform::CabExpandCommand), limited
// to 10 minutes.
platform::Command cabExpandCommand(const std::string& cabPath, const std::string& expandedDir);
core::Result<HashedCopy> driverFileIdentity(const std::string& path);

// --- profile secret fields ---
inline constexpr std::string_view kEncPrefix = "cvnenc:v1:";
core::Result<std::string> encryptField(std::string_view key, std::string_view value);
core::Result<std::string> decryptField(std::string_view key, std::string_view value);

// The error of a payload that cannot be opened: a text naming `what` and the
// system's reason, no path; `openError`, with its path, is the cause.
core::Error payloadOpenError(std::string_view what, const core::Error& openError);

// Twelve hexadecimal characters of either case.
bool validID(std::string_view id);
core::Result<std::string> newID();

}  // namespace corvane::store
