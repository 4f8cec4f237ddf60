/*
 * Builds a real backup with the server's own writer, damages copies of it in one chosen way, and
 * checks the text with which validation refuses each copy. Two embedded Python scripts do the
 * damage: one makes a single change, the other makes several and keeps the manifest true to the
 * entries, so that a case gets past the digest checks and reaches the content check it is about. A
 * few tests patch the ZIP's bytes directly, for faults a ZIP library would not write. Tests that
 * stage an archive also check that no staging folder stays in the data folder, after success or
 * refusal. The last two tests call the JSON reader and the path check alone.
 */
#include "internal/server/backup/validate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/core/files.h"
#include "internal/server/backup/backup_testing.h"
#include "internal/server/backup/writer.h"
#include "tests/support/catalog_sample.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

using testsupport::RunTool;

// Rewrites a ZIP with one change, by Python's zipfile: ops are
//   add NAME TEXT | drop NAME | set NAME TEXT (manifest updated) | symlink NAME
//   | bzip2 NAME | unmanifest | case NAME NEWNAME
const char* kMutate = R"(
import sys, zipfile, json, hashlib
src, dst, op = sys.argv[1], sys.argv[2], sys.argv[3]
args = sys.argv[4:]
zin = zipfile.ZipFile(src)
items = [(i, zin.read(i)) for i in zin.infolist()]
man = json.loads(dict((i.filename, d) for i, d in items)['MANIFEST.json'])
out = []
for i, d in items:
    if op == 'drop' and i.filename == args[0]: continue
    if op == 'unmanifest' and i.filename == 'MANIFEST.json': continue
    if op == 'set' and i.filename == args[0]:
        d = args[1].encode()
        for e in man['entries']:
            if e['path'] == args[0]:
                e['size'] = len(d); e['sha256'] = hashlib.sha256(d).hexdigest()
    if op == 'case' and i.filename == args[0]:
        i.filename = args[1]
    if op == 'bzip2' and i.filename == args[0]:
        i.compress_type = zipfile.ZIP_BZIP2
    if op == 'symlink' and i.filename == args[0]:
        i.external_attr = (0o120777 << 16); i.create_system = 3
    out.append((i, d))
with zipfile.ZipFile(dst, 'w') as z:
    for i, d in out:
        if i.filename == 'MANIFEST.json' and op == 'set':
            d = json.dumps(man, indent=2).encode() + b'\n'
        z.writestr(i, d, compress_type=i.compress_type)
    if op == 'add':
        z.writestr(args[0], args[1].encode())
    if op == 'case2':
        pass
)";

// Gives each test a fresh set of server sources and one good archive written from them. The good
// archive is read and never changed: the damaged copies go to new files beside it, so one test can
// derive many from it.
class RestoreValidationTest : public ::testing::Test {
 protected:
  // The archive comes from createBackupArchive, which validates its own result before publishing
  // it. A failure here therefore means that the writer and the validator disagree, or that the
  // fixture's sources do not load, and the test body does not run.
  void SetUp() override {
    good = fx.tmp / "good.zip";
    auto m = createBackupArchive(fx.sources(), good);
    ASSERT_TRUE(m) << m.error().message();
  }
  // Runs kMutate on the good archive and returns the path of the new copy. Apart from "set", no
  // operation touches the manifest, so "add", "drop" and "case" leave it disagreeing with the
  // entries, and that disagreement is what those cases test. A failing script is recorded as a
  // test failure, but the path is still returned.
  std::string mutate(const std::vector<std::string>& args) {
    std::string out = fx.tmp / ("m" + std::to_string(n++) + ".zip");
    std::vector<std::string> argv = {"python3", "-c", kMutate, good, out};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunTool(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // Leaves no staging folder behind.
  void expectNoStage() {
    // The -A flag lists dot names too, so a hidden staging folder is also seen. When grep matches
    // nothing it exits with 1, and "|| true" turns that ordinary outcome into success.
    auto ls = RunTool({"sh", "-c", "ls -A " + fx.dataDir + " | grep restore-stage || true"});
    EXPECT_EQ(ls.out, "");
  }
  // Supplies the temporary folder, the data folder and the sources. It is declared before the
  // other members, so it is ready when SetUp runs and lives as long as the archives made in it.
  testing::backupFixture fx;
  std::string good;
  // Numbers the changed archives, so that several in one test get different names, such as m0.zip
  // and then m1.zip. The derived fixture's edit() counts on with the same number.
  int n = 0;
};

// The base case for the refusals below: if the unchanged archive did not pass, a refusal of a
// changed copy would prove nothing about the change.
TEST_F(RestoreValidationTest, WrittenArchivePasses) {
  auto pr = prepareRestoreArchive(good, fx.dataDir);
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_FALSE(pr->legacy);
  EXPECT_EQ(pr->manifest.format_version, 2);
  EXPECT_EQ(pr->files.size(), 11u);
  // On success the staging folder belongs to the caller, so it has to be removed here before the
  // check that none is left. On a refusal there is no result to clean up, and the validator must
  // have removed the folder itself.
  pr->cleanup();
  expectNoStage();
}

// One change for each rule, each with the refusal it must give. The order of the validator's
// checks matters to these texts: a case is worth something only if no earlier check refuses the
// archive first, which is why "set" brings the manifest's size and digest up to date.
TEST_F(RestoreValidationTest, SingleMutationsAreRefusedWithTheirText) {
  // Another key pair, made by openssl: it does not belong to the archived certificate.
  auto other = RunTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
  // The generated key goes into a case as text through other.out. Were it empty because the tool
  // failed, the key pair case would fail for another reason than the one it names.
  ASSERT_EQ(other.status, 0);
  // The expected text is compared as a prefix. Entries that end in ": " leave the rest open, since
  // it comes from a lower layer such as the decryption or the event decoder.
  struct testCase {
    std::vector<std::string> op;
    std::string text;
  };
  // Several cases differ in one character to separate neighbouring rules. A leading slash or a
  // backslash breaks the rule of a relative slash path, while "..", a doubled slash or a trailing
  // slash is a path that is not canonical. "Data/Auth.json" added beside "data/auth.json" is a
  // conflict, but as a renamed entry with no twin it is merely unexpected.
  std::vector<testCase> cases = {
      {{"add", "data/extra.json", "{}"}, "unexpected archive entry \"data/extra.json\""},
      {{"add", "../x", "x"}, "unsafe archive entry \"../x\": path is not canonical"},
      {{"add", "/data/auth.json", "x"}, "unsafe archive entry \"/data/auth.json\": path must be a non-empty relative slash path"},
      {{"add", "data\\auth.json", "x"}, "unsafe archive entry \"data\\\\auth.json\": path must be a non-empty relative slash path"},
      {{"add", "data//auth.json", "x"}, "unsafe archive entry \"data//auth.json\": path is not canonical"},
      {{"add", "data/", ""}, "unsafe archive entry \"data/\": path is not canonical"},
      {{"add", "Data/Auth.json", "x"}, "duplicate/path-conflicting entries \"data/auth.json\" and \"Data/Auth.json\""},
      {{"case", "data/auth.json", "Data/Auth.json"}, "unexpected archive entry \"Data/Auth.json\""},
      {{"symlink", "data/webhook_secret"}, "archive entry \"data/webhook_secret\" is not a regular file"},
      {{"bzip2", "data/auth.json"}, "open archive entry \"data/auth.json\": zip: unsupported compression algorithm"},
      {{"add", "MANIFEST.txt", "old"}, "archive contains both v2 and legacy manifests"},
      {{"drop", "data/auth.json"}, "manifest entry \"data/auth.json\" is missing from archive"},
      {{"set", "data/key.pem", other.out}, "TLS certificate/private key pair is invalid: tls: private key does not match public key"},
      {{"set", "data/config.json", "{\"nope\": 1}"}, "config.json is invalid: json: unknown field \"nope\""},
      {{"set", "data/config.json", "{} {}"}, "config.json is invalid: multiple JSON values"},
      {{"set", "store/catalog.json", "[{\"id\": \"ABCDEF123456\", \"name\": \"x\"}]"},
       "catalog.json contains a non-canonical or duplicate ID"},
      {{"set", "store/categories.json", "[\"Lab\", \" lab \"]"}, "categories.json contains an invalid or duplicate category"},
      {{"set", "data/store_key", "abc"}, "store_key must contain exactly 64 hexadecimal characters"},
      {{"set", "data/store_key", std::string(64, 'b')},
       "profiles.json does not decrypt with store_key: "},
      {{"set", "data/events.ndjson", "{\"id\":\"a\",\"time\":\"2026-01-02T03:04:05Z\"}\n{\"duration_s\":\"x\"}\n"},
       "events.ndjson is invalid: event 2: "},
      {{"set", "data/auth.json", "{\"admin_salt\":\"00\",\"admin_hash\":\"\"}"}, "auth.json is invalid: admin credential is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op[0] + " " + c.op[1]);
    std::string zip = mutate(c.op);
    auto pr = prepareRestoreArchive(zip, fx.dataDir);
    ASSERT_FALSE(pr);
    // The payload, not just the message, must be there: it marks the fault as the archive's own,
    // which the caller answers with a 400. A plain error would count as a failure of the server.
    const auto* inv = asInvalidBackup(pr.error());
    ASSERT_NE(inv, nullptr) << pr.error().message();
    EXPECT_EQ(inv->text.substr(0, c.text.size()), c.text) << inv->text;
    expectNoStage();
  }
}

// An entry's declared size must be enough to refuse it. The real content stays small here, so a
// validator that looked only at the extracted bytes would not give this message.
TEST_F(RestoreValidationTest, DeclaredSizeOverTheEntryLimitIsRefusedBeforeExtraction) {
  // The central directory's uncompressed size of the first entry, set past 512 MiB.
  std::string bytes = testsupport::ReadFile(good);
  // PK 01 02 opens a central directory header. The first match belongs to the first entry written,
  // data/config.json, as the expected message shows.
  size_t cd = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  // One byte over the limit: 536870912 + 1 is 0x20000001, which still fits the 32-bit field, so no
  // ZIP64 record is needed.
  uint32_t big = kEntryLimit + 1;
  // The uncompressed size stands at offset 24 of the header, least significant byte first, so the
  // four bytes written are 01 00 00 20. The local header keeps the true size.
  for (int i = 0; i < 4; ++i) bytes[cd + 24 + i] = static_cast<char>((big >> (8 * i)) & 0xff);
  std::string zip = fx.tmp / "big.zip";
  testsupport::WriteFile(zip, bytes);
  auto pr = prepareRestoreArchive(zip, fx.dataDir);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), "archive entry \"data/config.json\" expands past the 536870912-byte limit");
  expectNoStage();
}

// The stored checksum is changed and the data left as it is. The two then disagree, just as they
// would if the data had been damaged, without the risk of breaking the compressed stream itself.
TEST_F(RestoreValidationTest, ContentThatFailsItsCrcIsRefused) {
  std::string bytes = testsupport::ReadFile(good);
  size_t cd = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(cd, std::string::npos);
  // The CRC-32 stands at offset 16 of the central directory header. XOR with 0xff flips all eight
  // bits of its first byte, so the value is sure to differ from the right one, which writing a
  // fixed byte could not promise.
  bytes[cd + 16] = static_cast<char>(bytes[cd + 16] ^ 0xff);
  std::string zip = fx.tmp / "crc.zip";
  testsupport::WriteFile(zip, bytes);
  auto pr = prepareRestoreArchive(zip, fx.dataDir);
  ASSERT_FALSE(pr);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The words after
  // "zip: " are left to the ZIP reader.
  EXPECT_EQ(pr.error().message().rfind("extract archive entry \"data/config.json\": zip: ", 0), 0u)
      << pr.error().message();
  expectNoStage();
}

TEST_F(RestoreValidationTest, EmptyAndCountLimits) {
  std::string empty = fx.tmp / "empty.zip";
  // The smallest ZIP there is: an end-of-directory record of 22 bytes, its 4-byte signature and 18
  // zero bytes, which declare no entries and no comment. It opens as a ZIP, so it must be refused
  // for being empty and not for being malformed.
  testsupport::WriteFile(empty, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto pr = prepareRestoreArchive(empty, fx.dataDir);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), "archive is empty");
  std::string many = fx.tmp / "many.zip";
  // Entries f0 to f64 make 65, one more than the limit. None is a name that a backup holds, so the
  // expected text also shows that the count is checked before the names.
  auto r = RunTool({"python3", "-c",
                    "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
                    "[z.writestr('f%d' % i, 'x') for i in range(65)]\nz.close()",
                    many});
  ASSERT_EQ(r.status, 0) << r.err;
  pr = prepareRestoreArchive(many, fx.dataDir);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), "archive has 65 entries; limit is 64");
  // No file of this name was made. A path that cannot be opened gets the same opening words as a
  // file that is not a ZIP.
  pr = prepareRestoreArchive(fx.tmp / "nothing.zip", fx.dataDir);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message().rfind("not a valid ZIP: ", 0), 0u);
  expectNoStage();
}

// Some other ZIP, made by the zip tool: said to be no backup, in words that say
// what to choose, not by its first entry a backup never holds. A backup with one
// such entry still names it (the mutations above).
TEST_F(RestoreValidationTest, AZipThatIsNoBackupIsToldSo) {
  const std::filesystem::path src = fx.tmp / "other";
  std::filesystem::create_directories(src / "net");
  std::filesystem::create_directories(src / "data");
  for (const char* f : {"net/boot.txt", "data/auth.json", "notes.txt"}) std::ofstream(src / f) << "{}";
  // The first archive shares no path with a backup. The second holds data/auth.json, a path that a
  // backup does have, beside a foreign file: one familiar name must not turn the answer into a
  // complaint about notes.txt.
  struct Case {
    const char* zip;
    std::vector<std::string> entries;
  } cases[] = {{"net.zip", {"net"}}, {"mixed.zip", {"data/auth.json", "notes.txt"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zip);
    const std::string zip = fx.tmp / c.zip;
    // The shell takes the first argument after the script as $0, the folder to enter, and the rest
    // as "$@", the archive and its entries. Passed this way the paths need no quoting, and zip
    // stores the names relative to the folder.
    std::vector<std::string> argv = {"sh", "-c", "cd \"$0\" && zip -qr \"$@\"", src.string(), zip};
    argv.insert(argv.end(), c.entries.begin(), c.entries.end());
    auto r = RunTool(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    auto pr = prepareRestoreArchive(zip, fx.dataDir);
    ASSERT_FALSE(pr);
    const auto* inv = asInvalidBackup(pr.error());
    ASSERT_NE(inv, nullptr) << pr.error().message();
    // With this flag set the text is shown alone, without "invalid backup: " before it, so it has
    // to be a full sentence by itself.
    EXPECT_TRUE(inv->whole);
    EXPECT_EQ(inv->text,
              "this file is not a Corvane Kelm backup archive: it has no MANIFEST.json - choose a file made by Back up "
              "now or the automatic backups");
    expectNoStage();
  }
}

// Without MANIFEST.json there are no digests to compare, so an archive is accepted by the files it
// holds, and the result must say so through the legacy flag and a first warning.
TEST_F(RestoreValidationTest, LegacyArchivesAreCheckedByShape) {
  std::string legacy = mutate({"unmanifest"});
  auto pr = prepareRestoreArchive(legacy, fx.dataDir);
  ASSERT_TRUE(pr) << pr.error().message();
  EXPECT_TRUE(pr->legacy);
  ASSERT_FALSE(pr->warnings.empty());
  EXPECT_EQ(pr->warnings[0].rfind("legacy backup: it has no v2 checksummed manifest", 0), 0u);
  pr->cleanup();

  // MANIFEST.txt marks an archive as legacy, but by itself it restores nothing. The refusal must
  // come from the lack of known files, not from the lack of a manifest.
  auto onlyTxt = fx.tmp / "txt.zip";
  auto r = RunTool({"python3", "-c",
                    "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\nz.writestr('MANIFEST.txt', 'x')\nz.close()",
                    onlyTxt});
  ASSERT_EQ(r.status, 0);
  pr = prepareRestoreArchive(onlyTxt, fx.dataDir);
  ASSERT_FALSE(pr);
  EXPECT_EQ(pr.error().message(), "legacy archive has no recognizable Kelm files");
}

// Rewrites a ZIP with several changes at once, keeping the manifest true to the
// entries: ops are triples "set NAME TEXT" (added when missing), "file NAME PATH"
// (the same with the content of a file) or "drop NAME -".
const char* kEdit = R"(
import sys, zipfile, json, hashlib
src, dst = sys.argv[1], sys.argv[2]
ops = sys.argv[3:]
sets, drops = {}, set()
for i in range(0, len(ops), 3):
    if ops[i] == 'set': sets[ops[i+1]] = ops[i+2].encode()
    if ops[i] == 'file': sets[ops[i+1]] = open(ops[i+2], 'rb').read()
    if ops[i] == 'drop': drops.add(ops[i+1])
zin = zipfile.ZipFile(src)
man = json.loads(zin.read('MANIFEST.json'))
man['entries'] = [e for e in man['entries'] if e['path'] not in drops]
for e in man['entries']:
    if e['path'] in sets:
        d = sets[e['path']]; e['size'] = len(d); e['sha256'] = hashlib.sha256(d).hexdigest()
with zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as z:
    for i in zin.infolist():
        if i.filename in drops: continue
        d = sets.get(i.filename, zin.read(i))
        if i.filename == 'MANIFEST.json': continue
        z.writestr(i.filename, d)
    names = set(zin.namelist())
    for name, d in sets.items():
        if name in names: continue
        z.writestr(name, d)
        man['entries'].append({'path': name, 'size': len(d), 'sha256': hashlib.sha256(d).hexdigest(), 'required': False})
    z.writestr('MANIFEST.json', json.dumps(man, indent=2).encode() + b'\n')
)";

// Adds edits that keep the manifest true, and a short way to ask for the refusal under a given
// rule set, so that one archive can be put through several rule sets and the answers compared.
class ArchiveRulesTest : public RestoreValidationTest {
 protected:
  // ops: triples of op, entry name, text.
  std::string edit(const std::vector<std::string>& ops) {
    // Entries named in the operations but absent from the good archive are added to it and to the
    // manifest. The script reads its arguments in threes, so "drop" also needs a third value,
    // which it ignores.
    std::string out = fx.tmp / ("e" + std::to_string(n++) + ".zip");
    std::vector<std::string> argv = {"python3", "-c", kEdit, good, out};
    argv.insert(argv.end(), ops.begin(), ops.end());
    auto r = RunTool(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }
  // The text of the refusal under `rules`, or "" when the archive passes.
  std::string refusal(const std::string& zip, archiveRules rules) {
    // Staging is removed on a pass, so callers may use this repeatedly and check for leftovers
    // once. An error without the archive-fault payload is a test failure, yet its message is
    // returned, so that the caller's comparison shows it too.
    auto pr = prepareRestoreArchive(zip, fx.dataDir, rules);
    if (pr) {
      pr->cleanup();
      return "";
    }
    const auto* inv = asInvalidBackup(pr.error());
    EXPECT_NE(inv, nullptr) << pr.error().message();
    return inv ? inv->text : pr.error().message();
  }
};

TEST_F(ArchiveRulesTest, WhatTheNextStartCannotLoadIsRefused) {
  struct testCase {
    std::vector<std::string> ops;
    std::string text;  // "" passes
  };
  // Appended to each case so that the archive carries no profiles beside the replaced image or
  // driver list. The empty string fills the third place that kEdit expects.
  const std::string noProfiles[] = {"drop", "store/profiles.json", ""};
  std::vector<testCase> cases = {
      // The store takes an ID as it stands: padded, it is no file name.
      {{"set", "store/catalog.json", R"([{"id": "  beaedda4038d ", "name": "x"}])"},
       R"(catalog.json contains a non-canonical or duplicate ID "  beaedda4038d ")"},
      {{"set", "store/drivers.json", R"([{"id": " beaedda4038d", "name": "x"}])"},
       R"(drivers.json contains a non-canonical or duplicate ID " beaedda4038d")"},
      {{"set", "store/catalog.json", R"([{"id": "beaedda4038d", "name": "x"}])"}, ""},
  };
  // Taken by value, because the extra triple is appended to the case's own operations.
  for (auto c : cases) {
    c.ops.insert(c.ops.end(), std::begin(noProfiles), std::end(noProfiles));
    SCOPED_TRACE(c.ops[1] + " " + c.ops[2]);
    std::string zip = edit(c.ops);
    std::string got = refusal(zip, archiveRules::restore);
    if (c.text.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.substr(0, c.text.size()), c.text) << got;
    }
    // A backup is held to the same: the server could not start on it either.
    EXPECT_EQ(refusal(zip, archiveRules::backup).empty(), c.text.empty());
    expectNoStage();
  }
}

TEST_F(ArchiveRulesTest, BackupsAreReadAsTheServerReadsAndSafetyCopiesOnlyForIntegrity) {
  struct testCase {
    std::vector<std::string> ops;
    std::string restoreText, backupText;
  };
  std::vector<testCase> cases = {
      {{"set", "store/catalog.json", R"([{"id": "beaedda4038d", "name": "x", "later_field": 1}])"},
       "catalog.json is invalid: json: unknown field \"later_field\"", ""},
      {{"set", "data/auth.json", testsupport::ReadFile(fx.dataDir + "/auth.json").substr(0, 1) + "\"x\": 1, " +
                                     testsupport::ReadFile(fx.dataDir + "/auth.json").substr(1)},
       "auth.json is invalid: json: unknown field \"x\"", ""},
      // Profile fields that no longer decrypt: the server clears them and runs on.
      {{"set", "data/store_key", std::string(64, 'b')}, "profiles.json does not decrypt with store_key: ", ""},
      {{"set", "data/config.json", "{} {}"}, "config.json is invalid: multiple JSON values",
       "config.json is invalid: multiple JSON values"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops[1]);
    std::string zip = edit(c.ops);
    std::string got = refusal(zip, archiveRules::restore);
    // The strict rules must refuse every one of these archives, while the backup rules accept all
    // but the last. That one holds two JSON values, which is no longer a question of leniency
    // about keys.
    EXPECT_EQ(got.substr(0, c.restoreText.size()), c.restoreText) << got;
    EXPECT_FALSE(got.empty());
    got = refusal(zip, archiveRules::backup);
    EXPECT_EQ(got.substr(0, c.backupText.size()), c.backupText) << got;
    // An empty expected text is a prefix of anything, so the comparison above cannot fail for it.
    // This line is what demands a pass when the text is empty.
    EXPECT_EQ(got.empty(), c.backupText.empty()) << got;
    // Even the file with two JSON values passes: edit() made its size and digest match the
    // manifest, and a safety copy has to keep broken live files as they are.
    EXPECT_EQ(refusal(zip, archiveRules::integrity), "");
    expectNoStage();
  }
  // Integrity still means the entries match their manifest.
  std::string tampered = mutate({"add", "data/extra.json", "{}"});
  // mutate() adds the entry without listing it in the manifest, so the two no longer agree,
  // whatever the entry's content.
  EXPECT_NE(refusal(tampered, archiveRules::integrity), "");
  auto bytes = testsupport::ReadFile(good);
  size_t cd = bytes.find(std::string("PK\x01\x02", 4));
  bytes[cd + 16] = static_cast<char>(bytes[cd + 16] ^ 0xff);
  std::string crc = fx.tmp / "crc.zip";
  testsupport::WriteFile(crc, bytes);
  EXPECT_NE(refusal(crc, archiveRules::integrity), "");
}

TEST_F(ArchiveRulesTest, ALargeLibraryPassesAndZerosAreRefusedForWhatTheyAre) {
  // 10,000 images serviced three times each: about 20 MB in the store's own form.
  const std::string catalog = fx.tmp / "catalog.json";
  // Guards the premise of the test: were the generated catalog smaller than 20 MB, a pass would
  // say little about large libraries.
  ASSERT_GT(testsupport::WriteServicedCatalog(catalog, 10000, 3), 20'000'000);
  EXPECT_EQ(refusal(edit({"file", "store/catalog.json", catalog}), archiveRules::restore), "");
  // Zeros parse to many times their text, as a long list of short names does:
  // they are read within the file's budget and refused for what they are,
  // whichever JSON file holds them.
  std::string zeros = "[0";
  while (zeros.size() < (1 << 20)) zeros += ",0";
  // Each ",0" adds two bytes and one value, so the text of 1 MiB holds 524,288 numbers.
  testsupport::WriteFile(fx.tmp / "zeros.json", zeros + "]");
  const struct {
    const char* entry;
    const char* refusal;
  } cases[] = {
      {"store/catalog.json", "catalog.json is invalid: json: cannot unmarshal number into a value of type ImageInfo"},
      {"store/drivers.json", "drivers.json is invalid: json: cannot unmarshal number into a value of type DriverPack"},
      {"data/config.json",
       "config.json is invalid: json: cannot unmarshal array into a value of type main.persistedConfig"},
      // The event log is read a line at a time, each line within the same budget.
      {"data/events.ndjson", "events.ndjson is invalid: event 1: json: cannot unmarshal array into a value of type Event"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The whole text is compared here, so a refusal for memory use instead of the wrong type would
    // fail the case.
    EXPECT_EQ(refusal(edit({"file", c.entry, fx.tmp / "zeros.json"}), archiveRules::restore), c.refusal);
  }
  expectNoStage();
}

// Lists of many short values, as the live server writes them: a category list of
// one-letter names and a catalog of images with no more than a name and a time.
TEST_F(ArchiveRulesTest, ListsOfManyShortValuesPass) {
  testsupport::WriteFile(fx.tmp / "categories.json", testsupport::OneLetterCategories(20000));
  const std::string catalog = fx.tmp / "catalog.json";
  // The size is checked first so that the catalog is known to be longer than 64 KiB, however short
  // the single image records are.
  ASSERT_GT(testsupport::WriteCatalog(catalog, 10000, testsupport::MinimalImage), 64 << 10);
  EXPECT_EQ(refusal(edit({"file", "store/categories.json", fx.tmp / "categories.json"}), archiveRules::restore), "");
  EXPECT_EQ(refusal(edit({"file", "store/catalog.json", catalog}), archiveRules::restore), "");
  expectNoStage();
}

// Staged files are read through a 4 KiB buffer: a character across its edge, at
// every place inside one, reads whole; values after the first are found whole.
TEST(StagedFileReading, CharactersAcrossTheBufferEdgeReadWhole) {
  testsupport::TempDir d("corvane-validate-");
  // Two characters, each once as raw UTF-8 and once as a JSON escape: 3, 4, 6 and 12 bytes. The
  // longest is a surrogate pair, whose two halves may also fall on different sides of the edge.
  for (std::string_view ch : {"\xe2\x80\x99", "\xf0\x9f\x98\x80", R"(\u2019)", R"(\ud83d\ude00)"}) {
    const std::string decoded = ch.size() == 3 || ch.size() == 6 ? "\xe2\x80\x99" : "\xf0\x9f\x98\x80";
    // Each shift moves the characters one byte against the buffer. With the 3-byte character and
    // two bytes of opening text, shift 0 puts two of its bytes before offset 4096, shift 1 puts
    // one there, and shift 2 lets the edge fall between characters.
    for (size_t shift = 0; shift < ch.size(); ++shift) {
      SCOPED_TRACE(std::string(ch) + " shift " + std::to_string(shift));
      std::string text = std::string(shift, 'a'), want = text;
      // 13,000 bytes reach past three edges, at 4096, 8192 and 12288, so the state carried from
      // one buffer to the next is used repeatedly.
      while (text.size() < 13000) {
        text += ch;
        want += decoded;
      }
      const std::string list = d.join("list.json");
      testsupport::WriteFile(list, "[\"" + text + "\",\"" + text + "\"]");
      auto v = decodeJSONFileStrict(list, stringListShape());
      ASSERT_TRUE(v) << v.error().message();
      ASSERT_EQ(v->as_array().size(), 2u);
      EXPECT_EQ(v->as_array()[0].as_string(), want);
      EXPECT_EQ(v->as_array()[1].as_string(), want);
      const std::string events = d.join("events.ndjson");
      std::string line = R"({"id":"0123456789abcdef","time":"2026-01-02T03:04:05Z","type":"deploy","message":")" + text + "\"}\n";
      // The same line three times: the second and third start wherever the one before ended, so
      // the reader must find each start inside a buffer it has partly used.
      testsupport::WriteFile(events, line + line + line);
      EXPECT_TRUE(validateEventsFile(events));
    }
  }
}

TEST(ArchivePath, CanonicalRules) {
  // "C:/x" passes since it is a relative slash path in canonical form. Whether a backup may hold
  // such a name is a separate check, made against the expected entries.
  for (const char* ok : {"data/auth.json", "C:/x", "MANIFEST.json"}) EXPECT_TRUE(cleanArchivePath(ok)) << ok;
  for (const char* bad : {"./data/auth.json", "data//auth.json", "data/x/../auth.json", "data/", ".."}) {
    auto r = cleanArchivePath(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "path is not canonical");
  }
  EXPECT_EQ(cleanArchivePath("").error().message(), "path must be a non-empty relative slash path");
}

}  // namespace
}  // namespace corvane::server
