/*
 * Exercises the log name parser, the list limit and clientLogStore with real files in a fresh
 * temporary folder per test. A store is pointed at a folder, an in-memory reader plays the upload,
 * and the result is judged both by what save, list or open returns and by what then lies on the
 * disk. Because age decides which logs go and how a list is ordered, the tests set modification
 * times by hand instead of relying on the order in which files were written.
 */
#include "internal/server/activity/clientlogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/httpd/httpd.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Gives `data`, then fails as a broken connection would.
class brokenReader : public core::Reader {
 public:
  explicit brokenReader(std::string data) : data_(std::move(data)) {}
  // Hands out the front of data_ and drops it, so the error comes on the call after the last byte
  // was taken. The code under test therefore has part of a log in hand when the upload fails, not
  // just an empty start.
  core::Result<size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return core::Fail(core::Error("unexpected EOF"));
    size_t n = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), n, buf.data());
    data_.erase(0, n);
    return n;
  }

 private:
  std::string data_;
};

// The mask drops the file type bits and keeps the permission bits along with setuid, setgid and
// sticky, so a stray special bit would also fail a comparison with 0600 or 0700. A failed stat is
// recorded as a test failure and yields 0, as st starts zeroed.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets access and modification time alike, to a whole second. Tests give files distinct seconds,
// so the order by age has no ties among them.
void setMtime(const std::string& path, int64_t unixSeconds) {
  timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Keeps the order of the list, since callers check the sorting as well as the content; folder()
// below sorts instead.
std::vector<std::string> names(const std::vector<ClientLogInfo>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.Name);
  return out;
}

TEST(ClientLogs, NamePattern) {
  struct Case {
    const char* name;
    bool ok;
    const char* serial;
    const char* session;
    const char* kind;
  };
  // A serial may itself contain dashes and digits: in "5CG_12-34-20250101-120000" the session is
  // the last 8 and 6 digits, and whatever stands before them is the serial. The refused names
  // cover a short time part, a wrong extension, an unknown suffix, a space and path separators at
  // the front, middle and end.
  const Case cases[] = {
      {"20250101-120000.log", true, "", "20250101-120000", "session"},
      {"S1-20250101-120000.log", true, "S1", "20250101-120000", "session"},
      {"5CG_12-34-20250101-120000.log", true, "5CG_12-34", "20250101-120000", "session"},
      {"S1-20250101-120000-dism-apply.log", true, "S1", "20250101-120000", "dism-apply"},
      {"20250101-120000-dism-x_1.log", true, "", "20250101-120000", "dism-x_1"},
      {"S1-20250101-1200.log", false, "", "", ""},
      {"S1-abc.log", false, "", "", ""},
      {"S1-20250101-120000.txt", false, "", "", ""},
      {"S1-20250101-120000-other.log", false, "", "", ""},
      {"S 1-20250101-120000.log", false, "", "", ""},
      {"../20250101-120000.log", false, "", "", ""},
      {"a/20250101-120000.log", false, "", "", ""},
      {"20250101-120000.log/", false, "", "", ""},
      {"\xd9\xa1\xd9\xa2" "345678-120000.log", false, "", "", ""},  // digits of another script
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto info = parseClientLogName(c.name);
    // Stops at a wrong verdict, because the checks after it dereference info and need the parser
    // and the table to agree.
    ASSERT_EQ(info.has_value(), c.ok) << c.name;
    if (!info) continue;
    EXPECT_EQ(info->Name, c.name);
    EXPECT_EQ(info->Serial, c.serial) << c.name;
    EXPECT_EQ(info->Session, c.session) << c.name;
    EXPECT_EQ(info->Kind, c.kind) << c.name;
  }
  EXPECT_EQ(clientLogBaseName("S1", "20250101-120000"), "S1-20250101-120000");
  EXPECT_EQ(clientLogBaseName("", "20250101-120000"), "20250101-120000");
}

TEST(ClientLogs, ListLimit) {
  struct Case {
    const char* text;
    size_t count, want;
  };
  // Text that is not a usable number means "everything" and not an error. With a count of 5, "4"
  // is the largest value that still shortens the list, while "5" and "9" fall back to the count; a
  // number too long for an integer does the same, and an empty list stays at 0.
  const Case cases[] = {{"", 5, 5},  {"2", 5, 2},   {"+2", 5, 2},  {"4", 5, 4},  {"5", 5, 5},
                        {"9", 5, 5}, {"0", 5, 5},   {"-1", 5, 5},  {"x", 5, 5},  {"2x", 5, 5},
                        {" 2", 5, 5}, {"1.5", 5, 5}, {"99999999999999999999999", 5, 5}, {"1", 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(clientLogLimit(c.text, c.count), c.want) << c.text;
}

TEST(ClientLogs, SaveIsPrivateReplacesAndCutsAtTheLimit) {
  TempDir tmp;
  clientLogStore logs(tmp / "data/clientlogs");
  httpd::StringReader first("first log\n");
  auto n = logs.save("S1-20250101-120000", first);
  ASSERT_TRUE(n) << n.error().message();
  // "first log" is 9 bytes and the newline makes 10, so the returned figure is the stored size.
  EXPECT_EQ(*n, 10);
  const std::string path = tmp / "data/clientlogs/S1-20250101-120000.log";
  EXPECT_EQ(ReadFile(path), "first log\n");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(tmp / "data/clientlogs"), 0700u);

  // The upload is 4,194,404 bytes, 100 above the limit of 4,194,304. The 'z' sits at index
  // 4,194,303, the last byte to be kept, so a cut one byte early or late would leave 'a' at the
  // end or a wrong size.
  std::string big(kClientLogMaxBytes + 100, 'a');
  big[kClientLogMaxBytes - 1] = 'z';
  httpd::StringReader second(big);
  // Same base name as before: the second save has to replace the first log, and being cut still
  // counts as success.
  n = logs.save("S1-20250101-120000", second);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, kClientLogMaxBytes);
  std::string stored = ReadFile(path);
  ASSERT_EQ(stored.size(), static_cast<size_t>(kClientLogMaxBytes));
  EXPECT_EQ(stored.back(), 'z');

  // An empty body is a valid upload and leaves a log of 0 bytes; this one also has no serial in
  // its name.
  httpd::StringReader empty("");
  ASSERT_TRUE(logs.save("20250101-130000", empty));
  EXPECT_EQ(ReadFile(tmp / "data/clientlogs/20250101-130000.log"), "");
}

TEST(ClientLogs, BrokenUploadKeepsTheEarlierLog) {
  TempDir tmp;
  clientLogStore logs(tmp.path());
  httpd::StringReader first("the whole earlier log");
  ASSERT_TRUE(logs.save("S1-20250101-120000", first));
  // 200,000 bytes arrive before the failure, so it strikes in the middle of the upload with an
  // earlier log of the same name in place.
  brokenReader broken(std::string(200000, 'x'));
  auto n = logs.save("S1-20250101-120000", broken);
  ASSERT_FALSE(n);
  // Both the kind and the text are checked: callers can match errClientLogBody while the message
  // still carries the reader's own cause.
  EXPECT_TRUE(n.error().is(errClientLogBody));
  EXPECT_EQ(n.error().message(), "reading log body: unexpected EOF");
  EXPECT_EQ(ReadFile(tmp / "S1-20250101-120000.log"), "the whole earlier log");
  // Listing the whole folder shows that the temporary file of the failed save is gone too, not
  // just that the earlier log survived.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"S1-20250101-120000.log"});
}

// A directory iterator gives names in no fixed order, so they are sorted before being compared
// with a literal list.
std::vector<std::string> folder(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The oldest logs go once a save passes the count or the size; the log just
// stored stays, also when it alone is larger than the limit.
TEST(ClientLogs, TheOldestLogsGoBeyondTheLimits) {
  // Four .log files of 10 bytes exist before each save. In "bytes" the save makes 50; S1, S2 and
  // notalog.log go in turn (40, 30, 20) until 25 is no longer exceeded. In "a replaced log" S1 is
  // the oldest at first, but saving it anew makes it the newest, so S2 and notalog.log go instead.
  // The reserve is 0 throughout, which keeps the free space of the test machine out of the
  // outcome.
  struct Case {
    const char* name;
    clientLogLimits limits;
    std::string newLog;  // base name of the saved log
    size_t newSize;
    std::vector<std::string> left;
  } cases[] = {
      {"count", {.maxLogs = 3, .maxBytes = 0, .reserve = 0}, "S9-20250105-120000", 1,
       {"S3-20250103-120000.log", "S9-20250105-120000.log", "notalog.log"}},
      {"bytes", {.maxLogs = 0, .maxBytes = 25, .reserve = 0}, "S9-20250105-120000", 10,
       {"S3-20250103-120000.log", "S9-20250105-120000.log"}},
      {"under both", {.maxLogs = 10, .maxBytes = 1000, .reserve = 0}, "S9-20250105-120000", 10,
       {"S1-20250101-120000.log", "S2-20250102-120000.log", "S3-20250103-120000.log", "S9-20250105-120000.log",
        "notalog.log"}},
      {"one larger than the limit", {.maxLogs = 0, .maxBytes = 5, .reserve = 0}, "S9-20250105-120000", 50,
       {"S9-20250105-120000.log"}},
      {"a replaced log", {.maxLogs = 2, .maxBytes = 0, .reserve = 0}, "S1-20250101-120000", 1,
       {"S1-20250101-120000.log", "S3-20250103-120000.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp / "clientlogs";
    // Oldest first: S1 (10 bytes), S2 (10), S3 (10), a stray .log that is never
    // listed but takes room (10); other files are no logs and never go.
    int64_t mtime = 1000;
    // The time is raised before it is used, so S1 gets 2000 and S3 gets 5000. These lie far in the
    // past, so the log saved next is the newest by its real time.
    for (const char* n : {"S1-20250101-120000.log", "S2-20250102-120000.log", "notalog.log", "S3-20250103-120000.log"}) {
      WriteFile(dir + "/" + n, std::string(10, 'x'));
      setMtime(dir + "/" + n, mtime += 1000);
    }
    WriteFile(dir + "/README.txt", "kept");
    std::vector<std::string> want = c.left;
    // README.txt is expected in every case, hence added here and not in the table; want is sorted
    // to match folder().
    want.push_back("README.txt");
    std::sort(want.begin(), want.end());
    clientLogStore logs(dir, c.limits);
    const std::string content(c.newSize, 'n');
    httpd::StringReader body(content);
    ASSERT_TRUE(logs.save(c.newLog, body));
    EXPECT_EQ(folder(dir), want);
  }
}

TEST(ClientLogs, AStoreThatWouldCutIntoTheReserveRefusesBeforeReading) {
  TempDir tmp;
  const std::string dir = tmp / "clientlogs";
  // No volume has this many free bytes, so the refusal does not depend on the disk the test runs
  // on.
  clientLogStore logs(dir, {.reserve = UINT64_MAX / 2});
  WriteFile(dir + "/S1-20250101-120000.log", "the earlier log");
  httpd::StringReader body("a new log");
  // The announced length, 9, is the true size of "a new log". A log of that name already exists,
  // which shows below that a refusal leaves it untouched.
  auto n = logs.save("S1-20250101-120000", body, 9);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(platform::ErrVolumeReserve));
  EXPECT_NE(n.error().message().find("the client log was not stored"), std::string::npos) << n.error().message();
  EXPECT_EQ(ReadFile(dir + "/S1-20250101-120000.log"), "the earlier log");
  EXPECT_EQ(folder(dir), std::vector<std::string>{"S1-20250101-120000.log"});
  std::array<char, 4> buf{};
  EXPECT_EQ(body.Read(buf).value(), 4u);  // nothing of the body was taken
}

TEST(ClientLogs, ListFiltersAndOrder) {
  TempDir tmp;
  clientLogStore logs(tmp / "clientlogs");
  auto none = logs.list("", "");
  ASSERT_TRUE(none) << none.error().message();  // no folder yet
  EXPECT_TRUE(none->empty());

  struct File {
    const char* name;
    int64_t mtime;
  };
  const File files[] = {
      {"S1-20250101-120000.log", 1000},
      {"S1-20250101-120000-dism-apply.log", 3000},
      {"s1-20250102-080000.log", 2000},
      {"S2-20250101-120000.log", 4000},
      {"20250101-120000.log", 5000},
      {"S1-notasession.log", 6000},  // stored, never listed
      {"notes.txt", 7000},
  };
  for (const auto& f : files) {
    const std::string path = tmp / (std::string("clientlogs/") + f.name);
    // One number sets both size and age: a time of 3000 gives 3 bytes. The entry can then be
    // checked for the size and time of its own file.
    WriteFile(path, std::string(static_cast<size_t>(f.mtime / 1000), 'x'));
    setMtime(path, f.mtime);
  }
  // A folder whose name fits the pattern must not appear, since a log is a regular file.
  fs::create_directory(tmp / "clientlogs/S3-20250101-120000.log");

  // Newest first means 5000 down to 1000. The files at 6000 and 7000 are newer still but have
  // names outside the pattern, so they would head the list if the name check were lost.
  auto all = logs.list("", "");
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"20250101-120000.log", "S2-20250101-120000.log",
                                                   "S1-20250101-120000-dism-apply.log", "s1-20250102-080000.log",
                                                   "S1-20250101-120000.log"}));
  const ClientLogInfo& dism = (*all)[2];
  EXPECT_EQ(dism.Serial, "S1");
  EXPECT_EQ(dism.Session, "20250101-120000");
  EXPECT_EQ(dism.Kind, "dism-apply");
  EXPECT_EQ(dism.SizeBytes, 3);
  EXPECT_EQ(dism.ModifiedAt, core::Time::FromUnix(3000));

  // The serial filter ignores case; a log without a serial never passes it.
  EXPECT_EQ(names(*logs.list("S1", "")), (std::vector<std::string>{"S1-20250101-120000-dism-apply.log",
                                                                    "s1-20250102-080000.log",
                                                                    "S1-20250101-120000.log"}));
  EXPECT_EQ(names(*logs.list("", "20250102-080000")), std::vector<std::string>{"s1-20250102-080000.log"});
  // Both filters must hold: four logs share this session, and the serial, compared without case,
  // narrows them to one.
  EXPECT_EQ(names(*logs.list("s2", "20250101-120000")), std::vector<std::string>{"S2-20250101-120000.log"});
  // No match is an empty list, not an error.
  EXPECT_TRUE(logs.list("S9", "")->empty());
}

TEST(ClientLogs, OpenChecksTheNameBeforeTheFileSystem) {
  TempDir tmp;
  clientLogStore logs(tmp / "clientlogs");
  WriteFile(tmp / "clientlogs/S1-20250101-120000.log", "hello");
  // This file really exists one level up, so "../20250101-120000.log" would open if the name were
  // simply joined to the folder. The file and the folder made next likewise exist, so their
  // refusals cannot be put down to a missing file.
  WriteFile(tmp / "20250101-120000.log", "outside the folder");
  WriteFile(tmp / "clientlogs/S1-notasession.log", "stored only");
  fs::create_directory(tmp / "clientlogs/S2-20250101-120000.log");

  auto ok = logs.open("S1-20250101-120000.log");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 5);
  char buf[8] = {};
  // The buffer holds 8 bytes but 5 come back, so the file ends where size() says. Reading at an
  // explicit offset does not depend on the descriptor's position.
  EXPECT_EQ(::pread(ok->fd(), buf, sizeof buf, 0), 5);

  // Two different causes share one error: names that are no log name, and proper names with no
  // regular file behind them, such as S1-20250101-130000.log (absent) and S2-20250101-120000.log
  // (a folder).
  for (const char* name : {"../20250101-120000.log", "S1-notasession.log", "S1-20250101-130000.log",
                           "S2-20250101-120000.log", "clientlogs/S1-20250101-120000.log", ""}) {
    auto r = logs.open(name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(errNoSuchLog)) << name << ": " << r.error().message();
  }
}

}  // namespace
}  // namespace corvane::server
