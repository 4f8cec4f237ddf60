#pragma once
// A temporary file that vanishes when it is closed: nothing of it is left once
// its handle closes, nor after the process ends, however it ends. It has no
// name at all where the system can make such a file (Linux: O_TMPFILE); else
// a name while it is open (Windows: FILE_FLAG_DELETE_ON_CLOSE, since a file
// open there without delete sharing cannot be unlinked) or only for a moment
// (here, on a file system without O_TMPFILE: create, then unlink).
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::platform {

class ScratchFile {
 public:
#ifdef _WIN32
  using Native = void*;  // a HANDLE
#else
  using Native = int;  // a file descriptor
#endif

  ScratchFile() = default;
  ~ScratchFile() { close(); }
  ScratchFile(ScratchFile&& o) noexcept : h_(o.h_), size_(o.size_), errno_(o.errno_) { o.h_ = none(); }
  ScratchFile& operator=(ScratchFile&& o) noexcept {
    if (this != &o) {
      close();
      h_ = o.h_;
      size_ = o.size_;
      errno_ = o.errno_;
      o.h_ = none();
    }
    return *this;
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  // A new, empty file in `dir`, readable and writable by this account only. A
  // name it has is prefix + 12 random lower-case hex digits + suffix, the form of
  // the writers' temporary names, so that a start sweep can take a file left by a
  // crash between create and unlink. `unnamed` false skips the unnamed kind (for
  // tests of the other). On failure `error` says why, naming `dir`.
  static bool Create(const std::string& dir, std::string_view prefix, std::string_view suffix, ScratchFile& out,
                     std::string& error, bool unnamed = true);

  bool open() const { return h_ != none(); }
  Native native() const { return h_; }
  int64_t size() const { return size_; }
  // Writes all of `data` at the end.
  bool append(std::string_view data, std::string& error);
  // The errno of the last failed Create (on `out`) or append, 0 when none: a
  // failure that found the disk full is ENOSPC (EDQUOT for a used-up quota) on
  // Windows too, so the caller can tell it from any other.
  int errorNumber() const { return errno_; }
  // Up to `n` bytes from `offset`: the count read, 0 at the end, -1 on an error.
  int64_t readAt(int64_t offset, char* buf, size_t n, std::string& error) const;
  // Closes the file, which then is gone.
  void close();

 private:
  static Native none() {
#ifdef _WIN32
    return reinterpret_cast<Native>(static_cast<intptr_t>(-1));
#else
    return -1;
#endif
  }
  Native h_ = none();
  int64_t size_ = 0;
  int errno_ = 0;
};

}  // namespace corvane::platform
