/*
 * Gets update packages for one image from a WSUS server or through a WSUS Offline Update
 * installation. For a server, wsusServerQuery checks the address, runs a PowerShell script from a
 * temporary folder and parses its lines into packages; fetchWSUSPackages then places those in a
 * set folder of the pool and records them there. For the offline tool, mapToUpdateSet picks a set
 * name and runWSUSOfflineFetch starts the installation's downloader with it. Both ways share the
 * program lookup and the logging helper, and nothing is kept between calls.
 */
#include "internal/server/updates/wsus.h"


#include <cctype>
#include <filesystem>
#include <limits>
#include <map>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/process.h"
#include "internal/platform/sysprog.h"
#include "internal/server/servicing/dism.h"
#include "internal/server/updates/feeds.h"
#include "internal/server/updates/pool.h"
#include "internal/server/updates/redirects.h"
#include "internal/server/updates/updatesets.h"
#include "internal/platform/save.h"

namespace corvane::server {

namespace {

// The record format is a contract with parseWSUSQueryOutput, so both must change together. OneLine
// takes line breaks and bars out of titles and messages, which would otherwise split a record. The
// architecture is read from the title: for x64, titles naming arm64 or x86 are dropped, so one
// that names no architecture stays in, while any other marker must appear in the title. An update
// with two fitting files gives two PKG lines under the same title.
constexpr std::string_view kQueryScript = R"ps1(# Lists the current self-contained packages of one product on a WSUS server.
# Output, one record per line: PKG|title|file|address for each file, then
# HASH|file|sha256|digest (or sha1 when WSUS has no SHA-256) with the digest in
# Base64 when WSUS holds one, ERROR|stage|message when a stage fails (exit code 1),
# DONE at the end.
param(
  [string]$ServerName,
  [int]$Port,
  [string]$UseSSL = '0',
  [AllowEmptyString()][string]$Product,
  [AllowEmptyString()][string]$VersionFilter = '',
  [AllowEmptyString()][string]$ArchMarker = ''
)
$ErrorActionPreference = 'Stop'
try { [Console]::OutputEncoding = [System.Text.Encoding]::UTF8 } catch { }

function OneLine([string]$text) { return ($text -replace '[\r\n|]', ' ') }
function Has([string]$text, [string]$part) {
  return $text.IndexOf($part, [System.StringComparison]::OrdinalIgnoreCase) -ge 0
}

$asm = [System.Reflection.Assembly]::LoadWithPartialName('Microsoft.UpdateServices.Administration')
if ($null -eq $asm) {
  Write-Output 'ERROR|assembly|Microsoft.UpdateServices.Administration not found - install the WSUS administration console (RSAT) on this machine'
  exit 1
}

try {
  $server = [Microsoft.UpdateServices.Administration.AdminProxy]::GetUpdateServer($ServerName, ($UseSSL -eq '1'), $Port)
} catch {
  Write-Output ('ERROR|connect|' + (OneLine $_.Exception.Message))
  exit 1
}

$classes = @('Security Updates', 'Critical Updates', 'Updates', 'Update Rollups')
try {
  $scope = New-Object Microsoft.UpdateServices.Administration.UpdateScope
  $scope.TextIncludes = $Product
  foreach ($u in $server.GetUpdates($scope)) {
    if ($u.IsDeclined -or $u.IsSuperseded -or -not $u.IsLatestRevision) { continue }
    if (-not ($classes -contains [string]$u.UpdateClassificationTitle)) { continue }
    $title = OneLine ([string]$u.Title)
    if ($VersionFilter -ne '' -and -not (Has $title $VersionFilter)) { continue }
    if ($ArchMarker -eq 'x64') {
      if ((Has $title 'arm64') -or (Has $title 'x86')) { continue }
    } elseif ($ArchMarker -ne '' -and -not (Has $title $ArchMarker)) {
      continue
    }
    foreach ($item in $u.GetInstallableItems()) {
      foreach ($f in $item.Files) {
        if ($f.Type -ne [Microsoft.UpdateServices.Administration.FileType]::SelfContained) { continue }
        $name = [string]$f.Name
        $lower = $name.ToLowerInvariant()
        if (-not ($lower.EndsWith('.cab') -or $lower.EndsWith('.msu'))) { continue }
        if ($lower.Contains('express')) { continue }
        Write-Output ('PKG|' + $title + '|' + $name + '|' + $f.OriginUri.AbsoluteUri)
        if ($null -ne $f.AdditionalHash -and $f.AdditionalHash.Length -gt 0) {
          Write-Output ('HASH|' + $name + '|sha256|' + [Convert]::ToBase64String($f.AdditionalHash))
        } elseif ($null -ne $f.Hash -and $f.Hash.Length -gt 0) {
          Write-Output ('HASH|' + $name + '|sha1|' + [Convert]::ToBase64String($f.Hash))
        }
      }
    }
  }
} catch {
  Write-Output ('ERROR|query|' + (OneLine $_.Exception.Message))
  exit 1
}
Write-Output 'DONE'
)ps1";

// False for a folder and for a path whose status cannot be read, so callers treat both like a
// missing file.
bool regularFile(const std::string& p) {
  auto st = platform::StatPath(p);
  return st && st->isRegular();
}

// The installed Windows PowerShell; the bare name (found through the program
// search path) when it is not in its usual place.
std::string powershellProgram(const std::optional<std::string>& systemRoot) {
  // The first candidate that is a regular file wins. A given systemRoot replaces the one the
  // platform would find by itself.
  for (std::string_view rel : {"WindowsPowerShell/v1.0/powershell.exe", "powershell.exe"}) {
    std::string p = systemRoot ? platform::SystemProgram(rel, *systemRoot) : platform::SystemProgram(rel);
    if (regularFile(p)) return p;
  }
  return "powershell.exe";
}

// Unlike powershellProgram, this does not look whether the file is there; wsusMissingProgramText
// does that.
std::string cmdProgram(const std::optional<std::string>& systemRoot) {
  return systemRoot ? platform::SystemProgram("cmd.exe", *systemRoot) : platform::SystemProgram("cmd.exe");
}

// For the log only; the program gets the vector itself. An empty argument is written as "" so
// that, for example, an empty release after -VersionFilter stays visible.
std::string commandForLog(const std::string& program, const std::vector<std::string>& args) {
  std::string out = core::EscapeForLog(program);
  for (const auto& a : args) {
    out += ' ';
    out += a.empty() ? std::string("\"\"") : core::EscapeForLog(a);
  }
  return out;
}

// The last element of a file name as Windows reads it ("/" and "\" separate,
// a drive is dropped); "." when nothing is left.
std::string baseName(std::string_view p) {
  // "C:\dl\kb.cab" loses "C:" here and everything up to the last separator below, which leaves
  // "kb.cab"; "C:\" ends as ".". The cast is needed because isalpha is undefined for negative char
  // values.
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) p.remove_prefix(2);
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

// Accepts exactly six names, three systems times two architectures, and compares the whole text.
// The name becomes an argument of cmd.exe, which gives characters such as "&" a meaning of their
// own, so nothing outside this list may reach it. A new set in mapToUpdateSet must be added here
// too, or its run is refused.
bool knownOfflineSet(std::string_view set) {
  for (std::string_view os : {"w61-", "w63-", "w100-"}) {
    for (std::string_view arch : {"x86", "x64"}) {
      if (set.size() == os.size() + arch.size() && set.substr(0, os.size()) == os && set.substr(os.size()) == arch) {
        return true;
      }
    }
  }
  return false;
}

// Either digest is enough. The answer decides whether packageDestination accepts a plain http
// address and which client fetchWSUSPackages downloads with.
bool hasDigest(const wsusPackage& p) { return !p.SHA256.empty() || !p.SHA1.empty(); }

// Where a package of the set folder goes; an error when its name is not one plain
// .msu or .cab name, or its address is not https and no digest vouches for it.
core::Result<std::string> packageDestination(const std::string& setFolder, const wsusPackage& p) {
  if (!safePackageFileName(p.FileName)) {
    return core::Fail(core::Errorf("{}: not a plain .msu or .cab file name", core::EscapeForLog(p.FileName)));
  }
  std::string scheme = core::AsciiLower(p.URL.substr(0, 8));
  if (scheme != "https://") {
    std::string origin = httpclient::Origin(p.URL);
    if (origin.empty()) origin = "(unreadable)";
    if (scheme.substr(0, 7) != "http://") {
      return core::Fail(core::Errorf("{}: the package address {} is not http or https", p.FileName, origin));
    }
    if (!hasDigest(p)) {
      return core::Fail(core::Errorf(
          "{}: the package address {} is plain http and WSUS gives no digest for it; such packages are only taken "
          "over https",
          p.FileName, origin));
    }
  }
  std::string dest = core::JoinPath(setFolder, p.FileName);
  namespace fs = std::filesystem;
  // A second check that does not lean on the name rule above: the cleaned destination must lie
  // directly in the set folder. A name such as "../x.cab" would end up one folder higher and fail
  // here.
  if (fs::path(core::CleanPath(dest)).parent_path() != fs::path(core::CleanPath(setFolder))) {
    return core::Fail(core::Errorf("{}: the name leaves the set folder", p.FileName));
  }
  return dest;
}

}  // namespace

// "Windows 11", "Version 23H2" and "x64" give "wsus/windows-11-version-23h2-x64". The result stays
// relative because fetchWSUSPackages joins it to the pool root.
std::string wsusSubdir(std::string_view product, std::string_view release, std::string_view marker) {
  return core::JoinPath("wsus", updateSetDirName(product, release, marker));
}

core::Result<wsusServer> wsusServerParams(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  // The parsed view points into the caller's text, so what is kept is copied into the result. This
  // parse also accepts references without an authority, which is why that is tested next:
  // "wsus:8530" reads as scheme "wsus" with path "8530" and is refused.
  auto u = boost::urls::parse_uri_reference(t);
  // A path right after the authority must start with "/": "http://wsus:85x0" is a bad
  // port, not port 85 and a path "x0".
  if (!u || !u->has_authority() || u->encoded_host().empty() ||
      (!u->encoded_path().empty() && u->encoded_path().front() != '/')) {
    return core::Fail(core::Error("WSUS server URL must look like http://wsus-server:8530"));
  }
  wsusServer s;
  std::string scheme = core::AsciiLower(u->scheme());
  if (scheme == "http") {
    s.port = kWSUSHTTPPort;
  } else if (scheme == "https") {
    s.port = kWSUSHTTPSPort;
    s.secure = true;
  } else {
    return core::Fail(core::Error("WSUS server URL must be http:// or https://"));
  }
  if (u->has_port()) {
    std::string_view port = u->port();
    uint32_t v = 0;
    bool ok = !port.empty() && port.size() <= 5;
    for (char c : port) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    // A port a connection can be made to: 1 to 65535.
    if (!ok || v == 0 || v > 65535) return core::Fail(core::Error("invalid port in WSUS server URL"));
    s.port = static_cast<uint16_t>(v);
  }
  std::string host(u->encoded_host());
  // An IPv6 host loses its brackets, so "[::1]" is kept as "::1". Other hosts are taken in decoded
  // form, with percent escapes resolved.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    s.host = host.substr(1, host.size() - 2);
  } else {
    s.host = u->host();
  }
  return s;
}

core::Status wsusOfflinePathCheck(std::string_view text) {
  std::string_view p = core::TrimSpace(text);
  auto refuse = [] {
    return core::Fail(core::Error("wsus_offline_path must be an absolute folder on a local disk"));
  };
  if (p.empty() || core::HasControl(p) || !core::IsValidUTF8(p)) return refuse();
  // Network paths ("\\server\share", "//server/share", "\\?\UNC\...") are not local.
  if (p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\')) return refuse();
  // Absolute is meant in the sense of the system this runs on: "C:\wsus" passes on Windows but is
  // a relative name on Linux, and "/wsus" is the reverse, since it names no drive.
  if (!std::filesystem::path(std::string(p)).is_absolute()) return refuse();
  return core::Ok();
}

std::string_view wsusQueryScript() { return kQueryScript; }

// Names and values are separate elements, so the space in "Windows 11" needs no quoting here. An
// empty release or marker is still passed, as an empty argument; the script allows that and then
// skips the filter.
std::vector<std::string> wsusQueryArgs(const wsusServer& server, std::string_view product, std::string_view release,
                                       std::string_view marker) {
  return {"-ServerName", server.host,       "-Port",          std::to_string(server.port),
          "-UseSSL",     server.secure ? "1" : "0",           "-Product",       std::string(product),
          "-VersionFilter", std::string(release), "-ArchMarker", std::string(marker)};
}

// Packages and digests are collected apart and joined by file name after the loop, because a HASH
// line comes after its PKG line. Lines of other kinds, DONE among them, are passed over, and empty
// output gives an empty list, not an error.
core::Result<std::vector<wsusPackage>> parseWSUSQueryOutput(std::string_view output) {
  std::vector<wsusPackage> out;
  struct Digests {
    std::string sha256, sha1;
  };
  std::map<std::string, Digests> digests;
  for (std::string_view line : splitN(output, '\n', std::numeric_limits<size_t>::max())) {
    // Windows programs end lines with "\r\n"; without the trim the "\r" would stick to the last
    // field, an address or a digest.
    line = core::TrimSpace(line);
    if (core::HasPrefix(line, "ERROR|")) {
      // A failed stage voids whatever was listed before it.
      std::string_view rest = line.substr(6);
      // Without a second bar the whole rest counts as the stage and the message stays empty.
      size_t bar = rest.find('|');
      std::string_view stage = rest.substr(0, bar);
      std::string_view message = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
      return core::Fail(core::Errorf("WSUS {}: {}", stage, message));
    }
    if (core::HasPrefix(line, "HASH|")) {
      // HASH|file|algorithm|Base64 digest; the file name may hold "|", the rest not.
      std::string_view rest = line.substr(5);
      // Read from the right: in "a|b.cab|sha256|<digest>" the last bar ends the algorithm and the
      // one before it ends the name, which stays "a|b.cab". Skipping last == 0 keeps last - 1 from
      // wrapping round.
      size_t last = rest.rfind('|');
      if (last == std::string_view::npos || last == 0) continue;
      size_t mid = rest.rfind('|', last - 1);
      if (mid == std::string_view::npos || mid == 0) continue;
      std::string algorithm = core::AsciiLower(rest.substr(mid + 1, last - mid - 1));
      std::string_view b64 = rest.substr(last + 1);
      // The name is cut down just as for PKG lines, or the lookup after the loop would miss it. An
      // unknown algorithm leaves an entry with two empty digests, which means the same as no
      // entry.
      Digests& d = digests[baseName(rest.substr(0, mid))];
      // The first digest of a name belongs to its first PKG line, the one kept.
      if (algorithm == "sha256" && d.sha256.empty()) {
        d.sha256 = digestHexFromBase64(b64, 32);
      } else if (algorithm == "sha1" && d.sha1.empty()) {
        d.sha1 = digestHexFromBase64(b64, 20);
      }
      continue;
    }
    if (!core::HasPrefix(line, "PKG|")) continue;
    // Splitting into at most three parts leaves any further bar inside the address. An empty title
    // is let through, while a line without a file name or an address is dropped.
    auto parts = splitN(line.substr(4), '|', 3);
    if (parts.size() != 3 || parts[1].empty() || parts[2].empty()) continue;
    std::string name = baseName(parts[1]);
    bool seen = false;
    // The packages of one query share a set folder, so two of the same name would compete for one
    // destination. The first line wins, with its title and address.
    for (const auto& p : out) seen = seen || p.FileName == name;
    if (!seen) out.push_back({std::string(parts[0]), std::move(name), std::string(parts[2])});
  }
  for (auto& p : out) {
    auto it = digests.find(p.FileName);
    if (it == digests.end()) continue;
    p.SHA256 = it->second.sha256;
    p.SHA1 = it->second.sha1;
  }
  return out;
}

// An early return sets error and leaves packages empty. The output is stored as soon as the
// program has ended, so the caller has it on failure too.
wsusQueryResult wsusServerQuery(const core::Context& ctx, std::string_view url, std::string_view product,
                                std::string_view release, std::string_view marker, const WSUSOptions& opts) {
  wsusQueryResult res;
  auto server = wsusServerParams(url);
  if (!server) {
    res.error = core::Fail(server.error());
    return res;
  }
  auto dir = core::MakeTempDir(opts.tempDir.empty() ? platform::TempDir() : opts.tempDir, "corvane-wsus-");
  if (!dir) {
    res.error = core::Fail(dir.error());
    return res;
  }
  // Set up as soon as the folder exists, so each return below removes it together with the script.
  // RunProgram has returned by then, so the script is no longer needed.
  core::ScopeGuard removeDir([&] { (void)core::RemoveAll(*dir); });
  std::string script = core::JoinPath(*dir, kWSUSQueryScriptName);
  if (auto st = platform::SaveFile(script, kQueryScript); !st) {
    res.error = st;
    return res;
  }

  // Bypass lets the unsigned script run where the default policy would refuse it, and
  // NonInteractive keeps PowerShell from waiting for an answer nobody gives. -File has to come
  // last: PowerShell hands what follows the script path to the script as its parameters.
  std::vector<std::string> args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", script};
  for (auto& a : wsusQueryArgs(*server, product, release, marker)) args.push_back(std::move(a));
  std::string program = powershellProgram(opts.systemRoot);
  core::log::Printf("wsus: running {}", commandForLog(program, args));

  // The query ends at whichever comes first, the caller's cancellation or the time limit.
  auto [qctx, cancel] = core::Context::WithTimeout(ctx, opts.timeLimit);
  core::ScopeGuard cancelOnExit(cancel);
  // The query's output is its result: kept up to a cap far above any real answer.
  auto run = platform::RunProgram(qctx, {.path = program, .args = args, .outputCap = kWSUSQueryOutputCap});
  res.output = std::move(run.output);

  // Parsed before the exit status is looked at: when a stage fails, the script prints an ERROR
  // line and exits with 1, and that line tells more than the status does. The status decides when
  // there is no such line, for instance after a timeout, and packages listed until then are
  // dropped.
  auto packages = parseWSUSQueryOutput(res.output);
  if (!packages) {
    res.error = core::Fail(packages.error());
    return res;
  }
  if (!run.status) {
    res.error = core::Fail(core::Wrapf(run.status.error(), "WSUS query failed: {}",
                                       firstError(res.output, run.status.error())));
    return res;
  }
  res.packages = std::move(*packages);
  return res;
}

// A package that fails does not stop the others, so the counts and the error can both be set: with
// one file already there, one downloaded and one refused, present is 1, fetched is 1 and error
// holds the refusal.
wsusFetchResult fetchWSUSPackages(const core::Context& ctx, const std::string& poolRoot, const std::string& setDir,
                                  const std::string& setLabel, const DownloadTracker& tracker,
                                  const std::vector<wsusPackage>& packages, const WSUSOptions& opts) {
  wsusFetchResult res;
  std::string setFolder = core::JoinPath(poolRoot, setDir);
  if (auto st = core::MkdirAll(setFolder, 0755); !st) {
    res.error = st;
    return res;
  }
  // A package with a digest may move between http and https: the digest, from
  // WSUS itself, is what vouches for it. One without stays on https.
  httpclient::Client verified(opts.client);
  httpclient::Client guarded(refuseDowngradeRedirects(opts.client));

  std::vector<poolUpdate> records;
  // Maps a title to its index in records. An index stays valid while the vector grows; a pointer
  // or reference to a record would not.
  std::map<std::string, size_t> byTitle;
  for (const auto& p : packages) {
    // Cancellation ends the loop but not the function, so files placed until then are still
    // recorded below.
    if (ctx.done()) break;
    // A refused name or address is never downloaded. Its error is carried over into placed, so one
    // branch handles it and a failed placement alike.
    auto dest = packageDestination(setFolder, p);
    core::Result<std::string> placed =
        dest ? placePoolFile(ctx, hasDigest(p) ? verified : guarded, poolRoot, p.URL, *dest, tracker,
                             packageDigest{.sha256 = p.SHA256, .sha1 = p.SHA1})
             : core::Result<std::string>(dest);
    if (!placed) {
      if (res.error) {  // no error yet: only the first one is kept
        // Messages from packageDestination already start with the file name, so only placement
        // errors get it put in front.
        res.error = core::Fail(dest ? core::Wrapf(placed.error(), "{}: {}", p.FileName, placed.error().message())
                                    : placed.error());
      }
      continue;
    }
    if (*placed == "present") {
      ++res.present;
    } else {
      ++res.fetched;
    }
    // records.size() is the index the new record gets when it is pushed below. For a known title
    // nothing is inserted and the iterator points at the earlier index, so two files of one update
    // end up in one record.
    auto [it, made] = byTitle.try_emplace(p.Title, records.size());
    if (made) {
      updateTitle t = parseUpdateTitle(p.Title);
      poolUpdate u;
      u.kind = updateKindFromTitle(p.Title);
      u.title = p.Title;
      u.kb = t.kb;
      u.month = t.month;
      // A build of 0 leaves the field empty; otherwise 22631 and 2861 become "22631.2861".
      if (t.build != 0) u.build = fmt::format("{}.{}", t.build, t.ubr);
      u.source = "wsus";
      records.push_back(std::move(u));
    }
    // Files that were already present are listed too, so a repeated run describes the same files
    // as the first.
    records[it->second].files.push_back(p.FileName);
  }
  if (!records.empty()) {
    // The packages are in place by now, so a failure to record them is logged and does not turn
    // the fetch into an error.
    if (auto st = recordPoolUpdates(setFolder, setLabel, records); !st) {
      core::log::Printf("wsus: recording {}: {}", setFolder, st.error().message());
    }
  }
  return res;
}

core::Result<std::string> mapToUpdateSet(std::string_view ntVersion, std::string_view architecture) {
  std::string arch = core::ToLower(core::TrimSpace(architecture));
  std::string suffix;
  if (arch == "arm" || arch == "arm64") {
    return core::Fail(core::Errorf("WSUS Offline Update does not support ARM64/ARM Windows images (detected {})", arch));
  }
  if (arch == "x64" || arch == "amd64") {
    suffix = "x64";
  } else if (arch == "x86") {
    suffix = "x86";
  } else {
    return core::Fail(core::Errorf("unrecognized architecture {}", core::Quote(arch)));
  }
  auto mm = ntMajorMinor(ntVersion);
  if (!mm.ok) return core::Fail(core::Errorf("could not parse NT version {}", core::Quote(ntVersion)));
  if (mm.major == 10 && mm.minor == 0) {
    int64_t build = ntBuild(ntVersion);
    // Windows 10 and 11 both report NT 10.0 and differ only in the build, with 22000 as the first
    // of Windows 11. "10.0.19045" on amd64 gives "w100-x64"; a version without a build counts as
    // build 0 and so as Windows 10.
    if (build < 22000) return "w100-" + suffix;
    return core::Fail(core::Errorf(
        "this is a Windows 11 image (build {}): WSUS Offline Update's last release predates Windows 11 and would fetch "
        "Windows 10 packages for it - configure a WSUS server URL or feed URLs instead",
        build));
  }
  // The set name joins major and minor without the dot: "6.3.9600" on x86 gives "w63-x86".
  if (mm.major == 6 && mm.minor == 3) return "w63-" + suffix;
  if (mm.major == 6 && mm.minor == 1) return "w61-" + suffix;
  return core::Fail(core::Errorf("no known WSUS Offline Update set for NT version {}.{}", mm.major, mm.minor));
}

std::string wsusPowerShellProgram(const std::optional<std::string>& systemRoot) { return powershellProgram(systemRoot); }

std::string wsusCmdProgram(const std::optional<std::string>& systemRoot) { return cmdProgram(systemRoot); }

// Looks the program up in the same way as the run itself, so the answer concerns the very program
// that would be started.
std::string wsusMissingProgramText(bool offline, const std::optional<std::string>& systemRoot) {
  if (offline) {
    std::string cmd = cmdProgram(systemRoot);
    if (platform::ProgramExists(cmd)) return {};
    return fmt::format("WSUS Offline Update: its downloader runs under Windows' command interpreter, and cmd.exe is "
                       "not on this server (looked for {}) - run Corvane on Windows to use WSUS Offline Update",
                       cmd);
  }
  std::string ps = powershellProgram(systemRoot);
  if (platform::ProgramExists(ps)) return {};
  // powershellProgram may have fallen back to the bare name, which would not tell the reader where
  // it was expected, so the usual path is worked out again for the message.
  std::string looked = systemRoot ? platform::SystemProgram("WindowsPowerShell/v1.0/powershell.exe", *systemRoot)
                                  : platform::SystemProgram("WindowsPowerShell/v1.0/powershell.exe");
  return fmt::format("WSUS server: it is asked through Windows PowerShell, and powershell.exe is not on this server "
                     "(looked for {} and the program search path) - run Corvane on Windows to use a WSUS server",
                     looked);
}

// Path, set name and downloader are checked in that order before anything is started, and a failed
// check returns with empty output.
wsusOfflineResult runWSUSOfflineFetch(const std::string& root, const std::string& setName, const WSUSOptions& opts) {
  wsusOfflineResult res;
  // The setting may predate its check, or config.json may have been edited by hand.
  if (auto st = wsusOfflinePathCheck(root); !st) {
    res.error = st;
    return res;
  }
  if (!knownOfflineSet(setName)) {
    res.error = core::Fail(core::Errorf("unknown WSUS Offline Update set {}", core::Quote(setName)));
    return res;
  }
  // wsusOfflinePathCheck trims its text before judging it, so the same trim is needed here;
  // otherwise a root with a trailing space would pass the check and then name another folder.
  const std::string cmdDir = core::JoinPath(core::TrimSpace(root), "cmd");
  if (!regularFile(core::JoinPath(cmdDir, "DownloadUpdates.cmd"))) {
    res.error = core::Fail(core::Errorf("{} not found under {} - is this a real WSUS Offline Update installation?",
                                        kWSUSOfflineDownloader, core::Quote(root)));
    return res;
  }
  // The downloader is named relative to its own folder, so that the installation's
  // path never becomes part of the interpreter's command text.
  std::vector<std::string> args = {"/d", "/c", ".\\DownloadUpdates.cmd", setName, "glb"};
  // Absolute, since the downloader runs in a folder of its own.
  std::string program = cmdProgram(opts.systemRoot);
  // When no absolute path can be worked out, the program stays as cmdProgram gave it.
  if (auto abs = platform::AbsolutePath(program)) program = platform::PathLexicallyNormal(*abs);
  core::log::Printf("wsus offline: running {} in {}", commandForLog(program, args),
                    core::EscapeForLog(cmdDir));
  // Counted from the start of the run, whatever happens to the check that asked.
  auto run = platform::RunProgram(core::Context::Background(),
                                  {.path = program,
                                   .args = args,
                                   .dir = cmdDir,
                                   .timeout = opts.timeLimit,
                                   .outputCap = kWSUSOfflineOutputHead,
                                   .tailCap = kWSUSOfflineOutputTail});
  // Stored before the status is looked at, so the caller gets the downloader's output after a
  // failure as well as after a success.
  res.output = std::move(run.output);
  if (!run.status) {
    res.error = core::Fail(core::Wrapf(run.status.error(), "DownloadUpdates.cmd {}: {}", setName,
                                       firstError(res.output, run.status.error())));
  }
  return res;
}

}  // namespace corvane::server
