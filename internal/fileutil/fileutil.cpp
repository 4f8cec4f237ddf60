/*
 * Computes SHA-256 digests through OpenSSL, either of a whole file read in pieces or of data the
 * caller feeds in, and returns them in hexadecimal.
 */
#include "internal/fileutil/fileutil.h"

#include <memory>

#include <openssl/evp.h>

#include "internal/core/text.h"
#include "internal/platform/file.h"

namespace corvane::fileutil {

core::Result<FileDigest> SHA256File(const std::string& path) {
  ASSIGN_OR_RETURN(platform::InputFile f, platform::InputFile::Open(path));
  f.adviseSequential();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // Small reads keep each piece in the core's cache while it is hashed; the kernel
  // is asked for the window ahead, so a file not yet cached is read while we hash.
  constexpr size_t kRead = 256 << 10;
  constexpr int64_t kAhead = 16 << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kRead]);
  int64_t total = 0;
  int64_t asked = 0;
  for (;;) {
    // Asks for the next window once reading is within half a window of the end already asked for.
    // The first pass asks for 0 to 16 MiB; at 8 MiB read the end moves to 32 MiB, at 24 MiB to 48
    // MiB.
    if (total + kAhead / 2 >= asked) {
      f.adviseWillNeed(asked, kAhead);
      asked += kAhead;
    }
    ASSIGN_OR_RETURN(size_t n, f.read(buf.get(), kRead));
    // A read of zero bytes is the end of the file. An empty file stops here at once and yields the
    // digest of no data.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.get(), n);
    total += static_cast<int64_t>(n);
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
  // Finalising ends the running hash, so no update may follow.
  EVP_DigestFinal_ex(p_->ctx.get(), md, &len);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace corvane::fileutil
