/*
 * Runs a Store on real temporary folders and checks what lies on disk, what listings return and
 * when a file is read again. Fixed clocks make received_at and so the encoded sizes repeatable,
 * while setMtime sets the file times that pruning and picking go by. The cache tests alter a
 * file's model in place and put its time back: the old model in a listing then proves that the
 * cache answered, the new one that the file was read. Two tests run saves beside listings, one of
 * them with a pipe that stalls the listing.
 */
#include "internal/bootreportstore/bootreportstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "tests/support/support.h"

namespace corvane::bootreportstore {
namespace {

using namespace std::chrono_literals;

using testsupport::TempDir;

std::string readAll(const std::string& path) { return *core::ReadFile(path); }

// Truncates an existing file rather than replacing it, so its inode stays. An ASSERT that fails
// here leaves only this helper; the calling test goes on.
void writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(core::WriteAll(fd, data, path));
  ::close(fd);
}

// Overwrites the file's bytes in place, keeping its inode.
void overwriteInPlace(const std::string& path, std::string_view data) {
  // Without O_CREAT the file has to exist already.
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(core::WriteAll(fd, data, path));
  ::close(fd);
}

std::string modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permissions, giving text such as "600".
  return fmt::format("{:o}", st.st_mode & 07777);
}

void setMtime(const std::string& path, int64_t unixSeconds, long nanos = 0) {
  // The first entry is the access time and the second the modification time, the one the store
  // looks at.
  struct timespec ts[2] = {{static_cast<time_t>(unixSeconds), nanos}, {static_cast<time_t>(unixSeconds), nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Returns the nanoseconds too. The cache compares times in nanoseconds, so a time put back in
// whole seconds would look like a change.
struct timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mtim;
}

void setMtime(const std::string& path, struct timespec t) { setMtime(path, t.tv_sec, t.tv_nsec); }

// Sorted because readdir promises no order. Names with a leading dot are kept, so a leftover temp
// file shows up in comparisons. A folder that cannot be opened gives an empty list.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

core::Time at(const char* text) { return *core::Time::Parse(text); }

// The time is parsed once and captured by value, so any number of saves get the same received_at.
Clock fixedClock(const char* text) {
  core::Time t = at(text);
  return [t] { return t; };
}

// A report as the boot client of a Latitude sends it, read from the fixture.
std::string fixtureText() {
  // CORVANE_SOURCE_DIR has to be set, since a std::string cannot be built from a null pointer.
  return readAll(std::string(std::getenv("CORVANE_SOURCE_DIR")) +
                 "/internal/bootreportstore/testdata/client_report.json");
}

BootReport fixture() {
  auto v = core::json::Parse(fixtureText());
  EXPECT_TRUE(v);
  auto r = protocol::BootReportFromJSON(*v);
  EXPECT_TRUE(r) << r.error().message();
  return *r;
}

// A small valid report.
BootReport report(std::string id, const char* captured = "2025-03-14T08:15:41Z") {
  BootReport r;
  r.SchemaVersion = 1;
  r.ID = std::move(id);
  r.SessionID = "20250314-081502-S1";
  r.StartedAt = at("2025-03-14T08:15:02Z");
  // A captured time passed in must not lie before 08:15:02, or validate refuses the report.
  r.CapturedAt = at(captured);
  r.Client = {"1.2.24", "windows", "amd64"};
  r.Machine.Model = "Latitude 5440";
  return r;
}

// Seven characters and ten digits make 17, just over the shortest ID allowed. The zero padding
// makes names sort by number, which the tie-break in pruning relies on.
std::string idOf(int i) { return fmt::format("report-{:010d}", i); }

std::vector<std::string> ids(const std::vector<BootReport>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.ID);
  return out;
}

// The bytes Save writes for the same report, provided ReceivedAt is already set to the store's
// time.
std::string encodeFile(const BootReport& r) { return core::json::Marshal(r, true) + "\n"; }

TEST(BootReportStore, FixtureIsStoredPrivatelyAndReadBack) {
  TempDir tmp;
  // Neither folder exists yet, so the mode checks below cover the parent that MkdirAll creates as
  // well.
  std::string dir = tmp / "data/bootreports";
  Store store(dir, fixedClock("2025-03-14T08:15:43.25Z"));

  auto saved = store.Save(fixture());
  ASSERT_TRUE(saved) << saved.error().message();
  // The client's own received_at is replaced by the server's time.
  ASSERT_TRUE(saved->ReceivedAt.has_value());
  EXPECT_EQ(saved->ReceivedAt->formatUTC(), "2025-03-14T08:15:43.25Z");

  std::string path = core::JoinPath(dir, "br-20250314-0815-7f3a9c21d4e6.json");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"br-20250314-0815-7f3a9c21d4e6.json"});
  EXPECT_EQ(modeOf(path), "600");
  EXPECT_EQ(modeOf(dir), "700");
  EXPECT_EQ(modeOf(tmp / "data"), "700");

  std::string text = readAll(path);
  EXPECT_EQ(text, encodeFile(*saved));
  EXPECT_EQ(text.find("boot_log_tail"), std::string::npos);  // unknown keys vanish
  EXPECT_EQ(text.find("1999-01-01"), std::string::npos);
  // Indented by two blanks, client texts escaped, times in UTC, empty values left out.
  EXPECT_NE(text.find("\n  \"machine\": {\n    \"manufacturer\": \"Dell Inc.\",\n"), std::string::npos);
  EXPECT_NE(text.find(R"("PCI\\VEN_8086\u0026DEV_A0F0)"), std::string::npos);
  EXPECT_NE(text.find(R"("started_at": "2025-03-14T08:15:02.1234567Z")"), std::string::npos);
  EXPECT_EQ(text.find("asset_tag"), std::string::npos);
  EXPECT_EQ(text.find("bootstrap_driver_set_sha256"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');

  auto listed = store.List(0);
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  // Encoding the report again compares all its encoded fields at once.
  EXPECT_EQ(encodeFile(listed->front()), text);
  // A second store on the same folder, as after a restart, reads the same report.
  auto again = Store(dir, nullptr).List(10);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(encodeFile(again->front()), text);
}

TEST(BootReportStore, ValidationRefusals) {
  struct Case {
    const char* name;
    std::function<void(BootReport&)> change;
    const char* want;  // empty: accepted
  };
  const std::string idErr = "invalid boot report: id must be 16-64 ASCII letters, digits, dashes, or underscores";
  const std::string sessErr = "invalid boot report: session_id is required and limited to 128 bytes";
  const std::string timeErr = "invalid boot report: started_at and captured_at are required";
  // Lengths are tried on both sides of the bounds: 15 and 16, 64 and 65 for the ID, 128 and 129
  // for the session. Eleven mixed characters and 53 sevens make the ID of 64. The IDs with a dot,
  // a slash or a non-ASCII letter are 19 or 20 bytes long, so only their characters can cause the
  // refusal.
  const Case cases[] = {
      {"schema 2", [](BootReport& r) { r.SchemaVersion = 2; }, "invalid boot report: unsupported schema version 2"},
      {"schema absent", [](BootReport& r) { r.SchemaVersion = 0; }, "invalid boot report: unsupported schema version 0"},
      {"id of 15", [](BootReport& r) { r.ID = std::string(15, 'a'); }, idErr.c_str()},
      {"id of 16", [](BootReport& r) { r.ID = std::string(16, 'a'); }, ""},
      {"id of 64", [](BootReport& r) { r.ID = "abcXYZ019-_" + std::string(53, '7'); }, ""},
      {"id of 65", [](BootReport& r) { r.ID = std::string(65, 'a'); }, idErr.c_str()},
      {"id with a dot", [](BootReport& r) { r.ID = "report.000000000001"; }, idErr.c_str()},
      {"id with a slash", [](BootReport& r) { r.ID = "../../../etc/passwd0"; }, idErr.c_str()},
      {"id with a non-ASCII letter", [](BootReport& r) { r.ID = "report-\xc3\xa9" "0000000000"; }, idErr.c_str()},
      {"session of 128", [](BootReport& r) { r.SessionID = std::string(128, 's'); }, ""},
      {"session of 129", [](BootReport& r) { r.SessionID = std::string(129, 's'); }, sessErr.c_str()},
      {"session empty", [](BootReport& r) { r.SessionID.clear(); }, sessErr.c_str()},
      {"session of blanks", [](BootReport& r) { r.SessionID = " \t\n "; }, sessErr.c_str()},
      {"session of an ideographic space", [](BootReport& r) { r.SessionID = "\xe3\x80\x80"; }, sessErr.c_str()},
      {"started_at absent", [](BootReport& r) { r.StartedAt = {}; }, timeErr.c_str()},
      {"captured_at absent", [](BootReport& r) { r.CapturedAt = {}; }, timeErr.c_str()},
      {"captured before started",
       [](BootReport& r) { r.CapturedAt = r.StartedAt - std::chrono::nanoseconds(1); },
       "invalid boot report: captured_at precedes started_at"},
      {"captured equal to started", [](BootReport& r) { r.CapturedAt = r.StartedAt; }, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The folder is not created beforehand, so its absence after a refusal shows that Save stopped
    // before touching the disk.
    Store store(tmp / "reports", nullptr);
    BootReport r = report(idOf(1));
    // Starts from a valid report and makes one change, so a refusal can only come from that
    // change.
    c.change(r);
    auto v = validate(r);
    auto saved = store.Save(r);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().message();
      EXPECT_TRUE(saved) << c.name;
      continue;
    }
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().message(), c.want) << c.name;
    EXPECT_TRUE(v.error().is(ErrInvalidBootReport)) << c.name;
    ASSERT_FALSE(saved) << c.name;
    // Save has to hand on the text of validate unaltered.
    EXPECT_EQ(saved.error().message(), c.want) << c.name;
    // A refusal touches nothing on disk.
    EXPECT_FALSE(core::PathExists(tmp / "reports")) << c.name;
  }
}

// A report whose indented encoding, received_at included, is exactly `bytes` long.
BootReport reportOfEncodedSize(size_t bytes, const core::Time& receivedAt) {
  BootReport r = report(idOf(7));
  r.ReceivedAt = receivedAt;
  // The empty element brings its brackets, quotes and indentation into the base size. After that
  // one more 'x' adds exactly one byte.
  r.CollectionErrors = {""};
  size_t base = core::json::Marshal(r, true).size();
  // The wanted size must be at least the base, as the subtraction is unsigned.
  r.CollectionErrors[0] = std::string(bytes - base, 'x');
  EXPECT_EQ(core::json::Marshal(r, true).size(), bytes);
  return r;
}

TEST(BootReportStore, EncodedSizeLimit) {
  TempDir tmp;
  const char* now = "2025-03-14T08:15:43Z";
  // The clock gives the time already in the test reports. A stamp with a fraction, for instance,
  // would be longer and shift the size away from the limit.
  Store store(tmp.path(), fixedClock(now));

  auto over = store.Save(reportOfEncodedSize(kMaxEncodedBytes + 1, at(now)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "invalid boot report: encoded payload exceeds 2097152 bytes");
  EXPECT_TRUE(over.error().is(ErrInvalidBootReport));
  // The size is checked before the folder is touched, so not even a temp file appears.
  EXPECT_TRUE(listDir(tmp.path()).empty());

  // The largest report accepted is also listed: its file is the limit plus the newline.
  auto largest = store.Save(reportOfEncodedSize(kMaxEncodedBytes, at(now)));
  ASSERT_TRUE(largest) << largest.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / (idOf(7) + ".json")).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kMaxEncodedBytes + 1);
  auto listed = store.List(0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), std::vector<std::string>{idOf(7)});

  // A hand-made file one byte longer than any saved file is skipped.
  std::string big = readAll(tmp / (idOf(7) + ".json"));
  // A trailing blank leaves the JSON valid, so only the length of 2097154 bytes can exclude the
  // file. Were it accepted, the same ID would be listed twice.
  big += ' ';
  writeAll(tmp / "big-one-000000000.json", big);
  listed = store.List(0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), std::vector<std::string>{idOf(7)});
}

TEST(BootReportStore, PruneByCountRemovesOldestByModificationTime) {
  TempDir tmp;
  // A byte limit of 0 switches that limit off and leaves the count alone to decide.
  Store store(tmp.path(), nullptr, /*maxReports=*/3, /*maxBytes=*/0);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(store.Save(report(idOf(i))));
  // Modification times, not the order of saving, decide: report 1 is the newest.
  setMtime(tmp / (idOf(1) + ".json"), 1700000300);
  setMtime(tmp / (idOf(2) + ".json"), 1700000100);
  setMtime(tmp / (idOf(3) + ".json"), 1700000200);
  // A stray file counts toward the limit and, being oldest, goes first.
  writeAll(tmp / "stray.json", "not a report");
  setMtime(tmp / "stray.json", 1600000000);

  // Five files now stand against a limit of three. From the oldest they are the stray file, 2, 3,
  // 1 and 4, so the stray file and 2 go.
  ASSERT_TRUE(store.Save(report(idOf(4))));
  EXPECT_EQ(listDir(tmp.path()),
            (std::vector<std::string>{idOf(1) + ".json", idOf(3) + ".json", idOf(4) + ".json"}));

  // Equal times: the name that sorts first goes first.
  setMtime(tmp / (idOf(1) + ".json"), 1700000000);
  setMtime(tmp / (idOf(3) + ".json"), 1700000000);
  // Files 1 and 3 share a time and 4 is newer. Four files exceed the limit by one, and 1 goes
  // because its name sorts before 3.
  ASSERT_TRUE(store.Save(report(idOf(5))));
  EXPECT_EQ(listDir(tmp.path()),
            (std::vector<std::string>{idOf(3) + ".json", idOf(4) + ".json", idOf(5) + ".json"}));
}

TEST(BootReportStore, PruneByBytesKeepsNewestAndNeverTheLastFile) {
  TempDir tmp;
  BootReport small = report(idOf(1));
  // The same stamp as the store's clock, and IDs of equal length, make the saved files exactly
  // this size.
  small.ReceivedAt = at("2025-03-14T08:15:43Z");
  int64_t oneFile = static_cast<int64_t>(encodeFile(small).size());
  // Room for two files of this size.
  Store store(tmp.path(), fixedClock("2025-03-14T08:15:43Z"), /*maxReports=*/0, /*maxBytes=*/2 * oneFile);
  for (int i = 1; i <= 3; ++i) {
    // The third save brings the total to three sizes against a limit of two, so the file dated
    // earliest, 1, is removed.
    ASSERT_TRUE(store.Save(report(idOf(i))));
    setMtime(tmp / (idOf(i) + ".json"), 1700000000 + i);
  }
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{idOf(2) + ".json", idOf(3) + ".json"}));

  // One report larger than the whole limit stays alone.
  BootReport huge = report(idOf(9));
  // The text alone is longer than the byte limit. Pruning removes the two older files and then
  // stops at the last one, although the total is still too high.
  huge.CollectionErrors = {std::string(3 * oneFile, 'x')};
  ASSERT_TRUE(store.Save(huge));
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{idOf(9) + ".json"});
  auto listed = store.List(0);
  ASSERT_TRUE(listed);
  EXPECT_EQ(ids(*listed), std::vector<std::string>{idOf(9)});

  // Even a limit of one byte keeps the one file.
  TempDir tiny;
  Store one(tiny.path(), nullptr, 0, 1);
  ASSERT_TRUE(one.Save(report(idOf(1))));
  EXPECT_EQ(listDir(tiny.path()), std::vector<std::string>{idOf(1) + ".json"});
  // Dates the first file back, so that it is clearly older than the second and file times too
  // close together cannot matter.
  setMtime(tiny / (idOf(1) + ".json"), 1700000000);
  ASSERT_TRUE(one.Save(report(idOf(2))));
  EXPECT_EQ(listDir(tiny.path()), std::vector<std::string>{idOf(2) + ".json"});
}

TEST(BootReportStore, SaveSweepsAbandonedTempFiles) {
  struct Case {
    const char* name;
    bool temp;
  };
  // Matching needs the exact case, the prefix and the suffix. Twelve characters in between are
  // accepted; six or none are not.
  const Case names[] = {
      {".bootreport-0123456789ab.tmp", true},  {".BootReport-0123456789AB.TMP", false}, {".bootreport-.tmp", false},
      {".bootreport-123456.tmp", false},       {".bootreport-12345", false},            {"bootreport-0123456789ab.tmp", false},
      {".other-1234567890.tmp", false},
  };
  for (const auto& c : names) EXPECT_EQ(isBootReportTemp(c.name), c.temp) << c.name;

  TempDir tmp;
  for (const auto& c : names) writeAll(tmp / c.name, "left over");
  ASSERT_EQ(::mkdir((tmp / ".bootreport-folder0.tmp").c_str(), 0700), 0);
  Store store(tmp.path(), nullptr);
  ASSERT_TRUE(store.Save(report(idOf(1))));
  // Of the listed names only the first was a temp file, so it alone is gone.
  EXPECT_EQ(listDir(tmp.path()),
            (std::vector<std::string>{".BootReport-0123456789AB.TMP", ".bootreport-.tmp", ".bootreport-12345",
                                      ".bootreport-123456.tmp", ".bootreport-folder0.tmp", ".other-1234567890.tmp",
                                      "bootreport-0123456789ab.tmp", idOf(1) + ".json"}));
}

TEST(BootReportStore, SaveFailureLeavesNoNewFile) {
  TempDir tmp;
  Store store(tmp.path(), nullptr);
  ASSERT_TRUE(store.Save(report(idOf(1))));
  std::string before = readAll(tmp / (idOf(1) + ".json"));
  // A folder in the way of the report file makes the rename fail.
  ASSERT_EQ(::mkdir((tmp / (idOf(2) + ".json")).c_str(), 0700), 0);
  writeAll(tmp / (idOf(2) + ".json/keep"), "x");
  auto r = store.Save(report(idOf(2)));
  ASSERT_FALSE(r);
  // A failure of the disk must not look like a refused report, since callers tell the two apart by
  // this sentinel.
  EXPECT_FALSE(r.error().is(ErrInvalidBootReport));
  EXPECT_TRUE(r.error().message().starts_with("replace " + tmp / (idOf(2) + ".json") + ": ")) << r.error().message();
  // The obstructing folder is still there, and no temp file remains beside it.
  EXPECT_EQ(listDir(tmp.path()), (std::vector<std::string>{idOf(1) + ".json", idOf(2) + ".json"}));
  EXPECT_EQ(readAll(tmp / (idOf(1) + ".json")), before);
  auto listed = store.List(0);
  ASSERT_TRUE(listed);
  // The folder's name ends in ".json" too, but the scan passes over folders.
  EXPECT_EQ(ids(*listed), std::vector<std::string>{idOf(1)});
}

TEST(BootReportStore, ListSkipsWhatIsNotAValidReport) {
  TempDir tmp;
  // Listing a folder that does not exist gives an empty result, not an error, and needs no save
  // first.
  Store store(tmp / "missing", nullptr);
  auto none = store.List(100);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  Store s(tmp.path(), nullptr);
  ASSERT_TRUE(s.Save(report(idOf(1))));
  std::string good = readAll(tmp / (idOf(1) + ".json"));
  BootReport v2 = report(idOf(2));
  v2.SchemaVersion = 2;
  // The name of a file need not match the ID inside it, so this one is turned away for its schema
  // version alone.
  writeAll(tmp / "schema2-000000000000.json", encodeFile(v2));
  writeAll(tmp / "garbage.json", "{not json");
  // A valid report followed by more JSON must fail as a whole; reading just the first value would
  // list report 1 from here as well.
  writeAll(tmp / "trailing.json", good + "{}");
  writeAll(tmp / "array.json", "[" + good + "]");
  writeAll(tmp / "wrongtype.json", R"({"schema_version":"1"})");
  writeAll(tmp / "empty.json", "");
  // Valid content under names the listing does or does not take.
  BootReport upper = report(idOf(3));
  // The extension counts in any case, while ".json.bak" below does not end in ".json" and is not
  // taken.
  writeAll(tmp / "HAND-COPIED-REPORT.JSON", encodeFile(upper));
  writeAll(tmp / (idOf(4) + ".json.bak"), encodeFile(report(idOf(4))));
  ASSERT_EQ(::mkdir((tmp / "folder.json").c_str(), 0700), 0);

  auto listed = s.List(0);
  ASSERT_TRUE(listed) << listed.error().message();
  // A set, because the files were written close together and their order is of no interest here.
  std::set<std::string> got;
  for (const auto& r : *listed) got.insert(r.ID);
  EXPECT_EQ(got, (std::set<std::string>{idOf(1), idOf(3)}));
}

TEST(BootReportStore, ListOrderAndLimit) {
  TempDir tmp;
  Store store(tmp.path(), nullptr);
  // A: newest file, oldest receipt. B: received last. C: hand-copied, no
  // received_at, ordered by its capture time.
  BootReport a = report("report-aaaaaaaaaaaa");
  BootReport b = report("report-bbbbbbbbbbbb");
  BootReport c = report("report-cccccccccccc", "2025-03-14T10:30:00Z");
  a.ReceivedAt = at("2025-03-14T09:00:00Z");
  b.ReceivedAt = at("2025-03-14T11:00:00Z");
  BootReport zero = report("report-zzzzzzzzzzzz", "2025-03-14T10:00:00Z");
  zero.ReceivedAt = core::Time();  // written as the zero time: ordered by capture
  writeAll(tmp / (a.ID + ".json"), encodeFile(a));
  writeAll(tmp / (b.ID + ".json"), encodeFile(b));
  writeAll(tmp / (c.ID + ".json"), encodeFile(c));
  writeAll(tmp / (zero.ID + ".json"), encodeFile(zero));
  // Makes sure the zero time really is in the file. Had encoding left it out, this report would
  // only repeat the case of C.
  ASSERT_NE(readAll(tmp / (zero.ID + ".json")).find("\"received_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  setMtime(tmp / (a.ID + ".json"), 1700000400);
  setMtime(tmp / (b.ID + ".json"), 1700000300);
  setMtime(tmp / (zero.ID + ".json"), 1700000200);
  setMtime(tmp / (c.ID + ".json"), 1700000100);

  auto all = store.List(0);
  ASSERT_TRUE(all);
  // The times compared are 11:00 for B, 10:30 for C, 10:00 for the zero one and 09:00 for A, the
  // reverse of nothing on disk: by file time A comes first and C last.
  EXPECT_EQ(ids(*all), (std::vector<std::string>{b.ID, c.ID, zero.ID, a.ID}));
  // The limit takes the newest files, then orders them by time of receipt.
  auto two = store.List(2);
  ASSERT_TRUE(two);
  // A and B are the two newest files. C stays out although its time is later than A's, because the
  // limit is applied before the ordering by receipt.
  EXPECT_EQ(ids(*two), (std::vector<std::string>{b.ID, a.ID}));
  auto neg = store.List(-1);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->size(), 4u);
}

TEST(BootReportStore, SameIDReplacesTheEarlierReport) {
  TempDir tmp;
  Store store(tmp.path(), nullptr);
  BootReport first = report(idOf(1));
  first.Machine.Model = "first";
  BootReport second = report(idOf(1));
  second.Machine.Model = "second";
  ASSERT_TRUE(store.Save(first));
  // Puts a summary of the first report in the cache before the second save replaces the file.
  auto listed = store.List(0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Machine.Model, "first");
  ASSERT_TRUE(store.Save(second));
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{idOf(1) + ".json"});
  listed = store.List(0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().Machine.Model, "second");
}

TEST(BootReportStore, CacheRereadsFilesThatChangedOnDisk) {
  TempDir tmp;
  Store store(tmp.path(), nullptr);
  ASSERT_TRUE(store.Save(report(idOf(1))));
  std::string path = tmp / (idOf(1) + ".json");
  std::string text = readAll(path);
  struct timespec saved = mtimeOf(path);
  auto model = [&](Store& s) {
    auto l = s.ListSummaries(0);
    EXPECT_TRUE(l);
    return l && l->size() == 1 ? l->front().Machine.Model : std::string("<none>");
  };
  EXPECT_EQ(model(store), "Latitude 5440");

  // Same name, size, modification time and inode: the parsed report is reused.
  std::string sameSize = text;
  // The replacement is also 13 characters long, so the file size stays the same.
  sameSize.replace(sameSize.find("Latitude 5440"), 13, "Latitude 5441");
  overwriteInPlace(path, sameSize);
  // Puts back the time that writing changed. Size, time and inode now all match the cached key.
  setMtime(path, saved);
  EXPECT_EQ(model(store), "Latitude 5440");
  // Another store has no cache and reads the file.
  Store fresh(tmp.path(), nullptr);
  EXPECT_EQ(model(fresh), "Latitude 5441");

  // A new modification time: read again.
  setMtime(path, saved.tv_sec + 10);
  EXPECT_EQ(model(store), "Latitude 5441");

  // A new size under an old modification time: read again.
  std::string longer = text;
  // Seven characters longer, and the time set below equals the one last cached, so the size is the
  // only part of the key that differs.
  longer.replace(longer.find("Latitude 5440"), 13, "Latitude 5440 2-in-1");
  overwriteInPlace(path, longer);
  setMtime(path, saved.tv_sec + 10);
  EXPECT_EQ(model(store), "Latitude 5440 2-in-1");

  // A copy still being written is skipped, then listed once it is whole.
  std::string copy = tmp / "report-copied-00000001.json";
  BootReport copied = report("report-copied-00000001");
  std::string copiedText = encodeFile(copied);
  // Half a report is not valid JSON. The listing remembers the file as no report, under its
  // present size.
  writeAll(copy, copiedText.substr(0, copiedText.size() / 2));
  auto l = store.ListSummaries(0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u);
  // The full text has another size, so the remembered verdict no longer applies and the file is
  // read.
  writeAll(copy, copiedText);
  l = store.ListSummaries(0);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 2u);

  // A removed file leaves the listing although it was cached.
  ASSERT_EQ(::unlink(copy.c_str()), 0);
  l = store.ListSummaries(0);
  ASSERT_TRUE(l);
  EXPECT_EQ(ids(*l), std::vector<std::string>{idOf(1)});
}

TEST(BootReportStore, CacheBudgetOfZeroReadsEveryTime) {
  TempDir tmp;
  // A summary costs at least the size of its object, which exceeds a budget of zero, so none is
  // ever kept.
  Store store(tmp.path(), nullptr, kDefaultMaxReports, kDefaultMaxBytes, /*cacheBytes=*/0);
  ASSERT_TRUE(store.Save(report(idOf(1))));
  std::string path = tmp / (idOf(1) + ".json");
  ASSERT_TRUE(store.ListSummaries(0));
  struct timespec saved = mtimeOf(path);
  std::string text = readAll(path);
  text.replace(text.find("Latitude 5440"), 13, "Latitude 5441");
  overwriteInPlace(path, text);
  // With these steps a store with the default budget would still show the old model, as the test
  // before this one does.
  setMtime(path, saved);
  auto l = store.ListSummaries(0);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ(l->front().Machine.Model, "Latitude 5441");
}

TEST(BootReportStore, FolderLargerThanTheCacheKeepsPartOfItCached) {
  TempDir tmp;
  Store probe(tmp.path(), fixedClock("2025-03-14T08:15:43Z"));
  ASSERT_TRUE(probe.Save(report(idOf(1))));
  auto one = probe.ListSummaries(0);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // Measures the cost of one summary instead of assuming it, as it depends on the platform's
  // string type. The IDs have equal length, so the other reports cost the same.
  int64_t oneSummary = SummaryBytes(one->front());
  // Two and a half summaries leave room for two reports but not for three.
  Store store(tmp.path(), fixedClock("2025-03-14T08:15:43Z"), 0, 0, /*cacheBytes=*/2 * oneSummary + oneSummary / 2);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(store.Save(report(idOf(i))));
    setMtime(tmp / (idOf(i) + ".json"), 1700000000 + i);
  }
  // Reads 3, 2 and 1 in that order. The first two fill the budget, and 1 may not evict what this
  // same listing has used.
  ASSERT_TRUE(store.ListSummaries(0));
  // Change every file behind the store's back, keeping size and time.
  for (int i = 1; i <= 3; ++i) {
    std::string path = tmp / (idOf(i) + ".json");
    std::string text = readAll(path);
    text.replace(text.find("Latitude 5440"), 13, "Latitude 5441");
    overwriteInPlace(path, text);
    setMtime(path, 1700000000 + i);
  }
  // The two newest stay cached through every listing; the oldest is read each time.
  for (int round = 0; round < 3; ++round) {
    auto l = store.ListSummaries(0);
    ASSERT_TRUE(l);
    std::vector<std::string> models;
    for (const auto& r : *l) models.push_back(r.ID + " " + r.Machine.Model);
    // The hits on 3 and 2 mark them with the number of the new listing before 1 is read, so 1
    // cannot displace them in any round. Its changed model shows that it comes from the disk.
    EXPECT_EQ(models, (std::vector<std::string>{idOf(3) + " Latitude 5440", idOf(2) + " Latitude 5440",
                                                idOf(1) + " Latitude 5441"}))
        << "round " << round;
  }
}

TEST(BootReportStore, ListDoesNotHoldTheLockWhileReading) {
  TempDir tmp;
  Store store(tmp.path(), nullptr);
  ASSERT_TRUE(store.Save(report(idOf(1))));
  // A file whose reading blocks until this test writes it: a named pipe.
  std::string pipe = tmp / "report-slow-000000001.json";
  // Opening a pipe for reading waits for a writer, and reading it waits for data, so the listing
  // stalls here for as long as the test wants.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  auto listing = std::async(std::launch::async, [&] { return store.ListSummaries(0); });
  int wfd = -1;
  testsupport::WaitFor(
      [&] {
        // A non-blocking open for writing fails with ENXIO until some process has the pipe open
        // for reading. Success therefore proves that the listing has reached this file. Another
        // error ends the wait at once and is caught by the assertion below.
        wfd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return wfd >= 0 || errno != ENXIO;
      },
      60s);
  ASSERT_GE(wfd, 0) << "the listing never opened the pipe";

  // The listing now waits in the middle of a read; a save still goes through.
  auto saving = std::async(std::launch::async, [&] { return store.Save(report(idOf(2))); });
  // The outcome is kept and asserted later. Leaving the test now would block in the destructor of
  // the listing's future, since nothing would have fed the pipe.
  bool saveDone = saving.wait_for(60s) == std::future_status::ready;
  std::string slow = encodeFile(report("report-slow-000000001"));
  // Back to blocking writes, so that a full pipe makes WriteAll wait instead of failing. Closing
  // the descriptor afterwards gives the reader its end of file.
  int fl = ::fcntl(wfd, F_GETFL);
  ::fcntl(wfd, F_SETFL, fl & ~O_NONBLOCK);
  EXPECT_TRUE(core::WriteAll(wfd, slow, pipe));
  ::close(wfd);
  ASSERT_TRUE(saveDone) << "a save waited for a listing's reads";
  EXPECT_TRUE(saving.get());

  auto listed = listing.get();
  ::unlink(pipe.c_str());
  ASSERT_TRUE(listed) << listed.error().message();
  std::set<std::string> got;
  for (const auto& r : *listed) got.insert(r.ID);
  EXPECT_TRUE(got.contains(idOf(1)));
  EXPECT_TRUE(got.contains("report-slow-000000001"));
}

TEST(BootReportStore, SummariesHoldOnlyWhatTheMediaStatusReads) {
  TempDir tmp;
  Store store(tmp.path(), fixedClock("2025-03-14T08:15:43Z"));
  ASSERT_TRUE(store.Save(fixture()));
  auto whole = store.List(0);
  auto thin = store.ListSummaries(0);
  ASSERT_TRUE(whole && thin);
  ASSERT_EQ(thin->size(), 1u);
  const BootReport& w = whole->front();
  const BootReport& t = thin->front();
  EXPECT_EQ(t.ID, w.ID);
  EXPECT_EQ(t.ReceivedAt, w.ReceivedAt);
  EXPECT_EQ(t.Machine.Serial, w.Machine.Serial);
  EXPECT_EQ(t.Machine.Model, w.Machine.Model);
  EXPECT_EQ(t.Client.Version, w.Client.Version);
  ASSERT_TRUE(t.Media && w.Media);
  EXPECT_EQ(t.Media->Architecture, w.Media->Architecture);
  // The fixture must have problems to begin with; otherwise their absence from the summary would
  // prove nothing.
  ASSERT_FALSE(w.Problems.empty());
  EXPECT_TRUE(t.Problems.empty());
  EXPECT_TRUE(t.Network.Interfaces.empty());
  EXPECT_TRUE(t.Machine.Manufacturer.empty());
  EXPECT_LT(SummaryBytes(t), 2048);
}

TEST(BootReportStore, ForEachHandsOverOneReportAtATimeInListOrder) {
  TempDir tmp;
  Store store(tmp.path(), nullptr);
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(store.Save(report(idOf(i))));
    setMtime(tmp / (idOf(i) + ".json"), 1700000000 + i);
  }
  std::vector<std::string> seen;
  // Three reports are picked, but the callback returns false on the second, so the third is never
  // handed over. Stopping early still counts as success.
  ASSERT_TRUE(store.ForEach(3, [&](BootReport&& r) {
    seen.push_back(r.ID);
    EXPECT_EQ(r.Client.GOOS, "windows");  // whole, not a summary
    return seen.size() < 2;
  }));
  EXPECT_EQ(seen.size(), 2u);
  // A picked report that stopped being valid before its turn is left out.
  seen.clear();
  // Caches the summaries of all four files before one of them is damaged.
  ASSERT_TRUE(store.ListSummaries(0));
  std::string path = tmp / (idOf(3) + ".json");
  struct timespec keep = mtimeOf(path);
  // Same size, time and inode: the listing takes its cached summary, and only
  // the whole read finds the file broken.
  std::string text = readAll(path);
  // Overwrites the opening brace, which breaks the JSON without changing its length.
  text[0] = 'x';
  overwriteInPlace(path, text);
  setMtime(path, keep);
  ASSERT_TRUE(store.ForEach(0, [&](BootReport&& r) {
    seen.push_back(r.ID);
    return true;
  }));
  // Four are picked and three handed over: the damaged one is skipped without an error and without
  // ending the loop.
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), idOf(3)), 0);
}

TEST(BootReportStore, ConcurrentSavesAndListings) {
  TempDir tmp;
  // A limit of eight is far below the 36 IDs in use, so pruning removes files while the listings
  // are reading them.
  Store store(tmp.path(), nullptr, /*maxReports=*/8, /*maxBytes=*/0);
  std::atomic<bool> done{false};
  std::atomic<int> listFailures{0};
  std::vector<std::thread> listers;
  for (int t = 0; t < 2; ++t) {
    listers.emplace_back([&, t] {
      while (!done) {
        // One thread lists everything and the other at most five. A file pruned between the scan
        // and its reading has to be passed over, not reported as an error.
        auto l = store.List(t == 0 ? 0 : 5);
        if (!l) {
          ADD_FAILURE() << l.error().message();
          ++listFailures;
          return;
        }
      }
    });
  }
  std::vector<std::thread> savers;
  for (int t = 0; t < 3; ++t) {
    savers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The three savers use the IDs from 0, 100 and 200 on, twelve apiece. In 30 rounds the IDs
        // come round again, so files are replaced as well as added.
        auto r = store.Save(report(idOf(t * 100 + i % 12)));
        if (!r) ADD_FAILURE() << r.error().message();
      }
    });
  }
  // The savers finish before the flag is set, so listings keep running for the whole time that
  // files change.
  for (auto& s : savers) s.join();
  done = true;
  for (auto& l : listers) l.join();
  EXPECT_EQ(listFailures, 0);
  EXPECT_LE(listDir(tmp.path()).size(), 8u);
  auto l = store.List(0);
  ASSERT_TRUE(l);
  // Equal counts mean that each file left is a valid report and that no temp file remains.
  EXPECT_EQ(l->size(), listDir(tmp.path()).size());
}

}  // namespace
}  // namespace corvane::bootreportstore
