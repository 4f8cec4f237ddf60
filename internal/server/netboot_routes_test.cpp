// The network boot routes through the server's own handler: the guard, the body
// rules and the refusals that come before the service is touched.
#include <gtest/gtest.h>

#include "internal/server/routes_testing.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;

class NetbootRoutes : public RoutesTest {};

TEST_F(NetbootRoutes, GuardBodyAndRefusals) {
  EXPECT_EQ(call(As::nobody, "GET", "/api/v1/pxe").code, 401);
  EXPECT_EQ(call(As::nobody, "POST", "/api/v1/pxe", R"({"enabled":false})").body,
            errorReply("admin login required"));

  auto status = admin("GET", "/api/v1/pxe");
  EXPECT_EQ(status.code, 200);
  EXPECT_EQ(status.Header().Get("Content-Type"), "application/json");
  auto v = parse(status.body);
  EXPECT_EQ(str(v, "media_dir"), data_ + "/pxeboot");
  EXPECT_EQ(str(v, "boot_mode"), "secure");
  EXPECT_FALSE(has(v, "health_url"));

  const std::string bad =
      R"(body must be JSON: {"enabled": bool, "interface": "...", "media_dir": "...", "boot_mode": "secure|direct"})";
  for (const std::string& body : {std::string(""), std::string("not json"), std::string(R"({"enabled":"yes"})"),
                                  std::string(R"({"interface":5})"), std::string("[1]"),
                                  R"({"enabled":false,"media_dir":")" + std::string(20000, 'a') + "\"}"}) {
    auto w = admin("POST", "/api/v1/pxe", body);
    EXPECT_EQ(w.code, 400) << body.substr(0, 40);
    EXPECT_EQ(w.body, errorReply(bad));
  }

  auto mode = admin("POST", "/api/v1/pxe", R"({"enabled":true,"boot_mode":"Direct","unknown":1})");
  EXPECT_EQ(mode.code, 422);
  EXPECT_EQ(mode.body, errorReply("unsupported PXE boot mode \"Direct\" (use secure or direct)"));

  auto media = admin("POST", "/api/v1/pxe", R"({"enabled":true,"interface":"192.0.2.10","media_dir":"boot"})");
  EXPECT_EQ(media.code, 422);
  // A relative root lies in the data directory.
  EXPECT_EQ(media.body, errorReply("pxe: no complete amd64 or arm64 boot-media set under \"" + data_ + "/boot\""));

  // Disabling with nothing running saves the resolved settings.
  auto off = admin("POST", "/api/v1/pxe", R"({"enabled":false,"interface":"192.0.2.10"})");
  EXPECT_EQ(off.code, 200) << off.body;
  EXPECT_EQ(str(parse(off.body), "interface"), "192.0.2.10");
}

}  // namespace
}  // namespace corvane::server
