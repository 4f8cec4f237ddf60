#pragma once
// Automatic backups: one verified archive a day at a set local time into a
// directory of the administrator's, the newest N of this server's archives kept,
// the last attempt and success in auto-backup-state.json, and the scheduler.

#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"
#include "internal/server/backup/backup_state.h"
#include "internal/server/backup/writer.h"
#include "internal/server/settings/config.h"
#include "internal/server/settings/time_of_day.h"

namespace corvane::server {

inline const core::ErrorValue errAutoBackupBusy{"a backup or restore is already running"};

struct autoBackupSettings {
  bool enabled = false;
  std::string directory;
  std::string timeOfDay = "02:00";
  int64_t retention = 7;
  int hour = 2, minute = 0;
};
autoBackupSettings autoBackupSettingsFromConfig(const persistedConfig& c);

std::string autoBackupDestinationID(const std::string& directory);
// The archive name of a run that began at `start`.
std::string autoBackupArchiveName(const std::string& sourceID, core::Time start);
core::Status pruneAutoBackupArchives(const std::string& directory, int64_t retention, const std::string& sourceID);
// Removes this server's temporary archives of runs that never finished, and its
// write tests, from the directory; returns their names. Names of other servers
// (another source ID) stay.
std::vector<std::string> removeAbandonedAutoBackupTemps(const std::string& directory, const std::string& sourceID);
// Makes the directory and writes and removes a file in it, named for this server.
core::Status validateAutoBackupDestination(const std::string& directory, const std::string& sourceID);
bool pathWithin(const std::string& base, const std::string& target);

bool sameLocalDay(const std::optional<core::Time>& moment, core::Time now);
bool autoBackupDue(core::Time now, const autoBackupSettings& s, const persistedAutoBackupState& state);
core::Time nextAutoBackupRun(core::Time now, const autoBackupSettings& s, const persistedAutoBackupState& state);

struct BackupStatus {
  bool enabled = false;
  std::string directory;
  std::string time_of_day;
  int64_t retention = 0;
  bool running = false;
  std::optional<core::Time> last_attempt;
  std::optional<core::Time> last_success;
  std::string last_error;
  std::string last_warning;
  std::string last_path;
  int64_t last_size = 0;
  std::optional<core::Time> next_run;
  std::string destination_warning;
  bool restore_restart_required = false;
  std::string recovery_note;
  // How to restart this server, while a restore waits for it.
  std::string restart_how;
};
void ToJSON(core::json::Writer& w, const BackupStatus& s);

struct AutoBackupDeps {
  BackupSources sources;
  std::string serverName;
  std::function<core::Time()> now;          // default: core::Time::Now
  std::function<bool()> requiresRestart;
  // True while the data folder is not in place (moved, or not answering): no
  // pass runs.
  std::function<bool()> writesStopped;
  core::WriterPreferringMutex* restoreGate = nullptr;
  std::chrono::milliseconds firstPass{20000};
  std::chrono::milliseconds passInterval{60000};
};

class AutoBackups {
 public:
  AutoBackups() = default;
  ~AutoBackups();
  AutoBackups(const AutoBackups&) = delete;
  AutoBackups& operator=(const AutoBackups&) = delete;

  void configure(AutoBackupDeps deps);
  // Reads the state file of the data directory; a warning about it goes to the log.
  void load();
  persistedAutoBackupState state() const;
  bool running() const;

  autoBackupSettings settings() const;
  std::string sourceID() const;
  std::string destinationWarning(const std::string& directory) const;
  BackupStatus status(core::Time now) const;
  // One run; errAutoBackupBusy when one is in progress.
  core::Status run(core::Time now, const autoBackupSettings& s);
  // One scheduler pass: under the restore gate, a run when one is due.
  void pass();
  // Removes what runs that never finished left in the set directory, unless a run
  // is in progress (it does the same).
  void sweepDestination();

  void startScheduler();
  void stopScheduler();
  void signal() { wake_.notify(); }
  // Scheduler passes finished so far.
  int64_t passes() const { return passes_.load(); }

 private:
  core::Status saveStateLocked();
  core::Time now() const { return deps_.now ? deps_.now() : core::Time::Now(); }

  AutoBackupDeps deps_;
  mutable std::mutex mu_;
  persistedAutoBackupState state_;
  bool running_ = false;
  bool sweeping_ = false;
  std::condition_variable sweepDone_;
  std::atomic<int64_t> passes_{0};
  core::WakeSignal wake_;
  core::CancelFunc stop_;
  std::jthread scheduler_;
};

}  // namespace corvane::server
