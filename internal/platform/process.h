#pragma once
// Running external programs: an argument vector (never a shell), a working folder,
// a time-out or a cancellation, combined output captured up to a cap. The program
// runs in its own process group; a time-out or cancellation ends the whole group.
// It never outlives the server: it is killed when the server's process ends, even
// by a crash (a parent-death signal here; a job object that kills on close on
// Windows).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace corvane::platform {

struct Command {
  std::string path;               // the program, run directly (no PATH search when it holds a '/')
  std::vector<std::string> args;  // arguments after the program name
  std::string dir;                // working folder; empty: the current one
  std::vector<std::string> env;   // "NAME=value" entries set on top of this process's environment
  std::optional<std::string> stdinData;  // fed to standard input, then closed; none: /dev/null
  std::chrono::milliseconds timeout{0};  // 0: no time-out
  size_t outputCap = 16 << 20;    // bytes of output kept; the rest is read and dropped
  // Bytes of the end of the output kept as well, for messages: when the output is
  // longer than both caps, it reads head, a line naming the bytes left out, tail.
  size_t tailCap = 0;
  // Sees each piece of output as it arrives (on the calling thread), before the cap.
  std::function<void(std::string_view)> onOutput;
};

struct RunResult {
  std::string output;   // standard output and standard error as they interleaved
  bool truncated = false;
  int exitCode = -1;    // -1 when the program did not start or was ended by a signal
  bool timedOut = false;
  // Ok for exit status 0; otherwise "exit status N", "signal: killed", the start
  // failure, or the context's error when it was cancelled.
  core::Status status;
};

RunResult RunProgram(const core::Context& ctx, const Command& cmd);

}  // namespace corvane::platform

namespace corvane::platform {

// The arguments this program was started with, after its name, as UTF-8. Windows
// gives main() its arguments in the ANSI code page, which cannot hold every name:
// there they are read from the wide command line instead.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Text this program writes to its console reads as UTF-8 (the Windows console shows
// the ANSI code page otherwise; a terminal here already does).
void UseUtf8Console();

}  // namespace corvane::platform
