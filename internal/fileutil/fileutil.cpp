#include "internal/fileutil/fileutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <openssl/evp.h>

#include "internal/core/scope.h"
#include "internal/core/text.h"

namespace corvane::fileutil {

core::Result<FileDigest> SHA256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path));
  auto closer = core::ScopeGuard([&] { ::close(fd); });
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Small reads keep each piece in the core's cache while it is hashed; the kernel
  // is asked for the window ahead, so a file not yet cached is read while we hash.
  constexpr size_t kRead = 256 << 10;
  constexpr off_t kAhead = 16 << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kRead]);
  int64_t total = 0;
  off_t asked = 0;
  for (;;) {
    if (total + kAhead / 2 >= asked) {
      ::posix_fadvise(fd, asked, kAhead, POSIX_FADV_WILLNEED);
      asked += kAhead;
    }
    ssize_t n = ::read(fd, buf.get(), kRead);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("read", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    total += n;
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
