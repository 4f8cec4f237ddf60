/*
 * Hands out the current store and its origin under a shared lock, and counts uploads in progress
 * so that a move can see them.
 */
#include "internal/server/library/current_store.h"

#include <mutex>

namespace corvane::server {

CurrentStore::CurrentStore(store::StorePtr store, std::string source, std::string fellFrom)
    : store_(std::move(store)), source_(std::move(source)), fellFrom_(std::move(fellFrom)) {}

store::StorePtr CurrentStore::get() const {
  std::shared_lock lk(mu_);
  return store_;
}

StoreHold CurrentStore::hold() {
  std::shared_lock lk(mu_);
  // Counted while the lock is held for reading, so a writer sees the store and its holds in step.
  holds_.fetch_add(1);
  return StoreHold(store_, holds_);
}

std::string CurrentStore::source() const {
  std::shared_lock lk(mu_);
  return source_;
}

std::string CurrentStore::fellFrom() const {
  std::shared_lock lk(mu_);
  return fellFrom_;
}

void CurrentStore::swapLocked(store::StorePtr next, std::string source) {
  store_ = std::move(next);
  source_ = std::move(source);
  fellFrom_.clear();
}

}  // namespace corvane::server
