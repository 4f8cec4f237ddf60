// Deployment profiles, with their secret fields encrypted at rest (AES-256-GCM).

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/text.h"
#include "internal/store/records.h"
#include "internal/store/store.h"
#include "internal/platform/save.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// Keeps the deployment profiles in a map in memory and writes them all to one JSON file, where
// four secret fields are encrypted. Loading decrypts those fields with the store's profile key and
// clears, with a warning, what it cannot open. Saving works the other way on copies, so memory
// keeps the plain text. The methods that read or change single profiles take mu_ themselves, while
// those ending in Locked expect it to be held. New and changed profiles go through putSaved with
// the save as a callback, so that a change that cannot be saved is not kept.
constexpr size_t kNonce = 12;
// A sealed value is nonce, ciphertext and tag in one run: 7 bytes of text give 12 + 7 + 16 = 35
// bytes, or 48 Base64 characters. Existing files depend on both sizes.
constexpr size_t kTag = 16;

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view in) {
  std::string out;
  // Rounds up to whole groups of three: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Without the cast to uint8_t, a byte above 127 could be negative as a char and would fill the
    // upper bits.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // One or two bytes are left over. A single "A" (65) gives the indexes 16 and 16, hence "QQ==";
  // two bytes give three characters and one "=".
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Standard Base64 with padding; anything else is refused.
bool base64Decode(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return false;
  out.clear();
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      int d;
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place.
        if (i + 4 != in.size() || j < 2) return false;
        ++pad;
        d = 0;
      } else {
        // Once padding has begun no other character may follow, so "AB=C" is refused.
        if (pad > 0) return false;
        auto pos = kB64.find(c);
        if (pos == std::string_view::npos) return false;
        d = static_cast<int>(pos);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    // Each "=" takes one byte off the group: "QQ==" yields one byte, not three.
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return true;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The AES-256-GCM cipher for the profile key.
Result<CipherCtx> profileGCM(std::string_view key) {
  // The key is used as raw bytes with no derivation, so it must have exactly the length AES-256
  // needs.
  if (key.size() != 32) return Fail(core::Errorf("crypto/aes: invalid key size {}", key.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error("crypto: cannot allocate cipher"));
  return ctx;
}

}  // namespace

Result<std::string> encryptField(std::string_view key, std::string_view value) {
  // Comes before the key is looked at, so a store without a key can still save profiles that have
  // no secrets.
  if (value.empty()) return std::string();
  ASSIGN_OR_RETURN(CipherCtx ctx, profileGCM(key));
  std::string out(kNonce + value.size() + kTag, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // GCM must not use a nonce twice with the same key, so each call draws a new one. The same text
  // therefore looks different after each save.
  if (RAND_bytes(o, kNonce) != 1) return Fail(Error("crypto/rand: random source failed"));
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The order matters: first the cipher, then the nonce length, and only then key and nonce, which
  // are read by that length. GCM output is as long as its input, so the tag belongs right after
  // the text.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonce, &len, reinterpret_cast<const unsigned char*>(value.data()),
                        static_cast<int>(value.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, o + kNonce + value.size()) != 1) {
    return Fail(Error("crypto: AES-GCM encryption failed"));
  }
  return std::string(kEncPrefix) + base64Encode(out);
}

Result<std::string> decryptField(std::string_view key, std::string_view value) {
  // A value without the prefix is taken as plain text, so a file with readable secrets loads and
  // is encrypted at the next save.
  if (!core::HasPrefix(value, kEncPrefix)) return std::string(value);
  if (key.empty()) return Fail(Error("encrypted, but this store has no profile key configured"));
  std::string raw;
  if (!base64Decode(value.substr(kEncPrefix.size()), raw)) return Fail(Error("corrupt encrypted field"));
  ASSIGN_OR_RETURN(CipherCtx ctx, profileGCM(key));
  if (raw.size() < kNonce) return Fail(Error("truncated encrypted field"));
  Error wrong("wrong profile key, or data is corrupt");
  // Between 12 and 27 bytes there is a nonce but no room for a full tag, which is reported like a
  // failed tag check. Exactly 28 bytes would be an empty text.
  if (raw.size() < kNonce + kTag) return Fail(wrong);
  size_t n = raw.size() - kNonce - kTag;
  std::string plain(n, '\0');
  auto* r = reinterpret_cast<unsigned char*>(raw.data());
  int len = 0;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The tag has to be set before the final call, because that call compares it. Text decrypted up
  // to then is unproven and is returned only if the comparison succeeds.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, r) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, r + kNonce,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, r + kNonce + n) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return Fail(wrong);
  }
  return plain;
}

namespace {
struct SecretField {
  std::string DeployProfile::*field;
  // Names the field in warnings and errors, so the value itself never has to appear there.
  std::string_view label;
};
// In the order they are decrypted and encrypted. The first-boot script can carry
// credentials too, so it is kept encrypted like the others.
constexpr SecretField kSecrets[] = {
    {&DeployProfile::AdminPassword, "admin password"},
    {&DeployProfile::DomainJoinPassword, "domain-join password"},
    {&DeployProfile::WindowsProductKey, "Windows product key"},
    {&DeployProfile::FirstBootCmd, "first-boot command"},
};
}  // namespace

Status Store::loadProfiles() {
  ASSIGN_OR_RETURN(auto rows, loadRecords(profilesPath(), "DeployProfile", profilesPath(), checkProfileRecord));
  for (auto& row : rows) {
    DeployProfile p = protocol::DeployProfileFromJSON(row);
    row = {};  // each record's tree goes as its copy comes
    for (const auto& s : kSecrets) {
      // A field that cannot be opened does not fail the load. The other fields and profiles stay
      // usable, and the next save writes the cleared field in place of the sealed one.
      auto plain = decryptField(profileKey_, p.*s.field);
      if (plain) {
        p.*s.field = std::move(*plain);
      } else {
        (p.*s.field).clear();
        profileWarnings_.push_back(fmt::format("profile {}: {} {} \u2014 cleared, re-enter it", core::Quote(p.Name),
                                               s.label, plain.error().message()));
      }
    }
    // std::move is only a cast, so p.ID can still be read here to find the entry before the
    // contents are moved.
    profiles_[p.ID] = std::move(p);
  }
  return Ok();
}

std::vector<DeployProfile> Store::listProfilesLocked() const {
  std::vector<DeployProfile> out;
  for (const auto& [id, p] : profiles_) out.push_back(p);
  // The map is keyed by ID, but callers and the file get the profiles by name. Equal names come in
  // no fixed order.
  std::sort(out.begin(), out.end(), [](const DeployProfile& a, const DeployProfile& b) { return a.Name < b.Name; });
  return out;
}

Status Store::saveProfilesLocked(platform::SaveSet* into) {
  // These are copies: the loop below overwrites their secrets with the sealed text.
  auto list = listProfilesLocked();
  core::json::Writer w(true);
  w.beginArray();
  for (auto& p : list) {
    for (const auto& s : kSecrets) {
      auto enc = encryptField(profileKey_, p.*s.field);
      if (!enc) {
        // Encryption is finished for the whole list before anything is written, so an error here
        // leaves the file as it was.
        return Fail(core::Wrapf(enc.error(), "store: encrypting profile {} {}: {}", p.ID, s.label, enc.error().message()));
      }
      p.*s.field = std::move(*enc);
    }
    protocol::ToJSON(w, p);
  }
  w.endArray();
  // With a save set the file joins the caller's other files instead of being written at once.
  if (into != nullptr) return into->Add(profilesPath(), w.str(), {.mode = 0600});
  return platform::SaveFile(profilesPath(), w.str(), {.mode = 0600});
}

std::vector<DeployProfile> Store::ListProfiles() {
  std::lock_guard lk(mu_);
  return listProfilesLocked();
}

Result<DeployProfile> Store::GetProfile(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return Fail(Error(ErrProfileNotFound));
  return it->second;
}

Result<DeployProfile> Store::SaveProfile(DeployProfile p) {
  std::lock_guard lk(mu_);
  if (!p.ID.empty()) {
    auto it = profiles_.find(p.ID);
    if (it == profiles_.end()) return Fail(Error(ErrProfileNotFound));
    // Creation time and sequence come from the stored profile, not from the caller, whose older
    // copy could otherwise set the counter back and repeat numbers.
    p.CreatedAt = it->second.CreatedAt;
    p.NextSeq = it->second.NextSeq;
  } else {
    ASSIGN_OR_RETURN(p.ID, newID());
    p.CreatedAt = now();
  }
  // The map gets a copy, so the profile returned still has its secrets in plain text.
  TRY(putSaved(profiles_, p.ID, p, [&] { return saveProfilesLocked(); }));
  return p;
}

Status Store::DeleteProfile(const std::string& id) {
  std::lock_guard lk(mu_);
  ASSIGN_OR_RETURN(bool found, eraseSaved(profiles_, id, [&] { return saveProfilesLocked(); }));
  if (!found) return Fail(Error(ErrProfileNotFound));
  return Ok();
}

Result<int64_t> Store::AllocateSeq(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = profiles_.find(id);
  if (it == profiles_.end()) return Fail(Error(ErrProfileNotFound));
  int64_t n = it->second.NextSeq;
  DeployProfile next = it->second;
  // Zero means no number was given yet and acts as 1: it returns 1 and stores 2, while 4 returns 4
  // and stores 5.
  next.NextSeq = n == 0 ? 2 : n + 1;
  // A number that was not saved is not given out: the next call would give it again.
  TRY(putSaved(profiles_, id, std::move(next), [&] { return saveProfilesLocked(); }));
  return n == 0 ? 1 : n;
}

}  // namespace corvane::store
