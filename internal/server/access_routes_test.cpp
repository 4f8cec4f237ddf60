// The technician-code routes through the server's own handler.
#include <gtest/gtest.h>

#include "internal/server/routes_testing.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;

class TechRoutes : public RoutesTest {};

// Posts each body as an administrator and compares the status and, for refusals, the exact error
// reply, so a misspelt key has to be named back to the caller.
TEST_F(TechRoutes, CreationNamesWhatItRefuses) {
  std::string longest;
  // Makes 128 characters in 256 bytes: the 201 case holds only if the limit counts characters, and
  // one more "x" makes 129.
  for (int i = 0; i < 128; ++i) longest += "\xc3\xa9";  // two bytes each
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"name":")" + longest + "\"}", 201, ""},
      {R"({"name":")" + longest + "x\"}", 400, "technician name is longer than 128 characters"},
      {R"({"name":"  "})", 400, "technician name is required"},
      {"not json", 400, "technician name is required"},
      {R"({"name":"Ann","valid_hour":5})", 400,
       "unknown key \"valid_hour\": a technician code takes name, valid_hours, no_expiration and profile_secrets"},
      {R"({"nmae":"Ann"})", 400,
       "unknown key \"nmae\": a technician code takes name, valid_hours, no_expiration and profile_secrets"},
      {R"({"name":"Ann"} {})", 400, "technician name is required"},
  };
  for (const auto& c : cases) {
    auto w = admin("POST", "/api/v1/techs", c.body);
    EXPECT_EQ(w.code, c.status) << c.body << " -> " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(w.body, errorReply(c.error)) << c.body;
    }
  }
  // Of the seven bodies only the first is accepted, so one listed technician shows that no refused
  // request left a record.
  auto listed = parse(admin("GET", "/api/v1/techs").body);
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(str(listed.as_array()[0], "name"), longest);
}

}  // namespace
}  // namespace corvane::server
