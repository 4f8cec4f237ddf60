/*
 * Checks how an image's architecture, NT version and edition become a set folder name and label,
 * and how a package file reaches a set folder. The naming test walks a table and needs no files.
 * The placement tests share a fixture with a temporary pool, a small HTTP server and a tracker
 * that writes its calls into a vector, so a test can read from it whether a download was started
 * and how it was reported. Within a test, later steps build on files and tracker entries left by
 * earlier ones, so their order matters.
 */
#include "internal/server/updates/updatesets.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpd/testing/testutil.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;

TEST(UpdateSets, ProductFilterNamesAndLabels) {
  struct Case {
    const char* arch;
    const char* version;
    const char* edition;
    const char* dir;  // empty: refused with `error`
    const char* label;
    const char* error;
  } cases[] = {
      {"amd64", "10.0.19045", "Professional", "windows-10-version-22h2-x64", "Windows 10 Version 22H2 x64", ""},
      {"x64", "10.0.10240", "Professional", "windows-10-x64", "Windows 10 x64", ""},
      {" X64 ", "10.0.22631", "Core", "windows-11-version-23h2-x64", "Windows 11 Version 23H2 x64", ""},
      {"arm64", "10.0.26100.1", "Professional", "windows-11-version-24h2-arm64", "Windows 11 Version 24H2 arm64", ""},
      {"x86", "10.0", "Professional", "windows-10-x86", "Windows 10 x86", ""},  // no build: Windows 10
      {"x86", "10.0.22631", "Professional", "", "",
       "Windows 11 has no x86 edition - the image's detected version/architecture disagree"},
      {"arm", "10.0.22631", "ServerStandard", "", "",
       "Windows Server images are not supported for WSUS fetch yet - use feed URLs"},
      {"bogus", "10.0.22631", "windowspe", "", "", "WinPE images are not serviced with Windows updates"},
      {"Itanium", "10.0.22631", "Professional", "", "", "unrecognized architecture \"Itanium\""},
      {"x64", "6.1.7601", "Professional", "", "",
       "only Windows 10/11 images are supported for WSUS fetch (detected NT \"6.1.7601\") - use feed URLs"},
      {"x64", "", "Professional", "", "",
       "only Windows 10/11 images are supported for WSUS fetch (detected NT \"\") - use feed URLs"},
  };
  for (const auto& c : cases) {
    auto f = wsusProductFilter(c.arch, c.version, c.edition, 0);
    if (*c.dir) {
      ASSERT_TRUE(f) << c.version << ": " << f.error().message();
      EXPECT_EQ(updateSetDirName(f->product, f->release, f->marker), c.dir);
      EXPECT_EQ(updateSetLabel(f->product, f->release, f->marker), c.label);
    } else {
      ASSERT_FALSE(f) << c.version;
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
  // The parsers judge only the form of the text. Two numeric parts are enough for ntMajorMinor,
  // while ntBuild answers 0 both for a missing third part and for one that is not a number.
  EXPECT_EQ(ntMajorMinor("6.3.9600").major, 6);
  EXPECT_EQ(ntMajorMinor("6.3.9600").minor, 3);
  EXPECT_TRUE(ntMajorMinor("10.0").ok);
  EXPECT_FALSE(ntMajorMinor("10").ok);
  EXPECT_FALSE(ntMajorMinor("10.x.1").ok);
  EXPECT_EQ(ntBuild("10.0.22631.2861"), 22631);
  EXPECT_EQ(ntBuild("10.0"), 0);
  EXPECT_EQ(ntBuild("10.0.x"), 0);
}

class Placement : public ::testing::Test {
 protected:
  // The path picks the kind of answer: a body with an announced length of 5, a body flushed
  // halfway so that no length is announced, a body of 1025 bytes for the size cap, or a 404 for
  // the rest.
  static void Routes(httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Path() == "/pkg.msu") {
      w.Header().Set("Content-Length", "5");
      (void)w.Write("fresh");
    } else if (r.Path() == "/chunked") {
      (void)w.Write("abc");
      (void)w.Flush();
      (void)w.Write("def");
    } else if (r.Path() == "/big") {
      (void)w.Write(std::string(1025, 'b'));
    } else {
      w.WriteHeader(404);
      (void)w.Write("nope");
    }
  }

  // Creates the set folder but not the file, so each test decides whether its destination is
  // absent, empty or filled.
  std::string dest(const std::string& set, const std::string& name = "pkg.msu") {
    std::string d = pool_.join("catalog/" + set);
    fs::create_directories(d);
    return d + "/" + name;
  }

  testsupport::TempDir pool_{"corvane-pool-"};
  httpd::testing::TestServer srv_{Routes};
  httpclient::Client client_;
  std::vector<std::string> tracked_;
  // Entries appear in call order: "name:total" at the start, "bytes n" for progress and "done" at
  // the end.
  DownloadTracker tracker_ = [this](const std::string& name, int64_t total) {
    tracked_.push_back(name + ":" + std::to_string(total));
    return DownloadOp{[this](int64_t n) { tracked_.push_back("bytes " + std::to_string(n)); },
                      [this] { tracked_.push_back("done"); }};
  };
};

TEST_F(Placement, PresentReusedDownloaded) {
  std::string a = dest("windows-11-version-23h2-x64");
  testsupport::WriteFile(a, "kept");
  // The server would answer "fresh", so reading "kept" afterwards shows that a file already in
  // place wins over a download.
  EXPECT_EQ(placePoolFile(core::Context(), client_, pool_.path(), srv_.url("/pkg.msu"), a, tracker_).value(), "present");
  EXPECT_EQ(testsupport::ReadFile(a), "kept");

  // Another set folder needs the same file: a hard link to the first.
  std::string b = dest("windows-11-version-24h2-x64");
  EXPECT_EQ(placePoolFile(core::Context(), client_, pool_.path(), srv_.url("/pkg.msu"), b, tracker_).value(), "reused");
  struct stat sa {}, sb {};
  ASSERT_EQ(::stat(a.c_str(), &sa), 0);
  ASSERT_EQ(::stat(b.c_str(), &sb), 0);
  // Equal inode numbers prove one file under two names; a copy would have the same bytes but an
  // inode of its own.
  EXPECT_EQ(sa.st_ino, sb.st_ino);

  // An empty file counts as absent; a wsus set folder's copy is used when the catalog has none.
  std::string w = pool_.join("wsus/set-w");
  fs::create_directories(w);
  testsupport::WriteFile(w + "/only-wsus.cab", "from wsus");
  std::string c = dest("windows-10-x64", "only-wsus.cab");
  testsupport::WriteFile(c, "");
  // The server answers /x with 404, so success here can only come from the copy in the pool.
  EXPECT_EQ(placePoolFile(core::Context(), client_, pool_.path(), srv_.url("/x"), c, tracker_).value(), "reused");
  EXPECT_EQ(testsupport::ReadFile(c), "from wsus");
  // Neither a present nor a reused file may start a live operation.
  EXPECT_TRUE(tracked_.empty());

  std::string d = dest("windows-10-x64", "new.msu");
  EXPECT_EQ(placePoolFile(core::Context(), client_, pool_.path(), srv_.url("/pkg.msu"), d, tracker_).value(),
            "downloaded");
  EXPECT_EQ(testsupport::ReadFile(d), "fresh");
  ASSERT_FALSE(tracked_.empty());
  // The tracker gets the destination's name, not "pkg.msu" from the address, and the total comes
  // from Content-Length.
  EXPECT_EQ(tracked_.front(), "new.msu:5");
  EXPECT_EQ(tracked_.back(), "done");
  EXPECT_THAT(tracked_, testing::Contains("bytes 5"));
}

TEST_F(Placement, DownloadFailuresLeaveNothing) {
  std::string dir = pool_.join("catalog/s");
  fs::create_directories(dir);
  auto st = downloadToFile(core::Context(), client_, srv_.url("/missing"), dir + "/a.msu", tracker_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected status 404 Not Found");

  // The cap: exactly the limit passes, one byte more fails.
  ASSERT_TRUE(downloadToFile(core::Context(), client_, srv_.url("/big"), dir + "/ok.msu", {}, 1025));
  tracked_.clear();
  st = downloadToFile(core::Context(), client_, srv_.url("/big"), dir + "/b.msu", tracker_, 1024);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exceeds the 1024 byte size limit");
  // A started live operation is always finished.
  EXPECT_TRUE(tracked_.empty() || tracked_.back() == "done");

  // No announced length: the tracker starts with 0.
  tracked_.clear();
  ASSERT_TRUE(downloadToFile(core::Context(), client_, srv_.url("/chunked"), dir + "/c.msu", tracker_));
  EXPECT_EQ(tracked_.front(), "c.msu:0");
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, hence the sort. Only the two successes may remain: the 404 for
  // a.msu and the capped b.msu leave nothing behind, not even under a temporary name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"c.msu", "ok.msu"}));
}

}  // namespace
}  // namespace corvane::server
