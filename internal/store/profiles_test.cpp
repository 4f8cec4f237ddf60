// Deployment profiles and the encryption of their secret fields.

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/store/testutil.h"

namespace corvane::store {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::Contains;

// Saves and loads profiles in temporary directories and compares the results both as returned and
// as text in profiles.json. Sealed values differ at each save because of their random nonce, so
// helpers pull them out of the file or mask them before a comparison with a golden file. A Python
// script with its own AES-256-GCM opens values sealed here and seals values to be opened here, so
// the format is not tested against itself alone.
const std::string kKey = [] {
  std::string k;
  // The bytes run 3, 10, 17 up to 220: all different, and from the nineteenth on above 127, so
  // sign errors in handling the key would show.
  for (int i = 0; i < 32; ++i) k += static_cast<char>(i * 7 + 3);
  return k;
}();

// The secrets are in plain text and Zeta stands before Alpha, so a save has to both encrypt and
// sort. One counter is in use (4) and one is still at zero.
constexpr std::string_view kProfilesIn = R"([
 {"id":"bbbbbbbbbbbb","name":"Zeta","next_seq":4,"created_at":"2026-01-02T00:00:00Z","admin_user":"Administrator",
  "admin_password":"plainpw"},
 {"id":"aaaaaaaaaaaa","name":"Alpha","name_template":"PC-{SEQ:03}","organization":"Acme","locale":"en-US",
  "time_zone":"W. Europe Standard Time","domain_join_domain":"corp.example","domain_join_ou":"OU=PCs",
  "domain_join_user":"joiner","domain_join_password":"joinpw","first_boot_cmd":"echo hi","after_deploy":"shutdown",
  "windows_activation":"key","windows_product_key":"AAAAA-BBBBB-CCCCC-DDDDD-EEEEE","next_seq":0,
  "created_at":"2026-01-01T00:00:00Z"}
])";

// Every sealed value of a profiles.json, in file order.
std::vector<std::string> sealedValues(const std::string& json) {
  std::vector<std::string> out;
  // The opening quote is part of the search, so only a value that starts with the prefix matches,
  // and the value itself begins one character later.
  for (size_t at = json.find("\"cvnenc:v1:"); at != std::string::npos; at = json.find("\"cvnenc:v1:", at + 1)) {
    // Base64 contains no quotes, so the next one ends the value.
    size_t end = json.find('"', at + 1);
    out.push_back(json.substr(at + 1, end - at - 1));
  }
  return out;
}

std::string maskSealed(std::string json) {
  // The list is built once, before the first replacement. The random nonce makes each value
  // unique, so find meets the right one.
  for (const auto& v : sealedValues(json)) json.replace(json.find(v), v.size(), "cvnenc:v1:SEALED");
  return json;
}

// The arguments go into a shell command as they are, so callers must quote anything that is not
// plain hex. A non-zero exit fails the test and shows the output.
std::string peer(const std::string& args) {
  const char* src = std::getenv("CORVANE_SOURCE_DIR");
  // A std::string must not be built from a null pointer, so an unset variable falls back to the
  // current directory.
  std::string script = std::string(src ? src : ".") + "/internal/store/testdata/aesgcm_peer.py";
  std::string out;
  EXPECT_EQ(Sh("/usr/bin/python3 " + ShQuote(script) + " " + args, &out), 0) << out;
  return out;
}

TEST(Profiles, PlainFileLoadsAndIsSealedOnSave) {
  TempDir d;
  WriteAll(d / "profiles.json", kProfilesIn);
  auto s = MustOpen(d.path(), kKey);
  EXPECT_TRUE(s->ProfileWarnings().empty());
  auto zeta = s->GetProfile("bbbbbbbbbbbb");
  ASSERT_TRUE(zeta);
  EXPECT_EQ(zeta->AdminPassword, "plainpw");
  zeta->Organization = "Org";
  // This counter and the time below are changed on purpose: the save must ignore both and keep the
  // stored ones.
  zeta->NextSeq = 99;
  zeta->CreatedAt = core::Time::Now();
  auto saved = s->SaveProfile(*zeta);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->NextSeq, 4);
  EXPECT_EQ(saved->CreatedAt.formatUTC(), "2026-01-02T00:00:00Z");
  // Encryption touches only what goes to the file; the caller gets the password back readable.
  EXPECT_EQ(saved->AdminPassword, "plainpw");

  std::string file = ReadAll(d / "profiles.json");
  EXPECT_EQ(maskSealed(file), Golden("profiles_saved.json"));
  EXPECT_EQ(ModeOf(d / "profiles.json"), "600");
  // Nonce, text and tag: 12 + length + 16 bytes under the Base64.
  auto sealed = sealedValues(file);
  ASSERT_EQ(sealed.size(), 4u);
  // In file order: three secrets of Alpha, which now comes first, then the password of Zeta.
  std::vector<std::string> plain = {"joinpw", "echo hi", "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE", "plainpw"};
  for (size_t i = 0; i < sealed.size(); ++i) {
    size_t b64 = sealed[i].size() - kEncPrefix.size();
    size_t pad = sealed[i].ends_with("==") ? 2 : sealed[i].ends_with("=") ? 1 : 0;
    // For "joinpw": 12 + 6 + 16 = 34 bytes make 48 characters ending in "==", and 48 / 4 * 3 - 2
    // is 34 again.
    EXPECT_EQ(b64 / 4 * 3 - pad, 12 + plain[i].size() + 16) << sealed[i];
  }

  // Another implementation of AES-256-GCM opens each value with the same key.
  std::string args = "decrypt " + core::HexEncode(kKey);
  for (const auto& v : sealed) args += " " + ShQuote(v);
  std::string want;
  // Hex with one value to a line keeps the comparison clear of shell and terminal encodings.
  for (const auto& p : plain) want += core::HexEncode(p) + "\n";
  EXPECT_EQ(peer(args), want);

  // The first store had read plain text; only a new one has to decrypt what was saved.
  auto reopened = MustOpen(d.path(), kKey);
  EXPECT_TRUE(reopened->ProfileWarnings().empty());
  auto alpha = reopened->GetProfile("aaaaaaaaaaaa");
  EXPECT_EQ(alpha->DomainJoinPassword, "joinpw");
  EXPECT_EQ(alpha->FirstBootCmd, "echo hi");
  EXPECT_EQ(alpha->WindowsProductKey, "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE");
  EXPECT_TRUE(alpha->HasSecretFields());
  auto list = reopened->ListProfiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Alpha");
}

TEST(Profiles, ValueSealedByPeerOpensHere) {
  TempDir d;
  // The text has a two-byte UTF-8 character and a space, so bytes above 127 and shell quoting are
  // both tested. TrimSpace takes off the line end of the script's output, which would spoil the
  // Base64.
  std::string sealed(core::TrimSpace(peer("encrypt " + core::HexEncode(kKey) + " " + ShQuote("caf\xc3\xa9 p@ss"))));
  WriteAll(d / "profiles.json",
           R"([{"id":"aaaaaaaaaaaa","name":"P","admin_password":")" + sealed + R"(","created_at":"2026-01-01T00:00:00Z"}])");
  auto s = MustOpen(d.path(), kKey);
  EXPECT_TRUE(s->ProfileWarnings().empty());
  EXPECT_EQ(s->GetProfile("aaaaaaaaaaaa")->AdminPassword, "caf\xc3\xa9 p@ss");
}

TEST(Profiles, FreshNonceEverySaveAndEmptyFieldsLeftOut) {
  TempDir d;
  auto s = MustOpen(d.path(), kKey);
  DeployProfile p;
  p.Name = "P";
  p.AdminPassword = "same";
  auto saved = s->SaveProfile(p);
  ASSERT_TRUE(saved);
  std::string first = sealedValues(ReadAll(d / "profiles.json")).at(0);
  // Nothing in the profile has changed, so a difference between the two values can only come from
  // the nonce.
  ASSERT_TRUE(s->SaveProfile(*saved));
  std::string second = sealedValues(ReadAll(d / "profiles.json")).at(0);
  EXPECT_NE(first, second);
  EXPECT_THAT(ReadAll(d / "profiles.json"), Not(HasSubstr("domain_join_password")));
  // An update with the field empty clears it.
  saved->AdminPassword.clear();
  ASSERT_TRUE(s->SaveProfile(*saved));
  EXPECT_THAT(ReadAll(d / "profiles.json"), Not(HasSubstr("admin_password")));
}

TEST(Profiles, UndecryptableFieldsWarnAndClear) {
  std::string otherKey(32, 'z');
  // Well formed, but sealed with a key that no case below opens the store with.
  std::string good = encryptField(otherKey, "secret").value();
  struct Case {
    std::string key, value, want;
  };
  // The cases stop at different checks in decryptField. "not*base64" has 10 characters, no
  // multiple of four, "AAAA" decodes to 3 bytes, less than a nonce, and 24 letters decode to 18,
  // less than nonce and tag. The short key is refused only after the Base64 was read.
  std::vector<Case> cases = {
      {kKey, good, "wrong profile key, or data is corrupt"},
      {"", good, "encrypted, but this store has no profile key configured"},
      {kKey, "cvnenc:v1:not*base64", "corrupt encrypted field"},
      {kKey, "cvnenc:v1:AAAA", "truncated encrypted field"},
      {kKey, "cvnenc:v1:" + std::string(24, 'A'), "wrong profile key, or data is corrupt"},
      {"short", good, "crypto/aes: invalid key size 5"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // The doubled braces are literal ones for fmt, and {0} puts the same value into all four
    // secret fields, which gives four warnings in the order of the secrets table.
    WriteAll(d / "profiles.json", fmt::format(R"([{{"id":"aaaaaaaaaaaa","name":"Lab \"A\"","admin_password":"{0}",
      "domain_join_password":"{0}","windows_product_key":"{0}","first_boot_cmd":"{0}","admin_user":"kept"}}])",
                                              c.value));
    // Opening succeeds in every case: a wrong key costs the secrets, not the store.
    auto s = MustOpen(d.path(), c.key);
    EXPECT_THAT(s->ProfileWarnings(),
                ElementsAre("profile \"Lab \\\"A\\\"\": admin password " + c.want + " \u2014 cleared, re-enter it",
                            "profile \"Lab \\\"A\\\"\": domain-join password " + c.want + " \u2014 cleared, re-enter it",
                            "profile \"Lab \\\"A\\\"\": Windows product key " + c.want + " \u2014 cleared, re-enter it",
                            "profile \"Lab \\\"A\\\"\": first-boot command " + c.want + " \u2014 cleared, re-enter it"))
        << c.value;
    auto p = s->GetProfile("aaaaaaaaaaaa");
    EXPECT_EQ(p->AdminPassword, "");
    EXPECT_EQ(p->FirstBootCmd, "");
    // A field that is not secret comes through untouched.
    EXPECT_EQ(p->AdminUser, "kept");
  }
}

TEST(Profiles, SaveWithoutKeyFails) {
  TempDir d;
  auto s = MustOpen(d.path());
  DeployProfile p;
  p.Name = "P";
  p.WindowsProductKey = "AAAAA-BBBBB-CCCCC-DDDDD-EEEEE";
  auto saved = s->SaveProfile(p);
  // The two passwords are empty and need no key, so the product key is the first field to fail and
  // the one named in the message.
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), StartsWith("store: encrypting profile "));
  EXPECT_THAT(saved.error().message(), HasSubstr(" Windows product key: "));
  // The error comes before the file is written, so not even an empty one is left.
  EXPECT_FALSE(Exists(d / "profiles.json"));
  // Not saved, so not kept; a store without a key saves profiles without secrets.
  EXPECT_TRUE(s->ListProfiles().empty());
  TempDir d2;
  p.WindowsProductKey.clear();
  EXPECT_TRUE(MustOpen(d2.path())->SaveProfile(p));
}

TEST(Profiles, UpdateDeleteAndSequence) {
  TempDir d;
  auto s = MustOpen(d.path(), kKey, {.now = FixedClock({"2026-06-01T00:00:00Z"})});
  DeployProfile p;
  p.ID = "ffffffffffff";
  p.Name = "ghost";
  // An ID that is not in the store is an error, not a request to create a profile under it.
  EXPECT_TRUE(s->SaveProfile(p).error().is(ErrProfileNotFound));
  // An empty ID is what asks for a new profile.
  p.ID.clear();
  auto created = s->SaveProfile(p);
  ASSERT_TRUE(created);
  EXPECT_TRUE(validID(created->ID));
  EXPECT_EQ(created->CreatedAt.formatUTC(), "2026-06-01T00:00:00Z");
  // The new profile has its counter at zero, which gives 1 and stores 2. After three calls the
  // file holds 4, the next number to give.
  EXPECT_EQ(*s->AllocateSeq(created->ID), 1);
  EXPECT_EQ(*s->AllocateSeq(created->ID), 2);
  EXPECT_EQ(*s->AllocateSeq(created->ID), 3);
  EXPECT_THAT(ReadAll(d / "profiles.json"), HasSubstr("\"next_seq\": 4"));
  EXPECT_TRUE(s->AllocateSeq("ffffffffffff").error().is(ErrProfileNotFound));

  // A failed save hands out no number and changes nothing, in the file or in
  // memory: the number it did not give is the next one given.
  std::string before = ReadAll(d / "profiles.json");
  // The directory takes the name of the temporary file, so the save fails before profiles.json is
  // touched.
  ASSERT_EQ(::mkdir((d / "profiles.json.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(s->AllocateSeq(created->ID));
  EXPECT_EQ(ReadAll(d / "profiles.json"), before);
  EXPECT_EQ(s->GetProfile(created->ID)->NextSeq, 4);
  ASSERT_EQ(::rmdir((d / "profiles.json.tmp").c_str()), 0);
  EXPECT_EQ(*s->AllocateSeq(created->ID), 4);

  ASSERT_TRUE(s->DeleteProfile(created->ID));
  EXPECT_TRUE(s->DeleteProfile(created->ID).error().is(ErrProfileNotFound));
  // Deleting the last profile leaves an empty list in the file and does not remove the file.
  EXPECT_EQ(ReadAll(d / "profiles.json"), "[]");
  EXPECT_TRUE(s->ListProfiles().empty());
}

TEST(Profiles, FieldEncryptionRoundTrip) {
  // With nonce and tag the first three lengths make 29, 30 and 31 bytes, which covers Base64 with
  // one "=", with none and with two.
  for (std::string v : {std::string("x"), std::string("ab"), std::string("abc"), std::string(1000, 'q')}) {
    auto sealed = encryptField(kKey, v);
    ASSERT_TRUE(sealed);
    EXPECT_THAT(*sealed, StartsWith("cvnenc:v1:"));
    EXPECT_EQ(*decryptField(kKey, *sealed), v);
  }
  EXPECT_EQ(*encryptField(kKey, ""), "");
  EXPECT_EQ(*decryptField(kKey, "plain text"), "plain text");
}

}  // namespace
}  // namespace corvane::store
