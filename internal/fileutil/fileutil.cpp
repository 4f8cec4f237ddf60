#include "internal/fileutil/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

#include "internal/core/scope.h"
#include "internal/core/text.h"

namespace corvane::fileutil {

namespace {

constexpr size_t kSlot = 512 << 10;
constexpr int kSlots = 8;

// Reads the file into a ring of slots on a second thread while the caller hashes,
// so a cold read and the hash overlap instead of adding up.
class ReadAhead {
 public:
  explicit ReadAhead(int fd) : fd_(fd) {
    for (auto& s : slots_) s.buf.reset(new unsigned char[kSlot]);
    reader_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    reader_.join();
  }

  // The next filled piece, or an empty one at the end; err is set on a read failure.
  std::pair<const unsigned char*, size_t> next(int& err) {
    std::unique_lock lk(mu_);
    if (taken_) {
      taken_ = false;
      ++tail_;
      cv_.notify_all();
    }
    cv_.wait(lk, [&] { return head_ > tail_ || done_; });
    if (head_ == tail_) {
      err = err_;
      return {nullptr, 0};
    }
    taken_ = true;
    Slot& s = slots_[tail_ % kSlots];
    return {s.buf.get(), s.len};
  }

 private:
  struct Slot {
    std::unique_ptr<unsigned char[]> buf;
    size_t len = 0;
  };

  void run() {
    for (;;) {
      Slot* s;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || head_ - tail_ < kSlots; });
        if (stop_) return;
        s = &slots_[head_ % kSlots];
      }
      size_t got = 0;
      int err = 0;
      while (got < kSlot) {
        ssize_t n = ::read(fd_, s->buf.get() + got, kSlot - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
      }
      std::lock_guard lk(mu_);
      s->len = got;
      if (got > 0 && err == 0) ++head_;
      if (err != 0 || got < kSlot) {
        err_ = err;
        done_ = true;
      }
      cv_.notify_all();
      if (done_) return;
    }
  }

  int fd_;
  std::array<Slot, kSlots> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t head_ = 0, tail_ = 0;  // filled, consumed
  bool taken_ = false, done_ = false, stop_ = false;
  int err_ = 0;
  std::thread reader_;
};

}  // namespace

core::Result<FileDigest> SHA256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  auto closer = core::ScopeGuard([&] { ::close(fd); });
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  int64_t total = 0;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kSlot)) {
    ReadAhead ra(fd);
    int err = 0;
    for (;;) {
      auto [data, n] = ra.next(err);
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), data, n);
      total += static_cast<int64_t>(n);
    }
    if (err != 0) {
      errno = err;
      return core::Fail(core::Error::FromErrno("read", path));
    }
  } else {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kSlot]);
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), kSlot);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Error::FromErrno("read", path));
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
      total += n;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return FileDigest{total, core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len))};
}

struct Sha256::impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256::Sha256() : p_(std::make_unique<impl>()) { EVP_DigestInit_ex(p_->ctx.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
void Sha256::update(std::string_view data) { EVP_DigestUpdate(p_->ctx.get(), data.data(), data.size()); }
std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(p_->ctx.get(), md, &len);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace corvane::fileutil
