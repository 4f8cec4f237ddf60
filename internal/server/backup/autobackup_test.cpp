/*
 * Checks the daily archive rules on two levels. The due and next-run tests feed fixed moments and
 * hand-built states to pure functions, so they touch no disk and start no thread. The fixture
 * tests write a real config into a temporary data folder, call a run directly or start the
 * scheduler, and then compare the directory listing and the recorded state. The test thread moves
 * time by storing into an atomic clock that the scheduler reads through its deps. Because passes
 * happen on another thread, those tests wait on the pass counter or on a result before they check
 * anything.
 */
#include "internal/server/backup/autobackup.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/server/backup/backup_testing.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

// Local times are those of UTC here, so that the clock below reads plainly.
class utcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    // The last argument replaces a TZ already set in the environment. Without it the local set
    // time of 02:00 would fall at another UTC hour, and the moments below would not match.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// Registered during static initialization, so SetUp runs once before the first test. GoogleTest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const kZone = ::testing::AddGlobalTestEnvironment(new utcZone);

// The parse result is dereferenced unchecked, so the argument must be a valid RFC 3339 time.
core::Time at(const std::string& rfc3339) { return *core::Time::Parse(rfc3339); }

// Goes through the config conversion rather than filling the struct, so hour and minute agree with
// the text. The directory has to stay the one stateOf uses, or the state would count as another
// destination's.
autoBackupSettings daily(const char* time) {
  persistedConfig c;
  c.auto_backup_enabled = true;
  c.auto_backup_directory = "/backups";
  c.auto_backup_time_of_day = time;
  return autoBackupSettingsFromConfig(c);
}

// A null pointer leaves that moment empty, meaning never. An attempt without a success therefore
// describes a failed run.
persistedAutoBackupState stateOf(const char* attempt, const char* success) {
  persistedAutoBackupState s;
  s.destination_id = autoBackupDestinationID("/backups");
  if (attempt) s.last_attempt = at(attempt);
  if (success) s.last_success = at(success);
  return s;
}

// A value out of range falls back to the default and is not clamped to the nearest bound. The path
// is trimmed and normalized: " /a//b/../c " loses its spaces and the double slash, and "b/.."
// cancels out, giving "/a/c".
TEST(AutoBackupSettings, UnusableValuesReadAsDefaults) {
  persistedConfig c;
  c.auto_backup_time_of_day = "25:00";
  c.auto_backup_retention = 1;
  c.auto_backup_directory = " /a//b/../c ";
  auto s = autoBackupSettingsFromConfig(c);
  EXPECT_EQ(s.timeOfDay, "02:00");
  EXPECT_EQ(s.retention, 7);
  EXPECT_EQ(s.directory, "/a/c");
  // One value past the upper bound and one on it: 400 reads as 7, not as 365, while 365 itself is
  // kept.
  c.auto_backup_retention = 400;
  EXPECT_EQ(autoBackupSettingsFromConfig(c).retention, 7);
  c.auto_backup_retention = 365;
  EXPECT_EQ(autoBackupSettingsFromConfig(c).retention, 365);
}

TEST(AutoBackupDue, OnceADayAtTheSetTimeWithHourlyRetries) {
  auto s = daily("02:00");
  struct testCase {
    const char* now;
    const char* attempt;
    const char* success;
    bool due;
  };
  // The rows pair the edges of each rule. 01:59 and 02:00 bracket the set time, and after a
  // failure at 02:00, 02:59 is 59 minutes on and still waits while 03:00 is a full hour and
  // retries. With no history, the set time alone makes a run due.
  for (const auto& c : std::vector<testCase>{
           {"2026-03-10T01:59:00Z", "2026-03-09T02:00:00Z", "2026-03-09T02:00:00Z", false},
           {"2026-03-10T02:00:00Z", "2026-03-09T02:00:00Z", "2026-03-09T02:00:00Z", true},
           {"2026-03-10T02:30:00Z", "2026-03-10T02:00:00Z", "2026-03-10T02:00:00Z", false},
           {"2026-03-10T02:59:00Z", "2026-03-10T02:00:00Z", nullptr, false},
           {"2026-03-10T03:00:00Z", "2026-03-10T02:00:00Z", nullptr, true},
           // A manual run before the set time counts as the day's backup.
           {"2026-03-10T05:00:00Z", "2026-03-10T01:00:00Z", "2026-03-10T01:00:00Z", false},
           {"2026-03-10T02:00:00Z", nullptr, nullptr, true},
       }) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(autoBackupDue(at(c.now), s, stateOf(c.attempt, c.success)), c.due);
  }
  // Switched off wins over everything else: the moment is exactly the set time and the state is
  // empty, which would be due otherwise.
  auto off = s;
  off.enabled = false;
  EXPECT_FALSE(autoBackupDue(at("2026-03-10T02:00:00Z"), off, {}));
  // Three sources of the next run: a success today moves it to tomorrow's set time, a failure at
  // 02:00 moves it one hour on to 03:00, and no history before the set time gives today at 02:00.
  EXPECT_EQ(nextAutoBackupRun(at("2026-03-10T02:30:00Z"), s, stateOf("2026-03-10T02:00:00Z", "2026-03-10T02:00:00Z")),
            at("2026-03-11T02:00:00Z"));
  EXPECT_EQ(nextAutoBackupRun(at("2026-03-10T02:30:00Z"), s, stateOf("2026-03-10T02:00:00Z", nullptr)),
            at("2026-03-10T03:00:00Z"));
  EXPECT_EQ(nextAutoBackupRun(at("2026-03-10T01:00:00Z"), s, {}), at("2026-03-10T02:00:00Z"));
}

// An hour after the failure at 23:30 is 00:30 on the next day, which lies before that day's set
// time. The retry is therefore not taken at 00:30, and the next run is 23:30 on the 11th.
TEST(AutoBackupDue, FailureLateInTheDayWaitsForTheSetTimeTomorrow) {
  auto s = daily("23:30");
  auto st = stateOf("2026-03-10T23:30:00Z", nullptr);
  EXPECT_EQ(nextAutoBackupRun(at("2026-03-10T23:31:00Z"), s, st), at("2026-03-11T23:30:00Z"));
  EXPECT_FALSE(autoBackupDue(at("2026-03-11T00:30:00Z"), s, st));
  EXPECT_FALSE(autoBackupDue(at("2026-03-11T23:29:00Z"), s, st));
  EXPECT_TRUE(autoBackupDue(at("2026-03-11T23:30:00Z"), s, st));
}

TEST(AutoBackupDue, StateOfAnotherDirectoryIsIgnored) {
  auto s = daily("02:00");
  auto st = stateOf("2026-03-10T02:00:00Z", "2026-03-10T02:00:00Z");
  // With a matching ID, the success at 02:00 would make 03:00 of the same day not due. The changed
  // ID alone turns the answer around.
  st.destination_id = autoBackupDestinationID("/elsewhere");
  EXPECT_TRUE(autoBackupDue(at("2026-03-10T03:00:00Z"), s, st));
}

// The fraction has nine digits even when it is zero, so .5 becomes .500000000. With equal widths,
// the names of one source sort in time order.
TEST(AutoBackupNames, FixedWidthStamp) {
  EXPECT_EQ(autoBackupArchiveName("abc", at("2026-03-10T02:00:00Z")),
            "corvane-backup-abc-20260310-020000.000000000Z.zip");
  EXPECT_EQ(autoBackupArchiveName("abc", at("2026-03-10T02:00:00.5Z")),
            "corvane-backup-abc-20260310-020000.500000000Z.zip");
}

// A directory that can't be opened gives an empty list, the same as an empty one. Dot files are
// included, so a leftover temporary archive shows up in the counts. The sort is needed because
// readdir promises no order.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  for (dirent* e = d ? ::readdir(d) : nullptr; e != nullptr; e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  if (d) ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class AutoBackupRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AutoBackupDeps deps;
    deps.sources = fx.sources();
    deps.serverName = "kelm";
    // Zero stands for the real time, so a test that never sets the clock runs on the system's.
    deps.now = [this] { return clock.load() ? core::Time::FromUnix(clock.load()) : core::Time::Now(); };
    deps.requiresRestart = [] { return false; };
    deps.restoreGate = &gate;
    // No delay before the first pass and 20 ms between passes, in place of the defaults of 20 and
    // 60 seconds, so that waiting for several passes stays quick.
    deps.firstPass = std::chrono::milliseconds(0);
    deps.passInterval = std::chrono::milliseconds(20);
    ab.configure(std::move(deps));
    dir = fx.tmp / "backups";
  }
  // Stores the settings in the config of the data folder, from where ab.settings() picks them up.
  // It does not create the directory.
  void configure(bool enabled, int retention) {
    ASSERT_TRUE(updateConfig(fx.dataDir, [&](persistedConfig& c) {
      c.auto_backup_enabled = enabled;
      c.auto_backup_directory = dir;
      c.auto_backup_retention = retention;
      c.auto_backup_time_of_day = "02:00";
    }));
  }
  testing::backupFixture fx;
  core::WriterPreferringMutex gate;
  std::atomic<int64_t> clock{0};
  // Declared after gate and clock, which its deps refer to, so it is destroyed before them. Moving
  // it above them would let a live scheduler outlast what it uses.
  AutoBackups ab;
  std::string dir;
};

// Five older archives and the new one make six, and a retention of 3 leaves those of the 4th, 5th
// and 10th. The two with another source ID are neither counted nor removed. The run is asked for
// directly, so it works with the schedule switched off.
TEST_F(AutoBackupRunTest, RetentionKeepsTheNewestOfThisServerOnly) {
  configure(false, 3);
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  std::string id = ab.sourceID();
  for (int i = 1; i <= 5; ++i) {
    testsupport::WriteFile(core::JoinPath(dir, autoBackupArchiveName(id, at("2026-03-0" + std::to_string(i) + "T02:00:00Z"))), "x");
  }
  for (int i = 1; i <= 2; ++i) {
    testsupport::WriteFile(core::JoinPath(dir, autoBackupArchiveName(std::string(32, 'f'), at("2026-03-0" + std::to_string(i) + "T02:00:00Z"))), "x");
  }
  auto now = at("2026-03-10T02:00:00Z");
  auto st = ab.run(now, ab.settings());
  ASSERT_TRUE(st) << st.error().message();
  auto names = listDir(dir);
  std::vector<std::string> want = {autoBackupArchiveName(id, at("2026-03-04T02:00:00Z")),
                                   autoBackupArchiveName(id, at("2026-03-05T02:00:00Z")),
                                   autoBackupArchiveName(id, now),
                                   autoBackupArchiveName(std::string(32, 'f'), at("2026-03-01T02:00:00Z")),
                                   autoBackupArchiveName(std::string(32, 'f'), at("2026-03-02T02:00:00Z"))};
  // The real source ID may sort before or after the run of f's, so the expected names need the
  // same sort as the listing.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  auto state = ab.state();
  EXPECT_EQ(state.last_success, now);
  EXPECT_EQ(state.last_path, core::JoinPath(dir, autoBackupArchiveName(id, now)));
  EXPECT_GT(state.last_size, 0);
  // The state file comes back the same at the next start.
  AutoBackups again;
  AutoBackupDeps deps;
  deps.sources = fx.sources();
  again.configure(deps);
  again.load();
  EXPECT_EQ(again.state().last_path, state.last_path);
  auto status = ab.status(now);
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.next_run);
  EXPECT_EQ(status.last_success, now);
}

TEST_F(AutoBackupRunTest, SchedulerRunsOnceADayAtTheSetTime) {
  configure(true, 7);
  clock = at("2026-03-10T01:59:00Z").unixSeconds();
  ab.startScheduler();
  // Passes before the set time make nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ab.passes() >= 3; }));
  // Holds whether the directory is absent or merely empty, since either way no archive was made.
  EXPECT_FALSE(core::PathExists(dir) && !listDir(dir).empty());
  clock = at("2026-03-10T02:00:00Z").unixSeconds();
  ASSERT_TRUE(testsupport::WaitFor([&] { return ab.state().last_success.has_value(); }));
  clock = at("2026-03-10T05:00:00Z").unixSeconds();
  // A day with a success has no second run.
  int64_t seen = ab.passes();
  // A pass already under way may have read the earlier time. Waiting for three more makes sure
  // that whole passes ran at 05:00.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ab.passes() >= seen + 3; }));
  EXPECT_EQ(listDir(dir).size(), 1u);
  clock = at("2026-03-11T02:00:01Z").unixSeconds();
  ASSERT_TRUE(testsupport::WaitFor([&] { return listDir(dir).size() == 2; }));
  ab.stopScheduler();
  EXPECT_EQ(ab.status(at("2026-03-11T03:00:00Z")).next_run, at("2026-03-12T02:00:00Z"));
}

TEST_F(AutoBackupRunTest, FailedRunKeepsTheLastSuccessAndRecordsTheError) {
  configure(true, 7);
  ASSERT_TRUE(ab.run(at("2026-03-10T02:00:00Z"), ab.settings()));
  ::unlink(core::JoinPath(fx.dataDir, "auth.json").c_str());
  auto st = ab.run(at("2026-03-11T02:00:00Z"), ab.settings());
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match only there, so this is a prefix test. The
  // returned error carries "backup failed: ", while the stored last_error below holds the cause
  // without it.
  EXPECT_EQ(st.error().message().rfind("backup failed: required backup source is missing: ", 0), 0u);
  auto state = ab.state();
  EXPECT_EQ(state.last_success, at("2026-03-10T02:00:00Z"));
  EXPECT_EQ(state.last_attempt, at("2026-03-11T02:00:00Z"));
  EXPECT_EQ(state.last_error.rfind("required backup source is missing: ", 0), 0u);
  // The listing includes dot files, so a count of one also shows that the failed run left no
  // temporary archive.
  EXPECT_EQ(listDir(dir).size(), 1u);
}

TEST(DestinationText, InsideSameVolumeOrElsewhere) {
  testing::backupFixture fx;
  AutoBackups ab;
  AutoBackupDeps deps;
  deps.sources = fx.sources();
  ab.configure(deps);
  EXPECT_EQ(ab.destinationWarning("").rfind("Choose a protected absolute path", 0), 0u);
  EXPECT_EQ(ab.destinationWarning(core::JoinPath(fx.dataDir, "b")).rfind("This destination is inside live", 0), 0u);
  EXPECT_EQ(ab.destinationWarning(fx.tmp / "elsewhere").rfind("This destination is on the same volume", 0), 0u);
  EXPECT_NE(ab.destinationWarning(fx.tmp / "elsewhere").find("0600"), std::string::npos);
  // /proc is a file system of its own, so neither the inside nor the same-volume text applies and
  // the general note comes first.
  EXPECT_EQ(ab.destinationWarning("/proc/x").rfind("Backups contain credential hashes", 0), 0u);
}

TEST_F(AutoBackupRunTest, ARunRemovesThisServersUnfinishedArchivesOnly) {
  configure(false, 7);
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  std::string id = ab.sourceID();
  const std::string mine = "." + autoBackupArchiveName(id, at("2026-03-09T02:00:00Z")) + ".tmp-0a1b2c3d4e5f";
  const std::string theirs = "." + autoBackupArchiveName(std::string(32, 'f'), at("2026-03-09T02:00:00Z")) + ".tmp-0a1b2c3d4e5f";
  const std::string myTest = ".corvane-backup-write-test-" + id + "-0a1b2c3d4e5f";
  // Names that only start as this server's do: the administrator's copies.
  const std::string lookAlikes[] = {mine + " copy", mine.substr(0, mine.size() - 1), myTest + ".bak",
                                    myTest.substr(0, myTest.size() - 12) + "keep-me-here"};
  for (const auto& n : {mine, theirs, myTest, std::string(".corvane-backup-write-test-1"), std::string("notes.txt")}) {
    testsupport::WriteFile(core::JoinPath(dir, n), "x");
  }
  for (const auto& n : lookAlikes) testsupport::WriteFile(core::JoinPath(dir, n), "mine");
  ASSERT_TRUE(ab.run(at("2026-03-10T02:00:00Z"), ab.settings()));
  auto names = listDir(dir);
  EXPECT_EQ(std::count(names.begin(), names.end(), mine), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), myTest), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), theirs), 1);
  for (const auto& n : lookAlikes) EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
  EXPECT_EQ(names.size(), 8u);  // theirs, the other write test, the notes, the look-alikes and the new archive
}

TEST_F(AutoBackupRunTest, TheSchedulerSweepsThisServersLeftoversAsItStartsWithoutARun) {
  configure(true, 7);
  clock = at("2026-03-10T01:00:00Z").unixSeconds();  // no run is due
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  std::string id = ab.sourceID();
  const std::string mine = "." + autoBackupArchiveName(id, at("2026-03-09T02:00:00Z")) + ".tmp-0a1b2c3d4e5f";
  const std::string myTest = ".corvane-backup-write-test-" + id + "-0a1b2c3d4e5f";
  const std::string theirs = "." + autoBackupArchiveName(std::string(32, 'f'), at("2026-03-09T02:00:00Z")) + ".tmp-0a1b2c3d4e5f";
  const std::string theirTest = ".corvane-backup-write-test-" + std::string(32, 'f') + "-0a1b2c3d4e5f";
  for (const auto& n : {mine, myTest, theirs, theirTest, std::string("notes.txt")}) {
    testsupport::WriteFile(core::JoinPath(dir, n), "x");
  }
  ab.startScheduler();
  // No run is due at 01:00, so one finished pass is enough to show that the removal came from the
  // scheduler and not from a run.
  ASSERT_TRUE(testsupport::WaitFor([&] { return ab.passes() >= 1; }));
  ab.stopScheduler();
  auto names = listDir(dir);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{theirs, theirTest, "notes.txt"}));
  // The write test of the settings route leaves nothing, and its name is this server's.
  ASSERT_TRUE(validateAutoBackupDestination(dir, id));
  EXPECT_EQ(listDir(dir).size(), 3u);
}

TEST(DestinationText, TheModeNoteSaysWhatTheFolderIs) {
  testing::backupFixture fx;
  AutoBackups ab;
  AutoBackupDeps deps;
  deps.sources = fx.sources();
  ab.configure(deps);
  std::string open = fx.tmp / "open", closed = fx.tmp / "closed";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly. The expected note quotes
  // that mode.
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  struct testCase {
    std::string dir, note;
  };
  for (const auto& c : std::vector<testCase>{
           {open, "Archives are written with mode 0600, but the folder has mode 0755: other local accounts can list it."},
           {closed, "Archives are written with mode 0600 in a 0700 folder."},
           {fx.tmp / "new", "Archives are written with mode 0600 in a folder created with mode 0700."}}) {
    std::string text = ab.destinationWarning(c.dir);
    EXPECT_TRUE(text.ends_with(c.note)) << text;
  }
}

TEST(PathWithin, ComparesNamesAsThisFileSystemDoes) {
  EXPECT_TRUE(pathWithin("/srv/data", "/srv/data"));
  EXPECT_TRUE(pathWithin("/srv/data", "/srv/data/b"));
  // A shared prefix is not enough: the match has to end at a path separator or at the end of the
  // target.
  EXPECT_FALSE(pathWithin("/srv/data", "/srv/database"));
  // Names differing in case are other folders here.
  EXPECT_FALSE(pathWithin("/srv/data", "/srv/DATA/b"));
}

}  // namespace
}  // namespace corvane::server
