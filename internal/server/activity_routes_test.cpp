// The operations, event-log and assignment routes through the server's own
// handler, with an admin session made by signing in and technician codes.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/server/activity/assignments.h"
#include "internal/server/activity/events.h"
#include "internal/server/activity/liveops.h"
#include "internal/server/routes_testing.h"
#include "internal/server/server.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

// Sends each request as the admin until a test clears `signedIn_`; from then on requests carry no
// session.
class OperationsRoutes : public testing::RoutesTest {
 protected:
  httpd::ResponseRecorder call(const std::string& method, const std::string& target) {
    // The base class has to be named, because this method hides the longer `call` it forwards to.
    return RoutesTest::call(signedIn_ ? As::admin : As::nobody, method, target);
  }
  bool signedIn_ = true;
};

TEST_F(OperationsRoutes, CancelCallsTheCancelFunctionUntilTheWorkEnds) {
  auto op = server_->liveOps().beginLiveOp("update-check", "Win11", "", "web console", 100);
  int calls = 0;
  // Setting a cancel function is what makes the operation cancellable; the upload further down has
  // none and is refused.
  op->setCancel([&] { ++calls; });
  const std::string path = "/api/v1/operations/" + op->id + "/cancel";

  httpd::ResponseRecorder listed = call("GET", "/api/v1/operations");
  EXPECT_EQ(listed.code, 200);
  EXPECT_NE(listed.body.find("\"cancellable\":true"), std::string::npos) << listed.body;

  // While the work still runs, each request calls the function again, so the count follows the
  // loop: 1, then 2.
  for (int i = 1; i <= 2; ++i) {
    httpd::ResponseRecorder w = call("POST", path);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, "{\"status\":\"cancelling\"}\n");
    EXPECT_EQ(calls, i);
  }
  // The request itself changes the detail text, before the work has reacted.
  EXPECT_EQ(op->detail(), "cancelling\u2026");
  op->finish();
  // The answer stays 200 after the end, so only the unchanged count shows that nothing was called.
  httpd::ResponseRecorder ended = call("POST", path);
  EXPECT_EQ(ended.code, 200);
  EXPECT_EQ(calls, 2);  // an ended operation is not cancelled again
  // An ended operation may not offer the cancel button any more.
  EXPECT_EQ(call("GET", "/api/v1/operations").body.find("cancellable"), std::string::npos);

  auto upload = server_->liveOps().beginLiveOp("capture-upload", "x", "", "", 0);
  httpd::ResponseRecorder refused = call("POST", "/api/v1/operations/" + upload->id + "/cancel");
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"this operation cannot be cancelled\"}\n");
  // An ID that no operation has gives 404, apart from the 409 of one that exists but cannot be
  // cancelled.
  EXPECT_EQ(call("POST", "/api/v1/operations/cap-0123456789ab/cancel").code, 404);

  // The same path answered 200 a moment ago, so the 401 comes from the missing session alone.
  signedIn_ = false;
  EXPECT_EQ(call("POST", path).code, 401);
}


using testing::RoutesTest;

class EventRoutes : public RoutesTest {
 protected:
  // Gives the messages of the listed events in the order of the reply, which lets the tests
  // compare order and count at once. A reply that is not an array gives an empty list.
  std::vector<std::string> listed(const std::string& query = "") {
    auto w = admin("GET", "/api/v1/events" + query);
    // EXPECT and not ASSERT, since an ASSERT can only be used in a function that returns void.
    EXPECT_EQ(w.code, 200) << w.body;
    std::vector<std::string> out;
    auto v = parse(w.body);
    if (v.is_array()) {
      for (const auto& e : v.as_array()) out.push_back(str(e, "message"));
    }
    return out;
  }
};

TEST_F(EventRoutes, ReportsAreCheckedStampedAndListedNewestFirst) {
  // An empty log passes through the streaming path too and must still be a complete array.
  EXPECT_EQ(admin("GET", "/api/v1/events").body, "[]\n");
  // In turn: no body, no JSON, no object, an empty type, no type, a type that is a number, and a
  // duration that is not whole. All get the same message.
  for (const char* body : {"", "not json", "[]", R"({"type":""})", R"({"result":"success"})", R"({"type":5})",
                           R"({"type":"deploy","duration_s":1.5})"}) {
    auto w = admin("POST", "/api/v1/events", body);
    EXPECT_EQ(w.code, 400) << body;
    EXPECT_EQ(w.body, errorReply("body must be an event with a type")) << body;
  }
  // Decoding stops at the end of the object, so text behind it does no harm.
  auto stored = admin("POST", "/api/v1/events", R"({"type":"deploy","message":"m1"} trailing text is ignored)");
  ASSERT_EQ(stored.code, 201) << stored.body;
  auto e = parse(stored.body);
  EXPECT_EQ(str(e, "technician"), "admin");
  // A result that was not sent is stored empty, not guessed.
  EXPECT_EQ(str(e, "result"), "");
  EXPECT_TRUE(core::IsLowerHex(str(e, "id"), 16));

  useTech("Anna", false);
  // Three fields are cleaned before storing: the session loses its dots, slashes and space ("../s
  // 1/.x" becomes "s1x"), the profile ID is cut from 100 to 64 characters, and the assignment ID
  // loses its angle brackets.
  auto w = tech("POST", "/api/v1/events",
                R"({"type":" ","message":"m2","session":"../s 1/.x","profile_id":")" + std::string(100, 'p') +
                    R"(","assignment_id":"a<b>"})");
  ASSERT_EQ(w.code, 201) << w.body;
  e = parse(w.body);
  EXPECT_EQ(str(e, "technician"), "Anna");
  EXPECT_EQ(str(e, "type"), " ");  // given, if blank
  EXPECT_EQ(str(e, "session"), "s1x");
  EXPECT_EQ(str(e, "profile_id"), std::string(64, 'p'));
  EXPECT_EQ(str(e, "assignment_id"), "ab");
  ASSERT_EQ(tech("POST", "/api/v1/events", R"({"type":"capture","message":"m3"})").code, 201);
  // A technician code may add events but not read the log.
  EXPECT_EQ(tech("GET", "/api/v1/events").code, 401);

  const std::vector<std::string> all = {"m3", "m2", "m1"};
  EXPECT_EQ(listed(), all);
  EXPECT_EQ(listed("?limit=2"), (std::vector<std::string>{"m3", "m2"}));
  // %2B is an encoded plus sign; a bare plus in a query stands for a space.
  EXPECT_EQ(listed("?limit=%2B1"), (std::vector<std::string>{"m3"}));
  // Zero, negative, non-numeric, empty and overflowing limits all mean no limit. 3 and 4 are real
  // limits that the three stored events do not exceed.
  for (const char* q : {"?limit=0", "?limit=-1", "?limit=abc", "?limit=3", "?limit=4", "?limit=", "?limit=99999999999999999999"}) {
    EXPECT_EQ(listed(q), all) << q;
  }
}

// A report too large for one line of the log is refused: one oversized body must
// not break every later read.
TEST_F(EventRoutes, OversizedReportsAreRefused) {
  const std::string tooLarge = errorReply(errEventTooLarge.text());
  // A message of 2 MiB is already over the limit for decoding, so this one never becomes an event.
  auto body = admin("POST", "/api/v1/events", R"({"type":"deploy","message":")" + std::string(2 << 20, 'm') + "\"}");
  EXPECT_EQ(body.code, 400);
  EXPECT_EQ(body.body, tooLarge);
  // Within the body's limit, but "<" takes six bytes once stored.
  auto line = admin("POST", "/api/v1/events", R"({"type":"deploy","message":")" + std::string(300000, '<') + "\"}");
  // 300,000 characters of six bytes each make about 1.8 million bytes, so the refusal comes from
  // the append and not from decoding.
  EXPECT_EQ(line.code, 400);
  EXPECT_EQ(line.body, tooLarge);
  // Neither refusal may leave anything behind, not even an empty log file.
  EXPECT_FALSE(core::PathExists(data_ + "/events.ndjson"));
  // A large event that does fit is stored and can be read back, so the limit does not hit ordinary
  // long messages.
  ASSERT_EQ(admin("POST", "/api/v1/events", R"({"type":"deploy","message":")" + std::string(100000, 'm') + "\"}").code,
            201);
  EXPECT_EQ(listed().size(), 1u);
}

TEST_F(EventRoutes, InventoryAndAuditCSV) {
  auto csv = admin("GET", "/api/v1/events.csv");
  EXPECT_EQ(csv.code, 200);
  EXPECT_EQ(csv.Header().Get("Content-Type"), "text/csv");
  EXPECT_EQ(csv.Header().Get("Content-Disposition"), "attachment; filename=\"corvane-audit.csv\"");
  // An empty log still exports the column names.
  EXPECT_EQ(csv.body, csvHeader());
  EXPECT_EQ(admin("GET", "/api/v1/machines").body, "[]\n");

  // The message holds a comma, quotes and a line break, the three things that force a CSV field
  // into quotes.
  ASSERT_EQ(admin("POST", "/api/v1/events", R"({"type":"deploy","result":"failure","serial":"S1","image_name":"Win11","message":"a, \"b\"\nc"})").code, 201);
  // The host name starts with an equals sign, which a spreadsheet would take for a formula.
  ASSERT_EQ(admin("POST", "/api/v1/events", R"({"type":"capture","mac":"AA-BB","hostname":"=cmd|' /C calc'!A0","duration_s":12})").code, 201);
  csv = admin("GET", "/api/v1/events.csv");
  std::vector<std::string> lines;
  // Splits at every line break, including the one inside the quoted message, so lines and records
  // are not the same count here.
  for (size_t start = 0; start < csv.body.size();) {
    size_t end = csv.body.find('\n', start);
    lines.push_back(csv.body.substr(start, end - start));
    start = end + 1;
  }
  // One header line, two lines for the first record and one for the second.
  ASSERT_EQ(lines.size(), 4u) << csv.body;  // the message's line break stays inside its field
  // The first 20 characters are the time, such as 2026-01-01T00:00:00Z, which changes with each
  // run. Quotes inside the field are doubled.
  EXPECT_EQ(lines[1].substr(20), ",deploy,failure,admin,S1,,,,Win11,,0,\"a, \"\"b\"\"");
  EXPECT_EQ(lines[2], "c\"");
  // An apostrophe is put before the equals sign, so a spreadsheet shows the cell as text.
  EXPECT_EQ(lines[3].substr(20), ",capture,,admin,,,AA-BB,'=cmd|' /C calc'!A0,,,12,");

  auto machines = parse(admin("GET", "/api/v1/machines").body);
  // Two machines: the first event is known by its serial, the second, which has none, by its MAC
  // address.
  ASSERT_EQ(machines.as_array().size(), 2u);
  // The machine with the latest activity comes first, so the capture stands before the older
  // deployment.
  EXPECT_EQ(str(machines.as_array()[0], "mac"), "AA-BB");
  EXPECT_EQ(str(machines.as_array()[0], "serial"), "");
  EXPECT_EQ(str(machines.as_array()[1], "last_activity"), "deploy Win11 (failed)");
  // Inventory and export are for the admin only, like the event list.
  EXPECT_EQ(tech("GET", "/api/v1/machines").code, 401);
  EXPECT_EQ(tech("GET", "/api/v1/events.csv").code, 401);
}

// A server whose data folder lies on a small tmpfs of its own, in a mount
// namespace of this test process; what clients can make it keep is scaled down
// to fit.
class SmallVolume : public testing::OnSmallVolume {
 protected:
  static constexpr uint64_t kMiB = 1 << 20;
  // Of the 64 MiB volume, 16 stay free and up to 8 go to client logs. That leaves about 40 MiB for
  // events.
  static constexpr uint64_t kReserve = 16 * kMiB;
  static constexpr int64_t kLogsBytes = 8 * kMiB;
  static constexpr int64_t kEventsShare = 4 * kMiB;

  std::string volumeSize() const override { return "64m"; }
  ServerOptions serverOptions() override {
    ServerOptions o;
    o.clientDataReserve = kReserve;
    // Set far above the 32 logs the flood sends, so it is the limit in bytes that takes effect and
    // not the number of logs.
    o.clientLogsMax = 1000;
    o.clientLogsMaxBytes = kLogsBytes;
    o.backupEventsBytes = kEventsShare;
    return o;
  }
  // Adds up the sizes of the regular files directly in the folder and writes their number to
  // `count`, which must not be null.
  int64_t folderBytes(const std::string& dir, size_t* count) const {
    int64_t sum = 0;
    *count = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      sum += static_cast<int64_t>(e.file_size());
      ++*count;
    }
    return sum;
  }
};

// A technician floods the server with client logs and events: each store keeps
// within its limits, every writer stops with 507 at the reserve, and backups,
// restores, the event list and the audit export go on working.
TEST_F(SmallVolume, AFloodOfClientDataNeverBlocksBackupOrRestore) {
  useTech("flood", false);
  const std::string blob = [] {
    std::string out;
    // Lines are added until the text reaches 1 MiB, so it ends slightly above that. The log count
    // checked below depends on this.
    for (int i = 0; out.size() < 1 * kMiB; ++i) out += core::RandomHex(32) + " step " + std::to_string(i) + "\n";
    return out;
  }();
  // Four times what the logs may keep, 1 MiB each.
  for (int i = 0; i < 4 * static_cast<int>(kLogsBytes / kMiB); ++i) {
    // The serials repeat every seven uploads, but the session carries the running number, so no
    // two uploads share both.
    auto w = tech("POST", fmt::format("/api/v1/logs?serial=S{}&session=20260101-{:06d}", i % 7, i), blob);
    // Every upload is accepted although the store can keep only a few: older logs give way to new
    // ones.
    ASSERT_EQ(w.code, 204) << i << ": " << w.body;
  }
  size_t logs = 0;
  EXPECT_LE(folderBytes(data_ + "/clientlogs", &logs), kLogsBytes);
  // 8 - 1 = 7, because eight logs of slightly more than 1 MiB do not fit in 8 MiB.
  EXPECT_EQ(logs, static_cast<size_t>(kLogsBytes / kMiB) - 1);  // each log is a little over 1 MiB
  auto listedLogs = parse(admin("GET", "/api/v1/logs").body);
  ASSERT_TRUE(listedLogs.is_array());
  EXPECT_EQ(listedLogs.as_array().size(), logs);
  // The newest log is listed first: 4 * 8 - 1 = 31, so its session is 20260101-000031.
  EXPECT_EQ(str(listedLogs.as_array()[0], "session"), fmt::format("20260101-{:06d}", 4 * kLogsBytes / kMiB - 1));

  // Events of 256 KiB until the volume reaches its reserve.
  std::string message = blob.substr(0, 256 * 1024);
  // A raw line break is not allowed inside a JSON string. With only letters, digits and spaces
  // left, the message is also stored at its own length, without escapes.
  std::replace(message.begin(), message.end(), '\n', ' ');
  int stored = 0, refusedCode = 0;
  std::string refusedBody;
  // The bound only keeps a server that never refuses from looping forever: 1000 events would need
  // about 250 MiB.
  for (int i = 0; i < 1000; ++i) {
    // The serial counts up from F0, so the last event stored is F followed by `stored` - 1. The
    // checks on order and on the backup use this.
    auto w = tech("POST", "/api/v1/events", R"({"type":"deploy","serial":"F)" + std::to_string(i) +
                                                 R"(","message":")" + message + "\"}");
    if (w.code == 507) {
      refusedCode = w.code;
      refusedBody = w.body;
      break;
    }
    ASSERT_EQ(w.code, 201) << w.body;
    ++stored;
  }
  ASSERT_EQ(refusedCode, 507) << "the volume never filled";
  // About 40 MiB in pieces of 256 KiB is room for some 160 events, so 100 leaves a margin for what
  // else the volume holds.
  EXPECT_GT(stored, 100);
  EXPECT_NE(refusedBody.find("not enough free space: the event was not stored"), std::string::npos) << refusedBody;
  // The refusal must come before the write, so the reserve is still whole.
  EXPECT_GE(freeBytes(), kReserve);
  // The other writers of client data stop there too, and say why.
  auto log = tech("POST", "/api/v1/logs?serial=S1&session=20260102-000000", blob);
  EXPECT_EQ(log.code, 507);
  EXPECT_NE(log.body.find("the client log was not stored"), std::string::npos) << log.body;
  auto report = tech("POST", "/api/v1/boot-reports", "{}");
  EXPECT_EQ(report.code, 507);
  EXPECT_NE(report.body.find("the boot report was not stored"), std::string::npos) << report.body;
  EXPECT_GE(freeBytes(), kReserve);

  // The event list, a short one and the audit export still answer, with every event.
  auto newest = parse(admin("GET", "/api/v1/events?limit=3").body);
  ASSERT_TRUE(newest.is_array());
  // A short list has to work on a full volume as well, as reading needs no space.
  ASSERT_EQ(newest.as_array().size(), 3u);
  EXPECT_EQ(str(newest.as_array()[0], "serial"), "F" + std::to_string(stored - 1));
  {
    auto all = admin("GET", "/api/v1/events");
    ASSERT_EQ(all.code, 200);
    // No event that was answered with 201 may be missing, and the refused one must not appear.
    EXPECT_EQ(parse(all.body).as_array().size(), static_cast<size_t>(stored));
    auto csv = admin("GET", "/api/v1/events.csv");
    ASSERT_EQ(csv.code, 200);
    // One line for the header and one for each event. This works because the messages hold no line
    // breaks.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), stored + 1);
  }

  // A backup carries the newest events that fit its share, and restores.
  auto backup = admin("GET", "/api/v1/backup");
  // The backup is made while the volume is at its reserve, which is when an admin would need it
  // most.
  ASSERT_EQ(backup.code, 200) << backup.body;
  {
    const std::string zip = root_ + "/backup.zip";
    // Written under `root_` and not in the data folder, which has no space to give.
    testsupport::WriteFile(zip, backup.body);
    // The size of the archive's event log, and the serial of its last line.
    auto r = testsupport::RunTool(
        {"python3", "-c",
         "import json,sys,zipfile; b=zipfile.ZipFile(sys.argv[1]).read('data/events.ndjson'); "
         "print(len(b), b.endswith(b'\\n'), json.loads(b.splitlines()[-1])['serial'])",
         zip});
    ASSERT_EQ(r.status, 0) << r.err;
    int64_t kept = 0;
    char ends[8] = {}, last[32] = {};
    // The widths 7 and 31 leave one byte in each array for the closing zero.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%ld %7s %31s", &kept, ends, last), 3) << r.out;
    EXPECT_LE(kept, kEventsShare);
    // The log is cut at whole lines. Each takes a little over 256 KiB and less than 300, so a
    // backup that fills its share is short of it by less than two lines.
    EXPECT_GT(kept, kEventsShare - 2 * 300 * 1024);
    // True means the last line is complete with its line break.
    EXPECT_STREQ(ends, "True");
    // The cut takes away the oldest events; the newest one has to be there.
    EXPECT_EQ(std::string(last), "F" + std::to_string(stored - 1));
    ::unlink(zip.c_str());
  }
  // The body is moved because it is large and not used again. The restore has to succeed with the
  // volume still at its reserve.
  auto restored = admin("POST", "/api/v1/restore", std::move(backup.body));
  ASSERT_EQ(restored.code, 200) << restored.body;
  // While the restart is due, the download still works.
  EXPECT_EQ(admin("GET", "/api/v1/backup").code, 200);
}

// On a full disk the outcome cannot be saved: 507, and nothing is logged.
TEST_F(SmallVolume, AnOutcomeThatFindsTheDiskFullIs507) {
  useTech("Anna", false);
  // The assignment is written straight into the data folder, so the test needs no image in the
  // library.
  testsupport::WriteFile(data_ + "/assignments.json",
                         R"([{"id":"a1","serial":"S","image_id":"0123456789ab","created_at":"2026-01-01T00:00:00Z"}])");
  const std::string fill = root_ + "/fill";
  {
    std::FILE* f = std::fopen(fill.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string block(1 << 20, 'x');
    // Writes blocks of 1 MiB until one no longer fits whole, which is how the full disk shows
    // itself.
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // Closing writes out what is still buffered, so the disk is full before the request is sent.
    std::fclose(f);
  }
  const std::string event = R"({"type":"deploy","result":"success","assignment_id":"a1"})";
  auto full = tech("POST", "/api/v1/events", event);
  EXPECT_EQ(full.code, 507);
  // The message names the assignment, so that whoever reads it knows which machine is concerned.
  EXPECT_TRUE(core::HasPrefix(str(parse(full.body), "error"),
                              "the disk is full: the deployment outcome was not saved on assignment a1 "))
      << full.body;
  // An event in the log without its saved outcome would be doubled when the client sends it again.
  EXPECT_EQ(admin("GET", "/api/v1/events").body, "[]\n");
  ::unlink(fill.c_str());
  // With space again the very same report is accepted as new, so the refusal left no trace on the
  // assignment.
  EXPECT_EQ(tech("POST", "/api/v1/events", event).code, 201);
}

// Client texts reach the log only escaped: no report, path or stored file forges
// a line of its own.
TEST_F(EventRoutes, ClientTextNeverForgesALogLine) {
  // The JSON breaks off in the middle and has a line break in it, so every attempt to load the
  // assignments fails.
  testsupport::WriteFile(data_ + "/assignments.json", "[{\"id\":\n\"x\"");
  core::log::Capture captured;
  // The path with its encoded line break belongs to no route, hence 404; what matters is how it
  // appears in the log.
  ASSERT_EQ(admin("POST", "/api/v1/events%0AFORGED%20path",
                  R"({"type":"deploy","serial":"S\nFORGED serial"})").code, 404);
  // Every text field carries a line break followed by FORGED, so a field written raw would start a
  // log line with that word.
  auto w = admin("POST", "/api/v1/events",
                 "{\"type\":\"deploy\",\"result\":\"success\",\"serial\":\"S\\nFORGED serial\",\"hostname\":\"H\\r\\nFORGED\","
                 "\"message\":\"\\nFORGED message\",\"assignment_id\":\"abc\\nFORGED\"}");
  EXPECT_EQ(w.code, 500);
  // The assignment ID appears without its line break, cleaned in the same way as in a stored
  // event.
  EXPECT_TRUE(core::HasPrefix(str(parse(w.body), "error"), "the deployment outcome was not saved on assignment "
                                                           "abcFORGED: assignments.json is not valid JSON"))
      << w.body;
  for (const auto& l : captured.lines()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
    // Searching backwards from position 0 can only match at the start. FORGED further along a line
    // is fine, since there it is plainly quoted text.
    EXPECT_NE(l.rfind("FORGED", 0), 0u) << l;
  }
}

// Starts each test with one image and one profile in the library, whose IDs the assignments refer
// to.
class AssignmentRoutes : public RoutesTest {
 protected:
  void SetUp() override {
    // The base class has to be set up first, as the uploads below go through its server.
    RoutesTest::SetUp();
    testsupport::TempDir d;
    // The library is given a real WIM with a single small file.
    std::string wim = testsupport::MakeWim(d / "w.wim", {.files = {{"Windows/x.txt", "x"}}});
    auto up = admin("POST", "/api/v1/images?name=Win11", testsupport::ReadFile(wim));
    ASSERT_EQ(up.code, 201) << up.body;
    image_ = str(parse(up.body), "id");
    // The password gives the profile a secret field. The test of the boot client's fetch needs
    // that to see the profile reported as locked.
    auto p = admin("POST", "/api/v1/profiles", R"({"name":"Office","admin_password":"pw"})");
    ASSERT_EQ(p.code, 200) << p.body;
    profile_ = str(parse(p.body), "id");
  }
  // Takes the fields without the braces, so the tests can put them together from pieces.
  httpd::ResponseRecorder create(const std::string& fields) {
    return admin("POST", "/api/v1/assignments", "{" + fields + "}");
  }
  std::string image_, profile_;
};

TEST_F(AssignmentRoutes, CreationChecksInTheirOrder) {
  const std::string img = R"("image_id":")" + image_ + "\"";
  const std::string prof = R"("profile_id":")" + profile_ + "\"";
  const std::string bad = "body must be an assignment: serial and/or mac, image_id, optional profile_id, computer_name and note";
  // Each row breaks one rule and expects that rule's own message. A placeholder serial is refused
  // even beside a valid MAC address, a computer name needs a profile, and the note of 17,000
  // characters takes the body over its limit of 16,384 bytes.
  struct Case {
    std::string fields;
    int status;
    std::string error;
  } cases[] = {
      {"\"serial\":\"" + std::string(70, 'S') + "\"," + img, 400, "serial number is too long"},
      {R"("serial":"To Be Filled By O.E.M.","mac":"00:1a:2b:3c:4d:5e",)" + img, 400,
       "\"To Be Filled By O.E.M.\" is a placeholder some firmware reports when a PC has no real serial number, so it "
       "cannot identify one machine - use its MAC address instead"},
      {R"("mac":"00:1a:2b:3c:4d",)" + img, 400, "MAC address must be 12 hexadecimal digits, e.g. 00-1A-2B-3C-4D-5E"},
      {R"("serial":" ","mac":" ",)" + img, 400, "identify the machine by its serial number, its MAC address, or both"},
      {R"("serial":"S1","image_id":"0123456789ab")", 400, "choose an image from the library"},
      {R"("serial":"S1","profile_id":"0123456789ab",)" + img, 400, "that deployment profile no longer exists"},
      {R"("serial":"S1","computer_name":"PC-1",)" + img, 400,
       "a computer name is applied by a deployment profile - choose a profile as well"},
      {R"("serial":"S1","computer_name":"1234",)" + img + "," + prof, 400,
       "computer name must contain letters: up to 15 letters, digits and hyphens"},
      {R"("serial":"S1","computer_name":"___",)" + img + "," + prof, 400,
       "computer name must contain letters: up to 15 letters, digits and hyphens"},
      {R"("serial":"S1","image":"x")", 400, bad},
      {R"("serial":5)", 400, bad},
      {R"("serial":"S1","note":")" + std::string(17000, 'n') + "\"," + img, 400, bad},
  };
  for (const auto& c : cases) {
    auto w = create(c.fields);
    // Only the first 100 characters are shown on failure, because one of the rows is very long.
    EXPECT_EQ(w.code, c.status) << c.fields.substr(0, 100);
    EXPECT_EQ(w.body, errorReply(c.error)) << c.fields.substr(0, 100);
  }
  EXPECT_EQ(admin("POST", "/api/v1/assignments", "").body, errorReply(bad));

  // Shows the stored forms: the serial loses its space and tab, the MAC address its hyphens, and
  // the computer name "pc lab 7" becomes PC-LAB-7. Letters turn to capitals in all three.
  auto ok = create(R"("serial":" SN\t42 ","mac":"00-1a-2b-3c-4d-5e","computer_name":"pc lab 7","note":"n",)" + img + "," + prof);
  ASSERT_EQ(ok.code, 201) << ok.body;
  auto reply = parse(ok.body);
  EXPECT_EQ(reply.at("replaced").to_number<int64_t>(), 0);
  const auto& a = reply.at("assignment");
  EXPECT_EQ(str(a, "serial"), "SN42");
  EXPECT_EQ(str(a, "mac"), "001A2B3C4D5E");
  EXPECT_EQ(str(a, "computer_name"), "PC-LAB-7");
  EXPECT_EQ(str(a, "image_name"), "Win11");
  EXPECT_EQ(str(a, "profile_name"), "Office");
  EXPECT_EQ(str(a, "created_by"), "admin");
  // Serials are compared in their stored form, so "sn42" is the same machine as "SN42" and takes
  // its place.
  auto again = parse(create(R"("serial":"sn42",)" + img).body);
  EXPECT_EQ(again.at("replaced").to_number<int64_t>(), 1);
  // The replaced assignment is gone from the list, not kept beside the new one.
  EXPECT_EQ(parse(admin("GET", "/api/v1/assignments").body).as_array().size(), 1u);
}

TEST_F(AssignmentRoutes, TheBootClientFetchesItsAssignmentAndCompletesIt) {
  const std::string img = R"("image_id":")" + image_ + "\"";
  // The older assignment goes by serial and has a profile; the newer one below goes by MAC address
  // and has none. That tells them apart in every reply.
  auto first = parse(create(R"("serial":"SN-1",)" + img + R"(,"profile_id":")" + profile_ + "\"").body);
  const std::string id = str(first.at("assignment"), "id");
  ASSERT_EQ(create(R"("mac":"00:1a:2b:3c:4d:5e",)" + img).code, 201);
  useTech("Anna", false);

  EXPECT_EQ(tech("GET", "/api/v1/assignments/mine").body, errorReply("send the machine's serial and/or mac"));
  // A malformed address counts as sent, so this is a machine without an assignment and not a bad
  // request.
  EXPECT_EQ(tech("GET", "/api/v1/assignments/mine?mac=zz").body, errorReply("no pending assignment for this machine"));
  // The unusable "x" among the addresses is skipped and does not spoil the request.
  auto mine = parse(tech("GET", "/api/v1/assignments/mine?serial=sn-1&mac=x&mac=00-1A-2B-3C-4D-5E").body);
  EXPECT_EQ(str(mine.at("assignment"), "id"), id);  // the serial's, though the MAC's is newer
  EXPECT_EQ(str(mine.at("image"), "name"), "Win11");
  EXPECT_TRUE(mine.at("profile_locked").as_bool());  // a password, and no right to it
  // An empty serial counts as not sent, so the match falls to the addresses.
  auto byMAC = parse(tech("GET", "/api/v1/assignments/mine?serial=&mac=x&mac=00-1A-2B-3C-4D-5E").body);
  EXPECT_EQ(str(byMAC.at("assignment"), "mac"), "001A2B3C4D5E");
  EXPECT_FALSE(has(byMAC, "profile_locked"));

  // A failure is recorded but leaves the assignment pending; only the success after it completes
  // it.
  ASSERT_EQ(tech("POST", "/api/v1/events", R"({"type":"deploy","result":"failure","message":"disk","assignment_id":")" + id + "\"}").code, 201);
  ASSERT_EQ(tech("POST", "/api/v1/events", R"({"type":"deploy","result":"success","hostname":"PC-9","assignment_id":")" + id + "\"}").code, 201);
  // Once completed it is not handed out again, or the PC would be deployed anew at each boot.
  EXPECT_EQ(tech("GET", "/api/v1/assignments/mine?serial=SN-1").code, 404);
  auto list = parse(admin("GET", "/api/v1/assignments").body).as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(str(list[0], "mac"), "001A2B3C4D5E");  // pending first
  EXPECT_EQ(str(list[1], "completed_by"), "Anna");
  EXPECT_EQ(str(list[1], "hostname"), "PC-9");
  EXPECT_EQ(str(list[1], "last_result"), "success");
  // The success replaces the result of the failed try and clears its message "disk" too.
  EXPECT_EQ(str(list[1], "last_message"), "");

  // The image and profile gone: the reply says so, it is no error.
  ASSERT_EQ(admin("DELETE", "/api/v1/profiles/" + profile_).code, 204);
  // It has to be created while the image still exists, since creation refuses an unknown image.
  ASSERT_EQ(create(R"("serial":"SN-2",)" + img).code, 201);
  ASSERT_EQ(admin("DELETE", "/api/v1/images/" + image_).code, 204);
  auto orphan = parse(tech("GET", "/api/v1/assignments/mine?serial=SN-2").body);
  EXPECT_TRUE(orphan.at("image_missing").as_bool());
  // The image object is still in the reply, only empty.
  EXPECT_EQ(str(orphan.at("image"), "id"), "");

  // Under DELETE, "mine" is taken as an ID like any other.
  EXPECT_EQ(admin("DELETE", "/api/v1/assignments/mine").body, errorReply("no such assignment"));
  EXPECT_EQ(tech("DELETE", "/api/v1/assignments/" + id).code, 401);
  EXPECT_EQ(admin("DELETE", "/api/v1/assignments/" + id).code, 204);
  // The second delete finds nothing, which shows that the first one removed it.
  EXPECT_EQ(admin("DELETE", "/api/v1/assignments/" + id).code, 404);
}

// The outcome is saved or the reply says it was not: a 201 tells the boot client
// that its PC will not be handed the same deployment again. The file is held as
// another program can hold it on Windows: a mount over it, which no rename replaces.
TEST_F(AssignmentRoutes, AnEventIsStoredOnlyWithItsOutcomeAndOnlyOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string id = str(parse(create(R"("serial":"SN-1","image_id":")" + image_ + "\"").body).at("assignment"), "id");
  useTech("Anna", false);
  const std::string success = R"({"type":"deploy","result":"success","session":"s-1","assignment_id":")" + id + "\"}";
  // Counts only events of type deploy, so entries of another type cannot disturb the numbers.
  auto deploys = [&] {
    int n = 0;
    auto list = parse(admin("GET", "/api/v1/events").body);
    for (const auto& e : list.as_array()) n += str(e, "type") == "deploy";
    return n;
  };

  // From here the process has its own mount table, so the mount over the file is not seen by the
  // rest of the system.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Marks all mounts private. Where they are shared, the new one would otherwise spread to the
  // namespace it came from.
  ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const std::string file = data_ + "/assignments.json", held = root_ + "/held.json";
  // The copy has the same content, so the server can still read its assignments and fails only
  // when it replaces the file.
  std::filesystem::copy_file(file, held);
  ASSERT_EQ(::mount(held.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0);
  // Only this request runs under the mount, which is removed before anything is checked, so a
  // failed check cannot leave it in place.
  auto refused = tech("POST", "/api/v1/events", success);
  ::umount2(file.c_str(), MNT_DETACH);
  EXPECT_EQ(refused.code, 500);
  EXPECT_TRUE(core::HasPrefix(str(parse(refused.body), "error"),
                              "the deployment outcome was not saved on assignment " + id + ": "))
      << refused.body;
  EXPECT_EQ(deploys(), 0);  // nothing logged that the PC will send again
  // The assignment is still pending, so the PC can try again.
  EXPECT_EQ(tech("GET", "/api/v1/assignments/mine?serial=SN-1").code, 200);

  // Sent again, it is stored; sent once more, it is the same event.
  auto stored = tech("POST", "/api/v1/events", success);
  ASSERT_EQ(stored.code, 201) << stored.body;
  auto repeated = tech("POST", "/api/v1/events", success);
  EXPECT_EQ(repeated.code, 200) << repeated.body;
  // The same ID and time prove that the reply describes the first event and not a second one that
  // was dropped.
  EXPECT_EQ(str(parse(repeated.body), "id"), str(parse(stored.body), "id"));
  EXPECT_EQ(str(parse(repeated.body), "time"), str(parse(stored.body), "time"));
  EXPECT_EQ(deploys(), 1);
  EXPECT_EQ(tech("GET", "/api/v1/assignments/mine?serial=SN-1").code, 404);

  // A failure sent twice is one try; a try of a new session is another.
  ASSERT_EQ(create(R"("serial":"SN-2","image_id":")" + image_ + "\"").code, 201);
  auto mine = parse(tech("GET", "/api/v1/assignments/mine?serial=SN-2").body);
  const std::string second = str(mine.at("assignment"), "id");
  // The session tells one try from another, so it is the only field that changes between the
  // calls.
  auto failure = [&](const std::string& session) {
    return tech("POST", "/api/v1/events",
                R"({"type":"deploy","result":"failure","message":"disk","session":")" + session +
                    R"(","assignment_id":")" + second + "\"}")
        .code;
  };
  EXPECT_EQ(failure("s-2"), 201);
  // 200 and not 201: this try is already on record.
  EXPECT_EQ(failure("s-2"), 200);
  EXPECT_EQ(failure("s-3"), 201);
  // The success, the try of s-2 and the try of s-3. The two resends add nothing.
  EXPECT_EQ(deploys(), 3);
}

// What a pending assignment meets when its image or profile goes: the admin is
// told how many before the delete, and the list says it after.
TEST_F(AssignmentRoutes, DeletingWhatAPendingAssignmentUsesIsToldBeforeAndAfter) {
  const std::string img = R"("image_id":")" + image_ + "\"";
  const std::string prof = R"(,"profile_id":")" + profile_ + "\"";
  ASSERT_EQ(create(R"("serial":"SN-1",)" + img + prof).code, 201);
  ASSERT_EQ(create(R"("serial":"SN-2",)" + img).code, 201);
  // The third assignment uses both image and profile but is completed just below, so it must not
  // count anywhere.
  const std::string done = str(parse(create(R"("serial":"SN-3",)" + img + prof).body).at("assignment"), "id");
  useTech("Anna", false);
  ASSERT_EQ(tech("POST", "/api/v1/events", R"({"type":"deploy","result":"success","assignment_id":")" + done + "\"}").code, 201);

  // Three assignments name the image and two the profile, but without the completed SN-3 that
  // makes 2 and 1. The last two rows send neither and both, which are refused alike.
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"image_id=" + image_, 200, "{\"pending\":2}\n"},
      {"profile_id=" + profile_, 200, "{\"pending\":1}\n"},
      {"image_id=0123456789ab", 200, "{\"pending\":0}\n"},
      {"", 400, errorReply("send either image_id or profile_id")},
      {"image_id=" + image_ + "&profile_id=" + profile_, 400, errorReply("send either image_id or profile_id")},
  };
  for (const auto& c : cases) {
    auto w = admin("GET", "/api/v1/assignments/using?" + c.query);
    EXPECT_EQ(w.code, c.status) << c.query;
    EXPECT_EQ(w.body, c.body) << c.query;
  }
  EXPECT_EQ(tech("GET", "/api/v1/assignments/using?image_id=" + image_).code, 401);

  // Maps each serial to what is reported missing: nothing, "image", "profile", or "imageprofile"
  // for both.
  auto flags = [&] {
    std::map<std::string, std::string> out;
    auto list = parse(admin("GET", "/api/v1/assignments").body);
    for (const auto& a : list.as_array()) {
      out[str(a, "serial")] = std::string(has(a, "image_missing") ? "image" : "") + (has(a, "profile_missing") ? "profile" : "");
    }
    return out;
  };
  // Before any delete no flag is set, so those seen later come from the deletes.
  EXPECT_EQ(flags(), (std::map<std::string, std::string>{{"SN-1", ""}, {"SN-2", ""}, {"SN-3", ""}}));
  ASSERT_EQ(admin("DELETE", "/api/v1/profiles/" + profile_).code, 204);
  // SN-2 never had a profile and SN-3 is completed, so only SN-1 is affected.
  EXPECT_EQ(flags(), (std::map<std::string, std::string>{{"SN-1", "profile"}, {"SN-2", ""}, {"SN-3", ""}}));
  ASSERT_EQ(admin("DELETE", "/api/v1/images/" + image_).code, 204);
  // A completed one is history: what it used is not its concern.
  EXPECT_EQ(flags(), (std::map<std::string, std::string>{{"SN-1", "imageprofile"}, {"SN-2", "image"}, {"SN-3", ""}}));
  // The flags are worked out for each list and never saved, so they cannot go stale in the file.
  EXPECT_EQ(testsupport::ReadFile(data_ + "/assignments.json").find("missing"), std::string::npos);
}

TEST_F(AssignmentRoutes, RecentDeploymentOfTheCaller) {
  useTech("Anna", false);
  EXPECT_EQ(tech("GET", "/api/v1/deploy/recent").body, errorReply("no previous deployment to repeat"));
  const std::string img = R"("image_id":")" + image_ + "\"";
  // This event has the profile's ID but no name, so the name expected below can only come from the
  // library.
  ASSERT_EQ(tech("POST", "/api/v1/events", R"({"type":"deploy","result":"success","profile_id":")" + profile_ + "\"," + img + "}").code, 201);
  // Newer than the success but a failure, so it must be passed over.
  ASSERT_EQ(tech("POST", "/api/v1/events", R"({"type":"deploy","result":"failure","profile":"Other",)" + img + "}").code, 201);
  // Newer still and a success, but the admin's. Each caller gets only a deployment of their own.
  ASSERT_EQ(admin("POST", "/api/v1/events", R"({"type":"deploy","result":"success","profile":"Other",)" + img + "}").code, 201);
  auto recent = parse(tech("GET", "/api/v1/deploy/recent").body);
  EXPECT_EQ(str(recent.at("image"), "id"), image_);
  EXPECT_EQ(str(recent, "profile_id"), profile_);
  EXPECT_EQ(str(recent, "profile_name"), "Office");
  EXPECT_FALSE(has(recent, "profile_missing"));

  // The admin's own names a profile without its ID: none, then one, then two of that name.
  auto byAdmin = parse(admin("GET", "/api/v1/deploy/recent").body);
  // No profile is called "Other" yet, so the reply keeps the name and marks it missing.
  EXPECT_TRUE(byAdmin.at("profile_missing").as_bool());
  EXPECT_EQ(str(byAdmin, "profile_name"), "Other");
  ASSERT_EQ(admin("POST", "/api/v1/profiles", R"({"name":"Other"})").code, 200);
  byAdmin = parse(admin("GET", "/api/v1/deploy/recent").body);
  // With exactly one profile of that name the event can be tied to it after all.
  EXPECT_FALSE(has(byAdmin, "profile_missing"));
  ASSERT_EQ(admin("POST", "/api/v1/profiles", R"({"name":"Other"})").code, 200);
  // Two profiles of the same name are allowed, but then the name no longer decides, and the reply
  // goes back to missing.
  EXPECT_TRUE(parse(admin("GET", "/api/v1/deploy/recent").body).at("profile_missing").as_bool());

  ASSERT_EQ(admin("DELETE", "/api/v1/images/" + image_).code, 204);
  // Unlike a missing profile, a missing image ends in an error, because without it there is
  // nothing to repeat.
  EXPECT_EQ(tech("GET", "/api/v1/deploy/recent").body, errorReply("the image last deployed is no longer in the library"));
}

}  // namespace
}  // namespace corvane::server
