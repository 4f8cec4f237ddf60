/*
 * Moves a thread's handle between objects and empties the source, so that one object at a time
 * must join it; overwriting a joinable one ends the process.
 */
#include "internal/platform/thread.h"

#include <exception>
#include <utility>

namespace corvane::platform {

Thread::~Thread() {
  if (joinable_) std::terminate();
}

Thread::Thread(Thread&& o) noexcept
    : handle_(std::exchange(o.handle_, 0)), joinable_(std::exchange(o.joinable_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    if (joinable_) std::terminate();
    handle_ = std::exchange(o.handle_, 0);
    joinable_ = std::exchange(o.joinable_, false);
  }
  return *this;
}

}  // namespace corvane::platform
