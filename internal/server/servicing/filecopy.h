#pragma once
// Streaming copies of large files (images, update packages) with cancellation,
// progress and an optional second consumer of the bytes (a hash).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace corvane::server {

inline constexpr size_t kCopyChunk = 1 << 20;

using CopyProgress = std::function<void(int64_t done, int64_t total)>;
// Sees every chunk after it was written (a hash); may be empty.
using ExtraWriter = std::function<void(std::string_view)>;

// Copies `source` into a new file in `folder` named by `pattern` with its "*"
// replaced by a unique part, and returns its path. The new file is removed on any
// failure, cancellation included; it is not flushed to disk.
core::Result<std::string> copyToTemp(const core::Context& ctx, const std::string& source, const std::string& folder,
                                     std::string_view pattern, const CopyProgress& progress,
                                     const ExtraWriter& extra = {});
// Copies to a temporary sibling "<name>.part-*" and renames it over `destination`.
core::Status copyFileProgress(const core::Context& ctx, const std::string& source, const std::string& destination,
                              const ExtraWriter& extra, const CopyProgress& progress);

// Starts writing a file's dirty pages to disk in the background and returns at
// once; the destructor waits for the writes to be queued. A copy made in the page
// cache then reaches the disk while DISM works on it, instead of at the rename into
// the store (ext4 writes a file out before a rename over an existing one). A hint
// only: a file that is gone or cannot be opened is skipped.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(std::string path);
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

 private:
  std::thread thread_;
};

// The byte count and lowercase SHA-256 of a file; 0 and empty when it cannot be read.
std::pair<int64_t, std::string> fileSizeAndSHA(const std::string& path);

// "512 B", "5 MiB", "5.6 GiB".
std::string fmtBytesShort(int64_t n);

}  // namespace corvane::server
