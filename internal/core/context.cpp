/*
 * Implements cancellation as a chain of shared states, plus a one-slot wake signal and a
 * read-write lock. A handle on a value node defers to its nearest cancellable ancestor, whose
 * mutex guards the done flag and callbacks. A cancellable child registers a callback with that
 * ancestor, so cancelling runs down the tree, whether a CancelFunc or a timer thread started it.
 * WakeSignal hooks into the same callbacks to end its wait with a context.
 */
#include "internal/core/context.h"

#include <thread>

namespace corvane::core {

// mu guards isDone, deadlineHit, nextId and callbacks. The links, value and deadline are filled in
// before a handle is returned and are then read without the lock.
struct Context::State {
  std::shared_ptr<State> parent;
  // Only set in the states that own cancellation (not in value-only nodes).
  bool cancellable = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool isDone = false;
  bool deadlineHit = false;
  std::optional<Clock::time_point> deadline;
  // Starts at 1 because id 0 means that nothing is registered.
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t parentCallback = 0;
  std::weak_ptr<State> parentOwner;
  std::shared_ptr<State> cancelOwner;  // nearest cancellable state (self or ancestor)
  std::jthread timer;
  // Value nodes.
  bool hasValue = false;
  int key = 0;
  std::any val;

  ~State() {
    // The deadline thread may drop the last reference itself; it must not join itself.
    if (timer.joinable() && timer.get_id() == std::this_thread::get_id()) timer.detach();
    // Without this, a long-lived parent would keep one dead callback for each child dropped before
    // the parent ended.
    if (parentCallback != 0) {
      if (auto p = parentOwner.lock()) {
        std::lock_guard lk(p->mu);
        p->callbacks.erase(parentCallback);
      }
    }
  }

  void cancel(bool byDeadline) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lk(mu);
      // The first cancel wins: a later deadline can't change the reason that err() reports.
      if (isDone) return;
      isDone = true;
      deadlineHit = byDeadline;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Runs with mu released, because a child's callback locks this same mutex to read deadlineHit
    // and would otherwise deadlock.
    for (auto& [id, fn] : cbs) fn();
  }
};

Context::Context() = default;

std::shared_ptr<Context::State> Context::makeChild(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->cancellable = true;
  // A cancellable state stands for itself, so lookups test cancellable first; a pointer to itself
  // would be a reference cycle.
  s->cancelOwner = nullptr;
  if (parent.s_) {
    auto owner = parent.s_->cancellable ? parent.s_ : parent.s_->cancelOwner;
    if (owner) {
      std::weak_ptr<State> weak = s;
      s->deadline = owner->deadline;
      s->parentOwner = owner;
      // The child is held weakly so that the parent's map doesn't keep it alive. If the owner is
      // already done, onDone runs this at once, so the child starts cancelled and parentCallback
      // stays 0.
      s->parentCallback = Context(owner).onDone([weak, owner] {
        if (auto c = weak.lock()) {
          bool byDeadline;
          {
            std::lock_guard lk(owner->mu);
            byDeadline = owner->deadlineHit;
          }
          c->cancel(byDeadline);
        }
      });
    }
  }
  return s;
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = makeChild(parent);
  std::weak_ptr<State> weak = s;
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->cancel(false);
          }};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = makeChild(parent);
  // A timer thread is started only when this deadline is the earlier one. Under a parent with 5 s
  // left, asking for 10 s keeps the parent's deadline and relies on its callback; asking for 2 s
  // starts a timer.
  if (!s->deadline || deadline < *s->deadline) {
    s->deadline = deadline;
    std::weak_ptr<State> weak = s;
    s->timer = std::jthread([weak, deadline](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      // The predicate is constantly false, so only the deadline or a stop request ends the wait.
      // The stop comes from the jthread's destructor when the state dies, so an unused long
      // timeout doesn't delay destruction.
      if (!cv.wait_until(lk, st, deadline, [] { return false; })) {
        if (st.stop_requested()) return;
        if (auto c = weak.lock()) c->cancel(true);
      }
    });
  }
  std::weak_ptr<State> weak = s;
  // The weak pointer makes this a no-op once the state is gone.
  return {Context(s), [weak] {
            if (auto c = weak.lock()) c->cancel(false);
          }};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context Context::WithValue(const Context& parent, int key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  s->hasValue = true;
  s->key = key;
  s->val = std::move(value);
  if (parent.s_) s->cancelOwner = parent.s_->cancellable ? parent.s_ : parent.s_->cancelOwner;
  return Context(s);
}

bool Context::done() const {
  if (!s_) return false;
  auto owner = s_->cancellable ? s_ : s_->cancelOwner;
  if (!owner) return false;
  std::lock_guard lk(owner->mu);
  return owner->isDone;
}

Status Context::err() const {
  if (!s_) return Ok();
  auto owner = s_->cancellable ? s_ : s_->cancelOwner;
  if (!owner) return Ok();
  std::lock_guard lk(owner->mu);
  if (!owner->isDone) return Ok();
  return Fail(owner->deadlineHit ? Error(ErrDeadlineExceeded) : Error(ErrCanceled));
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!s_) return std::nullopt;
  auto owner = s_->cancellable ? s_ : s_->cancelOwner;
  if (!owner) return std::nullopt;
  return owner->deadline;
}

bool Context::waitFor(Clock::duration timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  auto owner = s_->cancellable ? s_ : s_->cancelOwner;
  // Nothing can cancel this context, so the whole timeout is slept through.
  if (!owner) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(owner->mu);
  return owner->cv.wait_for(lk, timeout, [&] { return owner->isDone; });
}

void Context::wait() const {
  auto owner = s_ ? (s_->cancellable ? s_ : s_->cancelOwner) : nullptr;
  if (!owner) {
    // With no cancellable ancestor this call never returns.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(owner->mu);
  owner->cv.wait(lk, [&] { return owner->isDone; });
}

uint64_t Context::onDone(std::function<void()> fn) const {
  auto owner = s_ ? (s_->cancellable ? s_ : s_->cancelOwner) : nullptr;
  if (!owner) return 0;
  {
    std::lock_guard lk(owner->mu);
    if (!owner->isDone) {
      uint64_t id = owner->nextId++;
      owner->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called after the lock is released, so fn may use this context itself.
  fn();
  return 0;
}

void Context::removeCallback(uint64_t id) const {
  if (id == 0) return;
  auto owner = s_ ? (s_->cancellable ? s_ : s_->cancelOwner) : nullptr;
  if (!owner) return;
  std::lock_guard lk(owner->mu);
  owner->callbacks.erase(id);
}

const std::any* Context::findValue(int key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    // hasValue matters because cancel nodes also carry key 0, and a lookup of key 0 would
    // otherwise stop at them. The pointer returned is into the state, so it lives only as long as
    // the chain does.
    if (s->hasValue && s->key == key) return &s->val;
  }
  return nullptr;
}

void WakeSignal::notify() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::tryTake() {
  std::lock_guard lk(mu_);
  bool p = pending_;
  pending_ = false;
  return p;
}

bool WakeSignal::wait(std::chrono::steady_clock::duration timeout, const Context& ctx) {
  // Register before locking mu_: on an ended context the callback runs right here and takes mu_
  // itself. Its lock keeps the notify from falling between the predicate check and the sleep.
  uint64_t id = ctx.onDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  bool got;
  {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return pending_ || ctx.done(); });
    // A pending signal counts even if the context has ended too.
    got = pending_;
    pending_ = false;
  }
  ctx.removeCallback(id);
  return got;
}

void WriterPreferringMutex::lock() {
  std::unique_lock lk(mu_);
  // Counted before waiting, since a non-zero count is what holds new readers back.
  ++waitingWriters_;
  writersCv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  writer_ = true;
}

bool WriterPreferringMutex::try_lock() {
  std::lock_guard lk(mu_);
  // Waiting writers are not checked, so this can get in ahead of them.
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

bool WriterPreferringMutex::try_lock_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lk(mu_);
  ++waitingWriters_;
  bool got = writersCv_.wait_for(lk, timeout, [&] { return !writer_ && readers_ == 0; });
  --waitingWriters_;
  if (got) {
    writer_ = true;
    return true;
  }
  lk.unlock();
  // Readers may have been held back only by this writer's count, and no unlock need follow to wake
  // them. If another writer still waits, they recheck and sleep on.
  readersCv_.notify_all();
  return false;
}

void WriterPreferringMutex::unlock() {
  {
    std::lock_guard lk(mu_);
    writer_ = false;
  }
  writersCv_.notify_one();
  // Both sides are woken, but readers go back to sleep while a writer is still counted as waiting.
  readersCv_.notify_all();
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock lk(mu_);
  // A thread must not take a second shared lock while holding one: a writer queued in between
  // waits for the first, and the second waits for that writer.
  readersCv_.wait(lk, [&] { return !writer_ && waitingWriters_ == 0; });
  ++readers_;
}

bool WriterPreferringMutex::try_lock_shared() {
  std::lock_guard lk(mu_);
  if (writer_ || waitingWriters_ > 0) return false;
  ++readers_;
  return true;
}

void WriterPreferringMutex::unlock_shared() {
  bool last;
  {
    std::lock_guard lk(mu_);
    last = --readers_ == 0;
  }
  // Only the last reader out can make the writers' condition true.
  if (last) writersCv_.notify_one();
}

}  // namespace corvane::core
