#pragma once
// The log file of a service run: appended to, and rotated before a write would make
// it larger than its limit; the older files are <path>.1 (newest) to <path>.<keep>.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::core::log {

inline constexpr int64_t kLogMaxBytes = 5242880;
inline constexpr int kLogKeep = 3;

class rotatingWriter {
 public:
  explicit rotatingWriter(std::string path, int64_t maxBytes = kLogMaxBytes, int keep = kLogKeep);
  ~rotatingWriter();
  rotatingWriter(const rotatingWriter&) = delete;
  rotatingWriter& operator=(const rotatingWriter&) = delete;

  // Opens the file for appending (mode 0644 when new); on failure the writer stays
  // as it was.
  Status open();
  // Writes the bytes whole into one file. Without a file ever opened the bytes are
  // dropped and reported written.
  Result<size_t> Write(std::string_view bytes);

  // The bytes counted in the current file.
  int64_t counted();

 private:
  void rotateLocked();

  std::mutex mu;
  std::string path;
  int64_t maxBytes;
  int keep;
  int f = -1;
  bool opened = false;
  int64_t size = 0;
};

}  // namespace corvane::core::log
