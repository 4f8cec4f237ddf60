// The file server over a folder and over an in-memory tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the same requests against a folder on disk and a tree in memory and expects the same
// answers. SetUp builds the tree the parameter names, with a secret.txt beside the served folder,
// and starts a server whose outer handler sets cache headers first; the tests then see those
// headers kept on success and dropped on a 404. Fetch makes the ordinary requests, and raw those
// whose exact path or header lines matter. The last two tests cover SubFS and ServeFile by
// themselves.
const std::string kIndex = "<!doctype html><title>console</title>";
// MemFS keeps views of these strings; at namespace scope they outlive the servers that use them.
const std::string kJs = "console.log('x');";
const std::string kCss = "body{}";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

// Sets validators an outer layer would set, then serves the tree.
Handler withCacheHeaders(Handler fs) {
  return [fs](ResponseWriter& w, Request& r) {
    w.Header().Set("Cache-Control", "no-cache");
    w.Header().Set("ETag", "\"cvn-1.2.25\"");
    // Runs last because it writes the reply, after which headers would come too late.
    fs(w, r);
  };
}

class FileServerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::shared_ptr<FileSystem> fs;
    if (GetParam() == "dir") {
      ::mkdir(dir.join("web").c_str(), 0755);
      ::mkdir(dir.join("web/assets").c_str(), 0755);
      ::mkdir(dir.join("web/empty").c_str(), 0755);
      testing::WriteFile(dir.join("web/index.html"), kIndex);
      testing::WriteFile(dir.join("web/app.js"), kJs);
      testing::WriteFile(dir.join("web/styles.css"), kCss);
      testing::WriteFile(dir.join("web/assets/favicon.svg"), kSvg);
      // Lies beside "web", outside the served tree; its text shows up in a reply if a path gets
      // out.
      testing::WriteFile(dir.join("secret.txt"), "outside");
      fs = DirFS(dir.join("web"));
    } else {
      // The .keep file is there to make "web/empty" exist, as a folder in memory comes from the
      // names of its files.
      auto tree = MemFS({{"web/index.html", kIndex},
                         {"web/app.js", kJs},
                         {"web/styles.css", kCss},
                         {"web/assets/favicon.svg", kSvg},
                         {"web/empty/.keep", ""},
                         {"secret.txt", "outside"}});
      auto sub = SubFS(tree, "web");
      ASSERT_TRUE(sub);
      fs = *sub;
    }
    server = std::make_unique<testing::TestServer>(withCacheHeaders(FileServer(fs)));
  }

  // curl with --path-as-is, so dot segments reach the server.
  std::string raw(const std::string& path, const std::string& extra = "") {
    // The single quotes keep "?" from the shell, so a path must not contain one itself. With -i
    // the output starts with the status line and headers.
    return testing::RunCommand("curl -sS -i --path-as-is " + extra + " '" + server->url(path) + "'");
  }

  // Declared before the server, so it is destroyed after it and the files stay while requests run.
  testing::TempDir dir;
  std::unique_ptr<testing::TestServer> server;
};

TEST_P(FileServerTest, ServesFilesWithTypes) {
  struct Case {
    std::string path, type, body;
  };
  for (const Case& c : {Case{"/", "text/html; charset=utf-8", kIndex}, Case{"/app.js", "text/javascript; charset=utf-8", kJs},
                        Case{"/styles.css", "text/css; charset=utf-8", kCss},
                        Case{"/assets/favicon.svg", "image/svg+xml", kSvg}}) {
    auto r = testing::Fetch(server->url(c.path));
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.header("content-type"), c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.header("etag"), "\"cvn-1.2.25\"");
    EXPECT_EQ(r.header("cache-control"), "no-cache");
  }
  // Any method gets the file.
  auto post = testing::Fetch(server->url("/"), {.method = "POST", .body = "x"});
  EXPECT_EQ(post.body, kIndex);
  // The ETag of the outer layer validates.
  auto again = testing::Fetch(server->url("/"), {.headers = {"If-None-Match: \"cvn-1.2.25\""}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  // Both ends of a range count: 0-6 is seven bytes, "console".
  auto part = testing::Fetch(server->url("/app.js"), {.headers = {"Range: bytes=0-6"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "console");
}

TEST_P(FileServerTest, MissingFilesGet404WithoutValidators) {
  // "/empty/" is a folder without an index page, and "/app.js/x" goes below a file, which fails
  // differently on disk and in memory but must look the same.
  for (std::string path : {"/missing.js", "/api/v1/nothing", "/assets/none.svg", "/empty/", "/app.js/x"}) {
    auto r = testing::Fetch(server->url(path));
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // The outer handler did set these; left on a 404, they would let a client keep the error as if
    // it were the page.
    EXPECT_EQ(r.header("etag"), "") << path;
    EXPECT_EQ(r.header("cache-control"), "") << path;
  }
}

TEST_P(FileServerTest, PathsLeavingTheTreeAreRefused) {
  // Dots as they are, then escaped dots, slash and backslash. The last path has no ".." between
  // slashes once decoded, so the backslash itself must be refused.
  for (std::string path : {"/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt",
                           "/assets%5c..%5c..%5csecret.txt"}) {
    std::string out = raw(path);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 400")) << path;
    EXPECT_THAT(out, ::testing::Not(HasSubstr("outside"))) << path;
  }
}

TEST_P(FileServerTest, Redirects) {
  struct Case {
    std::string path, location;
  };
  // There is no assets/index.html in either tree: the redirect goes by the name and carries the
  // query along.
  for (const Case& c : {Case{"/index.html", "./"}, Case{"/assets", "assets/"}, Case{"/app.js/", "../app.js"},
                        Case{"/assets/index.html?x=1", "./?x=1"}}) {
    std::string out = raw(c.path);
    EXPECT_THAT(out, StartsWith("HTTP/1.1 301")) << c.path;
    // The line ends on both sides make this match the whole header, not the start of a longer
    // target.
    EXPECT_THAT(out, HasSubstr("\r\nLocation: " + c.location + "\r\n")) << c.path;
  }
  // curl follows them to the file.
  auto r = testing::RunCommand("curl -sS -L '" + server->url("/index.html") + "'");
  EXPECT_EQ(r, kIndex);
}

// Each TEST_P runs once per value; SetUp takes anything but "dir" as the tree in memory.
INSTANTIATE_TEST_SUITE_P(Trees, FileServerTest, ::testing::Values("dir", "memory"));

TEST(FileServer, SubFSNeedsAFolder) {
  auto tree = MemFS({{"web/index.html", kIndex}});
  EXPECT_FALSE(SubFS(tree, "nope"));
  // This one opens, but is a file, so it is refused by its kind.
  EXPECT_FALSE(SubFS(tree, "web/index.html"));
  EXPECT_TRUE(SubFS(tree, "web"));
  testing::TempDir dir;
  EXPECT_FALSE(SubFS(DirFS(dir.path()), "missing"));
}

TEST(FileServer, ServeFileOnDisk) {
  testing::TempDir dir;
  testing::WriteFile(dir.join("wimboot"), "loader-bytes");
  // The handler refers to dir, which is declared first and so outlives the server.
  testing::TestServer s([&](ResponseWriter& w, Request& r) { ServeFile(w, r, dir.join(r.Query("f"))); });
  auto ok = testing::Fetch(s.url("/?f=wimboot"), {.headers = {"Range: bytes=0-5"}});
  EXPECT_EQ(ok.status, 206);
  EXPECT_EQ(ok.body, "loader");
  EXPECT_FALSE(ok.header("last-modified").empty());
  EXPECT_EQ(testing::Fetch(s.url("/?f=BCD")).status, 404);
  EXPECT_EQ(testing::Fetch(s.url("/?f=")).status, 404);  // the folder itself
}

}  // namespace
}  // namespace corvane::httpd
