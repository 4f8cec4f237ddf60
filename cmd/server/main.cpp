#include <string>
#include <vector>

#include "cmd/server/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return corvane::cli::Main(args);
}
