/*
 * Makes a file that only its descriptor keeps alive, then reads and writes it at explicit offsets.
 * Create first tries an unnamed file and, where that is not supported, creates a randomly named
 * one and unlinks it while open. Append advances the shared size, which is the next write
 * position, while readAt leaves it alone.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/scratch_file.h"

namespace corvane::platform {

namespace {

std::string errnoText(const char* what, const std::string& path, int err) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::string randomPart() {
  unsigned char b[6] = {};
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // High half first: byte 0x3f becomes "3f", so six bytes give 12 digits.
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string join(const std::string& dir, std::string_view name) {
  // An empty folder leaves a bare name, relative to the working directory.
  if (dir.empty()) return std::string(name);
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

bool ScratchFile::Create(const std::string& dir, std::string_view prefix, std::string_view suffix, ScratchFile& out,
                         std::string& error, bool unnamed) {
  // A file `out` already held is gone from here on, even if creating the new one fails.
  out.close();
  out.size_ = 0;
  out.errno_ = 0;
  if (unnamed) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      out.h_ = fd;
      return true;
    }
    // A file system or kernel without unnamed files says so in one of these ways;
    // anything else (no folder, no right, no space) is the answer.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      out.errno_ = errno;
      error = errnoText("create a temporary file in", dir, errno);
      return false;
    }
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = join(dir, std::string(prefix) + randomPart() + std::string(suffix));
    // O_EXCL refuses a name that exists, so another file is never opened; EEXIST draws a new name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      out.errno_ = errno;
      error = errnoText("create", path, errno);
      return false;
    }
    if (::unlink(path.c_str()) != 0) {
      error = errnoText("remove", path, errno);
      ::close(fd);
      (void)::unlink(path.c_str());
      return false;
    }
    out.h_ = fd;
    return true;
  }
  error = "create a temporary file in " + dir + ": every name tried was taken";
  return false;
}

bool ScratchFile::append(std::string_view data, std::string& error) {
  while (!data.empty()) {
    // A write may be short: with size_ 100 and 10 bytes left, writing 4 moves size_ to 104 and
    // leaves 6. After an error size_ still counts the bytes already written.
    ssize_t n = ::pwrite(h_, data.data(), data.size(), size_);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      error = std::string("write a temporary file: ") + std::strerror(errno);
      return false;
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t ScratchFile::readAt(int64_t offset, char* buf, size_t n, std::string& error) const {
  for (;;) {
    // May return fewer than `n` bytes before the end; only an interrupted call is repeated.
    ssize_t got = ::pread(h_, buf, n, offset);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    error = std::string("read a temporary file: ") + std::strerror(errno);
    return -1;
  }
}

void ScratchFile::close() {
  if (h_ < 0) return;
  ::close(h_);
  // Makes a repeated close, such as the destructor's, do nothing.
  h_ = -1;
}

}  // namespace corvane::platform
