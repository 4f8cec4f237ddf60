/*
 * Keeps all counts of a budget in one State behind one mutex, shared by the budget and its
 * holders. A holder's take runs check, which names the first limit in its way, and then add in the
 * same locked stretch, so no other thread can slip in between. A small body that is refused picks
 * a victim, asks it to give way and sleeps on cv; giving memory back or settling a holder notifies
 * cv, and the sleeper checks afresh. The refused callback runs with the lock dropped, giveWay and
 * waitingOnClient with it held.
 */
#include "internal/core/memory_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace corvane::core {

const char* MemoryClassName(MemoryClass c) {
  switch (c) {
    case MemoryClass::anonymous:
      return "a client without credentials";
    case MemoryClass::technician:
      return "a technician";
    case MemoryClass::admin:
      return "the admin";
  }
  return "?";
}

namespace {

// Where a holder's draws count.
enum class Part : uint8_t { anonymous, signIn, technician, admin };

// What refuses a take.
enum class Limit : uint8_t { none, cap, total, share, large };

std::string mib(size_t n) { return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1 << 20)); }

}  // namespace

// Owned jointly by the budget and each of its holders, so a holder may outlive the budget object.
// None of these methods locks: the caller must hold mu.
struct MemoryBudget::State {
  State(size_t l, Shares s, bool c) : limit(l), shares(s), classed(c) {}

  mutable std::mutex mu;
  std::condition_variable cv;
  const size_t limit;
  const Shares shares;
  const bool classed;
  size_t used = 0;
  // Indexed by Part. Each change to used changes one entry by the same amount, so the four add up
  // to used.
  size_t parts[4] = {0, 0, 0, 0};
  size_t largeTechnicians = 0;  // technicians' holders above `small`, together
  std::vector<MemoryHolder*> holders;
  uint64_t gaveWay = 0;

  static Part partOf(const MemoryHolder& h) {
    if (h.o_.signIn) return Part::signIn;
    switch (h.o_.cls) {
      case MemoryClass::anonymous:
        return Part::anonymous;
      case MemoryClass::technician:
        return Part::technician;
      case MemoryClass::admin:
        break;
    }
    return Part::admin;
  }
  size_t shareOf(Part p) const {
    switch (p) {
      case Part::anonymous:
        return shares.anonymous;
      case Part::signIn:
        return shares.signIn;
      case Part::technician:
        return shares.technicians;
      case Part::admin:
        break;
    }
    return limit;
  }
  size_t capOf(const MemoryHolder& h) const {
    if (h.o_.cap != 0) return h.o_.cap;
    if (!classed || h.o_.cls == MemoryClass::admin) return 0;
    return shares.perBody;
  }

  // Returns the first limit that n more bytes would break. The cap comes first because no other
  // holder giving back can cure it.
  Limit check(const MemoryHolder& h, size_t n) const {
    const size_t after = h.held_ + n;
    if (size_t cap = capOf(h); cap != 0 && after > cap) return Limit::cap;
    // The min keeps the subtraction from wrapping when force has pushed used past the limit: with
    // a limit of 100 and 120 used, the room is 0.
    if (n > limit - std::min(limit, used)) return Limit::total;
    if (!classed) return Limit::none;
    Part p = partOf(h);
    if (p != Part::admin && parts[static_cast<int>(p)] + n > shareOf(p)) return Limit::share;
    if (p == Part::technician && after > shares.small) {
      // A holder that crosses the small mark brings its earlier bytes along: with the mark at 16
      // KiB, 12 KiB held and 8 more asked, the large count grows by 20, not 8.
      size_t large = largeTechnicians + (h.held_ > shares.small ? n : after);
      if (large + shares.keptForSmall > shares.technicians) return Limit::large;
    }
    return Limit::none;
  }

  void add(MemoryHolder& h, size_t n) {
    const size_t after = h.held_ + n;
    used += n;
    parts[static_cast<int>(partOf(h))] += n;
    if (partOf(h) == Part::technician) {
      if (h.held_ > shares.small) {
        largeTechnicians += n;
      } else if (after > shares.small) {
        largeTechnicians += after;
      }
    }
    h.held_ = after;
  }

  // The reverse of add. A holder that falls back to the small mark or below leaves the large count
  // with all it held: with the mark at 16 KiB, giving 6 from 20 takes 20 off, as the 14 left are
  // no longer large.
  void remove(MemoryHolder& h, size_t n) {
    n = std::min(n, h.held_);
    const size_t after = h.held_ - n;
    if (partOf(h) == Part::technician && h.held_ > shares.small) {
      largeTechnicians -= after > shares.small ? n : h.held_;
    }
    used -= n;
    parts[static_cast<int>(partOf(h))] -= n;
    h.held_ = after;
  }

  // Whether the memory of `v` would make room where `lim` refused `h`.
  static bool helps(const MemoryHolder& v, const MemoryHolder& h, Limit lim) {
    // Any holder's bytes lower the total, but a share only falls when a holder of the same part
    // gives back. For a cap or the large limit nobody is asked.
    if (lim == Limit::total) return true;
    return lim == Limit::share && partOf(v) == partOf(h);
  }

  // A holder asked to give way counts as coming back only while its read can
  // still be cut: one that read its body whole keeps what it holds.
  bool pending(const MemoryHolder& h, Limit lim) const {
    return std::any_of(holders.begin(), holders.end(), [&](const MemoryHolder* v) {
      return v != &h && v->givingWay_ && !v->settled_ && v->held_ > 0 && helps(*v, h, lim);
    });
  }

  // The class test leans on the order of the enum's values. A holder without a giveWay callback
  // can't be asked, which is how the plain holder() never gives way.
  bool mayGiveWay(const MemoryHolder& v, const MemoryHolder& h, Limit lim) const {
    return &v != &h && !v.givingWay_ && !v.settled_ && v.held_ > 0 && v.o_.giveWay && v.o_.cls <= h.o_.cls &&
           helps(v, h, lim);
  }

  // The largest holder of the lowest class, not above `h`'s, that waits on its
  // client and whose memory would make the room. Among sign-ins, when none
  // waits, the oldest: sign-ins that keep the pace could otherwise fill their
  // share for as long as their bodies last, and keep the admin out.
  MemoryHolder* victimFor(const MemoryHolder& h, Limit lim) const {
    MemoryHolder* best = nullptr;
    for (MemoryHolder* v : holders) {
      if (!mayGiveWay(*v, h, lim)) continue;
      if (!v->o_.waitingOnClient || !v->o_.waitingOnClient()) continue;
      if (best == nullptr || v->o_.cls < best->o_.cls || (v->o_.cls == best->o_.cls && v->held_ > best->held_)) {
        best = v;
      }
    }
    if (best != nullptr || lim != Limit::share || partOf(h) != Part::signIn) return best;
    // `holders` is in the order they came.
    for (MemoryHolder* v : holders) {
      if (partOf(*v) == Part::signIn && mayGiveWay(*v, h, lim)) return v;
    }
    return nullptr;
  }

  std::string why(const MemoryHolder& h, Limit lim) const {
    switch (lim) {
      case Limit::cap:
        return fmt::format("one body may hold {}", mib(capOf(h)));
      case Limit::total:
        return fmt::format("the memory for bodies is in use ({} of {})", mib(used), mib(limit));
      case Limit::share: {
        Part p = partOf(h);
        const char* whose = p == Part::signIn ? "sign-ins" : p == Part::anonymous ? "clients without credentials"
                                                                                  : "technicians";
        return fmt::format("{} hold their share ({} of {})", whose, mib(parts[static_cast<int>(p)]), mib(shareOf(p)));
      }
      case Limit::large:
        return fmt::format("large technician bodies hold their share ({} of {})", mib(largeTechnicians),
                           mib(shares.technicians - shares.keptForSmall));
      case Limit::none:
        break;
    }
    return "";
  }
};

// Integer division rounds each share down. A limit of 256 MiB gives 16 each to sign-ins and to
// other clients without credentials, 128 to technicians, 512 KiB as the small mark, and leaves 96
// MiB to the admin.
MemoryBudget::Shares MemoryBudget::DefaultShares(size_t limit) {
  return Shares{.anonymous = limit / 16,
                .signIn = limit / 16,
                .technicians = limit / 2,
                .keptForSmall = limit / 16,
                .small = limit / 512,
                .perBody = limit / 16};
}

// With classed false, check stops after the cap and the total, so the zero shares refuse nothing.
MemoryBudget::MemoryBudget(size_t limit) : s_(std::make_shared<State>(limit, Shares{}, false)) {}

MemoryBudget::MemoryBudget(size_t limit, Shares shares) : s_(std::make_shared<State>(limit, shares, true)) {}

MemoryBudget::~MemoryBudget() = default;

std::shared_ptr<MemoryHolder> MemoryBudget::holder(HolderOptions o) {
  std::shared_ptr<MemoryHolder> h(new MemoryHolder(s_, std::move(o)));
  std::lock_guard lk(s_->mu);
  s_->holders.push_back(h.get());
  return h;
}

std::shared_ptr<MemoryHolder> MemoryBudget::holder() { return holder(HolderOptions{}); }

bool MemoryBudget::take(size_t n) {
  std::lock_guard lk(s_->mu);
  if (n > s_->limit - std::min(s_->limit, s_->used)) return false;
  s_->used += n;
  s_->parts[static_cast<int>(Part::admin)] += n;
  return true;
}

void MemoryBudget::force(size_t n) {
  std::lock_guard lk(s_->mu);
  s_->used += n;
  s_->parts[static_cast<int>(Part::admin)] += n;
}

void MemoryBudget::give(size_t n) {
  std::lock_guard lk(s_->mu);
  n = std::min(n, s_->parts[static_cast<int>(Part::admin)]);
  s_->used -= n;
  s_->parts[static_cast<int>(Part::admin)] -= n;
  s_->cv.notify_all();
}

size_t MemoryBudget::used() const {
  std::lock_guard lk(s_->mu);
  return s_->used;
}

size_t MemoryBudget::limit() const { return s_->limit; }

size_t MemoryBudget::held(MemoryClass c) const {
  std::lock_guard lk(s_->mu);
  switch (c) {
    case MemoryClass::anonymous:
      return s_->parts[static_cast<int>(Part::anonymous)] + s_->parts[static_cast<int>(Part::signIn)];
    case MemoryClass::technician:
      return s_->parts[static_cast<int>(Part::technician)];
    case MemoryClass::admin:
      break;
  }
  return s_->parts[static_cast<int>(Part::admin)];
}

uint64_t MemoryBudget::gaveWay() const {
  std::lock_guard lk(s_->mu);
  return s_->gaveWay;
}

MemoryHolder::MemoryHolder(std::shared_ptr<MemoryBudget::State> s, MemoryBudget::HolderOptions o)
    : s_(std::move(s)), o_(std::move(o)) {}

// The lock guard ends before the member s_ is released, so the mutex outlives its unlock even when
// this holder is the last owner.
MemoryHolder::~MemoryHolder() {
  std::lock_guard lk(s_->mu);
  s_->remove(*this, held_);
  std::erase(s_->holders, this);
  s_->cv.notify_all();
}

bool MemoryHolder::take(size_t n) {
  Limit lim;
  {
    std::unique_lock lk(s_->mu);
    // Only a small body makes others give way: a large one could push out its own
    // kind without end.
    const bool small = s_->classed && held_ + n <= s_->shares.small;
    std::optional<std::chrono::steady_clock::time_point> until;
    for (;;) {
      lim = s_->check(*this, n);
      if (lim == Limit::none) {
        s_->add(*this, n);
        return true;
      }
      if (!small || lim == Limit::cap || lim == Limit::large) break;
      // While someone asked earlier still has memory to return, wait for that instead of cutting
      // one more body.
      if (!s_->pending(*this, lim)) {
        MemoryHolder* v = s_->victimFor(*this, lim);
        if (v == nullptr) break;
        // Marked before the wait lets go of the lock, so other newcomers see it as pending and
        // don't ask it twice.
        v->givingWay_ = true;
        ++s_->gaveWay;
        v->o_.giveWay();
        until = std::chrono::steady_clock::now() + MemoryBudget::kGiveWayWait;
      }
      if (!until) until = std::chrono::steady_clock::now() + MemoryBudget::kGiveWayWait;
      // Room that came back right at the deadline still counts: the loop goes round once more and
      // takes it.
      if (s_->cv.wait_until(lk, *until) == std::cv_status::timeout && s_->check(*this, n) != Limit::none) break;
    }
    if (o_.refused) {
      // Built under the lock because it reads the counts; the callback runs without it, so a slow
      // one holds up no other thread.
      std::string why = s_->why(*this, lim);
      lk.unlock();
      o_.refused(why);
    }
  }
  return false;
}

bool MemoryHolder::takeBy(size_t n, std::chrono::steady_clock::time_point until) {
  std::unique_lock lk(s_->mu);
  Limit lim = s_->check(*this, n);
  // What could not fit into an empty memory is refused at once.
  const size_t after = held_ + n;
  Part p = MemoryBudget::State::partOf(*this);
  // True when waiting can't help even if everyone else gave back. With 512 KiB for technicians and
  // 64 of it kept for small bodies, one that would grow past 448 is refused without a wait.
  bool never = after > s_->limit;
  if (s_->classed && p != Part::admin) never = never || after > s_->shareOf(p);
  if (s_->classed && p == Part::technician && after > s_->shares.small) {
    never = never || after + s_->shares.keptForSmall > s_->shares.technicians;
  }
  while (!never && lim != Limit::none && lim != Limit::cap) {
    if (s_->cv.wait_until(lk, until) == std::cv_status::timeout) {
      lim = s_->check(*this, n);
      break;
    }
    lim = s_->check(*this, n);
  }
  if (lim == Limit::none) {
    s_->add(*this, n);
    return true;
  }
  if (o_.refused) {
    std::string why = s_->why(*this, lim);
    lk.unlock();
    o_.refused(why);
  }
  return false;
}

void MemoryHolder::settle() {
  std::lock_guard lk(s_->mu);
  settled_ = true;
  givingWay_ = false;
  // A newcomer waiting for this holder's memory looks for another.
  s_->cv.notify_all();
}

void MemoryHolder::force(size_t n) {
  std::lock_guard lk(s_->mu);
  s_->add(*this, n);
}

void MemoryHolder::give(size_t n) {
  std::lock_guard lk(s_->mu);
  s_->remove(*this, n);
  // Wakes every waiter, since each may be blocked by a different limit and only its own check can
  // tell.
  s_->cv.notify_all();
}

size_t MemoryHolder::held() const {
  std::lock_guard lk(s_->mu);
  return held_;
}

}  // namespace corvane::core
