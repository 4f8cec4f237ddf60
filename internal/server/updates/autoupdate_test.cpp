/*
 * Checks the update-source settings, their JSON form, and the runs and scheduler against a feed
 * server on loopback. The settings tests push a body through the same two steps as production
 * code, reading and then cleaning. The fixture supplies its own clock, restart flag, restore gate
 * and tick period, so tests call tick with chosen times instead of waiting for them. Its feed
 * handler can hold a request open, which lets a test look at the gate, a second run or a shutdown
 * while a sync is in progress. Tests must set period_ before their first call of updates(),
 * because that call builds the object.
 */
#include "internal/server/updates/autoupdate.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/httpd/testing/testutil.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using httpd::testing::TestServer;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::ElementsAre;

const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  // Local times are those of UTC here, so that the clocks below read plainly.
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again, in case it has already cached another zone.
  tzset();
  return true;
}();

// For literals that are known to parse: the result is dereferenced without a check.
core::Time at(const std::string& rfc3339) { return *core::Time::Parse(rfc3339); }

// --- The settings body ----------------------------------------------------------------------

core::Result<AutoUpdateConfig> cleaned(const std::string& body, const std::string& dataDir = "/srv/data") {
  auto v = core::json::Parse(body);
  if (!v) return core::Fail(v.error());
  // A bare null body gets through here as an object without keys; the "null" case in
  // CleansWhatItStores relies on that.
  auto o = core::json::AsObject(*v);
  if (!o) return core::Fail(o.error());
  // Type errors return here, before any rule on the values is looked at.
  ASSIGN_OR_RETURN(AutoUpdateConfig c, autoUpdateConfigFromJSON(*o));
  return cleanAutoUpdateConfig(std::move(c), dataDir);
}

// Each body is refused with one exact message. Rows with two faults pin the order of the checks:
// "24:00" together with an http feed reports the time, and an http feed together with an ftp WSUS
// address reports the feed.
TEST(AutoUpdateConfigBody, RefusalsInTheirOrder) {
  const std::string bad = std::string(kAutoUpdateBodyHint);
  struct testCase {
    const char* body;
    const char* err;
  };
  // The rows hold plain pointers, some of them into bad, which therefore has to outlive the loop.
  for (const auto& c : std::vector<testCase>{
           {R"({"source_dir":1})", bad.c_str()},
           {R"({"feed_enabled":"yes"})", bad.c_str()},
           {R"({"feed_urls":{"url":"https://h/a.msu"}})", bad.c_str()},
           {R"({"feed_urls":["https://h/a.msu"]})", bad.c_str()},
           {R"({"feed_urls":[{"url":7}]})", bad.c_str()},
           {R"({"time_of_day":"24:00"})", "time_of_day must be HH:MM (24h)"},
           {R"({"time_of_day":"noon"})", "time_of_day must be HH:MM (24h)"},
           {R"({"time_of_day":"24:00","feed_urls":[{"url":"http://h/a.msu"}]})", "time_of_day must be HH:MM (24h)"},
           {R"({"feed_urls":[{"url":"http://h/a.msu"}]})", "feed_urls[0]: must be an https:// URL"},
           {R"({"feed_urls":[{"url":"https://h/a.msu"},{"url":"https:///a.msu"}]})",
            "feed_urls[1]: must be an https:// URL"},
           {R"({"feed_urls":[{"url":"https://h/a.msu"},null]})", "feed_urls[1]: must be an https:// URL"},
           {R"({"feed_urls":[{"url":"h/a.msu"}]})", "feed_urls[0]: must be an https:// URL"},
           {R"({"feed_urls":[{"url":"http://h/a.msu"}],"wsus_server_url":"ftp://x"})",
            "feed_urls[0]: must be an https:// URL"},
           {R"({"wsus_server_url":"ftp://wsus.lan"})", "WSUS server URL must be http:// or https://"},
           {R"({"wsus_server_url":"wsus.lan"})", "WSUS server URL must look like http://wsus-server:8530"},
           {R"({"wsus_server_url":"http://"})", "WSUS server URL must look like http://wsus-server:8530"},
           {R"({"wsus_server_url":"http://wsus.lan:99999999999"})", "invalid port in WSUS server URL"},
           {R"({"wsus_offline_path":"wsusoffline"})", "wsus_offline_path must be an absolute folder on a local disk"},
           {R"({"wsus_offline_path":"\\\\fileserver\\wsusoffline"})",
            "wsus_offline_path must be an absolute folder on a local disk"},
       }) {
    auto got = cleaned(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.err) << c.body;
  }
}

TEST(AutoUpdateConfigBody, CleansWhatItStores) {
  // The folder is trimmed and then cleaned: the double slash collapses and "a/.." cancels out,
  // leaving "/pool/b". "7:5" counts as a valid time and is stored without padding, and the key
  // "unknown" is ignored.
  auto c = cleaned(R"({"source_dir":"  /pool//a/../b/ ","time_of_day":" 7:5 ","feed_enabled":true,
      "feed_urls":[{"url":" HTTPS://Feeds.Example/x.msu","filename":"../odd.msu"},{"url":"https://h:8443/y.cab"}],
      "wsus_offline_path":"  /srv/wsusoffline ","wsus_server_url":" https://wsus.lan ","unknown":[1,2]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->source_dir, "/pool/b");
  EXPECT_EQ(c->time_of_day, "7:5");
  EXPECT_TRUE(c->feed_enabled);
  ASSERT_EQ(c->feed_urls.size(), 2u);
  // Feeds are stored as sent; a file name is checked where it is used.
  EXPECT_EQ(c->feed_urls[0].url, " HTTPS://Feeds.Example/x.msu");
  EXPECT_EQ(c->feed_urls[0].filename, "../odd.msu");
  EXPECT_EQ(c->wsus_offline_path, "/srv/wsusoffline");
  EXPECT_EQ(c->wsus_server_url, "https://wsus.lan");

  // No keys, a null body and values that are blank after trimming all lead to the same defaults.
  // The relative data directory shows that the default folder is joined to it as given.
  for (const char* empty : {"{}", "null", R"({"source_dir":" . ","time_of_day":"  ","feed_urls":null})"}) {
    auto d = cleaned(empty, "data");
    ASSERT_TRUE(d) << empty;
    EXPECT_EQ(d->source_dir, "data/updates") << empty;
    EXPECT_EQ(d->time_of_day, "02:00") << empty;
    EXPECT_FALSE(d->feed_enabled);
    EXPECT_TRUE(d->feed_urls.empty());
    EXPECT_EQ(d->wsus_server_url, "");
  }
  // A missing port, a path with a query and a bracketed IPv6 host are all accepted.
  for (const char* ok : {"http://wsus.lan", "https://wsus.lan:443/path?q", "http://[fd00::1]:8530"}) {
    EXPECT_TRUE(cleaned(std::string(R"({"wsus_server_url":")") + ok + "\"}")) << ok;
  }
}

// Compares whole strings, so a change in key order or in what is left out fails the test.
TEST(AutoUpdateRecords, KeysInOrderAndLeftOutWhenEmpty) {
  AutoUpdateStatus s;
  s.source_dir = "/pool";
  s.time_of_day = "02:00";
  // A status without content still carries these five keys; the rest appear once they hold
  // something.
  EXPECT_EQ(core::json::Marshal(s),
            R"({"source_dir":"/pool","time_of_day":"02:00","source_ready":false,"package_count":0,)"
            R"("catalog_set_up":false})");
  s.source_ready = true;
  s.package_count = 1;
  s.packages_found = {"kb1.msu"};
  s.feed_enabled = true;
  // One feed without a file name and one with it, to show that the empty name is left out.
  s.feed_urls = {{"https://h/kb1.msu", ""}, {"https://h/dl", "kb2.cab"}};
  s.wsus_offline_path = "/wo";
  s.wsus_server_url = "http://wsus:8530";
  AutoUpdateRun r;
  r.time = at("2026-03-10T02:00:00.5Z");
  // Pushed while only the time is set, so the first entry shows a run reduced to that one key.
  s.recent.push_back(r);
  // The fetched feed has no message and the failed one no file name; both empty strings must
  // disappear from the output.
  r.feed_results = {{"https://h/kb1.msu", "kb1.msu", "fetched", ""}, {"https://h/dl", "", "failure", "boom"}};
  r.packages_found = {"kb1.msu"};
  r.packages_error = "some folders of the update pool could not be read: /pool/x: open /pool/x: Permission denied";
  s.recent.push_back(r);
  s.catalog_url = "https://catalog.example";
  s.catalog_set_up = true;
  EXPECT_EQ(core::json::Marshal(s),
            R"({"source_dir":"/pool","time_of_day":"02:00","source_ready":true,"package_count":1,)"
            R"("packages_found":["kb1.msu"],"feed_enabled":true,)"
            R"("feed_urls":[{"url":"https://h/kb1.msu"},{"url":"https://h/dl","filename":"kb2.cab"}],)"
            R"("wsus_offline_path":"/wo","wsus_server_url":"http://wsus:8530","recent":[)"
            R"({"time":"2026-03-10T02:00:00.5Z"},)"
            R"({"time":"2026-03-10T02:00:00.5Z","feed_results":[{"url":"https://h/kb1.msu","filename":"kb1.msu",)"
            R"("result":"fetched"},{"url":"https://h/dl","result":"failure","message":"boom"}],)"
            R"("packages_found":["kb1.msu"],)"
            R"("packages_error":"some folders of the update pool could not be read: /pool/x: open /pool/x: Permission denied"}],)"
            R"("catalog_url":"https://catalog.example","catalog_set_up":true})");
}

// --- Runs and the scheduler, against a feed server on loopback ------------------------------

class AutoUpdateTest : public ::testing::Test {
 protected:
  // One package deep in the catalog folder and one file that is none, so a listing of the
  // untouched pool finds exactly one package.
  void SetUp() override {
    core::MkdirAll(pool_, 0755);
    WriteFile(pool_ + "/catalog/windows-11-version-23h2-x64/windows11.0-kb5031354-x64.msu", "os");
    WriteFile(pool_ + "/extra/readme.txt", "not a package");
  }
  void TearDown() override {
    // Frees a handler that still holds a request before the object, and then the server, are torn
    // down.
    release();
    updates_.reset();
  }

  // Writes the saved record directly, without cleanAutoUpdateConfig. That is what lets tests use
  // http feeds on loopback and an unreadable time of day.
  void configure(bool feedsOn, std::vector<FeedSource> feeds = {}, std::string time = "") {
    ASSERT_TRUE(updateConfig(data_.path(), [&](persistedConfig& c) {
      c.auto_update_source_dir = pool_;
      c.auto_update_time_of_day = time;
      c.auto_update_feed_enabled = feedsOn;
      c.auto_update_feed_urls = std::move(feeds);
    }));
  }
  // Builds the object on first use and takes no lock for it. Tests that make the first call on
  // another thread wait for that run's request to arrive before they call it elsewhere.
  AutoUpdates& updates() {
    if (!updates_) {
      AutoUpdateDeps d;
      d.dataDir = data_.path();
      d.now = [this] {
        // The scheduler thread reads the clock while a test moves it with setClock.
        std::lock_guard lk(clockMu_);
        return clock_;
      };
      d.requiresRestart = [this] { return restartPending_.load(); };
      d.restoreGate = &gate_;
      d.period = period_;
      updates_ = std::make_unique<AutoUpdates>(std::move(d));
    }
    return *updates_;
  }
  void setClock(core::Time t) {
    std::lock_guard lk(clockMu_);
    clock_ = t;
  }
  std::string feed(std::string_view path) { return srv_.url(path); }

  // Counts requests and notes whether two were ever in progress together. Paths other than
  // "/hold/kb2.msu" are answered at once.
  void handle(httpd::ResponseWriter& w, httpd::Request& r) {
    std::unique_lock lk(mu_);
    ++requests_;
    ++inFlight_;
    // Once set it stays set, so a brief overlap is still visible after both runs have ended.
    overlap_ = overlap_ || inFlight_ > 1;
    // Wakes a handler already waiting below, whose condition includes the arrival of a second
    // request.
    cv_.notify_all();
    if (r.Path() == "/hold/kb2.msu") {
      // Held until the test lets go, or (when two syncs overlap) until the other
      // request arrives.
      cv_.wait_for(lk, std::chrono::seconds(1), [&] { return released_ || inFlight_ > 1; });
      // With "hang=1" the request stays open until release(), however long the test takes.
      if (!released_ && r.Query("hang") == "1") cv_.wait(lk, [&] { return released_; });
    }
    --inFlight_;
    // The reply is written without the lock, so a slow client cannot block requests() or another
    // handler.
    lk.unlock();
    (void)w.Write("package bytes");
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  TempDir data_;
  // Built from data_, which has to be declared before it.
  std::string pool_ = data_ / "pool";
  std::chrono::milliseconds period_ = kAutoUpdatePeriod;
  std::mutex clockMu_;
  core::Time clock_ = at("2026-03-10T12:00:00Z");
  std::atomic<bool> restartPending_{false};
  core::WriterPreferringMutex gate_;

  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0, inFlight_ = 0;
  bool overlap_ = false, released_ = false;
  // Declared after the state its handler uses, so the server is destroyed before that state.
  TestServer srv_{[this](httpd::ResponseWriter& w, httpd::Request& r) { handle(w, r); }};
  // Declared last and so destroyed first, while the clock, the gate and the server it refers to
  // still exist.
  std::unique_ptr<AutoUpdates> updates_;
};

TEST_F(AutoUpdateTest, ARunSyncsTheFeedsThenListsThePool) {
  // The third feed speaks https to a plain http server: its TLS fails.
  std::string tlsFeed = feed("/dl/kb3.msu");
  // Swaps the four letters "http" for "https" and keeps the host and port, so the TLS handshake
  // meets a server that answers in plain HTTP.
  tlsFeed.replace(0, 4, "https");
  // The second address differs from the first just in its file name, so its failure comes from the
  // name and not from the connection.
  configure(true, {{feed("/dl/kb2.msu"), ""}, {feed("/dl/setup.exe"), ""}, {tlsFeed, ""}});
  core::log::Capture log;
  AutoUpdateRun run = updates().runAutoUpdate(kManualRun);
  EXPECT_EQ(run.time, clock_);
  ASSERT_EQ(run.feed_results.size(), 3u);
  EXPECT_EQ(run.feed_results[0].result, "fetched");
  EXPECT_EQ(run.feed_results[0].filename, "kb2.msu");
  EXPECT_EQ(run.feed_results[1].result, "failure");
  EXPECT_FALSE(run.feed_results[1].message.empty());
  EXPECT_EQ(run.feed_results[2].result, "failure");
  EXPECT_THAT(run.feed_results[2].message, ::testing::StartsWith("could not be reached: the secure connection to "
                                                                 "127.0.0.1 failed ("));
  EXPECT_THAT(run.feed_results[2].message, ::testing::HasSubstr("- check this server's clock"));
  // Shows that the listing follows the sync: the freshly fetched kb2.msu is in it, next to the
  // package from SetUp, while readme.txt is not.
  EXPECT_THAT(run.packages_found,
              ElementsAre("catalog/windows-11-version-23h2-x64/windows11.0-kb5031354-x64.msu", "kb2.msu"));
  EXPECT_EQ(run.packages_error, "");
  // The log names each failed feed, and the run does not read as complete.
  EXPECT_TRUE(log.contains("update sync: feed " + httpclient::Origin(tlsFeed) + " failed: could not be reached: "));
  // Two of the three feeds failed, yet both packages are counted: a failed feed does not stop the
  // run or the listing.
  EXPECT_TRUE(log.contains("update sync: run finished with failures (2 of 3 feed(s) failed; 2 package(s) found) by "
                           "manual run"))
      << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("run complete"));

  AutoUpdateStatus s = updates().autoUpdateStatus();
  EXPECT_EQ(s.source_dir, pool_);
  EXPECT_EQ(s.time_of_day, "02:00");
  EXPECT_TRUE(s.source_ready);
  EXPECT_EQ(s.package_count, 2);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_EQ(s.recent[0].packages_found, run.packages_found);
  // A manual run leaves the scheduler's day alone.
  EXPECT_EQ(updates().lastRunDay(), "");
}

TEST_F(AutoUpdateTest, FeedsOffTouchNoFeedAndAMissingPoolStillRecordsARun) {
  // A feed is configured but the switch is off, so the request count must stay at zero while the
  // pool is still listed.
  configure(false, {{feed("/dl/kb2.msu"), ""}});
  AutoUpdateRun run = updates().runAutoUpdate(kManualRun);
  EXPECT_TRUE(run.feed_results.empty());
  EXPECT_EQ(run.packages_found.size(), 1u);
  EXPECT_EQ(requests(), 0);

  // The configured folder is gone and the run does not make it again, which turns the listing into
  // an error.
  ASSERT_TRUE(core::RemoveAll(pool_));
  core::log::Capture log;
  run = updates().runAutoUpdate(kManualRun);
  EXPECT_TRUE(run.packages_found.empty());
  EXPECT_THAT(run.packages_error, ::testing::StartsWith("the update pool could not be listed: open " + pool_ + ": "));
  EXPECT_TRUE(log.contains("update sync: reading source dir " + pool_ + ": ")) << ::testing::PrintToString(log.lines());
  AutoUpdateStatus s = updates().autoUpdateStatus();
  EXPECT_FALSE(s.source_ready);
  EXPECT_EQ(s.package_count, 0);
  // The run with the failed listing is kept next to the good one.
  EXPECT_EQ(s.recent.size(), 2u);
}

TEST_F(AutoUpdateTest, TheLastTwentyRunsAreKept) {
  // One run more than is kept. The times go from 1000 to 1020, so the entry with 1000 is dropped
  // and 1001 becomes the oldest.
  for (int i = 0; i < 21; ++i) updates().recordAutoUpdateRun(core::Time::FromUnix(1000 + i), {}, {});
  auto recent = updates().autoUpdateStatus().recent;
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().time, core::Time::FromUnix(1001));
  EXPECT_EQ(recent.back().time, core::Time::FromUnix(1020));
}

TEST_F(AutoUpdateTest, TicksRunOnceADayAfterTheSetTime) {
  // An empty time of day makes the steps below work with the default of 02:00.
  configure(true, {}, "");
  core::log::Capture log;
  struct step {
    const char* now;
    bool runs;
  };
  // The first tick at or after 02:00 runs and closes that day for the later ones. Midnight opens a
  // new day, but 00:00 and 01:55 are still too early, so the next run comes at 02:03.
  for (const auto& s : std::vector<step>{
           {"2026-03-10T01:59:00Z", false},
           {"2026-03-10T02:00:00Z", true},
           {"2026-03-10T02:05:00Z", false},
           {"2026-03-10T23:55:00Z", false},
           {"2026-03-11T00:00:00Z", false},
           {"2026-03-11T01:55:00Z", false},
           {"2026-03-11T02:03:00Z", true},
       }) {
    EXPECT_EQ(updates().tick(at(s.now)), s.runs) << s.now;
  }
  EXPECT_EQ(updates().lastRunDay(), "2026-03-11");
  EXPECT_EQ(updates().autoUpdateStatus().recent.size(), 2u);
  EXPECT_TRUE(log.contains("automatic image updates: scheduled run starting"));
  EXPECT_TRUE(log.contains("update sync: run complete (1 package(s) found) by scheduled run"));

  // Another time of day counts from the next tick on.
  configure(true, {}, "23:30");
  // The 12th has had no run yet, so only the new time holds this tick back; one minute later it is
  // due.
  EXPECT_FALSE(updates().tick(at("2026-03-12T23:29:00Z")));
  EXPECT_TRUE(updates().tick(at("2026-03-12T23:30:00Z")));
}

TEST_F(AutoUpdateTest, NoScheduledRunWhileFeedsAreOffOrTheTimeIsUnreadable) {
  configure(false);
  EXPECT_FALSE(updates().tick(at("2026-03-10T02:00:00Z")));
  configure(true, {}, "2 am");  // written into config.json by hand
  // Noon is past any plausible reading of "2 am", so it is the unreadable time that keeps the run
  // from being due.
  EXPECT_FALSE(updates().tick(at("2026-03-10T12:00:00Z")));
  EXPECT_TRUE(updates().autoUpdateStatus().recent.empty());
  // The status shows the saved text as it is instead of replacing it with the default.
  EXPECT_EQ(updates().autoUpdateStatus().time_of_day, "2 am");
  EXPECT_EQ(updates().lastRunDay(), "");
}

TEST_F(AutoUpdateTest, APendingRestartSkipsTheDaysRunsWithoutRecordingTheDay) {
  configure(true);
  restartPending_ = true;
  EXPECT_FALSE(updates().tick(at("2026-03-10T02:00:00Z")));
  // The second tick reaches the restart check again because the first one left the day unrecorded.
  EXPECT_FALSE(updates().tick(at("2026-03-10T02:05:00Z")));
  EXPECT_EQ(updates().lastRunDay(), "");
  EXPECT_TRUE(updates().autoUpdateStatus().recent.empty());
  restartPending_ = false;  // only a new process clears it; the day is still open
  EXPECT_TRUE(updates().tick(at("2026-03-10T02:10:00Z")));
}

TEST_F(AutoUpdateTest, AScheduledRunHoldsTheRestoreGateThroughout) {
  // The hanging feed keeps the run inside its sync until release(), so the gate can be examined in
  // the middle of it.
  configure(true, {{feed("/hold/kb2.msu?hang=1"), "kb2.msu"}});
  std::thread t([&] { EXPECT_TRUE(updates().tick(at("2026-03-10T02:00:00Z"))); });
  // Once the request has arrived, the tick has taken the gate and is waiting for the feed.
  ASSERT_TRUE(testsupport::WaitFor([&] { return requests() == 1; }));
  // The run holds the gate shared, which is enough to refuse an exclusive lock.
  EXPECT_FALSE(gate_.try_lock());  // a restore would wait for the run
  release();
  t.join();
  EXPECT_TRUE(gate_.try_lock());
  gate_.unlock();

  // And a due run waits for a restore that holds the gate.
  configure(true);
  gate_.lock();
  std::atomic<bool> ran{false};
  std::thread t2([&] { ran = updates().tick(at("2026-03-11T02:00:00Z")); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return updates().lastRunDay() == "2026-03-10"; }));
  EXPECT_FALSE(ran.load());
  gate_.unlock();
  t2.join();
  EXPECT_TRUE(ran.load());
}

TEST_F(AutoUpdateTest, TwoRunsAtOnceAreSerialised) {
  // No "hang=1" here: the first request waits up to a second, long enough for a second sync to
  // show itself if the runs were not serialised.
  configure(true, {{feed("/hold/kb2.msu"), ""}});
  std::thread a([&] { updates().runAutoUpdate(kManualRun); });
  // Starts the second run only when the first is known to be inside its sync.
  ASSERT_TRUE(testsupport::WaitFor([&] { return requests() == 1; }));
  std::thread b([&] { updates().runAutoUpdate(kManualRun); });
  a.join();
  b.join();
  // Both runs asked the feed, so the missing overlap is not due to one of them skipping it.
  EXPECT_EQ(requests(), 2);
  EXPECT_FALSE(overlap_) << "two feed syncs ran at the same time";
  auto recent = updates().autoUpdateStatus().recent;
  ASSERT_EQ(recent.size(), 2u);
  for (const auto& r : recent) {
    ASSERT_EQ(r.feed_results.size(), 1u);
    EXPECT_EQ(r.feed_results[0].result, "fetched") << r.feed_results[0].message;
  }
}

TEST_F(AutoUpdateTest, TheSchedulerTicksOnItsOwnAndStops) {
  configure(true);
  // Set before the first call of updates(), which copies the period into the object.
  period_ = std::chrono::milliseconds(5);
  // Half an hour past the default time, so the first tick is already due.
  setClock(at("2026-03-10T02:30:00Z"));
  updates().startScheduler();
  ASSERT_TRUE(testsupport::WaitFor([&] { return updates().ticks() >= 5; }));
  EXPECT_EQ(updates().autoUpdateStatus().recent.size(), 1u);  // once that day, however many ticks
  setClock(at("2026-03-11T02:30:00Z"));
  // Moving the clock to the next day is enough; the running thread reads it at its next tick.
  ASSERT_TRUE(testsupport::WaitFor([&] { return updates().autoUpdateStatus().recent.size() == 2; }));
  updates().stopScheduler();
  // The thread has been joined by now, so this count is final and the new day set below cannot
  // start a run.
  int64_t n = updates().ticks();
  setClock(at("2026-03-12T02:30:00Z"));
  EXPECT_EQ(updates().ticks(), n);
  EXPECT_EQ(updates().autoUpdateStatus().recent.size(), 2u);
}

TEST_F(AutoUpdateTest, StoppingEndsAFeedSyncInProgress) {
  configure(true, {{feed("/hold/kb2.msu?hang=1"), "kb2.msu"}});
  AutoUpdateRun run;
  std::thread t([&] { run = updates().runAutoUpdate(kManualRun); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return requests() == 1; }));
  // No scheduler was started, so all this does is end the context that the manual run passed to
  // its feed sync.
  updates().stopScheduler();
  // The feed has not been released, so the join returns because the sync was cancelled and not
  // because the download ended.
  t.join();
  ASSERT_EQ(run.feed_results.size(), 1u);
  EXPECT_EQ(run.feed_results[0].result, "failure");
  // An interrupted download must leave no partial file in the pool.
  EXPECT_FALSE(core::PathExists(pool_ + "/kb2.msu.part"));
}

}  // namespace
}  // namespace corvane::server
