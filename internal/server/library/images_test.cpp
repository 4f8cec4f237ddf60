/*
 * Exercises the name rules, the search filter and the peeking reader with small inputs held in
 * memory. The reader tests share two helpers: a source that delivers its text in short pieces and
 * can end in an error, and a loop that empties a reader with a chosen buffer size. A test peeks
 * first, then drains, and compares the drained text with the whole source, so a peeked byte that
 * got lost or came twice would show.
 */
#include "internal/server/library/images.h"

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

TEST(CategoryName, Rules) {
  std::string eighty;
  // Each round adds one two-byte character, so the text is 80 characters but 160 bytes: it passes
  // only if the limit counts characters.
  for (int i = 0; i < 80; ++i) eighty += "\xc3\xa9";
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"  Lab  ", "Lab", ""},
      {"\u3000Desk\t", "Desk", ""},  // Unicode white space is trimmed
      {eighty, eighty, ""},
      {eighty + "x", "", "category name must be 80 characters or fewer"},
      {std::string(79, 'a') + "\xff", "", "category name is not valid UTF-8"},
      {std::string(80, 'a') + "\xff", "", "category name is not valid UTF-8"},
      {"", "", "category name is required"},
      {" \n ", "", "category name is required"},
      {"a\tb", "", "category name cannot contain control characters"},
      {"a\x7f", "", "category name cannot contain control characters"},
      {"a\xc2\x85z", "", "category name cannot contain control characters"},  // U+0085
      {"a\xc2\xa0z", "a\xc2\xa0z", ""},                                        // U+00A0 is not a control
  };
  // The row of 80 letters and a stray \xff expects the UTF-8 error, not the length error, so
  // validity has to be decided before the length.
  for (const auto& c : cases) {
    auto got = normalizedCategoryName(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(ImageMatches, SixFieldsOnly) {
  protocol::ImageInfo img;
  img.ID = "abcdef012345";
  img.Name = "Golden";
  img.Description = "Ünïcode Lab";
  img.OSName = "Windows 11";
  img.Category = "Field";
  img.CreatedBy = "Anna";
  img.CaptureIntent = "deployment";
  img.SHA256 = "feedface";
  img.Architecture = "amd64";
  for (const char* q : {"golden", "ünïcode", "lab", "windows 1", "field", "anna", "deploy", ""}) {
    EXPECT_TRUE(imageMatches(q, img)) << q;
  }
  // "Golden" misses although it is the image's name: the query must already be in lower case, as
  // handleListImages makes it.
  for (const char* q : {"abcdef", "feedface", "amd64", "Golden", "x"}) EXPECT_FALSE(imageMatches(q, img)) << q;
}

// Hands out at most `step` bytes per read, then fails when told to.
class Trickle : public httpd::Reader {
 public:
  Trickle(std::string data, size_t step, bool failAtEnd) : data_(std::move(data)), step_(step), fail_(failAtEnd) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    ++reads;
    largest = std::max(largest, buf.size());
    // The end is tested before any copy, so the error comes on a read of its own, after the last
    // byte was handed out.
    if (pos_ == data_.size()) {
      if (fail_) return core::Fail(core::Error("connection reset"));
      return size_t{0};
    }
    // With a step of 3, 8 bytes of data and a buffer of 8, the reads give 3, 3 and 2 bytes.
    size_t n = std::min({buf.size(), step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  int reads = 0;
  // The largest buffer the source was offered, which bounds what bufferedReader asks for at once.
  size_t largest = 0;

 private:
  std::string data_;
  size_t step_, pos_ = 0;
  bool fail_;
};

// Reads until a read gives 0 or fails. The bytes gathered before a failure are still returned, and
// the error goes to `err` if one is given.
std::string drain(httpd::Reader& r, size_t chunk, core::Error* err = nullptr) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(BufferedReader, PeekDoesNotConsume) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += static_cast<char>('a' + i % 26);
  // The sizes lie below, at and above the reader's 65536-byte buffer.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}, size_t{100000}}) {
    Trickle src(data, 3, false);
    bufferedReader r(src, 65536);
    EXPECT_EQ(r.Peek(8), data.substr(0, 8));  // gathered from three short reads
    EXPECT_EQ(r.Peek(8), data.substr(0, 8));
    EXPECT_EQ(drain(r, chunk), data) << chunk;
    EXPECT_LE(src.largest, 100000u);
  }
  Trickle empty("", 3, false);
  bufferedReader e(empty, 65536);
  EXPECT_EQ(e.Peek(8), "");
  EXPECT_EQ(drain(e, 10), "");
  Trickle shortSrc("MZ", 1, false);
  bufferedReader s(shortSrc, 65536);
  EXPECT_EQ(s.Peek(8), "MZ");
  EXPECT_EQ(drain(s, 10), "MZ");
}

TEST(BufferedReader, ErrorsComeAfterTheBufferedBytes) {
  // The source gives "MS", then "W", then the error. Peek(8) meets that error while filling up and
  // returns the three bytes; the error must wait for the drain.
  Trickle src("MSW", 2, true);
  bufferedReader r(src, 65536);
  EXPECT_EQ(r.Peek(8), "MSW");
  core::Error err("");
  EXPECT_EQ(drain(r, 2, &err), "MSW");
  EXPECT_EQ(err.message(), "connection reset");
}

}  // namespace
}  // namespace corvane::server
