// The maker's addresses for the version check, set at build time.
#include "internal/server/access/update_check.h"

namespace corvane::server {

std::string_view updateAnnouncementEndpoint() { return CORVANE_UPDATE_ENDPOINT_TEXT; }

std::string_view trustedDownloadDomain() { return CORVANE_UPDATE_TRUSTED_DOMAIN_TEXT; }

}  // namespace corvane::server
