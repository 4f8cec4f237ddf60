/*
 * Checks the backup archive from its parts up to finished files on disk. The first tests take the
 * policy table, the manifest text, the bounded copy and the DOS time alone; the fixture tests then
 * build a small data folder, change files in it, and run a snapshot, a whole archive or a restore
 * preparation over it. Finished archives are read back by unzip and Python, so the writer is
 * judged by readers other than its own. The later tests deal with the event log, which is trimmed
 * to its newest lines where another source of that size would fail the backup.
 */
#include "internal/server/backup/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/httpd/httpd.h"
#include "internal/server/backup/backup_testing.h"
#include "internal/server/backup/validate.h"
#include "internal/server/backup/writer.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testsupport::RunTool;

// The order matters because other tests here address rows and manifest entries by index. The
// manifest is written beside the rows and has no row of its own.
TEST(BackupPolicies, ElevenRowsInOrderWithoutTheManifest) {
  auto rows = backupPolicies("/d", "/s");
  std::vector<std::string> paths;
  for (const auto& r : rows) paths.push_back(r.archivePath);
  EXPECT_EQ(paths, (std::vector<std::string>{"data/config.json", "data/auth.json", "data/store_key", "data/cert.pem",
                                             "data/key.pem", "store/catalog.json", "data/events.ndjson",
                                             "data/webhook_secret", "store/categories.json", "store/drivers.json",
                                             "store/profiles.json"}));
  EXPECT_EQ(rows[0].diskPath, "/d/config.json");
  EXPECT_EQ(rows[5].diskPath, "/s/catalog.json");
  // The default is what the archive carries when the file is missing. Both defaults are three
  // bytes long, which MissingDefaultsAndOptionalFiles relies on.
  EXPECT_EQ(*rows[0].defaultData, "{}\n");
  EXPECT_EQ(*rows[5].defaultData, "[]\n");
  EXPECT_EQ(rows[10].mode, 0600u);
  EXPECT_EQ(backupPolicyByPath().size(), 11u);
  EXPECT_EQ(backupPolicyByPath().count("MANIFEST.json"), 0u);
}

// Compares the whole text, so a change of key order, indentation or final newline fails. The half
// second given as 500000000 ns must print as ".5", without trailing zeros.
TEST(BackupManifest, KeysInOrderIndentedWithFinalNewline) {
  auto m = newBackupManifest("1.2.3", core::Time::FromUnix(1767323045, 500000000));
  m.entries.push_back({"data/auth.json", 5, std::string(64, 'a'), true});
  EXPECT_EQ(encodeManifest(m),
            "{\n  \"product\": \"Corvane\",\n  \"format_version\": 2,\n  \"server_version\": \"1.2.3\",\n"
            "  \"created_at\": \"2026-01-02T03:04:05.5Z\",\n  \"scope\": \"configuration-and-catalogs\",\n"
            "  \"entries\": [\n    {\n      \"path\": \"data/auth.json\",\n      \"size\": 5,\n"
            "      \"sha256\": \"" + std::string(64, 'a') + "\",\n      \"required\": true\n    }\n  ],\n"
            "  \"excluded_payloads\": [\n    \"image WIM payloads (store/images/*.wim)\",\n"
            "    \"driver-pack ZIP payloads (store/drivers/*.zip)\",\n"
            "    \"rollback-lineage WIM payloads (store/images/*.lineage/*.wim)\"\n  ]\n}\n");
}

// Runs a source of exactly the limit and one a byte longer through the same sink.
TEST(CopyBounded, LimitIsInclusiveAndOneByteMoreFails) {
  for (auto [src, ok] : {std::pair{std::string(10, 'x'), true}, std::pair{std::string(11, 'x'), false}}) {
    httpd::StringReader rd(src);
    std::string out;
    auto n = copyBounded([&](std::string_view b) { out.append(b); return core::Ok(); }, rd, 10);
    EXPECT_EQ(n.has_value(), ok);
    if (ok) {
      EXPECT_EQ(*n, 10);
    } else {
      EXPECT_EQ(n.error().message(), "content exceeds 10-byte limit");
    }
    // Holds in the failing case too: 11 bytes arrive although the limit is 10, so a caller has to
    // discard its output after an error.
    EXPECT_EQ(out.size(), src.size());
  }
}

// The date packs years since 1980, month and day as 7, 4 and 5 bits: 46, 1 and 2. The time packs
// hour, minute and half seconds, so 5 seconds are stored as 2 and read back as 4.
TEST(DosTime, IsUtc) {
  uint16_t d = 0, t = 0;
  dosDateTime(core::Time::FromUnix(1767323045), d, t);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(d, ((2026 - 1980) << 9) | (1 << 5) | 2);
  EXPECT_EQ(t, (3 << 11) | (4 << 5) | 2);
}

// Prints one line for each entry: name, octal mode, creating system, compression type, date,
// SHA-256 and length. The upper 16 bits of external_attr hold the Unix mode. testzip returns the
// first entry with a bad checksum, or None.
const char* kInspect = R"(
import sys, zipfile, hashlib, json, stat
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
out = []
for i in z.infolist():
    data = z.read(i)
    out.append('%s %o %d %d %s %s %s' % (i.filename, i.external_attr >> 16, i.create_system, i.compress_type,
        '-'.join(str(x) for x in i.date_time), hashlib.sha256(data).hexdigest(), len(data)))
print('\n'.join(out))
)";

class BackupArchiveTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so files that one test deletes or edits
  // are back for the next.
  testing::backupFixture fx;
};

TEST_F(BackupArchiveTest, ArchiveHasTableEntriesModesUtcTimesAndMatchingManifest) {
  // A zone away from UTC makes an entry time written in local time differ from the expected stamp.
  setenv("TZ", "America/New_York", 1);
  tzset();
  std::string dest = fx.tmp / "out/archive.zip";
  auto m = createBackupArchive(fx.sources(), dest);
  ASSERT_TRUE(m) << m.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((fx.tmp / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto unzip = RunTool({"unzip", "-t", dest});
  EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
  auto py = RunTool({"python3", "-c", kInspect, dest});
  ASSERT_EQ(py.status, 0) << py.err;

  // The expected stamp is the manifest's creation time in UTC, cut to the two-second step of a ZIP
  // time: 05 becomes 04. Its parts are not zero-padded because Python prints plain integers.
  std::time_t secs = static_cast<std::time_t>(m->created_at.unixSeconds());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string stamp = fmt::format("{}-{}-{}-{}-{}-{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec / 2 * 2);
  std::vector<std::string> lines;
  for (size_t a = 0, b; a < py.out.size(); a = b + 1) {
    b = py.out.find('\n', a);
    if (b == std::string::npos) b = py.out.size();
    if (b > a) lines.push_back(py.out.substr(a, b - a));
  }
  // Every row present (no drivers.json in the fixture), then the manifest.
  std::vector<std::string> expect = {"data/config.json 100600", "data/auth.json 100600", "data/store_key 100600",
                                     "data/cert.pem 100644", "data/key.pem 100600", "store/catalog.json 100644",
                                     "data/events.ndjson 100600", "data/webhook_secret 100600",
                                     "store/categories.json 100644", "store/profiles.json 100600",
                                     "MANIFEST.json 100600"};
  // Has to stop the test on a mismatch, since the loop below indexes both lists with one counter.
  ASSERT_EQ(lines.size(), expect.size()) << py.out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A prefix match, because rfind starting at 0 can match there alone. The 3 is the ZIP code for
    // Unix and the 8 is Deflate; in the mode, 100 marks a regular file ahead of the permission
    // bits.
    EXPECT_EQ(lines[i].rfind(expect[i] + " 3 8 " + stamp + " ", 0), 0u) << lines[i];
  }
  // One fewer than the eleven archive lines: the manifest does not list itself.
  ASSERT_EQ(m->entries.size(), 10u);
  for (size_t i = 0; i < m->entries.size(); ++i) {
    EXPECT_NE(lines[i].find(" " + m->entries[i].sha256 + " " + std::to_string(m->entries[i].size)), std::string::npos);
  }
  // No zip64 records and no data descriptors.
  std::string bytes = testsupport::ReadFile(dest);
  EXPECT_EQ(bytes.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_EQ(bytes.find(std::string("PK\x07\x08", 4)), std::string::npos);
  // The name has whole seconds, so the 999 nanoseconds leave no trace in it.
  EXPECT_EQ(backupDownloadName(core::Time::FromUnix(1767323045, 999)), "corvane-backup-20260102-030405Z.zip");
  // The environment belongs to the process, so the zone is put back for the tests that follow.
  unsetenv("TZ");
  tzset();
}

// Six files are deleted and the fixture has no drivers.json. Config and catalog come back as their
// defaults, the five optional files are left out, and the eleven rows shrink to six entries.
TEST_F(BackupArchiveTest, MissingDefaultsAndOptionalFiles) {
  for (const char* f : {"config.json", "events.ndjson", "webhook_secret", "store/catalog.json",
                        "store/categories.json", "store/profiles.json"}) {
    ::unlink(core::JoinPath(fx.dataDir, f).c_str());
  }
  auto m = createBackupArchive(fx.sources(), fx.tmp / "a.zip");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->entries.size(), 6u);
  EXPECT_EQ(m->entries[0].path, "data/config.json");
  EXPECT_EQ(m->entries[0].size, 3);
  // An entry stays marked required even when a default stood in for its file.
  EXPECT_TRUE(m->entries[0].required);
  EXPECT_EQ(m->entries[5].path, "store/catalog.json");
  EXPECT_EQ(m->entries[5].size, 3);
}

// Uses a plain TEST with a fixture inside the loop, because each case damages its own data folder.
TEST(BackupArchiveFailure, PublishesNothingAndLeavesNoWorkFiles) {
  struct testCase {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> spoil;
    const char* text;  // {} is the file's path
  };
  std::vector<testCase> cases = {
      {"missing required", "auth.json", [](const std::string& p) { ::unlink(p.c_str()); },
       "required backup source is missing: {}"},
      {"link for an optional row", "webhook_secret",
       [](const std::string& p) {
         ::unlink(p.c_str());
         // The link points to an existing regular file, so a check that followed links would
         // accept it. A failed ASSERT here leaves the lambda alone, not the test.
         ASSERT_EQ(::symlink("/etc/passwd", p.c_str()), 0);
       },
       "backup source {} is not a regular file"},
      {"folder", "webhook_secret",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
       },
       "backup source {} is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::backupFixture fx;
    std::string path = core::JoinPath(fx.dataDir, c.file);
    c.spoil(path);
    auto m = createBackupArchive(fx.sources(), fx.tmp / "out/a.zip");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), fmt::format(fmt::runtime(c.text), path));
    // The first listing shows anything left at the destination, hidden names included; the second
    // shows dot names in the data folder, where the snapshot folders are made. The "|| true"
    // covers grep's failure status when nothing matches.
    auto ls = RunTool({"sh", "-c", "ls -A " + fx.tmp.path() + "/out; ls -A " + fx.dataDir + " | grep '^[.]' || true"});
    EXPECT_EQ(ls.out, "");
  }
}

// Being optional does not excuse a file from the limit: drivers.json may be absent, but an
// oversized one fails the backup.
TEST_F(BackupArchiveTest, OversizedSourceFailsAtTheEntryLimit) {
  std::string drivers = core::JoinPath(fx.storeRoot(), "drivers.json");
  testsupport::WriteFile(drivers, "[]");
  // truncate extends the file to 536870913 bytes as a hole, so half a gigabyte need not be
  // written.
  ASSERT_EQ(::truncate(drivers.c_str(), kEntryLimit + 1), 0);
  auto m = createBackupArchive(fx.sources(), fx.tmp / "a.zip");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "backup source " + drivers + " exceeds the 536870912-byte entry limit");
}

// However long the event log grows, a backup still works: it carries the newest
// whole lines that fit into one entry.
TEST_F(BackupArchiveTest, AnEventLogBeyondTheEntryLimitIsCarriedByItsNewestLines) {
  std::string events = core::JoinPath(fx.dataDir, "events.ndjson");
  // A hole of more than the limit (one long line without an end), then two events.
  testsupport::WriteFile(events, "");
  ASSERT_EQ(::truncate(events.c_str(), kEntryLimit + 1), 0);
  int fd = ::open(events.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::string tail = std::string("\n") + testing::kEventLines;
  // The newline ends the long line, so the two events after it start at a line boundary.
  ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(fd);
  auto snap = snapshotBackupSources(fx.sources());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(testsupport::ReadFile(core::JoinPath(snap->stageDir, "data/events.ndjson")), testing::kEventLines);
  ASSERT_EQ(snap->skipped.size(), 1u);
  // The bytes left out are the hole of limit + 1 and the newline that ends it, hence limit + 2.
  EXPECT_EQ(snap->skipped[0], fmt::format("events.ndjson: the oldest {} bytes of the event log were left out; the "
                                          "archive holds its newest events up to 536870912 bytes",
                                          kEntryLimit + 2));
  snap->cleanup();
  auto m = createBackupArchive(fx.sources(), fx.tmp / "a.zip");
  ASSERT_TRUE(m) << m.error().message();
  // The restore side has to accept the trimmed log as well, with the same lines in it.
  auto pr = prepareRestoreArchive(fx.tmp / "a.zip", fx.tmp.path());
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_EQ(testsupport::ReadFile(pr->files["data/events.ndjson"].stagePath), testing::kEventLines);
  pr->cleanup();
}

// Copying a big log takes a while: events go on being written meanwhile, into
// the live log only.
TEST_F(BackupArchiveTest, EventsAreWrittenWhileTheLogIsCopied) {
  std::string events = core::JoinPath(fx.dataDir, "events.ndjson");
  testsupport::WriteFile(events, "");
  // 256 MiB, to make the copy last long enough to be caught in progress.
  constexpr off_t kBig = off_t{256} << 20;
  ASSERT_EQ(::truncate(events.c_str(), kBig), 0);
  {
    int fd = ::open(events.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string tail = std::string("\n") + testing::kEventLines;
    ASSERT_EQ(::write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    ::close(fd);
  }
  const auto size = static_cast<uintmax_t>(kBig) + 1 + std::string(testing::kEventLines).size();
  std::atomic<bool> done{false};
  // A placeholder failure, since the result needs a value before the thread assigns the real one.
  core::Result<backupSourceSnapshot> snap = core::Fail(core::Errorf("not run"));
  std::thread copier([&] {
    snap = snapshotBackupSources(fx.sources(), archiveRules::integrity);
    // Set after snap is assigned. The test reads snap after the join, not on the strength of this
    // flag.
    done = true;
  });
  // The copy in the snapshot folder has begun.
  auto copyStarted = [&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fx.dataDir, ec)) {
      auto copy = e.path() / "data" / "events.ndjson";
      // On an error file_size returns the largest value, which is above 0, so ec must be tested
      // too. A copy that does not exist yet therefore counts as not started.
      if (e.path().filename().string().starts_with(".backup-snapshot-") && std::filesystem::file_size(copy, ec) > 0 &&
          !ec) {
        return true;
      }
    }
    return false;
  };
  // Waiting for done as well ends the wait early if the copier fails or finishes unseen.
  bool started = testsupport::WaitFor([&] { return copyStarted() || done; }, std::chrono::seconds(60));
  bool freeWhileCopying = false, copying = false;
  {
    // Tries the lock without waiting: a blocking lock would succeed after the copy and prove
    // nothing.
    std::unique_lock lk(fx.eventsMu, std::try_to_lock);
    // Read after the lock attempt, and the order matters: if the copier is unfinished now, it was
    // unfinished when the lock was tried.
    copying = !done;
    freeWhileCopying = lk.owns_lock();
    if (lk.owns_lock()) {
      int fd = ::open(events.c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(::write(fd, "late\n", 5), 5);
      ::close(fd);
    }
  }
  copier.join();
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(started);
  // The lock result means something only if the copy was still going; otherwise the test fails
  // instead of passing without having tested it.
  if (copying) {
    EXPECT_TRUE(freeWhileCopying);
  } else {
    ADD_FAILURE() << "the copy ended before it was seen";
  }
  // The copy ends where the log ended when it was opened.
  EXPECT_EQ(std::filesystem::file_size(core::JoinPath(snap->stageDir, "data/events.ndjson")), size);
  snap->cleanup();
}

// A share that starts inside a line drops that whole line. With lines of 10 and 20 bytes, a share
// of 29 keeps the second and leaves out 10; 20 does the same, as it starts exactly at the second
// line; 19 keeps nothing and leaves out all 30.
TEST_F(BackupArchiveTest, TheEventShareEndsAtALineStart) {
  const std::string first = std::string(testing::kEventLines).substr(0, std::string(testing::kEventLines).find('\n') + 1);
  const std::string second = std::string(testing::kEventLines).substr(first.size());
  const int64_t all = static_cast<int64_t>(first.size() + second.size());
  struct Case {
    int64_t share;
    std::string kept;
    int64_t leftOut;
  } cases[] = {
      {all + 1, first + second, 0},
      {all, first + second, 0},
      {all - 1, second, static_cast<int64_t>(first.size())},
      {static_cast<int64_t>(second.size()), second, static_cast<int64_t>(first.size())},
      {static_cast<int64_t>(second.size()) - 1, "", all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.share);
    BackupSources src = fx.sources();
    src.eventsBytes = c.share;
    auto snap = snapshotBackupSources(src);
    ASSERT_TRUE(snap) << snap.error().message();
    EXPECT_EQ(testsupport::ReadFile(core::JoinPath(snap->stageDir, "data/events.ndjson")), c.kept);
    EXPECT_EQ(snap->skipped.size(), c.leftOut > 0 ? 1u : 0u);
    if (c.leftOut > 0 && !snap->skipped.empty()) {
      EXPECT_NE(snap->skipped[0].find(fmt::format("the oldest {} bytes", c.leftOut)), std::string::npos);
    }
    snap->cleanup();
  }
}

// A snapshot tolerates small damage: the unknown setting is dropped and the rest encoded anew, and
// the last event, cut off without a newline, is left out. Both losses are reported in skipped.
TEST_F(BackupArchiveTest, LenientSnapshotOfHandEditedSettingsAndTornEvents) {
  testsupport::WriteFile(core::JoinPath(fx.dataDir, "config.json"), "{\"lineage_keep\": 4, \"hand_edited\": true}");
  testsupport::WriteFile(core::JoinPath(fx.dataDir, "events.ndjson"),
                         std::string(testing::kEventLines) + "{\"id\":\"torn\",\"ti");
  auto snap = snapshotBackupSources(fx.sources());
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(testsupport::ReadFile(core::JoinPath(snap->stageDir, "data/config.json")), "{\n  \"lineage_keep\": 4\n}");
  EXPECT_EQ(testsupport::ReadFile(core::JoinPath(snap->stageDir, "data/events.ndjson")), testing::kEventLines);
  ASSERT_EQ(snap->skipped.size(), 2u);
  EXPECT_NE(snap->skipped[1].find("1 line(s)"), std::string::npos);
  snap->cleanup();
  auto m = createBackupArchive(fx.sources(), fx.tmp / "a.zip");
  EXPECT_TRUE(m) << m.error().message();
}

// Both runs use the same data folder at once, so their work files must not collide. The
// destinations differ, and i is captured by value because the loop goes on changing it.
TEST_F(BackupArchiveTest, ConcurrentCreationsBothSucceed) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      if (createBackupArchive(fx.sources(), fx.tmp / ("c" + std::to_string(i) + ".zip"))) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 2);
}

}  // namespace
}  // namespace corvane::server
