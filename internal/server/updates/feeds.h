#pragma once
// Update feeds: administrator-set HTTPS addresses that each serve one package file
// (.msu or .cab). A sync downloads every feed into the root of the update pool, but
// only when the file behind the address changed: the validators the web server
// returned last time (ETag, Last-Modified) are remembered per address in
// updates-feed-state.json and sent back as a conditional request.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

inline constexpr std::string_view kFeedStateFile = "updates-feed-state.json";
// The same limits as every other package download.
inline constexpr int64_t kFeedMaxBytes = 8589934592;
inline constexpr std::chrono::hours kFeedTimeLimit{2};

// FeedSource (the address and an optional file name that overrides the one the
// sync would choose) is the record of the settings file.
void ToJSON(core::json::Writer& w, const FeedSource& f);

struct FeedSyncResult {
  std::string url;
  std::string filename;
  std::string result;  // "fetched", "unchanged" or "failure"
  std::string message;
};
void ToJSON(core::json::Writer& w, const FeedSyncResult& r);

struct feedEntryState {
  std::string url;
  std::string etag;           // exactly as received, quotes included
  std::string last_modified;  // exactly as received
  std::string filename;
  core::Time fetched_at;
};
void ToJSON(core::json::Writer& w, const feedEntryState& e);

using FeedStateMap = std::map<std::string, feedEntryState>;

// What a caller may change about a sync; the defaults are the real limits.
struct FeedSyncOptions {
  httpclient::Options client;  // a test's CA file, for instance
  int64_t maxBytes = kFeedMaxBytes;
  std::chrono::milliseconds timeLimit = kFeedTimeLimit;
};

// One result per feed, in list order; never fails as a whole. `ctx` ends the sync
// early when the server shuts down.
std::vector<FeedSyncResult> syncFeeds(const std::string& dataDir, const std::string& poolRoot,
                                      const std::vector<FeedSource>& feeds, const FeedSyncOptions& opts = {},
                                      const core::Context& ctx = core::Context::Background());

// The file names the feeds may have downloaded into the pool root: each feed's
// override, the name its address gives, and every name a fetch got.
std::vector<std::string> feedFileNames(const std::string& dataDir, const std::vector<FeedSource>& feeds);

struct FeedFetch {
  bool changed = false;
  std::string filename;
  feedEntryState state;
};
core::Result<FeedFetch> fetchFeedSource(const httpclient::Client& client, const std::string& poolRoot,
                                        const std::string& url, const std::string& overrideName,
                                        const feedEntryState& prev, const FeedSyncOptions& opts = {},
                                        const core::Context& ctx = core::Context::Background());

// The file name for a feed's reply (override, Content-Disposition, the address's
// path, in that order), or empty text when none is usable. Only plain .msu or .cab
// names are ever chosen.
std::string feedFilename(std::string_view url, std::string_view overrideName, const httpd::Headers& reply);

// A name that may be placed in the pool root as it is: one path element, no drive or
// stream colon, no control character, not "." or "..", ending in .msu or .cab (any
// letter case).
bool safePackageFileName(std::string_view name);

// The "filename" parameter of a Content-Disposition value (RFC 2231 forms included);
// empty when the value does not parse or carries none.
std::string contentDispositionFilename(std::string_view value);

FeedStateMap loadFeedState(const std::string& dataDir);
core::Status saveFeedState(const std::string& dataDir, const FeedStateMap& m);

}  // namespace corvane::server
