// Any request head as it arrives on a connection: Beast's parser with the server's
// header limit, the step that makes the request of it (version, Host, target,
// query), the router, and the static-content rules over the request's Range,
// If-Range and conditional headers. A reply keeps its shape: a known status, a
// Content-Length that is the body's, and range bodies that are the content's bytes.
#include <cstdint>

#include <boost/beast/http.hpp>

#include "fuzz_support.h"
#include "internal/httpd/detail.h"
#include "internal/httpd/httpd.h"

using namespace corvane;
namespace bhttp = boost::beast::http;

namespace {

// A thousand bytes that repeat every 26, so a range body that starts up to 25 bytes off does not
// match. The 416 check in the entry point spells this length out as 1000, so the two must change
// together.
const std::string& content() {
  static std::string c = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }();
  return c;
}

const core::Time kModTime = core::Time::FromUnix(1767225600);  // 2026-01-01

// Both ends of a Content-Range are inclusive: "bytes 2-5/1000" must come with the four bytes of
// substr(2, 4). The bounds are checked before the comparison, since substr throws when it starts
// past the end.
void checkSingleRange(httpd::ResponseRecorder& w) {
  // "bytes a-b/n"
  std::string cr = w.Header().Get("Content-Range");
  unsigned long long a = 0, b = 0, n = 0;
  if (std::sscanf(cr.c_str(), "bytes %llu-%llu/%llu", &a, &b, &n) != 3) fuzz::fail("206 without a byte range");
  if (n != content().size() || a > b || b >= n) fuzz::fail("range outside the content");
  if (w.body != content().substr(a, b - a + 1)) fuzz::fail("range body is not the content's bytes");
}

void serve(httpd::ResponseWriter& w, httpd::Request& r) {
  // Set before ServeContent runs, so that If-Range and the other conditional headers have a tag to
  // be compared with.
  w.Header().Set("ETag", "\"v1\"");
  httpd::MemoryContent c(content());
  httpd::ServeContent(w, r, r.PathValue("name"), kModTime, c);
}

const httpd::ServeMux& mux() {
  static httpd::ServeMux m = [] {
    httpd::ServeMux m;
    // Asks for both path values on whichever route matched, so lookups of a name the pattern lacks
    // run too: "GET /{$}" has neither id nor rest.
    auto ok = [](httpd::ResponseWriter& w, httpd::Request& r) {
      (void)r.Query("a");
      (void)r.QueryValues("b");
      (void)r.HasQuery("c");
      (void)r.PathValue("id");
      (void)r.PathValue("rest");
      w.WriteHeader(204);
    };
    if (!m.Handle("GET /files/{name}", serve)) std::abort();
    if (!m.Handle("GET /api/images/{id}", ok)) std::abort();
    if (!m.Handle("POST /api/images/{id}/versions", ok)) std::abort();
    if (!m.Handle("/static/{rest...}", ok)) std::abort();
    if (!m.Handle("GET /{$}", ok)) std::abort();
    return m;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bhttp::request_parser<bhttp::buffer_body> parser;
  parser.header_limit(65536);
  // Without this, a large Content-Length would fail the parse of the head, though no body is read
  // here.
  parser.body_limit(boost::none);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!parser.is_header_done() && used < size) {
    size_t n = parser.put(boost::asio::buffer(data + used, size - used), ec);
    used += n;
    // An incomplete head also ends the loop: no more input will come, and another put of the same
    // bytes would make no progress.
    if (ec || n == 0) break;
  }
  if (!parser.is_header_done()) return 0;

  auto& msg = parser.get();
  httpd::Request req = httpd::NewTestRequest("GET", "/");
  httpd::Headers fields;
  // Add rather than Set, so a header sent twice reaches the request with both values; name_string
  // also gives the names that Beast has no constant for.
  for (const auto& f : msg) fields.Add(f.name_string(), f.value());
  auto refusal = httpd::detail::FillRequestHead(req, msg.method_string(), msg.version(), msg.target(), std::move(fields));
  if (refusal) {
    if (refusal->status != 400 && refusal->status != 505) fuzz::fail("unknown refusal");
    return 0;
  }
  if (req.Path().empty() || req.Path()[0] != '/') fuzz::fail("a path that is not absolute");
  if (req.RawPath().find('?') != std::string::npos) fuzz::fail("a query left in the path");
  (void)httpd::SplitHostPort(req.Host());
  (void)httpd::HostOf(req.Host());

  httpd::ResponseRecorder w;
  mux().ServeHTTP(w, req);
  if (w.code < 200 || w.code > 599) fuzz::fail("status out of range");
  std::string length = w.Header().Get("Content-Length");
  bool head = req.Method() == "HEAD";
  // A HEAD reply may state the length of a body it does not carry.
  if (!length.empty() && !head && length != std::to_string(w.body.size())) fuzz::fail("Content-Length is not the body's");
  // These three statuses can come from the router before serve runs, such as 405 for a POST to
  // /files/x, where only GET is registered.
  if (req.Path().rfind("/files/", 0) == 0 && w.code != 404 && w.code != 405 && w.code != 301) {
    switch (w.code) {
      case 200:
        if (!head && w.body != content()) fuzz::fail("200 without the whole content");
        break;
      case 206:
        // A multipart reply carries a Content-Range in each part, not in the reply's header, so
        // only a single range is compared.
        if (!head && w.Header().Get("Content-Type").rfind("multipart/byteranges", 0) != 0) checkSingleRange(w);
        break;
      case 304:
      case 412:
        if (!w.body.empty()) fuzz::fail("a body on 304 or 412");
        break;
      case 416:
        if (w.Header().Get("Content-Range") != "bytes */1000") fuzz::fail("416 without the size");
        break;
      default: fuzz::fail("unexpected status of a file");
    }
  }
  return 0;
}
