/*
 * Starts a pthread on a stack of the asked size and waits for its end. The function travels to
 * start() as a heap pointer, which changes owner only once pthread_create has succeeded.
 */
#include "internal/platform/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace corvane::platform {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSanitizerFactor = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kSanitizerFactor = 2;
#else
constexpr size_t kSanitizerFactor = 1;
#endif
#else
constexpr size_t kSanitizerFactor = 1;
#endif

void* start(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (...) {
    std::terminate();  // as an exception leaving a std::thread's function
  }
  return nullptr;
}

}  // namespace

Thread::Thread(size_t stackBytes, std::function<void()> fn) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  size_t size = std::max<size_t>(stackBytes * kSanitizerFactor, PTHREAD_STACK_MIN);
  // Rounded up to whole pages, since pthread_attr_setstacksize may refuse other sizes: with pages
  // of 4096 bytes, 100000 becomes 102400.
  size = (size + page - 1) / page * page;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, size);
  auto arg = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t t{};
  int rc = ::pthread_create(&t, &attr, start, arg.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  // start() owns the function from here and may have deleted it already, so this only forgets the
  // pointer. On the throw above, no thread ran and `arg` still frees it.
  arg.release();
  handle_ = static_cast<uintptr_t>(t);
  joinable_ = true;
}

void Thread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "join");
  int rc = ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_join");
  // Cleared only after a successful join: the handle must not be joined twice, and a second join()
  // throws above.
  joinable_ = false;
  handle_ = 0;
}

}  // namespace corvane::platform
