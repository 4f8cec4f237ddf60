// Driver packs, deployment profiles, the event log with its CSV export and the
// machine assignments against the real server, with curl, and fixtures made by
// zip and gcab; the CSV is read back by Python's csv module.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "tests/harness.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;
using testsupport::WriteFile;

// Yields false for a value that is not an object instead of throwing. An absence check therefore
// also passes on a wrong kind of value, so the profile test reads has_secrets with at(), which
// throws, before it relies on this.
bool has(const bj::value& v, std::string_view key) { return v.is_object() && v.get_object().contains(key); }

// The ASSERT ends only this helper; the calling test goes on, and a fixture that could not be made
// shows up again as a failed upload. Both output streams are printed because tools differ in where
// they report errors.
void run(const std::vector<std::string>& argv) {
  auto r = RunTool(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
}

// Every test gets a fresh work directory with its own server, whose data lives in work_/data.
// Since the directory outlives s_, a test can drop the server, inspect or rewrite its files, and
// call start() again to see what was kept.
class ActivityApi : public ::testing::Test {
 protected:
  // The password has to be in the data directory before start(), which logs in with it at once. A
  // fatal failure in start() makes GoogleTest skip the test body.
  void SetUp() override {
    work_ = TempDir("corvane-activity-");
    testsupport::SeedAdminPassword(work_ + "/data", "correct horse battery");
    start();
  }
  // The server object goes first, so that its directory is not removed from under it.
  void TearDown() override {
    s_.reset();
    fs::remove_all(work_);
  }
  // Also called in the middle of a test, after s_.reset(). The reset matters: make_unique would
  // otherwise build the new server before the assignment destroyed the old one, and two would
  // share one data directory. Each call logs in again and so renews the admin session in jar_.
  void start() {
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data");
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    Reply r = admin("POST", "/api/v1/auth/login", {"--data", R"({"password":"correct horse battery"})"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The name is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
  // EXPECT is used because ASSERT cannot return from a function with a result. newTech("Anna",
  // false) posts {"name":"Anna","profile_secrets":false} and returns the access code.
  std::string newTech(const std::string& name, bool secrets) {
    Reply t = admin("POST", "/api/v1/techs",
                    {"--data", R"({"name":")" + name + R"(","profile_secrets":)" + (secrets ? "true" : "false") + "}"});
    EXPECT_EQ(t.status, 201) << t.body;
    return str(ParseBody(t.body), "code");
  }
  // The jar is both read and written, so the cookie set by the login in start() goes out with the
  // later calls.
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // Sends no cookie jar: the answer depends on the access code alone, and the admin session cannot
  // lend it any rights.
  Reply tech(const std::string& code, const std::string& method, const std::string& path,
             std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-H", "Authorization: Bearer " + code};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // Names the content type because curl would otherwise label the body as form data.
  Reply event(const std::string& code, const std::string& json) {
    return tech(code, "POST", "/api/v1/events", {"-H", "Content-Type: application/json", "--data-binary", json});
  }
  std::string data(const std::string& name) const { return work_ + "/data/" + name; }

  // Null between a reset and the next start(); admin(), tech() and event() dereference it and must
  // not be called then.
  std::unique_ptr<ServerProcess> s_;
  std::string work_, jar_;
};

// One pack of each kind: a ZIP comes back byte for byte, a CAB comes back as a ZIP, and an
// executable is refused without leaving a record.
TEST_F(ActivityApi, DriverPacksUploadMatchDownloadAndConvert) {
  const std::string src = work_ + "/drivers";
  WriteFile(src + "/Net/e1d.inf", "[Version]\r\nSignature=\"$WINDOWS NT$\"\r\n");
  WriteFile(src + "/Net/e1d.sys", std::string(4096, 's'));
  WriteFile(src + "/Video/disp.inf", "[Version]\r\n");
  // Changing into src first gives the archive relative names such as Net/e1d.inf. The archives
  // land one level up, in work_, outside the tree being packed.
  run({"sh", "-c", "cd '" + src + "' && zip -qr ../pack.zip Net Video"});
  run({"sh", "-c", "cd '" + src + "' && gcab -c ../vendor.cab Net/e1d.inf Net/e1d.sys"});
  // The length of 8 is needed: built from the bare literal, the string would end at the first zero
  // byte, after three characters. MZ is the signature that Windows executables start with.
  WriteFile(work_ + "/setup.exe", std::string("MZ\x90\0\x03\0\0\0", 8) + std::string(1000, '\0'));

  Reply up = admin("POST", "/api/v1/drivers?name=Latitude%20pack&models=Latitude%207440,OptiPlex",
                   {"--data-binary", "@" + work_ + "/pack.zip", "-H", "Content-Type: application/zip"});
  ASSERT_EQ(up.status, 201) << up.body;
  bj::value pack = ParseBody(up.body);
  const std::string id = str(pack, "id");
  // Net/e1d.inf and Video/disp.inf count; e1d.sys does not.
  EXPECT_EQ(pack.at("inf_count").to_number<int64_t>(), 2);
  EXPECT_EQ(str(pack, "created_by"), "web console");

  const std::string code = newTech("Anna", false);
  // The machine reports a longer name than the pack lists: "Dell Latitude 7440" has to match the
  // entry "Latitude 7440".
  bj::value matched = ParseBody(tech(code, "GET", "/api/v1/drivers/match?model=Dell%20Latitude%207440").body);
  ASSERT_TRUE(matched.at("packs").is_array());
  ASSERT_EQ(matched.at("packs").as_array().size(), 1u);
  EXPECT_EQ(str(matched.at("packs").as_array()[0], "id"), id);
  // Without a match packs is null, not an empty array.
  EXPECT_TRUE(ParseBody(tech(code, "GET", "/api/v1/drivers/match?model=Surface").body).at("packs").is_null());

  const std::string zipBytes = ReadFile(work_ + "/pack.zip");
  // The range includes both ends, so 0-9 is ten bytes, while Content-Range still gives the size of
  // the whole file.
  Reply part = tech(code, "GET", "/api/v1/drivers/" + id + "/file", {"-r", "0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], "bytes 0-9/" + std::to_string(zipBytes.size()));
  EXPECT_EQ(part.body, zipBytes.substr(0, 10));
  Reply whole = tech(code, "GET", "/api/v1/drivers/" + id + "/file");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-type"], "application/zip");
  EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=\"" + id + ".zip\"");
  EXPECT_EQ(whole.body, zipBytes);
  // With a date, -z makes curl send If-Modified-Since. Handing back the server's own Last-Modified
  // value must give 304 with no body.
  Reply cached = tech(code, "GET", "/api/v1/drivers/" + id + "/file", {"-z", whole.headers["last-modified"]});
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // Uploaded after the match checks, which expect to find the first pack and nothing else.
  Reply cab = admin("POST", "/api/v1/drivers?name=Vendor%20CAB&models=*", {"--data-binary", "@" + work_ + "/vendor.cab"});
  ASSERT_EQ(cab.status, 201) << cab.body;
  const std::string cabID = str(ParseBody(cab.body), "id");
  ASSERT_EQ(tech(code, "GET", "/api/v1/drivers/" + cabID + "/file", {"-o", work_ + "/converted.zip"}).status, 200);
  // -Z1 prints bare entry names, one to a line. That unzip can read the file at all shows that the
  // CAB was converted.
  auto listing = RunTool({"unzip", "-Z1", work_ + "/converted.zip"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_NE(listing.out.find("Net/e1d.inf"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("Net/e1d.sys"), std::string::npos) << listing.out;

  Reply exe = admin("POST", "/api/v1/drivers?name=Installer", {"--data-binary", "@" + work_ + "/setup.exe"});
  EXPECT_EQ(exe.status, 400);
  EXPECT_EQ(exe.body,
            ErrorBody("store: driver pack is not usable: this is a Windows executable, not a driver pack. Vendor "
                "installers are not run by the Kelm. Extract it first - most Dell packages accept \"<package>.exe /s "
                "/e=C:\\drivers\" - then zip the extracted folders and upload that"));
  // The ZIP and the CAB; the refused executable added nothing.
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/drivers").body).as_array().size(), 2u);
}

TEST_F(ActivityApi, ProfileSecretsFollowTheTechniciansRight) {
  Reply saved = admin("POST", "/api/v1/profiles",
                      {"--data", R"({"name":"Office","admin_user":"it","admin_password":"S3cret-pw!",)"
                                 R"("domain_join_password":"join-pw","windows_activation":"key",)"
                                 R"("windows_product_key":"abcde-12345-fghij-67890-klmno"})"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string id = str(ParseBody(saved.body), "id");

  const std::string plain = newTech("Anna", false);
  bj::value listed = ParseBody(tech(plain, "GET", "/api/v1/profiles").body);
  ASSERT_EQ(listed.as_array().size(), 1u);
  const bj::value& p = listed.as_array()[0];
  EXPECT_TRUE(p.at("has_secrets").as_bool());
  // The list drops the secret keys altogether instead of blanking them; has_secrets is the one
  // hint that they exist.
  for (const char* key : {"admin_password", "domain_join_password", "first_boot_cmd", "windows_product_key"}) {
    EXPECT_FALSE(has(p, key)) << key;
  }
  EXPECT_EQ(str(p, "admin_user"), "it");
  Reply refused = tech(plain, "GET", "/api/v1/profiles/" + id);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            ErrorBody("this access code may deploy images but is not permitted to retrieve stored profile credentials, "
                "product keys or first-boot scripts; ask the Kelm admin for a short-lived code with sensitive profile "
                "access"));

  const std::string trusted = newTech("Ben", true);
  bj::value full = ParseBody(tech(trusted, "GET", "/api/v1/profiles/" + id).body);
  EXPECT_EQ(str(full, "admin_password"), "S3cret-pw!");
  EXPECT_EQ(str(full, "domain_join_password"), "join-pw");
  // Saved in lower case, returned in upper case; the search of the stored file below therefore
  // looks for the upper-case form.
  EXPECT_EQ(str(full, "windows_product_key"), "ABCDE-12345-FGHIJ-67890-KLMNO");

  // Each POST advances the counter, starting at 1. A code without the right to secrets may do
  // this, as numbering machines reveals none of them.
  EXPECT_EQ(tech(plain, "POST", "/api/v1/profiles/" + id + "/nextseq").body, "{\"seq\":1}\n");
  EXPECT_EQ(tech(plain, "POST", "/api/v1/profiles/" + id + "/nextseq").body, "{\"seq\":2}\n");

  // At rest the secrets are ciphertext under the key in store_key.
  const std::string onDisk = ReadFile(data("store/profiles.json"));
  // Searching an empty string finds nothing, so without this check an unreadable file would pass
  // as one free of plain-text secrets.
  ASSERT_FALSE(onDisk.empty());
  for (const char* secret : {"S3cret-pw!", "join-pw", "ABCDE-12345"}) EXPECT_EQ(onDisk.find(secret), std::string::npos);
  EXPECT_NE(onDisk.find("cvnenc:v1:"), std::string::npos) << onDisk;
  EXPECT_NE(onDisk.find("\"admin_user\": \"it\""), std::string::npos);
  // And still readable after a restart.
  s_.reset();
  // The code made before the restart is used again afterwards, so this shows that access codes
  // last as well as the key that decrypts the profile.
  start();
  EXPECT_EQ(str(ParseBody(tech(trusted, "GET", "/api/v1/profiles/" + id).body), "admin_password"), "S3cret-pw!");
}

TEST_F(ActivityApi, EventsListExportAndSurviveDamagedLines) {
  const std::string code = newTech("Anna", false);
  ASSERT_EQ(event(code, R"({"type":"deploy","result":"success","serial":"S1","message":"first"})").status, 201);
  ASSERT_EQ(event(code, R"({"type":"capture","result":"failure","serial":"S2","message":"second"})").status, 201);
  struct stat st {};
  // Masking with 0777 drops the file type bits; 0600 leaves reading and writing to the owner
  // alone.
  ASSERT_EQ(::stat(data("events.ndjson").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A crash tore the last line; the next event still gets a line of its own.
  WriteFile(data("events.ndjson"), ReadFile(data("events.ndjson")) + R"({"id":"0000000000000000","time":"2026-01)");
  // Written directly behind the torn text, this event would become part of a broken line and be
  // missing from the lists below.
  ASSERT_EQ(event(code, R"({"type":"deploy","serial":"S3","message":"third"})").status, 201);
  // A hand-added line of 2 MiB.
  WriteFile(data("events.ndjson"), ReadFile(data("events.ndjson")) + R"({"type":"deploy","message":")" +
                                       std::string(2 << 20, 'x') + "\"}\n");
  // A comma, double quotes and a line break each force quoting in CSV, and the inner quotes must
  // be doubled too.
  const std::string tricky = "a, \"quoted\" word\nand a second line";
  core::json::Writer body;
  body.beginObject().field("type", "deploy").field("serial", "S4").field("message", tricky);
  // Both values start with a character that makes a spreadsheet treat a cell as a formula. The
  // writer does the JSON escaping that pasted text would lack.
  body.field("hostname", "=HYPERLINK(\"http://x.invalid\",\"click\")").field("model", "-2+3").endObject();
  ASSERT_EQ(event(code, body.str()).status, 201);

  auto messages = [](const bj::value& list) {
    std::vector<std::string> out;
    for (const auto& e : list.as_array()) out.push_back(str(e, "message"));
    return out;
  };
  // Newest first. The 2 MiB line lies between these two events in the file, so reading back from
  // the end has to get past it and must not count it towards the limit.
  EXPECT_EQ(messages(ParseBody(admin("GET", "/api/v1/events?limit=2").body)), (std::vector<std::string>{tricky, "third"}));
  EXPECT_EQ(messages(ParseBody(admin("GET", "/api/v1/events").body)),
            (std::vector<std::string>{tricky, "third", "second", "first"}));
  bj::value machines = ParseBody(admin("GET", "/api/v1/machines").body);
  // One machine for each of the serials S1 to S4.
  EXPECT_EQ(machines.as_array().size(), 4u);

  Reply csv = admin("GET", "/api/v1/events.csv", {"-o", work_ + "/audit.csv"});
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers["content-type"], "text/csv");
  EXPECT_EQ(csv.headers["content-disposition"], "attachment; filename=\"corvane-audit.csv\"");
  // With newline='' Python leaves line endings alone, so the csv module sees the break inside the
  // quoted message exactly as it was written.
  auto py = RunTool({"python3", "-c",
                     "import csv, json, sys\n"
                     "with open(sys.argv[1], newline='') as f:\n"
                     "    print(json.dumps(list(csv.reader(f))))\n",
                     work_ + "/audit.csv"});
  ASSERT_EQ(py.status, 0) << py.err;
  bj::value rows = ParseBody(py.out);
  // The header and four events; the message that spans two lines must stay one row. The export
  // runs oldest first, the reverse of the JSON list, so "first" is row 1 and the tricky event row
  // 4.
  ASSERT_EQ(rows.as_array().size(), 5u) << py.out;
  auto cell = [&](size_t row, size_t col) { return std::string(rows.as_array()[row].as_array()[col].as_string()); };
  EXPECT_EQ(cell(0, 0), "time");
  EXPECT_EQ(cell(0, 11), "message");
  EXPECT_EQ(cell(1, 11), "first");
  EXPECT_EQ(cell(1, 3), "Anna");
  EXPECT_EQ(cell(4, 11), tricky);
  // The leading apostrophe makes a spreadsheet show the text instead of evaluating it.
  EXPECT_EQ(cell(4, 7), "'=HYPERLINK(\"http://x.invalid\",\"click\")");
  EXPECT_EQ(cell(4, 5), "'-2+3");
  EXPECT_EQ(cell(4, 10), "0");
  EXPECT_EQ(rows.as_array()[4].as_array().size(), 12u);
}

TEST_F(ActivityApi, AssignmentsMatchReplaceLimitAndComplete) {
  testsupport::TempDir d;
  std::string wim = testsupport::MakeWim(d / "w.wim", {.files = {{"Windows/x.txt", "x"}}});
  // -T on its own would send a PUT; the -X POST that admin() adds overrides it.
  Reply img = admin("POST", "/api/v1/images?name=Win11", {"-T", wim});
  ASSERT_EQ(img.status, 201) << img.body;
  const std::string image = str(ParseBody(img.body), "id");
  // Takes the inside of a JSON object without braces, and at least one field, because a comma
  // follows. The field "serial":"SN-1" becomes {"serial":"SN-1","image_id":"..."} with the
  // uploaded image's id.
  auto create = [&](const std::string& fields) {
    return admin("POST", "/api/v1/assignments",
                 {"--data", "{" + fields + R"(,"image_id":")" + image + "\"}", "-H", "Content-Type: application/json"});
  };
  auto idOf = [](const Reply& r) { return str(ParseBody(r.body).at("assignment"), "id"); };

  Reply byMAC = create(R"("mac":"00:1a:2b:3c:4d:5e")");
  ASSERT_EQ(byMAC.status, 201) << byMAC.body;
  Reply bySerial = create(R"("serial":"SN-1")");
  ASSERT_EQ(bySerial.status, 201);
  Reply newerMAC = create(R"("mac":"aa-bb-cc-dd-ee-ff")");
  ASSERT_EQ(newerMAC.status, 201);
  const std::string code = newTech("Anna", false);
  // Folds both outcomes into one string, the assignment's id or the status code, so that "404" can
  // be compared like an id.
  auto mine = [&](const std::string& query) {
    Reply r = tech(code, "GET", "/api/v1/assignments/mine?" + query);
    return r.status == 200 ? str(ParseBody(r.body).at("assignment"), "id") : std::to_string(r.status);
  };
  EXPECT_EQ(mine("serial=sn-1&mac=00-1A-2B-3C-4D-5E"), idOf(bySerial));  // the serial beats a newer MAC match
  EXPECT_EQ(mine("mac=00:1A:2B:3C:4D:5E&mac=AA:BB:CC:DD:EE:FF"), idOf(newerMAC));  // the later record wins

  // Differs from the pending serial SN-1 only in case, so it replaces that record; the total stays
  // at three.
  Reply replacing = create(R"("serial":"sn-1","note":"second try")");
  ASSERT_EQ(replacing.status, 201);
  EXPECT_EQ(ParseBody(replacing.body).at("replaced").to_number<int64_t>(), 1);
  EXPECT_EQ(mine("serial=SN-1"), idOf(replacing));
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/assignments").body).as_array().size(), 3u);

  // Deployed: the success event that names it completes it.
  ASSERT_EQ(event(code, R"({"type":"deploy","result":"success","hostname":"PC-1","assignment_id":")" + idOf(replacing) + "\"}").status, 201);
  // Completion takes the record out of matching but not out of the admin's list, where it now
  // carries the technician and the host name.
  EXPECT_EQ(mine("serial=SN-1"), "404");
  bj::value list = ParseBody(admin("GET", "/api/v1/assignments").body);
  const bj::value& done = list.as_array().back();
  EXPECT_EQ(str(done, "id"), idOf(replacing));
  EXPECT_EQ(str(done, "completed_by"), "Anna");
  EXPECT_EQ(str(done, "hostname"), "PC-1");

  // Up to 1,000 pending assignments are held; the next one is refused.
  s_.reset();
  std::string seeded = "[";
  // One short of the limit, so that the next create shows the 1000th is still accepted. The file
  // is swapped while no server runs, and the earlier records go with it. Ids are 16 hex digits: i
  // = 255 gives 00000000000000ff with serial P255.
  for (int i = 0; i < 999; ++i) {
    if (i) seeded += ",";
    seeded += R"({"id":")" + fmt::format("{:016x}", i) + R"(","serial":"P)" + std::to_string(i) + R"(","image_id":")" +
              image + R"(","created_at":"2026-01-01T00:00:00Z"})";
  }
  WriteFile(data("assignments.json"), seeded + "]\n");
  start();
  ASSERT_EQ(create(R"("serial":"the-1000th")").status, 201);
  // Its serial is new, so it would add a record and not replace one.
  Reply refused = create(R"("serial":"one-more")");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, ErrorBody("this Kelm already holds 1000 pending assignments; delete some before adding more"));
}

}  // namespace
}  // namespace corvane::testing
