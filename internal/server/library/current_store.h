#pragma once
// The image store as the server holds it: the current Store, where its location
// came from, and the store lock. Only a move of the image store swaps the Store,
// holding the lock for writing; requests take the Store under the lock for reading
// and let go at once, the capture work holds it for reading through its whole run.
// An upload holds the Store through its whole intake (a StoreHold) without keeping
// the lock: a move answers 409 while one is held instead of waiting for it.

#include <atomic>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/store/store.h"

namespace corvane::server {

// The store of an upload in progress, taken by CurrentStore::hold.
class StoreHold {
 public:
  StoreHold(store::StorePtr store, std::atomic<size_t>& count) : store_(std::move(store)), count_(&count) {}
  StoreHold(StoreHold&& o) noexcept : store_(std::move(o.store_)), count_(std::exchange(o.count_, nullptr)) {}
  StoreHold(const StoreHold&) = delete;
  StoreHold& operator=(const StoreHold&) = delete;
  StoreHold& operator=(StoreHold&&) = delete;
  ~StoreHold() {
    if (count_) count_->fetch_sub(1);
  }
  const store::StorePtr& get() const { return store_; }

 private:
  store::StorePtr store_;
  std::atomic<size_t>* count_;
};

class CurrentStore {
 public:
  // `source` is "default", "config", "flag" or "fallback"; `fellFrom` the saved
  // location that could not be opened, for "fallback".
  CurrentStore(store::StorePtr store, std::string source, std::string fellFrom);
  CurrentStore(const CurrentStore&) = delete;
  CurrentStore& operator=(const CurrentStore&) = delete;

  // The store lock.
  std::shared_mutex& lock() const { return mu_; }

  // Each under the lock for reading.
  store::StorePtr get() const;
  // The current store, held until the hold goes.
  StoreHold hold();
  std::string source() const;
  std::string fellFrom() const;

  // For a caller that holds the lock.
  const store::StorePtr& getLocked() const { return store_; }
  const std::string& sourceLocked() const { return source_; }
  const std::string& fellFromLocked() const { return fellFrom_; }
  // Puts `next` in place with its source, forgetting where an earlier one fell
  // from; the caller holds the lock for writing.
  void swapLocked(store::StorePtr next, std::string source);
  // Holds not yet given back; the caller holds the lock for writing, so no new one
  // can be taken meanwhile.
  size_t holdsLocked() const { return holds_.load(); }

 private:
  mutable std::shared_mutex mu_;
  store::StorePtr store_;
  std::string source_;
  std::string fellFrom_;
  std::atomic<size_t> holds_{0};
};

}  // namespace corvane::server
