// The router: precedence, wildcards, HEAD on GET routes, 405 and the fallback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

// A handler that answers with its name and the wildcard values it saw.
Handler named(std::string name, std::vector<std::string> vars = {}) {
  // Captures copies, since the handler outlives the arguments. The body shows which route won and
  // what it captured, as in "log name=a/b c.txt".
  return [name, vars](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const auto& v : vars) out += " " + v + "=" + r.PathValue(v);
    (void)w.Write(out);
  };
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. The "/"
// route takes every method, so no request to this table ends in 405 or 404.
ServeMux routes() {
  ServeMux m;
  EXPECT_TRUE(m.Handle("GET /api/v1/ping", named("ping")));
  EXPECT_TRUE(m.Handle("POST /api/v1/images", named("upload")));
  EXPECT_TRUE(m.Handle("GET /api/v1/images", named("list")));
  EXPECT_TRUE(m.Handle("GET /api/v1/images/{id}/file", named("download", {"id"})));
  EXPECT_TRUE(m.Handle("DELETE /api/v1/images/{id}", named("delete", {"id"})));
  EXPECT_TRUE(m.Handle("DELETE /api/v1/techs/{id}", named("techdelete", {"id"})));
  // GET and POST have this literal, but DELETE does not, so DELETE on the same path reaches {id}
  // with id=policy.
  EXPECT_TRUE(m.Handle("GET /api/v1/techs/policy", named("policy")));
  EXPECT_TRUE(m.Handle("POST /api/v1/techs/policy", named("policy")));
  EXPECT_TRUE(m.Handle("GET /api/v1/logs/{name}", named("log", {"name"})));
  EXPECT_TRUE(m.Handle("GET /boot/boot.ipxe", named("script")));
  EXPECT_TRUE(m.Handle("GET /boot/{arch}/boot.ipxe", named("script", {"arch"})));
  // "/boot/amd64/boot.ipxe" matches this and the route above. Their first two kinds are equal, and
  // the literal third segment wins.
  EXPECT_TRUE(m.Handle("GET /boot/{arch}/{asset}", named("file", {"arch", "asset"})));
  EXPECT_TRUE(m.Handle("GET /boot/{asset}", named("file", {"asset"})));
  // Registered before the literal below it, so the test would notice if the first match won.
  EXPECT_TRUE(m.Handle("GET /files/{rest...}", named("files", {"rest"})));
  EXPECT_TRUE(m.Handle("GET /files/special", named("special")));
  EXPECT_TRUE(m.Handle("HEAD /api/v1/headonly", named("headonly")));
  EXPECT_TRUE(m.Handle("GET /dir/{$}", named("dirindex")));
  EXPECT_TRUE(m.Handle("/", named("console")));
  return m;
}

// The target is given still encoded, and the body identifies the chosen route, since every row
// expects status 200.
struct Case {
  std::string method, target;
  int status;
  std::string body;
};

TEST(ServeMux, PicksTheMostSpecificPattern) {
  ServeMux m = routes();
  const Case cases[] = {
      {"GET", "/api/v1/ping", 200, "ping"},
      {"HEAD", "/api/v1/ping", 200, "ping"},  // a GET route answers HEAD
      {"POST", "/api/v1/ping", 200, "console"},  // another method falls to "/"
      {"GET", "/api/v1/images", 200, "list"},
      {"POST", "/api/v1/images", 200, "upload"},
      {"PUT", "/api/v1/images", 200, "console"},
      {"GET", "/api/v1/images/", 200, "console"},  // paths match whole
      {"GET", "/api/v1/images/abc123/file", 200, "download id=abc123"},
      {"DELETE", "/api/v1/images/abc123", 200, "delete id=abc123"},
      {"DELETE", "/api/v1/techs/policy", 200, "techdelete id=policy"},
      {"GET", "/api/v1/techs/policy", 200, "policy"},
      {"GET", "/api/v1/logs/a%2Fb%20c.txt", 200, "log name=a/b c.txt"},  // decoded per segment
      {"GET", "/api/v1/logs/", 200, "console"},  // {name} needs a non-empty segment
      {"GET", "/boot/boot.ipxe", 200, "script"},
      {"GET", "/boot/amd64/boot.ipxe", 200, "script arch=amd64"},
      {"GET", "/boot/amd64/wimboot", 200, "file arch=amd64 asset=wimboot"},
      {"GET", "/boot/wimboot", 200, "file asset=wimboot"},
      {"GET", "/boot/a/b/c", 200, "console"},
      {"GET", "/files/special", 200, "special"},
      {"GET", "/files/a/b%2Fc/d", 200, "files rest=a/b/c/d"},
      {"GET", "/files/", 200, "files rest="},
      {"HEAD", "/api/v1/headonly", 200, "headonly"},
      {"GET", "/dir/", 200, "dirindex"},
      {"GET", "/dir/x", 200, "console"},
      {"GET", "/", 200, "console"},
      {"OPTIONS", "/anything/at/all", 200, "console"},
  };
  // The recorder takes the place of the real reply writer, so a HEAD request still shows the
  // handler's body here.
  for (const auto& c : cases) {
    auto r = NewTestRequest(c.method, c.target);
    ResponseRecorder w;
    m.ServeHTTP(w, r);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
}

// This mux has no "/" route, which would otherwise accept the POST and hide the 405.
TEST(ServeMux, OtherMethodsGet405WithAllow) {
  ServeMux m;
  ASSERT_TRUE(m.Handle("GET /boot/boot.ipxe", named("script")));
  ASSERT_TRUE(m.Handle("GET /boot/{asset}", named("file")));
  ASSERT_TRUE(m.Handle("PUT /boot/{asset}", named("put")));
  ASSERT_TRUE(m.Handle("GET /healthz", named("health")));
  // A POST to the first target matches three routes by path. GET appears twice but is listed once,
  // HEAD comes along with it, and the set's order gives "GET, HEAD, PUT".
  for (auto [target, allow] : {std::pair{"/boot/boot.ipxe", "GET, HEAD, PUT"}, {"/healthz", "GET, HEAD"}}) {
    auto r = NewTestRequest("POST", target);
    ResponseRecorder w;
    m.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 405) << target;
    EXPECT_EQ(w.Header().Get("Allow"), allow) << target;
    EXPECT_EQ(w.body, "Method Not Allowed\n");
  }
  // No route matches this path under any method, so the Allow list stays empty and the answer is
  // 404.
  auto r = NewTestRequest("GET", "/nothing");
  ResponseRecorder w;
  m.ServeHTTP(w, r);
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");

  // Set on a mux that has already served requests, the fallback replaces the 404 for the same
  // target.
  m.SetFallback(named("fallback"));
  auto r2 = NewTestRequest("GET", "/nothing");
  ResponseRecorder w2;
  m.ServeHTTP(w2, r2);
  EXPECT_EQ(w2.body, "fallback");
}

// The redirect comes before routes are tried, so even the "/" route does not see these paths. In
// the second target "." vanishes, ".." removes "b", and the query is kept.
TEST(ServeMux, RedirectsUncleanPaths) {
  ServeMux m = routes();
  for (auto [target, loc] : {std::pair{"/api//v1/ping", "/api/v1/ping"}, {"/a/./b/../c?q=1", "/a/c?q=1"}}) {
    auto r = NewTestRequest("GET", target);
    ResponseRecorder w;
    m.ServeHTTP(w, r);
    EXPECT_EQ(w.code, 301) << target;
    EXPECT_EQ(w.Header().Get("Location"), loc);
  }
}

TEST(ServeMux, RefusesBadPatterns) {
  ServeMux m;
  // The patterns fail at different checks. "/a/{x}{y}" begins and ends with braces, so it is read
  // as one wildcard named "x}{y" and refused for its name.
  for (const char* p : {"", "api", "GET api", "get /x", "/a/{", "/a/{x}{y}", "/a/{x...}/b", "/a/{x}/{x}", "/a//b",
                        "/{$}/x", "/a/{-}"}) {
    EXPECT_FALSE(m.Handle(p, named("x"))) << p;
  }
  // Also shows that the refusals above left no route behind to conflict with.
  EXPECT_TRUE(m.Handle("GET /a/{x}", named("x")));
  EXPECT_FALSE(m.Handle("GET /a/{y}", named("y")));  // the same requests
  EXPECT_TRUE(m.Handle("/a/{y}", named("y")));       // differs by method
  EXPECT_FALSE(m.Handle("GET /b", nullptr));
}

// Runs over a real connection, because dropping the HEAD body is the reply writer's work and not
// the router's.
TEST(ServeMux, HeadOnGetRouteHasNoBodyOnTheWire) {
  ServeMux m = routes();
  testing::TestServer s(m.AsHandler());
  auto get = testing::Fetch(s.url("/api/v1/ping"));
  auto head = testing::Fetch(s.url("/api/v1/ping"), {.head = true});
  EXPECT_EQ(get.body, "ping");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The four bytes of "ping" are counted though not sent.
  EXPECT_EQ(head.header("content-length"), "4");
  // The path has only a GET route, so POST falls to "/".
  auto post = testing::Fetch(s.url("/api/v1/images/x/file"), {.method = "POST", .body = "b"});
  EXPECT_EQ(post.body, "console");
}

}  // namespace
}  // namespace corvane::httpd
