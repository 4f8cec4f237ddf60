#pragma once
// The one server object of corvane-server: built once by New, alive until the
// process ends; every HTTPS handler is one of its methods.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/core.h"
#include "internal/httpd/httpd.h"
#include "internal/server/backup_state.h"
#include "internal/server/capture_sessions.h"
#include "internal/server/captures.h"
#include "internal/server/config.h"
#include "internal/server/images.h"
#include "internal/server/liveops.h"
#include "internal/server/wake.h"
#include "internal/store/store.h"

namespace corvane::server {

// The start-up configuration given by the entry point; never changed afterwards.
struct Config {
  std::string DataDir;
  std::string StoreDir;
  std::string Name;
  std::string Version;
};

// Keys of the values that requireOperator puts into a request's context.
enum ctxKey : int { ctxTechName = 0, ctxProfileSecrets = 1 };

class auth;

class Server {
 public:
  // Builds the server: data directory, store, profile key, admin store, TLS identity
  // and the start-up sweeps. Fails only in the steps that make the server unusable.
  static core::Result<std::unique_ptr<Server>> New(Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The finished HTTP handler: router and middleware.
  httpd::Handler Handler();

  store::StorePtr getStore() const;
  std::string StorePath() const;
  const std::string& Fingerprint() const { return fingerprint_; }
  const httpd::TLSConfig& TLS() const { return tlsCert_; }
  const Config& cfg() const { return cfg_; }
  std::string storeSource() const;
  std::string storeFellFrom() const;

  // True from the moment a restore completed until the process ends.
  bool restoreRequiresRestart() const { return restoreCompleted_.load(); }
  // Marks the restart-required state (set by a completed restore).
  void markRestoreRequiresRestart() { restoreCompleted_.store(true); }
  core::WriterPreferringMutex& restoreGate() { return restoreGate_; }

  // Request helpers of the front.
  bool isAdmin(const httpd::Request& r);
  struct TechIdentity {
    std::string name;
    bool profileSecrets = false;
    bool ok = false;
  };
  TechIdentity techFromRequest(const httpd::Request& r);

  // The registry of live operations and deployment progress; the capture sessions
  // add their rows through liveOps.setExtraRows.
  LiveOps liveOps;
  // The per-image operation lock.
  ImageOpLocks imageOps;
  // Where Wake-on-LAN packets go.
  WakeTarget wakeTarget;

 private:
  Server() = default;

  // Front.
  httpd::Handler requireAdmin(httpd::Handler next);
  httpd::Handler requireOperator(httpd::Handler next);
  httpd::Handler blockMutationsAfterRestore(httpd::Handler next);
  void registerRoutes(httpd::ServeMux& mux);

  // Identity.
  void handlePing(httpd::ResponseWriter& w, httpd::Request& r);
  void handleKelmProof(httpd::ResponseWriter& w, httpd::Request& r);

  // Authentication.
  std::string requestSessionToken(const httpd::Request& r);
  core::Status startSession(httpd::ResponseWriter& w);
  void handleAuthStatus(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAuthSetup(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogin(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLogout(httpd::ResponseWriter& w, httpd::Request& r);
  void handlePasswordChange(httpd::ResponseWriter& w, httpd::Request& r);
  void handleWhoami(httpd::ResponseWriter& w, httpd::Request& r);
  void handleTechList(httpd::ResponseWriter& w, httpd::Request& r);
  void handleTechCreate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleTechDelete(httpd::ResponseWriter& w, httpd::Request& r);

  // Image library.
  StorageStatus storageStatus();
  void handleStorageStatus(httpd::ResponseWriter& w, httpd::Request& r);
  void handleStorageChange(httpd::ResponseWriter& w, httpd::Request& r);
  void handleLineageConfig(httpd::ResponseWriter& w, httpd::Request& r);
  void handleListImages(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCategories(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCreateCategory(httpd::ResponseWriter& w, httpd::Request& r);
  void handleRenameCategory(httpd::ResponseWriter& w, httpd::Request& r);
  void handleUploadImage(httpd::ResponseWriter& w, httpd::Request& r);
  void handleDownloadImage(httpd::ResponseWriter& w, httpd::Request& r);
  void handleDeleteImage(httpd::ResponseWriter& w, httpd::Request& r);
  void handleRenameImage(httpd::ResponseWriter& w, httpd::Request& r);
  // Capture sessions that are not completed; they hold off a store move.
  size_t activeCaptures() const;

  // Live operations, deployment and Wake-on-LAN.
  void handleOperations(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCancelOperation(httpd::ResponseWriter& w, httpd::Request& r);
  void handleDeployProgress(httpd::ResponseWriter& w, httpd::Request& r);
  void handleDeployPreflight(httpd::ResponseWriter& w, httpd::Request& r);
  void handleWake(httpd::ResponseWriter& w, httpd::Request& r);
  core::Status sendMagicPacket(std::string_view mac);

  // Start-up steps that belong to other parts of the server.
  void loadAutoBackupState();

  // Direct capture: begin, complete, cancel, expiry and the janitor (captures.cpp).
  friend struct ServerTestAccess;
  void handleBeginCapture(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCompleteCapture(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCancelCapture(httpd::ResponseWriter& w, httpd::Request& r);
  core::Result<CaptureBeginReply> beginCapture(const std::string& host, const CaptureBeginRequest& req);
  core::Result<protocol::ImageInfo> completeCapture(const std::string& id);
  void cancelCapture(const std::string& id);
  void cleanupExpiredCaptures(core::Time now);
  // Start-up steps 15-17: reload the sessions, then sweep orphaned folders and accounts.
  void restoreCaptures();
  // (Re)starts the janitor: a sweep every `interval` with the time of `clock`.
  void startCaptureJanitor(std::chrono::nanoseconds interval, std::function<core::Time()> clock);
  void stopCaptureJanitor();
  // After the image store changed (caller holds storeMu_ for writing).
  void captureStoreChangedLocked();

  Config cfg_;
  std::unique_ptr<auth> auth_;
  mutable std::shared_mutex storeMu_;
  store::StorePtr store_;
  std::string storeSource_;
  std::string storeFellFrom_;
  std::string profileKey_;
  httpd::TLSConfig tlsCert_;
  std::string fingerprint_;
  core::WakeSignal updateCheckWake_;
  std::mutex autoBackupMu_;
  persistedAutoBackupState autoBackupState_;
  bool autoBackupRunning_ = false;
  core::WakeSignal autoBackupWake_;
  core::WriterPreferringMutex restoreGate_;
  std::atomic<bool> restoreCompleted_{false};

  // Direct capture. The janitor is stopped first, in ~Server.
  captureDropper drops_;
  std::unique_ptr<captureSessions> captures_;
  DiskFreeFunc diskFree_ = diskFree;
  std::mutex captureJanitorMu_;
  std::condition_variable_any captureJanitorCv_;
  std::jthread captureJanitor_;
};

// --- JSON replies --------------------------------------------------------------

struct ErrorReply {
  std::string Error;
};
void ToJSON(core::json::Writer& w, const ErrorReply& e);

// Writes `json` (a compact JSON document) with Content-Type "application/json",
// the status, and one newline.
void writeJSONText(httpd::ResponseWriter& w, int status, const std::string& json);
template <class T>
void writeJSON(httpd::ResponseWriter& w, int status, const T& value) {
  writeJSONText(w, status, core::json::Marshal(value));
}
void writeErr(httpd::ResponseWriter& w, int status, const std::string& message);

// The middleware layers and their helpers.
httpd::Handler securityHeaders(httpd::Handler next);
httpd::Handler consoleCacheHeaders(const std::string& version, httpd::Handler next);
httpd::Handler logRequests(httpd::Handler next);
std::string consoleETag(const std::string& version);
bool safeDuringRestoreMaintenance(const httpd::Request& r);
void writeRestoreRestartRequired(httpd::ResponseWriter& w);

// Removes the folders ".backup-snapshot-*" an interrupted backup left in `dataDir`.
core::Status cleanupStaleBackupSnapshots(const std::string& dataDir);

}  // namespace corvane::server
