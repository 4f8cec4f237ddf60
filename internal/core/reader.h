#pragma once
// A stream of bytes: a request body, a file, a string.

#include <cstddef>
#include <span>

#include "internal/core/error.h"

namespace corvane::core {

// Read fills up to buf.size() bytes and returns how many; 0 means the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

}  // namespace corvane::core
