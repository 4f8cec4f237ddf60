/*
 * Pins the text helpers to exact bytes, with input and expected output spelled as UTF-8 escapes so
 * that the results do not hang on the source file's encoding. Each helper is called on its own,
 * with no fixture or shared state.
 */
#include "internal/core/text.h"

#include <set>

#include <gtest/gtest.h>

namespace corvane::core {
namespace {

TEST(Text, RandomHexIsLowercaseAndUnique) {
  std::set<std::string> seen;
  for (size_t n : {12, 16, 64}) {
    for (int i = 0; i < 50; ++i) {
      std::string h = RandomHex(n);
      EXPECT_TRUE(IsLowerHex(h, n)) << h;
      // One set collects all 150 strings, so a repeat anywhere fails; even the shortest carry 48
      // random bits, which makes a chance repeat negligible.
      EXPECT_TRUE(seen.insert(h).second);
    }
  }
}

TEST(Text, QuoteLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\t", R"("line\nbreak\t")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xc2\xa0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  // The line break turns into a backslash and an n, which keeps the text after it on the same log
  // line.
  EXPECT_EQ(EscapeForLog("/a%0A\nforged"), "/a%0A\\nforged");
}

TEST(Text, UnicodeHelpers) {
  EXPECT_EQ(TrimSpace("\xc2\xa0\t  x y \xe3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace(" \xff "), "\xff");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToUpper("stra\xc3\x9f" "e caf\xc3\xa9"), "STRA\xc3\x9f" "E CAF\xc3\x89");  // simple mapping keeps ß
  EXPECT_EQ(ToLower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(ToUpper("a\xff"), "A\xef\xbf\xbd");
  EXPECT_TRUE(EqualFold("Drivers \xc3\x84", "dRIVERS \xc3\xa4"));
  EXPECT_TRUE(EqualFold("\xe2\x84\xaa", "k"));  // Kelvin sign folds to k
  EXPECT_FALSE(EqualFold("abc", "abcd"));
  // One each for the ASCII letter, the two-byte letter, the stray byte and the four-byte emoji.
  EXPECT_EQ(RuneCount("a\xc3\xa9\xff\xf0\x9f\x98\x80"), 4u);
  EXPECT_TRUE(HasControl("a\x7f"));
  EXPECT_TRUE(HasControl("a\xc2\x85"));
  EXPECT_FALSE(HasControl("a b\xc3\xa9"));
  EXPECT_FALSE(HasControl("a\tb\r\nc", "\t\n\r"));
  EXPECT_TRUE(HasControl("a\tb", "\n"));
  // The explicit length keeps the NUL inside the view; a plain literal would end at "a".
  EXPECT_TRUE(HasControl(std::string_view("a\0b", 3), "\t\n\r"));
  EXPECT_TRUE(HasControl("a\xc2\x85", "\t\n\r"));  // only ASCII ones are let through
}

TEST(Text, Hex) {
  EXPECT_EQ(HexEncode("\x01\xab", true), "01AB");
  std::string out;
  EXPECT_TRUE(HexDecode("01aB", out));
  EXPECT_EQ(out, "\x01\xab");
  EXPECT_FALSE(HexDecode("0", out));
  EXPECT_FALSE(HexDecode("zz", out));
}

}  // namespace
}  // namespace corvane::core
