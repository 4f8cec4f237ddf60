#pragma once
// The admin and technician store: auth.json in the data directory (the admin
// password hash and the technician code records) and, in memory only, the admin
// sessions, the sign-in failures per client address and the cache of
// identity-proof keys.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/protocol.h"
#include "internal/tlsutil/tlsutil.h"

namespace corvane::server {

inline const core::ErrorValue errAdminPasswordSet{"admin password is already set"};

inline constexpr int adminPasswordRounds = 600000;
inline constexpr auto sessionLifetime = std::chrono::hours(12);
inline constexpr int maxSignInFailures = 5;
inline constexpr auto signInLockout = std::chrono::seconds(60);
// Addresses kept in the sign-in failure table at most.
inline constexpr size_t maxFailEntries = 4096;
// "CVN-" + 6 symbols + "-" + 6 symbols; the symbols leave out I, L, O, 0 and 1.
inline constexpr std::string_view techCodeAlphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

// One technician access code as auth.json keeps it; the plain code is never stored.
struct techRecord {
  std::string id;
  std::string name;
  std::string codeHash;  // AccessCodeVerifier of the code
  std::string prefix;    // "CVN-" and the first 5 symbols
  core::Time createdAt;
  std::optional<core::Time> lastUsed;
  std::optional<core::Time> expiresAt;
  bool profileSecrets = false;
};

// The content of auth.json.
struct authFile {
  std::string adminSalt;  // 32 lowercase hex characters
  std::string adminHash;  // 64 lowercase hex characters
  int64_t iters = 0;
  // None: no list yet (written as null); a list once a code was made, even empty.
  std::optional<std::vector<techRecord>> techs;
};

// auth.json as written: two-space indentation, no final newline.
std::string encodeAuthFile(const authFile& f);
core::Result<authFile> decodeAuthFile(std::string_view text);

struct failInfo {
  int count = 0;     // failed sign-ins since the last lockout or success
  core::Time until;  // end of the current lockout; zero when none
};

struct lockout {
  std::chrono::nanoseconds remaining{0};
  bool locked = false;
};

// What a technician code opens.
struct techCheck {
  std::string name;
  bool profileSecrets = false;
  bool accepted = false;
  std::string id;
  std::optional<core::Time> expiresAt;
};

enum class loginOutcome { ok, wrongPassword, lockedOut };

struct loginResult {
  loginOutcome outcome = loginOutcome::wrongPassword;
  std::string token;                   // the new session when ok
  std::chrono::nanoseconds retryAfter{0};  // the lockout left when lockedOut
};

// "too many failed attempts — try again in N seconds": N is the whole seconds
// left plus one, so 60 right after a lockout starts.
std::string lockoutMessage(std::chrono::nanoseconds remaining);

// Test seams; the defaults are the production values.
struct authOptions {
  std::function<core::Time()> now;  // default: core::Time::Now
  int adminRounds = adminPasswordRounds;
  std::function<core::Result<tlsutil::ProofKey>(std::string_view verifier, std::string_view fingerprint)>
      deriveProofKey;  // default: tlsutil::KelmProofKey
  size_t maxFailEntries = server::maxFailEntries;
  // Source of randomness for codes, IDs, salts and tokens; default RAND_bytes.
  std::function<core::Status(std::span<unsigned char>)> random;
  // Accepted codes are written out at most this often.
  std::chrono::milliseconds useWriteInterval = std::chrono::seconds(5);
  // Writes auth.json; default: through "<path>.tmp", flushed, mode 0600.
  std::function<core::Status(const std::string& path, std::string_view text)> writeFile;
};

// Runs a write of recorded uses, or skips it (the server skips it once a restore
// replaced the files).
using useWriteGuard = std::function<void(const std::function<void()>& write)>;

class auth {
 public:
  // Every operation takes `mu` itself; only saveLocked expects it held. The
  // backup and restore work takes it too while it reads or replaces auth.json.
  std::mutex mu;

  ~auth();

  const std::string& path() const { return path_; }

  // Writes the state to "<path>.tmp" (mode 0600), flushes it and renames it over
  // auth.json. Caller holds `mu`.
  core::Status saveLocked();

  bool setupRequired();
  // errAdminPasswordSet when a password is stored already. A failed save leaves
  // the store as it was.
  core::Status setInitialAdminPassword(std::string_view password);
  // Sets a new password; once it is saved every session but `keepSession` ends.
  // A failed save leaves the old password and the sessions in force.
  core::Status setAdminPassword(std::string_view password, std::string_view keepSession = {});
  bool checkAdminPassword(std::string_view password);

  core::Result<std::string> newSession();
  bool validSession(std::string_view token);
  // How long the session has left; zero when it is not valid.
  std::chrono::nanoseconds sessionLeft(std::string_view token);
  void dropSession(std::string_view token);

  lockout lockedOut(std::string_view clientAddr);
  void recordFailure(std::string_view clientAddr);
  void clearFailures(std::string_view clientAddr);
  // One sign-in attempt counted before the password is checked: refused when the
  // address is locked out, else counted as a failure at once (a fifth one starts
  // the lockout). Parallel attempts thus never get more guesses than allowed.
  lockout countAttempt(std::string_view clientAddr);
  // The whole sign-in: countAttempt, the password check, then on a match
  // clearFailures and a new session. Errors are random-source failures only.
  core::Result<loginResult> login(std::string_view clientAddr, std::string_view password);

  // A code needs no name check here; the endpoint trims and checks the name.
  // A negative lifetime is refused; 0 means the code never expires. A failed
  // save leaves no new code behind.
  core::Result<protocol::TechCreateReply> createTech(std::string_view name, std::chrono::nanoseconds lifetime,
                                                     bool profileSecrets);
  // Accepts an unexpired code (surrounding white space ignored, letters not
  // case-folded) and records its use in memory; flushUses writes it out.
  techCheck checkTechCode(std::string_view code);

  // Writes auth.json when uses were recorded since the last write; the write runs
  // outside `mu`, so sign-in checks go on meanwhile.
  core::Status flushUses();
  // Starts the thread that calls flushUses at most every useWriteInterval, each
  // call through `guard` when one is given.
  void startUseWriter(useWriteGuard guard = {});
  // Stops that thread and writes what is left (through the guard). Once stopped,
  // nothing more is written; also done by the destructor.
  void stopUseWriter();
  std::vector<protocol::TechCode> listTechs();
  // Whether a code of that ID was there. A failed save leaves it in force.
  core::Result<bool> revokeTech(std::string_view id);

  // One proof per unexpired code, in the order of the codes; proof keys are
  // derived once per (fingerprint, code) and cached.
  std::vector<std::string> kelmTLSProofs(std::string_view nonce, std::string_view fingerprint);

  // For tests: the number of addresses in the failure table.
  size_t failEntriesForTest();

 private:
  friend core::Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir, authOptions opts);
  friend struct resetAdminResult ResetAdminPassword(const std::string& dataDir);
  auth() = default;

  struct kelmProofKeyCache {
    std::once_flag once;
    tlsutil::ProofKey key{};
    std::optional<core::Error> err;
  };

  core::Time now() const;
  core::Status randomBytes(std::span<unsigned char> out) const;
  core::Result<std::pair<std::string, std::string>> hashNewPassword(std::string_view password);
  // The address's entry, dropped first when its lockout has passed.
  failInfo* failEntryLocked(const std::string& addr, core::Time now);
  void storeFailureLocked(const std::string& addr, core::Time now);
  void trimFailuresLocked(core::Time now);

  core::Status writeFile(const std::string& text);
  // Writes `text`, the state as of `gen`, unless a newer state is on disk already.
  core::Status writeGeneration(const std::string& text, uint64_t gen);
  void useWriterLoop(std::stop_token stop);

  authOptions opts_;
  std::string path_;
  authFile state_;
  // Uses recorded since the last write; under `mu`.
  bool usesPending_ = false;
  uint64_t generation_ = 0;  // of state_, under `mu`
  std::condition_variable_any useCv_;  // with `mu`: a use became pending
  // Orders the writes of auth.json: saveLocked's (under `mu`) and the use writer's
  // (outside it). Taken after `mu`, never before it.
  std::mutex fileMu_;
  uint64_t writtenGeneration_ = 0;  // under fileMu_
  bool stopped_ = false;            // under fileMu_: no more writes of uses
  useWriteGuard guard_;
  std::jthread useWriter_;
  std::map<std::string, core::Time, std::less<>> sessions_;
  std::map<std::string, failInfo, std::less<>> fails_;

  std::mutex proofMu_;  // guards only the table below; never held while deriving
  std::map<std::string, std::shared_ptr<kelmProofKeyCache>> kelmProofKeys_;
};

// Opens <dataDir>/auth.json; a missing file gives the empty store (setup state).
// A file that is not valid JSON of the expected shape: "auth: corrupt <path>: ...".
core::Result<std::unique_ptr<auth>> openAuth(const std::string& dataDir, authOptions opts = {});

// "CVN-XXXXXX-XXXXXX" from the random source (bytes of 248 or more are skipped so
// that every symbol is equally likely).
core::Result<std::string> randomCode(const std::function<core::Status(std::span<unsigned char>)>& random = {});

struct resetAdminResult {
  int techCount = 0;
  core::Status status;
};
// Clears the admin password in <dataDir>/auth.json, keeping the technician codes.
// Fails with "no admin password is set - the console already shows the setup
// screen" (and the code count) when none is stored.
resetAdminResult ResetAdminPassword(const std::string& dataDir);

}  // namespace corvane::server
