#include "internal/core/context.h"

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/support.h"

namespace corvane::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(Context::WithValue(parent, 0, std::string("ann")));
  std::atomic<int> calls{0};
  child.onDone([&] { ++calls; });
  EXPECT_FALSE(child.done());
  EXPECT_TRUE(child.err().has_value());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().error().is(ErrCanceled));
  EXPECT_EQ(calls.load(), 1);
  // A callback registered late runs at once.
  child.onDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
  cancelChild();
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, ValuesAreFoundThroughCancellableNodes) {
  Context v = Context::WithValue(Context::Background(), 1, true);
  auto [c, cancel] = Context::WithCancel(v);
  ASSERT_NE(c.value<bool>(1), nullptr);
  EXPECT_TRUE(*c.value<bool>(1));
  EXPECT_EQ(c.value<std::string>(1), nullptr);
  EXPECT_EQ(c.value<bool>(0), nullptr);
}

TEST(Context, DeadlineEndsTheWaitAndNamesIt) {
  auto [c, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  EXPECT_TRUE(c.waitFor(5s));
  EXPECT_TRUE(c.err().error().is(ErrDeadlineExceeded));
  // Children of an expired context start done.
  auto [k, kc] = Context::WithCancel(c);
  EXPECT_TRUE(k.done());
}

TEST(Context, ManyShortLivedChildrenDoNotPinTheParent) {
  // The parent sits on a value that it alone holds: once the last handle of the
  // parent is gone the value goes too, unless something its children left behind
  // (a callback, a timer) still holds the parent. It is never cancelled, so no
  // cancellation clears what they left.
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> alive = held;
  {
    auto [parent, cancel] = Context::WithCancel(Context::WithValue(Context::Background(), 1, std::move(held)));
    for (int i = 0; i < 1000; ++i) {
      auto [c, cc] = Context::WithTimeout(parent, 1h);
      cc();
    }
    for (int i = 0; i < 1000; ++i) {
      auto [c, cc] = Context::WithCancel(parent);  // dropped without a cancel
    }
    EXPECT_FALSE(parent.done());
    EXPECT_FALSE(alive.expired());
  }
  EXPECT_TRUE(alive.expired());

  auto [parent, cancel] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [c, cc] = Context::WithTimeout(parent, 1h);
    cc();
  }
  cancel();
  EXPECT_TRUE(parent.done());
}

TEST(WakeSignal, HoldsOneSignal) {
  WakeSignal w;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.wait(1s));
  EXPECT_FALSE(w.wait(10ms));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    w.notify();
  });
  EXPECT_TRUE(w.wait(5s));
  t.join();
}

TEST(WakeSignal, WaitEndsWithContext) {
  WakeSignal w;
  auto [c, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(w.wait(30s, c));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  t.join();
}

TEST(WriterPreferringMutex, WaitingWriterBlocksNewReaders) {
  WriterPreferringMutex m;
  m.lock_shared();
  std::atomic<bool> writerIn{false};
  std::thread w([&] {
    std::unique_lock lk(m);
    writerIn = true;
  });
  // Wait until the writer is queued: a new reader must now be refused.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    if (!m.try_lock_shared()) return true;
    m.unlock_shared();
    return false;
  }));
  EXPECT_FALSE(m.try_lock_shared());
  EXPECT_FALSE(writerIn.load());
  m.unlock_shared();
  w.join();
  EXPECT_TRUE(writerIn.load());
  std::shared_lock rl(m);
}

TEST(WriterPreferringMutex, ATimedWriterGivesUpAndLetsTheQueuedReadersIn) {
  WriterPreferringMutex m;
  m.lock_shared();
  std::atomic<bool> readerIn{false};
  std::atomic<bool> writerGone{false};
  std::thread writer([&] {
    EXPECT_FALSE(m.try_lock_for(300ms));
    writerGone = true;
  });
  // Until the writer waits; on a busy machine it may have given up before this
  // thread looks, and then nothing is left to wait for.
  while (!writerGone && m.try_lock_shared()) {
    m.unlock_shared();
    std::this_thread::yield();
  }
  // A reader that comes while the writer waits queues behind it, and gets in once
  // the writer has given up, though the first reader still holds the lock.
  std::thread reader([&] {
    std::shared_lock lk(m);
    readerIn = true;
  });
  writer.join();
  reader.join();
  EXPECT_TRUE(readerIn.load());
  m.unlock_shared();

  // Free within the time: taken.
  m.lock_shared();
  // The reader leaves once the writer waits for it.
  std::thread leaves([&] {
    while (m.try_lock_shared()) {
      m.unlock_shared();
      std::this_thread::yield();
    }
    m.unlock_shared();
  });
  EXPECT_TRUE(m.try_lock_for(30s));
  leaves.join();
  EXPECT_FALSE(m.try_lock_shared());
  m.unlock();
  EXPECT_TRUE(m.try_lock_for(0ms));
  m.unlock();
}

}  // namespace
}  // namespace corvane::core
