#pragma once
// A count of bytes held in memory for one purpose, shared by every thread that
// holds some: a take past the limit is refused, so the sum stays bounded however
// many connections ask at once.

#include <atomic>
#include <cstddef>
#include <utility>

namespace corvane::core {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Counts `n` more bytes unless that would pass the limit.
  bool take(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Counts `n` more bytes even past the limit: memory already granted that grows.
  void force(size_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  void give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// Bytes taken from a budget for as long as the object lives.
class MemoryDraw {
 public:
  MemoryDraw() = default;
  // Empty (false) when the budget refuses `n`.
  static MemoryDraw take(MemoryBudget& b, size_t n) { return b.take(n) ? MemoryDraw(&b, n) : MemoryDraw(); }
  MemoryDraw(MemoryDraw&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  MemoryDraw& operator=(MemoryDraw&& o) noexcept {
    if (this != &o) {
      release();
      b_ = std::exchange(o.b_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  ~MemoryDraw() { release(); }
  explicit operator bool() const { return b_ != nullptr; }
  void release() {
    if (b_ != nullptr) b_->give(n_);
    b_ = nullptr;
    n_ = 0;
  }

 private:
  MemoryDraw(MemoryBudget* b, size_t n) : b_(b), n_(n) {}
  MemoryBudget* b_ = nullptr;
  size_t n_ = 0;
};

}  // namespace corvane::core
