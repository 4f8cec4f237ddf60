/*
 * The byte-for-byte comparison: letter case, length and a trailing slash all count.
 */
#include "internal/platform/path_compare.h"

namespace corvane::platform {

bool SamePathName(std::string_view a, std::string_view b) { return a == b; }

}  // namespace corvane::platform
