#pragma once
// The image store as the server holds it: the current Store, where its location
// came from, and the store lock. Only a move of the image store swaps the Store,
// holding the lock for writing; requests take the Store under the lock for reading
// and let go at once, the capture work holds it for reading through its whole run.

#include <shared_mutex>
#include <string>

#include "internal/store/store.h"

namespace corvane::server {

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
  std::string source() const;
  std::string fellFrom() const;

  // For a caller that holds the lock.
  const store::StorePtr& getLocked() const { return store_; }
  const std::string& sourceLocked() const { return source_; }
  const std::string& fellFromLocked() const { return fellFrom_; }
  // Puts `next` in place with its source, forgetting where an earlier one fell
  // from; the caller holds the lock for writing.
  void swapLocked(store::StorePtr next, std::string source);

 private:
  mutable std::shared_mutex mu_;
  store::StorePtr store_;
  std::string source_;
  std::string fellFrom_;
};

}  // namespace corvane::server
