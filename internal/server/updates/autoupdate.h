#pragma once
// The automatic update-source sync: once a day, after a local time of day the
// administrator sets, the changed update feeds are downloaded into the pool and the
// pool's packages are listed. A background scheduler owned by the server, the run
// itself, the last 20 runs in memory and the settings of every update source.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/server/settings/config.h"
#include "internal/server/updates/feeds.h"

namespace corvane::server {

inline constexpr std::string_view kDefaultUpdateTimeOfDay = "02:00";
inline constexpr size_t kAutoUpdateRunsKept = 20;
inline constexpr std::chrono::milliseconds kAutoUpdatePeriod{300000};
inline constexpr std::string_view kScheduledRun = "scheduled run";
inline constexpr std::string_view kManualRun = "manual run";
inline constexpr std::string_view kAutoUpdateBodyHint =
    R"(body must be JSON: {"source_dir": "...", "time_of_day": "HH:MM"})";

// The body of the settings route.
struct AutoUpdateConfig {
  std::string source_dir;
  std::string time_of_day;
  bool feed_enabled = false;
  std::vector<FeedSource> feed_urls;
  std::string wsus_offline_path;
  std::string wsus_server_url;
};
// Reads the record from a decoded body: unknown keys are ignored, null reads as
// absent, a value of the wrong type fails.
core::Result<AutoUpdateConfig> autoUpdateConfigFromJSON(const boost::json::object& o);
// The settings as they are saved: the folder cleaned (the pool folder of the data
// directory when empty), the time trimmed ("02:00" when empty) and checked, every
// feed address https with a host, the WSUS server address checked. The error text
// is the refusal's reply.
core::Result<AutoUpdateConfig> cleanAutoUpdateConfig(AutoUpdateConfig c, const std::string& dataDir);
// Writes the cleaned settings into config.json's record.
void applyAutoUpdateConfig(const AutoUpdateConfig& c, persistedConfig& into);

struct AutoUpdateRun {
  core::Time time;
  std::vector<FeedSyncResult> feed_results;
  std::vector<std::string> packages_found;
  // Why the pool could not be listed, or which of its folders the listing passed over.
  std::string packages_error;
};
void ToJSON(core::json::Writer& w, const AutoUpdateRun& r);

struct AutoUpdateStatus {
  std::string source_dir;
  std::string time_of_day;
  bool source_ready = false;
  int64_t package_count = 0;
  std::vector<std::string> packages_found;
  bool feed_enabled = false;
  std::vector<FeedSource> feed_urls;
  std::string wsus_offline_path;
  std::string wsus_server_url;
  std::vector<AutoUpdateRun> recent;  // oldest first
  // The Microsoft Update Catalog this server asks, and whether it can be asked at all
  // (a build without its address cannot); filled by the route.
  std::string catalog_url;
  bool catalog_set_up = false;
};
void ToJSON(core::json::Writer& w, const AutoUpdateStatus& s);

struct AutoUpdateDeps {
  std::string dataDir;
  std::function<core::Time()> now;        // default: core::Time::Now
  std::function<bool()> requiresRestart;  // a completed restore (or a data folder not in place) holds runs off
  core::WriterPreferringMutex* restoreGate = nullptr;
  std::chrono::milliseconds period = kAutoUpdatePeriod;
  FeedSyncOptions feeds;
};

class AutoUpdates {
 public:
  explicit AutoUpdates(AutoUpdateDeps deps);
  ~AutoUpdates();
  AutoUpdates(const AutoUpdates&) = delete;
  AutoUpdates& operator=(const AutoUpdates&) = delete;

  // One sync with the given trigger text, run in the caller's thread. Runs are
  // serialised: a second one waits for the first, since two feed syncs would
  // share the feeds' working files.
  AutoUpdateRun runAutoUpdate(std::string_view trigger);
  void recordAutoUpdateRun(core::Time start, std::vector<FeedSyncResult> feedResults,
                           std::vector<std::string> packagesFound, std::string packagesError = {});
  AutoUpdateStatus autoUpdateStatus() const;

  // One scheduler tick at `now`: a scheduled run when feeds are enabled, the day's
  // run is due and no restore waits for a restart. True when it ran.
  bool tick(core::Time now);
  std::string lastRunDay() const;

  // The scheduler: a tick every period, the first one period after the start.
  void startScheduler();
  // Stops the scheduler for good and ends a feed sync in progress (at shutdown).
  void stopScheduler();
  int64_t ticks() const { return ticks_.load(); }

 private:
  core::Time now() const { return deps_.now ? deps_.now() : core::Time::Now(); }

  AutoUpdateDeps deps_;
  // Lives as long as the object; ends a feed sync at shutdown.
  core::Context life_;
  core::CancelFunc endLife_;
  std::mutex runMu_;  // one run at a time; taken before mu_
  mutable std::mutex mu_;
  std::deque<AutoUpdateRun> recent_;
  std::string lastRunDay_;
  std::atomic<int64_t> ticks_{0};
  std::jthread scheduler_;
};

}  // namespace corvane::server
