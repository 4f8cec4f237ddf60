/*
 * Runs the event log against real files in temporary folders. The tests fill a log through append
 * or by putting bytes straight on disk, then compare what the forward, backward and inventory
 * readers return. The small helpers build events with a fixed default time and marshal them with
 * the log's own writer, so expected file contents can be compared byte for byte. Further tests
 * call the token filter, the machine fold and the CSV writer directly.
 */
#include "internal/server/activity/events.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The parse result is used unchecked, so `t` must be a valid time.
core::Time at(std::string_view t) { return *core::Time::Parse(t); }

// Nothing here varies between calls, which lets a test build the same event again to get the bytes
// it expects on disk.
Event ev(std::string id, std::string type, std::string serial = "", std::string time = "2026-03-01T10:00:00Z") {
  return Event{.ID = std::move(id), .Time = at(time), .Type = std::move(type), .Serial = std::move(serial)};
}

std::string line(const Event& e) { return core::json::Marshal(e) + "\n"; }

// The callback never stops the scan, so this returns the IDs of the whole log and also fails the
// test if reading reports an error.
std::vector<std::string> idsForward(eventLog& log) {
  std::vector<std::string> ids;
  EXPECT_TRUE(log.forEach([&](Event&& e) {
    ids.push_back(e.ID);
    return true;
  }));
  return ids;
}

std::vector<std::string> idsNewest(eventLog& log) {
  std::vector<std::string> ids;
  EXPECT_TRUE(log.forEachNewest([&](Event&& e) {
    ids.push_back(e.ID);
    return true;
  }));
  return ids;
}

TEST(SanitizeToken, KeepsTokenCharactersOnly) {
  // In the second case the dots, slashes and the space go and the rest closes up; in the third
  // both bytes of the accented letter and the stray 0xff go. The fifth shows that dropped
  // characters do not use up the limit of 64.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"20250101-120000", "20250101-120000"},
      {"../a/b.c d_e", "abcd_e"},
      {"caf\xc3\xa9\xff-x", "caf-x"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(10, '/') + std::string(70, 'b'), std::string(64, 'b')},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeToken(c.in), c.out) << c.in;
  EXPECT_EQ(newEventID().size(), 16u);
  EXPECT_TRUE(core::IsLowerHex(newEventID(), 16));
  EXPECT_NE(newEventID(), newEventID());
}

TEST(EventLog, AppendsCompactLinesToAPrivateFile) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  EXPECT_TRUE(idsForward(log).empty());  // no file yet
  ASSERT_TRUE(log.append(ev("a", "deploy")));
  ASSERT_TRUE(log.append(ev("b", "capture")));
  struct stat st {};
  ASSERT_EQ(::stat(log.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Built by `line`, the expected text also proves that nothing stands between two events but one
  // LF.
  EXPECT_EQ(ReadFile(log.path), line(ev("a", "deploy")) + line(ev("b", "capture")));
  EXPECT_EQ(idsForward(log), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(idsNewest(log), (std::vector<std::string>{"b", "a"}));
  auto one = log.newest(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].ID, "b");
}

TEST(EventLog, AnAppendThatWouldCutIntoTheReserveWritesNothing) {
  TempDir d;
  // A reserve of 0 lets the first event in, so there is a file whose content must survive the
  // refusal.
  eventLog open(d / "events.ndjson", 0);
  ASSERT_TRUE(open.append(ev("a", "deploy")));
  // No real volume has this much free space, so the append is refused whatever machine runs the
  // test.
  eventLog tight(d / "events.ndjson", UINT64_MAX / 2);
  auto st = tight.append(ev("b", "deploy"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(platform::ErrVolumeReserve));
  // rfind with position 0 matches at the start alone, so the rest of the message, which depends on
  // the machine, is left open.
  EXPECT_EQ(st.error().message().rfind("not enough free space: the event was not stored: the drive holding " + d.path(),
                                       0),
            0u)
      << st.error().message();
  EXPECT_EQ(ReadFile(d / "events.ndjson"), line(ev("a", "deploy")));
}

// Whatever sits on disk, every reader serves the whole event lines and skips the
// rest, and nothing stops the reading: a torn line, hand edits, a 2 MiB line.
TEST(EventLog, ReadersSkipLinesThatAreNoEvent) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  std::string atLimit = line(ev("limit", "deploy"));
  // The last two bytes are "}" and the LF, and white space before "}" is valid JSON. The padding
  // thus brings the line to exactly 1048576 bytes without changing the event.
  atLimit.insert(atLimit.size() - 2, std::string(kEventLineLimit - atLimit.size(), ' '));  // spaces before "}"
  ASSERT_EQ(atLimit.size(), kEventLineLimit);
  std::string overLimit = atLimit;
  // One more space makes 1048577 bytes, so this copy must be skipped while `atLimit` is served.
  overLimit.insert(overLimit.size() - 2, " ");
  // Blanks and a CR around the object must not hide the event.
  const std::string crlf = "  " + core::json::Marshal(ev("e2", "capture")) + " \r\n";
  std::string content = line(ev("e1", "deploy")) +
                        "{\"id\":\"torn\",\"time\":\"2026-03-01T10:00:00Z\",\"ty\n" +  // torn by a crash
                        crlf + "\n\n   \n" + "not json\n" + "[1,2]\n" + "{\"id\":\"bad\",\"duration_s\":\"x\"}\n" +
                        "{\"id\":\"trail\"} {}\n" + "{\"id\":\"huge\",\"message\":\"" + std::string(2 << 20, 'm') +
                        "\"}\n" + atLimit + overLimit + line(ev("e3", "deploy", "S1")) +
                        core::json::Marshal(ev("last", "deploy"));  // a last line without LF
  WriteFile(log.path, content);

  // Absent are "torn" (cut JSON), "bad" (a text as duration), "trail" (a second value after the
  // object), "huge" and the second "limit" (both too long).
  const std::vector<std::string> want = {"e1", "e2", "limit", "e3", "last"};
  EXPECT_EQ(idsForward(log), want);
  std::vector<std::string> reversed(want.rbegin(), want.rend());
  EXPECT_EQ(idsNewest(log), reversed);
  auto machines = log.machines();
  ASSERT_TRUE(machines);
  // Of all the events served, just "e3" has a serial and none has a MAC, so one machine comes out.
  ASSERT_EQ(machines->size(), 1u);
  EXPECT_EQ((*machines)[0].Serial, "S1");
}

TEST(EventLog, BackwardReadingMatchesForwardAcrossChunkBoundaries) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  // The fixed seed gives the same mix of sizes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string content;
  std::vector<std::string> want;
  for (int i = 0; i < 120; ++i) {
    Event e = ev("id" + std::to_string(i), "deploy");
    // Sizes around the read chunk and the line limit, and small ones between.
    size_t sizes[] = {10, 65536 - 120, 65536 + 3, 200000, kEventLineLimit - 200, kEventLineLimit + 5};
    // The message is only part of the line; the JSON around it pushes the sizes near 65536 to
    // different places relative to the chunk edges. The last size is over the limit by its message
    // alone.
    size_t n = sizes[rng() % 6];
    e.Message.assign(n, static_cast<char>('a' + i % 26));
    std::string l = line(e);
    content += l;
    // The same rule as the readers': the length with the LF may reach the limit but not pass it.
    if (l.size() <= kEventLineLimit) want.push_back(e.ID);
  }
  WriteFile(log.path, content);
  EXPECT_EQ(idsForward(log), want);
  std::vector<std::string> reversed(want.rbegin(), want.rend());
  EXPECT_EQ(idsNewest(log), reversed);
}

TEST(EventLog, AnEventTooLargeForOneLineIsRefused) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  Event big = ev("big", "deploy");
  // 1048576 / 6 gives 174762 characters, written as 1048572 bytes. The rest of the object needs
  // more than the 4 bytes left, although the message itself is far below the limit.
  big.Message.assign(kEventLineLimit / 6, '<');  // each one written as \u003c
  auto st = log.append(big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errEventTooLarge));
  // The size is checked before the file is opened, so nothing has been written.
  EXPECT_FALSE(testsupport::ReadFile(log.path).size());
}

TEST(EventLog, EveryFieldTheWriterWritesCountsTowardTheLine) {
  // Each field alone, with a text written longer than it is ("<" as six bytes).
  const std::string text = "Latitude <7440> & \u2028 caf\xc3\xa9 \xff";
  struct Case {
    const char* field;
    std::function<void(Event&)> set;
  } cases[] = {
      {"id", [&](Event& e) { e.ID = text; }},
      {"time", [&](Event& e) { e.Time = at("2026-03-01T10:00:00.123456789+02:00"); }},
      {"type", [&](Event& e) { e.Type = text; }},
      {"result", [&](Event& e) { e.Result = text; }},
      {"technician", [&](Event& e) { e.Technician = text; }},
      {"serial", [&](Event& e) { e.Serial = text; }},
      {"model", [&](Event& e) { e.Model = text; }},
      {"mac", [&](Event& e) { e.MAC = text; }},
      {"hostname", [&](Event& e) { e.Hostname = text; }},
      {"image_id", [&](Event& e) { e.ImageID = text; }},
      {"image_name", [&](Event& e) { e.ImageName = text; }},
      {"profile", [&](Event& e) { e.Profile = text; }},
      {"duration_s", [&](Event& e) { e.DurationS = -1234567890123; }},
      {"message", [&](Event& e) { e.Message = text; }},
      {"session", [&](Event& e) { e.Session = text; }},
      {"profile_id", [&](Event& e) { e.ProfileID = text; }},
      {"assignment_id", [&](Event& e) { e.AssignmentID = text; }},
  };
  Event all;
  for (const auto& c : cases) {
    Event e;
    // The setter runs twice: on a fresh event, so a miscounted field is named in the failure, and
    // on `all`, which gathers every field for the check after the loop.
    c.set(e);
    c.set(all);
    EXPECT_EQ(eventLineSize(e), line(e).size()) << c.field;
  }
  EXPECT_EQ(eventLineSize(all), line(all).size());

  // A line at the limit is stored; one byte more, from a field without text, is not.
  TempDir d;
  eventLog log(d / "events.ndjson");
  Event fits = ev("fits", "deploy");
  fits.DurationS = 9;
  fits.Message = "m";
  // Duration and message are set before the line is measured, so both are already in it and each
  // further "m" adds exactly one byte.
  fits.Message.append(kEventLineLimit - line(fits).size(), 'm');
  ASSERT_EQ(line(fits).size(), kEventLineLimit);
  ASSERT_TRUE(log.append(fits));
  Event over = fits;
  // "past" is as long as "fits", so the one byte too many comes from the second digit of the
  // duration, 10 instead of 9.
  over.ID = "past";
  over.DurationS = 10;
  auto st = log.append(over);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(errEventTooLarge));
  EXPECT_EQ(idsForward(log), std::vector<std::string>{"fits"});
}

TEST(EventLog, AnAppendAfterATornLineStartsANewLine) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  // The second line stops in the middle of a string and has no LF, as after a crash.
  WriteFile(log.path, line(ev("a", "deploy")) + "{\"id\":\"half");
  ASSERT_TRUE(log.append(ev("b", "deploy")));
  // The torn text stays on disk and merely gets its LF, which makes it a line of its own that
  // readers skip.
  EXPECT_EQ(ReadFile(log.path), line(ev("a", "deploy")) + "{\"id\":\"half\n" + line(ev("b", "deploy")));
  EXPECT_EQ(idsForward(log), (std::vector<std::string>{"a", "b"}));
}

// A disk that fills up in the middle of a line: the part that was written is
// taken back, so the next event does not glue onto it.
TEST(EventLog, AShortWriteIsTakenBack) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  ASSERT_TRUE(log.append(ev("a", "deploy")));
  const std::string before = ReadFile(log.path);

  struct sigaction ignore {}, old {};
  // By default this signal ends the process when a write passes the file size limit; ignored, it
  // leaves the write to return a short count or an error.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  // The log may grow by 20 bytes, less than one event line, so the write stops partway.
  small.rlim_cur = before.size() + 20;  // room for part of the next line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = log.append(ev("b", "deploy"));
  // The limit holds for the whole process, so it is lifted before the checks below, which may end
  // the test early.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(st);
  // The message names the 20 bytes that were written, proof that this was a short write and not
  // one that failed outright.
  EXPECT_NE(st.error().message().find("20 of"), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadFile(log.path), before);
  // With the limit gone the same log takes an event again, and "c" starts on a line of its own.
  ASSERT_TRUE(log.append(ev("c", "deploy")));
  EXPECT_EQ(idsForward(log), (std::vector<std::string>{"a", "c"}));
}

TEST(MachinesFrom, FoldsEventsInFileOrder) {
  auto e = [](std::string serial, std::string mac, std::string type, std::string time) {
    Event x = ev("", std::move(type), std::move(serial), std::move(time));
    x.MAC = std::move(mac);
    return x;
  };
  Event macOnly = e("", "AA-BB", "deploy", "2026-03-01T09:00:00Z");
  Event withSerial = e("S1", "AA-BB", "deploy", "2026-03-01T10:00:00Z");
  withSerial.Model = "Latitude";
  withSerial.Hostname = "PC-1";
  Event failed = e("S1", "", "deploy", "2026-03-01T11:00:00Z");
  failed.ImageName = "Win11";
  failed.Result = "failure";
  Event sameTime = e("S1", "", "capture", "2026-03-01T11:00:00Z");  // later line, equal time: it decides
  Event older = e("S1", "CC-DD", "deploy", "2026-03-01T08:00:00Z");  // earlier time, later line
  older.Hostname = "OLD";
  older.Model = "Latitude 7440";
  Event nobody = e("", "", "deploy", "2026-03-02T00:00:00Z");

  // Two rows come from six events: `macOnly` keeps its own row although `withSerial` has the same
  // MAC, and `nobody` has neither key and is left out in spite of the latest time.
  auto rows = machinesFrom({macOnly, withSerial, failed, sameTime, older, nobody});
  ASSERT_EQ(rows.size(), 2u);
  const Machine& s1 = rows[0];
  EXPECT_EQ(s1.Serial, "S1");
  EXPECT_EQ(s1.Model, "Latitude 7440");  // the last non-empty, whatever the time
  EXPECT_EQ(s1.MAC, "CC-DD");
  EXPECT_EQ(s1.LastSeen, at("2026-03-01T11:00:00Z"));
  EXPECT_EQ(s1.LastActivity, "capture");
  // `older` names "OLD" but is not the latest, and the two events at 11:00 have no hostname, so
  // the name from 10:00 stays.
  EXPECT_EQ(s1.LastHostname, "PC-1");
  // Counted are `withSerial`, `failed` and `older`: a failed deploy counts, and so does one that
  // comes out of time order.
  EXPECT_EQ(s1.Deploys, 3);
  EXPECT_EQ(s1.Captures, 1);
  const Machine& byMAC = rows[1];
  EXPECT_EQ(byMAC.Serial, "");
  EXPECT_EQ(byMAC.MAC, "AA-BB");
  EXPECT_EQ(byMAC.Deploys, 1);

  EXPECT_EQ(machinesFrom({failed})[0].LastActivity, "deploy Win11 (failed)");
}

// The inventory is kept between requests while the file only grows, and read
// anew when it was rewritten or replaced.
TEST(EventLog, MachinesFollowAppendsRewritesAndReplacements) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  // Gives "serial:deploys" for each row, sorted by text so that the order of the rows plays no
  // part. The calls share one log, so later ones meet the cache left by earlier ones.
  auto serials = [&] {
    std::vector<std::string> out;
    auto rows = log.machines();
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& m : *rows) out.push_back(m.Serial + ":" + std::to_string(m.Deploys));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(serials().empty());
  ASSERT_TRUE(log.append(ev("1", "deploy", "S1")));
  EXPECT_EQ(serials(), (std::vector<std::string>{"S1:1"}));
  ASSERT_TRUE(log.append(ev("2", "deploy", "S1")));
  ASSERT_TRUE(log.append(ev("3", "deploy", "S2")));
  // The first line is in the cache by now and the two new ones are folded onto it; S1 would show 3
  // if the first were counted again.
  EXPECT_EQ(serials(), (std::vector<std::string>{"S1:2", "S2:1"}));

  // The same length, other content, written in place.
  std::string text = ReadFile(log.path);
  // Both texts are four characters, so the size stays the same and cannot give the change away.
  text.replace(text.find("\"S2\""), 4, "\"S3\"");
  // Opened without truncating, the file keeps its identity as well, which leaves the modification
  // time as the one sign of the rewrite.
  int fd = ::open(log.path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  // The time is set 5 seconds ahead because a coarse clock could otherwise give the rewrite the
  // same time as the last append. UTIME_OMIT leaves the access time alone.
  timespec later[2] = {{0, UTIME_OMIT}, {::time(nullptr) + 5, 0}};
  ::futimens(fd, later);
  ::close(fd);
  EXPECT_EQ(serials(), (std::vector<std::string>{"S1:2", "S3:1"}));
}

TEST(EventLog, MachinesFollowAReplacedFile) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  ASSERT_TRUE(log.append(ev("1", "deploy", "OLD")));
  // This call fills the cache from the file that is about to be replaced.
  ASSERT_TRUE(log.machines());
  WriteFile(d / "restored", line(ev("9", "deploy", "NEW")) + line(ev("8", "deploy", "NEW")));
  // The rename puts a different file under the same path, and its number on the volume tells the
  // cache to start over.
  ASSERT_EQ(::rename((d / "restored").c_str(), log.path.c_str()), 0);
  auto rows = log.machines();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Serial, "NEW");
  EXPECT_EQ((*rows)[0].Deploys, 2);
  // A last line without its LF counts, and is read again once it is whole.
  std::string text = ReadFile(log.path) + core::json::Marshal(ev("7", "capture", "NEW"));
  WriteFile(log.path, text);
  rows = log.machines();
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Captures, 1);
  // The append first ends the open line with an LF, so event 7 becomes a whole line and event 6
  // follows it.
  ASSERT_TRUE(log.append(ev("6", "capture", "NEW")));
  rows = log.machines();
  ASSERT_TRUE(rows);
  // Had event 7 been kept in the cache while it lacked its LF, it would be counted again here and
  // give 3.
  EXPECT_EQ((*rows)[0].Captures, 2);
}

TEST(AuditCSV, FieldsAreQuotedAndFormulasDefused) {
  // A leading formula character gets the single quote, and the double quotes are decided on the
  // result: the CR case needs both, the tab case just the first.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {" lead", "\" lead\""},
      {"\xc2\xa0nbsp", "\"\xc2\xa0nbsp\""},
      {"\\.", "\"\\.\""},
      {"=1+2", "'=1+2"},
      {"+cmd", "'+cmd"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
  };
  for (const auto& c : cases) {
    std::string out;
    appendCSVField(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_EQ(csvHeader(), "time,type,result,technician,serial,model,mac,hostname,image,profile,duration_s,message\n");
  // The comma in the serial must bring quotes, and the .75 of the second must be cut off.
  Event e = ev("x", "deploy", "S,1", "2026-03-01T10:00:00.75Z");
  e.ImageName = "Win11";
  e.ImageID = "not exported";
  e.Message = "line\nbreak";
  std::string rec;
  appendCSVRecord(rec, e);
  // The runs of commas are empty fields: result and technician, then model, MAC and hostname, then
  // the profile.
  EXPECT_EQ(rec, "2026-03-01T10:00:00Z,deploy,,,\"S,1\",,,,Win11,,0,\"line\nbreak\"\n");
}

TEST(AuditCSV, AStoredOffsetStaysInTheExportAndTheListShowsTheSameMoment) {
  TempDir d;
  eventLog log(d / "events.ndjson");
  // The log is written by hand because the stored offsets are the point. The third time lies on
  // another day in UTC: 23:30 at -05:30 is 05:00 on the next day, March 1.
  WriteFile(log.path, std::string(R"({"id":"a","time":"2026-03-01T12:00:00.5+02:00","type":"deploy"})") + "\n" +
                          R"({"id":"b","time":"2026-03-01T10:00:01Z","type":"deploy"})" + "\n" +
                          R"({"id":"c","time":"2026-02-28T23:30:00-05:30","type":"deploy"})" + "\n");
  std::vector<std::string> csvTimes, listTimes;
  ASSERT_TRUE(log.forEach([&](Event&& e) {
    std::string rec;
    appendCSVRecord(rec, e);
    // The time is the first field and has no comma in it, so the text up to the first comma is the
    // whole of it.
    csvTimes.push_back(rec.substr(0, rec.find(',')));
    std::string json = core::json::Marshal(e);
    size_t at = json.find("\"time\":");
    // `"time":` is 7 characters long; the value runs from there to the next comma and keeps its
    // quotes, which is why the expected texts have them too.
    listTimes.push_back(json.substr(at + 7, json.find(',', at) - at - 7));
    return true;
  }));
  EXPECT_EQ(csvTimes, (std::vector<std::string>{"2026-03-01T12:00:00+02:00", "2026-03-01T10:00:01Z",
                                                "2026-02-28T23:30:00-05:30"}));
  // The event list writes times in UTC, as every reply does.
  EXPECT_EQ(listTimes, (std::vector<std::string>{R"("2026-03-01T10:00:00.5Z")", R"("2026-03-01T10:00:01Z")",
                                                 R"("2026-03-01T05:00:00Z")"}));
}

}  // namespace
}  // namespace corvane::server
