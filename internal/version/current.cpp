// The only source that sees the version setting: changing it rebuilds this file.
#include "internal/version/version.h"

namespace corvane::version {

std::string_view Current() { return CORVANE_VERSION_TEXT; }

}  // namespace corvane::version
