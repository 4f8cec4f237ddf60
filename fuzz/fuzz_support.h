#pragma once
// Shared by the fuzz targets: an input as a file that the readers open by name.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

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

// Stops the run with a message: a property of the parser does not hold.
[[noreturn]] inline void fail(const char* what) {
  (void)!::write(2, what, __builtin_strlen(what));
  (void)!::write(2, "\n", 1);
  std::abort();
}

}  // namespace corvane::fuzz
