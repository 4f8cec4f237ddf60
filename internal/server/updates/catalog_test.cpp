/*
 * Checks the steps of a catalog fetch one at a time: building the queries, reading search pages
 * and download dialogs, filtering and picking updates, and the page requests themselves. The
 * parsing and picking tests call plain functions on handwritten pages and titles and need no
 * server. The request tests go through a real HTTP client to a small server on loopback, whose
 * handler chooses a reply by path and logs what it received. That log is shared between the
 * server's thread and the test, so it is guarded by a mutex. The last test adds a TLS server to
 * check redirects.
 */
#include "internal/server/updates/catalog.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpd/testing/testutil.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using httpd::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Evaluated before the tests start, so that a proxy named in the environment is not used for the
// loopback servers below.
const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

const core::Context kBg;

// One result row shaped like the catalog's search page.
std::string Row(std::string_view id, int n, std::string_view title, std::string_view date) {
  // The title is set on a line of its own between spaces, so a parser that does not trim it would
  // fail the title checks. Identifier and row number are repeated in the cells' ids, where the
  // date cell is told apart by its C4.
  std::string out = fmt::format(
      "<tr id=\"{0}_R{1}\"><td class=\"resultsbottomBorder\"><a id='{0}_link' href=\"javascript:void(0);\" "
      "onclick='goToDetails(\"{0}\");' class=\"contentTextItemSpacerNoBreakLink\">\n            {2}\n        </a>"
      "</td><td class=\"resultsbottomBorder\" id=\"{0}_C3_R{1}\">Windows 11</td>",
      id, n, title);
  // An empty date leaves out the whole cell, not just its text, which is the case a row without a
  // date has to cover.
  if (!date.empty()) {
    out += fmt::format("<td class=\"resultsbottomBorder\" id=\"{0}_C4_R{1}\">\n            {2}\n        </td>", id, n,
                       date);
  }
  return out + "</tr>\n";
}

TEST(CatalogQueries, HaveTheSitesExactTexts) {
  // The order is part of the result: the operating-system query comes first, .NET second.
  auto q = catalogQueries("Windows 11", "Version 23H2", "x64");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].label, "cumulative update");
  EXPECT_EQ(q[0].kind, "os");
  EXPECT_EQ(q[0].text, "Cumulative Update for Windows 11 Version 23H2 for x64-based Systems");
  EXPECT_EQ(q[1].label, ".NET cumulative");
  EXPECT_EQ(q[1].kind, "dotnet");
  EXPECT_EQ(q[1].text, "Cumulative Update for .NET Framework Windows 11 Version 23H2 x64");

  // An empty release must leave no double space behind. The architecture is spelled for the site
  // in the first query, ARM64-based, but goes into the .NET query as given, arm64.
  auto w10 = catalogQueries("Windows 10", "", "arm64");
  EXPECT_EQ(w10[0].text, "Cumulative Update for Windows 10 for ARM64-based Systems");
  EXPECT_EQ(w10[1].text, "Cumulative Update for .NET Framework Windows 10 arm64");
  EXPECT_EQ(catalogQueries("Windows 10", "Version 22H2", "x86")[0].text,
            "Cumulative Update for Windows 10 Version 22H2 for x86-based Systems");
  // An architecture without a known wording gives an empty text rather than a guess.
  EXPECT_EQ(catalogArchWords("ia64"), "");

  // The base address ends in a slash here and has none in the next check; both must give a single
  // slash before Search.aspx. Spaces become plus signs, while the hyphen stays.
  EXPECT_EQ(catalogSearchURL("https://cat.example/", q[0].text),
            "https://cat.example/Search.aspx?q=Cumulative+Update+for+Windows+11+Version+23H2+for+x64-based+Systems");
  EXPECT_EQ(catalogSearchURL("https://cat.example", q[1].text),
            "https://cat.example/Search.aspx?q=Cumulative+Update+for+.NET+Framework+Windows+11+Version+23H2+x64");
  // These characters would end or split the query if sent as they are, so each becomes a percent
  // sign and its hex code: the ampersand turns into %26.
  EXPECT_EQ(queryEscape("a&b=c/d\"e"), "a%26b%3Dc%2Fd%22e");
}

TEST(CatalogSearch, ParsesRowsTitlesAndDates) {
  std::string page = "<html><table>";
  // The title has a space, a line break, a tab and another space in its middle. They must come out
  // as one space, or the title would not match what the rest of the code reads.
  page += Row("0b1e2c3d-0000-4a1b-9c2d-00000000000a", 1,
              "2023-10 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems \n\t (KB5031354) (22631.2428)",
              "10/31/2023");
  page += Row("0b1e2c3d-0000-4a1b-9c2d-00000000000b", 2, "Tom &amp; Jerry Update (KB1)", "");  // no date cell
  // There is no month 13, so the date is dropped, but the row itself is kept with a zero date.
  page += Row("0b1e2c3d-0000-4a1b-9c2d-00000000000c", 3, "Bad date (KB2)", "13/40/2023");
  page += Row("0b1e2c3d-0000-4a1b-9c2d-00000000000d", 4, "Short date (KB3)", "1/2/2024");
  // Upper-case identifiers are not the catalog's: no row.
  page += Row("0B1E2C3D-0000-4A1B-9C2D-00000000000E", 5, "Upper (KB4)", "1/2/2024");
  page += "</table></html>";

  auto rows = parseCatalogSearch(page);
  // Five rows go in and four come out, as the one with the upper-case identifier is not
  // recognised.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].UpdateID, "0b1e2c3d-0000-4a1b-9c2d-00000000000a");
  EXPECT_EQ(rows[0].Title,
            "2023-10 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5031354) (22631.2428)");
  EXPECT_EQ(rows[0].Date.formatUTC(), "2023-10-31T00:00:00Z");
  // Entities are left as the page has them; the title is not decoded.
  EXPECT_EQ(rows[1].Title, "Tom &amp; Jerry Update (KB1)");
  EXPECT_TRUE(rows[1].Date.isZero());
  EXPECT_TRUE(rows[2].Date.isZero());
  // Month first and without leading zeros: 1/2/2024 is 2 January.
  EXPECT_EQ(rows[3].Date.formatUTC(), "2024-01-02T00:00:00Z");
  EXPECT_TRUE(parseCatalogSearch("<html>We did not find any results</html>").empty());
}

TEST(CatalogSearch, FiltersByReleaseAndArchitecture) {
  // All entries share one identifier because the filter looks at titles only; the checks below
  // compare titles for the same reason.
  auto entries = [](std::initializer_list<const char*> titles) {
    std::vector<catalogEntry> v;
    for (const char* t : titles) v.push_back({.UpdateID = "id", .Title = t});
    return v;
  };
  auto titles = [](const std::vector<catalogEntry>& v) {
    std::vector<std::string> out;
    for (const auto& e : v) out.push_back(e.Title);
    return out;
  };
  auto all = entries({"W11 23H2 for x64-based Systems", "W11 23H2 for x64 and ARM64-based Systems",
                      "W11 22H2 for x64-based Systems", "W11 23H2 for ARM64-based Systems",
                      "W10 22H2 for x86-based Systems", "W10 22H2 for x86 and x64"});
  // A title that names ARM64 beside x64 is not taken for x64, whereas the next check shows that it
  // is taken for arm64.
  EXPECT_THAT(titles(filterCatalogEntries(all, "Version 23H2", "x64")), ElementsAre("W11 23H2 for x64-based Systems"));
  EXPECT_THAT(titles(filterCatalogEntries(all, "Version 23H2", "arm64")),
              ElementsAre("W11 23H2 for x64 and ARM64-based Systems", "W11 23H2 for ARM64-based Systems"));
  // An empty release matches each title, so only the architecture filters here. Naming x64 as well
  // does not rule a title out for x86.
  EXPECT_THAT(titles(filterCatalogEntries(all, "", "x86")),
              ElementsAre("W10 22H2 for x86-based Systems", "W10 22H2 for x86 and x64"));
  // The release is trimmed and compared without regard to case, so 22h2 in spaces finds 22H2. An
  // unknown architecture filters nothing, which leaves the three 22H2 titles.
  EXPECT_THAT(titles(filterCatalogEntries(all, " 22h2 ", "other")),
              ElementsAre("W11 22H2 for x64-based Systems", "W10 22H2 for x86-based Systems", "W10 22H2 for x86 and x64"));
  // Only "Version " with its space is dropped.
  EXPECT_TRUE(filterCatalogEntries(all, "Version23H2", "").empty());

  // The words are matched in any case, as OUT-OF-BAND shows.
  for (const char* t : {"2024-01 Cumulative Update Preview for Windows 11", "Dynamic Cumulative Update",
                        "OUT-OF-BAND update", "Hotpatch Cumulative Update"}) {
    EXPECT_TRUE(excludedCatalogTitle(t)) << t;
  }
  EXPECT_FALSE(excludedCatalogTitle("2024-01 Cumulative Update for Windows 11 Version 23H2 (KB5034123)"));
}

TEST(CatalogDownloadDialog, ParsesDistinctPackageAddressesInOrder) {
  // Two of the seven addresses may come through. The third repeats the first, the others end in
  // .exe or .html, stand without quotes, or use ftp. The repeat must not move the first one from
  // its place.
  std::string page = R"(
    downloadInformation[0].files[0].url = 'https://dl.example/c/kb5031354-x64_abc.msu';
    downloadInformation[0].files[1].url = "https://dl.example/d/ssu-x64.cab";
    downloadInformation[0].files[2].url = 'https://dl.example/c/kb5031354-x64_abc.msu';
    <a href="https://dl.example/setup.exe">decoy</a>
    <a href="https://dl.example/x.msu.html">decoy</a>
    unquoted https://dl.example/loose.msu here
    <a href="ftp://dl.example/old.cab">decoy</a>
  )";
  EXPECT_THAT(parseCatalogDownloadURLs(page),
              ElementsAre("https://dl.example/c/kb5031354-x64_abc.msu", "https://dl.example/d/ssu-x64.cab"));
}

TEST(CatalogDownloadDialog, ReadsThePublishedDigestsOfEachFile) {
  // The dialog's script, as the site writes it (digest: SHA-1, sha256: SHA-256, both Base64).
  std::string page = R"(<script type="text/javascript">
    downloadInformation[0] = new Object();
    downloadInformation[0].updateID = '0b1e2c3d-0000-4a1b-9c2d-00000000000a';
    downloadInformation[0].files = new Array();
    downloadInformation[0].files[0] = new Object();
    downloadInformation[0].files[0].url = 'https://dl.example/c/windows11.0-kb5031354-x64_a.msu';
    downloadInformation[0].files[0].digest = 'qZk+NkcGgWq6PiVxeFDCbJzQ2J0=';
    downloadInformation[0].files[0].sha256 = 'ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=';
    downloadInformation[0].files[0].fileName = 'windows11.0-kb5031354-x64_a.msu';
    downloadInformation[0].files[1] = new Object();
    downloadInformation[0].files[1].url = 'https://dl.example/c/ssu.cab';
    downloadInformation[0].files[2] = new Object();
    downloadInformation[0].files[2].url = 'https://dl.example/c/bad.cab';
    downloadInformation[0].files[2].sha256 = 'not*base64';
    downloadInformation[0].files[2].digest = 'qZk+NkcGgWq6PiVxeFDCbJzQ2J0';
    <a href='https://dl.example/readme.exe'>decoy</a>
  </script>)";
  // Each digest has to end up with the file of the same index. The second file has none, so a
  // parser that merely paired addresses and digests in order of appearance would give it the third
  // file's.
  auto files = parseCatalogDownloadFiles(page);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].URL, "https://dl.example/c/windows11.0-kb5031354-x64_a.msu");
  // The dialog has the digest in Base64, the result in lower-case hex: 32 bytes make 64 digits
  // here, and SHA-1's 20 bytes make 40 below.
  EXPECT_EQ(files[0].SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(files[0].SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(files[1].URL, "https://dl.example/c/ssu.cab");
  EXPECT_EQ(files[1].SHA256, "");
  EXPECT_EQ(files[1].SHA1, "");
  EXPECT_EQ(files[2].SHA256, "");  // unreadable digests count as none
  // This digest differs from the first file's only by the missing equals sign at its end, so
  // incomplete padding is enough to make it unreadable.
  EXPECT_EQ(files[2].SHA1, "");
}

// The picks run on the pool's own reading of titles and order of updates.
catalogTitleReader PoolRules() { return poolTitleReader(); }

std::vector<std::string> Ids(const std::vector<catalogEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.UpdateID);
  return out;
}

TEST(CatalogPicks, OperatingSystemUpdateFitsTheImagesBuild) {
  // The later months are traps: pre and hot are excluded kinds, old is for build 22621, and net is
  // no operating-system update although its month is the newest.
  std::vector<catalogEntry> v = {
      {"jan", "2024-01 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5034123) (22631.3007)"},
      {"feb", "2024-02 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5034765) (22631.3155)"},
      {"pre", "2024-03 Cumulative Update Preview for Windows 11 Version 23H2 for x64-based Systems (KB5035942) "
              "(22631.3374)"},
      {"hot", "2024-03 HOTPATCH Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5035943) "
              "(22631.3380)"},
      {"old", "2024-04 Cumulative Update for Windows 11 Version 22H2 for x64-based Systems (KB5036893) (22621.3447)"},
      {"net", "2024-05 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11 Version 23H2 (KB5034467)"},
  };
  // Turns an empty pick into the word none, so each check can compare plain text and a failure
  // prints readably.
  auto id = [](const std::optional<catalogEntry>& e) { return e ? e->UpdateID : std::string("none"); };
  auto rules = PoolRules();
  EXPECT_EQ(id(pickOSUpdate(v, 22631, rules)), "feb");
  EXPECT_EQ(id(pickOSUpdate(v, 22621, rules)), "old");
  // Build 0 switches the build check off. April's old then beats February's feb, and May's net
  // still does not count.
  EXPECT_EQ(id(pickOSUpdate(v, 0, rules)), "old");  // any build: the newest month
  // No title here has build 19045 and each operating-system title names one, so nothing fits.
  EXPECT_EQ(id(pickOSUpdate(v, 19045, rules)), "none");
  // A title without a build fits every image; without dates the UBR decides.
  v.push_back({"nob", "2024-02 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5034766)"});
  EXPECT_EQ(id(pickOSUpdate(v, 19045, rules)), "nob");
  // feb and nob are both of 2024-02, and nob even has the higher KB number. feb wins because it
  // has a revision, 3155, and nob has none: the revision is compared before the KB.
  EXPECT_EQ(id(pickOSUpdate(v, 22631, rules)), "feb");
  EXPECT_EQ(id(pickOSUpdate({}, 22631, rules)), "none");
}

TEST(CatalogPicks, DotNetUpdatesOfTheNewestMonthOnePerKB) {
  core::Time later = core::Time::FromUnix(1707000000);
  std::vector<catalogEntry> v = {
      {"n1", "2024-02 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11 (KB5034467)"},
      {"n2", "2024-02 Cumulative Update for .NET Framework 3.5 and 4.8 for Windows 11 (KB5034468)"},
      {"n3", "2024-01 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11 (KB5033920)"},
      {"n4", "2024-02 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11 (KB5034467)", later},
      {"n5", "2024-03 Security Only Update for .NET Framework 4.8 for Windows 11 (KB5035000)"},
      {"n6", "2024-03 Cumulative Update Preview for .NET Framework 3.5 and 4.8.1 for Windows 11 (KB5035001)"},
      {"os", "2024-03 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5035853) (22631.3296)"},
  };
  // Worked through: n5, n6 and os are no regular cumulative .NET updates, so their 2024-03 does
  // not set the newest month. That leaves 2024-02, which drops n3. n1 and n4 have the same KB and
  // n4 has a date, so n4 stands for both, and n2 remains as the other KB.
  auto rules = PoolRules();
  // n4 and n1 share a KB: the newer (later date) stands for it.
  EXPECT_THAT(Ids(pickDotNetUpdates(v, rules)), ElementsAre("n4", "n2"));
  // Security-only, preview and operating-system titles alone give an empty list, not a fallback to
  // the nearest match.
  EXPECT_TRUE(pickDotNetUpdates({v[4], v[5], v[6]}, rules).empty());
  // Without a month only the newest is taken.
  std::vector<catalogEntry> undated = {
      {"a", "Cumulative Update for .NET Framework 4.8 for Windows 10 (KB5000001)"},
      {"b", "Cumulative Update for .NET Framework 4.8 for Windows 10 (KB5000002)"},
  };
  // With neither month nor date to go by, the higher KB number, 5000002, decides. Taking both
  // would mix updates that may belong to different months.
  EXPECT_THAT(Ids(pickDotNetUpdates(undated, rules)), ElementsAre("b"));
}

// A fake catalog site: search pages, the download dialog and a few broken replies.
class CatalogFakeTest : public ::testing::Test {
 protected:
  // Runs on the server's thread. Every request is logged before its reply is chosen, so even one
  // answered with 404 appears in the log.
  void handle(httpd::ResponseWriter& w, httpd::Request& r) {
    // Read before the lock is taken, so a slow sender does not block log(). A body that cannot be
    // read is logged as a question mark, which keeps it apart from an empty one.
    auto body = r.ReadBody(1 << 20);
    {
      std::lock_guard lk(mu_);
      log_.push_back(fmt::format("{} {} q={} ua={} ct={} body={}", r.Method(), r.Path(), r.Query("q"),
                                 r.Header().Get("User-Agent"), r.Header().Get("Content-Type"), body ? *body : "?"));
    }
    const std::string& p = r.Path();
    if (p == "/Search.aspx") {
      (void)w.Write(Row("0b1e2c3d-0000-4a1b-9c2d-00000000000a", 1, r.Query("q") + " (KB5031354) (22631.2428)",
                        "10/31/2023"));
    } else if (p == "/busy/Search.aspx") {
      w.WriteHeader(503);
      (void)w.Write("busy");
    } else if (p == "/bytes") {
      // The test chooses the size through n, which lets it hit the page limit to the byte.
      size_t n = std::stoul(r.Query("n"));
      (void)w.Write(std::string(n, 'p'));
    } else if (p == "/short") {
      // Announces 100000 bytes but sends 12, so the client sees the connection end in the middle
      // of the page.
      w.Header().Set("Content-Length", "100000");
      (void)w.Write("partial page");
      (void)w.Flush();
    } else if (p == "/DownloadDialog.aspx" || p == "/plain/DownloadDialog.aspx" || p == "/none/DownloadDialog.aspx") {
      // The none and plain prefixes are reached by passing them to opts() as part of the base
      // address; the client then adds DownloadDialog.aspx as it does for the real site.
      if (p == "/none/DownloadDialog.aspx") {
        (void)w.Write("<html>no files</html>");
      } else if (p == "/plain/DownloadDialog.aspx") {
        (void)w.Write("files[0].url = 'http://dl.example/kb1.msu';");
      } else {
        (void)w.Write(
            "files[0].url = 'https://dl.example/kb1.msu'; files[1].url = 'http://dl.example/kb2.msu';"
            "files[2].url = 'https://dl.example/kb3.cab';");
      }
    } else {
      httpd::NotFound(w, r);
    }
  }
  // Returns a copy made under the lock, so a check can go through it while the server is still
  // able to add entries.
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }
  CatalogOptions opts(std::string_view base = "") {
    CatalogOptions o;
    o.baseURL = srv_.url("") + std::string(base);
    while (!o.baseURL.empty() && o.baseURL.back() == '/') o.baseURL.pop_back();
    return o;
  }

  std::mutex mu_;
  std::vector<std::string> log_;
  // Has to stay the last member. It can take requests as soon as it is built, and the handler uses
  // mu_ and log_, so they must exist before it and be destroyed after it.
  TestServer srv_{[this](httpd::ResponseWriter& w, httpd::Request& r) { handle(w, r); }};
};

TEST_F(CatalogFakeTest, SearchSendsTheQueryWithTheBrowserUserAgent) {
  CatalogOptions o = opts();
  auto client = makeCatalogClient(o);
  auto q = catalogQueries("Windows 11", "Version 23H2", "x64");
  // Without a form body the request is a GET; the log below shows this together with an empty
  // content type.
  auto page = catalogGet(kBg, client, catalogSearchURL(o.baseURL, q[0].text), std::nullopt, o);
  ASSERT_TRUE(page) << page.error().message();
  auto rows = parseCatalogSearch(*page);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Title,
            "Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (KB5031354) (22631.2428)");
  // The server logs the decoded query, so this also proves that the escaping in the address can be
  // reversed. The exact list shows that one page takes one request.
  EXPECT_THAT(log(), ElementsAre("GET /Search.aspx q=Cumulative Update for Windows 11 Version 23H2 for x64-based "
                                 "Systems ua=Mozilla/5.0 (Windows NT 10.0; Win64; x64) ct= body="));
}

TEST_F(CatalogFakeTest, PageFailuresAndLimits) {
  CatalogOptions o = opts();
  auto client = makeCatalogClient(o);
  auto busy = catalogGet(kBg, client, srv_.url("/busy/Search.aspx"), std::nullopt, o);
  ASSERT_FALSE(busy);
  // The message has the status and its reason phrase but not the reply's body, which was the word
  // busy.
  EXPECT_EQ(busy.error().message(), "unexpected status 503 Service Unavailable");

  // The limit is 4 MiB and includes its last byte: 4194304 bytes pass and 4194305 fail. An
  // oversized page is an error and is not cut to fit.
  auto exact = catalogGet(kBg, client, srv_.url("/bytes?n=4194304"), std::nullopt, o);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 4194304u);
  auto over = catalogGet(kBg, client, srv_.url("/bytes?n=4194305"), std::nullopt, o);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "catalog response too large");

  auto cut = catalogGet(kBg, client, srv_.url("/short"), std::nullopt, o);
  // A page that breaks off counts as read, with the part that arrived. The parser can still use
  // complete rows in it.
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(*cut, "partial page");

  // A page request that cannot even connect is an error of its own.
  CatalogOptions gone = o;
  // Nothing listens on a port that was just free, so the connection itself fails and there is no
  // status to report.
  gone.baseURL = fmt::format("http://127.0.0.1:{}", testsupport::FreePort());
  EXPECT_FALSE(catalogGet(kBg, client, catalogSearchURL(gone.baseURL, "x"), std::nullopt, gone));
}

TEST_F(CatalogFakeTest, DownloadDialogPostsTheFormAndListsItsPackages) {
  CatalogOptions o = opts();
  auto client = makeCatalogClient(o);
  auto urls = catalogDownloadURLs(kBg, client, "0b1e2c3d-0000-4a1b-9c2d-00000000000a", o);
  ASSERT_TRUE(urls) << urls.error().message();
  // Plain http addresses too: their digests decide whether a file is taken.
  EXPECT_THAT(*urls, ElementsAre("https://dl.example/kb1.msu", "http://dl.example/kb2.msu", "https://dl.example/kb3.cab"));
  // Decoded, the form is updateIDs= followed by a JSON list with one object: size 0, empty
  // languages, and the identifier as both uidInfo and updateID. The exact text matters because the
  // brackets, quotes, colons and commas must all be escaped.
  EXPECT_THAT(log(), ElementsAre(
                         "POST /DownloadDialog.aspx q= ua=Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
                         "ct=application/x-www-form-urlencoded body=updateIDs="
                         "%5B%7B%22size%22%3A0%2C%22languages%22%3A%22%22%2C%22uidInfo%22%3A%22"
                         "0b1e2c3d-0000-4a1b-9c2d-00000000000a%22%2C%22updateID%22%3A%22"
                         "0b1e2c3d-0000-4a1b-9c2d-00000000000a%22%7D%5D"));

  auto none = catalogDownloadURLs(kBg, client, "id", opts("/none"));
  // The reply has status 200, but a dialog without any package address is still an error, so the
  // caller does not take it for an update with no files.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no download URLs in the catalog's response");
  auto plain = catalogDownloadURLs(kBg, client, "id", opts("/plain"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_THAT(*plain, ElementsAre("http://dl.example/kb1.msu"));
}

// A page has no published digest to vouch for it, unlike a package, so its redirect from https to
// http must be refused.
TEST(CatalogRedirects, AnHttpsCatalogIsNotDowngradedToPlainHttp) {
  testsupport::TempDir dir;
  auto certs = httpd::testing::MakeSignedCert(dir.path());
  // One handler serves both servers: /to redirects to the address in u, and any other path answers
  // with a page. Since the plain server would answer normally, the failure below can only be the
  // client's refusal.
  auto pages = [](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Path() == "/to") {
      w.Header().Set("Location", r.Query("u"));
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("page");
  };
  TestServer plain(pages);
  TestServer tls(pages, {}, &certs.tls);
  CatalogOptions o;
  // Lets the client accept the test's own certificate; without it both requests would fail in the
  // handshake and the redirect would never be seen.
  o.client.caFile = certs.caFile;
  auto client = makeCatalogClient(o);
  auto down = catalogGet(kBg, client, tls.url("/to?u=" + plain.url("/Search.aspx")), std::nullopt, o);
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), HasSubstr("a redirect from https to plain http is refused"));
  // The counterpart with the same redirect kept on https. It shows that the first request failed
  // over the change of scheme and not because redirects are refused altogether.
  auto same = catalogGet(kBg, client, tls.url("/to?u=" + tls.url("/Search.aspx")), std::nullopt, o);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(*same, "page");
}

}  // namespace
}  // namespace corvane::server
