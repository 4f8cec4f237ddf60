#pragma once
// The one server object of corvane-server: built once by New, alive until the
// process ends; every HTTPS handler is one of its methods. Each area of the server
// keeps its state in an object of its own (below, by forward declaration), so an
// edit inside an area recompiles that area and this front only where it calls it.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/log.h"
#include "internal/core/memory_budget.h"
#include "internal/httpd/httpd.h"
#include "internal/platform/folder_lock.h"
#include "internal/protocol/activity_records.h"
#include "internal/store/store.h"

namespace corvane::server {

// Where the console answers for a listener bound to `bound` ("[::]:8967",
// "192.168.1.20:8967"): on one address, that one; on every address,
// https://localhost:<port> first, then this machine's other addresses. Empty when
// `bound` is no host and port.
std::vector<std::string> ConsoleAddresses(std::string_view bound);

// The start-up configuration given by the entry point; never changed afterwards.
struct Config {
  std::string DataDir;
  std::string StoreDir;
  std::string Name;
  std::string Version;
};

// What a server may be given beyond its start-up configuration; the defaults are
// the build's. Tests point the update catalog at a site on loopback.
struct ServerOptions {
  // The Microsoft Update Catalog site; empty: the build setting.
  std::string updateCatalogURL;
  // Certificate authorities to trust for it instead of the system's.
  std::string updateCatalogCAFile;
  // Certificate authorities to trust for WSUS package downloads instead of the system's.
  std::string wsusCAFile;
  // What clients can make the server keep, 0 for the defaults: the free space that
  // events, client logs and boot reports leave on the data volume (256 MiB); the
  // client logs kept by count and bytes (5,000 and 512 MiB); the newest bytes of
  // the event log that a backup carries (the 512 MiB entry limit).
  uint64_t clientDataReserve = 0;
  int clientLogsMax = 0;
  int64_t clientLogsMaxBytes = 0;
  int64_t backupEventsBytes = 0;
  // How long a start waits for another server on the data folder to let it go (a
  // service restart starts the new process while the old one may still be on its
  // way out); none: kDataLockWait.
  std::optional<std::chrono::milliseconds> dataLockWait;
  // Called about ten times a second while the start waits for the data folder (a
  // service tells its manager that it is still starting).
  std::function<void()> dataLockProgress;
  // The memory that request bodies being read and decoded may hold at once, over
  // every connection; 0: kBodyMemory.
  size_t bodyMemory = 0;
  // How long a boot report's body may take in all; 0: kBootReportBodyTime.
  std::chrono::milliseconds bootReportBodyTime{0};
};

inline constexpr std::chrono::seconds kDataLockWait{30};
// Far above what honest requests hold at once (records of a few KiB; boot reports
// of 2 MiB in their decode, each a few times its size), far below the memory of
// the PC the server runs on. It is shared by class (core::MemoryBudget::
// DefaultShares): technicians hold at most half, clients without credentials an
// eighth (sign-ins half of that), and the admin's reserve is the rest. A boot
// report's decode is the one technician's draw past the bound of one body (a
// 2 MiB report's takes 24 MiB): those draws together stay within half the
// technicians' share (Server::reportDecodeMemory).
inline constexpr size_t kBodyMemory = size_t{128} << 20;
// What one sign-in body may hold while it is read: a password of 1 KiB takes a
// few KiB, and the 256 bodies without credentials read at once
// (httpd::ServerOptions::maxBodyConns) fit the sign-ins' share of kBodyMemory.
inline constexpr size_t kSignInBodyMemory = size_t{32} << 10;
// How long a sign-in body may take in all: a few hundred bytes that an honest
// client sends at once.
inline constexpr std::chrono::seconds kSignInBodyTime{5};

// Keys of the values that requireOperator puts into a request's context.
enum ctxKey : int { ctxTechName = 0, ctxProfileSecrets = 1 };

// The name recorded for a request: the technician's, or "admin" when there is none.
std::string operatorName(const httpd::Request& r);
// Who asked for a servicing job or an update check: the technician's name, or
// "web console".
std::string requestTech(const httpd::Request& r);
// Whether the caller must not see the profile's secret fields: a technician
// without the profile-secrets right, for a profile that has any.
bool profileLockedFor(const httpd::Request& r, const protocol::DeployProfile& p);

// The areas' state.
class auth;
class CurrentStore;
class CaptureService;
class LiveOps;
class liveOp;
class AutoBackups;
struct Activity;
class eventLog;
class assignmentStore;
class restoreFileOps;
class Webhooks;
class UpdateChecker;
class AutoUpdates;
struct BackupSources;
class Netboot;
struct Servicing;
struct ServiceJobEnv;

class Server {
 public:
  // Builds the server: data directory, store, profile key, admin store, TLS identity
  // and the start-up sweeps. Fails only where the server would be unusable.
  static core::Result<std::unique_ptr<Server>> New(Config cfg, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The finished HTTP handler: router and middleware.
  httpd::Handler Handler();

  store::StorePtr getStore() const;
  // A stored image and its payload's path; a missing one is 404 "no such image".
  struct storedImage {
    std::string path;
    protocol::ImageInfo info;
  };
  core::Result<storedImage> storedImageFor(const std::string& id) const;
  std::string StorePath() const;
  const std::string& Fingerprint() const { return fingerprint_; }
  // The HTTPS listener's bound address ("[::]:8967"), once it listens, for the texts
  // that name the console's address.
  void SetListenAddress(std::string_view bound);
  // How the HTTPS server ends the requests of credentials that stop being valid
  // (httpd::Server::EndCredentials); unset, nothing is ended.
  using CredentialsEnder =
      std::function<size_t(const std::function<bool(std::string_view key)>& ended, const httpd::Request* keep)>;
  void SetCredentialsEnder(CredentialsEnder f) { endCredentials_ = std::move(f); }
  const httpd::TLSConfig& TLS() const { return tlsCert_; }
  const Config& cfg() const { return cfg_; }
  std::string storeSource() const;
  std::string storeFellFrom() const;

  // True from the moment a restore completed until the process ends.
  bool restoreRequiresRestart() const { return restoreCompleted_.load(); }
  // Marks the restart-required state (set by a completed restore).
  void markRestoreRequiresRestart() { restoreCompleted_.store(true); }
  core::WriterPreferringMutex& restoreGate() { return restoreGate_; }
  // Whether the data folder's path still names the folder locked at start. Once it
  // names another folder or none (renamed, deleted or replaced while the server
  // ran) the answer is `moved` for good: nothing more is written, as the changes
  // would land in another folder or nowhere; logged once. `unknown` when the system
  // could not tell (a passing fault of a network volume): nothing is written on
  // that answer, and the next look asks again.
  platform::FolderLock::Place dataFolderPlace();
  // The folder is in place: what every writer of its own asks before it writes.
  bool dataFolderWritable();

  // Request helpers of the front.
  bool isAdmin(const httpd::Request& r);
  struct TechIdentity {
    std::string name;
    bool profileSecrets = false;
    bool ok = false;
    httpd::Request::CredentialsMark mark;  // the code's, for its connection's class
  };
  TechIdentity techFromRequest(const httpd::Request& r);
  // The session's mark: its key and what it has left.
  httpd::Request::CredentialsMark sessionMark(const std::string& token);
  // Marks the request's class; when the server has no place for it, answers 503
  // with Retry-After and returns false.
  bool markCredentials(httpd::ResponseWriter& w, const httpd::Request& r, httpd::Request::Credentials who,
                       httpd::Request::CredentialsMark mark);
  // Ends what other requests hold of credentials that no longer hold.
  void endCredentials(const std::function<bool(std::string_view key)>& ended, const httpd::Request* keep = nullptr);

  // The registry of live operations and deployment progress; the capture sessions
  // add their rows to its listing.
  LiveOps& liveOps();
  // The event log and the machine assignments; a backup and a restore take their
  // locks (`mu`) while they copy or replace the files.
  eventLog& events();
  assignmentStore& assignments();
  // The outgoing webhooks and their recent deliveries.
  Webhooks& webhooks();
  // What request bodies hold in memory while they are read and decoded: every
  // route that reads a body whole draws from it through bodyMemoryFor.
  core::MemoryBudget* bodyMemory() const { return bodyMemory_.get(); }
  // The bound of boot-report decodes together, half the technicians' share of
  // bodyMemory: a decode draws from it, and from bodyMemory, before it takes a
  // decode slot, so the rest of the share stays for events and logs and no slot
  // is held while memory is waited for.
  core::MemoryBudget* reportDecodeMemory() const { return reportDecodeMemory_.get(); }
  // The holder a body of `r` draws from (DecodeOptions::memory), in the class of
  // the request's checked credentials; `signIn` for a body that carries them
  // itself (the sign-in, the first password), from the sign-ins' share; `cap` for
  // a draw of its own size. A refusal, and a body that gave way to others while it
  // waited on its client, are noted on the request, so bind answers them (503
  // with Retry-After) whatever the route makes of the failed read; the first of a
  // minute is logged with the classes.
  std::shared_ptr<core::MemoryHolder> bodyMemoryFor(const httpd::Request& r, bool signIn = false, size_t cap = 0);

 private:
  // A route handler; an error it returns is answered by the table of reply.h.
  using Route = core::Status (Server::*)(httpd::ResponseWriter&, httpd::Request&);

  Server();

  // Front.
  httpd::Handler requireAdmin(httpd::Handler next);
  httpd::Handler requireOperator(httpd::Handler next);
  httpd::Handler blockMutationsAfterRestore(httpd::Handler next);
  // Changes are refused with 503 unless the data folder is in place, and their
  // success is not sent when it was not in place as they ended.
  httpd::Handler guardDataFolder(httpd::Handler next);
  void writeDataFolderRefusal(httpd::ResponseWriter& w, const platform::FolderLock::Place& p);
  // Holds the restore gate for reading around `next`, a route's handler once its
  // guard has let the request in.
  httpd::Handler holdRestoreGate(httpd::Handler next);
  // The restore gate for the rest of a request's work, for a handler that reads its
  // body first; owns nothing, the restart-required reply written, once a restore
  // has committed.
  std::shared_lock<core::WriterPreferringMutex> enterRestoreGate(httpd::ResponseWriter& w);
  httpd::Handler bind(Route route);
  // The line of bodyMemoryFor about `r`'s body, at most one a minute.
  void logBodyMemory(const httpd::Request& r, const std::string& what);
  void registerRoutes(httpd::ServeMux& mux);
  void sweepStoreAtStart(std::vector<std::string> removedTemps);

  // Access: identity, sign-in, the admin password and technician codes.
  core::Status handlePing(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleKelmProof(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAuthStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAuthSetup(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleLogin(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleLogout(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handlePasswordChange(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleWhoami(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleTechList(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleTechCreate(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleTechDelete(httpd::ResponseWriter& w, httpd::Request& r);

  // Access: the check for newer server versions.
  core::Status handleUpdateStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleUpdateConfig(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleUpdateCheck(httpd::ResponseWriter& w, httpd::Request& r);

  // Image library.
  core::Status handleStorageStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleStorageChange(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleLineageConfig(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleListImages(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCategories(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCreateCategory(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleRenameCategory(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleUploadImage(httpd::ResponseWriter& w, httpd::Request& r);
  // The upload itself; `op` is its live operation once the body is being read.
  core::Status receiveImage(httpd::ResponseWriter& w, httpd::Request& r, std::shared_ptr<liveOp>& op);
  core::Status handleDownloadImage(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDeleteImage(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleRenameImage(httpd::ResponseWriter& w, httpd::Request& r);

  // Driver packs and deployment profiles.
  core::Status handleListDrivers(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleMatchDrivers(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleUploadDriver(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDownloadDriver(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDeleteDriver(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleListProfiles(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleGetProfile(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleSaveProfile(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDeleteProfile(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAllocateSeq(httpd::ResponseWriter& w, httpd::Request& r);

  // Activity: live operations, deployment and Wake-on-LAN.
  core::Status handleOperations(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCancelOperation(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDeployProgress(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDeployPreflight(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleWake(httpd::ResponseWriter& w, httpd::Request& r);

  // Activity: the event log, the machine inventory and assignments.
  core::Status handleReportEvent(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleListEvents(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleMachines(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleEventsCSV(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleListAssignments(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCreateAssignment(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleDeleteAssignment(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleMyAssignment(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleRecentDeploy(httpd::ResponseWriter& w, httpd::Request& r);
  // Hands a stored event to its assignment; a failure is logged.
  void recordAssignmentOutcome(const protocol::Event& e);

  // Activity: outgoing webhooks.
  // Queues the delivery of a stored event when webhooks are on; returns at once.
  void dispatchWebhook(const protocol::Event& e);
  core::Status handleWebhookStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleWebhookConfig(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleWebhookTest(httpd::ResponseWriter& w, httpd::Request& r);

  // Activity: boot reports, client logs, the boot-media status and the
  // technician policy.
  core::Status handleBootReportCreate(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleBootReportList(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleClientLog(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleListClientLogs(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleGetClientLog(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleMediaStatus(httpd::ResponseWriter& w, httpd::Request& r);
  // GET /api/v1/system-tools: the Windows programs the server starts, found or not.
  core::Status handleSystemTools(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleTechPolicy(httpd::ResponseWriter& w, httpd::Request& r);

  // Backup and restore.
  BackupSources backupSources();
  core::Status handleBackup(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleRestore(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAutoBackupStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAutoBackupConfig(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAutoBackupRun(httpd::ResponseWriter& w, httpd::Request& r);

  // Network boot.
  // Starts network boot from the saved settings when they enable it; never fails.
  void startPXEIfConfigured();
  core::Status handlePXEStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handlePXEConfig(httpd::ResponseWriter& w, httpd::Request& r);

  // Image servicing: update packages, rollback.
  ServiceJobEnv serviceJobEnv();
  core::Status handleServiceImage(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleServiceRun(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleImageLineage(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleRollbackImage(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleScanBloatware(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleRemoveBloatware(httpd::ResponseWriter& w, httpd::Request& r);

  // The update pool for one image: its classification, applying pool updates and
  // checking the update source.
  core::Status handleImagePendingUpdates(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleApplyUpdates(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCheckImageUpdates(httpd::ResponseWriter& w, httpd::Request& r);

  // The daily update-source sync and the settings of every update source.
  core::Status handleAutoUpdateStatus(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAutoUpdateConfig(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleAutoUpdateRun(httpd::ResponseWriter& w, httpd::Request& r);

  // Direct capture.
  friend struct ServerTestAccess;
  core::Status handleBeginCapture(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCompleteCapture(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status handleCancelCapture(httpd::ResponseWriter& w, httpd::Request& r);

  // Declared first, so released last: one server owns the data folder for its life.
  platform::FolderLock dataLock_;
  Config cfg_;
  ServerOptions opts_;
  std::unique_ptr<auth> auth_;
  CredentialsEnder endCredentials_;
  std::unique_ptr<CurrentStore> store_;
  std::string profileKey_;
  httpd::TLSConfig tlsCert_;
  // Where the console answers on this machine; before SetListenAddress, port 8967.
  std::string consoleHere() const;
  mutable std::mutex consoleMu_;
  std::atomic<int> apiPort_{0};  // 0: not told
  std::string consoleHere_;      // guarded by consoleMu_
  std::string fingerprint_;
  std::unique_ptr<Activity> activity_;
  std::unique_ptr<core::MemoryBudget> bodyMemory_;
  std::unique_ptr<core::MemoryBudget> reportDecodeMemory_;
  // One line a minute about bodies refused for memory or made to give way.
  std::mutex bodyMemoryLogMu_;
  core::log::Limit bodyMemoryLog_{std::chrono::minutes(1)};
  std::unique_ptr<AutoBackups> autoBackups_;
  std::unique_ptr<Servicing> servicing_;
  std::unique_ptr<UpdateChecker> updates_;
  // The update-source scheduler, its recent runs and last run day (`autoUpdateMu`).
  std::unique_ptr<AutoUpdates> autoUpdates_;
  // The network boot lock (`pxeMu`) and service (`pxeSvc`).
  std::unique_ptr<Netboot> netboot_;
  core::WriterPreferringMutex restoreGate_;
  std::atomic<bool> restoreCompleted_{false};
  std::atomic<bool> dataFolderMoved_{false};
  std::atomic<bool> dataFolderUnsure_{false};  // the last look failed (logged once per spell)
  // The restore's file operations; tests put failing ones in.
  restoreFileOps* restoreOps_ = nullptr;
  // Declared last: its janitor, which uses the store, stops first.
  std::unique_ptr<CaptureService> capture_;
};

}  // namespace corvane::server
