#pragma once
// The admin session cookie "corvane_session".

#include <string>

#include "internal/httpd/httpd.h"

namespace corvane::server {

// The value of the first cookie of that name in the request (quotes taken off),
// empty when there is none.
std::string sessionCookie(const httpd::Request& r);
// Sets it for 12 hours, for this server's HTTPS pages only.
void setSessionCookie(httpd::ResponseWriter& w, const std::string& token);
// Ends it in the browser.
void clearSessionCookie(httpd::ResponseWriter& w);

}  // namespace corvane::server
