// Replies to JSON bodies over the limit of the routes that take small records.
#include <gtest/gtest.h>

#include "internal/server/library/space.h"
#include "internal/server/reply.h"
#include "internal/server/routes_testing.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;

class RecordBodyLimit : public RoutesTest {};

// A write that found no room answers 507 wherever it sits in the chain, unless the
// handler gave another status than 500 on purpose.
TEST(ReplyFor, AFullDiskIs507) {
  const core::Error full = core::Error::FromErrno("write", "/data/profiles.json.tmp", ENOSPC);
  const core::Error quota = core::Error::FromErrno("write", "/data/auth.json.tmp", EDQUOT);
  struct Case {
    core::Error e;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {full, 507, "the disk is full: write /data/profiles.json.tmp: No space left on device"},
      {core::Wrap(quota, "saving"), 507, "the disk quota is used up: saving: write /data/auth.json.tmp: Disk quota exceeded"},
      {httpError(500, "saving config failed: x", full), 507, "the disk is full: saving config failed: x"},
      {httpError(500, "saving config failed: x"), 500, "saving config failed: x"},
      {httpError(422, "refused", full), 422, "refused"},
      {core::Error::FromErrno("write", "/data/x", EACCES), 500, "write /data/x: Permission denied"},
      {core::Wrap(core::Error(errImageStoreFull), "upload"), 507, "upload: image store is full"},
  };
  for (const auto& c : cases) {
    errorReply r = replyFor(c.e);
    EXPECT_EQ(r.status, c.status) << c.e.message();
    EXPECT_EQ(r.text, c.text) << c.e.message();
  }
}

TEST_F(RecordBodyLimit, LongValuesAreRefusedWith413) {
  useTech("Anna", false);
  const std::string big(kRecordBodyLimit + 1, 'x');
  struct Case {
    As who;
    std::string path;
    std::string before, after;  // the body is before + big + after
  };
  const Case cases[] = {
      {As::admin, "/api/v1/categories", R"({"name":")", R"("})"},
      {As::admin, "/api/v1/categories/rename", R"({"name":"a","new_name":")", R"("})"},
      {As::admin, "/api/v1/images/0a1b2c3d4e5f/rename", R"({"name":")", R"("})"},
      {As::admin, "/api/v1/storage", R"({"migrate":false,"path":")", R"("})"},
      {As::admin, "/api/v1/lineage-config", R"({"keep":1,"pad":")", R"("})"},
      {As::admin, "/api/v1/backup/config", R"({"enabled":false,"directory":")", R"("})"},
      {As::admin, "/api/v1/wake", R"({"mac":")", R"("})"},
      {As::admin, "/api/v1/serverupdate", R"({"mode":")", R"("})"},
      {As::admin, "/api/v1/webhook", R"({"enabled":false,"url":")", R"("})"},
      {As::tech, "/api/v1/captures", R"({"name":")", R"("})"},
      {As::tech, "/api/v1/captures", R"([")", R"("])"},
  };
  const std::string want = errorReply("request body too large: at most 1048576 bytes are read");
  for (const auto& c : cases) {
    httpd::ResponseRecorder w = call(c.who, "POST", c.path, c.before + big + c.after);
    EXPECT_EQ(w.code, 413) << c.path;
    EXPECT_EQ(w.body, want) << c.path;
  }
  // Only the value counts: white space after a small one is never read.
  httpd::ResponseRecorder ok = admin("POST", "/api/v1/categories", R"({"name":"Labs"})" + std::string(2 << 20, ' '));
  EXPECT_EQ(ok.code, 201) << ok.body;
  // Below the limit the route answers as before.
  httpd::ResponseRecorder bad = admin("POST", "/api/v1/lineage-config", R"({"keep":"x"})");
  EXPECT_EQ(bad.code, 400);
}

}  // namespace
}  // namespace corvane::server
