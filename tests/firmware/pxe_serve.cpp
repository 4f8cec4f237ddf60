// corvane-pxe-serve: runs the network boot service alone, the way corvane-server
// runs it with network boot enabled, until SIGTERM or SIGINT. The firmware boot
// test starts it in a network namespace; it logs the server's own start-up line so
// that the test waits for the same text whichever program serves.
//
//   corvane-pxe-serve -bind IP -media DIR [-mode secure|direct] [-http-port N]
#include <signal.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/core/log.h"
#include "internal/pxe/pxe.h"

namespace {

int usage() {
  corvane::core::log::Line("usage: corvane-pxe-serve -bind IP -media DIR [-mode secure|direct] [-http-port N]");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvane;
  core::log::UseStderr();
  pxe::Config cfg;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "-bind") {
      cfg.BindIP = v;
    } else if (a == "-media") {
      cfg.MediaDir = v;
    } else if (a == "-mode") {
      cfg.BootMode = v;
    } else if (a == "-http-port") {
      cfg.HTTPPort = std::atoi(v.c_str());
    } else {
      return usage();
    }
  }
  if (cfg.BindIP.empty() || cfg.MediaDir.empty()) return usage();

  // The signals are taken by sigwait below, not by a handler.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  pxe::Service svc;
  auto st = svc.Start(cfg);
  if (!st) {
    core::log::Printf("WARNING: PXE failed to start: {}", st.error().message());
    return 1;
  }
  core::log::Printf("PXE network boot listening on {} (media root: {}, boot mode: {})", svc.BindIP(), svc.MediaDir(),
                    svc.BootMode());
  int sig = 0;
  sigwait(&stop, &sig);
  svc.Stop();
  core::log::Line("PXE network boot stopped");
  return 0;
}
