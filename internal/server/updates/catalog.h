#pragma once
// The Microsoft Update Catalog site as this server reads it: the two searches per
// image (the Windows cumulative update, the .NET Framework cumulative updates), the
// result rows of a search page, the filter by release and architecture, and the
// package addresses of the site's download dialog.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/updates/pool.h"
#include "internal/server/updates/updatesets.h"

namespace corvane::server {

inline constexpr std::string_view kCatalogUserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
inline constexpr int64_t kCatalogPageMaxBytes = 4194304;
inline constexpr std::chrono::seconds kCatalogPageTimeLimit{120};

// The catalog site's address, a build setting (CORVANE_UPDATE_CATALOG_URL).
std::string_view defaultCatalogBaseURL();
// False for an address this server cannot ask: empty, not a URL with a host, or on
// a ".invalid" host (the default of a build without the setting).
bool catalogAddressSetUp(std::string_view baseURL);
// Whole sentences for the check's message: the catalog is not set up in this build,
// or its site could not be reached at all (then nothing more is asked of it).
inline const core::ErrorValue ErrCatalogNotSetUp{
    "Microsoft Update Catalog: not set up in this build (its address is the build setting "
    "CORVANE_UPDATE_CATALOG_URL) - put update packages into the update pool folder, or set a WSUS server "
    "under update source"};
inline const core::ErrorValue ErrCatalogUnreachable{"Microsoft Update Catalog could not be reached"};

struct catalogEntry {
  std::string UpdateID;  // lower-case 8-4-4-4-12 hexadecimal
  std::string Title;     // white space collapsed, entities left as they are
  core::Time Date;       // midnight UTC of the date cell; zero when missing or unreadable
};

struct catalogQuery {
  std::string label;  // "cumulative update" or ".NET cumulative", for messages
  std::string kind;   // "os" or "dotnet"
  std::string text;   // the search text
};

// "x64-based Systems" for "x64", "ARM64-based Systems" for "arm64", "x86-based
// Systems" for "x86", else empty.
std::string catalogArchWords(std::string_view marker);
// The operating-system query, then the .NET query.
std::vector<catalogQuery> catalogQueries(std::string_view product, std::string_view release,
                                         std::string_view marker);

// Where and how the catalog is asked; tests point `baseURL` at a fake.
struct CatalogOptions {
  std::string baseURL{defaultCatalogBaseURL()};
  httpclient::Options client;
  int64_t pageMaxBytes = kCatalogPageMaxBytes;
  std::chrono::milliseconds pageTimeLimit = kCatalogPageTimeLimit;
};

// The client of the catalog's pages: it never follows a redirect from https down
// to plain http.
httpclient::Client makeCatalogClient(const CatalogOptions& opts);

using FormValues = std::vector<std::pair<std::string, std::string>>;

// One catalog page: a GET, or a POST of `form` URL-encoded. A body cut off after a
// 200 head is the page as far as it came.
core::Result<std::string> catalogGet(const core::Context& ctx, const httpclient::Client& client,
                                     const std::string& address, const std::optional<FormValues>& form,
                                     const CatalogOptions& opts = {});

// The search page's address for a search text.
std::string catalogSearchURL(std::string_view baseURL, std::string_view text);

// The package addresses (http or https) of one update, from the download dialog.
core::Result<std::vector<std::string>> catalogDownloadURLs(const core::Context& ctx, const httpclient::Client& client,
                                                           std::string_view updateID, const CatalogOptions& opts = {});

std::vector<catalogEntry> parseCatalogSearch(std::string_view page);
std::vector<catalogEntry> filterCatalogEntries(const std::vector<catalogEntry>& entries, std::string_view release,
                                               std::string_view marker);
bool excludedCatalogTitle(std::string_view title);
// What the update pool reads from an update's title, and its order of updates: the
// pool's own title reading is passed in, so that the catalog and the pool never
// disagree on which update is newer.
struct catalogTitleFacts {
  std::string Month;  // "2024-01", or empty
  std::string KB;     // "KB5034123", or empty
  std::string Kind;   // "os", "dotnet" or empty
  int64_t Build = 0;  // the five-digit build closing the title, 0 when none
  int64_t UBR = 0;
};
struct catalogTitleReader {
  std::function<catalogTitleFacts(std::string_view title)> facts;
  // Whether a is newer than b.
  std::function<bool(const catalogEntry& a, const catalogEntry& b)> newer;
};

// The newest Windows cumulative update for an image of `imageBuild` (0: any build).
std::optional<catalogEntry> pickOSUpdate(const std::vector<catalogEntry>& entries, int64_t imageBuild,
                                         const catalogTitleReader& reader);
// The .NET Framework cumulative updates of the newest month, one per KB.
std::vector<catalogEntry> pickDotNetUpdates(const std::vector<catalogEntry>& entries,
                                            const catalogTitleReader& reader);

// Distinct package addresses in page order.
std::vector<std::string> parseCatalogDownloadURLs(std::string_view page);

// One package of the download dialog with the digests the dialog publishes for it,
// as lower-case hexadecimal (empty when the dialog gives none or an unreadable one).
struct catalogFile {
  std::string URL;
  std::string SHA256;
  std::string SHA1;  // the dialog's "digest"
};
// The distinct package addresses in page order, each with its digests.
std::vector<catalogFile> parseCatalogDownloadFiles(std::string_view page);

// The package addresses (http or https) of one update with the digests the dialog
// publishes; fetchCatalogUpdates takes a file only with a digest and checks it.
core::Result<std::vector<catalogFile>> catalogDownloadFiles(const core::Context& ctx, const httpclient::Client& client,
                                                            std::string_view updateID, const CatalogOptions& opts = {});

// The update pool's reading of titles and its order of updates.
catalogTitleReader poolTitleReader();

// The pool record of one result row (the identifier is not kept).
poolUpdate entryUpdate(std::string_view updateID, std::string_view title, core::Time date);

struct catalogFetchResult {
  std::vector<std::string> fetched;           // titles whose files were all placed
  std::vector<std::string> alreadyInstalled;  // titles the image already has
  int64_t downloaded = 0;
  int64_t reused = 0;
  int64_t present = 0;
  core::Status err;  // set only when nothing was fetched and nothing is installed
  // Each step that failed while others got through: "<query label>: <why>".
  std::vector<std::string> failures;
};

// Fills the image's catalog set folder below `poolRoot` with the newest Windows
// cumulative update for its build and the newest month's .NET cumulative updates,
// and records them in the folder's manifest. `build` and `ubr` are the image's
// (the effective revision).
catalogFetchResult fetchCatalogUpdates(const core::Context& ctx, const std::string& poolRoot, const productFilter& words,
                                       int64_t build, int64_t ubr, const DownloadTracker& tracker,
                                       const CatalogOptions& opts = {});

// Form-style escaping: letters, digits and "-_.~" stay, a space becomes "+".
std::string queryEscape(std::string_view s);

}  // namespace corvane::server
