/*
 * Starts real servers on throwaway data folders and checks what a start cleans up, which store it
 * picks, what makes it fail and how a finished restore changes the answers to requests. The
 * start-up tests first lay out files as a crash or an earlier run would leave them, then build a
 * server and look at the folder, the log or the returned error. The request tests pass made-up
 * requests straight to the finished handler and read the recorded reply, with no socket between.
 * One server owns a data folder at a time, so a test that starts several on one folder ends each
 * before the next begins.
 */
#include "internal/server/server.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/server/access/auth.h"
#include "internal/server/reply.h"
#include "internal/server/routes_testing.h"
#include "internal/server/settings/config.h"
#include "internal/tlsutil/tlsutil.h"
#include "tests/support/support.h"
#include "internal/platform/save.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

// Each test gets a folder of its own, with the data folder one level below it, so stores, pools
// and link targets can lie beside the data folder and still go with the rest at the end.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-server-").value();
    // This is just a path; the folder is not made here. Tests that need files in place before the
    // start create it themselves, and the others leave that to the server.
    data_ = root_ + "/data";
  }
  // Runs after the test body has returned, so servers held in its local variables are gone before
  // their files are. A failed removal is dropped on purpose and does not fail the test.
  void TearDown() override { (void)core::RemoveAll(root_); }
  // The values follow the field order of Config. An empty storeDir stands for no location given at
  // start, which leaves the choice to the saved setting or the default; see StoreChoiceTable.
  Config cfg(std::string storeDir = "") const { return Config{data_, std::move(storeDir), "kelm-test", "1.2.25"}; }
  std::string root_, data_;
};

// The debris of a crash: temporary files go at start; a payload no record names is
// moved into the store's quarantine folder, but not one a capture session may
// still catalog (its file was moved into the store before the catalog was saved).
TEST_F(ServerTest, StartSweepsDebrisAndKeepsWhatACaptureNames) {
  const std::string store = data_ + "/store";
  // ASSERT_TRUE returns from the function it stands in, which works here because the lambda
  // returns nothing. It ends the lambda, not the test.
  auto put = [](const std::string& path, std::string_view text) {
    ASSERT_TRUE(core::MkdirAll(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(platform::SaveFile(path, text, {.mode = 0644}));
  };
  put(store + "/images/c0ffee000001.wim", "captured");
  put(store + "/images/0a1b2c3d4e5f.wim", "no record");
  put(store + "/images/bbbbbbbbbbbb.wim.part", "half an upload");
  put(data_ + "/.config-0123456789ab.tmp", "half a config");
  // Every temporary name this server writes in the data folder and its folders,
  // each made by the name function its writer uses.
  std::vector<std::string> leftovers;
  // The config's temporary name is left out because one was already put above under a fixed name;
  // it enters the expected count further down by itself.
  for (const auto& t : core::temps::kDataFolder) {
    if (t.prefix != core::temps::kConfig.prefix) leftovers.push_back("/" + core::MakeTempName(t));
  }
  leftovers.push_back("/clientlogs/" + core::MakeTempName(core::temps::kClientLog));
  leftovers.push_back("/bootreports/" + core::MakeTempName(core::temps::kBootReport));
  leftovers.push_back("/bootreports/" + core::MakeTempName(core::temps::kBootReportSpool));
  leftovers.push_back("/restore-recovery/" + core::MakeTempName(core::temps::kRecoveryArchive,
                                                                "20260301-020000Z-0123456789ab"));
  for (const auto& p : leftovers) put(data_ + p, "half written");
  // Names like them that this server never writes stay.
  const std::vector<std::string> others = {"/.assignments-notes.txt", "/assignments-0123456789ab.tmp",
                                           "/clientlogs/.config-0123456789ab.tmp",
                                           "/restore-recovery/corvane-pre-restore-20260301-020000Z-0123456789ab.zip",
                                           "/.webhook_secret.tmp-keep me", "/.restore-upload-my-archive.zip",
                                           "/.RESTORE-UPLOAD-0123456789AB.ZIP", "/AUTH.JSON.TMP",
                                           "/.config-0123456789ab.tmp-old", "/.captures-0123456789a.tmp"};
  // Each of these misses a real name by one trait: no leading dot, the wrong folder, a tail after
  // ".tmp", upper case, or a random part of 11 digits where 12 are written. A looser match in the
  // sweep would delete one of them and fail the check below.
  for (const auto& p : others) put(data_ + p, "mine");
  // The session's own folder exists but holds no capture.wim, and the payload already lies in
  // images under the session's image_id. That is the state between the move and the saving of the
  // catalog. The expiry far in the future keeps the session from counting as lapsed.
  ASSERT_TRUE(core::MkdirAll(store + "/incoming/c0ffee000001", 0700));
  put(data_ + "/captures.json", R"([{"id":"c0ffee000001","name":"PC","file":")" + store +
                                    R"(/incoming/c0ffee000001/capture.wim","image_id":"c0ffee000001",)"
                                    R"("expires_at":"2099-01-01T00:00:00Z","state":"finalizing"}])");
  // Must exist before the server is built, since the lines looked for below are written during the
  // start.
  core::log::Capture cap;
  auto s = Server::New(cfg());
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a server.
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(fs::exists(store + "/images/c0ffee000001.wim"));
  EXPECT_FALSE(fs::exists(store + "/images/0a1b2c3d4e5f.wim"));
  // A missing file reads as "", which differs from the expected text, so this one line proves both
  // that the payload arrived and that its content survived.
  EXPECT_EQ(core::ReadFile(store + "/quarantine/0a1b2c3d4e5f.wim").value_or(""), "no record");
  EXPECT_FALSE(fs::exists(store + "/images/bbbbbbbbbbbb.wim.part"));
  EXPECT_FALSE(fs::exists(data_ + "/.config-0123456789ab.tmp"));
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(data_ + p)) << p;
  for (const auto& p : others) EXPECT_TRUE(fs::exists(data_ + p)) << p;
  EXPECT_TRUE(cap.contains("moved 1 file(s) that no record names into " + store + "/quarantine: 0a1b2c3d4e5f.wim"));
  // The restore's own sweeps take the upload and the journal first; the config's
  // and the store's ".wim.part" are counted with the rest.
  const size_t counted = leftovers.size() - 2 + 2;
  // With 12 leftovers, for example, the restore's sweeps take 2 and 10 remain; the config's file
  // and the half upload bring the line to 12 again. The payload without a record is moved, not
  // removed, and so is not counted.
  EXPECT_TRUE(cap.contains(fmt::format("removed {} temporary file(s) left by interrupted writes", counted)))
      << ::testing::PrintToString(cap.lines());
}

// The update pool may be a folder of the administrator's: the start removes only
// the names this server writes there, in the folders it writes them.
TEST_F(ServerTest, StartSweepsTheUpdatePoolsLeftoversAndNothingLikeThem) {
  auto put = [](const std::string& path) {
    ASSERT_TRUE(core::MkdirAll(fs::path(path).parent_path().string(), 0755));
    ASSERT_TRUE(platform::SaveFile(path, "x", {.mode = 0644}));
  };
  // A row is swept when folder and name both fit. Under catalog/<set> or wsus/<set> that means the
  // list's or a package's name with 12 hex digits at the end: "part-0123456789" has ten and stays.
  // The same names directly in catalog, in the pool's root or under another folder stay. In the
  // root, a ".part" file goes only when a feed accounts for its name.
  const struct {
    const char* path;  // in the pool
    bool swept;
  } cases[] = {
      {"catalog/windows-11-x64/corvane-updates.json.tmp-0123456789ab", true},
      {"catalog/windows-11-x64/windows11.0-kb5034441-x64.msu.part-0123456789ab", true},
      {"wsus/server-2022/Windows10.0-KB5034439-x64.CAB.part-0a1b2c3d4e5f", true},
      {"KB5034500.msu.part", true},  // the name a feed's address gives
      {"Feed-Cd.cab.part", true},    // the name a feed's last fetch got
      {"catalog/windows-11-x64/corvane-updates.json", false},
      {"catalog/windows-11-x64/windows11.0-kb5034441-x64.msu", false},
      {"catalog/windows-11-x64/notes.msu.part-draft", false},
      {"catalog/windows-11-x64/tool.exe.part-0123456789ab", false},
      {"catalog/windows-11-x64/.msu.part-0123456789ab", false},
      {"catalog/corvane-updates.json.tmp-0123456789ab", false},
      {"corvane-updates.json.tmp-0123456789ab", false},
      {"windows11.0-kb5034441-x64.msu.part-0123456789ab", false},
      {"other.msu.part", false},  // a browser's download, say: no feed's name
      {"catalog/windows-11-x64/corvane-updates.json.tmp-old copy", false},
      {"catalog/windows-11-x64/CORVANE-UPDATES.JSON.TMP-0123456789AB", false},
      {"catalog/windows-11-x64/windows11.0-kb5034441-x64.msu.part-0123456789", false},
      {"kb5034500.msu.part", false},  // another file than the feed's, where case counts
      {"mine/corvane-updates.json.tmp-0123456789ab", false},
      {"mine/KB5034500.msu.part", false},
      {"mine/windows11.0-kb5034441-x64.msu.part-0123456789ab", false},
  };
  ASSERT_TRUE(core::MkdirAll(data_, 0755));
  // Gives the sweep its first feed name: the last part of the address is KB5034500.msu, so
  // KB5034500.msu.part in the pool's root is a leftover.
  ASSERT_TRUE(updateConfig(data_, [](persistedConfig& c) {
    c.auto_update_feed_urls = {{.url = "https://feed.example/dl/KB5034500.msu"}};
  }));
  // The second feed name cannot be read from an address: "get?id=1" says nothing of Feed-Cd.cab.
  // The sweep has to take it from this saved state, even though the configured feeds no longer
  // list that address.
  ASSERT_TRUE(platform::SaveFile(data_ + "/updates-feed-state.json", R"([{"url":"https://old.example/get?id=1","filename":"Feed-Cd.cab","fetched_at":"2026-03-01T02:00:00Z"}])", {.mode = 0600}));
  // The server's own pool and one the administrator names.
  for (const std::string& named : {std::string(), root_ + "/pool"}) {
    SCOPED_TRACE(named);
    ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& c) { c.auto_update_source_dir = named; }));
    const std::string pool = named.empty() ? data_ + "/updates" : named;
    // The files are laid out anew in each round, as the two rounds use different pools. The first
    // start's result therefore says nothing about the second's.
    for (const auto& c : cases) put(pool + "/" + c.path);
    {
      core::log::Capture cap;
      // The inner block ends this server before the next round starts one on the same data folder;
      // otherwise that start would wait for the folder to be let go.
      auto s = Server::New(cfg());
      ASSERT_TRUE(s) << s.error().message();
    }
    for (const auto& c : cases) EXPECT_EQ(fs::exists(pool + "/" + c.path), !c.swept) << c.path;
  }
}

// A set folder, or the folder of sets, that links to a folder of the
// administrator's: its files are not the pool's to sweep.
TEST_F(ServerTest, StartSweepFollowsNoLinkInTheUpdatePool) {
  // The same two names go into a real set folder and into the linked one. Those in the real folder
  // must disappear, which shows that the sweep ran and that the others were spared because of the
  // link, not because nothing was swept.
  const std::string pool = root_ + "/pool", theirs = root_ + "/theirs";
  const std::vector<std::string> names = {"corvane-updates.json.tmp-0123456789ab",
                                          "windows11.0-kb5034441-x64.msu.part-0123456789ab"};
  ASSERT_TRUE(core::MkdirAll(theirs, 0755));
  ASSERT_TRUE(core::MkdirAll(pool + "/catalog/windows-11-x64", 0755));
  for (const auto& n : names) {
    ASSERT_TRUE(platform::SaveFile(theirs + "/" + n, "mine", {.mode = 0644}));
    ASSERT_TRUE(platform::SaveFile(pool + "/catalog/windows-11-x64/" + n, "half written", {.mode = 0644}));
  }
  // Covers a link at the level of one set: catalog itself is a real folder, and the entry below it
  // leads outside the pool.
  ASSERT_EQ(::symlink(theirs.c_str(), (pool + "/catalog/linked-set").c_str()), 0);
  // Covers a link one level higher. Through it, wsus/theirs looks like an ordinary set folder, so
  // checking just the last folder for a link would not be enough.
  ASSERT_EQ(::symlink(root_.c_str(), (pool + "/wsus").c_str()), 0);  // root_/theirs is a "set" through it
  ASSERT_TRUE(core::MkdirAll(data_, 0755));
  ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& c) { c.auto_update_source_dir = pool; }));
  {
    auto s = Server::New(cfg());
    ASSERT_TRUE(s) << s.error().message();
  }
  for (const auto& n : names) {
    EXPECT_TRUE(fs::exists(theirs + "/" + n)) << n;
    EXPECT_FALSE(fs::exists(pool + "/catalog/windows-11-x64/" + n)) << n;
  }
}

// The steps build on each other: the setting saved in one stays for the next. The order of choice
// they prove is the location given at start, then the saved one, then the store inside the data
// folder.
TEST_F(ServerTest, StoreChoiceTable) {
  {
    core::log::Capture cap;
    auto s = Server::New(cfg());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->StorePath(), data_ + "/store");
    EXPECT_EQ((*s)->storeSource(), "default");
    EXPECT_EQ((*s)->storeFellFrom(), "");
    EXPECT_FALSE(cap.contains("WARNING"));
  }
  std::string saved = root_ + "/saved-store";
  ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& c) { c.image_store = saved; }));
  {
    auto s = Server::New(cfg());
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->StorePath(), saved);
    EXPECT_EQ((*s)->storeSource(), "config");
  }
  {
    // The saved location from the step before is still in the config, so this shows that the one
    // given at start wins over it.
    auto s = Server::New(cfg(root_ + "/flag-store"));
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->StorePath(), root_ + "/flag-store");
    EXPECT_EQ((*s)->storeSource(), "flag");
  }
  // A saved location that cannot be opened falls back to the built-in store.
  std::string blocked = root_ + "/blocked";
  { std::ofstream(blocked) << "a file where the store should be"; }
  // A plain file stands where the store's folder should be, so the location cannot be opened
  // whatever rights the test runs with.
  ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& c) { c.image_store = blocked; }));
  {
    core::log::Capture cap;
    auto s = Server::New(cfg());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->storeSource(), "fallback");
    EXPECT_EQ((*s)->storeFellFrom(), blocked);
    EXPECT_EQ((*s)->StorePath(), data_ + "/store");
    auto lines = cap.lines();
    int warnings = 0;
    for (const auto& l : lines) {
      // The text between the parentheses is the reason for the failure and is not compared; the
      // fixed start and end of the line are.
      if (l.starts_with("WARNING: configured image store \"" + blocked + "\" is unavailable (")) {
        ++warnings;
        EXPECT_TRUE(l.ends_with("); falling back to the built-in store at " + data_ +
                                "/store. Reconnect the drive or set a new location in the console (storage) to "
                                "restore your image library."))
            << l;
      }
    }
    EXPECT_EQ(warnings, 1);
    // Keeping the setting matters: a drive that is back at the next start is then used again,
    // which would not happen if the fallback had overwritten it.
    EXPECT_EQ(loadConfig(data_).image_store, blocked);  // the setting stays
  }
  // A flag location that cannot be opened stops the start: no fallback.
  auto bad = Server::New(cfg(blocked));
  // Same blocked path as before, but now given at start, where it gives an error and no server.
  EXPECT_FALSE(bad);
}

TEST_F(ServerTest, ProfileKeyAndCertificateFailuresStopTheStart) {
  ASSERT_TRUE(core::MkdirAll(data_, 0755));
  // The profile key is read before the certificate, so each failure needs its own start: while
  // this file is bad, the certificate's error could not show.
  ASSERT_TRUE(platform::SaveFile(data_ + "/store_key", "short", {.mode = 0600}));
  auto s = Server::New(cfg());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("profile key: profile key ")) << s.error().message();
  // With the bad key gone, the second start gets past that step and reaches the certificate.
  fs::remove(data_ + "/store_key");
  ASSERT_TRUE(platform::SaveFile(data_ + "/cert.pem", "not a certificate", {.mode = 0644}));
  auto c = Server::New(cfg());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("tlsutil: loading cert: ")) << c.error().message();
}

TEST_F(ServerTest, StaleBackupSnapshotsAreSwept) {
  const std::string snapshot = "/" + core::MakeTempName(core::temps::kBackupSnapshot);
  ASSERT_TRUE(core::MkdirAll(data_ + snapshot + "/data", 0700));
  // A name of the right form is not enough: snapshots are folders, so this plain file must stay.
  ASSERT_TRUE(platform::SaveFile(data_ + "/.backup-snapshot-0123456789ab", "x", {.mode = 0600}));
  // Points at the test's whole folder. A sweep that followed the link would delete the data folder
  // along with everything else.
  fs::create_directory_symlink(root_, data_ + "/.backup-snapshot-0123456789ac");
  ASSERT_TRUE(core::MkdirAll(data_ + "/.backup-snapshot-abc/data", 0700));  // no name of this server's
  auto s = Server::New(cfg());
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(data_ + snapshot));
  EXPECT_TRUE(fs::exists(data_ + "/.backup-snapshot-0123456789ab"));
  // Looks at the link itself; exists() would follow it and answer for the target.
  EXPECT_TRUE(fs::is_symlink(data_ + "/.backup-snapshot-0123456789ac"));
  EXPECT_TRUE(fs::exists(data_ + "/.backup-snapshot-abc/data"));
}

TEST_F(ServerTest, AutoBackupStateMessages) {
  ASSERT_TRUE(core::MkdirAll(data_, 0755));
  // The state is valid JSON with text where a number belongs. The start goes on regardless and
  // just logs that the state will be replaced.
  ASSERT_TRUE(platform::SaveFile(data_ + "/auto-backup-state.json", "{\"last_size\":\"big\"}", {.mode = 0600}));
  core::log::Capture cap;
  auto s = Server::New(cfg());
  ASSERT_TRUE(s);
  EXPECT_TRUE(cap.contains("automatic backup state is invalid and will be replaced after the next run: "));
}

// Names that begin with a dot are skipped, and a folder that cannot be opened counts as 0. While
// /proc/self/fd is read, the descriptor of that reading is counted too; it is in both counts
// compared, so it cancels out.
int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST_F(ServerTest, BuiltAndDestroyedManyTimesLeavesNothing) {
  { auto first = Server::New(cfg()); }  // makes the certificate once
  // Taken after one server has come and gone, so that what the first start sets up for good is
  // part of the baseline.
  int threads = countEntries("/proc/self/task");
  int fds = countEntries("/proc/self/fd");
  // Repetition makes a small leak plain: one descriptor lost per server would show as 50 more at
  // the end.
  for (int i = 0; i < 50; ++i) {
    auto s = Server::New(cfg());
    ASSERT_TRUE(s);
    auto h = (*s)->Handler();
  }
  // Equality also requires that the server's threads have ended by the time its destructor
  // returns, not some time later.
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
}

// Technician code uses reach auth.json from the server's own thread, and none of
// them once a restore has replaced the file, not even at the end.
TEST_F(ServerTest, CodeUsesAreWrittenButNeverOverARestoredFile) {
  const std::string code = "CVN-ABCDEF-GHJKMN";
  authFile f;
  f.techs.emplace();
  // The record holds a verifier made from the code, not the code. The prefix is its first nine
  // characters, here "CVN-ABCDE". No last use is set, so "last_used" can enter the file only
  // through the server.
  f.techs->push_back(techRecord{.id = "0a0b0c0d0e0f", .name = "Ann", .codeHash = tlsutil::AccessCodeVerifier(code),
                                .prefix = code.substr(0, 9), .createdAt = core::Time::FromUnix(1765000000)});
  ASSERT_TRUE(core::MkdirAll(data_, 0700));
  const std::string path = data_ + "/auth.json";
  ASSERT_TRUE(platform::SaveFile(path, encodeAuthFile(f), {.mode = 0600}));
  auto fileText = [&] { return core::ReadFile(path).value_or(""); };
  {
    auto s = Server::New(cfg());
    ASSERT_TRUE(s) << s.error().message();
    auto h = (*s)->Handler();
    auto use = [&] {
      auto req = httpd::NewTestRequest("GET", "/api/v1/whoami");
      req.Header().Set("Authorization", "Bearer " + code);
      httpd::ResponseRecorder w;
      h(w, req);
      return w.code;
    };
    ASSERT_EQ(use(), 200);
    // The reply does not wait for the file to be written; another thread does that, so the test
    // polls.
    EXPECT_TRUE(testsupport::WaitFor([&] { return fileText().find("\"last_used\"") != std::string::npos; }));
    ASSERT_EQ(use(), 200);  // waits for the next turn of the writer
    (*s)->markRestoreRequiresRestart();
    // Written while the server still lives and has a use to record. The closing brace then runs
    // the destructor, the last chance for such a write, and the text is compared after that.
    // "restored" is no valid file of this kind, so a rewrite could not leave it unchanged.
    ASSERT_TRUE(platform::SaveFile(path, "restored", {.mode = 0600}));
  }
  EXPECT_EQ(fileText(), "restored");
}

// The front's answers to the paths a restore leaves reachable.
TEST_F(ServerTest, RestartRequiredMatrix) {
  auto s = Server::New(cfg());
  ASSERT_TRUE(s);
  auto h = (*s)->Handler();
  (*s)->markRestoreRequiresRestart();
  // A negative status means "anything but": -503 accepts 200, 204 or 401 alike, for paths where
  // reaching the route matters and its answer does not.
  struct Case {
    std::string method, path;
    int status;  // 503 or "anything but 503"
  };
  // No row carries credentials, yet images answers 503 and not 401, so the block comes before the
  // guards. It goes by method and exact path: GET ping passes and POST ping does not, /api/v1/auth
  // passes and /api/v1/auth/ does not. Paths outside /api/v1 are left alone.
  const Case cases[] = {
      {"GET", "/api/v1/ping", 200},        {"HEAD", "/api/v1/ping", 200},
      {"GET", "/api/v1/auth", -503},       {"HEAD", "/api/v1/auth", -503},
      {"GET", "/api/v1/backup", -503},     {"GET", "/api/v1/backup/status", -503},
      {"POST", "/api/v1/auth/logout", -503}, {"GET", "/api/v1/auth/", 503},
      {"GET", "/api/v1/images", 503},      {"POST", "/api/v1/restore", 503},
      {"GET", "/api/v1/restore", 503},     {"POST", "/api/v1/ping", 503},
      {"GET", "/", 200},                   {"GET", "/api/other", 404},
  };
  for (const auto& c : cases) {
    auto req = httpd::NewTestRequest(c.method, c.path);
    httpd::ResponseRecorder w;
    h(w, req);
    if (c.status == 503) {
      EXPECT_EQ(w.code, 503) << c.method << " " << c.path;
      EXPECT_EQ(w.Header().Get("Retry-After"), "5");
      EXPECT_EQ(w.body, "{\"error\":\"restore completed; restart Corvane before making any further requests or changes\"}\n");
      // The refusal is written before a route is reached, so these checks make sure that it still
      // gets the headers of an ordinary reply.
      EXPECT_EQ(w.Header().Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.Header().Get("Referrer-Policy"), "no-referrer");
      EXPECT_FALSE(w.Header().Get("Content-Security-Policy").empty());
      EXPECT_FALSE(w.Header().Get("Permissions-Policy").empty());
      EXPECT_EQ(w.Header().Get("Cache-Control"), "no-store");
    } else if (c.status < 0) {
      EXPECT_NE(w.code, 503) << c.method << " " << c.path;
    } else {
      EXPECT_EQ(w.code, c.status) << c.method << " " << c.path;
    }
  }
}

TEST(Front, ConsoleETag) {
  EXPECT_EQ(consoleETag("1.2.25"), "\"cvn-1.2.25\"");
  EXPECT_EQ(consoleETag(""), "\"cvn-dev\"");
  // Characters that do not belong in a tag become dashes: the space and the quote give "--", then
  // b stays, then the backslash, the two-byte é and the stray byte 0xff give one each, "---". The
  // é counts as one character, not as two bytes.
  EXPECT_EQ(consoleETag("1.0 \"b\\\xc3\xa9\xff"), "\"cvn-1.0--b---\"");
}

TEST(Front, WriteJSONEscapesAndEndsWithNewline) {
  httpd::ResponseRecorder w;
  // Set beforehand to show that writeErr replaces a content type already chosen.
  w.Header().Set("Content-Type", "text/plain");
  writeErr(w, 400, "bad <input> & more");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body, "{\"error\":\"bad \\u003cinput\\u003e \\u0026 more\"}\n");
}

// The guards tell the HTTP layer when a request's credentials were checked, and
// whose they are, so that its body is read as a known client's; requests they
// refuse, and those no guard sees, stay anonymous.
class Guards : public testing::RoutesTest {};

TEST_F(Guards, MarkTheRequestsTheyAdmit) {
  useTech("Ann", false);
  struct Case {
    As who;
    const char* method;
    const char* path;
    bool marked;
  } cases[] = {
      {As::admin, "GET", "/api/v1/whoami", true},  // an operator route
      {As::tech, "GET", "/api/v1/whoami", true},
      {As::nobody, "GET", "/api/v1/whoami", false},
      {As::admin, "GET", "/api/v1/techs", true},  // an admin route
      {As::tech, "GET", "/api/v1/techs", false},
      {As::nobody, "GET", "/api/v1/techs", false},
      {As::nobody, "POST", "/api/v1/auth/login", false},
      {As::admin, "POST", "/api/v1/auth/logout", false},  // no guard
      {As::nobody, "GET", "/api/v1/ping", false},
  };
  // The rows share one server and run in order. The admin's sign-out comes after the other rows
  // that send the admin's cookie, so ending the session cannot disturb them.
  for (const auto& c : cases) {
    httpd::Request r = httpd::NewTestRequest(c.method, c.path, "{}");
    if (c.who == As::admin) r.Header().Set("Cookie", cookie_);
    if (c.who == As::tech) r.Header().Set("Authorization", "Bearer " + techCode_);
    httpd::ResponseRecorder w;
    // The guards leave their mark on the request object itself, so the same r is examined once the
    // handler has returned.
    handler_(w, r);
    EXPECT_EQ(r.Authenticated(), c.marked) << c.method << " " << c.path << " " << static_cast<int>(c.who);
    // With the class in which its connection gives way under pressure.
    auto want = !c.marked ? httpd::Request::Credentials::none
                : c.who == As::admin ? httpd::Request::Credentials::admin
                                     : httpd::Request::Credentials::technician;
    EXPECT_EQ(r.CheckedCredentials(), want) << c.method << " " << c.path << " " << static_cast<int>(c.who);
  }
}

class RestoreGateRoutes : public testing::RoutesTest {};

// While a restore holds the gate, a request without credentials, or whose body is
// refused, is answered at once; one past its guard and its body waits for the
// restore and meets its outcome.
TEST_F(RestoreGateRoutes, OnlyARequestPastItsGuardAndItsBodyWaitsForARestore) {
  useTech("Anna", false);
  struct Case {
    As who;
    std::string method, target, body;
    int status;
  };
  const Case atOnce[] = {
      {As::nobody, "GET", "/api/v1/images", "", 401},
      {As::nobody, "GET", "/api/v1/whoami", "", 401},
      {As::nobody, "POST", "/api/v1/restore", "", 401},
      {As::tech, "GET", "/api/v1/techs", "", 401},
      {As::nobody, "POST", "/api/v1/auth/login", R"({"password":)", 400},
      {As::nobody, "POST", "/api/v1/auth/login", R"({"password":"x","extra":1})", 400},
      {As::nobody, "POST", "/api/v1/kelm-proof", "{}", 400},
      {As::nobody, "POST", "/api/v1/auth/setup", "{}", 403},
      {As::nobody, "GET", "/api/v1/ping", "", 200},
      {As::admin, "GET", "/api/v1/backup/status", "", 200},
      {As::nobody, "POST", "/api/v1/auth/logout", "", 204},
  };
  // Held by this thread as a restore would hold it. Requests therefore run on threads of their
  // own; one made here that needed the gate would wait for itself.
  std::unique_lock restore(server_->restoreGate());
  for (const auto& c : atOnce) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto f = std::async(std::launch::async, [&] { return call(c.who, c.method, c.target, c.body).code; });
    // Ten seconds is a limit for failure, not a delay: a request that is answered at once ends the
    // wait at once.
    bool answered = f.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(answered) << "waited for the restore";
    // If a request did wait, the gate is opened so that get() can return and the test fails
    // instead of hanging. It is closed again afterwards for the next row.
    if (!answered) restore.unlock();
    EXPECT_EQ(f.get(), c.status);
    if (!answered) restore.lock();
  }

  auto waiting = [&](As who, std::string method, std::string target, std::string body = "") {
    // The arguments are captured by copy because they are gone once this lambda returns, while the
    // request still runs.
    return std::async(std::launch::async, [=, this] { return call(who, method, target, body); });
  };
  const std::string signIn = R"({"password":"correct horse battery"})";
  // A restore that fails and undoes its work lets them on.
  {
    auto images = waiting(As::admin, "GET", "/api/v1/images");
    auto login = waiting(As::nobody, "POST", "/api/v1/auth/login", signIn);
    EXPECT_EQ(images.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Opened without marking a completed restore, which is how a restore that undid its work looks
    // to those waiting. Both replies are collected before the gate is taken again, so neither
    // request can slip into the second part.
    restore.unlock();
    EXPECT_EQ(images.get().code, 200);
    EXPECT_EQ(login.get().code, 200);
  }
  // One that commits sends them the restart-required reply.
  restore.lock();
  auto images = waiting(As::admin, "GET", "/api/v1/images");
  auto whoami = waiting(As::tech, "GET", "/api/v1/whoami");
  auto login = waiting(As::nobody, "POST", "/api/v1/auth/login", signIn);
  EXPECT_EQ(whoami.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The mark has to come before the gate opens. In the other order a waiting request could enter
  // in between, find no completed restore and be answered as usual.
  server_->markRestoreRequiresRestart();
  restore.unlock();
  // Futures cannot be copied, hence the pointers. The three stand for an admin route, an operator
  // route and a sign-in that takes the gate after reading its body; they must get the same reply.
  for (auto* f : {&images, &whoami, &login}) {
    httpd::ResponseRecorder w = f->get();
    EXPECT_EQ(w.code, 503);
    EXPECT_EQ(w.Header().Get("Retry-After"), "5");
    EXPECT_EQ(w.body, errorReply("restore completed; restart Corvane before making any further requests or changes"));
  }
}

}  // namespace
}  // namespace corvane::server
