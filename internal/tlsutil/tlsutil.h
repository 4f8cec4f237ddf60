#pragma once
// The server's TLS identity: the self-signed certificate kept in the data
// directory, its fingerprint, technician code verifiers and the identity proof
// that lets a client holding a code check the server without sending the code.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "internal/core/error.h"

namespace corvane::tlsutil {

// The certificate with its private key, in both forms an HTTPS server may want:
// the PEM texts as stored in cert.pem and key.pem (for
// boost::asio::ssl::context::use_certificate_chain / use_private_key), and the
// parsed OpenSSL objects (for SSL_CTX_use_certificate / SSL_CTX_use_PrivateKey).
struct Certificate {
  std::string certPEM;  // the whole of cert.pem
  std::string keyPEM;   // the whole of key.pem
  std::string der;      // DER of the first certificate in cert.pem
  std::shared_ptr<X509> x509;
  std::shared_ptr<EVP_PKEY> key;
  std::string certPath;  // <dir>/cert.pem
  std::string keyPath;   // <dir>/key.pem
};

inline constexpr std::string_view CertFileName = "cert.pem";
inline constexpr std::string_view KeyFileName = "key.pem";

// Loads cert.pem and key.pem of `dir`, or makes and writes a new pair when
// cert.pem does not exist. Fills `out` and returns the fingerprint. A pair that
// exists but does not load (key missing, malformed, not matching) gives
// "tlsutil: loading cert: ..." and is left as it is.
core::Result<std::string> EnsureCert(const std::string& dir, const std::vector<std::string>& extraHosts,
                                     Certificate& out);

// SHA-256 of a DER certificate as 32 upper-case hex pairs joined by ":".
std::string Fingerprint(std::string_view der);
// The fingerprint lower-cased with every ":", " " and "-" removed.
std::string NormalizePin(std::string_view fingerprint);
// SHA-256 of the code without surrounding white space, 64 lowercase hex characters.
std::string AccessCodeVerifier(std::string_view code);

using ProofKey = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 32>;

inline constexpr int KelmProofRounds = 600000;

// The two fixed labels shared with every client that checks proofs. Each is
// printable ASCII closed by one zero byte, which is part of the label.
inline constexpr std::string_view KelmProofKeyLabel{"CorvaneKelm identity proof key v1\0", 34};
inline constexpr std::string_view KelmProofLabel{"CorvaneKelm identity proof HMAC inputs v1\0", 42};
static_assert(KelmProofKeyLabel.size() == 34 && KelmProofKeyLabel.back() == '\0');
static_assert(KelmProofLabel.size() == 42 && KelmProofLabel.back() == '\0');

// PBKDF2-HMAC-SHA256(password = the verifier text, salt = KelmProofKeyLabel + pin,
// 600,000 rounds, 32 bytes).
core::Result<ProofKey> KelmProofKey(std::string_view verifier, std::string_view fingerprint);
// HMAC-SHA256(key, KelmProofLabel + nonce bytes + pin) as unpadded URL-safe Base64.
core::Result<std::string> KelmProofMAC(std::span<const uint8_t> key, std::string_view nonce,
                                       std::string_view fingerprint);
// Trims the nonce and decodes it as unpadded URL-safe Base64 of exactly 32 bytes.
core::Result<Nonce> DecodeKelmProofNonce(std::string_view nonce);

// Unpadded URL-safe Base64 (RFC 4648 section 5 without "=").
std::string Base64RawURLEncode(std::span<const uint8_t> bytes);

}  // namespace corvane::tlsutil
