#pragma once
// Free and total bytes of the volume holding a path, and the free space that
// writers leave on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::platform {

struct DiskSpace {
  uint64_t freeBytes = 0;   // available to this process
  uint64_t totalBytes = 0;
};

// Both 0 when the system cannot tell.
DiskSpace VolumeSpace(const std::string& path);

// How the checks below read a volume; tests give a volume of their own.
using VolumeSpaceFunc = std::function<DiskSpace(const std::string&)>;

// The reserves, in two ordered tiers, so that a large writer stops while small
// records still fit, and the records stop while the server's own files do.
//
// Small records (events, boot reports, client logs; a few MiB each at most) keep
// 256 MiB. That is what the server rewrites beside them, with room to spare:
// settings and sign-in take KiB; catalog.json of 10,000 images with three
// servicing runs each is 21 MB and is written beside the old one; a restore
// copies the four catalogs beside the live ones; the log file rotates at 5 MiB.
inline constexpr uint64_t kRecordReserveBytes = uint64_t{256} << 20;
// Large files (image uploads and captures, servicing uploads, driver packs,
// update-pool and feed downloads) keep 2 GiB: room for the records a PC sends
// after its deployment, however full an upload left the disk, and for backups
// and restores of the data folder (a restore takes up to 512 MiB uploaded and
// 1 GiB staged).
inline constexpr uint64_t kBulkReserveBytes = uint64_t{2} << 30;
static_assert(kRecordReserveBytes < kBulkReserveBytes, "records must outlast large writers");

// A write refused because it would take its volume under the reserve (507).
inline const core::ErrorValue ErrVolumeReserve{"not enough free space"};

// A byte count for people: "512 B", "1.0 MiB", "2.0 GiB" (one decimal, binary units).
std::string FormatBytes(uint64_t n);
// `free` shown beside `kept` (as FormatBytes shows it), with as many decimals as
// it takes to tell the two apart: "1.98 GiB" beside "2.0 GiB", never "2.0 GiB".
std::string FormatFreeBeside(uint64_t free, uint64_t kept);

// Room taken by a write in progress: every other writer's check counts it as
// gone until the hold ends, so writers at once cannot pass the reserve together.
class ReserveHold {
 public:
  ReserveHold() = default;
  explicit ReserveHold(uint64_t bytes) : bytes_(bytes) {}
  ReserveHold(ReserveHold&& o) noexcept : bytes_(o.bytes_) { o.bytes_ = 0; }
  ReserveHold& operator=(ReserveHold&&) = delete;
  ReserveHold(const ReserveHold&) = delete;
  ~ReserveHold();

 private:
  uint64_t bytes_ = 0;
};

// Holds `bytes` when writing them into the folder `dir` leaves at least `reserve`
// bytes free on its volume (less what other holds take), or when the free space
// cannot be told. Else ErrVolumeReserve, saying that `what` ("the event", ...)
// was not stored, what must stay free and what is free.
core::Result<ReserveHold> HoldReserve(const std::string& dir, uint64_t bytes, uint64_t reserve,
                                      std::string_view what, const VolumeSpaceFunc& space = VolumeSpace);

// A file of a declared `bytes` written into `dir`: passes when `reserve` bytes
// stay free afterwards or the free space cannot be told; else ErrVolumeReserve
// naming `what` ("the upload"), its size, what must stay free and what is free.
core::Status CheckReserve(const std::string& dir, uint64_t bytes, uint64_t reserve, std::string_view what,
                          const VolumeSpaceFunc& space = VolumeSpace);

// How a writer words a refusal of its own, in place of the texts below: `bytes`
// is the declared length when `declared`, else what the file would have reached
// with the piece refused; `free` what the volume had free at the look.
using ReserveRefusal = std::function<core::Error(const std::string& dir, uint64_t bytes, bool declared, uint64_t free)>;

// Follows a file as it grows in `dir`: room(n) before n more bytes are written
// says whether they leave `reserve` free. Free space is read again when the bytes
// allowed at the last look are used up, and at least every 64 MiB, so that other
// writers on the volume count too. Free space that cannot be read never stops it.
class ReserveGuard {
 public:
  ReserveGuard(std::string dir, uint64_t reserve, std::string what, VolumeSpaceFunc space = VolumeSpace,
               ReserveRefusal refusal = nullptr);
  bool room(uint64_t bytes);
  // room(), or ErrVolumeReserve naming `what`, what must stay free and what is free
  // (or the writer's own refusal).
  core::Status admit(uint64_t bytes);

  const std::string& dir() const { return dir_; }
  uint64_t reserve() const { return reserve_; }
  uint64_t freeAtLastLook() const { return free_; }

 private:
  std::string dir_;
  uint64_t reserve_;
  std::string what_;
  VolumeSpaceFunc space_;
  ReserveRefusal refusal_;
  uint64_t admitted_ = 0;  // bytes admitted in all
  bool looked_ = false;
  bool unknown_ = false;
  uint64_t free_ = 0;       // free bytes at the last look
  uint64_t allowed_ = 0;    // bytes that may still be written before the next look
  uint64_t sinceLook_ = 0;  // bytes admitted since the last look
};

// The reserve of one file about to be written into `dir`, both checks in one: a
// declared length above 0 is refused now when it cannot fit, as CheckReserve
// tells it, and the guard returned follows the bytes as they arrive, since a
// declared length is only a promise and a body without one makes none.
core::Result<ReserveGuard> GuardFile(std::string dir, int64_t declared, uint64_t reserve, std::string what,
                                     VolumeSpaceFunc space = VolumeSpace, ReserveRefusal refusal = nullptr);

// --- Which volume ---

// A number for the volume holding what `path` names (a link followed): two paths
// on one volume have the same one (the device here, the volume's serial number on
// Windows). nullopt when nothing is there or the system cannot tell.
std::optional<uint64_t> VolumeID(const std::string& path);

}  // namespace corvane::platform
