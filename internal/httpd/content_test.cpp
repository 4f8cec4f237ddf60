// Static content: ranges, preconditions and validators, over a real connection.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/core/timefmt.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/testing/testutil.h"

namespace corvane::httpd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks ServeContent from the client's side: ContentTest runs a server whose handler serves the
// same random bytes from a file, from memory or over TLS, and compares replies with slices of
// those bytes. The handler takes the ETag from the query and counts the bytes reported as
// progress, and `get` resets that count for each request. Two further tests call ServeContent
// directly with a recorder. The half second in the modification time makes the date cases depend
// on comparison in whole seconds.
const core::Time kMod = core::Time::FromUnix(1767225600, 500000000);  // 2026-01-01 00:00:00.5 UTC
const std::string kModText = "Thu, 01 Jan 2026 00:00:00 GMT";
const std::string kBefore = "Wed, 31 Dec 2025 23:59:59 GMT";
const std::string kAfter = "Thu, 01 Jan 2026 00:00:01 GMT";

// The parameter picks the source: "memory" uses MemoryContent, while "file" and "tls" both use
// FileContent and differ in the connection.
class ContentTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    data = testing::RandomBytes(100000, 11);
    path = dir.join("image.wim");
    testing::WriteFile(path, data);
    bool tls = GetParam() == "tls";
    if (tls) cert = testing::MakeCert(dir.path());
    server = std::make_unique<testing::TestServer>(
        [this](ResponseWriter& w, Request& r) {
          // A test chooses the validator through the query, for example ?etag=%22v1%22 for the tag
          // "v1" with its quotes. Without it the response has no ETag.
          if (r.Query("etag") != "") w.Header().Set("ETag", r.Query("etag"));
          ServeContentOptions o{.onWritten = [this](int64_t n) { counted += n; }};
          if (GetParam() == "memory") {
            MemoryContent c(data);
            ServeContent(w, r, "image.wim", kMod, c, o);
          } else {
            int fd = ::open(path.c_str(), O_RDONLY);
            FileContent c(fd, static_cast<int64_t>(data.size()));
            ServeContent(w, r, r.Query("name").empty() ? "image.wim" : r.Query("name"), kMod, c, o);
            ::close(fd);
          }
          // This has to come after ServeContent returns, since `get` takes the change as the sign
          // that `counted` is final.
          ++finished;
        },
        ServerOptions{}, tls ? &cert.tls : nullptr);
  }

  testing::Reply get(std::vector<std::string> headers, std::string query = "", std::string method = "GET") {
    // The reset comes before the request, so `counted` covers just the latest reply. Requests of
    // one test therefore have to run one after the other.
    counted = 0;
    testing::FetchOptions o{.method = method, .headers = std::move(headers), .head = method == "HEAD",
                            .caFile = cert.certFile};
    // The value is taken before the fetch; if it were read afterwards, the handler might already
    // have finished and the wait would not end in time.
    int before = finished;
    auto r = client.fetch(server->url("/f" + query), o);
    // The count is complete once the handler has returned.
    testsupport::WaitFor([&] { return finished != before; }, std::chrono::minutes(1));
    return r;
  }

  testing::TempDir dir;
  testing::CertFiles cert;
  std::string data, path;
  // The counters are atomic because the handler changes them while the test waits on them.
  std::atomic<int64_t> counted{0};
  std::atomic<int> finished{0};
  // Declared after the data, path and counters its handler uses, so it is destroyed before them.
  std::unique_ptr<testing::TestServer> server;
  testing::Client client;
};

TEST_P(ContentTest, WholeContentWithValidators) {
  auto r = get({});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == data);
  EXPECT_EQ(r.header("content-length"), "100000");
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_EQ(r.header("last-modified"), kModText);
  EXPECT_EQ(r.header("content-type"), "application/octet-stream");
  EXPECT_EQ(counted.load(), 100000);

  auto h = get({}, "", "HEAD");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.header("content-length"), "100000");
  // ServeContent returns after the headers of a HEAD reply, so no progress is reported.
  EXPECT_EQ(counted.load(), 0);
}

TEST_P(ContentTest, SingleRanges) {
  struct Case {
    std::string range;
    size_t start, len;
  };
  // The cases cover a closed, an open and a suffix range, an end and a suffix beyond the content,
  // and spaces around the numbers. The suffix -200000 selects everything, yet the reply stays a
  // 206, because a valid range was asked for.
  for (const Case& c : {Case{"bytes=0-99", 0, 100}, Case{"bytes=99900-", 99900, 100}, Case{"bytes=-10", 99990, 10},
                        Case{"bytes=50-49999999", 50, 99950}, Case{"bytes=-200000", 0, 100000},
                        Case{"bytes= 7 - 7 ", 7, 1}}) {
    auto r = get({"Range: " + c.range});
    EXPECT_EQ(r.status, 206) << c.range;
    EXPECT_TRUE(r.body == data.substr(c.start, c.len)) << c.range;
    EXPECT_EQ(r.header("content-range"), fmt::format("bytes {}-{}/100000", c.start, c.start + c.len - 1)) << c.range;
    EXPECT_EQ(r.header("content-length"), std::to_string(c.len));
    EXPECT_EQ(counted.load(), static_cast<int64_t>(c.len)) << c.range;
  }
}

TEST_P(ContentTest, MultipleRangesAsMultipart) {
  // The ranges are out of order on purpose of the check: parts have to come back as requested.
  // With 100000 bytes, -3 starts at 99997.
  auto r = get({"Range: bytes=0-4,-3,1000-1009"});
  ASSERT_EQ(r.status, 206);
  std::string ct = r.header("content-type");
  ASSERT_THAT(ct, StartsWith("multipart/byteranges; boundary="));
  std::string boundary = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));
  // The count equals the whole body, with boundaries and part headers, and not just the 18 bytes
  // of content.
  EXPECT_EQ(counted.load(), static_cast<int64_t>(r.body.size()));
  std::string expect;
  // Builds the expected body byte by byte with the boundary taken from the reply, as that is
  // random.
  auto part = [&](size_t a, size_t len, bool first) {
    expect += first ? "" : "\r\n";
    expect += "--" + boundary + "\r\nContent-Range: " + fmt::format("bytes {}-{}/100000", a, a + len - 1) +
              "\r\nContent-Type: application/octet-stream\r\n\r\n" + data.substr(a, len);
  };
  part(0, 5, true);
  part(99997, 3, false);
  part(1000, 10, false);
  expect += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r.body.size(), expect.size());
  EXPECT_TRUE(r.body == expect) << r.body.substr(0, 300);
}

TEST_P(ContentTest, UnsatisfiableAndIgnoredRanges) {
  // The first three select nothing and the last two are malformed; both kinds end in 416 with the
  // full size in Content-Range.
  for (std::string range : {"bytes=100000-", "bytes=200000-300000", "bytes=-0", "bytes=5-1", "bytes=x"}) {
    auto r = get({"Range: " + range});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("content-range"), "bytes */100000") << range;
  }
  // Ranges that add up to more than the whole get the whole.
  auto r = get({"Range: bytes=0-,0-"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 100000u);
  // Another unit is ignored; ranges only apply to GET.
  EXPECT_EQ(get({"Range: pages=1-2"}).status, 200);
  auto p = get({"Range: bytes=0-9"}, "", "POST");
  EXPECT_EQ(p.status, 200);
}

TEST_P(ContentTest, IfRange) {
  struct Case {
    std::string ifRange, query;
    int status;
  };
  // A date has to equal the modification second, so one second earlier gives the whole content.
  // The weak tag fails although it equals the ETag, and text that is neither tag nor date fails
  // too.
  for (const Case& c : {Case{kModText, "", 206}, Case{kBefore, "", 200}, Case{"\"v1\"", "?etag=%22v1%22", 206},
                        Case{"\"v2\"", "?etag=%22v1%22", 200}, Case{"W/\"v1\"", "?etag=W/%22v1%22", 200},
                        Case{"garbage", "", 200}}) {
    auto r = get({"Range: bytes=0-9", "If-Range: " + c.ifRange}, c.query);
    EXPECT_EQ(r.status, c.status) << c.ifRange;
  }
}

TEST_P(ContentTest, Preconditions) {
  struct Case {
    std::vector<std::string> headers;
    std::string query, method;
    int status;
  };
  // An ignored header shows as 200, as with the unreadable date. The same matching If-None-Match
  // gives 304 for GET but 412 for POST, and If-Match rejects a weak tag even when it is identical.
  const Case cases[] = {
      {{"If-Modified-Since: " + kModText}, "", "GET", 304},
      {{"If-Modified-Since: " + kAfter}, "", "GET", 304},
      {{"If-Modified-Since: " + kBefore}, "", "GET", 200},
      {{"If-Modified-Since: " + kModText}, "", "HEAD", 304},
      {{"If-Modified-Since: not a date"}, "", "GET", 200},
      {{"If-Unmodified-Since: " + kBefore}, "", "GET", 412},
      {{"If-Unmodified-Since: " + kModText}, "", "GET", 200},
      {{"If-None-Match: \"v1\""}, "?etag=%22v1%22", "GET", 304},
      {{"If-None-Match: \"x\", W/\"v1\""}, "?etag=%22v1%22", "GET", 304},
      {{"If-None-Match: *"}, "?etag=%22v1%22", "GET", 304},
      {{"If-None-Match: \"v2\""}, "?etag=%22v1%22", "GET", 200},
      {{"If-None-Match: \"v1\""}, "?etag=%22v1%22", "POST", 412},
      // If-None-Match wins over If-Modified-Since.
      {{"If-None-Match: \"v2\"", "If-Modified-Since: " + kAfter}, "?etag=%22v1%22", "GET", 200},
      {{"If-Match: \"v1\""}, "?etag=%22v1%22", "GET", 200},
      {{"If-Match: \"v2\""}, "?etag=%22v1%22", "GET", 412},
      {{"If-Match: W/\"v1\""}, "?etag=W/%22v1%22", "GET", 412},
      {{"If-Match: *"}, "?etag=%22v1%22", "GET", 200},
  };
  for (const Case& c : cases) {
    auto r = get(c.headers, c.query, c.method);
    EXPECT_EQ(r.status, c.status) << c.headers[0] << " " << c.method;
    // A 304 has no body, and writeNotModified removes the Content-Type.
    if (r.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("content-type"), "");
    }
  }
}

// Each TEST_P above runs once per value, so every source has to give the same replies.
INSTANTIATE_TEST_SUITE_P(Sources, ContentTest, ::testing::Values("file", "memory", "tls"));

TEST(ServeContent, ContentTypeFromTheName) {
  MemoryContent c("x");
  // "B.JS" shows that case does not matter; the last two names, with an unlisted extension and
  // with none, get the fallback type.
  for (auto [name, type] : {std::pair{"a.html", "text/html; charset=utf-8"}, {"B.JS", "text/javascript; charset=utf-8"},
                            {"c.css", "text/css; charset=utf-8"}, {"d.svg", "image/svg+xml"},
                            {"e.wim", "application/octet-stream"}, {"noext", "application/octet-stream"}}) {
    auto r = NewTestRequest("HEAD", "/");
    ResponseRecorder w;
    ServeContent(w, r, name, kMod, c);
    EXPECT_EQ(w.Header().Get("Content-Type"), type) << name;
    EXPECT_EQ(w.body, "");
  }
  // A type the caller set stands.
  auto r = NewTestRequest("GET", "/");
  ResponseRecorder w;
  // The name ends in .html, so a lookup by extension would show up as text/html.
  w.Header().Set("Content-Type", "text/plain");
  ServeContent(w, r, "a.html", kMod, c);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.body, "x");
}

TEST(ServeContent, EmptyContent) {
  MemoryContent c("");
  auto r = NewTestRequest("GET", "/");
  ResponseRecorder w;
  // A default time counts as unset, and the empty body still gets an explicit length of 0.
  ServeContent(w, r, "x.txt", core::Time(), c);
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.Header().Get("Content-Length"), "0");
  EXPECT_FALSE(w.Header().Has("Last-Modified"));  // zero time
  auto r2 = NewTestRequest("GET", "/");
  // Even offset 0 lies past the end of empty content, so the range overlaps nothing and the reply
  // is 416 instead of an empty 206.
  r2.Header().Set("Range", "bytes=0-");
  ResponseRecorder w2;
  ServeContent(w2, r2, "x.txt", core::Time(), c);
  EXPECT_EQ(w2.code, 416);
  EXPECT_EQ(w2.Header().Get("Content-Range"), "bytes */0");
}

}  // namespace
}  // namespace corvane::httpd
