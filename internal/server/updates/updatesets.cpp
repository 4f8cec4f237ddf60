#include "internal/server/updates/updatesets.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/path_compare.h"
#include "internal/server/library/space.h"
#include "internal/server/servicing/filecopy.h"

namespace corvane::server {

namespace {

const std::map<int64_t, std::string_view> kWindows11 = {{22000, "Version 21H2"}, {22621, "Version 22H2"},
                                                        {22631, "Version 23H2"}, {26100, "Version 24H2"},
                                                        {26200, "Version 25H2"}, {26300, "Version 26H2"}};
const std::map<int64_t, std::string_view> kWindows10 = {{17763, "Version 1809"}, {19042, "Version 20H2"},
                                                        {19043, "Version 21H1"}, {19044, "Version 21H2"},
                                                        {19045, "Version 22H2"}};

std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The words of the parts, split at white space.
std::vector<std::string> words(std::string_view product, std::string_view release, std::string_view marker) {
  std::vector<std::string> out;
  for (std::string_view part : {product, release, marker}) {
    std::string w;
    for (char c : part) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!w.empty()) out.push_back(std::move(w));
        w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) out.push_back(std::move(w));
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

int64_t fileSize(const std::string& p) {
  auto st = platform::StatPath(p);
  if (!st || !st->isRegular()) return 0;
  return st->size;
}

// A streaming digest of one algorithm.
class Hasher {
 public:
  explicit Hasher(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(std::string_view d) { EVP_DigestUpdate(ctx_, d.data(), d.size()); }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return core::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Whether the file's bytes have the digest asked for (always, when none is asked).
bool fileMatches(const std::string& path, const packageDigest& want) {
  if (want.empty()) return true;
  bool sha256 = !want.sha256.empty();
  Hasher h(sha256 ? EVP_sha256() : EVP_sha1());
  auto f = platform::InputFile::Open(path);
  if (!f) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    auto n = f->read(buf.data(), buf.size());
    if (!n) ok = false;
    if (!n || *n == 0) break;
    h.update(std::string_view(buf.data(), *n));
  }
  return ok && h.hex() == core::AsciiLower(sha256 ? want.sha256 : want.sha1);
}

// Standard Base64 with padding; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view in) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      size_t d = kAlphabet.find(c);
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        ++pad;
        d = 0;
      } else if (d == std::string_view::npos || pad > 0) {
        return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

ntMajorMinorResult ntMajorMinor(std::string_view version) {
  auto parts = splitN(version, '.', 3);
  if (parts.size() < 2) return {};
  auto major = decimal(parts[0]);
  auto minor = decimal(parts[1]);
  if (!major || !minor) return {};
  return {*major, *minor, true};
}

int64_t ntBuild(std::string_view version) {
  auto parts = splitN(version, '.', 4);
  if (parts.size() < 3) return 0;
  return decimal(parts[2]).value_or(0);
}

core::Result<productFilter> wsusProductFilter(std::string_view architecture, std::string_view ntVersion,
                                              std::string_view edition, int64_t /*spBuild*/) {
  if (core::EqualFold(edition, "WindowsPE")) {
    return core::Fail(core::Error("WinPE images are not serviced with Windows updates"));
  }
  if (core::ToLower(edition).find("server") != std::string::npos) {
    return core::Fail(core::Error("Windows Server images are not supported for WSUS fetch yet - use feed URLs"));
  }
  std::string arch = core::ToLower(core::TrimSpace(architecture));
  productFilter f;
  if (arch == "x64" || arch == "amd64") {
    f.marker = "x64";
  } else if (arch == "x86" || arch == "arm64") {
    f.marker = arch;
  } else {
    return core::Fail(core::Errorf("unrecognized architecture {}", core::Quote(architecture)));
  }
  auto mm = ntMajorMinor(ntVersion);
  if (!mm.ok || mm.major != 10 || mm.minor != 0) {
    return core::Fail(core::Errorf(
        "only Windows 10/11 images are supported for WSUS fetch (detected NT {}) - use feed URLs", core::Quote(ntVersion)));
  }
  int64_t build = ntBuild(ntVersion);
  if (build < 22000) {
    f.product = "Windows 10";
    if (auto it = kWindows10.find(build); it != kWindows10.end()) f.release = it->second;
  } else {
    f.product = "Windows 11";
    if (auto it = kWindows11.find(build); it != kWindows11.end()) f.release = it->second;
    if (f.marker == "x86") {
      return core::Fail(
          core::Error("Windows 11 has no x86 edition - the image's detected version/architecture disagree"));
    }
  }
  return f;
}

std::string updateSetDirName(std::string_view product, std::string_view release, std::string_view marker) {
  return core::ToLower(join(words(product, release, marker), "-"));
}

std::string updateSetLabel(std::string_view product, std::string_view release, std::string_view marker) {
  return join(words(product, release, marker), " ");
}

core::Status downloadToFile(const core::Context& ctx, const httpclient::Client& client, const std::string& url,
                            const std::string& destination, const DownloadTracker& tracker, int64_t limit,
                            const packageDigest& want) {
  auto [dctx, cancel] = core::Context::WithTimeout(ctx, kPoolDownloadTime);
  std::function<void(int64_t)> setBytes;
  std::function<void()> finish;
  std::function<void(const std::string&)> failOp;
  bool started = false;
  httpclient::DownloadOptions opts;
  opts.maxBytes = limit;
  // A package may not take its volume's last free room (the pool shares it with
  // the data folder, as a rule).
  const std::string folder = platform::PathParent(destination);
  const std::string onVolume = folder.empty() ? "." : folder;
  std::optional<platform::ReserveGuard> room;
  opts.admitHead = [&](const httpclient::ResponseHead& h) -> core::Status {
    ASSIGN_OR_RETURN(room, platform::GuardFile(onVolume, h.contentLength, platform::kBulkReserveBytes,
                                               "the package download"));
    return core::Ok();
  };
  opts.admitBytes = [&](size_t n) { return room->admit(n); };
  opts.progress = [&](int64_t received, int64_t total) {
    if (!started) {
      started = true;
      if (tracker) {
        auto op = tracker(platform::PathFileName(destination), total);
        setBytes = std::move(op.setBytes);
        finish = std::move(op.finish);
        failOp = std::move(op.fail);
      }
    }
    if (setBytes) setBytes(received);
  };
  std::unique_ptr<Hasher> hasher;
  if (!want.empty()) {
    bool sha256 = !want.sha256.empty();
    hasher = std::make_unique<Hasher>(sha256 ? EVP_sha256() : EVP_sha1());
    opts.observe = [&](std::string_view d) { hasher->update(d); };
    opts.check = [&, sha256](const std::string&) -> core::Status {
      std::string got = hasher->hex();
      const std::string& expected = sha256 ? want.sha256 : want.sha1;
      if (got == core::AsciiLower(expected)) return core::Ok();
      return core::Fail(core::Errorf("{} does not match its published {} digest (published {}, downloaded {})",
                                     platform::PathFileName(destination),
                                     sha256 ? "SHA-256" : "SHA-1", expected, got));
    };
  }
  auto r = client.download(dctx, {.method = "GET", .url = url}, destination, opts);
  cancel();
  core::Status out = core::Ok();
  if (r) {
  } else if (r.error().is(httpclient::ErrBodyTooLarge)) {
    out = core::Fail(core::Errorf("exceeds the {} byte size limit", limit));
  } else if (auto* s = r.error().as<httpclient::StatusError>();
             s != nullptr && r.error().is(httpclient::ErrUnexpectedStatus)) {
    out = core::Fail(core::Errorf("unexpected status {}", s->statusText));
  } else if (std::string why = httpclient::ReachFailureText(r.error(), url); !why.empty() && ctx.err()) {
    out = core::Fail(core::Error::WithCause(why, r.error()));
  } else {
    out = core::Fail(r.error());
  }
  // The row of a download that stopped says why, and that the file was not kept.
  if (!out && failOp) failOp(out.error().message() + " - not kept");
  if (finish) finish();
  return out;
}

core::Result<std::string> placePoolFile(const core::Context& ctx, const httpclient::Client& client,
                                        const std::string& poolRoot, const std::string& url,
                                        const std::string& destination, const DownloadTracker& tracker,
                                        const packageDigest& want) {
  if (fileSize(destination) > 0) return std::string("present");
  std::string name = platform::PathFileName(destination);
  std::string destKey = platform::PathLexicallyNormal(destination);
  for (const char* source : {"catalog", "wsus"}) {
    std::vector<std::string> sets;
    const std::string sourceDir = core::JoinPath(poolRoot, source);
    for (std::string& set : platform::ListDir(sourceDir).value_or(std::vector<std::string>{})) {
      // A set folder that goes away meanwhile is passed over; the listing goes on.
      if (auto st = platform::StatPath(core::JoinPath(sourceDir, set)); st && st->isDir()) sets.push_back(std::move(set));
    }
    std::sort(sets.begin(), sets.end());
    for (const auto& set : sets) {
      std::string match = core::JoinPath(core::JoinPath(core::JoinPath(poolRoot, source), set), name);
      if (platform::SamePathName(platform::PathLexicallyNormal(match), destKey)) continue;
      if (fileSize(match) <= 0) continue;
      // Another set's copy stands in for a download only when it is the published file.
      if (!fileMatches(match, want)) continue;
      if (platform::HardLink(match, destination)) return std::string("reused");
      if (copyFileProgress(ctx, match, destination, {}, {})) return std::string("reused");
    }
  }
  TRY(downloadToFile(ctx, client, url, destination, tracker, kPoolDownloadLimit, want));
  return std::string("downloaded");
}

std::string digestHexFromBase64(std::string_view b64, size_t bytes) {
  auto raw = DecodeBase64(b64);
  if (!raw || raw->size() != bytes) return {};
  return core::HexEncode(*raw);
}

}  // namespace corvane::server
