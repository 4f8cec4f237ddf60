// Sign-in, sign-out, the admin password and technician access codes.
#include <arpa/inet.h>

#include "internal/server/auth.h"
#include "internal/server/server.h"

namespace corvane::server {

namespace json = core::json;
namespace bj = boost::json;

namespace {

// 16 KiB, well above the largest password allowed, so an over-long password normally reaches the
// handler's own length check instead of failing in ReadBody.
constexpr int64_t kAuthBodyLimit = 16384;
// Both limits count bytes, not characters: "é" in UTF-8 counts as two. The minimum applies only
// where a password is being set; sign-in and the "current" field check only the maximum.
constexpr size_t kMaxPasswordBytes = 1024;
constexpr size_t kMinPasswordBytes = 12;

struct AuthStatus {
  bool setup_required = false;
  bool authenticated = false;
};
void ToJSON(json::Writer& w, const AuthStatus& s) {
  w.beginObject().field("setup_required", s.setup_required).field("authenticated", s.authenticated).endObject();
}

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
core::Result<bj::object> decodeAuthJSON(httpd::Request& r, std::initializer_list<std::string_view> keys) {
  ASSIGN_OR_RETURN(std::string body, r.ReadBody(kAuthBodyLimit));
  auto v = json::Parse(body);
  if (!v) return core::Fail(v.error());
  // The body is parsed a second time only to refuse trailing data. The first pass has already
  // reported malformed JSON, so a failure here means a valid value followed by something else,
  // such as {"password":"x"}{}.
  if (!json::Parse(body, {.rejectTrailing = true})) {
    return core::Fail(core::Error("request body must contain exactly one JSON object"));
  }
  if (v->is_null()) return bj::object();
  if (!v->is_object()) return core::Fail(core::Error("json: cannot unmarshal into an object"));
  TRY(json::CheckKnownFields(v->get_object(), keys));
  return std::move(v->get_object());
}

// A text field that must be a string when present.
core::Result<std::string> textField(const bj::object& o, std::string_view key) {
  ASSIGN_OR_RETURN(auto v, json::RequireString(o, key));
  return v.value_or("");
}

// The host part of a remote address ("[::1]:443" gives "::1"); the whole text
// when it has no port.
std::string hostOf(std::string_view addr) {
  addr = core::TrimSpace(addr);
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':') {
      return std::string(addr.substr(1, close - 1));
    }
  }
  auto colon = addr.rfind(':');
  if (colon != std::string_view::npos && addr.find(':') == colon) return std::string(addr.substr(0, colon));
  return std::string(addr);
}

// Decides from the peer address alone, with no name lookup. Text that does not parse as an IPv4 or
// IPv6 address counts as not loopback.
bool requestFromLoopback(const httpd::Request& r) {
  // hostOf leaves the brackets on "[::1]" when no port follows, and inet_pton rejects them, so
  // they are stripped here.
  std::string host = hostOf(r.RemoteAddr());
  while (!host.empty() && (host.front() == '[')) host.erase(0, 1);
  while (!host.empty() && (host.back() == ']')) host.pop_back();
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    // An IPv4 peer on a dual-stack socket shows up as ::ffff:127.0.0.1. Its IPv4 part starts at
    // byte 12, so that byte is the one compared with 127.
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

// Walks each Cookie header, cutting it at semicolons, and returns the first corvane_session value
// with one pair of surrounding quotes removed. No cookie and an empty cookie both give an empty
// string, so callers cannot tell them apart.
std::string sessionCookie(const httpd::Request& r) {
  for (const auto& header : r.Header().Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = core::TrimSpace(rest.substr(0, semi));
      // The remainder is moved on before the part is examined, so a part without "=" is simply
      // passed over and the loop still ends.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == "corvane_session") {
        std::string_view v = part.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return "";
}

// Max-Age 43200 is 12 hours. HttpOnly keeps page scripts from reading the token, Secure limits it
// to HTTPS, and SameSite=Strict keeps browsers from sending it with requests started by other
// sites.
void setSessionCookie(httpd::ResponseWriter& w, const std::string& token) {
  w.Header().Add("Set-Cookie", "corvane_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace

std::string Server::requestSessionToken(const httpd::Request& r) { return sessionCookie(r); }

// The cookie is added only once a token exists, so a failure leaves the reply headers untouched.
// Call it before writing the reply, because the cookie travels in the headers.
core::Status Server::startSession(httpd::ResponseWriter& w) {
  ASSIGN_OR_RETURN(std::string token, auth_->newSession());
  setSessionCookie(w, token);
  return core::Ok();
}

void Server::handleAuthStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  writeJSON(w, 200, AuthStatus{auth_->setupRequired(), isAdmin(r)});
}

// The address is checked first, so a remote caller gets 403 whether or not a password exists. The
// body is read only after both early checks pass.
void Server::handleAuthSetup(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!requestFromLoopback(r)) {
    return writeErr(w, 403, "initial admin setup is only allowed at https://localhost:8967 on the Kelm computer");
  }
  if (!auth_->setupRequired()) return writeErr(w, 409, "admin password is already set");
  auto body = decodeAuthJSON(r, {"password"});
  // A failed body is turned into a failed password, so the single test below covers unreadable
  // JSON, a wrong type and a bad length, and *body is never touched when it holds an error.
  core::Result<std::string> password = body ? textField(*body, "password") : core::Result<std::string>(core::Fail(body.error()));
  if (!password || password->size() < kMinPasswordBytes || password->size() > kMaxPasswordBytes) {
    return writeErr(w, 400, "password must be 12 to 1024 bytes");
  }
  if (auto st = auth_->setInitialAdminPassword(*password); !st) {
    // setupRequired() was asked earlier, and another setup request may have finished since. That
    // case comes back as errAdminPasswordSet and gets the same 409 as the early check.
    if (st.error().is(errAdminPasswordSet)) return writeErr(w, 409, "admin password is already set");
    return writeErr(w, 500, st.error().message());
  }
  if (auto st = startSession(w); !st) return writeErr(w, 500, st.error().message());
  // The status is written out by hand because the new session is in the reply's cookie, not in the
  // request being answered.
  writeJSON(w, 200, AuthStatus{false, true});
}

void Server::handleLogin(httpd::ResponseWriter& w, httpd::Request& r) {
  // The port is dropped because each new connection usually comes from a different one; with it,
  // failed attempts from one host would be counted apart.
  std::string addr = hostOf(r.RemoteAddr());
  // Tested before the body is read, so a locked-out address costs no parsing and no password
  // check.
  if (auto l = auth_->lockedOut(addr); l.locked) return writeErr(w, 429, lockoutMessage(l.remaining));
  auto body = decodeAuthJSON(r, {"password"});
  core::Result<std::string> password = body ? textField(*body, "password") : core::Result<std::string>(core::Fail(body.error()));
  if (!password || password->size() > kMaxPasswordBytes) {
    return writeErr(w, 400, "body must be JSON: {\"password\": \"...\"}");
  }
  auto res = auth_->login(addr, *password);
  if (!res) return writeErr(w, 500, res.error().message());
  // login() can report a lockout of its own, so 429 has two sources: the check at the top and this
  // outcome.
  switch (res->outcome) {
    case loginOutcome::lockedOut:
      return writeErr(w, 429, lockoutMessage(res->retryAfter));
    case loginOutcome::wrongPassword:
      return writeErr(w, 401, "wrong password");
    case loginOutcome::ok:
      setSessionCookie(w, res->token);
      return writeJSON(w, 200, AuthStatus{false, true});
  }
}

// Replies 204 with or without a session, so signing out twice is harmless. The token is dropped on
// the server as well, because clearing the cookie alone would not end a session whose token was
// copied elsewhere.
void Server::handleLogout(httpd::ResponseWriter& w, httpd::Request& r) {
  if (std::string token = sessionCookie(r); !token.empty()) auth_->dropSession(token);
  // Max-Age=0 makes the browser delete the cookie. The name and Path must match those in
  // setSessionCookie, or the browser treats it as a different cookie and keeps the old one.
  w.Header().Add("Set-Cookie", "corvane_session=; Path=/; Max-Age=0");
  w.WriteHeader(204);
}

void Server::handlePasswordChange(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = decodeAuthJSON(r, {"current", "new"});
  core::Result<std::string> current = body ? textField(*body, "current") : core::Result<std::string>(core::Fail(body.error()));
  core::Result<std::string> next = body ? textField(*body, "new") : core::Result<std::string>(core::Fail(body.error()));
  if (!current || !next || current->size() > kMaxPasswordBytes || next->size() < kMinPasswordBytes ||
      next->size() > kMaxPasswordBytes) {
    return writeErr(w, 400, "new password must be 12 to 1024 bytes");
  }
  // The current password is asked for even within a signed-in session, and the new one is stored
  // only after it matches.
  if (!auth_->checkAdminPassword(*current)) return writeErr(w, 401, "current password is wrong");
  // Every other session ends: a cookie taken before the change must not outlive it.
  if (auto st = auth_->setAdminPassword(*next, sessionCookie(r)); !st) {
    return writeErr(w, 500, st.error().message());
  }
  w.WriteHeader(204);
}

// A technician is recognised by the name in the request context; a request without one is answered
// as admin. The route therefore depends on authentication having run before it.
void Server::handleWhoami(httpd::ResponseWriter& w, httpd::Request& r) {
  if (const auto* name = r.Context().value<std::string>(ctxTechName)) {
    const bool* secrets = r.Context().value<bool>(ctxProfileSecrets);
    // A missing secrets flag counts as false. The config value is a prohibition, so it is negated
    // to become the permission sent to the client.
    return writeJSON(w, 200, WhoamiReply{"technician", *name, secrets && *secrets,
                                         !loadConfig(cfg_.DataDir).disallow_saved_tech_codes});
  }
  writeJSON(w, 200, WhoamiReply{"admin"});
}

void Server::handleTechList(httpd::ResponseWriter& w, httpd::Request&) { writeJSON(w, 200, auth_->listTechs()); }

void Server::handleTechCreate(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = decodeAuthJSON(r, {"name", "valid_hours", "no_expiration", "profile_secrets"});
  std::string name;
  int64_t validHours = 0;
  bool noExpiration = false, profileSecrets = false;
  bool ok = body.has_value();
  if (ok) {
    auto n = textField(*body, "name");
    auto h = json::RequireInt64(*body, "valid_hours");
    auto ne = json::RequireBool(*body, "no_expiration");
    auto ps = json::RequireBool(*body, "profile_secrets");
    // A wrong type in one field fails the whole request; absent fields pass and take the defaults
    // below.
    ok = n && h && ne && ps;
    if (ok) {
      // Trimming comes before the empty test, so a name of spaces alone is refused.
      name = std::string(core::TrimSpace(*n));
      validHours = h->value_or(0);
      noExpiration = ne->value_or(false);
      profileSecrets = ps->value_or(false);
    }
  }
  if (!ok || name.empty()) return writeErr(w, 400, "technician name is required");
  if (!noExpiration) {
    // Zero, which is also what an absent field gives, means the default of 168 hours, or 7 days.
    // The upper bound of 2160 hours is 90 days.
    if (validHours == 0) validHours = 168;
    if (validHours < 1 || validHours > 2160) {
      return writeErr(w, 400, "access code lifetime must be between 1 hour and 90 days, or no expiration");
    }
  } else if (validHours != 0) {
    // No expiration together with, say, 24 hours is contradictory, so it is refused instead of one
    // setting silently winning.
    return writeErr(w, 400, "choose either a fixed access code lifetime or no expiration");
  }
  // Zero stands for no expiration here; a fixed lifetime can't be zero after the checks above. The
  // range check also keeps the conversion to nanoseconds from overflowing.
  auto lifetime = noExpiration ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(std::chrono::hours(validHours));
  auto created = auth_->createTech(name, lifetime, profileSecrets);
  if (!created) return writeErr(w, 500, created.error().message());
  writeJSON(w, 201, *created);
}

void Server::handleTechDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!auth_->revokeTech(r.PathValue("id"))) return writeErr(w, 404, "no such access code");
  w.WriteHeader(204);
}

}  // namespace corvane::server
