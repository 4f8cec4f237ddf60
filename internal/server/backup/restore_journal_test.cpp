/*
 * Runs real restores on copies of a prepared data folder, kills them at a chosen copy or rename,
 * and checks what the next start makes of the rest. killingOps counts the file operations and
 * strikes at the given number, and the fixture runs it in a child process so that the test
 * survives. Afterwards startSweeps plays the start, and expectWhole demands a folder that is
 * entirely old or entirely new and still usable. Other tests write journals by hand to check which
 * are refused, or cover the sweeps, the recovery archives and the pinned store path.
 */
#include "internal/server/backup/restore_journal.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/server/backup/backup_state.h"
#include "internal/server/backup/backup_testing.h"
#include "internal/server/backup/restore.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testing::readTree;
using testsupport::RunTool;

// Kills the process at one rename of the commit: before it (the rename never
// happens) or right after it.
class killingOps : public restoreFileOps {
 public:
  // Numbers count from 1: the counters are raised before they are compared, so 0 matches no
  // operation.
  int killAt = 0;  // 0: never
  bool after = false;
  int failInstallAt = 0;  // makes the nth install fail, so the commit rolls back
  std::function<void(int)> afterRename;  // sees each rename's number once it is done
  int killAtCopy = 0;  // kills before the nth sibling copy, ahead of the journal
  int renames = 0, installs = 0, copies = 0;

  core::Result<std::string> copyToSiblingTemp(const std::string& s, const std::string& d, mode_t m) override {
    // Counted before the copy is made, so a kill at copy 6 leaves five finished copies.
    if (++copies == killAtCopy) ::raise(SIGKILL);
    return restoreFileOps::copyToSiblingTemp(s, d, m);
  }

  core::Status rename(const std::string& from, const std::string& to) override {
    // An install that is made to fail still uses up a number, which the undo test relies on when
    // it works out where to kill.
    ++renames;
    // Tells the three kinds of rename apart by path. Moving an old file aside has ".restore-" in
    // the target, and putting it back has the rollback name in the source; what remains is an
    // install. The test folders' own names must therefore not contain ".restore-".
    bool install = to.find(".restore-") == std::string::npos && from.find(".restore-rollback-") == std::string::npos;
    // Fails without touching the disk: the new copy stays where it is, and the old file is already
    // aside.
    if (install && ++installs == failInstallAt) return core::Fail(core::Errorf("injected install failure"));
    // SIGKILL cannot be caught, so no destructor or error path gets to tidy up. What was already
    // written stays visible to the next process, so this imitates a crash of the server, not a
    // power cut.
    if (renames == killAt && !after) ::raise(SIGKILL);
    auto st = restoreFileOps::rename(from, to);
    if (renames == killAt && after) ::raise(SIGKILL);
    if (afterRename) afterRename(renames);
    return st;
  }
};

class RestoreCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = source.tmp / "backup.zip";
    auto m = createBackupArchive(source.sources(), archive);
    ASSERT_TRUE(m) << m.error().message();
    // The destination differs in every file and has a catalog the archive lacks.
    testsupport::WriteFile(core::JoinPath(dest.dataDir, "config.json"), "{\n  \"lineage_keep\": 9\n}");
    testsupport::WriteFile(core::JoinPath(dest.storeRoot(), "drivers.json"), "[]");
    // Taken after the two edits above, since this is the state every undo has to reproduce.
    oldTree = readTree(dest.dataDir, true);
  }

  // A copy of the destination's data folder in a folder of its own.
  std::string copyOfDest(const std::string& name) {
    std::string dir = work / name;
    // The -a option keeps modes and times, so each case starts from the same folder and leaves
    // `dest` unchanged for the next one.
    EXPECT_EQ(RunTool({"cp", "-a", dest.dataDir, dir}).status, 0);
    return dir;
  }

  // Runs a restore of the archive on `dataDir` in a child process with `ops`;
  // returns the child's wait status.
  int restoreInChild(const std::string& dataDir, killingOps& ops) {
    // The kill has to hit a process of its own, not the test runner. The child works on its own
    // copy of `ops`, so the counters in the parent do not move; a test that needs them runs the
    // restore in-process.
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string key = *loadOrCreateProfileKey(dataDir);
      auto st = store::Open(core::JoinPath(dataDir, "store"), key);
      // Exit code 4 means the store did not open, 3 that the restore returned an error. _exit also
      // skips the destructors and exit handlers inherited from the parent, which would otherwise
      // clear away the fixture's folders while the test still uses them.
      if (!st) ::_exit(4);
      CurrentStore cs(*st, "default", "");
      std::mutex authMu, eventsMu;
      RestoreTarget t{BackupSources{dataDir, "1.2.3", &cs, &authMu, &eventsMu}, [] { return false; }, [] {}, &ops};
      auto r = restoreBackupArchive(t, archive);
      ::_exit(r ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw wait status: callers test it with WIFSIGNALED, or compare it with 0 for a
    // child that ended normally with exit code 0.
    return status;
  }

  // The sweeps of a start: the journal first, then the staging folder a killed
  // restore leaves.
  core::Result<interruptedRestore> startSweeps(const std::string& dataDir) {
    // Handed back unchecked, because some tests expect a refusal here. The other sweeps run either
    // way.
    auto done = finishInterruptedRestore(dataDir);
    EXPECT_TRUE(cleanupStaleRestoreWork(dataDir));
    (void)sweepStoreRestoreSiblings(core::JoinPath(dataDir, "store"));
    return done;
  }

  // What a start finds: one whole state, the pair, the admin record and the
  // profile secrets usable, no working file left.
  void expectWhole(const std::string& dataDir, const std::map<std::string, std::string>& newTree) {
    auto tree = readTree(dataDir, true);
    // Compares complete trees, so a single new file among old ones, or the reverse, matches
    // neither.
    bool old = tree == oldTree, restored = tree == newTree;
    EXPECT_TRUE(old || restored) << "mixed folder";
    for (const auto& [path, content] : tree) EXPECT_EQ(path.find(".restore-"), std::string::npos) << path;
    EXPECT_NE(tree["auth.json"].find("admin_hash"), std::string::npos);
    tlsutil::Certificate cert;
    // Read before EnsureCert runs, to show that the call kept the certificate it found and did not
    // put another in its place.
    std::string certBefore = tree["cert.pem"];
    EXPECT_TRUE(tlsutil::EnsureCert(dataDir, {}, cert));
    EXPECT_EQ(testsupport::ReadFile(core::JoinPath(dataDir, "cert.pem")), certBefore);
    auto key = loadOrCreateProfileKey(dataDir);
    ASSERT_TRUE(key);
    auto st = store::Open(core::JoinPath(dataDir, "store"), *key);
    ASSERT_TRUE(st) << st.error().message();
    // A profile key from one state beside a profile catalog from the other would show up here or
    // in the password read below.
    EXPECT_TRUE((*st)->ProfileWarnings().empty());
    auto profiles = (*st)->ListProfiles();
    ASSERT_EQ(profiles.size(), 1u);
    auto full = (*st)->GetProfile(profiles[0].ID);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->AdminPassword, "s3cret");
  }

  // `source` supplies the archive. `dest` is the pattern the working folders are copied from and
  // is not restored onto itself.
  testing::backupFixture source, dest;
  testsupport::TempDir work{"corvane-crash-"};
  std::string archive;
  std::map<std::string, std::string> oldTree;
};

TEST_F(RestoreCrashTest, KilledAtEachRenameTheNextStartFindsOneWholeState) {
  // A commit that runs through: how many renames it makes, and the state it leaves.
  killingOps probe;
  {
    std::string dir = copyOfDest("ref");
    std::string key = *loadOrCreateProfileKey(dir);
    auto st = store::Open(core::JoinPath(dir, "store"), key);
    ASSERT_TRUE(st);
    CurrentStore cs(*st, "default", "");
    std::mutex a, e;
    bool done = false;
    RestoreTarget t{BackupSources{dir, "1.2.3", &cs, &a, &e}, [&] { return done; }, [&] { done = true; }, &probe};
    ASSERT_TRUE(restoreBackupArchive(t, archive));
  }
  auto newTree = readTree(work / "ref", true);
  // If both states were equal, the comparisons below could not tell a finished commit from one
  // undone.
  ASSERT_NE(newTree, oldTree);
  // Eleven files, ten of them with an old one to move aside.
  ASSERT_EQ(probe.renames, 21);

  int rolledForward = 0, rolledBack = 0;
  // 21 renames with a kill before and after each make 42 runs, each in a fresh copy of the old
  // state.
  for (int n = 1; n <= probe.renames; ++n) {
    for (bool after : {false, true}) {
      SCOPED_TRACE((after ? "killed after rename " : "killed before rename ") + std::to_string(n));
      std::string dir = copyOfDest("case-" + std::to_string(n) + (after ? "a" : "b"));
      killingOps ops;
      ops.killAt = n;
      ops.after = after;
      int status = restoreInChild(dir, ops);
      // Makes sure the child really died at the chosen rename; a restore that ran through or
      // failed early would prove nothing.
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      auto done = startSweeps(dir);
      ASSERT_TRUE(done) << done.error().message();
      // Every new file was already beside its destination: the commit goes forward.
      EXPECT_EQ(done->outcome, "completed");
      EXPECT_FALSE(core::PathExists(core::JoinPath(dir, kRestoreJournalName)));
      expectWhole(dir, newTree);
      (readTree(dir, true) == newTree ? rolledForward : rolledBack)++;
    }
  }
  // All 42 runs must end in the new state. The two counters are told apart by the tree itself, not
  // by the reported outcome.
  EXPECT_EQ(rolledForward, 2 * probe.renames);
  EXPECT_EQ(rolledBack, 0);
}

TEST_F(RestoreCrashTest, KilledWhileUndoingAFailedCommitTheNextStartFinishesTheUndo) {
  // The kill comes before renames 9, 10 and 11, so the undo has made none, one or two renames when
  // the process dies.
  for (int back = 1; back <= 3; ++back) {
    SCOPED_TRACE("killed at rename " + std::to_string(back) + " of the undo");
    std::string dir = copyOfDest("undo-" + std::to_string(back));
    killingOps ops;
    // The fourth install is the eighth rename and fails; the undo's renames follow.
    ops.failInstallAt = 4;
    // Each of the first three files takes two renames, aside and install, which makes six. The
    // fourth is moved aside by rename 7, and its install is number 8.
    ops.killAt = 8 + back;
    int status = restoreInChild(dir, ops);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto done = startSweeps(dir);
    ASSERT_TRUE(done) << done.error().message();
    // The recorded phase matters here: as long as every new file is still present, a journal left
    // at "swap" would be run forward instead.
    EXPECT_EQ(done->outcome, "rolled back");
    EXPECT_EQ(readTree(dir, true), oldTree);
    // The empty tree matches no real folder, so only the old state is accepted.
    expectWhole(dir, {});
  }
}

TEST_F(RestoreCrashTest, KilledWhileCopyingTheOldStateStays) {
  std::string dir = copyOfDest("copying");
  killingOps ops;
  // Copies come before the journal and before any rename, so the destinations are untouched and
  // there is only rubbish to remove.
  ops.killAtCopy = 6;
  ASSERT_TRUE(WIFSIGNALED(restoreInChild(dir, ops)));
  auto done = startSweeps(dir);
  ASSERT_TRUE(done) << done.error().message();
  // Empty because no journal was found; the copies are taken away by the sweep that runs
  // regardless.
  EXPECT_EQ(done->outcome, "");
  EXPECT_EQ(done->removed.size(), 5u);  // the five copies made so far
  EXPECT_EQ(readTree(dir, true), oldTree);
}

TEST_F(RestoreCrashTest, ACommitWhoseNewFileIsLostIsUndone) {
  std::string dir = copyOfDest("lost");
  killingOps ops;
  // Renames 1 to 4 are done, two for each of the first two files. key.pem has been neither moved
  // aside nor replaced.
  ops.killAt = 5;  // auth.json and cert.pem are in, config.json not yet moved aside
  ASSERT_TRUE(WIFSIGNALED(restoreInChild(dir, ops)));
  // The copy of a file not yet installed is gone (a disk that lost it).
  bool removed = false;
  for (const auto& [path, content] : readTree(dir, true)) {
    // The second condition leaves out old files moved aside, whose names begin the same way.
    if (core::HasPrefix(path, ".key.pem.restore-") && path.find("rollback") == std::string::npos) {
      removed = ::unlink(core::JoinPath(dir, path).c_str()) == 0;
    }
  }
  ASSERT_TRUE(removed);
  auto done = startSweeps(dir);
  ASSERT_TRUE(done) << done.error().message();
  // key.pem still stands at its destination, but nothing has its rollback name, so it is
  // recognised as the old file and not as an installed one. That one loss sends the two finished
  // files back as well.
  EXPECT_EQ(done->outcome, "rolled back");
  EXPECT_EQ(readTree(dir, true), oldTree);
}

TEST_F(RestoreCrashTest, AJournalThatNamesOtherFilesStopsTheStart) {
  std::string dir = copyOfDest("bad");
  // In turn: a path that is not one of the backup's files, a working name with a slash in it, an
  // unknown phase, and JSON that breaks off.
  for (const std::string& text : {
           std::string(R"({"phase":"swap","store_dir":"store","items":[{"path":"data/../../etc/passwd","prepared":".x.restore-1","size":1}]})"),
           std::string(R"({"phase":"swap","store_dir":"store","items":[{"path":"data/auth.json","prepared":"../auth.json","size":1}]})"),
           std::string(R"({"phase":"later","store_dir":"store","items":[]})"),
           std::string(R"({"phase":"swap",)"),
       }) {
    SCOPED_TRACE(text);
    testsupport::WriteFile(core::JoinPath(dir, kRestoreJournalName), text);
    auto done = startSweeps(dir);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().message().find("the journal of an interrupted restore"), std::string::npos)
        << done.error().message();
    // The refusal has to come before any rename, so the live file still has its old content.
    EXPECT_EQ(testsupport::ReadFile(core::JoinPath(dir, "auth.json")), oldTree["auth.json"]);
  }
}

TEST(RestoreJournal, OnlyTheStoreThisStartOpensIsTouched) {
  // A journal whose commit would, run forward, replace catalog.json and remove
  // profiles.json in the store folder it names.
  struct testCase {
    std::string name;
    std::string storeDir;  // "<x>" is the folder of store x, "@" the data folder
    std::string flag;      // the -store folder, as storeDir
    std::string settings;  // the image_store of config.json, as storeDir
    // Whether the start should accept the journal and carry it out.
    bool used;
  };
  std::vector<testCase> cases = {
      {"another folder, absolute", "<victim>", "", "", false},
      {"another folder, relative", "../victim", "", "", false},
      {"the built-in store while -store names another", "store", "<flagged>", "", false},
      {"a store the settings do not name", "<victim>", "", "<saved>", false},
      // The start opens the name as written, a relative path here.
      {"the settings' store with a space before it", "<saved>", "", " <saved>", false},
      {"the built-in store", "store", "", "", true},
      {"the built-in store, absolute", "@/store", "", "", true},
      {"the store the settings name", "<saved>", "", "<saved>", true},
      {"the -store folder", "<flagged>", "<flagged>", "<saved>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir top("corvane-journal-store-");
    const std::string data = top / "data";
    // "<victim>" loses its brackets and becomes a folder under `top`, "@/store" becomes the store
    // inside the data folder, and other text, such as "../victim", passes unchanged.
    auto expand = [&](std::string s) {
      if (core::HasPrefix(s, "@")) return data + s.substr(1);
      if (core::HasPrefix(s, "<")) return top / s.substr(1, s.size() - 2);
      return s;
    };
    const std::string given = expand(c.storeDir);
    // Works out the folder the way folderOf does: "../victim" seen from top/data is top/victim.
    const std::string named = core::CleanPath(given[0] == '/' ? given : core::JoinPath(data, given));
    // All four stores get the same files, including a waiting copy, so a journal carried out in
    // the wrong one would succeed and show up as a change.
    for (const std::string& dir : {core::JoinPath(data, "store"), top / "victim", top / "flagged", top / "saved"}) {
      ASSERT_TRUE(core::MkdirAll(dir, 0755));
      testsupport::WriteFile(core::JoinPath(dir, "catalog.json"), "[]");
      testsupport::WriteFile(core::JoinPath(dir, "profiles.json"), "[]");
      // Three bytes, matching the size in the journal below, so the copy counts as whole. Its line
      // break tells it apart from the old "[]".
      testsupport::WriteFile(core::JoinPath(dir, ".catalog.json.restore-1"), "[\n]");
    }
    if (!c.settings.empty()) {
      // The blank has to stay in the setting but would hide the "<" from expand, so it is taken
      // off first and put back. The name then no longer begins with a slash and is a relative
      // path.
      const std::string saved = c.settings[0] == ' ' ? " " + expand(c.settings.substr(1)) : expand(c.settings);
      testsupport::WriteFile(core::JoinPath(data, "config.json"), "{\"image_store\": \"" + saved + "\"}");
    }
    // The first item is a replacement. The second has no prepared copy and is therefore a
    // deletion.
    testsupport::WriteFile(
        core::JoinPath(data, kRestoreJournalName),
        "{\"phase\":\"swap\",\"store_dir\":\"" + expand(c.storeDir) +
            "\",\"items\":[{\"path\":\"store/catalog.json\",\"prepared\":\".catalog.json.restore-1\",\"size\":3,"
            "\"rollback\":\".catalog.json.restore-rollback-1\"},{\"path\":\"store/profiles.json\","
            "\"rollback\":\".profiles.json.restore-rollback-2\"}]}");
    auto before = readTree(top.path());
    auto done = finishInterruptedRestore(data, startStores{c.flag.empty() ? "" : expand(c.flag), core::JoinPath(data, "store")});
    if (!c.used) {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().message().find("the journal of an interrupted restore"), std::string::npos)
          << done.error().message();
      EXPECT_NE(done.error().message().find("which this start does not open"), std::string::npos)
          << done.error().message();
      // Covers everything under `top`: a refused journal changes no store and stays in place
      // itself.
      EXPECT_EQ(readTree(top.path()), before);
      continue;
    }
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->outcome, "completed");
    EXPECT_EQ(testsupport::ReadFile(core::JoinPath(named, "catalog.json")), "[\n]");
    EXPECT_FALSE(core::PathExists(core::JoinPath(named, "profiles.json")));
    // Every other folder is as it was.
    auto after = readTree(top.path());
    // Skips the store the journal names and the journal, which is gone by now. The slash after
    // `named` keeps folders whose names merely begin alike in the comparison.
    for (const auto& [path, content] : before) {
      if (core::HasPrefix(core::JoinPath(top.path(), path), named + "/") || path == "data/" + std::string(kRestoreJournalName)) {
        continue;
      }
      // A file that disappeared reads as empty text here, which differs from the content written
      // above, so a loss is caught as well as a change.
      EXPECT_EQ(after[path], content) << path;
    }
  }
}

TEST_F(RestoreCrashTest, LeftoverSiblingsWithoutAJournalAreSwept) {
  std::string dir = copyOfDest("sweep");
  // As the commit names them: CreateTemp's random part after the kind.
  const std::string copy = core::TempFileName(".key.pem.restore-");
  const std::string held = core::TempFileName(".store_key.restore-rollback-");
  const std::string storeHeld = "store/" + core::TempFileName(".profiles.json.restore-rollback-");
  for (const auto& n : {copy, held, storeHeld}) testsupport::WriteFile(core::JoinPath(dir, n), "a key");
  testsupport::WriteFile(core::JoinPath(dir, core::MakeTempName(core::temps::kRestoreJournal)), "{");
  // Not the restore's: another name, names that only start alike, and a link.
  const std::vector<std::string> kept = {".notes.restore-0123456789ab", ".key.pem.restore-my copy", ".key.pem.restore-1",
                                         "store/.profiles.json.restore-rollback-old"};
  for (const auto& n : kept) testsupport::WriteFile(core::JoinPath(dir, n), "mine");
  // This one is kept for being a link: the sweep removes regular files only.
  ASSERT_EQ(::symlink("key.pem", core::JoinPath(dir, ".cert.pem.restore-0123456789ab").c_str()), 0);
  auto done = finishInterruptedRestore(dir);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->outcome, "");
  // The copy, the old file held aside and the unfinished journal. The store's leftover is not
  // among them, because without a journal this call does not sweep the store.
  EXPECT_EQ(done->removed.size(), 3u);
  EXPECT_FALSE(core::PathExists(core::JoinPath(dir, copy)));
  EXPECT_FALSE(core::PathExists(core::JoinPath(dir, held)));
  for (const auto& n : kept) EXPECT_TRUE(core::PathExists(core::JoinPath(dir, n))) << n;
  struct stat st {};
  // lstat looks at the link itself, so the check does not depend on the file it points to.
  EXPECT_EQ(::lstat(core::JoinPath(dir, ".cert.pem.restore-0123456789ab").c_str(), &st), 0);
  // Finding the held file now also shows that the first sweep left it alone, and the similar name
  // ending in "old" is again not taken.
  EXPECT_EQ(sweepStoreRestoreSiblings(core::JoinPath(dir, "store")), std::vector<std::string>{core::JoinPath(dir, storeHeld)});
}

TEST(RecoveryArchives, TheNewestFiveAreKept) {
  testsupport::TempDir d("corvane-recovery-");
  std::vector<std::string> names;
  for (int i = 1; i <= 7; ++i) {
    // The names differ in the day and the tail, so their order by name is also their order by age.
    names.push_back("corvane-pre-restore-2026030" + std::to_string(i) + "-020000Z-abc" + std::to_string(i) + ".zip");
    testsupport::WriteFile(d / names.back(), "zip");
  }
  // Shares the beginning of an archive's name but is not one, so it must be neither removed nor
  // counted among the five.
  testsupport::WriteFile(d / "corvane-pre-restore-notes.txt", "mine");
  auto removed = pruneRecoveryArchives(d.path(), kRecoveryArchivesKept);
  ASSERT_TRUE(removed) << removed.error().message();
  // Seven archives less the five kept leaves the two oldest to go.
  EXPECT_EQ(*removed, (std::vector<std::string>{names[0], names[1]}));
  for (size_t i = 2; i < names.size(); ++i) EXPECT_TRUE(core::PathExists(d / names[i])) << names[i];
  EXPECT_TRUE(core::PathExists(d / "corvane-pre-restore-notes.txt"));
}

TEST_F(RestoreCrashTest, EachRestoreKeepsOnlyTheNewestRecoveryArchives) {
  std::string dir = copyOfDest("prune");
  std::string recovery = core::JoinPath(dir, "restore-recovery");
  ASSERT_TRUE(core::MkdirAll(recovery, 0700));
  // Six archives are there already and the restore adds its own, making seven. Keeping five drops
  // days 1 and 2, so the oldest one left is day 3.
  for (int i = 1; i <= 6; ++i) {
    testsupport::WriteFile(core::JoinPath(recovery, "corvane-pre-restore-2020010" + std::to_string(i) + "-020000Z-x.zip"), "z");
  }
  killingOps ops;
  ASSERT_EQ(restoreInChild(dir, ops), 0);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(recovery)) left.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, and the checks below go by position.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left[0], "corvane-pre-restore-20200103-020000Z-x.zip");
  EXPECT_EQ(left[4].rfind("corvane-pre-restore-2026", 0), 0u) << left[4];
}

TEST_F(RestoreCrashTest, TheStorePathIsComparedAsThisFileSystemDoes) {
  // The archive names the store in other letter case: another folder here, so the
  // restored settings are pinned to the store in use.
  std::string upper = dest.storeRoot();
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  preparedRestore pr;
  pr.stageDir = work / "stage";
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(pr.stageDir, "data"), 0700));
  pr.files["data/config.json"].stagePath = core::JoinPath(pr.stageDir, "data/config.json");
  testsupport::WriteFile(pr.files["data/config.json"].stagePath, "{\"image_store\": \"" + upper + "\"}");
  auto warnings = pinPreparedStorePath(pr, dest.storeRoot());
  ASSERT_TRUE(warnings) << warnings.error().message();
  ASSERT_EQ(warnings->size(), 1u);
  // Read back through the normal settings loader, to show that the staged file itself was changed
  // and not just a warning given.
  EXPECT_EQ(loadConfig(core::JoinPath(pr.stageDir, "data")).image_store, dest.storeRoot());
  // The same path, only written differently, stays as it is.
  testsupport::WriteFile(pr.files["data/config.json"].stagePath,
                         "{\"image_store\": \" " + dest.storeRoot() + "/./\"}");
  auto same = pinPreparedStorePath(pr, dest.storeRoot());
  ASSERT_TRUE(same);
  // No warning means the setting was not pinned, although its text differs from the store's path.
  EXPECT_TRUE(same->empty());
}

TEST_F(RestoreCrashTest, AJournalThatCannotBeRemovedKeepsTheOldFilesForTheNextStart) {
  std::string dir = copyOfDest("stuck");
  const std::string journal = core::JoinPath(dir, kRestoreJournalName);
  killingOps ops;
  bool stuck = false;
  // After the last rename the journal cannot be removed (an immutable file).
  ops.afterRename = [&](int n) {
    // 21 is the last rename of a full commit here. An immutable file can still be read but not
    // unlinked, and `stuck` records whether the file system supports that.
    if (n == 21) stuck = RunTool({"chattr", "+i", journal}).status == 0;
  };
  std::string key = *loadOrCreateProfileKey(dir);
  auto st = store::Open(core::JoinPath(dir, "store"), key);
  ASSERT_TRUE(st);
  CurrentStore cs(*st, "default", "");
  std::mutex a, e;
  bool done = false;
  // Runs in this process, because the warnings in the result are checked below.
  RestoreTarget t{BackupSources{dir, "1.2.3", &cs, &a, &e}, [&] { return done; }, [&] { done = true; }, &ops};
  auto r = restoreBackupArchive(t, archive);
  // Cleared before any check can leave the test, so that the next start and the removal of the
  // temporary folder can delete the journal.
  RunTool({"chattr", "-i", journal});
  if (!stuck) GTEST_SKIP() << "no chattr on this file system";
  // By now every file is in place, so the restore counts as done and the stuck journal is only a
  // warning.
  ASSERT_TRUE(r) << r.error().message();
  bool warned = false;
  for (const auto& w : r->warnings) warned = warned || w.find("the restore journal could not be removed") != std::string::npos;
  EXPECT_TRUE(warned);
  auto finished = startSweeps(dir);
  ASSERT_TRUE(finished) << finished.error().message();
  // Each item counts as installed only because its old file still lies beside it. Had the commit
  // swept those files while the journal remained, everyNewFilePresent would take the new files for
  // old ones and the outcome would be "rolled back".
  EXPECT_EQ(finished->outcome, "completed");
  std::string ref = copyOfDest("stuck-ref");
  killingOps plain;
  ASSERT_EQ(restoreInChild(ref, plain), 0);
  // An undisturbed restore on a second copy gives the expected tree, so the late finish must leave
  // no trace of its own.
  EXPECT_EQ(readTree(dir, true), readTree(ref, true));
}

}  // namespace
}  // namespace corvane::server
