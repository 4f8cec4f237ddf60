/*
 * Exercises the operation registry, the image lock and the byte counters through their public
 * calls. Tests of time limits drive LiveOps with a hand-moved clock, so the edges at 45 seconds
 * and 10 minutes are hit exactly; the others use the real clock and rely on finishing well inside
 * those limits. Results are mostly read back through snapshotLiveOps, which itself removes expired
 * rows, so the order of clock moves and listings matters. Small reader and writer fakes stand in
 * for the HTTP side.
 */
#include "internal/server/activity/liveops.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  core::Time t = core::Time::FromUnix(1'800'000'000);
  // The returned function reads t through this, so LiveOps sees later clock moves; the clock must
  // outlive the LiveOps and is therefore declared before it in each test.
  NowFunc fn() {
    return [this] { return t; };
  }
  // Accepts negative steps too, which one test uses to turn the clock back.
  void advance(std::chrono::nanoseconds d) { t = t + d; }
};

// The pointer refers into the vector passed in, so it is good only until that list is reassigned
// or destroyed.
const LiveOperation* findOp(const std::vector<LiveOperation>& ops, const std::string& id) {
  for (const auto& op : ops) {
    if (op.ID == id) return &op;
  }
  return nullptr;
}

// Fixes the process's time zone for tests that compare local times as text, and puts the old
// setting back afterwards.
class LocalTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (tz) saved_ = tz;
    // In POSIX notation the sign is reversed: CET-1 is one hour ahead of UTC, which prints as
    // +01:00. tzset makes the C library take up the change.
    setenv("TZ", "CET-1", 1);
    tzset();
  }
  void TearDown() override {
    // A variable that was unset has to be removed again, not set to an empty string.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeZone, LiveOperationRecord) {
  LiveOperation full{.ID = "0123456789ab",
                     .Kind = "capture-upload",
                     .ImageName = "Win <11>",
                     .Client = "192.0.2.7",
                     .Technician = "Ana",
                     .StartedAt = core::Time::FromUnix(1'800'000'000, 500'000'000),
                     .Bytes = 100,
                     .TotalBytes = 4096,
                     .Done = true,
                     .Detail = "cancelling\u2026",
                     .Cancellable = true};
  EXPECT_EQ(core::json::Marshal(full),
            R"({"id":"0123456789ab","kind":"capture-upload","image_name":"Win \u003c11\u003e","client":"192.0.2.7",)"
            R"("technician":"Ana","started_at":"2027-01-15T09:00:00.5+01:00","bytes":100,"total_bytes":4096,)"
            R"("done":true,"detail":"cancelling…","cancellable":true})");
  // The reverse case: "failed" appears, while the empty client and technician and the false
  // cancellable are dropped.
  LiveOperation failed{.ID = "y",
                       .Kind = "capture-upload",
                       .StartedAt = core::Time::FromUnix(1'800'000'000),
                       .Bytes = 5,
                       .TotalBytes = 9,
                       .Done = true,
                       .Failed = true,
                       .Detail = "cut off"};
  EXPECT_EQ(core::json::Marshal(failed),
            R"({"id":"y","kind":"capture-upload","image_name":"","started_at":"2027-01-15T09:00:00+01:00",)"
            R"("bytes":5,"total_bytes":9,"done":true,"failed":true,"detail":"cut off"})");
  // The smallest row shows which keys are never dropped: image_name, bytes and done appear
  // although empty, zero or false.
  LiveOperation bare{.ID = "x", .Kind = "deploy-apply", .StartedAt = core::Time::FromUnix(1'800'000'000)};
  EXPECT_EQ(core::json::Marshal(bare),
            R"({"id":"x","kind":"deploy-apply","image_name":"","started_at":"2027-01-15T09:00:00+01:00",)"
            R"("bytes":0,"done":false})");
  std::vector<LiveOperation> none;
  // An empty listing has to be an array, not null, so a reader can loop over it without a check.
  EXPECT_EQ(core::json::Marshal(none), "[]");
  EXPECT_EQ(cancellingReplyJSON(), R"({"status":"cancelling"})");

  // A capture row keeps the UTC of the session's expiry.
  auto cap = captureLiveOperation("aabbccddeeff", "Lab PC", "Ana", core::Time::FromUnix(1'800'021'600), "/nonexistent");
  // The expiry 1'800'021'600 less 21'600 seconds (6 hours) is 1'800'000'000. It prints as
  // 08:00:00Z even with the local zone set, and the file that doesn't exist gives 0 bytes.
  EXPECT_EQ(core::json::Marshal(cap),
            R"({"id":"cap-aabbccddeeff","kind":"capture-direct","image_name":"Lab PC","technician":"Ana",)"
            R"("started_at":"2027-01-15T08:00:00Z","bytes":0,"done":false})");
}

TEST(LiveOps, BeginListsWithFreshIds) {
  FakeClock clock;
  LiveOps ops(clock.fn());
  auto a = ops.beginLiveOp("capture-upload", "Img", "192.0.2.1", "Ana", 1000);
  // Gives the two operations different start times; IDs are random, so the order of equal ones
  // couldn't be predicted.
  clock.advance(1s);
  auto b = ops.beginLiveOp("update-check", "Img", "", "web console", 100);
  EXPECT_TRUE(core::IsLowerHex(a->id, 12));
  EXPECT_NE(a->id, b->id);
  // Adds to the counter directly, as the byte counters do, without taking the operation's lock.
  a->bytes.fetch_add(250);
  auto list = ops.snapshotLiveOps();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, a->id);  // earliest first
  EXPECT_EQ(list[0].Kind, "capture-upload");
  EXPECT_EQ(list[0].Client, "192.0.2.1");
  EXPECT_EQ(list[0].Technician, "Ana");
  EXPECT_EQ(list[0].Bytes, 250);
  EXPECT_EQ(list[0].TotalBytes, 1000);
  EXPECT_EQ(list[0].StartedAt, core::Time::FromUnix(1'800'000'000));
  EXPECT_EQ(list[1].ID, b->id);
  EXPECT_FALSE(list[1].Cancellable);
}

TEST(LiveOps, FinishedOperationsDropOutAfterFortyFiveSeconds) {
  FakeClock clock;
  LiveOps ops(clock.fn());
  auto op = ops.beginLiveOp("deploy-download", "Img", "192.0.2.1", "", 10);
  // A cancel function is set so that the check for Cancellable below tests the ended state, not a
  // missing function.
  op->setCancel([] {});
  op->finish();
  // From here the clock stands at 44 s and then 45 s after the end, and both must list the row.
  // The second finish starts the count again: 45 s later it is listed, 1 ms more and it is gone.
  clock.advance(44s);
  auto list = ops.snapshotLiveOps();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Done);
  EXPECT_FALSE(list[0].Cancellable);  // ended operations are not offered for cancelling
  clock.advance(1s);  // exactly 45 s: still listed
  EXPECT_EQ(ops.snapshotLiveOps().size(), 1u);
  // A second finish moves the end time.
  op->finish();
  clock.advance(45s);
  EXPECT_EQ(ops.snapshotLiveOps().size(), 1u);
  clock.advance(1ms);
  EXPECT_TRUE(ops.snapshotLiveOps().empty());
  clock.advance(-10min);  // removed for good, whatever the clock says later
  EXPECT_TRUE(ops.snapshotLiveOps().empty());
  // The test still owns the operation through op, but the registry has forgotten its ID.
  EXPECT_EQ(ops.cancelOperation(op->id), CancelResult::NotFound);
}

TEST(LiveOps, Percentages) {
  LiveOps ops;
  auto op = ops.beginLiveOp("image-service", "Img", "", "Ana", 100);
  // Applied in order; a negative value (or not a number) keeps the value before.
  struct Case {
    double in;
    int64_t want;
  } cases[] = {{37.9, 37}, {250, 100}, {-1, 100}, {0, 0}, {-0.5, 0}, {99.99, 99}, {std::nan(""), 99}, {100, 100}};
  for (auto c : cases) {
    op->setPercent(c.in);
    EXPECT_EQ(op->bytes.load(), c.want) << c.in;
  }
}

TEST(LiveOps, Cancel) {
  LiveOps ops;
  auto plain = ops.beginLiveOp("capture-upload", "Img", "", "", 0);
  EXPECT_EQ(ops.cancelOperation("nope"), CancelResult::NotFound);
  // IDs of capture rows are never in the registry, so cancelling one here gives the same answer as
  // an unknown ID.
  EXPECT_EQ(ops.cancelOperation("cap-aabbccddeeff"), CancelResult::NotFound);
  EXPECT_EQ(ops.cancelOperation(plain->id), CancelResult::NotCancellable);

  auto check = ops.beginLiveOp("update-check", "Img", "", "web console", 100);
  int calls = 0;
  check->setDetail("checking");
  // Captures by reference, so the operation doesn't hold a shared pointer to itself through its
  // own cancel function.
  check->setCancel([&] {
    ++calls;
    // Called with no lock held: the work may touch its operation.
    check->setDetail(check->detail() + " (stopping)");
  });
  auto listed = ops.snapshotLiveOps();
  ASSERT_NE(findOp(listed, check->id), nullptr);
  EXPECT_TRUE(findOp(listed, check->id)->Cancellable);
  EXPECT_EQ(ops.cancelOperation(check->id), CancelResult::Cancelling);
  EXPECT_EQ(ops.cancelOperation(check->id), CancelResult::Cancelling);
  EXPECT_EQ(calls, 2);
  // Each cancel first resets the detail to "cancelling…" and then calls the function, so after two
  // calls the suffix appears once, not twice.
  EXPECT_EQ(check->detail(), "cancelling\u2026 (stopping)");
  check->finish();
  // The answer stays Cancelling after the end, yet the function isn't called again: calls remains
  // 2.
  EXPECT_EQ(ops.cancelOperation(check->id), CancelResult::Cancelling);
  EXPECT_EQ(calls, 2);  // ended: nothing changes
}

TEST(LiveOps, ExtraRowsAreMergedAndSorted) {
  FakeClock clock;
  LiveOps ops(clock.fn());
  auto d = core::MakeTempDir(fs::temp_directory_path().string(), "liveops-test-");
  ASSERT_TRUE(d);
  std::string file = *d + "/capture.wim";
  // The temporary stream closes at the end of this statement, so all 1234 bytes are on disk before
  // the listing asks for the size.
  std::ofstream(file) << std::string(1234, 'w');
  auto early = ops.beginLiveOp("capture-upload", "Upload", "", "", 0);
  int calls = 0;
  ops.setExtraRows([&] {
    ++calls;
    // The registry's lock is free while the rows are made.
    auto inner = ops.beginLiveOp("update-download", "x", "", "", 1);
    inner->finish();
    return std::vector<LiveOperation>{
        captureLiveOperation("aaaaaaaaaaaa", "Lab", "Ana", clock.t + 6h - 1h, file),   // started 1 h ago
        captureLiveOperation("bbbbbbbbbbbb", "Gone", "Bo", clock.t + 6h + 1h, *d + "/missing.wim")};
  });
  // The capture expiries are 5 and 7 hours ahead; less the 6-hour lifetime, they started at -1 h
  // and +1 h. The upload began at 0 and must sort between them.
  auto list = ops.snapshotLiveOps();
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ID, "cap-aaaaaaaaaaaa");
  EXPECT_EQ(list[0].Bytes, 1234);
  EXPECT_EQ(list[0].Technician, "Ana");
  EXPECT_EQ(list[0].Kind, "capture-direct");
  EXPECT_EQ(list[1].ID, early->id);
  EXPECT_EQ(list[2].ID, "cap-bbbbbbbbbbbb");
  EXPECT_EQ(list[2].Bytes, 0);
  fs::remove_all(*d);
}

TEST(LiveOps, AFailureIsListedWithItsDetailAndLogged) {
  FakeClock clock;
  LiveOps ops(clock.fn());
  // Collects log lines so the test can check both what was written and what wasn't.
  core::log::Capture log;
  auto op = ops.beginLiveOp("capture-upload", "Win <11>", "192.0.2.1", "Ana", 1000);
  op->setDetail("receiving");
  // Replaces "receiving" as the detail and writes the only log line this operation gets.
  op->fail("cut off after 1.0 KiB \u2014 not stored");
  // The first reason stays; a later one and a finish only move the end time.
  clock.advance(40s);
  // Comes 40 s after the first failure and moves the end time there, so the row must still be
  // listed 45 s later, 85 s after it first failed.
  op->fail("something else");
  op->finish();
  EXPECT_TRUE(op->done());
  EXPECT_TRUE(op->failed());
  auto list = ops.snapshotLiveOps();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].Done);
  EXPECT_TRUE(list[0].Failed);
  EXPECT_EQ(list[0].Detail, "cut off after 1.0 KiB \u2014 not stored");
  EXPECT_TRUE(log.contains("capture-upload \"Win <11>\" from 192.0.2.1 by Ana did not complete: cut off after 1.0 KiB"))
      << log.lines().size();
  EXPECT_FALSE(log.contains("something else"));
  clock.advance(45s);
  EXPECT_EQ(ops.snapshotLiveOps().size(), 1u);  // listed 45 s after its last end
  clock.advance(1s);
  EXPECT_TRUE(ops.snapshotLiveOps().empty());

  // A failure its caller has logged already is not logged twice.
  auto quiet = ops.beginLiveOp("image-service", "Img", "", "web console", 100);
  log.clear();
  // Passing false turns off only the log line; the row is marked failed all the same. It is the
  // only row left, so index 0 below is this one.
  quiet->fail("cancelled", false);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(ops.snapshotLiveOps()[0].Failed);

  // A plain finish is no failure.
  auto fine = ops.beginLiveOp("deploy-download", "Img", "", "", 10);
  fine->finish();
  // Both ended rows are listed, and only the quiet one may be marked failed.
  for (const auto& o : ops.snapshotLiveOps()) EXPECT_EQ(o.Failed, o.ID == quiet->id) << o.Kind;
}

// Checks the size texts first, then the wording for each kind of error. Every case moves 5111808
// bytes, which is 4.875 MiB and rounds to 4.9.
TEST(LiveOps, CutOffDetails) {
  EXPECT_EQ(opSizeText(0), "0 B");
  EXPECT_EQ(opSizeText(1023), "1023 B");
  EXPECT_EQ(opSizeText(5111808), "4.9 MiB");
  EXPECT_EQ(opSizeText(30001596), "28.6 MiB");
  // The shift is done on an int64_t because 3 << 30 doesn't fit in a 32-bit int.
  EXPECT_EQ(opSizeText(int64_t{3} << 30), "3.0 GiB");
  struct Case {
    core::Error err;
    int64_t total;
    const char* want;
  } cases[] = {
      {core::Wrap(core::Error(httpd::ErrConnClosed), "store: write"), 30001596,
       "cut off after 4.9 MiB of 28.6 MiB \u2014 not stored"},
      {core::Error(httpd::ErrConnClosed), 0, "cut off after 4.9 MiB \u2014 not stored"},
      {core::Error(httpd::ErrBodyTooSlow), 30001596,
       "stopped after 4.9 MiB of 28.6 MiB: the data came too slowly \u2014 not stored"},
      {core::Error(httpd::ErrBodyGaveWay), 30001596,
       "stopped after 4.9 MiB of 28.6 MiB to make room for other requests \u2014 not stored"},
      {core::Error("write: No space left on device"), 30001596, "write: No space left on device \u2014 not stored"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutOffDetail(c.err, 5111808, c.total, "not stored"), c.want);
}

// Each block ends one held operation in a different way, and its closing brace runs the
// destructor. All four use "img1", so each begin also proves that the block before gave the image
// back.
TEST(LiveOps, HeldImageOpEndsFailedUnlessItsWorkSucceeded) {
  LiveOps ops;
  ImageOpLocks locks;
  std::string holder;
  auto row = [&](const std::string& image) {
    for (const auto& o : ops.snapshotLiveOps()) {
      if (o.ImageName == image) return o;
    }
    // A blank row stands for "not found". Its Failed is false, so the check that "Done" didn't
    // fail means something only together with the check of its Done flag.
    return LiveOperation{};
  };
  {
    auto held = heldImageOp::begin(locks, ops, "img1", "check", "update-check", "Done", "web console", holder);
    ASSERT_TRUE(held);
    held->succeeded();
  }
  {
    auto held = heldImageOp::begin(locks, ops, "img1", "check", "update-check", "Gave up", "web console", holder);
    ASSERT_TRUE(held);
  }
  {
    auto held = heldImageOp::begin(locks, ops, "img1", "check", "update-check", "Cancelled", "web console", holder);
    ASSERT_TRUE(held);
    EXPECT_EQ(ops.cancelOperation(held->op()->id), CancelResult::Cancelling);
    // The context is already cancelled while the operation is still held: the cancel reaches the
    // work before the row ends.
    EXPECT_TRUE(held->ctx().done());
  }
  {
    auto held = heldImageOp::begin(locks, ops, "img1", "check", "update-check", "Own reason", "web console", holder);
    ASSERT_TRUE(held);
    // The destructor calls fail again because succeeded was not called, and the first reason has
    // to survive that.
    held->op()->fail("the catalog could not be reached");
  }
  EXPECT_FALSE(row("Done").Failed);
  EXPECT_TRUE(row("Done").Done);
  EXPECT_TRUE(row("Gave up").Failed);
  EXPECT_EQ(row("Gave up").Detail, "ended before its work was done");
  EXPECT_TRUE(row("Cancelled").Failed);
  EXPECT_EQ(row("Cancelled").Detail, "cancelled");
  EXPECT_EQ(row("Own reason").Detail, "the catalog could not be reached");
  EXPECT_TRUE(locks.tryLockImageOp("img1", "check").ok);
}

TEST(LiveOps, DownloadTracker) {
  LiveOps ops;
  auto tracker = ops.downloadOpTracker("Win 11", "Ana");
  auto dl = tracker("windows11.0-kb5030219-x64.msu", 5000);
  dl.setBytes(1000);
  // With addition the listing would show 4000 and not 3000.
  dl.setBytes(3000);  // a store, not an addition
  auto list = ops.snapshotLiveOps();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Kind, "update-download");
  EXPECT_EQ(list[0].ImageName, "Win 11");
  EXPECT_EQ(list[0].Technician, "Ana");
  EXPECT_EQ(list[0].Client, "");
  EXPECT_EQ(list[0].Detail, "windows11.0-kb5030219-x64.msu");
  EXPECT_EQ(list[0].Bytes, 3000);
  EXPECT_EQ(list[0].TotalBytes, 5000);
  dl.finish();
  EXPECT_TRUE(ops.snapshotLiveOps()[0].Done);
  EXPECT_FALSE(ops.snapshotLiveOps()[0].Failed);

  // A download that stopped keeps its file name in front of the reason.
  auto cut = tracker("windows11.0-kb5030220-x64.msu", 5000);
  cut.fail("unexpected status 503 - not kept");
  // A finish after a failure, as a caller with one common ending might do; the row must stay
  // failed.
  cut.finish();
  for (const auto& o : ops.snapshotLiveOps()) {
    // The first download is still listed as well, so rows are picked by the file name in their
    // detail.
    if (o.Detail.find("kb5030220") == std::string::npos) continue;
    EXPECT_TRUE(o.Failed);
    EXPECT_EQ(o.Detail, "windows11.0-kb5030220-x64.msu: unexpected status 503 - not kept");
  }
}

// Builds one report with the usual values filled in, so each call names only what its case is
// about.
DeployProgressReport report(std::string stage, double percent, bool done = false, bool failed = false,
                            std::string image = "Win 11 Pro") {
  return DeployProgressReport{.ImageName = image, .Stage = stage, .Percent = percent, .Done = done, .Failed = failed};
}

TEST(DeployProgress, OneOperationPerClient) {
  FakeClock clock;
  LiveOps ops(clock.fn());
  // The end of a deployment never seen starting is ignored.
  ops.deployProgressReport("192.0.2.5", "", report("done", 100, true));
  EXPECT_TRUE(ops.snapshotLiveOps().empty());

  ops.deployProgressReport("192.0.2.5", "Ana", report("applying image", 12.7));
  ops.deployProgressReport("192.0.2.6", "", report("partitioning", 1, false, false, "Other"));
  // Same client, so it updates the first row: 250 is capped to 100, and the differing image name
  // is dropped since the name is fixed at the start.
  ops.deployProgressReport("192.0.2.5", "Ana", report("applying image", 250, false, false, "ignored later"));
  auto list = ops.snapshotLiveOps();
  ASSERT_EQ(list.size(), 2u);
  const LiveOperation* a = nullptr;
  for (const auto& op : list) {
    if (op.Client == "192.0.2.5") a = &op;
  }
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Kind, "deploy-apply");
  EXPECT_EQ(a->ImageName, "Win 11 Pro");
  EXPECT_EQ(a->Technician, "Ana");
  EXPECT_EQ(a->TotalBytes, 100);
  EXPECT_EQ(a->Bytes, 100);
  EXPECT_EQ(a->Detail, "applying image");
  // Copied out because the list that a points into is replaced below.
  std::string firstID = a->ID;

  // Ends the deployment as failed at 80. The count drops from 100 to 80 since a percentage is
  // stored as reported, even when it goes down.
  ops.deployProgressReport("192.0.2.5", "Ana", report("applying drivers", 80, true, true));
  list = ops.snapshotLiveOps();
  auto* ended = findOp(list, firstID);
  ASSERT_NE(ended, nullptr);
  EXPECT_TRUE(ended->Done);
  EXPECT_TRUE(ended->Failed);
  EXPECT_EQ(ended->Detail, "applying drivers - failed");
  EXPECT_EQ(ended->Bytes, 80);

  // The next report from that client starts a new operation.
  ops.deployProgressReport("192.0.2.5", "Ana", report("partitioning", 0));
  list = ops.snapshotLiveOps();
  // The ended deployment, its successor and the other client's deployment; ended rows remain
  // because the clock hasn't moved.
  EXPECT_EQ(list.size(), 3u);
  int running = 0;
  for (const auto& op : list) {
    if (op.Client == "192.0.2.5" && !op.Done) {
      ++running;
      EXPECT_NE(op.ID, firstID);
    }
  }
  EXPECT_EQ(running, 1);
}

TEST(DeployProgress, SilentClientsArePrunedByLaterReports) {
  FakeClock clock;
  LiveOps ops(clock.fn());
  ops.deployProgressReport("192.0.2.5", "", report("applying image", 40));
  ops.deployProgressReport("192.0.2.9", "", report("", 5));  // empty detail
  clock.advance(10min);
  // Exactly ten minutes: not yet stale.
  ops.deployProgressReport("192.0.2.7", "", report("partitioning", 1));
  for (const auto& op : ops.snapshotLiveOps()) EXPECT_FALSE(op.Done) << op.Client;
  clock.advance(1s);
  // Now the two silent clients are at 10 min 1 s and are ended, while this client was seen 1 s
  // ago. They ended just now, so the listing still shows them.
  ops.deployProgressReport("192.0.2.7", "", report("formatting", 2));
  auto list = ops.snapshotLiveOps();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& op : list) {
    if (op.Client == "192.0.2.5") {
      EXPECT_TRUE(op.Done);
      EXPECT_TRUE(op.Failed);
      EXPECT_EQ(op.Detail, "applying image - client stopped reporting");
      EXPECT_EQ(op.Bytes, 40);
    } else if (op.Client == "192.0.2.9") {
      EXPECT_TRUE(op.Done);
      // An empty stage falls back to "deploying" so the text doesn't start with the dash.
      EXPECT_EQ(op.Detail, "deploying - client stopped reporting");
    } else {
      EXPECT_FALSE(op.Done);
      EXPECT_EQ(op.Detail, "formatting");
    }
  }
}

TEST(ImageOpLocks, OneOperationPerImage) {
  ImageOpLocks locks;
  auto first = locks.tryLockImageOp("img1", "servicing run");
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(first.release);
  EXPECT_EQ(first.holder, "");
  auto second = locks.tryLockImageOp("img1", "check");
  EXPECT_FALSE(second.ok);
  // A refused claim has no release function at all, so calling it would throw
  // std::bad_function_call; check ok first.
  EXPECT_FALSE(second.release);
  EXPECT_EQ(second.holder, "servicing run");
  // The result is dropped without a release, which leaves "img2" held: an ImageOpLock doesn't
  // release itself when destroyed.
  EXPECT_TRUE(locks.tryLockImageOp("img2", "check").ok);  // other images are free
  first.release();
  auto third = locks.tryLockImageOp("img1", "bloatware scan");
  ASSERT_TRUE(third.ok);
  // The image now belongs to the scan. Erasing by image ID alone would free it here; the flag in
  // the first release prevents that.
  first.release();  // a stray second release leaves the new holder alone
  EXPECT_EQ(locks.tryLockImageOp("img1", "check").holder, "bloatware scan");
}

// A body that arrives in pieces and may fail at the end.
class PieceReader : public httpd::Reader {
 public:
  PieceReader(std::vector<std::string> pieces, bool failAtEnd) : pieces_(std::move(pieces)), fail_(failAtEnd) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // After the last piece comes either an error or a count of 0, which readers here take as the
    // end of the body.
    if (i_ == pieces_.size()) {
      if (fail_) return core::Fail(core::Error("http: connection closed"));
      return size_t{0};
    }
    // Hands out at most one piece per call and keeps the rest for the next one. With a buffer of
    // 4, "abcdefghij" arrives as 4, 4 and 2 bytes, so short reads are covered too.
    size_t n = std::min(buf.size(), pieces_[i_].size());
    std::copy_n(pieces_[i_].data(), n, buf.data());
    pieces_[i_].erase(0, n);
    if (pieces_[i_].empty()) ++i_;
    return n;
  }

 private:
  std::vector<std::string> pieces_;
  size_t i_ = 0;
  bool fail_;
};

// A reply that keeps what it is sent; ReadFrom reports progress per piece.
class KeepingWriter : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return h_; }
  void WriteHeader(int status) override { code = status; }
  core::Result<size_t> Write(std::string_view data) override {
    // All or nothing: a write that doesn't fit is refused whole. The test sets room to 0 to act
    // like a client that has gone.
    if (data.size() > room) return core::Fail(core::Error("http: connection closed"));
    body += data;
    room -= data.size();
    return data.size();
  }
  core::Result<int64_t> ReadFrom(httpd::Reader& src, const httpd::Progress& progress) override {
    // Small on purpose, so that 90 bytes take 13 reads (12 of 7 and one of 6) and progress is
    // reported many times.
    char buf[7];
    int64_t total = 0;
    for (;;) {
      auto n = TRY(src.Read(buf));
      if (n == 0) return total;
      body.append(buf, n);
      total += static_cast<int64_t>(n);
      // Reports the size of this piece, not the running total; countingWriter adds up what it is
      // given.
      if (progress) progress(static_cast<int64_t>(n));
    }
  }
  int code = 0;
  std::string body;
  size_t room = SIZE_MAX;

 private:
  httpd::Headers h_;
};

TEST(Counting, ReaderAndWriterAddToTheOperation) {
  LiveOps ops;
  auto op = ops.beginLiveOp("capture-upload", "Img", "", "", 26);
  // Pieces of 10, 6 and 10 bytes add up to 26, then the reader fails. The failure must not change
  // the count.
  PieceReader body({"abcdefghij", "klmnop", "qrstuvwxyz"}, true);
  countingReader r(body, op->bytes);
  char buf[4];
  std::string got;
  for (;;) {
    auto n = r.Read(buf);
    // The loop can end only through the error, as this body never reports a normal end.
    if (!n) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(op->bytes.load(), 26);

  auto dl = ops.beginLiveOp("deploy-download", "Img", "", "", 100);
  KeepingWriter inner;
  countingWriter w(inner, dl->bytes);
  w.WriteHeader(206);
  w.Header().Set("X", "y");
  ASSERT_TRUE(w.Write("0123456789"));
  PieceReader file({std::string(90, 'f')}, false);
  // Checks that the caller's own progress function is still called although countingWriter puts
  // its own in between.
  int64_t seen = 0;
  auto copied = w.ReadFrom(file, [&](int64_t n) { seen += n; });
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, 90);
  EXPECT_EQ(seen, 90);
  EXPECT_EQ(inner.code, 206);
  EXPECT_EQ(inner.body.size(), 100u);
  // 10 bytes from Write and 90 from ReadFrom; a higher number would mean the copy was counted
  // twice.
  EXPECT_EQ(dl->bytes.load(), 100);
  EXPECT_FALSE(w.writeError());
  inner.room = 0;
  EXPECT_FALSE(w.Write("lost"));
  // The refused 4 bytes aren't counted, since only a successful write adds to the total.
  EXPECT_EQ(dl->bytes.load(), 100);
  // The first write that failed is kept for the handler: the client went away.
  ASSERT_TRUE(w.writeError());
  EXPECT_EQ(w.writeError()->message(), "http: connection closed");
}

// Runs listings against four workers that begin, update and end operations, to bring out
// lock-order and data-race trouble, above all under a thread checker.
TEST(LiveOps, ConcurrentWorkAndListings) {
  LiveOps ops;
  std::atomic<bool> stop{false};
  std::thread lister([&] {
    while (!stop) ops.snapshotLiveOps();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        auto op = ops.beginLiveOp("capture-upload", "Img", "", "", 0);
        op->bytes.fetch_add(1);
        op->setDetail("step");
        // Each worker reports as its own client, so deployments don't mix. i % 101 keeps the
        // percentage within 0 to 100, and every tenth report ends the deployment, so entries are
        // made and removed all the time.
        ops.deployProgressReport("192.0.2." + std::to_string(t), "", report("s", i % 101, i % 10 == 9));
        op->finish();
      }
    });
  }
  // Workers are joined before stop is set, so listings go on for as long as there is work.
  for (auto& w : workers) w.join();
  stop = true;
  lister.join();
  // 4 workers times 200 uploads make 800 rows, all listed if the run takes under 45 s. The
  // deployments add more, hence the "at least".
  EXPECT_GE(ops.snapshotLiveOps().size(), 800u);
}

}  // namespace
}  // namespace corvane::server
