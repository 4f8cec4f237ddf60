// Routes of access: ping and the identity proof, sign-in, sign-out, the admin
// password and technician access codes.
#include <boost/json/object.hpp>

#include "internal/core/json.h"
#include "internal/core/text.h"
#include "internal/platform/hostinfo.h"
#include "internal/server/access/auth.h"
#include "internal/server/access/update_check.h"
#include "internal/server/access/session.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/settings/config.h"
#include "internal/server/text_bounds.h"
#include "internal/tlsutil/tlsutil.h"

namespace corvane::server {

namespace json = core::json;
namespace bj = boost::json;

namespace {

// The default for decodeAuthJSON. A password change carries two passwords of up to 1024 bytes;
// fully escaped they take 2 x 6144 = 12288 bytes, which still fits.
constexpr size_t kAuthBodyLimit = 16384;
// The longest password, each byte written as a six-character escape, fits; a longer body
// is refused as such before its decode could pass a sign-in's memory cap.
constexpr size_t kSignInBodyLimit = 8192;
constexpr size_t kProofBodyLimit = 4096;
// Both bounds count bytes, not characters: six two-byte letters already make 12. Raising the
// maximum means checking the body limits too, since one byte can take six in the JSON.
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMinPasswordBytes = 12;

// The fingerprint is left out of the reply when it is empty. The handlers fill these reply structs
// by position, so the order of the members matters.
struct PingReply {
  std::string product, name, version;
  bool secured = false;
  std::string fingerprint;
};
void ToJSON(json::Writer& w, const PingReply& p) {
  w.beginObject()
      .field("product", p.product)
      .field("name", p.name)
      .field("version", p.version)
      .field("secured", p.secured)
      .fieldOmit("fingerprint", p.fingerprint)
      .endObject();
}

struct KelmProofReply {
  int64_t version = 1;
  std::string fingerprint;
  std::vector<std::string> proofs;
};
void ToJSON(json::Writer& w, const KelmProofReply& p) {
  w.beginObject().field("version", p.version).field("fingerprint", p.fingerprint).field("proofs", p.proofs).endObject();
}

// Shared by the status, setup and sign-in replies. After a successful setup or sign-in it is the
// fixed pair false, true rather than a fresh query.
struct AuthStatus {
  bool setup_required = false;
  bool authenticated = false;
};
void ToJSON(json::Writer& w, const AuthStatus& s) {
  w.beginObject().field("setup_required", s.setup_required).field("authenticated", s.authenticated).endObject();
}

// Optional fields are left out when empty or false, so an admin's reply is just {"role":"admin"}.
struct WhoamiReply {
  std::string role, name;
  bool profile_secrets = false;
  bool save_code_on_media = false;
};
void ToJSON(json::Writer& w, const WhoamiReply& r) {
  w.beginObject()
      .field("role", r.role)
      .fieldOmit("name", r.name)
      .fieldOmit("profile_secrets", r.profile_secrets)
      .fieldOmit("save_code_on_media", r.save_code_on_media)
      .endObject();
}

// Strict decoding: at most 16 KiB, known keys only, one value and nothing after it.
// A JSON null gives an empty object.
core::Result<bj::object> decodeAuthJSON(httpd::Request& r, std::shared_ptr<core::MemoryHolder> memory,
                                        std::initializer_list<std::string_view> keys,
                                        size_t maxBytes = kAuthBodyLimit) {
  // Callers name the keys they accept. handleTechCreate passes an empty list and checks the names
  // itself.
  return json::DecodeObject(r.Body(), {.maxBytes = maxBytes, .strict = true, .memory = memory}, keys);
}

// A sign-in's body, read within the sign-ins' share and a short time: bodies
// sent at a steady crawl cannot keep the place and memory of the next sign-in.
core::Result<bj::object> decodeSignIn(Server& s, httpd::Request& r) {
  // Set before the decode because that is what reads the body.
  r.LimitBodyTime(kSignInBodyTime);
  return decodeAuthJSON(r, s.bodyMemoryFor(r, true), {"password"}, kSignInBodyLimit);
}

// A text field that must be a string when present.
core::Result<std::string> textField(const core::Result<bj::object>& body, std::string_view key) {
  // A failed decode is passed through, so callers can nest the two calls and test one result. An
  // absent field gives an empty string, which the caller must judge; a value of another type is an
  // error.
  if (!body) return core::Fail(body.error());
  ASSIGN_OR_RETURN(auto v, json::RequireString(*body, key));
  return v.value_or("");
}

// From this machine: the peer is loopback or one of this machine's own addresses, so
// the console opened at the LAN address on the server itself counts too.
bool requestFromThisMachine(const httpd::Request& r) {
  return platform::IsMachineAddress(core::TrimSpace(httpd::HostOf(core::TrimSpace(r.RemoteAddr()))));
}

}  // namespace

// secured turns true once an admin password is set, so a client can tell a fresh server from one
// that is in use.
core::Status Server::handlePing(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, PingReply{"corvane", cfg_.Name, cfg_.Version, !auth_->setupRequired(), fingerprint_});
  return core::Ok();
}

// Answers a client's nonce with proofs made from it and this server's certificate fingerprint. The
// request is checked completely before the gate, and the proofs are made behind it.
core::Status Server::handleKelmProof(httpd::ResponseWriter& w, httpd::Request& r) {
  const core::Error bad = httpError(400, "invalid Kelm identity-proof request");
  // Strict, and unlike the other requests a null is no request at all.
  auto v = json::Decode(r.Body(), {.maxBytes = kProofBodyLimit, .strict = true, .memory = bodyMemoryFor(r)});
  if (!v) return core::Fail(bad);
  if (!v->is_object() || !json::CheckKnownFields(v->get_object(), {"nonce"})) return core::Fail(bad);
  auto n = json::RequireString(v->get_object(), "nonce");
  if (!n) return core::Fail(bad);
  const std::string nonce = n->value_or("");
  // An absent nonce arrives here as an empty string. The decoded bytes serve only as a check;
  // kelmTLSProofs gets the text as it was sent.
  if (auto raw = tlsutil::DecodeKelmProofNonce(nonce); !raw) return core::Fail(httpError(400, raw.error().message()));
  // A slow body from anyone must not hold up a restore: the gate comes after it.
  auto gate = enterRestoreGate(w);
  // The gate was handed the response, so when it refuses nothing more is written and the handler
  // ends with Ok. The same pattern is used in setup and sign-in. The gate object lives until the
  // handler returns.
  if (!gate) return core::Ok();
  auto proofs = auth_->kelmTLSProofs(nonce, fingerprint_);
  if (proofs.empty()) {
    return core::Fail(
        httpError(409, "this Kelm has no technician access code available for automatic identity verification"));
  }
  writeJSON(w, 200, KelmProofReply{1, fingerprint_, std::move(proofs)});
  return core::Ok();
}

core::Status Server::handleAuthStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  writeJSON(w, 200, AuthStatus{auth_->setupRequired(), isAdmin(r)});
  return core::Ok();
}

// Sets the first admin password and signs the caller in with it. Place and state are checked
// before the body is read, so a refused caller costs no body memory.
core::Status Server::handleAuthSetup(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!requestFromThisMachine(r)) {
    return core::Fail(
        httpError(403, fmt::format("initial admin setup is only allowed at {} on the Kelm computer", consoleHere())));
  }
  // Two requests can both get past this line, because each still has its body to read. What
  // happens then is up to setInitialAdminPassword, whose failure is passed on below.
  if (!auth_->setupRequired()) return core::Fail(core::Error(errAdminPasswordSet));
  const core::Error bad = httpError(400, "password must be 12 to 1024 bytes");
  auto password = textField(decodeSignIn(*this, r), "password");
  if (!password) return core::Fail(bad);
  // A missing password is an empty string by now and falls under the minimum, so it gets the same
  // message.
  if (password->size() < kMinPasswordBytes || password->size() > kMaxPasswordBytes) return core::Fail(bad);
  auto gate = enterRestoreGate(w);  // after the body, as for a sign-in
  if (!gate) return core::Ok();
  TRY(auth_->setInitialAdminPassword(*password));
  // The session comes after the password has been stored, and its cookie goes into the headers
  // before the reply is written.
  ASSIGN_OR_RETURN(std::string token, auth_->newSession());
  setSessionCookie(w, token);
  writeJSON(w, 200, AuthStatus{false, true});
  return core::Ok();
}

// The lockout is tested twice: here, before any of the body is read, and again by login, because
// other attempts from the address may have failed while this body came in.
core::Status Server::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  // Without the port, attempts over different connections from one address count together.
  const std::string addr = httpd::HostOf(r.RemoteAddr());
  if (auto l = auth_->lockedOut(addr); l.locked) return core::Fail(httpError(429, lockoutMessage(l.remaining)));
  const core::Error bad = httpError(400, "body must be JSON: {\"password\": \"...\"}");
  auto password = textField(decodeSignIn(*this, r), "password");
  if (!password) return core::Fail(bad);
  // Only the upper bound is checked. A short or missing password goes on to login and is answered
  // like any other wrong one.
  if (password->size() > kMaxPasswordBytes) return core::Fail(bad);
  // A slow body from anyone must not hold up a restore: the gate comes after it.
  auto gate = enterRestoreGate(w);
  if (!gate) return core::Ok();
  ASSIGN_OR_RETURN(loginResult res, auth_->login(addr, *password));
  switch (res.outcome) {
    case loginOutcome::lockedOut:
      return core::Fail(httpError(429, lockoutMessage(res.retryAfter)));
    case loginOutcome::wrongPassword:
      return core::Fail(httpError(401, "wrong password"));
    case loginOutcome::ok:
      break;
  }
  // Signed in: the admin's, who always gets a place.
  markCredentials(w, r, httpd::Request::Credentials::admin, sessionMark(res.token));
  setSessionCookie(w, res.token);
  writeJSON(w, 200, AuthStatus{false, true});
  return core::Ok();
}

// Without a session cookie this still clears the cookie and answers 204, so signing out twice does
// no harm.
core::Status Server::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  if (std::string token = sessionCookie(r); !token.empty()) {
    auth_->dropSession(token);
    // The session is dropped first, so that no new request can use it while those already marked
    // with its key are ended.
    const std::string key = sessionMark(token).key;
    endCredentials([&](std::string_view k) { return k == key; }, &r);
  }
  // Must come before WriteHeader, since the cookie is cleared by a response header.
  clearSessionCookie(w);
  w.WriteHeader(204);
  return core::Ok();
}

// Changes the admin password and keeps the caller's own session. Form and lengths are checked
// first, then the current password, and nothing is changed until both have passed.
core::Status Server::handlePasswordChange(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = decodeAuthJSON(r, bodyMemoryFor(r), {"current", "new"});
  const core::Error bad = httpError(400, "new password must be 12 to 1024 bytes");
  if (!body) return core::Fail(bad);
  // A missing "current" becomes an empty string and goes on to the password check; a missing "new"
  // fails the minimum length.
  auto current = textField(body, "current");
  auto next = textField(body, "new");
  if (!current || !next || current->size() > kMaxPasswordBytes || next->size() < kMinPasswordBytes ||
      next->size() > kMaxPasswordBytes) {
    return core::Fail(bad);
  }
  if (!auth_->checkAdminPassword(*current)) return core::Fail(httpError(401, "current password is wrong"));
  // Every other session ends: a cookie taken before the change must not outlive it.
  const std::string kept = sessionCookie(r);
  TRY(auth_->setAdminPassword(*next, kept));
  const std::string keptKey = kept.empty() ? std::string() : sessionMark(kept).key;
  // The prefix spares the technicians, whose keys start with "tech:". Without a cookie keptKey is
  // empty and matches no session key, so all sessions end.
  endCredentials([&](std::string_view k) { return k.starts_with("session:") && k != keptKey; }, &r);
  w.WriteHeader(204);
  return core::Ok();
}

// The role is read from what was put into the request's context: a technician's name there means a
// technician, and its absence means the admin. The handler does no sign-in check, so it must be
// reached only by signed-in requests.
core::Status Server::handleWhoami(httpd::ResponseWriter& w, httpd::Request& r) {
  if (const auto* name = r.Context().value<std::string>(ctxTechName)) {
    // The value may be absent, which gives a null pointer and counts as false. The config is
    // loaded for each reply, so a changed setting shows at the next call.
    const bool* secrets = r.Context().value<bool>(ctxProfileSecrets);
    writeJSON(w, 200, WhoamiReply{"technician", *name, secrets && *secrets,
                                  !loadConfig(cfg_.DataDir).disallow_saved_tech_codes});
    return core::Ok();
  }
  writeJSON(w, 200, WhoamiReply{"admin"});
  return core::Ok();
}

core::Status Server::handleTechList(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, auth_->listTechs());
  return core::Ok();
}

// Creates an access code from a name and a lifetime. The lifetime is either 1 to 2160 hours or
// none at all; for example, {"name":"bench"} alone gives a code for 168 hours, one week.
core::Status Server::handleTechCreate(httpd::ResponseWriter& w, httpd::Request& r) {
  // The keys are checked here, so that a misspelt one is named in the refusal.
  auto body = decodeAuthJSON(r, bodyMemoryFor(r), {});
  if (!body) return core::Fail(httpError(400, "technician name is required"));
  for (const auto& kv : *body) {
    std::string_view key = kv.key();
    if (key != "name" && key != "valid_hours" && key != "no_expiration" && key != "profile_secrets") {
      return core::Fail(httpError(400, "unknown key " + core::Quote(key) +
                                           ": a technician code takes name, valid_hours, no_expiration and "
                                           "profile_secrets"));
    }
  }
  std::string name;
  int64_t validHours = 0;
  bool noExpiration = false, profileSecrets = false;
  bool ok = body.has_value();
  if (ok) {
    auto n = textField(body, "name");
    auto h = json::RequireInt64(*body, "valid_hours");
    auto ne = json::RequireBool(*body, "no_expiration");
    auto ps = json::RequireBool(*body, "profile_secrets");
    // All four fields must have the right type before any of them is used.
    ok = n && h && ne && ps;
    if (ok) {
      // Trimmed before the empty test and the length bound, so a name of spaces is refused and
      // outer spaces don't count towards the limit.
      name = std::string(core::TrimSpace(*n));
      validHours = h->value_or(0);
      noExpiration = ne->value_or(false);
      profileSecrets = ps->value_or(false);
    }
  }
  if (!ok || name.empty()) return core::Fail(httpError(400, "technician name is required"));
  TRY(checkTextBound("technician name", name, kNameMaxChars));
  if (!noExpiration) {
    // Zero stands for an absent field, so an explicit 0 gets the week too. With no_expiration it
    // is the one value allowed, and 24 hours together with it are refused as contradictory.
    if (validHours == 0) validHours = 168;
    if (validHours < 1 || validHours > 2160) {
      return core::Fail(
          httpError(400, "access code lifetime must be between 1 hour and 90 days, or no expiration"));
    }
  } else if (validHours != 0) {
    return core::Fail(httpError(400, "choose either a fixed access code lifetime or no expiration"));
  }
  // Zero is how createTech is told that the code does not expire. The range check above also keeps
  // the conversion to nanoseconds from overflowing, which would start at about 2.5 million hours.
  auto lifetime = noExpiration ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(std::chrono::hours(validHours));
  ASSIGN_OR_RETURN(protocol::TechCreateReply created, auth_->createTech(name, lifetime, profileSecrets));
  writeJSON(w, 201, created);
  return core::Ok();
}

// A failure while revoking is passed on as it is; an id that matches no code gives false and a
// 404.
core::Status Server::handleTechDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  ASSIGN_OR_RETURN(bool revoked, auth_->revokeTech(id));
  if (!revoked) return core::Fail(httpError(404, "no such access code"));
  // Its requests lose their class now, and its downloads stop.
  const std::string key = "tech:" + id;
  // The whole key is compared, so revoking id 7 ends "tech:7" and leaves "tech:71" alone.
  endCredentials([&](std::string_view k) { return k == key; });
  w.WriteHeader(204);
  return core::Ok();
}

// --- the check for newer server versions ------------------------------------------

core::Status Server::handleUpdateStatus(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, updates_->status());
  return core::Ok();
}

// Saves the mode and wakes the background task. Unlike the sign-in requests, the body is not
// decoded strictly.
core::Status Server::handleUpdateConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"mode": "daily|manual"})";
  auto body = json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  if (!body) return core::Fail(bodyError(body.error(), bad));
  std::string mode;
  if (!json::ReadString(*body, "mode", mode)) return core::Fail(httpError(400, bad));
  // The checker takes only the exact word "manual" as manual, so " Manual" saved as sent would
  // count as daily.
  mode = core::ToLower(core::TrimSpace(mode));
  if (mode != "daily" && mode != "manual") return core::Fail(httpError(400, "mode must be daily or manual"));
  if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) { c.server_update_mode = mode; }); !st) {
    return core::Fail(httpError(500, "saving config failed: " + st.error().message(), st.error()));
  }
  // Only after the save, because the woken pass reads the mode: daily checks at once, manual does
  // nothing. The reply does not wait for that pass and may still show the previous result.
  updates_->wake();
  writeJSON(w, 200, updates_->status());
  return core::Ok();
}

// Checks now, whatever the saved mode. The two settings that rule a check out are answered with
// 409 first; a check that was tried and failed gives 502.
core::Status Server::handleUpdateCheck(httpd::ResponseWriter& w, httpd::Request&) {
  const std::string url = updateCheckURL();
  if (url.empty()) return core::Fail(httpError(409, "update checking is disabled by CORVANE_UPDATE_URL=off"));
  if (updateCheckNotSetUp(url)) {
    return core::Fail(httpError(409, "update checking is not set up in this build: it names no update address"));
  }
  // Blocks until the check is done, and before that until one already running has finished, so the
  // status written below includes its result.
  if (auto st = updates_->checkUpdate(url); !st) {
    return core::Fail(httpError(502, "update check failed: " + st.error().message()));
  }
  writeJSON(w, 200, updates_->status());
  return core::Ok();
}

}  // namespace corvane::server
