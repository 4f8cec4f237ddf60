/*
 * Checks how a request head is taken or refused, and how a body the server cut is remembered. The
 * head tests fill a fresh request from fields and compare either the refusal or the parsed parts.
 * The body test puts a failing reader under a request, reads it in several ways and then asks
 * copies of the request for the reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "internal/httpd/detail.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

TEST(FillRequestHead, VersionHostAndTarget) {
  // Rows that expect a refusal leave host, path and query null, so they must not be compared.
  struct Case {
    unsigned version;
    const char* target;
    const char* hostHeader;  // null: no Host field
    int refusal;             // 0: taken
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {11, "/api/images?x=1", "kelm:8967", 0, "kelm:8967", "/api/images", "x=1"},
      {11, "/a%20b", "kelm", 0, "kelm", "/a b", ""},
      {10, "/", nullptr, 0, "", "/", ""},
      {11, "/", nullptr, 400},
      {11, "http://other:1/x?y", "kelm", 0, "other:1", "/x", "y"},
      {11, "https://other", "kelm", 0, "other", "/", ""},
      {11, "*", "kelm", 400},
      {11, "/%zz", "kelm", 400},
      {20, "/", "kelm", 505},
      {9, "/", "kelm", 505},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    Headers h;
    if (c.hostHeader) h.Add("Host", c.hostHeader);
    h.Add("X-Other", "1");
    auto refused = detail::FillRequestHead(r, "GET", c.version, c.target, h);
    if (c.refusal != 0) {
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, c.refusal);
      // The refusal text opens with its status code, and this keeps the two from drifting apart.
      EXPECT_EQ(refused->text.substr(0, 3), std::to_string(c.refusal));
      continue;
    }
    ASSERT_FALSE(refused.has_value()) << refused->text;
    EXPECT_EQ(r.Method(), "GET");
    EXPECT_EQ(r.Proto(), c.version == 10 ? "HTTP/1.0" : "HTTP/1.1");
    EXPECT_EQ(r.Host(), c.host);
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawQuery(), c.query);
    EXPECT_EQ(r.Header().Get("X-Other"), "1");
  }
}

TEST(FillRequestHead, AmbiguousFramingIsRefused) {
  Request r;
  Headers h;
  h.Add("Host", "kelm");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("Content-Length", "5");
  auto refused = detail::FillRequestHead(r, "POST", 11, "/", h);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->text, "400 Bad Request: Transfer-Encoding with Content-Length");
}

TEST(Request, ABodyCutForItsPaceIsNotedWhateverTheHandlerMakesOfTheError) {
  struct Case {
    const core::ErrorValue* err;
    bool limit;  // through LimitBody
    bool whole;  // through ReadBody
    bool tooSlow;
    bool turnedAway;
  } cases[] = {
      {&ErrBodyTooSlow, false, false, true, true},   {&ErrBodyTooSlow, true, false, true, true},
      {&ErrBodyTooSlow, false, true, true, true},    {&ErrBodyTooSlow, true, true, true, true},
      {&ErrBodyGaveWay, false, false, false, true},  {&ErrBodyGaveWay, true, true, false, true},
      {&ErrConnClosed, false, false, false, false},  {&ErrConnClosed, true, true, false, false},
  };
  for (const Case& c : cases) {
    Request r = NewTestRequest("POST", "/x");
    // The body gives "abc" and then the error, so the failure comes partway through and not at the
    // first read.
    RequestAccess::body(r) = std::make_shared<testing::FailingBody>("abc", *c.err);
    Request before = r;  // copies share the note
    // The limit of 100 is far above the three bytes: it adds a layer for the error to pass through
    // without causing a failure of its own.
    if (c.limit) r.LimitBody(100);
    // Taken after the limit was set, while the other copy was taken before it; both must learn of
    // a cut that happens through r.
    Request after = r;
    EXPECT_FALSE(r.BodyTooSlow());
    EXPECT_FALSE(r.BodyTurnedAway());
    if (c.whole) {
      EXPECT_FALSE(r.ReadBody(100));
    } else {
      // The first read takes the three bytes and the second meets the error.
      char buf[16];
      EXPECT_TRUE(r.Body().Read(buf));
      EXPECT_FALSE(r.Body().Read(buf));
    }
    // A closed connection is the contrast: its error reaches the handler too, but it is not a cut
    // by the server and leaves no note.
    EXPECT_EQ(r.BodyTooSlow(), c.tooSlow) << c.err->text();
    EXPECT_EQ(before.BodyTooSlow(), c.tooSlow);
    EXPECT_EQ(after.BodyTooSlow(), c.tooSlow);
    ASSERT_EQ(before.BodyTurnedAway().has_value(), c.turnedAway) << c.err->text();
    if (c.turnedAway) {
      EXPECT_TRUE(before.BodyTurnedAway()->is(*c.err));
    }
    // A reason of the handler's own layers comes after the first and changes nothing.
    r.TurnBodyAway(core::Error("memory"));
    // With a cut noted, the first message remains. In the closed connection rows there was none,
    // so "memory" becomes the reason.
    EXPECT_EQ(after.BodyTurnedAway()->message(), c.turnedAway ? before.BodyTurnedAway()->message() : "memory");
  }
}

}  // namespace
}  // namespace corvane::httpd
