#include "internal/server/servicing/engine.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/fileutil/fileutil.h"
#include "internal/server/servicing/apps.h"
#include "internal/server/servicing/dism_testutil.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Properties stamped into the test images. SPBUILD 2861 lies below the 3007 that the cumulative
// packages carry, so a raised revision is visible when the serviced WIM is read back.
const std::vector<std::pair<std::string, std::string>> kWin11 = {
    {"WINDOWS/ARCH", "9"},          {"WINDOWS/VERSION/MAJOR", "10"},   {"WINDOWS/VERSION/MINOR", "0"},
    {"WINDOWS/VERSION/BUILD", "22631"}, {"WINDOWS/VERSION/SPBUILD", "2861"}, {"WINDOWS/EDITIONID", "Professional"},
    {"WINDOWS/INSTALLATIONTYPE", "Client"}};

// What the stand-in keeps inside a committed image.
boost::json::object imageState(const std::string& wim) {
  // The folder is deleted when d goes out of scope, so the JSON is read and parsed into an owned
  // object before the return.
  testsupport::TempDir d("corvane-state-");
  // Extracts one file from image index 1. It lands directly in the destination folder under its
  // base name, not under Windows/Servicing, which is why the read below joins only the file name.
  runOrFail("wimlib-imagex", {"extract", wim, "1", "/Windows/Servicing/corvane-state.json", "--dest-dir=" + d.path(),
                              "--no-acls"});
  return boost::json::parse(testsupport::ReadFile(d.join("corvane-state.json"))).as_object();
}

// Pulls one string field out of an array of objects, keeping the array's order. at() throws when
// an object lacks the key, so a malformed state ends the test instead of being passed over.
std::vector<std::string> names(const boost::json::array& a, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : a) out.emplace_back(v.as_object().at(key).as_string().c_str());
  return out;
}

// Fixture with its own folders for stored images, work files and packages under one temporary
// root. The three are separate so that a stray file in the image folder can be told from an
// expected one elsewhere.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    images_ = root_.join("images");
    work_ = root_.join("work");
    pkgs_ = root_.join("packages");
    fs::create_directories(images_);
    fs::create_directories(work_);
    fs::create_directories(pkgs_);
    image_ = makeTestWim(images_, "img1.wim", kWin11);
    // Size and digest are taken before servicing starts. Tests that rebuild image_ refresh
    // digestBefore_ but not before_, so before_ is valid just for the image made here.
    before_ = fileSize(image_);
    digestBefore_ = fileutil::SHA256File(image_)->sha256;
  }

  static int64_t fileSize(const std::string& p) { return static_cast<int64_t>(fs::file_size(p)); }

  // Builds the minimal request: no packages, apps, cleanup, compaction or share store, which the
  // tests switch on as needed. The callbacks capture this, so the request must not outlive the
  // fixture.
  ServiceRequest request() {
    ServiceRequest r;
    r.imagePath = image_;
    r.workDir = work_;
    // Plays the store's part. It notes the path it was given and moves the file to serviced.wim
    // under root_, out of images_, so that the leftover check still passes after a successful run.
    // On POSIX the rename replaces a serviced.wim from an earlier run in the same test.
    r.commit = [this](const std::string& f) -> core::Status {
      committed_ = f;
      fs::rename(f, root_.join("serviced.wim"));
      return core::Ok();
    };
    // The text arrives as a view and is copied because progress_ is read after the call has
    // returned. The lock allows reports from a thread other than the test's.
    r.progress = [this](std::string_view d, double p) {
      std::lock_guard lk(mu_);
      progress_.emplace_back(std::string(d), p);
    };
    return r;
  }

  // Folds runs of equal step texts into one entry, so a step that reports 10, 20 and 30 percent
  // appears once. Just neighbours are compared: a text that came back after another step would be
  // listed again.
  std::vector<std::string> details() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& [d, p] : progress_) {
      if (out.empty() || out.back() != d) out.push_back(d);
    }
    return out;
  }

  // Only the stored image is left in its folder: every working file went.
  void expectNoWorkingFiles() {
    // Comparing the whole listing catches a leftover under whatever name it has, as well as a
    // stored image that was moved away.
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(images_)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"img1.wim"});
    // The name alone would not show an image edited in place, hence the digest.
    EXPECT_EQ(fileutil::SHA256File(image_)->sha256, digestBefore_) << "the stored image was changed";
  }

  DismStandin standin_;
  testsupport::TempDir root_{"corvane-engine-"};
  // committed_ stays empty until the commit callback runs, and tests use that to show that nothing
  // was handed over.
  std::string images_, work_, pkgs_, image_, committed_, digestBefore_;
  int64_t before_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, double>> progress_;
};

TEST_F(Engine, AddsPackagesCommitsAndHandsOverANewImage) {
  writePackage(pkgs_ + "/windows11.0-kb5034441-x64.msu",
               "id=Package_for_RollupFix~31bf3856ad364e35~amd64~~22631.3007.1.1 revision=3007");
  // The name before the first "__" is a staging prefix; the name map below ties this flat file
  // name to its folder form.
  writePackage(pkgs_ + "/extra__ndp481-kb5041969-x64.cab", "id=Package_for_DotNetRollup~31bf3856ad364e35~amd64~~1.0");
  testsupport::WriteFile(pkgs_ + "/readme.txt", "not a package");
  auto req = request();
  req.packagesDir = pkgs_;
  // Results report the mapped name "extra/ndp481-kb5041969-x64.cab", while DISM gets the staged
  // file path and the progress text shows the mapped name without its folder.
  req.nameMap = {{"extra__ndp481-kb5041969-x64.cab", "extra/ndp481-kb5041969-x64.cab"}};
  req.cleanup = true;
  auto r = serviceImage(core::Context(), req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  const auto& o = r.outcome;
  EXPECT_TRUE(o.Changed);
  EXPECT_THAT(o.Applied, ElementsAre("windows11.0-kb5034441-x64.msu", "extra/ndp481-kb5041969-x64.cab"));
  EXPECT_TRUE(o.Skipped.empty());
  EXPECT_TRUE(o.Notes.empty());
  EXPECT_EQ(o.SizeBefore, before_);

  std::string out = root_.join("serviced.wim");
  // Without compaction or a share store the working copy itself is handed over, recognisable by
  // "part-svc" in its name.
  EXPECT_THAT(committed_, StartsWith(images_ + "/img1.wim.part-svc-"));
  // Size and digest are compared with the file after commit moved it. A rename keeps the bytes, so
  // the outcome must describe exactly this file.
  EXPECT_EQ(o.SizeAfter, fileSize(out));
  EXPECT_EQ(o.SHA256, fileutil::SHA256File(out)->sha256);
  EXPECT_NE(o.SHA256, digestBefore_);
  auto imgs = wimmeta::ReadImages(out);
  ASSERT_TRUE(imgs) << imgs.error().message();
  ASSERT_EQ(imgs->size(), 1u);
  EXPECT_EQ((*imgs)[0].SPBuild, 3007);  // the cumulative update raised the revision
  auto state = imageState(out);
  EXPECT_THAT(names(state.at("packages").as_array(), "id"),
              testing::Contains("Package_for_DotNetRollup~31bf3856ad364e35~amd64~~1.0"));
  // Read from inside the committed image: the cleanup has to run before the unmount that saves the
  // changes, or its effect would be missing here.
  EXPECT_EQ(state.at("reset_base").as_int64(), 1);
  expectNoWorkingFiles();

  // The cumulative update went through its group folder; the ".txt" was never offered.
  auto adds = standin_.calls("/Add-Package");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0][2], "/PackagePath:" + pkgs_ + "/windows-update-group/windows11.0-kb5034441-x64.msu");
  EXPECT_EQ(adds[1][2], "/PackagePath:" + pkgs_ + "/extra__ndp481-kb5041969-x64.cab");
  ASSERT_EQ(standin_.calls("/Unmount-Image").size(), 1u);
  EXPECT_EQ(standin_.calls("/Unmount-Image")[0][2], "/Commit");
  EXPECT_EQ(standin_.calls("/Cleanup-Image").size(), 1u);

  // details() takes mu_ itself and std::mutex is not recursive, so this call has to come before
  // the lock below.
  EXPECT_THAT(details(), ElementsAre("making a working copy of the image", "mounting the image",
                                     "adding windows11.0-kb5034441-x64.msu (1/2)", "adding ndp481-kb5041969-x64.cab (2/2)",
                                     "cleaning up replaced components", "saving the changes",
                                     "checking the serviced image", "keeping the previous version for rollback", "done"));
  // Steps move forward and stay in their ranges (one DISM step may draw more than
  // one bar, so within a step the figure can fall back).
  std::lock_guard lk(mu_);
  // Holds the first figure of the current step, not its highest. With reports of 10, 30 and 20
  // under one text it stays 10, so the 20 passes, and the next step may start at 10 or above.
  double stepStart = 0;
  for (size_t i = 0; i < progress_.size(); ++i) {
    if (i > 0 && progress_[i].first == progress_[i - 1].first) {
      EXPECT_GE(progress_[i].second, stepStart) << progress_[i].first;
      continue;
    }
    EXPECT_GE(progress_[i].second, stepStart) << progress_[i].first;
    stepStart = progress_[i].second;
  }
  EXPECT_EQ(progress_.back().second, 100);
}

// Covers two ways to end up with nothing done: DISM rejects a.cab as not applicable, and b.msu is
// added without changing the image. Both count as skipped, the run still succeeds, and the
// requested cleanup is left out.
TEST_F(Engine, NothingApplicableOrChangedDiscardsAndCommitsNothing) {
  writePackage(pkgs_ + "/a.cab", "id=A result=notapplicable");
  writePackage(pkgs_ + "/b.msu", "id=B result=nochange");
  auto req = request();
  req.packagesDir = pkgs_;
  req.cleanup = true;
  auto r = serviceImage(core::Context(), req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_FALSE(r.outcome.Changed);
  EXPECT_TRUE(r.outcome.Applied.empty());
  EXPECT_EQ(r.outcome.Skipped,
            (std::map<std::string, std::string>{
                {"a.cab", "not applicable to this image (it already has this update or a newer one)"},
                {"b.msu", "already in the image or not applicable (adding it changed nothing)"}}));
  EXPECT_TRUE(committed_.empty());
  auto unmounts = standin_.calls("/Unmount-Image");
  ASSERT_EQ(unmounts.size(), 1u);
  EXPECT_EQ(unmounts[0][2], "/Discard");
  EXPECT_TRUE(standin_.calls("/Cleanup-Image").empty());
  expectNoWorkingFiles();
}

TEST_F(Engine, GroupOfCumulativeUpdatesIsOneStepOnTheNewest) {
  // The newest needs its older sibling beside it, as DISM needs a cumulative
  // update's checkpoint in the same folder.
  writePackage(pkgs_ + "/windows11.0-kb5030001-x64.msu", "id=Old revision=2900");
  // The requires entry names the older file, so this add depends on both packages lying in the
  // same group folder.
  writePackage(pkgs_ + "/windows11.0-kb5031000-x64.msu",
               "id=New revision=3007 requires=windows11.0-kb5030001-x64.msu");
  writePackage(pkgs_ + "/other.cab", "id=Other");
  auto req = request();
  req.packagesDir = pkgs_;
  auto r = serviceImage(core::Context(), req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // Both members of the group are reported as applied, though DISM was given just the newer path.
  // Three files therefore make two steps, which is where "(1/2)" in the progress text comes from.
  EXPECT_THAT(r.outcome.Applied,
              ElementsAre("windows11.0-kb5030001-x64.msu", "windows11.0-kb5031000-x64.msu", "other.cab"));
  auto adds = standin_.calls("/Add-Package");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(adds[0][2], "/PackagePath:" + pkgs_ + "/windows-update-group/windows11.0-kb5031000-x64.msu");
  EXPECT_THAT(details(), testing::Contains("adding windows11.0-kb5031000-x64.msu (+1 more) (1/2)"));
}

TEST_F(Engine, AppsResolvedRemovedAndFailuresKept) {
  auto req = request();
  // Four cases in one list: a display name, a full package name, a name the image does not have,
  // and a full name whose version is not in the image. The last one is passed to DISM and fails
  // there.
  req.removeApps = {"Microsoft.BingNews", "Microsoft.Xbox.TCUI_1.24.10001.0_neutral_~_8wekyb3d8bbwe",
                    "Contoso.NotThere", "Microsoft.BingWeather_9.9_neutral_~_8wekyb3d8bbwe"};
  req.cleanup = true;
  auto r = serviceImage(core::Context(), req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_TRUE(r.outcome.Changed);
  // Removed apps are reported by display name even when the request gave the full name.
  EXPECT_THAT(r.outcome.Removed, ElementsAre("Microsoft.BingNews", "Microsoft.Xbox.TCUI"));
  ASSERT_EQ(r.outcome.AppFailed.size(), 2u);
  EXPECT_EQ(r.outcome.AppFailed.at("Contoso.NotThere"), "not provisioned in this image");
  EXPECT_THAT(r.outcome.AppFailed.at("Microsoft.BingWeather"), StartsWith("Error: 2"));
  // One lookup serves the whole list of names.
  EXPECT_EQ(standin_.calls("/Get-ProvisionedAppxPackages").size(), 1u);
  EXPECT_TRUE(standin_.calls("/Cleanup-Image").empty());  // app removals alone never clean up
  auto apps = names(imageState(root_.join("serviced.wim")).at("apps").as_array(), "DisplayName");
  EXPECT_THAT(apps, testing::Not(testing::Contains("Microsoft.BingNews")));
  EXPECT_THAT(apps, testing::Contains("Microsoft.BingWeather"));
  // The count is 3 although four names were requested: Contoso.NotThere fails at the lookup and
  // never becomes a removal step.
  EXPECT_THAT(details(), testing::Contains("removing Microsoft.BingNews (1/3)"));
}

// A removal that fails beside successful ones is just recorded, but when none succeeds and there
// are no packages the run itself fails. The message lists the apps by name, so Alpha comes before
// Zeta despite the request order.
TEST_F(Engine, AppOnlyRunWhereEveryRemovalFailsIsAnError) {
  auto req = request();
  req.removeApps = {"Zeta.App", "Alpha.App"};
  auto r = serviceImage(core::Context(), req);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "no apps were removed: Alpha.App (not provisioned in this image); Zeta.App (not provisioned in this image)");
  EXPECT_EQ(standin_.calls("/Unmount-Image").at(0)[2], "/Discard");
  expectNoWorkingFiles();
}

TEST_F(Engine, CancelDuringAddPackageDiscardsAndLeavesNothing) {
  standin_.scenario(R"({"rules": [{"op": "add-package", "hang": true, "at": 25}]})");
  writePackage(pkgs_ + "/windows11.0-kb5034441-x64.msu", "id=X revision=3007");
  auto req = request();
  req.packagesDir = pkgs_;
  auto [ctx, cancel] = core::Context::WithCancel(core::Context());
  std::jthread canceller([&, c = cancel] {
    testsupport::WaitFor([&] { return !standin_.calls("/Add-Package").empty(); });
    c();
  });
  auto r = serviceImage(ctx, req);
  canceller.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(core::ErrCanceled)) << r.status.error().message();
  EXPECT_FALSE(r.outcome.Changed);
  EXPECT_TRUE(committed_.empty());
  EXPECT_EQ(standin_.calls("/Unmount-Image").at(0)[2], "/Discard");
  expectNoWorkingFiles();
}

TEST_F(Engine, FailuresOfMountPackageCleanupAndCommit) {
  // A failed cleanup is the one case that still succeeds, with a note. In the commit case the rule
  // matches unmounts with /Commit alone, so a discard can still release the mount, as the mount
  // count below requires.
  struct Case {
    const char* name;
    const char* scenario;
    const char* error;  // empty: the run succeeds
    const char* note;
  } cases[] = {
      {"mount", R"({"rules": [{"op": "mount-image", "fail": 5}]})", "mount: Error: 5 - Access is denied.", ""},
      {"add", R"({"rules": [{"op": "add-package", "fail": "0x800f0922", "message": "Servicing failed."}]})",
       "add-package a.msu: Error: 0x800f0922 - Servicing failed.", ""},
      {"cleanup", R"({"rules": [{"op": "cleanup-image", "fail": 1726}]})", "",
       "component cleanup did not run: Error: 1726 - The operation failed."},
      {"commit", R"({"rules": [{"op": "unmount-image", "match": "/Commit", "fail": 5}]})",
       "commit: Error: 5 - Access is denied.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_.scenario(c.scenario);
    // Starts with an empty package folder so that nothing an earlier case staged there is offered
    // again.
    fs::remove_all(pkgs_);
    fs::create_directories(pkgs_);
    writePackage(pkgs_ + "/a.msu", "id=A");
    auto req = request();
    req.packagesDir = pkgs_;
    req.cleanup = true;
    // The cleanup case ends in a commit and sets this path; without the reset the commit case
    // after it would see the old value and fail its check for an empty one.
    committed_.clear();
    auto r = serviceImage(core::Context(), req);
    // Tests the first character, which is the terminating zero for an empty string.
    if (*c.error) {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), c.error);
      EXPECT_TRUE(committed_.empty());
    } else {
      ASSERT_TRUE(r.status) << r.status.error().message();
      EXPECT_THAT(r.outcome.Notes, ElementsAre(c.note));
      fs::remove(root_.join("serviced.wim"));
    }
    // Every way out leaves the stand-in with no mount.
    EXPECT_EQ(standin_.mountCount(), 0);
    expectNoWorkingFiles();
  }
}

TEST_F(Engine, CompactionByCompressionAndIntegrity) {
  // Expected mapping from the source's compression to the export mode: LZX to max, XPRESS to fast,
  // none to none. LZMS is left alone and gives a note.
  struct Case {
    const char* name;
    std::vector<std::string> capture;
    const char* mode;  // empty: not compacted
    const char* note;
  } cases[] = {
      {"lzx with integrity", {"--compress=LZX", "--check"}, "max", ""},
      {"xpress", {"--compress=XPRESS"}, "fast", ""},
      {"none", {"--compress=none"}, "none", ""},
      {"lzms", {"--compress=LZMS"}, "", "not compacted: lzms-compressed images are left as they are"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(images_);
    fs::create_directories(images_);
    image_ = testsupport::MakeWim(images_ + "/img1.wim", {.files = {{"Windows/System32/a.bin", std::string(8192, 'a')}},
                                                           .properties = kWin11,
                                                           .captureOptions = c.capture});
    // The image was rebuilt for this case, so the fixture's digest no longer applies and
    // expectNoWorkingFiles() would fail without a new one.
    digestBefore_ = fileutil::SHA256File(image_)->sha256;
    // Read before servicing, this header is the reference for both the flags passed to DISM and
    // the header of the result.
    auto hdr = wimmeta::ReadHeader(image_);
    ASSERT_TRUE(hdr);
    auto req = request();
    req.removeApps = {"Microsoft.BingNews"};
    req.compact = true;
    auto before = standin_.calls().size();
    auto r = serviceImage(core::Context(), req);
    ASSERT_TRUE(r.status) << r.status.error().message();
    auto calls = standin_.calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
    std::vector<std::string> commit, exported;
    for (auto& call : calls) {
      if (call[0] == "/Unmount-Image") commit = call;
      if (call[0] == "/Export-Image") exported = call;
    }
    ASSERT_FALSE(commit.empty());
    // Compares two booleans: the flag must be present when the source has an integrity table and
    // absent when it has none.
    EXPECT_EQ(commit.back() == "/CheckIntegrity", hdr->integrity);
    if (*c.mode) {
      ASSERT_FALSE(exported.empty());
      EXPECT_EQ(exported[4], std::string("/Compress:") + c.mode);
      EXPECT_EQ(exported.back() == "/CheckIntegrity", hdr->integrity);
      // 12 hexadecimal characters, from 6 random bytes.
      EXPECT_THAT(committed_, ::testing::MatchesRegex(".*/img1\\.wim\\.part-new-[0-9a-f]{12}\\.wim"));
      EXPECT_TRUE(r.outcome.Notes.empty());
    } else {
      EXPECT_TRUE(exported.empty());
      EXPECT_THAT(r.outcome.Notes, ElementsAre(c.note));
      EXPECT_THAT(committed_, HasSubstr("/img1.wim.part-svc-"));
    }
    auto out = wimmeta::ReadHeader(root_.join("serviced.wim"));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->compression, hdr->compression);
    EXPECT_EQ(out->integrity, hdr->integrity);
    expectNoWorkingFiles();
  }
}

// Compaction is optional: when the export fails or does not read back as expected, the run still
// succeeds, hands over the uncompacted working copy and records the reason.
TEST_F(Engine, ExportThatFailsOrReadsBackWithTwoImagesIsNotUsed) {
  struct Case {
    const char* scenario;
    const char* note;
  } cases[] = {
      {R"({"rules": [{"op": "export-image", "fail": 11}]})",
       "not compacted: Error: 11 - An attempt was made to load a program with an incorrect format."},
      {R"({"rules": [{"op": "export-image", "all_images": true}]})",
       "not compacted: the exported image did not read back as a single-image WIM"},
  };
  fs::remove(image_);
  // Two images are needed here: the all_images rule makes the export carry both, and that is what
  // the single-image check has to notice.
  image_ = makeTestWim(images_, "img1.wim", kWin11, 2);
  digestBefore_ = fileutil::SHA256File(image_)->sha256;
  for (const auto& c : cases) {
    standin_.scenario(c.scenario);
    auto req = request();
    req.removeApps = {"Microsoft.BingNews"};
    req.compact = true;
    auto r = serviceImage(core::Context(), req);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_THAT(r.outcome.Notes, ElementsAre(c.note));
    EXPECT_THAT(committed_, HasSubstr("/img1.wim.part-svc-"));
    expectNoWorkingFiles();
  }
}

TEST_F(Engine, ShareStoreCopiesBackWithTheDigestOfTheCopiedBytes) {
  auto req = request();
  req.shareStore = true;
  req.removeApps = {"Microsoft.BingNews"};
  auto r = serviceImage(core::Context(), req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The work happens in the work folder, and the result is copied back beside the stored image
  // under a "part-new" name. The callback gets that copy, so its digest is the one to report.
  EXPECT_THAT(committed_, StartsWith(images_ + "/img1.wim.part-new-"));
  EXPECT_EQ(r.outcome.SHA256, fileutil::SHA256File(root_.join("serviced.wim"))->sha256);
  EXPECT_THAT(details(), testing::Contains("copying the image from the network store"));
  EXPECT_THAT(details(), testing::Contains("writing the serviced image to the store"));
  // The working copy lay in the work folder.
  EXPECT_THAT(standin_.calls("/Mount-Image").at(0)[1], StartsWith("/ImageFile:" + work_ + "/img1.wim.part-svc-"));
  expectNoWorkingFiles();
}

TEST_F(Engine, CommitCallbackFailureIsReturnedAndTheStoredImageStays) {
  auto req = request();
  req.removeApps = {"Microsoft.BingNews"};
  // Fails without moving the file, so removing it is left to the engine. Changed stays true,
  // because the image was serviced even though the result was not accepted.
  req.commit = [](const std::string&) -> core::Status { return core::Fail(core::Error("keeping v1 for rollback: no")); };
  auto r = serviceImage(core::Context(), req);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "keeping v1 for rollback: no");
  EXPECT_TRUE(r.outcome.Changed);
  expectNoWorkingFiles();
}

TEST(EngineSteps, GroupingTargetsStatesAndTexts) {
  // Grouping ignores case and accepts staging prefixes before the Windows name. The "-ndp481" file
  // goes to the singles although it starts like a cumulative update. Both lists keep the input
  // order.
  auto g = groupPackagesForApply({"a.cab", "Windows10.0-KB5031356-x64.MSU", "windows11.0-kb5031356-x64-ndp481.msu",
                                  "wsus__Set A__windows11.0-kb5030001-arm64_0123abcd.cab"});
  EXPECT_THAT(g.group, ElementsAre("Windows10.0-KB5031356-x64.MSU", "wsus__Set A__windows11.0-kb5030001-arm64_0123abcd.cab"));
  EXPECT_THAT(g.singles, ElementsAre("a.cab", "windows11.0-kb5031356-x64-ndp481.msu"));

  // The highest KB number wins wherever it stands in the list: 5031000 over 5030001.
  EXPECT_EQ(cumulativeTarget({"windows11.0-kb5031000-x64.msu", "windows11.0-kb5030001-x64.msu"}),
            "windows11.0-kb5031000-x64.msu");
  // Equal numbers: the staged name that sorts later wins.
  EXPECT_EQ(cumulativeTarget({"b__windows11.0-kb5031000-x64.msu", "a__windows11.0-kb5031000-x64.msu"}),
            "b__windows11.0-kb5031000-x64.msu");
  // A name without a KB number loses even to kb1.
  EXPECT_EQ(cumulativeTarget({"nokb.msu", "windows11.0-kb1-x64.msu"}), "windows11.0-kb1-x64.msu");

  // The sample has CRLF line ends, a blank after "B~2" that must be trimmed, and two State lines
  // for one package, of which the later counts. A State line before the first identity is dropped.
  auto states = parsePackageStates(
      "Package Identity : A~1\r\nState : Installed\r\n\r\nPackage Identity : B~2 \r\nRelease Type : Update\r\n"
      "State : Superseded\r\nState : Staged\r\n");
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"A~1", "Installed"}, {"B~2", "Staged"}}));
  EXPECT_TRUE(parsePackageStates("State : orphan\n").empty());

  DismRun failed{"", core::Fail(core::Error("exit status 30")), 30};
  // Both checks use the same failed run, so the decision rests on the code in the output text,
  // whose hexadecimal digits may be in either case.
  EXPECT_TRUE(isNotApplicable("Error: 0x800F081E\r\n", failed));
  EXPECT_FALSE(isNotApplicable("Error: 0x800f0922\r\n", failed));

  EXPECT_EQ(failureList({{"b", "y"}, {"a", "x"}}), "a (x); b (y)");
  EXPECT_EQ(failureList({}), "");

  // Values at the unit limits: 1048575 is one below a MiB and stays in bytes, while 1073741823 is
  // one below a GiB and is rounded up to "1024 MiB". The int64_t{21} keeps the shift from
  // overflowing an int.
  struct Size {
    int64_t n;
    const char* text;
  } sizes[] = {{512, "512 B"},           {1048575, "1048575 B"},      {5242880, "5 MiB"},
               {1073741823, "1024 MiB"}, {6012954214, "5.6 GiB"},     {int64_t{21} << 30, "21.0 GiB"}};
  for (auto s : sizes) EXPECT_EQ(fmtBytesShort(s.n), s.text) << s.n;
}

TEST(EngineSteps, ResolveApps) {
  std::vector<ProvisionedAppxPackage> pkgs = {{"", "Microsoft.BingNews_1_x__p", "Microsoft.BingNews"},
                                              {"", "Microsoft.BingNews_2_x__p", "Microsoft.BingNews"},
                                              {"", "Other_1_x__p", "Other"}};
  std::map<std::string, std::string> failed;
  // The display name matches without regard to case and expands to both installed versions. The
  // full name that follows is already in the result, so it is not added again, and "Gone" ends up
  // in the failure map.
  EXPECT_THAT(resolveApps({"microsoft.bingnews", "Microsoft.BingNews_1_x__p", "Gone"}, pkgs, failed),
              ElementsAre("Microsoft.BingNews_1_x__p", "Microsoft.BingNews_2_x__p"));
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"Gone", "not provisioned in this image"}}));
  // Without a lookup the names stand as given, each once.
  failed.clear();
  // Neither name is in pkgs, yet both come back and no failure is expected of them: full names are
  // taken on trust and left for DISM to judge.
  EXPECT_THAT(resolveApps({"A_1", "B_2", "A_1"}, pkgs, failed), ElementsAre("A_1", "B_2"));
  // One bare display name in the list is enough to require the lookup.
  EXPECT_TRUE(needsAppLookup({"A_1", "B"}));
  EXPECT_FALSE(needsAppLookup({"A_1"}));
}

TEST(FileCopy, CopiesHashesAndCleansUpOnCancel) {
  testsupport::TempDir d("corvane-copy-");
  std::string src = d.join("src.bin");
  // Three full chunks and a tail of 17 bytes, so the last chunk is a partial one and four progress
  // reports are expected.
  testsupport::WriteFile(src, testsupport::RandomBytes(3 * kCopyChunk + 17));
  fileutil::Sha256 h;
  std::vector<int64_t> seen;
  auto p = copyToTemp(core::Context(), src, d.path(), "x.wim.part-svc-*.wim",
                      [&](int64_t done, int64_t total) {
                        EXPECT_EQ(total, static_cast<int64_t>(3 * kCopyChunk + 17));
                        seen.push_back(done);
                      },
                      [&](std::string_view c) { h.update(c); });
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_THAT(*p, StartsWith(d.join("x.wim.part-svc-")));
  EXPECT_THAT(*p, testing::EndsWith(".wim"));
  EXPECT_EQ(testsupport::ReadFile(*p), testsupport::ReadFile(src));
  // The second consumer must have seen the bytes complete and in order, or its hash would differ
  // from that of the source.
  EXPECT_EQ(h.hex(), fileutil::SHA256File(src)->sha256);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.back(), static_cast<int64_t>(3 * kCopyChunk + 17));

  // The kernel path (no second consumer) copies the same bytes.
  std::string dst = d.join("dst.bin");
  ASSERT_TRUE(copyFileProgress(core::Context(), src, dst, {}, {}));
  EXPECT_EQ(testsupport::ReadFile(dst), testsupport::ReadFile(src));

  auto [ctx, cancel] = core::Context::WithCancel(core::Context());
  auto c = copyToTemp(ctx, src, d.path(), "y-*", [&, cancel = cancel](int64_t, int64_t) { cancel(); });
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(core::ErrCanceled));
  // The scope guard in copyToTemp closes and deletes the partial file on a failed return. The
  // folder also holds the source and the earlier copies, so just the "y-" names are looked for.
  for (auto& e : fs::directory_iterator(d.path())) EXPECT_THAT(e.path().filename().string(), testing::Not(StartsWith("y-")));

  // The source is opened before the temporary file is created, so a missing source leaves nothing
  // to remove.
  EXPECT_FALSE(copyToTemp(core::Context(), d.join("missing"), d.path(), "z-*", {}));
  EXPECT_EQ(fileSizeAndSHA(d.join("missing")), (std::pair<int64_t, std::string>{0, ""}));
}

// The flush is a hint: it leaves the bytes as they are, and a file that is gone,
// removed while it runs or a link only ends it.
TEST(FileCopy, BackgroundFlushLeavesTheFileAndSkipsWhatIsGone) {
  testsupport::TempDir d("corvane-flush-");
  std::string f = d.join("copy.wim");
  std::string bytes = testsupport::RandomBytes(2 * kCopyChunk + 5);
  testsupport::WriteFile(f, bytes);
  { BackgroundFlush flush(f); }
  EXPECT_EQ(testsupport::ReadFile(f), bytes);
  {
    // The unlink races with the flush thread, which may open the file before or after it is gone.
    // Both orders have to end quietly, and the destructor joins the thread at the closing brace.
    BackgroundFlush flush(f);
    ::unlink(f.c_str());
  }
  { BackgroundFlush flush(d.join("missing")); }
  testsupport::WriteFile(d.join("target"), "kept");
  ASSERT_EQ(::symlink(d.join("target").c_str(), d.join("link").c_str()), 0);
  { BackgroundFlush flush(d.join("link")); }
  EXPECT_EQ(testsupport::ReadFile(d.join("target")), "kept");
}

}  // namespace
}  // namespace corvane::server

namespace corvane::server {
namespace {

// The same full name twice: one removal, no failure reported for the removed app.
TEST_F(Engine, RepeatedFullNameIsRemovedOnce) {
  auto req = request();
  // Asking DISM twice would make the second removal fail on an app that is already gone, and the
  // same app would then appear as both removed and failed.
  req.removeApps = {"Microsoft.BingNews_4.55.62231.0_neutral_~_8wekyb3d8bbwe",
                    "Microsoft.BingNews_4.55.62231.0_neutral_~_8wekyb3d8bbwe"};
  auto r = serviceImage(core::Context(), req);
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_THAT(r.outcome.Removed, ElementsAre("Microsoft.BingNews"));
  EXPECT_TRUE(r.outcome.AppFailed.empty());
  EXPECT_EQ(standin_.calls("/Remove-ProvisionedAppxPackage").size(), 1u);
}

}  // namespace
}  // namespace corvane::server
