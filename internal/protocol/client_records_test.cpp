/*
 * Compares the written JSON of the client records with literal text and checks which inputs the
 * policy reader accepts. Both tests run through tables, and no case depends on another.
 */
#include "internal/protocol/client_records.h"

#include <gtest/gtest.h>

#include "internal/core/json.h"

namespace corvane::protocol {
namespace {

// Dereferences without a check, so the text must be a valid time.
core::Time at(std::string_view t) { return *core::Time::Parse(t); }

TEST(ClientRecords, KeyOrderAndLeftOutFields) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {core::json::Marshal(ClientLogInfo{.Name = "20250101-120000.log", .Session = "20250101-120000", .Kind = "session"}),
       R"({"name":"20250101-120000.log","session":"20250101-120000","kind":"session","size_bytes":0,)"
       R"("modified_at":"0001-01-01T00:00:00Z"})"},
      {core::json::Marshal(std::vector<ClientLogInfo>{{.Name = "S1-20250101-120000-dism-apply.log", .Serial = "S1",
                                                       .Session = "20250101-120000", .Kind = "dism-apply",
                                                       .SizeBytes = 12, .ModifiedAt = at("2026-01-02T03:04:05.5Z")}}),
       R"([{"name":"S1-20250101-120000-dism-apply.log","serial":"S1","session":"20250101-120000",)"
       R"("kind":"dism-apply","size_bytes":12,"modified_at":"2026-01-02T03:04:05.5Z"}])"},
      {core::json::Marshal(std::vector<ClientLogInfo>{}), "[]"},
      {core::json::Marshal(MediaStatus{.KelmVersion = "1.4.0"}), R"({"kelm_version":"1.4.0","machines":[],"outdated":0})"},
      {core::json::Marshal(MediaStatus{
           .KelmVersion = "1.4.0",
           .Machines = {{.Serial = "S<1>", .Model = "M", .ClientVersion = "1.3.0", .Architecture = "amd64",
                         .BootedAt = at("2026-01-02T03:04:05Z"), .Outdated = true},
                        {.BootedAt = at("2026-01-01T00:00:00Z")}},
           .Outdated = 1}),
       R"({"kelm_version":"1.4.0","machines":[{"serial":"S\u003c1\u003e","model":"M","client_version":"1.3.0",)"
       R"("architecture":"amd64","booted_at":"2026-01-02T03:04:05Z","outdated":true},)"
       R"({"client_version":"","booted_at":"2026-01-01T00:00:00Z","outdated":false}],"outdated":1})"},
      {core::json::Marshal(TechPolicy{}), R"({"save_code_on_media":false})"},
      {core::json::Marshal(TechPolicy{.SaveCodeOnMedia = true}), R"({"save_code_on_media":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ClientRecords, TechPolicyReader) {
  struct Case {
    const char* json;
    bool ok;
    bool save;
  };
  // Missing, null and unrelated keys all succeed with the default of false. A string or a number
  // is an error and is not converted, not even 1.
  const Case cases[] = {
      {R"({})", true, false},
      {R"({"save_code_on_media":true})", true, true},
      {R"({"save_code_on_media":false,"other":1})", true, false},
      {R"({"save_code_on_media":null})", true, false},
      {R"({"save_code_on_media":"yes"})", false, false},
      {R"({"save_code_on_media":1})", false, false},
  };
  for (const auto& c : cases) {
    auto v = core::json::Parse(c.json);
    // The reader takes an object, so the parsed value must be one before get_object is called.
    ASSERT_TRUE(v && v->is_object()) << c.json;
    auto p = TechPolicyFromJSON(v->get_object());
    EXPECT_EQ(p.has_value(), c.ok) << c.json;
    // A failed case holds no value, so its save column is not looked at.
    if (p) {
      EXPECT_EQ(p->SaveCodeOnMedia, c.save) << c.json;
    }
  }
}

}  // namespace
}  // namespace corvane::protocol
