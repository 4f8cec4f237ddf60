/*
 * Finds programs by the file system's rules on Linux: Windows-style program paths are built with
 * forward slashes, and bare names are looked up in PATH, directory by directory.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/platform/sysprog.h"

namespace corvane::platform {

std::string SystemProgram(std::string_view name, std::optional<std::string_view> systemRoot) {
  std::string root;
  // A given but empty root skips the environment and falls through to the default.
  if (systemRoot) {
    root = *systemRoot;
  } else if (const char* v = std::getenv("SystemRoot")) {
    root = v;
  }
  if (root.empty()) root = "C:\\Windows";
  // "/tmp/win" and "/tmp/win/" both lead to "/tmp/win/System32/expand.exe".
  if (root.back() != '/') root += '/';
  return root + "System32/" + std::string(name);
}

namespace {
bool executableFile(const std::string& p) {
  struct stat st {};
  // The regular-file test is needed because directories can pass X_OK too.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

bool ProgramExists(std::string_view program) {
  if (program.empty()) return false;
  std::string name(program);
  if (name.find('/') != std::string::npos) return executableFile(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry, as in "/bin::/usr/bin", means the current directory.
    if (dir.empty()) dir = ".";
    if (executableFile(dir + "/" + name)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

Command CabExpandCommand(const std::string& cabPath, const std::string& expandedDir) {
  Command cmd;
  cmd.path = "cabextract";
  cmd.args = {"-q", "-d", expandedDir, cabPath};
  return cmd;
}

}  // namespace corvane::platform
