// Replies to JSON bodies over the limit of the routes that take small records.
#include "internal/server/reply.h"

#include <gtest/gtest.h>

#include "internal/platform/volume.h"
#include "internal/server/library/space.h"
#include "internal/server/routes_testing.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;

// Checks how errors turn into replies, from two sides. The full-disk table hands ready-made error
// chains straight to replyFor and compares status and text, with no server involved. The limit
// test posts through the fixture's server instead, because the 413 depends on what each route does
// with its decode error. Two of its rows post as a technician, so a technician code has to exist
// before the table runs.
class RecordBodyLimit : public RoutesTest {};

// A write that found no room answers 507 wherever it sits in the chain and
// whatever status the handler gave, with a text that names the folder that had
// no room, never the temporary file the write went to.
TEST(ReplyFor, AFullDiskIs507) {
  const core::Error full = core::Error::FromErrno("write", "/data/profiles.json.tmp", ENOSPC);
  const core::Error quota = core::Error::FromErrno("write", "/data/.auth-0123456789ab.tmp", EDQUOT);
  // The write went to a file two levels inside a staging folder. The reply is expected to name
  // /srv/data, the folder that holds the staging folder, and not the staging path.
  const core::Error staged =
      core::Error::FromErrno("write", "/srv/data/.backup-snapshot-0123456789ab/store/catalog.json", ENOSPC);
  // This error carries an errno but no path, so the reply has no folder to name and its advice
  // says "on it" instead of "on that disk".
  const core::Error unnamed = core::Error::FromErrnoText("write a temporary file: No space left on device", ENOSPC);
  const std::string after = "; free some space on that disk, then try again";
  struct Case {
    core::Error e;
    int status;
    std::string text;
  };
  // A cause's own message at the end of the text is cut away: "saving config failed: write
  // /data/profiles.json.tmp: ..." becomes "saving config failed", while "saving config failed: x"
  // stays whole. Rows with EACCES or a plain cause keep the status they were given, or 500 without
  // one.
  const Case cases[] = {
      {full, 507, "the disk is full: a file could not be written (no room left in /data)" + after},
      {core::Wrap(quota, "saving"), 507, "the disk quota is used up: saving (no room left in /data)" + after},
      {httpError(500, "saving config failed: " + full.message(), full), 507,
       "the disk is full: saving config failed (no room left in /data)" + after},
      {httpError(500, "saving config failed: x", full), 507,
       "the disk is full: saving config failed: x (no room left in /data)" + after},
      {httpError(422, "refused: " + full.message(), full), 507,
       "the disk is full: refused (no room left in /data)" + after},
      {core::Wrap(staged, "creating backup: snapshot backup source /srv/data/store/catalog.json"), 507,
       "the disk is full: creating backup: snapshot backup source /srv/data/store/catalog.json (no room left in "
       "/srv/data)" +
           after},
      {core::Wrap(unnamed, "could not keep the upload in /d"), 507,
       "the disk is full: could not keep the upload in /d; free some space on it, then try again"},
      {core::Error("saving config failed: x"), 500, "saving config failed: x"},
      {httpError(500, "saving config failed: x", core::Error::FromErrno("write", "/data/x", EACCES)), 500,
       "saving config failed: x"},
      {core::Error::FromErrno("write", "/data/x", EACCES), 500, "write /data/x: Permission denied"},
      {core::Wrap(core::Error(errImageStoreFull), "upload"), 507, "upload: image store is full"},
      {httpError(400, "reading package zip: no room", core::Error(platform::ErrVolumeReserve)), 507,
       "reading package zip: no room"},
      {httpError(400, "bad", core::Error("why")), 400, "bad"},
  };
  for (const auto& c : cases) {
    errorReply r = replyFor(c.e);
    EXPECT_EQ(r.status, c.status) << c.e.message();
    EXPECT_EQ(r.text, c.text) << c.e.message();
  }
}

TEST_F(RecordBodyLimit, LongValuesAreRefusedWith413) {
  useTech("Anna", false);
  // The value alone is 1048577 bytes, one more than the limit, so each body passes it inside the
  // string, whatever surrounds it.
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
  // Inside the fixture errorReply is the helper that builds the expected body text, not the struct
  // of the same name in reply.h.
  const std::string want = errorReply("request body too large: at most 1048576 bytes are read");
  for (const auto& c : cases) {
    httpd::ResponseRecorder w = call(c.who, "POST", c.path, c.before + big + c.after);
    EXPECT_EQ(w.code, 413) << c.path;
    EXPECT_EQ(w.body, want) << c.path;
  }
  // Only the value counts: white space after a small one is never read.
  httpd::ResponseRecorder ok = admin("POST", "/api/v1/categories", R"({"name":"Labs"})" + std::string(2 << 20, ' '));
  // The document ends after 15 bytes; the 2 MiB of spaces behind it are twice the limit and still
  // do no harm.
  EXPECT_EQ(ok.code, 201) << ok.body;
  // Below the limit the route answers as before.
  httpd::ResponseRecorder bad = admin("POST", "/api/v1/lineage-config", R"({"keep":"x"})");
  EXPECT_EQ(bad.code, 400);
}

}  // namespace
}  // namespace corvane::server
