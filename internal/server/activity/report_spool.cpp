#include "internal/server/activity/report_spool.h"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::server {

struct reportSpool::State {
  State(uint64_t r, uint64_t p, platform::VolumeSpaceFunc s) : reserve(r), perCode(p), space(std::move(s)) {}
  const uint64_t reserve;
  const uint64_t perCode;
  const platform::VolumeSpaceFunc space;
  mutable std::mutex mu;
  uint64_t claimed = 0;  // under mu
  uint64_t written = 0;  // under mu
  std::map<std::string, uint64_t> byCode;  // under mu

  uint64_t writtenNow() const {
    std::lock_guard lk(mu);
    return written;
  }
};

reportSpool::reportSpool(uint64_t reserve, uint64_t perCode, platform::VolumeSpaceFunc space)
    : s_(std::make_shared<State>(reserve, perCode, std::move(space))) {}

core::Result<reportSpool::Claim> reportSpool::claim(const std::string& who, const std::string& dir, uint64_t bytes) {
  {
    std::lock_guard lk(s_->mu);
    uint64_t mine = s_->byCode.contains(who) ? s_->byCode[who] : 0;
    if (mine + bytes > s_->perCode) {
      return core::Fail(core::Wrapf(
          core::Error(platform::ErrVolumeReserve),
          "{}: the boot report was not stored: the reports still arriving under this {} hold {}, the most one code "
          "may hold at once; send it again once they are in",
          platform::ErrVolumeReserve.text(), who.empty() ? "admin sign-in" : "technician code",
          platform::FormatBytes(mine)));
    }
    s_->byCode[who] = mine + bytes;
    s_->claimed += bytes;
  }
  auto release = [&] {
    std::lock_guard lk(s_->mu);
    s_->claimed -= bytes;
    if ((s_->byCode[who] -= bytes) == 0) s_->byCode.erase(who);
  };
  // Every claim is held under the reserve whole, and the bytes already in the
  // files are gone from the volume's free space too: they count once.
  std::shared_ptr<State> st = s_;
  auto held = platform::HoldReserve(dir, bytes, s_->reserve, "the boot report", [st](const std::string& d) {
    uint64_t w = st->writtenNow();  // before the look, so a write between counts twice, never not at all
    platform::DiskSpace ds = st->space(d);
    if (ds.totalBytes > 0) ds.freeBytes += w;
    return ds;
  });
  if (!held) {
    release();
    return core::Fail(held.error());
  }
  return Claim(s_, who, bytes, std::move(*held));
}

platform::VolumeSpaceFunc reportSpool::recordSpace() const {
  std::shared_ptr<State> st = s_;
  return [st](const std::string& d) {
    uint64_t w = 0, c = 0;
    {
      std::lock_guard lk(st->mu);
      w = st->written;
      c = st->claimed;
    }
    platform::DiskSpace ds = st->space(d);
    if (ds.totalBytes > 0) ds.freeBytes += w + std::min(c, st->reserve / 2);
    return ds;
  };
}

uint64_t reportSpool::claimed() const {
  std::lock_guard lk(s_->mu);
  return s_->claimed;
}

uint64_t reportSpool::written() const {
  std::lock_guard lk(s_->mu);
  return s_->written;
}

reportSpool::Claim::Claim(Claim&& o) noexcept
    : s_(std::move(o.s_)), who_(std::move(o.who_)), bytes_(o.bytes_), written_(o.written_), hold_(std::move(o.hold_)) {
  o.s_.reset();
}

reportSpool::Claim::~Claim() { leave(); }

void reportSpool::Claim::wrote(uint64_t n) {
  if (!s_) return;
  // Counted after the write: until then the volume shows the bytes gone and the
  // share does not, which is stricter.
  std::lock_guard lk(s_->mu);
  n = std::min(n, bytes_ - written_);  // a file never holds more than its claim
  written_ += n;
  s_->written += n;
}

void reportSpool::Claim::leave() {
  if (!s_) return;
  {
    std::lock_guard lk(s_->mu);
    s_->written -= written_;
    s_->claimed -= bytes_;
    if ((s_->byCode[who_] -= bytes_) == 0) s_->byCode.erase(who_);
  }
  s_.reset();
}

}  // namespace corvane::server
