#pragma once
// File hashing.

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace corvane::fileutil {

struct FileDigest {
  int64_t bytes = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters
};

// Streams the file whole through SHA-256 (reads of 1 MiB or more).
core::Result<FileDigest> SHA256File(const std::string& path);

}  // namespace corvane::fileutil
