/*
 * Puts the archive first and the destination last, around a match-all file filter.
 */
#include "internal/platform/sysprog.h"

namespace corvane::platform {

std::vector<std::string> ExpandExeArgs(const std::string& cabPath, const std::string& expandedDir) {
  return {cabPath, "-F:*", "-R", expandedDir};
}

}  // namespace corvane::platform
