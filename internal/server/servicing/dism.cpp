/*
 * Finds a dism.exe to use, checks that it is new enough for an image, runs it and digests what it
 * prints. A DismTool probes the inbox copy and the ADK copies with "/?", keeps the one with the
 * highest build, and caches path, build and probe time under one shared mutex. Runs take the
 * cached path, probing first if there is none, and log a condensed copy of the output when they
 * fail. The image check compares build families and probes again before it refuses. Free functions
 * at the end forward to one process-wide instance.
 */
#include "internal/server/servicing/dism.h"


#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/process.h"
#include "internal/platform/registry.h"
#include "internal/platform/sysprog.h"

namespace corvane::server {

namespace {

// A line made up of nothing but these characters is a bare progress figure or bar. The comma is
// not among them, so "1,2" counts as information.
constexpr std::string_view kNoiseChars = "=% .0123456789";
constexpr size_t kCondensedLimit = 16384;
// What is kept of one run's output: the listings that are read (packages, apps,
// WIM details) fit in the head many times over; the tail keeps the last error
// lines of a run that printed far more.
constexpr size_t kOutputHead = 4 << 20;
constexpr size_t kOutputTail = 256 << 10;
// Enough for a "/?" probe, from which only the first version number is read.
constexpr size_t kProbeOutput = 64 << 10;

// Only a regular file counts: a directory of that name, or a path that cannot be examined, is
// treated as absent.
bool fileExists(const std::string& path) {
  auto st = platform::StatPath(path);
  return st && st->isRegular();
}

// Joins Windows path elements with this machine's separator.
std::string joinPath(std::string root, std::initializer_list<std::string_view> parts) {
  while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  // The root has lost its trailing separators by now, so "/PF/Windows Kits/10/" and "/PF/Windows
  // Kits/10" give equal paths, which the duplicate check in adkDismCandidates relies on.
  for (auto p : parts) {
    if (!root.empty() && root.back() != '/') root += '/';
    root += p;
  }
  return root;
}

// The returned views point into `storage`, so it must outlive them and stay unchanged. A lone
// carriage return also ends a line, because progress bars are redrawn that way: "A\rB\r\n" gives
// "A", "B" and "".
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  storage.clear();
  storage.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      storage += '\n';
      // Takes CRLF as one line end; otherwise each such line would be followed by an extra blank
      // one and inflate the omitted count.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      storage += text[i];
    }
  }
  std::vector<std::string_view> lines;
  std::string_view rest(storage);
  for (;;) {
    size_t nl = rest.find('\n');
    // The remainder is kept even when empty, so there is at least one line, and text ending in a
    // newline yields a last blank one.
    if (nl == std::string_view::npos) {
      lines.push_back(rest);
      break;
    }
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// Case matters here, and "Error:" must open the line, so callers trim first; "Error code" may
// stand anywhere in it.
bool isErrorLine(std::string_view trimmed) {
  return core::HasPrefix(trimmed, "Error:") || trimmed.find("Error code") != std::string_view::npos;
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be one number in range: "12x", "" and an overflowing value all give none.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Meant for the log: arguments are not quoted, so the result cannot be split back into the
// original list.
std::string joinArgs(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

}  // namespace

// --- Builds and families -------------------------------------------------------

int64_t dismBuildFamily(int64_t build) {
  // Builds listed here are serviced by a DISM of their base build. Any other build is its own
  // family, so 27000 stays 27000 and families can still be compared as plain numbers.
  switch (build) {
    case 19042:
    case 19043:
    case 19044:
    case 19045:
      return 19041;
    case 22631:
      return 22621;
    case 26200:
    case 26300:
      return 26100;
    default:
      return build;
  }
}

// Expects a family, not a raw build: 26200 has no name here until dismBuildFamily has turned it
// into 26100.
std::string_view dismReleaseName(int64_t family) {
  switch (family) {
    case 19041: return "Windows 10, version 2004";
    case 22000: return "Windows 11, version 21H2";
    case 22621: return "Windows 11, version 22H2";
    case 26100: return "Windows 11, version 24H2";
    default: return {};
  }
}

int64_t imageBuildNumber(std::string_view version) {
  std::string_view v = core::TrimSpace(version);
  std::vector<std::string_view> fields;
  for (;;) {
    size_t dot = v.find('.');
    // At the last field `dot` is npos, and substr then takes all that is left.
    fields.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  // Three fields suffice, so "10.0.26100" is accepted. The 0 returned for anything unusable means
  // "unknown", which dismCanServiceImage lets through.
  if (fields.size() < 3) return 0;
  std::string_view f = fields[2];
  // A leading sign is part of a decimal integer.
  std::string_view digits = f;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign was taken off above because from_chars does not accept a leading plus.
  auto n = parseInt(digits);
  if (!n) return 0;
  return neg ? -*n : *n;
}

int64_t parseDismBuild(std::string_view helpOutput) {
  // All four numbers must be present and the third is captured. The first match wins, and "Image
  // Version:" can be that match as well.
  static const RE2 re(R"((?i)Version:\s*\d+\.\d+\.(\d+)\.\d+)");
  re2::StringPiece build;
  if (!RE2::PartialMatch(re2::StringPiece(helpOutput.data(), helpOutput.size()), re, &build)) return 0;
  return parseInt(std::string_view(build.data(), build.size())).value_or(0);
}

std::string upLevelServicingError::text() const {
  // The message shows the image's own build but demands the family: image build 26200 asks for
  // DISM build 26100 or newer.
  int64_t family = dismBuildFamily(imageBuild);
  std::string_view release = dismReleaseName(family);
  std::string kit = release.empty() ? std::string("the Windows ADK for this image's Windows release or newer")
                                    : fmt::format("the Windows ADK for {} or newer", release);
  return fmt::format(
      "this image is Windows build {}, which needs DISM build {} or newer to service, but the newest DISM on this "
      "Kelm is build {}. Install {} on the Kelm (only its Deployment Tools feature is needed) and try again - no "
      "restart needed - or run the Kelm on a Windows host of that release or newer.",
      imageBuild, family, dismBuild, kit);
}

core::Error makeUpLevelServicingError(int64_t imageBuild, int64_t dismBuild) {
  upLevelServicingError e{imageBuild, dismBuild};
  // The payload travels beside the finished text, so a caller can recognise this error by type and
  // read both builds without parsing the message.
  return core::Error(e.text()).WithPayload(e);
}

// --- Output handling -----------------------------------------------------------

bool isDismNoiseLine(std::string_view line) {
  for (std::string_view p : {"[", "Processing ", "Deployment Image Servicing", "Version:", "Image Version:"}) {
    if (core::HasPrefix(line, p)) return true;
  }
  // An empty line also ends up here, since there is no character to find in it.
  return line.find_first_not_of(kNoiseChars) == std::string_view::npos;
}

std::string condenseDismOutput(std::string_view output) {
  std::string storage;
  auto lines = splitLines(output, storage);
  std::string out;
  std::string_view last;
  bool haveLast = false;
  size_t omitted = 0;
  for (auto raw : lines) {
    std::string_view line = core::TrimSpace(raw);
    // Compares with the last line kept, not the last line read, so "A", a progress bar, "A" leaves
    // one "A". "A", "B", "A" keeps all three.
    if (line.empty() || isDismNoiseLine(line) || (haveLast && line == last)) {
      ++omitted;
      continue;
    }
    if (haveLast) out += '\n';
    out += line;
    last = line;
    haveLast = true;
  }
  // If every line was dropped, the text starts with this newline; the trim at the end removes it.
  if (omitted > 0) out += fmt::format("\n({} progress/duplicate line(s) omitted)", omitted);
  // Cutting comes after the count is appended, so the count survives at the end. The cut is by
  // bytes and may begin inside a line; the marker comes on top of the limit.
  if (out.size() > kCondensedLimit) {
    out = "...(truncated, showing the last 16KB)...\n" + out.substr(out.size() - kCondensedLimit);
  }
  return std::string(core::TrimSpace(out));
}

std::string firstError(std::string_view output, const core::Error& err) {
  std::string storage;
  auto lines = splitLines(output, storage);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = core::TrimSpace(lines[i]);
    if (!isErrorLine(line)) continue;
    // The explanation is the next line that says something: blanks, progress bars and further
    // error lines are passed over.
    for (size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view next = core::TrimSpace(lines[j]);
      if (next.empty() || isDismNoiseLine(next) || isErrorLine(next)) continue;
      // The pointer to the log file explains nothing, so the error line stands alone.
      if (core::HasPrefix(next, "The DISM log file")) return std::string(line);
      return fmt::format("{} - {}", line, next);
    }
    return std::string(line);
  }
  // No error line was printed, for instance because the program did not start; the run's own error
  // has to do.
  return err.message();
}

void logDismFailure(const std::vector<std::string>& args, const core::Error& err, std::string_view output) {
  core::log::Printf("dism {} FAILED: {}\n{}", joinArgs(args), err.message(), condenseDismOutput(output));
}

void dismPercentWriter::Write(std::string_view piece) {
  if (!onPercent_) return;
  // Up to three digits and one decimal directly before the percent sign, so "1000%" matches only
  // as "000%".
  static const RE2 re(R"(([0-9]{1,3}(?:\.[0-9])?)%)");
  re2::StringPiece rest(piece.data(), piece.size());
  re2::StringPiece match;
  std::string_view last;
  bool found = false;
  while (RE2::FindAndConsume(&rest, re, &match)) {
    last = std::string_view(match.data(), match.size());
    found = true;
  }
  if (!found) return;
  double v = 0;
  auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  // Only the last figure of the piece is considered: if that is 150, nothing is reported, even
  // when an earlier one was valid.
  if (ec != std::errc() || p != last.data() + last.size() || v > 100) return;
  // Held during the callback so that calls do not overlap; the callback must therefore not call
  // Write on the same writer.
  std::lock_guard lk(mu_);
  onPercent_(v);
}

// --- The DISM choice -----------------------------------------------------------

DismTool::DismTool(DismHost host) : host_(std::move(host)) {
  // Each hook left empty gets the real machine's source, so a caller can replace just one of them.
  if (!host_.kitsRoot10) host_.kitsRoot10 = platform::WindowsKitsRoot10;
  if (!host_.getenv) {
    host_.getenv = platform::EnvironmentVariable;
  }
  if (!host_.now) host_.now = core::Time::Now;
  if (host_.probeTimeout.count() <= 0) host_.probeTimeout = kDismProbeTimeout;
}

std::optional<std::string> DismTool::env(const std::string& name) const { return host_.getenv(name); }

std::string DismTool::kitsRoot10() const {
  // A failed registry read becomes an empty string, which adkDismCandidates skips.
  auto root = host_.kitsRoot10();
  return root ? *root : std::string();
}

// The order is the registry root, then the two program folders. It decides ties, because
// reresolveDISM moves on only for a strictly higher build.
std::vector<std::string> DismTool::adkDismCandidates() const {
  std::vector<std::string> roots;
  if (std::string r = kitsRoot10(); !r.empty()) roots.push_back(r);
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto v = env(var);
    if (v && !v->empty()) roots.push_back(joinPath(*v, {"Windows Kits", "10"}));
  }
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& root : roots) {
    std::string p = joinPath(root, {"Assessment and Deployment Kit", "Deployment Tools", "amd64", "DISM", "dism.exe"});
    if (std::find(seen.begin(), seen.end(), p) != seen.end()) continue;
    seen.push_back(p);
    if (fileExists(p)) out.push_back(p);
  }
  return out;
}

// Only the bare name "dism.exe" is looked up; an ADK path comes back as given. When the system
// folder has no such file, the bare name is returned and left to the program search path.
std::string DismTool::programPath(const std::string& exe) const {
  if (exe == "dism.exe") {
    if (auto root = env("SystemRoot"); root && !root->empty()) {
      std::string p = platform::SystemProgram("dism.exe", *root);
      if (fileExists(p)) return p;
    }
  }
  return exe;
}

DismTool::Presence DismTool::presence() const {
  std::string inbox = programPath("dism.exe");
  // A result other than the bare name means programPath has already seen the file, so only the
  // bare name needs the search. Nothing is started here and the cached choice is not touched.
  if (inbox != "dism.exe" || platform::ProgramExists(inbox)) return {true, inbox};
  if (auto adk = adkDismCandidates(); !adk.empty()) return {true, adk.front()};
  auto root = env("SystemRoot");
  std::string looked = root && !root->empty() ? platform::SystemProgram("dism.exe", *root)
                                              : platform::SystemProgram("dism.exe", std::string_view());
  return {false, looked};
}

std::string DismTool::missingText() const {
  Presence p = presence();
  if (p.found) return {};
  return fmt::format("image servicing needs Windows' DISM, and dism.exe is not on this server (looked for {}, "
                     "the program search path and the Windows ADK) - run Corvane on Windows, or install the "
                     "Windows ADK, to service images",
                     p.path);
}

int64_t DismTool::dismBuildNumber(const std::string& exe) const {
  auto r = platform::RunProgram(core::Context(), {.path = programPath(exe),
                                                  .args = {"/?"},
                                                  .timeout = host_.probeTimeout,
                                                  .outputCap = kProbeOutput});
  // A failing exit status alone does not discard the probe: if help text was printed, its version
  // is still used.
  if (!r.status && r.output.empty()) return 0;
  return parseDismBuild(r.output);
}

int64_t DismTool::reresolveDISM(std::chrono::nanoseconds maxAge) {
  // Held exclusively through all probes, so runs asking for the choice wait until it is made. Each
  // probe is bounded by probeTimeout.
  std::unique_lock lk(mu_);
  core::Time now = host_.now();
  // With a `maxAge` of 30 s, a probe 29 s old is reused and one exactly 30 s old is not. Zero
  // forces a new probe.
  if (!probedAt_.isZero() && now - probedAt_ < maxAge) return build_;
  int64_t inbox = dismBuildNumber("dism.exe");
  std::string best = "dism.exe";
  int64_t bestBuild = inbox;
  for (const auto& c : adkDismCandidates()) {
    int64_t b = dismBuildNumber(c);
    // Strictly newer only: a tie keeps the inbox DISM, and between equal ADK copies the earlier
    // one.
    if (b > bestBuild) {
      best = c;
      bestBuild = b;
    }
  }
  // Must run before path_ is overwritten, since comparing with the old path keeps a repeated probe
  // from logging the same choice again.
  if (best != "dism.exe" && best != path_) {
    core::log::Printf("servicing: using newer ADK DISM {} (build {}) instead of the inbox DISM (build {})",
                      core::Quote(best), bestBuild, inbox);
  }
  path_ = best;
  build_ = bestBuild;
  // Read again after the probes, so their duration does not count towards the age. It is set even
  // when no build was found, which spares later calls a new probe.
  probedAt_ = host_.now();
  return build_;
}

int64_t DismTool::ensureDISMResolved() {
  {
    // This shared lock must be released before reresolveDISM takes the exclusive one; holding both
    // in one thread would deadlock.
    std::shared_lock lk(mu_);
    if (!probedAt_.isZero()) return build_;
  }
  return reresolveDISM(std::chrono::nanoseconds(0));
}

std::string DismTool::dismExe() {
  {
    std::shared_lock lk(mu_);
    // path_ is empty only before the first probe, so it serves as the mark that a choice exists.
    if (!path_.empty()) return path_;
  }
  ensureDISMResolved();
  std::shared_lock lk(mu_);
  return path_;
}

int64_t DismTool::resolvedDismBuild() {
  {
    std::shared_lock lk(mu_);
    if (!path_.empty()) return build_;
  }
  return ensureDISMResolved();
}

core::Status DismTool::dismCanServiceImage(std::string_view version) {
  int64_t image = imageBuildNumber(version);
  int64_t dism = resolvedDismBuild();
  // An unknown build on either side is no ground for refusal.
  if (image == 0 || dism == 0) return core::Ok();
  // Families, not builds, are compared: DISM 19041 may service image 19045, as both belong to
  // 19041.
  if (dismBuildFamily(dism) >= dismBuildFamily(image)) return core::Ok();
  // Before refusing, looks for an ADK installed since the last probe, but at most every 30 s so
  // that repeated refusals stay cheap.
  dism = reresolveDISM(std::chrono::seconds(30));
  if (dism == 0 || dismBuildFamily(dism) >= dismBuildFamily(image)) return core::Ok();
  return core::Fail(makeUpLevelServicingError(image, dism));
}

DismRun DismTool::runDismProgress(const core::Context& ctx, std::function<void(double)> onPercent,
                                  const std::vector<std::string>& args) {
  // RunProgram hands over one stream in which standard output and standard error
  // interleave; the percentages are read from it as it arrives.
  std::optional<dismPercentWriter> percent;
  // Built in place because the writer holds a mutex and cannot be moved.
  if (onPercent) percent.emplace(std::move(onPercent));
  platform::Command cmd{.path = programPath(dismExe()),
                        .args = args,
                        .outputCap = kOutputHead,
                        .tailCap = kOutputTail};
  // The lambda refers to `percent`, which is a local of this function and outlives the run below.
  if (percent) cmd.onOutput = [&percent](std::string_view piece) { percent->Write(piece); };
  auto r = platform::RunProgram(ctx, cmd);
  DismRun out{std::move(r.output), std::move(r.status), r.exitCode};
  // A cancelled context replaces whatever status the run ended with, so callers see the
  // cancellation rather than the exit of a killed process.
  if (auto st = ctx.err(); !st) out.status = st;
  if (!out.status) logDismFailure(args, out.status.error(), out.output);
  return out;
}

DismRun DismTool::runDism(const std::vector<std::string>& args) {
  // Runs under a fresh context, so unlike runDismProgress it cannot be cancelled by the caller.
  auto r = platform::RunProgram(core::Context(), {.path = programPath(dismExe()),
                                                  .args = args,
                                                  .outputCap = kOutputHead,
                                                  .tailCap = kOutputTail});
  DismRun out{std::move(r.output), std::move(r.status), r.exitCode};
  if (!out.status) logDismFailure(args, out.status.error(), out.output);
  return out;
}

DismTool& dismTool() {
  // Constructed on first use, which the language makes thread-safe. Sharing it means one cached
  // choice for the free functions below.
  static DismTool tool;
  return tool;
}

std::string dismExe() { return dismTool().dismExe(); }
int64_t resolvedDismBuild() { return dismTool().resolvedDismBuild(); }
core::Status dismCanServiceImage(std::string_view version) { return dismTool().dismCanServiceImage(version); }
DismRun runDismProgress(const core::Context& ctx, std::function<void(double)> onPercent,
                        const std::vector<std::string>& args) {
  return dismTool().runDismProgress(ctx, std::move(onPercent), args);
}
DismRun runDism(const std::vector<std::string>& args) { return dismTool().runDism(args); }

}  // namespace corvane::server
