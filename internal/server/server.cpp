#include "internal/server/server.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/server/auth.h"
#include "internal/server/backup_state.h"
#include "internal/tlsutil/tlsutil.h"

namespace corvane::server {

namespace fs = std::filesystem;

core::Status cleanupStaleBackupSnapshots(const std::string& dataDir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dataDir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return core::Fail(core::Errorf("open {}: {}", dataDir, ec.message()));
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!core::HasPrefix(name, ".backup-snapshot-")) continue;
    std::string full = core::JoinPath(dataDir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      auto e = core::Error::FromErrno("lstat", full);
      return core::Fail(core::Wrapf(e, "inspect stale backup snapshot {}: {}", full, e.message()));
    }
    if (!S_ISDIR(st.st_mode)) continue;  // files and links of that name stay
    if (auto r = core::RemoveAll(full); !r) {
      return core::Fail(core::Wrapf(r.error(), "remove stale backup snapshot {}: {}", full, r.error().message()));
    }
  }
  return core::Ok();
}

core::Result<std::unique_ptr<Server>> Server::New(Config cfg) {
  // 1. The data directory.
  TRY(core::MkdirAll(cfg.DataDir, 0755));
  // 2. Leftovers of interrupted backups.
  if (auto st = cleanupStaleBackupSnapshots(cfg.DataDir); !st) {
    core::log::Printf("WARNING: could not clean an interrupted backup snapshot: {}", st.error());
  }
  // 3. The store location and where it came from.
  const std::string defaultStore = core::JoinPath(cfg.DataDir, "store");
  std::string location = defaultStore;
  std::string source = "default";
  if (auto saved = loadConfig(cfg.DataDir); !saved.image_store.empty()) {
    location = saved.image_store;
    source = "config";
  }
  if (!cfg.StoreDir.empty()) {
    location = cfg.StoreDir;
    source = "flag";
  }
  // 4. The profile key.
  auto key = loadOrCreateProfileKey(cfg.DataDir);
  if (!key) return core::Fail(core::Wrap(key.error(), "profile key"));
  // 5. Open the store, falling back to the built-in one when only the saved location fails.
  std::string fellFrom;
  auto st = store::Open(location, *key);
  if (!st) {
    if (source != "config") return core::Fail(st.error());
    core::log::Printf(
        "WARNING: configured image store {} is unavailable ({}); falling back to the built-in store at {}. "
        "Reconnect the drive or set a new location in the console (storage) to restore your image library.",
        core::Quote(location), st.error(), defaultStore);
    st = store::Open(defaultStore, *key);
    if (!st) return core::Fail(st.error());
    fellFrom = location;
    source = "fallback";
  }
  store::StorePtr storePtr = *st;
  // 6. Retained versions per image.
  storePtr->SetLineageKeep(static_cast<int>(loadConfig(cfg.DataDir).lineage_keep));
  // 7. Profile secrets that could not be read.
  for (const auto& w : storePtr->ProfileWarnings()) core::log::Printf("WARNING: {}", w);
  // 8. Servicing debris.
  if (int n = storePtr->RemoveServicingDebris(); n > 0) {
    core::log::Printf("removed {} leftover servicing work file(s) from an interrupted run", n);
  }
  // 9. The admin and technician store.
  ASSIGN_OR_RETURN(std::unique_ptr<auth> a, openAuth(cfg.DataDir));
  // 10. The TLS identity.
  tlsutil::Certificate cert;
  ASSIGN_OR_RETURN(std::string fingerprint, tlsutil::EnsureCert(cfg.DataDir, {}, cert));

  // 11-13. The server itself.
  std::unique_ptr<Server> s(new Server());
  s->cfg_ = std::move(cfg);
  s->auth_ = std::move(a);
  s->store_ = std::move(storePtr);
  s->storeSource_ = source;
  s->storeFellFrom_ = fellFrom;
  s->profileKey_ = std::move(*key);
  s->tlsCert_ = httpd::TLSConfig{cert.certPEM, cert.keyPEM};
  s->fingerprint_ = std::move(fingerprint);
  // 14. The automatic-backup state.
  s->loadAutoBackupState();
  // 15-17. Capture sessions from before the restart, then orphaned folders and accounts.
  Server* self = s.get();
  s->captures_ = std::make_unique<captureSessions>(
      s->cfg_.DataDir, [self](const captureDrop& d) { self->drops_.cleanupCaptureDrop(d); });
  s->restoreCaptures();
  s->liveOps.setExtraRows([self] { return captureLiveOperations(*self->captures_); });
  // 18. The capture janitor.
  s->startCaptureJanitor(captureJanitorInterval, core::Time::Now);
  // Network boot and the schedulers join here as their parts of the server are built.
  return s;
}

Server::~Server() { stopCaptureJanitor(); }

store::StorePtr Server::getStore() const {
  std::shared_lock lk(storeMu_);
  return store_;
}

std::string Server::StorePath() const { return getStore()->Dir(); }

std::string Server::storeSource() const {
  std::shared_lock lk(storeMu_);
  return storeSource_;
}

std::string Server::storeFellFrom() const {
  std::shared_lock lk(storeMu_);
  return storeFellFrom_;
}

void Server::loadAutoBackupState() {
  auto st = readAutoBackupState(cfg_.DataDir);
  std::lock_guard lk(autoBackupMu_);
  autoBackupState_ = st.state;
  if (!st.warning.empty()) core::log::Line(st.warning);
}

}  // namespace corvane::server
