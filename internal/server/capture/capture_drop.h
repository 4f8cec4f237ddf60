#pragma once
// The drop of a direct capture on this machine: a temporary local account, a
// staging folder that only that account (besides the system and the
// administrators) may change, and a hidden share of the folder. Everything on
// the machine is done through net.exe and icacls.exe of the Windows folder.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/error.h"

namespace corvane::server {

// The comment that marks an account as one of ours when it is found at start.
inline constexpr std::string_view captureAccountComment =
    "Corvane direct-capture (temporary) - safe to delete if orphaned";
inline constexpr std::string_view captureShareRemark = "Corvane direct capture";
inline constexpr std::string_view capturePasswordPrefix = "Q7r-";
// Upper-case letters without I and O, lower-case letters without l, digits 2 to 9.
inline constexpr std::string_view capturePasswordAlphabet =
    "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
inline constexpr size_t capturePasswordRandomBytes = 22;
inline constexpr std::chrono::milliseconds captureCommandTimeout = std::chrono::seconds(30);

// One drop, kept inside its capture session. All fields empty: nothing to tear down.
struct captureDrop {
  std::string ShareName;  // LocalUser + "$"
  std::string Share;      // "\\" + host + "\" + ShareName
  std::string UNCPath;    // Share + "\capture.wim"
  std::string Username;   // computer name + "\" + LocalUser, or LocalUser alone
  std::string LocalUser;  // "CVN" + the session ID in upper case
  std::string Password;   // never written to disk
  std::string Dir;        // the staging folder

  bool empty() const {
    return ShareName.empty() && Share.empty() && UNCPath.empty() && Username.empty() && LocalUser.empty() &&
           Password.empty() && Dir.empty();
  }
  friend bool operator==(const captureDrop&, const captureDrop&) = default;
};

// "CVN" + the ID in upper case.
std::string captureAccountName(std::string_view sessionID);
// ^CVN[0-9A-F]{12}$, exactly.
bool isCaptureAccountName(std::string_view name);
// A capture account name followed by "$".
bool isCaptureShareName(std::string_view name);
// The account named by a saved drop field, with an optional "HOST\" prefix taken
// off; empty when what is left is not a capture account name.
std::string captureAccountFromSaved(std::string_view saved);

// The cleaned parent folder of a path.
std::string captureParentDir(std::string_view path);
// True when `dir` (cleaned) lies directly in one of `roots` (cleaned) under a name
// of 12 hexadecimal characters: the only folders a tear-down removes.
bool isCaptureStagingDir(std::string_view dir, std::span<const std::string> roots);

// Account names from the output of "net user" (the table between the dashes and
// the closing line), in their order.
std::vector<std::string> parseNetUserNames(std::string_view output);

// The account password: the fixed prefix and 22 symbols from the random source.
core::Result<std::string> randomCapturePassword();
// The same from given bytes (each byte b gives the symbol at b mod 57).
std::string capturePasswordFromBytes(std::span<const unsigned char> bytes);

struct captureDropOptions {
  // Limit of each net.exe / icacls.exe run.
  std::chrono::milliseconds timeout = captureCommandTimeout;
  // The computer's name for the user name of the drop; empty when it cannot be read.
  // Default: the platform's computer name.
  std::function<std::string()> computerName;
  // The Windows folder; default: the SystemRoot environment variable, read at each run.
  std::function<std::string()> systemRoot;
  // The staging roots a tear-down may remove folders from (captureSpoolRoots);
  // replaced by setStagingRoots when the image store changes.
  std::vector<std::string> stagingRoots;
};

// Makes and removes drops. Safe to use from several threads at once.
class captureDropper {
 public:
  explicit captureDropper(captureDropOptions opts = {});
  captureDropper(const captureDropper&) = delete;
  captureDropper& operator=(const captureDropper&) = delete;

  // The roots tear-downs may remove staging folders from; set at start and after
  // every change of the image store. Guarded by a lock of its own, so it never
  // needs the server's store lock.
  void setStagingRoots(std::vector<std::string> roots);
  std::vector<std::string> stagingRoots() const;

  // Creates the account (its password fed on standard input, never on a command
  // line), the folder's access list and the share. On a failure after the account
  // exists, the drop is torn down again. The folder must exist already.
  core::Result<captureDrop> setupCaptureDrop(std::string_view sessionID, const std::string& dir,
                                              std::string_view host) const;
  // Removes share, account and folder; every step runs whatever the one before did,
  // failures are logged. Only names and folders of the capture form are touched:
  // a drop read back from disk may have been edited.
  void cleanupCaptureDrop(const captureDrop& drop) const;
  // Deletes capture accounts (and their shares) that carry our comment and belong
  // to no live session. Once at start.
  void reconcileOrphanedCaptureAccounts(const std::set<std::string>& live) const;

  // The Windows programs a drop needs ("net.exe", "icacls.exe"), each with the path
  // it runs from.
  std::vector<std::pair<std::string, std::string>> programPaths() const;
  // Empty when they are all there; else why no drop can be made, in plain words.
  std::string missingProgramsText() const;

  // Runs `program` (a bare name such as "net.exe") from the Windows folder with the
  // arguments and optional standard input; returns the combined output.
  core::Result<std::string> runCaptureCommandOutput(std::string_view program, const std::vector<std::string>& args,
                                                     std::optional<std::string> stdinData = std::nullopt) const;

 private:
  captureDropOptions opts_;
  mutable std::mutex rootsMu_;
  std::vector<std::string> roots_;  // guarded by rootsMu_
};

}  // namespace corvane::server
