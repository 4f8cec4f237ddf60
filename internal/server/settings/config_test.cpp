/*
 * Exercises the settings file and the profile key against real files, with a new temporary
 * directory for each test. Most tests drive updateConfig or loadOrCreateProfileKey and then look
 * at the bytes on disk, the permission bits or the directory listing, where a leftover temporary
 * file would show up. The expected JSON comes from golden files in the source tree.
 */
#include "internal/server/settings/config.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/text.h"
#include "internal/platform/save.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

// CORVANE_SOURCE_DIR must name the root of the source tree when the tests run.
std::string golden(const std::string& name) {
  return core::ReadFile(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/internal/server/settings/testdata/" + name).value();
}

// GoogleTest builds a new fixture for each test, so no test sees files that another one wrote.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-cfg-").value(); }
  void TearDown() override { (void)core::RemoveAll(dir_); }
  std::string file() const { return dir_ + "/config.json"; }
  void put(const std::string& text) { ASSERT_TRUE(platform::SaveFile(file(), text, {.mode = 0644})); }
  // The iterator gives names in no fixed order, which is enough for the tests here, as they expect
  // at most one entry.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  std::string dir_;
};

// Each field gets a value other than its default, since a default would be left out and go
// unchecked. The backslashes and <A&B> cover escaping, and the first feed, without a filename,
// covers the omitted inner key. A new setting belongs both here and in config_full.json.
TEST_F(ConfigTest, EveryKeyInOrderGolden) {
  ASSERT_TRUE(updateConfig(dir_, [](persistedConfig& c) {
    c.image_store = "\\\\nas\\images <A&B>";
    c.lineage_keep = -1;
    c.pxe_enabled = true;
    c.pxe_interface = "192.0.2.10";
    c.pxe_media_dir = "D:\\pxe";
    c.pxe_boot_mode = "direct";
    c.server_update_mode = "manual";
    c.auto_backup_enabled = true;
    c.auto_backup_directory = "E:\\backups";
    c.auto_backup_time_of_day = "03:30";
    c.auto_backup_retention = 14;
    c.auto_update_source_dir = "D:\\updates";
    c.auto_update_time_of_day = "04:00";
    c.auto_update_feed_enabled = true;
    c.auto_update_feed_urls = {{"https://feeds.example/a.json", ""}, {"https://feeds.example/b", "b.msu"}};
    c.wsus_offline_path = "C:\\wsusoffline";
    c.wsus_server_url = "http://wsus:8530";
    c.webhook_enabled = true;
    c.webhook_url = "https://hooks.example/x";
    c.webhook_format = "slack";
    c.disallow_saved_tech_codes = true;
  }));
  EXPECT_EQ(core::ReadFile(file()).value(), golden("config_full.json"));
  struct stat st {};
  ::stat(file().c_str(), &st);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A round trip reads every key back.
  EXPECT_EQ(core::json::Marshal(loadConfig(dir_), true), golden("config_full.json"));
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, AnyChangeLeavesTheFileReadableOnlyByTheServer) {
  // A file from an older version, readable by everyone, holding a webhook token.
  put(R"({"webhook_url":"https://hooks.example/services/T0/B0/secret-token"})");
  // The second change does nothing on purpose: even an update that alters no setting must rewrite
  // the file and narrow its mode.
  for (auto change : std::vector<std::function<void(persistedConfig&)>>{
           [](persistedConfig& c) { c.lineage_keep = 5; }, [](persistedConfig&) {}}) {
    // Widened again on each pass, because the update of the first pass has already left the file
    // at 0600.
    ASSERT_TRUE(::chmod(file().c_str(), 0644) == 0);
    ASSERT_TRUE(updateConfig(dir_, change));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(loadConfig(dir_).webhook_url, "https://hooks.example/services/T0/B0/secret-token");
  }
}

TEST_F(ConfigTest, OnlyNonEmptyKeys) {
  ASSERT_TRUE(updateConfig(dir_, [](persistedConfig& c) { c.lineage_keep = 5; }));
  EXPECT_EQ(core::ReadFile(file()).value(), golden("config_one.json"));
  // An update without a change must give the same bytes, which shows that the stored 5 is read
  // back and that no default creeps into the file.
  ASSERT_TRUE(updateConfig(dir_, [](persistedConfig&) {}));
  EXPECT_EQ(core::ReadFile(file()).value(), golden("config_one.json"));
}

// `keep` and `mode` are the expected results. Where a bad lineage_keep stands beside a good
// server_update_mode, the row shows that only the bad key falls back; where the text as a whole
// does not parse, both do.
TEST_F(ConfigTest, LenientReading) {
  struct Case {
    std::string text;
    int64_t keep;
    std::string mode;
  };
  const Case cases[] = {
      {R"({"lineage_keep":"5","server_update_mode":"manual"})", 0, "manual"},
      {R"({"lineage_keep":2.5,"server_update_mode":"manual"})", 0, "manual"},
      {R"({"lineage_keep":4)", 0, ""},                         // cut off
      {R"({"lineage_keep":4} {"x":1})", 0, ""},                // two values
      {R"([1,2])", 0, ""},
      {R"({"LINEAGE_KEEP":6,"Server_Update_Mode":"manual"})", 6, "manual"},
      {R"({"lineage_keep":6,"Lineage_Keep":7})", 7, ""},
      {R"({"lineage_keep":null,"unknown":1,"server_update_mode":"daily"})", 0, "daily"},
      {"not json", 0, ""},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto cfg = loadConfig(dir_);
    EXPECT_EQ(cfg.lineage_keep, c.keep) << c.text;
    EXPECT_EQ(cfg.server_update_mode, c.mode) << c.text;
  }
  fs::remove(file());
  EXPECT_EQ(loadConfig(dir_).lineage_keep, 0);
}

// The text stops after a colon, so it cannot be parsed. Had the update gone on from defaults, the
// file would hold only webhook_enabled and the image_store would be gone.
TEST_F(ConfigTest, DamagedFileIsNeverOverwritten) {
  put("{\"image_store\": \"D:\\\\store\", \"lineage_keep\": ");
  std::string before = core::ReadFile(file()).value();
  auto st = updateConfig(dir_, [](persistedConfig& c) { c.webhook_enabled = true; });
  EXPECT_FALSE(st);
  EXPECT_EQ(core::ReadFile(file()).value(), before);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, FailedRenameLeavesOldFileAndNoTemp) {
  fs::create_directory(file());  // a folder where the file goes: the rename fails
  fs::create_directory(file() + "/x");
  auto st = updateConfig(dir_, [](persistedConfig& c) { c.lineage_keep = 1; });
  EXPECT_FALSE(st);
  EXPECT_EQ(entries(), std::vector<std::string>{"config.json"});
}

// Of the 8 threads, the 4 odd ones add 1 to lineage_keep ten times and the 4 even ones do so to
// auto_backup_retention, so both must end at 40. Any update lost between a read and a write would
// leave a lower count.
TEST_F(ConfigTest, ConcurrentChangesKeepEachOther) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([this, i] {
      for (int k = 0; k < 10; ++k) {
        ASSERT_TRUE(updateConfig(dir_, [i](persistedConfig& c) {
          if (i % 2) {
            c.lineage_keep += 1;
          } else {
            c.auto_backup_retention += 1;
          }
        }));
      }
    });
  }
  for (auto& t : ts) t.join();
  auto cfg = loadConfig(dir_);
  EXPECT_EQ(cfg.lineage_keep, 40);
  EXPECT_EQ(cfg.auto_backup_retention, 40);
}

TEST_F(ConfigTest, ProfileKey) {
  auto k1 = loadOrCreateProfileKey(dir_);
  ASSERT_TRUE(k1);
  EXPECT_EQ(k1->size(), 32u);
  std::string text = core::ReadFile(dir_ + "/store_key").value();
  EXPECT_EQ(text, core::HexEncode(*k1) + "\n");
  struct stat st {};
  ::stat((dir_ + "/store_key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(loadOrCreateProfileKey(dir_).value(), *k1);
  // The same key without the final newline must still be accepted.
  ASSERT_TRUE(platform::SaveFile(dir_ + "/store_key", core::HexEncode(*k1, true), {.mode = 0600}));
  EXPECT_EQ(loadOrCreateProfileKey(dir_).value(), *k1);
  // Valid hex, but 62 digits make only 31 bytes, so it is the length check that must refuse it.
  ASSERT_TRUE(platform::SaveFile(dir_ + "/store_key", std::string(62, 'a'), {.mode = 0600}));
  EXPECT_EQ(loadOrCreateProfileKey(dir_).error().message(),
            "profile key " + dir_ + "/store_key is corrupt (expected 64 hex chars)");
}

// A first start whose key write fails half way (here: no file may grow, as on a
// full disk) leaves no store_key behind, so the next start makes a good one.
TEST_F(ConfigTest, FailedFirstKeyWriteLeavesNothing) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // A write past the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error that the code under test can handle.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit none = before;
  // Only the soft limit drops to 0; the hard limit stays, so the process may raise the soft one
  // again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The result is kept and checked only after the limit and the handler are restored, so that the
  // test's own output is not hit by the limit.
  auto failed = loadOrCreateProfileKey(dir_);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(failed);
  // Neither store_key nor its temporary file may remain.
  EXPECT_EQ(entries(), std::vector<std::string>{});

  auto key = loadOrCreateProfileKey(dir_);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(loadOrCreateProfileKey(dir_).value(), *key);
  EXPECT_EQ(entries(), std::vector<std::string>{"store_key"});
}

}  // namespace
}  // namespace corvane::server
