/*
 * Checks the feed code at three levels: choosing a file name, saving and loading the state file,
 * and whole sync runs over HTTP. Name and state tests call one function with fixed input. Sync
 * tests run syncFeeds against an in-process fake whose paths each act out one server behaviour,
 * against a TLS and a plain server for redirects, and against a real nginx for genuine validators.
 * They then compare the results, the pool folder, the saved state and the requests the server saw.
 * Runs within one test share the data and pool folders, so a later run depends on what earlier
 * ones left.
 */
#include "internal/server/updates/feeds.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/httpd/testing/testutil.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using httpd::testing::TestServer;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs during static initialisation, so the variables are set before the first test makes a
// request. Both spellings are set because programs differ in which they read, and the star exempts
// every host, which keeps loopback requests from going through a proxy of the machine running the
// tests.
const bool kNoProxy = [] {
  setenv("NO_PROXY", "*", 1);
  setenv("no_proxy", "*", 1);
  return true;
}();

// Lists whatever is in the folder, hidden names and subfolders included, so an exact match on the
// result also proves that no working file was left behind. The names are sorted because readdir
// promises no order. A folder that can't be opened gives the same empty list as an empty one.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Tells a file that was replaced from one left alone: a new file renamed over the old one has
// another inode even when its text is the same. Gives 0 when the path can't be read.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// --- File names ------------------------------------------------------------------------

TEST(FeedFilename, ChoosesOverrideThenDispositionThenPath) {
  // An empty want means that no acceptable package name was found.
  struct Case {
    std::string url, override, disposition, want;
  };
  // A refused disposition falls through to the address's path, but a refused override does not:
  // "../x.msu" gives an empty name even though path.msu would do. In the third row the query is
  // dropped and %20 decoded, so "kb%203.cab?x=1" becomes "kb 3.cab".
  const Case cases[] = {
      {"https://h/dl/kb1.msu", "", "", "kb1.msu"},
      {"https://h/dl/KB2.MSU", "", "", "KB2.MSU"},  // the extension test ignores case, the name keeps it
      {"https://h/dl/kb%203.cab?x=1", "", "", "kb 3.cab"},
      {"https://h/dl/setup.exe", "", "", ""},
      {"https://h/dl/noext", "", "", ""},
      {"https://h/dl/", "", "", ""},
      {"https://h/dl/x.exe", "mine.msu", "attachment; filename=\"cd.msu\"", "mine.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=\"cd.msu\"", "cd.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=token.cab", "token.cab"},
      {"https://h/dl/x.exe", "", "attachment; filename=\" spaced.msu \"", "spaced.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=\"C:\\dir\\win.msu\"", "win.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=\"a/b/c/deep.msu\"", "deep.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename*=UTF-8''k%C3%A9b.msu", "k\xc3\xa9" "b.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=\"plain.msu\"; filename*=utf-8''ext.msu", "ext.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename*0=\"part\"; filename*1=\"s.msu\"", "parts.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=\"x.msu\";", "x.msu"},
      // Refused by the disposition, so the address's path is tried next.
      {"https://h/dl/path.msu", "", "attachment; filename=\".\"", "path.msu"},
      {"https://h/dl/path.msu", "", "attachment; filename=\"..\"", "path.msu"},
      {"https://h/dl/path.msu", "", "attachment; filename=\"tool.exe\"", "path.msu"},
      {"https://h/dl/path.msu", "", "attachment; filename=\"unterminated.msu", "path.msu"},
      {"https://h/dl/path.msu", "", "attachment; filename=\"a.msu\"; filename=\"b.msu\"", "path.msu"},
      {"https://h/dl/x.exe", "", "attachment; filename=\"a.msu\"; filename=\"b.msu\"", ""},
      // Overrides must be plain names of packages.
      {"https://h/dl/path.msu", "../x.msu", "", ""},
      {"https://h/dl/path.msu", "..", "", ""},
      {"https://h/dl/path.msu", "sub/x.msu", "", ""},
      {"https://h/dl/path.msu", "sub\\x.msu", "", ""},
      {"https://h/dl/path.msu", "C:x.msu", "", ""},
      {"https://h/dl/path.msu", "x.exe", "", ""},
      // A bare extension names no package.
      {"https://h/dl/path.msu", ".msu", "", ""},
      {"https://h/dl/.msu", "", "", ""},
      {"https://h/dl/path.cab", "", "attachment; filename=\".CAB\"", "path.cab"},
      // An encoded backslash in the path separates too: no "..\" escapes on Windows.
      {"https://h/dl/..%5C..%5Cevil.msu", "", "", "evil.msu"},
      {"https://h/dl/..%2F..%2Fevil.cab", "", "", "evil.cab"},
  };
  for (const Case& c : cases) {
    httpd::Headers h;
    // Rows without a disposition send no header at all, rather than an empty one.
    if (!c.disposition.empty()) h.Set("Content-Disposition", c.disposition);
    // The rows share this one line, so the inputs are printed to tell which of them failed.
    EXPECT_EQ(feedFilename(c.url, c.override, h), c.want) << c.url << " | " << c.override << " | " << c.disposition;
  }
}

// --- State file ---------------------------------------------------------------------------

TEST(FeedState, SavesSortedIndentedAndLoadsBack) {
  TempDir dir;
  FeedStateMap m;
  // The b address goes in before the a address, so the order expected in the file below can't come
  // from insertion order.
  m["https://b.example/2.msu"] = {.url = "https://b.example/2.msu",
                                  .etag = "\"e2\"",
                                  .filename = "2.msu",
                                  .fetched_at = core::Time::FromUnix(1700000000, 500000000)};
  m["https://a.example/1.cab"] = {.url = "https://a.example/1.cab",
                                  .last_modified = "Tue, 14 Nov 2023 22:13:20 GMT",
                                  .filename = "1.cab",
                                  .fetched_at = core::Time::FromUnix(1700000000)};
  ASSERT_TRUE(saveFeedState(dir.path(), m));
  std::string path = dir / "updates-feed-state.json";
  // Compared byte for byte: empty fields such as the first entry's etag are left out, the text
  // ends without a newline, and a fraction is cut to the digits it needs, so 500000000 nanoseconds
  // become ".5".
  EXPECT_EQ(ReadFile(path),
            "[\n"
            "  {\n"
            "    \"url\": \"https://a.example/1.cab\",\n"
            "    \"last_modified\": \"Tue, 14 Nov 2023 22:13:20 GMT\",\n"
            "    \"filename\": \"1.cab\",\n"
            "    \"fetched_at\": \"2023-11-14T22:13:20Z\"\n"
            "  },\n"
            "  {\n"
            "    \"url\": \"https://b.example/2.msu\",\n"
            "    \"etag\": \"\\\"e2\\\"\",\n"
            "    \"filename\": \"2.msu\",\n"
            "    \"fetched_at\": \"2023-11-14T22:13:20.5Z\"\n"
            "  }\n"
            "]");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The addresses are config.json's, which may carry a token: owner only, as there.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  FeedStateMap back = loadFeedState(dir.path());
  // Stops here on a wrong count, because the lookups below would add a blank entry for an address
  // that is missing.
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["https://b.example/2.msu"].etag, "\"e2\"");
  // The half second must survive the trip through text, not just the whole seconds.
  EXPECT_EQ(back["https://b.example/2.msu"].fetched_at, core::Time::FromUnix(1700000000, 500000000));
  EXPECT_EQ(back["https://a.example/1.cab"].last_modified, "Tue, 14 Nov 2023 22:13:20 GMT");
}

TEST(FeedState, UnreadableTextGivesAnEmptyMapAndDuplicatesKeepTheLast) {
  TempDir dir;
  std::string path = dir / "updates-feed-state.json";
  EXPECT_TRUE(loadFeedState(dir.path()).empty());  // missing
  // One bad element empties the whole map instead of being passed over: a number where an object
  // belongs, a url that isn't text, a time that doesn't parse. Text after the closing bracket and
  // a list that is cut short count as unreadable too.
  for (const char* bad : {"", "{}", "[1]", "[{\"url\":1}]", "[{\"url\":\"u\",\"fetched_at\":\"yesterday\"}]",
                          "[{\"url\":\"u\"}] x", "[{\"url\":\"u\""}) {
    WriteFile(path, bad);
    EXPECT_TRUE(loadFeedState(dir.path()).empty()) << bad;
  }
  // Both entries have the address "u", so the second replaces the first and one entry with b.msu
  // remains. The unknown key "extra" does no harm to its entry.
  WriteFile(path, R"([{"url":"u","filename":"a.msu","extra":true},{"url":"u","filename":"b.msu"}])");
  FeedStateMap m = loadFeedState(dir.path());
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["u"].filename, "b.msu");
}

// --- Fetching from a fake of our own ------------------------------------------------------

// Records the conditional headers of every request.
struct Seen {
  // Guards lines, which the handler appends to while serving and the test body reads between runs.
  std::mutex mu;
  std::vector<std::string> lines;  // "<path> inm=<If-None-Match> ims=<If-Modified-Since>"
  // A header that wasn't sent shows as nothing after its equals sign, so an unconditional request
  // reads "<path> inm= ims=".
  void add(const httpd::Request& r) {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("{} inm={} ims={}", r.Path(), r.Header().Get("If-None-Match"),
                                r.Header().Get("If-Modified-Since")));
  }
  // Returns a copy made under the lock, so the caller can walk it while further requests come in.
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Gives each test a fresh data folder, an empty pool inside it and a fake server that records its
// requests.
class FeedFakeTest : public ::testing::Test {
 protected:
  FeedFakeTest() {
    // The pool has to exist beforehand: a sync run doesn't create it, as
    // AMissingPoolRootFailsAtTheWorkingFile shows.
    core::MkdirAll(pool_, 0755);
  }
  void handle(httpd::ResponseWriter& w, httpd::Request& r) {
    // Recorded before the path is looked at, so requests that end in an error status are counted
    // as well.
    seen_.add(r);
    const std::string& p = r.Path();
    if (p == "/plain/kb1.msu") {  // no validators at all
      (void)w.Write("package one");
    } else if (p == "/notmod/kb.msu") {
      // Answers 304 even to a request without validators, which lets a test see that answer with
      // no state entry behind it.
      w.WriteHeader(304);
    } else if (p == "/status/kb.msu") {
      w.WriteHeader(503);
    } else if (p == "/cd/download") {
      // The path "/cd/download" names no package, so the file name can come only from this header.
      // Its value is a full Windows path, to be cut down to kb9.cab.
      w.Header().Set("Content-Disposition", "attachment; filename=\"C:\\dl\\kb9.cab\"");
      (void)w.Write("cab bytes");
    } else if (p == "/bytes/kb.msu") {
      size_t n = std::stoul(r.Query("n"));
      (void)w.Write(std::string(n, 'b'));
    } else if (p == "/short/kb.msu") {
      // Promises 100000 bytes and delivers 5000, so the client sees a download that breaks off
      // partway.
      w.Header().Set("Content-Length", "100000");
      (void)w.Write(std::string(5000, 'x'));
      (void)w.Flush();
    } else if (p == "/etag/kb.msu") {  // honours its entity tag
      // The comparison includes the quotes, so a client that stored or sent the tag without them
      // would get the full body instead of 304.
      if (r.Header().Get("If-None-Match") == "\"v1\"") {
        w.WriteHeader(304);
      } else {
        w.Header().Set("ETag", "\"v1\"");
        (void)w.Write("etag package");
      }
    } else if (p == "/to") {
      w.Header().Set("Location", r.Query("u"));
      w.WriteHeader(302);
    } else {
      httpd::NotFound(w, r);
    }
  }

  // Calls within one test share the data folder and the pool, so a second call finds the first
  // one's state and files.
  std::vector<FeedSyncResult> sync(const std::vector<FeedSource>& feeds, FeedSyncOptions opts = {}) {
    return syncFeeds(data_.path(), pool_, feeds, opts);
  }

  // Must be declared before pool_, whose initialiser builds on it.
  TempDir data_;
  std::string pool_ = data_ / "pool";
  Seen seen_;
  // Declared last so that it is destroyed first: the handler uses seen_, which must still exist
  // while the server can run.
  TestServer srv_{[this](httpd::ResponseWriter& w, httpd::Request& r) { handle(w, r); }};
};

TEST_F(FeedFakeTest, AServerWithoutValidatorsIsFetchedInFullEveryTime) {
  std::string url = srv_.url("/plain/kb1.msu");
  // The second run has a state entry from the first but no validators in it, so it can't ask
  // conditionally and fetches the whole file again.
  for (int run = 0; run < 2; ++run) {
    auto got = sync({{url, ""}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, "fetched") << got[0].message;
    EXPECT_EQ(got[0].filename, "kb1.msu");
  }
  EXPECT_THAT(seen_.all(), ElementsAre("/plain/kb1.msu inm= ims=", "/plain/kb1.msu inm= ims="));
  EXPECT_EQ(ReadFile(pool_ + "/kb1.msu"), "package one");
  EXPECT_THAT(FilesIn(pool_), ElementsAre("kb1.msu"));
  FeedStateMap st = loadFeedState(data_.path());
  ASSERT_EQ(st.count(url), 1u);
  EXPECT_EQ(st[url].filename, "kb1.msu");
  // The entry is saved even when the server gave no validators; only the tag stays empty.
  EXPECT_TRUE(st[url].etag.empty());
  EXPECT_FALSE(st[url].fetched_at.isZero());
}

TEST_F(FeedFakeTest, FailuresAndNotModifiedLeaveTheStateAlone) {
  // kb.msu is the name that three of the feeds below resolve to, so this file shows whether one of
  // the failures touches it.
  WriteFile(pool_ + "/kb.msu", "older file");
  // The results come back in the order of the feeds, and a failing feed doesn't stop those after
  // it: the fifth still gets its own result.
  auto got = sync({
      {srv_.url("/notmod/kb.msu"), ""},
      {srv_.url("/status/kb.msu"), ""},
      {srv_.url("/nothere/setup.exe"), ""},
      {srv_.url("/plain/kb1.msu"), "../x.msu"},
      {srv_.url("/short/kb.msu"), ""},
  });
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].result, "unchanged");
  EXPECT_EQ(got[0].filename, "");  // 304 without any state entry
  EXPECT_EQ(got[1].result, "failure");
  EXPECT_EQ(got[1].message, "unexpected status 503 Service Unavailable");
  EXPECT_EQ(got[2].result, "failure");
  // The address ends in setup.exe, which is no package name, yet the message is about the status:
  // the status is judged before the name.
  EXPECT_EQ(got[2].message, "unexpected status 404 Not Found");
  EXPECT_EQ(got[3].result, "failure");
  EXPECT_EQ(got[3].message, "file name override \"../x.msu\" is not a plain .msu or .cab file name");
  EXPECT_EQ(got[4].result, "failure");
  // The wording of a broken transfer isn't pinned down, only that there is some.
  EXPECT_FALSE(got[4].message.empty());
  // The refused override never reached the server.
  for (const std::string& l : seen_.all()) EXPECT_THAT(l, ::testing::Not(HasSubstr("/plain/")));
  EXPECT_FALSE(core::PathExists(data_ / "x.msu"));
  // Nothing fetched: no state file; the cut-off download left the older file as it was.
  EXPECT_FALSE(core::PathExists(data_ / "updates-feed-state.json"));
  // Also proves that the cut-off download left no working file.
  EXPECT_THAT(FilesIn(pool_), ElementsAre("kb.msu"));
  EXPECT_EQ(ReadFile(pool_ + "/kb.msu"), "older file");
}

// The validators describe the file fetched under the old name: once the feed's file
// name changes they are not sent, and the file comes under its new name.
TEST_F(FeedFakeTest, AFeedWhoseFileNameChangesIsFetchedUnderItsNewName) {
  const std::string url = srv_.url("/etag/kb.msu");
  // Each step is one run over the same folders, with the If-None-Match value that the server
  // should see in it.
  struct Step {
    const char* override;
    const char* result;
    const char* filename;
    const char* ifNoneMatch;
  } steps[] = {
      {"", "fetched", "kb.msu", ""},
      {"", "unchanged", "kb.msu", "\"v1\""},
      {"renamed.msu", "fetched", "renamed.msu", ""},  // an override added
      {"renamed.msu", "unchanged", "renamed.msu", "\"v1\""},
      {"other.msu", "fetched", "other.msu", ""},  // changed
      {"", "fetched", "kb.msu", ""},              // and taken away again
  };
  // At the last step kb.msu is still in the pool from the start and the server's tag is still
  // "v1", yet the request goes out without it, because the state entry by then names other.msu.
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE(i);
    auto got = sync({{url, st.override}});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].result, st.result) << got[0].message;
    EXPECT_EQ(got[0].filename, st.filename);
    auto seen = seen_.all();
    // One request for each run, no more: the feed isn't first tried conditionally and then again
    // in full.
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back(), fmt::format("/etag/kb.msu inm={} ims=", st.ifNoneMatch));
  }
  // Files fetched under earlier names stay in the pool; only the state entry moves on to the
  // latest name.
  EXPECT_EQ(ReadFile(pool_ + "/renamed.msu"), "etag package");
  EXPECT_EQ(ReadFile(pool_ + "/other.msu"), "etag package");
  EXPECT_EQ(loadFeedState(data_.path())[url].filename, "kb.msu");
}

TEST_F(FeedFakeTest, AFileOverTheCapFailsAndLeavesNothing) {
  WriteFile(pool_ + "/kb.msu", "older file");
  FeedSyncOptions opts;
  // The limit is inclusive: 1001 bytes fail and exactly 1000 pass. The query that sets the size is
  // no part of the file name, so both downloads aim at kb.msu.
  opts.maxBytes = 1000;
  auto over = sync({{srv_.url("/bytes/kb.msu?n=1001"), ""}}, opts);
  EXPECT_EQ(over[0].result, "failure");
  EXPECT_EQ(over[0].message, "exceeds the 1000 byte size limit");
  // The working file of the refused download is gone too.
  EXPECT_THAT(FilesIn(pool_), ElementsAre("kb.msu"));
  EXPECT_EQ(ReadFile(pool_ + "/kb.msu"), "older file");

  auto exact = sync({{srv_.url("/bytes/kb.msu?n=1000"), ""}}, opts);
  EXPECT_EQ(exact[0].result, "fetched") << exact[0].message;
  EXPECT_EQ(ReadFile(pool_ + "/kb.msu"), std::string(1000, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat((pool_ + "/kb.msu").c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022 the expected mode is 0644, so a pool file gets ordinary permissions and not the
  // owner-only mode of the state file.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(FeedFakeTest, DispositionNameIsReducedToItsLastElement) {
  auto got = sync({{srv_.url("/cd/download"), ""}});
  EXPECT_EQ(got[0].result, "fetched") << got[0].message;
  EXPECT_EQ(got[0].filename, "kb9.cab");
  EXPECT_EQ(ReadFile(pool_ + "/kb9.cab"), "cab bytes");
}

TEST_F(FeedFakeTest, AMissingPoolRootFailsAtTheWorkingFile) {
  core::RemoveAll(pool_);
  auto got = sync({{srv_.url("/plain/kb1.msu"), ""}});
  EXPECT_EQ(got[0].result, "failure");
  // The message names the working file, which shows that the run got as far as creating it and
  // failed there.
  EXPECT_THAT(got[0].message, HasSubstr("kb1.msu.part"));
  // The run must not make up for the missing folder by creating it.
  EXPECT_FALSE(core::PathExists(pool_));
}

TEST(FeedRedirects, AnHttpsFeedIsNotDowngradedToPlainHttp) {
  TempDir dir;
  auto certs = httpd::testing::MakeSignedCert(dir.path());
  std::string pool = dir / "pool";
  core::MkdirAll(pool, 0755);
  // Both servers use this handler, so the scheme of the redirect's target is what sets the two
  // feeds apart.
  auto files = [](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.Path() == "/to") {
      w.Header().Set("Location", r.Query("u"));
      w.WriteHeader(302);
      return;
    }
    (void)w.Write("bytes of " + r.Path());
  };
  TestServer plain(files);
  TestServer tls(files, {}, &certs.tls);
  FeedSyncOptions opts;
  // Without this authority the client would reject the test certificate, and both feeds would fail
  // before any redirect.
  opts.client.caFile = certs.caFile;
  // The first feed goes from https to http and must fail. The second goes from https to https and
  // must work, which shows that redirects as such are followed. It carries an override because
  // "/to" names no package.
  auto got = syncFeeds(dir.path(), pool,
                       {{tls.url("/to?u=" + plain.url("/kb1.msu")), ""},
                        {tls.url("/to?u=" + tls.url("/kb2.msu")), "kb2.msu"}},
                       opts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].result, "failure");
  EXPECT_THAT(got[0].message, HasSubstr("a redirect from https to plain http is refused"));
  EXPECT_EQ(got[1].result, "fetched") << got[1].message;
  EXPECT_EQ(got[1].filename, "kb2.msu");
  EXPECT_THAT(FilesIn(pool), ElementsAre("kb2.msu"));
}

// --- Against nginx: real ETag, Last-Modified and 304 -------------------------------------

bool Listening(int port) {
  // A connection that is accepted counts as ready. It is closed again before any request is sent,
  // so the probing leaves nothing in the access log that the test counts. The close-on-exec flag
  // keeps the socket out of child programs.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Runs a real nginx over TLS on a loopback port, with its configuration, certificates, logs and
// temporary folders all under the given folder. That folder has to outlive the object, and ready()
// must be checked before the server is used.
class Nginx {
 public:
  explicit Nginx(const std::string& dir) : root_(dir + "/www"), log_(dir + "/access.log") {
    core::MkdirAll(root_, 0755);
    certs_ = httpd::testing::MakeSignedCert(dir);
    // Picked before the configuration is written, because the number goes into its listen line.
    port_ = testsupport::FreePort();
    std::string conf = dir + "/nginx.conf";
    // Runs in the foreground as a single process, so the child started below is the server itself.
    // Doubled braces are literal ones to the formatter. With escape=none the quotes of an entity
    // tag are logged as sent and a missing header as nothing, which is the form the expected log
    // lines have.
    WriteFile(conf, fmt::format(R"(user root;
daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  log_format feed escape=none '$uri $status inm=$http_if_none_match ims=$http_if_modified_since';
  access_log {1} feed;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{2} ssl;
    ssl_certificate {3};
    ssl_certificate_key {4};
    root {5};
  }}
}}
)",
                                dir, log_, port_, certs_.certFile, certs_.keyFile, root_));
    proc_ = std::make_unique<testsupport::ChildProgram>(
        std::vector<std::string>{"nginx", "-p", dir, "-c", conf});
    // The outcome is kept for ready(), because a fatal test assertion can't be used in a
    // constructor.
    ready_ = testsupport::WaitFor([&] { return Listening(port_); });
  }
  bool ready() const { return ready_; }
  std::string url(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port_, path); }
  std::string root() const { return root_; }
  std::string caFile() const { return certs_.caFile; }
  // The request lines logged so far.
  std::vector<std::string> log() const {
    // Reads the file afresh on each call, so it can be polled. A last line without its newline is
    // counted as well.
    std::vector<std::string> out;
    std::string text = ReadFile(log_);
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      out.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }

 private:
  std::string root_, log_;
  httpd::testing::SignedCertFiles certs_;
  int port_ = 0;
  std::unique_ptr<testsupport::ChildProgram> proc_;
  bool ready_ = false;
};

TEST(FeedNginx, ConditionalRequestsFollowTheFileInThePool) {
  // Declared before the server, so the server object is destroyed before its folder is.
  TempDir dir;
  Nginx nginx(dir.path());
  // When the server doesn't come up, its own error log is the explanation.
  ASSERT_TRUE(nginx.ready()) << ReadFile(dir / "error.log");
  std::string pool = dir / "pool";
  std::string data = dir / "data";
  core::MkdirAll(pool, 0755);
  core::MkdirAll(data, 0755);
  WriteFile(nginx.root() + "/windows11.0-kb5031354-x64.msu", "first package");
  std::string url = nginx.url("/windows11.0-kb5031354-x64.msu");
  // The second feed is refused in every run below. Had it been asked for, the counts of log lines
  // would come out higher.
  std::vector<FeedSource> feeds{{url, ""}, {nginx.url("/kb2.msu"), "../escape.msu"}};
  FeedSyncOptions opts;
  opts.client.caFile = nginx.caFile();
  std::string statePath = data + "/updates-feed-state.json";

  // First run: fetched, validators remembered; the bad override never goes out.
  auto r1 = syncFeeds(data, pool, feeds, opts);
  ASSERT_EQ(r1.size(), 2u);
  EXPECT_EQ(r1[0].result, "fetched") << r1[0].message;
  EXPECT_EQ(r1[0].filename, "windows11.0-kb5031354-x64.msu");
  EXPECT_EQ(r1[1].result, "failure");
  EXPECT_THAT(r1[1].message, HasSubstr("file name override"));
  EXPECT_EQ(ReadFile(pool + "/windows11.0-kb5031354-x64.msu"), "first package");
  EXPECT_FALSE(core::PathExists(dir / "escape.msu"));
  FeedStateMap st = loadFeedState(data);
  std::string etag = st[url].etag;
  // Must stop the test here: front() on an empty string is undefined.
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(etag.front(), '"');  // kept as received, quotes included
  EXPECT_FALSE(st[url].last_modified.empty());
  // The server may write its log line after the client has the response, so the count is waited
  // for. One line also means that the refused feed sent nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] { return nginx.log().size() == 1; })) << nginx.log().size();
  EXPECT_EQ(nginx.log()[0], "/windows11.0-kb5031354-x64.msu 200 inm= ims=");

  // Second run: conditional, 304, the state file is not rewritten.
  ino_t before = Inode(statePath);
  std::string stateText = ReadFile(statePath);
  auto r2 = syncFeeds(data, pool, feeds, opts);
  EXPECT_EQ(r2[0].result, "unchanged") << r2[0].message;
  EXPECT_EQ(r2[0].filename, "windows11.0-kb5031354-x64.msu");
  ASSERT_TRUE(testsupport::WaitFor([&] { return nginx.log().size() == 2; }));
  // Both remembered validators go out, exactly as they were stored.
  EXPECT_EQ(nginx.log()[1], fmt::format("/windows11.0-kb5031354-x64.msu 304 inm={} ims={}", etag,
                                        st[url].last_modified));
  // Equal text alone wouldn't show this, since a rewrite could produce the same bytes; an
  // unchanged inode shows that the file wasn't replaced.
  EXPECT_EQ(Inode(statePath), before);
  EXPECT_EQ(ReadFile(statePath), stateText);

  // The pool file is deleted: no validators go out, so it comes back.
  ::unlink((pool + "/windows11.0-kb5031354-x64.msu").c_str());
  auto r3 = syncFeeds(data, pool, feeds, opts);
  EXPECT_EQ(r3[0].result, "fetched") << r3[0].message;
  ASSERT_TRUE(testsupport::WaitFor([&] { return nginx.log().size() == 3; }));
  // The state entry still holds the validators at this point. Sent along, they would have brought
  // a 304 and the pool would have stayed without the file.
  EXPECT_EQ(nginx.log()[2], "/windows11.0-kb5031354-x64.msu 200 inm= ims=");
  EXPECT_EQ(ReadFile(pool + "/windows11.0-kb5031354-x64.msu"), "first package");

  // A new file behind the address is fetched over the old one.
  WriteFile(nginx.root() + "/windows11.0-kb5031354-x64.msu", "second, longer package");
  // nginx builds its entity tag from the modification time and the length. The new text is longer,
  // and a fixed later time makes Last-Modified differ even when the test writes both versions
  // within one second.
  struct utimbuf later {.actime = 2000000000, .modtime = 2000000000};
  ::utime((nginx.root() + "/windows11.0-kb5031354-x64.msu").c_str(), &later);
  auto r4 = syncFeeds(data, pool, feeds, opts);
  EXPECT_EQ(r4[0].result, "fetched") << r4[0].message;
  EXPECT_EQ(ReadFile(pool + "/windows11.0-kb5031354-x64.msu"), "second, longer package");
  // The new tag has replaced the old one in the state, ready for the next conditional request.
  EXPECT_NE(loadFeedState(data)[url].etag, etag);
  EXPECT_THAT(FilesIn(pool), ElementsAre("windows11.0-kb5031354-x64.msu"));
}

}  // namespace
}  // namespace corvane::server
