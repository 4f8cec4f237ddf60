/*
 * Turns the work of an update source into one outcome with a single message line. Both WSUS checks
 * go through the same stages: look for missing programs, report progress, run the source, then
 * translate its result. They stop at the first stage that fails, with the reason in the message. A
 * source that has nothing to offer or doesn't suit the image gives a message without being marked
 * as failed.
 */
#include "internal/server/updates/image_check.h"

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/core/text.h"

namespace corvane::server {

namespace {

// Zero would take the "s" too, but the callers here only ask for counts above zero.
std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    // Tests the text built so far rather than the position, so empty parts at the front leave no
    // stray separator.
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string catalogFetchMessage(const std::vector<std::string>& fetched, const std::vector<std::string>& installed,
                                int64_t downloaded, int64_t reused, int64_t present) {
  std::vector<std::string> parts;
  if (downloaded > 0) parts.push_back(fmt::format("downloaded {} file{}", downloaded, plural(downloaded)));
  if (reused > 0) {
    parts.push_back(fmt::format("reused {} file{} already downloaded for another Windows version", reused, plural(reused)));
  }
  if (present > 0) parts.push_back(fmt::format("{} file{} already in the pool", present, plural(present)));
  // Said only when there are installed updates to account for the lack of downloads.
  if (parts.empty() && !installed.empty()) parts.push_back("nothing to download");
  std::string line = "Microsoft Update Catalog: " + join(parts, ", ");
  if (!fetched.empty()) line += " (" + join(fetched, "; ") + ")";
  return line;
}

// Trimming also takes off the "\r" of Windows line ends. Blank lines are dropped before counting,
// so they don't use up any of the n.
std::string tailLines(std::string_view text, size_t n) {
  std::vector<std::string> lines;
  while (true) {
    size_t at = text.find('\n');
    std::string_view line = core::TrimSpace(text.substr(0, at));
    if (!line.empty()) lines.emplace_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return join(lines, " / ");
}

wsusCheckOutcome checkWSUSServer(const core::Context& ctx, const std::string& serverURL, const std::string& poolRoot,
                                 const productFilter& words, const std::string& updateSet,
                                 const DownloadTracker& tracker, const checkProgress& progress,
                                 const WSUSOptions& opts) {
  wsusCheckOutcome out{.updateSet = updateSet};
  if (std::string missing = wsusMissingProgramText(false, opts.systemRoot); !missing.empty()) {
    out.failed = true;
    out.message = std::move(missing);
    return out;
  }
  progress("querying the WSUS server", 10);
  wsusQueryResult q = wsusServerQuery(ctx, serverURL, words.product, words.release, words.marker, opts);
  // The error member is a status that is true on success, so the negation means that the query
  // failed.
  if (!q.error) {
    out.failed = true;
    out.message = q.error.error().message();
    // The last lines of the program's output go to the log only, while the caller gets just the
    // error text. Both are escaped because they come from outside this program.
    core::log::Printf("wsus server query: {} ({})", core::EscapeForLog(out.message),
                      core::EscapeForLog(tailLines(q.output, 3)));
    return out;
  }
  // An empty answer isn't a failure: the message points to the server's product selection and
  // failed stays false.
  if (q.packages.empty()) {
    out.message = "the WSUS server reported no applicable packages - check that it syncs the " + words.product +
                  " product";
    return out;
  }
  progress("downloading packages", 20);
  wsusFetchResult r = fetchWSUSPackages(ctx, poolRoot, wsusSubdir(words.product, words.release, words.marker),
                                        updateSet, tracker, q.packages, opts);
  // Packages that arrived before an error still count, so fetched and failed can both be true,
  // with the error appended to the counts.
  out.fetched = r.fetched > 0;
  out.message = fmt::format("WSUS server: {} fetched, {} already present", r.fetched, r.present);
  if (!r.error) {
    out.failed = true;
    out.message += " - " + r.error.error().message();
  }
  return out;
}

wsusCheckOutcome checkWSUSOffline(const core::Context&, const std::string& offlinePath, const imageTarget& target,
                                  const checkProgress& progress, const WSUSOptions& opts) {
  wsusCheckOutcome out;
  // An image without a matching set is declined, not failed: updateSet stays empty and no program
  // is started.
  auto set = mapToUpdateSet(target.Info.Version, target.Info.Architecture);
  if (!set) {
    out.message = "not fetching: " + set.error().message();
    return out;
  }
  out.updateSet = *set;
  if (std::string missing = wsusMissingProgramText(true, opts.systemRoot); !missing.empty()) {
    out.failed = true;
    out.message = std::move(missing);
    return out;
  }
  progress("running the WSUS Offline Update downloader", 10);
  wsusOfflineResult r = runWSUSOfflineFetch(offlinePath, *set, opts);
  if (!r.error) {
    out.failed = true;
    out.message = r.error.error().message();
  } else {
    // Means that the downloader ran to a good end; no files are counted here.
    out.fetched = true;
    out.message = tailLines(r.output, 5);
  }
  return out;
}

}  // namespace corvane::server
