#include <cstdio>
#include <string>
#include <vector>

namespace corvane::cli {

// The Windows service sub-commands and the admin reset are not part of this build yet.
int runServiceCommand(const std::string& cmd, const std::vector<std::string>&) {
  std::fprintf(stderr, "corvane-server: %s: not available in this build yet\n", cmd.c_str());
  return 1;
}

}  // namespace corvane::cli
