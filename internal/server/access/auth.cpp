/*
 * Holds the admin password hash and the technician codes, and decides who may sign in. openAuth
 * loads auth.json into state_; a change of password or code edits state_ under mu, calls
 * saveLocked and puts the old state back when the save fails. Uses of codes go another way:
 * checkTechCode marks them pending, and flushUses later writes a snapshot outside mu, with
 * generation numbers keeping it from overwriting a newer save. login counts the attempt first,
 * then checks the password and opens a session. Where two locks are held together, mu is taken
 * first.
 */
#include "internal/server/access/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"
#include "internal/platform/save.h"

namespace corvane::server {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;
using core::Status;
using core::Time;
namespace bj = boost::json;

namespace {

std::string hexOf(std::span<const unsigned char> b) {
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// PKCS5_PBKDF2_HMAC takes its round count as an int, so the range is checked before the cast. The
// check also turns down 0, which is what an auth.json without iters decodes to.
bool pbkdf2(std::string_view password, std::string_view salt, int64_t rounds, unsigned char out[32]) {
  if (rounds < 1 || rounds > INT_MAX) return false;
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           static_cast<int>(rounds), EVP_sha256(), 32, out) == 1;
}

// CRYPTO_memcmp reads a.size() bytes from both buffers, so the lengths must be equal first. For
// equal lengths its running time does not depend on where the contents differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The end is exclusive: a code that expires at 12:00:00 is already expired when now is exactly
// 12:00:00. Without expiresAt the answer is false at any time.
bool expiredAt(const techRecord& r, const Time& now) { return r.expiresAt && !(now < *r.expiresAt); }

protocol::TechCode techCodeOf(const techRecord& r) {
  return protocol::TechCode{.ID = r.id,
                            .Name = r.name,
                            .Prefix = r.prefix,
                            .CreatedAt = r.createdAt,
                            .LastUsed = r.lastUsed,
                            .ExpiresAt = r.expiresAt,
                            .ProfileSecrets = r.profileSecrets};
}

// --- auth.json decoding: a value of the wrong type is an error, unknown keys are not.

Error typeError(std::string_view key, std::string_view want, const bj::value& v) {
  return Errorf("json: cannot unmarshal {} into field {} of type {}", core::json::KindName(v), key, want);
}

Result<techRecord> decodeTech(const bj::value& v) {
  techRecord r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(typeError("techs", "techRecord", v));
  const auto& o = v.as_object();
  TRY(core::json::ReadString(o, "id", r.id));
  TRY(core::json::ReadString(o, "name", r.name));
  TRY(core::json::ReadString(o, "code_hash", r.codeHash));
  TRY(core::json::ReadString(o, "prefix", r.prefix));
  TRY(core::json::ReadTime(o, "created_at", r.createdAt));
  TRY(core::json::ReadTime(o, "last_used", r.lastUsed));
  TRY(core::json::ReadTime(o, "expires_at", r.expiresAt));
  TRY(core::json::ReadBool(o, "profile_secrets", r.profileSecrets));
  return r;
}

void writeTech(core::json::Writer& w, const techRecord& r) {
  w.beginObject();
  w.field("id", r.id);
  w.field("name", r.name);
  w.field("code_hash", r.codeHash);
  w.field("prefix", r.prefix);
  w.field("created_at", r.createdAt);
  w.fieldOmit("last_used", r.lastUsed);
  w.fieldOmit("expires_at", r.expiresAt);
  w.fieldOmit("profile_secrets", r.profileSecrets);
  w.endObject();
}

// Trimming and lowercasing let different spellings of one fingerprint share an entry. The zero
// byte keeps the parts separate: without it "ab" with "c" and "a" with "bc" would give the same
// key.
std::string cacheKey(std::string_view fingerprint, std::string_view verifier) {
  std::string k = core::ToLower(core::TrimSpace(fingerprint));
  k.push_back('\0');
  k += core::ToLower(core::TrimSpace(verifier));
  return k;
}

}  // namespace

std::string encodeAuthFile(const authFile& f) {
  core::json::Writer w(true);
  w.beginObject();
  w.fieldOmit("admin_salt", f.adminSalt);
  w.fieldOmit("admin_hash", f.adminHash);
  w.fieldOmit("iters", f.iters);
  w.key("techs");
  if (!f.techs) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& r : *f.techs) writeTech(w, r);
    w.endArray();
  }
  w.endObject();
  return w.take();
}

Result<authFile> decodeAuthFile(std::string_view text) {
  ASSIGN_OR_RETURN(bj::value v, core::json::Parse(text, {.rejectTrailing = true}));
  authFile f;
  if (v.is_null()) return f;
  if (!v.is_object()) return Fail(Errorf("json: cannot unmarshal {} into a value of type authFile", core::json::KindName(v)));
  const auto& o = v.as_object();
  TRY(core::json::ReadString(o, "admin_salt", f.adminSalt));
  TRY(core::json::ReadString(o, "admin_hash", f.adminHash));
  TRY(core::json::ReadInt64(o, "iters", f.iters, "int"));
  if (auto it = o.find("techs"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Fail(typeError("techs", "[]techRecord", it->value()));
    std::vector<techRecord> list;
    for (const auto& e : it->value().as_array()) {
      ASSIGN_OR_RETURN(techRecord r, decodeTech(e));
      list.push_back(std::move(r));
    }
    f.techs = std::move(list);
  }
  return f;
}

std::string lockoutMessage(std::chrono::nanoseconds remaining) {
  // The cast drops the fraction, so one second is added: 59.5 s gives 59 + 1 = 60, and 200 ms
  // gives 0 + 1 = 1 instead of 0.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(remaining).count() + 1;
  return fmt::format("too many failed attempts \u2014 try again in {} seconds", secs);
}

Result<std::string> randomCode(const std::function<Status(std::span<unsigned char>)>& random) {
  std::string symbols;
  // Bytes come 12 at a time; a batch with skipped bytes leads to another, whose surplus is thrown
  // away. Below 248 each symbol has exactly 8 byte values, A for example 0, 31, 62 and so on up to
  // 217. The values 248 to 255 would give the first eight symbols a ninth.
  while (symbols.size() < 12) {
    unsigned char batch[12];
    TRY(random ? random(batch) : core::FillRandom(batch));
    for (unsigned char b : batch) {
      if (b >= 248) continue;  // 248 = 8 x 31: keeps every symbol equally likely
      symbols.push_back(techCodeAlphabet[b % 31]);
      if (symbols.size() == 12) break;
    }
  }
  return "CVN-" + symbols.substr(0, 6) + "-" + symbols.substr(6, 6);
}

Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir, authOptions opts) {
  std::unique_ptr<auth> a(new auth());
  a->opts_ = std::move(opts);
  a->path_ = core::JoinPath(dataDir, "auth.json");
  auto text = core::ReadFile(a->path_);
  if (!text) {
    // Only a missing file means a new store. Other read errors are returned, because starting
    // empty would report that setup is required, and the next save would replace a file that
    // merely could not be read.
    if (text.error().isNotExist()) return a;
    return Fail(text.error());
  }
  auto f = decodeAuthFile(*text);
  if (!f) return Fail(core::Wrapf(f.error(), "auth: corrupt {}: {}", a->path_, f.error().message()));
  a->state_ = std::move(*f);
  return a;
}

Time auth::now() const { return opts_.now ? opts_.now() : Time::Now(); }

Status auth::randomBytes(std::span<unsigned char> out) const {
  return opts_.random ? opts_.random(out) : core::FillRandom(out);
}

Status auth::writeFile(const std::string& text) {
  return opts_.writeFile ? opts_.writeFile(path_, text)
                         : platform::SaveFile(path_, text, {.mode = 0600, .temp = &core::temps::kAuth});
}

// fileMu_ covers both the comparison and the write, so files go out one at a time. Say flushUses
// takes generation 5 and saveLocked then writes 6 first: 5 <= 6, so the older snapshot is dropped
// with Ok, as generation 6 already contains its uses. A failed write leaves writtenGeneration_ as
// it was.
Status auth::writeGeneration(const std::string& text, uint64_t gen) {
  std::lock_guard fk(fileMu_);
  if (gen <= writtenGeneration_) return core::Ok();
  TRY(writeFile(text));
  writtenGeneration_ = gen;
  return core::Ok();
}

Status auth::saveLocked() {
  uint64_t gen = ++generation_;
  TRY(writeGeneration(encodeAuthFile(state_), gen));
  usesPending_ = false;  // the uses so far went out with it
  return core::Ok();
}

// Copies the state and numbers it under mu, then encodes and writes without it. usesPending_ is
// cleared together with the copy, so a use that arrives during the write sets it again and gets a
// later turn. The caller must not hold mu.
Status auth::flushUses() {
  authFile snapshot;
  uint64_t gen = 0;
  {
    std::lock_guard lk(mu);
    if (!usesPending_) return core::Ok();
    usesPending_ = false;
    snapshot = state_;
    gen = ++generation_;
  }
  {
    std::lock_guard fk(fileMu_);
    if (stopped_) return core::Ok();
  }
  auto st = writeGeneration(encodeAuthFile(snapshot), gen);
  if (!st) {
    std::lock_guard lk(mu);
    usesPending_ = true;  // tried again at the next turn
  }
  return st;
}

void auth::useWriterLoop(std::stop_token stop) {
  std::optional<std::chrono::steady_clock::time_point> lastWrite;  // none yet: the first goes out at once
  std::unique_lock lk(mu);
  while (!stop.stop_requested()) {
    if (!useCv_.wait(lk, stop, [&] { return usesPending_; })) break;
    // Uses that arrive meanwhile go out with this write.
    if (lastWrite) useCv_.wait_until(lk, stop, *lastWrite + opts_.useWriteInterval, [] { return false; });
    if (stop.stop_requested()) break;
    lk.unlock();
    auto write = [this] { (void)flushUses(); };  // a failed write is tried again later
    guard_ ? guard_(write) : write();
    // Set even when the write failed or the guard skipped it. usesPending_ is then still true, and
    // without a new time here the loop would try again at once, over and over.
    lastWrite = std::chrono::steady_clock::now();
    lk.lock();
  }
}

void auth::startUseWriter(useWriteGuard guard) {
  guard_ = std::move(guard);
  useWriter_ = std::jthread([this](std::stop_token st) { useWriterLoop(st); });
}

// The order matters: flushUses returns early once stopped_ is set, so the last write has to come
// before it. The thread is joined with no lock held, because its own flushUses needs mu and
// fileMu_. A second call, such as the destructor's after an explicit stop, returns at the first
// check. saveLocked does not look at stopped_, so changes of passwords and codes are still saved
// afterwards.
void auth::stopUseWriter() {
  {
    std::lock_guard fk(fileMu_);
    if (stopped_) return;
  }
  if (useWriter_.joinable()) {
    useWriter_.request_stop();
    useWriter_.join();
  }
  auto write = [this] { (void)flushUses(); };
  guard_ ? guard_(write) : write();
  std::lock_guard fk(fileMu_);
  stopped_ = true;
}

auth::~auth() { stopUseWriter(); }

bool auth::setupRequired() {
  std::lock_guard lk(mu);
  return state_.adminHash.empty();
}

Result<std::pair<std::string, std::string>> auth::hashNewPassword(std::string_view password) {
  unsigned char salt[16];
  TRY(randomBytes(salt));
  unsigned char key[32];
  if (!pbkdf2(password, std::string_view(reinterpret_cast<char*>(salt), sizeof salt), opts_.adminRounds, key)) {
    return Fail(Error("auth: password key derivation failed"));
  }
  return std::pair{hexOf(salt), hexOf(key)};
}

Status auth::setInitialAdminPassword(std::string_view password) {
  ASSIGN_OR_RETURN(auto hashed, hashNewPassword(password));  // before the lock: it is slow
  std::lock_guard lk(mu);
  // Tested under the same lock that covers the save. Two setups may both have derived a hash by
  // now, but the second to get mu finds adminHash filled and is refused.
  if (!state_.adminHash.empty()) return Fail(errAdminPasswordSet);
  authFile old = state_;
  state_.adminSalt = hashed.first;
  state_.adminHash = hashed.second;
  state_.iters = opts_.adminRounds;
  if (auto st = saveLocked(); !st) {
    state_ = std::move(old);  // the caller reports failure, so it must not be in force
    return st;
  }
  return core::Ok();
}

Status auth::setAdminPassword(std::string_view password, std::string_view keepSession) {
  ASSIGN_OR_RETURN(auto hashed, hashNewPassword(password));
  std::lock_guard lk(mu);
  authFile old = state_;
  state_.adminSalt = hashed.first;
  state_.adminHash = hashed.second;
  state_.iters = opts_.adminRounds;
  if (auto st = saveLocked(); !st) {
    state_ = std::move(old);
    return st;
  }
  // A stolen session must not outlive the change; the changing one may stay.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = (!keepSession.empty() && it->first == keepSession) ? std::next(it) : sessions_.erase(it);
  }
  return core::Ok();
}

// Copies the stored values under mu and derives without it, so other calls go on during the slow
// part. The stored iters is used, not opts_.adminRounds, so a hash made with another round count
// still matches. A missing hash, undecodable hex or a round count out of range gives false.
bool auth::checkAdminPassword(std::string_view password) {
  std::string salt, hash;
  int64_t iters;
  {
    std::lock_guard lk(mu);
    salt = state_.adminSalt;
    hash = state_.adminHash;
    iters = state_.iters;
  }
  if (hash.empty()) return false;
  std::string saltBytes, want;
  if (!core::HexDecode(salt, saltBytes) || !core::HexDecode(hash, want)) return false;
  unsigned char got[32];
  if (!pbkdf2(password, saltBytes, iters, got)) return false;
  return constantTimeEqual(std::string_view(reinterpret_cast<char*>(got), sizeof got), want);
}

Result<std::string> auth::newSession() {
  unsigned char raw[32];
  TRY(randomBytes(raw));
  std::string token = hexOf(raw);
  std::lock_guard lk(mu);
  Time t = now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second < t ? sessions_.erase(it) : std::next(it);
  }
  sessions_[token] = t + sessionLifetime;
  return token;
}

bool auth::validSession(std::string_view token) { return sessionLeft(token) > std::chrono::nanoseconds::zero(); }

std::chrono::nanoseconds auth::sessionLeft(std::string_view token) {
  std::lock_guard lk(mu);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return {};
  auto left = it->second - now();
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

void auth::dropSession(std::string_view token) {
  std::lock_guard lk(mu);
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

// The pointer leads into fails_ and holds until that entry is erased, so it may be used only while
// mu is held. Null means that nothing is recorded for the address.
failInfo* auth::failEntryLocked(const std::string& addr, Time t) {
  auto it = fails_.find(addr);
  if (it == fails_.end()) return nullptr;
  // A lockout that has passed leaves nothing worth keeping (its count restarted at 0).
  if (!it->second.until.isZero() && !(t < it->second.until) && it->second.count == 0) {
    fails_.erase(it);
    return nullptr;
  }
  return &it->second;
}

void auth::trimFailuresLocked(Time t) {
  for (auto it = fails_.begin(); it != fails_.end();) {
    bool passed = !it->second.until.isZero() && !(t < it->second.until) && it->second.count == 0;
    it = passed ? fails_.erase(it) : std::next(it);
  }
  if (fails_.size() < opts_.maxFailEntries) return;
  // Still full: give up the address that is not locked out and has the fewest
  // failures; only when every address is locked out, the lockout that ends first.
  auto victim = fails_.end();
  for (auto it = fails_.begin(); it != fails_.end(); ++it) {
    bool locked = t < it->second.until;
    if (locked) continue;
    if (victim == fails_.end() || it->second.count < victim->second.count) victim = it;
  }
  if (victim == fails_.end()) {
    for (auto it = fails_.begin(); it != fails_.end(); ++it) {
      if (victim == fails_.end() || it->second.until < victim->second.until) victim = it;
    }
  }
  if (victim != fails_.end()) fails_.erase(victim);
}

// Only a new address makes the table grow, so only then is it trimmed, and before the insertion,
// so that the new entry cannot be the one given up. The fifth failure sets until and puts count
// back to 0, the state by which failEntryLocked later knows a finished lockout.
void auth::storeFailureLocked(const std::string& addr, Time t) {
  failInfo* e = failEntryLocked(addr, t);
  if (e == nullptr) {
    if (fails_.size() >= opts_.maxFailEntries) trimFailuresLocked(t);
    e = &fails_[addr];
  }
  e->count++;
  if (e->count >= maxSignInFailures) {
    e->until = t + signInLockout;
    e->count = 0;
  }
}

lockout auth::lockedOut(std::string_view clientAddr) {
  std::lock_guard lk(mu);
  Time t = now();
  const failInfo* e = failEntryLocked(std::string(clientAddr), t);
  if (e == nullptr || e->until.isZero()) return {};
  auto remaining = e->until - t;
  return {remaining, remaining.count() > 0};
}

void auth::recordFailure(std::string_view clientAddr) {
  std::lock_guard lk(mu);
  storeFailureLocked(std::string(clientAddr), now());
}

void auth::clearFailures(std::string_view clientAddr) {
  std::lock_guard lk(mu);
  if (auto it = fails_.find(clientAddr); it != fails_.end()) fails_.erase(it);
}

// Check and count share one hold of mu. With lockedOut and recordFailure called in turn, parallel
// attempts could all see no lockout before the first one was counted. The fifth attempt starts the
// lockout but still returns unlocked, so its password is checked.
lockout auth::countAttempt(std::string_view clientAddr) {
  std::lock_guard lk(mu);
  Time t = now();
  std::string addr(clientAddr);
  if (const failInfo* e = failEntryLocked(addr, t); e != nullptr && !e->until.isZero()) {
    auto remaining = e->until - t;
    if (remaining.count() > 0) return {remaining, true};
  }
  storeFailureLocked(addr, t);
  return {};
}

Result<loginResult> auth::login(std::string_view clientAddr, std::string_view password) {
  lockout l = countAttempt(clientAddr);
  if (l.locked) return loginResult{.outcome = loginOutcome::lockedOut, .retryAfter = l.remaining};
  if (!checkAdminPassword(password)) return loginResult{.outcome = loginOutcome::wrongPassword};
  // countAttempt has booked this attempt as a failure, so a right password must undo that, along
  // with the lockout it started if it was the fifth.
  clearFailures(clientAddr);
  ASSIGN_OR_RETURN(std::string token, newSession());
  return loginResult{.outcome = loginOutcome::ok, .token = std::move(token)};
}

Result<protocol::TechCreateReply> auth::createTech(std::string_view name, std::chrono::nanoseconds lifetime,
                                                   bool profileSecrets) {
  if (lifetime.count() < 0) return Fail(Error("technician code lifetime cannot be negative"));
  ASSIGN_OR_RETURN(std::string code, randomCode(opts_.random));
  unsigned char idBytes[6];
  TRY(randomBytes(idBytes));

  Time t = now();
  techRecord r;
  r.id = hexOf(idBytes);
  r.name = std::string(name);
  r.codeHash = tlsutil::AccessCodeVerifier(code);
  r.prefix = code.substr(0, 9);
  r.createdAt = t;
  if (lifetime.count() > 0) r.expiresAt = t + lifetime;
  r.profileSecrets = profileSecrets;

  {
    std::lock_guard lk(mu);
    // A copy of the whole state also restores the absence of a list: when saving the very first
    // code fails, techs goes back to none and not to an empty list.
    authFile old = state_;
    if (!state_.techs) state_.techs.emplace();
    state_.techs->push_back(r);
    if (auto st = saveLocked(); !st) {
      state_ = std::move(old);  // no code is shown, so none may be in force
      return Fail(st.error());
    }
  }
  return protocol::TechCreateReply{.Tech = techCodeOf(r), .Code = std::move(code)};
}

techCheck auth::checkTechCode(std::string_view code) {
  std::string verifier = tlsutil::AccessCodeVerifier(code);
  std::lock_guard lk(mu);
  if (!state_.techs) return {};
  for (auto& r : *state_.techs) {
    if (!constantTimeEqual(r.codeHash, verifier)) continue;
    Time t = now();
    if (expiredAt(r, t)) return {};
    r.lastUsed = t;
    // Written out later by flushUses, away from this lock that every sign-in
    // check needs.
    if (!usesPending_) {
      usesPending_ = true;
      useCv_.notify_one();
    }
    return {r.name, r.profileSecrets, true, r.id, r.expiresAt};
  }
  return {};
}

std::vector<protocol::TechCode> auth::listTechs() {
  std::lock_guard lk(mu);
  std::vector<protocol::TechCode> out;
  if (state_.techs) {
    for (const auto& r : *state_.techs) out.push_back(techCodeOf(r));
  }
  return out;
}

Result<bool> auth::revokeTech(std::string_view id) {
  std::lock_guard lk(mu);
  if (!state_.techs) return false;
  auto& list = *state_.techs;
  auto it = std::find_if(list.begin(), list.end(), [&](const techRecord& r) { return r.id == id; });
  if (it == list.end()) return false;
  const auto at = it - list.begin();
  techRecord gone = std::move(*it);
  list.erase(it);
  if (auto st = saveLocked(); !st) {
    // Reported as not revoked, so it must stay in force: the file still holds it.
    list.insert(list.begin() + at, std::move(gone));
    return Fail(st.error());
  }
  // proofMu_ is taken inside mu here, while kelmTLSProofs never holds both, so the two cannot
  // block each other. Clearing drops the keys of the remaining codes too; they are derived again
  // when next needed. A call still using an entry keeps it alive through its shared_ptr.
  std::lock_guard pk(proofMu_);
  kelmProofKeys_.clear();
  return true;
}

// No lock is held during the slow derivation: the unexpired verifiers are copied under mu, each
// cache entry is found or made under proofMu_, and the key is derived afterwards. A code whose
// derivation or MAC fails is left out, so there can be fewer proofs than codes.
std::vector<std::string> auth::kelmTLSProofs(std::string_view nonce, std::string_view fingerprint) {
  std::vector<std::string> verifiers;
  {
    std::lock_guard lk(mu);
    Time t = now();
    if (state_.techs) {
      for (const auto& r : *state_.techs) {
        if (!expiredAt(r, t)) verifiers.push_back(r.codeHash);
      }
    }
  }
  std::vector<std::string> proofs;
  for (const auto& v : verifiers) {
    std::shared_ptr<kelmProofKeyCache> entry;
    {
      std::lock_guard pk(proofMu_);
      auto& slot = kelmProofKeys_[cacheKey(fingerprint, v)];
      if (!slot) slot = std::make_shared<kelmProofKeyCache>();
      entry = slot;
    }
    // Concurrent users of one entry wait for its single derivation.
    std::call_once(entry->once, [&] {
      auto k = opts_.deriveProofKey ? opts_.deriveProofKey(v, fingerprint) : tlsutil::KelmProofKey(v, fingerprint);
      if (k) {
        entry->key = *k;
      } else {
        // The failure is cached as well: the once flag is spent, so later calls skip this code
        // until revokeTech clears the table.
        entry->err = k.error();
      }
    });
    if (entry->err) continue;
    auto proof = tlsutil::KelmProofMAC(entry->key, nonce, fingerprint);
    if (proof) proofs.push_back(std::move(*proof));
  }
  return proofs;
}

size_t auth::failEntriesForTest() {
  std::lock_guard lk(mu);
  return fails_.size();
}

resetAdminResult ResetAdminPassword(const std::string& dataDir) {
  auto opened = openAuth(dataDir);
  if (!opened) return {0, Fail(opened.error())};
  auth& a = **opened;
  // Declared after opened and therefore released before the store is destroyed. The destructor's
  // flushUses locks mu itself and would otherwise wait for this lock forever.
  std::lock_guard lk(a.mu);
  int count = a.state_.techs ? static_cast<int>(a.state_.techs->size()) : 0;
  if (a.state_.adminHash.empty()) {
    return {count, Fail(Error("no admin password is set - the console already shows the setup screen"))};
  }
  a.state_.adminSalt.clear();
  a.state_.adminHash.clear();
  a.state_.iters = 0;
  if (auto st = a.saveLocked(); !st) {
    // The command changes nothing when it fails: no half-written copy stays beside the file.
    (void)platform::RemoveFile(core::JoinPath(dataDir, "auth.json") + ".tmp");
    return {0, st};
  }
  return {count, core::Ok()};
}

}  // namespace corvane::server
