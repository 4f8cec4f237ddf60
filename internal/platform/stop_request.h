#pragma once
// Being told that the program is asked to stop: Ctrl+C or Ctrl+Break in its console,
// its console window closed, the user logging off or the machine shutting down on
// Windows; SIGINT or SIGTERM on Linux.
//
// The first request calls the callback, once, on a thread of the watcher's own, so
// it may take its time (a graceful shutdown). A further request ends the process at
// once with kStopExitCode: an administrator pressing Ctrl+C again does not want to wait.
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <functional>
#include <memory>
#include <string>

namespace corvane::platform {

inline constexpr int kStopExitCode = 130;

class StopWatcher {
 public:
  virtual ~StopWatcher() = default;
};

// Starts watching; the request handling goes back to the system's when the watcher
// goes (which waits for a callback under way). One watcher at a time in a process:
// a second one while the first lives is an error. Null with `err` set when the
// watching cannot be set up.
std::unique_ptr<StopWatcher> OnStopRequest(std::function<void()> callback, std::string* err = nullptr);

}  // namespace corvane::platform
