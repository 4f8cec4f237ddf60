#include <cstdio>

#include "cmd/server/cli.h"

namespace corvane::cli {

int runConsole(const runOptions&) {
  std::fprintf(stderr, "corvane-server: the server is not part of this build yet\n");
  return 1;
}

}  // namespace corvane::cli
