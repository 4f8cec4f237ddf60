// The boot-report, client-log, boot-media status and technician policy routes
// through the server's own handler.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/httpd/detail.h"
#include "internal/server/activity/activity.h"
#include "internal/server/routes_testing.h"
#include "internal/server/server_test_access.h"
#include "internal/server/settings/config.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;
using testsupport::ReadFile;

// Drives the routes that boot clients and the console use for reports, logs, media status and
// technician policy, and checks status, exact body, log line and what is left on disk. Short tests
// send one request after another through the fixture's helpers. The tests on load call the
// server's handler from many threads with bodies that stall on demand, wait until the server has
// settled in a known state, and only then look at slots, memory or disk space. Such threads must
// be let go before they are joined, so each of these tests sets a scope guard that does both.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A failed stat is reported here but does not stop the test; st was zeroed, so the caller then
  // compares against mode 0.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits, so a regular file of mode 0600 gives exactly 0600.
  return st.st_mode & 07777;
}

// The arguments are pasted in without escaping. `extra` lands after the machine object and so has
// to begin with a comma; it may repeat an earlier key, as the schema version case does.
std::string reportJSON(const std::string& id, const std::string& serial, const std::string& version,
                       const std::string& extra = "") {
  return R"({"schema_version":1,"id":")" + id + R"(","session_id":"20250314-081502","started_at":"2026-01-01T10:00:00Z",)"
         R"("captured_at":"2026-01-01T10:00:30Z","client":{"version":")" + version +
         R"(","goos":"windows","goarch":"amd64"},"machine":{"model":"Latitude","serial":")" + serial + "\"}" + extra +
         "}";
}

class BootReportRoutes : public RoutesTest {};

TEST_F(BootReportRoutes, FixtureIsStoredPrivatelyStampedAndListed) {
  EXPECT_EQ(admin("GET", "/api/v1/boot-reports").body, "[]\n");  // no folder yet
  useTech("Anna", false);
  const std::string fixture =
      ReadFile(testsupport::SourceDir() + "/internal/bootreportstore/testdata/client_report.json");
  ASSERT_FALSE(fixture.empty());
  core::log::Capture logged;
  core::Time before = core::Time::Now();
  // White space after the document is accepted even by the strict decode; other trailing text is
  // refused, as the next test shows.
  auto w = tech("POST", "/api/v1/boot-reports", fixture + "\n \n");
  ASSERT_EQ(w.code, 201) << w.body;
  auto stored = parse(w.body);
  EXPECT_EQ(str(stored, "id"), "br-20250314-0815-7f3a9c21d4e6");
  auto received = core::Time::Parse(str(stored, "received_at"));
  ASSERT_TRUE(received);
  EXPECT_GE(*received, before);  // the client's own received_at is replaced
  EXPECT_FALSE(has(stored, "boot_log_tail"));

  // The report's id is also its file name, with .json added.
  const std::string file = data_ + "/bootreports/br-20250314-0815-7f3a9c21d4e6.json";
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(data_ + "/bootreports"), 0700u);
  // The model is logged in quotes and may hold spaces; the other texts from the client are escaped
  // but stand bare.
  EXPECT_TRUE(logged.contains(
      "boot report br-20250314-0815-7f3a9c21d4e6: session=20250314-081502-5CG1234XYZ arch=amd64 "
      "model=\"Latitude 5440\" ip=10.20.30.41"));

  auto listed = admin("GET", "/api/v1/boot-reports?limit=1");
  ASSERT_EQ(listed.code, 200);
  // The reply to the upload ends in one newline. Without it, the stored record must appear byte
  // for byte in the list, which adds its own brackets and newline.
  EXPECT_EQ(listed.body, "[" + w.body.substr(0, w.body.size() - 1) + "]\n");
  // Technicians may send reports but not read them; without a code even sending is refused.
  EXPECT_EQ(tech("GET", "/api/v1/boot-reports").code, 401);
  EXPECT_EQ(call(As::nobody, "POST", "/api/v1/boot-reports", fixture).code, 401);
}

TEST_F(BootReportRoutes, RefusedBodies) {
  const std::string invalid = "invalid boot report: ";
  const std::string good = reportJSON("report-0123456789", "S1", "1.0.0");
  struct Case {
    std::string body;
    std::string error;
  };
  // The cases fail at different steps. The last body is 2097173 bytes long, over the 2097152 that
  // the route reads, so it fails while it is being spooled and answers 400 with the reader's text,
  // not 413. The others are read whole and fail in the decode or in the checks of the finished
  // record.
  const Case cases[] = {
      {good + good, invalid + "request must contain one JSON document"},
      {good + " x", invalid + "request must contain one JSON document"},
      {"", invalid + "EOF"},
      {reportJSON("report-0123456789", "S1", "1.0.0", R"(,"schema_version":2)"),
       invalid + "unsupported schema version 2"},
      {reportJSON("short", "S1", "1.0.0"), invalid + "id must be 16-64 ASCII letters, digits, dashes, or underscores"},
      {"{\"schema_version\":1," + std::string(2 << 20, ' ') + "}", invalid + "http: request body too large"},
  };
  for (const auto& c : cases) {
    auto w = admin("POST", "/api/v1/boot-reports", c.body);
    // One of the bodies is over 2 MiB, so a failure prints just its first 80 bytes.
    EXPECT_EQ(w.code, 400) << c.body.substr(0, 80);
    EXPECT_EQ(w.body, errorReply(c.error)) << c.body.substr(0, 80);
  }
  auto typed = admin("POST", "/api/v1/boot-reports", R"({"schema_version":"1"})");
  EXPECT_EQ(typed.code, 400);
  // The rest of the text comes from the decoder, so the test looks only at how it starts: rfind
  // with position 0 is a prefix test.
  EXPECT_EQ(str(parse(typed.body), "error").rfind(invalid, 0), 0u) << typed.body;
  EXPECT_EQ(admin("GET", "/api/v1/boot-reports").body, "[]\n");
}

// 2 MiB of empty objects, each of them a device record once read.
std::string floodOfEmptyObjects(const std::string& id, int schema, size_t bytes = 2u << 20) {
  std::string body = R"({"schema_version":)" + std::to_string(schema) + R"(,"id":")" + id +
                     R"(","session_id":"s1","started_at":"2026-01-01T10:00:00Z","captured_at":"2026-01-01T10:00:30Z",)"
                     R"("problem_devices":[{})";
  while (body.size() + 5 < bytes) body += ",{}";
  // The loop adds three bytes a round and stops while there is still room for these two, so the
  // text ends one to three bytes short of `bytes` and never reaches it.
  return body + "]}";
}

// These bodies are short enough to be read but grow past the store's limit once encoded as full
// records. The route decodes first, then validates what was kept, and reports the size last. So
// trailing data wins over everything, and a bad id or schema version wins over the size.
TEST_F(BootReportRoutes, AFloodOfEmptyObjectsIsRefusedWithTheCheckThatFailsFirst) {
  const std::string invalid = "invalid boot report: ";
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {floodOfEmptyObjects("report-0123456789", 1), invalid + "encoded payload exceeds 2097152 bytes"},
      {floodOfEmptyObjects("short", 1), invalid + "id must be 16-64 ASCII letters, digits, dashes, or underscores"},
      {floodOfEmptyObjects("report-0123456789", 2), invalid + "unsupported schema version 2"},
      {floodOfEmptyObjects("report-0123456789", 1, 1u << 20) + "{}", invalid + "request must contain one JSON document"},
  };
  for (const auto& c : cases) {
    // A longer body would be refused while it is read, and the checks this test is about would not
    // run.
    ASSERT_LE(c.body.size(), 2u << 20);
    auto w = admin("POST", "/api/v1/boot-reports", c.body);
    EXPECT_EQ(w.code, 400) << c.error;
    EXPECT_EQ(w.body, errorReply(c.error));
  }
  EXPECT_EQ(admin("GET", "/api/v1/boot-reports").body, "[]\n");
}

// A body whose first bytes come and then nothing more until it is let go: a
// client on a very slow line, or one that means to hold the server.
class stalledBody : public core::Reader {
 public:
  // The text sits behind a shared pointer so that many bodies can hand out one copy of it.
  explicit stalledBody(std::string first) : first_(std::make_shared<const std::string>(std::move(first))) {}
  // Bodies that share their first bytes.
  explicit stalledBody(std::shared_ptr<const std::string> first) : first_(std::move(first)) {}
  // Hands out the first bytes in as many pieces as the caller's buffer needs, then blocks until
  // release() and returns 0, which a reader takes for the end of the body. The request therefore
  // looks cut short, not failed. at_ needs no lock as long as one thread does the reading.
  core::Result<size_t> Read(std::span<char> buf) override {
    if (at_ < first_->size()) {
      size_t n = std::min(buf.size(), first_->size() - at_);
      std::copy_n(first_->data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    std::unique_lock lk(mu_);
    waiting_ = true;
    cv_.notify_all();
    // The predicate covers a release() that came before this wait: the call then returns at once.
    cv_.wait(lk, [&] { return released_; });
    return size_t{0};
  }
  // True once the first bytes are used up and the reader has asked for more. It never goes back to
  // false, not even after release().
  bool waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  // May be called more than once; the tests call it directly and again from their scope guard.
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<const std::string> first_;
  size_t at_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false, released_ = false;
};

TEST_F(BootReportRoutes, SlowBodiesOfOneTechnicianHoldNoDecodeSlot) {
  useTech("Anna", false);
  // useTech replaces techCode_, so Anna's code is copied before Ben's is made. From then on tech()
  // sends as Ben, and Anna's requests set their header by hand.
  const std::string anna = techCode_;
  useTech("Ben", false);
  // More of Anna's reports stall in their bodies than there are decode slots.
  const std::string body = reportJSON("report-0123456789", "S1", "1.0.0");
  std::vector<std::shared_ptr<stalledBody>> stalled;
  std::vector<std::thread> senders;
  // Sized up front so that each sender writes an element of its own and needs no lock.
  std::vector<int> codes(kBootReportReads);
  for (int i = 0; i < kBootReportReads; ++i) {
    // Half of the text arrives while the whole length is declared below, so the handler stays in
    // its read loop, ahead of the memory draws and the decode slot.
    stalled.push_back(std::make_shared<stalledBody>(body.substr(0, body.size() / 2)));
    senders.emplace_back([&, i] {
      httpd::Request r = httpd::NewTestRequest("POST", "/api/v1/boot-reports");
      r.Header().Set("Authorization", "Bearer " + anna);
      // The request is built without a connection, so its length and body are put in place
      // directly.
      httpd::RequestAccess::contentLength(r) = static_cast<int64_t>(body.size());
      httpd::RequestAccess::body(r) = stalled[i];
      httpd::ResponseRecorder w;
      handler_(w, r);
      codes[i] = w.code;
    });
  }
  // Releases before it joins, since a sender cannot finish while its body is blocked. The joinable
  // check lets it run a second time from the guard without harm.
  auto letGo = [&] {
    for (auto& b : stalled) b->release();
    for (auto& t : senders) {
      if (t.joinable()) t.join();
    }
  };
  // Covers the early return of a failed ASSERT: destroying a thread that is still joinable ends
  // the whole test program.
  core::ScopeGuard onExit(letGo);
  // Only when every body waits is it certain that all of Anna's requests are past their first
  // bytes and inside the handler. There is one for each decode slot, so if a stalled body held a
  // slot, Ben would find none.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    return std::all_of(stalled.begin(), stalled.end(), [](auto& b) { return b->waiting(); });
  }));
  auto start = std::chrono::steady_clock::now();
  auto w = tech("POST", "/api/v1/boot-reports", reportJSON("report-ben-0123456789", "S2", "1.0.0"));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(w.code, 201) << w.body;
  std::printf("Ben's report beside %d stalled bodies: %d in %.3f s\n", kBootReportReads, w.code, took);
  letGo();
  // Half a document cannot be decoded, so the released requests end in 400 and store nothing.
  for (int c : codes) EXPECT_EQ(c, 400);  // cut short
}

// Reports of 2 MiB whose decodes find no memory wait for it without a decode
// slot, and once the memory comes back they decode within the decodes' own
// bound, one 24 MiB draw at a time, leaving the rest of the technicians' share.
TEST_F(BootReportRoutes, ReportsWaitingForDecodeMemoryHoldNoSlotAndDecodeWithinTheirBound) {
  useTech("Anna", false);
  core::MemoryBudget& memory = *server_->bodyMemory();
  const core::MemoryBudget& decodes = *server_->reportDecodeMemory();
  const auto shares = core::MemoryBudget::DefaultShares(memory.limit());
  // Large technician bodies hold all that large bodies may.
  std::vector<std::shared_ptr<core::MemoryHolder>> large;
  // Each holder stands for one body and takes at most perBody, so it needs several to fill the
  // share. The loop ends when nothing is left except what is kept for small bodies.
  while (size_t left = shares.technicians - shares.keptForSmall - memory.held(core::MemoryClass::technician)) {
    large.push_back(memory.holder({.cls = core::MemoryClass::technician}));
    ASSERT_TRUE(large.back()->take(std::min(left, shares.perBody)));
  }
  const size_t blocked = memory.held(core::MemoryClass::technician);
  // The length of the same report with an empty text in the list. Filling that text with the limit
  // minus this length makes a report of exactly the limit, which the route still reads.
  const size_t frame = reportJSON("report-0123456789", "S1", "1.0.0", R"(,"collection_errors":[""])").size();
  const std::string report = reportJSON(
      "report-0123456789", "S1", "1.0.0",
      R"(,"collection_errors":[")" + std::string(static_cast<size_t>(bootreportstore::kMaxEncodedBytes) - frame, 'x') +
          R"("])");
  ASSERT_EQ(report.size(), static_cast<size_t>(bootreportstore::kMaxEncodedBytes));

  // One more report than there are slots: if reports waited for memory while holding slots, every
  // slot would be taken.
  constexpr int kReports = kBootReportReads + 1;
  std::vector<int> codes(kReports, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kReports; ++i) {
    senders.emplace_back([&, i] { codes[i] = tech("POST", "/api/v1/boot-reports", report).code; });
  }
  // The memory has to go back first, because the senders may be waiting for it. At the normal end
  // both vectors are already empty and this does nothing.
  core::ScopeGuard onExit([&] {
    large.clear();
    for (auto& t : senders) t.join();
  });
  auto& slots = ServerTestAccess::bootReportReads(*server_);
  // Counts the free slots by taking all it can get and putting them back, so for a moment the
  // probe itself holds them.
  auto slotsFree = [&] {
    int free = 0;
    while (free < kBootReportReads && slots.try_acquire()) ++free;
    slots.release(free);
    return free;
  };
  // One decode drew from the decodes' bound and waits for the body memory, or
  // (the fault) decodes wait for it in slots.
  ASSERT_TRUE(testsupport::WaitFor([&] { return decodes.used() > 0 || slotsFree() < kBootReportReads; },
                                   std::chrono::seconds(20)));
  // The route draws from the decodes' bound, then from the body memory, and takes a slot last. A
  // report stuck at the second step has used() above zero and leaves all slots free.
  EXPECT_EQ(slotsFree(), kBootReportReads);
  EXPECT_LE(decodes.used(), decodes.limit());

  // The memory comes back: the decodes go, within their bound all along.
  std::atomic<bool> done{false};
  // Written by the watch thread alone and read after it is joined, so they need no lock. They hold
  // the highest values it happened to see, not a guaranteed peak.
  size_t mostDecodes = 0, mostTechnicians = 0;
  std::latch looked(1);  // the watch has seen the decode that waits, before the memory comes back
  std::thread watch([&] {
    for (bool first = true; !done.load(); first = false) {
      mostDecodes = std::max(mostDecodes, decodes.used());
      mostTechnicians = std::max(mostTechnicians, memory.held(core::MemoryClass::technician));
      // Counted down in the first round only, as the latch starts at one and must not go below
      // zero.
      if (first) looked.count_down();
      std::this_thread::yield();
    }
  });
  looked.wait();
  // Dropping the holders gives their memory back and wakes the decode that waits for it. A
  // full-size report draws 12 times its text plus 64 KiB: 12 * 2097152 + 65536 = 25231360 bytes.
  large.clear();
  for (auto& t : senders) t.join();
  // The guard joins whatever is in this vector without asking, and joining a thread twice throws,
  // so the finished threads are removed.
  senders.clear();
  done = true;
  watch.join();
  // The text is already at the limit, so the test accepts either outcome for the record; what
  // matters is that each report was decoded and not turned away for want of memory or a slot.
  for (int i = 0; i < kReports; ++i) EXPECT_TRUE(codes[i] == 201 || codes[i] == 400) << i << ": " << codes[i];
  // Shows that the watch did see a decode at work; without it the upper bounds below could hold
  // for nothing.
  EXPECT_GT(mostDecodes, 0u);
  EXPECT_LE(mostDecodes, decodes.limit());
  // Each decode draws its bound from the body memory too: never more than the
  // decodes' bound once the other bodies let go.
  EXPECT_LE(mostTechnicians, std::max(blocked, decodes.limit()));
  // Even with the decodes at their bound, the technicians' share has room for one large body of
  // full size and for the small ones.
  EXPECT_LE(decodes.limit(), shares.technicians - shares.keptForSmall - shares.perBody);
  // Every draw has been returned, whether its report was stored or refused.
  EXPECT_EQ(decodes.used(), 0u);
  EXPECT_EQ(memory.used(), 0u);
}

// The data folder on a 700 MiB volume of its own, with the reserves as they are.
class HeldBootReports : public testing::OnSmallVolume {
 protected:
  std::string volumeSize() const override { return "700m"; }
};

// One technician code holds back the last byte of as many 2 MiB reports as it
// can: they wait in its share of the volume, its further reports are refused,
// and another PC's event, 4 MiB client log and boot report are stored beside
// them. A held body has no name on disk, so a crash leaves nothing of it.
TEST_F(HeldBootReports, OneCodesHeldReportsNeverRefuseAnotherPCsRecords) {
  constexpr uint64_t kMiB = 1 << 20;
  useTech("Anna", false);
  const std::string anna = techCode_;
  useTech("Ben", false);
  // At almost 2 MiB each, these ask for about 280 MiB: less than the volume holds, but more than
  // one code is given.
  constexpr int kSent = 140;
  const int64_t length = bootreportstore::kMaxEncodedBytes - 1;
  // One text serves all senders; a copy for each would take about 280 MiB of memory.
  auto first = std::make_shared<std::string>(R"({"schema_version":1,"id":"report-held-0000000","collection_errors":[")");
  // One byte less than the declared length. The text also stops inside a string, so it cannot be
  // decoded when the body ends there.
  first->resize(static_cast<size_t>(length - 1), 'a');
  std::vector<std::shared_ptr<stalledBody>> bodies;
  std::vector<std::thread> senders;
  std::vector<httpd::ResponseRecorder> replies(kSent);
  // Set after the handler has returned, so once it reads true the test may look at that sender's
  // reply while other senders are still running.
  std::vector<std::atomic<bool>> answered(kSent);
  for (int i = 0; i < kSent; ++i) {
    bodies.push_back(std::make_shared<stalledBody>(std::shared_ptr<const std::string>(first)));
    senders.emplace_back([&, i] {
      httpd::Request r = httpd::NewTestRequest("POST", "/api/v1/boot-reports");
      r.Header().Set("Authorization", "Bearer " + anna);
      httpd::RequestAccess::contentLength(r) = length;
      httpd::RequestAccess::body(r) = bodies[i];
      handler_(replies[i], r);
      answered[i] = true;
    });
  }
  auto letGo = [&] {
    for (auto& b : bodies) b->release();
    for (auto& t : senders) {
      if (t.joinable()) t.join();
    }
  };
  core::ScopeGuard onExit(letGo);
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        // Each request settles in one of two ways: refused, with its reply complete, or held, with
        // its body waiting for the last byte.
        for (int i = 0; i < kSent; ++i) {
          if (!answered[i] && !bodies[i]->waiting()) return false;
        }
        return true;
      },
      std::chrono::minutes(2)));
  int held = 0;
  for (int i = 0; i < kSent; ++i) {
    if (!answered[i]) {
      ++held;
      continue;
    }
    // An answer at this stage can only be a refusal by the share, which is claimed before any of
    // the body is read.
    EXPECT_EQ(replies[i].code, 507) << replies[i].body;
    EXPECT_NE(replies[i].body.find("the most one code may hold at once"), std::string::npos) << replies[i].body;
  }
  std::printf("%d of %d reports of %lld bytes held by one code; %.1f MiB free\n", held, kSent,
              static_cast<long long>(length), static_cast<double>(freeBytes()) / kMiB);
  // 112 held reports come to about 224 MiB. The second check proves that the limit was reached, as
  // otherwise the test would show nothing about it.
  EXPECT_GE(held, 112);
  EXPECT_LT(held, kSent);
  // Nothing of the held bodies has a name.
  size_t names = 0;
  // The folder exists because the first held report created it. Any entry in it counts as a
  // failure and is printed by path.
  for (const auto& e : std::filesystem::directory_iterator(data_ + "/bootreports")) {
    ++names;
    ADD_FAILURE() << "held body left a name: " << e.path();
  }
  EXPECT_EQ(names, 0u);

  // Another PC's records are stored while they are held.
  auto event = tech("POST", "/api/v1/events", R"({"type":"deploy","result":"success","serial":"PC-2"})");
  EXPECT_EQ(event.code, 201) << event.body;
  // Sent by Ben, whose code now is techCode_, so these records do not count against Anna's share.
  auto log = tech("POST", "/api/v1/logs?serial=PC-2&session=20260101-100000", std::string(4 * kMiB, 'l'));
  EXPECT_EQ(log.code, 204) << log.body;
  auto report = tech("POST", "/api/v1/boot-reports", reportJSON("report-ben-0123456789", "PC-2", "1.0.0"));
  EXPECT_EQ(report.code, 201) << report.body;

  // This also joins the senders, so every spool file is closed before the free space is checked:
  // 680 of 700 MiB could not be free with 224 MiB still held.
  letGo();
  for (int i = 0; i < kSent; ++i) {
    if (replies[i].code != 507) {
      EXPECT_EQ(replies[i].code, 400) << replies[i].body;  // cut short
    }
  }
  // Their room is back.
  EXPECT_GT(freeBytes(), 680 * kMiB);
}

TEST_F(BootReportRoutes, ClientTextsAreEscapedInTheLog) {
  core::log::Capture logged;
  std::string body = reportJSON("report-0123456789", "S1", "1.0.0",
                                R"(,"network":{"useful_ipv4":"1.2.3.4\nFAKE line"})");
  // The ten characters include the quotes. The escapes are JSON's, so after decoding the model
  // holds a real escape character and a real newline, which the log must turn back into text.
  body.replace(body.find("\"Latitude\""), 10, R"("Lat\u001bitude\n")");
  body.replace(body.find("20250314-081502"), 15, R"(s\r\nforged)");
  auto w = admin("POST", "/api/v1/boot-reports", body);
  ASSERT_EQ(w.code, 201) << w.body;
  bool found = false;
  for (const auto& line : logged.lines()) {
    if (line.find("boot report report-0123456789") == std::string::npos) continue;
    found = true;
    // No line break or escape character from the client may reach the log as it is, or a report
    // could fake a line of its own.
    EXPECT_EQ(line.find_first_of("\r\n\x1b"), std::string::npos) << line;
    EXPECT_NE(line.find(R"(model="Lat\x1bitude\n")"), std::string::npos) << line;
  }
  // Without a matching line the loop would have checked nothing and the test would still pass.
  EXPECT_TRUE(found);
}

TEST_F(BootReportRoutes, ListLimit) {
  for (int i = 0; i < 3; ++i) {
    auto w = admin("POST", "/api/v1/boot-reports", reportJSON("report-000000000" + std::to_string(i), "S", "1.0.0"));
    ASSERT_EQ(w.code, 201) << w.body;
  }
  // Each value fails its own way: 0, 501 and -1 are numbers out of range, "word" is no number, and
  // in "1.5" the parse stops at the dot before the end of the text.
  for (const char* bad : {"0", "501", "word", "-1", "1.5"}) {
    auto w = admin("GET", std::string("/api/v1/boot-reports?limit=") + bad);
    EXPECT_EQ(w.code, 400) << bad;
    EXPECT_EQ(w.body, errorReply("limit must be between 1 and 500")) << bad;
  }
  // An absent limit and an empty one both mean the default of 100, which is more than the three
  // reports stored.
  for (auto [q, n] : {std::pair{"", 3}, {"?limit=", 3}, {"?limit=2", 2}, {"?limit=500", 3}}) {
    auto w = admin("GET", std::string("/api/v1/boot-reports") + q);
    ASSERT_EQ(w.code, 200) << q;
    auto v = parse(w.body);
    ASSERT_TRUE(v.is_array());
    EXPECT_EQ(v.as_array().size(), static_cast<size_t>(n)) << q;
  }
}

class ClientLogRoutes : public RoutesTest {};

TEST_F(ClientLogRoutes, UploadListAndRead) {
  useTech("Anna", false);
  core::log::Capture logged;
  // The serial arrives as "S /1" and keeps only its letters and digits: S1. It comes before the
  // session in the file name. The two lines of nine bytes make the 18 in the log.
  auto up = tech("POST", "/api/v1/logs?session=20250101-120000&serial=S%20/1", "line one\nline two\n");
  ASSERT_EQ(up.code, 204) << up.body;
  EXPECT_EQ(up.body, "");
  EXPECT_TRUE(logged.contains("client session log S1-20250101-120000 (18 bytes)"));
  const std::string file = data_ + "/clientlogs/S1-20250101-120000.log";
  EXPECT_EQ(ReadFile(file), "line one\nline two\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(data_ + "/clientlogs"), 0700u);
  // What follows the time in the session is stored as part of the file name, and the listing below
  // splits it off again as the kind of log.
  ASSERT_EQ(admin("POST", "/api/v1/logs?session=20250101-120000-dism-apply&serial=S1", "dism").code, 204);
  // A session of 70 characters is cut to 64, and without a serial the name consists of the session
  // alone.
  ASSERT_EQ(admin("POST", "/api/v1/logs?session=" + std::string(70, 'a'), "long").code, 204);
  EXPECT_EQ(ReadFile(data_ + "/clientlogs/" + std::string(64, 'a') + ".log"), "long");

  // The lower-case filter finds the logs stored under S1.
  auto list = admin("GET", "/api/v1/logs?serial=s1");
  ASSERT_EQ(list.code, 200);
  auto v = parse(list.body);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 2u) << list.body;
  std::map<std::string, std::string> kinds;
  for (const auto& e : v.as_array()) {
    EXPECT_EQ(str(e, "serial"), "S1");
    EXPECT_EQ(str(e, "session"), "20250101-120000");
    kinds[str(e, "name")] = str(e, "kind");
  }
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"S1-20250101-120000.log", "session"},
                                                        {"S1-20250101-120000-dism-apply.log", "dism-apply"}}));
  EXPECT_EQ(parse(admin("GET", "/api/v1/logs?limit=1").body).as_array().size(), 1u);
  EXPECT_EQ(parse(admin("GET", "/api/v1/logs?limit=0").body).as_array().size(), 2u);  // the 64-a one is not listed

  auto got = admin("GET", "/api/v1/logs/S1-20250101-120000.log");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "line one\nline two\n");
  EXPECT_EQ(got.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(got.Header().Get("Content-Disposition"), "inline; filename=\"S1-20250101-120000.log\"");
  EXPECT_EQ(got.Header().Get("Cache-Control"), "no-store");

  // The first name is well formed but has no file, the second tries to climb out of the folder
  // with an encoded slash, and the third lacks the form of a log name. All get the same 404, so
  // the reply does not tell them apart.
  for (const char* path : {"/api/v1/logs/S1-20250101-130000.log", "/api/v1/logs/..%2F20250101-120000.log",
                           "/api/v1/logs/aaaa.log"}) {
    auto w = admin("GET", path);
    EXPECT_EQ(w.code, 404) << path;
    EXPECT_EQ(w.body, errorReply("no such log")) << path;
  }
  EXPECT_EQ(tech("GET", "/api/v1/logs").code, 401);
  EXPECT_EQ(tech("GET", "/api/v1/logs/S1-20250101-120000.log").code, 401);
  EXPECT_EQ(call(As::nobody, "POST", "/api/v1/logs?session=20250101-120000", "x").code, 401);
}

TEST_F(ClientLogRoutes, SessionIsRequired) {
  // The last session holds just a space, a slash, a dot and an accented letter; nothing of it
  // survives sanitizing, so it counts as empty.
  for (const char* q : {"", "?serial=S1", "?session=", "?session=%20/.%C3%A9"}) {
    auto w = admin("POST", std::string("/api/v1/logs") + q, "x");
    EXPECT_EQ(w.code, 400) << q;
    EXPECT_EQ(w.body, errorReply("session query parameter is required")) << q;
  }
  // The refusal comes before anything is saved, so not even the folder is made.
  EXPECT_FALSE(core::PathExists(data_ + "/clientlogs"));
}

class MediaStatusRoutes : public RoutesTest {};

TEST_F(MediaStatusRoutes, CountsOutdatedClients) {
  EXPECT_EQ(admin("GET", "/api/v1/media-status").body, R"({"kelm_version":"1.0.0","machines":[],"outdated":0})"
                                                        "\n");
  // The server runs as 1.0.0. The release 0.9.0 is older and counts as outdated; the development
  // build does not, although its number is lower still; an equal version is current.
  ASSERT_EQ(admin("POST", "/api/v1/boot-reports", reportJSON("report-old-00000001", "A", "0.9.0")).code, 201);
  ASSERT_EQ(admin("POST", "/api/v1/boot-reports", reportJSON("report-dev-00000002", "B", "0.1.0-dev.7")).code, 201);
  ASSERT_EQ(admin("POST", "/api/v1/boot-reports", reportJSON("report-new-00000003", "C", "1.0.0")).code, 201);
  auto w = admin("GET", "/api/v1/media-status");
  ASSERT_EQ(w.code, 200);
  auto v = parse(w.body);
  EXPECT_EQ(v.as_object().at("outdated").as_int64(), 1) << w.body;
  auto& machines = v.as_object().at("machines").as_array();
  ASSERT_EQ(machines.size(), 3u);
  // Keyed by serial, so the check does not depend on the order in which machines are listed.
  std::map<std::string, bool> outdated;
  for (const auto& m : machines) outdated[str(m, "serial")] = m.as_object().at("outdated").as_bool();
  EXPECT_EQ(outdated, (std::map<std::string, bool>{{"A", true}, {"B", false}, {"C", false}}));
  EXPECT_EQ(tech("GET", "/api/v1/media-status").code, 401);
}

class TechPolicyRoutes : public RoutesTest {};

TEST_F(TechPolicyRoutes, RoundTripAndWhoami) {
  EXPECT_EQ(admin("GET", "/api/v1/techs/policy").body, "{\"save_code_on_media\":true}\n");
  useTech("Anna", false);
  // Asks the server anew on each call, so it shows whether a changed policy reaches the boot
  // client at once.
  auto who = [&] { return parse(tech("GET", "/api/v1/whoami").body); };
  EXPECT_TRUE(who().as_object().at("save_code_on_media").as_bool());

  auto off = admin("POST", "/api/v1/techs/policy", R"({"save_code_on_media":false})");
  EXPECT_EQ(off.code, 200);
  EXPECT_EQ(off.body, "{\"save_code_on_media\":false}\n");
  // The config keeps the opposite of what the route speaks of: saving switched off is stored as
  // disallow true.
  EXPECT_TRUE(loadConfig(data_).disallow_saved_tech_codes);
  // When saving is not allowed, who-am-I leaves the key out instead of sending false.
  EXPECT_FALSE(has(who(), "save_code_on_media"));

  // Unknown keys are ignored. The setting returns to its default, and the check below shows that a
  // default is not written to the config file.
  EXPECT_EQ(admin("POST", "/api/v1/techs/policy", R"({"save_code_on_media":true,"x":1})").body,
            "{\"save_code_on_media\":true}\n");
  EXPECT_FALSE(loadConfig(data_).disallow_saved_tech_codes);
  EXPECT_EQ(ReadFile(data_ + "/config.json").find("disallow_saved_tech_codes"), std::string::npos);
  EXPECT_TRUE(who().as_object().at("save_code_on_media").as_bool());

  // A body without the key disallows saving.
  EXPECT_EQ(admin("POST", "/api/v1/techs/policy", "{}").body, "{\"save_code_on_media\":false}\n");
  // Saving is now disallowed, so the refused bodies below that ask for true would show if one of
  // them took effect.
  EXPECT_TRUE(loadConfig(data_).disallow_saved_tech_codes);

  // The last body is valid JSON but longer than the 4096 bytes this route reads. It gets the same
  // 400 as the others, since badBody does not look at the length.
  for (const std::string& bad : {std::string(""), std::string("[]"), std::string(R"({"save_code_on_media":"yes"})"),
                                 R"({"save_code_on_media":true,"pad":")" + std::string(5000, 'x') + "\"}"}) {
    auto w = admin("POST", "/api/v1/techs/policy", bad);
    EXPECT_EQ(w.code, 400) << bad.substr(0, 40);
    EXPECT_EQ(w.body, errorReply("body must be a technician policy"));
  }
  EXPECT_TRUE(loadConfig(data_).disallow_saved_tech_codes);  // refusals change nothing
  // The policy belongs to the admin; a technician learns of it only through who-am-I.
  EXPECT_EQ(tech("POST", "/api/v1/techs/policy", R"({"save_code_on_media":true})").code, 401);
  EXPECT_EQ(tech("GET", "/api/v1/techs/policy").code, 401);
}

}  // namespace
}  // namespace corvane::server
