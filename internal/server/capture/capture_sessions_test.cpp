#include "internal/server/capture/capture_sessions.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/timefmt.h"
#include "internal/platform/process.h"
#include "internal/server/capture/capture_testing.h"
#include "tests/support/support.h"
#include "internal/store/store.h"
#include "internal/platform/save.h"

namespace corvane::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::standinMachine;

core::Time at(std::string_view rfc3339) { return *core::Time::Parse(rfc3339); }

std::string sourceFile(const std::string& rel) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  return core::JoinPath(src ? src : ".", rel);
}

captureSession readySession() {
  captureSession s;
  s.ID = "b1c2d3e4f5a6";
  s.Name = "Win11 Sales <Q1>";
  s.Description = "Sales laptops";
  s.OSName = "Windows 11 Pro";
  s.Category = "Sales";
  s.CreatedBy = "tech-anna";
  s.CaptureIntent = "deployment";
  s.File = "/srv/kelm/store/incoming/b1c2d3e4f5a6/capture.wim";
  s.ImageID = s.ID;
  s.Drop = {.ShareName = "CVNB1C2D3E4F5A6$",
            .Share = "\\\\kelm.example\\CVNB1C2D3E4F5A6$",
            .UNCPath = "\\\\kelm.example\\CVNB1C2D3E4F5A6$\\capture.wim",
            .Username = "KELM01\\CVNB1C2D3E4F5A6",
            .LocalUser = "CVNB1C2D3E4F5A6",
            .Password = "Q7r-notwrittentodiskever",
            .Dir = "/srv/kelm/store/incoming/b1c2d3e4f5a6"};
  s.ExpiresAt = at("2026-12-15T13:11:32.123456789Z");
  s.State = std::string(captureStateReady);
  return s;
}

captureSession completedSession() {
  captureSession s;
  s.ID = "0a0b0c0d0e0f";
  s.Name = "Lab clone";
  s.CreatedBy = "admin";
  s.CaptureIntent = "clone";
  s.ImageID = s.ID;
  s.ExpiresAt = at("2026-12-16T07:00:00Z");
  s.State = std::string(captureStateCompleted);
  s.Result.ID = s.ID;
  s.Result.Name = "Lab clone";
  s.Result.SizeBytes = 4294967296;
  s.Result.SHA256 = std::string(64, 'b');
  s.Result.CreatedAt = at("2026-12-15T07:00:00.25Z");
  s.Result.CreatedBy = "admin";
  s.Result.CaptureIntent = "clone";
  s.Result.Architecture = "amd64";
  return s;
}

TEST(CaptureSessionsFile, GoldenForm) {
  auto golden = core::ReadFile(sourceFile("internal/server/capture/testdata/captures_golden.json"));
  ASSERT_TRUE(golden.has_value());
  // Written in ID order whatever the order given; the password never.
  std::string got = encodeCaptureSessions({readySession(), completedSession()});
  EXPECT_EQ(got, *golden);
  EXPECT_EQ(got.find("Password"), std::string::npos);
  EXPECT_EQ(got.find("notwritten"), std::string::npos);

  auto back = decodeCaptureSessions(*golden);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].Drop.LocalUser, "CVNB1C2D3E4F5A6");
  EXPECT_EQ((*back)[1].ExpiresAt, at("2026-12-15T13:11:32.123456789Z"));
  EXPECT_EQ((*back)[0].Result.SizeBytes, 4294967296);
  EXPECT_EQ(encodeCaptureSessions(*back), *golden);
}

TEST(CaptureSessionsFile, EmptyTableIsAnEmptyArray) { EXPECT_EQ(encodeCaptureSessions({}), "[]"); }

TEST(CaptureSessionsFile, PasswordOfOlderFilesIsDropped) {
  std::string text = R"([{"id":"b1c2d3e4f5a6","name":"n","file":"f","drop":{"ShareName":"CVNB1C2D3E4F5A6$",
      "LocalUser":"CVNB1C2D3E4F5A6","Password":"Q7r-hunter2hunter2hunter2"},"expires_at":"2026-12-15T13:11:32Z",
      "state":"ready","result":{"id":""}},
      {"id":"c1c2d3e4f5a6","name":"m","drop":{"Password":12},"expires_at":"2026-12-15T13:11:32Z","unknown":[1]}])";
  auto recs = decodeCaptureSessions(text);
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_TRUE((*recs)[0].Drop.Password.empty());
  EXPECT_EQ((*recs)[0].Drop.LocalUser, "CVNB1C2D3E4F5A6");
  std::string again = encodeCaptureSessions(*recs);
  EXPECT_EQ(again.find("Password"), std::string::npos);
  EXPECT_EQ(again.find("hunter2"), std::string::npos);
}

TEST(CaptureSessionsFile, MalformedFilesAreErrors) {
  const char* cases[] = {
      "",
      "not json",
      "{}",
      "[1]",
      "[\"x\"]",
      R"([{"id":5}])",
      R"([{"drop":"CVN"}])",
      R"([{"drop":{"LocalUser":true}}])",
      R"([{"expires_at":"yesterday"}])",
      R"([{"expires_at":12}])",
      R"([{"result":[]}])",
      "[] []",
      "[{}",
  };
  for (const char* c : cases) EXPECT_FALSE(decodeCaptureSessions(c).has_value()) << c;
  EXPECT_TRUE(decodeCaptureSessions("null").has_value());
  EXPECT_TRUE(decodeCaptureSessions(" [ ] \n").has_value());
}

class CaptureTableTest : public ::testing::Test {
 protected:
  CaptureTableTest() {
    dataDir = *core::MakeTempDir(std::filesystem::temp_directory_path().string(), "cvn-sessions-test-");
  }
  ~CaptureTableTest() override { (void)core::RemoveAll(dataDir); }

  std::unique_ptr<captureSessions> table() {
    return std::make_unique<captureSessions>(
        dataDir, [this](const captureDrop& d) { cleaned.push_back(d); }, [this] { return clock; });
  }
  std::string path() const { return captureSessionsPath(dataDir); }
  std::vector<captureSession> onDisk() const {
    auto text = core::ReadFile(path());
    EXPECT_TRUE(text.has_value());
    auto recs = decodeCaptureSessions(text.value_or(""));
    EXPECT_TRUE(recs.has_value());
    return recs.value_or(std::vector<captureSession>{});
  }
  void write(const std::string& text) const { ASSERT_TRUE(platform::SaveFile(path(), text).has_value()); }

  std::string dataDir;
  core::Time clock = at("2026-12-15T12:00:00Z");
  std::vector<captureDrop> cleaned;
};

TEST_F(CaptureTableTest, PersistWritesPrivateFileAndSweepsAbandonedTemps) {
  for (const std::string& n : {core::MakeTempName(core::temps::kCaptures), std::string(".captures-0123456789ab.tmp"),
                               std::string(".CAPTURES-0123456789AB.TMP"), std::string(".captures-.tmp"),
                               std::string("captures-0123456789ab.tmp"), std::string(".captures-0123456789ab.tmpx"),
                               std::string(".captures-123.tmp")}) {
    ASSERT_TRUE(platform::SaveFile(core::JoinPath(dataDir, n), "x").has_value());
  }
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(dataDir, ".captures-dir.tmp"), 0700).has_value());

  auto t = table();
  t->put(readySession());
  t->put(completedSession());
  ASSERT_TRUE(t->persistCaptureSessions().has_value());

  auto text = core::ReadFile(path());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, encodeCaptureSessions({readySession(), completedSession()}));
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::set<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dataDir)) left.insert(e.path().filename().string());
  std::set<std::string> want = {"captures.json",       ".CAPTURES-0123456789AB.TMP",  ".captures-.tmp",
                                "captures-0123456789ab.tmp", ".captures-0123456789ab.tmpx", ".captures-123.tmp",
                                ".captures-dir.tmp"};
  EXPECT_EQ(left, want);
}

TEST_F(CaptureTableTest, PersistFailureKeepsNoTempAndReportsTheStep) {
  // A folder in the file's place makes the rename fail.
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(path(), "sub"), 0700).has_value());
  auto t = table();
  t->put(readySession());
  auto st = t->persistCaptureSessions();
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("rename failed: "));
  for (const auto& e : std::filesystem::directory_iterator(dataDir)) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".captures-")));
  }

  core::log::Capture logs;
  t->saveCaptureSessions();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_THAT(logs.lines()[0], StartsWith("capture persistence: rename failed: "));

  auto gone = captureSessions(core::JoinPath(dataDir, "missing"), [](const captureDrop&) {});
  auto err = gone.persistCaptureSessions();
  ASSERT_FALSE(err.has_value());
  EXPECT_THAT(err.error().message(), StartsWith("remove abandoned temp files: "));
}

TEST_F(CaptureTableTest, ConcurrentWritersLeaveAWholeFile) {
  auto t = table();
  std::vector<std::jthread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&t, i] {
      captureSession s = readySession();
      s.ID = fmt::format("00000000000{}", i);
      t->put(s);
      EXPECT_TRUE(t->persistCaptureSessions().has_value());
    });
  }
  writers.clear();
  EXPECT_EQ(onDisk().size(), 8u);
}

TEST_F(CaptureTableTest, TableAccessAndCounts) {
  auto t = table();
  EXPECT_EQ(t->activeCaptures(), 0u);
  t->put(readySession());
  t->put(completedSession());
  captureSession fin = readySession();
  fin.ID = "ffffffffffff";
  fin.State = std::string(captureStateFinalizing);
  fin.File = "/srv/kelm/capture-spool/ffffffffffff/capture.wim";
  fin.Drop.LocalUser = "CVNFFFFFFFFFFFF";
  t->put(fin);
  captureSession noFile = readySession();
  noFile.ID = "eeeeeeeeeeee";
  noFile.File.clear();
  noFile.Drop.LocalUser.clear();
  t->put(noFile);
  EXPECT_EQ(t->activeCaptures(), 3u);
  EXPECT_EQ(t->get("b1c2d3e4f5a6")->Name, "Win11 Sales <Q1>");
  EXPECT_FALSE(t->get("000000000000").has_value());

  std::set<std::string> dirs = {"/srv/kelm/capture-spool/ffffffffffff", "/srv/kelm/store/incoming/b1c2d3e4f5a6"};
  EXPECT_EQ(t->liveCaptureDirs(), dirs);
  std::set<std::string> accounts = {"CVNB1C2D3E4F5A6", "CVNFFFFFFFFFFFF"};
  EXPECT_EQ(t->liveCaptureAccounts(), accounts);

  auto ids = t->withLock([](auto& table) {
    std::vector<std::string> out;
    for (const auto& [id, s] : table) out.push_back(id);
    return out;
  });
  EXPECT_EQ(ids, (std::vector<std::string>{"0a0b0c0d0e0f", "b1c2d3e4f5a6", "eeeeeeeeeeee", "ffffffffffff"}));
  EXPECT_TRUE(t->remove("eeeeeeeeeeee").has_value());
  EXPECT_FALSE(t->remove("eeeeeeeeeeee").has_value());
  EXPECT_EQ(t->snapshot().size(), 3u);
}

TEST_F(CaptureTableTest, ExpirySweep) {
  auto t = table();
  core::Time now = at("2026-12-15T20:00:00Z");
  auto with = [](captureSession s, std::string id, std::string_view state, core::Time exp) {
    s.ID = std::move(id);
    s.State = std::string(state);
    s.ExpiresAt = exp;
    s.Drop.LocalUser = captureAccountName(s.ID);
    return s;
  };
  t->put(with(readySession(), "000000000001", captureStateReady, now - std::chrono::seconds(1)));
  t->put(with(readySession(), "000000000002", captureStateReady, now));  // not strictly before
  t->put(with(readySession(), "000000000003", captureStateFinalizing, now - std::chrono::hours(48)));
  captureSession receipt = with(completedSession(), "000000000004", captureStateCompleted, now - std::chrono::hours(1));
  receipt.Drop = {};
  t->put(receipt);
  t->put(with(readySession(), "000000000005", "odd", now - std::chrono::hours(1)));

  core::log::Capture logs;
  t->cleanupExpiredCaptures(now);
  std::vector<std::string> left;
  for (const auto& s : t->snapshot()) left.push_back(s.ID);
  EXPECT_EQ(left, (std::vector<std::string>{"000000000002", "000000000003"}));
  ASSERT_EQ(cleaned.size(), 3u);
  EXPECT_EQ(cleaned[0].LocalUser, "CVN000000000001");
  EXPECT_TRUE(cleaned[1].empty());
  EXPECT_EQ(cleaned[2].LocalUser, "CVN000000000005");
  EXPECT_TRUE(logs.contains("cleaning up expired direct capture session 000000000001"));
  EXPECT_EQ(onDisk().size(), 2u);

  // Nothing to remove: no write.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  t->cleanupExpiredCaptures(now);
  EXPECT_FALSE(core::PathExists(path()));
}

TEST_F(CaptureTableTest, LoadOutcomes) {
  {
    auto t = table();
    EXPECT_EQ(t->loadCaptureSessions({}), captureLoadOutcome::noFile);
    EXPECT_FALSE(core::PathExists(path())) << "a missing file is not written";
  }
  for (const char* bad : {"not json", "{\"id\":1}", "[{\"expires_at\":\"soon\"}]"}) {
    SCOPED_TRACE(bad);
    write(bad);
    auto t = table();
    core::log::Capture logs;
    EXPECT_EQ(t->loadCaptureSessions({}), captureLoadOutcome::unreadable);
    EXPECT_EQ(*core::ReadFile(path()), bad) << "an unreadable file is left as it is";
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_THAT(logs.lines()[0], StartsWith("capture persistence: " + path() + " is unreadable ("));
    EXPECT_THAT(logs.lines()[0], HasSubstr("); ignoring it"));
    EXPECT_EQ(t->activeCaptures(), 0u);
  }
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_TRUE(core::MkdirAll(path(), 0700).has_value());
  EXPECT_EQ(table()->loadCaptureSessions({}), captureLoadOutcome::unreadable);
  ASSERT_TRUE(core::RemoveAll(path()).has_value());

  write("[]");
  auto t = table();
  core::log::Capture logs;
  EXPECT_EQ(t->loadCaptureSessions({}), captureLoadOutcome::loaded);
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(*core::ReadFile(path()), "[]");
}

// One saved record and what a restart makes of it.
TEST_F(CaptureTableTest, RestartTable) {
  core::Time now = clock;
  std::string staging = core::JoinPath(dataDir, "store/incoming/b1c2d3e4f5a6");
  protocol::ImageInfo stored;
  stored.ID = "b1c2d3e4f5a6";
  stored.Name = "Win11 Sales <Q1>";
  stored.Description = "Sales laptops";
  stored.OSName = "Windows 11 Pro";
  stored.Category = "Sales";
  stored.CreatedBy = "tech-anna";
  stored.CaptureIntent = "deployment";
  stored.SizeBytes = 123;
  protocol::ImageInfo renamed = stored;
  renamed.Name = "Something else";

  struct row {
    const char* name;
    std::string state;
    std::string imageID;
    std::chrono::seconds expiresIn;
    bool stagingPresent;
    std::optional<protocol::ImageInfo> inStore;
    std::string resultID;
    // Expectations: kept with this state (empty: removed), drop torn down, log text.
    std::string keptState;
    bool dropCleaned;
    const char* logged;
  };
  const std::chrono::seconds hour = std::chrono::hours(1);
  row rows[] = {
      {"finalizing, image stored", "finalizing", "b1c2d3e4f5a6", -hour, false, stored, "", "completed", true, ""},
      {"finalizing, image of other metadata", "finalizing", "b1c2d3e4f5a6", hour, true, renamed, "", "ready", false,
       ""},
      {"finalizing, no image", "finalizing", "b1c2d3e4f5a6", hour, true, std::nullopt, "", "ready", false, ""},
      {"ready, expired", "ready", "b1c2d3e4f5a6", -hour, true, std::nullopt, "", "", true,
       "capture session b1c2d3e4f5a6 expired while the Kelm was down; cleaning it up"},
      {"completed, image gone", "completed", "b1c2d3e4f5a6", hour, false, std::nullopt, "b1c2d3e4f5a6", "", true,
       "completed capture session b1c2d3e4f5a6 lost image b1c2d3e4f5a6 while the Kelm was down; pruning its receipt"},
      {"completed, image kept", "completed", "b1c2d3e4f5a6", hour, false, stored, "b1c2d3e4f5a6", "completed", true,
       ""},
      {"ready, staging gone", "ready", "b1c2d3e4f5a6", hour, false, std::nullopt, "", "", true,
       "capture session b1c2d3e4f5a6 lost its staging dir while the Kelm was down; cleaning it up"},
      {"ready, staging present", "ready", "b1c2d3e4f5a6", hour, true, std::nullopt, "", "ready", false, ""},
      {"empty state and image ID", "", "", hour, true, std::nullopt, "", "ready", false, ""},
      {"other state", "paused", "b1c2d3e4f5a6", hour, true, std::nullopt, "", "paused", false, ""},
      {"other state, staging gone", "paused", "b1c2d3e4f5a6", hour, false, std::nullopt, "", "", true,
       "lost its staging dir"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    cleaned.clear();
    ASSERT_TRUE(core::RemoveAll(core::JoinPath(dataDir, "store")).has_value());
    if (r.stagingPresent) {
      ASSERT_TRUE(core::MkdirAll(staging, 0700).has_value());
    }

    captureSession rec = readySession();
    rec.State = r.state;
    rec.ImageID = r.imageID;
    rec.File = core::JoinPath(staging, "capture.wim");
    rec.Drop.Dir = staging;
    rec.ExpiresAt = now + r.expiresIn;
    rec.Result.ID = r.resultID;
    write(encodeCaptureSessions({rec}));

    auto t = table();
    auto store = std::shared_ptr<store::Store>(reinterpret_cast<store::Store*>(0x1), [](store::Store*) {});
    std::vector<std::string> lookups;
    captureLoadContext ctx{.store = store,
                           .findImage = [&](const std::string& id) -> std::optional<protocol::ImageInfo> {
                             lookups.push_back(id);
                             if (r.inStore && r.inStore->ID == id) return r.inStore;
                             return std::nullopt;
                           },
                           .stagingRoots = captureSpoolRoots(dataDir, core::JoinPath(dataDir, "store"))};
    core::log::Capture logs;
    EXPECT_EQ(t->loadCaptureSessions(ctx), captureLoadOutcome::loaded);

    auto got = t->get("b1c2d3e4f5a6");
    EXPECT_EQ(got.has_value(), !r.keptState.empty());
    EXPECT_EQ(!cleaned.empty(), r.dropCleaned);
    if (r.dropCleaned) {
      ASSERT_EQ(cleaned.size(), 1u);
      EXPECT_EQ(cleaned[0].LocalUser, "CVNB1C2D3E4F5A6");
    }
    if (*r.logged) {
      EXPECT_TRUE(logs.contains(r.logged));
    }
    auto disk = onDisk();
    if (!got) {
      EXPECT_TRUE(disk.empty());
      EXPECT_FALSE(logs.contains("restored"));
      continue;
    }
    EXPECT_TRUE(logs.contains("restored 1 in-flight capture session(s) from before the restart"));
    EXPECT_EQ(got->State, r.keptState);
    EXPECT_EQ(got->ImageID, "b1c2d3e4f5a6");
    EXPECT_EQ(got->Store, store);
    EXPECT_EQ(got->finalizeDone, nullptr);
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0].State, r.keptState);
    if (r.keptState == "completed") {
      EXPECT_TRUE(got->Drop.empty());
      EXPECT_TRUE(got->File.empty());
      EXPECT_TRUE(disk[0].Drop.empty());
      EXPECT_TRUE(disk[0].File.empty());
      if (r.state == "finalizing") {
        // The receipt is the image the interrupted attempt stored.
        EXPECT_EQ(got->ExpiresAt, now + std::chrono::hours(24));
        EXPECT_EQ(got->Result.SizeBytes, 123);
        EXPECT_EQ(disk[0].Result.SizeBytes, 123);
      } else {
        EXPECT_EQ(got->ExpiresAt, rec.ExpiresAt);
        EXPECT_EQ(got->Result.ID, "b1c2d3e4f5a6");
      }
    } else {
      EXPECT_EQ(got->Drop.LocalUser, "CVNB1C2D3E4F5A6");
      EXPECT_EQ(got->File, rec.File);
      EXPECT_EQ(got->ExpiresAt, rec.ExpiresAt);
    }
  }
}

TEST_F(CaptureTableTest, LoadKeepsSeveralAndRewritesWithoutPasswords) {
  std::string staging = core::JoinPath(dataDir, "capture-spool/b1c2d3e4f5a6");
  ASSERT_TRUE(core::MkdirAll(staging, 0700).has_value());
  captureSession ready = readySession();
  ready.File = core::JoinPath(staging, "capture.wim");
  ready.ExpiresAt = clock + std::chrono::hours(5);
  captureSession receipt = completedSession();
  receipt.ExpiresAt = clock + std::chrono::hours(20);
  std::string text = encodeCaptureSessions({ready, receipt});
  // An older file carried the password in the share record.
  auto pos = text.find("\"Dir\": \"/srv");
  ASSERT_NE(pos, std::string::npos);
  text.insert(pos, "\"Password\": \"Q7r-oldoldoldoldoldoldold\",\n      ");
  write(text);

  auto t = table();
  core::log::Capture logs;
  captureLoadContext ctx{.findImage = [](const std::string& id) -> std::optional<protocol::ImageInfo> {
                           if (id == "0a0b0c0d0e0f") return completedSession().Result;
                           return std::nullopt;
                         },
                         .stagingRoots = captureSpoolRoots(dataDir, "//nas/images")};
  EXPECT_EQ(t->loadCaptureSessions(ctx), captureLoadOutcome::loaded);
  EXPECT_TRUE(logs.contains("restored 2 in-flight capture session(s) from before the restart"));
  EXPECT_EQ(t->activeCaptures(), 1u);
  EXPECT_EQ(t->liveCaptureDirs(), std::set<std::string>{staging});
  EXPECT_EQ(t->liveCaptureAccounts(), std::set<std::string>{"CVNB1C2D3E4F5A6"});
  auto rewritten = *core::ReadFile(path());
  EXPECT_EQ(rewritten.find("Password"), std::string::npos);
  EXPECT_EQ(rewritten, encodeCaptureSessions({ready, receipt}));
  // The receipt is handed out again after the restart.
  auto again = t->completeCapture("0a0b0c0d0e0f", [](const captureSession&) -> core::Result<protocol::ImageInfo> {
    ADD_FAILURE() << "a receipt needs no intake";
    return core::Fail(core::Error("no"));
  });
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->SHA256, completedSession().Result.SHA256);
}

TEST_F(CaptureTableTest, SavedSessionsNotOfTheCaptureFormAreDropped) {
  auto roots = captureSpoolRoots(dataDir, core::JoinPath(dataDir, "store"));
  std::string incoming = core::JoinPath(dataDir, "store/incoming");
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(incoming, "b1c2d3e4f5a6/deeper"), 0700).has_value());
  struct {
    const char* name;
    std::string id, imageID, file;
  } cases[] = {
      {"file outside the roots", "b1c2d3e4f5a6", "", "/etc/shadow"},
      {"file of another name", "b1c2d3e4f5a6", "", core::JoinPath(incoming, "b1c2d3e4f5a6/other.wim")},
      {"file deeper down", "b1c2d3e4f5a6", "", core::JoinPath(incoming, "b1c2d3e4f5a6/deeper/capture.wim")},
      {"folder of another session", "b1c2d3e4f5a6", "", core::JoinPath(incoming, "0a0b0c0d0e0f/capture.wim")},
      {"upper-case ID", "B1C2D3E4F5A6", "", core::JoinPath(incoming, "B1C2D3E4F5A6/capture.wim")},
      {"image ID of another image", "b1c2d3e4f5a6", "0a0b0c0d0e0f", core::JoinPath(incoming, "b1c2d3e4f5a6/capture.wim")},
      {"no file", "b1c2d3e4f5a6", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cleaned.clear();
    captureSession rec = readySession();
    rec.ID = c.id;
    rec.ImageID = c.imageID;
    rec.File = c.file;
    rec.ExpiresAt = clock + std::chrono::hours(1);
    write(encodeCaptureSessions({rec}));
    auto t = table();
    core::log::Capture logs;
    EXPECT_EQ(t->loadCaptureSessions({.stagingRoots = roots}), captureLoadOutcome::loaded);
    EXPECT_EQ(t->snapshot().size(), 0u);
    EXPECT_TRUE(cleaned.empty()) << "left to the start-up sweeps";
    EXPECT_TRUE(logs.contains("capture persistence: ignoring saved capture session \"" + c.id + "\""));
    EXPECT_TRUE(onDisk().empty());
  }
  // The same record with its proper file is kept.
  captureSession ok = readySession();
  ok.File = core::JoinPath(incoming, "b1c2d3e4f5a6/./capture.wim");
  ok.ExpiresAt = clock + std::chrono::hours(1);
  write(encodeCaptureSessions({ok}));
  auto t = table();
  t->loadCaptureSessions({.stagingRoots = roots});
  EXPECT_EQ(t->snapshot().size(), 1u);
}

TEST(CaptureSpoolRoots, RootForAndAllRoots) {
  EXPECT_EQ(captureSpoolRootFor("/data", "/data/store"), "/data/store/incoming");
  EXPECT_EQ(captureSpoolRootFor("/data", "/srv/images"), "/srv/images/incoming");
  EXPECT_EQ(captureSpoolRootFor("/data", "\\\\nas\\images"), "/data/capture-spool");
  EXPECT_EQ(captureSpoolRootFor("/data", "//nas/images"), "/data/capture-spool");
  EXPECT_TRUE(isNetworkPath("\\\\nas\\x"));
  EXPECT_TRUE(isNetworkPath("//nas/x"));
  EXPECT_FALSE(isNetworkPath("/nas/x"));
  EXPECT_FALSE(isNetworkPath("\\nas\\x"));

  struct {
    const char* data;
    const char* store;
    std::vector<std::string> roots;
  } cases[] = {
      {"/data", "/data/store", {"/data/capture-spool", "/data/store/incoming"}},
      {"/data", "/data/store/", {"/data/capture-spool", "/data/store/incoming"}},
      {"/data", "/Data/Store", {"/data/capture-spool", "/data/store/incoming"}},
      {"/data", "/srv/images", {"/data/capture-spool", "/data/store/incoming", "/srv/images/incoming"}},
      {"/data", "//nas/images", {"/data/capture-spool", "/data/store/incoming"}},
      {"data", "data/../data/store", {"data/capture-spool", "data/store/incoming"}},
      {"/data/", "/srv/./images", {"/data/capture-spool", "/data/store/incoming", "/srv/images/incoming"}},
  };
  for (const auto& c : cases) EXPECT_EQ(captureSpoolRoots(c.data, c.store), c.roots) << c.store;
}

TEST_F(CaptureTableTest, OrphanedStagingFolders) {
  std::string root = core::JoinPath(dataDir, "store/incoming");
  std::string live = core::JoinPath(root, "b1c2d3e4f5a6");
  std::string orphan = core::JoinPath(root, "0a0b0c0d0e0f");
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(live, "x"), 0700).has_value());
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(orphan, "y"), 0700).has_value());
  ASSERT_TRUE(platform::SaveFile(core::JoinPath(root, "stray.wim"), "x").has_value());
  auto roots = captureSpoolRoots(dataDir, core::JoinPath(dataDir, "store"));

  core::log::Capture logs;
  cleanupOrphanedCaptureDirs(roots, {live});
  EXPECT_TRUE(core::PathExists(core::JoinPath(live, "x")));
  EXPECT_FALSE(core::PathExists(orphan));
  EXPECT_FALSE(core::PathExists(core::JoinPath(root, "stray.wim")));
  auto lines = logs.lines();
  std::vector<std::string> want = {
      "capture cleanup: removed orphaned capture dir " + orphan + " (left over from a previous run)",
      "capture cleanup: removed orphaned capture dir " + core::JoinPath(root, "stray.wim") +
          " (left over from a previous run)",
  };
  EXPECT_EQ(lines, want) << "the missing capture-spool root is skipped without a message";
}

// The start-up steps against the stand-in programs.
class CaptureStartupTest : public CaptureTableTest {
 protected:
  CaptureStartupTest() {
    root = core::JoinPath(dataDir, "store/incoming");
    liveDir = core::JoinPath(root, "b1c2d3e4f5a6");
    orphanDir = core::JoinPath(root, "0a0b0c0d0e0f");
    for (const auto& d : {liveDir, orphanDir}) EXPECT_TRUE(core::MkdirAll(d, 0700).has_value());
    std::string comment(captureAccountComment);
    m.seed(R"({"users":{"CVNB1C2D3E4F5A6":{"comment":")" + comment + R"("},
                        "CVN0A0B0C0D0E0F":{"comment":")" + comment + R"("}},
               "shares":{"CVNB1C2D3E4F5A6$":{"path":"x"},"CVN0A0B0C0D0E0F$":{"path":"y"}}})");
    captureDropOptions o;
    o.stagingRoots = captureSpoolRoots(dataDir, core::JoinPath(dataDir, "store"));
    dropper = std::make_unique<captureDropper>(o);
  }
  std::unique_ptr<captureSessions> realTable() {
    return std::make_unique<captureSessions>(
        dataDir, [this](const captureDrop& d) { dropper->cleanupCaptureDrop(d); }, [this] { return clock; });
  }
  std::vector<std::string> roots() { return captureSpoolRoots(dataDir, core::JoinPath(dataDir, "store")); }

  standinMachine m;
  std::unique_ptr<captureDropper> dropper;
  std::string root, liveDir, orphanDir;
};

TEST_F(CaptureStartupTest, SweepsRemoveWhatNoSessionNames) {
  captureSession s = readySession();
  s.File = core::JoinPath(liveDir, "capture.wim");
  s.Drop.Dir = liveDir;
  s.ExpiresAt = clock + std::chrono::hours(1);
  captureSession expired = readySession();
  expired.ID = "0c0c0c0c0c0c";
  expired.Drop = {.ShareName = "CVN0C0C0C0C0C0C$", .LocalUser = "CVN0C0C0C0C0C0C",
                  .Dir = core::JoinPath(root, "0c0c0c0c0c0c")};
  expired.File = core::JoinPath(expired.Drop.Dir, "capture.wim");
  expired.ExpiresAt = clock - std::chrono::hours(1);
  ASSERT_TRUE(core::MkdirAll(expired.Drop.Dir, 0700).has_value());
  write(encodeCaptureSessions({s, expired}));
  auto state = m.state();
  state["users"].as_object()["CVN0C0C0C0C0C0C"] = boost::json::object{{"comment", "x"}};
  state["shares"].as_object()["CVN0C0C0C0C0C0C$"] = boost::json::object{{"path", "z"}};
  m.seed(boost::json::serialize(state));

  auto t = realTable();
  EXPECT_EQ(restoreCaptureSessionsAtStart(*t, *dropper, {.stagingRoots = roots()}), captureLoadOutcome::loaded);
  EXPECT_TRUE(core::PathExists(liveDir));
  EXPECT_TRUE(m.hasUser("CVNB1C2D3E4F5A6"));
  EXPECT_TRUE(m.hasShare("CVNB1C2D3E4F5A6$"));
  EXPECT_FALSE(core::PathExists(orphanDir));
  EXPECT_FALSE(m.hasUser("CVN0A0B0C0D0E0F"));
  EXPECT_FALSE(m.hasShare("CVN0A0B0C0D0E0F$"));
  // The expired session was torn down by the load itself.
  EXPECT_FALSE(core::PathExists(expired.Drop.Dir));
  EXPECT_FALSE(m.hasUser("CVN0C0C0C0C0C0C"));
  EXPECT_FALSE(m.hasShare("CVN0C0C0C0C0C0C$"));
  EXPECT_EQ(t->snapshot().size(), 1u);
}

TEST_F(CaptureStartupTest, UnreadableFileLeavesEverythingInPlace) {
  write("{ this is not JSON");
  auto t = realTable();
  core::log::Capture logs;
  EXPECT_EQ(restoreCaptureSessionsAtStart(*t, *dropper, {.stagingRoots = roots()}), captureLoadOutcome::unreadable);
  for (const auto& d : {liveDir, orphanDir}) EXPECT_TRUE(core::PathExists(d)) << d;
  for (const char* u : {"CVNB1C2D3E4F5A6", "CVN0A0B0C0D0E0F"}) EXPECT_TRUE(m.hasUser(u)) << u;
  for (const char* s : {"CVNB1C2D3E4F5A6$", "CVN0A0B0C0D0E0F$"}) EXPECT_TRUE(m.hasShare(s)) << s;
  EXPECT_TRUE(m.argvLog().empty());
  EXPECT_EQ(*core::ReadFile(path()), "{ this is not JSON");
  EXPECT_TRUE(logs.contains("WARNING: capture persistence: " + path() + " could not be read"));
}

TEST_F(CaptureStartupTest, MissingFileSweepsEverything) {
  auto t = realTable();
  EXPECT_EQ(restoreCaptureSessionsAtStart(*t, *dropper, {.stagingRoots = roots()}), captureLoadOutcome::noFile);
  EXPECT_FALSE(core::PathExists(liveDir));
  EXPECT_FALSE(core::PathExists(orphanDir));
  EXPECT_FALSE(m.hasUser("CVNB1C2D3E4F5A6"));
  EXPECT_FALSE(m.hasUser("CVN0A0B0C0D0E0F"));
}

TEST(CaptureSignal, WakesEveryWaiter) {
  auto sig = std::make_shared<captureSignal>();
  std::atomic<int> woken = 0;
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        sig->wait();
        ++woken;
      });
    }
    EXPECT_FALSE(sig->isClosed());
    sig->close();
  }
  EXPECT_EQ(woken.load(), 4);
  EXPECT_TRUE(sig->isClosed());
  sig->wait();  // a closed signal does not block
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// Completion and cancellation over a table, with an intake that moves the captured
// file into a folder standing for the store.
// Bytes that begin as a WIM does.
const std::string kWimBytes = std::string("MSWIM\0\0\0", 8) + "captured bytes";

class CaptureCompletionTest : public CaptureTableTest {
 protected:
  CaptureCompletionTest() {
    staging = core::JoinPath(dataDir, "store/incoming/b1c2d3e4f5a6");
    storeImages = core::JoinPath(dataDir, "store/images");
    EXPECT_TRUE(core::MkdirAll(staging, 0700).has_value());
    EXPECT_TRUE(core::MkdirAll(storeImages, 0700).has_value());
    t = table();
    captureSession s = readySession();
    s.File = core::JoinPath(staging, "capture.wim");
    s.Drop.Dir = staging;
    s.ExpiresAt = clock + std::chrono::hours(6);
    t->put(s);
    intake = [this](const captureSession& s) -> core::Result<protocol::ImageInfo> {
      ++intakes;
      if (intakeGate) intakeGate();
      if (!intakeError.empty()) return core::Fail(core::Error(intakeError));
      std::string target = core::JoinPath(storeImages, s.ImageID + ".wim");
      if (core::PathExists(s.File) && ::rename(s.File.c_str(), target.c_str()) != 0) {
        return core::Fail(core::Error::FromErrno("rename", s.File));
      }
      struct stat st {};
      if (::stat(target.c_str(), &st) != 0) return core::Fail(core::Error("store: captured file not found"));
      protocol::ImageInfo img;
      img.ID = s.ImageID;
      img.Name = s.Name;
      img.SizeBytes = st.st_size;
      return img;
    };
  }
  void writeCapture(std::string_view bytes) {
    ASSERT_TRUE(platform::SaveFile(core::JoinPath(staging, "capture.wim"), bytes).has_value());
  }
  // A file of the server's own, outside the staging folder.
  std::string outside() const { return core::JoinPath(dataDir, "key.pem"); }
  void writeOutside(std::string_view bytes) { ASSERT_TRUE(platform::SaveFile(outside(), bytes).has_value()); }

  std::string staging, storeImages;
  std::unique_ptr<captureSessions> t;
  captureIntake intake;
  int intakes = 0;
  std::string intakeError;
  std::function<void()> intakeGate;
};

TEST_F(CaptureCompletionTest, CompleteStoresTheImageAndRepeatsTheReceipt) {
  writeCapture(kWimBytes);
  core::log::Capture logs;
  auto first = t->completeCapture("b1c2d3e4f5a6", intake);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->ID, "b1c2d3e4f5a6");
  EXPECT_GT(first->SizeBytes, 0);
  auto s = t->get("b1c2d3e4f5a6");
  EXPECT_EQ(s->State, "completed");
  EXPECT_EQ(s->ExpiresAt, clock + std::chrono::hours(24));
  EXPECT_TRUE(s->Drop.empty());
  EXPECT_TRUE(s->File.empty());
  EXPECT_EQ(s->finalizeDone, nullptr);
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].LocalUser, "CVNB1C2D3E4F5A6");
  auto disk = onDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].State, "completed");
  EXPECT_EQ(disk[0].Result.ID, "b1c2d3e4f5a6");
  EXPECT_TRUE(disk[0].Drop.empty());
  EXPECT_EQ(t->activeCaptures(), 0u);

  clock = clock + std::chrono::hours(3);
  auto again = t->completeCapture("b1c2d3e4f5a6", intake);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, first->ID);
  EXPECT_EQ(again->SizeBytes, first->SizeBytes);
  EXPECT_EQ(intakes, 1);
  EXPECT_EQ(cleaned.size(), 1u) << "the drop is torn down once";
  std::string line = "direct capture \"Win11 Sales <Q1>\" stored as b1c2d3e4f5a6 (" +
                     std::to_string(first->SizeBytes) + " bytes)";
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 2);

  // Cancelling a receipt changes nothing; the sweep removes it after 24 hours.
  t->cancelCapture("b1c2d3e4f5a6");
  EXPECT_TRUE(t->get("b1c2d3e4f5a6").has_value());
  t->cleanupExpiredCaptures(clock + std::chrono::hours(20));
  EXPECT_TRUE(t->get("b1c2d3e4f5a6").has_value());
  t->cleanupExpiredCaptures(clock + std::chrono::hours(22));
  EXPECT_FALSE(t->get("b1c2d3e4f5a6").has_value());
}

TEST_F(CaptureCompletionTest, FailedAttemptsLeaveTheSessionReady) {
  struct {
    const char* name;
    std::function<void()> prepare;
    std::string intakeError;
    std::string error;
    int intakes;
  } cases[] = {
      {"empty file", [&] { writeCapture(""); }, "", "captured WIM is empty or unreadable", 0},
      {"folder in the file's place",
       [&] { ASSERT_TRUE(core::MkdirAll(core::JoinPath(staging, "capture.wim"), 0700).has_value()); }, "",
       "captured WIM is empty or unreadable", 0},
      {"missing file: the intake decides", [] {}, "", "store: captured file not found", 1},
      {"not a WIM", [&] { writeCapture("-----BEGIN PRIVATE KEY-----\n"); }, "", "captured file is not a WIM image", 0},
      {"link to a server file",
       [&] {
         writeOutside(kWimBytes);
         ASSERT_EQ(::symlink(outside().c_str(), core::JoinPath(staging, "capture.wim").c_str()), 0);
       },
       "", "captured WIM is not a regular file", 0},
      {"second name of a server file",
       [&] {
         writeOutside(kWimBytes);
         ASSERT_EQ(::link(outside().c_str(), core::JoinPath(staging, "capture.wim").c_str()), 0);
       },
       "", "captured WIM is not a regular file", 0},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(core::JoinPath(staging, "capture.wim").c_str(), 0600), 0); }, "",
       "captured WIM is not a regular file", 0},
      {"intake refuses", [&] { writeCapture(kWimBytes); }, "store: image ID b1c2d3e4f5a6 is already used", "store: image ID b1c2d3e4f5a6 is already used", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(core::RemoveAll(core::JoinPath(staging, "capture.wim")).has_value());
    c.prepare();
    intakes = 0;
    intakeError = c.intakeError;
    auto r = t->completeCapture("b1c2d3e4f5a6", intake);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(intakes, c.intakes);
    auto s = t->get("b1c2d3e4f5a6");
    EXPECT_EQ(s->State, "ready");
    EXPECT_EQ(s->finalizeDone, nullptr);
    EXPECT_EQ(s->Drop.LocalUser, "CVNB1C2D3E4F5A6");
    EXPECT_GE(s->ExpiresAt, clock + std::chrono::hours(6));
    EXPECT_EQ(onDisk()[0].State, "ready");
    EXPECT_TRUE(cleaned.empty());
  }
  // The client may complete again.
  ASSERT_TRUE(core::RemoveAll(core::JoinPath(staging, "capture.wim")).has_value());
  writeCapture(kWimBytes);
  intakeError.clear();
  EXPECT_TRUE(t->completeCapture("b1c2d3e4f5a6", intake).has_value());
}

TEST_F(CaptureCompletionTest, StagingFolderThatIsALinkIsRefused) {
  const std::string elsewhere = core::JoinPath(dataDir, "elsewhere");
  ASSERT_TRUE(core::MkdirAll(elsewhere, 0700).has_value());
  ASSERT_TRUE(platform::SaveFile(core::JoinPath(elsewhere, "capture.wim"), kWimBytes).has_value());
  ASSERT_TRUE(core::RemoveAll(staging).has_value());
  ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
  auto r = t->completeCapture("b1c2d3e4f5a6", intake);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "capture staging folder is not a folder");
  EXPECT_EQ(intakes, 0);
  EXPECT_EQ(t->get("b1c2d3e4f5a6")->State, "ready");
}

TEST_F(CaptureCompletionTest, CompleteRaisesTheExpiryToSixHoursAhead) {
  writeCapture("");
  auto s = *t->get("b1c2d3e4f5a6");
  s.ExpiresAt = clock + std::chrono::hours(1);
  t->put(s);
  (void)t->completeCapture("b1c2d3e4f5a6", intake);
  EXPECT_EQ(t->get("b1c2d3e4f5a6")->ExpiresAt, clock + std::chrono::hours(6));
  s.ExpiresAt = clock + std::chrono::hours(10);
  t->put(s);
  (void)t->completeCapture("b1c2d3e4f5a6", intake);
  EXPECT_EQ(t->get("b1c2d3e4f5a6")->ExpiresAt, clock + std::chrono::hours(10));
}

TEST_F(CaptureCompletionTest, UnknownSession) {
  auto r = t->completeCapture("000000000000", intake);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(errCaptureSessionNotFound));
  EXPECT_EQ(r.error().message(), "capture session not found");
  t->cancelCapture("000000000000");
  EXPECT_TRUE(cleaned.empty());
}

TEST_F(CaptureCompletionTest, SaveFailureBeforeTheAttempt) {
  writeCapture(kWimBytes);
  // An attempt would raise the expiry and fill in the image ID: not when it is not saved.
  captureSession s = *t->get("b1c2d3e4f5a6");
  s.ExpiresAt = clock + std::chrono::hours(1);
  s.ImageID.clear();
  t->put(s);
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(path(), "sub"), 0700).has_value());
  auto r = t->completeCapture("b1c2d3e4f5a6", intake);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), StartsWith("persisting finalization state: rename failed: "));
  EXPECT_EQ(intakes, 0);
  auto after = t->get("b1c2d3e4f5a6");
  EXPECT_EQ(after->State, "ready");
  EXPECT_EQ(after->ExpiresAt, clock + std::chrono::hours(1));
  EXPECT_EQ(after->ImageID, "");
  EXPECT_EQ(after->finalizeDone, nullptr);
}

TEST_F(CaptureCompletionTest, CancelRemovesAReadySession) {
  t->cancelCapture("b1c2d3e4f5a6");
  EXPECT_FALSE(t->get("b1c2d3e4f5a6").has_value());
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].Dir, staging);
  EXPECT_TRUE(onDisk().empty());
}

TEST_F(CaptureCompletionTest, CompleteAndCancelWaitForTheRunningAttempt) {
  writeCapture(kWimBytes);
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  intakeGate = [&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  core::Result<protocol::ImageInfo> a, b;
  std::jthread first([&] { a = t->completeCapture("b1c2d3e4f5a6", intake); });
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  EXPECT_EQ(t->get("b1c2d3e4f5a6")->State, "finalizing");
  EXPECT_EQ(onDisk()[0].State, "finalizing");
  // Not swept while it runs, however late.
  t->cleanupExpiredCaptures(clock + std::chrono::hours(100));
  EXPECT_TRUE(t->get("b1c2d3e4f5a6").has_value());

  std::jthread second([&] { b = t->completeCapture("b1c2d3e4f5a6", intake); });
  std::jthread cancel([&] { t->cancelCapture("b1c2d3e4f5a6"); });
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  second.join();
  cancel.join();
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->ID, b->ID);
  EXPECT_EQ(intakes, 1);
  EXPECT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(t->get("b1c2d3e4f5a6")->State, "completed") << "the cancel found a receipt";
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

constexpr uint64_t GiB = 1073741824ULL;

TEST(CaptureSpaceChecks, ImageStore) {
  struct {
    uint64_t used, free, total;
    std::string error;  // empty: passes
  } cases[] = {
      {8 * GiB, 4 * GiB, 100 * GiB, ""},
      {8 * GiB, 4 * GiB - 1, 100 * GiB,
       "image store is full: the Kelm's image store /srv/store has only 3.999 GiB free, far too little for a PC "
       "with 8.0 GiB in use (a capture needs 4.0 GiB free: a quarter of that plus 2.0 GiB kept free). Free up space "
       "on the Kelm or move its image store, then capture again"},
      {0, 2 * GiB, 100 * GiB, ""},
      {0, 2 * GiB - 1, 100 * GiB,
       "image store is full: the Kelm's image store /srv/store has only 1.999 GiB free, and 2.0 GiB must stay "
       "free. Free up space on the Kelm or move its image store, then capture again"},
      {0, 2 * GiB - 20 * (1 << 20), 100 * GiB,
       "image store is full: the Kelm's image store /srv/store has only 1.98 GiB free, and 2.0 GiB must stay free. "
       "Free up space on the Kelm or move its image store, then capture again"},
      {3, GiB / 2, 100 * GiB,
       "image store is full: the Kelm's image store /srv/store has only 512.0 MiB free, far too little for a PC with "
       "3 B in use (a capture needs 2.0 GiB free: a quarter of that plus 2.0 GiB kept free). Free up space on the "
       "Kelm or move its image store, then capture again"},
      {8 * GiB, 0, 0, ""},  // the volume cannot be measured
      {~0ULL, ~0ULL, ~0ULL, ""},
  };
  for (const auto& c : cases) {
    auto st = captureStoreCapacityError("/srv/store", c.used, c.free, c.total);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(st.error().is(errImageStoreFull));
  }
}

TEST(CaptureSpaceChecks, LocalSpoolForANetworkStore) {
  struct {
    uint64_t used, free, total;
    std::string error;
  } cases[] = {
      {8 * GiB, 10 * GiB, 100 * GiB, ""},
      {8 * GiB, 10 * GiB - GiB / 2, 100 * GiB,
       "direct capture unavailable: NAS-backed capture needs up to 8.0 GiB for source data plus 2.0 GiB reserve in "
       "local Kelm spool /data, but only 9.5 GiB is free; source-PC staging is required"},
      {0, 500 * GiB, 1000 * GiB,
       "direct capture unavailable: this boot client did not report source usage, so local NAS-spool capacity "
       "cannot be proven; source-PC staging is required"},
      {8 * GiB, 500 * GiB, 0,
       "direct capture unavailable: cannot verify free space in local Kelm spool /data for the NAS-backed image "
       "store; source-PC staging is required"},
      {~0ULL, ~0ULL, ~0ULL, ""},  // the need is held at the largest value
      {~0ULL, ~0ULL - 1, ~0ULL, "direct capture unavailable: NAS-backed capture needs"},
  };
  for (const auto& c : cases) {
    auto st = captureSpoolCapacityValuesError("/data", c.used, c.free, c.total);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), StartsWith(c.error));
    EXPECT_TRUE(st.error().is(errDirectCaptureUnavailable));
  }

  std::string asked;
  auto df = [&](const std::string& p) {
    asked = p;
    return diskSpace{.free = GiB, .total = 0};
  };
  auto st = captureSpoolCapacityError("/data", 8 * GiB, df);
  EXPECT_EQ(asked, "/data");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("cannot verify free space"));
}

TEST_F(CaptureTableTest, NewSessionThatCannotBeSavedIsUndone) {
  auto t = table();
  t->put(readySession());
  ASSERT_TRUE(t->persistNewCapture("b1c2d3e4f5a6").has_value());
  EXPECT_EQ(onDisk().size(), 1u);
  EXPECT_TRUE(cleaned.empty());

  ASSERT_TRUE(core::RemoveAll(path()).has_value());
  ASSERT_TRUE(core::MkdirAll(core::JoinPath(path(), "sub"), 0700).has_value());
  captureSession other = readySession();
  other.ID = "c0c0c0c0c0c0";
  other.Drop.LocalUser = "CVNC0C0C0C0C0C0";
  t->put(other);
  auto st = t->persistNewCapture("c0c0c0c0c0c0");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("persisting capture session: rename failed: "));
  EXPECT_FALSE(t->get("c0c0c0c0c0c0").has_value());
  EXPECT_TRUE(t->get("b1c2d3e4f5a6").has_value());
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0].LocalUser, "CVNC0C0C0C0C0C0");
}

TEST_F(CaptureTableTest, OperationRowsOfSessionsInProgress) {
  std::string staging = core::JoinPath(dataDir, "store/incoming/b1c2d3e4f5a6");
  ASSERT_TRUE(core::MkdirAll(staging, 0700).has_value());
  ASSERT_TRUE(platform::SaveFile(core::JoinPath(staging, "capture.wim"), "12345").has_value());
  auto t = table();
  captureSession s = readySession();
  s.File = core::JoinPath(staging, "capture.wim");
  t->put(s);
  t->put(completedSession());
  auto rows = captureLiveOperations(*t);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, "cap-b1c2d3e4f5a6");
  EXPECT_EQ(rows[0].Kind, "capture-direct");
  EXPECT_EQ(rows[0].ImageName, "Win11 Sales <Q1>");
  EXPECT_EQ(rows[0].Technician, "tech-anna");
  EXPECT_EQ(rows[0].Bytes, 5);
  EXPECT_EQ(rows[0].StartedAt, s.ExpiresAt - std::chrono::hours(6));
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// The pieces together with the real image store, a WIM made by wimlib and the
// stand-in programs: begin's drop, complete, the receipt again after a restart.
TEST_F(CaptureStartupTest, CaptureIntoTheImageStoreAcrossARestart) {
  auto opened = store::Open(core::JoinPath(dataDir, "store"), "");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  store::StorePtr st = *opened;
  dropper->setStagingRoots(captureSpoolRoots(dataDir, st->Dir()));

  const std::string id = "c0ffee000001";
  std::string dir = core::JoinPath(captureSpoolRootFor(dataDir, st->Dir()), id);
  ASSERT_TRUE(core::MkdirAll(dir, 0700).has_value());
  auto drop = dropper->setupCaptureDrop(id, dir, "kelm.example");
  ASSERT_TRUE(drop.has_value()) << drop.error().message();

  std::string wim = testsupport::MakeWim(core::JoinPath(dir, "capture.wim"),
                                         {.files = {{"Windows/notepad.exe", std::string(5000, 'n')}}, .name = "PC"});

  captureSession s;
  s.ID = id;
  s.Name = "Front desk";
  s.OSName = "Windows 11 Pro";
  s.CreatedBy = "tech-anna";
  s.CaptureIntent = "clone";
  s.Store = st;
  s.File = wim;
  s.ImageID = id;
  s.Drop = *drop;
  s.ExpiresAt = clock + captureSessionLifetime;
  s.State = std::string(captureStateReady);
  auto findImage = [st](const std::string& imageID) -> std::optional<protocol::ImageInfo> {
    auto img = st->Get(imageID);
    if (!img) return std::nullopt;
    return *img;
  };
  auto intake = [](const captureSession& c) {
    return c.Store->CreateFromFileWithIDAndIntent(c.ImageID, c.Name, c.Description, c.OSName, c.Category,
                                                  c.CreatedBy, c.CaptureIntent, c.File);
  };

  protocol::ImageInfo first;
  {
    auto t = realTable();
    t->put(s);
    ASSERT_TRUE(t->persistNewCapture(id).has_value());
    auto done = t->completeCapture(id, intake);
    ASSERT_TRUE(done.has_value()) << done.error().message();
    first = *done;
  }
  EXPECT_EQ(first.ID, id);
  EXPECT_EQ(first.Name, "Front desk");
  EXPECT_EQ(first.CaptureIntent, "clone");
  EXPECT_GT(first.SizeBytes, 0);
  EXPECT_TRUE(st->Get(id).has_value());
  EXPECT_FALSE(core::PathExists(dir));
  EXPECT_FALSE(m.hasUser("CVNC0FFEE000001"));
  EXPECT_FALSE(m.hasShare("CVNC0FFEE000001$"));

  // A new process: the receipt is restored and handed out again.
  clock = clock + std::chrono::hours(2);
  auto t = realTable();
  EXPECT_EQ(restoreCaptureSessionsAtStart(*t, *dropper,
                                          {.store = st, .findImage = findImage,
                                           .stagingRoots = captureSpoolRoots(dataDir, st->Dir())}),
            captureLoadOutcome::loaded);
  auto again = t->completeCapture(id, intake);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->SHA256, first.SHA256);
  EXPECT_EQ(again->CreatedAt, first.CreatedAt);
  EXPECT_EQ(st->List().size(), 1u);
  EXPECT_EQ(t->activeCaptures(), 0u);
}

}  // namespace
}  // namespace corvane::server
