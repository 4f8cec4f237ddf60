#pragma once
// Two more sources of update packages for one image: a WSUS server, asked through
// a PowerShell script that lists the current self-contained packages of the
// image's product, release and architecture (downloaded into "wsus/<set>" of the
// pool); and a WSUS Offline Update installation, whose own downloader is run for
// the image's set and keeps its downloads inside the installation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/activity/liveops.h"

namespace corvane::server {

inline constexpr std::chrono::hours kWSUSRunTime{2};
inline constexpr uint16_t kWSUSHTTPPort = 8530;
inline constexpr uint16_t kWSUSHTTPSPort = 8531;
inline constexpr std::string_view kWSUSQueryScriptName = "wsus-query.ps1";
// Relative to the installation root, with Windows separators as the installation names it.
inline constexpr std::string_view kWSUSOfflineDownloader = "cmd\\DownloadUpdates.cmd";
// What is kept of the programs' output: the query's is its answer (one line per
// file), the downloader's only gives the last lines of a message.
inline constexpr size_t kWSUSQueryOutputCap = size_t{16} << 20;
inline constexpr size_t kWSUSOfflineOutputHead = size_t{64} << 10;
inline constexpr size_t kWSUSOfflineOutputTail = size_t{256} << 10;

// One package the WSUS query reported.
struct wsusPackage {
  std::string Title;
  std::string FileName;  // base name
  std::string URL;       // absolute origin address
  // The digest WSUS holds for the file, lower-case hexadecimal; empty when the
  // query gave none. A package with one may come over plain http.
  std::string SHA256;
  std::string SHA1;
  bool operator==(const wsusPackage&) const = default;
};

struct wsusServer {
  std::string host;  // IPv6 literals without brackets
  uint16_t port = 0;
  bool secure = false;
};

// Where the programs are found and how long they may run; tests point them at
// stand-ins and shorten the limits.
struct WSUSOptions {
  std::optional<std::string> systemRoot;  // none: the SystemRoot environment variable
  std::string tempDir;                    // empty: the system's temporary folder
  std::chrono::milliseconds timeLimit = kWSUSRunTime;
  httpclient::Options client;             // package downloads (a test's CA)
};

// "wsus/<set folder name>", relative to the pool root.
std::string wsusSubdir(std::string_view product, std::string_view release, std::string_view marker);

// The settings check of `wsus_server_url`.
core::Result<wsusServer> wsusServerParams(std::string_view url);

// The settings check of `wsus_offline_path`: an absolute folder on a local disk.
core::Status wsusOfflinePathCheck(std::string_view path);

// The programs the WSUS sources start, as they start them: Windows PowerShell for a
// WSUS server, the command interpreter for WSUS Offline Update.
std::string wsusPowerShellProgram(const std::optional<std::string>& systemRoot);
std::string wsusCmdProgram(const std::optional<std::string>& systemRoot);
// Empty when the program of a WSUS server query (`offline` false) or of the WSUS
// Offline Update downloader is there; else why that source cannot run, in plain words.
std::string wsusMissingProgramText(bool offline, const std::optional<std::string>& systemRoot);

// The query script, written afresh for each query.
std::string_view wsusQueryScript();

// The script's argument vector after "-File <script>".
std::vector<std::string> wsusQueryArgs(const wsusServer& server, std::string_view product,
                                       std::string_view release, std::string_view marker);

struct wsusQueryResult {
  std::vector<wsusPackage> packages;
  std::string output;  // standard output and standard error together
  core::Status error;
};
wsusQueryResult wsusServerQuery(const core::Context& ctx, std::string_view url, std::string_view product,
                                std::string_view release, std::string_view marker, const WSUSOptions& opts = {});

core::Result<std::vector<wsusPackage>> parseWSUSQueryOutput(std::string_view output);

struct wsusFetchResult {
  int64_t fetched = 0;  // downloaded or reused
  int64_t present = 0;  // already in the set folder
  core::Status error;   // the first placement error
};
// `setDir` is relative to the pool root ("wsus/<set>"); `setLabel` goes into its manifest.
wsusFetchResult fetchWSUSPackages(const core::Context& ctx, const std::string& poolRoot, const std::string& setDir,
                                  const std::string& setLabel, const DownloadTracker& tracker,
                                  const std::vector<wsusPackage>& packages, const WSUSOptions& opts = {});

// "w61-x64", "w63-x86", "w100-x64", or why the image has no set.
core::Result<std::string> mapToUpdateSet(std::string_view ntVersion, std::string_view architecture);

struct wsusOfflineResult {
  std::string output;  // the downloader's standard output and standard error together
  core::Status error;
};
// Runs the downloader under its own time limit, whatever happens to the check
// that asked for it.
wsusOfflineResult runWSUSOfflineFetch(const std::string& root, const std::string& setName,
                                      const WSUSOptions& opts = {});

}  // namespace corvane::server
