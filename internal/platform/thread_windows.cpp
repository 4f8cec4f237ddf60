#include "internal/platform/thread.h"

#include <windows.h>
#include <process.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace corvane::platform {

namespace {

unsigned __stdcall start(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (...) {
    std::terminate();  // as an exception leaving a std::thread's function
  }
  return 0;
}

// The least stack Windows gives a thread (its allocation granularity).
constexpr size_t kLeast = 64 << 10;

}  // namespace

// The size is the stack's reservation (its address space); pages are committed as
// the stack grows, as on Linux.
Thread::Thread(size_t stackBytes, std::function<void()> fn) {
  size_t size = std::max(stackBytes, kLeast);
  size = (size + kLeast - 1) / kLeast * kLeast;
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  uintptr_t h = _beginthreadex(nullptr, static_cast<unsigned>(size), start, arg.get(), STACK_SIZE_PARAM_IS_A_RESERVATION,
                               nullptr);
  if (h == 0) throw std::system_error(errno, std::generic_category(), "_beginthreadex");
  arg.release();
  handle_ = h;
  joinable_ = true;
}

void Thread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  if (WaitForSingleObject(h, INFINITE) != WAIT_OBJECT_0) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "WaitForSingleObject");
  }
  CloseHandle(h);
  joinable_ = false;
  handle_ = 0;
}

}  // namespace corvane::platform
