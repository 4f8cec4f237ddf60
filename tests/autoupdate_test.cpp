// The daily update-source sync's routes against the real server with curl: the
// admin guard, the refusals, the settings as config.json keeps them, runs at once
// (one feed served by Python's http.server on loopback) and the restart-required
// refusal after a restore.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

// Each test gets its own temporary directory, a server process with its data directory in it, and
// an admin already logged in. Tests reach the server through admin() and post(), or with a bare
// Curl when they must come without the admin's cookies. Settings go in either through the route or
// by writing config.json in the data directory, which the running server picks up without a
// restart. Tests that need a feed also start a second process with serveFeeds().
class AutoUpdateApi : public ::testing::Test {
 protected:
  // The password has to be in the data directory before the server starts, because start() logs in
  // with it at once. A fatal failure inside start() ends only start(), but since it happens during
  // SetUp, gtest then skips the test body.
  void SetUp() override {
    work_ = TempDir("corvane-autoupdate-sys-");
    data_ = work_ + "/data";
    testsupport::SeedAdminPassword(data_, "admin password");
    start();
  }
  // Both processes are let go before the directory they work in is removed. In tests without
  // feeds, feeds_ is null and its reset does nothing.
  void TearDown() override {
    s_.reset();
    feeds_.reset();
    fs::remove_all(work_);
  }
  // Also used to bring the server up again on the same data directory. The cookie jar is deleted
  // first, so the login begins without a session from the process before.
  void start() {
    // The new process is constructed before the assignment destroys the old one, so a test that
    // restarts must call s_.reset() first; otherwise two servers would share one data directory.
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, data_);
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    fs::remove(jar_);
    // The login goes through admin() because its -c option is what stores the session cookie in
    // jar_ for later calls.
    Reply r = admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"admin password"})"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Sends the cookies in jar_ and writes back what the server sets. The extra arguments follow the
  // fixed ones, so a caller adds a body or an output file there.
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // The body goes out byte for byte, but curl reads a value that begins with "@" as a file name,
  // so such a body cannot be sent this way.
  Reply post(const std::string& path, const std::string& body) { return admin("POST", path, {"--data-binary", body}); }

  // A plain web server for feeds on loopback; the settings route admits only https
  // feeds, so tests that use it write config.json themselves.
  // It binds a port the kernel picks and prints it: "Serving HTTP on 127.0.0.1 port <n> ...".
  std::string serveFeeds(const std::string& dir) {
    // Port "0" asks the kernel for a free port, and -u keeps Python from buffering the line that
    // names it, which would otherwise not reach out() while the server runs.
    feeds_ = std::make_unique<testsupport::ChildProgram>(std::vector<std::string>{
        "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
    const std::string marker = " port ";
    int port = 0;
    // Reads the output afresh on each try until the marker is there; atoi stops at the space after
    // the number, so " port 43121 (" gives 43121. The checks here are EXPECT, not ASSERT, because
    // gtest's fatal assertions cannot be used in a function that returns a value.
    EXPECT_TRUE(testsupport::WaitFor([&] {
      std::string out = feeds_->out();
      if (auto at = out.find(marker); at != std::string::npos) port = std::atoi(out.c_str() + at + marker.size());
      return port != 0;
    })) << feeds_->err();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The printed line shows only that the port is bound. Waiting for a 200 on the directory
    // listing makes sure that requests are answered before a run fetches from it.
    EXPECT_TRUE(testsupport::WaitFor([&] { return Curl(base + "/").status == 200; }));
    return base;
  }

  // Held by pointer so that a test can end the server in the middle and start another on the same
  // data.
  std::unique_ptr<ServerProcess> s_;
  std::unique_ptr<testsupport::ChildProgram> feeds_;
  std::string work_, data_, jar_;
};

// Each route is tried without credentials and with a valid technician code. Both get the same 401
// and text, so a technician is told nothing different from a stranger.
TEST_F(AutoUpdateApi, EveryRouteIsForTheAdminOnly) {
  Reply code = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
  ASSERT_EQ(code.status, 201) << code.body;
  const std::string tech = ParseBody(code.body).at("code").as_string().c_str();
  // The POST body "{}" is one the settings route accepts from an admin, so a refusal here can only
  // come from the guard.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/autoupdate"}, {"POST", "/api/v1/autoupdate"}, {"POST", "/api/v1/autoupdate/run"}}) {
    for (const std::vector<std::string>& who : {std::vector<std::string>{},
                                                 std::vector<std::string>{"-H", "Authorization: Bearer " + tech}}) {
      std::vector<std::string> args = {"-X", method, "--data-binary", "{}"};
      // A GET goes out without a body, so the shared argument list is replaced rather than
      // extended.
      if (method == "GET") args = {"-X", "GET"};
      args.insert(args.end(), who.begin(), who.end());
      Reply r = Curl(s_->url(path), args);
      EXPECT_EQ(r.status, 401) << method << " " << path;
      EXPECT_EQ(r.body, ErrorBody("admin login required")) << method << " " << path;
    }
  }
  // An accepted "{}" would have stored the default folder and time, so the absence of the file
  // shows that neither refused POST got as far as saving.
  EXPECT_FALSE(fs::exists(data_ + "/config.json"));
  EXPECT_EQ(s_->log().find("update sync: run complete"), std::string::npos);
}

// Two kinds of refusal: a body that is no JSON object, or has a value of the wrong type, gets the
// general text with the expected shape, while a well-typed but unacceptable value gets a text
// naming its field.
TEST_F(AutoUpdateApi, RefusalsCarryTheirTexts) {
  const std::string bad = R"(body must be JSON: {"source_dir": "...", "time_of_day": "HH:MM"})";
  struct testCase {
    std::string body, error;
  };
  // The feed index in a text counts from 0. In the row with two feeds the first passes, because
  // the scheme is matched without regard to case, and the second fails for having no host, hence
  // feed_urls[1].
  for (const auto& c : std::vector<testCase>{
           {"", bad},
           {"not json", bad},
           {"[]", bad},
           {R"({"feed_enabled":"yes"})", bad},
           {R"({"time_of_day":"24:00"})", "time_of_day must be HH:MM (24h)"},
           {R"({"time_of_day":"12:30:00"})", "time_of_day must be HH:MM (24h)"},
           {R"({"feed_urls":[{"url":"http://feeds.example/kb1.msu"}]})", "feed_urls[0]: must be an https:// URL"},
           {R"({"feed_urls":[{"url":"HTTPS://feeds.example/kb1.msu"},{"url":"https://"}]})",
            "feed_urls[1]: must be an https:// URL"},
           {R"({"wsus_server_url":"ftp://wsus.example"})", "WSUS server URL must be http:// or https://"},
       }) {
    Reply r = post("/api/v1/autoupdate", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, ErrorBody(c.error)) << c.body;
  }
  // A settings body is a small record: one past 1 MiB is not read whole.
  WriteFile(work_ + "/big.json", R"({"source_dir":")" + std::string(1 << 20, 'a') + R"("})");
  // The file holds 1,048,576 letters and 17 bytes of JSON around them, 1,048,593 in total, so it
  // is just over the limit. It is passed by file name because it is too long for a single
  // command-line argument.
  Reply big = admin("POST", "/api/v1/autoupdate", {"--data-binary", "@" + work_ + "/big.json"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, ErrorBody("request body too large: at most 1048576 bytes are read"));
  // Checked once at the end for the whole table and the large body: a refusal leaves no settings
  // file behind.
  EXPECT_FALSE(fs::exists(data_ + "/config.json"));
}

// Follows settings through the answer, the file and the log, then clears them. Whole texts are
// compared, so key order, spacing and left-out keys are part of what is fixed here.
TEST_F(AutoUpdateApi, SettingsRoundTripThroughConfigJSON) {
  // The server's own pool folder is there as soon as anything asks for it.
  Reply fresh = admin("GET", "/api/v1/autoupdate");
  ASSERT_EQ(fresh.status, 200);
  // Unset options such as feed_enabled and feed_urls are left out of the answer rather than shown
  // as false or empty, while the folder and the time show their defaults.
  EXPECT_EQ(fresh.body, "{\"source_dir\":\"" + data_ +
                            "/updates\",\"time_of_day\":\"02:00\",\"source_ready\":true,\"package_count\":0,"
                            "\"catalog_url\":\"https://catalog.update.corvane.invalid\",\"catalog_set_up\":false}\n");
  EXPECT_TRUE(fs::is_directory(data_ + "/updates"));

  const std::string pool = work_ + "/pool";
  WriteFile(pool + "/extra/ndp481-kb5041969-x64.cab", "cab");
  // The values are untidy on purpose: the blanks around them are trimmed and "/./" at the end of
  // the folder is dropped, while "7:05" is kept without a leading zero. The unknown key "extra" is
  // accepted and ignored.
  Reply set = post("/api/v1/autoupdate",
                   R"({"source_dir":" )" + pool + R"(/./ ","time_of_day":" 7:05 ","feed_enabled":true,)"
                   R"("feed_urls":[{"url":"https://feeds.example/kb1.msu"},{"url":"HTTPS://feeds.example/dl","filename":"kb2.cab"}],)"
                   R"("wsus_offline_path":" /srv/wsusoffline ","wsus_server_url":" http://wsus.example ","extra":1})");
  ASSERT_EQ(set.status, 200) << set.body;
  // The one package lies in a subfolder, so the count of 1 shows that the pool is searched below
  // its top level, and the name comes back relative to the pool.
  EXPECT_EQ(set.body, "{\"source_dir\":\"" + pool +
                          "\",\"time_of_day\":\"7:05\",\"source_ready\":true,\"package_count\":1,"
                          "\"packages_found\":[\"extra/ndp481-kb5041969-x64.cab\"],\"feed_enabled\":true,"
                          "\"feed_urls\":[{\"url\":\"https://feeds.example/kb1.msu\"},"
                          "{\"url\":\"HTTPS://feeds.example/dl\",\"filename\":\"kb2.cab\"}],"
                          "\"wsus_offline_path\":\"/srv/wsusoffline\",\"wsus_server_url\":\"http://wsus.example\","
                          "\"catalog_url\":\"https://catalog.update.corvane.invalid\",\"catalog_set_up\":false}\n");
  // The stored form is indented by two spaces, ends without a newline and has no trace of "extra".
  // The keys differ from those of the route: source_dir is stored as auto_update_source_dir, for
  // example.
  EXPECT_EQ(ReadFile(data_ + "/config.json"),
            "{\n"
            "  \"auto_update_source_dir\": \"" + pool + "\",\n"
            "  \"auto_update_time_of_day\": \"7:05\",\n"
            "  \"auto_update_feed_enabled\": true,\n"
            "  \"auto_update_feed_urls\": [\n"
            "    {\n"
            "      \"url\": \"https://feeds.example/kb1.msu\"\n"
            "    },\n"
            "    {\n"
            "      \"url\": \"HTTPS://feeds.example/dl\",\n"
            "      \"filename\": \"kb2.cab\"\n"
            "    }\n"
            "  ],\n"
            "  \"wsus_offline_path\": \"/srv/wsusoffline\",\n"
            "  \"wsus_server_url\": \"http://wsus.example\"\n"
            "}");
  // The answer to a save is the same text a later GET gives, so a client need not ask again after
  // saving.
  EXPECT_EQ(admin("GET", "/api/v1/autoupdate").body, set.body);
  EXPECT_NE(s_->log().find("update source configured (source: " + pool + ", time: 7:05, feed: enabled)"),
            std::string::npos);

  // An empty object clears every setting but the two that have defaults, which are
  // stored explicitly; the other keys leave the file.
  Reply cleared = post("/api/v1/autoupdate", "{}");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(ReadFile(data_ + "/config.json"), "{\n"
                                                "  \"auto_update_source_dir\": \"" + data_ + "/updates\",\n"
                                                "  \"auto_update_time_of_day\": \"02:00\"\n"
                                                "}");
  EXPECT_NE(s_->log().find("update source configured (source: " + data_ + "/updates, time: 02:00, feed: disabled)"),
            std::string::npos);
}

// One feed exists and one does not. The run still answers 200 and reports each feed by itself, the
// good one is kept, and the log names the failed feed by scheme, host and port without its path.
TEST_F(AutoUpdateApi, ARunAtOnceFetchesTheFeedsAndShowsInTheRecentList) {
  const std::string pool = work_ + "/pool";
  const std::string www = work_ + "/www";
  WriteFile(pool + "/catalog/windows-11-version-23h2-x64/windows11.0-kb5031354-x64.msu", "os");
  WriteFile(www + "/windows11.0-kb5040435-x64.msu", "feed package");
  // The feed server comes first, because its port is part of the URLs written into config.json
  // below.
  std::string base = serveFeeds(www);
  WriteFile(data_ + "/config.json",
            R"({"auto_update_source_dir":")" + pool + R"(","auto_update_feed_enabled":true,"auto_update_feed_urls":[)"
            R"({"url":")" + base + R"(/windows11.0-kb5040435-x64.msu"},{"url":")" + base + R"(/missing.msu"}]})");

  Reply run = admin("POST", "/api/v1/autoupdate/run");
  ASSERT_EQ(run.status, 200) << run.body;
  bj::value r = ParseBody(run.body);
  const bj::array& results = r.at("feed_results").as_array();
  ASSERT_EQ(results.size(), 2u) << run.body;
  // Results stand in the order of the configured feeds, so index 0 is the existing file and index
  // 1 the missing one.
  EXPECT_EQ(results[0].at("result").as_string(), "fetched");
  EXPECT_EQ(results[0].at("filename").as_string(), "windows11.0-kb5040435-x64.msu");
  EXPECT_EQ(results[1].at("result").as_string(), "failure");
  EXPECT_EQ(results[1].at("message").as_string(), "unexpected status 404 File not found");
  // The package already in the pool and the one just fetched are both listed, so the pool is
  // scanned after the feeds are done.
  EXPECT_EQ(bj::serialize(r.at("packages_found")),
            R"(["catalog/windows-11-version-23h2-x64/windows11.0-kb5031354-x64.msu","windows11.0-kb5040435-x64.msu"])");
  EXPECT_EQ(ReadFile(pool + "/windows11.0-kb5040435-x64.msu"), "feed package");
  EXPECT_TRUE(fs::exists(data_ + "/updates-feed-state.json"));
  // The answer names the failed feed; the log does not call the run complete.
  EXPECT_NE(s_->log().find("update sync: feed " + base + " failed: unexpected status 404 File not found"),
            std::string::npos)
      << s_->log();
  // The counts can be traced from the setup: 1 of the 2 feeds was missing, and the pool holds the
  // file placed by hand plus the fetched one.
  EXPECT_NE(s_->log().find("update sync: run finished with failures (1 of 2 feed(s) failed; 2 package(s) found) by "
                           "manual run"),
            std::string::npos);
  EXPECT_EQ(s_->log().find("run complete"), std::string::npos);

  bj::value status = ParseBody(admin("GET", "/api/v1/autoupdate").body);
  const bj::array& recent = status.at("recent").as_array();
  ASSERT_EQ(recent.size(), 1u);
  // The entry in the list must match the run's own answer in full, feed results and packages
  // included, not just in its time.
  EXPECT_EQ(bj::serialize(recent[0]), bj::serialize(r));
  EXPECT_EQ(status.at("package_count").as_int64(), 2);
}

// A fresh server with the default pool folder, which nobody has made: the feed
// sync makes it and fetches into it.
TEST_F(AutoUpdateApi, OnAFreshServerAFeedSyncNeedsNoFolderMadeByHand) {
  const std::string www = work_ + "/www";
  WriteFile(www + "/windows11.0-kb5040435-x64.msu", "feed package");
  std::string base = serveFeeds(www);
  // No auto_update_source_dir is given, so the run falls back to "updates" in the data directory.
  WriteFile(data_ + "/config.json", R"({"auto_update_feed_enabled":true,"auto_update_feed_urls":[{"url":")" + base +
                                        R"(/windows11.0-kb5040435-x64.msu"}]})");
  // Guards the premise of the test. No settings GET may be added before this line, because that
  // request creates the folder too.
  ASSERT_FALSE(fs::exists(data_ + "/updates"));
  Reply run = admin("POST", "/api/v1/autoupdate/run");
  ASSERT_EQ(run.status, 200) << run.body;
  bj::value r = ParseBody(run.body);
  const bj::array& results = r.at("feed_results").as_array();
  ASSERT_EQ(results.size(), 1u) << run.body;
  EXPECT_EQ(results[0].at("result").as_string(), "fetched") << run.body;
  EXPECT_EQ(ReadFile(data_ + "/updates/windows11.0-kb5040435-x64.msu"), "feed package");
  EXPECT_EQ(bj::serialize(r.at("packages_found")), R"(["windows11.0-kb5040435-x64.msu"])");
}

// A feed that gets an override file name is fetched under that name on the next
// run, not answered unchanged with the old one.
TEST_F(AutoUpdateApi, ARenamedFeedIsFetchedUnderItsNewName) {
  const std::string pool = work_ + "/pool";
  const std::string www = work_ + "/www";
  fs::create_directories(pool);
  WriteFile(www + "/windows11.0-kb5040435-x64.msu", "feed package");
  std::string base = serveFeeds(www);
  // Rewrites the settings for the same URL. An empty name leaves the "filename" key out, so the
  // name is then taken from the URL.
  auto configure = [&](const std::string& filename) {
    WriteFile(data_ + "/config.json",
              R"({"auto_update_source_dir":")" + pool + R"(","auto_update_feed_enabled":true,)"
              R"("auto_update_feed_urls":[{"url":")" + base + R"(/windows11.0-kb5040435-x64.msu")" +
                  (filename.empty() ? "" : R"(,"filename":")" + filename + "\"") + "}]}");
  };
  // Makes one run and returns the result and file name of its only feed. They are copied into
  // strings because the parsed body they belong to ends with the call.
  auto runOnce = [&]() -> std::pair<std::string, std::string> {
    Reply run = admin("POST", "/api/v1/autoupdate/run");
    EXPECT_EQ(run.status, 200) << run.body;
    bj::value body = ParseBody(run.body);
    const bj::value& f = body.at("feed_results").at(0);
    return {std::string(f.at("result").as_string()), std::string(f.at("filename").as_string())};
  };
  configure("");
  EXPECT_EQ(runOnce(), std::make_pair(std::string("fetched"), std::string("windows11.0-kb5040435-x64.msu")));
  // The web server answers the validators with 304 while the name stays.
  EXPECT_EQ(runOnce(), std::make_pair(std::string("unchanged"), std::string("windows11.0-kb5040435-x64.msu")));
  // Only the name changes. The URL and the file behind it stay as they were, so asking with the
  // old validators would bring a 304 and no file under the new name.
  configure("kb5040435-renamed.msu");
  EXPECT_EQ(runOnce(), std::make_pair(std::string("fetched"), std::string("kb5040435-renamed.msu")));
  EXPECT_EQ(ReadFile(pool + "/kb5040435-renamed.msu"), "feed package");
  // The second run under the new name is unchanged again, so the fetch above was recorded with
  // that name.
  EXPECT_EQ(runOnce(), std::make_pair(std::string("unchanged"), std::string("kb5040435-renamed.msu")));
}

// Makes one run more than the list holds, so exactly the first has to drop out.
TEST_F(AutoUpdateApi, TheRecentListKeepsTheLastTwentyRuns) {
  std::vector<std::string> times;
  for (int i = 0; i < 21; ++i) {
    Reply run = admin("POST", "/api/v1/autoupdate/run");
    ASSERT_EQ(run.status, 200) << run.body;
    bj::value r = ParseBody(run.body);
    EXPECT_FALSE(r.as_object().contains("feed_results"));  // feeds are off
    times.push_back(r.at("time").as_string().c_str());
  }
  bj::value status = ParseBody(admin("GET", "/api/v1/autoupdate").body);
  const bj::array& recent = status.at("recent").as_array();
  ASSERT_EQ(recent.size(), 20u);
  // The list is oldest first. With times[0] gone, recent[0] is times[1], the second run, and
  // recent[19] is times[20], the last.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(recent[i].at("time").as_string(), times[i + 1]) << i;
}

// A completed restore leaves the server waiting for a restart, and until then even reading the
// settings is refused. The backup is taken from this same server, so the admin password is still
// the same after the restart.
TEST_F(AutoUpdateApi, NothingRunsOrChangesWhileARestoreWaitsForARestart) {
  ASSERT_EQ(admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
  Reply restored = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip"});
  ASSERT_EQ(restored.status, 200) << restored.body;

  const std::string refused = ErrorBody("restore completed; restart Corvane before making any further requests or changes");
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/autoupdate"}, {"POST", "/api/v1/autoupdate"}, {"POST", "/api/v1/autoupdate/run"}}) {
    // The POSTs carry a valid body, so the 503 cannot come from a fault in the request.
    Reply r = admin(method, path, method == "POST" ? std::vector<std::string>{"--data-binary", "{}"}
                                                   : std::vector<std::string>{});
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.headers["retry-after"], "5") << path;
    EXPECT_EQ(r.body, refused) << path;
  }
  EXPECT_EQ(s_->log().find("update sync: run complete"), std::string::npos);
  // The file may exist or not; what matters is that it holds no auto_update key, which an accepted
  // "{}" would have written. The file is read only if it exists.
  EXPECT_FALSE(fs::exists(data_ + "/config.json") &&
               ReadFile(data_ + "/config.json").find("auto_update") != std::string::npos);

  // After the restart the routes answer again.
  s_.reset();
  // Logs in again as well, with an empty cookie jar.
  start();
  EXPECT_EQ(admin("POST", "/api/v1/autoupdate/run").status, 200);
}

}  // namespace
}  // namespace corvane::testing
