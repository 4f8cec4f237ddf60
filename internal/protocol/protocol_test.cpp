/*
 * Pins the exact JSON text of the protocol records and the results of the machine-data
 * normalisers. The record tests marshal a value and compare the whole text, so a change in key
 * order, escaping or omission rules fails them. The image tests share one filled-in record and
 * read their expected bytes from testdata under the directory named by CORVANE_SOURCE_DIR, which
 * must be set before the run. The normaliser tests compare inputs with literal results and need no
 * files.
 */
#include "internal/protocol/protocol.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {
namespace {

// Binary mode keeps line endings untranslated, because the comparison is byte for byte. A file
// that cannot be opened gives an empty string, which then fails the comparison in the calling
// test.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/internal/protocol/testdata/" + name,
                  std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Sets each member of the image and of its one service record to a non-default value, so that no
// key is missing from the golden text through omission. A new member should be set here too, and
// the golden file updated with it.
ImageInfo fullImage() {
  ImageInfo i;
  i.ID = "0123456789ab";
  i.Name = "Win11 <Pro> & \"Co\"";
  // Holds a newline, the line separator U+2028, a two-byte letter and the byte 0xff, which is not
  // valid UTF-8, so one string covers several escaping paths.
  i.Description = "line\nbreak \xe2\x80\xa8 caf\xc3\xa9 bad\xff";
  i.OSName = "Windows 11 Pro";
  i.Category = "Desktops";
  // Five GiB, more than 32 bits can hold, so a narrowing of the size would show.
  i.SizeBytes = 5368709120;
  i.SHA256 = std::string(64, 'a');
  i.CreatedAt = *core::Time::Parse("2026-12-15T07:11:32.5Z");
  i.CreatedBy = "tech-anna";
  i.CaptureIntent = "deployment";
  i.Architecture = "amd64";
  i.Version = 3;
  i.ServicedAt = *core::Time::Parse("2026-12-16T08:00:00Z");
  ServiceRecord r;
  // A single nanosecond checks that the fraction keeps all nine digits.
  r.Time = *core::Time::Parse("2026-12-16T08:00:00.000000001Z");
  r.Description = "rolled back to v2";
  r.Packages = {"a.msu", "b.cab"};
  r.By = "admin";
  r.Result = "success";
  r.Message = "ok";
  r.RolledBackTo = 2;
  r.Version = 3;
  r.Skipped = {"c.msu"};
  r.RemovedApps = {"Microsoft.BingNews"};
  r.SizeBefore = 100;
  r.SizeAfter = 90;
  i.ServiceHistory = {r};
  return i;
}

TEST(ImageInfo, GoldenBytes) {
  EXPECT_EQ(core::json::Marshal(fullImage(), true), golden("image_full.json"));
  // The default image shows which keys are left out and which are written with empty or zero
  // values.
  EXPECT_EQ(core::json::Marshal(ImageInfo{}, true), golden("image_empty.json"));
}

TEST(ImageInfo, RoundTripAndLenientTypes) {
  ImageInfo in = fullImage();
  // The invalid byte in the original description cannot be expected to survive a round trip, so
  // plain text replaces it.
  in.Description = "plain";
  auto v = core::json::Parse(core::json::Marshal(in)).value();
  ImageInfo out = ImageInfoFromJSON(v.as_object());
  EXPECT_EQ(core::json::Marshal(out, true), core::json::Marshal(in, true));

  // Here the name is a number, the size is a string, the version has a fraction and the time does
  // not parse. Each falls back to its default without spoiling the valid id; 2.5 becomes 0, not 2.
  auto odd = core::json::Parse(R"({"id":"abc","name":7,"size_bytes":"big","version":2.5,"created_at":"x"})").value();
  ImageInfo o = ImageInfoFromJSON(odd.as_object());
  EXPECT_EQ(o.ID, "abc");
  EXPECT_EQ(o.Name, "");
  EXPECT_EQ(o.SizeBytes, 0);
  EXPECT_EQ(o.Version, 0);
  EXPECT_TRUE(o.CreatedAt.isZero());
}

TEST(Normalizers, ProductKey) {
  struct Case {
    std::string in, want;
    bool ok;
  };
  // Dashes, spaces and tabs are dropped wherever they stand, then exactly 25 ASCII letters or
  // digits are regrouped in fives. The rejected keys have 24 or 26 characters, a dot, an
  // underscore or a non-ASCII letter. That last literal is split in two because the hex escape
  // would otherwise swallow the B, C, D and E after it.
  const Case cases[] = {
      {"abcde-12345 fghij\t67890-klmno", "ABCDE-12345-FGHIJ-67890-KLMNO", true},
      {"ab-cde12345fghij6789-0klmn-o", "ABCDE-12345-FGHIJ-67890-KLMNO", true},
      {"ABCDE12345FGHIJ67890KLMN", "", false},
      {"ABCDE12345FGHIJ67890KLMNOP", "", false},
      {"ABCDE.12345FGHIJ67890KLMNO", "", false},
      {"ABCDE_12345FGHIJ67890KLMNO", "", false},
      {"\xc3\xa9" "BCDE12345FGHIJ67890KLMNO", "", false},
  };
  for (const auto& c : cases) {
    auto [key, ok] = NormalizeWindowsProductKey(c.in);
    EXPECT_EQ(key, c.want) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

// Outer white space is ignored but inner punctuation counts: without its dots the O.E.M. text no
// longer matches. An empty value is not a placeholder, so a caller has to test for it separately.
TEST(Normalizers, Placeholders) {
  EXPECT_TRUE(PlaceholderSMBIOSValue("  To Be Filled By O.E.M.  "));
  EXPECT_FALSE(PlaceholderSMBIOSValue("To Be Filled By OEM"));
  EXPECT_TRUE(PlaceholderSMBIOSValue("N/A"));
  EXPECT_TRUE(PlaceholderSMBIOSValue("\tSystem Serial Number\n"));
  EXPECT_FALSE(PlaceholderSMBIOSValue(""));
  EXPECT_FALSE(PlaceholderSMBIOSValue("PF3ABCDE"));
}

// Underscores and spaces turn into dashes, while dots, tabs and non-ASCII bytes vanish. Outer
// dashes are trimmed before the cut to 15 characters: the 17-character ABCDEFGHIJKLMN-OP therefore
// keeps the dash that is its fifteenth.
TEST(Normalizers, ComputerName) {
  EXPECT_EQ(NormalizeComputerName("  my_pc 01  "), "MY-PC-01");
  EXPECT_EQ(NormalizeComputerName("--a-b-c--"), "A-B-C");
  EXPECT_EQ(NormalizeComputerName("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(NormalizeComputerName("pc.example\tx"), "PCEXAMPLEX");
  EXPECT_EQ(NormalizeComputerName("ABCDEFGHIJKLMN-OP"), "ABCDEFGHIJKLMN-");
  EXPECT_EQ(NormalizeComputerName("caf\xc3\xa9"), "CAF");
  EXPECT_EQ(NormalizeComputerName("---"), "");
}

// A SEQ width has one or two digits and pads with zeros, so width 12 after LAB- gives 16
// characters, one past the name limit, and stays whole. Tokens are case-sensitive, and a malformed
// one is treated as ordinary text.
TEST(Normalizers, ShortestTemplateComputerName) {
  const std::pair<std::string, std::string> cases[] = {
      {"ACCT-{SEQ:03}", "ACCT-001"},
      {"pc {SEQ}", "PC-1"},
      {"{SEQ:0}", "1"},
      {"LAB-{SEQ:12}", "LAB-000000000001"},
      {"FD-{SERIAL}", "FD"},  // a blank serial leaves the trailing "-" to be trimmed
      {"{MODEL}{ASSET}", ""},
      {"A{SEQ:123}", "ASEQ123"},  // not a token: as written, braces and ":" dropped
      {"A{SEQ:}B", "ASEQB"},
      {"A{SERIAL", "ASERIAL"},
      {"x{serial}", "XSERIAL"},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},  // not cut
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ShortestTemplateComputerName(in), want) << in;
}

TEST(DiscoveryReply, CompactBytesAndOmittedFingerprint) {
  DiscoveryReply r{.Product = "corvane", .Name = "Kelm <1>", .Version = "1.2.3", .APIPort = 8967, .Fingerprint = "AB:CD"};
  EXPECT_EQ(core::json::Marshal(r),
            R"({"product":"corvane","name":"Kelm \u003c1\u003e","version":"1.2.3","api_port":8967,"fingerprint":"AB:CD"})");
  // An empty fingerprint must remove its key altogether, not leave an empty string behind.
  r.Fingerprint.clear();
  EXPECT_EQ(core::json::Marshal(r), R"({"product":"corvane","name":"Kelm \u003c1\u003e","version":"1.2.3","api_port":8967})");
}

TEST(TechCode, KeyOrderAndOmissions) {
  TechCode t{.ID = "0123456789ab", .Name = "Ann", .Prefix = "CVN-ABCDE", .CreatedAt = core::Time::FromUnix(1700000000, 500000000)};
  // An empty list has to marshal as an empty array, not as null.
  EXPECT_EQ(core::json::Marshal(std::vector<TechCode>{}), "[]");
  // Both unset times and the false profile_secrets leave no key. The 500000000 nanoseconds print
  // as .5, without trailing zeros.
  EXPECT_EQ(core::json::Marshal(t),
            R"({"id":"0123456789ab","name":"Ann","prefix":"CVN-ABCDE","created_at":"2023-11-14T22:13:20.5Z"})");
  t.LastUsed = core::Time::FromUnix(1700000100);
  t.ExpiresAt = core::Time::FromUnix(1700600000);
  t.ProfileSecrets = true;
  // The code is a sibling of the TechCode keys and comes last; the reply has no nested object for
  // Tech.
  EXPECT_EQ(core::json::Marshal(TechCreateReply{.Tech = t, .Code = "CVN-ABCDEF-GHJKMN"}),
            R"({"id":"0123456789ab","name":"Ann","prefix":"CVN-ABCDE","created_at":"2023-11-14T22:13:20.5Z",)"
            R"("last_used":"2023-11-14T22:15:00Z","expires_at":"2023-11-21T20:53:20Z","profile_secrets":true,)"
            R"("code":"CVN-ABCDEF-GHJKMN"})");
}

}  // namespace
}  // namespace corvane::protocol
