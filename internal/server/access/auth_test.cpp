/*
 * Tests the store through its public calls and through the exact bytes of auth.json, each test in
 * a temporary directory of its own. Time comes from a FakeClock and randomness can be scripted, so
 * expiry, lockouts and generated codes can be checked to the nanosecond and the character.
 * Password hashes, code hashes and identity proofs are computed a second time by python3 and
 * sha256sum, so a mistake shared by the store's own writing and checking would still show.
 * WriteProbe replaces the file writer to count writes and to see whether mu is free meanwhile.
 */
#include "internal/server/access/auth.h"

#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/process.h"
#include "tests/support/support.h"
#include "internal/platform/save.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// The classes hold the same 31 symbols as techCodeAlphabet: 8 from A to H, then J, K, M and N, 11
// from P to Z and 8 digits. A change of the alphabet has to be made here too.
const char kCodePattern[] = "^CVN-[A-HJKMNP-Z2-9]{6}-[A-HJKMNP-Z2-9]{6}$";

// args[0] is the full path of the program and the rest are its arguments. A failed run is reported
// by EXPECT, which does not end the test, so the caller still gets whatever output there was.
std::string run(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
  auto r = platform::RunProgram(core::Context(), {.path = args[0],
                                                  .args = std::vector<std::string>(args.begin() + 1, args.end()),
                                                  .stdinData = std::move(input)});
  EXPECT_TRUE(r.status) << args[0] << ": " << r.output;
  return r.output;
}

// The script goes in through standard input, as the argument "-" asks, so it needs no quoting for
// a shell and no file.
std::string python(const std::string& script) { return run({"/usr/bin/python3", "-"}, script); }

std::string sha256sum(const std::string& data) {
  // sha256sum prints the digest followed by a file name; the first 64 characters are the digest.
  return std::string(core::TrimSpace(run({"/usr/bin/sha256sum"}, data)).substr(0, 64));
}

// Stands still until a test advances it, so two readings without an advance between them are
// equal. The mutex is needed because stores read it from writer threads and parallel sign-ins
// while the test moves it on.
class FakeClock {
 public:
  core::Time now() {
    std::lock_guard lk(mu_);
    return t_;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    t_ = t_ + d;
  }

 private:
  std::mutex mu_;
  // This is 2025-12-06T05:46:40.25Z. The quarter second makes the file tests cover fractions in
  // the written times.
  core::Time t_ = core::Time::FromUnix(1765000000, 250000000);
};

class AuthTest : public ::testing::Test {
 protected:
  AuthTest() : dir_(*core::MakeTempDir(fs::temp_directory_path().string(), "auth-test-")) {}
  ~AuthTest() override { (void)core::RemoveAll(dir_); }

  // A store with a fake clock and a cheap password derivation.
  std::unique_ptr<auth> open(authOptions opts = {}) {
    // The lambda refers to the fixture's clock, so a store from here must not outlive the fixture.
    // Options a test sets itself are kept; only a missing clock and the default round count are
    // replaced, so a test asking for 20000 rounds gets them.
    if (!opts.now) opts.now = [this] { return clock_.now(); };
    if (opts.adminRounds == adminPasswordRounds) opts.adminRounds = 1000;
    auto a = openAuth(dir_, std::move(opts));
    EXPECT_TRUE(a) << a.error().message();
    return a ? std::move(*a) : nullptr;
  }
  std::string authPath() const { return core::JoinPath(dir_, "auth.json"); }
  std::string fileText() const {
    auto r = core::ReadFile(authPath());
    return r ? *r : std::string();
  }
  boost::json::object fileJSON() const {
    auto v = core::json::Parse(fileText());
    EXPECT_TRUE(v && v->is_object()) << fileText();
    return v && v->is_object() ? v->as_object() : boost::json::object();
  }
  // Makes the next saves fail: the fixed temporary sibling cannot be created.
  void breakSaves() { fs::create_directory(authPath() + ".tmp"); }
  void mendSaves() { fs::remove(authPath() + ".tmp"); }

  std::string dir_;
  FakeClock clock_;
};

TEST_F(AuthTest, AdminHashIsPbkdf2At600000RoundsAsPythonComputesIt) {
  // Opened without the fixture's helper, which would lower the rounds to 1000.
  auto opened = openAuth(dir_);  // the real round count
  ASSERT_TRUE(opened);
  auth& a = **opened;
  EXPECT_TRUE(a.setupRequired());
  EXPECT_FALSE(core::PathExists(authPath()));

  // The two escaped bytes are one non-ASCII letter in UTF-8. The store hashes the bytes as given,
  // and Python's encode() yields the same ones, so the comparison also covers passwords beyond
  // ASCII.
  const std::string password = "correct horse \xc3\xa9 battery";
  ASSERT_TRUE(a.setInitialAdminPassword(password));
  EXPECT_FALSE(a.setupRequired());

  struct stat st {};
  ASSERT_EQ(::stat(authPath().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the nine permission bits, so none of them
  // may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  auto f = fileJSON();
  std::string salt(f.at("admin_salt").as_string()), hash(f.at("admin_hash").as_string());
  EXPECT_TRUE(core::IsLowerHex(salt, 32));
  EXPECT_TRUE(core::IsLowerHex(hash, 64));
  EXPECT_EQ(fileText(), "{\n  \"admin_salt\": \"" + salt + "\",\n  \"admin_hash\": \"" + hash +
                            "\",\n  \"iters\": 600000,\n  \"techs\": null\n}");
  std::string py = python("import hashlib\nprint(hashlib.pbkdf2_hmac('sha256', " + core::Quote(password) +
                          ".encode(), bytes.fromhex('" + salt + "'), 600000).hex(), end='')\n");
  EXPECT_EQ(py, hash);

  EXPECT_TRUE(a.checkAdminPassword(password));
  EXPECT_FALSE(a.checkAdminPassword(password + " "));
}

TEST_F(AuthTest, OpeningReadsFilesAndRefusesCorruptOnes) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    size_t techs;
  };
  const std::vector<Case> cases = {
      {"techs null", R"({"admin_hash":"ab","techs":null})", true, 0},
      {"techs empty", R"({"techs":[]})", true, 0},
      {"unknown keys ignored", R"({"extra":1,"techs":[{"id":"a","other":true}]})", true, 1},
      {"not JSON", "{", false, 0},
      {"trailing data", "{} {}", false, 0},
      {"wrong type", R"({"admin_hash":5})", false, 0},
      {"wrong iters", R"({"iters":1.5})", false, 0},
      {"wrong techs", R"({"techs":{}})", false, 0},
      {"bad time", R"({"techs":[{"id":"a","created_at":"yesterday"}]})", false, 0},
      {"an array", "[]", false, 0},
  };
  // Each case overwrites the file of the one before. A refused file must produce the "corrupt"
  // prefix with its path, while accepted ones are judged by the number of codes alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::SaveFile(authPath(), c.text, {.mode = 0600}));
    auto a = openAuth(dir_);
    ASSERT_EQ(a.has_value(), c.ok) << (a ? "" : a.error().message());
    if (c.ok) {
      EXPECT_EQ((*a)->listTechs().size(), c.techs);
    } else {
      EXPECT_THAT(a.error().message(), StartsWith("auth: corrupt " + authPath() + ": "));
    }
  }

  // An unreadable file: the read error itself.
  fs::remove(authPath());
  // A directory in place of the file makes reading fail with something other than "does not
  // exist", whatever user runs the tests. openAuth must neither take this for an empty store nor
  // call it corrupt.
  fs::create_directory(authPath());
  auto a = openAuth(dir_);
  ASSERT_FALSE(a);
  EXPECT_THAT(a.error().message(), StartsWith("read " + authPath() + ": "));
}

// A random source that counts up from 0, so the codes and IDs are known.
std::function<core::Status(std::span<unsigned char>)> countingRandom() {
  // The counter sits behind a shared_ptr because std::function may be copied; all copies then go
  // on with one sequence. Counting wraps at 248, so randomCode skips none of these bytes.
  auto next = std::make_shared<unsigned>(0);
  return [next](std::span<unsigned char> out) {
    for (auto& b : out) b = static_cast<unsigned char>((*next)++ % 248);
    return core::Ok();
  };
}

TEST_F(AuthTest, FileBytesKeepKeyOrderAndOmissions) {
  auto a = open({.random = countingRandom()});
  auto ann = a->createTech("Ann", 0ns, false);
  ASSERT_TRUE(ann);
  // Bytes 0 to 11 pick the first twelve symbols of the alphabet. The ID takes the next six, 12 to
  // 17, which is 0c0d0e0f1011 in hex. Bob's code then uses 18 to 29 and his ID 30 to 35, hence
  // 1e1f20212223.
  EXPECT_EQ(ann->Code, "CVN-ABCDEF-GHJKMN");
  clock_.advance(1500ms);
  auto bob = a->createTech("Bob", 168h, true);
  ASSERT_TRUE(bob);
  clock_.advance(1h);
  ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  ASSERT_TRUE(a->flushUses());

  // Ann has last_used but no expires_at or profile_secrets, Bob the reverse, so between them both
  // records show every key written and every optional key left out. Bob was made 1.5 s after Ann,
  // at 41.75 s, and 168 hours move his expiry by seven days to the 13th. No admin keys appear, as
  // no password was set.
  EXPECT_EQ(fileText(), R"({
  "techs": [
    {
      "id": "0c0d0e0f1011",
      "name": "Ann",
      "code_hash": ")" + tlsutil::AccessCodeVerifier("CVN-ABCDEF-GHJKMN") +
                            R"(",
      "prefix": "CVN-ABCDE",
      "created_at": "2025-12-06T05:46:40.25Z",
      "last_used": "2025-12-06T06:46:41.75Z"
    },
    {
      "id": "1e1f20212223",
      "name": "Bob",
      "code_hash": ")" + tlsutil::AccessCodeVerifier(bob->Code) +
                            R"(",
      "prefix": ")" + bob->Code.substr(0, 9) +
                            R"(",
      "created_at": "2025-12-06T05:46:41.75Z",
      "expires_at": "2025-12-13T05:46:41.75Z",
      "profile_secrets": true
    }
  ]
})");
  // Read back, the file gives the same bytes.
  auto again = openAuth(dir_);
  ASSERT_TRUE(again);
  EXPECT_EQ(encodeAuthFile(*decodeAuthFile(fileText())), fileText());
}

TEST_F(AuthTest, TwoConcurrentSetupsOneWins) {
  auto a = open();
  std::atomic<int> ok = 0, lost = 0;
  std::barrier start(2);
  auto setup = [&](std::string pw) {
    // The barrier lets both threads go together, so both can be deriving their hash while no
    // password is stored yet. That leaves the decision to the check made under mu.
    start.arrive_and_wait();
    auto st = a->setInitialAdminPassword(pw);
    if (st) {
      ++ok;
    } else if (st.error().is(errAdminPasswordSet)) {
      ++lost;
    }
  };
  std::thread t1(setup, "first password"), t2(setup, "second password");
  t1.join();
  t2.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(lost, 1);
  // Exactly one of the two passwords may work; which one depends on the threads. Unequal results
  // cover both outcomes.
  EXPECT_NE(a->checkAdminPassword("first password"), a->checkAdminPassword("second password"));
  auto again = a->setInitialAdminPassword("third password");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errAdminPasswordSet));
  EXPECT_EQ(again.error().message(), "admin password is already set");
}

TEST_F(AuthTest, FailedSaveUndoesTheChange) {
  auto a = open();
  breakSaves();
  EXPECT_FALSE(a->setInitialAdminPassword("first password"));
  EXPECT_TRUE(a->setupRequired());
  EXPECT_FALSE(a->checkAdminPassword("first password"));

  mendSaves();
  ASSERT_TRUE(a->setInitialAdminPassword("first password"));
  auto tech = a->createTech("Ann", 0ns, false);
  ASSERT_TRUE(tech);
  auto session = a->newSession();
  ASSERT_TRUE(session);
  std::string saved = fileText();

  breakSaves();
  EXPECT_FALSE(a->setAdminPassword("second password", ""));
  EXPECT_TRUE(a->checkAdminPassword("first password"));
  EXPECT_FALSE(a->checkAdminPassword("second password"));
  EXPECT_TRUE(a->validSession(*session));  // the change did not happen, so nothing ends

  EXPECT_FALSE(a->createTech("Bob", 0ns, false));
  ASSERT_EQ(a->listTechs().size(), 1u);
  EXPECT_EQ(a->listTechs()[0].Name, "Ann");
  EXPECT_EQ(fileText(), saved);
  // A revoke that is not saved is not done: the code stays listed and in force.
  EXPECT_FALSE(a->revokeTech(tech->Tech.ID));
  ASSERT_EQ(a->listTechs().size(), 1u);
  EXPECT_EQ(fileText(), saved);

  // A technician request still goes through when its use cannot be recorded.
  EXPECT_TRUE(a->checkTechCode(tech->Code).accepted);
  // The use was accepted in memory, and only writing it down fails. flushUses then marks it
  // pending again, which is what lets the call after mendSaves write last_used without another
  // check of the code.
  EXPECT_FALSE(a->flushUses());
  EXPECT_EQ(fileText(), saved);
  mendSaves();
  ASSERT_TRUE(a->flushUses());  // the failed write is tried again
  EXPECT_NE(fileText().find("\"last_used\""), std::string::npos);
}

TEST_F(AuthTest, NewCodesStartTheListOnlyWhenSaved) {
  auto a = open();
  ASSERT_TRUE(a->setInitialAdminPassword("first password"));
  EXPECT_FALSE(fileJSON().contains("techs") && !fileJSON().at("techs").is_null());
  breakSaves();
  EXPECT_FALSE(a->createTech("Ann", 0ns, false));
  mendSaves();
  ASSERT_TRUE(a->setAdminPassword("second password"));
  // The failed createTech had already started a list in memory. If only the record had been taken
  // back, this save would write [] instead of null.
  EXPECT_TRUE(fileJSON().at("techs").is_null());
}

TEST_F(AuthTest, PasswordChangeEndsEveryOtherSession) {
  auto a = open();
  ASSERT_TRUE(a->setInitialAdminPassword("first password"));
  auto mine = a->newSession(), other = a->newSession(), third = a->newSession();
  ASSERT_TRUE(mine && other && third);
  ASSERT_TRUE(a->setAdminPassword("second password", *mine));
  EXPECT_TRUE(a->validSession(*mine));
  EXPECT_FALSE(a->validSession(*other));
  EXPECT_FALSE(a->validSession(*third));
  EXPECT_TRUE(a->checkAdminPassword("second password"));
  EXPECT_FALSE(a->checkAdminPassword("first password"));

  // With no session named to keep, the one that survived the first change ends as well.
  ASSERT_TRUE(a->setAdminPassword("third password"));
  EXPECT_FALSE(a->validSession(*mine));
}

TEST_F(AuthTest, SessionsLastTwelveHours) {
  auto a = open();
  auto token = a->newSession();
  ASSERT_TRUE(token);
  EXPECT_TRUE(core::IsLowerHex(*token, 64));
  auto other = a->newSession();
  ASSERT_TRUE(other);
  EXPECT_NE(*token, *other);
  EXPECT_FALSE(a->validSession(""));
  // Tokens are looked up exactly as issued; the same hex in capitals is another key.
  EXPECT_FALSE(a->validSession(core::ToUpper(*token)));

  // One nanosecond before the end the session still has time left; at exactly 12 hours it has
  // zero, which validSession counts as over.
  clock_.advance(12h - 1ns);
  EXPECT_TRUE(a->validSession(*token));
  clock_.advance(1ns);
  EXPECT_FALSE(a->validSession(*token));

  a->dropSession(*other);
  // Dropping a token that is not in the table does nothing.
  a->dropSession("unknown");
  auto fresh = a->newSession();
  ASSERT_TRUE(fresh);
  a->dropSession(*fresh);
  EXPECT_FALSE(a->validSession(*fresh));
}

TEST_F(AuthTest, FifthWrongPasswordLocksTheAddressForAMinute) {
  auto a = open();
  ASSERT_TRUE(a->setInitialAdminPassword("right password"));
  for (int i = 0; i < 4; ++i) {
    auto r = a->login("192.0.2.10", "wrong");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, loginOutcome::wrongPassword);
    EXPECT_FALSE(a->lockedOut("192.0.2.10").locked);
  }
  // Another address is counted apart.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a->login("192.0.2.11", "wrong")->outcome, loginOutcome::wrongPassword);

  EXPECT_EQ(a->login("192.0.2.10", "wrong")->outcome, loginOutcome::wrongPassword);  // the fifth still answers
  lockout l = a->lockedOut("192.0.2.10");
  EXPECT_TRUE(l.locked);
  // The clock has not moved since the fifth failure, so the full minute is left. The message adds
  // one to the whole seconds: 60 + 1 = 61, and half a second later 59.5 s gives 59 + 1 = 60.
  EXPECT_EQ(l.remaining, 60s);
  EXPECT_EQ(lockoutMessage(l.remaining), "too many failed attempts \u2014 try again in 61 seconds");
  EXPECT_FALSE(a->lockedOut("192.0.2.11").locked);

  clock_.advance(500ms);
  auto locked = a->login("192.0.2.10", "right password");  // the right one too
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->outcome, loginOutcome::lockedOut);
  EXPECT_EQ(locked->retryAfter, 59500ms);
  EXPECT_EQ(lockoutMessage(locked->retryAfter), "too many failed attempts \u2014 try again in 60 seconds");

  // Together with the 500 ms before, this reaches the end of the lockout exactly, and the address
  // is free from that instant on.
  clock_.advance(59500ms);
  EXPECT_FALSE(a->lockedOut("192.0.2.10").locked);
  auto ok = a->login("192.0.2.10", "right password");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->outcome, loginOutcome::ok);
  EXPECT_TRUE(a->validSession(ok->token));

  // A success clears the count: four more failures do not lock.
  ASSERT_EQ(a->login("192.0.2.11", "right password")->outcome, loginOutcome::ok);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(a->login("192.0.2.11", "wrong")->outcome, loginOutcome::wrongPassword);
  EXPECT_FALSE(a->lockedOut("192.0.2.11").locked);

  EXPECT_EQ(lockoutMessage(200ms), "too many failed attempts \u2014 try again in 1 seconds");
}

TEST_F(AuthTest, ParallelAttemptsGetNoMoreThanFiveGuesses) {
  // More rounds than the fixture's usual 1000 make each password check last longer, so the
  // attempts overlap.
  auto a = open({.adminRounds = 20000});
  ASSERT_TRUE(a->setInitialAdminPassword("right password"));
  constexpr int attempts = 12;
  std::atomic<int> wrong = 0, locked = 0;
  std::barrier start(attempts);
  std::vector<std::thread> threads;
  for (int i = 0; i < attempts; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = a->login("198.51.100.9", "guess");
      if (r && r->outcome == loginOutcome::wrongPassword) ++wrong;
      if (r && r->outcome == loginOutcome::lockedOut) ++locked;
    });
  }
  for (auto& t : threads) t.join();
  // Five of the twelve attempts are let through to the password check and the other seven are
  // refused, in whatever order the threads run. The fake clock stands still, so the lockout cannot
  // end halfway.
  EXPECT_EQ(wrong, maxSignInFailures);
  EXPECT_EQ(locked, attempts - maxSignInFailures);
}

TEST_F(AuthTest, FailureTableStaysBounded) {
  auto a = open({.maxFailEntries = 8});
  for (const char* addr : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    for (int i = 0; i < 5; ++i) a->recordFailure(addr);
    ASSERT_TRUE(a->lockedOut(addr).locked);
  }
  // Three locked addresses and the first five of these fill the table to 8. From then on each new
  // address pushes out one with a single failure, and the limit must hold after every step.
  for (int i = 0; i < 40; ++i) {
    a->recordFailure("2001:db8::" + std::to_string(i));
    EXPECT_LE(a->failEntriesForTest(), 8u);
  }
  // Addresses under lockout are the last to go.
  for (const char* addr : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) EXPECT_TRUE(a->lockedOut(addr).locked);

  // Once their lockout has passed, the entries expire.
  clock_.advance(61s);
  for (const char* addr : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) EXPECT_FALSE(a->lockedOut(addr).locked);
  // lockedOut erased the three entries whose lockout had passed. The five others have one failure
  // and no lockout, so time alone does not remove them.
  EXPECT_EQ(a->failEntriesForTest(), 5u);
  // The address added last is sure to be present, because room is made before a new entry goes in.
  a->clearFailures("2001:db8::39");
  EXPECT_EQ(a->failEntriesForTest(), 4u);
}

TEST_F(AuthTest, CodesHaveTheirFormatAndOnlyTheirVerifierIsStored) {
  RE2 pattern(kCodePattern);
  for (int i = 0; i < 200; ++i) {
    auto c = randomCode();
    ASSERT_TRUE(c);
    // 4 characters of prefix, 6 symbols, a dash and 6 symbols make 17.
    ASSERT_EQ(c->size(), 17u);
    ASSERT_TRUE(RE2::FullMatch(*c, pattern)) << *c;
  }
  // Bytes of 248 and more are skipped; the rest pick the symbol at b mod 31.
  std::vector<unsigned char> bytes = {248, 255, 0, 30, 31, 247, 1, 2, 3, 4, 5, 6, 250, 7, 8, 9, 10};
  size_t pos = 0;
  auto code = randomCode([&](std::span<unsigned char> out) {
    for (auto& b : out) b = pos < bytes.size() ? bytes[pos++] : 0;
    return core::Ok();
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, "CVN-A9A9BC-DEFGHJ");
  auto failing = randomCode([](std::span<unsigned char>) -> core::Status { return core::Fail(core::Error("no entropy")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no entropy");

  auto a = open();
  auto made = a->createTech("Ann", 5h, true);
  ASSERT_TRUE(made);
  EXPECT_TRUE(RE2::FullMatch(made->Code, pattern));
  EXPECT_TRUE(core::IsLowerHex(made->Tech.ID, 12));
  EXPECT_EQ(made->Tech.Prefix, made->Code.substr(0, 9));
  EXPECT_EQ(made->Tech.CreatedAt, clock_.now());
  EXPECT_EQ(made->Tech.ExpiresAt, clock_.now() + 5h);
  EXPECT_TRUE(made->Tech.ProfileSecrets);
  auto rec = fileJSON().at("techs").as_array().at(0).as_object();
  // The digest is taken from an outside program, so the stored form is pinned to plain SHA-256 of
  // the code in lowercase hex.
  EXPECT_EQ(std::string(rec.at("code_hash").as_string()), sha256sum(made->Code));
  EXPECT_EQ(fileText().find(made->Code), std::string::npos);

  auto neg = a->createTech("Bob", -1ns, false);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "technician code lifetime cannot be negative");
  auto forever = a->createTech("Cy", 0ns, false);
  ASSERT_TRUE(forever);
  EXPECT_FALSE(forever->Tech.ExpiresAt);
}

TEST_F(AuthTest, CheckingACodeRecordsItsUseUntilItExpires) {
  auto a = open();
  auto ann = a->createTech("Ann", 2h, true);
  auto bob = a->createTech("Bob", 0ns, false);
  ASSERT_TRUE(ann && bob);
  EXPECT_FALSE(fileJSON().at("techs").as_array().at(0).as_object().contains("last_used"));

  clock_.advance(30min);
  // White space around a code, as pasting may add, is ignored; the lowercase form tried further
  // down is refused.
  techCheck c = a->checkTechCode("  " + ann->Code + "\r\n");
  EXPECT_TRUE(c.accepted);
  EXPECT_EQ(c.name, "Ann");
  EXPECT_TRUE(c.profileSecrets);
  ASSERT_TRUE(a->flushUses());
  EXPECT_EQ(std::string(fileJSON().at("techs").as_array().at(0).as_object().at("last_used").as_string()),
            clock_.now().formatUTC());
  EXPECT_EQ(a->listTechs().at(0).LastUsed, clock_.now());

  EXPECT_FALSE(a->checkTechCode(core::ToLower(ann->Code)).accepted);
  EXPECT_FALSE(a->checkTechCode("").accepted);
  EXPECT_FALSE(a->checkTechCode("CVN-AAAAAA-AAAAAA").accepted);

  techCheck b = a->checkTechCode(bob->Code);
  EXPECT_TRUE(b.accepted);
  EXPECT_EQ(b.name, "Bob");
  EXPECT_FALSE(b.profileSecrets);

  // Refused from the instant it expires; still listed.
  clock_.advance(90min - 1ns);
  EXPECT_TRUE(a->checkTechCode(ann->Code).accepted);
  clock_.advance(1ns);
  EXPECT_FALSE(a->checkTechCode(ann->Code).accepted);
  EXPECT_EQ(a->listTechs().size(), 2u);

  // Revoked: gone from the file; the last one leaves an empty list.
  EXPECT_FALSE(a->revokeTech("nosuchid0000").value());
  EXPECT_TRUE(a->revokeTech(bob->Tech.ID).value());
  EXPECT_FALSE(a->checkTechCode(bob->Code).accepted);
  EXPECT_TRUE(a->revokeTech(ann->Tech.ID).value());
  EXPECT_FALSE(a->revokeTech(ann->Tech.ID).value());
  EXPECT_TRUE(a->listTechs().empty());
  EXPECT_EQ(fileText(), "{\n  \"techs\": []\n}");
}

TEST_F(AuthTest, ProofsMatchAnIndependentVerifier) {
  auto a = open();  // real proof-key derivation
  auto ann = a->createTech("Ann", 1h, false);
  auto bob = a->createTech("Bob", 0ns, false);
  // Lives for one nanosecond and has expired once the clock moves on by a second, so only Ann's
  // and Bob's codes may yield a proof.
  auto old = a->createTech("Old", 1ns, false);
  ASSERT_TRUE(ann && bob && old);
  clock_.advance(1s);

  const std::string fp = tlsutil::Fingerprint("the served certificate");
  // These are 43 characters of unpadded base64url, which stand for 32 bytes. Python's decoder
  // wants the padding, so the script puts the "=" back.
  const std::string nonce = "q83vEjRWeJD-3q2-7_8AAQIDBAUGBwgJCgsMDQ4PEBE";
  auto proofs = a->kelmTLSProofs(nonce, fp);
  ASSERT_EQ(proofs.size(), 2u);

  // The client's side: from its code, the pin of the certificate and its nonce.
  std::string script =
      "import base64, hashlib, hmac\n"
      "pin = " + core::Quote(tlsutil::NormalizePin(fp)) + "\n"
      "n = base64.urlsafe_b64decode(" + core::Quote(nonce) + " + '=')\n"
      "for code in [" + core::Quote(ann->Code) + ", " + core::Quote(bob->Code) + "]:\n"
      "    v = hashlib.sha256(code.encode()).hexdigest()\n"
      "    key = hashlib.pbkdf2_hmac('sha256', v.encode(), b'CorvaneKelm identity proof key v1\\x00' + pin.encode(), 600000, 32)\n"
      "    mac = hmac.new(key, b'CorvaneKelm identity proof HMAC inputs v1\\x00' + n + pin.encode(), hashlib.sha256).digest()\n"
      "    print(base64.urlsafe_b64encode(mac).decode().rstrip('='))\n";
  // The script knows only the codes, the pin and the nonce, and goes through the codes in the
  // order they were made. Equal output therefore fixes both the proofs and their order.
  EXPECT_EQ(python(script), proofs[0] + "\n" + proofs[1] + "\n");
}

TEST_F(AuthTest, ProofKeysAreDerivedOncePerCodeAndDroppedOnRevoke) {
  std::atomic<int> derivations = 0;
  // Stands in for the slow derivation and counts its calls. The first key bytes come from the
  // verifier and the fingerprint, so different inputs can lead to different keys.
  auto a = open({.deriveProofKey = [&](std::string_view v, std::string_view fp) -> core::Result<tlsutil::ProofKey> {
    ++derivations;
    std::this_thread::sleep_for(20ms);  // long enough for concurrent callers to meet
    if (v.empty()) return core::Fail(core::Error("bad"));
    tlsutil::ProofKey k{};
    k[0] = static_cast<uint8_t>(v[0]);
    k[1] = static_cast<uint8_t>(fp[0]);
    return k;
  }});
  const std::string fp = tlsutil::Fingerprint("cert");
  const std::string nonce(43, 'A');
  EXPECT_TRUE(a->kelmTLSProofs(nonce, fp).empty());  // no codes

  auto ann = a->createTech("Ann", 0ns, false);
  auto bob = a->createTech("Bob", 0ns, false);
  ASSERT_TRUE(ann && bob);
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { EXPECT_EQ(a->kelmTLSProofs(nonce, fp).size(), 2u); });
  for (auto& t : threads) t.join();
  // Six threads ask for two codes each, twelve requests in all, yet each key is derived once; the
  // other callers wait for it.
  EXPECT_EQ(derivations, 2);

  // The same fingerprint written otherwise hits the same entries.
  auto p1 = a->kelmTLSProofs(nonce, fp);
  auto p2 = a->kelmTLSProofs(nonce, " " + core::ToLower(fp));
  EXPECT_EQ(derivations, 2);
  EXPECT_EQ(p1, p2);
  // The keys are cached by now, so it is the MAC step that fails on this nonce, and both codes are
  // left out without an error.
  EXPECT_TRUE(a->kelmTLSProofs("bad nonce", fp).empty());

  ASSERT_TRUE(a->revokeTech(ann->Tech.ID).value());
  EXPECT_EQ(a->kelmTLSProofs(nonce, fp).size(), 1u);
  EXPECT_EQ(derivations, 3);  // the whole cache went; Bob's key is derived again

  auto brief = a->createTech("Brief", 1min, false);
  ASSERT_TRUE(brief);
  EXPECT_EQ(a->kelmTLSProofs(nonce, fp).size(), 2u);
  // The code was made at this clock reading less one minute, so it is exactly at its end and no
  // longer gets a proof.
  clock_.advance(1min);
  EXPECT_EQ(a->kelmTLSProofs(nonce, fp).size(), 1u);
}

TEST_F(AuthTest, ResetAdminPasswordKeepsTheCodes) {
  {
    auto a = open();
    ASSERT_TRUE(a->createTech("Ann", 0ns, false));
    // Codes are counted whether they have expired or not, so this very short lifetime still adds
    // to the count of 2.
    ASSERT_TRUE(a->createTech("Bob", 1ns, false));
  }
  auto none = ResetAdminPassword(dir_);
  // The count is filled in although the call fails, so a caller can report it along with the
  // message.
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().message(), "no admin password is set - the console already shows the setup screen");
  EXPECT_EQ(none.techCount, 2);

  {
    auto a = open();
    ASSERT_TRUE(a->setInitialAdminPassword("right password"));
  }
  std::string before = fileText();
  auto reset = ResetAdminPassword(dir_);
  ASSERT_TRUE(reset.status) << reset.status.error().message();
  EXPECT_EQ(reset.techCount, 2);
  auto f = fileJSON();
  EXPECT_FALSE(f.contains("admin_salt") || f.contains("admin_hash") || f.contains("iters"));
  EXPECT_EQ(f.at("techs").as_array().size(), 2u);
  // The expected text is the opening brace and newline followed by everything from the techs line
  // on. The reset must thus take out the three admin keys and leave every other byte unchanged.
  EXPECT_EQ(fileText(), before.substr(0, 2) + before.substr(before.find("  \"techs\"")));
  auto a = open();
  EXPECT_TRUE(a->setupRequired());
  EXPECT_EQ(a->listTechs().size(), 2u);

  fs::remove(authPath());
  fs::create_directory(authPath());
  // The store cannot be opened here, so there is no list to count and the count is 0.
  auto bad = ResetAdminPassword(dir_);
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.techCount, 0);
}

// The file writes of recorded uses, watched: how many, and whether a sign-in
// check could run while one was under way.
struct WriteProbe {
  std::atomic<int> writes = 0;
  std::atomic<bool> watching = false;
  std::atomic<int> checksDuringWrite = 0;
  auth* a = nullptr;
  // Kept past the write: a check still waiting for `mu` ends once the writer lets go.
  std::vector<std::future<bool>> checks;

  std::function<core::Status(const std::string&, std::string_view)> fn() {
    return [this](const std::string& path, std::string_view text) {
      // Watching is for writes made by flushUses only. saveLocked writes while mu is held, so a
      // check started then would use up the whole ten seconds.
      if (watching && a != nullptr) {
        // The check runs on another thread; it waits for `mu` when the write holds it.
        checks.push_back(std::async(std::launch::async, [this] { return a->validSession("no such session"); }));
        if (checks.back().wait_for(10s) == std::future_status::ready) checksDuringWrite++;
      }
      writes++;
      return platform::SaveFile(path, text, {.mode = 0600});
    };
  }
};

TEST_F(AuthTest, UsesAreWrittenOutsideTheLock) {
  // Declared before the store, because the store's writer function points back to the probe and
  // may be called until the store is gone.
  WriteProbe probe;
  auto a = open({.writeFile = probe.fn()});
  probe.a = a.get();
  auto ann = a->createTech("Ann", 0ns, false);
  ASSERT_TRUE(ann);
  probe.watching = true;
  ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  EXPECT_EQ(probe.writes, 1);  // the use waits for flushUses
  ASSERT_TRUE(a->flushUses());
  EXPECT_EQ(probe.writes, 2);
  // The check started during the write came back in time, which it can do only when the writer
  // does not hold mu.
  EXPECT_EQ(probe.checksDuringWrite, 1);
  ASSERT_TRUE(a->flushUses());  // nothing new: no write
  EXPECT_EQ(probe.writes, 2);
  // Turned off before the store goes away, so that a write from its destructor could not start a
  // check on it.
  probe.watching = false;
}

TEST_F(AuthTest, UseWriterWritesAtMostOncePerIntervalAndOnStop) {
  WriteProbe probe;
  auto a = open({.useWriteInterval = std::chrono::hours(1), .writeFile = probe.fn()});
  auto ann = a->createTech("Ann", 0ns, false);
  ASSERT_TRUE(ann);
  a->startUseWriter();
  // The first use after a quiet time goes out at once.
  ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  ASSERT_TRUE(testsupport::WaitFor([&] { return fileText().find("\"last_used\"") != std::string::npos; }));
  // One write for the new code and one for its first use. The probe counts before it saves, so
  // once the text is in the file the number is up to date.
  EXPECT_EQ(probe.writes, 2);
  for (int i = 0; i < 100; ++i) {
    // Moves only the fake clock. The writer measures its interval with steady_clock, so these 100
    // seconds bring the next write no closer.
    clock_.advance(1s);
    ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  }
  EXPECT_EQ(probe.writes, 2);  // the rest waits for the interval
  core::Time last = clock_.now();
  // The stop wakes the writer from its one-hour wait, and stopUseWriter then makes the third write
  // itself. All 100 uses are in it, of which last_used keeps the latest.
  a->stopUseWriter();
  EXPECT_EQ(probe.writes, 3);
  EXPECT_EQ(std::string(fileJSON().at("techs").as_array().at(0).as_object().at("last_used").as_string()),
            last.formatUTC());
  // Stopped: nothing more is written, not even by the destructor.
  clock_.advance(1s);
  // The code is still accepted after the stop; only the record of this use stays in memory.
  ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  a.reset();
  EXPECT_EQ(probe.writes, 3);
}

TEST_F(AuthTest, PendingUsesAreWrittenWhenTheStoreCloses) {
  {
    auto a = open();
    auto ann = a->createTech("Ann", 0ns, false);
    ASSERT_TRUE(ann);
    clock_.advance(1min);
    // No writer thread runs here, so the destructor at the end of the block is what puts the use
    // on disk.
    ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  }
  auto again = open();
  ASSERT_EQ(again->listTechs().size(), 1u);
  EXPECT_EQ(again->listTechs()[0].LastUsed, clock_.now());
}

TEST_F(AuthTest, AGuardCanHoldBackUseWrites) {
  WriteProbe probe;
  auto a = open({.writeFile = probe.fn()});
  auto ann = a->createTech("Ann", 0ns, false);
  ASSERT_TRUE(ann);
  std::atomic<bool> allow = true;
  std::atomic<int> turns = 0;
  a->startUseWriter([&](const std::function<void()>& write) {
    turns++;
    if (allow) write();
  });
  allow = false;  // as after a restore: the file on disk is no longer ours
  ASSERT_TRUE(a->checkTechCode(ann->Code).accepted);
  ASSERT_TRUE(testsupport::WaitFor([&] { return turns > 0; }));
  // Stopping asks the guard once more, and it refuses again. The call is also needed for
  // lifetimes: allow and turns are destroyed before the store, so the guard must be finished with
  // by then.
  a->stopUseWriter();
  // The single write is createTech's own, which does not go through the guard.
  EXPECT_EQ(probe.writes, 1);
  EXPECT_EQ(fileText().find("\"last_used\""), std::string::npos);
}

}  // namespace
}  // namespace corvane::server
