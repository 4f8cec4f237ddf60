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

#include "internal/core/error.h"
#include "internal/core/files.h"

namespace corvane::core {

// prefix + the writer's random part + suffix; or, when `fixed`, exactly prefix.
// With an infix, prefix + a final name + infix + the random part + suffix: a
// sibling written beside its final name ("." + final name + ".tmp-" + random).
// `finalName`, when set, says which final names the writer takes.
struct TempName {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view infix = {};
  bool fixed = false;
  bool (*finalName)(std::string_view) = nullptr;
};

// The name the writer of `t` gives a new file (for an infix form, the one beside
// `finalName`): the random part is TempFileName's, so what is made here and what
// IsTempName takes are one form.
std::string MakeTempName(const TempName& t, std::string_view finalName = {});
// A new, uniquely named file in `dir` of `t`'s form (a fixed name is not unique:
// use it only through its own writer).
Result<TempFile> CreateTemp(const std::string& dir, const TempName& t, std::string_view finalName = {});

// Whether `name` is one of `t`'s names, exactly as its writer makes them: a file
// this server creates keeps the letters it was given, on Windows too.
bool IsTempName(std::string_view name, const TempName& t);
bool IsTempName(std::string_view name, std::span<const TempName> names);

// A final name a package part is written beside: an update package's file name.
bool IsPackageFileName(std::string_view name);

namespace temps {
// Beside a file of a folder of its own (".<name>.tmp-<random>"), where no sweep
// of the data folder goes.
inline constexpr TempName kBeside{".", "", ".tmp-"};
// Beside a file of a change of several files, while it commits: the file's old
// content, kept to put back (".<name>.prev-<random>"). Only the store's tables
// are saved so; the store's start sweep takes them.
inline constexpr TempName kSaveKeptCopy{".", "", ".prev-"};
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
// Folders in the data folder, removed whole: a backup's snapshot, a download's
// archive and a restore's staged files.
inline constexpr TempName kBackupSnapshot{".backup-snapshot-", ""};
inline constexpr TempName kBackupDownload{".backup-download-", ""};
inline constexpr TempName kRestoreStage{".restore-stage-", ""};
// In the folder "clientlogs" of the data folder.
inline constexpr TempName kClientLog{".clientlog-", ".tmp"};
// In the folder "bootreports" of the data folder.
inline constexpr TempName kBootReport{".bootreport-", ".tmp"};
// A report's body while it arrives; named only where the system cannot make a
// file without a name, and then for a moment or while it is open.
inline constexpr TempName kBootReportSpool{".bootreport-body-", ".tmp"};
// In the folder "restore-recovery" of the data folder: a recovery archive being written.
inline constexpr TempName kRecoveryArchive{".corvane-pre-restore-", "", ".zip.tmp-"};

// In the update pool, which may be a folder of the administrator's: only these
// names, and only where this server writes them.
// In each set folder "catalog/<set>" and "wsus/<set>": a set manifest being
// written, and a package being downloaded or copied in (its name + ".part-" + hex).
inline constexpr TempName kPoolManifest{"corvane-updates.json.tmp-", ""};
inline constexpr std::string_view kPackagePart = ".part-";
inline constexpr TempName kPoolPackagePart{"", "", kPackagePart, false, &IsPackageFileName};
inline constexpr TempName kPoolSetFolder[] = {kPoolManifest, kPoolPackagePart};
// In the pool root: a feed's download, its file name + this, one fixed name per
// file name. Swept only for the file names the feeds give (never "*.part").
inline constexpr std::string_view kFeedPart = ".part";
}  // namespace temps

// Removes the regular files of `dir` that carry one of `names` (links and folders
// stay) and returns their paths, sorted. `dir` is the caller's; each element of
// `sub` below it must be a folder, never a link, or nothing is swept there. A
// fixed name is looked up as the file system looks names up (without regard to
// case on Windows: the writer opens whichever file answers to it). A folder
// that cannot be read ends the sweep with what it removed so far.
std::vector<std::string> SweepTempFiles(const std::string& dir, std::span<const TempName> names);
std::vector<std::string> SweepTempFiles(const std::string& dir, std::string_view sub, std::span<const TempName> names);

// "the disk is full: <text> (no room left in <folder>); free some space on that
// disk, then try again" for `e`, a write that found no room, whose `text` says
// what was being done: the system error's own words name a temporary file, so
// they give way to the folder that holds it (above any temporary folder).
std::string DiskFullText(const Error& e, std::string text);

}  // namespace corvane::core
