// Image servicing against the real server with curl and the stand-in DISM, which
// keeps real image state: uploaded packages, service runs, cancellation, rollback.
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

std::string str(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto* f = v.get_object().if_contains(key);
  return f && f->is_string() ? std::string(f->get_string()) : "";
}

int64_t num(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  auto* f = v.get_object().if_contains(key);
  return f && f->is_int64() ? f->get_int64() : -1;
}

std::string sha256(const std::string& path) { return RunTool({"sha256sum", path}).out.substr(0, 64); }

std::string errText(const std::string& body) { return str(ParseBody(body), "error"); }

// Each argument vector the stand-in was started with, one JSON array a line.
std::vector<std::vector<std::string>> dismCalls(const std::string& stateDir) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(stateDir + "/calls.log");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bj::value v = ParseBody(line);
    std::vector<std::string> argv;
    for (auto& a : v.as_array()) argv.emplace_back(a.as_string());
    out.push_back(std::move(argv));
  }
  return out;
}

class ServicingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = TempDir("corvane-servicing-");
    dismState_ = work_ + "/dism";
    testsupport::SeedAdminPassword(work_ + "/data", "correct horse battery");
    std::map<std::string, std::string> env = {
        {"SystemRoot", testsupport::SourceDir() + "/tests/fixtures/windows"},
        {"CORVANE_DISM_STATE", dismState_},
        {"CORVANE_DISM_SCENARIO", work_ + "/scenario.json"},
        {"TMPDIR", work_ + "/tmp"}};
    fs::create_directories(work_ + "/tmp");
    WriteFile(work_ + "/scenario.json", "{}");
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data", env);
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"}).status, 200);
    id_ = uploadImage("Win11");
  }
  void TearDown() override {
    s_.reset();
    // No stand-in process and no mount outlive a test.
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dismState_ + "/procs", ec)) {
      EXPECT_TRUE(testsupport::ProcessGone(std::atoi(e.path().filename().c_str()))) << "stand-in left running";
    }
    if (fs::exists(dismState_ + "/mounts.json")) {
      EXPECT_TRUE(ParseBody(ReadFile(dismState_ + "/mounts.json")).as_object().at("mounts").as_object().empty());
    }
    EXPECT_TRUE(fs::is_empty(work_ + "/tmp")) << "work or upload folders left";
    fs::remove_all(work_);
  }

  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }

  std::string uploadImage(const std::string& name) {
    std::string wim = testsupport::MakeWim(
        work_ + "/" + name + ".wim",
        {.files = {{"Windows/System32/payload.bin", testsupport::RandomBytes(64 * 1024)}},
         .properties = {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/MAJOR", "10"}, {"WINDOWS/VERSION/MINOR", "0"},
                        {"WINDOWS/VERSION/BUILD", "22631"}, {"WINDOWS/VERSION/SPBUILD", "2861"},
                        {"WINDOWS/EDITIONID", "Professional"}, {"WINDOWS/INSTALLATIONTYPE", "Client"}}});
    Reply r = admin("POST", "/api/v1/images?name=" + name, {"-T", wim});
    EXPECT_EQ(r.status, 201) << r.body;
    return str(ParseBody(r.body), "id");
  }

  // A ZIP made by the zip tool from files under a folder named Updates, plus a readme.
  std::string packageZip(const std::string& header) {
    std::string dir = work_ + "/zipsrc";
    fs::remove_all(dir);
    fs::create_directories(dir + "/Updates");
    WriteFile(dir + "/Updates/windows10.0-kb5034441-x64.msu", "corvane-package " + header + "\n" + std::string(4096, 'u'));
    WriteFile(dir + "/readme.txt", "read me");
    std::string zip = work_ + "/updates.zip";
    fs::remove(zip);
    auto r = RunTool({"sh", "-c", "cd '" + dir + "' && zip -q -r '" + zip + "' Updates readme.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    return zip;
  }

  std::string storedWim() const { return s_->dataDir() + "/store/images/" + id_ + ".wim"; }

  std::unique_ptr<ServerProcess> s_;
  std::string work_, jar_, id_, dismState_;
};

TEST_F(ServicingApi, UploadedPackageMakesVersionTwoAndRollbackBringsTheOldDigestBack) {
  std::string before = sha256(storedWim());
  Reply r = admin("POST", "/api/v1/images/" + id_ + "/service?description=%20Jan%20patch%20",
                  {"--data-binary", "@" + packageZip("id=Package_for_RollupFix~22631.3007 revision=3007")});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value img = ParseBody(r.body);
  EXPECT_EQ(num(img, "version"), 2);
  std::string after = str(img, "sha256");
  EXPECT_NE(after, before);
  EXPECT_EQ(sha256(storedWim()), after);
  auto& hist = img.as_object().at("service_history").as_array();
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(str(hist[0], "result"), "success");
  EXPECT_EQ(str(hist[0], "description"), "Jan patch");
  EXPECT_EQ(str(hist[0], "by"), "web console");
  EXPECT_EQ(hist[0].as_object().at("packages").as_array()[0].as_string(), "windows10.0-kb5034441-x64.msu");
  // The serviced file is a WIM that wimlib still reads, now at the update's revision.
  auto info = RunTool({"wimlib-imagex", "info", storedWim(), "1"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Service Pack Build:     3007"), std::string::npos) << info.out;

  EXPECT_EQ(admin("GET", "/api/v1/images/" + id_ + "/lineage").body, "{\"retained_versions\":[1]}\n");
  Reply back = admin("POST", "/api/v1/images/" + id_ + "/rollback", {"--data", R"({"version":1})"});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(num(ParseBody(back.body), "version"), 3);
  EXPECT_EQ(str(ParseBody(back.body), "sha256"), before);
  EXPECT_EQ(sha256(storedWim()), before);

  Reply missing = admin("POST", "/api/v1/images/" + id_ + "/rollback", {"--data", R"({"version":9})"});
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(errText(missing.body), "store: no retained snapshot for version 9");
  EXPECT_EQ(admin("POST", "/api/v1/images/" + id_ + "/rollback", {"--data", R"({"version":0})"}).status, 400);
  EXPECT_EQ(admin("GET", "/api/v1/images/ffffffffffff/lineage").status, 404);
}

TEST_F(ServicingApi, NotApplicableChangesNothingAndDiscards) {
  std::string before = sha256(storedWim());
  Reply r = admin("POST", "/api/v1/images/" + id_ + "/service",
                  {"--data-binary", "@" + packageZip("id=Old result=notapplicable")});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value img = ParseBody(r.body);
  EXPECT_EQ(str(img, "sha256"), before);
  EXPECT_EQ(str(img.as_object().at("service_history").as_array()[0], "result"), "no-change");
  bool discarded = false;
  for (auto& c : dismCalls(dismState_)) {
    if (c.size() > 2 && c[0] == "/Unmount-Image") discarded = c[2] == "/Discard";
  }
  EXPECT_TRUE(discarded);
  for (auto& e : fs::directory_iterator(s_->dataDir() + "/store/images")) {
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
  }
  Reply none = admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + work_ + "/scenario.json"});
  EXPECT_EQ(none.status, 400);
}

TEST_F(ServicingApi, CancelDuringAddPackageAndASecondRunOnTheSameImage) {
  WriteFile(work_ + "/scenario.json", R"({"rules": [{"op": "add-package", "hang": true, "at": 25}]})");
  std::string before = sha256(storedWim());
  std::string zip = packageZip("id=X revision=3007");
  auto running = std::async(std::launch::async, [&] {
    return admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + zip});
  });
  std::string opID;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    for (auto& c : dismCalls(dismState_)) {
      if (c.size() > 1 && c[1] == "/Add-Package") return true;
    }
    return false;
  }));
  Reply ops = admin("GET", "/api/v1/operations");
  bj::value listed = ParseBody(ops.body);
  for (auto& o : listed.as_array()) {
    if (str(o, "kind") == "update-apply") opID = str(o, "id");
  }
  ASSERT_FALSE(opID.empty()) << ops.body;

  Reply second = admin("POST", "/api/v1/images/" + id_ + "/service-run",
                       {"--data", R"({"remove_apps": ["Microsoft.BingNews"]})"});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errText(second.body),
            "servicing failed: a servicing run is already running for this image - wait for it or cancel it");

  EXPECT_EQ(admin("POST", "/api/v1/operations/" + opID + "/cancel").status, 200);
  Reply r = running.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errText(r.body), "servicing failed: cancelled - the stored image is unchanged");
  EXPECT_EQ(sha256(storedWim()), before);
}

TEST_F(ServicingApi, ServiceRunRemovesAppsAndRefusesProtectedOrMalformedNames) {
  struct Case {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"remove_apps": ["Microsoft.VCLibs.140.00_14.0_x64__8wekyb3d8bbwe"]})",
       "Microsoft.VCLibs.140.00 is part of Windows (a framework, Windows Security, Edge, or the Store) and cannot be "
       "removed here"},
      {R"({"remove_apps": ["Microsoft.BingNews /Online"]})",
       "\"Microsoft.BingNews /Online\" is not a valid app name (letters, digits and . _ ~ - only, at most 255)"},
      {R"({"remove_apps": []})",
       R"(body must be JSON: {"packages": [...], "remove_apps": [...]} with at least one of them)"},
      {R"({"packages": ["nowhere/x.msu"]})", "nowhere/x.msu is not a pending update for this image"},
  };
  for (const auto& c : refused) {
    Reply r = admin("POST", "/api/v1/images/" + id_ + "/service-run", {"--data", c.body});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errText(r.body), c.error);
  }
  Reply ok = admin("POST", "/api/v1/images/" + id_ + "/service-run",
                   {"--data", R"({"remove_apps": ["Microsoft.BingNews", "Microsoft.BingNews"], "compact": false})"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  bj::value res = ParseBody(ok.body);
  EXPECT_EQ(num(res.as_object().at("image"), "version"), 2);
  EXPECT_EQ(res.as_object().at("removed").as_array().size(), 1u);
  EXPECT_FALSE(res.as_object().contains("app_failed")) << ok.body;
}

TEST_F(ServicingApi, PoolPackageAskedForTwiceLeavesThePoolFileWhole) {
  std::string set = s_->dataDir() + "/updates/catalog/windows-11-version-23h2-x64";
  fs::create_directories(set);
  std::string pkg = set + "/windows11.0-kb5034441-x64.msu";
  WriteFile(pkg, "corvane-package id=RollupFix~22631.3007 revision=3007\n" + testsupport::RandomBytes(200000));
  std::string before = sha256(pkg);
  std::string path = "catalog/windows-11-version-23h2-x64/windows11.0-kb5034441-x64.msu";
  Reply r = admin("POST", "/api/v1/images/" + id_ + "/service-run",
                  {"--data", R"({"packages": [")" + path + R"(", ")" + path + R"("]})"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sha256(pkg), before);
  EXPECT_EQ(fs::file_size(pkg), 200000u + std::string("corvane-package id=RollupFix~22631.3007 revision=3007\n").size());
  bj::value res = ParseBody(r.body);
  EXPECT_EQ(res.as_object().at("applied").as_array().size(), 1u);
  EXPECT_EQ(res.as_object().at("applied").as_array()[0].as_string(), path);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

TEST_F(ServicingApi, AppScanMarksTheTablesAndRemovalMakesANewVersion) {
  Reply scan = admin("POST", "/api/v1/images/" + id_ + "/bloatware/scan");
  ASSERT_EQ(scan.status, 200) << scan.body;
  bj::value res = ParseBody(scan.body);
  EXPECT_EQ(str(res, "image_id"), id_);
  std::map<std::string, bj::object> byFamily;
  for (auto& p : res.as_object().at("packages").as_array()) byFamily[str(p, "family_name")] = p.as_object();
  ASSERT_TRUE(byFamily.count("Microsoft.BingNews"));
  EXPECT_TRUE(byFamily["Microsoft.BingNews"].at("recommended").as_bool());
  EXPECT_FALSE(byFamily["Microsoft.BingNews"].contains("caution"));
  EXPECT_EQ(byFamily["Microsoft.Paint"].at("caution").as_string(), "core Windows app");
  EXPECT_FALSE(byFamily["Microsoft.Paint"].at("recommended").as_bool());
  EXPECT_TRUE(byFamily["Microsoft.VCLibs.140.00"].at("protected").as_bool());
  EXPECT_FALSE(byFamily["Microsoft.VCLibs.140.00"].at("recommended").as_bool());
  // The read-only mount was discarded.
  bool readOnly = false, discarded = false;
  for (auto& c : dismCalls(dismState_)) {
    if (c.size() > 4 && c[0] == "/Mount-Image") readOnly = c[4] == "/ReadOnly";
    if (c.size() > 2 && c[0] == "/Unmount-Image") discarded = c[2] == "/Discard";
  }
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(discarded);

  std::string news(byFamily["Microsoft.BingNews"].at("package_name").as_string());
  Reply removed = admin("POST", "/api/v1/images/" + id_ + "/bloatware",
                        {"--data", R"({"package_names": [")" + news + R"(", ")" + news + R"("]})"});
  ASSERT_EQ(removed.status, 200) << removed.body;
  bj::value out = ParseBody(removed.body);
  EXPECT_EQ(num(out.as_object().at("image"), "version"), 2);
  EXPECT_FALSE(out.as_object().contains("failed")) << removed.body.substr(removed.body.find("\"failed\""));  // the repeat is not a failure

  for (const char* body : {R"({"package_names": ["Microsoft.WindowsStore_1_x64__8wekyb3d8bbwe", "Microsoft.BingNews"]})",
                           R"({"package_names": ["bad name; rm"]})", R"({"package_names": []})"}) {
    EXPECT_EQ(admin("POST", "/api/v1/images/" + id_ + "/bloatware", {"--data", body}).status, 400) << body;
  }
}

}  // namespace
}  // namespace corvane::testing
