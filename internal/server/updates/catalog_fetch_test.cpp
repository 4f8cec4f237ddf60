// Fetching an image's updates from a catalog site on loopback https: picks, the
// download dialog, placement in the pool, the manifest, digests, cancellation and
// the site's failures.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/server/updates/catalog.h"
#include "tests/catalog_fake/catalog_fake.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using testing::CatalogFake;
using testing::FakePackage;
using testing::FakeSearch;
using testing::FakeUpdate;
using testing::PackageHeader;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs during static initialisation, before any test. The servers here answer on loopback, so a
// proxy from the environment must not get between them and the client; both spellings are set
// because programs differ in which one they read, and the last argument 1 overwrites a value
// already there.
const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

const core::Context kBg;

// Both texts have to equal what the fetch sends, character for character: searches are registered
// with the fake under them, and the request log is compared with them too.
constexpr std::string_view kOSQuery = "Cumulative Update for Windows 11 Version 23H2 for x64-based Systems";
constexpr std::string_view kNetQuery = "Cumulative Update for .NET Framework Windows 11 Version 23H2 x64";

// The number in the last parentheses is build and revision: 22631.3737 fits an image of build
// 22631 and is newer than revision 2861, the default of fetch().
const std::string kJune = "2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5039212) (22631.3737)";
// Carries no build in its title, so the revision of an image cannot mark it as installed.
const std::string kNet =
    "2024-06 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11, version 23H2 for x64 (KB5039895)";

// Both arguments go into the header only; the 65536 bytes after it are the same for each package.
// Package("KB5039212", 9999) can therefore stand for a damaged 3737 package that still looks like
// one.
std::string Package(std::string_view kb, int revision) {
  return PackageHeader(kb, revision) + "\n" + std::string(64 * 1024, 'p');
}

// Sorted because a directory iterator gives no fixed order. The error_code overload turns a folder
// that does not exist into an empty list instead of an exception, which tests rely on when they
// look at a set folder that may not have been created.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own temporary folder with a fake https site and a pool that does not exist
// yet. SetUp registers a complete, working site; a test then changes it by registering an update
// again under the same identifier or a search under the same query, runs fetch(), and compares the
// result, the pool folder, the manifest and the fake's request log.
class CatalogFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.join("certs"));
    // The certificate folder has to exist before the fake is given it, and the fake has to exist
    // before opts() asks it for its address and CA file.
    fake_ = std::make_unique<CatalogFake>(dir_.join("certs"));
    // The operating-system search: the June update, the older May one, rows that are
    // never picked (preview, out-of-band, hotpatch, an x64 and ARM64 title, another
    // release), one without a date cell.
    fake_->addUpdate({"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51", kJune, "6/11/2024",
                      {{.name = "windows11.0-kb5039212-x64.msu", .content = Package("KB5039212", 3737)}}});
    // Fits the same image as the June update but is a month older, so a fetch that took each
    // matching row would show up as an extra title and an extra file.
    fake_->addUpdate({"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a52",
                      "2024-05 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5037771) (22631.3593)",
                      "5/14/2024", {{.name = "windows11.0-kb5037771-x64.msu", .content = Package("KB5037771", 3593)}}});
    // Each of these titles has a later month than June's update or, within 2024-06, a higher
    // revision (3810 and 3739 against 3737). Without the filters one of them would win, so the
    // June pick proves that they were passed over and not merely outranked.
    const char* never[] = {
        "2024-06 Cumulative Update Preview for Windows 11 Version 23H2 for x64-based Systems (KB5039302) (22631.3810)",
        "2024-06 Out-of-band Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5040000) (22631.3739)",
        "2024-07 Hotpatch Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5040001) (22631.3880)",
        "2024-07 Cumulative Update for Windows 11 Version 23H2 for x64 and ARM64-based Systems (KB5040002) (22631.3881)",
        "2024-07 Cumulative Update for Windows 11 Version 22H2 for x64-based Systems (KB5040003) (22621.3882)",
        "2024-07 Dynamic Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5040004) (22631.3883)",
    };
    FakeSearch os;
    int n = 0;
    for (const char* title : never) {
      // The two-digit suffix completes the identifier's last group to twelve digits: 4a00 to 4a05.
      // As n is raised here, the file names on the next line run from never-1 to never-6.
      std::string id = fmt::format("2a0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a{:02d}", n++);
      fake_->addUpdate({id, title, "7/9/2024", {{.name = fmt::format("never-{}.msu", n), .content = "never"}}});
      os.ids.push_back(id);
    }
    // The two eligible rows come last, May before June, so neither the first row nor the first
    // eligible row is the right answer.
    os.ids.push_back("1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a52");
    os.ids.push_back("1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51");
    fake_->setSearch(std::string(kOSQuery), os);
    // The .NET search: the June update with two files, and May's.
    fake_->addUpdate({"3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a61", kNet, "",
                      {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = Package("KB5039895", 1)},
                       {.name = "windows11.0-kb5039895-x64-ndp35.msu", .content = Package("KB5039895-35", 1)}}});
    // The older month again, and again listed first in its search. Its row has a date while June's
    // has none, so the month in the title has to outweigh the date.
    fake_->addUpdate({"3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a62",
                      "2024-05 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11, version 23H2 for x64 (KB5037591)",
                      "5/14/2024", {{.name = "windows11.0-kb5037591-x64-ndp481.msu", .content = Package("KB5037591", 1)}}});
    fake_->setSearch(std::string(kNetQuery),
                     {.ids = {"3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a62", "3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a61"}});
  }
  void TearDown() override { fake_->release(); }

  // The client has to be given the fake's CA file, or the TLS handshake with its certificate would
  // fail before any page is read.
  CatalogOptions opts() {
    CatalogOptions o;
    o.baseURL = fake_->baseURL();
    o.client.caFile = fake_->caFile();
    return o;
  }
  // By default the image is at 22631.2861, below both May's 3593 and June's 3737, so an
  // operating-system update is wanted. Tests raise ubr to make it count as installed, or pass a
  // context they can cancel.
  catalogFetchResult fetch(int64_t build = 22631, int64_t ubr = 2861, const core::Context& ctx = kBg) {
    return fetchCatalogUpdates(ctx, root_, w11_, build, ubr, tracker_, opts());
  }
  // The folder name is the three parts of w11_ in lower case, joined with hyphens: Windows 11,
  // Version 23H2 and x64 become windows-11-version-23h2-x64.
  std::string set() const { return root_ + "/catalog/windows-11-version-23h2-x64"; }
  // A download in progress is stored under the package's name followed by .part- and a suffix. Any
  // name found here after a fetch has returned is a leftover.
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    for (const auto& f : FilesIn(set())) {
      if (f.find(".part-") != std::string::npos) out.push_back(f);
    }
    return out;
  }

  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // built from dir_.
  testsupport::TempDir dir_;
  std::string root_ = dir_.join("pool");
  std::unique_ptr<CatalogFake> fake_;
  productFilter w11_{"Windows 11", "Version 23H2", "x64"};
  std::vector<std::string> tracked_;
  // Notes each download's name in the order the fetch announces it, and hands back callbacks that
  // do nothing. tracked_ is not cleared between fetches, so a test that fetches twice has to
  // compare it after the first.
  DownloadTracker tracker_ = [this](const std::string& name, int64_t) {
    tracked_.push_back(name);
    return DownloadOp{[](int64_t) {}, [] {}};
  };
};

// The full path with nothing in the pool: two updates are picked, three files are downloaded and
// both updates are recorded. A second fetch over the same pool then has to leave the files alone.
TEST_F(CatalogFetch, PlacesTheNewestUpdatesAndRecordsThem) {
  catalogFetchResult r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.fetched, ElementsAre(kJune, kNet));
  EXPECT_THAT(r.alreadyInstalled, IsEmpty());
  // Counts files, not updates: one for June's operating-system update and two for .NET, while
  // fetched above lists two titles.
  EXPECT_EQ(r.downloaded, 3);
  EXPECT_EQ(r.reused, 0);
  EXPECT_EQ(r.present, 0);
  // Files are announced in the order of the dialog, ndp481 before ndp35. The folder listing below
  // has them the other way round only because FilesIn sorts.
  EXPECT_THAT(tracked_, ElementsAre("windows11.0-kb5039212-x64.msu", "windows11.0-kb5039895-x64-ndp481.msu",
                                    "windows11.0-kb5039895-x64-ndp35.msu"));
  EXPECT_EQ(core::ReadFile(set() + "/windows11.0-kb5039212-x64.msu").value_or(""), Package("KB5039212", 3737));
  EXPECT_THAT(FilesIn(set()), ElementsAre("corvane-updates.json", "windows11.0-kb5039212-x64.msu",
                                          "windows11.0-kb5039895-x64-ndp35.msu", "windows11.0-kb5039895-x64-ndp481.msu"));
  struct stat sb {};
  ASSERT_EQ(::stat((set() + "/windows11.0-kb5039212-x64.msu").c_str(), &sb), 0);
  // The mask keeps the permission bits and drops the file type, which st_mode also holds. Only the
  // owner may read and write a placed package.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The searches, each pick's dialog and its files, in order; the dialog's other
  // links are never fetched and every form was the site's.
  EXPECT_THAT(fake_->log(),
              ElementsAre("GET /Search.aspx?q=" + std::string(kOSQuery),
                          "POST /DownloadDialog.aspx 1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51",
                          "GET /files/windows11.0-kb5039212-x64.msu", "GET /Search.aspx?q=" + std::string(kNetQuery),
                          "POST /DownloadDialog.aspx 3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a61",
                          "GET /files/windows11.0-kb5039895-x64-ndp481.msu",
                          "GET /files/windows11.0-kb5039895-x64-ndp35.msu"));
  // The fake checks the posted form itself, since the log shows no more of it than the identifier.
  EXPECT_EQ(fake_->badForms(), 0);

  // Read back from disk, so this covers what a later reader of the pool gets and not just the
  // fetch's own result.
  poolManifest m = readPoolManifest(set());
  EXPECT_EQ(m.set, "Windows 11 Version 23H2 x64");
  ASSERT_EQ(m.updates.size(), 2u);
  EXPECT_EQ(m.updates[0].kind, "os");
  EXPECT_EQ(m.updates[0].title, kJune);
  EXPECT_EQ(m.updates[0].kb, "KB5039212");
  EXPECT_EQ(m.updates[0].month, "2024-06");
  EXPECT_EQ(m.updates[0].build, "22631.3737");
  // The site writes month first: 6/11/2024 is 11 June, stored as midnight UTC.
  EXPECT_EQ(m.updates[0].date.formatUTC(), "2024-06-11T00:00:00Z");
  EXPECT_EQ(m.updates[0].source, "catalog");
  EXPECT_THAT(m.updates[0].files, ElementsAre("windows11.0-kb5039212-x64.msu"));
  EXPECT_EQ(m.updates[1].kind, "dotnet");
  EXPECT_TRUE(m.updates[1].date.isZero());  // its row has no date cell
  EXPECT_THAT(m.updates[1].files,
              ElementsAre("windows11.0-kb5039895-x64-ndp481.msu", "windows11.0-kb5039895-x64-ndp35.msu"));

  // A second fetch finds every file present and asks for none of them again.
  size_t before = fake_->log().size();
  r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.downloaded, 0);
  EXPECT_EQ(r.present, 3);
  // Only entries added since the first fetch are looked at. The searches may be asked again; what
  // must not recur is a request below /files/.
  for (size_t i = before; i < fake_->log().size(); ++i) EXPECT_THAT(fake_->log()[i], Not(HasSubstr("/files/")));
  // Recording an update a second time must not add a second entry for it.
  EXPECT_EQ(readPoolManifest(set()).updates.size(), 2u);
}

// Packages are shared between the sets of one pool. A file already held by another set is linked
// into this one when its bytes match the published digest, and is downloaded when they do not.
TEST_F(CatalogFetch, ReusesAnotherSetsCopyByHardLink) {
  std::string other = root_ + "/catalog/windows-11-version-22h2-x64";
  fs::create_directories(other);
  // Exactly the bytes the fake publishes for this name, so the digest check accepts the copy.
  testsupport::WriteFile(other + "/windows11.0-kb5039895-x64-ndp481.msu", Package("KB5039895", 1));
  catalogFetchResult r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  // Of the three files two are downloaded and one is linked; the fake confirms below that the
  // linked one was never requested.
  EXPECT_EQ(r.downloaded, 2);
  EXPECT_EQ(r.reused, 1);
  EXPECT_EQ(fake_->fileRequests("windows11.0-kb5039895-x64-ndp481.msu"), 0);
  struct stat a {}, b {};
  ASSERT_EQ(::stat((other + "/windows11.0-kb5039895-x64-ndp481.msu").c_str(), &a), 0);
  ASSERT_EQ(::stat((set() + "/windows11.0-kb5039895-x64-ndp481.msu").c_str(), &b), 0);
  // Two names with the same inode number are one file on disk. A plain copy would have equal bytes
  // but a number of its own.
  EXPECT_EQ(a.st_ino, b.st_ino);

  // A copy that is not the published file is passed over and the file downloaded.
  fs::remove_all(set());
  // This copy sits in the folder of another source and has the right name but other bytes, so a
  // match by name alone would put the wrong file into the set.
  std::string wsus = root_ + "/wsus/windows-11-version-23h2-x64";
  fs::create_directories(wsus);
  testsupport::WriteFile(wsus + "/windows11.0-kb5039212-x64.msu", "something else");
  // Takes away the copy that could be reused. Otherwise ndp481 would be linked once more and the
  // counts would be 2 and 1 instead of 3 and 0.
  fs::remove(other + "/windows11.0-kb5039895-x64-ndp481.msu");
  r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_EQ(r.downloaded, 3);
  EXPECT_EQ(r.reused, 0);
  EXPECT_EQ(core::ReadFile(set() + "/windows11.0-kb5039212-x64.msu").value_or(""), Package("KB5039212", 3737));
  // The rejected copy belongs to another set and must stay as it was, neither replaced nor
  // deleted.
  EXPECT_EQ(core::ReadFile(wsus + "/windows11.0-kb5039212-x64.msu").value_or(""), "something else");
}

// Revision 3737 is exactly that of the June title, so equal counts as installed, not only higher.
// The update is then reported under alreadyInstalled and its file is not requested.
TEST_F(CatalogFetch, AnImageAtTheNewestRevisionAlreadyHasIt) {
  catalogFetchResult r = fetch(22631, 3737);
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.alreadyInstalled, ElementsAre(kJune));
  EXPECT_THAT(r.fetched, ElementsAre(kNet));
  EXPECT_EQ(fake_->fileRequests("windows11.0-kb5039212-x64.msu"), 0);
  // Only the .NET update is recorded; an update the image already has does not enter the manifest,
  // because no file of it was placed.
  EXPECT_EQ(readPoolManifest(set()).updates.size(), 1u);

  // Only the .NET search failing: the installed update alone is no failure.
  fake_->setSearch(std::string(kNetQuery), {.status = 503});
  // Revision 3800 is past June's 3737. Nothing is fetched this time, yet the call succeeds,
  // because the operating-system query had a valid answer.
  r = fetch(22631, 3800);
  EXPECT_TRUE(r.err);
  EXPECT_THAT(r.alreadyInstalled, ElementsAre(kJune));
}

TEST_F(CatalogFetch, APackageThatDoesNotMatchItsDigestIsDiscarded) {
  // Registered under June's identifier, this replaces the good version. The digest in the dialog
  // is that of content, while the server sends the tampered bytes.
  fake_->addUpdate({"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51", kJune, "6/11/2024",
                    {{.name = "windows11.0-kb5039212-x64.msu",
                      .content = Package("KB5039212", 3737),
                      .tampered = Package("KB5039212", 9999)}}});
  catalogFetchResult r = fetch();
  // The .NET update still came.
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.fetched, ElementsAre(kNet));
  // One request and no more: a mismatch does not lead to another try.
  EXPECT_EQ(fake_->fileRequests("windows11.0-kb5039212-x64.msu"), 1);
  EXPECT_FALSE(fs::exists(set() + "/windows11.0-kb5039212-x64.msu"));
  // The rejected bytes are gone under the temporary name as well as under the final one.
  EXPECT_THAT(partFiles(), IsEmpty());
  auto m = readPoolManifest(set());
  ASSERT_EQ(m.updates.size(), 1u);
  EXPECT_EQ(m.updates[0].kind, "dotnet");

  // Last, the mismatch is the fetch's error; an update of two files keeps the one
  // that matched and is not recorded.
  fake_->setSearch(std::string(kOSQuery), {.status = 503});
  fake_->addUpdate({"3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a61", kNet, "",
                    {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = Package("KB5039895", 1)},
                     {.name = "windows11.0-kb5039895-x64-ndp35.msu", .content = Package("KB5039895-35", 1),
                      .tampered = "corrupt"}}});
  // Clears the .NET files placed by the first fetch, which would otherwise be found present and
  // never downloaded from the tampered source.
  fs::remove_all(root_);
  r = fetch();
  // The operating-system search fails and the .NET update is incomplete, so nothing was fetched
  // and the call as a whole fails with the last error.
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error().message(),
              ::testing::StartsWith("downloading windows11.0-kb5039895-x64-ndp35.msu: windows11.0-kb5039895-x64-ndp35.msu "
                                    "does not match its published SHA-256 digest (published "));
  // The matching first file stays for a later fetch to find. The manifest's corvane-updates.json
  // is absent too, as an update is recorded only once all its files are in place.
  EXPECT_THAT(FilesIn(set()), ElementsAre("windows11.0-kb5039895-x64-ndp481.msu"));
}

// The file name comes from the dialog's address: anything but one plain package
// name (a bare extension, a drive, a backslash) is refused, so the name can never
// point beside or at the set folder.
TEST_F(CatalogFetch, AddressesWithoutAPlainPackageNameAreRefused) {
  // Valid bytes throughout, so a refusal in this test can only come from the address and not from
  // the digest.
  const std::string content = Package("KB5039212", 3737);
  struct Case {
    std::string tail, shown;
  } cases[] = {{"/d/.msu", ".msu"}, {"/d/sub\\.cab", ".cab"}, {"/d/C:x.msu", "C:x.msu"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    fake_->addUpdate({"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51", kJune, "6/11/2024",
                      {{.name = "windows11.0-kb5039212-x64.msu", .content = content, .url = fake_->baseURL() + c.tail}}});
    // Starts each case with an empty pool, so files and records from the case before cannot
    // satisfy its checks.
    fs::remove_all(root_);
    catalogFetchResult r = fetch();
    ASSERT_TRUE(r.err) << r.err.error().message();
    EXPECT_THAT(r.fetched, ElementsAre(kNet));
    auto m = readPoolManifest(set());
    ASSERT_EQ(m.updates.size(), 1u);
    EXPECT_EQ(m.updates[0].kind, "dotnet");
    // Matches on the KB number instead of the whole name, which also catches a temporary file or a
    // name cut differently from the address.
    EXPECT_THAT(FilesIn(set()), Not(::testing::Contains(::testing::HasSubstr("kb5039212"))));
  }
  // Last, the refusal is the fetch's error.
  fake_->setSearch(std::string(kOSQuery), {.status = 503});
  fake_->addUpdate({"3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a61", kNet, "",
                    {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = Package("KB5039895", 1),
                      .url = fake_->baseURL() + "/d/.msu"}}});
  fs::remove_all(root_);
  catalogFetchResult r = fetch();
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "downloading .msu: not a plain .msu or .cab file name");
  // Refused before anything was written: there is no package, no temporary file and no manifest.
  EXPECT_THAT(FilesIn(set()), IsEmpty());
}

TEST_F(CatalogFetch, PlainHttpPackageAddressesAreCheckedAgainstTheDialogsDigests) {
  // The download servers the dialog points at answer on plain http.
  std::mutex mu;
  std::map<std::string, std::string> served;
  std::vector<std::string> asked;
  // The handler runs on the server's own thread while the test changes served and reads asked, so
  // both are touched only under mu. The path is noted before the lookup, which means that a
  // request for an unknown file would show up in asked as well.
  httpd::testing::TestServer dl([&](httpd::ResponseWriter& w, httpd::Request& r) {
    std::lock_guard lk(mu);
    asked.push_back(r.Path());
    auto it = served.find(r.Path());
    if (it == served.end()) return httpd::NotFound(w, r);
    (void)w.Write(it->second);
  });
  const std::string june = "windows11.0-kb5039212-x64.msu";
  const std::string content = Package("KB5039212", 3737);
  served["/d/" + june] = content;
  // The url sends the client to the other server, while the digest in the dialog is still that of
  // content.
  fake_->addUpdate({"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51", kJune, "6/11/2024",
                    {{.name = june, .content = content, .url = dl.url("/d/" + june)}}});
  // Guards the test itself: were this server on https, the rest would pass without showing
  // anything about plain http.
  ASSERT_EQ(dl.url("").substr(0, 7), "http://");
  catalogFetchResult r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.fetched, ElementsAre(kJune, kNet));
  EXPECT_EQ(core::ReadFile(set() + "/" + june).value_or(""), content);
  // The package came from the address in the dialog and not from the fake's own /files/ path.
  EXPECT_EQ(fake_->fileRequests(june), 0);
  {
    std::lock_guard lk(mu);
    EXPECT_THAT(asked, ElementsAre("/d/" + june));
  }

  // Bytes that are not the published ones never take the package's name.
  fs::remove_all(root_);
  {
    std::lock_guard lk(mu);
    // Only the served bytes change; the dialog still publishes the digest of revision 3737, so the
    // same address now delivers a mismatch.
    served["/d/" + june] = Package("KB5039212", 9999);
  }
  r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.fetched, ElementsAre(kNet));
  EXPECT_FALSE(fs::exists(set() + "/" + june));
  EXPECT_THAT(partFiles(), IsEmpty());
}

TEST_F(CatalogFetch, CancellingDuringADownloadLeavesNoPartialFile) {
  fake_->addUpdate({"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51", kJune, "6/11/2024",
                    {{.name = "windows11.0-kb5039212-x64.msu", .content = Package("KB5039212", 3737), .slow = true}}});
  // Derived from kBg, so cancelling stops this one fetch and leaves the shared context usable for
  // other tests.
  auto [ctx, cancel] = core::Context::WithCancel(kBg);
  // Written by the canceller thread and read by the test only after join(), which is why it needs
  // no lock.
  std::vector<std::string> midway;
  // Cancelled once the download has its temporary file: the fake holding the body
  // back says nothing about whether the client has created that file yet.
  std::jthread canceller([&, cancel = cancel] {
    // Polls until a temporary file appears; before the set folder exists partFiles() is simply
    // empty. The result of WaitFor is ignored so that cancel() runs in either case and the fetch
    // cannot hang on the held-back body. If no file was seen, the size check on midway fails
    // instead.
    testsupport::WaitFor([&] {
      midway = partFiles();
      return !midway.empty();
    });
    cancel();
  });
  catalogFetchResult r = fetch(22631, 2861, ctx);
  canceller.join();
  ASSERT_FALSE(r.err);
  // Callers have to be able to tell a cancelled fetch from a failed one, so the error must still
  // match ErrCanceled after any text added to it.
  EXPECT_TRUE(r.err.error().is(core::ErrCanceled)) << r.err.error().message();
  ASSERT_EQ(midway.size(), 1u);  // the download was under way in a temporary file
  EXPECT_THAT(midway[0], HasSubstr("windows11.0-kb5039212-x64.msu.part-"));
  EXPECT_THAT(partFiles(), IsEmpty());
  EXPECT_FALSE(fs::exists(set() + "/windows11.0-kb5039212-x64.msu"));
  // The .NET query was not asked once the fetch was cancelled.
  for (const auto& l : fake_->log()) EXPECT_THAT(l, Not(HasSubstr(".NET")));
}

TEST_F(CatalogFetch, TheSitesFailuresBecomeTheQueriesMessages) {
  // A plain http server a package might be redirected to.
  httpd::testing::TestServer plain([](httpd::ResponseWriter& w, httpd::Request&) { (void)w.Write("x"); });
  // os and net are the fake's answers to the two searches, and setup makes changes that go beyond
  // them. A default FakeSearch lists no rows, which the fetch reports as no matching results.
  struct Case {
    std::string name;
    FakeSearch os, net;
    std::function<void()> setup;
    std::string want;  // the error, or empty when the fetch succeeds
    std::vector<std::string> fetched;
  };
  const std::string june = "1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51";
  const std::string net = "3b0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a61";
  // When nothing is fetched the last query's error is returned, so the expected messages name the
  // .NET query. That is why the page over the cap is served to both searches: with an empty .NET
  // answer the error would be the missing results instead. The cap is 4 MiB, 4194304 bytes, and a
  // page of exactly that size is still read.
  std::vector<Case> cases = {
      {"503", {.status = 503}, {.status = 503}, {}, ".NET cumulative search: unexpected status 503 Service Unavailable"},
      {"no results", {}, {}, {}, ".NET cumulative: no matching catalog results"},
      {"os fails, .NET fetched", {.status = 503}, {.ids = {net}}, {}, "", {kNet}},
      {"a cut page is read as far as it came", {.ids = {june}, .cut = true}, {}, {}, "", {kJune}},
      {"a page of exactly the cap", {.ids = {june}, .padTo = 4194304}, {}, {}, "", {kJune}},
      {"a page one byte over the cap", {.ids = {june}, .padTo = 4194305}, {.ids = {june}, .padTo = 4194305}, {},
       ".NET cumulative search: catalog response too large"},
      {"a redirect on the site is followed",
       {.redirect = "/Search.aspx?q=June"}, {}, [&] { fake_->setSearch("June", {.ids = {june}}); }, "", {kJune}},
      // The published digest vouches for a package wherever it is fetched from.
      {"a package redirected to plain http", {.status = 503}, {.ids = {net}}, [&] {
         // The plain server answers x to everything, and x is also the published content, so the
         // redirected download matches its digest.
         fake_->addUpdate({net, kNet, "",
                           {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = "x",
                             .redirect = plain.url("/windows11.0-kb5039895-x64-ndp481.msu")}}});
       },
       "", {kNet}},
      {"a package redirected to plain http that is not the published one", {.status = 503}, {.ids = {net}}, [&] {
         // Same redirect, but the published content is y while the server sends x, so the digest
         // rejects it.
         fake_->addUpdate({net, kNet, "",
                           {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = "y",
                             .redirect = plain.url("/windows11.0-kb5039895-x64-ndp481.msu")}}});
       },
       "does not match its published SHA-256 digest"},
      {"a plain http address without digests", {.status = 503}, {.ids = {net}}, [&] {
         // The final false leaves the digests out of the dialog. With nothing to compare the bytes
         // to, the file is refused.
         fake_->addUpdate({net, kNet, "",
                           {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = "x",
                             .url = plain.url("/windows11.0-kb5039895-x64-ndp481.msu")}},
                           false});
       },
       "downloading windows11.0-kb5039895-x64-ndp481.msu: the catalog publishes no digest for it"},
      {"a dialog without digests", {.status = 503}, {.ids = {net}}, [&] {
         // Here the package stays on the https site and is refused all the same: the missing
         // digest decides, not the kind of address.
         fake_->addUpdate({net, kNet, "", {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = "x"}}, false});
       },
       "downloading windows11.0-kb5039895-x64-ndp481.msu: the catalog publishes no digest for it"},
  };
  // Undoes what an earlier case's setup registered under these two identifiers. It also cuts the
  // .NET update to one file, so each case turns on a single package.
  auto restoreJune = [&] {
    fake_->addUpdate({june, kJune, "6/11/2024",
                      {{.name = "windows11.0-kb5039212-x64.msu", .content = Package("KB5039212", 3737)}}});
    fake_->addUpdate({net, kNet, "", {{.name = "windows11.0-kb5039895-x64-ndp481.msu", .content = Package("KB5039895", 1)}}});
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    restoreJune();
    fake_->setSearch(std::string(kOSQuery), c.os);
    fake_->setSearch(std::string(kNetQuery), c.net);
    // Comes after restoreJune and the two searches because it overrides parts of them; run
    // earlier, its changes would be lost.
    if (c.setup) c.setup();
    catalogFetchResult r = fetch();
    if (c.want.empty()) {
      EXPECT_TRUE(r.err) << r.err.error().message();
    } else {
      // Has to be an ASSERT, as the next line reads the error and there is none when the fetch
      // succeeded.
      ASSERT_FALSE(r.err);
      EXPECT_THAT(r.err.error().message(), HasSubstr(c.want));
    }
    // Compared in failing cases too, where the expected list is empty: an error must not come with
    // titles reported as fetched.
    EXPECT_EQ(r.fetched, c.fetched);
    EXPECT_THAT(partFiles(), IsEmpty());
  }
}

// A partial success returns no error, so the step that failed has to be reported beside it in
// failures, under the query's label.
TEST_F(CatalogFetch, AStepThatFailedBesideOthersIsNamed) {
  fake_->setSearch(std::string(kOSQuery), {.status = 503});
  catalogFetchResult r = fetch();
  ASSERT_TRUE(r.err) << r.err.error().message();
  EXPECT_THAT(r.fetched, ElementsAre(kNet));
  EXPECT_THAT(r.failures, ElementsAre("cumulative update search: unexpected status 503 Service Unavailable"));
  // With nothing fetched the error says it, once.
  fake_->setSearch(std::string(kNetQuery), {.status = 503});
  fs::remove_all(root_);
  r = fetch();
  ASSERT_FALSE(r.err);
  // Both searches failed, but the returned error already carries the message; listing it here as
  // well would show it twice.
  EXPECT_THAT(r.failures, IsEmpty());
}

// A build without the catalog's address never asks it; a site that cannot be reached
// is named once, in plain words, with what to check.
TEST_F(CatalogFetch, AnAddressNotSetUpIsNeverAskedAndAnUnreachableSiteIsNamedOnce) {
  // The host is judged without regard to case or a trailing dot, so Catalog.INVALID. counts as the
  // reserved .invalid domain. An empty text and one that is no address count as not set up too.
  for (const char* url : {"https://catalog.update.corvane.invalid", "https://Catalog.INVALID./x", "", "not a url"}) {
    SCOPED_TRACE(url);
    CatalogOptions o = opts();
    o.baseURL = url;
    EXPECT_FALSE(catalogAddressSetUp(url));
    catalogFetchResult r = fetchCatalogUpdates(kBg, root_, w11_, 22631, 2861, tracker_, o);
    ASSERT_FALSE(r.err);
    EXPECT_TRUE(r.err.error().is(ErrCatalogNotSetUp));
    EXPECT_THAT(r.err.error().message(), ::testing::StartsWith("Microsoft Update Catalog: not set up in this build"));
  }
  // The refusal comes before any work on the pool, so not even the catalog folder is created.
  EXPECT_FALSE(fs::exists(root_ + "/catalog"));
  EXPECT_TRUE(catalogAddressSetUp(fake_->baseURL()));
  EXPECT_TRUE(catalogAddressSetUp("https://www.catalog.update.microsoft.com"));

  CatalogOptions closed = opts();
  // A port that was just free has no listener, so the connection is refused at once and no time
  // limit has to run out.
  closed.baseURL = fmt::format("https://127.0.0.1:{}", testsupport::FreePort());
  catalogFetchResult r = fetchCatalogUpdates(kBg, root_, w11_, 22631, 2861, tracker_, closed);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.err.error().is(ErrCatalogUnreachable));
  EXPECT_EQ(r.err.error().message(),
            "Microsoft Update Catalog could not be reached: no connection to 127.0.0.1 could be made - check this "
            "server's internet access, its firewall and any proxy it must use");
  EXPECT_THAT(r.failures, IsEmpty());
}

TEST_F(CatalogFetch, ASlowPageRunsIntoItsTimeLimit) {
  // The page has a valid row, but it is held back. Only the time limit can end the request, and
  // the row must not be used.
  fake_->setSearch(std::string(kOSQuery), {.ids = {"1f0c7a2e-3b4d-4e5f-8a9b-0c1d2e3f4a51"}, .slow = true});
  fake_->setSearch(std::string(kNetQuery), {.slow = true});
  CatalogOptions o = opts();
  // Short enough to keep the test quick, as both searches have to run into it one after the other.
  o.pageTimeLimit = std::chrono::milliseconds(300);
  catalogFetchResult r = fetchCatalogUpdates(kBg, root_, w11_, 22631, 2861, tracker_, o);
  ASSERT_FALSE(r.err);
  EXPECT_THAT(r.err.error().message(), ::testing::StartsWith(".NET cumulative search: "));
}

TEST(CatalogTitles, ThePoolsReadingOfTitles) {
  // 1718064000 is 11 June 2024, 00:00 UTC. The month, KB and build checked below are all read from
  // the title.
  poolUpdate u = entryUpdate("id", kJune, core::Time::FromUnix(1718064000));
  EXPECT_EQ(u.title, kJune);
  EXPECT_EQ(u.month, "2024-06");
  EXPECT_EQ(u.kb, "KB5039212");
  EXPECT_EQ(u.build, "22631.3737");
  // entryUpdate leaves the kind open; the title reader's facts below supply os or dotnet.
  EXPECT_TRUE(u.kind.empty());
  EXPECT_TRUE(entryUpdate("id", kNet, {}).build.empty());
  catalogTitleReader r = poolTitleReader();
  EXPECT_EQ(r.facts(kJune).Kind, "os");
  EXPECT_EQ(r.facts(kNet).Kind, "dotnet");
  EXPECT_EQ(r.facts(kJune).Build, 22631);
  EXPECT_EQ(r.facts(kJune).UBR, 3737);
  // Both titles are of 2024-06 and neither entry has a date, so the month cannot decide between
  // them. The second has the higher revision, 3738 against 3737.
  catalogEntry a{"a", kJune}, b{"b", "2024-06 Cumulative Update for Windows 11 (KB5039213) (22631.3738)"};
  EXPECT_TRUE(r.newer(b, a));
  // Checked both ways round because the order has to be strict: two updates can never each be
  // newer than the other.
  EXPECT_FALSE(r.newer(a, b));
}

}  // namespace
}  // namespace corvane::server
