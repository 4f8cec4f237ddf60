// The driver-pack and profile routes through the server's own handler.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <filesystem>

#include "internal/core/json_writer.h"
#include "internal/server/routes_testing.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;

// A ZIP made by the zip tool holding one driver folder.
std::string driverZip(const testsupport::TempDir& d, const std::string& name) {
  // Both files sit under name/Net. A second call in the same TempDir needs another name, because
  // zip updates an archive that already exists instead of starting a new one.
  testsupport::WriteFile(d / (name + "/Net/e1d.inf"), "[Version]\r\n");
  testsupport::WriteFile(d / (name + "/Net/e1d.sys"), "sys");
  // The cd makes the entry paths start at Net/ and not at the temporary folder, and ../ puts the
  // archive beside the packed folder: name "a" gives a/Net/... on disk and a.zip next to it. The
  // second use of the name is not quoted, so it has to be a plain shell word.
  auto r = testsupport::RunTool({"sh", "-c", "cd '" + d.join(name) + "' && zip -qr ../" + name + ".zip Net"});
  EXPECT_EQ(r.status, 0) << r.err;
  return testsupport::ReadFile(d / (name + ".zip"));
}

class DriverRoutes : public RoutesTest {};

TEST_F(DriverRoutes, UploadMatchDownloadDelete) {
  testsupport::TempDir d;
  // With nothing stored the list is an empty array. The match route further down answers null in
  // that case, so a client has to handle both forms.
  EXPECT_EQ(admin("GET", "/api/v1/drivers").body, "[]\n");
  // The name decodes to two spaces. It is trimmed before the check, so a blank name gets the same
  // answer as an absent one, although the ZIP itself is usable.
  EXPECT_EQ(admin("POST", "/api/v1/drivers?name=%20%20", driverZip(d, "a")).body,
            errorReply("query parameter 'name' is required"));

  auto exe = admin("POST", "/api/v1/drivers?name=Dell", "MZ\x90\x00 a Windows program");
  EXPECT_EQ(exe.code, 400);
  // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
  // The wording after the prefix is left open.
  EXPECT_EQ(str(parse(exe.body), "error").rfind("store: driver pack is not usable: this is a Windows executable", 0), 0u)
      << exe.body;

  // Decoded, the name is " Latitude pack " and the models are "Latitude 7440, OptiPlex". The name
  // comes back trimmed, and the comma separates two model patterns.
  auto up = admin("POST", "/api/v1/drivers?name=%20Latitude%20pack%20&models=Latitude%207440,%20OptiPlex", driverZip(d, "b"));
  ASSERT_EQ(up.code, 201) << up.body;
  auto pack = parse(up.body);
  EXPECT_EQ(str(pack, "name"), "Latitude pack");
  EXPECT_EQ(str(pack, "created_by"), "web console");
  const std::string id = str(pack, "id");
  // Sent without models, so it fits every computer. The ASSERT after it matters because the pack's
  // ID is read from this reply when it is deleted.
  auto any = admin("POST", "/api/v1/drivers?name=Generic", driverZip(d, "c"));
  ASSERT_EQ(any.code, 201) << any.body;

  useTech("Anna", false);
  // The model differs from the stored pattern in case, in the outer spaces and by the leading
  // "dell", and still matches "Latitude 7440". With Generic that makes two packs. The reply echoes
  // the model exactly as it was sent, spaces included.
  auto matched = parse(tech("GET", "/api/v1/drivers/match?model=%20dell%20latitude%207440%20").body);
  EXPECT_EQ(str(matched, "model"), " dell latitude 7440 ");
  ASSERT_TRUE(matched.at("packs").is_array());
  EXPECT_EQ(matched.at("packs").as_array().size(), 2u);
  auto noModel = parse(tech("GET", "/api/v1/drivers/match").body);
  EXPECT_EQ(str(noModel, "model"), "");
  ASSERT_EQ(noModel.at("packs").as_array().size(), 1u);  // only the pack for every model
  EXPECT_EQ(str(noModel.at("packs").as_array()[0], "name"), "Generic");
  // Generic has to go first, since it would match any model. After that only the Latitude pack is
  // left, and "Surface" fits neither of its patterns, so packs is null.
  ASSERT_EQ(admin("DELETE", "/api/v1/drivers/" + str(parse(any.body), "id")).code, 204);
  EXPECT_EQ(tech("GET", "/api/v1/drivers/match?model=Surface").body, "{\"model\":\"Surface\",\"packs\":null}\n");

  // The download is named after the pack's ID and not its display name, so free text never reaches
  // the Content-Disposition header. "PK" is how a ZIP file begins.
  auto file = tech("GET", "/api/v1/drivers/" + id + "/file");
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.Header().Get("Content-Type"), "application/zip");
  EXPECT_EQ(file.Header().Get("Content-Disposition"), "attachment; filename=\"" + id + ".zip\"");
  EXPECT_EQ(file.body.substr(0, 2), "PK");
  // The order carries the proof: the technician's refused delete must leave the pack in place, or
  // the admin's delete right after it could not answer 204. Once it is gone, the download and a
  // second delete give the same error text.
  EXPECT_EQ(tech("DELETE", "/api/v1/drivers/" + id).code, 401);  // an admin route
  EXPECT_EQ(admin("DELETE", "/api/v1/drivers/" + id).code, 204);
  EXPECT_EQ(tech("GET", "/api/v1/drivers/" + id + "/file").body, errorReply("no such driver pack"));
  auto gone = admin("DELETE", "/api/v1/drivers/" + id);
  EXPECT_EQ(gone.code, 404);
  EXPECT_EQ(gone.body, errorReply("no such driver pack"));
}

// Sets up images that already have retained versions by writing the version files straight into
// the image store, so the tests need no servicing run to produce them.
class RetentionRoutes : public RoutesTest {
 protected:
  // An uploaded image with retained versions 1 to `versions` beside it; returns its ID.
  std::string imageWithVersions(const std::string& name, int versions) {
    // The image's name becomes the content of f.txt, so images with different names differ in
    // their bytes too. The folder may vanish on return because the upload sends the file's
    // content, not its path.
    testsupport::TempDir d;
    std::string wim = testsupport::MakeWim(d / "a.wim", {.files = {{"f.txt", name}}});
    auto up = admin("POST", "/api/v1/images?name=" + name, testsupport::ReadFile(wim));
    EXPECT_EQ(up.code, 201) << up.body;
    std::string id = str(parse(up.body), "id");
    // The versions are short text files, not real WIMs: the retention routes exercised here go by
    // file name and number. They are written after the upload because the path contains the ID the
    // server assigned.
    for (int v = 1; v <= versions; ++v) testsupport::WriteFile(lineage(id, v), "v" + std::to_string(v));
    return id;
  }
  // Asks the server for the store's path on each call instead of assuming a location. Version 2 of
  // an image is <path>/images/<id>.lineage/v2.wim.
  std::string lineage(const std::string& id, int v) {
    return str(parse(admin("GET", "/api/v1/storage").body), "path") + "/images/" + id + ".lineage/v" +
           std::to_string(v) + ".wim";
  }
};

// A lower keep deletes at once: a dry run lists what it would delete and changes
// nothing; the save deletes only what was listed and confirmed, answers 409 and
// changes nothing when the list no longer holds, and says what it deleted.
TEST_F(RetentionRoutes, DryRunListsAndTheSaveSaysWhatWent) {
  // Three images that a keep of 1 treats differently: Alpha loses v1, Beta loses v2 and v1, and
  // Gamma's single version is within the limit.
  const std::string a = imageWithVersions("Alpha", 2), b = imageWithVersions("Beta", 3);
  imageWithVersions("Gamma", 1);
  // Opens one list entry up to the ID's value. The raw strings that follow it therefore begin with
  // the quote that closes the ID.
  const std::string row = R"({"id":")";
  auto dry = admin("POST", "/api/v1/lineage-config?dry_run=1", R"({"keep":1})");
  EXPECT_EQ(dry.code, 200) << dry.body;
  // Versions are listed newest first, and an image that loses nothing has no entry, which is why
  // Gamma is absent.
  EXPECT_EQ(dry.body, R"({"keep":1,"dry_run":true,"would_remove":[)" + row + a + R"(","name":"Alpha","versions":[1]},)" +
                          row + b + R"(","name":"Beta","versions":[2,1]}]})" + "\n");
  for (int v : {1, 2}) EXPECT_TRUE(std::filesystem::exists(lineage(a, v))) << v;
  // Still the value from before the dry run, so the preview did not store the keep it was given.
  EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":0}\n");
  // An unknown value is refused rather than read as "not a dry run", which would turn an intended
  // preview into a save that deletes.
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config?dry_run=yes", R"({"keep":1})").body,
            errorReply("dry_run must be 1 or 0"));
  EXPECT_TRUE(std::filesystem::exists(lineage(a, 1)));
  // The save with what the dry run listed, as the console sends it.
  auto confirming = [&](const httpd::ResponseRecorder& listed) {
    // The would_remove array goes back unchanged as "remove", names included, so the save has to
    // accept entries that carry more than an ID and versions.
    return R"({"keep":1,"remove":)" + boost::json::serialize(parse(listed.body).at("would_remove")) + "}";
  };

  // Meanwhile a servicing run of Alpha retains the version it replaced: the
  // setting now takes Alpha's v2 too, which nobody agreed to.
  testsupport::WriteFile(lineage(a, 3), "v3");
  // Each version file of Alpha and Beta as it stands before the refused saves; all six must still
  // exist after each of them. With v3 present, a keep of 1 takes Alpha's v2 and v1, while the old
  // dry run listed only v1.
  const std::vector<std::string> present = {lineage(a, 1), lineage(a, 2), lineage(a, 3),
                                            lineage(b, 1), lineage(b, 2), lineage(b, 3)};
  // The error lists what the setting would delete at this moment, newest first. This wording
  // answers a save that sent a list; a save without one gets the sentence in the second case.
  const std::string now = "it now deletes Alpha (v2, v1), Beta (v2, v1)";
  // what labels the case in a failure, body is the request, and text is a part the error has to
  // contain.
  struct Refused {
    std::string what, body, text;
  };
  // In the third case Alpha's entry is correct and Beta's is missing. That refuses the whole save:
  // the server does not delete the confirmed part and skip the rest.
  for (const auto& c :
       {Refused{"the old list", confirming(dry), now},
        Refused{"no list", R"({"keep":1})", "this setting deletes the retained versions Alpha (v2, v1), Beta (v2, v1)"},
        Refused{"part of the list", R"({"keep":1,"remove":[)" + row + a + R"(","versions":[2,1]}]})", now}}) {
    SCOPED_TRACE(c.what);
    auto refused = admin("POST", "/api/v1/lineage-config", c.body);
    EXPECT_EQ(refused.code, 409) << refused.body;
    EXPECT_NE(str(parse(refused.body), "error").find(c.text), std::string::npos) << refused.body;
    EXPECT_EQ(str(parse(refused.body), "error").rfind("nothing was changed: ", 0), 0u) << refused.body;
    // Checked after each refusal, so one that deleted a file or stored the new keep is reported
    // under its own case.
    for (const auto& f : present) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":0}\n");
  }
  // A list of the wrong shape is a bad request (400), not a conflict (409): an object in place of
  // the array, an entry without versions, and a version number sent as a string.
  for (const char* body : {R"({"keep":1,"remove":{}})", R"({"keep":1,"remove":[{"id":"x"}]})",
                           R"({"keep":1,"remove":[{"id":"x","versions":["1"]}]})"}) {
    EXPECT_EQ(admin("POST", "/api/v1/lineage-config", body).code, 400) << body;
  }

  // Listed again and confirmed: exactly that goes.
  auto again = admin("POST", "/api/v1/lineage-config?dry_run=1", R"({"keep":1})");
  // The same request form that was refused with the old list passes now, because the fresh dry run
  // includes Alpha's v2. The reply lists the deleted versions under "removed".
  auto saved = admin("POST", "/api/v1/lineage-config", confirming(again));
  EXPECT_EQ(saved.body, R"({"keep":1,"removed":[)" + row + a + R"(","name":"Alpha","versions":[2,1]},)" + row + b +
                            R"(","name":"Beta","versions":[2,1]}]})" + "\n");
  // The second value says whether the file survives. With a keep of 1 that is the highest version
  // of each image, v3 for both.
  for (const auto& [f, kept] : std::vector<std::pair<std::string, bool>>{{lineage(a, 1), false},
                                                                         {lineage(a, 2), false},
                                                                         {lineage(a, 3), true},
                                                                         {lineage(b, 1), false},
                                                                         {lineage(b, 2), false},
                                                                         {lineage(b, 3), true}}) {
    EXPECT_EQ(std::filesystem::exists(f), kept) << f;
  }
  EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":1}\n");
  // Nothing left to take: an empty list, and a raise takes nothing and needs no
  // list.
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config?dry_run=true", R"({"keep":1})").body,
            R"({"keep":1,"dry_run":true,"would_remove":[]})" "\n");
  // dry_run=0 is a real save. It carries no "remove" list and still succeeds, because a keep of 5
  // is above the one version each image has left.
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config?dry_run=0", R"({"keep":5})").body, R"({"keep":5,"removed":[]})" "\n");
  // A keep of -1 takes every retained version. One is left per image by now (Alpha v3, Beta v3,
  // Gamma v1), which gives three entries, and Gamma is listed for the first time.
  EXPECT_EQ(parse(admin("POST", "/api/v1/lineage-config?dry_run=1", R"({"keep":-1})").body)
                .at("would_remove")
                .as_array()
                .size(),
            3u);
}

// A confirmed list that names more than the setting takes (a version deleted
// since, another image's) deletes only what the setting takes.
TEST_F(RetentionRoutes, TheSaveDeletesNoMoreThanTheSettingTakes) {
  // With a keep of 2, Alpha's three versions are one too many and Beta's two fit exactly, so
  // Alpha's v1 is all the setting takes.
  const std::string a = imageWithVersions("Alpha", 3), b = imageWithVersions("Beta", 2);
  // The list also names Alpha's v2, Beta's v1 and an ID that is neither image's. A list that is
  // too long is accepted, whereas one that leaves out something the setting takes is refused with
  // 409.
  auto saved = admin("POST", "/api/v1/lineage-config",
                     R"({"keep":2,"remove":[{"id":")" + a + R"(","name":"Alpha","versions":[2,1]},{"id":")" + b +
                         R"(","versions":[1]},{"id":"ffffffffffff","versions":[4]}]})");
  EXPECT_EQ(saved.code, 200) << saved.body;
  // The reply reports what was really deleted and does not repeat the list that was sent.
  EXPECT_EQ(saved.body, R"({"keep":2,"removed":[{"id":")" + a +
                            R"(","name":"Alpha","versions":[1]}]})" "\n");
  // Both files were named in the confirmed list but lie within the keep, so they must survive.
  EXPECT_TRUE(std::filesystem::exists(lineage(a, 2)));
  EXPECT_TRUE(std::filesystem::exists(lineage(b, 1)));
}

class ProfileRoutes : public RoutesTest {
 protected:
  // Posts a profile and returns the reply's body for parsing. The status check is an EXPECT, so a
  // failed save is reported with its request and the test runs on. Creating and updating both
  // answer 200, unlike uploads, which answer 201.
  std::string save(const std::string& body, int want = 200) {
    auto w = admin("POST", "/api/v1/profiles", body);
    EXPECT_EQ(w.code, want) << body << " -> " << w.body;
    return w.body;
  }
};

TEST_F(ProfileRoutes, SavingChecksItsFields) {
  // The first four bodies share one message: an empty body, a JSON array, a blank name, and a
  // next_seq of the wrong type. "Restart" and "KEY" are refused because these choices are compared
  // case-sensitively.
  struct Case {
    const char* body;
    const char* error;
  } refused[] = {
      {"", "body must be a profile with a non-empty name"},
      {"[1]", "body must be a profile with a non-empty name"},
      {R"({"name":"  "})", "body must be a profile with a non-empty name"},
      {R"({"name":"P","next_seq":"5"})", "body must be a profile with a non-empty name"},
      {R"({"name":"P","after_deploy":"Restart"})", "after_deploy must be restart, shutdown or wait"},
      {R"({"name":"P","windows_activation":"KEY"})", "windows_activation must be keep, firmware or key"},
      {R"({"name":"P","windows_activation":"key","windows_product_key":"ABCDE-12345"})",
       "enter the Windows product key as five groups of five letters and numbers, e.g. XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"},
  };
  for (const auto& c : refused) {
    auto w = admin("POST", "/api/v1/profiles", c.body);
    EXPECT_EQ(w.code, 400) << c.body;
    EXPECT_EQ(w.body, errorReply(c.error)) << c.body;
  }
  // An ID in the request means an update. If no profile has it, the save fails and does not create
  // one under the caller's ID.
  auto missing = admin("POST", "/api/v1/profiles", R"({"id":"0123456789ab","name":"P"})");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, errorReply("no such profile to update"));
  // 2 << 20 is 2,097,152 bytes in one field. The answer is 413 and not the 400 for a locale that
  // is too long, so the size of the body is judged before its fields.
  auto huge = admin("POST", "/api/v1/profiles", R"({"name":"P","locale":")" + std::string(2 << 20, 'x') + "\"}");
  EXPECT_EQ(huge.code, 413);

  // The key "X" is malformed but causes no error: outside "key" mode it is dropped, not checked.
  // has_secrets is not taken from the caller, an unknown field does not fail the save, and a new
  // profile may set its starting next_seq.
  auto firmware = parse(save(R"({"name":" Office ","windows_activation":"firmware","windows_product_key":"X","has_secrets":true,"next_seq":7,"extra":1})"));
  EXPECT_EQ(str(firmware, "name"), " Office ");  // stored as sent
  EXPECT_FALSE(has(firmware, "windows_product_key"));
  EXPECT_FALSE(has(firmware, "has_secrets"));
  EXPECT_EQ(firmware.at("next_seq").to_number<int64_t>(), 7);
  // Twenty-five characters without dashes are accepted, then stored in upper case and split into
  // groups of five.
  auto keyed = parse(save(R"({"name":"K","windows_activation":"key","windows_product_key":"abcde12345fghij67890klmno"})"));
  EXPECT_EQ(str(keyed, "windows_product_key"), "ABCDE-12345-FGHIJ-67890-KLMNO");

  // An update keeps the creation time and the sequence.
  std::string id = str(firmware, "id");
  // The 99 sent here is ignored and the stored 7 stays. An editor that saves an old copy of a
  // profile therefore cannot move the computer numbering.
  auto updated = parse(save(R"({"id":")" + id + R"(","name":"Office 2","next_seq":99,"after_deploy":"wait"})"));
  EXPECT_EQ(str(updated, "created_at"), str(firmware, "created_at"));
  EXPECT_EQ(updated.at("next_seq").to_number<int64_t>(), 7);
}

TEST_F(ProfileRoutes, TechniciansSeeSecretsOnlyWithTheRight) {
  // Created in the order B, A, C, so the fixed positions used below hold only if the list is
  // sorted by name: A is 0, B is 1 and C is 2.
  const std::string locked = str(parse(save(R"({"name":"B script","first_boot_cmd":"echo hi"})")), "id");
  const std::string open = str(parse(save(R"({"name":"A plain","locale":"de-DE"})")), "id");
  // Holds the ID of the profile that has an admin password, not the password.
  const std::string admin_pw = str(parse(save(R"({"name":"C admin","admin_user":"it","admin_password":"pw1"})")), "id");

  auto asAdmin = parse(admin("GET", "/api/v1/profiles").body);
  ASSERT_EQ(asAdmin.as_array().size(), 3u);
  // An admin gets the secret itself in the list, and so no has_secrets flag.
  EXPECT_EQ(str(asAdmin.as_array()[2], "admin_password"), "pw1");
  EXPECT_FALSE(has(asAdmin.as_array()[2], "has_secrets"));

  // The second argument is the right to see secrets. Without it the list leaves out the boot
  // script and the password and sets has_secrets instead. The admin user's name is not treated as
  // a secret and stays visible.
  useTech("Anna", false);
  auto listed = parse(tech("GET", "/api/v1/profiles").body);
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(str(listed.as_array()[0], "name"), "A plain");  // sorted by name
  EXPECT_FALSE(has(listed.as_array()[0], "has_secrets"));
  EXPECT_TRUE(listed.as_array()[1].at("has_secrets").as_bool());
  EXPECT_FALSE(has(listed.as_array()[1], "first_boot_cmd"));
  EXPECT_FALSE(has(listed.as_array()[2], "admin_password"));
  EXPECT_EQ(str(listed.as_array()[2], "admin_user"), "it");

  // Fetching one profile that has secrets is refused outright, where the list gives a blanked
  // entry. A profile without secrets can be fetched by the same technician.
  auto refused = tech("GET", "/api/v1/profiles/" + locked);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(str(parse(refused.body), "error").rfind("this access code may deploy images but is not permitted", 0), 0u);
  EXPECT_EQ(tech("GET", "/api/v1/profiles/" + open).code, 200);
  EXPECT_EQ(tech("GET", "/api/v1/profiles/0123456789ab").body, errorReply("no such profile"));

  // With the right, the single fetch returns the password.
  useTech("Ben", true);
  auto full = tech("GET", "/api/v1/profiles/" + admin_pw);
  EXPECT_EQ(full.code, 200);
  EXPECT_EQ(str(parse(full.body), "admin_password"), "pw1");
  EXPECT_FALSE(has(parse(tech("GET", "/api/v1/profiles").body).as_array()[2], "admin_password"));  // lists stay blank

  // Each call returns the profile's current number and advances it, so two deployments do not get
  // the same one. A profile saved without next_seq starts at 1, and a technician may call this
  // route.
  EXPECT_EQ(tech("POST", "/api/v1/profiles/" + open + "/nextseq").body, "{\"seq\":1}\n");
  EXPECT_EQ(tech("POST", "/api/v1/profiles/" + open + "/nextseq").body, "{\"seq\":2}\n");
  EXPECT_EQ(tech("POST", "/api/v1/profiles/0123456789ab/nextseq").code, 404);
  // The refused delete comes first and must leave the profile there for the admin's 204. The
  // repeated delete then finds nothing.
  EXPECT_EQ(tech("DELETE", "/api/v1/profiles/" + open).code, 401);
  EXPECT_EQ(admin("DELETE", "/api/v1/profiles/" + open).code, 204);
  EXPECT_EQ(admin("DELETE", "/api/v1/profiles/" + open).body, errorReply("no such profile"));
}

// A text of `n` characters of two bytes each: a bound counted in bytes would
// refuse it at half its length.
std::string chars(size_t n, std::string_view one = "\xc3\xa9") {
  // n counts repetitions of `one`. By default that is one character of two bytes, so 128 gives 256
  // bytes; with a longer piece such as "{SERIAL}" the result has n times that many characters.
  std::string s;
  for (size_t i = 0; i < n; ++i) s += one;
  return s;
}

// Every byte percent-encoded, for a query value.
std::string query(std::string_view s) {
  std::string out;
  // Iterating as unsigned char matters: a plain char may be negative for bytes above 7F and would
  // not format as two hex digits. The bytes C3 A9 become %C3%A9.
  for (unsigned char c : s) out += fmt::format("%{:02X}", c);
  return out;
}

// Returns the text escaped and with its quotes, so callers put it into a JSON body without adding
// any.
std::string jsonText(std::string_view s) {
  core::json::Writer w;
  w.string(s);
  return w.take();
}

// Names and free texts at their bound are stored whole; one character more is
// refused with 400 naming the field, and nothing is stored.
class TextBoundRoutes : public RoutesTest {};

TEST_F(TextBoundRoutes, ImageUploadAndRename) {
  testsupport::TempDir d;
  // The same bytes are uploaded for each case. Unlike driver packs, a repeated image is not a
  // conflict.
  const std::string wim = testsupport::ReadFile(testsupport::MakeWim(d / "a.wim", {.files = {{"a.txt", "a"}}}));
  // key serves both as the query parameter and as the JSON field that is read back. The full error
  // is kept per case because the category's is worded differently.
  struct Case {
    std::string key;
    size_t bound;
    std::string error;
  } cases[] = {
      {"name", 128, "image name is longer than 128 characters"},
      {"description", 4096, "image description is longer than 4096 characters"},
      {"category", 80, "category name must be 80 characters or fewer"},
  };
  for (const auto& c : cases) {
    // Gives the remaining parameters a short value and leaves out the one under test, which would
    // otherwise appear twice. For "name" the rest is "&description=x".
    auto other = [&](std::string_view key) { return c.key == key ? "" : "&" + std::string(key) + "=x"; };
    const std::string rest = other("name") + other("description");
    auto at = admin("POST", "/api/v1/images?" + c.key + "=" + query(chars(c.bound)) + rest, wim);
    ASSERT_EQ(at.code, 201) << c.key << ": " << at.body;
    const std::string id = str(parse(at.body), "id");
    // Entry 0 is taken to be the image just uploaded, though images from earlier cases are still
    // stored, so this check depends on the newest coming first.
    auto listed = parse(admin("GET", "/api/v1/images").body);
    ASSERT_TRUE(listed.is_array());
    EXPECT_EQ(str(listed.as_array()[0], c.key), chars(c.bound)) << c.key;

    auto past = admin("POST", "/api/v1/images?" + c.key + "=" + query(chars(c.bound + 1)) + rest, wim);
    EXPECT_EQ(past.code, 400) << c.key;
    EXPECT_EQ(past.body, errorReply(c.error)) << c.key;
    // The count is compared with the list taken before the refused upload, so an image stored
    // despite the 400 would show.
    EXPECT_EQ(parse(admin("GET", "/api/v1/images").body).as_array().size(), listed.as_array().size()) << c.key;

    if (c.key == "category") continue;  // the rename's category has its own tests
    // A rename that tests the description still sends a name. When the name itself is tested it
    // must not be there twice.
    const std::string name = c.key == "name" ? "" : R"("name":"n",)";
    auto renamed = admin("POST", "/api/v1/images/" + id + "/rename",
                         "{" + name + "\"" + c.key + "\":" + jsonText(chars(c.bound, "a")) + "}");
    ASSERT_EQ(renamed.code, 200) << c.key << ": " << renamed.body;
    EXPECT_EQ(str(parse(renamed.body), c.key), chars(c.bound, "a"));
    // The accepted rename wrote the letter a, while this one sends a different character. Reading
    // back the a's shows that the refused text replaced nothing.
    auto refused = admin("POST", "/api/v1/images/" + id + "/rename",
                         "{" + name + "\"" + c.key + "\":" + jsonText(chars(c.bound + 1)) + "}");
    EXPECT_EQ(refused.code, 400) << c.key;
    EXPECT_EQ(refused.body, errorReply(c.error)) << c.key;
    EXPECT_EQ(str(parse(admin("GET", "/api/v1/images").body).as_array()[0], c.key), chars(c.bound, "a"));
  }
}

TEST_F(DriverRoutes, TheSamePackAgainIsAConflict) {
  testsupport::TempDir d;
  const std::string zip = driverZip(d, "a");
  auto first = admin("POST", "/api/v1/drivers?name=Latitude%20pack&models=Latitude%207440,OptiPlex", zip);
  ASSERT_EQ(first.code, 201) << first.body;
  // Same ZIP under another name, with the models in another order, case and spacing. It still
  // conflicts, so the models are compared as a normalised set and the pack's name plays no part.
  auto again = admin("POST", "/api/v1/drivers?name=Other&models=optiplex,%20latitude%207440", zip);
  EXPECT_EQ(again.code, 409);
  EXPECT_EQ(again.body, errorReply("this driver pack is already stored as \"Latitude pack\" (" +
                                   str(parse(first.body), "id") + "), for the same models"));
  EXPECT_EQ(parse(admin("GET", "/api/v1/drivers").body).as_array().size(), 1u);
  // The same ZIP for a different model is a pack of its own: a conflict needs both the content and
  // the models to agree.
  EXPECT_EQ(admin("POST", "/api/v1/drivers?name=Precision&models=Precision", zip).code, 201);
}

// One rule for every name: no control character, valid UTF-8, the field named in
// the refusal; free texts may hold tabs and line breaks. A JSON body that is not
// UTF-8 is refused as that, whatever field it was in.
TEST_F(TextBoundRoutes, NamesRefuseControlCharactersAndInvalidUTF8) {
  const std::string notUTF8 = "request body is not valid UTF-8";
  // An empty error means that only the status is checked. The uploads have no body and the renames
  // use an ID nothing here created, yet each answer is about the text, so text is checked before
  // the image content or the ID.
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/api/v1/images?name=a%09b", "", 400, "image name cannot contain control characters"},
      {"POST", "/api/v1/images?name=a%07b", "", 400, "image name cannot contain control characters"},
      {"POST", "/api/v1/images?name=a%00b", "", 400, "image name cannot contain control characters"},
      {"POST", "/api/v1/images?name=a%FFb", "", 400, "image name is not valid UTF-8"},
      {"POST", "/api/v1/images?name=a&description=x%00y", "", 400, "image description cannot contain control characters"},
      {"POST", "/api/v1/images?name=a&category=x%FF", "", 400, "category name is not valid UTF-8"},
      {"POST", "/api/v1/images/0123456789ab/rename", R"({"name":"a\u0000b"})", 400, "image name cannot contain control characters"},
      {"POST", "/api/v1/images/0123456789ab/rename", "{\"name\":\"a\xff\"}", 400, notUTF8},
      {"POST", "/api/v1/images/0123456789ab/rename", "{\"name\":\"a\xc3(\"}", 400, notUTF8},
      {"POST", "/api/v1/drivers?name=a%09b", "", 400, "driver pack name cannot contain control characters"},
      {"POST", "/api/v1/drivers?name=a&models=x%00y", "", 400, "driver pack model pattern cannot contain control characters"},
      {"POST", "/api/v1/drivers?name=a%C0%AF", "", 400, "driver pack name is not valid UTF-8"},
      {"POST", "/api/v1/profiles", R"({"name":"a\u0007"})", 400, "profile name cannot contain control characters"},
      {"POST", "/api/v1/profiles", "{\"name\":\"a\xed\xa0\x80\"}", 400, notUTF8},
      {"POST", "/api/v1/profiles", R"({"name":"a","first_boot_cmd":"x\u0000"})", 400, "first-boot script cannot contain control characters"},
      {"POST", "/api/v1/profiles", R"({"name":"a","first_boot_cmd":"echo\ta\r\necho b"})", 200, ""},
      {"POST", "/api/v1/techs", R"({"name":"Anna\u0000"})", 400, "technician name cannot contain control characters"},
      {"POST", "/api/v1/techs", "{\"name\":\"Anna\xff\"}", 400, notUTF8},
      {"POST", "/api/v1/webhook", R"({"enabled":false,"url":"https://x.example/\u0000"})", 400, "webhook URL cannot contain control characters"},
      {"POST", "/api/v1/categories", R"({"name":"a\tb"})", 400, "category name cannot contain control characters"},
      {"POST", "/api/v1/categories", "{\"name\":\"a\xff\"}", 400, notUTF8},
      {"POST", "/api/v1/assignments", "{\"serial\":\"S\xff\"}", 400, notUTF8},
  };
  for (const auto& c : cases) {
    auto w = admin(c.method, c.target, c.body);
    EXPECT_EQ(w.code, c.status) << c.target << " " << c.body << ": " << w.body;
    if (!c.error.empty()) {
      EXPECT_EQ(w.body, errorReply(c.error)) << c.target << " " << c.body;
    }
  }
  // Valid text beyond ASCII is a name like any other.
  EXPECT_EQ(admin("POST", "/api/v1/categories", R"({"name":"Büro – Zoë"})").code, 201);
}

TEST_F(TextBoundRoutes, DriverPackNameAndModels) {
  testsupport::TempDir d;
  const std::string zip = driverZip(d, "p");
  // The bound applies to a single pattern: in the last case the first one is fine and the second,
  // 129 characters long, refuses the upload.
  struct Case {
    std::string name, models, error;
  } cases[] = {
      {chars(128), chars(128), ""},
      {chars(129), "Latitude", "driver pack name is longer than 128 characters"},
      {"Dell", "Latitude, " + chars(129), "driver pack model pattern is longer than 128 characters"},
  };
  for (const auto& c : cases) {
    auto w = admin("POST", "/api/v1/drivers?name=" + query(c.name) + "&models=" + query(c.models), zip);
    if (c.error.empty()) {
      ASSERT_EQ(w.code, 201) << w.body;
      EXPECT_EQ(str(parse(w.body), "name"), c.name);
      EXPECT_EQ(parse(w.body).at("models").as_array()[0].as_string(), c.models);
    } else {
      EXPECT_EQ(w.code, 400);
      EXPECT_EQ(w.body, errorReply(c.error));
    }
  }
  // Only the first case was accepted, so the two refused uploads left nothing behind.
  EXPECT_EQ(parse(admin("GET", "/api/v1/drivers").body).as_array().size(), 1u);
}

TEST_F(ProfileRoutes, EveryTextHasItsBound) {
  // key is the JSON field and label the name the error uses for it. The error is built from label
  // and bound, so a changed limit needs changing only here in this test.
  struct Case {
    std::string key, label;
    size_t bound;
  } cases[] = {
      {"name", "profile name", 128},
      {"name_template", "computer name template", 128},
      {"organization", "organization", 256},
      {"locale", "locale", 128},
      {"time_zone", "time zone", 128},
      {"admin_user", "local admin user", 128},
      {"admin_password", "local admin password", 1024},
      {"domain_join_domain", "join domain", 256},
      {"domain_join_ou", "organizational unit", 1024},
      {"domain_join_user", "domain join account", 128},
      {"domain_join_password", "domain join password", 1024},
      {"first_boot_cmd", "first-boot script", 32767},
  };
  for (const auto& c : cases) {
    // A template of tokens alone gives no name too long for Windows.
    auto text = [&](size_t n) {
      // "{SERIAL}" is eight characters: a bound of 128 gives 16 tokens and no dash, and 129 gives
      // 16 tokens and one dash. Plain characters would break the 15-character rule for computer
      // names before reaching this bound.
      return c.key == "name_template" ? chars(n / 8, "{SERIAL}") + chars(n % 8, "-") : chars(n);
    };
    const std::string name = c.key == "name" ? "" : R"("name":"P",)";
    auto at = parse(save("{" + name + "\"" + c.key + "\":" + jsonText(text(c.bound)) + "}"));
    EXPECT_EQ(str(at, c.key), text(c.bound)) << c.key;
    auto past = admin("POST", "/api/v1/profiles", "{" + name + "\"" + c.key + "\":" + jsonText(text(c.bound + 1)) + "}");
    EXPECT_EQ(past.code, 400) << c.key;
    EXPECT_EQ(past.body, errorReply(c.label + " is longer than " + std::to_string(c.bound) + " characters")) << c.key;
  }
  // Each case stores exactly one profile, the one at its bound. All but the first are called "P",
  // so profile names need not be unique.
  EXPECT_EQ(parse(admin("GET", "/api/v1/profiles").body).as_array().size(), std::size(cases));
}

TEST_F(ProfileRoutes, ATemplateWhoseNamesWindowsCannotTakeIsRefused) {
  const std::string tooLong = "; a Windows computer name takes at most 15";
  // The shortest possible name decides. ACCOUNTING-P- has 13 characters and {SEQ} adds at least
  // one, so 14 passes. LAB- with twelve digits makes 16 and fails. Model, serial and asset may be
  // empty. Spaces become dashes, and the dash before an empty serial at the end is dropped, which
  // leaves FRONT-DESK-KIOSK at 16.
  struct Case {
    std::string nameTemplate, error;
  } cases[] = {
      {"ACCT-{SEQ:03}", ""},
      {"ABCDEFGHIJKLMNO", ""},
      {"ACCOUNTING-P-{SEQ}", ""},
      {"front.desk {SERIAL}", ""},  // dots are dropped, the serial may be empty
      {"{MODEL}-{SERIAL}-{ASSET}-{SEQ:12}", ""},
      {"{seq}", ""},  // not a token: "SEQ" as written
      {"ABCDEFGHIJKLMNOP", "computer name template gives names of 16 characters or more, such as ABCDEFGHIJKLMNOP"},
      {"Accounting-PC-{SEQ:03}", "computer name template gives names of 17 characters or more, such as ACCOUNTING-PC-001"},
      {"Front Desk Kiosk {SERIAL}", "computer name template gives names of 16 characters or more, such as FRONT-DESK-KIOSK"},
      {"LAB-{SEQ:12}", "computer name template gives names of 16 characters or more, such as LAB-000000000001"},
  };
  for (const auto& c : cases) {
    auto w = admin("POST", "/api/v1/profiles", R"({"name":"P","name_template":)" + jsonText(c.nameTemplate) + "}");
    if (c.error.empty()) {
      EXPECT_EQ(w.code, 200) << c.nameTemplate << ": " << w.body;
    } else {
      EXPECT_EQ(w.code, 400) << c.nameTemplate;
      EXPECT_EQ(w.body, errorReply(c.error + tooLong)) << c.nameTemplate;
    }
  }
}

class StorageRoutes : public RoutesTest {};

// A path the store cannot live at is refused saying what is wrong with it and what to
// do, never with the system call's words; nothing moves and the setting stays.
TEST_F(StorageRoutes, APathTheStoreCannotUseSaysWhatIsWrong) {
  // Kept so the end of the test can show that none of the refused requests moved the store.
  const std::string before = str(parse(admin("GET", "/api/v1/storage").body), "path");
  testsupport::WriteFile(root_ + "/a-file", "not a folder");
  struct Case {
    std::string path, why;
  };
  // The first path goes through the file written above. The second has a name of 300 characters,
  // more than common file systems allow for one name.
  const std::vector<Case> cases = {
      {root_ + "/a-file/store", "a part of it is a file, not a folder"},
      {root_ + "/" + std::string(300, 'n') + "/store", "a name in it, or the whole path, is too long"},
  };
  // Both modes must refuse alike, whether the existing images would be moved along or not.
  for (bool migrate : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.why);
      // Doubled braces are fmt's way to write a literal brace. The path goes into the JSON
      // unescaped, which works because it contains no quote or backslash.
      auto w = admin("POST", "/api/v1/storage",
                     fmt::format(R"({{"path":"{}","migrate":{}}})", c.path, migrate ? "true" : "false"));
      EXPECT_EQ(w.code, 422);
      EXPECT_EQ(w.body, errorReply("the image store cannot be at " + c.path + ": " + c.why +
                                   " - choose a folder on a local disk, or a share, that the server can write to"));
      // The system call's name would appear here if the operating system's error text were passed
      // on.
      EXPECT_EQ(w.body.find("mkdir"), std::string::npos);
    }
  }
  EXPECT_EQ(str(parse(admin("GET", "/api/v1/storage").body), "path"), before);
  // The stored path is checked twice: above as the running server reports it, and here in the
  // configuration on disk, where a refused path must not leave a setting for the next start.
  EXPECT_EQ(testsupport::ReadFile(data_ + "/config.json").find("image_store"), std::string::npos);
}

}  // namespace
}  // namespace corvane::server
