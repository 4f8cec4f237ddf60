#pragma once
// Shared by the fuzz targets: an input as a file that the readers open by name,
// and an input as a stream cut where the fuzzer chooses.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/core/reader.h"

namespace corvane::fuzz {

// One in-memory file per process, rewritten for every input; its name opens a new
// description of it, as a path to a real file would.
class InputFile {
 public:
  InputFile() {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& write(const uint8_t* data, size_t size) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    return path_;
  }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// An input that a server reads as a stream (a request body): the first byte says
// how it is cut, the rest is the text. Its low three bits are how many of the
// following bytes (0-7) give the sizes of the pieces the stream hands out, round
// and round: a size byte under 0x80 is 1-128 bytes, one above it 64-8192 bytes,
// so that a piece may begin anywhere and still run past the readers' 4 KiB
// buffers. Without size bytes the pieces are of 4 KiB, the first one shorter by
// the first byte's high five bits (0-31), so that one change of it moves every
// boundary.
struct Chopped {
  std::string_view sizes, text;
  size_t shorterFirst = 0;
  Chopped(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.empty()) return;
    size_t n = std::min<size_t>(static_cast<unsigned char>(in[0]) % 8, in.size() - 1);
    shorterFirst = static_cast<unsigned char>(in[0]) >> 3;
    sizes = in.substr(1, n);
    text = in.substr(1 + n);
  }
};

class ChoppedReader : public core::Reader {
 public:
  explicit ChoppedReader(const Chopped& c) : text_(c.text), sizes_(c.sizes), shorterFirst_(c.shorterFirst) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t want = 4096;
    if (!sizes_.empty()) {
      unsigned b = static_cast<unsigned char>(sizes_[next_ % sizes_.size()]);
      want = b < 0x80 ? b + 1 : (b - 0x7f) * 64;
    } else if (next_ == 0) {
      want -= shorterFirst_;
    }
    ++next_;
    size_t n = std::min({want, buf.size(), text_.size()});
    if (n == 0) return n;
    std::memcpy(buf.data(), text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_, sizes_;
  size_t shorterFirst_;
  size_t next_ = 0;
};

// Stops the run with a message: a property of the parser does not hold.
[[noreturn]] inline void fail(const char* what) {
  (void)!::write(2, what, __builtin_strlen(what));
  (void)!::write(2, "\n", 1);
  std::abort();
}

}  // namespace corvane::fuzz
