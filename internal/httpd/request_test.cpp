#include <gtest/gtest.h>

#include "internal/httpd/detail.h"
#include "internal/httpd/httpd.h"

namespace corvane::httpd {
namespace {

TEST(FillRequestHead, VersionHostAndTarget) {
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

}  // namespace
}  // namespace corvane::httpd
