/*
 * Keeps a TLS certificate and its key on disk and computes proofs tied to that certificate.
 * EnsureCert loads the pair, or generates and saves a self-signed one when the certificate is
 * missing, and returns its fingerprint. For a proof, AccessCodeVerifier turns the code into a
 * verifier, KelmProofKey derives a key from verifier and fingerprint, and KelmProofMAC uses that
 * key to authenticate a nonce together with the same fingerprint. Failures travel back as Result
 * or Status values, and the functions share no mutable state of their own.
 */
#include "internal/tlsutil/tlsutil.h"

#include <cstring>
#include <ctime>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/core/files.h"
#include "internal/core/openssl_error.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/save.h"

namespace corvane::tlsutil {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;
using core::Status;

namespace {

// The text of the newest OpenSSL error, or `fallback` when the queue is empty.
Error sslError(std::string_view what) {
  std::string why = core::TakeOpenSSLError();
  if (why.empty()) return Errorf("{}", what);
  return Errorf("{}: {}", what, why);
}

// The free function is part of the type, so the deleter holds no state. It must return void, which
// is why BioPtr uses BIO_free_all: BIO_free returns an int and would not fit.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

std::string bioText(BIO* bio) {
  // The data pointer belongs to the BIO, so the text is copied out before the BIO is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Moves ownership from the unique to the shared pointer; release() keeps the object from being
// freed twice.
std::shared_ptr<X509> shareX509(X509Ptr p) { return std::shared_ptr<X509>(p.release(), X509_free); }
std::shared_ptr<EVP_PKEY> sharePkey(PkeyPtr p) { return std::shared_ptr<EVP_PKEY>(p.release(), EVP_PKEY_free); }

Result<std::string> derOf(X509* x) {
  // Starting from null makes i2d_X509 allocate the buffer itself, which OPENSSL_free must then
  // release.
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0) return Fail(sslError("encoding certificate"));
  std::string der(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// Plain numeric forms only, as inet_pton reads them: an IPv6 zone ("%eth0") is none.
bool parseIP(const std::string& text, std::string& raw) {
  boost::system::error_code ec;
  if (auto v4 = boost::asio::ip::make_address_v4(text, ec); !ec) {
    auto b = v4.to_bytes();
    raw.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  // The check must come before the IPv6 parser, which accepts a zone.
  if (text.find('%') != std::string::npos) return false;
  if (auto v6 = boost::asio::ip::make_address_v6(text, ec); !ec) {
    auto b = v6.to_bytes();
    raw.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  }
  return false;
}

bool isLoopback(const std::string& raw) {
  if (raw.size() == 4) return static_cast<unsigned char>(raw[0]) == 127;
  static const unsigned char v6loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (raw.size() != 16) return false;
  if (std::memcmp(raw.data(), v6loop, 16) == 0) return true;
  // An IPv4-mapped loopback address.
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(raw.data(), mapped, 12) == 0 && static_cast<unsigned char>(raw[12]) == 127;
}

// The machine's non-loopback interface addresses (raw 4- or 16-byte forms); none
// when the list cannot be read.
std::vector<std::string> localIPs() {
  std::vector<std::string> out;
  if (auto own = platform::MachineAddresses()) {
    for (const auto& text : *own) {
      std::string raw;
      // An address that does not parse, such as "fe80::1%eth0", is skipped and the rest are kept.
      if (parseIP(text, raw) && !isLoopback(raw)) out.push_back(raw);
    }
  }
  return out;
}

Status addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return Fail(sslError("certificate extension"));
  // X509_add_ext stores a copy, so ext is freed here whether or not adding worked. The -1 appends
  // it after the extensions already present.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) return Fail(sslError("certificate extension"));
  return core::Ok();
}

// Collects localhost, both loopback addresses, the extra hosts and the machine's own addresses
// into one extension. An extra host that parses as an address becomes an address entry; any other
// text becomes a DNS name. Duplicates are not merged.
Status addAltNames(X509* cert, const std::vector<std::string>& extraHosts) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return Fail(sslError("subject alternative names"));
  auto push = [&](int type, std::string_view bytes) -> Status {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    // The standard wants DNS names as IA5 text and addresses as raw bytes, hence the two string
    // types.
    ASN1_STRING* s = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (gn == nullptr || s == nullptr ||
        !ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()))) {
      // Both free functions accept null, so this one branch covers a failure of either allocation
      // or of the copy.
      GENERAL_NAME_free(gn);
      ASN1_STRING_free(s);
      return Fail(sslError("subject alternative names"));
    }
    // From here gn owns s, and freeing gn frees both. Once the push succeeds, the list owns gn.
    GENERAL_NAME_set0_value(gn, type, s);
    if (!sk_GENERAL_NAME_push(names.get(), gn)) {
      GENERAL_NAME_free(gn);
      return Fail(sslError("subject alternative names"));
    }
    return core::Ok();
  };

  std::vector<std::string> ips;
  // The explicit length is needed because the bytes contain zeros, at which a plain C string would
  // end.
  ips.push_back(std::string("\x7f\x00\x00\x01", 4));
  ips.push_back(std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16));
  std::vector<std::string> dns{"localhost"};
  for (const auto& h : extraHosts) {
    if (h.empty()) continue;
    std::string raw;
    if (parseIP(h, raw)) {
      ips.push_back(raw);
    } else {
      dns.push_back(h);
    }
  }
  for (auto& raw : localIPs()) ips.push_back(std::move(raw));

  // DNS names first, then the addresses, as the fields list them.
  for (const auto& d : dns) TRY(push(GEN_DNS, d));
  for (const auto& ip : ips) TRY(push(GEN_IPADD, ip));
  // The 0 marks the extension as not critical. It is encoded into the certificate, so names still
  // owns the list and frees it.
  if (!X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT)) {
    return Fail(sslError("subject alternative names"));
  }
  return core::Ok();
}

// Ten calendar years after `t` (a 29 February becomes 1 March when the target
// year has none).
time_t tenYearsAfter(time_t t) {
  std::tm tm = core::UtcTm(t);
  // Only the year changes, and the conversion back settles the date: 29 February 2028 gives 1
  // March 2038.
  tm.tm_year += 10;
  return static_cast<time_t>(core::UnixFromUtcTm(tm));
}

struct Generated {
  X509Ptr cert;
  PkeyPtr key;
};

// Makes a P-256 key and a certificate signed with that same key. Every field and extension must be
// set before X509_sign, since the signature covers them all.
Result<Generated> generate(const std::vector<std::string>& extraHosts) {
  PkeyCtxPtr kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr));
  EVP_PKEY* rawKey = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx.get(), NID_X9_62_prime256v1) <= 0 ||
      EVP_PKEY_CTX_set_ec_param_enc(kctx.get(), OPENSSL_EC_NAMED_CURVE) <= 0 ||
      EVP_PKEY_keygen(kctx.get(), &rawKey) <= 0) {
    return Fail(sslError("tlsutil: generating key"));
  }
  // Taken over only after key generation succeeded, so rawKey is never an owner on the error path.
  PkeyPtr key(rawKey);

  X509Ptr cert(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || !X509_set_version(cert.get(), 2)) return Fail(sslError("tlsutil: creating certificate"));

  // Serial: a uniform random integer in [0, 2^128).
  unsigned char serialBytes[16];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return Fail(sslError("tlsutil: random serial"));
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return Fail(sslError("tlsutil: setting serial"));
  }

  // This points into the certificate, so adding entries edits it directly. The issuer is copied
  // from it, so the copy must come after the last entry.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane"), -1, -1,
                                  0) ||
      !X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("Corvane Kelm"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), name)) {
    return Fail(sslError("tlsutil: setting subject"));
  }

  time_t now = ::time(nullptr);
  // Starting an hour in the past lets a client whose clock is slightly behind accept a new
  // certificate at once.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), tenYearsAfter(now))) {
    return Fail(sslError("tlsutil: setting validity"));
  }
  if (!X509_set_pubkey(cert.get(), key.get())) return Fail(sslError("tlsutil: setting public key"));

  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The certificate is passed as both issuer and subject because it is self-signed.
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  TRY(addExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  TRY(addExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth"));
  TRY(addExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE"));
  TRY(addAltNames(cert.get(), extraHosts));

  // X509_sign returns the signature's size, so zero or less means failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(sslError("tlsutil: signing certificate"));
  return Generated{std::move(cert), std::move(key)};
}

Result<std::string> certPEMOf(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) return Fail(sslError("tlsutil: encoding certificate"));
  return bioText(bio.get());
}

// The key as SEC 1 (RFC 5915) DER under the PEM type "EC PRIVATE KEY".
Result<std::string> keyPEMOf(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  // For an EC key this call gives the SEC 1 form, which the PEM type written below must match.
  int n = i2d_PrivateKey(key, &der);
  if (n <= 0) return Fail(sslError("tlsutil: encoding key"));
  BioPtr bio(BIO_new(BIO_s_mem()));
  int ok = bio ? PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, n) : 0;
  // Wipes the private key bytes before releasing them, and runs ahead of the check so that a
  // failed write does it too.
  OPENSSL_clear_free(der, static_cast<size_t>(n));
  if (!ok) return Fail(sslError("tlsutil: encoding key"));
  return bioText(bio.get());
}

// Writes `data` to `path` in place, complete and on disk before returning. The
// mode is applied to a file that was already there too.
Status writeFileSynced(const std::string& path, std::string_view data, unsigned mode) {
  ASSIGN_OR_RETURN(platform::OutputFile f, platform::OutputFile::Create(path, mode, platform::OutputFile::Open::kTruncate));
  Status st = f.setMode(mode);
  // Each step runs only while the ones before it succeeded.
  if (st) st = f.write(data);
  if (st) st = f.flush();
  // The file is closed in every case, but a close error counts only if nothing failed earlier, so
  // the first error is the one returned.
  if (auto c = f.close(); !c && st) st = c;
  return st;
}

// Reads both files and fails unless the key belongs to the certificate. Only the first certificate
// in the file is parsed and checked, while certPEM keeps the whole text of the file.
Result<Certificate> loadPair(const std::string& certPath, const std::string& keyPath) {
  ASSIGN_OR_RETURN(std::string certPEM, core::ReadFile(certPath));
  ASSIGN_OR_RETURN(std::string keyPEM, core::ReadFile(keyPath));

  BioPtr cbio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  X509Ptr cert(cbio ? PEM_read_bio_X509(cbio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Fail(sslError(fmt::format("no certificate in {}", certPath)));

  BioPtr kbio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  // With no callback, the last argument serves as the passphrase, so OpenSSL does not stop to ask
  // for one on the terminal.
  PkeyPtr key(kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr);
  if (!key) return Fail(sslError(fmt::format("no private key in {}", keyPath)));
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    // The failed check leaves entries in OpenSSL's error queue; clearing them keeps a later,
    // unrelated error from showing this reason.
    ERR_clear_error();
    return Fail(Errorf("private key in {} does not match the certificate in {}", keyPath, certPath));
  }
  ASSIGN_OR_RETURN(std::string der, derOf(cert.get()));
  Certificate out;
  out.certPEM = std::move(certPEM);
  out.keyPEM = std::move(keyPEM);
  out.der = std::move(der);
  out.x509 = shareX509(std::move(cert));
  out.key = sharePkey(std::move(key));
  out.certPath = certPath;
  out.keyPath = keyPath;
  return out;
}

int base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Decodes unpadded URL-safe Base64; false on any byte outside the alphabet
// (padding included) or an impossible length.
bool base64RawURLDecode(std::string_view in, std::string& out) {
  // Four characters carry three bytes. A single left-over character has 6 bits, too few for a
  // byte, so no encoder produces that length.
  if (in.size() % 4 == 1) return false;
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = base64URLValue(c);
    if (v < 0) return false;
    // Only the low `bits` bits of acc matter; older ones drop off the top of the unsigned value.
    // For "TWE" the values 19, 22 and 4 give the bytes 0x4D and 0x61, with two bits left over and
    // dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

Result<std::string> pinOf(std::string_view fingerprint) {
  std::string p = NormalizePin(fingerprint);
  // A SHA-256 digest is 32 bytes, hence 64 hex digits once the separators are gone.
  if (p.size() != 64) return Fail(Error("kelm proof: malformed TLS fingerprint"));
  return p;
}

}  // namespace

// Leaves `out` untouched on failure. When a pair already exists, extraHosts has no effect: the
// stored certificate is returned as it is.
Result<std::string> EnsureCert(const std::string& dir, const std::vector<std::string>& extraHosts, Certificate& out) {
  std::string certPath = core::JoinPath(dir, CertFileName);
  std::string keyPath = core::JoinPath(dir, KeyFileName);

  // Through the platform layer: the path is UTF-8 text, which std::filesystem would
  // read in another code page on Windows, miss the pair and replace it.
  auto there = platform::StatPath(certPath);
  if (there) {
    auto pair = loadPair(certPath, keyPath);
    // A damaged certificate or a missing key is an error here. Making a new pair instead would
    // change the fingerprint that clients may have pinned.
    if (!pair) return Fail(core::Wrap(pair.error(), "tlsutil: loading cert"));
    out = std::move(*pair);
    return Fingerprint(out.der);
  }
  if (!there.error().isNotExist()) {
    // Only a missing certificate is made anew; anything else must not replace the pair.
    return Fail(core::Wrap(there.error(), "tlsutil: loading cert"));
  }

  // Everything is generated and encoded in memory first, so a failure up to here has not touched
  // the disk.
  ASSIGN_OR_RETURN(Generated g, generate(extraHosts));
  ASSIGN_OR_RETURN(std::string certPEM, certPEMOf(g.cert.get()));
  ASSIGN_OR_RETURN(std::string keyPEM, keyPEMOf(g.key.get()));
  ASSIGN_OR_RETURN(std::string der, derOf(g.cert.get()));

  // The key goes to disk first and complete; cert.pem appears only whole and only
  // after it, so an interrupted first start never leaves a certificate without its
  // key (a missing cert.pem simply means: make a new pair).
  if (auto w = writeFileSynced(keyPath, keyPEM, 0600); !w) return Fail(core::Wrap(w.error(), "tlsutil: writing key"));
  if (auto w = platform::SaveFile(certPath, certPEM, {.mode = 0644, .temp = &core::temps::kCert}); !w) {
    return Fail(core::Wrap(w.error(), "tlsutil: writing cert"));
  }

  out = Certificate{};
  out.certPEM = std::move(certPEM);
  out.keyPEM = std::move(keyPEM);
  out.der = std::move(der);
  out.x509 = shareX509(std::move(g.cert));
  out.key = sharePkey(std::move(g.key));
  out.certPath = certPath;
  out.keyPath = keyPath;
  return Fingerprint(out.der);
}

// Joins the SHA-256 digest as upper-case hex pairs with colons, so bytes 0x0A 0xFF read "0A:FF".
// The full text has 95 characters: 64 digits and 31 colons.
std::string Fingerprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr);
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (unsigned int i = 0; i < n; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(digits[md[i] >> 4]);
    out.push_back(digits[md[i] & 0xf]);
  }
  return out;
}

// Brings different spellings of a fingerprint to one form: "0A:FF", "0a-ff" and "0A FF" all become
// "0aff". The proof key and the MAC are computed over this form, so changing it changes both.
std::string NormalizePin(std::string_view fingerprint) {
  std::string lower = core::ToLower(fingerprint);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower) {
    if (c != ':' && c != ' ' && c != '-') out.push_back(c);
  }
  return out;
}

std::string AccessCodeVerifier(std::string_view code) {
  // Trimming makes a code pasted with a trailing newline give the same verifier; spaces inside the
  // code still count.
  std::string_view t = core::TrimSpace(code);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(t.data(), t.size(), md, &n, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), n));
}

// The fingerprint goes into the salt, so the same access code gives a different key for another
// certificate. Both sides of a proof must use the same label, round count and fingerprint.
Result<ProofKey> KelmProofKey(std::string_view verifier, std::string_view fingerprint) {
  std::string v = core::ToLower(core::TrimSpace(verifier));
  std::string decoded;
  // Decoding only validates. The key is derived from the 64 characters of lower-case hex in v, not
  // from the 32 decoded bytes, and lowering the case first keeps its spelling from changing the
  // key.
  if (!core::HexDecode(v, decoded) || decoded.size() != 32) {
    return Fail(Error("kelm proof: malformed access-code verifier"));
  }
  ASSIGN_OR_RETURN(std::string p, pinOf(fingerprint));
  std::string salt(KelmProofKeyLabel);
  salt += p;
  ProofKey key{};
  if (PKCS5_PBKDF2_HMAC(v.data(), static_cast<int>(v.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), KelmProofRounds, EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    return Fail(sslError("kelm proof: key derivation"));
  }
  return key;
}

// The message is the label, the 32 decoded nonce bytes and the 64-character pin. Nonce and pin
// have fixed lengths, so the parts cannot run into each other. The 32-byte MAC comes back as 43
// characters of text.
Result<std::string> KelmProofMAC(std::span<const uint8_t> key, std::string_view nonce, std::string_view fingerprint) {
  if (key.size() != 32) return Fail(Error("kelm proof: malformed proof key"));
  ASSIGN_OR_RETURN(Nonce n, DecodeKelmProofNonce(nonce));
  ASSIGN_OR_RETURN(std::string p, pinOf(fingerprint));
  std::string msg(KelmProofLabel);
  msg.append(reinterpret_cast<const char*>(n.data()), n.size());
  msg += p;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
           msg.size(), mac, &macLen) == nullptr) {
    return Fail(sslError("kelm proof: hmac"));
  }
  return Base64RawURLEncode(std::span<const uint8_t>(mac, macLen));
}

Result<Nonce> DecodeKelmProofNonce(std::string_view nonce) {
  std::string_view t = core::TrimSpace(nonce);
  std::string raw;
  // 32 bytes take 43 characters: 42 would decode to 31 bytes and 44 to 33. Surrounding white space
  // is trimmed beforehand.
  if (!base64RawURLDecode(t, raw) || raw.size() != 32) {
    return Fail(Errorf("kelm proof: nonce must be URL-safe base64 containing {} bytes", 32));
  }
  Nonce out{};
  std::memcpy(out.data(), raw.data(), out.size());
  return out;
}

std::string Base64RawURLEncode(std::span<const uint8_t> bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length, rounded up: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    // A loop, because one byte can complete two characters: 4 bits left over plus 8 new ones make
    // 12.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(acc >> bits) & 0x3f]);
    }
  }
  // The last 2 or 4 bits are filled up with zeros on the right, and no padding follows. The single
  // byte 0xFF gives 63 and then binary 110000, which is 48, so "_w".
  if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

}  // namespace corvane::tlsutil
