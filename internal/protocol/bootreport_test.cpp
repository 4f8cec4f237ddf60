/*
 * Holds the JSON form of a boot report fixed in both directions: the exact text written, the
 * values and type errors read back, and the size limit applied while reading. decode goes through
 * a parsed value tree, readLimited feeds a BootReportReader straight from the parser, and
 * ReadBootReport is the read without a limit. The limit tests build large texts from kHead and
 * repeated, then take the re-encoded size of the unlimited read as the truth against which
 * exceeded() is judged. Whole reports are compared as encoded text, so those tests rest on encode.
 */
#include "internal/protocol/bootreport.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/core/json.h"

namespace corvane::protocol {
namespace {

// Returns the file's bytes unchanged: binary mode keeps line endings as they are stored, which an
// exact comparison needs. CORVANE_SOURCE_DIR must be set. A file that cannot be opened gives an
// empty string, so the test then fails on the comparison.
std::string golden(const std::string& name) {
  std::ifstream f(std::string(std::getenv("CORVANE_SOURCE_DIR")) + "/internal/protocol/testdata/" + name,
                  std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Only for literals known to parse: the result is dereferenced without a check.
core::Time at(const char* text) { return *core::Time::Parse(text); }

// Fills the record so that many kinds of value occur: times with an offset and with fractions,
// optionals holding false and zero, text that needs escaping, and list elements both full and
// nearly empty. bootreport_full.json depends on these values, so a change here means changing that
// file too.
BootReport fullReport() {
  BootReport r;
  r.SchemaVersion = 1;
  r.ID = "br-0123456789abcdef";
  r.SessionID = "20250314-081502-5CG1234XYZ";
  // Seven fraction digits and a +01:00 offset: the same moment as 08:15:02.1234567Z, which is what
  // the encoded text has to show.
  r.StartedAt = at("2025-03-14T09:15:02.1234567+01:00");
  r.CapturedAt = at("2025-03-14T08:15:41.5Z");
  r.ReceivedAt = at("2025-03-14T08:15:42Z");
  r.Client = {"1.2.24", "windows", "amd64"};
  // The last false is a Secure Boot state known to be off, which must stay distinct from an absent
  // one.
  r.Environment = {true, "10.0.26100.1", "UEFI", false};
  r.Machine = {"Dell <Inc.>", "Latitude 5440", "5CG1234XYZ", "IT-0042", "A4:BB:6D:12:34:56"};
  BootMediaInfo m;
  m.IdentitySource = "manifest";
  m.IdentitySHA256 = std::string(64, 'a');
  m.ManifestSHA256 = std::string(64, 'b');
  m.ManifestSchema = 2;
  m.Architecture = "amd64";
  m.SecureBootProfile = "microsoft-uefi-ca-2011";
  m.Release = true;
  m.CertifiedInboxStorage = false;
  m.ClientSHA256 = std::string(64, 'c');
  m.BootWimSHA256 = std::string(64, 'd');
  m.BootstrapDriverSetSHA256 = std::string(64, 'e');
  m.BootstrapDriverCount = 14;
  r.Media = m;
  r.Network.AdapterPresent = true;
  r.Network.LinkUp = true;
  r.Network.UsefulIPv4 = "10.20.30.41";
  r.Network.APIPA = false;
  r.Network.Interfaces = {{"Ethernet", true, false, false, "A4:BB:6D:12:34:56", {"10.20.30.41/24"}},
                          {"Loopback", true, false, true, "", {}},
                          {"Wi-Fi", false, true, false, "", {}}};
  r.Network.Error = "dhcp: slow";
  BootProblemDevice d;
  d.InstanceID = "PCI\\VEN_8086&DEV_A0F0\\3&11583659&0&A3";
  d.Description = "Network Controller";
  d.Class = "Net";
  d.Status = "Error";
  d.Manufacturer = "Intel";
  d.DriverName = "Netwtw10";
  d.ProblemCode = "CM_PROB_FAILED_INSTALL";
  d.HardwareIDs = {"PCI\\VEN_8086&DEV_A0F0"};
  d.CompatibleIDs = {"PCI\\CC_028000"};
  // The second device has only an identifier, so its other fields go through the encoder empty.
  r.Problems = {d, BootProblemDevice{.InstanceID = "ACPI\\INTC1055\\0"}};
  r.Drivers.Tiers = {{"bootstrap", {"X:\\Drivers"}, 2, 1}, {"kelm", {}, 0, 0}};
  r.Drivers.Attempts = {{"bootstrap", "X:\\Drivers\\e1d.inf", "PCI\\VEN_8086&DEV_15F3\\1", "Ethernet", "PCI\\VEN_8086&DEV_15F3",
                         "hardware", true, ""},
                        {"kelm", "", "", "", "", "", false, "no driver pack matches \"Latitude 5440\""}};
  // The zero is a present value: RoundTrip expects kelm_connected_ms to keep it instead of losing
  // the key.
  r.Timing = {6120, 0, 39377};
  r.CollectionErrors = {"tpm: unavailable"};
  return r;
}

// The indented form, whose size the limit tests compare with the bound. A compact encoding would
// be shorter and make those comparisons wrong.
std::string encode(const BootReport& r) { return core::json::Marshal(r, true); }

// A syntax error is returned before any field is looked at; type errors come from the second step.
// Both reach the caller through the same Result.
core::Result<BootReport> decode(std::string_view text) {
  auto v = core::json::Parse(text);
  if (!v) return std::unexpected(v.error());
  return BootReportFromJSON(*v);
}

// Compares byte for byte, so key order, indentation, escaping and left-out keys are all fixed at
// once. A deliberate change of format needs the golden files updated with it.
TEST(BootReport, GoldenBytesKeepKeyOrderAndOmissions) {
  EXPECT_EQ(encode(fullReport()), golden("bootreport_full.json"));
  // The empty record still carries every key that is never left out.
  EXPECT_EQ(encode(BootReport{}), golden("bootreport_empty.json"));
}

// Encodes, decodes and encodes again. Equal text means the decoder lost nothing that the encoder
// writes; a field that neither side handles would not be noticed here.
TEST(BootReport, RoundTrip) {
  std::string once = encode(fullReport());
  auto back = decode(once);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encode(*back), once);
  // Present-but-false and present-but-zero optional values survive; absent ones stay absent.
  ASSERT_TRUE(back->Environment.SecureBoot.has_value());
  EXPECT_FALSE(*back->Environment.SecureBoot);
  EXPECT_EQ(back->Timing.KelmConnectedMS, std::optional<int64_t>(0));
  // Emptying the optionals must remove their keys, not write null or a default value.
  back->Timing.KelmConnectedMS.reset();
  back->Environment.SecureBoot.reset();
  std::string out = encode(*back);
  EXPECT_EQ(out.find("kelm_connected_ms"), std::string::npos);
  // The closing quote keeps the search from matching a longer key with the same beginning.
  EXPECT_EQ(out.find("secure_boot\""), std::string::npos);
}

// A null counts as an absent value: plain fields keep their defaults and optionals stay empty.
// Inside a list it still takes a place, as an empty element, so [null,"x"] gives two entries.
TEST(BootReport, NullsAndUnknownKeys) {
  auto r = decode(R"({"schema_version":1,"id":null,"started_at":null,"received_at":null,"media":null,
    "environment":{"secure_boot":null,"winpe":null},"timing":{"useful_network_ms":null,"captured_ms":5},
    "collection_errors":[null,"x"],"problem_devices":[null],"network":{"interfaces":null},
    "extra":{"nested":[1,2]},"Schema_Version":7})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SchemaVersion, 1);  // keys match exactly
  EXPECT_TRUE(r->ID.empty());
  EXPECT_TRUE(r->StartedAt.isZero());
  EXPECT_FALSE(r->ReceivedAt.has_value());
  EXPECT_FALSE(r->Media.has_value());
  EXPECT_FALSE(r->Environment.SecureBoot.has_value());
  EXPECT_FALSE(r->Timing.UsefulNetworkMS.has_value());
  EXPECT_EQ(r->Timing.CapturedMS, 5);
  EXPECT_EQ(r->CollectionErrors, (std::vector<std::string>{"", "x"}));
  ASSERT_EQ(r->Problems.size(), 1u);
  EXPECT_TRUE(r->Problems[0].InstanceID.empty());
  // Unknown keys are accepted when read but not carried into the next encoding.
  EXPECT_EQ(encode(*r).find("extra"), std::string::npos);
}

// Each body has one wrong value, and the error must name the field by its dotted path. List
// positions are not part of the path: a bad address inside an interface is
// network.interfaces.addresses.
TEST(BootReport, WrongTypesAreRefusedNamingTheField) {
  struct Case {
    const char* body;
    // Looked for anywhere in the message, so a case can give just the part that matters to it.
    const char* want;
  };
  // Integers are accepted only in plain integer form: 1.5 has a fraction, 1e0 and -1.0 are whole
  // but written otherwise, and 99999999999999999999 is beyond the int64 maximum of about 9.2e18. A
  // scalar where a string list belongs is reported as []string, a wrong element inside the list as
  // string.
  const Case cases[] = {
      {R"({"schema_version":"1"})", "json: cannot unmarshal string into field schema_version of type int64"},
      {R"({"schema_version":1.5})", "field schema_version"},
      {R"({"schema_version":1e0})", "field schema_version"},
      {R"({"schema_version":99999999999999999999})", "field schema_version"},
      {R"({"id":7})", "json: cannot unmarshal number into field id of type string"},
      {R"({"started_at":"yesterday"})", "json: field started_at: parsing time \"yesterday\""},
      {R"({"captured_at":1710403741})", "field captured_at of type time"},
      {R"({"received_at":true})", "field received_at of type time"},
      {R"({"machine":"Latitude"})", "cannot unmarshal string into field machine of type object"},
      {R"({"environment":{"winpe":"yes"}})", "field environment.winpe of type bool"},
      {R"({"environment":{"secure_boot":1}})", "field environment.secure_boot of type bool"},
      {R"({"media":{"release":"true"}})", "field media.release of type bool"},
      {R"({"media":{"manifest_schema":2.5}})", "field media.manifest_schema"},
      {R"({"network":{"interfaces":{}}})", "field network.interfaces of type array"},
      {R"({"network":{"interfaces":[1]}})", "cannot unmarshal number into field network.interfaces of type object"},
      {R"({"network":{"interfaces":[{"addresses":[1]}]}})", "field network.interfaces.addresses of type string"},
      {R"({"problem_devices":[{"hardware_ids":"PCI"}]})", "field problem_devices.hardware_ids of type []string"},
      {R"({"driver_recovery":{"tiers":[{"attempted":"2"}]}})", "field driver_recovery.tiers.attempted"},
      {R"({"driver_recovery":{"attempts":[{"loaded":0}]}})", "field driver_recovery.attempts.loaded of type bool"},
      {R"({"timing":{"useful_network_ms":"6120"}})", "field timing.useful_network_ms of type int64"},
      {R"({"timing":{"captured_ms":-1.0}})", "field timing.captured_ms"},
      {R"({"collection_errors":"none"})", "field collection_errors of type []string"},
      {R"([{"schema_version":1}])", "json: cannot unmarshal array into value of type BootReport"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.body);
    // Stops at the first body that is accepted, since error() needs a failed result.
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.body << " -> " << r.error().message();
  }
}

// 09:15:02 at +01:00 becomes 08:15:02Z with all seven fraction digits kept. The first moment of
// year 1 is the zero time, so a zero time in the text reads back as one.
TEST(BootReport, TimesAreStoredInUTC) {
  auto r = decode(R"({"started_at":"2025-03-14T09:15:02.1234567+01:00","captured_at":"0001-01-01T00:00:00Z"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StartedAt.formatUTC(), "2025-03-14T08:15:02.1234567Z");
  EXPECT_TRUE(r->CapturedAt.isZero());
}

// No reports must give an empty array, not null. The compact form has no spaces between records,
// so the searched text shows both the comma and that the empty record begins with its
// schema_version of 0.
TEST(BootReport, ListIsAnArray) {
  EXPECT_EQ(core::json::Marshal(std::vector<BootReport>{}), "[]");
  std::string two = core::json::Marshal(std::vector<BootReport>{fullReport(), BootReport{}});
  EXPECT_EQ(two.front(), '[');
  EXPECT_NE(two.find("},{\"schema_version\":0"), std::string::npos);
}

// --- reading as the parser goes, against the store's limit ---------------------

constexpr int64_t kLimit = 2097152;

// Keeps the limit flag beside the result because passing the limit is not an error: a report can
// be read successfully and still have exceeded set.
struct Limited {
  core::Result<BootReport> report;
  bool exceeded = false;
};

// The parser pushes the text into the reader through sink(), so take() comes after ParseInto has
// finished. The flag is reported for failed parses as well.
Limited readLimited(std::string_view text) {
  BootReportReader reader({.maxEncodedBytes = kLimit});
  auto st = core::json::ParseInto(text, {.rejectTrailing = true}, reader.sink());
  if (!st) return {std::unexpected(st.error()), reader.exceeded()};
  // Braced initialisers are evaluated left to right, so exceeded() is asked after take() and has
  // to keep its answer.
  return {reader.take(), reader.exceeded()};
}

// Has no closing brace: each user adds members that start with a comma and closes the object
// itself.
const std::string kHead =
    R"({"schema_version":1,"id":"report-0123456789","session_id":"s1",)"
    R"("started_at":"2026-01-01T10:00:00Z","captured_at":"2026-01-01T10:00:30Z")";

// Puts n copies of element, separated by commas, between open and close after kHead. close must
// also end the outer object. An n of 0 leaves an empty list, which the size measurements use as
// their base.
std::string repeated(std::string_view open, std::string_view element, size_t n, std::string_view close) {
  std::string out = kHead + std::string(open);
  out.reserve(out.size() + n * (element.size() + 1) + close.size());
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += element;
  }
  out += close;
  return out;
}

TEST(BootReportReader, AFloodOfEmptyObjectsIsNotKept) {
  // 2 MiB of "{}" in a list: every one would be a whole device record.
  std::string body = repeated(R"(,"problem_devices":[)", "{}", 698850, "]}");
  // As sent, 698850 elements of three bytes with their commas are 2,096,550 bytes, so the text
  // itself stays under the limit. The indented form, with a line break and indentation for each
  // element, is what passes it.
  auto r = readLimited(body);
  ASSERT_TRUE(r.report) << r.report.error().message();
  EXPECT_TRUE(r.exceeded);
  // The list is given up whole, instead of keeping the elements that still fitted.
  EXPECT_TRUE(r.report->Problems.empty());
  // What the checks read is still there, so they answer as for any report.
  EXPECT_EQ(r.report->SchemaVersion, 1);
  EXPECT_EQ(r.report->ID, "report-0123456789");
  EXPECT_EQ(r.report->SessionID, "s1");
  EXPECT_FALSE(r.report->CapturedAt.isZero());
}

TEST(BootReportReader, TheLimitNeverRefusesWhatFits) {
  // Each shape near the limit: read without limit, the written size decides;
  // the reader may say "exceeded" only for what is truly larger.
  struct Shape {
    const char* open;
    const char* element;
    const char* close;
    bool tight;  // the least size is close to the written one
  };
  const Shape shapes[] = {
      {R"(,"problem_devices":[)", "{}", "]}", true},
      {R"(,"problem_devices":[)", R"({"instance_id":"PCI\\VEN_1","hardware_ids":["A","B"],"class":"Net"})", "]}", true},
      {R"(,"problem_devices":[)", "null", "]}", true},
      {R"(,"collection_errors":[)", R"("")", "]}", true},
      {R"(,"collection_errors":[)", R"("tpm: unavailable")", "]}", true},
      // Each character as the writer writes it: "<" and U+2028 take six bytes.
      {R"(,"collection_errors":[)", R"("<&>")", "]}", true},
      {R"(,"collection_errors":[)", R"("\u2028\u2029\u0001")", "]}", true},
      {R"(,"collection_errors":[)", "\"\\\"\\\\\\n\xe2\x82\xac\"", "]}", true},
      {R"(,"network":{"interfaces":[)", R"({"name":"eth","up":true,"addresses":["10.0.0.1/24"]})", "]}}", true},
      {R"(,"driver_recovery":{"attempts":[)", R"({"loaded":false,"error":"no"})", "]}}", true},
      {R"(,"driver_recovery":{"tiers":[)", R"({"source":"kelm","attempted":12345,"locations":[]})", "]}}", true},
  };
  for (const auto& sh : shapes) {
    // The true size: the same text read without a limit and encoded again. The reader has to agree
    // with this number, not with the length of the text sent.
    auto written = [&](size_t n) {
      auto whole = ReadBootReport(repeated(sh.open, sh.element, n, sh.close));
      EXPECT_TRUE(whole) << sh.element;
      return static_cast<int64_t>(encode(*whole).size());
    };
    // per is what one more element adds, averaged over a thousand. Counting starts at one element,
    // not zero, so that the brackets and line breaks of a list that is not empty cancel out.
    int64_t base = written(0), per = (written(1001) - written(1)) / 1000;
    ASSERT_GT(per, 0) << sh.element;
    // Aims a thousandth below the limit to absorb rounding. With a base of 400 and a per of 100
    // that is 20967 elements, cut to 20946.
    size_t fits = static_cast<size_t>((kLimit - base) / per * 999 / 1000);
    // One count just under the limit and one half as large again, 31419 in that example, clearly
    // past it.
    for (size_t n : {fits, fits * 3 / 2}) {
      auto r = readLimited(repeated(sh.open, sh.element, n, sh.close));
      ASSERT_TRUE(r.report) << sh.element;
      int64_t size = written(n);
      if (r.exceeded) {
        EXPECT_GT(size, kLimit) << sh.element << " x" << n;
      }
      if (size <= kLimit) {
        EXPECT_FALSE(r.exceeded) << sh.element << " x" << n;
      }
      // Not exceeded must also mean that nothing was dropped: the limited read encodes to the same
      // size as the unlimited one.
      if (!r.exceeded) {
        EXPECT_EQ(encode(*r.report).size(), static_cast<size_t>(size)) << sh.element << " x" << n;
      }
      // Without this, a reader that never set the flag would pass the checks above for the large
      // count.
      if (sh.tight && n >= fits * 3 / 2) {
        EXPECT_TRUE(r.exceeded) << sh.element << " x" << n;
      }
    }
  }
}

TEST(BootReportReader, ALongStringStopsBeingKeptAtTheLimit) {
  // As long as the limit by itself, so its quotes and the other members already take the written
  // report past it.
  std::string big(kLimit, 'x');
  auto r = readLimited(kHead + R"(,"machine":{"model":")" + big + R"("},"network":{"error":"e"}})");
  ASSERT_TRUE(r.report);
  EXPECT_TRUE(r.exceeded);
  EXPECT_TRUE(r.report->Machine.Model.empty());
  // This one-byte value comes after the limit was passed and is dropped as well.
  EXPECT_TRUE(r.report->Network.Error.empty());
  // A long session is one of the checked fields: kept for its check.
  auto s = readLimited(R"({"session_id":")" + big + R"("})");
  ASSERT_TRUE(s.report);
  EXPECT_TRUE(s.exceeded);
  EXPECT_EQ(s.report->SessionID.size(), big.size());
}

TEST(BootReportReader, EscapedCharactersCountAsWritten) {
  // Each just past the limit once written, and far under it as decoded text.
  struct Case {
    std::string_view text;  // as sent
    size_t times;
  };
  // kLimit / 6 is 349525, so 350525 characters at six bytes each are 2,103,150 bytes, about 6000
  // past the limit, while decoded they take one or three bytes each. The backslash case is
  // 1,049,576 pairs, or 2,099,152 bytes.
  const Case cases[] = {
      {"<", kLimit / 6 + 1000},       // one byte, written as six
      {"\\u0001", kLimit / 6 + 1000},  // likewise
      {"\\u2028", kLimit / 6 + 1000},  // three bytes, written as six
      {"\\\\", kLimit / 2 + 1000},     // one byte, written as two
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.times; ++i) text += c.text;
    // The same text goes once into a single field and once into a list element, since both must
    // count bytes as written.
    for (std::string_view field : {R"(,"machine":{"model":")", R"(,"collection_errors":[")"}) {
      // The endings differ because one field sits in an object and the other in an array.
      std::string close = field.find("model") != std::string_view::npos ? "\"}}" : "\"]}";
      auto r = readLimited(kHead + std::string(field) + text + close);
      ASSERT_TRUE(r.report) << c.text << field;
      EXPECT_TRUE(r.exceeded) << c.text << field;
      EXPECT_TRUE(r.report->Machine.Model.empty()) << c.text << field;
    }
  }
}

TEST(BootReportReader, ARepeatedKeyCountsOnlyItsLastValue) {
  std::string model(1000, 'm');
  std::string body = kHead + R"(,"machine":{)";
  // 3000 models of 1000 bytes are 3 MB as sent, but each replaces the one before, so what the
  // earlier ones counted has to be given back.
  for (int i = 0; i < 3000; ++i) body += R"("model":")" + model + "\",";
  // Two lists of 1.5 MB each: together past the limit, the later alone not.
  body += R"("model":"Latitude"},"collection_errors":[)";
  for (int i = 0; i < 1500; ++i) body += "\"" + model + "\",";
  body += R"("x"],"collection_errors":[)";
  for (int i = 0; i < 1500; ++i) body += "\"" + model + "\",";
  body += R"("tpm"]})";
  auto r = readLimited(body);
  ASSERT_TRUE(r.report);
  // The text is about 6 MB long; the flag depends on what is held, not on how much was read.
  EXPECT_FALSE(r.exceeded);
  EXPECT_EQ(r.report->Machine.Model, "Latitude");
  // 1500 models and the final "tpm": the second list replaces the first instead of being appended
  // to it.
  ASSERT_EQ(r.report->CollectionErrors.size(), 1501u);
  EXPECT_EQ(r.report->CollectionErrors.back(), "tpm");
}

TEST(BootReportReader, ARepeatedKeyHoldsItsFirstValueUntilTheSecondComes) {
  // Six keys, each of them twice: large values first, small ones after. The
  // report written from the last values is small either way; the reader holds the
  // first until the second comes.
  const std::string big(500000, 'v');
  // Four of these fit under the limit of 2,097,152; the five members that carry one do not fit
  // together.
  const std::pair<std::string, std::string> first[] = {
      {"captured_at", R"("2026-01-01T10:00:30.123456789+02:00")"},
      {"client", R"({"version":")" + big + R"(","goos":"windows"})"},
      {"environment", R"({"winpe":true,"pe_version":")" + big + R"("})"},
      {"machine", R"({"model":")" + big + R"("})"},
      {"network", R"({"interfaces":[{"name":")" + big + R"(","up":true}]})"},
      {"driver_recovery", R"({"tiers":[{"source":"kelm","locations":[")" + big + R"("]}]})"},
  };
  // Each later value must clear the whole earlier one, including the fields it does not mention.
  // An empty object and a null do so as well.
  const std::pair<std::string, std::string> second[] = {
      {"captured_at", R"("2026-01-01T10:00:31Z")"}, {"client", R"({"version":"1.0"})"}, {"environment", "{}"},
      {"machine", R"({"model":"Latitude"})"},      {"network", R"({"error":"none"})"},  {"driver_recovery", "null"},
  };
  // Starts with a comma because kHead already holds members, among them captured_at, which
  // therefore occurs three times in each text.
  auto member = [](const auto& kv) { return ",\"" + kv.first + "\":" + kv.second; };
  std::string allFirst = kHead, interleaved = kHead;
  for (const auto& kv : first) allFirst += member(kv);
  // One loop finishes both texts: allFirst gets the second values after all the first ones,
  // interleaved gets them pair by pair.
  for (size_t i = 0; i < std::size(first); ++i) {
    allFirst += member(second[i]);
    interleaved += member(first[i]) + member(second[i]);
  }
  allFirst += "}";
  interleaved += "}";

  // The unlimited read gives the expected report. A repeated object starts afresh and is not
  // merged: network loses its interfaces when only error is given the second time.
  auto stored = ReadBootReport(interleaved);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Client.Version, "1.0");
  EXPECT_EQ(stored->Machine.Model, "Latitude");
  EXPECT_EQ(stored->Network.Error, "none");
  EXPECT_TRUE(stored->Network.Interfaces.empty());
  EXPECT_TRUE(stored->Environment.PEVersion.empty());
  EXPECT_TRUE(stored->Drivers.Tiers.empty());
  EXPECT_EQ(stored->CapturedAt, *core::Time::Parse("2026-01-01T10:00:31Z"));
  // The result itself is tiny, so a refusal further down can only come from what was held on the
  // way.
  ASSERT_LT(encode(*stored).size(), 2048u);

  // Each large value replaced before the next comes: never near the limit, and
  // the report is the one a whole read gives.
  auto one = readLimited(interleaved);
  ASSERT_TRUE(one.report);
  EXPECT_FALSE(one.exceeded);
  EXPECT_EQ(encode(*one.report), encode(*stored));

  // All of them held before the first repeat: 2.5 MB, past the limit, so the
  // report is refused, however small its last values.
  auto all = readLimited(allFirst);
  ASSERT_TRUE(all.report);
  EXPECT_TRUE(all.exceeded);
  // Read without a limit, the refused text gives the same report, so the order of the members
  // changes only how much is held.
  auto whole = ReadBootReport(allFirst);
  ASSERT_TRUE(whole);
  EXPECT_EQ(encode(*whole), encode(*stored));
}

TEST(BootReportReader, TheBoundIsTheWrittenSizeToTheByte) {
  // A bound of the size the report is written with indentation keeps it; one
  // byte less refuses it. `held`: how much larger it was while read, where a
  // true came after its field had stood as false ("true" is one byte shorter).
  struct Case {
    std::string_view text;
    int64_t held;
  };
  const Case cases[] = {
      // Every record written even when empty, with its own fields; no member
      // given, so the commas and closing lines are all the writer's.
      {"{}", 0},
      {R"({"schema_version":12,"id":"r","environment":{"winpe":false},"timing":{"captured_ms":-7}})", 0},
      // Times as written: in UTC, the fraction without trailing zeros.
      {R"({"started_at":"2026-01-01T10:00:00.500+02:00","captured_at":"2026-01-01T10:00:30.123456789Z"})", 0},
      {R"({"received_at":"2026-01-01T10:00:00Z","captured_at":null})", 0},
      // Lists: a comma between elements and a closing line each; empty ones left out.
      {R"({"problem_devices":[{},{},null],"collection_errors":["a","",null,"<\u2028"]})", 0},
      {R"({"problem_devices":[],"collection_errors":[]})", 0},
      {R"({"driver_recovery":{"tiers":[{"locations":["D:\\x","E:\\y"]}],"attempts":[{}]}})", 0},
      // Records given empty: "{}" where no field is written even when empty.
      {R"({"machine":{},"media":{},"driver_recovery":{}})", 0},
      {R"({"machine":{"model":"M"},"media":{"architecture":"x"},"timing":{"useful_network_ms":5}})", 0},
      {R"({"client":null,"media":null,"machine":{"unknown":[1,{"a":2}]}})", 0},
      {R"({"network":{"link_up":true,"interfaces":[{"up":true}]}})", 1},  // "up" before it came
  };
  for (const auto& c : cases) {
    auto whole = ReadBootReport(c.text);
    ASSERT_TRUE(whole) << c.text << ": " << whole.error().message();
    // The largest amount held at any moment, which is the final size except where a value became
    // shorter while being read.
    const int64_t size = static_cast<int64_t>(encode(*whole).size()) + c.held;
    // The bound is inclusive: for a size of 500, a bound of 500 is enough and 499 is exceeded.
    for (int64_t bound : {size, size - 1}) {
      BootReportReader reader({.maxEncodedBytes = bound});
      // The parse succeeds with both bounds, because passing the bound does not stop it.
      ASSERT_TRUE(core::json::ParseInto(c.text, {.rejectTrailing = true}, reader.sink())) << c.text;
      EXPECT_EQ(reader.exceeded(), bound < size) << c.text << " with a bound of " << bound;
    }
  }
}

// The record writes schema_version before id, but this text has id first, so its error is the one
// reported.
TEST(BootReportReader, TypeErrorsComeInTheOrderOfTheText) {
  auto r = ReadBootReport(R"({"id":7,"schema_version":"1"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "json: cannot unmarshal number into field id of type string");
  // Also past the limit, where nothing more is kept.
  auto late = readLimited(repeated(R"(,"collection_errors":[)", R"("")", 400000, R"(],"timing":{"captured_ms":"1"}})"));
  // Types are still checked after the flag is set: the wrong timing value stands behind 400000
  // list entries.
  ASSERT_FALSE(late.report);
  EXPECT_EQ(late.report.error().message(), "json: cannot unmarshal string into field timing.captured_ms of type int64");
}

TEST(BootReportReader, SummaryKeepsWhatTheMediaStatusReads) {
  BootReport full = fullReport();
  // The input is a full report, so a field missing from the result was dropped by the summary
  // option and was not absent to begin with.
  auto r = ReadBootReport(encode(full), {.summary = true});
  ASSERT_TRUE(r) << r.error().message();
  // Starts empty and receives exactly what a summary keeps, so comparing the encodings fails on an
  // extra field as well as on a lost one.
  BootReport want;
  want.SchemaVersion = full.SchemaVersion;
  want.ID = full.ID;
  want.SessionID = full.SessionID;
  want.StartedAt = full.StartedAt;
  want.CapturedAt = full.CapturedAt;
  want.ReceivedAt = full.ReceivedAt;
  want.Client.Version = full.Client.Version;
  want.Machine.Model = full.Machine.Model;
  want.Machine.Serial = full.Machine.Serial;
  want.Machine.PrimaryMAC = full.Machine.PrimaryMAC;
  // Media stays present with the architecture alone, so a summary still tells a report with media
  // from one without.
  want.Media.emplace().Architecture = full.Media->Architecture;
  EXPECT_EQ(encode(*r), encode(want));
  // Wrong types are refused all the same.
  EXPECT_FALSE(ReadBootReport(R"({"network":{"interfaces":[1]}})", {.summary = true}));
}

}  // namespace
}  // namespace corvane::protocol
