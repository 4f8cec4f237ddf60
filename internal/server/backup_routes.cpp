// Routes of backup and restore: the download, the restore, and the automatic
// backups' status, settings and manual run.
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/scratch_file.h"
#include "internal/platform/service_manager.h"
#include "internal/server/access/auth.h"
#include "internal/server/activity/activity.h"
#include "internal/server/backup/autobackup.h"
#include "internal/server/backup/restore.h"
#include "internal/server/library/current_store.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

using core::Fail;

// Gathers the data folder, the version, the live store and the two mutexes by address, so a backup
// locks the very mutexes the handlers use and the result must not outlive the server. An event log
// bound of 0 or less in the options keeps the struct's default, kEntryLimit.
BackupSources Server::backupSources() {
  BackupSources src{cfg_.DataDir, cfg_.Version, store_.get(), &auth_->mu, &activity_->events.mu};
  if (opts_.backupEventsBytes > 0) src.eventsBytes = opts_.backupEventsBytes;
  return src;
}

namespace {
// What an administrator does to restart this server, for the restart-required state.
std::string restartInstructions() {
  // Whether this process is the service does not change while it runs.
  static const bool service = platform::IsService();
  if (service) {
    return "restart the Corvane service on the Kelm computer: run corvane-server stop, then corvane-server start, "
           "from an elevated prompt (or restart the service \"Corvane\" in the Windows service manager)";
  }
  // Outside the service the process id goes into the text, since that is what singles out this
  // process when there is no window to press Ctrl+C in.
  return fmt::format(
      "restart the corvane-server program on the Kelm computer: stop it (Ctrl+C in its window, or end process {}), "
      "then start it again with the same command line",
      platform::ProcessID());
}
}  // namespace

// Builds the whole archive on disk before the first header goes out, so a failure up to that point
// can still be answered with a 500. The archive lives in a temporary folder inside the data
// folder, for this one download.
core::Status Server::handleBackup(httpd::ResponseWriter& w, httpd::Request&) {
  auto dir = core::MakeTempDir(cfg_.DataDir, core::temps::kBackupDownload.prefix);
  if (!dir) return Fail(httpError(500, "preparing backup: " + dir.error().message(), dir.error()));
  // Guards run in reverse order of declaration, so this one has to stay above closeFile for the
  // file to be closed first.
  core::ScopeGuard removeDir([&] { (void)core::RemoveAll(*dir); });
  std::string path = core::JoinPath(*dir, "backup.zip");
  // Takes the backup mutex itself and waits for it: calling this with that mutex already held
  // would deadlock.
  auto m = createBackupArchive(backupSources(), path);
  if (!m) return Fail(httpError(500, "creating backup: " + m.error().message(), m.error()));
  // Closed before the folder goes: Windows removes no folder with a file open in it.
  auto opened = platform::InputFile::Open(path);
  if (!opened) return Fail(httpError(500, "opening completed backup: " + opened.error().message(), opened.error()));
  platform::InputFile file = std::move(*opened);
  core::ScopeGuard closeFile([&] { (void)file.close(); });
  // Asked of the open file, and used twice: as the Content-Length promised to the client and as
  // the bound of the copy, so the two agree.
  auto size = file.size();
  if (!size) {
    auto e = withOp(size.error(), "stat " + path, "fstat " + path);
    return Fail(httpError(500, "reading completed backup: " + e.message(), e));
  }
  auto& h = w.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", "attachment; filename=\"" + backupDownloadName(m->created_at) + "\"");
  h.Set("Content-Length", std::to_string(*size));
  h.Set("Cache-Control", "no-store, no-cache, must-revalidate");
  h.Set("Pragma", "no-cache");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  FileReader rd(file);
  // A failed write to the client ends the copy through the sink's error.
  auto sent = copyBounded([&](std::string_view b) -> core::Status {
    auto n = w.Write(b);
    if (!n) return Fail(n.error());
    return core::Ok();
  }, rd, *size);
  // The 200 and the headers are already out, so the status can no longer change: the break is only
  // logged, and the client can tell by receiving fewer bytes than Content-Length announced.
  if (!sent) core::log::Printf("backup download interrupted: {}", sent.error());
  return core::Ok();
}

// Stores the upload in a scratch file first, then hands it either to the check or to the real
// restore. Both work from the same target and share one mapping of errors to statuses.
core::Status Server::handleRestore(httpd::ResponseWriter& w, httpd::Request& r) {
  // ?validate=1 checks the upload as a restore would and changes nothing, so that
  // the console asks for the confirmation only for an archive that can restore.
  const std::string validate = r.Query("validate");
  // An absent or empty value means a real restore, so an unknown one such as "yes" is refused
  // here: otherwise a request meant as a check would go on to replace the data.
  if (validate != "" && validate != "0" && validate != "1" && validate != "false" && validate != "true") {
    return Fail(httpError(400, "validate must be 1 or 0"));
  }
  const bool checkOnly = validate == "1" || validate == "true";
  const std::string limitText = fmt::format("backup upload exceeds {} bytes", kRestoreUploadLimit);
  // Refuses an announced oversize before anything is stored. The bounded copy below enforces the
  // same limit on the bytes that really arrive.
  if (r.ContentLength() > kRestoreUploadLimit) return Fail(httpError(413, limitText));
  // The upload waits in a file that vanishes when it closes: nothing of it is
  // left, whatever becomes of the restore or the server.
  platform::ScratchFile upload;
  std::string err;
  // Reads `err` and the file's error number at the moment of the call, so it belongs directly
  // after the failed operation.
  auto scratchError = [&] { return core::Error::FromErrnoText(err, upload.errorNumber()); };
  if (!platform::ScratchFile::Create(cfg_.DataDir, core::temps::kRestoreUpload.prefix, core::temps::kRestoreUpload.suffix,
                                     upload, err)) {
    return Fail(httpError(500, "preparing restore upload: " + err, scratchError()));
  }
  auto copied = copyBounded(
      [&](std::string_view b) -> core::Status {
        if (!upload.append(b, err)) return Fail(scratchError());
        return core::Ok();
      },
      r.Body(), kRestoreUploadLimit);
  // Three causes, three answers: too many bytes is 413, a scratch file that could not be written
  // is the server's 500, and what remains is a failed read of the client's body, 400.
  if (!copied) {
    const core::Error& e = copied.error();
    if (e.is(errContentExceeds)) return Fail(httpError(413, limitText));
    if (copySinkFailed(e)) {
      return Fail(httpError(
          500, fmt::format("could not keep the backup upload in the data folder {}: {}", cfg_.DataDir, e.message()),
          e));
    }
    return Fail(httpError(400, "reading backup upload: " + e.message(), e));
  }
  // The restart flag goes in as two callbacks, which lets the restore query and set it without
  // knowing the server.
  RestoreTarget t{backupSources(), [this] { return restoreRequiresRestart(); },
                  [this] { markRestoreRequiresRestart(); }, restoreOps_, &restoreGate_};
  // An already completed restore or a busy gate is a conflict, 409; a bad archive is the client's
  // 400, its text prefixed with "invalid backup: " unless it is marked as a whole message; the
  // rest is a 500 that says which step failed.
  auto refusal = [](const core::Error& e, std::string_view what) {
    if (e.is(errRestoreAlreadyCompleted) || e.is(errRestoreGateBusy)) return httpError(409, e.message());
    if (const auto* inv = asInvalidBackup(e)) {
      return httpError(400, inv->whole ? inv->text : "invalid backup: " + inv->text);
    }
    return httpError(500, std::string(what) + e.message(), e);
  };
  if (checkOnly) {
    core::Result<restoreCheck> checked = checkBackupArchive(t, upload);
    if (!checked) return Fail(refusal(checked.error(), "checking the backup failed: "));
    writeJSON(w, 200, *checked);
    return core::Ok();
  }
  core::Result<restoreResult> res = restoreBackupArchive(t, upload);
  if (!res) return Fail(refusal(res.error(), "restore failed: "));
  core::log::Printf("restart required: {}", restartInstructions());
  writeJSON(w, 200, *res);
  return core::Ok();
}

core::Status Server::handleAutoBackupStatus(httpd::ResponseWriter& w, httpd::Request&) {
  BackupStatus st = autoBackups_->status(core::Time::Now());
  // Filled in only while a restart is pending; the log line after a restore carries the same
  // instructions.
  if (st.restore_restart_required) st.restart_how = restartInstructions();
  writeJSON(w, 200, st);
  return core::Ok();
}

namespace {
// A drive path or UNC share on Windows, a path from "/" here: as the platform reads paths.
bool absoluteBackupDirectory(std::string_view d) { return std::filesystem::path(std::string(d)).is_absolute(); }
}  // namespace

// Checks all four settings before saving any. A value that comes back empty takes a fixed default,
// not the setting saved earlier: off, no directory, 02:00 and 7 copies.
core::Status Server::handleAutoBackupConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bodyError =
      R"(body must be JSON: {"enabled": bool, "directory": "...", "time_of_day": "HH:MM", "retention": N})";
  auto obj = core::json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)},
                                      {"enabled", "directory", "time_of_day", "retention"});
  // Qualified because the local string `bodyError` hides the function of that name.
  if (!obj) return Fail(server::bodyError(obj.error(), bodyError));
  auto enabled = core::json::RequireBool(*obj, "enabled");
  auto directory = core::json::RequireString(*obj, "directory");
  auto tod = core::json::RequireString(*obj, "time_of_day");
  auto retention = core::json::RequireInt64(*obj, "retention", "int");
  if (!enabled || !directory || !tod || !retention) return Fail(httpError(400, bodyError));
  bool en = enabled->value_or(false);
  std::string dir(core::TrimSpace(directory->value_or("")));
  // An empty directory is acceptable as long as automatic backups are off.
  if (!dir.empty()) {
    if (!absoluteBackupDirectory(dir)) return Fail(httpError(400, "backup directory must be an absolute local or UNC path"));
    dir = core::CleanPath(dir);
  }
  if (en && dir.empty()) {
    return Fail(httpError(400, "an external/protected backup directory is required when automatic backups are enabled"));
  }
  std::string time(core::TrimSpace(tod->value_or("")));
  if (time.empty()) time = "02:00";
  if (!parseTimeOfDay(time)) return Fail(httpError(400, "time_of_day must be HH:MM (24h)"));
  int64_t keep = retention->value_or(0);
  // 0 stands for the default of 7, so it passes, while 1, -1 and 366 are refused; 2 and 365 are
  // the accepted ends.
  if (keep == 0) keep = 7;
  if (keep < 2 || keep > 365) return Fail(httpError(400, fmt::format("retention must be between {} and {}", 2, 365)));
  // The destination is tried only when backups are being enabled, so they can still be switched
  // off while its drive or share is unreachable.
  if (en) {
    if (auto st = validateAutoBackupDestination(dir, autoBackups_->sourceID()); !st) {
      return Fail(httpError(422, "backup destination is not writable: " + st.error().message()));
    }
  }
  auto saved = updateConfig(cfg_.DataDir, [&](persistedConfig& c) {
    c.auto_backup_enabled = en;
    c.auto_backup_directory = dir;
    c.auto_backup_time_of_day = time;
    c.auto_backup_retention = keep;
  });
  if (!saved) return Fail(httpError(500, "saving backup config failed: " + saved.error().message(), saved.error()));
  // Comes after the successful save, so a refused or failed change never signals the scheduler.
  autoBackups_->signal();
  // The directory is text from the request, hence escaped before it reaches the log.
  core::log::Printf("automatic backups configured (enabled={}, time={}, retention={}, destination={})", en, time, keep,
                    core::EscapeForLog(dir));
  writeJSON(w, 200, autoBackups_->status(core::Time::Now()));
  return core::Ok();
}

core::Status Server::handleAutoBackupRun(httpd::ResponseWriter& w, httpd::Request&) {
  if (restoreRequiresRestart()) return Fail(httpError(409, "restart Corvane before creating another backup"));
  // One copy of the settings serves both the check and the run, so the directory checked is the
  // one passed on. `enabled` is not asked for here: a manual run needs only a directory.
  autoBackupSettings s = autoBackups_->settings();
  if (s.directory.empty()) return Fail(httpError(400, "configure an automatic-backup directory first"));
  if (auto st = autoBackups_->run(core::Time::Now(), s); !st) {
    // A run already in progress is a conflict to retry, not a server failure.
    if (st.error().is(errAutoBackupBusy)) return Fail(httpError(409, st.error().message()));
    return Fail(httpError(500, st.error().message(), st.error()));
  }
  writeJSON(w, 200, autoBackups_->status(core::Time::Now()));
  return core::Ok();
}

}  // namespace corvane::server
