// One image's updates through the whole handler: the check against a catalog site
// on loopback https, the listing, and applying a pool update with the stand-in DISM.
#include <algorithm>
#include <filesystem>
#include <future>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/server/routes_testing.h"
#include "internal/server/settings/config.h"
#include "tests/catalog_fake/catalog_fake.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using corvane::testing::CatalogFake;
using corvane::testing::FakeSearch;
using corvane::testing::PackageHeader;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

// The fake gets its answers per search text, so both texts have to match what a check of the
// uploaded image searches for. The first finds the OS update, the second the .NET one.
constexpr std::string_view kOSQuery = "Cumulative Update for Windows 11 Version 23H2 for x64-based Systems";
constexpr std::string_view kNetQuery = "Cumulative Update for .NET Framework Windows 11 Version 23H2 x64";
const std::string kJuneID = "1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51";
// The revision at the end has to agree with the package header in Package(): 22631.3737 is newer
// than the uploaded image's 22631.2861, which is what makes the update pending.
const std::string kJune =
    "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212) (22631.3737)";
const std::string kFile = "windows11.0-kb5039212-x64.msu";
// Relative to the pool folder, with the update set label "Windows 11 Version 23H2 x64" in lower
// case and hyphens as the folder name. It is built from kFile and so must stay below it.
const std::string kPoolPath = "catalog/windows-11-version-23h2-x64/" + kFile;

// A readable header followed by 32768 filler bytes. The content is the same on each call, so a
// test can compare the pool's file with a fresh Package().
std::string Package() { return PackageHeader("KB5039212", 3737) + "\n" + std::string(32 * 1024, 'p'); }

std::vector<std::string> strings(const bj::value& v, std::string_view key) {
  std::vector<std::string> out;
  const auto* f = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (f == nullptr || !f->is_array()) return out;
  for (const auto& e : f->as_array()) out.emplace_back(e.as_string());
  return out;
}

// Set-up order matters here: the server takes its options from fake_, and the upload needs the
// server running. Tests then steer the run through fake_ and through files under work_.
class ImageUpdateRoutes : public testing::RoutesTest {
 protected:
  void SetUp() override {
    fs::create_directories(work_.join("certs"));
    fs::create_directories(work_.join("tmp"));
    fake_ = std::make_unique<CatalogFake>(work_.join("certs"));
    fake_->addUpdate({kJuneID, kJune, "6/11/2024", {{.name = kFile, .content = Package()}}});
    // Only the OS search gets an answer; the .NET search is left without results, which a check
    // treats as nothing found and not as a failure.
    fake_->setSearch(std::string(kOSQuery), {.ids = {kJuneID}});
    setenv("SystemRoot", (testsupport::SourceDir() + "/tests/fixtures/windows").c_str(), 1);
    setenv("CORVANE_DISM_STATE", work_.join("dism").c_str(), 1);
    testsupport::WriteFile(work_.join("scenario.json"), "{}");
    setenv("CORVANE_DISM_SCENARIO", work_.join("scenario.json").c_str(), 1);
    setenv("TMPDIR", work_.join("tmp").c_str(), 1);
    RoutesTest::SetUp();
    id_ = upload("Win11", "Professional", "Client");
  }
  void TearDown() override {
    // Lets go of a .slow download first, so a test that stopped early does not leave one held
    // while the server is torn down.
    fake_->release();
    RoutesTest::TearDown();
    unsetenv("TMPDIR");
  }
  ServerOptions serverOptions() override {
    return {.updateCatalogURL = fake_->baseURL(), .updateCatalogCAFile = fake_->caFile(), .wsusCAFile = fake_->caFile()};
  }

  std::string upload(const std::string& name, const std::string& edition, const std::string& type) {
    // These properties are where the expected texts come from: architecture 9 reads as x64,
    // version 10, 0 and 22631 as NT 10.0.22631, and SPBUILD 2861 as the revision in 22631.2861.
    std::string wim = testsupport::MakeWim(
        work_.join(name + ".wim"),
        {.files = {{"Windows/System32/payload.bin", testsupport::RandomBytes(16 * 1024)}},
         .properties = {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/MAJOR", "10"}, {"WINDOWS/VERSION/MINOR", "0"},
                        {"WINDOWS/VERSION/BUILD", "22631"}, {"WINDOWS/VERSION/SPBUILD", "2861"},
                        {"WINDOWS/EDITIONID", edition}, {"WINDOWS/INSTALLATIONTYPE", type}}});
    auto w = admin("POST", "/api/v1/images?name=" + name, testsupport::ReadFile(wim));
    EXPECT_EQ(w.code, 201) << w.body;
    return str(parse(w.body), "id");
  }
  // Also demands 200, which a check gives even when its fetch failed or was refused; tests of 409
  // and 500 post the request themselves.
  bj::value check(const std::string& id = "") {
    auto w = admin("POST", "/api/v1/images/" + (id.empty() ? id_ : id) + "/updates/check");
    EXPECT_EQ(w.code, 200) << w.body;
    return parse(w.body);
  }
  std::string setFolder() const { return data_ + "/updates/catalog/windows-11-version-23h2-x64"; }
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a missing updates folder yields an empty range and not an exception, so
    // no folder counts as no partial files.
    for (const auto& e : fs::recursive_directory_iterator(data_ + "/updates", ec)) {
      if (e.path().filename().string().find(".part-") != std::string::npos) out.push_back(e.path().string());
    }
    return out;
  }
  // The ended live operation of a kind, once it is listed.
  bj::value endedOperationOf(const std::string& kind) {
    bj::value found;
    testsupport::WaitFor([&] {
      auto ops = parse(admin("GET", "/api/v1/operations").body);
      // Goes through the rows without stopping, so of several ended ones the last listed is kept.
      // After a timeout found is still null, which a caller can tell by is_object().
      for (const auto& op : ops.as_array()) {
        if (str(op, "kind") == kind && op.as_object().at("done").as_bool()) found = op;
      }
      return found.is_object();
    });
    return found;
  }
  // The live operation of a kind, once it is listed.
  std::string operationOf(const std::string& kind) {
    std::string id;
    testsupport::WaitFor([&] {
      auto ops = parse(admin("GET", "/api/v1/operations").body);
      for (const auto& op : ops.as_array()) {
        if (str(op, "kind") == kind && !op.as_object().at("done").as_bool()) id = str(op, "id");
      }
      return !id.empty();
    });
    return id;
  }

  // Declared before fake_ so that it is destroyed after it: the fake's certificates live in this
  // folder.
  testsupport::TempDir work_;
  std::unique_ptr<CatalogFake> fake_;
  std::string id_;
};

// One update's whole life, in order: each step depends on the state the previous one left in the
// pool and the store.
TEST_F(ImageUpdateRoutes, CheckListApplyAndCheckAgain) {
  bj::value v = check();
  EXPECT_EQ(str(v, "image_id"), id_);
  EXPECT_EQ(str(v, "image_name"), "Win11");
  EXPECT_EQ(str(v, "detected_os"), "x64, NT 10.0.22631, Professional");
  EXPECT_EQ(str(v, "image_build"), "22631.2861");
  EXPECT_EQ(str(v, "update_set"), "Windows 11 Version 23H2 x64");
  EXPECT_TRUE(v.as_object().at("fetched").as_bool());
  EXPECT_EQ(str(v, "fetch_message"), "Microsoft Update Catalog: downloaded 1 file (" + kJune + ")");
  EXPECT_THAT(strings(v, "pending"), ElementsAre(kPoolPath));
  EXPECT_EQ(fake_->fileRequests(kFile), 1);
  EXPECT_EQ(testsupport::ReadFile(setFolder() + "/" + kFile), Package());

  // The listing shows it available and recommended.
  auto w = admin("GET", "/api/v1/images/" + id_ + "/updates");
  ASSERT_EQ(w.code, 200) << w.body;
  bj::value list = parse(w.body);
  EXPECT_EQ(str(list, "image_build"), "22631.2861");
  EXPECT_THAT(strings(list, "pending"), ElementsAre(kPoolPath));
  const auto& updates = list.as_object().at("updates").as_array();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(str(updates[0], "title"), kJune);
  EXPECT_EQ(str(updates[0], "kb"), "KB5039212");
  EXPECT_EQ(str(updates[0], "kind"), "os");
  EXPECT_EQ(str(updates[0], "build"), "22631.3737");
  EXPECT_EQ(str(updates[0], "status"), "available");
  EXPECT_TRUE(updates[0].as_object().at("recommended").as_bool());

  // Applying it runs the servicing job: version 2.
  w = admin("POST", "/api/v1/images/" + id_ + "/updates",
            R"({"packages":[")" + kPoolPath + R"("],"description":"  June update  "})");
  ASSERT_EQ(w.code, 200) << w.body;
  bj::value img = parse(w.body);
  EXPECT_EQ(img.as_object().at("version").as_int64(), 2);
  const auto& history = img.as_object().at("service_history").as_array();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(str(history[0], "result"), "success");
  EXPECT_EQ(str(history[0], "description"), "June update");
  EXPECT_EQ(str(history[0], "by"), "web console");
  EXPECT_THAT(strings(history[0], "packages"), ElementsAre(kPoolPath));

  // Applied, it is listed no more.
  list = parse(admin("GET", "/api/v1/images/" + id_ + "/updates").body);
  EXPECT_FALSE(has(list, "pending"));
  EXPECT_FALSE(has(list, "updates"));

  // A second check finds the image at that revision and fetches nothing again.
  v = check();
  // The file's own revision was 2861; the applied package brings the image to 3737, so the update
  // moves from pending to already_installed.
  EXPECT_EQ(str(v, "image_build"), "22631.3737");
  EXPECT_FALSE(v.as_object().at("fetched").as_bool());
  EXPECT_THAT(strings(v, "already_installed"), ElementsAre(kJune));
  EXPECT_EQ(str(v, "fetch_message"), "Microsoft Update Catalog: nothing to download");
  EXPECT_EQ(fake_->fileRequests(kFile), 1);

  // A present file is not fetched again, for an image that still needs it either.
  std::string other = upload("Win11b", "Professional", "Client");
  // The new image is at 2861 again. It needs the update but the file is present, so nothing is
  // downloaded, fetched is false and the package is still pending.
  v = check(other);
  EXPECT_TRUE(v.as_object().at("fetched").as_bool() == false);
  EXPECT_EQ(str(v, "fetch_message"), "Microsoft Update Catalog: 1 file already in the pool (" + kJune + ")");
  EXPECT_THAT(strings(v, "pending"), ElementsAre(kPoolPath));
  EXPECT_EQ(fake_->fileRequests(kFile), 1);
}

// Goes from no search working, to a damaged file, to one search of two failing. Only the last case
// sets fetched and fetch_failed together.
TEST_F(ImageUpdateRoutes, SiteFailuresAreReportedInTheReply) {
  core::log::Capture log;
  fake_->setSearch(std::string(kOSQuery), {.status = 503});
  fake_->setSearch(std::string(kNetQuery), {.status = 503});
  bj::value v = check();
  EXPECT_FALSE(v.as_object().at("fetched").as_bool());
  EXPECT_TRUE(has(v, "fetch_failed"));
  EXPECT_EQ(str(v, "fetch_message"),
            "Microsoft Update Catalog: .NET cumulative search: unexpected status 503 Service Unavailable");
  EXPECT_FALSE(has(v, "pending"));
  // The check's row ends failed with the same words, and the log has them.
  bj::value row = endedOperationOf("update-check");
  ASSERT_TRUE(row.is_object());
  EXPECT_TRUE(has(row, "failed"));
  EXPECT_EQ(str(row, "detail"), str(v, "fetch_message"));
  EXPECT_TRUE(log.contains("update-check \"Win11\" by web console did not complete: Microsoft Update Catalog: "));


  // A package whose bytes do not match the published digest never reaches the pool.
  fake_->addUpdate({kJuneID, kJune, "6/11/2024", {{.name = kFile, .content = Package(), .tampered = "corrupt"}}});
  fake_->setSearch(std::string(kOSQuery), {.ids = {kJuneID}});
  fake_->setSearch(std::string(kNetQuery), {});
  v = check();
  EXPECT_FALSE(v.as_object().at("fetched").as_bool());
  // One request shows that the file was really asked for and then dropped; the failed searches
  // before it never got as far as a download.
  EXPECT_EQ(fake_->fileRequests(kFile), 1);
  EXPECT_FALSE(fs::exists(setFolder() + "/" + kFile));
  EXPECT_THAT(partFiles(), IsEmpty());
  EXPECT_FALSE(has(v, "pending"));

  // The OS update fetched while the .NET search failed: both are said.
  fake_->addUpdate({kJuneID, kJune, "6/11/2024", {{.name = kFile, .content = Package()}}});
  fake_->setSearch(std::string(kNetQuery), {.status = 503});
  v = check();
  // The failed .NET search does not undo the OS download, so the message joins both parts with " -
  // not fetched:".
  EXPECT_TRUE(v.as_object().at("fetched").as_bool());
  EXPECT_TRUE(has(v, "fetch_failed"));
  EXPECT_EQ(str(v, "fetch_message"), "Microsoft Update Catalog: downloaded 1 file (" + kJune +
                                         ") - not fetched: .NET cumulative search: unexpected status 503 Service "
                                         "Unavailable");
}

// The .slow file keeps the check in the middle of a download, which gives the test time to look at
// the partial file, the claim on the image and the cancel.
TEST_F(ImageUpdateRoutes, CancellingTheCheckDiscardsThePartialDownload) {
  fake_->addUpdate({kJuneID, kJune, "6/11/2024", {{.name = kFile, .content = Package(), .slow = true}}});
  // The request does not return until the check ends, so it runs on its own thread while this one
  // watches.
  auto pending = std::async(std::launch::async, [&] { return admin("POST", "/api/v1/images/" + id_ + "/updates/check"); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return fake_->holding(); }));
  // The server writes what it received a moment after the catalog sent it.
  EXPECT_TRUE(testsupport::WaitFor([&] { return partFiles().size() == 1; })) << partFiles().size();
  // Meanwhile the image is claimed by the check.
  auto busy = admin("POST", "/api/v1/images/" + id_ + "/updates/check");
  EXPECT_EQ(busy.code, 409);
  EXPECT_EQ(busy.body, errorReply("a check is already running for this image - wait for it or cancel it"));
  // Pool validation comes before the job is started, so a package that is not pending is refused
  // with 400 even while the check has the image.
  auto apply = admin("POST", "/api/v1/images/" + id_ + "/updates", R"({"packages":["x.msu"]})");
  EXPECT_EQ(apply.code, 400);  // not in the pool

  std::string op = operationOf("update-check");
  ASSERT_FALSE(op.empty());
  EXPECT_EQ(admin("POST", "/api/v1/operations/" + op + "/cancel").code, 200);
  auto w = pending.get();
  // A cancelled check is still a 200 without fetch_failed, although the operation's row does end
  // as failed.
  ASSERT_EQ(w.code, 200) << w.body;
  bj::value v = parse(w.body);
  EXPECT_FALSE(v.as_object().at("fetched").as_bool());
  EXPECT_EQ(str(v, "fetch_message"), "cancelled - partial downloads were discarded");
  EXPECT_FALSE(has(v, "fetch_failed"));
  EXPECT_THAT(partFiles(), IsEmpty());
  bj::value row = endedOperationOf("update-check");
  EXPECT_TRUE(has(row, "failed"));
  EXPECT_EQ(str(row, "detail"), "cancelled \u2014 partial downloads were discarded");
  EXPECT_FALSE(fs::exists(setFolder() + "/" + kFile));
  // The image is free again.
  fake_->release();
  EXPECT_EQ(admin("POST", "/api/v1/images/" + id_ + "/updates/check").code, 200);
}

// Here the servicing run has the image, and the 409 names it by the job's opName, "servicing run".
TEST_F(ImageUpdateRoutes, AServicingRunHoldsTheImageAgainstACheck) {
  // The check comes first to put the package into the pool; without it the apply would be refused
  // before the job starts.
  bj::value v = check();
  ASSERT_THAT(strings(v, "pending"), ElementsAre(kPoolPath));
  // The stand-in DISM hangs while it adds the package.
  testsupport::WriteFile(work_.join("scenario.json"), R"({"rules":[{"op":"add-package","hang":true}]})");
  auto run = std::async(std::launch::async, [&] {
    return admin("POST", "/api/v1/images/" + id_ + "/updates", R"({"packages":[")" + kPoolPath + R"("]})");
  });
  std::string op = operationOf("update-apply");
  ASSERT_FALSE(op.empty());
  auto busy = admin("POST", "/api/v1/images/" + id_ + "/updates/check");
  EXPECT_EQ(busy.code, 409);
  EXPECT_EQ(busy.body, errorReply("a servicing run is already running for this image - wait for it or cancel it"));
  EXPECT_EQ(admin("POST", "/api/v1/operations/" + op + "/cancel").code, 200);
  auto w = run.get();
  // Unlike a cancelled check, a cancelled run is an error reply, and its text says that the stored
  // image was left alone.
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, errorReply("applying updates cancelled - the stored image is unchanged"));
}

// The listing puts up with an unreadable file and leaves out image_build, whereas the check cannot
// pick updates without a version and stops with 500 before it asks the catalog, as the fake's
// empty log shows.
TEST_F(ImageUpdateRoutes, AnImageWhoseVersionCannotBeRead) {
  auto path = server_->getStore()->ImageFilePath(id_);
  ASSERT_TRUE(path);
  testsupport::WriteFile(*path, "not a wim");
  auto w = admin("GET", "/api/v1/images/" + id_ + "/updates");
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_FALSE(has(parse(w.body), "image_build"));
  w = admin("POST", "/api/v1/images/" + id_ + "/updates/check");
  EXPECT_EQ(w.code, 500);
  EXPECT_THAT(str(parse(w.body), "error"), ::testing::StartsWith("reading the image's Windows version: "));
  EXPECT_THAT(fake_->log(), IsEmpty());
}

// The cases run in order against one pool: the first downloads the file, the second finds it
// there, and the third fetches nothing but still lists it as pending.
TEST_F(ImageUpdateRoutes, TheSettingsPickTheSource) {
  // The stand-in PowerShell answers for a WSUS server that offers the June update
  // from the fake's file address; the stand-in cmd.exe would run the offline downloader.
  setenv("CORVANE_WSUS_STATE", work_.join("wsus").c_str(), 1);
  bj::object file{{"name", kFile}, {"type", "SelfContained"}, {"uri", fake_->fileURL(kFile)}};
  bj::object update{{"title", kJune}, {"classification", "Security Updates"}, {"files", bj::array{file}}};
  testsupport::WriteFile(work_.join("wsus-scenario.json"), bj::serialize(bj::object{{"updates", bj::array{update}}}));
  setenv("CORVANE_WSUS_SCENARIO", work_.join("wsus-scenario.json").c_str(), 1);
  std::string offline = work_.join("wsusoffline");
  fs::create_directories(offline + "/cmd");
  // The downloader exists here, so the refusal in the last case comes from the image's Windows
  // version and not from a missing program.
  testsupport::WriteFile(offline + "/cmd/DownloadUpdates.cmd", "@echo off\necho fetching\n");
  const std::string wsusPath = "wsus/windows-11-version-23h2-x64/" + kFile;

  struct Case {
    std::string server, offline;
    std::string want, updateSet;
    bool fetched;
  };
  const Case kCases[] = {
      {"https://wsus.example:8531", "", "WSUS server: 1 fetched, 0 already present", "Windows 11 Version 23H2 x64",
       true},
      // Both set: the WSUS server alone is asked; the file is there now.
      {"https://wsus.example:8531", offline, "WSUS server: 0 fetched, 1 already present",
       "Windows 11 Version 23H2 x64", false},
      {"", offline,
       "not fetching: this is a Windows 11 image (build 22631): WSUS Offline Update's last release predates Windows 11 "
       "and would fetch Windows 10 packages for it - configure a WSUS server URL or feed URLs instead",
       "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& p) {
      p.wsus_server_url = c.server;
      p.wsus_offline_path = c.offline;
    }));
    bj::value v = check();
    EXPECT_EQ(str(v, "fetch_message"), c.want);
    EXPECT_EQ(str(v, "update_set"), c.updateSet);
    EXPECT_EQ(v.as_object().at("fetched").as_bool(), c.fetched);
    // The same path is expected in each case, because pending is worked out from the pool and not
    // from what this check fetched.
    EXPECT_THAT(strings(v, "pending"), ElementsAre(wsusPath));
  }
  EXPECT_EQ(testsupport::ReadFile(data_ + "/updates/" + wsusPath), Package());
  // One download from the file address, no catalog search; PowerShell ran twice, the
  // offline downloader never (the image is Windows 11).
  EXPECT_THAT(fake_->log(), ElementsAre("GET /files/" + kFile));
  std::string calls = testsupport::ReadFile(work_.join("wsus/calls.log"));
  // One line per call: the two cases with a server URL make two, and the offline case adds none.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 2) << calls;
  // The URL is taken apart for the script: https becomes -UseSSL 1, and host and port are passed
  // separately.
  EXPECT_THAT(calls, HasSubstr(R"("-ServerName", "wsus.example", "-Port", "8531", "-UseSSL", "1")"));
  EXPECT_THAT(calls, Not(HasSubstr("cmd.exe")));
  for (const auto& e : fs::directory_iterator(work_.join("tmp"))) {
    EXPECT_EQ(e.path().filename().string().rfind("corvane-wsus-", 0), std::string::npos) << e.path();
  }
  // SetUp does not reset these two, so they would carry over into later tests in the same process.
  unsetenv("CORVANE_WSUS_STATE");
  unsetenv("CORVANE_WSUS_SCENARIO");
}

// Without Windows' programs: a WSUS server cannot be asked, and servicing says why it
// cannot run.
TEST_F(ImageUpdateRoutes, MissingWindowsProgramsAreNamed) {
  // Fills the pool first, so that the apply below gets past pool validation and fails for want of
  // DISM.
  bj::value v = check();
  ASSERT_THAT(strings(v, "pending"), ElementsAre(kPoolPath));
  const std::string windows = work_.join("EmptyWindows");
  fs::create_directories(windows + "/System32");
  setenv("SystemRoot", windows.c_str(), 1);
  ASSERT_TRUE(updateConfig(data_, [&](persistedConfig& p) { p.wsus_server_url = "https://wsus.example:8531"; }));
  v = check();
  EXPECT_TRUE(has(v, "fetch_failed"));
  EXPECT_EQ(str(v, "fetch_message"),
            "WSUS server: it is asked through Windows PowerShell, and powershell.exe is not on this server (looked for " +
                windows + "/System32/WindowsPowerShell/v1.0/powershell.exe and the program search path) - run Corvane "
                          "on Windows to use a WSUS server");
  const std::string noDism = "image servicing needs Windows' DISM, and dism.exe is not on this server (looked for " +
                             windows + "/System32/dism.exe, the program search path and the Windows ADK) - run "
                                       "Corvane on Windows, or install the Windows ADK, to service images";
  auto apply = admin("POST", "/api/v1/images/" + id_ + "/updates", R"({"packages":[")" + kPoolPath + R"("]})");
  // The handler passes on the job's own status, so missing DISM (501) can be told from a run that
  // was cancelled (500).
  EXPECT_EQ(apply.code, 501);
  EXPECT_EQ(apply.body, errorReply("applying updates failed: " + noDism));
  auto scan = admin("POST", "/api/v1/images/" + id_ + "/bloatware/scan");
  EXPECT_EQ(scan.code, 501);
  EXPECT_EQ(scan.body, errorReply("scanning provisioned apps: " + noDism));
  setenv("SystemRoot", (testsupport::SourceDir() + "/tests/fixtures/windows").c_str(), 1);
}

// A build without the catalog's address says so in one plain line and asks nobody.
class ImageUpdatesWithoutCatalog : public ImageUpdateRoutes {
 protected:
  // Empty options leave CatalogOptions at its default address, which counts as not set up. fake_
  // still runs, so its log can show that it was not asked.
  ServerOptions serverOptions() override { return {}; }
};

TEST_F(ImageUpdatesWithoutCatalog, TheCheckSaysTheCatalogIsNotSetUp) {
  bj::value v = check();
  EXPECT_FALSE(has(v, "fetch_failed"));
  EXPECT_EQ(str(v, "fetch_message"),
            "Microsoft Update Catalog: not set up in this build (its address is the build setting "
            "CORVANE_UPDATE_CATALOG_URL) - put update packages into the update pool folder, or set a WSUS server "
            "under update source");
  bj::value row = endedOperationOf("update-check");
  EXPECT_FALSE(has(row, "failed"));
  auto status = parse(admin("GET", "/api/v1/autoupdate").body);
  EXPECT_EQ(str(status, "catalog_url"), "https://catalog.update.corvane.invalid");
  EXPECT_FALSE(status.as_object().at("catalog_set_up").as_bool());
  EXPECT_THAT(fake_->log(), IsEmpty());
}

// A catalog site that cannot be reached: named once, with what to check.
class ImageUpdatesUnreachableCatalog : public ImageUpdateRoutes {
 protected:
  // A free port has no listener, so connecting fails without any outside network.
  ServerOptions serverOptions() override {
    return {.updateCatalogURL = fmt::format("https://127.0.0.1:{}", testsupport::FreePort())};
  }
};

TEST_F(ImageUpdatesUnreachableCatalog, TheCheckNamesTheSiteAndWhatToCheck) {
  bj::value v = check();
  EXPECT_TRUE(has(v, "fetch_failed"));
  const std::string want =
      "Microsoft Update Catalog could not be reached: no connection to 127.0.0.1 could be made - check this server's "
      "internet access, its firewall and any proxy it must use";
  EXPECT_EQ(str(v, "fetch_message"), want);
  bj::value row = endedOperationOf("update-check");
  EXPECT_TRUE(has(row, "failed"));
  EXPECT_EQ(str(row, "detail"), want);
  auto status = parse(admin("GET", "/api/v1/autoupdate").body);
  EXPECT_TRUE(status.as_object().at("catalog_set_up").as_bool());
}

TEST_F(ImageUpdateRoutes, RefusalsAndBadRequests) {
  // A Windows Server image is turned down by the product filter, so no update set is named and no
  // search is sent.
  std::string server = upload("Srv", "ServerStandard", "Server");
  bj::value v = check(server);
  EXPECT_EQ(str(v, "fetch_message"),
            "not fetching: Windows Server images are not supported for WSUS fetch yet - use feed URLs");
  EXPECT_FALSE(has(v, "update_set"));
  EXPECT_THAT(fake_->log(), IsEmpty());

  for (const char* route : {"GET /updates", "POST /updates/check", "POST /updates"}) {
    std::string s(route);
    std::string method = s.substr(0, s.find(' '));
    // Only the apply route needs a body here: it decodes the body before it looks up the image, so
    // without one the answer would be 400 and not 404.
    auto w = admin(method, "/api/v1/images/nosuchimage" + s.substr(s.find(' ') + 1),
                   method == "POST" && s.find("check") == std::string::npos ? R"({"packages":["a.msu"]})" : "");
    EXPECT_EQ(w.code, 404) << route << w.body;
    EXPECT_EQ(w.body, errorReply("no such image")) << route;
    // Sent without a body and still 401 for the apply route, so the caller's sign-in is checked
    // before the body.
    EXPECT_EQ(call(As::nobody, method, "/api/v1/images/" + id_ + s.substr(s.find(' ') + 1)).code, 401) << route;
  }
  const std::string bad = errorReply(R"(body must be JSON: {"packages": ["a.msu", ...], "description": "..."})");
  for (const char* body : {"", "nope", "{}", R"({"packages":[]})", R"({"packages":"a.msu"})",
                          R"({"packages":["a.msu",1]})", R"({"packages":["a.msu"],"description":7})"}) {
    auto w = admin("POST", "/api/v1/images/" + id_ + "/updates", body);
    EXPECT_EQ(w.code, 400) << body;
    EXPECT_EQ(w.body, bad) << body;
  }
  auto w = admin("POST", "/api/v1/images/" + id_ + "/updates", R"({"packages":["extra/x.msu"]})");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, errorReply("extra/x.msu is not a pending update for this image"));
}

}  // namespace
}  // namespace corvane::server
