/*
 * Pins the JSON form of the activity records by comparing whole strings, so a changed key order, a
 * key that appears while empty or a different escape makes a test fail. Round trips are checked by
 * writing, reading and writing again, which needs no comparison operator on the records. The
 * strict readers are run over small objects with one wrong value each.
 */
#include "internal/protocol/activity_records.h"

#include <gtest/gtest.h>

#include "internal/core/json.h"

namespace corvane::protocol {
namespace {

// Parses the text of a test case. EXPECT is used since an ASSERT cannot stand in a function that
// returns a value; a bad text therefore fails the test and goes on with an empty object.
boost::json::object obj(std::string_view text) {
  auto v = core::json::Parse(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : boost::json::object();
}

// The parse result is dereferenced unchecked, so pass valid RFC 3339 text only.
core::Time at(std::string_view t) { return *core::Time::Parse(t); }

TEST(ActivityRecords, EventKeepsKeyOrderAndLeavesOutEmptyFields) {
  Event bare{.ID = "00112233aabbccdd", .Time = at("2026-03-01T10:00:00Z"), .Type = "capture"};
  // An event with three fields set still writes four keys, as the empty result is kept.
  EXPECT_EQ(core::json::Marshal(bare), R"({"id":"00112233aabbccdd","time":"2026-03-01T10:00:00Z","type":"capture","result":""})");

  Event full{.ID = "00112233aabbccdd", .Time = at("2026-03-01T10:00:00.25Z"), .Type = "deploy", .Result = "success",
             .Technician = "Anna", .Serial = "S1", .Model = "M", .MAC = "aa:bb", .Hostname = "PC-1", .ImageID = "img",
             .ImageName = "Win11 <x>", .Profile = "P", .DurationS = 42, .Message = "ok", .Session = "s",
             .ProfileID = "p1", .AssignmentID = "a1"};
  std::string text = core::json::Marshal(full);
  EXPECT_EQ(text,
            R"({"id":"00112233aabbccdd","time":"2026-03-01T10:00:00.25Z","type":"deploy","result":"success",)"
            R"("technician":"Anna","serial":"S1","model":"M","mac":"aa:bb","hostname":"PC-1","image_id":"img",)"
            R"("image_name":"Win11 \u003cx\u003e","profile":"P","duration_s":42,"message":"ok","session":"s",)"
            R"("profile_id":"p1","assignment_id":"a1"})");
  // Reading the text and writing it again has to give the same bytes, including the fraction .25
  // of the time.
  auto back = EventFromJSON(obj(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(core::json::Marshal(*back), text);
}

TEST(ActivityRecords, StrictReadersRefuseWrongTypesAndIgnoreUnknownKeys) {
  // A report has no time of its own: that key is ignored there.
  struct Case {
    const char* json;
    bool event, report;
  } cases[] = {
      {R"({"type":"deploy","extra":[1,2],"serial":null})", true, true},
      {R"({"type":5})", false, false},
      {R"({"duration_s":1.5})", false, false},
      {R"({"duration_s":"7"})", false, false},
      {R"({"time":"yesterday"})", false, true},
      {R"({"time":"2026-03-01T12:00:00+02:00"})", true, true},
  };
  // Both readers get the same text, and the two expectations differ in one case: a bad time fails
  // the event but not the report.
  for (const auto& c : cases) {
    EXPECT_EQ(EventFromJSON(obj(c.json)).has_value(), c.event) << c.json;
    EXPECT_EQ(EventReportFromJSON(obj(c.json)).has_value(), c.report) << c.json;
  }
}

TEST(ActivityRecords, AssignmentRoundTripsAndRequestRefusesUnknownKeys) {
  Assignment a{.ID = "0011223344556677", .MAC = "001A2B3C4D5E", .ImageID = "img", .CreatedAt = at("2026-03-01T10:00:00Z")};
  EXPECT_EQ(core::json::Marshal(a),
            R"({"id":"0011223344556677","mac":"001A2B3C4D5E","image_id":"img","created_at":"2026-03-01T10:00:00Z"})");
  // Completing the assignment fills both optional times, so the round trip covers them and
  // pending() turns false.
  a.LastAttemptAt = at("2026-03-02T10:00:00Z");
  a.LastResult = "success";
  a.CompletedAt = a.LastAttemptAt;
  a.CompletedBy = "Anna";
  auto back = AssignmentFromJSON(obj(core::json::Marshal(a)));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->pending());
  EXPECT_EQ(core::json::Marshal(*back), core::json::Marshal(a));

  EXPECT_TRUE(AssignmentRequestFromJSON(obj(R"({"serial":"S","image_id":"i","note":"n"})")));
  // The key "image" is not one of the request's keys, so the call fails although the serial is
  // fine.
  EXPECT_FALSE(AssignmentRequestFromJSON(obj(R"({"serial":"S","image":"i"})")));
  EXPECT_FALSE(AssignmentRequestFromJSON(obj(R"({"serial":7})")));
}

TEST(ActivityRecords, RepliesWriteTheirKeys) {
  // The model comes back with its spaces, as the writer does not trim it, and no packs give null.
  EXPECT_EQ(core::json::Marshal(DriverMatchReply{" Latitude "}), R"({"model":" Latitude ","packs":null})");
  EXPECT_EQ(core::json::Marshal(SeqReply{2}), R"({"seq":2})");
  Machine m{.Serial = "", .MAC = "AA", .LastSeen = at("2026-03-01T10:00:00Z"), .Deploys = 1};
  EXPECT_EQ(core::json::Marshal(m), R"({"serial":"","mac":"AA","last_seen":"2026-03-01T10:00:00Z","deploys":1,"captures":0})");
  RecentDeploy r{.ProfileName = "Office", .ProfileMissing = true, .At = at("2026-03-01T10:00:00Z")};
  std::string text = core::json::Marshal(r);
  // Just the end of the text is compared, because the image object stands in front of it. An empty
  // profile_id must not appear at all.
  EXPECT_NE(text.find(R"("profile_name":"Office","profile_missing":true,"at":"2026-03-01T10:00:00Z"})"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("profile_id"), std::string::npos);
}

}  // namespace
}  // namespace corvane::protocol
