#pragma once
// Validation of an extracted release boot-media bundle: the bundle manifest, the
// exact file inventory, both structured media sets and their release build
// manifests. Nothing is written, repaired or logged; the first failure is the answer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace corvane::server {

struct ReleaseBundle {
  std::string Version;
  std::vector<std::string> Architectures;  // "amd64", "arm64"
};

// Proves that `folder` holds exactly the release bundle of `expectedVersion`.
core::Result<ReleaseBundle> ValidateReleaseBundle(std::string_view folder, std::string_view expectedVersion);

inline constexpr int64_t kBundleManifestLimit = 4194304;
inline constexpr int64_t kReleaseBuildManifestLimit = 33554432;

// Exactly 64 hexadecimal digits.
bool validSHA256(std::string_view s);
// Trimmed and with every space removed: at least 40 hexadecimal digits, an even count.
bool validThumbprint(std::string_view s);
// A relative path with "/" separators, already clean, that stays inside the bundle.
bool safeBundleRelativePath(std::string_view p);
// True when both name the same file: the same device and inode reached by names
// that differ at most in letter case (so a case-twin of a file on a case-sensitive
// file system is another file); the cleaned absolute paths compared exactly when
// either cannot be examined.
bool sameFilesystemPath(const std::string& a, const std::string& b);

}  // namespace corvane::server
