/*
 * Sets up and tears down the temporary account, folder rights and hidden share through which one
 * capture session delivers its image. Setup derives every name from the session ID, then creates
 * account, access list and share in that order, since the later two refer to the account by name.
 * Cleanup and the startup reconcile check each name against the same strict patterns before
 * deleting anything. Both directions go through one command runner, which applies the time limit
 * and turns exit failures into errors. The staging roots are the only state that changes after
 * construction, and they have their own mutex.
 */
#include "internal/server/capture/capture_drop.h"

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <cstdlib>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/process.h"
#include "internal/platform/sysprog.h"

namespace corvane::server {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;

namespace {

// Compiled once, on first use; initialization of a function-local static is thread-safe, and a
// const RE2 can be matched from several threads.
const RE2& captureAccountPattern() {
  static const RE2 re("^CVN[0-9A-F]{12}$");
  return re;
}

// A column gap is two or more blanks, so an account name holding single spaces stays in one piece.
const RE2& netUserColumnGap() {
  static const RE2 re("\\s{2,}");
  return re;
}

// Accepts both letter cases, while session IDs for new drops must be lower case.
bool isHex12(std::string_view s) {
  if (s.size() != 12) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Expects a cleaned path: with a trailing slash the result would be empty.
std::string baseName(std::string_view cleaned) {
  auto slash = cleaned.rfind('/');
  return std::string(slash == std::string_view::npos ? cleaned : cleaned.substr(slash + 1));
}

// Program output may span lines; a log line must not.
std::string forLog(const Error& e) { return core::EscapeForLog(e.message()); }

}  // namespace

// Maps ASCII letters by hand, so the locale plays no part: "0a1b2c3d4e5f" becomes
// "CVN0A1B2C3D4E5F". That is 15 characters, within the 20 that Windows allows for a local account
// name.
std::string captureAccountName(std::string_view sessionID) {
  std::string out = "CVN";
  for (char c : sessionID) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return out;
}

bool isCaptureAccountName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), captureAccountPattern());
}

bool isCaptureShareName(std::string_view name) {
  return !name.empty() && name.back() == '$' && isCaptureAccountName(name.substr(0, name.size() - 1));
}

// "PC1\CVN0A1B2C3D4E5F" gives "CVN0A1B2C3D4E5F". An empty host, as in "\CVN0A1B2C3D4E5F", or a
// second backslash gives an empty string, which cleanup takes as a refusal.
std::string captureAccountFromSaved(std::string_view saved) {
  std::string_view name = saved;
  if (auto bs = saved.find('\\'); bs != std::string_view::npos) {
    std::string_view host = saved.substr(0, bs);
    name = saved.substr(bs + 1);
    if (host.empty() || name.find('\\') != std::string_view::npos) return "";
  }
  return isCaptureAccountName(name) ? std::string(name) : "";
}

std::string captureParentDir(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept in the substring so that the parent of "/x" is computed from "/" and not
  // from an empty path.
  return core::CleanPath(path.substr(0, slash + 1));
}

// The comparison is exact and one level deep: with root "/srv/spool", "/srv/spool/0a1b2c3d4e5f"
// passes, but "/srv/spool/x/0a1b2c3d4e5f" and the root itself do not. Empty roots are skipped, and
// an empty list refuses every folder.
bool isCaptureStagingDir(std::string_view dir, std::span<const std::string> roots) {
  std::string cleaned = core::CleanPath(dir);
  if (!isHex12(baseName(cleaned))) return false;
  std::string parent = captureParentDir(cleaned);
  for (const auto& root : roots) {
    if (!root.empty() && core::CleanPath(root) == parent) return true;
  }
  return false;
}

std::vector<std::string> parseNetUserNames(std::string_view output) {
  std::vector<std::string> names;
  bool inTable = false;
  size_t pos = 0;
  // The bound includes size() so that a last line without a newline is still read; pos then moves
  // to size() + 1 and ends the loop.
  while (pos <= output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (core::HasPrefix(line, "----")) {
      inTable = true;
      continue;
    }
    if (core::HasPrefix(line, "The command completed")) {
      inTable = false;
      continue;
    }
    if (!inTable) continue;
    std::string_view rest = core::TrimSpace(line);
    re2::StringPiece text(rest.data(), rest.size());
    re2::StringPiece gap;
    size_t start = 0;
    // Cuts the row at each gap. For "Guest   Jo Ann" (14 characters) the gap starts at 5 and is 3
    // long, so the next name starts at 8; no further gap is found, "Jo Ann" runs to 14, and next
    // becomes 15, which ends the loop. A blank row yields no name.
    while (start <= rest.size()) {
      size_t end = rest.size();
      size_t next = rest.size() + 1;
      if (netUserColumnGap().Match(text, start, rest.size(), RE2::UNANCHORED, &gap, 1)) {
        // The match points into the same characters as rest, so subtracting the pointers gives the
        // offset within the row.
        end = static_cast<size_t>(gap.data() - rest.data());
        next = end + gap.size();
      }
      if (end > start) names.emplace_back(rest.substr(start, end - start));
      start = next;
    }
  }
  return names;
}

std::string capturePasswordFromBytes(std::span<const unsigned char> bytes) {
  std::string out(capturePasswordPrefix);
  // The index wraps around the 57 symbols: byte 3 and byte 60 both give 'D'.
  for (unsigned char b : bytes) out += capturePasswordAlphabet[b % capturePasswordAlphabet.size()];
  return out;
}

Result<std::string> randomCapturePassword() {
  unsigned char buf[capturePasswordRandomBytes];
  TRY(core::FillRandom(buf));
  std::string pw = capturePasswordFromBytes(buf);
  // Wipes the raw bytes with a call the compiler may not drop, as it could a plain memset on a
  // buffer that is about to go out of scope.
  OPENSSL_cleanse(buf, sizeof buf);
  return pw;
}

// roots_ copies from the member opts_, not from the parameter, which has already been moved from;
// this relies on opts_ being declared before roots_. After construction opts_ is only read, so it
// needs no lock, but the two callbacks may be called from several threads at once.
captureDropper::captureDropper(captureDropOptions opts) : opts_(std::move(opts)), roots_(opts_.stagingRoots) {
  if (!opts_.computerName) opts_.computerName = [] { return platform::ComputerName(); };
  if (!opts_.systemRoot) {
    opts_.systemRoot = [] { return platform::EnvironmentVariable("SystemRoot").value_or(""); };
  }
}

void captureDropper::setStagingRoots(std::vector<std::string> roots) {
  std::lock_guard lk(rootsMu_);
  roots_ = std::move(roots);
}

// Returns a copy, so callers can walk the list without holding the lock while another thread
// replaces it.
std::vector<std::string> captureDropper::stagingRoots() const {
  std::lock_guard lk(rootsMu_);
  return roots_;
}

std::vector<std::pair<std::string, std::string>> captureDropper::programPaths() const {
  std::string root = opts_.systemRoot();
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* program : {"net.exe", "icacls.exe"}) out.emplace_back(program, platform::SystemProgram(program, root));
  return out;
}

std::string captureDropper::missingProgramsText() const {
  std::vector<std::string> missing;
  for (const auto& [name, path] : programPaths()) {
    if (!platform::ProgramExists(path)) missing.push_back(name + " (looked for " + path + ")");
  }
  if (missing.empty()) return {};
  std::string list = missing[0];
  for (size_t i = 1; i < missing.size(); ++i) list += " and " + missing[i];
  return "a direct capture needs Windows' net.exe and icacls.exe to share a folder with the PC, and this server "
         "lacks " +
         list + " - capture to the boot USB's drive and upload the WIM instead";
}

Result<std::string> captureDropper::runCaptureCommandOutput(std::string_view program,
                                                            const std::vector<std::string>& args,
                                                            std::optional<std::string> stdinData) const {
  platform::Command cmd;
  cmd.path = platform::SystemProgram(program, opts_.systemRoot());
  cmd.args = args;
  cmd.stdinData = std::move(stdinData);
  cmd.timeout = opts_.timeout;
  // The background context carries no cancellation from the caller, so the timeout is what bounds
  // a run.
  platform::RunResult r = platform::RunProgram(core::Context::Background(), cmd);
  // Checked before the status, so that a timeout is reported as a deadline error and not as an
  // ordinary failure.
  if (r.timedOut) {
    Error limit(core::ErrDeadlineExceeded);
    return Fail(core::Wrapf(limit, "{} timed out: {}", program, limit.message()));
  }
  if (!r.status) {
    const Error& err = r.status.error();
    // The program's own text usually names the cause, so it is added to the error. It may span
    // lines, which is why callers here pass such errors through forLog before logging.
    std::string_view out = core::TrimSpace(r.output);
    if (out.empty()) return Fail(core::Wrapf(err, "{} failed: {}", program, err.message()));
    return Fail(core::Wrapf(err, "{} failed: {}: {}", program, err.message(), out));
  }
  return std::move(r.output);
}

Result<captureDrop> captureDropper::setupCaptureDrop(std::string_view sessionID, const std::string& dir,
                                                     std::string_view host) const {
  // The ID ends up on command lines; only the form we draw is accepted.
  if (!core::IsLowerHex(sessionID, 12)) return Fail(Errorf("capture drop: invalid session ID {}", core::Quote(sessionID)));
  captureDrop d;
  d.LocalUser = captureAccountName(sessionID);
  d.ShareName = d.LocalUser + "$";
  d.Share = "\\\\" + std::string(host) + "\\" + d.ShareName;
  d.UNCPath = d.Share + "\\capture.wim";
  std::string computer = opts_.computerName();
  d.Username = computer.empty() ? d.LocalUser : computer + "\\" + d.LocalUser;
  ASSIGN_OR_RETURN(d.Password, randomCapturePassword());
  d.Dir = dir;

  // "*" makes net.exe ask for the password (twice) on its standard input, so the
  // password shows up in no process listing or audit log.
  std::string answer = d.Password + "\r\n" + d.Password + "\r\n";
  // If this step fails, nothing is torn down: neither the caller's folder nor an account that
  // already had this name is touched. /y answers confirmation questions, leaving standard input
  // for the two password lines.
  auto added = runCaptureCommandOutput("net.exe",
                                       {"user", d.LocalUser, "*", "/add", "/expires:never", "/passwordchg:no",
                                        "/comment:" + std::string(captureAccountComment), "/y"},
                                       std::move(answer));
  if (!added) return Fail(added.error());

  // Inherited entries are removed first, then rights are granted to the system, the administrators
  // and the new account. The first two are given as well-known SIDs because their names differ
  // between Windows languages. (OI)(CI) passes the rights on to files and subfolders; F is full
  // control, M is modify.
  auto acl = runCaptureCommandOutput("icacls.exe", {dir, "/inheritance:r", "/grant:r", "*S-1-5-18:(OI)(CI)F",
                                                    "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                                                    d.LocalUser + ":(OI)(CI)M"});
  if (!acl) {
    // This tear-down also deletes dir when it lies in a staging root, so the caller must not count
    // on the folder after an error.
    cleanupCaptureDrop(d);
    return Fail(acl.error());
  }
  // The share grants FULL, but access over the network is also limited by the folder's list, so
  // the account ends up with modify rights.
  auto shared = runCaptureCommandOutput("net.exe", {"share", d.ShareName + "=" + dir, "/grant:" + d.LocalUser + ",FULL",
                                                    "/remark:" + std::string(captureShareRemark)});
  if (!shared) {
    cleanupCaptureDrop(d);
    return Fail(shared.error());
  }
  return d;
}

// The share goes first, so the folder is no longer offered under that name while its account and
// files are removed. Empty fields are skipped, so a partly filled drop is accepted. Staging roots
// must be set beforehand, or the folder is refused and stays.
void captureDropper::cleanupCaptureDrop(const captureDrop& d) const {
  if (!d.ShareName.empty()) {
    if (!isCaptureShareName(d.ShareName)) {
      core::log::Printf("direct capture cleanup: refusing to remove share {}: not a capture share",
                        core::Quote(d.ShareName));
    } else if (auto r = runCaptureCommandOutput("net.exe", {"share", d.ShareName, "/delete", "/y"}); !r) {
      core::log::Printf("direct capture cleanup: failed to remove share {}: {}", d.ShareName, forLog(r.error()));
    }
  }
  // Username is the fallback for a drop without LocalUser; its computer prefix is taken off below.
  const std::string& saved = d.LocalUser.empty() ? d.Username : d.LocalUser;
  if (!saved.empty()) {
    std::string account = captureAccountFromSaved(saved);
    if (account.empty()) {
      core::log::Printf("direct capture cleanup: refusing to remove local user {}: not a capture account",
                        core::Quote(saved));
    } else if (auto r = runCaptureCommandOutput("net.exe", {"user", account, "/delete"}); !r) {
      core::log::Printf("direct capture cleanup: failed to remove local user {}: {}", account, forLog(r.error()));
    }
  }
  if (!d.Dir.empty()) {
    std::vector<std::string> roots = stagingRoots();
    if (!isCaptureStagingDir(d.Dir, roots)) {
      core::log::Printf("direct capture cleanup: refusing to remove staging dir {}: not a capture folder of a staging root",
                        core::Quote(d.Dir));
    } else if (auto st = core::RemoveAll(core::CleanPath(d.Dir)); !st) {
      core::log::Printf("direct capture cleanup: failed to remove staging dir {}: {}", d.Dir, forLog(st.error()));
    }
  }
}

// live must hold full account names in the upper-case "CVN..." form, not session IDs: a running
// session missing from it would lose its account. Staging folders are not touched here.
void captureDropper::reconcileOrphanedCaptureAccounts(const std::set<std::string>& live) const {
  auto listing = runCaptureCommandOutput("net.exe", {"user"});
  if (!listing) {
    core::log::Printf("capture cleanup: could not list local accounts: {}", forLog(listing.error()));
    return;
  }
  for (const auto& name : parseNetUserNames(*listing)) {
    if (!isCaptureAccountName(name) || live.contains(name)) continue;
    auto details = runCaptureCommandOutput("net.exe", {"user", name});
    // The name pattern alone is not enough to delete an account: its details must also show our
    // comment. If they cannot be read, the account is kept.
    if (!details || details->find(captureAccountComment) == std::string::npos) continue;
    // The result of the share removal below is ignored, because an orphaned account may have no
    // share left; the account is deleted either way.
    core::log::Printf("capture cleanup: removing orphaned account {} (left over from a previous run)", name);
    (void)runCaptureCommandOutput("net.exe", {"share", name + "$", "/delete"});
    if (auto r = runCaptureCommandOutput("net.exe", {"user", name, "/delete"}); !r) {
      core::log::Printf("capture cleanup: failed to remove orphaned account {}: {}", name, forLog(r.error()));
    }
  }
}

}  // namespace corvane::server
