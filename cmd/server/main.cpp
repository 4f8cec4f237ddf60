#include <string>
#include <vector>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "cmd/server/cli.h"
#include "internal/platform/child_jobs.h"
#include "internal/platform/process.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // Each connection has a thread, and glibc would give each its own heap, which
  // keeps what its thread freed: a burst of large requests would leave the server
  // as large as the burst was. A few shared heaps give that memory back.
  ::mallopt(M_ARENA_MAX, 4);
#endif
  // DISM and the other tools end with the server, even after a crash.
  corvane::platform::EndChildrenWithThisProcess();
  corvane::platform::UseUtf8Console();
  return corvane::cli::Main(corvane::platform::ProgramArguments(argc, argv));
}
