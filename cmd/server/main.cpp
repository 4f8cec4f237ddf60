#include <string>
#include <vector>

#include "cmd/server/cli.h"
#include "internal/platform/child_jobs.h"

int main(int argc, char** argv) {
  // DISM and the other tools end with the server, even after a crash.
  corvane::platform::EndChildrenWithThisProcess();
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::cli::Main(args);
}
