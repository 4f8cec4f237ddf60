#pragma once
// The check for newer server versions: the latest-version manifest fetched from
// the maker's version-announcement endpoint once a day (or on request), the
// last result kept in memory, one log line when a newer release appears. It only
// tells: nothing is downloaded or installed.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::server {

inline constexpr size_t kUpdateManifestLimit = 65536;

// Build settings (CMake CORVANE_UPDATE_ENDPOINT and CORVANE_UPDATE_TRUSTED_DOMAIN);
// the defaults name a ".invalid" host, so a build without them never calls out.
std::string_view updateAnnouncementEndpoint();
std::string_view trustedDownloadDomain();

// CORVANE_UPDATE_URL, read afresh: unset or blank gives the maker's endpoint,
// "off" in any case gives empty (checking off), anything else is used as it is.
std::string updateCheckURL();
// Whether `url` is a placeholder that names no real host (the default of a build
// without the maker's addresses): such an address is never looked up.
bool updateCheckNotSetUp(std::string_view url);

struct updateInfo {
  std::string Version;
  std::string URL;
};

struct updateFetchOptions {
  std::chrono::milliseconds timeout{15000};  // the whole exchange, redirects included
  std::string trustedDomain = std::string(trustedDownloadDomain());
  std::string caFile;  // certificate authorities to trust instead of the system's (tests)
};

// The error of a manifest request answered with another status than 200:
// "GET <address>: <status line>".
struct httpStatusError {
  std::string url;
  std::string status;
};

// Fetches and checks the manifest at `url`.
core::Result<updateInfo> fetchUpdateInfo(const core::Context& ctx, const std::string& url,
                                         const updateFetchOptions& opts = {});

struct ServerUpdateStatus {
  std::string Current;
  std::string Latest;
  std::string URL;
  bool Available = false;
  std::string Mode;
  core::Time LastChecked;
  core::Time LastSuccess;
  std::string LastError;
  bool Checking = false;
  bool OperatorDisabled = false;
  // The address is the build's placeholder (a .invalid host): nothing to check against.
  bool NotSetUp = false;
};
void ToJSON(core::json::Writer& w, const ServerUpdateStatus& s);

struct UpdateCheckerOptions {
  std::chrono::milliseconds firstPass{45000};
  std::chrono::milliseconds interval{24 * 3600 * 1000};
  updateFetchOptions fetch;
};

class UpdateChecker {
 public:
  UpdateChecker(std::string dataDir, std::string currentVersion, UpdateCheckerOptions opts = {});
  // Stops the background task; a check in flight is cancelled.
  ~UpdateChecker();
  UpdateChecker(const UpdateChecker&) = delete;
  UpdateChecker& operator=(const UpdateChecker&) = delete;

  // The background task: ends at once (with a log line) when checking is off;
  // otherwise a pass after firstPass, then `interval` after each pass or on a wake.
  void start();
  void stop();
  // Asks the task for a pass now; a signal already pending absorbs it.
  void wake() { wake_.notify(); }

  // One check at a time: a second waits for the running one, then runs too.
  core::Status checkUpdate(const std::string& url);
  ServerUpdateStatus status() const;
  // Passes of the background task so far (tests).
  int64_t passes() const;

 private:
  void pass();

  const std::string dataDir_;
  const std::string current_;
  const UpdateCheckerOptions opts_;

  std::mutex checkMu_;                // updateCheckMu: one check at a time
  mutable std::shared_mutex stateMu_;  // updateMu: the fields below
  updateInfo latest_;
  core::Time lastChecked_, lastSuccess_;
  std::string lastError_;
  bool checking_ = false;
  int64_t passes_ = 0;

  core::WakeSignal wake_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::jthread task_;
};

}  // namespace corvane::server
