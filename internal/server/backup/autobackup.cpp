/*
 * Makes one automatic backup a day and keeps the record of how it went. A scheduler thread first
 * sweeps up files of a run that was cut short, then makes passes; a pass reads the settings anew,
 * asks whether a backup is due and, if so, hands over to run. run claims the running flag and
 * saves the attempt, writes the archive without holding the lock, prunes old archives and saves
 * the result. The mutex mu_ guards the state and the running and sweeping flags. The state belongs
 * to one destination folder, so a change of folder starts it afresh.
 */
#include "internal/server/backup/autobackup.h"

#include <algorithm>
#include <ctime>
#include <shared_mutex>
#include <vector>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/path_compare.h"
#include "internal/platform/save.h"
#include "internal/platform/volume.h"
#include "internal/server/backup/restore_journal.h"
#include "internal/server/library/current_store.h"

namespace corvane::server {

using core::Errorf;
using core::Fail;

namespace {

std::tm localTm(core::Time t) { return core::LocalTm(t.unixSeconds()); }

// With tm_isdst at -1, mktime itself decides whether summer time applies. It also normalises
// fields out of range, so January 32 becomes February 1, which scheduledOn relies on when it adds
// days.
core::Time fromLocalTm(std::tm tm) {
  tm.tm_isdst = -1;
  return core::Time::FromUnix(static_cast<int64_t>(std::mktime(&tm)));
}

// Today's (or `days` later) local date at the set hour and minute.
core::Time scheduledOn(core::Time now, const autoBackupSettings& s, int days = 0) {
  std::tm tm = localTm(now);
  // Adds to the calendar day and not 24 hours, so the set hour stays the same across a change of
  // summer time.
  tm.tm_mday += days;
  tm.tm_hour = s.hour;
  tm.tm_min = s.minute;
  tm.tm_sec = 0;
  return fromLocalTm(tm);
}

// Keeps 16 of the digest's 32 bytes, which gives 32 hexadecimal digits. The result goes into file
// names and the saved state, so another length would orphan existing archives and state.
std::string sha256Prefix(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), 16));
}

// The volume of the path or of its nearest existing parent.
std::optional<uint64_t> deviceOf(std::string p) {
  // Climbs until a volume is found: /a/b/c, then /a/b, /a and /. The destination may not exist
  // yet, and its nearest parent tells which volume it would be created on.
  for (;;) {
    if (auto id = platform::VolumeID(p)) return id;
    if (p == "/" || p.empty()) return std::nullopt;
    auto i = p.rfind('/');
    if (i == std::string::npos) return std::nullopt;  // a drive's root ("C:") on Windows
    p = i == 0 ? "/" : p.substr(0, i);
  }
}

// The modes as they are: a folder the administrator made keeps its own. Windows
// has none: the archives take the folder's permissions.
std::string archiveModeNote(const std::string& dir) {
  // A folder that does not exist yet will be created with mode 0700, so the text can promise that.
  if (!platform::StatPath(dir)) return "Archives are written with mode 0600 in a folder created with mode 0700.";
  auto bits = platform::PathMode(dir);
  if (!bits) return "Archives take the permissions of the folder: let only administrators read it.";
  unsigned mode = *bits;
  // The mask 077 selects the group and other bits. 0700 leaves nothing and gets the plain text;
  // 0750 leaves 050 and gets the warning.
  if ((mode & 077) == 0) return fmt::format("Archives are written with mode 0600 in a {:04o} folder.", mode);
  return fmt::format(
      "Archives are written with mode 0600, but the folder has mode {:04o}: other local accounts can list it.", mode);
}

// The temporary names of this server's runs: the archive being written and the
// write test of the folder.
// The random part is CreateTemp's, exactly: the folder is the administrator's.
std::string randomPartPattern() { return fmt::format("[0-9a-f]{{{}}}$", core::kTempRandomDigits); }
// Matches the final archive name with a leading dot and a temporary suffix. The source ID keeps
// the files of another server in a shared folder out of the match, and is quoted so that it is
// taken literally.
std::string tempArchivePattern(const std::string& sourceID) {
  return R"(^\.corvane-backup-)" + RE2::QuoteMeta(sourceID) + R"(-[0-9]{8}-[0-9]{6}\.[0-9]{9}Z\.zip\.tmp-)" +
         randomPartPattern();
}
// Used both to create the test file and to build the pattern that sweeps it, so the two stay in
// step.
std::string writeTestPrefix(const std::string& sourceID) { return ".corvane-backup-write-test-" + sourceID + "-"; }
std::string writeTestPattern(const std::string& sourceID) {
  return fmt::format("^{}{}", RE2::QuoteMeta(writeTestPrefix(sourceID)), randomPartPattern());
}

void logSwept(const std::vector<std::string>& removed, const std::string& dir) {
  if (!removed.empty()) core::log::Printf("removed {} unfinished automatic backup file(s) from {}", removed.size(), dir);
}

}  // namespace

// Turns the stored configuration into settings that can be used as they are. A time that does not
// parse leaves the defaults of the struct in place, and an empty directory stays empty, which
// means that no destination is chosen.
autoBackupSettings autoBackupSettingsFromConfig(const persistedConfig& c) {
  autoBackupSettings s;
  s.enabled = c.auto_backup_enabled;
  std::string dir(core::TrimSpace(c.auto_backup_directory));
  s.directory = dir.empty() ? "" : core::CleanPath(dir);
  std::string tod(core::TrimSpace(c.auto_backup_time_of_day));
  if (auto hm = parseTimeOfDay(tod)) {
    s.timeOfDay = tod;
    s.hour = hm->first;
    s.minute = hm->second;
  }
  // Values outside 2 to 365 become 7 and are not moved to the nearest bound: 1 and 366 both give
  // 7.
  s.retention = (c.auto_backup_retention < 2 || c.auto_backup_retention > 365) ? 7 : c.auto_backup_retention;
  return s;
}

// Identifies a folder in the saved state. Case is folded, so /Mnt/Backup and /mnt/backup share one
// ID, and respelling the path that way keeps the state.
std::string autoBackupDestinationID(const std::string& directory) {
  std::string d(core::TrimSpace(directory));
  if (!d.empty()) d = core::CleanPath(d);
  return sha256Prefix(core::ToLower(d));
}

// The fields run from year to nanosecond in UTC with fixed widths, so sorting the names as text
// sorts them by time; pruning depends on this.
std::string autoBackupArchiveName(const std::string& sourceID, core::Time start) {
  std::tm tm = core::UtcTm(start.unixSeconds());
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  // The second addition and remainder keep the fraction positive for times before 1970: -1 becomes
  // 999999999.
  auto nanos = (start.nanos().time_since_epoch().count() % 1000000000 + 1000000000) % 1000000000;
  return fmt::format("corvane-backup-{}-{}.{:09d}Z.zip", sourceID, stamp, nanos);
}

// Deletes the oldest archives of this source beyond the retention count. Files of other servers or
// with other names in the folder are neither counted nor removed.
core::Status pruneAutoBackupArchives(const std::string& directory, int64_t retention, const std::string& sourceID) {
  RE2 re("^corvane-backup-" + RE2::QuoteMeta(sourceID) + R"(-[0-9]{8}-[0-9]{6}\.[0-9]{9}Z\.zip$)");
  ASSIGN_OR_RETURN(std::vector<std::string> listed, platform::ListDir(directory));
  std::vector<std::string> names;
  for (auto& name : listed) {
    if (!RE2::FullMatch(name, re)) continue;
    // Looks at the name itself without following a link, so a symbolic link with a matching name
    // is passed over.
    auto st = platform::LinkStatPath(core::JoinPath(directory, name));
    if (!st || !st->isRegular()) continue;
    names.push_back(std::move(name));
  }
  // Must come before the loop, whose unsigned subtraction would wrap around if there were fewer
  // names than the retention.
  if (static_cast<int64_t>(names.size()) <= retention) return core::Ok();
  std::sort(names.begin(), names.end());
  std::string errs;
  // Goes through the oldest names first: with 9 archives and a retention of 7, the first 2 go. A
  // failed removal is noted and the rest are still tried.
  for (size_t i = 0; i < names.size() - static_cast<size_t>(retention); ++i) {
    if (auto r = platform::RemoveFile(core::JoinPath(directory, names[i])); !r) {
      errs += fmt::format("{}remove {}: {}", errs.empty() ? "" : "\n", names[i], r.error().message());
    }
  }
  if (!errs.empty()) return Fail(core::Error(errs));
  return core::Ok();
}

// Removes what it can and returns just the names that are gone; an unreadable folder gives an
// empty list. The caller must make sure that no run of this server is writing there, since a live
// temporary archive matches too. run and sweepDestination do so through running_ and sweeping_.
std::vector<std::string> removeAbandonedAutoBackupTemps(const std::string& directory, const std::string& sourceID) {
  RE2 archive(tempArchivePattern(sourceID)), writeTest(writeTestPattern(sourceID));
  std::vector<std::string> removed;
  auto listed = platform::ListDir(directory);
  if (!listed) return removed;
  for (const auto& name : *listed) {
    if (!RE2::FullMatch(name, archive) && !RE2::FullMatch(name, writeTest)) continue;
    std::string full = core::JoinPath(directory, name);
    auto st = platform::LinkStatPath(full);
    if (!st || !st->isRegular()) continue;
    if (platform::RemoveFile(full)) removed.push_back(name);
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

// Tests a destination by creating the folder if needed, then making and removing a file in it. The
// removal is tried even after a failed close, and both errors are reported together.
core::Status validateAutoBackupDestination(const std::string& directory, const std::string& sourceID) {
  TRY(core::MkdirAll(directory, 0700));
  ASSIGN_OR_RETURN(core::TempFile tf, core::CreateTemp(directory, writeTestPrefix(sourceID)));
  std::string errs;
  if (auto st = platform::CloseFile(tf.fd, tf.path); !st) errs = st.error().message();
  if (auto st = platform::RemoveFile(tf.path); !st) errs += (errs.empty() ? "" : "\n") + st.error().message();
  if (!errs.empty()) return Fail(core::Error(errs));
  return core::Ok();
}

// True when target is base or lies below it. An empty path gives false, which destinationWarning
// relies on when the store's folder is unknown.
bool pathWithin(const std::string& base, const std::string& target) {
  if (base.empty() || target.empty()) return false;
  std::string b = core::CleanPath(base), t = core::CleanPath(target);
  if (platform::SamePathName(b, t) || b == "/") return true;
  // The slash test keeps sibling names apart: with base /srv/data, the target /srv/data/x is
  // inside, but /srv/database has a b at that position and is not.
  return t.size() > b.size() && t[b.size()] == '/' && platform::SamePathName(std::string_view(t).substr(0, b.size()), b);
}

// Compares calendar days in local time, as the schedule does. An unset or zero time is on no day,
// so callers may read the value once this has returned true.
bool sameLocalDay(const std::optional<core::Time>& moment, core::Time now) {
  if (!moment || moment->isZero()) return false;
  std::tm a = localTm(*moment), b = localTm(now);
  return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday;
}

namespace {
// A state recorded for another folder counts as empty, so today's success in the old folder does
// not hold back a first backup in the new one.
persistedAutoBackupState filtered(const autoBackupSettings& s, const persistedAutoBackupState& st) {
  if (st.destination_id == autoBackupDestinationID(s.directory)) return st;
  return {};
}
}  // namespace

// One success a day is enough, and a failed attempt is repeated after an hour. With 02:00 set and
// a failure then, 02:30 is not due and 03:00 is. A server that was off at 02:00 and starts at
// 09:00 is due at once.
bool autoBackupDue(core::Time now, const autoBackupSettings& s, const persistedAutoBackupState& stIn) {
  persistedAutoBackupState st = filtered(s, stIn);
  if (!s.enabled || s.directory.empty()) return false;
  if (sameLocalDay(st.last_success, now)) return false;
  if (now < scheduledOn(now, s)) return false;
  if (!sameLocalDay(st.last_attempt, now)) return true;
  return now - *st.last_attempt >= std::chrono::hours(1);
}

// Has to agree with autoBackupDue, since the status shows this time to the administrator. It does
// not look at the enabled flag; status asks for it only when backups are on.
core::Time nextAutoBackupRun(core::Time now, const autoBackupSettings& s, const persistedAutoBackupState& stIn) {
  persistedAutoBackupState st = filtered(s, stIn);
  core::Time t = scheduledOn(now, s);
  if (sameLocalDay(st.last_success, now)) return scheduledOn(now, s, 1);
  if (now < t) return t;
  if (sameLocalDay(st.last_attempt, now) && *st.last_attempt + std::chrono::hours(1) > now) {
    // A failure at 23:30 would give 00:30, which is already tomorrow, so the set time of tomorrow
    // is returned instead.
    core::Time retry = *st.last_attempt + std::chrono::hours(1);
    // The hourly retry stays on today's date; past midnight the next run is the
    // set time of the next day, as the due test has it.
    if (sameLocalDay(retry, now)) return retry;
    return scheduledOn(now, s, 1);
  }
  // The set time has passed and nothing holds the backup back, so the next pass will start it.
  return now;
}

void ToJSON(core::json::Writer& w, const BackupStatus& s) {
  w.beginObject();
  w.field("enabled", s.enabled);
  w.fieldOmit("directory", s.directory);
  w.field("time_of_day", s.time_of_day);
  w.field("retention", s.retention);
  w.field("running", s.running);
  w.fieldOmit("last_attempt", s.last_attempt);
  w.fieldOmit("last_success", s.last_success);
  w.fieldOmit("last_error", s.last_error);
  w.fieldOmit("last_warning", s.last_warning);
  w.fieldOmit("last_path", s.last_path);
  w.fieldOmit("last_size", s.last_size);
  // Written in local time, like the time of day it is worked out from.
  if (s.next_run) w.key("next_run").string(s.next_run->formatLocal());
  w.field("destination_warning", s.destination_warning);
  w.field("restore_restart_required", s.restore_restart_required);
  w.fieldOmit("recovery_note", s.recovery_note);
  w.fieldOmit("restart_how", s.restart_how);
  w.endObject();
}

// --- AutoBackups ---------------------------------------------------------------------------

AutoBackups::~AutoBackups() { stopScheduler(); }

// The other methods read deps_ without taking mu_, so call this before load and startScheduler.
void AutoBackups::configure(AutoBackupDeps deps) { deps_ = std::move(deps); }

void AutoBackups::load() {
  auto read = readAutoBackupState(deps_.sources.dataDir);
  // A warning about the state file does not stop the start: it is logged, and the state that came
  // with it is used.
  if (!read.warning.empty()) core::log::Line(read.warning);
  std::lock_guard lk(mu_);
  state_ = std::move(read.state);
}

persistedAutoBackupState AutoBackups::state() const {
  std::lock_guard lk(mu_);
  return state_;
}

bool AutoBackups::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

// Reads the configuration on each call, so a changed setting takes effect at the next pass without
// a restart.
autoBackupSettings AutoBackups::settings() const {
  return autoBackupSettingsFromConfig(loadConfig(deps_.sources.dataDir));
}

// Combines machine, server name and data folder. The zero bytes keep the parts apart, so "ab" with
// "c" differs from "a" with "bc". If one of the parts changes, so does the ID, and pruning no
// longer counts the older archives.
std::string AutoBackups::sourceID() const {
  std::string id = platform::MachineIdentifier();
  id.push_back('\0');
  id += deps_.serverName;
  id.push_back('\0');
  id += core::ToLower(absolutePath(deps_.sources.dataDir));
  return sha256Prefix(id);
}

// Picks the most serious text that applies: no folder, then a folder inside live data, then one on
// the same volume, then the general advice.
std::string AutoBackups::destinationWarning(const std::string& directory) const {
  if (directory.empty()) return "Choose a protected absolute path, preferably a different disk or secured network share.";
  std::string data = absolutePath(deps_.sources.dataDir);
  std::string dir = absolutePath(directory);
  std::string storeRoot;
  // If the store cannot be had, its root stays empty and the test below looks at the data folder
  // alone.
  if (deps_.sources.store) {
    if (auto st = deps_.sources.store->get()) storeRoot = absolutePath(st->Dir());
  }
  if (pathWithin(data, dir) || pathWithin(storeRoot, dir)) {
    return "This destination is inside live Corvane data/storage; move it to an independent protected location for "
           "disaster recovery.";
  }
  auto a = deviceOf(dir), b = deviceOf(data);
  // Both volumes must be known; if either is not, the general advice is given instead of a claim
  // about the disk.
  if (a && b && *a == *b) {
    return "This destination is on the same volume as Corvane data; it protects against metadata mistakes, not disk "
           "loss. " +
           archiveModeNote(dir);
  }
  return "Backups contain credential hashes, TLS/private keys, and encrypted-profile keys; protect this destination "
         "with restricted ACLs. " +
         archiveModeNote(dir);
}

BackupStatus AutoBackups::status(core::Time now) const {
  autoBackupSettings s = settings();
  persistedAutoBackupState st;
  BackupStatus out;
  {
    // Copies what is needed and lets go, so the file and volume lookups below do not hold up a
    // run.
    std::lock_guard lk(mu_);
    st = state_;
    out.running = running_;
  }
  st = filtered(s, st);
  out.enabled = s.enabled;
  out.directory = s.directory;
  out.time_of_day = s.timeOfDay;
  out.retention = s.retention;
  if (st.last_attempt && !st.last_attempt->isZero()) out.last_attempt = st.last_attempt;
  if (st.last_success && !st.last_success->isZero()) out.last_success = st.last_success;
  out.last_error = st.last_error;
  out.last_warning = st.last_warning;
  out.last_path = st.last_path;
  out.last_size = st.last_size;
  if (s.enabled) out.next_run = nextAutoBackupRun(now, s, st);
  out.destination_warning = destinationWarning(s.directory);
  // The callback is optional; without one the answer is false.
  out.restore_restart_required = deps_.requiresRestart && deps_.requiresRestart();
  out.recovery_note = recoveryArchivesNote(deps_.sources.dataDir);
  return out;
}

// The caller holds mu_, as the name says, because state_ is read here. run calls it before the
// archive is begun and again with the result.
core::Status AutoBackups::saveStateLocked() {
  std::string data = core::json::Marshal(state_, true);
  return platform::SaveFile(core::JoinPath(deps_.sources.dataDir, "auto-backup-state.json"), data,
                            {.mode = 0600, .temp = &core::temps::kAutoBackupState});
}

namespace {

// What the status shows of a failed run: a full disk as the folder that has no
// room, never the temporary file the write was making.
std::string failureText(const core::Error& e, std::string_view what = {}) {
  std::string text = std::string(what) + e.message();
  return e.isDiskFull() ? core::DiskFullText(e, std::move(text)) : text;
}

}  // namespace

// Makes one backup and records it. The lock is held for the claim at the start and the result at
// the end, not during the archive itself, so status can answer meanwhile. A failure after the
// claim has to clear running_, or later runs would be refused as busy.
core::Status AutoBackups::run(core::Time now, const autoBackupSettings& s) {
  std::string path;
  {
    std::unique_lock lk(mu_);
    // The sweep at start takes a moment; a run waits for it rather than meet it.
    sweepDone_.wait(lk, [&] { return !sweeping_; });
    // Tested under the same lock that sets the flag, so two callers cannot both get through.
    if (running_) return Fail(core::Error(errAutoBackupBusy));
    std::string destID = autoBackupDestinationID(s.directory);
    // A new destination drops the old record whole, so its last path and size are not shown for
    // the new folder.
    if (state_.destination_id != destID) {
      state_ = {};
      state_.destination_id = destID;
    }
    running_ = true;
    // Saved before the work begins, so a run ended by a crash still counts as an attempt and is
    // repeated after an hour, not at the first pass.
    state_.last_attempt = now;
    state_.last_error.clear();
    state_.last_warning.clear();
    if (auto st = saveStateLocked(); !st) {
      // The claim is given back before leaving. The error stays in memory for the status, since
      // saving is what just failed.
      running_ = false;
      state_.last_error = failureText(st.error(), "persist backup attempt: ");
      return Fail(core::Wrapf(st.error(), "could not persist backup attempt state: {}", st.error().message()));
    }
    path = core::JoinPath(s.directory, autoBackupArchiveName(sourceID(), now));
  }
  // A run that died mid-write left its temporary archive; runs of this server
  // never overlap, so any of its own is abandoned.
  logSwept(removeAbandonedAutoBackupTemps(s.directory, sourceID()), s.directory);
  core::Status result = core::Ok();
  int64_t size = 0;
  std::string retentionErr;
  if (auto m = createBackupArchive(deps_.sources, path); !m) {
    result = Fail(m.error());
  } else {
    // Confirms that the archive is at its final path and gets the size for the status.
    if (auto st = platform::StatPath(path); !st) {
      const auto& e = st.error();
      result = Fail(core::Wrapf(e, "verify published backup: {}", e.message()));
    } else {
      size = st->size;
      // Runs only after a good archive, so a failed backup costs no old ones. The new archive
      // counts towards the retention, and a failed cleanup becomes a warning while the backup
      // remains a success.
      if (auto p = pruneAutoBackupArchives(s.directory, s.retention, sourceID()); !p) retentionErr = p.error().message();
    }
  }
  std::optional<core::Error> saveErr;
  {
    std::lock_guard lk(mu_);
    running_ = false;
    if (!result) {
      state_.last_error = failureText(result.error());
    } else {
      // Takes the start time, not the end, so a run begun at 23:59 and finished after midnight
      // counts for the day it was due.
      state_.last_success = state_.last_attempt;
      state_.last_path = path;
      state_.last_size = size;
      if (!retentionErr.empty()) state_.last_warning = "backup succeeded, but retention cleanup failed: " + retentionErr;
    }
    // The archive exists whatever happens here. The success stays in memory and the error is shown
    // beside it, while the file may still hold just the attempt.
    if (auto st = saveStateLocked(); !st) {
      state_.last_error = failureText(st.error(), "persist backup result: ");
      saveErr = st.error();
    }
  }
  if (!result) {
    core::log::Printf("automatic backup failed: {}", result.error());
    return Fail(core::Wrapf(result.error(), "backup failed: {}", result.error().message()));
  }
  if (saveErr) {
    return Fail(core::Wrapf(*saveErr, "backup was created at {}, but result state could not be saved: {}", path,
                            saveErr->message()));
  }
  if (!retentionErr.empty()) {
    core::log::Printf("automatic backup completed at {}; retention warning: {}", path, retentionErr);
  } else {
    core::log::Printf("automatic backup completed at {} ({} bytes)", path, size);
  }
  return core::Ok();
}

void AutoBackups::pass() {
  std::shared_lock<core::WriterPreferringMutex> gate;
  // Held shared until the pass returns, run included, so a holder of the exclusive side and a
  // backup keep each other out.
  if (deps_.restoreGate) gate = std::shared_lock(*deps_.restoreGate);
  // Asked after the gate is taken, so the answer takes in whatever an earlier holder changed.
  if (deps_.requiresRestart && deps_.requiresRestart()) return;
  if (deps_.writesStopped && deps_.writesStopped()) return;
  core::Time t = now();
  autoBackupSettings s = settings();
  persistedAutoBackupState st;
  bool busy;
  {
    std::lock_guard lk(mu_);
    st = state_;
    busy = running_;
  }
  // busy may be out of date by now, but run tests again under the lock. The result can be dropped
  // because a failed run leaves its text in last_error, and a later pass decides on the retry.
  if (!busy && autoBackupDue(t, s, st)) (void)run(t, s);
}

// Clears leftovers without holding mu_ during the folder work; the sweeping_ flag makes run wait
// instead. If a run is already going, its temporary archive is live and the sweep is given up.
void AutoBackups::sweepDestination() {
  {
    std::lock_guard lk(mu_);
    if (running_) return;
    sweeping_ = true;
  }
  std::string dir = settings().directory;
  if (!dir.empty()) logSwept(removeAbandonedAutoBackupTemps(dir, sourceID()), dir);
  {
    std::lock_guard lk(mu_);
    sweeping_ = false;
  }
  // Comes after the flag is cleared under the lock, so a waiting run finds it false when it wakes.
  sweepDone_.notify_all();
}

// Starts the thread that sweeps once and then makes passes until cancelled. Call stopScheduler
// before starting again: assigning a new thread joins the old one, which ends only when its own
// context is cancelled.
void AutoBackups::startScheduler() {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  stop_ = cancel;
  scheduler_ = std::jthread([this, ctx = ctx] {
    // A run a crash ended left its files; the next run may be a day away.
    sweepDestination();
    auto wait = deps_.firstPass;
    while (!ctx.done()) {
      wake_.wait(wait, ctx);
      // The wait also ends on cancellation, so this is tested again before a pass that could start
      // a long backup.
      if (ctx.done()) return;
      pass();
      ++passes_;
      wait = deps_.passInterval;
    }
  });
}

// Cancels before joining, as the loop would otherwise not end. A pass already under way is waited
// for, not broken off. Calling it twice or without a start does nothing, which lets the destructor
// call it in every case.
void AutoBackups::stopScheduler() {
  if (stop_) stop_();
  if (scheduler_.joinable()) scheduler_.join();
  stop_ = nullptr;
}

}  // namespace corvane::server
