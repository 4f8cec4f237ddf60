/*
 * Checks the budget's rules on a limit of 1 MiB, mostly through tables: each case fills a fresh
 * budget through Holders, lets one more holder take, and compares the outcome. Holders plays the
 * connections: a giveWay call only queues the holder's index, and a separate thread then gives
 * back its memory or settles it, because the call comes with the budget's lock held. Another test
 * runs eight threads of takers while a watcher reads the counts, and two short ones follow single
 * holders through force, give and destruction and through a budget without shares.
 */
#include "internal/core/memory_budget.h"

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

constexpr size_t K = 1024;
constexpr size_t kLimit = 1024 * K;

// Leaves 1024 - 64 - 64 - 512 = 384 KiB that only the admin can reach. The small mark and the part
// of one body are larger than DefaultShares would give for this limit (2 and 64 KiB).
MemoryBudget::Shares testShares() {
  return {.anonymous = 64 * K, .signIn = 64 * K, .technicians = 512 * K, .keptForSmall = 64 * K, .small = 16 * K,
          .perBody = 128 * K};
}

enum class Who { anonymous, signIn, technician, admin };

MemoryBudget::HolderOptions optionsFor(Who w) {
  MemoryBudget::HolderOptions o;
  o.signIn = w == Who::signIn;
  o.cls = w == Who::technician ? MemoryClass::technician
          : w == Who::admin    ? MemoryClass::admin
                               : MemoryClass::anonymous;
  return o;
}

const char* nameOf(Who w) {
  const char* names[] = {"anonymous", "sign-in", "technician", "admin"};
  return names[static_cast<int>(w)];
}

struct Held {
  Who who;
  size_t bytes;
  bool waiting = false;        // its body waits on its client
  bool finishesFirst = false;  // asked to give way, its body is read whole before the cut
};

// Holders whose bodies give way as a connection's would: asked under the budget's
// lock, they drop what they hold on a thread of their own.
class Holders {
 public:
  explicit Holders(MemoryBudget& b) : b_(b), releaser_([this] { release(); }) {}
  ~Holders() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    releaser_.join();
  }
  size_t add(const Held& h) {
    auto o = optionsFor(h.who);
    size_t i = hs_.size();
    auto waiting = std::make_shared<std::atomic<bool>>(h.waiting);
    o.waitingOnClient = [waiting] { return waiting->load(); };
    // Only queues: the budget's lock is held here, and a give from inside would lock the same
    // mutex again.
    o.giveWay = [this, i] {
      std::lock_guard lk(mu_);
      asked_.push_back(i);
      queue_.push_back(i);
      cv_.notify_all();
    };
    finishesFirst_.push_back(h.finishesFirst);
    hs_.push_back(b_.holder(std::move(o)));
    // The fill must fit the shares as it goes. While it does, no holder is asked, so the releaser
    // doesn't read these vectors while they grow.
    EXPECT_TRUE(hs_.back()->take(h.bytes)) << nameOf(h.who) << " " << h.bytes;
    return i;
  }
  std::vector<size_t> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void release() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      size_t i = queue_.front();
      queue_.pop_front();
      // take holds the budget's lock when giveWay locks mu_. Giving back with mu_ still held would
      // lock the two in the opposite order and could deadlock.
      lk.unlock();
      if (finishesFirst_[i]) {
        hs_[i]->settle();  // keeps what it holds
      } else {
        hs_[i]->give(hs_[i]->held());
      }
      lk.lock();
    }
  }

  MemoryBudget& b_;
  std::vector<std::shared_ptr<MemoryHolder>> hs_;
  std::vector<bool> finishesFirst_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<size_t> queue_;
  std::vector<size_t> asked_;
  bool stop_ = false;
  // Declared last, so the thread starts when the members it uses exist; the destructor joins it
  // before any of them goes.
  std::thread releaser_;
};

TEST(MemoryBudget, EachClassDrawsFromItsOwnShare) {
  struct Case {
    const char* what;
    std::vector<Held> before;
    Who asker;
    size_t bytes;
    bool passes;
  };
  // The sizes sit on the limits. Four bodies of 112 KiB make 448, just what large technician
  // bodies may hold with 64 of the 512 kept: a fifth of 20 is large and refused, while one of 16
  // counts as small and fits. With four of 16 added the share is full, and a single byte more
  // fails.
  const std::vector<Case> cases = {
      {"a technician's body may hold a part", {}, Who::technician, 128 * K, true},
      {"one technician's body holds no more than its part", {}, Who::technician, 129 * K, false},
      {"the admin's body has no part of its own", {}, Who::admin, 600 * K, true},
      {"large technician bodies leave the part kept for small ones",
       {{Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K}},
       Who::technician, 20 * K, false},
      {"a small technician body finds the kept part",
       {{Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K}},
       Who::technician, 16 * K, true},
      {"technicians together hold their share",
       {{Who::technician, 112 * K},
        {Who::technician, 112 * K},
        {Who::technician, 112 * K},
        {Who::technician, 112 * K},
        {Who::technician, 16 * K},
        {Who::technician, 16 * K},
        {Who::technician, 16 * K},
        {Who::technician, 16 * K}},
       Who::technician, 1, false},
      {"technicians holding their share leave the sign-in its own",
       {{Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K},
        {Who::technician, 16 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K}},
       Who::signIn, 16 * K, true},
      {"sign-ins together hold their share", {{Who::signIn, 60 * K}}, Who::signIn, 20 * K, false},
      {"sign-ins holding theirs leave other clients without credentials their own",
       {{Who::signIn, 60 * K}}, Who::anonymous, 60 * K, true},
      {"clients without credentials hold their share", {{Who::anonymous, 60 * K}}, Who::anonymous, 8 * K, false},
      {"clients without credentials leave the sign-in its own", {{Who::anonymous, 64 * K}}, Who::signIn, 64 * K, true},
      {"everyone else at their shares leaves the admin the rest",
       {{Who::anonymous, 64 * K}, {Who::signIn, 64 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K},
        {Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K},
        {Who::technician, 16 * K}, {Who::technician, 16 * K}},
       Who::admin, kLimit - 640 * K, true},
      {"past the whole memory nobody takes", {{Who::admin, kLimit - 4 * K}}, Who::admin, 8 * K, false},
  };
  // None of these holders waits on its client, so a refused small body finds nobody to ask and
  // fails at once instead of after kGiveWayWait.
  for (const Case& c : cases) {
    MemoryBudget b(kLimit, testShares());
    Holders hs(b);
    for (const Held& h : c.before) hs.add(h);
    std::string why;
    auto o = optionsFor(c.asker);
    o.refused = [&](const std::string& w) { why = w; };
    auto h = b.holder(std::move(o));
    EXPECT_EQ(h->take(c.bytes), c.passes) << c.what;
    EXPECT_EQ(why.empty(), c.passes) << c.what << ": " << why;
  }
}

TEST(MemoryBudget, UnderPressureTheLargestWaitingHolderOfTheLowestClassGivesWay) {
  // The technicians' share full: four large bodies and the part kept for small ones.
  auto techniciansFull = [](bool firstWaits, bool secondWaits, bool thirdWaits) {
    // 100 + 112 + 120 + 116 = 448 KiB of large bodies and 4 * 16 of small ones fill the 512. The
    // flags pick which of the first three wait, so the 120 can be passed over for the 112 while it
    // moves data.
    return std::vector<Held>{{Who::technician, 100 * K, firstWaits}, {Who::technician, 112 * K, secondWaits},
                             {Who::technician, 120 * K, thirdWaits}, {Who::technician, 116 * K},
                             {Who::technician, 16 * K},              {Who::technician, 16 * K},
                             {Who::technician, 16 * K},              {Who::technician, 16 * K}};
  };
  struct Case {
    const char* what;
    std::vector<Held> before;
    Who asker;
    size_t bytes;
    std::vector<size_t> gaveWay;  // holders of `before` asked to give way
    bool passes;
  };
  // Together exactly the limit, so the admin's take fails on the total, where a holder of any
  // class may help. The 30 KiB goes first though the others hold more.
  std::vector<Held> adminFull = {{Who::anonymous, 30 * K, true}, {Who::technician, 120 * K, true},
                                 {Who::admin, kLimit - 150 * K, true}};
  // The index lists are in the order of asking: {1, 0} means the 112 KiB body settled when asked,
  // and the newcomer then turned to the 100. In the case that asks {1} and still fails, the only
  // sign-in settles with its 64 KiB, and the anonymous body, being of another share, is no help.
  const std::vector<Case> cases = {
      {"the largest of those that wait on their clients", techniciansFull(true, true, false), Who::technician, 8 * K,
       {1}, true},
      {"one that moves data keeps its memory", techniciansFull(false, false, false), Who::technician, 8 * K, {}, false},
      {"a large newcomer pushes nobody out", techniciansFull(true, true, true), Who::technician, 20 * K, {}, false},
      {"the lowest class first, whatever its size", adminFull, Who::admin, 8 * K, {0}, true},
      {"a newcomer never pushes out a class above its own",
       {{Who::admin, kLimit - 4 * K, true}}, Who::technician, 8 * K, {}, false},
      {"a sign-in makes room among sign-ins",
       {{Who::signIn, 16 * K, true}, {Who::signIn, 24 * K, true}, {Who::signIn, 24 * K, false}}, Who::signIn, 8 * K,
       {1}, true},
      {"the admin's sign-in is not kept out by technicians", techniciansFull(false, false, false), Who::signIn, 8 * K,
       {}, true},
      {"one asked that read its body whole keeps its memory, and the next is asked",
       {{Who::technician, 100 * K, true}, {Who::technician, 112 * K, true, true}, {Who::technician, 120 * K},
        {Who::technician, 116 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K},
        {Who::technician, 16 * K}},
       Who::technician, 8 * K, {1, 0}, true},
      {"the sign-ins' share full of sign-ins that keep the pace: the oldest gives way",
       {{Who::signIn, 16 * K}, {Who::signIn, 24 * K}, {Who::signIn, 24 * K}}, Who::signIn, 4 * K, {0}, true},
      {"the oldest sign-in that waits on its client gives way before one that moves",
       {{Who::signIn, 16 * K}, {Who::signIn, 24 * K}, {Who::signIn, 24 * K, true}}, Who::signIn, 4 * K, {2}, true},
      {"only sign-ins give way to a sign-in whatever their pace",
       {{Who::anonymous, 64 * K}, {Who::signIn, 64 * K, false, true}}, Who::signIn, 4 * K, {1}, false},
      {"other clients without credentials push no moving sign-in out",
       {{Who::signIn, 64 * K}, {Who::anonymous, 64 * K}}, Who::anonymous, 4 * K, {}, false},
  };
  for (const Case& c : cases) {
    MemoryBudget b(kLimit, testShares());
    Holders hs(b);
    for (const Held& h : c.before) hs.add(h);
    auto h = b.holder(optionsFor(c.asker));
    EXPECT_EQ(h->take(c.bytes), c.passes) << c.what;
    // Complete as soon as take returns, since giveWay runs inside take on this thread.
    EXPECT_EQ(hs.asked(), c.gaveWay) << c.what;
    EXPECT_EQ(b.gaveWay(), c.gaveWay.size()) << c.what;
  }
}

TEST(MemoryBudget, AHolderGivesBackWhatItHoldsWhenItGoes) {
  MemoryBudget b(kLimit, testShares());
  {
    auto t = b.holder(optionsFor(Who::technician));
    auto a = b.holder(optionsFor(Who::signIn));
    ASSERT_TRUE(t->take(100 * K));
    t->force(200 * K);  // forced: counted past the rules
    ASSERT_TRUE(a->take(10 * K));
    EXPECT_EQ(b.held(MemoryClass::technician), 300 * K);
    EXPECT_EQ(b.held(MemoryClass::anonymous), 10 * K);
    EXPECT_EQ(b.used(), 310 * K);
    // Past its part by the force: no more takes.
    EXPECT_FALSE(t->take(1));
    t->give(250 * K);
    EXPECT_TRUE(t->take(1));
  }
  EXPECT_EQ(b.used(), 0u);
  EXPECT_EQ(b.held(MemoryClass::technician), 0u);
  EXPECT_EQ(b.held(MemoryClass::anonymous), 0u);
  // The technicians' share is whole again.
  std::vector<std::shared_ptr<MemoryHolder>> again;
  // The fourth body brings the large ones to 448 KiB, the most allowed beside the 64 kept. A
  // single byte left in the large count by the holders above would refuse it.
  for (int i = 0; i < 4; ++i) {
    again.push_back(b.holder(optionsFor(Who::technician)));
    EXPECT_TRUE(again.back()->take(112 * K)) << i;
  }
  EXPECT_EQ(b.held(MemoryClass::technician), 4 * 112 * K);
  EXPECT_EQ(b.used(), 4 * 112 * K);
}

// Many bodies at once, as the connections' threads draw. The memory is full
// before they start, of bodies that wait on their clients, so the first small
// take of any thread must ask one to give way, however the threads interleave.
// They take and give back, and each keeps its last body waiting on its client
// while it draws the next, so newcomers ask those to give way too; one asked
// drops what it holds on a thread of its own, as a cut read drops its value. The
// counts stay within the limits all along and come back to nothing.
TEST(MemoryBudget, ManyThreadsTakingGivingBackAndGivingWayKeepTheCounts) {
  const auto shares = testShares();
  constexpr int kPasses = 8;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  for (int pass = 0; pass < kPasses; ++pass) {
    SCOPED_TRACE(pass);
    MemoryBudget b(kLimit, shares);

    // Guards the queue and the stop flag. giveWay locks it with the budget's lock held, so no code
    // here may call the budget while holding it.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::weak_ptr<MemoryHolder>> toRelease;
    bool stop = false;
    std::atomic<uint64_t> released{0};
    // A holder that, asked to give way, has the releaser drop what it holds.
    auto holderFor = [&](Who w, const std::shared_ptr<std::atomic<bool>>& waiting,
                         const std::shared_ptr<std::atomic<bool>>& asked) {
      auto o = optionsFor(w);
      // The callback needs the holder it will be part of. It gets a slot filled once the holder
      // exists, in time because a holder with nothing held is never asked; the weak pointer in it
      // avoids an ownership cycle.
      auto self = std::make_shared<std::weak_ptr<MemoryHolder>>();
      o.waitingOnClient = [waiting] { return waiting->load(); };
      o.giveWay = [&, self, asked] {
        asked->store(true);
        std::lock_guard lk(mu);
        toRelease.push_back(*self);
        cv.notify_all();
      };
      auto h = b.holder(std::move(o));
      *self = h;
      return h;
    };

    // Every share full, and the admin's reserve with them.
    std::vector<std::shared_ptr<MemoryHolder>> filled;
    const std::vector<Held> fill = {
        {Who::anonymous, 32 * K},  {Who::anonymous, 32 * K},  {Who::signIn, 32 * K},      {Who::signIn, 32 * K},
        {Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K}, {Who::technician, 112 * K},
        {Who::technician, 16 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K}, {Who::technician, 16 * K},
        {Who::admin, kLimit - 640 * K}};
    for (const Held& f : fill) {
      filled.push_back(holderFor(f.who, std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>()));
      ASSERT_TRUE(filled.back()->take(f.bytes)) << nameOf(f.who);
    }
    ASSERT_EQ(b.used(), kLimit);

    std::thread releaser([&] {
      std::unique_lock lk(mu);
      for (;;) {
        cv.wait(lk, [&] { return stop || !toRelease.empty(); });
        // Leaves only with the queue empty, so asks queued before the stop are still served.
        if (toRelease.empty()) return;
        auto w = toRelease.front();
        toRelease.pop_front();
        // Unlocked for the give, and also because h may turn out to be the last owner here, and
        // its destructor takes the budget's lock.
        lk.unlock();
        if (auto h = w.lock()) {
          h->give(h->held());
          ++released;
        }
        lk.lock();
      }
    });
    std::atomic<bool> done{false};
    std::atomic<int> overLimit{0};
    std::atomic<uint64_t> looks{0};
    std::thread watcher([&] {
      while (!done.load()) {
        // Nothing is forced in this test, so no count may pass its limit even for a moment. Each
        // read locks by itself, which is enough as each comparison looks at one count.
        if (b.used() > kLimit) ++overLimit;
        if (b.held(MemoryClass::anonymous) > shares.anonymous + shares.signIn) ++overLimit;
        if (b.held(MemoryClass::technician) > shares.technicians) ++overLimit;
        ++looks;
        std::this_thread::yield();
      }
    });

    std::atomic<uint64_t> taken{0}, refused{0}, settled{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Keeps the last round's holder alive while the next one draws. The move at the end of a
        // round destroys the one before, which returns its bytes.
        std::shared_ptr<MemoryHolder> previous;
        for (int round = 0; round < kRounds; ++round) {
          auto waiting = std::make_shared<std::atomic<bool>>(false);
          auto asked = std::make_shared<std::atomic<bool>>(false);
          // Two rounds of a class in a row: the last body is of the newcomer's kind.
          auto h = holderFor(static_cast<Who>((t + round / 2) % 4), waiting, asked);
          // A body that was cut reads no more.
          for (int step = 0; step < 6; ++step) {
            // Counted as refused so that each step adds one to either taken or refused, which the
            // sum of 8 * 300 * 6 = 14400 below relies on.
            if (asked->load()) {
              ++refused;
              continue;
            }
            // From 1 to 12 KiB, the same on every run: t = 1, round = 2, step = 3 gives 48 % 12 +
            // 1 = 1 KiB. A holder's first draw is thus small and may make others give way; a draw
            // that would bring it over 16 KiB in all can't.
            const size_t n = static_cast<size_t>((t * 7 + round * 13 + step * 5) % 12 + 1) * K;
            if (h->take(n)) {
              ++taken;
            } else {
              ++refused;
            }
            if (step % 3 == 2) h->give(h->held() / 2);
          }
          if (round % 5 == 0) {
            h->settle();
            ++settled;
          }
          // Until now it didn't count as waiting, so while it drew it could be asked only as the
          // oldest sign-in.
          waiting->store(true);
          previous = std::move(h);
        }
      });
    }
    // The order matters: once the takers are gone no new ask can come, the releaser then empties
    // its queue, and the watcher ends last.
    for (auto& th : threads) th.join();
    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    releaser.join();
    done = true;
    watcher.join();

    EXPECT_EQ(overLimit.load(), 0);
    EXPECT_GT(looks.load(), 0u);
    EXPECT_EQ(taken.load() + refused.load(), uint64_t{kThreads * kRounds * 6});
    EXPECT_GT(taken.load(), uint64_t{kThreads * kRounds});
    EXPECT_EQ(settled.load(), uint64_t{kThreads * (kRounds / 5)});
    // Holders were asked, and each ask reached the releaser (one gone by then was
    // given back as it went).
    EXPECT_GT(b.gaveWay(), 0u);
    EXPECT_GT(released.load(), 0u);
    EXPECT_LE(released.load(), b.gaveWay());
    // What the filled holders kept, and nothing else.
    size_t kept = 0;
    // The threads' own holders went with the threads, so what is left belongs to the filled ones
    // that nobody asked.
    for (const auto& h : filled) kept += h->held();
    EXPECT_EQ(b.used(), kept);
    filled.clear();
    EXPECT_EQ(b.used(), 0u);
    for (MemoryClass c : {MemoryClass::anonymous, MemoryClass::technician, MemoryClass::admin}) {
      EXPECT_EQ(b.held(c), 0u) << MemoryClassName(c);
    }
    std::printf("%llu taken, %llu refused, %llu asked to give way, %llu given back when asked\n",
                static_cast<unsigned long long>(taken.load()), static_cast<unsigned long long>(refused.load()),
                static_cast<unsigned long long>(b.gaveWay()), static_cast<unsigned long long>(released.load()));
  }
}

TEST(MemoryBudget, WithoutSharesEveryHolderMayTakeItAll) {
  MemoryBudget b(kLimit);
  auto t = b.holder(optionsFor(Who::technician));
  EXPECT_TRUE(t->take(kLimit - K));
  // 1023 KiB are held: 2 more don't fit, 1 more fills the limit exactly. A technician gets this
  // far because without shares no part of one body applies.
  EXPECT_FALSE(b.take(2 * K));
  EXPECT_TRUE(b.take(K));
  b.give(K);
  t.reset();
  EXPECT_EQ(b.used(), 0u);
}

}  // namespace
}  // namespace corvane::core
