// The driver-pack and profile routes through the server's own handler.
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/server/routes_testing.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testing::RoutesTest;

// A ZIP made by the zip tool holding one driver folder.
std::string driverZip(const testsupport::TempDir& d, const std::string& name) {
  testsupport::WriteFile(d / (name + "/Net/e1d.inf"), "[Version]\r\n");
  testsupport::WriteFile(d / (name + "/Net/e1d.sys"), "sys");
  auto r = testsupport::RunTool({"sh", "-c", "cd '" + d.join(name) + "' && zip -qr ../" + name + ".zip Net"});
  EXPECT_EQ(r.status, 0) << r.err;
  return testsupport::ReadFile(d / (name + ".zip"));
}

class DriverRoutes : public RoutesTest {};

TEST_F(DriverRoutes, UploadMatchDownloadDelete) {
  testsupport::TempDir d;
  EXPECT_EQ(admin("GET", "/api/v1/drivers").body, "[]\n");
  EXPECT_EQ(admin("POST", "/api/v1/drivers?name=%20%20", driverZip(d, "a")).body,
            errorReply("query parameter 'name' is required"));

  auto exe = admin("POST", "/api/v1/drivers?name=Dell", "MZ\x90\x00 a Windows program");
  EXPECT_EQ(exe.code, 400);
  EXPECT_EQ(str(parse(exe.body), "error").rfind("store: driver pack is not usable: this is a Windows executable", 0), 0u)
      << exe.body;

  auto up = admin("POST", "/api/v1/drivers?name=%20Latitude%20pack%20&models=Latitude%207440,%20OptiPlex", driverZip(d, "b"));
  ASSERT_EQ(up.code, 201) << up.body;
  auto pack = parse(up.body);
  EXPECT_EQ(str(pack, "name"), "Latitude pack");
  EXPECT_EQ(str(pack, "created_by"), "web console");
  const std::string id = str(pack, "id");
  auto any = admin("POST", "/api/v1/drivers?name=Generic", driverZip(d, "c"));
  ASSERT_EQ(any.code, 201) << any.body;

  useTech("Anna", false);
  auto matched = parse(tech("GET", "/api/v1/drivers/match?model=%20dell%20latitude%207440%20").body);
  EXPECT_EQ(str(matched, "model"), " dell latitude 7440 ");
  ASSERT_TRUE(matched.at("packs").is_array());
  EXPECT_EQ(matched.at("packs").as_array().size(), 2u);
  auto noModel = parse(tech("GET", "/api/v1/drivers/match").body);
  EXPECT_EQ(str(noModel, "model"), "");
  ASSERT_EQ(noModel.at("packs").as_array().size(), 1u);  // only the pack for every model
  EXPECT_EQ(str(noModel.at("packs").as_array()[0], "name"), "Generic");
  ASSERT_EQ(admin("DELETE", "/api/v1/drivers/" + str(parse(any.body), "id")).code, 204);
  EXPECT_EQ(tech("GET", "/api/v1/drivers/match?model=Surface").body, "{\"model\":\"Surface\",\"packs\":null}\n");

  auto file = tech("GET", "/api/v1/drivers/" + id + "/file");
  EXPECT_EQ(file.code, 200);
  EXPECT_EQ(file.Header().Get("Content-Type"), "application/zip");
  EXPECT_EQ(file.Header().Get("Content-Disposition"), "attachment; filename=\"" + id + ".zip\"");
  EXPECT_EQ(file.body.substr(0, 2), "PK");
  EXPECT_EQ(tech("DELETE", "/api/v1/drivers/" + id).code, 401);  // an admin route
  EXPECT_EQ(admin("DELETE", "/api/v1/drivers/" + id).code, 204);
  EXPECT_EQ(tech("GET", "/api/v1/drivers/" + id + "/file").body, errorReply("no such driver pack"));
  auto gone = admin("DELETE", "/api/v1/drivers/" + id);
  EXPECT_EQ(gone.code, 404);
  EXPECT_EQ(gone.body, errorReply("no such driver pack"));
}

class RetentionRoutes : public RoutesTest {
 protected:
  // An uploaded image with retained versions 1 to `versions` beside it; returns its ID.
  std::string imageWithVersions(const std::string& name, int versions) {
    testsupport::TempDir d;
    std::string wim = testsupport::MakeWim(d / "a.wim", {.files = {{"f.txt", name}}});
    auto up = admin("POST", "/api/v1/images?name=" + name, testsupport::ReadFile(wim));
    EXPECT_EQ(up.code, 201) << up.body;
    std::string id = str(parse(up.body), "id");
    for (int v = 1; v <= versions; ++v) testsupport::WriteFile(lineage(id, v), "v" + std::to_string(v));
    return id;
  }
  std::string lineage(const std::string& id, int v) {
    return str(parse(admin("GET", "/api/v1/storage").body), "path") + "/images/" + id + ".lineage/v" +
           std::to_string(v) + ".wim";
  }
};

// A lower keep deletes at once: a dry run lists what it would delete and changes
// nothing; the save then says what it deleted.
TEST_F(RetentionRoutes, DryRunListsAndTheSaveSaysWhatWent) {
  const std::string a = imageWithVersions("Alpha", 2), b = imageWithVersions("Beta", 3);
  imageWithVersions("Gamma", 1);
  const std::string row = R"({"id":")";
  auto dry = admin("POST", "/api/v1/lineage-config?dry_run=1", R"({"keep":1})");
  EXPECT_EQ(dry.code, 200) << dry.body;
  EXPECT_EQ(dry.body, R"({"keep":1,"dry_run":true,"would_remove":[)" + row + a + R"(","name":"Alpha","versions":[1]},)" +
                          row + b + R"(","name":"Beta","versions":[2,1]}]})" + "\n");
  for (int v : {1, 2}) EXPECT_TRUE(std::filesystem::exists(lineage(a, v))) << v;
  EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":0}\n");
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config?dry_run=yes", R"({"keep":1})").body,
            errorReply("dry_run must be 1 or 0"));
  EXPECT_TRUE(std::filesystem::exists(lineage(a, 1)));

  auto saved = admin("POST", "/api/v1/lineage-config", R"({"keep":1})");
  EXPECT_EQ(saved.body, R"({"keep":1,"removed":[)" + row + a + R"(","name":"Alpha","versions":[1]},)" + row + b +
                            R"(","name":"Beta","versions":[2,1]}]})" + "\n");
  EXPECT_FALSE(std::filesystem::exists(lineage(a, 1)));
  EXPECT_TRUE(std::filesystem::exists(lineage(a, 2)));
  EXPECT_TRUE(std::filesystem::exists(lineage(b, 3)));
  EXPECT_EQ(admin("GET", "/api/v1/lineage-config").body, "{\"keep\":1}\n");
  // Nothing left to take: an empty list, and a raise takes nothing.
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config?dry_run=true", R"({"keep":1})").body,
            R"({"keep":1,"dry_run":true,"would_remove":[]})" "\n");
  EXPECT_EQ(admin("POST", "/api/v1/lineage-config?dry_run=0", R"({"keep":5})").body, R"({"keep":5,"removed":[]})" "\n");
  EXPECT_EQ(parse(admin("POST", "/api/v1/lineage-config?dry_run=1", R"({"keep":-1})").body).at("would_remove").as_array().size(),
            3u);
}

class ProfileRoutes : public RoutesTest {
 protected:
  std::string save(const std::string& body, int want = 200) {
    auto w = admin("POST", "/api/v1/profiles", body);
    EXPECT_EQ(w.code, want) << body << " -> " << w.body;
    return w.body;
  }
};

TEST_F(ProfileRoutes, SavingChecksItsFields) {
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
  auto missing = admin("POST", "/api/v1/profiles", R"({"id":"0123456789ab","name":"P"})");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, errorReply("no such profile to update"));
  auto huge = admin("POST", "/api/v1/profiles", R"({"name":"P","locale":")" + std::string(2 << 20, 'x') + "\"}");
  EXPECT_EQ(huge.code, 413);

  auto firmware = parse(save(R"({"name":" Office ","windows_activation":"firmware","windows_product_key":"X","has_secrets":true,"next_seq":7,"extra":1})"));
  EXPECT_EQ(str(firmware, "name"), " Office ");  // stored as sent
  EXPECT_FALSE(has(firmware, "windows_product_key"));
  EXPECT_FALSE(has(firmware, "has_secrets"));
  EXPECT_EQ(firmware.at("next_seq").to_number<int64_t>(), 7);
  auto keyed = parse(save(R"({"name":"K","windows_activation":"key","windows_product_key":"abcde12345fghij67890klmno"})"));
  EXPECT_EQ(str(keyed, "windows_product_key"), "ABCDE-12345-FGHIJ-67890-KLMNO");

  // An update keeps the creation time and the sequence.
  std::string id = str(firmware, "id");
  auto updated = parse(save(R"({"id":")" + id + R"(","name":"Office 2","next_seq":99,"after_deploy":"wait"})"));
  EXPECT_EQ(str(updated, "created_at"), str(firmware, "created_at"));
  EXPECT_EQ(updated.at("next_seq").to_number<int64_t>(), 7);
}

TEST_F(ProfileRoutes, TechniciansSeeSecretsOnlyWithTheRight) {
  const std::string locked = str(parse(save(R"({"name":"B script","first_boot_cmd":"echo hi"})")), "id");
  const std::string open = str(parse(save(R"({"name":"A plain","locale":"de-DE"})")), "id");
  const std::string admin_pw = str(parse(save(R"({"name":"C admin","admin_user":"it","admin_password":"pw1"})")), "id");

  auto asAdmin = parse(admin("GET", "/api/v1/profiles").body);
  ASSERT_EQ(asAdmin.as_array().size(), 3u);
  EXPECT_EQ(str(asAdmin.as_array()[2], "admin_password"), "pw1");
  EXPECT_FALSE(has(asAdmin.as_array()[2], "has_secrets"));

  useTech("Anna", false);
  auto listed = parse(tech("GET", "/api/v1/profiles").body);
  ASSERT_EQ(listed.as_array().size(), 3u);
  EXPECT_EQ(str(listed.as_array()[0], "name"), "A plain");  // sorted by name
  EXPECT_FALSE(has(listed.as_array()[0], "has_secrets"));
  EXPECT_TRUE(listed.as_array()[1].at("has_secrets").as_bool());
  EXPECT_FALSE(has(listed.as_array()[1], "first_boot_cmd"));
  EXPECT_FALSE(has(listed.as_array()[2], "admin_password"));
  EXPECT_EQ(str(listed.as_array()[2], "admin_user"), "it");

  auto refused = tech("GET", "/api/v1/profiles/" + locked);
  EXPECT_EQ(refused.code, 403);
  EXPECT_EQ(str(parse(refused.body), "error").rfind("this access code may deploy images but is not permitted", 0), 0u);
  EXPECT_EQ(tech("GET", "/api/v1/profiles/" + open).code, 200);
  EXPECT_EQ(tech("GET", "/api/v1/profiles/0123456789ab").body, errorReply("no such profile"));

  useTech("Ben", true);
  auto full = tech("GET", "/api/v1/profiles/" + admin_pw);
  EXPECT_EQ(full.code, 200);
  EXPECT_EQ(str(parse(full.body), "admin_password"), "pw1");
  EXPECT_FALSE(has(parse(tech("GET", "/api/v1/profiles").body).as_array()[2], "admin_password"));  // lists stay blank

  EXPECT_EQ(tech("POST", "/api/v1/profiles/" + open + "/nextseq").body, "{\"seq\":1}\n");
  EXPECT_EQ(tech("POST", "/api/v1/profiles/" + open + "/nextseq").body, "{\"seq\":2}\n");
  EXPECT_EQ(tech("POST", "/api/v1/profiles/0123456789ab/nextseq").code, 404);
  EXPECT_EQ(tech("DELETE", "/api/v1/profiles/" + open).code, 401);
  EXPECT_EQ(admin("DELETE", "/api/v1/profiles/" + open).code, 204);
  EXPECT_EQ(admin("DELETE", "/api/v1/profiles/" + open).body, errorReply("no such profile"));
}

}  // namespace
}  // namespace corvane::server
