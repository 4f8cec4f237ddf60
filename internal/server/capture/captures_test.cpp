/*
 * Checks request decoding, the choice of host and the reply's JSON without building a service or a
 * store. Request bodies come from an in-memory reader that delivers them in small pieces, and the
 * computer's name comes from a lambda, so the results do not depend on the machine running the
 * tests.
 */
#include "internal/server/capture/captures.h"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::server {
namespace {

// A string reader that hands out `chunk` bytes per read and counts what it gave.
class chunkReader : public httpd::Reader {
 public:
  chunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // The smallest of the buffer, the chunk and the remaining data. With a chunk of 3, "null"
    // comes as 3 bytes, then 1, then 0 for the end.
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // Public so that a test can see how far the decoder read.
  size_t pos_ = 0;

 private:
  std::string data_;
  size_t chunk_;
};

TEST(CaptureBeginRequest, Decoding) {
  struct Case {
    std::string body;
    bool ok;
    std::string name;
    uint64_t used = 0;
  };
  // The accepted numbers reach the largest 64-bit value, where a detour through a double would
  // lose digits. A body of null gives an empty request, while an empty or blank body is an error.
  const Case cases[] = {
      {R"({"name":"PC","source_used_bytes":8589934592,"extra":{"x":[1,2]}})", true, "PC", 8589934592ULL},
      {R"({"name":"PC","source_used_bytes":18446744073709551615})", true, "PC", UINT64_MAX},
      {R"(  {"name":"A","description":null} trailing garbage)", true, "A"},
      {"null", true, ""},
      {R"({"name":"PC","source_used_bytes":-1})", false, ""},
      {R"({"name":"PC","source_used_bytes":1.5})", false, ""},
      {R"({"name":"PC","source_used_bytes":"5"})", false, ""},
      {R"({"name":7})", false, ""},
      {R"({"name":"PC","capture_intent":true})", false, ""},
      {R"(["name"])", false, ""},
      {R"({"name":"PC")", false, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{nope}", false, ""},
  };
  for (const auto& c : cases) {
    // Three bytes per read split keys and numbers across reads, so the decoder has to join them.
    chunkReader r(c.body, 3);
    auto got = decodeCaptureBeginRequest(r);
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    // A failed result holds no request to compare.
    if (!c.ok) continue;
    EXPECT_EQ(got->Name, c.name) << c.body;
    EXPECT_EQ(got->SourceUsedBytes, c.used) << c.body;
  }
  // Only the first value is read: a body that goes on for ever is not swallowed.
  std::string endless = R"({"name":"PC","os_name":"Windows 11"})" + std::string(1 << 20, ' ');
  chunkReader r(endless, 4096);
  auto got = decodeCaptureBeginRequest(r);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->OSName, "Windows 11");
  // The object fits in the first 4096 bytes, so the position must stay there although about a
  // mebibyte of spaces follows.
  EXPECT_EQ(r.pos_, 4096u);
}

TEST(CaptureBeginRequest, RequestHost) {
  auto named = [] { return std::string("KELM-01"); };
  auto unnamed = [] { return std::string(); };
  EXPECT_EQ(requestHostFrom("kelm.example:8443", named), "kelm.example");
  EXPECT_EQ(requestHostFrom("kelm.example", named), "kelm.example");
  EXPECT_EQ(requestHostFrom("[fe80::1]:8443", named), "fe80::1");
  EXPECT_EQ(requestHostFrom("[fe80::1]", named), "fe80::1");
  // The colons of a bare IPv6 address must not be taken for the start of a port.
  EXPECT_EQ(requestHostFrom("fe80::1", named), "fe80::1");
  EXPECT_EQ(requestHostFrom("", named), "KELM-01");
  // Brackets with nothing between them count as no host, so the computer's name is used.
  EXPECT_EQ(requestHostFrom("[]:8443", named), "KELM-01");
  EXPECT_EQ(requestHostFrom("", unnamed), "localhost");
}

TEST(CaptureBeginReply, JSON) {
  // The last value, 0 free bytes, must leave store_free_bytes out of the JSON; the 5 set below
  // must bring it back as the final field.
  CaptureBeginReply r{"0a1b2c3d4e5f", "\\\\kelm\\CVN0A1B2C3D4E5F$", "\\\\kelm\\CVN0A1B2C3D4E5F$\\capture.wim",
                      "KELM\\CVN0A1B2C3D4E5F", "Q7r-abc", *core::Time::Parse("2026-01-02T03:04:05Z"), 0};
  EXPECT_EQ(core::json::Marshal(r),
            R"({"id":"0a1b2c3d4e5f","share":"\\\\kelm\\CVN0A1B2C3D4E5F$",)"
            R"("unc_path":"\\\\kelm\\CVN0A1B2C3D4E5F$\\capture.wim",)"
            R"("username":"KELM\\CVN0A1B2C3D4E5F","password":"Q7r-abc","expires_at":"2026-01-02T03:04:05Z"})");
  r.StoreFreeBytes = 5;
  EXPECT_TRUE(core::json::Marshal(r).ends_with(R"("expires_at":"2026-01-02T03:04:05Z","store_free_bytes":5})"));
}

}  // namespace
}  // namespace corvane::server
