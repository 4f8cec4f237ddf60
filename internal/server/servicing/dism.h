#pragma once
// Every run of DISM goes through here: which dism.exe to run (the inbox one or a
// newer copy from an installed Windows ADK), whether it is new enough for an image,
// running it with its combined output and progress percentages, and reading the
// first meaningful error line out of what it printed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/timefmt.h"

namespace corvane::server {

// An image newer than every DISM on the server; carried as the payload of the
// error that dismCanServiceImage returns (the servicing routes answer it with 422).
struct upLevelServicingError {
  int64_t imageBuild = 0;
  int64_t dismBuild = 0;
  std::string text() const;
};
core::Error makeUpLevelServicingError(int64_t imageBuild, int64_t dismBuild);

// The family a Windows build belongs to (19045 -> 19041, 22631 -> 22621, ...).
int64_t dismBuildFamily(int64_t build);
// "Windows 11, version 24H2" for a family with a release name, else empty.
std::string_view dismReleaseName(int64_t family);
// The third field of a dotted version such as 10.0.22631.2861, or 0.
int64_t imageBuildNumber(std::string_view version);
// The build out of DISM's help output ("Version: 10.0.22621.2792"), or 0.
int64_t parseDismBuild(std::string_view helpOutput);

// A trimmed line that carries no information (progress bars, banners, blanks).
bool isDismNoiseLine(std::string_view line);
// The output as logged: noise and repeated lines dropped, at most the last 16 KiB.
std::string condenseDismOutput(std::string_view output);
// The text callers put after "mount: " and the like: DISM's first error line and
// the explanation after it, else the text of `err`.
std::string firstError(std::string_view output, const core::Error& err);
void logDismFailure(const std::vector<std::string>& args, const core::Error& err, std::string_view output);

// Reads progress percentages out of pieces of output as they arrive; the callback
// sees the last percentage of each piece, one call at a time.
class dismPercentWriter {
 public:
  explicit dismPercentWriter(std::function<void(double)> onPercent) : onPercent_(std::move(onPercent)) {}
  void Write(std::string_view piece);

 private:
  std::mutex mu_;
  std::function<void(double)> onPercent_;
};

struct DismRun {
  // What DISM printed: all of it up to 4 MiB, else the first 4 MiB, a line naming
  // what was left out, and the last 256 KiB.
  std::string output;
  core::Status status;  // the run's error (exit status, start failure, cancellation)
  int exitCode = -1;    // -1 when it did not start or was killed
};

// What the choice of DISM reads of the machine; tests replace parts of it.
struct DismHost {
  // The "KitsRoot10" registry value (platform::WindowsKitsRoot10 by default).
  std::function<core::Result<std::string>()> kitsRoot10;
  // An environment variable, none when unset (the process's own by default).
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::function<core::Time()> now;  // core::Time::Now by default
  // How long one "/?" probe may take; a DISM that hangs counts as build 0 instead of
  // holding the choice's lock (and with it every servicing run) for ever.
  std::chrono::milliseconds probeTimeout{0};  // 0: kDismProbeTimeout
};
inline constexpr std::chrono::milliseconds kDismProbeTimeout{30'000};

// The DISM choice and the runs made with it. The server uses one for the whole
// process (dismTool()); tests make their own.
class DismTool {
 public:
  explicit DismTool(DismHost host = {});

  // The chosen DISM ("dism.exe" or an ADK copy's full path), choosing first if needed.
  std::string dismExe();
  int64_t resolvedDismBuild();
  // Probes again unless the last probe is younger than `maxAge`; returns the build.
  int64_t reresolveDISM(std::chrono::nanoseconds maxAge);
  int64_t ensureDISMResolved();

  std::vector<std::string> adkDismCandidates() const;
  std::string kitsRoot10() const;
  int64_t dismBuildNumber(const std::string& exe) const;
  // The file that runs for `exe`: the inbox "dism.exe" is looked for in
  // %SystemRoot%\System32 first, then through the program search path.
  std::string programPath(const std::string& exe) const;

  // Whether a DISM can be started at all: the inbox one (as programPath finds it)
  // or an ADK copy. `path` is the one found, else where the inbox one was looked for.
  struct Presence {
    bool found = false;
    std::string path;
  };
  Presence presence() const;
  // Empty when a DISM is there; else the refusal of work that needs one, in plain words.
  std::string missingText() const;

  // No error when the chosen DISM may service an image of `version`, else an
  // error carrying upLevelServicingError.
  core::Status dismCanServiceImage(std::string_view version);

  // Runs the chosen DISM with `args` (each passed unchanged), cancellable through
  // `ctx`; `onPercent` (may be empty) sees the progress percentages.
  DismRun runDismProgress(const core::Context& ctx, std::function<void(double)> onPercent,
                          const std::vector<std::string>& args);
  DismRun runDism(const std::vector<std::string>& args);

 private:
  std::optional<std::string> env(const std::string& name) const;

  DismHost host_;
  std::shared_mutex mu_;
  std::string path_;
  int64_t build_ = 0;
  core::Time probedAt_;
};

// The process-wide DISM choice.
DismTool& dismTool();

std::string dismExe();
int64_t resolvedDismBuild();
core::Status dismCanServiceImage(std::string_view version);
DismRun runDismProgress(const core::Context& ctx, std::function<void(double)> onPercent,
                        const std::vector<std::string>& args);
DismRun runDism(const std::vector<std::string>& args);

}  // namespace corvane::server
