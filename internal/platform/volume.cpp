/*
 * Decides whether a write leaves a volume its reserve, and words the refusal. HoldReserve() counts
 * the bytes of writes in progress in a total shared by the process, CheckReserve() tests a
 * declared length once, and ReserveGuard spends an allowance as pieces arrive. HoldReserve() alone
 * reads the shared total; the other two go by what the volume reports. A volume whose total is 0
 * counts as unknown and lets the write pass.
 */
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "internal/platform/volume.h"

namespace corvane::platform {

namespace {

constexpr uint64_t kReserveLookEvery = uint64_t{64} << 20;

struct unit {
  uint64_t size;
  const char* name;
};
constexpr unit kUnits[] = {{uint64_t{1} << 10, "KiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 30, "GiB"},
                           {uint64_t{1} << 40, "TiB"}};

enum class rounding { nearest, down, up };

// n in the largest unit it reaches, with `decimals` decimals; a figure that rounds
// to 1024 of a unit is shown in the next one ("1.0 GiB", not "1024.0 MiB").
std::string withDecimals(uint64_t n, int decimals, rounding how = rounding::nearest) {
  const double scale = std::pow(10.0, decimals);
  // Largest unit first. Below 1 KiB none matches, and the plain byte count after the loop is used.
  for (size_t i = std::size(kUnits); i-- > 0;) {
    if (n < kUnits[i].size) continue;
    // Scaled before rounding, so that the rounding falls on the last decimal shown: 2028 MiB with
    // two decimals is 198.05, then 198, then "1.98 GiB".
    double v = static_cast<double>(n) / static_cast<double>(kUnits[i].size) * scale;
    v = how == rounding::down ? std::floor(v) : how == rounding::up ? std::ceil(v) : std::nearbyint(v);
    if (v >= 1024 * scale && i + 1 < std::size(kUnits)) {
      return fmt::format("{:.{}f} {}", 1.0, decimals, kUnits[i + 1].name);
    }
    return fmt::format("{:.{}f} {}", v / scale, decimals, kUnits[i].name);
  }
  return fmt::format("{} B", n);
}

// Stops at the largest value: a sum that wrapped round would look like a small need and pass.
uint64_t sumHeld(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// "<free> is free" beside "<kept> kept free", as every refusal ends.
std::string shortfall(const std::string& dir, uint64_t kept, uint64_t free) {
  return fmt::format("the drive holding {} needs {} kept free; {} is free", dir, FormatBytes(kept),
                     FormatFreeBeside(free, kept));
}

// Bytes of the writes in progress, on every volume (counting another volume's
// only makes a check stricter).
std::atomic<uint64_t>& held() {
  static std::atomic<uint64_t> n{0};
  return n;
}
// Makes reading the volume, reading the total and adding to it one step. Without it two writers
// could both be granted the same free bytes.
std::mutex& holdMu() {
  static std::mutex mu;
  return mu;
}

DiskSpace spaceOf(const std::string& dir, const VolumeSpaceFunc& space) {
  // A C string ends at the first null, so "/da\0ta" would be measured as "/da"; such a path counts
  // as unknown instead.
  if (dir.find('\0') != std::string::npos) return {};
  return space ? space(dir) : VolumeSpace(dir);
}

}  // namespace

std::string FormatBytes(uint64_t n) { return withDecimals(n, 1); }

std::string FormatFreeBeside(uint64_t free, uint64_t kept) {
  for (int decimals = 1; decimals <= 3; ++decimals) {
    std::string shown = withDecimals(free, decimals);
    // Equal amounts return at once with one decimal. 2 GiB less 1 MiB reads as 2.0, then 2.00, and
    // differs from 2 GiB only at the third decimal, as 1.999.
    if (free == kept || shown != withDecimals(kept, decimals)) return shown;
  }
  // Within a thousandth of a unit: rounded away from `kept`, so it never reads as it.
  return withDecimals(free, 3, free < kept ? rounding::down : rounding::up);
}

ReserveHold::~ReserveHold() {
  // A hold moved from, or granted on an unknown volume, has 0 bytes and gives nothing back.
  if (bytes_ > 0) held() -= bytes_;
}

core::Result<ReserveHold> HoldReserve(const std::string& dir, uint64_t bytes, uint64_t reserve,
                                      std::string_view what, const VolumeSpaceFunc& space) {
  std::lock_guard lk(holdMu());
  DiskSpace s = spaceOf(dir, space);
  if (s.totalBytes == 0) return ReserveHold();
  const uint64_t others = held().load();
  // With 260 MiB free and 3 MiB held, 257 MiB count as free, so 2 MiB over a reserve of 256 MiB
  // are refused. Holds above the free space give 0, not a wrapped figure.
  const uint64_t free = s.freeBytes > others ? s.freeBytes - others : 0;
  if (free >= sumHeld(bytes, reserve)) {
    held() += bytes;
    return ReserveHold(bytes);
  }
  return core::Fail(core::Wrapf(core::Error(ErrVolumeReserve),
                                "{}: {} was not stored: {}. Free up space on the Kelm, then send it again",
                                ErrVolumeReserve.text(), what, shortfall(dir, reserve, free)));
}

namespace {
core::Status checkDeclared(const std::string& dir, uint64_t bytes, uint64_t reserve, std::string_view what,
                           const VolumeSpaceFunc& space, const ReserveRefusal& refusal) {
  DiskSpace s = spaceOf(dir, space);
  if (s.totalBytes == 0 || s.freeBytes >= sumHeld(bytes, reserve)) return core::Ok();
  if (refusal) return core::Fail(refusal(dir, bytes, true, s.freeBytes));
  return core::Fail(core::Wrapf(core::Error(ErrVolumeReserve), "{} for {} of {}: {}", ErrVolumeReserve.text(), what,
                                FormatBytes(bytes), shortfall(dir, reserve, s.freeBytes)));
}
}  // namespace

core::Status CheckReserve(const std::string& dir, uint64_t bytes, uint64_t reserve, std::string_view what,
                          const VolumeSpaceFunc& space) {
  return checkDeclared(dir, bytes, reserve, what, space, nullptr);
}

ReserveGuard::ReserveGuard(std::string dir, uint64_t reserve, std::string what, VolumeSpaceFunc space,
                           ReserveRefusal refusal)
    : dir_(std::move(dir)),
      reserve_(reserve),
      what_(std::move(what)),
      space_(std::move(space)),
      refusal_(std::move(refusal)) {}

bool ReserveGuard::room(uint64_t bytes) {
  // A piece larger than the allowance causes a fresh look before it is refused, so space freed
  // meanwhile counts. With 100 MiB allowed and pieces of 1 MiB, the 65th looks again although 36
  // MiB are left.
  if (!looked_ || bytes > allowed_ || sinceLook_ >= kReserveLookEvery) {
    DiskSpace s = spaceOf(dir_, space_);
    looked_ = true;
    unknown_ = s.totalBytes == 0;
    free_ = s.freeBytes;
    allowed_ = free_ > reserve_ ? free_ - reserve_ : 0;
    sinceLook_ = 0;
  }
  if (unknown_) return true;
  // A refusal leaves the allowance as it was, so a smaller piece may still pass.
  if (bytes > allowed_) return false;
  allowed_ -= bytes;
  sinceLook_ += bytes;
  return true;
}

core::Status ReserveGuard::admit(uint64_t bytes) {
  if (room(bytes)) {
    admitted_ += bytes;
    return core::Ok();
  }
  // The refused piece is included: after 70 MiB admitted, a piece of 1 MiB reports 71 MiB. Bytes
  // passed through room() directly are not in this sum.
  if (refusal_) return core::Fail(refusal_(dir_, admitted_ + bytes, false, free_));
  return core::Fail(core::Wrapf(core::Error(ErrVolumeReserve), "{} for {}: {}", ErrVolumeReserve.text(), what_,
                                shortfall(dir_, reserve_, free_)));
}

core::Result<ReserveGuard> GuardFile(std::string dir, int64_t declared, uint64_t reserve, std::string what,
                                     VolumeSpaceFunc space, ReserveRefusal refusal) {
  // The test for above 0 must come before the cast, which would turn -1 into the largest length.
  // `dir` and the rest are moved only afterwards, as the check still reads them.
  if (declared > 0) TRY(checkDeclared(dir, static_cast<uint64_t>(declared), reserve, what, space, refusal));
  return ReserveGuard(std::move(dir), reserve, std::move(what), std::move(space), std::move(refusal));
}

}  // namespace corvane::platform
