// Image servicing against the real server with curl and the stand-in DISM, which
// keeps real image state: uploaded packages, service runs, cancellation, rollback.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// Gives -1 when the value is not an object, the key is missing or the field is not a signed
// integer. A comparison with a version number then fails without an exception.
int64_t num(const bj::value& v, std::string_view key) {
  if (!v.is_object()) return -1;
  auto* f = v.get_object().if_contains(key);
  return f && f->is_int64() ? f->get_int64() : -1;
}

// sha256sum prints 64 hex digits and then the file name. If the tool fails its output is empty,
// and so is the result.
std::string sha256(const std::string& path) { return RunTool({"sha256sum", path}).out.substr(0, 64); }

std::string errText(const std::string& body) { return str(ParseBody(body), "error"); }

// Each argument vector the stand-in was started with, one JSON array a line.
std::vector<std::vector<std::string>> dismCalls(const std::string& stateDir) {
  // Index 0 is the first argument after the program name. Callers look there for "/Unmount-Image",
  // and at index 1 for "/Add-Package", which follows the image argument.
  std::vector<std::vector<std::string>> out;
  // Before the first command there is no log; the stream then yields no lines and the result is
  // empty.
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
    fs::create_directories(work_ + "/tmp");
    WriteFile(work_ + "/scenario.json", "{}");
    // TMPDIR is private to the test. That lets the tear-down demand an empty folder, and lets a
    // test count the work folders in it.
    env_ = {{"SystemRoot", testsupport::SourceDir() + "/tests/fixtures/windows"},
            {"CORVANE_DISM_STATE", dismState_},
            {"CORVANE_DISM_SCENARIO", work_ + "/scenario.json"},
            {"TMPDIR", work_ + "/tmp"}};
    start();
    id_ = uploadImage("Win11");
  }
  // Also used to start again on the same data. Call s_.reset() before that: the new server is
  // constructed before the old one is released, so two would otherwise share one data folder for a
  // while.
  void start() {
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data", env_);
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    // The saved session belongs to the previous server process, so each start logs in with an
    // empty jar.
    fs::remove(jar_);
    ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"}).status, 200);
  }
  void TearDown() override {
    // The server goes first, so that its child processes and its own cleaning are over when the
    // checks below look for leftovers.
    s_.reset();
    // No stand-in process and no mount outlive a test.
    std::error_code ec;
    // The file names are process ids. With the error code a missing folder gives no entries
    // instead of an exception, as when DISM was not used.
    for (auto& e : fs::directory_iterator(dismState_ + "/procs", ec)) {
      EXPECT_TRUE(testsupport::ProcessGone(std::atoi(e.path().filename().c_str()))) << "stand-in left running";
    }
    // The file is absent when no image was ever mounted, which is fine too.
    if (fs::exists(dismState_ + "/mounts.json")) {
      EXPECT_TRUE(ParseBody(ReadFile(dismState_ + "/mounts.json")).as_object().at("mounts").as_object().empty());
    }
    EXPECT_TRUE(fs::is_empty(work_ + "/tmp")) << "work or upload folders left";
    fs::remove_all(work_);
  }

  // The same jar is read and written, so a renewed session is kept. Parallel calls would write the
  // file at the same time; threads that run side by side read it through Curl directly instead.
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }

  // The version properties are what later decides which updates fit the image. The defaults give
  // build 22631, and one test passes 6, 1 and 7601 for Windows 7.
  std::string uploadImage(const std::string& name, const std::string& major = "10", const std::string& minor = "0",
                          const std::string& build = "22631") {
    std::string wim = testsupport::MakeWim(
        work_ + "/" + name + ".wim",
        {.files = {{"Windows/System32/payload.bin", testsupport::RandomBytes(64 * 1024)}},
         .properties = {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/MAJOR", major}, {"WINDOWS/VERSION/MINOR", minor},
                        {"WINDOWS/VERSION/BUILD", build}, {"WINDOWS/VERSION/SPBUILD", "2861"},
                        {"WINDOWS/EDITIONID", "Professional"}, {"WINDOWS/INSTALLATIONTYPE", "Client"}}});
    // -T streams the file from disk. curl would use PUT for that, but the -X POST from admin()
    // overrides it.
    Reply r = admin("POST", "/api/v1/images?name=" + name, {"-T", wim});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
    // After a failed upload the id is whatever the error body yields.
    EXPECT_EQ(r.status, 201) << r.body;
    return str(ParseBody(r.body), "id");
  }

  // A ZIP made by the zip tool from files under a folder named Updates, plus a readme.
  std::string packageZip(const std::string& header) {
    std::string dir = work_ + "/zipsrc";
    // Made afresh for each call, so files from an earlier package do not slip into this archive.
    fs::remove_all(dir);
    fs::create_directories(dir + "/Updates");
    WriteFile(dir + "/Updates/windows10.0-kb5034441-x64.msu", "corvane-package " + header + "\n" + std::string(4096, 'u'));
    WriteFile(dir + "/readme.txt", "read me");
    std::string zip = work_ + "/updates.zip";
    // zip adds to an archive that already exists, so the old one has to go first.
    fs::remove(zip);
    // Running inside the folder keeps the entry names relative, "Updates/..." and "readme.txt".
    auto r = RunTool({"sh", "-c", "cd '" + dir + "' && zip -q -r '" + zip + "' Updates readme.txt"});
    EXPECT_EQ(r.status, 0) << r.err;
    return zip;
  }

  std::string storedWim() const { return s_->dataDir() + "/store/images/" + id_ + ".wim"; }

  // The stand-in has started a command with this argument.
  bool dismCalled(const std::string& op) {
    // Reads the log again on each try. A line appears when the command starts, so true means
    // "started" and not "finished".
    return testsupport::WaitFor([&] {
      for (auto& c : dismCalls(dismState_)) {
        if (c.size() > 1 && c[1] == op) return true;
      }
      return false;
    });
  }

  // A service run that the stand-in holds at its Add-Package until open() (or the
  // end of the test) lets it go on.
  struct HeldRun {
    std::string gate;
    std::future<Reply> reply;
    void open() const { WriteFile(gate, ""); }
    // A future from std::async waits for its task when destroyed. If a failed ASSERT leaves the
    // test early, the gate must be opened first, or that wait would last as long as the held
    // request. valid() is false once the test has taken the reply.
    ~HeldRun() {
      open();
      if (reply.valid()) reply.wait();
    }
  };
  std::unique_ptr<HeldRun> holdServiceRun(const std::string& header) {
    auto run = std::make_unique<HeldRun>();
    run->gate = work_ + "/gate";
    // A gate left by an earlier run would let this one through at once.
    fs::remove(run->gate);
    // The raw string is closed and reopened around the gate's path. The file has to be in place
    // before the request is sent, as the rule applies to the command that request starts.
    WriteFile(work_ + "/scenario.json",
              R"({"rules": [{"op": "add-package", "wait_for": ")" + run->gate + R"("}]})");
    std::string zip = packageZip(header);
    // `zip` is captured by copy because the task outlives this function. `this` stays valid, as
    // the fixture outlives the run held by the test.
    run->reply = std::async(std::launch::async, [this, zip] {
      return admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + zip, "--max-time", "900"});
    });
    // Returning after Add-Package has started means that the run is under way and the image is
    // mounted when the test takes its next step.
    EXPECT_TRUE(dismCalled("/Add-Package"));
    return run;
  }

  std::unique_ptr<ServerProcess> s_;
  std::map<std::string, std::string> env_;
  std::string work_, jar_, id_, dismState_;
};

TEST_F(ServicingApi, UploadedPackageMakesVersionTwoAndRollbackBringsTheOldDigestBack) {
  std::string before = sha256(storedWim());
  // The description arrives with a blank at both ends, and the history entry below has it trimmed.
  Reply r = admin("POST", "/api/v1/images/" + id_ + "/service?description=%20Jan%20patch%20",
                  {"--data-binary", "@" + packageZip("id=Package_for_RollupFix~22631.3007 revision=3007")});
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value img = ParseBody(r.body);
  EXPECT_EQ(num(img, "version"), 2);
  std::string after = str(img, "sha256");
  EXPECT_NE(after, before);
  // The digest in the catalog has to match the file on disk, so the two were replaced together.
  EXPECT_EQ(sha256(storedWim()), after);
  auto& hist = img.as_object().at("service_history").as_array();
  // ASSERT, because the lines below index the first entry.
  ASSERT_EQ(hist.size(), 1u);
  EXPECT_EQ(str(hist[0], "result"), "success");
  EXPECT_EQ(str(hist[0], "description"), "Jan patch");
  EXPECT_EQ(str(hist[0], "by"), "web console");
  EXPECT_EQ(hist[0].as_object().at("packages").as_array()[0].as_string(), "windows10.0-kb5034441-x64.msu");
  // The serviced file is a WIM that wimlib still reads, now at the update's revision.
  auto info = RunTool({"wimlib-imagex", "info", storedWim(), "1"});
  ASSERT_EQ(info.status, 0) << info.err;
  // The image was uploaded with revision 2861; 3007 comes from the package's header line. Reading
  // it from the file shows that the change was committed to the WIM and not just noted in the
  // catalog.
  EXPECT_NE(info.out.find("Service Pack Build:     3007"), std::string::npos) << info.out;

  // The replaced version 1 is kept as a snapshot, which is what the rollback below uses.
  EXPECT_EQ(admin("GET", "/api/v1/images/" + id_ + "/lineage").body, "{\"retained_versions\":[1]}\n");
  Reply back = admin("POST", "/api/v1/images/" + id_ + "/rollback", {"--data", R"({"version":1})"});
  ASSERT_EQ(back.status, 200) << back.body;
  // Rolling back moves forward: the content of version 1 becomes version 3, so a version number is
  // not used twice. The old digest shows that the content is the same to the byte.
  EXPECT_EQ(num(ParseBody(back.body), "version"), 3);
  EXPECT_EQ(str(ParseBody(back.body), "sha256"), before);
  EXPECT_EQ(sha256(storedWim()), before);

  Reply missing = admin("POST", "/api/v1/images/" + id_ + "/rollback", {"--data", R"({"version":9})"});
  // Three refusals with different codes: a version that has no snapshot gives 422, the invalid
  // version 0 gives 400, and an unknown image gives 404.
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(errText(missing.body), "store: no retained snapshot for version 9");
  EXPECT_EQ(admin("POST", "/api/v1/images/" + id_ + "/rollback", {"--data", R"({"version":0})"}).status, 400);
  EXPECT_EQ(admin("GET", "/api/v1/images/ffffffffffff/lineage").status, 404);
}

TEST_F(ServicingApi, NotApplicableChangesNothingAndDiscards) {
  std::string before = sha256(storedWim());
  Reply r = admin("POST", "/api/v1/images/" + id_ + "/service",
                  {"--data-binary", "@" + packageZip("id=Old result=notapplicable")});
  // A package that does not fit is not an error: the reply is 200 and the history records
  // "no-change".
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value img = ParseBody(r.body);
  EXPECT_EQ(str(img, "sha256"), before);
  EXPECT_EQ(str(img.as_object().at("service_history").as_array()[0], "result"), "no-change");
  bool discarded = false;
  for (auto& c : dismCalls(dismState_)) {
    // Overwritten at each unmount, so the last one decides. A commit here would have rewritten the
    // WIM for nothing.
    if (c.size() > 2 && c[0] == "/Unmount-Image") discarded = c[2] == "/Discard";
  }
  EXPECT_TRUE(discarded);
  for (auto& e : fs::directory_iterator(s_->dataDir() + "/store/images")) {
    // ".part-" marks a stored file still being written; none may remain when the run has ended
    // without a new version.
    EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
  }
  // The scenario file is JSON and no ZIP archive, so the upload is refused as a bad request.
  Reply none = admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + work_ + "/scenario.json"});
  EXPECT_EQ(none.status, 400);
}

TEST_F(ServicingApi, CancelDuringAddPackageAndASecondRunOnTheSameImage) {
  WriteFile(work_ + "/scenario.json", R"({"rules": [{"op": "add-package", "hang": true, "at": 25}]})");
  std::string before = sha256(storedWim());
  std::string zip = packageZip("id=X revision=3007");
  // The service request does not return until the run is over, so it needs a thread of its own
  // while this one lists and cancels.
  auto running = std::async(std::launch::async, [&] {
    return admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + zip});
  });
  std::string opID;
  // The operation is looked up once Add-Package has started, so that the cancel hits the step
  // under test.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    for (auto& c : dismCalls(dismState_)) {
      if (c.size() > 1 && c[1] == "/Add-Package") return true;
    }
    return false;
  }));
  Reply ops = admin("GET", "/api/v1/operations");
  // Kept in a named variable: a range-for over as_array() of a temporary would read memory that is
  // already freed.
  bj::value listed = ParseBody(ops.body);
  for (auto& o : listed.as_array()) {
    if (str(o, "kind") == "update-apply") opID = str(o, "id");
  }
  ASSERT_FALSE(opID.empty()) << ops.body;

  // This second run uses another route and removes an app instead of adding a package. It is still
  // refused, so the limit of one run belongs to the image and not to the route.
  Reply second = admin("POST", "/api/v1/images/" + id_ + "/service-run",
                       {"--data", R"({"remove_apps": ["Microsoft.BingNews"]})"});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(errText(second.body),
            "servicing failed: a servicing run is already running for this image - wait for it or cancel it");

  EXPECT_EQ(admin("POST", "/api/v1/operations/" + opID + "/cancel").status, 200);
  // Taken after the cancel; waiting for it earlier would block for good on the hanging command.
  // The uploader learns of the cancel through a 500 with its own text.
  Reply r = running.get();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errText(r.body), "servicing cancelled - the stored image is unchanged");
  EXPECT_EQ(sha256(storedWim()), before);
  // The row ends failed and says it was cancelled; the log says so too.
  bj::value row;
  bj::value after = ParseBody(admin("GET", "/api/v1/operations").body);
  for (auto& o : after.as_array()) {
    // Found by id, as other operations may be listed. If none matches, `row` stays null and the
    // check below fails before the fields are read.
    if (str(o, "id") == opID) row = o;
  }
  ASSERT_TRUE(row.is_object());
  EXPECT_TRUE(row.as_object().at("done").as_bool());
  ASSERT_TRUE(row.as_object().contains("failed"));
  EXPECT_TRUE(row.as_object().at("failed").as_bool());
  EXPECT_EQ(str(row, "detail"), "cancelled \u2014 the stored image is unchanged");
  EXPECT_NE(s_->log().find("servicing cancelled: image \"Win11\" (" + id_ + ") by web console"), std::string::npos)
      << s_->log();
}

// A crash of the server in the middle of a run: its DISM goes with it, and the
// next start removes the run's work folders and the mount DISM still keeps.
TEST_F(ServicingApi, AKilledServerLeavesNoDismWorkFolderOrMountAfterItsNextStart) {
  WriteFile(work_ + "/scenario.json", R"({"rules": [{"op": "add-package", "hang": true, "at": 25}]})");
  std::string zip = packageZip("id=X revision=3007");
  auto running = std::async(std::launch::async, [&] {
    return admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + zip});
  });
  // The stand-in adding the package, by its pid file.
  int dismPid = 0;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dismState_ + "/procs", ec)) {
      // A pid file's text holds the command's arguments, so this finds the process that adds the
      // package and not another one the run started.
      if (ReadFile(e.path().string()).find("/Add-Package") != std::string::npos) {
        dismPid = std::atoi(e.path().filename().c_str());
      }
    }
    return dismPid > 0;
  }));
  // Another server's work folder in the same temporary folder is not ours to sweep.
  std::string foreign = work_ + "/tmp/corvane-service-foreign";
  // The marker names the data folder of the server that owns the work folder. It is not this
  // server's, so the sweep at the next start has to leave the folder alone.
  WriteFile(foreign + "/.corvane-owner", "/srv/another-kelm/data");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(work_ + "/tmp")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), 3u);  // the upload's, the run's and the foreign one

  // SIGKILL gives the server no chance to run its own cleaning, so whatever disappears now is not
  // due to its shutdown code.
  s_->kill9();
  // The connection broke without a reply, so there is no success status to read.
  EXPECT_NE(running.get().status, 200);
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::ProcessGone(dismPid); }))
      << "DISM outlived the server";
  // DISM was killed too and could not unmount. This confirms that there is a mount for the next
  // start to find.
  EXPECT_EQ(ParseBody(ReadFile(dismState_ + "/mounts.json")).as_object().at("mounts").as_object().size(), 1u);

  // Takes the hanging rule away, or the run at the end of the test would hang as well.
  WriteFile(work_ + "/scenario.json", "{}");
  s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data", env_);
  ASSERT_TRUE(s_->started());
  // Checked without waiting: the cleaning has to be complete by the time the server reports itself
  // started.
  EXPECT_TRUE(ParseBody(ReadFile(dismState_ + "/mounts.json")).as_object().at("mounts").as_object().empty());
  left.clear();
  for (auto& e : fs::directory_iterator(work_ + "/tmp")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"corvane-service-foreign"});
  bool discarded = false, cleaned = false;
  for (auto& c : dismCalls(dismState_)) {
    // The full argument count is required here, so this matches a plain discard with nothing added
    // to it.
    if (c.size() == 3 && c[0] == "/Unmount-Image" && c[2] == "/Discard") discarded = true;
    if (c == std::vector<std::string>{"/Cleanup-Mountpoints"}) cleaned = true;
  }
  EXPECT_TRUE(discarded);
  EXPECT_TRUE(cleaned);
  EXPECT_NE(s_->log().find("discarded 1 DISM mount(s) left by an interrupted run"), std::string::npos) << s_->log();
  // The tear-down demands an empty temporary folder, and this one was spared on purpose.
  fs::remove_all(foreign);
  // The image is as it was and can be serviced again.
  ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"}).status, 200);
  Reply again = admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + zip});
  EXPECT_EQ(again.status, 200) << again.body;
}

// Uploads that would do nothing, or hold the servicing lock for hours, are refused.
TEST_F(ServicingApi, UploadsOfNamelessOrTooManyPackagesAreRefused) {
  std::string dir = work_ + "/many";
  fs::create_directories(dir + "/Updates");
  // The name consists of the extension alone, which leaves nothing to call the package by.
  WriteFile(dir + "/Updates/.msu", "corvane-package id=X\n");
  ASSERT_EQ(RunTool({"sh", "-c", "cd '" + dir + "' && zip -q -r ../nameless.zip Updates"}).status, 0);
  fs::remove(dir + "/Updates/.msu");
  // One more than the limit of 500. The nameless file was removed first, so the count is the one
  // thing wrong with this archive.
  for (int i = 0; i < 501; ++i) WriteFile(dir + "/Updates/kb" + std::to_string(i) + ".cab", "c");
  ASSERT_EQ(RunTool({"sh", "-c", "cd '" + dir + "' && zip -q -r ../many.zip Updates"}).status, 0);
  struct Case {
    std::string zip, error;
  } cases[] = {
      {work_ + "/nameless.zip", "reading package zip: Updates/.msu: a package needs a file name before its extension"},
      {work_ + "/many.zip", "reading package zip: the zip holds more than 500 packages; send at most 500 at a time"},
  };
  for (const auto& c : cases) {
    Reply r = admin("POST", "/api/v1/images/" + id_ + "/service", {"--data-binary", "@" + c.zip});
    EXPECT_EQ(r.status, 400) << c.zip;
    EXPECT_EQ(errText(r.body), c.error);
  }
  std::string paths;
  // The comma goes in front of each entry but the first, which makes a valid JSON list of 501
  // paths.
  for (int i = 0; i < 501; ++i) paths += std::string(i ? "," : "") + "\"catalog/s/kb" + std::to_string(i) + ".msu\"";
  // None of these files exists in the pool. The answer speaks of the number, so the count is
  // checked before the paths are looked up.
  Reply run = admin("POST", "/api/v1/images/" + id_ + "/service-run", {"--data", "{\"packages\": [" + paths + "]}"});
  EXPECT_EQ(run.status, 400);
  EXPECT_EQ(errText(run.body), "a servicing run takes at most 500 packages; 501 were asked for");
  // A body far beyond any request record is not read whole.
  WriteFile(work_ + "/huge.json", "{\"packages\": [\"" + std::string(2 << 20, 'a') + "\"]}");
  // The body holds a name of 2 << 20 = 2097152 characters, twice the 1048576 bytes the server
  // reads, so it is refused for its size with 413 and not for its content.
  Reply huge = admin("POST", "/api/v1/images/" + id_ + "/service-run", {"--data-binary", "@" + work_ + "/huge.json"});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(errText(huge.body), "request body too large: at most 1048576 bytes are read");
}

TEST_F(ServicingApi, DeletingAnImageWhileItIsServicedIsRefusedAndTheRunCompletes) {
  std::string before = sha256(storedWim());
  auto run = holdServiceRun("id=Package_for_RollupFix~22631.3007 revision=3007");
  // The run is held at Add-Package, so the delete is certain to arrive in the middle of it.
  Reply del = admin("DELETE", "/api/v1/images/" + id_);
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(errText(del.body), "a servicing run is already running for this image - wait for it or cancel it");
  EXPECT_TRUE(fs::exists(storedWim()));
  // From here on the run can finish. The refused delete must not have disturbed it, so it still
  // has to produce version 2.
  run->open();
  Reply r = run->reply.get();
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value img = ParseBody(r.body);
  EXPECT_EQ(num(img, "version"), 2);
  EXPECT_NE(str(img, "sha256"), before);
  EXPECT_EQ(sha256(storedWim()), str(img, "sha256"));
  // Once the run is over the image may go.
  EXPECT_EQ(admin("DELETE", "/api/v1/images/" + id_).status, 204);
  EXPECT_FALSE(fs::exists(storedWim()));
}

TEST_F(ServicingApi, AResultTheCatalogCannotSaveLeavesTheImageAsItWas) {
  const std::string store = s_->dataDir() + "/store";
  std::string before = sha256(storedWim());
  const int64_t version = num(ParseBody(admin("GET", "/api/v1/images").body).as_array()[0], "version");
  auto run = holdServiceRun("id=Package_for_RollupFix~22631.3007 revision=3007");
  // The catalog cannot be written while the run goes on to its end.
  ASSERT_TRUE(fs::create_directory(store + "/catalog.json.tmp"));
  // A folder now occupies the name of the catalog's temporary file, so the next save fails. It was
  // put there while the run was held, which leaves the failure to the save at the end.
  run->open();
  Reply r = run->reply.get();
  EXPECT_EQ(r.status, 500) << r.body;
  // rfind with position 0 matches at the start alone. The rest of the message depends on the
  // system's error text.
  EXPECT_EQ(errText(r.body).rfind("servicing failed: ", 0), 0u) << r.body;
  // Used twice: first on the running server's view, then after a restart on what it reads back
  // from disk. A result kept in memory but not saved, or the reverse, would show in one of the
  // two.
  auto unchanged = [&] {
    EXPECT_EQ(sha256(storedWim()), before);
    // null and not an empty list: the failed run left no snapshot behind either.
    EXPECT_EQ(admin("GET", "/api/v1/images/" + id_ + "/lineage").body, "{\"retained_versions\":null}\n");
    for (auto& e : fs::directory_iterator(store + "/images")) {
      EXPECT_EQ(e.path().filename().string().find(".part-"), std::string::npos) << e.path();
    }
    bj::value listed = ParseBody(admin("GET", "/api/v1/images").body);
    ASSERT_EQ(listed.as_array().size(), 1u);
    EXPECT_EQ(str(listed.as_array()[0], "sha256"), before);
    EXPECT_EQ(num(listed.as_array()[0], "version"), version);
    EXPECT_FALSE(listed.as_array()[0].as_object().contains("service_history"));
  };
  unchanged();
  // The obstacle goes before the restart, so that the new server can save its catalog.
  fs::remove(store + "/catalog.json.tmp");
  // Stops the old server before start() builds the new one on the same data folder.
  s_.reset();
  start();
  unchanged();
}

TEST_F(ServicingApi, AWindows7ImageIsOfferedNoPackageOfAnotherRelease) {
  // 6.1 with build 7601 is Windows 7, so the Windows 10 packages below must not be offered for it.
  std::string win7 = uploadImage("Win7", "6", "1", "7601");
  const std::string pool = s_->dataDir() + "/updates";
  // Two ways to tell a package's release are covered: a loose file has just its name, while the
  // catalog file also lies in a folder named after the product. The notes below differ
  // accordingly, "for Windows 10" and "for Windows 10 x64".
  WriteFile(pool + "/loose/windows10.0-kb5034441-x64.msu", "corvane-package id=A\n");
  WriteFile(pool + "/loose/windows6.1-kb4534310-x64.msu", "corvane-package id=B\n");
  WriteFile(pool + "/catalog/windows-10-x64/windows10.0-kb5040427-x64.msu", "corvane-package id=C\n");
  Reply r = admin("GET", "/api/v1/images/" + win7 + "/updates");
  ASSERT_EQ(r.status, 200) << r.body;
  bj::value got = ParseBody(r.body);
  std::map<std::string, std::pair<std::string, std::string>> byFile;  // status, note
  // An update can list several files, so the map is keyed by file and repeats the update's status
  // and note for each.
  for (auto& u : got.as_object().at("updates").as_array()) {
    for (auto& f : u.as_object().at("files").as_array()) byFile[std::string(f.as_string())] = {str(u, "status"), str(u, "note")};
  }
  EXPECT_EQ(byFile["loose/windows10.0-kb5034441-x64.msu"], std::make_pair(std::string("other"), std::string("for Windows 10")));
  EXPECT_EQ(byFile["catalog/windows-10-x64/windows10.0-kb5040427-x64.msu"],
            std::make_pair(std::string("other"), std::string("for Windows 10 x64")));
  EXPECT_EQ(byFile["loose/windows6.1-kb4534310-x64.msu"].first, "available");
  // Pending means available for this image, so the two "other" packages are missing from it though
  // they are listed above.
  ASSERT_EQ(got.as_object().at("pending").as_array().size(), 1u) << r.body;
  EXPECT_EQ(got.as_object().at("pending").as_array()[0].as_string(), "loose/windows6.1-kb4534310-x64.msu");

  // Asking by path must not get around the list: the server checks the release again when the run
  // is requested.
  Reply refused = admin("POST", "/api/v1/images/" + win7 + "/service-run",
                        {"--data", R"({"packages": ["loose/windows10.0-kb5034441-x64.msu"]})"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(errText(refused.body),
            "loose/windows10.0-kb5034441-x64.msu is Windows 10, not this image's Windows version");
}

// Pool sub-folders deleted and made again while four clients poll the routes that
// list the pool and a servicing run is under way: the server stays up and the run
// ends with its new version. CORVANE_POOL_CHURN_SECONDS makes the polling last.
TEST_F(ServicingApi, PoolChurnWhileClientsPollAndARunGoesOn) {
  const std::string pool = s_->dataDir() + "/updates";
  WriteFile(pool + "/loose/windows11.0-kb5040442-x64.msu", "corvane-package id=Stays\n");
  // Held until the polling is over, so the routes are asked during a run and its end is checked
  // afterwards.
  auto run = holdServiceRun("id=Package_for_RollupFix~22631.3007 revision=3007");
  const char* env = std::getenv("CORVANE_POOL_CHURN_SECONDS");
  // Without the variable the time limit is now, and the clients make just their 15 requests each.
  // atoi gives 0 for text that is no number, which has the same effect.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(env ? std::atoi(env) : 0);
  std::atomic<int> rounds{0};
  // A jthread asks for its stop and joins when it is destroyed, so a failed ASSERT further down
  // does not leave it running.
  std::jthread churn([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      for (std::string top : {"catalog/windows-11-version-23h2-x64", "churn", "wsus/w"}) {
        std::string dir = pool + "/" + top + "/d" + std::to_string(i % 5) + "/e";
        // Errors are ignored through the error code: what matters is that the folders come and go,
        // not that each step works.
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir + "/windows11.0-kb50" + std::to_string(i % 97) + "-x64.msu") << "x";
        // Removes the tree from the top while the server may be walking it, so that folders vanish
        // between being listed and being opened.
        fs::remove_all(pool + "/" + top, ec);
      }
      ++rounds;
    }
  });
  const std::vector<std::pair<std::string, std::string>> routes = {{"GET", "/api/v1/autoupdate"},
                                                                   {"GET", "/api/v1/images/" + id_ + "/updates"},
                                                                   {"POST", "/api/v1/autoupdate/run"},
                                                                   {"GET", "/api/v1/autoupdate"}};
  // Sized before the threads start. Each client then appends to its own inner vector, so no lock
  // is needed.
  std::vector<std::vector<int>> statuses(routes.size());
  {
    // The block's end joins the clients, so their results are complete before the churn is stopped
    // and the statuses are read.
    std::vector<std::jthread> clients;
    for (size_t c = 0; c < routes.size(); ++c) {
      clients.emplace_back([&, c] {
        for (int n = 0; n < 15 || std::chrono::steady_clock::now() < until; ++n) {
          // The cookie jar only read: curls that write it at once would spoil it.
          statuses[c].push_back(Curl(s_->url(routes[c].second), {"-X", routes[c].first, "-b", jar_}).status);
        }
      });
    }
  }
  churn.request_stop();
  churn.join();
  // Shows that folders were really deleted and made again; without a full round the test would
  // prove nothing.
  EXPECT_GT(rounds.load(), 0);
  for (size_t c = 0; c < routes.size(); ++c) {
    for (int st : statuses[c]) ASSERT_EQ(st, 200) << routes[c].second;
  }
  run->open();
  Reply r = run->reply.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(num(ParseBody(r.body), "version"), 2);
  EXPECT_EQ(admin("GET", "/api/v1/ping").status, 200);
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
  // The refusals cover a protected package given by its full name (reported by the part before the
  // first underscore), a name with a blank and a slash that could read as another DISM option, an
  // empty request, and a package that is not pending.
  for (const auto& c : refused) {
    Reply r = admin("POST", "/api/v1/images/" + id_ + "/service-run", {"--data", c.body});
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(errText(r.body), c.error);
  }
  // The same app is asked for twice. It must count as one removal, and the repeat must not turn up
  // under "app_failed".
  Reply ok = admin("POST", "/api/v1/images/" + id_ + "/service-run",
                   {"--data", R"({"remove_apps": ["Microsoft.BingNews", "Microsoft.BingNews"], "compact": false})"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  bj::value res = ParseBody(ok.body);
  // Version 2 also shows that none of the refused requests above made a version.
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
  // The same path stands twice in the list. The second copy must not be written over or through
  // the pool's own file, which the digest and the size check below.
  Reply r = admin("POST", "/api/v1/images/" + id_ + "/service-run",
                  {"--data", R"({"packages": [")" + path + R"(", ")" + path + R"("]})"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sha256(pkg), before);
  EXPECT_EQ(fs::file_size(pkg), 200000u + std::string("corvane-package id=RollupFix~22631.3007 revision=3007\n").size());
  bj::value res = ParseBody(r.body);
  // The duplicate is dropped, so the package is applied and reported once.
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
  // Keyed by family name, which stays the same across app versions; the full package name is read
  // from the entry when it is needed below.
  for (auto& p : res.as_object().at("packages").as_array()) byFamily[str(p, "family_name")] = p.as_object();
  ASSERT_TRUE(byFamily.count("Microsoft.BingNews"));
  // Three kinds are told apart: recommended for removal, removable with a caution, and protected.
  // Neither of the last two may be recommended.
  EXPECT_TRUE(byFamily["Microsoft.BingNews"].at("recommended").as_bool());
  EXPECT_FALSE(byFamily["Microsoft.BingNews"].contains("caution"));
  EXPECT_EQ(byFamily["Microsoft.Paint"].at("caution").as_string(), "core Windows app");
  EXPECT_FALSE(byFamily["Microsoft.Paint"].at("recommended").as_bool());
  EXPECT_TRUE(byFamily["Microsoft.VCLibs.140.00"].at("protected").as_bool());
  EXPECT_FALSE(byFamily["Microsoft.VCLibs.140.00"].at("recommended").as_bool());
  // The read-only mount was discarded.
  bool readOnly = false, discarded = false;
  for (auto& c : dismCalls(dismState_)) {
    // The argument's position counts: "/ReadOnly" is expected at index 4 of the mount command. The
    // last mount and the last unmount in the log decide.
    if (c.size() > 4 && c[0] == "/Mount-Image") readOnly = c[4] == "/ReadOnly";
    if (c.size() > 2 && c[0] == "/Unmount-Image") discarded = c[2] == "/Discard";
  }
  EXPECT_TRUE(readOnly);
  EXPECT_TRUE(discarded);

  // Removal takes the full package name, so the test passes on the one the scan reported.
  std::string news(byFamily["Microsoft.BingNews"].at("package_name").as_string());
  Reply removed = admin("POST", "/api/v1/images/" + id_ + "/bloatware",
                        {"--data", R"({"package_names": [")" + news + R"(", ")" + news + R"("]})"});
  ASSERT_EQ(removed.status, 200) << removed.body;
  bj::value out = ParseBody(removed.body);
  // The upload was version 1, so this also shows that the scan did not make a version of its own.
  EXPECT_EQ(num(out.as_object().at("image"), "version"), 2);
  EXPECT_FALSE(out.as_object().contains("failed")) << removed.body.substr(removed.body.find("\"failed\""));  // the repeat is not a failure

  // The first list mixes a protected app with a removable one and is refused as a whole. The
  // others hold a name with forbidden characters and no name at all.
  for (const char* body : {R"({"package_names": ["Microsoft.WindowsStore_1_x64__8wekyb3d8bbwe", "Microsoft.BingNews"]})",
                           R"({"package_names": ["bad name; rm"]})", R"({"package_names": []})"}) {
    EXPECT_EQ(admin("POST", "/api/v1/images/" + id_ + "/bloatware", {"--data", body}).status, 400) << body;
  }
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

// A small volume of the server's own, 64 MiB above the 2 GiB reserve, holding its
// data folder and its temporary folder.
class SmallVolume : public ::testing::Test {
 protected:
  static constexpr uint64_t kReserve = uint64_t{2} << 30;

  void SetUp() override {
    // Skipping returns from this function, yet the tear-down still runs. It therefore has to cope
    // with an empty `work_` and no server.
    if (std::string why = SmallVolumeServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    work_ = TempDir("corvane-smallvol-");
    // The password is prepared in a plain folder, which is handed to the server below as the seed
    // for its data on the small volume.
    testsupport::SeedAdminPassword(work_ + "/seed", "correct horse battery");
    std::map<std::string, std::string> env = {
        {"SystemRoot", testsupport::SourceDir() + "/tests/fixtures/windows"}, {"CORVANE_DISM_STATE", work_ + "/dism"}};
    s_ = std::make_unique<SmallVolumeServer>(work_, "2112m", work_ + "/seed", env);
    ASSERT_TRUE(s_->started());
    vol_ = s_->volume();
    jar_ = work_ + "/cookies";
    ASSERT_EQ(admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"}).status, 200);
    std::string wim = testsupport::MakeWim(
        work_ + "/w.wim", {.files = {{"Windows/System32/payload.bin", testsupport::RandomBytes(64 * 1024)}},
                           .properties = {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/MAJOR", "10"},
                                          {"WINDOWS/VERSION/MINOR", "0"}, {"WINDOWS/VERSION/BUILD", "22631"}}});
    Reply img = admin("POST", "/api/v1/images?name=Win11", {"-T", wim});
    ASSERT_EQ(img.status, 201) << img.body;
    id_ = str(ParseBody(img.body), "id");
    // Events are posted with a technician's code and not with the admin session, so a code is
    // issued here for postEvent().
    Reply code = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
    ASSERT_EQ(code.status, 201) << code.body;
    techCode_ = str(ParseBody(code.body), "code");
  }
  void TearDown() override {
    s_.reset();  // the volume goes with the server's namespace
    if (!work_.empty()) fs::remove_all(work_);
  }

  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->process().url(path), args);
  }
  // Returns the HTTP status. The message is placed in the JSON text as it is, so it must hold no
  // quotes or backslashes.
  int postEvent(const std::string& message) {
    return Curl(s_->process().url("/api/v1/events"),
                {"-X", "POST", "-H", "Authorization: Bearer " + techCode_, "--data",
                 R"({"type":"deploy","result":"success","message":")" + message + R"("})"})
        .status;
  }
  std::string onVolume(const std::string& rel) const { return s_->onVolume(rel); }
  uint64_t volumeFree() const { return s_->freeBytes(); }
  // A missing temporary folder gives an empty list through the error code, the same as one without
  // uploads.
  std::vector<std::string> uploadFolders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(onVolume("/tmp"), ec)) out.push_back(e.path().string());
    return out;
  }
  std::string url(const std::string& path) const { return s_->process().url(path); }

  std::unique_ptr<SmallVolumeServer> s_;
  std::string work_, vol_, jar_, id_, techCode_;
};

TEST_F(SmallVolume, ServicingUploadsKeepTheReserveAndEventsStillFit) {
  std::string zip = work_ + "/small.zip";
  WriteFile(work_ + "/z/Updates/windows10.0-kb5034441-x64.msu", "corvane-package id=X\n");
  ASSERT_EQ(RunTool({"sh", "-c", "cd '" + work_ + "/z' && zip -q -r '" + zip + "' Updates"}).status, 0);

  // A declared length the volume cannot take is refused before the body is read.
  Reply lying = admin("POST", "/api/v1/images/" + id_ + "/service",
                      {"--max-time", "60", "-H", "Content-Length: 10737418240", "--data-binary", "@" + zip});
  // The header claims 10737418240 bytes, which is 10 times 2^30 or 10.0 GiB, while the ZIP itself
  // is tiny. A refusal can thus come from the declared length alone.
  EXPECT_EQ(lying.status, 507) << lying.body;
  // Compared up to the semicolon, as the text after it is not fixed by the test.
  EXPECT_EQ(errText(lying.body).rfind("not enough free space for the upload of 10.0 GiB: the drive holding " + vol_ +
                                          "/tmp needs 2.0 GiB kept free; ",
                                      0),
            0u)
      << lying.body;

  // A body without a declared length, bigger than the volume, fed by the test.
  std::string fifo = work_ + "/body.fifo";
  // A pipe has no size, so curl cannot declare a length and sends the body in chunks. The server
  // can then notice the shortage only while it is writing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto upload = std::async(std::launch::async, [&] {
    // The empty Expect header stops curl from waiting for a go-ahead before the body. The reply
    // goes to a file, so stdout holds the status code and nothing else.
    return RunTool({"sh", "-c",
                    "exec curl -sk --max-time 300 -o '" + work_ + "/reply' -w '%{http_code}' -X POST -b '" + jar_ +
                        "' -H 'Expect:' -T - '" + url("/api/v1/images/" + id_ + "/service") + "' < '" + fifo + "'"});
  });
  ::signal(SIGPIPE, SIG_IGN);
  // Opening a pipe for writing blocks until a reader has it open, so the upload has to be started
  // first. SIGPIPE is ignored above so that a write after curl has quit returns an error instead
  // of ending the test program.
  int fd = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string chunk(1 << 20, 'z');
  uint64_t sent = 0, minFree = UINT64_MAX;
  bool eventPosted = false;
  // The limit of 3 GiB is above the volume's 2112 MiB. It is there to end the loop if the server
  // did not stop the upload.
  while (sent < (uint64_t{3} << 30)) {
    // A failed or short write is the expected way out: curl stops reading the pipe once the server
    // has refused the upload.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    sent += chunk.size();
    // Sampled after each MiB, so a brief dip into the reserve is noticed even if the space is free
    // again at the end.
    minFree = std::min(minFree, volumeFree());
    // `sent` grows in steps of 1 MiB, so it meets 32 MiB exactly. That is about half of the 64 MiB
    // above the reserve, early enough for the upload to be still running.
    if (!eventPosted && sent == (uint64_t{32} << 20)) {
      // Meanwhile, once the server holds a good part of it, a small record still fits.
      ASSERT_TRUE(testsupport::WaitFor([&] {
        for (const auto& d : uploadFolders()) {
          std::error_code ec;
          if (fs::file_size(d + "/packages.zip", ec) >= (uint64_t{16} << 20)) return true;
        }
        return false;
      }));
      EXPECT_EQ(postEvent("during the upload"), 201);
      eventPosted = true;
    }
  }
  ::close(fd);
  // The pipe is closed before this wait, so curl sees the end of its input even when the loop ran
  // to its limit.
  ProgramResult done = upload.get();
  EXPECT_EQ(done.out, "507") << ReadFile(work_ + "/reply");
  // Named by the folder the administrator frees space in, as the refusal up front
  // names it: the upload's own folder is gone by then.
  EXPECT_EQ(errText(ReadFile(work_ + "/reply")).rfind("not enough free space for the upload: the drive holding " + vol_ +
                                                         "/tmp needs 2.0 GiB kept free; ",
                                                     0),
            0u)
      << ReadFile(work_ + "/reply");
  EXPECT_TRUE(eventPosted);
  // Stopped near the room above the reserve, not at the end of the volume.
  EXPECT_LT(sent, uint64_t{200} << 20);
  // One MiB of tolerance below the reserve covers small writes by others, such as the event
  // record.
  EXPECT_GE(minFree, kReserve - (uint64_t{1} << 20));
  // The folder is removed a moment after the reply, so this is polled. With it gone, the reserve
  // has to be whole again.
  EXPECT_TRUE(testsupport::WaitFor([&] { return uploadFolders().empty(); })) << "the partial upload was left";
  EXPECT_GE(volumeFree(), kReserve);
  EXPECT_EQ(postEvent("after the upload"), 201);
}

}  // namespace
}  // namespace corvane::testing
