#include "internal/tlsutil/tlsutil.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/platform/process.h"
#include "tests/support/support.h"
#include "internal/platform/save.h"

namespace corvane::tlsutil {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testsupport::TempDir;

std::string run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
  auto r = platform::RunProgram(core::Context(), {.path = args[0],
                                                  .args = std::vector<std::string>(args.begin() + 1, args.end()),
                                                  .stdinData = std::move(input)});
  EXPECT_TRUE(r.status) << args[0] << ": " << r.output;
  return r.output;
}

std::string openssl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"/usr/bin/openssl"};
  all.insert(all.end(), args.begin(), args.end());
  return run(all);
}

std::string python(const std::string& script) { return run({"/usr/bin/python3", "-"}, script); }

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string readFile(const std::string& path) {
  auto r = core::ReadFile(path);
  EXPECT_TRUE(r) << path;
  return r ? *r : std::string();
}

// The 16- or 4-byte form of an address in any text form; empty when it is none.
std::string rawIP(std::string text) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

// The non-loopback addresses that `ip` reports for this machine.
std::set<std::string> machineAddresses() {
  std::set<std::string> out;
  std::istringstream in(run({"/usr/sbin/ip", "-o", "addr", "show"}));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string w, prev;
    while (words >> w) {
      if (prev == "inet" || prev == "inet6") {
        std::string raw = rawIP(w.substr(0, w.find('/')));
        bool loop = (raw.size() == 4 && raw[0] == 127) || raw == rawIP("::1");
        if (!raw.empty() && !loop) out.insert(raw);
      }
      prev = w;
    }
  }
  return out;
}

TEST(EnsureCert, FirstStartWritesPairSecondReusesIt) {
  TempDir dir;
  Certificate cert;
  auto fp = EnsureCert(dir.path(), {}, cert);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(fp->size(), 95u);
  EXPECT_EQ(modeOf(dir.join("cert.pem")), 0644u);
  EXPECT_EQ(modeOf(dir.join("key.pem")), 0600u);

  std::string certPEM = readFile(dir.join("cert.pem"));
  std::string keyPEM = readFile(dir.join("key.pem"));
  EXPECT_THAT(certPEM, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(keyPEM, StartsWith("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_EQ(cert.certPEM, certPEM);
  EXPECT_EQ(cert.keyPEM, keyPEM);
  ASSERT_TRUE(cert.x509 && cert.key);
  EXPECT_EQ(X509_check_private_key(cert.x509.get(), cert.key.get()), 1);

  // The fingerprint openssl computes from the written file.
  EXPECT_EQ(openssl({"x509", "-in", dir.join("cert.pem"), "-noout", "-fingerprint", "-sha256"}),
            "sha256 Fingerprint=" + *fp + "\n");
  // The key is a P-256 key in the SEC 1 form that openssl reads back as such.
  EXPECT_THAT(openssl({"ec", "-in", dir.join("key.pem"), "-noout", "-text"}), HasSubstr("ASN1 OID: prime256v1"));

  Certificate again;
  auto fp2 = EnsureCert(dir.path(), {}, again);
  ASSERT_TRUE(fp2) << fp2.error().message();
  EXPECT_EQ(*fp2, *fp);
  EXPECT_EQ(again.der, cert.der);
  EXPECT_EQ(readFile(dir.join("cert.pem")), certPEM);
  EXPECT_EQ(readFile(dir.join("key.pem")), keyPEM);
}

TEST(EnsureCert, CertificateFieldsAsOpensslShowsThem) {
  TempDir dir;
  Certificate cert;
  time_t before = ::time(nullptr);
  ASSERT_TRUE(EnsureCert(dir.path(), {"kelm.example", "", "198.51.100.7", "2001:db8::5"}, cert));
  time_t after = ::time(nullptr);
  std::string text = openssl({"x509", "-in", dir.join("cert.pem"), "-noout", "-text"});

  EXPECT_THAT(text, HasSubstr("Version: 3 (0x2)"));
  EXPECT_THAT(text, HasSubstr("Subject: O = Corvane, CN = Corvane Kelm\n"));
  EXPECT_THAT(text, HasSubstr("Issuer: O = Corvane, CN = Corvane Kelm\n"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, HasSubstr("ASN1 OID: prime256v1"));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature, Key Encipherment\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Basic Constraints: critical\n                CA:FALSE\n"));

  // Serial: at most 128 bits.
  std::string serial = openssl({"x509", "-in", dir.join("cert.pem"), "-noout", "-serial"});
  ASSERT_THAT(serial, StartsWith("serial="));
  EXPECT_LE(serial.size() - 8, 32u) << serial;

  // Validity: now - 1 hour to now + 10 calendar years.
  std::string dates = openssl({"x509", "-in", dir.join("cert.pem"), "-noout", "-dates", "-dateopt", "iso_8601"});
  auto parse = [&](std::string_view key) {
    auto pos = dates.find(key);
    EXPECT_NE(pos, std::string::npos) << dates;
    struct tm tm {};
    EXPECT_NE(::strptime(dates.c_str() + pos + key.size(), "%Y-%m-%d %H:%M:%SZ", &tm), nullptr) << dates;
    return ::timegm(&tm);
  };
  time_t notBefore = parse("notBefore=");
  time_t notAfter = parse("notAfter=");
  EXPECT_GE(notBefore, before - 3600);
  EXPECT_LE(notBefore, after - 3600);
  struct tm lo {}, hi {};
  ::gmtime_r(&before, &lo);
  ::gmtime_r(&after, &hi);
  lo.tm_year += 10;
  hi.tm_year += 10;
  EXPECT_GE(notAfter, ::timegm(&lo));
  EXPECT_LE(notAfter, ::timegm(&hi));

  // Names: DNS first (loopback name, then the extra name), then 127.0.0.1, ::1, the
  // extra addresses and every non-loopback address of the machine.
  std::string san = openssl({"x509", "-in", dir.join("cert.pem"), "-noout", "-ext", "subjectAltName"});
  auto line = san.substr(san.find('\n') + 1);
  std::vector<std::string> entries;
  std::istringstream in(std::string(core::TrimSpace(line)));
  std::string e;
  while (std::getline(in, e, ',')) entries.emplace_back(core::TrimSpace(e));
  ASSERT_GE(entries.size(), 6u) << san;
  EXPECT_EQ(entries[0], "DNS:localhost");
  EXPECT_EQ(entries[1], "DNS:kelm.example");
  EXPECT_EQ(entries[2], "IP Address:127.0.0.1");
  EXPECT_EQ(rawIP(entries[3].substr(11)), rawIP("::1"));
  EXPECT_EQ(entries[4], "IP Address:198.51.100.7");
  EXPECT_EQ(rawIP(entries[5].substr(11)), rawIP("2001:db8::5"));
  std::set<std::string> rest;
  for (size_t i = 6; i < entries.size(); ++i) {
    ASSERT_THAT(entries[i], StartsWith("IP Address:"));
    rest.insert(rawIP(entries[i].substr(11)));
  }
  EXPECT_EQ(rest, machineAddresses());
}

TEST(EnsureCert, PairThatDoesNotLoadIsRefusedAndKept) {
  TempDir other;
  Certificate otherCert;
  ASSERT_TRUE(EnsureCert(other.path(), {}, otherCert));

  struct Case {
    const char* name;
    std::function<void(const TempDir&)> spoil;
  };
  const std::vector<Case> cases = {
      {"key missing", [](const TempDir& d) { fs::remove(d.join("key.pem")); }},
      {"key malformed", [](const TempDir& d) { ASSERT_TRUE(platform::SaveFile(d.join("key.pem"), "junk\n", {.mode = 0600})); }},
      {"key of another pair",
       [&](const TempDir& d) { ASSERT_TRUE(platform::SaveFile(d.join("key.pem"), otherCert.keyPEM, {.mode = 0600})); }},
      {"cert malformed", [](const TempDir& d) { ASSERT_TRUE(platform::SaveFile(d.join("cert.pem"), "x", {.mode = 0644})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Certificate cert;
    ASSERT_TRUE(EnsureCert(dir.path(), {}, cert));
    c.spoil(dir);
    std::string certBefore = readFile(dir.join("cert.pem"));
    Certificate again;
    auto r = EnsureCert(dir.path(), {}, again);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith("tlsutil: loading cert: "));
    EXPECT_EQ(readFile(dir.join("cert.pem")), certBefore);
  }
}

TEST(EnsureCert, OnlyAMissingCertMakesANewOne) {
  // A data "directory" that is a file: the status of cert.pem fails with ENOTDIR.
  TempDir dir;
  std::string notDir = dir.join("plain");
  ASSERT_TRUE(platform::SaveFile(notDir, "x", {.mode = 0644}));
  Certificate cert;
  auto r = EnsureCert(notDir, {}, cert);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("tlsutil: loading cert: stat "));
}

TEST(EnsureCert, KeyIsWrittenFirstWithMode0600) {
  TempDir dir;
  // A key.pem left from before, readable by everyone: replaced, and tightened.
  ASSERT_TRUE(platform::SaveFile(dir.join("key.pem"), "old key\n", {.mode = 0644}));
  Certificate cert;
  ASSERT_TRUE(EnsureCert(dir.path(), {}, cert));
  EXPECT_EQ(modeOf(dir.join("key.pem")), 0600u);
  EXPECT_EQ(readFile(dir.join("key.pem")), cert.keyPEM);

  // When the key cannot be written, no certificate appears without it.
  TempDir broken;
  fs::create_directory(broken.join("key.pem"));
  Certificate none;
  auto r = EnsureCert(broken.path(), {}, none);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("tlsutil: writing key: open "));
  EXPECT_FALSE(core::PathExists(broken.join("cert.pem")));
  for (const auto& entry : fs::directory_iterator(broken.path())) {
    EXPECT_EQ(entry.path().filename(), "key.pem");
  }
}

TEST(Fingerprint, IsSha256OfDerAsColonPairs) {
  std::string der = "\x30\x03\x02\x01\x00";
  std::string fp = Fingerprint(der);
  std::string hex = core::ToUpper(
      core::TrimSpace(run({"/usr/bin/sha256sum"}, der)).substr(0, 64));
  ASSERT_EQ(fp.size(), 95u);
  std::string joined;
  for (size_t i = 0; i < 64; i += 2) {
    if (i) joined += ':';
    joined += hex.substr(i, 2);
  }
  EXPECT_EQ(fp, joined);
}

TEST(NormalizePin, SameForEveryWritingOfTheFingerprint) {
  std::string fp = Fingerprint("some certificate");
  std::string pin = NormalizePin(fp);
  ASSERT_EQ(pin.size(), 64u);
  EXPECT_TRUE(core::IsLowerHex(pin, 64));
  std::string dashes = fp, blanks = fp, bare;
  std::replace(dashes.begin(), dashes.end(), ':', '-');
  std::replace(blanks.begin(), blanks.end(), ':', ' ');
  for (char c : fp)
    if (c != ':') bare += c;
  for (const std::string& form : {fp, dashes, blanks, bare, core::ToLower(fp), core::ToLower(dashes)}) {
    EXPECT_EQ(NormalizePin(form), pin) << form;
  }
}

TEST(AccessCodeVerifier, IsSha256OfTheTrimmedCode) {
  const std::string code = "CVN-ABCDEF-234567";
  std::string want(core::TrimSpace(run({"/usr/bin/sha256sum"}, code)).substr(0, 64));
  for (const std::string& form : {code, "  " + code + "\n", "\t" + code + " \r\n"}) {
    EXPECT_EQ(AccessCodeVerifier(form), want) << form;
  }
  EXPECT_NE(AccessCodeVerifier(core::ToLower(code)), want);
}

// The proof computed from the formulas by an independent implementation.
std::string pythonProof(const std::string& code, const std::string& fingerprint, const std::string& nonce) {
  std::string script = "import base64, hashlib, hmac\n"
           "code = " + core::Quote(code) + "\n"
           "fp = " + core::Quote(fingerprint) + "\n"
           "nonce = " + core::Quote(nonce) + "\n"
           "key_label = b'CorvaneKelm identity proof key v1\\x00'\n"
           "proof_label = b'CorvaneKelm identity proof HMAC inputs v1\\x00'\n"
           "assert len(key_label) == 34 and len(proof_label) == 42\n"
           "verifier = hashlib.sha256(code.strip().encode()).hexdigest()\n"
           "pin = fp.lower().replace(':', '').replace(' ', '').replace('-', '')\n"
           "key = hashlib.pbkdf2_hmac('sha256', verifier.encode(), key_label + pin.encode(), 600000, 32)\n"
           "n = base64.urlsafe_b64decode(nonce.strip() + '=')\n"
           "mac = hmac.new(key, proof_label + n + pin.encode(), hashlib.sha256).digest()\n"
           "print(base64.urlsafe_b64encode(mac).decode().rstrip('='), end='')\n";
  return python(script);
}

TEST(KelmProof, MatchesAnIndependentImplementation) {
  const std::string code = "CVN-QRSTUV-WXYZ23";
  const std::string fp = Fingerprint("a served certificate");
  unsigned char nonceBytes[32];
  for (int i = 0; i < 32; ++i) nonceBytes[i] = static_cast<unsigned char>(i * 37 + 250);  // covers - and _
  const std::string nonce = Base64RawURLEncode(nonceBytes);
  ASSERT_EQ(nonce.size(), 43u);

  auto key = KelmProofKey(AccessCodeVerifier(code), fp);
  ASSERT_TRUE(key) << key.error().message();
  auto proof = KelmProofMAC(*key, nonce, fp);
  ASSERT_TRUE(proof) << proof.error().message();
  EXPECT_EQ(proof->size(), 43u);
  EXPECT_EQ(*proof, pythonProof(code, fp, nonce));

  // Other writings of the same verifier and fingerprint give the same proof.
  std::string dashed = NormalizePin(fp);
  auto key2 = KelmProofKey("  " + core::ToUpper(AccessCodeVerifier(code)) + "\n", core::ToUpper(dashed));
  ASSERT_TRUE(key2);
  EXPECT_EQ(*key2, *key);
  auto proof2 = KelmProofMAC(*key, " " + nonce + "\n", dashed);
  ASSERT_TRUE(proof2);
  EXPECT_EQ(*proof2, *proof);
}

TEST(KelmProof, RefusesMalformedInputs) {
  const std::string fp = Fingerprint("x");
  const std::string verifier = AccessCodeVerifier("CVN-AAAAAA-AAAAAA");
  for (const std::string& bad : {verifier.substr(1), verifier + "00", "zz" + verifier.substr(2), std::string()}) {
    auto r = KelmProofKey(bad, fp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "kelm proof: malformed access-code verifier");
  }
  for (const std::string& bad : {fp.substr(3), fp + ":00", std::string()}) {
    auto r = KelmProofKey(verifier, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "kelm proof: malformed TLS fingerprint");
  }

  ProofKey key{};
  const std::string nonce(43, 'A');
  auto shortKey = KelmProofMAC(std::span<const uint8_t>(key.data(), 31), nonce, fp);
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "kelm proof: malformed proof key");
  auto badNonce = KelmProofMAC(key, "abc", fp);
  ASSERT_FALSE(badNonce);
  EXPECT_EQ(badNonce.error().message(), "kelm proof: nonce must be URL-safe base64 containing 32 bytes");
  auto badFp = KelmProofMAC(key, nonce, "AB:CD");
  ASSERT_FALSE(badFp);
  EXPECT_EQ(badFp.error().message(), "kelm proof: malformed TLS fingerprint");
}

TEST(DecodeKelmProofNonce, AcceptsOnlyUnpaddedUrlSafe32Bytes) {
  auto enc = [](size_t n, uint8_t fill) {
    std::vector<uint8_t> b(n, fill);
    return Base64RawURLEncode(b);
  };
  std::string good = enc(32, 0xfb);  // 0xfb bytes spell "-" and "_" in the URL-safe alphabet
  ASSERT_NE(good.find_first_of("-_"), std::string::npos);
  std::string standard = good;
  std::replace(standard.begin(), standard.end(), '-', '+');
  std::replace(standard.begin(), standard.end(), '_', '/');

  struct Case {
    std::string nonce;
    bool ok;
  };
  const std::vector<Case> cases = {
      {good, true},
      {" \t" + good + "\r\n", true},
      {enc(31, 7), false},
      {enc(33, 7), false},
      {good + "=", false},
      {standard, false},
      {good.substr(0, 20) + " " + good.substr(20), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeKelmProofNonce(c.nonce);
    EXPECT_EQ(r.has_value(), c.ok) << c.nonce;
    if (c.ok && r) {
      EXPECT_EQ((*r)[0], 0xfb);
    }
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "kelm proof: nonce must be URL-safe base64 containing 32 bytes");
    }
  }
}

}  // namespace
}  // namespace corvane::tlsutil
