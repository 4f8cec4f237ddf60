#pragma once
// The room that boot-report bodies take on the data volume while they arrive.
//
// A report's body is kept in a file until it is in whole. Its bytes count as
// written from the start: a claim of its declared length (the limit when it
// declares none) is held under the volume's reserve until the file is gone, and
// the bytes already in the file are not counted a second time. The claims form a
// share of their own:
//  - one technician code holds at most a bound at once, so that the reports one
//    code holds back refuse its own further reports, not everyone's;
//  - the writers of other client data (events, client logs) count what the share
//    claims as free, up to half their reserve. A body has a total time and then
//    vanishes or becomes a stored report, which is written under the reserve like
//    any record; so held bodies never refuse the events and logs of other PCs,
//    and whatever they hold, the volume keeps at least half the reserve free.
// A report itself is claimed only where the volume keeps the whole reserve
// besides everything claimed, so the share gives way before the records do.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/error.h"
#include "internal/platform/volume.h"

namespace corvane::server {

// What one technician code's report bodies may claim at once: 128 bodies of the
// 2 MiB a report may take, far beyond a site whose PCs all report at once.
inline constexpr uint64_t kReportSpoolPerCode = uint64_t{256} << 20;

class reportSpool {
 public:
  // `reserve`: the free space the writers of client data leave on the volume.
  reportSpool(uint64_t reserve, uint64_t perCode = kReportSpoolPerCode,
              platform::VolumeSpaceFunc space = platform::VolumeSpace);

  class Claim;

  // A claim of `bytes` for a body that `who` (a technician's name; "" for the
  // admin) sends into `dir`; ErrVolumeReserve when the code's share is taken, or
  // when the volume would keep less than the reserve.
  core::Result<Claim> claim(const std::string& who, const std::string& dir, uint64_t bytes);

  // The volume's free space as the writers of other client data count it.
  platform::VolumeSpaceFunc recordSpace() const;

  uint64_t claimed() const;
  uint64_t written() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

class reportSpool::Claim {
 public:
  Claim() = default;
  Claim(Claim&& o) noexcept;
  Claim& operator=(Claim&&) = delete;
  ~Claim();
  // `n` more bytes are in the body's file.
  void wrote(uint64_t n);
  // The body's file is about to close: the share no longer counts it (the hold
  // under the reserve ends with the claim, after the file is gone).
  void leave();

 private:
  friend class reportSpool;
  Claim(std::shared_ptr<State> s, std::string who, uint64_t bytes, platform::ReserveHold hold)
      : s_(std::move(s)), who_(std::move(who)), bytes_(bytes), hold_(std::move(hold)) {}
  std::shared_ptr<State> s_;
  std::string who_;
  uint64_t bytes_ = 0;
  uint64_t written_ = 0;
  platform::ReserveHold hold_;
};

}  // namespace corvane::server
