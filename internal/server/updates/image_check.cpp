#include "internal/server/updates/image_check.h"

#include <fmt/format.h>

#include "internal/core/text.h"

namespace corvane::server {

namespace {

std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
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
  if (parts.empty() && !installed.empty()) parts.push_back("nothing to download");
  std::string line = "Microsoft Update Catalog: " + join(parts, ", ");
  if (!fetched.empty()) line += " (" + join(fetched, "; ") + ")";
  return line;
}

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

// The WSUS sources join here when they are built; until then a check configured for
// them says so instead of falling back to another source.
wsusCheckOutcome checkWSUSServer(const core::Context&, const std::string&, const std::string&, const productFilter&,
                                 const std::string& updateSet, const DownloadTracker&, const checkProgress&) {
  return {.updateSet = updateSet, .fetched = false,
          .message = "the WSUS server source is not available in this build"};
}

wsusCheckOutcome checkWSUSOffline(const core::Context&, const std::string&, const imageTarget&,
                                  const checkProgress&) {
  return {.fetched = false, .message = "the WSUS Offline Update source is not available in this build"};
}

}  // namespace corvane::server
