#pragma once
// How an image's Windows product, release and architecture name its update set
// (the set folder of the pool and the label in its manifest), and the one way a
// package file gets into a set folder: kept when present, reused from another set
// folder, or downloaded with a size cap, a time limit and progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/activity/liveops.h"

namespace corvane::server {

inline constexpr int64_t kPoolDownloadLimit = int64_t{8} << 30;  // 8,589,934,592 bytes
inline constexpr std::chrono::hours kPoolDownloadTime{2};

struct productFilter {
  std::string product;  // "Windows 10" or "Windows 11"
  std::string release;  // "Version 23H2", empty when the build is not listed
  std::string marker;   // "x64", "x86" or "arm64"
};

// The set words of an image, or the reason it has no update set.
core::Result<productFilter> wsusProductFilter(std::string_view architecture, std::string_view ntVersion,
                                              std::string_view edition, int64_t spBuild);
// windows-11-version-23h2-x64
std::string updateSetDirName(std::string_view product, std::string_view release, std::string_view marker);
// Windows 11 Version 23H2 x64
std::string updateSetLabel(std::string_view product, std::string_view release, std::string_view marker);

struct ntMajorMinorResult {
  int64_t major = 0;
  int64_t minor = 0;
  bool ok = false;
};
ntMajorMinorResult ntMajorMinor(std::string_view version);
// At most `n` parts split at `sep`; the last one keeps the rest of the text.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n);
int64_t ntBuild(std::string_view version);

// DownloadTracker (the live operation of one download): internal/server/activity/liveops.h.

// The digest a downloaded package must have, as its source publishes it (lower-case
// hexadecimal). SHA-256 is checked when given, else SHA-1; neither: no check.
struct packageDigest {
  std::string sha256;
  std::string sha1;
  bool empty() const { return sha256.empty() && sha1.empty(); }
};

// A digest published as standard Base64 of `bytes` bytes (32 for SHA-256, 20 for
// SHA-1) as lower-case hexadecimal; empty when it is not that.
std::string digestHexFromBase64(std::string_view b64, size_t bytes);

// "present", "reused" or "downloaded".
core::Result<std::string> placePoolFile(const core::Context& ctx, const httpclient::Client& client,
                                        const std::string& poolRoot, const std::string& url,
                                        const std::string& destination, const DownloadTracker& tracker,
                                        const packageDigest& want = {});
// A download whose bytes do not match `want` is discarded before it takes the
// destination's name.
core::Status downloadToFile(const core::Context& ctx, const httpclient::Client& client, const std::string& url,
                            const std::string& destination, const DownloadTracker& tracker,
                            int64_t limit = kPoolDownloadLimit, const packageDigest& want = {});

}  // namespace corvane::server
