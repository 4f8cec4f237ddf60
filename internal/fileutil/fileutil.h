#pragma once
// File hashing.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::fileutil {

struct FileDigest {
  int64_t bytes = 0;
  std::string sha256;  // 64 lowercase hexadecimal characters
};

// Streams the file whole through SHA-256 (reads of 1 MiB or more).
core::Result<FileDigest> SHA256File(const std::string& path);

// A streaming SHA-256, for hashing bytes while they are copied.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // 64 lowercase hexadecimal characters; call once.
  std::string hex();

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

}  // namespace corvane::fileutil
