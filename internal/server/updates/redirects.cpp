#include "internal/server/updates/redirects.h"

#include "internal/core/text.h"

namespace corvane::server {

httpclient::Options refuseDowngradeRedirects(httpclient::Options o) {
  httpclient::RedirectCheck inner = std::move(o.checkRedirect);
  o.checkRedirect = [inner](const httpclient::RedirectHop& hop) -> core::Status {
    if (core::AsciiLower(hop.from.substr(0, 8)) == "https://" && core::AsciiLower(hop.to.substr(0, 7)) == "http://") {
      return core::Fail(core::Error("a redirect from https to plain http is refused"));
    }
    return inner ? inner(hop) : core::Ok();
  };
  return o;
}

}  // namespace corvane::server
