/*
 * Measures the free space of the volume behind a path and refuses uploads that would eat into the
 * store's reserve. The check of a declared length and the check during streaming share one path:
 * both go through guardUpload, which hands the decision to platform::GuardFile and supplies the
 * wording of the refusal. A total of 0 means "unknown" throughout, and then nothing is refused.
 */
#include "internal/server/library/space.h"

#include <fmt/format.h>

namespace corvane::server {

diskSpace diskFree(const std::string& path) {
  // A system call takes a path as text ended by NUL, so it would measure the folder named before
  // the NUL.
  if (path.find('\0') != std::string::npos) return {};
  auto s = platform::VolumeSpace(path);
  if (s.totalBytes == 0) return {};
  return {s.freeBytes, s.totalBytes};
}

platform::VolumeSpaceFunc volumeSpaceOf(DiskFreeFunc df) {
  // `df` is moved into the closure, which can therefore outlive the caller's variable.
  return [df = std::move(df)](const std::string& dir) {
    diskSpace s = df(dir);
    return platform::DiskSpace{s.free, s.total};
  };
}

namespace {
core::Error storeFull(std::string_view image, const std::string& storeDir, uint64_t free) {
  // Wrapping errImageStoreFull keeps it recognisable through is(), which receiveImage relies on.
  return core::Wrapf(core::Error(errImageStoreFull),
                     "{}: this image {} but the Kelm's image store {} has only {} free, and {} must stay free. Free up "
                     "space on the Kelm or move its image store, then send it again",
                     errImageStoreFull.text(), image, storeDir, platform::FormatFreeBeside(free, kStoreReserveBytes),
                     platform::FormatBytes(kStoreReserveBytes));
}
}  // namespace

core::Status uploadCapacityError(const std::string& storeDir, int64_t size, uint64_t free, uint64_t total) {
  return uploadCapacityCheck(storeDir, size, [=](const std::string&) { return diskSpace{free, total}; });
}

core::Status uploadCapacityCheck(const std::string& storeDir, int64_t size, const DiskFreeFunc& df) {
  auto guard = guardUpload(storeDir, size, df);
  // A guard that was granted is dropped here, as this check is about the declared length alone.
  if (!guard) return core::Fail(guard.error());
  return core::Ok();
}

core::Result<platform::ReserveGuard> guardUpload(const std::string& storeDir, int64_t size, const DiskFreeFunc& df) {
  return platform::GuardFile(storeDir, size, kStoreReserveBytes, "the upload", volumeSpaceOf(df),
                             [](const std::string& dir, uint64_t bytes, bool declared, uint64_t free) {
                               // Gives "this image is 5.5 GiB" for a declared length and "this
                               // image reached 11.0 MiB" for a running count.
                               return storeFull((declared ? "is " : "reached ") + platform::FormatBytes(bytes), dir,
                                                free);
                             });
}

}  // namespace corvane::server
