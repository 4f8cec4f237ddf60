/*
 * Starts a Corvane server on a data folder, hands out its shared parts and works out the addresses
 * its console is reached at. New runs the steps in a fixed order: it takes the folder lock,
 * settles an interrupted restore, clears leftovers, opens the image store, and only then builds
 * the services and starts their background work. Several services get callbacks holding a raw
 * Server pointer, through which they ask whether a restore or an unwritable data folder forbids
 * writing. The destructor stops the background work before the members go. SetListenAddress
 * records the bound address under a mutex, and consoleHere reads it under the same one.
 */
#include "internal/server/server.h"

#include <shared_mutex>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/hostinfo.h"
#include "internal/server/access/auth.h"
#include "internal/server/access/update_check.h"
#include "internal/server/activity/activity.h"
#include "internal/server/backup/autobackup.h"
#include "internal/server/backup/restore_journal.h"
#include "internal/server/capture/captures.h"
#include "internal/server/library/current_store.h"
#include "internal/server/netboot/pxe_manage.h"
#include "internal/server/reply.h"
#include "internal/server/servicing/job.h"
#include "internal/server/servicing/workdir.h"
#include "internal/server/settings/config.h"
#include "internal/server/updates/autoupdate.h"
#include "internal/server/updates/feeds.h"
#include "internal/server/updates/pool.h"
#include "internal/tlsutil/tlsutil.h"

namespace corvane::server {

namespace {

// What openStore settled on: the open store, plus where its location came from, which New hands to
// CurrentStore.
struct openedStore {
  store::StorePtr store;
  std::string source;    // "default", "config", "flag" or "fallback"
  // Empty unless source is "fallback".
  std::string fellFrom;  // the saved location that could not be opened
};

// The image store: the -store flag, else the saved location, else the built-in one
// in the data directory. Only a saved location that fails falls back to the
// built-in store; a failing flag stops the start.
std::string builtInStore(const Config& cfg) { return core::JoinPath(cfg.DataDir, "store"); }

// Picks one location first, then opens it. With a saved location D and a flag E, E is opened and
// reported as "flag", and D is not tried even if E fails. With D alone and D failing, the result
// is the built-in store, source "fallback" and fellFrom D.
core::Result<openedStore> openStore(const Config& cfg, const std::string& profileKey) {
  const std::string defaultStore = builtInStore(cfg);
  std::string location = defaultStore;
  std::string source = "default";
  // An empty image_store means no location was saved, so the default stays.
  if (auto saved = loadConfig(cfg.DataDir); !saved.image_store.empty()) {
    location = saved.image_store;
    source = "config";
  }
  if (!cfg.StoreDir.empty()) {
    location = cfg.StoreDir;
    source = "flag";
  }
  auto st = store::Open(location, profileKey);
  if (st) return openedStore{*st, source, ""};
  // The built-in store has nothing to fall back to, and a failing flag must not be replaced
  // silently, so both end the start here.
  if (source != "config") return core::Fail(st.error());
  core::log::Printf(
      "WARNING: configured image store {} is unavailable ({}); falling back to the built-in store at {}. "
      "Reconnect the drive or set a new location in the console (storage) to restore your image library.",
      core::Quote(location), st.error(), defaultStore);
  // If the built-in store fails as well, its error is returned and the server does not start.
  ASSIGN_OR_RETURN(store::StorePtr fallback, store::Open(defaultStore, profileKey));
  return openedStore{fallback, "fallback", location};
}

// Who holds the data folder's lock, for the wait and the refusal.
std::string lockHolderPhrase(const platform::FolderLockHolder& h) {
  const std::string who = platform::DescribeHolder(h);
  // The order of the tests matters: a recognised server is named first, then a holder of the
  // folder's own lock, then a known process. The last return covers a holder whose process id is
  // unknown.
  if (h.server) {
    return "another running Corvane server (process " + std::to_string(h.pid) + " holds " + platform::kFolderLockName +
           ")";
  }
  // A server whose corvane.lock was deleted or replaced is known by this lock alone.
  if (h.folder) return who + ", which holds a lock on the folder itself";
  if (h.pid > 0) return who + ", which holds " + platform::kFolderLockName;
  return std::string("another Corvane server or another program (it holds ") + platform::kFolderLockName + ")";
}

// Two servers on one data folder would each write back their own view of it. A
// server on its way out (a service restart) lets go soon: a start waits for it.
core::Result<platform::FolderLock> lockDataFolder(const std::string& dataDir, std::chrono::milliseconds wait,
                                                  const std::function<void()>& progress) {
  // Lock fills both of these: lock on success, err with the holder or the error text. The callback
  // below reads err.holder while Lock is still running, so err has to outlive the call.
  platform::FolderLock lock;
  platform::FolderLockError err;
  const auto began = std::chrono::steady_clock::now();
  bool waited = false;
  auto outcome = platform::FolderLock::Lock(
      dataDir, lock, err, wait,
      [&] {
        // Remembered so that the time waited is logged only by a start that really had to wait.
        waited = true;
        core::log::Printf("data folder {} is held by {}; waiting up to {} s for it to stop", dataDir,
                          lockHolderPhrase(err.holder),
                          std::chrono::duration_cast<std::chrono::seconds>(wait + std::chrono::milliseconds(999)).count());
        if (progress) progress();
      },
      progress);
  switch (outcome) {
    case platform::FolderLock::Outcome::acquired:
      if (waited) {
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        core::log::Printf("data folder {} was let go after {:.1f} s", dataDir, s);
      }
      // A process id of 0 means no other holder was passed over. Otherwise the start goes ahead
      // with a warning, because the lock on the folder itself belongs to a program that was ruled
      // out as a server.
      if (const auto& p = lock.passedOver(); p.pid != 0) {
        core::log::Printf(
            "WARNING: the data folder {} itself is locked by {}{}, which cannot be a Corvane server on it; the "
            "server holds {} and starts",
            dataDir, platform::DescribeHolder(p), p.account.empty() ? "" : " of the account " + p.account,
            platform::kFolderLockName);
      }
      return lock;
    case platform::FolderLock::Outcome::busy:
      if (err.holder.server) {
        return core::Fail(core::Errorf(
            "data folder {} is in use by {}; stop that server first or give this one another -data folder", dataDir,
            lockHolderPhrase(err.holder)));
      }
      return core::Fail(core::Errorf("data folder {} is in use by {}; stop it first or give this server another -data folder",
                                     dataDir, lockHolderPhrase(err.holder)));
    // Leaves the switch for the return below, which reports err.text instead of a holder.
    case platform::FolderLock::Outcome::failed:
      break;
  }
  return core::Fail(core::Errorf("lock data folder {}: {}", dataDir, err.text));
}

// What interrupted writes left, before anything writes those files again: the
// temporary files of the data folder, of its folders of client logs, boot
// reports and recovery archives, and of the update pool.
std::vector<std::string> sweepDataFolderTemps(const std::string& dataDir) {
  // Returns the paths removed, which New passes on to sweepStoreAtStart so that one log line gives
  // the total for data folder and store.
  std::vector<std::string> removed = core::SweepTempFiles(dataDir, core::temps::kDataFolder);
  struct {
    const char* folder;
    core::TempName name;
  } const inFolders[] = {{"clientlogs", core::temps::kClientLog},
                         {"bootreports", core::temps::kBootReport},
                         {"bootreports", core::temps::kBootReportSpool},
                         {"restore-recovery", core::temps::kRecoveryArchive}};
  for (const auto& f : inFolders) {
    // The pointer and the count 1 present the single name pattern as a list of one. The folder
    // bootreports is listed twice above because it holds temporary files of two patterns.
    for (auto& p : core::SweepTempFiles(dataDir, f.folder, {&f.name, 1})) removed.push_back(std::move(p));
  }
  // The update pool's, before the schedulers or a request can download into it.
  for (auto& p : sweepPoolTemps(updatePoolDir(dataDir), feedFileNames(dataDir, loadConfig(dataDir).auto_update_feed_urls))) {
    removed.push_back(std::move(p));
  }
  return removed;
}

}  // namespace

Server::Server() = default;

// Steps that return an error stop the start; cleanups that fail only log a warning, since
// leftovers do not keep the server from working. No Server object exists until the last step that
// can return an error is past, so the code after that point needs no undoing.
core::Result<std::unique_ptr<Server>> Server::New(Config cfg, ServerOptions opts) {
  // The folder must exist before it can be locked.
  TRY(core::MkdirAll(cfg.DataDir, 0755));
  ASSIGN_OR_RETURN(platform::FolderLock dataLock,
                   lockDataFolder(cfg.DataDir, opts.dataLockWait.value_or(kDataLockWait), opts.dataLockProgress));
  // Before anything reads the data folder: a restore that a crash interrupted is
  // finished or undone, so every loader below sees one whole state.
  auto interrupted = finishInterruptedRestore(cfg.DataDir, startStores{cfg.StoreDir, builtInStore(cfg)});
  if (!interrupted) return core::Fail(interrupted.error());
  // An empty outcome means there was no interrupted restore to settle.
  if (!interrupted->outcome.empty()) {
    core::log::Printf("an interrupted restore was {} at start-up", interrupted->outcome == "completed"
                                                                        ? "completed: the restored files are in use"
                                                                        : "rolled back: the files from before it are in use");
  }
  if (!interrupted->removed.empty()) {
    core::log::Printf("removed {} leftover file(s) of an interrupted restore", interrupted->removed.size());
  }
  if (auto st = cleanupStaleBackupSnapshots(cfg.DataDir); !st) {
    core::log::Printf("WARNING: could not clean an interrupted backup snapshot: {}", st.error());
  }
  // An interrupted restore or download leaves copies of the keys behind.
  if (auto removed = cleanupStaleRestoreWork(cfg.DataDir); !removed) {
    core::log::Printf("WARNING: could not clean interrupted restore work: {}", removed.error());
  } else {
    for (const auto& p : *removed) core::log::Printf("removed interrupted restore work {}", p);
  }
  std::vector<std::string> leftoverTemps = sweepDataFolderTemps(cfg.DataDir);
  // The store is opened with this key, so it has to be loaded or created first.
  auto key = loadOrCreateProfileKey(cfg.DataDir);
  if (!key) return core::Fail(core::Wrap(key.error(), "profile key"));
  ASSIGN_OR_RETURN(openedStore opened, openStore(cfg, *key));
  store::StorePtr st = opened.store;
  // Uses the directory of the store that was really opened, which after a fallback is the built-in
  // one and not the saved location.
  if (auto swept = sweepStoreRestoreSiblings(st->Dir()); !swept.empty()) {
    core::log::Printf("removed {} leftover catalog file(s) of an interrupted restore", swept.size());
  }
  st->SetLineageKeep(static_cast<int>(loadConfig(cfg.DataDir).lineage_keep));
  for (const auto& w : st->ProfileWarnings()) core::log::Printf("WARNING: {}", w);
  if (int n = st->RemoveServicingDebris(); n > 0) {
    core::log::Printf("removed {} leftover servicing work file(s) from an interrupted run", n);
  }
  // A crash during a servicing run leaves its work folders, and maybe a mount.
  {
    // The owner value is derived from the data folder, and the sweep covers the system's temporary
    // folder, which is not this server's alone.
    workSweep swept = sweepWorkDirs(systemTempDir(), workOwner(cfg.DataDir), dismTool());
    for (const auto& d : swept.removed) core::log::Printf("removed leftover servicing work folder {}", d);
    if (swept.mounts > 0) core::log::Printf("discarded {} DISM mount(s) left by an interrupted run", swept.mounts);
  }
  ASSIGN_OR_RETURN(std::unique_ptr<auth> a, openAuth(cfg.DataDir));
  tlsutil::Certificate cert;
  ASSIGN_OR_RETURN(std::string fingerprint, tlsutil::EnsureCert(cfg.DataDir, {}, cert));

  std::unique_ptr<Server> s(new Server());
  // The server owns the lock from here on, so the data folder stays claimed for as long as the
  // Server object lives.
  s->dataLock_ = std::move(dataLock);
  // cfg and opts are moved from here, so the code below must read s->cfg_ and s->opts_.
  s->cfg_ = std::move(cfg);
  s->opts_ = std::move(opts);
  s->auth_ = std::move(a);
  s->store_ = std::make_unique<CurrentStore>(std::move(opened.store), opened.source, opened.fellFrom);
  s->profileKey_ = std::move(*key);
  s->tlsCert_ = httpd::TLSConfig{cert.certPEM, cert.keyPEM};
  s->fingerprint_ = std::move(fingerprint);
  {
    const ServerOptions& o = s->opts_;
    clientLogLimits logs;
    // A limit of 0 in the options means not set and keeps the default of clientLogLimits.
    if (o.clientLogsMax > 0) logs.maxLogs = o.clientLogsMax;
    if (o.clientLogsMaxBytes > 0) logs.maxBytes = o.clientLogsMaxBytes;
    logs.reserve = o.clientDataReserve > 0 ? o.clientDataReserve : platform::kRecordReserveBytes;
    s->activity_ = std::make_unique<Activity>(s->cfg_.DataDir, logs.reserve, logs);
    const size_t memory = o.bodyMemory > 0 ? o.bodyMemory : kBodyMemory;
    const auto shares = core::MemoryBudget::DefaultShares(memory);
    s->bodyMemory_ = std::make_unique<core::MemoryBudget>(memory, shares);
    // Half of the technicians' share, held as a budget of its own: a share of 64 MiB would give 32
    // MiB here.
    s->reportDecodeMemory_ = std::make_unique<core::MemoryBudget>(shares.technicians / 2);
  }
  s->autoBackups_ = std::make_unique<AutoBackups>();
  s->netboot_ = std::make_unique<Netboot>(s->cfg_.DataDir);
  s->servicing_ = std::make_unique<Servicing>();
  {
    // A raw pointer is enough: the Server sits on the heap, so its address stays the same when the
    // unique_ptr is returned, and the destructor stops the scheduler that uses these callbacks.
    Server* self = s.get();
    AutoBackupDeps deps;
    deps.sources = s->backupSources();
    deps.serverName = s->cfg_.Name;
    deps.requiresRestart = [self] { return self->restoreRequiresRestart(); };
    deps.writesStopped = [self] { return !self->dataFolderWritable(); };
    deps.restoreGate = &s->restoreGate_;
    s->autoBackups_->configure(std::move(deps));
  }
  // Comes after configure, which supplies the sources and callbacks.
  s->autoBackups_->load();
  // Capture sessions from before the restart come back, orphaned staging folders
  // and accounts go, and the janitor starts.
  s->capture_ = std::make_unique<CaptureService>(s->cfg_.DataDir, *s->store_,
                                                 [self = s.get()] { return !self->dataFolderWritable(); });
  CaptureService* captures = s->capture_.get();
  s->activity_->liveOps.setExtraRows([captures] { return captures->liveOperations(); });
  // Needs capture_, which knows the images that capture sessions still hold, and runs before the
  // update and backup schedulers start.
  s->sweepStoreAtStart(std::move(leftoverTemps));
  s->startPXEIfConfigured();
  {
    Server* self = s.get();
    AutoUpdateDeps deps;
    deps.dataDir = s->cfg_.DataDir;
    // Joins two conditions in one answer, so updates hold off both after a restore that needs a
    // restart and while the data folder cannot be written. The backups get the same two as
    // separate callbacks.
    deps.requiresRestart = [self] { return self->restoreRequiresRestart() || !self->dataFolderWritable(); };
    deps.restoreGate = &s->restoreGate_;
    s->autoUpdates_ = std::make_unique<AutoUpdates>(std::move(deps));
    s->autoUpdates_->startScheduler();
  }
  s->updates_ = std::make_unique<UpdateChecker>(s->cfg_.DataDir, s->cfg_.Version);
  s->updates_->start();
  s->autoBackups_->startScheduler();
  // Technician code uses go to auth.json from a thread of their own; none after a
  // restore replaced the file.
  s->auth_->startUseWriter([self = s.get()](const std::function<void()>& write) {
    // The gate is held in shared mode across both the checks and the write, so whoever takes it
    // exclusively cannot slip in between them. When a check fails, write is not called and
    // auth.json stays as it is.
    std::shared_lock gate(self->restoreGate_);
    if (!self->restoreRequiresRestart() && self->dataFolderWritable()) write();
  });
  return s;
}

// Debris of a crash: temporary files go; a payload no record names is moved into
// the store's quarantine folder, never deleted.
void Server::sweepStoreAtStart(std::vector<std::string> removedTemps) {
  // No value means the sessions could not be read, which differs from an empty list. Sweeping
  // without the list could quarantine a payload that a capture session still needs.
  std::optional<std::vector<std::string>> held = capture_->heldImageIDs();
  store::StorePtr st = store_->get();
  if (!held) {
    core::log::Printf("WARNING: capture sessions could not be read; leaving files no record names in {}", st->Dir());
    return;
  }
  store::Store::StartSweep swept = st->SweepAtStart(*held);
  for (auto& p : swept.removedTemps) removedTemps.push_back(std::move(p));
  if (!removedTemps.empty()) {
    core::log::Printf("removed {} temporary file(s) left by interrupted writes", removedTemps.size());
  }
  if (!swept.quarantined.empty()) {
    std::string names;
    // Puts ", " before each name but the first, so a and b give "a, b". The names come from the
    // disk and are escaped before they reach the log.
    for (const auto& n : swept.quarantined) names += (names.empty() ? "" : ", ") + n;
    core::log::Printf("moved {} file(s) that no record names into {}: {}", swept.quarantined.size(),
                      st->quarantineDir(), core::EscapeForLog(names));
  }
}

// The background work calls back into this object, so it is stopped here, before the members are
// destroyed. The null checks allow for a Server that goes away before New has filled every member.
Server::~Server() {
  if (auth_) auth_->stopUseWriter();  // while the restore gate still exists
  if (autoUpdates_) autoUpdates_->stopScheduler();
  if (updates_) updates_->stop();
  if (autoBackups_) autoBackups_->stopScheduler();
  if (capture_) capture_->stopJanitor();
}

LiveOps& Server::liveOps() { return activity_->liveOps; }

eventLog& Server::events() { return activity_->events; }

assignmentStore& Server::assignments() { return activity_->assignments; }

store::StorePtr Server::getStore() const { return store_->get(); }

core::Result<Server::storedImage> Server::storedImageFor(const std::string& id) const {
  // One pointer serves both lookups, so the path and the record come from the same store even if
  // the current store is switched in between.
  auto st = getStore();
  auto path = st->ImageFilePath(id);
  // A failed path lookup is carried over as the error of image, so the block below handles both
  // failures. An unknown id becomes 404, anything else 500 with the cause attached.
  auto image = path ? st->Get(id) : core::Result<protocol::ImageInfo>(core::Fail(path.error()));
  if (!image) {
    if (image.error().is(store::ErrImageNotFound)) return core::Fail(httpError(404, "no such image"));
    return core::Fail(httpError(500, image.error().message(), image.error()));
  }
  return storedImage{std::move(*path), std::move(*image)};
}

std::string Server::StorePath() const { return getStore()->Dir(); }

std::string Server::storeSource() const { return store_->source(); }

std::string Server::storeFellFrom() const { return store_->fellFrom(); }

// Lists the URLs the console can be opened at for a bound host and port. A specific host gives one
// URL; a wildcard gives localhost and then the machine's own addresses. An address that cannot be
// split gives an empty list.
std::vector<std::string> ConsoleAddresses(std::string_view bound) {
  auto hp = httpd::SplitHostPort(bound);
  if (!hp) return {};
  const auto& [host, port] = *hp;
  auto url = [&](const std::string& h) {
    // A colon in the host marks IPv6, which needs brackets in a URL to keep it apart from the
    // port: ::1 with port 8967 becomes [::1]:8967.
    return fmt::format("https://{}:{}", h.find(':') != std::string::npos ? "[" + h + "]" : h, port);
  };
  const bool v4Any = host == "0.0.0.0", v6Any = host == "::";
  if (!v4Any && !v6Any) return {url(host)};
  std::vector<std::string> out{url("localhost")};
  // If the machine's addresses cannot be read, localhost alone is returned.
  if (auto own = platform::MachineAddresses()) {
    for (const auto& a : *own) {
      const bool v6 = a.find(':') != std::string::npos;
      // Loopback is "localhost" above; a link-local IPv6 address needs a zone no URL carries.
      if (a.starts_with("127.") || a == "::1" || (v6 && (v4Any || a.starts_with("fe80:")))) continue;
      out.push_back(url(a));
    }
  }
  return out;
}

// An address that cannot be split leaves port 0 and no URL, which sends consoleHere to its
// fallback.
void Server::SetListenAddress(std::string_view bound) {
  auto hp = httpd::SplitHostPort(bound);
  int port = 0;
  if (hp) port = std::atoi(hp->second.c_str());
  auto urls = ConsoleAddresses(bound);
  std::lock_guard lock(consoleMu_);
  // Port and URL are set under one lock, so consoleHere does not see the port of one call with the
  // URL of another.
  apiPort_.store(port);
  // The first entry is localhost for a wildcard and the bound host itself otherwise.
  consoleHere_ = urls.empty() ? std::string() : urls.front();
}

std::string Server::consoleHere() const {
  std::lock_guard lock(consoleMu_);
  if (!consoleHere_.empty()) return consoleHere_;
  // Used until an address has been recorded; a port of 0 counts as unknown and is replaced by
  // 8967.
  return fmt::format("https://localhost:{}", apiPort_.load() > 0 ? apiPort_.load() : 8967);
}

}  // namespace corvane::server
