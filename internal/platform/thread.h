#pragma once
// Threads whose stack size the caller chooses. A server that keeps a thread for
// each of thousands of connections must not give each the system's default (8 MiB
// of address space on Linux, sized for programs with a few threads).

#include <cstddef>
#include <cstdint>
#include <functional>

namespace corvane::platform {

class Thread {
 public:
  Thread() noexcept = default;
  // Runs `fn` on a new thread with a stack of `stackBytes`, raised to the system's
  // least and, under AddressSanitizer, doubled (its frames are larger). Throws
  // std::system_error, as std::thread does, when no thread can be started.
  Thread(size_t stackBytes, std::function<void()> fn);
  // As std::thread: a thread still joinable ends the process.
  ~Thread();
  Thread(Thread&& o) noexcept;
  Thread& operator=(Thread&& o) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const noexcept { return joinable_; }
  void join();

 private:
  uintptr_t handle_ = 0;
  bool joinable_ = false;
};

}  // namespace corvane::platform
