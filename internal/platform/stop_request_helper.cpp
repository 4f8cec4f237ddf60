// A program that watches for stop requests, for the tests of OnStopRequest: prints
// "ready", then "stop requested" from the callback; "orderly" then ends with 0 after
// "stopped", "hold" keeps the callback busy for good (only a second request ends it).
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <windows.h>
#endif

#include "internal/platform/stop_request.h"

namespace {
void say(const char* line) {
  std::fputs(line, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc > 1 && std::strcmp(argv[1], "hold") == 0;
#ifdef _WIN32
  // Started in a process group of its own, it would ignore Ctrl+C.
  SetConsoleCtrlHandler(nullptr, FALSE);
#endif
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::string err;
  auto watcher = corvane::platform::OnStopRequest(
      [&] {
        say("stop requested");
        std::unique_lock lk(mu);
        if (hold) cv.wait(lk, [] { return false; });
        stopped = true;
        cv.notify_all();
      },
      &err);
  if (!watcher) {
    std::fprintf(stderr, "stop_request_helper: %s\n", err.c_str());
    return 1;
  }
  std::string second;
  if (corvane::platform::OnStopRequest([] {}, &second) != nullptr) {
    say("a second watcher was allowed");
    return 1;
  }
  say("ready");
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return stopped; });
  lk.unlock();
  watcher.reset();
  say("stopped");
  return 0;
}
