/*
 * Checks the text and MAC normalisers, the pruning and the assignment store against a real file in
 * a temporary directory. Small builders make assignments and deployment events at whole-minute
 * offsets from one fixed time, so order and ties are under each test's control. The store tests
 * seed the file directly, run one operation and then read back the list or the raw bytes;
 * comparing the bytes shows whether a refused operation left the file alone.
 */
#include "internal/server/activity/assignments.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Equal minutes give equal times, which the tie cases depend on.
core::Time at(int minute) { return core::Time::FromUnix(1772000000 + minute * 60); }

// CompletedAt is left unset, which is what makes the assignment pending.
Assignment pending(std::string id, std::string serial, std::string mac, int createdMinute) {
  return Assignment{.ID = std::move(id), .Serial = std::move(serial), .MAC = std::move(mac), .ImageID = "img",
                    .CreatedAt = at(createdMinute)};
}

// Created at minute 0 and without a MAC; only the completion time varies, as pruning sorts by
// that.
Assignment completed(std::string id, std::string serial, int completedMinute) {
  Assignment a = pending(std::move(id), std::move(serial), "", 0);
  a.CompletedAt = at(completedMinute);
  return a;
}

std::vector<std::string> ids(const std::vector<Assignment>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.ID);
  return out;
}

// Message and Session stay empty and the ID is always "e" unless a test changes them, so two calls
// with the same result look like one report sent twice.
protocol::Event deploy(std::string assignment, std::string result, int minute) {
  return protocol::Event{.ID = "e", .Time = at(minute), .Type = "deploy", .Result = std::move(result),
                         .Technician = "Anna", .Hostname = "PC-7", .AssignmentID = std::move(assignment)};
}

// The cases cover trimming, control characters inside and around the text, and the cut at 200.
TEST(AssignmentText, CleansSerialsAndNotes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  ABC123 ", "ABC123"},
      {"AB\tC\x01" "1\x7f" "2", "ABC12"},
      {"\xc2\x85" " X \xc2\x9f", "X"},  // C1 controls, then the blanks they hid
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string(250, 'n'), std::string(200, 'n')},
      {std::string(150, 'a') + std::string(100, 'e') , std::string(150, 'a') + std::string(50, 'e')},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanAssignmentText(c.in), c.out) << c.in;
  // A lone 0xC3 starts a character that never follows, so 210 of them are 210 invalid bytes, cut
  // to 200.
  EXPECT_EQ(cleanAssignmentText(std::string(210, '\xc3') ).size(), 200u);  // invalid bytes count one each
}

// The refused cases hold ten digits, thirteen digits, the letter "g" and blanks between the pairs.
// A refusal must also return an empty text.
TEST(AssignmentText, NormalisesMACAddresses) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"00:1a:2b:3c:4d:5e", "001A2B3C4D5E", true},
      {"00-1A-2B-3C-4D-5E", "001A2B3C4D5E", true},
      {" 001a.2b3c.4d5e ", "001A2B3C4D5E", true},
      {"001A2b3C4d5E", "001A2B3C4D5E", true},
      {"00:1a:2b:3c:4d", "", false},
      {"00:1a:2b:3c:4d:5e:6", "", false},
      {"00:1a:2b:3c:4d:5g", "", false},
      {"00 1a 2b 3c 4d 5e", "", false},
  };
  for (const auto& c : cases) {
    auto [mac, ok] = normalizeMAC(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(mac, c.out) << c.in;
  }
}

class AssignmentStoreTest : public ::testing::Test {
 protected:
  // Writes the list as given, bypassing add(), so a test can start from lists that add() would
  // have replaced or pruned. saveLocked expects the mutex to be held.
  void seed(const std::vector<Assignment>& list) {
    std::lock_guard lk(store.mu);
    ASSERT_TRUE(store.saveLocked(list));
  }
  // Reads the file anew at each call, so it shows what was saved rather than what an operation
  // returned.
  std::vector<Assignment> listed() {
    auto l = store.list();
    EXPECT_TRUE(l) << l.error().message();
    return l ? *l : std::vector<Assignment>{};
  }
  TempDir dir;
  assignmentStore store{dir / "assignments.json"};
};

TEST_F(AssignmentStoreTest, FileIsAnIndentedPrivateArray) {
  EXPECT_TRUE(listed().empty());  // no file yet
  seed({});
  // An empty list is written as an array with a newline, not as null or an empty file.
  EXPECT_EQ(ReadFile(store.path), "[]\n");
  ASSERT_TRUE(store.add(pending("a1", "S1", "", 1)));
  std::string text = ReadFile(store.path);
  EXPECT_EQ(text.substr(0, 4), "[\n  ");
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(store.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary file used for saving must be gone afterwards, under whatever name it had.
  for (auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "assignments.json");

  // A number where the ID should be a string makes the load fail. add() must then stop before
  // saving, or it would replace the unreadable file with a list of one.
  WriteFile(store.path, "[{\"id\": 5}]");
  auto bad = store.list();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("assignments.json is not valid JSON: ", 0), 0u) << bad.error().message();
  EXPECT_FALSE(store.add(pending("a2", "S2", "", 2)));
  EXPECT_EQ(ReadFile(store.path), "[{\"id\": 5}]");  // nothing saved
}

TEST_F(AssignmentStoreTest, AddReplacesPendingAssignmentsOfTheSameMachine) {
  // "old" matches by serial and "mac" by address, so one addition replaces both. "done" has the
  // same serial but is completed, so it stays.
  seed({pending("old", "abc-1", "", 1), completed("done", "ABC-1", 2), pending("mac", "", "001A2B3C4D5E", 3),
        pending("other", "XYZ", "", 4)});
  auto replaced = store.add(pending("new", "ABC-1", "001A2B3C4D5E", 5));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, 2);  // the serial in another case, and the MAC
  EXPECT_EQ(ids(listed()), (std::vector<std::string>{"done", "other", "new"}));

  auto removed = store.remove("other");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // The second removal finds nothing and reports false without an error.
  removed = store.remove("other");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(ids(listed()), (std::vector<std::string>{"done", "new"}));
}

TEST_F(AssignmentStoreTest, AThousandAssignmentsAreTheLimit) {
  std::vector<Assignment> list;
  // Completion times run backwards: c0 completes at minute 1000 and c998 at minute 2, so the one
  // to be dropped is last among the completed and not first in the file.
  for (int i = 0; i < 999; ++i) list.push_back(completed("c" + std::to_string(i), "C" + std::to_string(i), 1000 - i));
  list.push_back(pending("p", "P", "", 1));
  seed(list);
  // The list holds 1,000 entries, is pruned to 999 by dropping c998, and is back at 1,000 with n1.
  ASSERT_TRUE(store.add(pending("n1", "N1", "", 2)));
  auto now = listed();
  ASSERT_EQ(now.size(), 1000u);
  std::vector<std::string> kept = ids(now);
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "c998"), 0);  // completed earliest: dropped first
  EXPECT_EQ(std::count(kept.begin(), kept.end(), "c997"), 1);
  EXPECT_EQ(now.back().ID, "n1");

  list.clear();
  // With nothing completed there is nothing to prune, so the next new machine is refused.
  for (int i = 0; i < 1000; ++i) list.push_back(pending("p" + std::to_string(i), "P" + std::to_string(i), "", i));
  seed(list);
  const std::string before = ReadFile(store.path);
  auto refused = store.add(pending("one-more", "NEW", "", 2000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this Kelm already holds 1000 pending assignments; delete some before adding more");
  EXPECT_EQ(ReadFile(store.path), before);
  // Replacing one of them is no growth.
  EXPECT_TRUE(store.add(pending("again", "P7", "", 2001)));
}

TEST(PruneCompleted, DropsTheEarliestCompletedAndKeepsTheOrder) {
  std::vector<Assignment> list = {completed("c5", "", 5), pending("p", "", "", 1), completed("c1", "", 1),
                                  completed("c3", "", 3)};
  // Two of four must go: c1 and c3 completed before c5, and the pending one is not a candidate.
  EXPECT_EQ(ids(pruneCompletedAssignments(list, 2)), (std::vector<std::string>{"c5", "p"}));
  EXPECT_EQ(ids(pruneCompletedAssignments(list, 4)), ids(list));
  // Two pending entries stay although the maximum is 1.
  EXPECT_EQ(ids(pruneCompletedAssignments({pending("a", "", "", 1), pending("b", "", "", 2)}, 1)),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(AssignmentStoreTest, SerialBeatsMACAndTheLaterRecordWins) {
  seed({pending("by-mac-new", "", "001A2B3C4D5E", 9), pending("serial-old", "sn-1", "", 1),
        pending("serial-new", "SN-1", "AAAAAAAAAAAA", 5), completed("serial-done", "SN-1", 10),
        pending("other-mac", "", "0000000000FF", 7)});
  // by-mac-new is from minute 9 but matches by address only. Of the two pending serial matches
  // minute 5 beats minute 1, and serial-done is out because it is completed.
  auto m = store.match(" sn-1 ", {"00:1a:2b:3c:4d:5e"});
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->has_value());
  EXPECT_EQ((*m)->ID, "serial-new");

  // Without a serial both addresses match with equal rank, so minute 9 wins over minute 7. The
  // text that is no MAC is ignored.
  m = store.match("", {"not a mac", "00-00-00-00-00-ff", "00:1a:2b:3c:4d:5e"});
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->ID, "by-mac-new");

  m = store.match("unknown", {"nonsense"});
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has_value());

  // Equal creation times: the first in the file stays.
  seed({pending("first", "X", "", 3), pending("second", "X", "", 3)});
  m = store.match("x", {});
  ASSERT_TRUE(m && m->has_value());
  EXPECT_EQ((*m)->ID, "first");
}

TEST_F(AssignmentStoreTest, DeploymentOutcomesUpdateAndComplete) {
  seed({pending("a", "S", "", 1), pending("b", "T", "", 1)});
  // Counts the events that reached the log; the totals checked below tell a logged event from a
  // recognised resend.
  int logged = 0;
  auto log = [&]() -> core::Status {
    ++logged;
    return core::Ok();
  };
  // True only when the store returns an assignment, which it does for a resend and not for an
  // outcome it has just recorded.
  auto record = [&](const protocol::Event& e) {
    auto r = store.record(e, log);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->has_value();  // a resend
  };
  protocol::Event failure = deploy("a", "failure", 10);
  // Ten characters over the stored length, so the resend below is recognised only if both sides
  // are cut alike.
  failure.Message = std::string(310, 'x');
  failure.Session = "s1";
  EXPECT_FALSE(record(failure));
  Assignment a = listed()[0];
  EXPECT_TRUE(a.pending());
  EXPECT_EQ(a.LastAttemptAt, at(10));
  EXPECT_EQ(a.LastResult, "failure");
  EXPECT_EQ(a.LastMessage, std::string(300, 'x'));
  EXPECT_EQ(a.LastSession, "s1");
  EXPECT_EQ(a.LastEventID, "e");

  // The same report again is a resend; another session's is a try of its own.
  failure.Time = at(11);
  // The time differs but is not part of the comparison, so the attempt keeps minute 10.
  EXPECT_TRUE(record(failure));
  EXPECT_EQ(listed()[0].LastAttemptAt, at(10));
  failure.Session = "s2";
  EXPECT_FALSE(record(failure));
  EXPECT_EQ(listed()[0].LastAttemptAt, at(11));
  // Three reports, two of them logged: the resend was not.
  EXPECT_EQ(logged, 2);

  // Recorded as another attempt, since only the exact "success" completes an assignment.
  EXPECT_FALSE(record(deploy("a", "Success", 11)));  // not the exact word
  EXPECT_TRUE(listed()[0].pending());
  protocol::Event capture = deploy("a", "success", 12);
  // A capture event is logged but leaves the assignment alone, even though it names one and
  // succeeded.
  capture.Type = "capture";
  EXPECT_FALSE(record(capture));
  EXPECT_TRUE(listed()[0].pending());

  EXPECT_FALSE(record(deploy("a", "success", 13)));
  a = listed()[0];
  ASSERT_FALSE(a.pending());
  EXPECT_EQ(a.CompletedAt, at(13));
  EXPECT_EQ(a.LastAttemptAt, at(13));
  EXPECT_EQ(a.CompletedBy, "Anna");
  EXPECT_EQ(a.Hostname, "PC-7");
  EXPECT_EQ(a.LastMessage, "");
  EXPECT_EQ(logged, 5);

  const std::string before = ReadFile(store.path);
  EXPECT_TRUE(record(deploy("a", "success", 14)));  // the completion sent again
  EXPECT_EQ(logged, 5);
  EXPECT_FALSE(record(deploy("a", "failure", 14)));  // a completed one stays as it is
  EXPECT_FALSE(record(deploy("missing", "success", 14)));
  // The late failure and the unknown ID are both logged, taking the count from 5 to 7, while the
  // file stays byte for byte the same.
  EXPECT_EQ(logged, 7);
  EXPECT_EQ(ReadFile(store.path), before);
  EXPECT_TRUE(listed()[1].pending());
}

TEST_F(AssignmentStoreTest, AnEventThatCannotBeLoggedLeavesTheOutcomeUnrecorded) {
  seed({pending("a", "S", "", 1)});
  const std::string before = ReadFile(store.path);
  // The success is saved before the callback refuses, so the unchanged bytes show that it was put
  // back.
  auto refused = store.record(deploy("a", "success", 10), [] { return core::Fail(core::Error("log refused")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "log refused");
  EXPECT_EQ(ReadFile(store.path), before);
  EXPECT_TRUE(listed()[0].pending());
}

}  // namespace
}  // namespace corvane::server
