#include <algorithm>
#include <thread>

#include "internal/platform/folder_lock.h"

namespace corvane::platform {

FolderLock::Outcome FolderLock::Lock(const std::string& dir, FolderLock& out, FolderLockError& error,
                                     std::chrono::milliseconds wait, const std::function<void()>& waiting) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (bool first = true;; first = false) {
    Outcome o = TryLock(dir, out, error);
    if (o != Outcome::busy) return o;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return o;
    if (first && waiting) waiting();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100), until - now));
  }
}

}  // namespace corvane::platform
