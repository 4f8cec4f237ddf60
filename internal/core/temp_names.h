#pragma once
// The names of the temporary files this server writes, in one table: each writer
// takes its name from here, and the start sweeps these names in their folders and
// no others, so a crash never leaves one behind for good and no file of the
// administrator's is taken for one. A new writer adds its name here.
//
// Swept elsewhere: the store's catalog siblings and image copies (Store's own
// start sweep), the restore's ".<file>.restore-*" siblings (the restore journal),
// and the temporary archives in a backup destination, whose names carry the
// server's source ID (the automatic backups, when they look at the folder).

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::core {

// prefix + a random part + suffix; or, when `fixed`, exactly prefix. With an
// infix, the random part is a final name, the infix and the writer's random hex
// digits (a temporary archive: "." + its final name + ".tmp-" + hex).
struct TempName {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view infix = {};
  bool fixed = false;
};

// Whether `name` is one of `t`'s names, compared without regard to ASCII letter
// case (as the Windows file system compares names).
bool IsTempName(std::string_view name, const TempName& t);
bool IsTempName(std::string_view name, std::span<const TempName> names);

namespace temps {
// In the data folder.
inline constexpr TempName kConfig{".config-", ".tmp"};
inline constexpr TempName kStoreKey{".store_key-", ".tmp"};
inline constexpr TempName kAuth{"auth.json.tmp", "", "", true};
inline constexpr TempName kCert{".cert.pem.tmp-", ""};
inline constexpr TempName kWebhookSecret{".webhook_secret.tmp-", ""};
inline constexpr TempName kAssignments{".assignments-", ".tmp"};
inline constexpr TempName kCaptures{".captures-", ".tmp"};
inline constexpr TempName kFeedState{"updates-feed-state.json.tmp", "", "", true};
inline constexpr TempName kAutoBackupState{".auto-backup-state-", ".tmp"};
inline constexpr TempName kRestoreUpload{".restore-upload-", ".zip"};
inline constexpr TempName kRestoreJournal{".restore-journal-", ".tmp"};
inline constexpr TempName kDataFolder[] = {kConfig,   kStoreKey, kAuth,           kCert,          kWebhookSecret,
                                           kAssignments, kCaptures, kFeedState, kAutoBackupState, kRestoreUpload,
                                           kRestoreJournal};
// In the folder "clientlogs" of the data folder.
inline constexpr TempName kClientLog{".clientlog-", ".tmp"};
// In the folder "bootreports" of the data folder.
inline constexpr TempName kBootReport{".bootreport-", ".tmp"};
// In the folder "restore-recovery" of the data folder: a recovery archive being written.
inline constexpr TempName kRecoveryArchive{".corvane-pre-restore-", "", ".zip.tmp-"};

// In the update pool, which may be a folder of the administrator's: only these
// names, and only where this server writes them.
// In each set folder "catalog/<set>" and "wsus/<set>": a set manifest being
// written, and a package being downloaded or copied in (its name + ".part-" + hex).
inline constexpr TempName kPoolManifest{"corvane-updates.json.tmp-", ""};
inline constexpr std::string_view kPackagePart = ".part-";
inline constexpr TempName kPoolSetFolder[] = {kPoolManifest, {"", "", ".msu.part-"}, {"", "", ".cab.part-"}};
// In the pool root: a feed's download, its file name + this, one fixed name per
// file name. Swept only for the file names the feeds give (never "*.part").
inline constexpr std::string_view kFeedPart = ".part";
}  // namespace temps

// Removes the regular files of `dir` that carry one of `names` (links and folders
// stay) and returns their paths, sorted. A folder that cannot be read ends the
// sweep with what it removed so far.
std::vector<std::string> SweepTempFiles(const std::string& dir, std::span<const TempName> names);

}  // namespace corvane::core
