#pragma once
// A count of bytes held in memory for one purpose, shared by every thread that
// holds some: a take past the limit is refused, so the sum stays bounded however
// many connections ask at once.
//
// With shares, the memory has classes, so that no client can hold what another
// class needs (the memory for request bodies):
//   - bodies without credentials together hold at most `anonymous`, sign-ins
//     aside: they hold at most `signIn` together;
//   - technicians together hold at most `technicians`, and of that, bodies that
//     hold more than `small` together leave `keptForSmall` free for small ones;
//   - one body without the admin's credentials holds at most `perBody`;
//   - the admin may take everything, so what the other classes can never reach
//     (limit - anonymous - signIn - technicians) is the admin's reserve.
// Under pressure a holder gives way before a newcomer's small body is refused:
// the largest holder of the lowest class (anonymous, technician, admin; never
// above the newcomer's) whose body waits on its client, among those whose memory
// would make the room, is asked to give way, and the newcomer waits a moment for
// that memory to come back. A sign-in refused for the sign-ins' share, when no
// sign-in waits on its client, makes the oldest sign-in give way whatever its
// pace. A holder whose body is all read (settle) can no longer be cut: it is
// never asked, and one asked before it settled no longer counts as coming back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace corvane::core {

// Who holds memory, in the order in which holders give way under pressure.
enum class MemoryClass : uint8_t { anonymous, technician, admin };
const char* MemoryClassName(MemoryClass c);

class MemoryHolder;

class MemoryBudget {
 public:
  struct Shares {
    size_t anonymous = 0;     // every body without credentials but sign-ins, together
    size_t signIn = 0;        // sign-in bodies together
    size_t technicians = 0;   // every technician's body together
    size_t keptForSmall = 0;  // of the technicians' share, only for small bodies
    size_t small = 0;         // a body holding at most this much is small
    size_t perBody = 0;       // one body without the admin's credentials
  };
  // The shares of `limit` the server uses: an eighth for bodies without
  // credentials (half of it for sign-ins), half for technicians (an eighth of
  // that kept for small bodies), a sixteenth for one body; the admin's reserve is
  // the other three eighths.
  static Shares DefaultShares(size_t limit);

  // Without shares every holder may take up to the limit.
  explicit MemoryBudget(size_t limit);
  MemoryBudget(size_t limit, Shares shares);
  ~MemoryBudget();
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A holder whose draws count under `cls`. `waitingOnClient` and `giveWay` are
  // called under the budget's lock from other threads and must not block: the
  // first tells whether the holder's body waits on its client now, the second
  // ends that body, so the holder drops what it holds. `refused` is called on
  // the holder's own thread when a take is refused, with the reason.
  struct HolderOptions {
    MemoryClass cls = MemoryClass::admin;
    bool signIn = false;  // a sign-in: from the sign-in share, class anonymous
    size_t cap = 0;       // most this holder may hold; 0: perBody (none for the admin)
    std::function<bool()> waitingOnClient;
    std::function<void()> giveWay;
    std::function<void(const std::string& why)> refused;
  };
  std::shared_ptr<MemoryHolder> holder(HolderOptions o);
  // An admin's holder that never gives way.
  std::shared_ptr<MemoryHolder> holder();

  // Draws without a holder, as the admin's.
  bool take(size_t n);
  void force(size_t n);
  void give(size_t n);

  size_t used() const;
  size_t limit() const;
  // What holders of one class hold now (sign-ins count as anonymous).
  size_t held(MemoryClass c) const;
  // Holders asked to give way so far.
  uint64_t gaveWay() const;

  // How long a newcomer waits for the memory of holders that give way.
  static constexpr std::chrono::milliseconds kGiveWayWait{2000};

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// One body's draws from a budget; registered with it for as long as it lives
// (values made from its draws keep it alive).
class MemoryHolder {
 public:
  ~MemoryHolder();
  MemoryHolder(const MemoryHolder&) = delete;
  MemoryHolder& operator=(const MemoryHolder&) = delete;

  // Counts `n` more bytes unless the rules refuse them (after waiting for a
  // holder that gives way, when one can make the room).
  bool take(size_t n);
  // take for a draw that never waits on a client: waits until `until` for the
  // room to come back instead of asking others to give way.
  bool takeBy(size_t n, std::chrono::steady_clock::time_point until);
  // Counts `n` more bytes whatever the rules: only for the admin's memory already
  // granted that grows; any other holder takes, so its caps hold to the end.
  void force(size_t n);
  void give(size_t n);
  // The body is all read: nothing can cut it any more, so it neither gives way
  // nor counts as giving way; what it holds stays counted until given back.
  void settle();
  size_t held() const;
  MemoryClass cls() const { return o_.cls; }

 private:
  friend class MemoryBudget;
  friend struct MemoryBudget::State;
  MemoryHolder(std::shared_ptr<MemoryBudget::State> s, MemoryBudget::HolderOptions o);
  std::shared_ptr<MemoryBudget::State> s_;
  MemoryBudget::HolderOptions o_;
  size_t held_ = 0;         // under the budget's lock
  bool givingWay_ = false;  // under the budget's lock
  bool settled_ = false;    // under the budget's lock
};

// Bytes taken from a holder for as long as the object lives.
class MemoryDraw {
 public:
  MemoryDraw() = default;
  // Empty (false) when the holder's budget refuses `n`.
  static MemoryDraw take(MemoryHolder& h, size_t n) { return h.take(n) ? MemoryDraw(&h, n) : MemoryDraw(); }
  static MemoryDraw takeBy(MemoryHolder& h, size_t n, std::chrono::steady_clock::time_point until) {
    return h.takeBy(n, until) ? MemoryDraw(&h, n) : MemoryDraw();
  }
  MemoryDraw(MemoryDraw&& o) noexcept : h_(std::exchange(o.h_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  MemoryDraw& operator=(MemoryDraw&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~MemoryDraw() { release(); }
  explicit operator bool() const { return h_ != nullptr; }
  void release() {
    if (h_ != nullptr) h_->give(n_);
    h_ = nullptr;
    n_ = 0;
  }

 private:
  MemoryDraw(MemoryHolder* h, size_t n) : h_(h), n_(n) {}
  MemoryHolder* h_ = nullptr;
  size_t n_ = 0;
};

}  // namespace corvane::core
