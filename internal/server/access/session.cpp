/*
 * Reads the session token from a request's Cookie headers and writes the Set-Cookie headers that
 * store or expire it.
 */
#include "internal/server/access/session.h"

#include <string_view>

#include "internal/core/text.h"

namespace corvane::server {

std::string sessionCookie(const httpd::Request& r) {
  for (const auto& header : r.Header().Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = core::TrimSpace(rest.substr(0, semi));
      // Without the npos case, semi + 1 would wrap to 0 and the last part would be parsed forever.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == "corvane_session") {
        std::string_view v = part.substr(eq + 1);
        // "abc" in quotes becomes abc; the size test keeps a lone quote from counting as both
        // ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return "";
}

void setSessionCookie(httpd::ResponseWriter& w, const std::string& token) {
  w.Header().Add("Set-Cookie", "corvane_session=" + token + "; Path=/; Max-Age=43200; HttpOnly; Secure; SameSite=Strict");
}

void clearSessionCookie(httpd::ResponseWriter& w) { w.Header().Add("Set-Cookie", "corvane_session=; Path=/; Max-Age=0"); }

}  // namespace corvane::server
