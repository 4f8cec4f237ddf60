/*
 * Polls TryLock until it gets the lock, fails or runs out of time, and puts a lock's holder into
 * words.
 */
#include <algorithm>
#include <thread>

#include "internal/platform/folder_lock.h"

namespace corvane::platform {

std::atomic<int> detail::stillAtFailsForTest{0};

std::string DescribeHolder(const FolderLockHolder& h) {
  // Covers -1 too, which the Linux TryLock sets for a passed-over holder the system does not name.
  if (h.pid <= 0) return "a process that could not be named";
  std::string s = "process " + std::to_string(h.pid);
  if (!h.program.empty()) s += " (" + h.program + ")";
  return s;
}

FolderLock::Outcome FolderLock::Lock(const std::string& dir, FolderLock& out, FolderLockError& error,
                                     std::chrono::milliseconds wait, const std::function<void()>& waiting,
                                     const std::function<void()>& stillWaiting) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (bool first = true;; first = false) {
    Outcome o = TryLock(dir, out, error);
    if (o != Outcome::busy) return o;
    auto now = std::chrono::steady_clock::now();
    // Checked after the try, so a `wait` of zero still tries once.
    if (now >= until) return o;
    if (first && waiting) waiting();
    if (!first && stillWaiting) stillWaiting();
    // Cut to the time left, so a last try comes at the deadline: 250 ms gives tries at about 0,
    // 100, 200 and 250 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), until - now));
  }
}

}  // namespace corvane::platform
