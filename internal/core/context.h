#pragma once
// Cancellation, deadlines and request values for one piece of work.

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace corvane::core {

inline const ErrorValue ErrCanceled{"context canceled"};
inline const ErrorValue ErrDeadlineExceeded{"context deadline exceeded"};

class Context;
using CancelFunc = std::function<void()>;

// A Context is a cheap handle; copies share the same state. Cancelling a parent
// cancels every child. The background context is never cancelled.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context();  // the background context

  static Context Background() { return Context(); }
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
  static Context WithValue(const Context& parent, int key, std::any value);

  // True once cancelled or past the deadline.
  bool done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; a successful Status before.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until done or until `timeout` passes; returns done().
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // Calls `fn` once when the context ends (at once if it already has). The callback
  // runs on the cancelling thread and must not block. Returns an id for removeCallback.
  uint64_t onDone(std::function<void()> fn) const;
  void removeCallback(uint64_t id) const;

  // The nearest value stored under `key`, or nullptr.
  template <class T>
  const T* value(int key) const {
    const std::any* a = findValue(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  const std::any* findValue(int key) const;
  static std::shared_ptr<State> makeChild(const Context& parent);

  std::shared_ptr<State> s_;
};

// A one-slot wake channel: notify never blocks, a pending signal is kept until taken.
class WakeSignal {
 public:
  void notify();
  // Waits up to `timeout` for a signal (or for the context to end); returns true and
  // clears the slot when a signal was taken.
  bool wait(std::chrono::steady_clock::duration timeout, const Context& ctx = Context());
  // Takes a pending signal without waiting.
  bool tryTake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A read-write lock that lets a waiting writer in before new readers, so a writer
// (a restore, a store move) is never starved by a steady stream of readers.
// Meets the Lockable and SharedLockable requirements.
class WriterPreferringMutex {
 public:
  void lock();
  bool try_lock();
  // Waits as a writer (new readers queue behind it) for at most `timeout`; on
  // failure the readers that queued meanwhile go on.
  bool try_lock_for(std::chrono::steady_clock::duration timeout);
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readersCv_;
  std::condition_variable writersCv_;
  int readers_ = 0;
  int waitingWriters_ = 0;
  bool writer_ = false;
};

}  // namespace corvane::core
