#include <cstdlib>

#include "internal/platform/sysprog.h"

namespace corvane::platform {

std::string SystemProgram(std::string_view name, std::optional<std::string_view> systemRoot) {
  std::string root;
  if (systemRoot) {
    root = *systemRoot;
  } else if (const char* v = std::getenv("SystemRoot")) {
    root = v;
  }
  if (root.empty()) root = "C:\\Windows";
  if (root.back() != '/') root += '/';
  return root + "System32/" + std::string(name);
}

Command CabExpandCommand(const std::string& cabPath, const std::string& expandedDir) {
  Command cmd;
  cmd.path = "cabextract";
  cmd.args = {"-q", "-d", expandedDir, cabPath};
  return cmd;
}

}  // namespace corvane::platform
