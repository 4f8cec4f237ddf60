// Backup and restore against the real server with curl: the download checked by
// unzip, Python's zipfile and sha256sum, and a round trip through a restore and a
// restart.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "tests/harness.h"
#include "tests/support/catalog_sample.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

using testsupport::ReadFile;

// Requests sent one after another, as a technician and as the admin, while a
// restore runs; each one's status, time and body.
class Prober {
 public:
  // The time is measured around the whole curl call, so it includes starting the process. "what"
  // says who asked, so a failed check can name the side.
  struct Sample {
    int status;
    double seconds;
    std::string what, body;
  };
  // The strings are captured by copy, because the thread outlives the constructor's reference
  // parameters. Even rounds ask as the technician and odd ones as the admin, beginning with the
  // technician.
  Prober(const std::string& techURL, const std::string& code, const std::string& adminURL, const std::string& jar) {
    thread_ = std::jthread([=, this](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); ++i) {
        auto t0 = std::chrono::steady_clock::now();
        // The limit of 10 s keeps a stalled server from holding the thread for good: the request
        // ends, is recorded with its long time, and the loop can see the stop request.
        Reply r = i % 2 ? Curl(adminURL, {"-b", jar, "--max-time", "10"})
                        : Curl(techURL, {"-H", "Authorization: Bearer " + code, "--max-time", "10"});
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        // Taken only to store the sample, never during a request.
        std::lock_guard lk(mu_);
        samples_.push_back({r.status, took.count(), i % 2 ? "admin" : "technician", r.body});
      }
    });
  }
  // Lets the request under way finish and be recorded, so it can take as long as that request's
  // own limit. The samples are returned as a copy. Call it once, since the thread cannot be joined
  // a second time.
  std::vector<Sample> stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lk(mu_);
    return samples_;
  }

 private:
  std::mutex mu_;
  std::vector<Sample> samples_;
  // Declared last so that it is destroyed first: if stop() was never called, the jthread
  // destructor asks the loop to stop and joins it while the mutex and the samples still exist.
  std::jthread thread_;
};

// Each test has its own data directory and server, which it can stop with s_.reset() and start
// again to see what a restore left on disk. Files in the data directory are replaced while the
// server is down, and start() then loads them and logs the admin in with the password that should
// hold at that point. restoreWhileProbing() adds other users' requests during a restore.
class BackupApi : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = TempDir("corvane-backup-sys-");
    testsupport::SeedAdminPassword(work_ + "/data", "old password");
    start("old password");
  }
  void TearDown() override {
    s_.reset();
    fs::remove_all(work_);
  }
  // The password is a parameter because a restore brings back the one in the archive. A running
  // server must be ended with s_.reset() before this is called, since the new process is
  // constructed before the old one is destroyed.
  void start(const std::string& password) {
    s_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, work_ + "/data");
    ASSERT_TRUE(s_->started());
    jar_ = work_ + "/cookies";
    fs::remove(jar_);
    // The password is put into the JSON as it stands, so it must not contain quotes or
    // backslashes.
    Reply r = admin("POST", "/api/v1/auth/login", {"--data", R"({"password":")" + password + R"("})"});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  Reply admin(const std::string& method, const std::string& path, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-X", method, "-b", jar_, "-c", jar_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(s_->url(path), args);
  }
  // A technician code from the admin; "" (and a failure) when none was made.
  std::string newTechCode() {
    Reply code = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna"})"});
    // EXPECT rather than ASSERT because the function returns a value; callers check for the empty
    // string themselves.
    EXPECT_EQ(code.status, 201) << code.body;
    return str(ParseBody(code.body), "code");
  }
  // "seconds" is the time of the restore request alone, and "samples" holds what the others got
  // meanwhile.
  struct ProbedRestore {
    Reply reply;
    double seconds;
    std::vector<Prober::Sample> samples;
  };
  // A restore of b.zip while a technician and the admin ask one request after another.
  ProbedRestore restoreWhileProbing(const std::string& techCode) {
    // Probing starts before the restore is sent. The technician asks for whoami with the code, the
    // admin for the image list with the cookies of this fixture.
    Prober probe(s_->url("/api/v1/whoami"), techCode, s_->url("/api/v1/images"), jar_);
    auto t0 = std::chrono::steady_clock::now();
    // Without a limit, a restore that hangs would hang the test too; 40 s leaves room for the
    // bounds the callers check afterwards.
    Reply r = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip", "--max-time", "40"});
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    // The restore's time was taken before stop() is called, so waiting for the last probe does not
    // count towards it.
    return {r, took.count(), probe.stop()};
  }
  // Asks with the technician's code alone and sends no cookies, so an admin session cannot be the
  // reason for an answer.
  Reply tech(const std::string& code, const std::string& path) {
    return Curl(s_->url(path), {"-H", "Authorization: Bearer " + code});
  }
  std::unique_ptr<ServerProcess> s_;
  std::string work_, jar_;
};

// The archive is judged by tools that share no code with the server: unzip and zipfile check its
// structure and checksums, and sha256sum checks the digests in the manifest.
TEST_F(BackupApi, DownloadIsAZipThatStandardToolsAccept) {
  ASSERT_EQ(admin("POST", "/api/v1/categories", {"--data", R"({"name":"Lab"})"}).status, 201);
  Reply dl = admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"});
  ASSERT_EQ(dl.status, 200);
  EXPECT_EQ(dl.headers["content-type"], "application/zip");
  EXPECT_EQ(dl.headers["cache-control"], "no-store, no-cache, must-revalidate");
  EXPECT_EQ(dl.headers["pragma"], "no-cache");
  EXPECT_EQ(dl.headers["content-length"], std::to_string(fs::file_size(work_ + "/b.zip")));
  const std::string cd = dl.headers["content-disposition"];
  // rfind with position 0 matches only at the start, so 0 means "begins with". The check is fatal
  // because the substr after it needs at least six characters.
  ASSERT_EQ(cd.rfind("attachment; filename=\"corvane-backup-", 0), 0u) << cd;
  EXPECT_EQ(cd.substr(cd.size() - 6), "Z.zip\"");

  auto t = RunTool({"unzip", "-t", work_ + "/b.zip"});
  EXPECT_EQ(t.status, 0) << t.out;
  // Prints three parts that are picked apart below: a line with the entry names and modes, a line
  // with product, format and scope, and then one line per manifest entry with digest and path. The
  // upper 16 bits of external_attr are the Unix mode, so "100600" is a regular file that only its
  // owner can read and write.
  auto py = RunTool({"python3", "-c",
                     "import sys, zipfile, json\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                     "print(' '.join('%s:%o' % (i.filename, i.external_attr >> 16) for i in z.infolist()))\n"
                     "m = json.loads(z.read('MANIFEST.json'))\n"
                     "print(m['product'], m['format_version'], m['scope'])\n"
                     "for e in m['entries']: print(e['sha256'], e['path'])",
                     work_ + "/b.zip"});
  ASSERT_EQ(py.status, 0) << py.err;
  // The order counts as well as the modes: the manifest comes last, after the entries it
  // describes. The certificate and the lists under store/ are 0644, while the settings, the login
  // data, both key files and the manifest are 0600.
  EXPECT_EQ(py.out.substr(0, py.out.find('\n')),
            "data/config.json:100600 data/auth.json:100600 data/store_key:100600 data/cert.pem:100644 "
            "data/key.pem:100600 store/catalog.json:100644 store/categories.json:100644 MANIFEST.json:100600");
  EXPECT_NE(py.out.find("Corvane 2 configuration-and-catalogs\n"), std::string::npos);
  // The manifest's digests are those sha256sum finds in the extracted files.
  ASSERT_EQ(RunTool({"unzip", "-q", work_ + "/b.zip", "-d", work_ + "/x"}).status, 0);
  // 27 is the length of "configuration-and-catalogs" plus its newline, so what remains is just the
  // digest lines.
  std::string sums = py.out.substr(py.out.find("configuration-and-catalogs\n") + 27);
  // The manifest's paths are relative to the archive's root, so the check has to run inside the
  // extracted folder; the digest lines come in on standard input.
  auto check = RunTool({"sh", "-c", "cd '" + work_ + "/x' && sha256sum -c -"}, sums);
  EXPECT_EQ(check.status, 0) << sums << check.out << check.err;
  // Nothing of the download is left in the data directory.
  for (const auto& e : fs::directory_iterator(work_ + "/data")) {
    EXPECT_NE(e.path().filename().string().rfind(".backup-", 0), 0u) << e.path();
  }
}

// Builds up state, backs it up, changes each part of it, and then expects the old state back after
// a restore and a restart. In between, it fixes what the server still answers while it waits for
// that restart.
TEST_F(BackupApi, RoundTripThroughRestoreAndRestart) {
  ASSERT_EQ(admin("POST", "/api/v1/categories", {"--data", R"({"name":"Lab"})"}).status, 201);
  // The password in the profile and the code allowed to see it are there for the end of the test,
  // where reading the secret shows that the restored profile can still be decrypted.
  Reply saved = admin("POST", "/api/v1/profiles", {"--data", R"({"name":"Office","admin_password":"S3cret-pw!"})"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const std::string profileID = str(ParseBody(saved.body), "id");
  Reply code = admin("POST", "/api/v1/techs", {"--data", R"({"name":"Anna","profile_secrets":true})"});
  ASSERT_EQ(code.status, 201) << code.body;
  const std::string techCode = str(ParseBody(code.body), "code");
  // Gives the event log a line, so that the file has content to compare after the restore.
  ASSERT_EQ(Curl(s_->url("/api/v1/events"), {"-X", "POST", "-H", "Authorization: Bearer " + techCode, "--data",
                                              R"({"type":"deploy","result":"success","mac":"aa:bb:cc:dd:ee:ff"})"})
                .status,
            201);
  ASSERT_EQ(admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
  // Kept for a byte comparison at the end, because the file itself is deleted below.
  const std::string events = ReadFile(work_ + "/data/events.ndjson");

  // Change everything.
  ASSERT_EQ(admin("POST", "/api/v1/auth/password",
                  {"--data", R"({"current":"old password","new":"a new password"})"})
                .status,
            204);
  // After this the profile can only come back out of the archive.
  ASSERT_EQ(admin("DELETE", "/api/v1/profiles/" + profileID).status, 204);
  ASSERT_EQ(admin("POST", "/api/v1/categories", {"--data", R"({"name":"Other"})"}).status, 201);
  fs::remove(work_ + "/data/events.ndjson");

  // A check first: it says what the archive holds and changes nothing.
  Reply checked = admin("POST", "/api/v1/restore?validate=1", {"--data-binary", "@" + work_ + "/b.zip"});
  ASSERT_EQ(checked.status, 200) << checked.body;
  bj::value chk = ParseBody(checked.body);
  EXPECT_TRUE(chk.at("valid").as_bool());
  const int64_t files = chk.at("files").as_int64();
  // A lower bound, not an exact count; the same number is then looked for in the message, so the
  // field and the text have to agree.
  EXPECT_GE(files, 8) << checked.body;
  EXPECT_EQ(str(chk, "message").rfind("the backup is valid: " + std::to_string(files) + " metadata file(s) from Corvane ", 0),
            0u)
      << checked.body;
  EXPECT_NE(str(chk, "message").find("; nothing was changed"), std::string::npos) << checked.body;
  // "Lab" and "Other" are both still there. A real restore would have brought the list back to
  // "Lab" alone.
  EXPECT_EQ(ParseBody(admin("GET", "/api/v1/categories").body).as_array().size(), 2u);
  // The field that says how to restart is missing, so the check did not put the server into its
  // waiting state.
  EXPECT_FALSE(ParseBody(admin("GET", "/api/v1/backup/status").body).as_object().contains("restart_how"));
  // A value other than 1 or 0 is refused rather than read as a real restore, which would replace
  // the data the caller only meant to check.
  EXPECT_EQ(admin("POST", "/api/v1/restore?validate=maybe", {"--data-binary", "@" + work_ + "/b.zip"}).body,
            ErrorBody("validate must be 1 or 0"));

  Reply restored = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip"});
  ASSERT_EQ(restored.status, 200) << restored.body;
  bj::value res = ParseBody(restored.body);
  EXPECT_TRUE(res.at("restart_required").as_bool());
  // The answer names an archive of the state before the restore, and it must already be on disk by
  // then.
  EXPECT_TRUE(fs::exists(str(res, "recovery_backup")));

  // From here on the server waits for its restart: ordinary routes, a manual backup and a second
  // restore get 503, while ping and the backup status still answer so that a client can tell what
  // is going on.
  Reply blocked = admin("GET", "/api/v1/images");
  EXPECT_EQ(blocked.status, 503);
  EXPECT_EQ(blocked.headers["retry-after"], "5");
  EXPECT_EQ(admin("POST", "/api/v1/backup/run").status, 503);
  EXPECT_EQ(admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip"}).status, 503);
  EXPECT_EQ(admin("GET", "/api/v1/ping").status, 200);
  Reply status = admin("GET", "/api/v1/backup/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(ParseBody(status.body).at("restore_restart_required").as_bool());
  // How to restart: this server runs as a program, not as the service.
  const std::string how = "restart the corvane-server program on the Kelm computer: stop it (Ctrl+C in its window, "
                          "or end process " + std::to_string(s_->pid()) +
                          "), then start it again with the same command line";
  // The text names the process to end, so it has to contain the ID of this very server.
  EXPECT_EQ(str(ParseBody(status.body), "restart_how"), how);
  EXPECT_NE(s_->log().find("restart required: " + how), std::string::npos);

  s_.reset();
  // The password was changed after the backup, so this login works only if the restore brought the
  // old one back.
  start("old password");
  // Byte for byte the same, so the deleted file is back and neither the restore nor the start
  // added to it.
  EXPECT_EQ(ReadFile(work_ + "/data/events.ndjson"), events);
  // Uses the code issued before the backup, so this covers the technician's code and its right to
  // see secrets as well as the profile.
  Reply profile = tech(techCode, "/api/v1/profiles/" + profileID);
  ASSERT_EQ(profile.status, 200) << profile.body;
  EXPECT_EQ(str(ParseBody(profile.body), "admin_password"), "S3cret-pw!");
  bj::value cats = ParseBody(admin("GET", "/api/v1/categories").body);
  ASSERT_TRUE(cats.is_array());
  // Only "Lab" is left; "Other" was added after the backup.
  EXPECT_EQ(cats.as_array().size(), 1u) << admin("GET", "/api/v1/categories").body;
}

// Covers uploads that are too large, no ZIP at all, or a proper ZIP that is no backup. A check
// with validate=1 has to give the same answer as the restore itself.
TEST_F(BackupApi, RestoreRefusesOversizedAndInvalidUploads) {
  // The header announces 536,870,913 bytes, one more than the limit of 512 MiB, but only one byte
  // is sent. The 413 therefore has to come from the announced length; a server that waited for the
  // rest would run into the 60 s limit.
  Reply big = admin("POST", "/api/v1/restore",
                    {"-H", "Content-Length: 536870913", "--data-binary", "x", "--max-time", "60"});
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("backup upload exceeds 536870912 bytes"), std::string::npos) << big.body;
  Reply junk = admin("POST", "/api/v1/restore", {"--data-binary", "not a zip"});
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(junk.body.rfind(R"({"error":"invalid backup: not a valid ZIP: )", 0), 0u) << junk.body;
  Reply junkCheck = admin("POST", "/api/v1/restore?validate=1", {"--data-binary", "not a zip"});
  EXPECT_EQ(junkCheck.status, 400);
  EXPECT_EQ(junkCheck.body, junk.body);
  // Some other ZIP (a folder zipped by the zip tool): said to be no backup, in plain words.
  fs::create_directories(work_ + "/other/net");
  std::ofstream(work_ + "/other/net/boot.txt") << "boot";
  // The folder is handed to the shell as $0 instead of being pasted into the script, so its name
  // needs no quoting of its own.
  ASSERT_EQ(RunTool({"sh", "-c", "cd \"$0\" && zip -qr ../other.zip net", work_ + "/other"}).status, 0);
  for (const char* path : {"/api/v1/restore", "/api/v1/restore?validate=1"}) {
    Reply other = admin("POST", path, {"--data-binary", "@" + work_ + "/other.zip"});
    EXPECT_EQ(other.status, 400) << path;
    EXPECT_EQ(other.body,
              R"({"error":"this file is not a Corvane Kelm backup archive: it has no MANIFEST.json - choose a file )"
              R"(made by Back up now or the automatic backups"})"
              "\n")
        << path;
  }
  // Nothing of either upload stays, and the server goes on normally.
  for (const auto& e : fs::directory_iterator(work_ + "/data")) {
    EXPECT_NE(e.path().filename().string().rfind(".restore-", 0), 0u) << e.path();
  }
  // An ordinary route still answers, so no refused upload left the server waiting for a restart.
  EXPECT_EQ(admin("GET", "/api/v1/images").status, 200);
}

// Rewrites a backup: store/profiles.json dropped, store/catalog.json replaced by
// argv[3], the manifest kept true to the entries.
const char* kPadCatalog = R"(
import sys, zipfile, json, hashlib
zin = zipfile.ZipFile(sys.argv[1])
cat = sys.argv[3].encode()
man = json.loads(zin.read('MANIFEST.json'))
man['entries'] = [e for e in man['entries'] if e['path'] != 'store/profiles.json']
for e in man['entries']:
    if e['path'] == 'store/catalog.json':
        e['size'] = len(cat); e['sha256'] = hashlib.sha256(cat).hexdigest()
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z:
    for i in zin.infolist():
        if i.filename in ('store/profiles.json', 'MANIFEST.json'): continue
        z.writestr(i.filename, cat if i.filename == 'store/catalog.json' else zin.read(i))
    z.writestr('MANIFEST.json', json.dumps(man, indent=2) + '\n')
)";

// An archive can be intact and still hold data that the next start would reject. That has to be
// found before anything is replaced, or the server would not come up again.
TEST_F(BackupApi, AnArchiveTheNextStartCouldNotLoadIsRefusedAndTheServerStartsAgain) {
  ASSERT_EQ(admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
  // The ID has blanks around it. As the script corrects size and digest in the manifest, the
  // refusal must come from the ID and not from a failed digest.
  auto r = RunTool({"python3", "-c", kPadCatalog, work_ + "/b.zip", work_ + "/padded.zip",
                    R"([{"id": "  beaedda4038d ", "name": "Win11"}])"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The live file as it is before the attempt, for comparison after the refusal.
  const std::string catalog = ReadFile(work_ + "/data/store/catalog.json");
  Reply refused = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/padded.zip"});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body,
            ErrorBody(R"(invalid backup: catalog.json contains a non-canonical or duplicate ID "  beaedda4038d ")"));
  EXPECT_EQ(ReadFile(work_ + "/data/store/catalog.json"), catalog);
  // The restart is the real proof: the data left on disk still loads, and the old password still
  // works.
  s_.reset();
  start("old password");
  EXPECT_EQ(admin("GET", "/api/v1/images").status, 200);
}

// Rules meant for an uploaded archive must not be turned on the server's own current files. If
// they were, a server running on a slightly damaged file could neither be backed up nor be
// repaired by a restore.
TEST_F(BackupApi, ALiveStateTheServerRunsOnBlocksNeitherABackupNorARestore) {
  // Taken before any damage, so this archive is the good one that each round restores.
  ASSERT_EQ(admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
  struct testCase {
    std::string name, file, content;
  };
  // Each row replaces one file under store/: a catalog with a key the server does not know, and a
  // profile whose stored password cannot be decrypted.
  std::vector<testCase> cases = {
      {"unknown catalog key", "store/catalog.json", R"([{"id": "beaedda4038d", "name": "x", "later_field": 1}])"},
      {"profiles that do not decrypt", "store/profiles.json",
       R"([{"id": "0123456789ab", "name": "Lab", "admin_password": "cvnenc:bm90IGEgY2lwaGVydGV4dA=="}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also ends the server that the previous round left waiting for its restart.
    s_.reset();
    // The server reads the damaged file as it starts, and runs on it.
    testsupport::WriteFile(work_ + "/data/" + c.file, c.content);
    // Removes the recovery archives of the round before, so each round starts without any.
    fs::remove_all(work_ + "/data/restore-recovery");
    start("old password");
    Reply dl = admin("GET", "/api/v1/backup", {"-o", work_ + "/now.zip"});
    // With -o the body goes into the file, so when the backup fails, the error text has to be read
    // from there.
    EXPECT_EQ(dl.status, 200) << ReadFile(work_ + "/now.zip");
    Reply restored = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip"});
    ASSERT_EQ(restored.status, 200) << restored.body;
    // The safety copy holds the damaged file as it was.
    auto held = RunTool({"unzip", "-p", str(ParseBody(restored.body), "recovery_backup"), c.file});
    // unzip -p writes the entry's bare content, so this is a byte comparison: the safety copy
    // neither repairs nor reformats the file.
    EXPECT_EQ(held.out, c.content);
  }
}

// A login head on a connection of its own, then its 4,000-byte body at a byte a second.
const char* kSlowLogin = R"(
import socket, ssl, sys, time
c = ssl.create_default_context()
c.check_hostname = False
c.verify_mode = ssl.CERT_NONE
t = c.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))))
t.sendall(b'POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n'
          b'Content-Length: 4000\r\n\r\n{')
print('head sent', flush=True)
for _ in range(3999):
    time.sleep(1)
    t.sendall(b' ')
)";

// Counts occurrences, overlapping ones included, because the search goes on one character after
// each hit: "aa" is found twice in "aaa". The tests use it to notice a new request line in the
// log.
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A client that is not logged in can keep a request open for more than an hour here (3,999 pauses
// of a second). The restore must not wait for it, and nor may the requests of others.
TEST_F(BackupApi, ASlowBodyWithoutCredentialsHoldsUpNeitherARestoreNorTheRequestsDuringIt) {
  ASSERT_EQ(admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
  const std::string techCode = newTechCode();
  ASSERT_FALSE(techCode.empty());
  // start() has already logged in, so the log holds such lines before the slow client connects;
  // only a rise in the count shows that its request has arrived.
  const size_t logins = count(s_->log(), "POST /api/v1/auth/login");

  testsupport::ChildProgram slow({"python3", "-c", kSlowLogin, std::to_string(s_->port())});
  // The line appears while nearly the whole body is still to come, so once it is there the slow
  // request is known to be under way.
  ASSERT_TRUE(testsupport::WaitFor([&] { return count(s_->log(), "POST /api/v1/auth/login") > logins; }))
      << slow.err();

  auto [restored, took, samples] = restoreWhileProbing(techCode);
  EXPECT_EQ(restored.status, 200) << restored.body;
  // Far below the time the slow body needs, so a restore that waited for it would fail here.
  EXPECT_LT(took, 20.0);
  const std::string restartText =
      ErrorBody("restore completed; restart Corvane before making any further requests or changes");
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what + " " + s.body);
    // Probes run before, during and after the restore, so both answers are right: 200 up to the
    // switch and the restart text from then on. Any other status, or a 503 with another text, is a
    // failure.
    EXPECT_TRUE(s.status == 200 || (s.status == 503 && s.body == restartText)) << s.status;
    // Bounds each probe by itself, so a request that was held back and then answered correctly is
    // caught as well.
    EXPECT_LT(s.seconds, 2.0);
  }
  // The probes may have stopped before the switch showed, so this request settles that the
  // technician is refused afterwards.
  Reply after = tech(techCode, "/api/v1/whoami");
  EXPECT_EQ(after.status, 503);
  EXPECT_EQ(after.body, restartText);
}

// The counterpart to the slow login: an upload with a valid code is real work that a restore must
// not cut off. The restore waits a limited time, then gives up with nothing changed, and meanwhile
// other requests go through.
TEST_F(BackupApi, AnUploadThatKeepsTheGateMakesARestoreGiveUpWithoutStallingOthers) {
  ASSERT_EQ(admin("GET", "/api/v1/backup", {"-o", work_ + "/b.zip"}).status, 200);
  const std::string techCode = newTechCode();
  ASSERT_FALSE(techCode.empty());
  testsupport::WriteFile(work_ + "/client.log", std::string(4 << 20, 'x'));
  // Counted before the upload starts, so that the wait below reacts to this upload and not to an
  // earlier line.
  const size_t uploads = count(s_->log(), "POST /api/v1/logs");
  // About 16 s of upload, longer than the restore's patience.
  auto upload = std::make_unique<testsupport::ChildProgram>(std::vector<std::string>{
      "curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Authorization: Bearer " + techCode,
      "--data-binary", "@" + work_ + "/client.log", "--limit-rate", "256k",
      s_->url("/api/v1/logs?session=slow")});
  // Without this wait the restore could get in ahead of the upload and succeed.
  ASSERT_TRUE(testsupport::WaitFor([&] { return count(s_->log(), "POST /api/v1/logs") > uploads; }));

  auto [refused, took, samples] = restoreWhileProbing(techCode);
  // 409 and not 503: the state is temporary and the archive is fine, so the same request may
  // simply be sent again.
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body,
            ErrorBody("restore not started: other work (an upload, a download, a servicing run, or a scheduled backup "
                      "or update run) is still running; nothing was changed, try again when it has finished"));
  EXPECT_LT(took, 15.0);  // 10 s of patience
  ASSERT_FALSE(samples.empty());
  for (const auto& s : samples) {
    SCOPED_TRACE(s.what + " " + s.body);
    // Stricter than in the test above: this restore never takes place, so no probe may see the
    // restart text.
    EXPECT_EQ(s.status, 200);
    EXPECT_LT(s.seconds, 2.0);
  }
  // The folder for safety copies was not even created, so the restore gave up before it began to
  // work on the data.
  EXPECT_FALSE(fs::exists(work_ + "/data/restore-recovery"));
  // With the upload gone, the same archive goes in.
  upload.reset();
  // Succeeds on the same server without a restart, so giving up left nothing locked.
  Reply restored = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/b.zip", "--max-time", "40"});
  EXPECT_EQ(restored.status, 200) << restored.body;
}

// The archives the server makes must stay within what it accepts back, and that goes for the
// recovery archive too. This one is restored in its turn, after the first restore.
TEST_F(BackupApi, ALargeLibraryBacksUpAndRestoresAndSoDoesTheRecoveryArchiveOfThatRestore) {
  // The catalog is written while no server runs, so the next start loads it and nothing else
  // writes the file at the same time.
  s_.reset();
  // 10,000 images serviced three times each: about 20 MB in the store's own form.
  const std::string catalogPath = work_ + "/data/store/catalog.json";
  // Fails if the generated catalog ever becomes too small for the test to mean anything.
  ASSERT_GT(testsupport::WriteServicedCatalog(catalogPath, 10000, 3), 20'000'000);
  const std::string catalog = ReadFile(catalogPath);
  start("old password");
  Reply dl = admin("GET", "/api/v1/backup", {"-o", work_ + "/large.zip"});
  ASSERT_EQ(dl.status, 200) << ReadFile(work_ + "/large.zip");
  Reply restored = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/large.zip"});
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string recovery = str(ParseBody(restored.body), "recovery_backup");
  ASSERT_TRUE(fs::exists(recovery)) << restored.body;

  s_.reset();
  start("old password");
  // The recovery archive holds the state before the first restore, which is the same large
  // catalog.
  Reply back = admin("POST", "/api/v1/restore", {"--data-binary", "@" + recovery});
  ASSERT_EQ(back.status, 200) << back.body;
  s_.reset();
  start("old password");
  // After a backup, two restores and three starts the file is still the same byte for byte, so
  // none of these steps rewrites it in another form.
  EXPECT_EQ(ReadFile(catalogPath), catalog);
  bj::value images = ParseBody(admin("GET", "/api/v1/images").body);
  ASSERT_TRUE(images.is_array());
  EXPECT_EQ(images.as_array().size(), 10000u);
}

// Lists of many short values, as the live server writes them: each costs the
// parser far more than its text, and the restore still takes them.
TEST_F(BackupApi, ALibraryOfManySmallRecordsBacksUpAndRestores) {
  s_.reset();
  // 20,000 one-letter category names and 10,000 images with no more than a name
  // and a time.
  const std::string store = work_ + "/data/store";
  ASSERT_TRUE(core::MkdirAll(store, 0755));
  testsupport::WriteFile(store + "/categories.json", testsupport::OneLetterCategories(20000));
  // Checks that the generated catalog is larger than 65,536 bytes, so that it cannot shrink to a
  // trivial size unnoticed.
  ASSERT_GT(testsupport::WriteCatalog(store + "/catalog.json", 10000, testsupport::MinimalImage), 64 << 10);
  start("old password");
  // Gives 0 when the answer is no array, such as an error object, so the comparison fails with a
  // number instead of an exception. Inside this test it hides the count() function above.
  auto count = [&](const std::string& path) {
    bj::value v = ParseBody(admin("GET", path).body);
    return v.is_array() ? v.as_array().size() : 0;
  };
  // Fatal, because the rest means nothing unless the server has really loaded both lists.
  ASSERT_EQ(count("/api/v1/categories"), 20000u);
  ASSERT_EQ(count("/api/v1/images"), 10000u);
  Reply dl = admin("GET", "/api/v1/backup", {"-o", work_ + "/small.zip"});
  ASSERT_EQ(dl.status, 200) << ReadFile(work_ + "/small.zip");
  // Raises the number of categories to 20,001 after the backup, so that finding 20,000 at the end
  // shows the restore took effect.
  ASSERT_EQ(admin("POST", "/api/v1/categories", {"--data", R"({"name":"Lab"})"}).status, 201);
  Reply restored = admin("POST", "/api/v1/restore", {"--data-binary", "@" + work_ + "/small.zip"});
  ASSERT_EQ(restored.status, 200) << restored.body;
  s_.reset();
  start("old password");
  EXPECT_EQ(count("/api/v1/categories"), 20000u);
  EXPECT_EQ(count("/api/v1/images"), 10000u);
}

// Goes from refused settings to a scheduled backup and then a manual one. The refusals come first,
// while no backup folder is set, and the manual run among them is refused for the same reason.
TEST_F(BackupApi, AutomaticBackupSettingsAndManualRun) {
  Reply bad = admin("POST", "/api/v1/backup/config", {"--data", R"({"enabled":true,"directory":"rel"})"});
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("backup directory must be an absolute local or UNC path"), std::string::npos);
  // A retention of 1 is refused, while 0 further down is accepted and stands for the default.
  EXPECT_EQ(admin("POST", "/api/v1/backup/config", {"--data", R"({"retention":1})"}).status, 400);
  EXPECT_EQ(admin("POST", "/api/v1/backup/config", {"--data", R"({"extra":1})"}).status, 400);
  EXPECT_EQ(admin("POST", "/api/v1/backup/run").status, 400);
  const std::string dir = work_ + "/auto";
  // "0:00" has passed at any hour of the day, so the scheduler finds today's backup due as soon as
  // the settings are saved, whenever the test runs.
  Reply ok = admin("POST", "/api/v1/backup/config",
                   {"--data", R"({"enabled":true,"directory":")" + dir + R"(","time_of_day":"0:00","retention":0})"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  bj::value st = ParseBody(ok.body);
  EXPECT_EQ(str(st, "time_of_day"), "0:00");
  // The 0 that was sent comes back as 7, the number actually used.
  EXPECT_EQ(st.at("retention").to_number<int64_t>(), 7);
  EXPECT_FALSE(str(st, "next_run").empty());
  // Saving wakes the scheduler; past the set time with no backup today, it makes one.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Waits for a recorded success and also for the run to end, so the manual run below does not
    // meet the scheduled one still at work.
    bj::value now = ParseBody(admin("GET", "/api/v1/backup/status").body);
    return !now.at("running").as_bool() && !str(now, "last_success").empty();
  })) << admin("GET", "/api/v1/backup/status").body;
  Reply run = admin("POST", "/api/v1/backup/run");
  ASSERT_EQ(run.status, 200) << run.body;
  bj::value after = ParseBody(run.body);
  const std::string path = str(after, "last_path");
  ASSERT_TRUE(fs::exists(path)) << run.body;
  // Exactly 0600 once the mask has taken away the special bits: the archive holds keys and login
  // data, so only its owner may read it.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(RunTool({"unzip", "-t", path}).status, 0);
  size_t archives = 0;
  // Adds the result of the comparison, 1 for a .zip and 0 for anything else.
  for (const auto& e : fs::directory_iterator(dir)) archives += e.path().extension() == ".zip";
  // One archive from the scheduler and one from the manual run. They need different names, and a
  // retention of 7 removes neither.
  EXPECT_EQ(archives, 2u);
}

}  // namespace
}  // namespace corvane::testing
