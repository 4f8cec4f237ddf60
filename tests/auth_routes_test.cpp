// Sign-in, sessions and technician access codes against the real server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Does no escaping; the password must hold no quotes or backslashes.
std::string jsonBody(const std::string& password) { return "{\"password\":\"" + password + "\"}"; }

// Starts from a server without an admin password, so tests that need one call setup() first. The
// server is a member and is already constructed when SetUp runs.
class AuthRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    jar_ = TempDir("corvane-jar-") + "/cookies";
    ASSERT_TRUE(s_.started());
  }
  // jar_ names the cookie file; its parent is the temporary directory made for it, and that is
  // what has to go.
  void TearDown() override { fs::remove_all(fs::path(jar_).parent_path()); }
  // Reads and writes the same jar, so that a login, a logout or a setup changes who the following
  // calls are.
  Reply post(const std::string& path, const std::string& body, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body,
                                     "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_.url(path), args);
  }
  Reply get(const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_.url(path), args);
  }
  // Setup answers with a session cookie, which leaves jar_ signed in as admin; newCode() depends
  // on that.
  void setup() {
    Reply r = post("/api/v1/auth/setup", jsonBody(kPassword));
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Cuts the code out of the reply: the marker is 8 characters long, and a code has 17, from
  // "CVN-" (4), two groups of 6 and the hyphen between them. Returns an empty string if the marker
  // is absent.
  std::string newCode(const std::string& body = R"({"name":"Anna"})") {
    Reply r = post("/api/v1/techs", body);
    EXPECT_EQ(r.status, 201) << r.body;
    auto at = r.body.find("\"code\":\"");
    return at == std::string::npos ? "" : r.body.substr(at + 8, 17);
  }
  static constexpr const char* kPassword = "correct horse battery";
  ServerProcess s_;
  std::string jar_;
};

TEST_F(AuthRoutes, SetupLoginWhoamiLogout) {
  EXPECT_EQ(get("/api/v1/auth").body, "{\"setup_required\":true,\"authenticated\":false}\n");
  // Eleven bytes, one too few. The next two bodies carry a password of sufficient length and fail
  // for an unknown key and for a second JSON value after the first.
  EXPECT_EQ(post("/api/v1/auth/setup", jsonBody("elevenbytes")).status, 400);
  EXPECT_EQ(post("/api/v1/auth/setup", R"({"password":"twelve bytes","x":1})").status, 400);
  EXPECT_EQ(post("/api/v1/auth/setup", R"({"password":"twelve bytes"} {})").status, 400);
  // Six characters of two UTF-8 bytes each: the minimum of twelve counts bytes, not characters.
  // White space after the object is allowed, unlike further JSON.
  Reply ok = post("/api/v1/auth/setup", "{\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}  \n");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"setup_required\":false,\"authenticated\":true}\n");
  // 64 hex digits are 32 bytes, and 43200 seconds are 12 hours.
  std::regex cookie("^corvane_session=[0-9a-f]{64}; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict$");
  EXPECT_TRUE(std::regex_match(ok.headers["set-cookie"], cookie)) << ok.headers["set-cookie"];
  // Once a password exists, setup is closed even to a signed-in admin with a valid body.
  EXPECT_EQ(post("/api/v1/auth/setup", jsonBody(kPassword)).status, 409);
  EXPECT_EQ(get("/api/v1/auth").body, "{\"setup_required\":false,\"authenticated\":true}\n");
  EXPECT_EQ(get("/api/v1/whoami").body, "{\"role\":\"admin\"}\n");
  EXPECT_NE(Curl(s_.url("/api/v1/ping")).body.find("\"secured\":true"), std::string::npos);

  Reply out = post("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  // Max-Age=0 makes curl drop the cookie from the jar, so the next call goes out without a
  // session.
  EXPECT_EQ(out.headers["set-cookie"], "corvane_session=; Path=/; Max-Age=0");
  EXPECT_EQ(get("/api/v1/whoami").status, 401);
  Reply bad = post("/api/v1/auth/login", jsonBody("wrong password!"));
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"error\":\"wrong password\"}\n");
  Reply in = post("/api/v1/auth/login", "{\"password\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}");
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(get("/api/v1/whoami").status, 200);
  EXPECT_EQ(Curl(s_.url("/api/v1/auth/logout"), {"-X", "POST"}).status, 204);  // without a cookie
}

// The attempts bypass the jar, so the admin session from setup() plays no part in them.
TEST_F(AuthRoutes, LockoutAfterFiveFailuresAlsoInParallel) {
  setup();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Curl(s_.url("/api/v1/auth/login"), {"-X", "POST", "--data", jsonBody("nope nope nope")}).status, 401);
  // The password is right this time; the lock has to win over it, or guessing could go on during
  // the lockout.
  Reply locked = Curl(s_.url("/api/v1/auth/login"), {"-X", "POST", "--data", jsonBody(kPassword)});
  EXPECT_EQ(locked.status, 429);
  std::smatch m;
  // The escaped bytes are an em dash in UTF-8. The waiting time is captured, since it depends on
  // how long the attempts took, and is only checked to lie within 1 to 60 seconds.
  std::regex text("^\\{\"error\":\"too many failed attempts \xe2\x80\x94 try again in ([0-9]+) seconds\"\\}\n$");
  ASSERT_TRUE(std::regex_match(locked.body, m, text)) << locked.body;
  int secs = std::stoi(m[1]);
  EXPECT_GE(secs, 1);
  EXPECT_LE(secs, 60);
}

// Uses a server of its own and sends the guesses at once. If failures were counted only after the
// password comparison, more than five requests could get past the limit before the first one was
// recorded.
TEST(AuthParallel, ParallelGuessesGetNoMoreThanFive) {
  ServerProcess s;
  ASSERT_TRUE(s.started());
  ASSERT_EQ(Curl(s.url("/api/v1/auth/setup"), {"-X", "POST", "--data", "{\"password\":\"the right password\"}"}).status, 200);
  // Sized beforehand so that each thread writes its own element, with no lock and no reallocation;
  // i is captured by value because the loop goes on changing it.
  std::vector<int> codes(12);
  std::vector<std::thread> ts;
  for (int i = 0; i < 12; ++i) {
    ts.emplace_back([&, i] {
      codes[i] = Curl(s.url("/api/v1/auth/login"), {"-X", "POST", "--data", "{\"password\":\"a wrong password\"}"}).status;
    });
  }
  for (auto& t : ts) t.join();
  int wrong = 0, locked = 0;
  for (int c : codes) {
    wrong += c == 401;
    locked += c == 429;
  }
  // Exact counts: of the 12 guesses 5 are judged and the other 7 are turned away.
  EXPECT_EQ(wrong, 5);
  EXPECT_EQ(locked, 7);
}

TEST_F(AuthRoutes, TechnicianCodes) {
  setup();
  EXPECT_EQ(get("/api/v1/techs").body, "[]\n");
  // The blanks around the name are trimmed, as the whoami reply below shows.
  std::string code = newCode(R"({"name":"  Anna  ","profile_secrets":true})");
  // The alphabet leaves out I, L, O, 0 and 1, which are easily confused when a code is typed by
  // hand.
  EXPECT_TRUE(std::regex_match(code, std::regex("^CVN-[A-HJKMNP-Z2-9]{6}-[A-HJKMNP-Z2-9]{6}$"))) << code;
  // error is pasted into the expected JSON as it stands, so quotes inside it must already be
  // escaped; the raw string for the unknown key keeps its backslashes for that reason.
  struct Case {
    std::string body, error;
  };
  const Case refusals[] = {
      {R"({"name":"  "})", "technician name is required"},
      {R"({"name":"x","valid_hours":2161})", "access code lifetime must be between 1 hour and 90 days, or no expiration"},
      {R"({"name":"x","valid_hours":-1})", "access code lifetime must be between 1 hour and 90 days, or no expiration"},
      {R"({"name":"x","no_expiration":true,"valid_hours":5})", "choose either a fixed access code lifetime or no expiration"},
      {R"({"name":"x","extra":1})",
       R"(unknown key \"extra\": a technician code takes name, valid_hours, no_expiration and profile_secrets)"},
  };
  // The limit is 90 days, or 2160 hours, so 2161 is the first value too long. A name of blanks
  // counts as missing.
  for (const auto& c : refusals) {
    Reply r = post("/api/v1/techs", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  Reply forever = post("/api/v1/techs", R"({"name":"Ben","no_expiration":true})");
  EXPECT_EQ(forever.status, 201);
  // The key is left out for a code without an end, not set to null.
  EXPECT_EQ(forever.body.find("expires_at"), std::string::npos);

  // The code works as a bearer token on an operator route and records its use.
  Reply who = Curl(s_.url("/api/v1/whoami"), {"-H", "Authorization: Bearer " + code});
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, "{\"role\":\"technician\",\"name\":\"Anna\",\"profile_secrets\":true,\"save_code_on_media\":true}\n");
  // Written out by the server shortly after.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    // Read afresh on every poll; a file caught before the update simply fails the search and is
    // tried again.
    std::ifstream f(s_.dataDir() + "/auth.json");
    std::string authJson(std::istreambuf_iterator<char>(f), {});
    return authJson.find("\"last_used\"") != std::string::npos;
  }));
  struct stat st {};
  ::stat((s_.dataDir() + "/auth.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Admin routes refuse it; a lower-case scheme or an empty code are refused.
  Reply adminRoute = Curl(s_.url("/api/v1/techs"), {"-H", "Authorization: Bearer " + code});
  // A valid technician code gets 401 here, not 403: on admin routes it does not count as a login
  // at all.
  EXPECT_EQ(adminRoute.status, 401);
  EXPECT_EQ(adminRoute.body, "{\"error\":\"admin login required\"}\n");
  EXPECT_EQ(Curl(s_.url("/api/v1/whoami"), {"-H", "Authorization: bearer " + code}).status, 401);
  Reply empty = Curl(s_.url("/api/v1/whoami"), {"-H", "Authorization: Bearer "});
  EXPECT_EQ(empty.body, "{\"error\":\"technician access code or admin login required\"}\n");

  // Revoked: no longer accepted.
  Reply list = get("/api/v1/techs");
  auto at = list.body.find("\"id\":\"");
  ASSERT_NE(at, std::string::npos);
  // The marker is 6 characters and an id 12. Ben's code is in the list too, so this relies on
  // Anna's coming first; the last check, that her code stopped working, would fail otherwise.
  std::string id = list.body.substr(at + 6, 12);
  EXPECT_EQ(Curl(s_.url("/api/v1/techs/" + id), {"-X", "DELETE", "-b", jar_}).status, 204);
  EXPECT_EQ(Curl(s_.url("/api/v1/techs/" + id), {"-X", "DELETE", "-b", jar_}).body,
            "{\"error\":\"no such access code\"}\n");
  EXPECT_EQ(Curl(s_.url("/api/v1/whoami"), {"-H", "Authorization: Bearer " + code}).status, 401);
}

// The boot client's check of the identity proof, written from the formulas.
const char* const kVerifier = R"PY(
import base64, hashlib, hmac, sys
code, fp, nonce = sys.argv[1], sys.argv[2], sys.argv[3]
verifier = hashlib.sha256(code.strip().encode()).hexdigest()
pin = fp.lower().replace(":", "").replace(" ", "").replace("-", "")
key = hashlib.pbkdf2_hmac("sha256", verifier.encode(), b"CorvaneKelm identity proof key v1\0" + pin.encode(), 600000, 32)
raw = base64.urlsafe_b64decode(nonce + "=")
mac = hmac.new(key, b"CorvaneKelm identity proof HMAC inputs v1\0" + raw + pin.encode(), hashlib.sha256).digest()
print(base64.urlsafe_b64encode(mac).decode().rstrip("="))
)PY";

// Recomputes the proof in Python from the access code, the fingerprint and the nonce, so that an
// error in the server's derivation cannot hide in shared code.
TEST_F(AuthRoutes, IdentityProofMatchesAnIndependentVerifier) {
  setup();
  // The nonce is well formed, so the refusal comes from the lack of any code to prove knowledge
  // of.
  Reply none = Curl(s_.url("/api/v1/kelm-proof"), {"-X", "POST", "--data", R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"});
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(none.body,
            "{\"error\":\"this Kelm has no technician access code available for automatic identity verification\"}\n");
  std::string code = newCode();
  // 43 URL-safe base64 characters carry 32 bytes without padding; the Python script adds the one
  // "=" that its decoder wants.
  const std::string nonce = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA";
  Reply r = Curl(s_.url("/api/v1/kelm-proof"), {"-X", "POST", "--data", "{\"nonce\":\"" + nonce + "\"}"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string ping = Curl(s_.url("/api/v1/ping")).body;
  // The marker is 15 characters long. A SHA-256 fingerprint is 32 hex pairs with 31 colons between
  // them, 95 characters.
  std::string fp = ping.substr(ping.find("\"fingerprint\":\"") + 15, 95);
  auto py = RunTool({"/usr/bin/python3", "-c", kVerifier, code, fp, nonce});
  ASSERT_EQ(py.status, 0) << py.err;
  std::string proof = py.out.substr(0, py.out.find('\n'));
  // One code exists, so there is exactly one proof; the line break that print() adds was cut off
  // above.
  EXPECT_EQ(r.body, "{\"version\":1,\"fingerprint\":\"" + fp + "\",\"proofs\":[\"" + proof + "\"]}\n");
  struct Case {
    std::string body, error;
  };
  // Two kinds of refusal: a malformed or oversized body gets the general message, a readable one
  // with a bad nonce the specific one. "AAAA" decodes to 3 bytes, and the last nonce is the valid
  // one from above with padding added.
  const Case bad[] = {
      {R"({"nonce":"AAAA","x":1})", "invalid Kelm identity-proof request"},
      {R"({"nonce":"AAAA"} {})", "invalid Kelm identity-proof request"},
      {"{\"nonce\":\"" + std::string(5000, 'A') + "\"}", "invalid Kelm identity-proof request"},
      {R"({"nonce":"AAAA"})", "kelm proof: nonce must be URL-safe base64 containing 32 bytes"},
      {R"({"nonce":"q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="})", "kelm proof: nonce must be URL-safe base64 containing 32 bytes"},
  };
  for (const auto& c : bad) {
    Reply b = Curl(s_.url("/api/v1/kelm-proof"), {"-X", "POST", "--data-binary", c.body});
    // Shortened so that the body of 5000 letters does not flood the failure message.
    EXPECT_EQ(b.status, 400) << c.body.substr(0, 40);
    EXPECT_EQ(b.body, "{\"error\":\"" + c.error + "\"}\n");
  }
}

// A second cookie file gives a second session of the same admin; after the change one must survive
// and the other must not.
TEST_F(AuthRoutes, PasswordChangeEndsOtherSessions) {
  setup();
  std::string other = TempDir("corvane-jar2-") + "/cookies";
  ASSERT_EQ(Curl(s_.url("/api/v1/auth/login"), {"-X", "POST", "--data", jsonBody(kPassword), "-c", other}).status, 200);
  EXPECT_EQ(Curl(s_.url("/api/v1/whoami"), {"-b", other}).status, 200);
  EXPECT_EQ(post("/api/v1/auth/password", R"({"current":"wrong one","new":"a brand new password"})").status, 401);
  // The current password is wrong here too, yet the answer is 400: the new one's length is judged
  // first.
  EXPECT_EQ(post("/api/v1/auth/password", R"({"current":"x","new":"short"})").status, 400);
  Reply ch = post("/api/v1/auth/password", std::string("{\"current\":\"") + kPassword + "\",\"new\":\"a brand new password\"}");
  EXPECT_EQ(ch.status, 204);
  EXPECT_EQ(get("/api/v1/whoami").status, 200);  // the changing session stays
  EXPECT_EQ(Curl(s_.url("/api/v1/whoami"), {"-b", other}).status, 401);
  // TearDown removes only the directory of jar_.
  fs::remove_all(fs::path(other).parent_path());
}

const std::string kSetupBody = "{\"password\":\"long enough password\"}";

// The wrapper is put before curl and decides which machine the request comes from; an empty one
// runs curl directly. The body is always acceptable, so a refusal is about the place and not the
// password.
Reply setupFrom(const std::string& base, const std::vector<std::string>& wrapper) {
  return Curl(base + "/api/v1/auth/setup", {"-X", "POST", "--data", kSetupBody}, wrapper);
}

std::string refusalNaming(const std::string& url) {
  return ErrorBody("initial admin setup is only allowed at " + url + " on the Kelm computer");
}

// On every address: the console line names localhost and the machine's other address;
// another computer is refused and told localhost; the server machine itself may set
// up at its LAN address.
// Every IPv4 address, and every address of both kinds (IPv4 peers arrive IPv4-mapped).
TEST(AuthSetup, OnEveryAddressTheServerMachineSetsUpAtItsLanAddress) {
  for (const char* every : {"0.0.0.0", ""}) {
    SCOPED_TRACE(every);
    // A fresh network pair and server for each pass, because a server accepts its initial setup
    // once.
    NetnsPair net;
    // Leaves the whole test, not just this pass, where the network cannot be built.
    if (!net.ok()) GTEST_SKIP() << net.why();
    ServerProcess s({}, "", {}, false, net.inA(), every);
    ASSERT_TRUE(s.started());
    const std::string port = std::to_string(s.port());
    const std::string lan = "https://" + net.ipA + ":" + port;
    EXPECT_TRUE(s.log().contains("\xe2\x80\x94 web console: https://localhost:" + port + "\n")) << s.log();
    EXPECT_TRUE(s.log().contains("web console from other computers: " + lan + "\n")) << s.log();
    // The other computer has to try first: after a successful setup the answer would be 409 and
    // would no longer show the refusal by address. Both requests use the same URL, so only the
    // sender differs.
    Reply r = setupFrom(lan, net.inB());
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, refusalNaming("https://localhost:" + port));
    Reply local = setupFrom(lan, net.inA());
    EXPECT_EQ(local.status, 200) << local.body;
  }
}

// On one LAN address: the console line names that address, the one that works, and so
// does the refusal; at that address on the server machine the setup is accepted.
TEST(AuthSetup, OnALanAddressTheServerMachineSetsItUp) {
  NetnsPair net;
  if (!net.ok()) GTEST_SKIP() << net.why();
  ServerProcess s({}, "", {}, false, net.inA(), net.ipA);
  ASSERT_TRUE(s.started());
  const std::string lan = "https://" + net.ipA + ":" + std::to_string(s.port());
  EXPECT_TRUE(s.log().contains("\xe2\x80\x94 web console: " + lan + "\n")) << s.log();
  // Bound to the LAN address alone, the server cannot be reached at localhost, so the log must not
  // send anyone there.
  EXPECT_FALSE(s.log().contains("localhost")) << s.log();
  EXPECT_FALSE(s.log().contains("from other computers")) << s.log();
  Reply r = setupFrom(lan, net.inB());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, refusalNaming(lan));
  Reply local = setupFrom(lan, net.inA());
  EXPECT_EQ(local.status, 200) << local.body;
  // Allowed a moment ago from this same place, setup is now closed.
  EXPECT_EQ(setupFrom(lan, net.inA()).status, 409);
}

// A second loopback address is this machine too, and the console line names it.
TEST(AuthSetup, OnASecondLoopbackAddress) {
  ServerProcess s({}, "", {}, false, {}, "127.0.0.2");
  ASSERT_TRUE(s.started());
  const std::string here = "https://127.0.0.2:" + std::to_string(s.port());
  EXPECT_TRUE(s.log().contains("\xe2\x80\x94 web console: " + here + "\n")) << s.log();
  Reply local = setupFrom(here, {});
  EXPECT_EQ(local.status, 200) << local.body;
}

}  // namespace
}  // namespace corvane::testing
