#pragma once
// The pieces of one image's update check that the route strings together: the
// outcome line of a catalog fetch, the last lines of a program's output, and the
// two WSUS sources as the check calls them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/updates/pool.h"
#include "internal/server/updates/updatesets.h"
#include "internal/server/updates/wsus.h"

namespace corvane::server {

// "Microsoft Update Catalog: downloaded 2 files, 1 file already in the pool (title; title)".
std::string catalogFetchMessage(const std::vector<std::string>& fetched, const std::vector<std::string>& installed,
                                int64_t downloaded, int64_t reused, int64_t present);

// The last n non-empty lines, each trimmed, joined by " / ".
std::string tailLines(std::string_view text, size_t n);

// What a WSUS source made of one check.
struct wsusCheckOutcome {
  std::string updateSet;  // the set it was asked for; empty when it refused the image
  bool fetched = false;
  bool failed = false;    // the source could not be asked, or a step of it failed
  std::string message;    // the check's fetch_message
};
// Sets the check's detail and percent.
using checkProgress = std::function<void(const std::string& detail, double percent)>;

// The WSUS server at `serverURL` for the image's set words: query, then download into
// "wsus/<set>" of the pool.
wsusCheckOutcome checkWSUSServer(const core::Context& ctx, const std::string& serverURL, const std::string& poolRoot,
                                 const productFilter& words, const std::string& updateSet,
                                 const DownloadTracker& tracker, const checkProgress& progress,
                                 const WSUSOptions& opts = {});
// The WSUS Offline Update installation at `offlinePath`, for the image's set. The
// downloader runs to its end or its time limit, whatever happens to `ctx`.
wsusCheckOutcome checkWSUSOffline(const core::Context& ctx, const std::string& offlinePath, const imageTarget& target,
                                  const checkProgress& progress, const WSUSOptions& opts = {});

}  // namespace corvane::server
