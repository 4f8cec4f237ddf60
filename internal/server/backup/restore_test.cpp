/*
 * Runs archive restores against a live data directory, from a plain commit through injected
 * faults, refused archives and a busy gate. An archive made from the `source` tree goes into the
 * `dest` tree, whose files differ, so the bytes show which side won. Fault tests hand the restore
 * a subclass of its file operations and compare the tree before and after the call. Whether a
 * restart was asked for goes through two callbacks on one shared flag, which also makes a second
 * restore in the same test be refused. The last test covers the sweeps of leftover temporary work.
 */
#include "internal/server/backup/restore.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/server/backup/backup_state.h"
#include "internal/server/backup/backup_testing.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testing::readTree;
using testsupport::RunTool;

// Fails the `nth` call (1-based) of one operation.
class failingOps : public restoreFileOps {
 public:
  std::string op;
  // With 0 no counted failure happens: `calls` is raised before it is compared, so its first value
  // is 1.
  int nth = 0;
  // A second failure: the rename back of a moved-aside file.
  bool failRollback = false;
  // Fails each removal of a moved-aside file, which is recognised by ".restore-rollback-" in its
  // name. It works apart from `op` and `nth`.
  bool failCleanup = false;
  // Counts the calls of the chosen operation and no others, because `&&` stops at a name that
  // differs. "copy" with 3 therefore means the third copy, however many folders were made before
  // it.
  int calls = 0;

  // Fails once, when the count equals `nth`; later calls pass again, so a rollback that follows
  // runs on the real operations. The overrides ask it before they call the base class, so the
  // failing call itself changes nothing on disk.
  core::Status hit(const std::string& name) {
    if (name == op && ++calls == nth) return core::Fail(core::Errorf("injected {} failure", name));
    return core::Ok();
  }
  core::Status mkdirAll(const std::string& p, mode_t m) override {
    TRY(hit("mkdir"));
    return restoreFileOps::mkdirAll(p, m);
  }
  core::Result<std::string> copyToSiblingTemp(const std::string& s, const std::string& d, mode_t m) override {
    TRY(hit("copy"));
    return restoreFileOps::copyToSiblingTemp(s, d, m);
  }
  core::Result<std::string> reserveSiblingName(const std::string& p, const std::string& pat) override {
    TRY(hit("reserve"));
    return restoreFileOps::reserveSiblingName(p, pat);
  }
  // One operation serves three steps, told apart by the names: a temporary copy moved into place
  // is "install", a live file moved aside is "preserve", and a moved-aside file put back is the
  // rollback.
  core::Status rename(const std::string& from, const std::string& to) override {
    // ".restore-rollback-" itself contains ".restore-", so the first test is needed: without it,
    // putting an old file back would count as an install and shift the `nth` of the cases below.
    bool install = from.find(".restore-rollback-") == std::string::npos && to.find(".restore-") == std::string::npos &&
                   from.find(".restore-") != std::string::npos;
    bool preserve = to.find(".restore-rollback-") != std::string::npos;
    bool back = from.find(".restore-rollback-") != std::string::npos;
    if (install) TRY(hit("install"));
    if (preserve) TRY(hit("preserve"));
    // Not counted: while the flag is set, every rename back fails, so a rollback can put no
    // original in place again.
    if (back && failRollback) return core::Fail(core::Errorf("injected rollback failure"));
    return restoreFileOps::rename(from, to);
  }
  core::Status remove(const std::string& p) override {
    if (failCleanup && p.find(".restore-rollback-") != std::string::npos) {
      return core::Fail(core::Errorf("injected cleanup failure"));
    }
    return restoreFileOps::remove(p);
  }
};

// Each test gets its own pair of trees and its own archive, so a test may damage either without
// touching the next.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = source.tmp / "backup.zip";
    auto m = createBackupArchive(source.sources(), archive);
    ASSERT_TRUE(m) << m.error().message();
    // The destination differs in every file.
    testsupport::WriteFile(core::JoinPath(dest.dataDir, "config.json"), "{\n  \"lineage_keep\": 9\n}");
    testsupport::WriteFile(core::JoinPath(dest.storeRoot(), "drivers.json"), "[]");
  }
  // The callbacks capture the fixture, not the target, so two targets made in one test see the
  // same flag. The caller keeps ownership of `ops`, which must outlive the restore.
  RestoreTarget target(restoreFileOps* ops = nullptr) {
    return RestoreTarget{dest.sources(), [this] { return restarted; }, [this] { restarted = true; }, ops};
  }
  // Maps each path below the data directory to its content, "store/catalog.json" for example.
  // Comparing two such maps shows added, missing and changed files at once.
  std::map<std::string, std::string> live() { return readTree(dest.dataDir); }
  // Runs a Python script that reads the archive as argv[1] and writes a changed one as argv[2].
  // The counter gives each result a name of its own (m0.zip, then m1.zip), so two variants can
  // exist side by side. A failing script is recorded as a test failure, but the path is still
  // returned.
  std::string mutate(const std::string& script) {
    std::string out = source.tmp / ("m" + std::to_string(n++) + ".zip");
    auto r = RunTool({"python3", "-c", script, archive, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  testing::backupFixture source, dest;
  std::string archive;
  // Stays true for the rest of the test once a restore has set it.
  bool restarted = false;
  int n = 0;
};

TEST_F(RestoreTest, CommitReplacesEveryFileWithTheArchivedOnes) {
  auto before = live();
  auto r = restoreBackupArchive(target(), archive);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(restarted);
  // Ten archived rows plus drivers.json, which the v2 archive lacks and so deletes.
  EXPECT_EQ(r->restored, 11);
  EXPECT_FALSE(core::PathExists(core::JoinPath(dest.storeRoot(), "drivers.json")));
  auto after = live();
  for (const char* f : {"auth.json", "store_key", "cert.pem", "key.pem", "events.ndjson", "webhook_secret",
                        "store/profiles.json", "store/categories.json", "store/catalog.json"}) {
    EXPECT_EQ(after[f], testsupport::ReadFile(core::JoinPath(source.dataDir, f))) << f;
  }
  // The settings name the store the server uses now.
  EXPECT_NE(after["config.json"].find(dest.storeRoot()), std::string::npos);
  // `rfind(text, 0)` looks at position 0 alone, so a result of 0 means the message starts with the
  // text. The other message checks here use the same idiom.
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(r->warnings[0].rfind("backup image-store path \"\" was replaced", 0), 0u);
  struct stat st {};
  ::stat(core::JoinPath(dest.dataDir, "config.json").c_str(), &st);
  // The mask keeps the permission bits and drops the file type, which `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(core::JoinPath(dest.dataDir, "auth.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The recovery archive holds the state before the restore.
  ASSERT_TRUE(core::PathExists(r->recovery_backup));
  // This stages the recovery archive inside the destination itself. `after` was read before that,
  // so the staging folder cannot upset the search for leftover names below.
  auto pr = prepareRestoreArchive(r->recovery_backup, dest.dataDir);
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(testsupport::ReadFile(pr->files["data/auth.json"].stagePath), before["auth.json"]);
  pr->cleanup();
  for (const auto& [path, content] : after) {
    EXPECT_EQ(path.find(".restore-"), std::string::npos) << path;
    EXPECT_EQ(path.find(".backup-"), std::string::npos) << path;
  }
  // The restored profiles open with the restored key.
  auto opened = store::Open(dest.storeRoot(), *loadOrCreateProfileKey(dest.dataDir));
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->ProfileWarnings().empty());

  // The flag is still set from the first restore, and that alone makes the same valid archive be
  // refused.
  auto again = restoreBackupArchive(target(), archive);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(errRestoreAlreadyCompleted));
}

// Copying a big event log to its destination takes seconds; sign-in, ping and the
// event log wait only for the renames.
TEST_F(RestoreTest, TheLiveFilesAreLockedOnlyForTheSwap) {
  // Lets each operation through and notes whether the two live-file mutexes were free at that
  // moment.
  class watchingOps : public restoreFileOps {
   public:
    std::mutex* authMu = nullptr;
    std::mutex* eventsMu = nullptr;
    int copies = 0, renames = 0, freeAtCopy = 0, freeAtRename = 0;
    // Asked from another thread: the commit's own thread may hold them.
    bool bothFree() {
      // `try_lock` on a std::mutex by the thread that owns it is undefined, hence the forced new
      // thread. `get()` waits for the answer, and both probe locks are released by then, so the
      // probe cannot get in the way of the operation that follows.
      return std::async(std::launch::async, [this] {
               std::unique_lock a(*authMu, std::try_to_lock);
               std::unique_lock e(*eventsMu, std::try_to_lock);
               return a.owns_lock() && e.owns_lock();
             }).get();
    }
    core::Result<std::string> copyToSiblingTemp(const std::string& s, const std::string& d, mode_t m) override {
      ++copies;
      // The bool adds 0 or 1, so the sum equals `copies` exactly when both mutexes were free at
      // every copy.
      freeAtCopy += bothFree();
      return restoreFileOps::copyToSiblingTemp(s, d, m);
    }
    core::Status rename(const std::string& from, const std::string& to) override {
      ++renames;
      freeAtRename += bothFree();
      return restoreFileOps::rename(from, to);
    }
  } ops;
  ops.authMu = &dest.authMu;
  ops.eventsMu = &dest.eventsMu;
  auto r = restoreBackupArchive(target(&ops), archive);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(ops.copies, 10);
  EXPECT_EQ(ops.freeAtCopy, ops.copies);
  // More than the ten installs, because live files are renamed aside as well.
  EXPECT_GT(ops.renames, 10);
  // Zero means that at least one of the two mutexes was held at each rename; the probe does not
  // tell which.
  EXPECT_EQ(ops.freeAtRename, 0);
  EXPECT_EQ(live()["events.ndjson"], testsupport::ReadFile(core::JoinPath(source.dataDir, "events.ndjson")));
}

TEST_F(RestoreTest, FailureInEachPhaseRollsBackToTheExactFiles) {
  struct testCase {
    std::string op;
    int nth;
    std::string text;
  };
  // Each `nth` lets earlier calls of that operation succeed first. Install 10 is the last of the
  // ten files, so nine replaced files have to be put back.
  std::vector<testCase> cases = {
      {"mkdir", 2, "prepare destination for"},  {"copy", 3, "stage "},
      {"reserve", 2, "reserve rollback for"},    {"preserve", 3, "preserve current"},
      {"install", 3, "install "},                {"install", 10, "install "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + std::to_string(c.nth));
    auto before = live();
    failingOps ops;
    ops.op = c.op;
    ops.nth = c.nth;
    auto r = restoreBackupArchive(target(&ops), archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("commit failed (the pre-restore recovery backup remains at ", 0), 0u)
        << r.error().message();
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
    // The cases share one fixture. If a failed commit set the flag, the next case would be refused
    // as already completed and would not reach its own failure.
    EXPECT_FALSE(restarted);
    EXPECT_EQ(live(), before);
  }
}

TEST_F(RestoreTest, IncompleteRollbackRequiresARestart) {
  failingOps ops;
  ops.op = "install";
  ops.nth = 3;
  // Two files are already installed when the third install fails, and no original can be renamed
  // back. The tree is then a mix of old and new files, which is why a restart is demanded although
  // the restore failed.
  ops.failRollback = true;
  auto r = restoreBackupArchive(target(&ops), archive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(restarted);
  EXPECT_NE(r.error().as<restoreRollbackIncompleteError>(), nullptr);
  EXPECT_EQ(r.error().message().rfind("commit failed and rollback was incomplete; restart Corvane immediately", 0), 0u);
  EXPECT_NE(r.error().message().find("rollback was incomplete: restore original"), std::string::npos);
}

TEST_F(RestoreTest, OldFileThatCannotBeDeletedStaysWithAWarning) {
  failingOps ops;
  // The new files are in place by the time the old ones are deleted, so this failure can end in a
  // warning and must not undo the restore.
  ops.failCleanup = true;
  auto r = restoreBackupArchive(target(&ops), archive);
  ASSERT_TRUE(r) << r.error().message();
  bool warned = false;
  for (const auto& w : r->warnings) warned = warned || core::HasPrefix(w, "restored successfully, but old-file cleanup failed for ");
  EXPECT_TRUE(warned);
  bool left = false;
  for (const auto& [p, c] : live()) left = left || p.find(".restore-rollback-") != std::string::npos;
  EXPECT_TRUE(left);
}

TEST_F(RestoreTest, RefusedArchivesChangeNothing) {
  // A legacy archive with a store_key of its own but no profiles.json: the
  // destination's encrypted profiles would no longer decrypt.
  std::string legacyKeyOnly = mutate(R"(
import sys, zipfile
zin = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for i in zin.infolist():
        if i.filename in ('MANIFEST.json', 'store/profiles.json'): continue
        z.writestr(i, zin.read(i))
)");
  // The Unix mode sits in the upper 16 bits of the external attributes, and `create_system` 3
  // marks them as Unix. Octal 120777 carries the symbolic link type 120000 where a regular file
  // has 100000.
  std::string symlinkEntry = mutate(R"(
import sys, zipfile
zin = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for i in zin.infolist():
        if i.filename == 'data/auth.json':
            i.external_attr = 0o120777 << 16; i.create_system = 3
        z.writestr(i, zin.read(i))
)");
  struct testCase {
    std::string zip;
    std::string text;
  };
  for (const auto& c : std::vector<testCase>{
           {legacyKeyOnly, "legacy archive replaces store_key but has no profiles.json"},
           {symlinkEntry, "archive entry \"data/auth.json\" is not a regular file"}}) {
    auto before = live();
    auto r = restoreBackupArchive(target(), c.zip);
    ASSERT_FALSE(r);
    const auto* inv = asInvalidBackup(r.error());
    ASSERT_NE(inv, nullptr) << r.error().message();
    // `text` holds the archive's fault; `asInvalidBackup` gives null for faults of the server,
    // which the check above rules out.
    EXPECT_EQ(inv->text.rfind(c.text, 0), 0u) << inv->text;
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(restarted);
  }
}

TEST_F(RestoreTest, LegacyArchiveWithWebhooksButNoSecretTurnsThemOff) {
  testsupport::WriteFile(core::JoinPath(source.dataDir, "config.json"), "{\"webhook_enabled\": true}");
  ASSERT_TRUE(createBackupArchive(source.sources(), archive));
  std::string legacy = mutate(R"(
import sys, zipfile
zin = zipfile.ZipFile(sys.argv[1])
with zipfile.ZipFile(sys.argv[2], 'w') as z:
    for i in zin.infolist():
        if i.filename in ('MANIFEST.json', 'data/webhook_secret', 'data/events.ndjson'): continue
        z.writestr(i, zin.read(i))
)");
  std::string events = testsupport::ReadFile(core::JoinPath(dest.dataDir, "events.ndjson"));
  // Content that no archive holds, so finding it after the restore proves that the file was left
  // alone.
  testsupport::WriteFile(core::JoinPath(dest.dataDir, "events.ndjson"), "{\"id\":\"x\"}\n");
  auto r = restoreBackupArchive(target(), legacy);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->legacy);
  // The setting must be gone from the file, not merely set to false.
  EXPECT_EQ(testsupport::ReadFile(core::JoinPath(dest.dataDir, "config.json")).find("webhook_enabled"),
            std::string::npos);
  // A legacy restore keeps what the archive lacks.
  EXPECT_EQ(testsupport::ReadFile(core::JoinPath(dest.dataDir, "events.ndjson")), "{\"id\":\"x\"}\n");
  bool warned = false;
  for (const auto& w : r->warnings) warned = warned || core::HasPrefix(w, "legacy backup omitted webhook_secret");
  EXPECT_TRUE(warned);
}

TEST_F(RestoreTest, LiveStateTheServerRunsOnNeverBlocksABackupOrARestore) {
  struct testCase {
    std::string name;
    std::string file;  // below the data directory
    std::string content;
  };
  std::vector<testCase> cases = {
      // A key the server does not know: the store reads past it.
      {"unknown catalog key", "store/catalog.json", R"([{"id": "beaedda4038d", "name": "x", "later_field": 1}])"},
      // Profile fields that do not decrypt: the store clears them and runs on.
      {"undecryptable profiles", "store/profiles.json",
       R"([{"id": "0123456789ab", "name": "Lab", "admin_password": "cvnenc:bm90IGEgY2lwaGVydGV4dA=="}])"},
      // Settings the server reads leniently.
      {"mistyped setting", "config.json", R"({"lineage_keep": "three", "later_setting": true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh destination for each case, so the odd file of one case is not there in the next.
    testing::backupFixture d;
    testsupport::WriteFile(core::JoinPath(d.dataDir, c.file), c.content);
    bool restartedHere = false;
    auto m = createBackupArchive(d.sources(), d.tmp / "download.zip");
    EXPECT_TRUE(m) << m.error().message();
    RestoreTarget t{d.sources(), [&] { return restartedHere; }, [&] { restartedHere = true; }};
    auto r = restoreBackupArchive(t, archive);
    ASSERT_TRUE(r) << r.error().message();
    // The safety copy holds the live bytes as they were.
    auto pr = prepareRestoreArchive(r->recovery_backup, d.dataDir, archiveRules::integrity);
    // Integrity rules stop after the manifest check. Under the restore rules the odd live content,
    // an unknown key for example, would be refused, although the recovery archive has to keep it.
    ASSERT_TRUE(pr) << pr.error().message();
    // The store's files keep their path in the archive, while others get "data/" in front:
    // config.json is looked up as data/config.json.
    EXPECT_EQ(testsupport::ReadFile(pr->files[(core::HasPrefix(c.file, "store/") ? "" : "data/") + c.file].stagePath),
              c.content);
    pr->cleanup();
  }
}

TEST_F(RestoreTest, AFailedRecoveryArchiveIsTheServersFaultAndChangesNothing) {
  // A plain file takes the name of the folder for recovery archives, so that folder cannot be
  // made.
  testsupport::WriteFile(core::JoinPath(dest.dataDir, "restore-recovery"), "in the way");
  auto before = live();
  auto r = restoreBackupArchive(target(), archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("could not create the required pre-restore recovery backup: ", 0), 0u)
      << r.error().message();
  EXPECT_EQ(asInvalidBackup(r.error()), nullptr);
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(restarted);
}

TEST_F(RestoreTest, ARefusedArchiveNeverWaitsForTheGate) {
  // Validation needs nothing the gate guards: while a request holds the gate, a
  // bad archive is still answered.
  core::WriterPreferringMutex gate;
  // Held exclusively by this very thread, so a restore that asked for the gate before validating
  // could not get it during the call.
  std::unique_lock held(gate);
  std::string bad = source.tmp / "bad.zip";
  testsupport::WriteFile(bad, "not a zip");
  RestoreTarget t = target();
  t.gate = &gate;
  auto r = restoreBackupArchive(t, bad);
  ASSERT_FALSE(r);
  ASSERT_NE(asInvalidBackup(r.error()), nullptr);
}

TEST(RestoreGate, WaitingForALongRequestLetsOthersInUntilPatienceRunsOut) {
  core::WriterPreferringMutex gate;
  std::shared_lock longRequest(gate);
  std::atomic<bool> waiting{false}, taken{false};
  std::jthread restore([&] {
    waiting = true;
    // An hour of patience keeps the restore in its waiting phase for the whole loop below.
    auto lk = takeRestoreGate(gate, std::chrono::hours(1));
    taken = true;
  });
  while (!waiting) std::this_thread::yield();
  for (int i = 0; i < 200; ++i) {
    // One refused try fails the test: a restore that queued as a writer for its whole wait would
    // turn new shared locks away.
    ASSERT_TRUE(gate.try_lock_shared()) << "a short request was held up at " << i;
    gate.unlock_shared();
    std::this_thread::yield();
  }
  EXPECT_FALSE(taken);
  longRequest.unlock();
  // Returns once the thread has been given the gate and has ended, so the flag read next is final.
  restore.join();
  EXPECT_TRUE(taken);

  // Out of patience, the restore gives up; the requests that queued behind it at
  // the end go on, while the long request still holds the gate.
  std::shared_lock again(gate);
  std::jthread impatient([&] {
    auto lk = takeRestoreGate(gate, kRestoreGateQueue);
    EXPECT_FALSE(lk.owns_lock());
  });
  // Spins until a new shared lock is refused, the sign that the restore has now queued as a
  // writer.
  while (gate.try_lock_shared()) {
    gate.unlock_shared();
    std::this_thread::yield();
  }
  // Shared locks must work again while `again` is still held. The writer must therefore have left
  // the queue without ever getting the gate.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    if (!gate.try_lock_shared()) return false;
    gate.unlock_shared();
    return true;
  }));
  again.unlock();
  impatient.join();
}

TEST_F(RestoreTest, ARestoreThatCannotGetTheGateChangesNothing) {
  core::WriterPreferringMutex gate;
  std::shared_lock longRequest(gate);
  RestoreTarget t = target();
  t.gate = &gate;
  t.gatePatience = std::chrono::milliseconds(50);
  auto before = live();
  auto r = restoreBackupArchive(t, archive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errRestoreGateBusy)) << r.error().message();
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(restarted);
  // No recovery archive either: the restore makes it after it has the gate, so a busy server
  // leaves nothing behind.
  EXPECT_FALSE(core::PathExists(core::JoinPath(dest.dataDir, "restore-recovery")));
  // Once the request is over, the same archive goes in.
  longRequest.unlock();
  auto again = restoreBackupArchive(t, archive);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(restarted);
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

TEST(StartupSweep, RemovesInterruptedRestoreWorkButNoLinksOrOtherNames) {
  testsupport::TempDir d("corvane-sweep-");
  // Each made by its writer's own name function.
  const std::string stage = core::MakeTempName(core::temps::kRestoreStage);
  const std::string download = core::MakeTempName(core::temps::kBackupDownload);
  const std::string upload = core::MakeTempName(core::temps::kRestoreUpload);
  const std::string snapshot = core::MakeTempName(core::temps::kBackupSnapshot);
  ASSERT_TRUE(core::MkdirAll(d / (stage + "/data"), 0700));
  testsupport::WriteFile(d / (stage + "/data/key.pem"), "secret");
  ASSERT_TRUE(core::MkdirAll(d / download, 0700));
  testsupport::WriteFile(d / upload, "zip");
  ASSERT_TRUE(core::MkdirAll(d / "keep", 0700));
  // The link has a valid stage name but points to a folder that must survive; the sweep may
  // neither remove the link nor follow it.
  ASSERT_EQ(::symlink((d / "keep").c_str(), (d / ".restore-stage-0a1b2c3d4e5f").c_str()), 0);
  ASSERT_TRUE(core::MkdirAll(d / snapshot, 0700));
  // A stage is a folder, so a plain file with a well-formed stage name has to stay.
  testsupport::WriteFile(d / ".restore-stage-0a1b2c3d4e5e", "a file of that name");
  // Folders whose names only start as this server's do.
  const std::vector<std::string> lookAlikes = {".restore-stage-1", ".backup-download-my copy", ".backup-snapshot-old",
                                               ".BACKUP-SNAPSHOT-0a1b2c3d4e5f", ".restore-upload-my-archive.zip"};
  // The nested folder shows at the end whether a look-alike was emptied as well as whether it was
  // removed.
  for (const auto& n : lookAlikes) ASSERT_TRUE(core::MkdirAll(d / (n + "/notes"), 0700));
  auto removed = cleanupStaleRestoreWork(d.path());
  ASSERT_TRUE(removed);
  std::vector<std::string> want = {d / download, d / stage, d / upload};
  // The temporary names differ from run to run, so the expected list is sorted to match the order
  // in which the sweep reports.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*removed, want);
  EXPECT_TRUE(core::PathExists(d / ".restore-stage-0a1b2c3d4e5f"));
  EXPECT_TRUE(core::PathExists(d / "keep"));
  EXPECT_TRUE(core::PathExists(d / ".restore-stage-0a1b2c3d4e5e"));
  // The snapshot folders are the other sweep's.
  EXPECT_TRUE(core::PathExists(d / snapshot));
  ASSERT_TRUE(cleanupStaleBackupSnapshots(d.path()));
  EXPECT_FALSE(core::PathExists(d / snapshot));
  for (const auto& n : lookAlikes) EXPECT_TRUE(core::PathExists(d / (n + "/notes"))) << n;
}

}  // namespace
}  // namespace corvane::server
