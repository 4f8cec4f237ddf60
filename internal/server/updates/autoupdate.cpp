/*
 * Turns a settings body into checked settings, runs the feed sync and pool listing, and decides
 * when a scheduled run is due. A body passes through autoUpdateConfigFromJSON for its types,
 * cleanAutoUpdateConfig for defaults and rules, and applyAutoUpdateConfig into the saved record.
 * Runs and status reports load that record afresh, so a saved change takes effect without
 * restarting the scheduler. The scheduler thread calls tick, which takes the restore gate and
 * records the day before it calls runAutoUpdate; manual runs call that directly. runMu_ covers a
 * whole run, while mu_ guards just the run history and the last scheduled day.
 */
#include "internal/server/updates/autoupdate.h"

#include <limits>
#include <shared_mutex>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/settings/time_of_day.h"
#include "internal/server/updates/pool.h"
#include "internal/server/updates/wsus.h"

namespace corvane::server {

namespace bj = boost::json;
using core::Fail;

namespace {

bool httpsWithHost(std::string_view address) {
  auto u = boost::urls::parse_uri(core::TrimSpace(address));
  return u && core::ToLower(u->scheme()) == "https" && !u->encoded_host().empty();
}

const core::Error& badBody() {
  static const core::Error e{std::string(kAutoUpdateBodyHint)};
  return e;
}

core::Status readFeeds(const bj::object& o, std::vector<FeedSource>& out) {
  const bj::value* v = o.if_contains("feed_urls");
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_array()) return Fail(badBody());
  // Collected in a local list so that a bad element leaves the caller's list untouched.
  std::vector<FeedSource> feeds;
  for (const bj::value& e : v->get_array()) {
    FeedSource f;
    if (e.is_object()) {
      if (!core::json::ReadString(e.get_object(), "url", f.url) ||
          !core::json::ReadString(e.get_object(), "filename", f.filename)) {
        return Fail(badBody());
      }
    } else if (!e.is_null()) {
      return Fail(badBody());
    }
    // A null element arrives here as an empty FeedSource. cleanAutoUpdateConfig then refuses it by
    // its index, so the reply is the https message and not the body hint.
    feeds.push_back(std::move(f));
  }
  out = std::move(feeds);
  return core::Ok();
}

}  // namespace

core::Result<AutoUpdateConfig> autoUpdateConfigFromJSON(const bj::object& o) {
  AutoUpdateConfig c;
  namespace json = core::json;
  // The chain stops at the first field of a wrong type, and the half-filled record is dropped with
  // it.
  if (!json::ReadString(o, "source_dir", c.source_dir) || !json::ReadString(o, "time_of_day", c.time_of_day) ||
      !json::ReadBool(o, "feed_enabled", c.feed_enabled) ||
      !json::ReadString(o, "wsus_offline_path", c.wsus_offline_path) ||
      !json::ReadString(o, "wsus_server_url", c.wsus_server_url) || !readFeeds(o, c.feed_urls)) {
    return Fail(badBody());
  }
  return c;
}

core::Result<AutoUpdateConfig> cleanAutoUpdateConfig(AutoUpdateConfig c, const std::string& dataDir) {
  std::string dir = core::CleanPath(core::TrimSpace(c.source_dir));
  // An empty folder and "." both clean to ".", which stands for the default folder below dataDir.
  c.source_dir = dir == "." ? core::JoinPath(dataDir, "updates") : dir;
  c.time_of_day = std::string(core::TrimSpace(c.time_of_day));
  if (c.time_of_day.empty()) c.time_of_day = kDefaultUpdateTimeOfDay;
  // The order of the checks decides which refusal is sent when several settings are wrong: time of
  // day, then feeds by rising index, then the WSUS server, then the offline folder.
  if (!parseTimeOfDay(c.time_of_day)) return Fail(core::Error("time_of_day must be HH:MM (24h)"));
  for (size_t i = 0; i < c.feed_urls.size(); ++i) {
    if (!httpsWithHost(c.feed_urls[i].url)) return Fail(core::Errorf("feed_urls[{}]: must be an https:// URL", i));
  }
  c.wsus_server_url = std::string(core::TrimSpace(c.wsus_server_url));
  if (!c.wsus_server_url.empty()) {
    if (auto s = wsusServerParams(c.wsus_server_url); !s) return Fail(s.error());
  }
  // The downloader runs from this folder: a relative or network path is refused.
  c.wsus_offline_path = std::string(core::TrimSpace(c.wsus_offline_path));
  if (!c.wsus_offline_path.empty()) TRY(wsusOfflinePathCheck(c.wsus_offline_path));
  return c;
}

void applyAutoUpdateConfig(const AutoUpdateConfig& c, persistedConfig& into) {
  // Overwrites every update-source setting, so a field left out of the body ends up saved as its
  // default rather than keeping its old value.
  into.auto_update_source_dir = c.source_dir;
  into.auto_update_time_of_day = c.time_of_day;
  into.auto_update_feed_enabled = c.feed_enabled;
  into.auto_update_feed_urls = c.feed_urls;
  into.wsus_offline_path = c.wsus_offline_path;
  into.wsus_server_url = c.wsus_server_url;
}

void ToJSON(core::json::Writer& w, const AutoUpdateRun& r) {
  w.beginObject().field("time", r.time);
  if (!r.feed_results.empty()) {
    w.key("feed_results").beginArray();
    for (const auto& f : r.feed_results) ToJSON(w, f);
    w.endArray();
  }
  w.fieldOmit("packages_found", r.packages_found).fieldOmit("packages_error", r.packages_error).endObject();
}

void ToJSON(core::json::Writer& w, const AutoUpdateStatus& s) {
  // Keys written with field are present even when zero or false; fieldOmit and the guarded arrays
  // leave out empty ones.
  w.beginObject()
      .field("source_dir", s.source_dir)
      .field("time_of_day", s.time_of_day)
      .field("source_ready", s.source_ready)
      .field("package_count", s.package_count)
      .fieldOmit("packages_found", s.packages_found)
      .fieldOmit("feed_enabled", s.feed_enabled);
  if (!s.feed_urls.empty()) {
    w.key("feed_urls").beginArray();
    for (const auto& f : s.feed_urls) ToJSON(w, f);
    w.endArray();
  }
  w.fieldOmit("wsus_offline_path", s.wsus_offline_path).fieldOmit("wsus_server_url", s.wsus_server_url);
  if (!s.recent.empty()) {
    w.key("recent").beginArray();
    for (const auto& r : s.recent) ToJSON(w, r);
    w.endArray();
  }
  w.fieldOmit("catalog_url", s.catalog_url).field("catalog_set_up", s.catalog_set_up);
  w.endObject();
}

// --- The runs and the scheduler ---------------------------------------------------------

AutoUpdates::AutoUpdates(AutoUpdateDeps deps) : deps_(std::move(deps)) {
  // Derived from the background context, so no request's end can cancel a run; endLife_ is what
  // ends it.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  life_ = ctx;
  endLife_ = cancel;
}

// The thread uses this object, so it has to be joined before the members go away.
AutoUpdates::~AutoUpdates() { stopScheduler(); }

AutoUpdateRun AutoUpdates::runAutoUpdate(std::string_view trigger) {
  std::lock_guard one(runMu_);
  // Read after the lock is taken, so a run that waited for another one uses the settings as they
  // are now.
  persistedConfig cfg = loadConfig(deps_.dataDir);
  std::string root = ensurePoolDir(deps_.dataDir);
  AutoUpdateRun run;
  run.time = now();
  if (cfg.auto_update_feed_enabled) {
    // Passing life_ lets stopScheduler interrupt manual runs as well as scheduled ones.
    run.feed_results = syncFeeds(deps_.dataDir, root, cfg.auto_update_feed_urls, deps_.feeds, life_);
  }
  size_t failedFeeds = 0;
  for (const auto& f : run.feed_results) {
    if (f.result != "failure") continue;
    ++failedFeeds;
    core::log::Printf("update sync: feed {} failed: {}", core::EscapeForLog(httpclient::Origin(f.url)),
                      core::EscapeForLog(f.message));
  }
  std::vector<std::string> skipped;
  // Folders that were skipped do not fail the listing: the packages found are kept and the error
  // names the first folder. With three skipped it ends in "(and 2 more)".
  if (auto listed = listPackages(root, &skipped)) {
    run.packages_found = std::move(*listed);
    if (!skipped.empty()) {
      run.packages_error = "some folders of the update pool could not be read: " + skipped.front();
      if (skipped.size() > 1) run.packages_error += fmt::format(" (and {} more)", skipped.size() - 1);
    }
  } else {
    core::log::Printf("update sync: reading source dir {}: {}", core::EscapeForLog(root), listed.error());
    run.packages_error = "the update pool could not be listed: " + listed.error().message();
  }
  // Recorded whatever the outcome, so failed runs show up in the status too.
  recordAutoUpdateRun(run.time, run.feed_results, run.packages_found, run.packages_error);
  if (failedFeeds > 0 || !run.packages_error.empty()) {
    core::log::Printf("update sync: run finished with failures ({} of {} feed(s) failed{}; {} package(s) found) by {}",
                      failedFeeds, run.feed_results.size(), run.packages_error.empty() ? "" : ", pool not fully listed",
                      run.packages_found.size(), trigger);
  } else {
    core::log::Printf("update sync: run complete ({} package(s) found) by {}", run.packages_found.size(), trigger);
  }
  return run;
}

void AutoUpdates::recordAutoUpdateRun(core::Time start, std::vector<FeedSyncResult> feedResults,
                                      std::vector<std::string> packagesFound, std::string packagesError) {
  std::lock_guard lk(mu_);
  recent_.push_back(
      AutoUpdateRun{start, std::move(feedResults), std::move(packagesFound), std::move(packagesError)});
  while (recent_.size() > kAutoUpdateRunsKept) recent_.pop_front();
}

AutoUpdateStatus AutoUpdates::autoUpdateStatus() const {
  // The config and the pool are read before mu_ is taken, so slow disk access does not hold up
  // anyone recording a run.
  persistedConfig cfg = loadConfig(deps_.dataDir);
  AutoUpdateStatus s;
  s.source_dir = ensurePoolDir(deps_.dataDir);
  s.time_of_day = cfg.auto_update_time_of_day.empty() ? std::string(kDefaultUpdateTimeOfDay)
                                                      : cfg.auto_update_time_of_day;
  // When the listing fails, source_ready stays false and the count 0; the reason is found in the
  // recorded runs.
  if (auto listed = listPackages(s.source_dir)) {
    s.source_ready = true;
    s.packages_found = std::move(*listed);
    s.package_count = static_cast<int64_t>(s.packages_found.size());
  }
  s.feed_enabled = cfg.auto_update_feed_enabled;
  s.feed_urls = cfg.auto_update_feed_urls;
  s.wsus_offline_path = cfg.wsus_offline_path;
  s.wsus_server_url = cfg.wsus_server_url;
  std::lock_guard lk(mu_);
  s.recent.assign(recent_.begin(), recent_.end());
  return s;
}

std::string AutoUpdates::lastRunDay() const {
  std::lock_guard lk(mu_);
  return lastRunDay_;
}

bool AutoUpdates::tick(core::Time at) {
  persistedConfig cfg = loadConfig(deps_.dataDir);
  if (!cfg.auto_update_feed_enabled) return false;
  std::string last = lastRunDay();
  std::string tod = cfg.auto_update_time_of_day.empty() ? std::string(kDefaultUpdateTimeOfDay)
                                                        : cfg.auto_update_time_of_day;
  dueTest due = dueToRun(at, tod, last);
  if (!due.due) return false;
  // Declared outside the if so that the shared lock lasts until tick returns, which keeps a
  // restore out for the whole run. Without a configured gate it holds nothing.
  std::shared_lock<core::WriterPreferringMutex> gate;
  if (deps_.restoreGate != nullptr) gate = std::shared_lock(*deps_.restoreGate);
  // The day stays unrecorded, so every later tick of the day skips the same way.
  if (deps_.requiresRestart && deps_.requiresRestart()) return false;
  {
    // The block releases mu_ before the run starts; recordAutoUpdateRun locks it again, and a
    // std::mutex locked twice by one thread would deadlock.
    std::lock_guard lk(mu_);
    lastRunDay_ = due.today;  // before the run: a failed run is not repeated that day
  }
  core::log::Line("automatic image updates: scheduled run starting");
  runAutoUpdate(kScheduledRun);
  return true;
}

void AutoUpdates::startScheduler() {
  // A second start is ignored while the thread exists. After stopScheduler a new thread would find
  // life_ ended and return at once.
  if (scheduler_.joinable()) return;
  scheduler_ = std::jthread([this, ctx = life_] {
    const auto period = deps_.period;
    // Deadlines use the steady clock, so setting the system time does not shift the ticks; whether
    // a run is due is judged by now().
    auto next = std::chrono::steady_clock::now() + period;
    while (!ctx.done()) {
      // True means the context ended during the wait, so the thread leaves without another tick.
      if (ctx.waitFor(next - std::chrono::steady_clock::now())) return;
      tick(now());
      ++ticks_;
      // Ticks that a long run overlapped are dropped, as a ticker drops them.
      auto t = std::chrono::steady_clock::now();
      // Stays on the original grid. With a five-minute period, a tick due at minute 5 whose run
      // ends at minute 17 moves next through 10 and 15 to 20.
      next += period;
      while (next <= t) next += period;
    }
  });
}

void AutoUpdates::stopScheduler() {
  // Cancel before joining, or the join would sit out the current wait or feed sync.
  endLife_();
  if (scheduler_.joinable()) scheduler_.join();
}

}  // namespace corvane::server
