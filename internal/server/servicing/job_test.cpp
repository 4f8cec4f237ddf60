#include "internal/server/servicing/job.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/log.h"
#include "internal/core/scope.h"

#include "internal/fileutil/fileutil.h"
#include "internal/server/servicing/dism_testutil.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string sha(const std::string& p) { return fileutil::SHA256File(p).value().sha256; }

// The staged file may be a hard link that shares its contents with the pool file, so writing to it
// would damage the pool. Hash and size are compared to show that no path through staging does
// that.
TEST(Staging, RepeatedPoolPathsLeaveThePoolFileWhole) {
  testsupport::TempDir d("corvane-stage-");
  std::string pool = d.join("pool"), pkgs = d.join("packages");
  fs::create_directories(pool + "/catalog/set");
  fs::create_directories(pkgs);
  std::string file = pool + "/catalog/set/windows11.0-kb5034441-x64.msu";
  testsupport::WriteFile(file, testsupport::RandomBytes(300000));
  std::string before = sha(file);

  // The second mention finds its own path under the staged name and is skipped, so one entry comes
  // back.
  auto staged = stagePoolPackages(pool, {"catalog/set/windows11.0-kb5034441-x64.msu",
                                         "catalog/set/windows11.0-kb5034441-x64.msu"},
                                  pkgs);
  ASSERT_TRUE(staged) << staged.error().message();
  EXPECT_EQ(*staged, (std::map<std::string, std::string>{
                         {"catalog__set__windows11.0-kb5034441-x64.msu", "catalog/set/windows11.0-kb5034441-x64.msu"}}));
  EXPECT_EQ(sha(file), before);
  EXPECT_EQ(fs::file_size(file), 300000u);

  // Two different paths that stage to one name: refused, the pool untouched.
  testsupport::WriteFile(pool + "/a__b.cab", "one");
  fs::create_directories(pool + "/a");
  testsupport::WriteFile(pool + "/a/b.cab", "two");
  fs::create_directories(d.join("p2"));
  // "a/b.cab" flattens to "a__b.cab", the name the second path already has. The order matters for
  // the text: the path staged first is the one named after "like".
  auto clash = stagePoolPackages(pool, {"a/b.cab", "a__b.cab"}, d.join("p2"));
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), HasSubstr("copying a__b.cab: it stages to a__b.cab like a/b.cab"));
  EXPECT_EQ(testsupport::ReadFile(pool + "/a__b.cab"), "one");
  EXPECT_EQ(testsupport::ReadFile(pool + "/a/b.cab"), "two");

  // A staged name that exists already is never opened for writing.
  fs::create_directories(d.join("p3"));
  // Puts a link to the pool file where staging wants to write. The call has to fail instead of
  // falling back to a copy, which would go through the link into the pool.
  fs::create_hard_link(file, d.join("p3/catalog__set__windows11.0-kb5034441-x64.msu"));
  EXPECT_FALSE(stagePoolPackages(pool, {"catalog/set/windows11.0-kb5034441-x64.msu"}, d.join("p3")));
  EXPECT_EQ(sha(file), before);

  // One case for each rule: a leading "..", an absolute path, a ".." in the middle and an empty
  // part. None of them flattens to the name already staged, so the refusal comes from the path
  // check.
  for (const char* bad : {"../outside.cab", "/etc/x.cab", "a/../b.cab", "a//b.cab"}) {
    EXPECT_FALSE(stagePoolPackages(pool, {bad}, pkgs)) << bad;
  }
}

// Covers names and size caps together: entries are flattened to their last part, other files are
// ignored, and a refused archive leaves nothing behind.
TEST(Upload, ExtractsPackagesByBaseNameWithinLimits) {
  testsupport::TempDir d("corvane-upload-");
  std::string zip = d.join("packages.zip");
  // Python's zipfile keeps a backslash in an entry name, as Windows zippers write it.
  runOrFail("python3", {"-c",
                        "import zipfile,sys\n"
                        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                        "z.writestr('Updates\\\\windows10.0-kb5034441-x64.msu', b'm'*5000)\n"
                        "z.writestr('readme.txt', b'hello')\n"
                        "z.writestr('deep/dir/', b'')\n"
                        "z.writestr('deep/dir/extra.CAB', b'c'*10)\n"
                        "z.close()\n",
                        zip});
  auto names = extractPackages(zip, d.join("packages"));
  ASSERT_TRUE(names) << names.error().message();
  // Names come back in archive order and keep their case, so ".CAB" is accepted without being
  // rewritten.
  EXPECT_THAT(*names, ElementsAre("windows10.0-kb5034441-x64.msu", "extra.CAB"));
  EXPECT_EQ(fs::file_size(d.join("packages/windows10.0-kb5034441-x64.msu")), 5000u);
  EXPECT_FALSE(fs::exists(d.join("packages/readme.txt")));

  // A bomb: small in the archive, large when inflated.
  std::string bomb = d.join("bomb.zip");
  runOrFail("python3", {"-c",
                        "import zipfile,sys\n"
                        "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                        "z.writestr('a.msu', b'x'*1000)\n"
                        "z.writestr('big.cab', b'\\0'*(8<<20))\n"
                        "z.close()\n",
                        bomb});
  // Shows that the archive itself is far below the caps, so the refusals below can only come from
  // the inflated sizes.
  EXPECT_LT(fs::file_size(bomb), 100000u);
  struct Case {
    ExtractLimits limits;
    const char* error;
  } cases[] = {{{.maxEntry = 1 << 20}, "big.cab is larger than 1 MiB"},
               {{.maxTotal = 4 << 20}, "the packages in the zip need more than the 4 MiB free for them"},
               {{.maxTotal = 4 << 20, .keptFree = uint64_t{2} << 30},
                "the packages in the zip need more than the 4 MiB free for them (2.0 GiB must stay free)"}};
  for (const auto& c : cases) {
    auto r = extractPackages(bomb, d.join("bombed"), c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    // The folder itself stays, but a.msu, which had been extracted in full, must be gone as well.
    EXPECT_TRUE(fs::is_empty(d.join("bombed"))) << "partial files left";
  }
  testsupport::WriteFile(d.join("not.zip"), "plain text");
  EXPECT_FALSE(extractPackages(d.join("not.zip"), d.join("x")));
}

// Packages that would do nothing, or too many of them, are refused before anything
// is kept; a refusal of the writer's free-space check ends the extraction.
TEST(Upload, RefusesNamelessPackagesTooManyPackagesAndAFullVolume) {
  testsupport::TempDir d("corvane-upload-");
  // Stores entries uncompressed, zipfile's default, and lets each case add its own entries through
  // a line of script.
  auto makeZip = [&](const std::string& name, const std::string& script) {
    std::string zip = d.join(name);
    runOrFail("python3", {"-c",
                          "import zipfile,sys\n"
                          "z=zipfile.ZipFile(sys.argv[1],'w')\n" +
                              script + "z.close()\n",
                          zip});
    return zip;
  };
  // The good package comes first, so it is already on disk when the nameless one is met and has to
  // be cleaned up.
  std::string nameless = makeZip("nameless.zip",
                                 "z.writestr('ok.msu', b'm')\n"
                                 "z.writestr('Updates/.msu', b'm')\n");
  std::string many = makeZip("many.zip", "for i in range(501): z.writestr('kb%d.cab' % i, b'c')\n");
  // Two packages of 3,000,000 bytes against a room of 4,000,000: the first fits and leaves
  // 1,000,000, and the second runs out partway through.
  std::string big = makeZip("big.zip", "z.writestr('a.msu', b'a'*3000000)\nz.writestr('b.msu', b'b'*3000000)\n");

  int64_t allowed = 0;
  // Captures `allowed` by reference, so the loop can refill it for each case. It counts down with
  // every piece, as a volume would fill up.
  ExtractLimits space{.beforeWrite = [&](size_t n) -> core::Status {
    allowed -= static_cast<int64_t>(n);
    if (allowed < 0) return core::Fail(core::Error("not enough free space"));
    return core::Ok();
  }};
  struct Case {
    std::string zip;
    ExtractLimits limits;
    int64_t room;
    std::string error;
  } cases[] = {
      {nameless, {}, 0, "Updates/.msu: a package needs a file name before its extension"},
      {many, {.maxPackages = kMaxPackagesPerRun}, 0, "the zip holds more than 500 packages; send at most 500 at a time"},
      {big, space, 4000000, "not enough free space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip);
    allowed = c.room;
    // Starts each case without the folder, so the emptiness check speaks for this case alone.
    fs::remove_all(d.join("out"));
    auto r = extractPackages(c.zip, d.join("out"), c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_TRUE(fs::is_empty(d.join("out"))) << "partial files left";
  }
  // 500 packages are taken.
  std::string five = makeZip("five.zip", "for i in range(500): z.writestr('kb%d.cab' % i, b'c')\n");
  auto ok = extractPackages(five, d.join("five"), {.maxPackages = kMaxPackagesPerRun});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 500u);
}

TEST(JobTexts, NamesSpaceAndSummaries) {
  for (const char* ok : {"Microsoft.BingNews", "Microsoft.BingNews_4.55.62231.0_neutral_~_8wekyb3d8bbwe", "a-b"}) {
    EXPECT_TRUE(validDismName(ok)) << ok;
  }
  // In turn: empty, a space, a quote that would end the argument, a slash, one character above the
  // limit of 255, and a colon.
  for (std::string bad : {std::string(""), std::string("a b"), std::string("x\" /Online"), std::string("a/b"),
                          std::string(256, 'a'), std::string("name:1")}) {
    EXPECT_FALSE(validDismName(bad)) << bad;
  }
  EXPECT_EQ(invalidAppNameRequest({"Good.App", "bad name"}),
            "\"bad name\" is not a valid app name (letters, digits and . _ ~ - only, at most 255)");
  EXPECT_EQ(invalidAppNameRequest({"Good.App"}), "");

  // Requested families come first in their order, so B precedes C, and Extra, which nobody asked
  // for, follows. One removed and three failed make the 4.
  EXPECT_EQ(appFailureSummary({"A"}, {"A", "B_1_x", "C"}, {{"C", "gone"}, {"B", "busy"}, {"Extra", "why"}}),
            "removed 1 of 4 apps; not removed: B (busy); C (gone); Extra (why)");

  testsupport::TempDir d("corvane-space-");
  std::string img = d.join("images/x.wim");
  fs::create_directories(d.join("images"));
  {
    std::ofstream f(img);
  }
  // Gives the file a length of 10 GiB without writing that much data, since only the size is read.
  fs::resize_file(img, int64_t{10} << 30);  // sparse
  // Reports the same free space for whichever folder is asked about.
  auto freeBytes = [](uint64_t n) { return [n](const std::string&) { return diskSpace{n, n * 2}; }; };
  // Compacting asks for 2 * 10 + 1 = 21 GiB, one more than the 20 GiB on offer.
  auto st = servicingSpacePreflight(img, false, true, freeBytes(uint64_t{20} << 30), "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "not enough free space to service this image: it needs about 21.0 GiB free on the drive holding " +
                d.join("images") + " (a working copy of the image, plus room to compact it), but 20.0 GiB is free");
  EXPECT_TRUE(servicingSpacePreflight(img, false, false, freeBytes(uint64_t{12} << 30), ""));
  EXPECT_TRUE(servicingSpacePreflight(img, false, true, freeBytes(0), ""));  // unreadable: passes
  // Needs 11 GiB in the temporary folder and 11 GiB beside the image. Both have exactly that,
  // which shows that an equal amount passes.
  auto share = servicingSpacePreflight(img, true, false, freeBytes(uint64_t{11} << 30), d.path());
  EXPECT_TRUE(share);
  // One free byte would fail any estimate, so passing proves that a missing image ends the check
  // before space is looked at.
  EXPECT_TRUE(servicingSpacePreflight(d.join("missing.wim"), false, true, freeBytes(1), ""));
}

// Metadata given to both test images, so they differ only in ID and name.
const std::vector<std::pair<std::string, std::string>> kWin11 = {
    {"WINDOWS/ARCH", "9"},          {"WINDOWS/VERSION/MAJOR", "10"},   {"WINDOWS/VERSION/MINOR", "0"},
    {"WINDOWS/VERSION/BUILD", "22631"}, {"WINDOWS/VERSION/SPBUILD", "2861"}, {"WINDOWS/EDITIONID", "Professional"}};

class Job : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Open(root_.join("store"), "");
    ASSERT_TRUE(s) << s.error().message();
    store_ = *s;
    id1_ = addImage("0123456789ab", "Win11 A");
    id2_ = addImage("0123456789ac", "Win11 B");
    env_.getStore = [this] { return store_; };
    env_.imageOps = &imageOps_;
    env_.liveOps = &liveOps_;
    env_.servicingMu = &servicingMu_;
    env_.poolDir = root_.join("pool");
    // A private temporary folder, so that anything found in it after a run was left by that run.
    env_.tempDir = root_.join("tmp");
    fs::create_directories(env_.tempDir);
    fs::create_directories(env_.poolDir + "/catalog/windows-11-version-23h2-x64");
  }

  std::string addImage(const std::string& id, const std::string& name) {
    std::string wim = makeTestWim(root_.path(), id + ".src.wim", kWin11);
    auto img = store_->CreateFromFileWithIDAndIntent(id, name, "", "", "", "test", "", wim);
    // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
    // string; EXPECT_TRUE reports the failure and goes on.
    EXPECT_TRUE(img) << img.error().message();
    return id;
  }

  std::string poolPackage(const std::string& name, const std::string& header) {
    std::string rel = "catalog/windows-11-version-23h2-x64/" + name;
    writePackage(env_.poolDir + "/" + rel, header);
    return rel;
  }

  // Turns on cleanup and compaction, so runs take the longer way through the engine and the space
  // estimate doubles the image.
  serviceJob updateJob(std::vector<std::string> packages) {
    serviceJob j;
    j.kind = "image-service";
    j.opName = "servicing run";
    j.Packages = std::move(packages);
    j.Cleanup = true;
    j.Compact = true;
    j.By = "web console";
    return j;
  }

  // Finds only a row still in progress; an ended row of the same image is left to ended().
  std::optional<LiveOperation> op(const std::string& image) {
    for (const auto& o : liveOps_.snapshotLiveOps()) {
      if (o.ImageName == image && !o.Done) return o;
    }
    return std::nullopt;
  }
  // The ended row of an image's run.
  std::optional<LiveOperation> ended(const std::string& image) {
    for (const auto& o : liveOps_.snapshotLiveOps()) {
      if (o.ImageName == image && o.Done) return o;
    }
    return std::nullopt;
  }

  // Adds one failure per leftover, so the output names each folder.
  void expectNoWorkFolders() {
    for (auto& e : fs::directory_iterator(env_.tempDir)) ADD_FAILURE() << "left: " << e.path();
  }

  DismStandin standin_;
  testsupport::TempDir root_{"corvane-job-"};
  store::StorePtr store_;
  std::string id1_, id2_;
  ImageOpLocks imageOps_;
  LiveOps liveOps_;
  std::mutex servicingMu_;
  ServiceJobEnv env_;
};

TEST_F(Job, PoolUpdateMakesTheNextVersionAndRollbackRestoresTheDigest) {
  std::string before = store_->Get(id1_)->SHA256;
  std::string pkg = poolPackage("windows11.0-kb5034441-x64.msu", "id=RollupFix~22631.3007 revision=3007");
  // The package is given twice on purpose: it must be staged once and appear once in the history.
  auto r = runServiceJob(env_, id1_, updateJob({pkg, pkg}));
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.status, 200);
  // The first serviced payload becomes version 2, with the original kept as version 1 for the
  // rollback below.
  EXPECT_EQ(r.image.Version, 2);
  EXPECT_NE(r.image.SHA256, before);
  EXPECT_EQ(r.image.SHA256, sha(store_->ImageFilePath(id1_).value()));
  ASSERT_EQ(r.image.ServiceHistory.size(), 1u);
  const auto& rec = r.image.ServiceHistory[0];
  EXPECT_EQ(rec.Result, "success");
  EXPECT_EQ(rec.Packages, std::vector<std::string>{pkg});  // the pool path, not the staged name
  EXPECT_EQ(rec.By, "web console");
  EXPECT_EQ(store_->RetainedVersions(id1_), std::vector<int64_t>{1});
  EXPECT_TRUE(wimmeta::ReadImages(store_->ImageFilePath(id1_).value()));
  expectNoWorkFolders();

  // Comparing the digest in the catalog and the hash of the file shows that both went back, not
  // just the record.
  auto back = store_->Rollback(id1_, 1, "web console");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->SHA256, before);
  EXPECT_EQ(sha(store_->ImageFilePath(id1_).value()), before);
}

TEST_F(Job, NothingApplicableRecordsNoChange) {
  std::string pkg = poolPackage("windows11.0-kb5000001-x64.msu", "id=Old result=notapplicable");
  std::string before = store_->Get(id1_)->SHA256;
  auto r = runServiceJob(env_, id1_, updateJob({pkg}));
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_FALSE(r.outcome.Changed);
  // The image was never changed, so it still reports version 0; only its history has grown by one
  // entry.
  EXPECT_EQ(r.image.Version, 0);
  EXPECT_EQ(r.image.SHA256, before);
  ASSERT_EQ(r.image.ServiceHistory.size(), 1u);
  EXPECT_EQ(r.image.ServiceHistory[0].Result, "no-change");
  EXPECT_EQ(r.image.ServiceHistory[0].Skipped, std::vector<std::string>{pkg});
  // The first unmount has to throw the mounted changes away, because committing would rewrite an
  // image that gained nothing.
  EXPECT_EQ(standin_.calls("/Unmount-Image").at(0)[2], "/Discard");
  // Looks beside the stored image for partial files, which would otherwise stay in the store
  // unnoticed.
  for (auto& e : fs::directory_iterator(fs::path(store_->ImageFilePath(id1_).value()).parent_path())) {
    EXPECT_EQ(e.path().string().find(".part-"), std::string::npos) << e.path();
  }
  expectNoWorkFolders();
}

// Separates the two kinds of waiting: a second job for the same image is refused by its claim, and
// a job for another image queues at the shared servicing lock.
TEST_F(Job, SameImageIsRefusedOtherImagesWaitAndOneMountAtATime) {
  // The first run's package waits for a gate the test opens once the other run is seen waiting.
  const std::string gate = root_.join("gate");
  standin_.scenario(R"({"single_mount": true, "rules": [{"op": "add-package", "wait_for": ")" + gate +
                    R"(", "times": 1}]})");
  std::string pkg = poolPackage("windows11.0-kb5034441-x64.msu", "id=X revision=3007");
  std::optional<ServiceJobResult> first, second;
  // Declared after the results they fill and before the gate's guard. On an early return the guard
  // opens the gate first, then the threads join; the other way round, the join would wait forever
  // for a run stuck at the gate.
  std::jthread t, t2;
  core::ScopeGuard openGate([&] { testsupport::WriteFile(gate, ""); });  // before the threads are joined
  t = std::jthread([&] { first = runServiceJob(env_, id1_, updateJob({pkg})); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return !standin_.calls("/Add-Package").empty(); }));

  auto again = runServiceJob(env_, id1_, updateJob({pkg}));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.err.error().message(),
            "a servicing run is already running for this image - wait for it or cancel it");

  t2 = std::jthread([&] { second = runServiceJob(env_, id2_, updateJob({pkg})); });
  // The row's text is set just before the lock is taken, so seeing it means that this run passed
  // its own checks and is held up by the first.
  EXPECT_TRUE(testsupport::WaitFor([&] {
    auto o = op("Win11 B");
    return o && o->Detail == "waiting for another servicing run to finish";
  }));
  testsupport::WriteFile(gate, "");
  t.join();
  t2.join();
  ASSERT_TRUE(first && first->err) << first->err.error().message();
  ASSERT_TRUE(second && second->err) << second->err.error().message();
  // Both runs succeeded, yet at no moment were two images mounted.
  EXPECT_EQ(standin_.peakMounts(), 1);
}

TEST_F(Job, CancelThroughTheOperationLeavesTheImageUnchanged) {
  core::log::Capture log;
  standin_.scenario(R"({"rules": [{"op": "add-package", "hang": true, "at": 25}]})");
  std::string pkg = poolPackage("windows11.0-kb5034441-x64.msu", "id=X revision=3007");
  std::string before = sha(store_->ImageFilePath(id1_).value());
  std::optional<ServiceJobResult> r;
  std::jthread t([&] { r = runServiceJob(env_, id1_, updateJob({pkg})); });
  // Cancels only once the engine is at work, so the test covers stopping a running DISM call and
  // not a job that had yet to begin.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !standin_.calls("/Add-Package").empty(); }));
  auto o = op("Win11 A");
  ASSERT_TRUE(o);
  EXPECT_TRUE(o->Cancellable);
  EXPECT_EQ(liveOps_.cancelOperation(o->ID), CancelResult::Cancelling);
  t.join();
  ASSERT_TRUE(r);
  // A cancelled run shares status 500 with a failed one; the `cancelled` flag checked below is
  // what tells them apart.
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->err.error().message(), "cancelled - the stored image is unchanged");
  EXPECT_EQ(sha(store_->ImageFilePath(id1_).value()), before);
  auto img = store_->Get(id1_).value();
  ASSERT_EQ(img.ServiceHistory.size(), 1u);
  // History has no result of its own for a cancel: it is kept as a failure, and the message says
  // what happened.
  EXPECT_EQ(img.ServiceHistory[0].Result, "failure");
  EXPECT_EQ(img.ServiceHistory[0].Message, "cancelled - the stored image is unchanged");
  EXPECT_EQ(img.ServiceHistory[0].Packages, std::vector<std::string>{pkg});
  // The row and the log say it was cancelled, not that servicing failed.
  EXPECT_TRUE(r->cancelled);
  EXPECT_EQ(serviceJobFailureText(*r, "servicing", "servicing failed: "),
            "servicing cancelled - the stored image is unchanged");
  auto row = ended("Win11 A");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Failed);
  EXPECT_EQ(row->Detail, "cancelled \u2014 the stored image is unchanged");
  EXPECT_TRUE(log.contains("servicing cancelled: image \"Win11 A\" (" + id1_ + ") by web console"));
  EXPECT_FALSE(log.contains("servicing failed"));
  expectNoWorkFolders();
}

TEST_F(Job, AFailedRunEndsItsRowFailedWithTheError) {
  core::log::Capture log;
  standin_.scenario(R"({"rules": [{"op": "add-package", "fail": "0x800f0922", "message": "Servicing failed."}]})");
  std::string pkg = poolPackage("windows11.0-kb5034441-x64.msu", "id=X revision=3007");
  auto r = runServiceJob(env_, id1_, updateJob({pkg}));
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(r.status, 500);
  auto row = ended("Win11 A");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Failed);
  // The row keeps the text set when the engine's result came in, although the job's closing guard
  // reports the failure once more on its way out.
  EXPECT_EQ(row->Detail, "failed: " + r.err.error().message() + " \u2014 the stored image is unchanged");
  EXPECT_EQ(serviceJobFailureText(r, "servicing", "servicing failed: "), "servicing failed: " + r.err.error().message());
  EXPECT_TRUE(log.contains("servicing failed: image \"Win11 A\" (" + id1_ + ") by web console: "));
  expectNoWorkFolders();
}

// Each refusal has its own status and leaves no trace in history or in DISM calls. The setups
// build on each other, so the order of the cases matters.
TEST_F(Job, ChecksBeforeTheEngineAddNoHistory) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string id;
    int status;
    const char* error;
  } cases[] = {
      {"unknown image", [] {}, "ffffffffffff", 404, "no such image"},
      {"too new for DISM", [this] { env_.imageVersion = [](const std::string&) { return std::string("10.0.26100.1"); }; },
       id1_, 422, "this image is Windows build 26100"},
      {"no room", [this] {
         // Clears the version left by the case before, which would otherwise be refused with 422
         // before space is examined.
         env_.imageVersion = {};
         // Stays in force for the last case too, without harm, because a missing DISM is found
         // before the space check.
         env_.diskFree = [](const std::string&) { return diskSpace{1 << 20, 1 << 30}; };
       },
       id1_, 507, "not enough free space to service this image"},
      // A Windows folder without dism.exe, and no ADK: the refusal says what is missing.
      {"no DISM", [this] {
         fs::create_directories(root_.join("NoWindows/System32"));
         setenv("SystemRoot", root_.join("NoWindows").c_str(), 1);
       },
       id1_, 501, "image servicing needs Windows' DISM, and dism.exe is not on this server (looked for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    // No packages are needed, since these refusals come before anything is staged.
    auto r = runServiceJob(env_, c.id, updateJob({}));
    EXPECT_EQ(r.status, c.status);
    ASSERT_FALSE(r.err);
    EXPECT_THAT(r.err.error().message(), testing::StartsWith(c.error));
  }
  EXPECT_TRUE(store_->Get(id1_)->ServiceHistory.empty());
  EXPECT_TRUE(standin_.calls("/Mount-Image").empty());
  setenv("SystemRoot", fakeSystemRoot().c_str(), 1);
}

}  // namespace
}  // namespace corvane::server
