// Driver packs: intake, refusals, CAB conversion, matching and drivers.json.

#include <zip.h>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/text.h"
#include "internal/platform/sysprog.h"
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

// Full texts, because users read them as they are; a change of wording in drivers.cpp has to be
// made here too.
const std::string kNotZip =
    "store: driver pack is not usable: the upload is not a ZIP archive. A driver pack is a ZIP of the extracted "
    ".inf/.sys/.cat driver folders";
const std::string kNoInf =
    "store: driver pack is not usable: the ZIP contains no .inf files, so it would install no drivers. Extract the "
    "vendor's driver pack and zip the folders that contain the .inf/.sys/.cat files";
const std::string kExe =
    "store: driver pack is not usable: this is a Windows executable, not a driver pack. Vendor installers are not run "
    "by the Kelm. Extract it first - most Dell packages accept \"<package>.exe /s /e=C:\\drivers\" - then zip the "
    "extracted folders and upload that";

// A ZIP made by the zip tool from files under a folder: {relative path, content}.
std::string zipTool(const TempDir& d, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  std::string src = d / (name + ".src");
  std::string args;
  for (const auto& [p, c] : files) {
    WriteAll(src + "/" + p, c);
    args += " " + ShQuote(p);
  }
  std::string zip = d / (name + ".zip");
  std::string out;
  // Runs inside the source folder so that the entry names are relative, such as "Net/e1d.inf".
  // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
  // returns a string.
  EXPECT_EQ(Sh("cd " + ShQuote(src) + " && zip -q " + ShQuote(zip) + args, &out), 0) << out;
  return ReadAll(zip);
}

// A ZIP written here with names the zip tool would not write.
std::string zipRaw(const TempDir& d, const std::vector<std::string>& names) {
  std::string path = d / "raw.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& n : names) {
    // The last argument 0 tells libzip not to free the buffer, which is a string literal.
    zip_source_t* s = zip_source_buffer(za, "x", 1, 0);
    // A name with a trailing slash is added as a folder, which takes no data, so the unused source
    // is freed here. Names must not be empty, since `back()` is called on them.
    if (n.back() == '/') {
      zip_source_free(s);
      zip_dir_add(za, n.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_file_add(za, n.c_str(), s, ZIP_FL_ENC_RAW);
    }
  }
  EXPECT_EQ(zip_close(za), 0);
  return ReadAll(path);
}

// Makes a cabinet with the gcab tool and returns its path, unlike the ZIP helpers, which return
// the content.
std::string gcab(const TempDir& d, const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
  std::string src = d / (name + ".src");
  std::string args;
  for (const auto& [p, c] : files) {
    WriteAll(src + "/" + p, c);
    args += " " + ShQuote(p);
  }
  std::string cab = d / (name + ".cab");
  std::string out;
  EXPECT_EQ(Sh("cd " + ShQuote(src) + " && gcab -c " + ShQuote(cab) + args, &out), 0) << out;
  return cab;
}

// A store in its own temporary folder with a fixed clock. The member order matters: `root` is
// built from `d`, and on destruction the store goes before the folder it works in.
struct Drivers {
  TempDir d;
  std::string root = d / "store";
  StorePtr s;
  explicit Drivers(DriverLimits limits = {}) {
    s = MustOpen(root, {}, {.driverLimits = limits, .now = FixedClock({"2026-04-01T08:00:00Z", "2026-04-02T08:00:00Z",
                                                                       "2026-04-03T08:00:00Z"})});
  }
  core::Result<DriverPack> upload(std::string bytes, std::vector<std::string> models = {"*"}) {
    return s->CreateDriver("pack", models, "web console", SourceFromString(std::move(bytes)));
  }
  std::vector<std::string> driverFiles() { return ListDir(root + "/drivers"); }
};

// The DOS time and date of every central-directory entry of a ZIP.
std::vector<std::pair<uint16_t, uint16_t>> dosTimes(const std::string& zip) {
  std::vector<std::pair<uint16_t, uint16_t>> out;
  // The explicit length 4 is the signature's size. The last occurrence is taken, as the end record
  // closes the archive.
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return out;
  // The casts to uint8_t keep bytes from 0x80 up from being sign-extended where char is signed.
  auto u16 = [&](size_t o) { return static_cast<uint16_t>(uint8_t(zip[o]) | (uint8_t(zip[o + 1]) << 8)); };
  auto u32 = [&](size_t o) { return static_cast<uint32_t>(u16(o) | (uint32_t(u16(o + 2)) << 16)); };
  size_t n = u16(eocd + 10);
  size_t p = u32(eocd + 16);
  for (size_t i = 0; i < n && p + 46 <= zip.size(); ++i) {
    // Offsets 12 and 14 of a central entry hold the DOS time and date, the fields clearZipTimes
    // sets to zero.
    out.emplace_back(u16(p + 12), u16(p + 14));
    p += 46 + u16(p + 28) + u16(p + 30) + u16(p + 32);
  }
  return out;
}

TEST(DriverUpload, Classify) {
  struct Case {
    std::string first, kind;
  };
  // Cuts each signature short as well: "MSC" and "P" must not pass for a cabinet or a ZIP, while
  // "PK" alone is enough.
  for (const auto& c : std::vector<Case>{{"PK\x03\x04", ""}, {"PK", ""}, {"MSCF\0\0\0\0", "cab"}, {"MZ\x90", "exe"},
                                         {"", "unknown"}, {"P", "unknown"}, {"MSC", "unknown"}, {"Rar!", "unknown"}}) {
    EXPECT_EQ(ClassifyDriverUpload(c.first), c.kind) << c.first;
  }
  EXPECT_EQ(DriverUploadRejection("exe").message(), kExe);
  EXPECT_EQ(DriverUploadRejection("unknown").message(), kNotZip);
  EXPECT_TRUE(DriverUploadRejection("exe").is(ErrDriverPackUnusable));
}

// An accepted ZIP is stored byte for byte, and its record describes exactly those bytes. The
// cleared umask makes the requested file modes visible unchanged.
TEST(DriverUpload, ZipIsStoredWithRecord) {
  Drivers t;
  ::umask(0);
  // The upper-case name shows that the .inf ending is matched without regard to case.
  std::string zip = zipTool(t.d, "p", {{"Net/NET.INF", "inf"}, {"Net/net.sys", "sys"}});
  auto p = t.upload(zip, {"  Latitude 5440 ", "", " OptiPlex"});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->INFCount, 1);
  // Outer blanks are trimmed and the empty entry is dropped, while the case of the names stays as
  // typed.
  EXPECT_THAT(p->Models, ElementsAre("Latitude 5440", "OptiPlex"));
  EXPECT_EQ(p->SizeBytes, static_cast<int64_t>(zip.size()));
  EXPECT_EQ(p->SHA256, Sha256Hex(zip));
  EXPECT_EQ(p->CreatedBy, "web console");
  EXPECT_EQ(p->CreatedAt.formatUTC(), "2026-04-01T08:00:00Z");
  EXPECT_THAT(t.driverFiles(), ElementsAre(p->ID + ".zip"));
  EXPECT_EQ(ReadAll(t.root + "/drivers/" + p->ID + ".zip"), zip);
  EXPECT_EQ(ModeOf(t.root + "/drivers/" + p->ID + ".zip"), "666");
  EXPECT_EQ(ModeOf(t.root + "/drivers.json"), "644");

  // The same bytes are accepted again because the model set differs: blank models turn into "*",
  // the first pack has two names.
  auto blank = t.upload(zip, {" ", " \t "});
  ASSERT_TRUE(blank);
  EXPECT_THAT(blank->Models, ElementsAre("*"));
  auto list = t.s->ListDrivers();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, blank->ID);  // newest first

  auto opened = t.s->OpenDriver(p->ID);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->second.Name, "pack");
  EXPECT_TRUE(t.s->OpenDriver("ffffffffffff").error().is(ErrDriverPackNotFound));
}

TEST(DriverUpload, EntryNamesCountLikeAnyOther) {
  TempDir d;
  std::string zip = zipRaw(d, {"./Net/e1d.inf", "Net\\e1d.inf", "folder.inf/", "Net/readme.txt", "x.INF"});
  WriteAll(d / "t.zip", zip);
  auto n = InspectDriverPackZip(d / "t.zip");
  ASSERT_TRUE(n) << n.error().message();
  // Counted are "./Net/e1d.inf", "Net\e1d.inf" and "x.INF". The folder "folder.inf/" and the text
  // file are not.
  EXPECT_EQ(*n, 3);
}

TEST(DriverUpload, RefusalsLeaveNoFiles) {
  TempDir d;
  std::string emptyZip("PK\x05\x06", 4);
  // A bare end record padded with zeros to its 22 bytes, which is a valid archive without entries.
  emptyZip.resize(22, '\0');
  struct Case {
    std::string name, bytes, want;
    bool prefix = false;
  };
  std::vector<Case> cases = {
      {"empty upload", "", kNotZip},
      {"text", "hello world", kNotZip},
      {"executable", "MZ\x90\x00rest of a PE file", kExe},
      {"empty zip", emptyZip, kNoInf},
      {"zip without inf", zipTool(d, "noinf", {{"a/readme.txt", "x"}}), kNoInf},
      {"broken zip", "PK\x03\x04 but not really a zip archive",
       "store: driver pack is not usable: the upload is not a readable ZIP archive (", true},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, so a file left by one refusal cannot hide in the next.
    Drivers t;
    auto p = t.upload(c.bytes);
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(p.error().is(ErrDriverPackUnusable)) << c.name;
    // The text in the brackets comes from libzip, so only the part before it and the closing
    // bracket are checked.
    if (c.prefix) {
      EXPECT_THAT(p.error().message(), StartsWith(c.want)) << c.name;
      EXPECT_THAT(p.error().message(), EndsWith(")")) << c.name;
    } else {
      EXPECT_EQ(p.error().message(), c.want) << c.name;
    }
    // Covers the ".part" spool as well as the final name, since the whole folder is listed.
    EXPECT_TRUE(t.driverFiles().empty()) << c.name;
    EXPECT_TRUE(t.s->ListDrivers().empty());
    EXPECT_FALSE(Exists(t.root + "/drivers.json"));
  }
}

TEST(DriverUpload, SizeLimitBoundary) {
  TempDir d;
  std::string zip = zipTool(d, "p", {{"Net/e1d.inf", "inf"}});
  {
    // An upload of exactly the limit is accepted; the store below, with a limit one byte smaller,
    // refuses the same bytes.
    Drivers t({.uploadBytes = static_cast<int64_t>(zip.size())});
    EXPECT_TRUE(t.upload(zip));
  }
  Drivers t({.uploadBytes = static_cast<int64_t>(zip.size()) - 1});
  auto p = t.upload(zip);
  ASSERT_FALSE(p);
  // The message names the default limit whatever limit the test sets, so the text stays "4 GiB"
  // for this tiny file.
  EXPECT_EQ(p.error().message(), "store: driver pack is not usable: the upload exceeds 4 GiB");
  EXPECT_TRUE(t.driverFiles().empty());
  // The real limits, as written.
  EXPECT_EQ(DriverLimits{}.uploadBytes, 4294967296);
  EXPECT_EQ(DriverLimits{}.expandedBytes, 8589934592);
}

TEST(DriverUpload, ReadFailureIsReturnedUnchanged) {
  Drivers t;
  // Fails on the first read, as a request body that breaks off would.
  ByteSource broken = [](std::span<char>) -> core::Result<size_t> { return core::Fail(core::Error("body cut")); };
  auto p = t.s->CreateDriver("x", {}, "", broken);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "body cut");
  // A broken transfer is not the pack's fault, so it must not carry the sentinel that marks an
  // unusable pack.
  EXPECT_FALSE(p.error().is(ErrDriverPackUnusable));
  EXPECT_TRUE(t.driverFiles().empty());
}

TEST(DriverUpload, CabWithFoldersBecomesZip) {
  Drivers t;
  // A private, empty temporary folder: a working folder that the conversion leaves behind would
  // show up in the listing further down.
  std::string tmp = t.d / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  std::string cab = gcab(t.d, "pack", {{"Net/e1d.inf", "inf"}, {"Net/e1d.sys", "sys"}, {"Video/disp.inf", "v"},
                                       {"top.cat", "c"}});
  auto p = t.s->CreateDriver("cab pack", {}, "tech", SourceFromString(ReadAll(cab)));
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(p) << p.error().message();
  // Two of the four files end in .inf; "e1d.sys" and "top.cat" do not count.
  EXPECT_EQ(p->INFCount, 2);
  std::string stored = t.root + "/drivers/" + p->ID + ".zip";
  // Size and digest in the record belong to the converted ZIP, not to the uploaded cabinet.
  EXPECT_EQ(p->SHA256, Sha256Hex(ReadAll(stored)));
  EXPECT_TRUE(ListDir(tmp).empty());  // the working folder is gone
  std::string out;
  EXPECT_EQ(Sh("unzip -t " + ShQuote(stored), &out), 0) << out;
  EXPECT_EQ(Sh("unzip -Z1 " + ShQuote(stored), &out), 0);
  // Sorted by bytes, folder by folder, so the upper-case "Net" and "Video" come before "top.cat".
  // This fixed order is half of what makes repeated conversions identical.
  EXPECT_EQ(out, "Net/e1d.inf\nNet/e1d.sys\nVideo/disp.inf\ntop.cat\n");
  auto times = dosTimes(ReadAll(stored));
  ASSERT_EQ(times.size(), 4u);
  // The zeroed times are the other half: with real times the digest would change between two
  // conversions of one cabinet.
  for (const auto& [time, date] : times) {
    EXPECT_EQ(time, 0);
    EXPECT_EQ(date, 0);
  }
}

TEST(DriverUpload, CabEntriesOutsideTheirFolderAreRefused) {
  Drivers t;
  std::string tmp = t.d / "tmp";
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  // Names of the same length as the ones gcab wrote, patched in afterwards.
  struct Case {
    std::string stored, patched;
  };
  // One case for each way out of the folder: a leading "..", a leading separator, a ".." deeper in
  // the path that climbs above the start, and a drive letter.
  for (const auto& c : std::vector<Case>{{"zz\\evil.inf", "..\\evil.inf"},
                                         {"zzzevil.inf", "\\zzevil.inf"},
                                         {"zz\\x\\evil.inf", "a\\..\\..\\e.inf"},
                                         {"zzevil.inf", "C:evil.inf"}}) {
    std::string name = c.stored;
    // The files are created with forward slashes, while the cabinet stores backslashes, so the
    // search below uses the unchanged `c.stored`.
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string cab = ReadAll(gcab(t.d, "evil", {{name, "evil"}, {"ok/good.inf", "good"}}));
    auto at = cab.find(c.stored);
    ASSERT_NE(at, std::string::npos);
    // The lengths must agree, because the patch goes straight into the cabinet's bytes and a shift
    // would break its offsets.
    ASSERT_EQ(c.stored.size(), c.patched.size());
    cab.replace(at, c.stored.size(), c.patched);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    auto p = t.upload(cab);
    ::unsetenv("TMPDIR");
    ASSERT_FALSE(p) << c.patched;
    EXPECT_EQ(p.error().message(), "store: driver pack is not usable: expanding the CAB failed: entry " +
                                       core::Quote(c.patched) + " points outside its folder");
    // The refusal comes after the working folder was made, so this shows that the guard removes it
    // on the early return too.
    EXPECT_TRUE(ListDir(tmp).empty());
    EXPECT_THAT(ListDir(t.d.path()), Not(Contains(HasSubstr("evil.inf"))));
    EXPECT_TRUE(t.driverFiles().empty());
  }
}

TEST(DriverUpload, CabFailuresAndLimits) {
  {
    Drivers t;
    // The signature is right and the rest is filler. The header then claims 0x0101 = 257 files at
    // offset 0x01010101, far behind the 108 bytes present, so reading the first entry fails before
    // any extractor runs.
    auto p = t.upload(std::string("MSCF\0\0\0\0", 8) + std::string(100, '\x01'));
    ASSERT_FALSE(p);
    EXPECT_THAT(p.error().message(), StartsWith("store: driver pack is not usable: expanding the CAB failed: "));
    EXPECT_TRUE(t.driverFiles().empty());
  }
  TempDir d;
  // Two files of 600 bytes expand to 1200, so the limits 1199 and 1200 below stand on either side
  // of the boundary.
  std::string cab = ReadAll(gcab(d, "big", {{"Net/e1d.inf", std::string(600, 'i')}, {"Net/e1d.sys", std::string(600, 's')}}));
  {
    Drivers t({.expandedBytes = 1199});
    auto p = t.upload(cab);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "store: driver pack is not usable: the expanded CAB exceeds 8 GiB");
    EXPECT_TRUE(t.driverFiles().empty());
  }
  Drivers t({.expandedBytes = 1200});
  EXPECT_TRUE(t.upload(cab));
  // A CAB of files without any .inf is refused like such a ZIP.
  auto noInf = t.upload(ReadAll(gcab(d, "noinf", {{"a/readme.txt", "x"}})));
  ASSERT_FALSE(noInf);
  EXPECT_EQ(noInf.error().message(), kNoInf);
}

// Checks how the commands are put together without running them, so the Windows arguments can be
// tested on any platform.
TEST(DriverUpload, ExpandCommand) {
  EXPECT_THAT(platform::ExpandExeArgs("C:\\t\\pack.cab", "C:\\t\\expanded"),
              ElementsAre("C:\\t\\pack.cab", "-F:*", "-R", "C:\\t\\expanded"));
  ::setenv("SystemRoot", "/opt/win", 1);
  EXPECT_EQ(platform::SystemProgram("expand.exe"), "/opt/win/System32/expand.exe");
  ::setenv("SystemRoot", "", 1);
  // An empty SystemRoot is treated like a missing one and falls back to the Windows folder on
  // drive C.
  EXPECT_THAT(platform::SystemProgram("expand.exe"), StartsWith("C:\\Windows"));
  EXPECT_THAT(platform::SystemProgram("expand.exe"), EndsWith("expand.exe"));
  ::unsetenv("SystemRoot");
  auto cmd = cabExpandCommand("/t/pack.cab", "/t/expanded");
  EXPECT_EQ(cmd.timeout, std::chrono::minutes(10));
}

TEST(Drivers, Matching) {
  TempDir d;
  // The creation dates are not in file order, so the expected lists also prove the newest-first
  // sorting. Size and digest are filled in, so loading has no reason to look for the ZIPs, which
  // do not exist.
  WriteAll(d / "drivers.json", R"([
    {"id":"000000000001","name":"all","models":["*"],"size_bytes":1,"sha256":"a","created_at":"2026-01-01T00:00:00Z"},
    {"id":"000000000002","name":"lat","models":[" LATITUDE "],"size_bytes":1,"sha256":"a","created_at":"2026-01-03T00:00:00Z"},
    {"id":"000000000003","name":"rugged","models":["Latitude 5440 Rugged","*latitude*"],"size_bytes":1,"sha256":"a","created_at":"2026-01-02T00:00:00Z"},
    {"id":"000000000004","name":"opti","models":["OptiPlex", " * "],"size_bytes":1,"sha256":"a","created_at":"2026-01-04T00:00:00Z"}
  ])");
  auto s = MustOpen(d.path());
  auto names = [&](const std::string& model) {
    std::vector<std::string> out;
    for (const auto& p : s->MatchDrivers(model)) out.push_back(p.Name);
    return out;
  };
  // "opti" comes in through " * ", which trims to the wildcard. "rugged" stays out: its first
  // pattern is longer than the model, and the asterisks in "*latitude*" are taken literally.
  EXPECT_THAT(names(" Dell Latitude 5440 "), ElementsAre("opti", "lat", "all"));
  EXPECT_THAT(names("Latitude 5440 Rugged Extreme"), ElementsAre("opti", "lat", "rugged", "all"));
  // An empty model still gets the wildcard packs, but no named pattern.
  EXPECT_THAT(names(""), ElementsAre("opti", "all"));
  // Here the model itself contains the asterisks, so the literal pattern "*latitude*" is found.
  EXPECT_THAT(names("*latitude*"), ElementsAre("opti", "lat", "rugged", "all"));
}

TEST(Drivers, MissingDigestFilledAndSavedOnOpen) {
  TempDir d;
  WriteAll(d / "drivers/0a1b2c3d4e5f.zip", "PK fixed pack bytes");
  // The first record has no digest and size 0, but its ZIP exists and can be measured. The second
  // has neither digest nor ZIP, and must load without stopping the store.
  WriteAll(d / "drivers.json", R"([
    {"id":"0a1b2c3d4e5f","name":"Dell <Latitude>","models":["Latitude"],"size_bytes":0,
     "created_at":"2026-01-01T00:00:00Z","created_by":"anna","inf_count":3},
    {"id":"ffffffffffff","name":"gone","models":null,"size_bytes":5,"created_at":"2026-02-01T00:00:00.5Z"}
  ])");
  auto s = MustOpen(d.path());
  // The completed record is written back while the store opens, not just held in memory.
  EXPECT_EQ(ReadAll(d / "drivers.json"), Golden("drivers_migrated.json"));
  EXPECT_EQ(ModeOf(d / "drivers.json"), "644");

  // Deleting a pack whose ZIP is already gone succeeds.
  ASSERT_TRUE(s->DeleteDriver("ffffffffffff"));
  EXPECT_TRUE(s->DeleteDriver("ffffffffffff").error().is(ErrDriverPackNotFound));
  ASSERT_TRUE(s->DeleteDriver("0a1b2c3d4e5f"));
  EXPECT_FALSE(Exists(d / "drivers/0a1b2c3d4e5f.zip"));
  // The last deletion leaves an empty list in the file rather than removing the file.
  EXPECT_EQ(ReadAll(d / "drivers.json"), "[]");
}

TEST(Drivers, FailedSaveRemovesStoredZip) {
  Drivers t;
  std::string zip = zipTool(t.d, "p", {{"a.inf", "x"}});
  auto first = t.upload(zip);
  ASSERT_TRUE(first);
  std::string before = ReadAll(t.root + "/drivers.json");
  // A folder under this name gets in the way of saving drivers.json, which makes the save fail
  // after the ZIP has reached its final name.
  ASSERT_EQ(::mkdir((t.root + "/drivers.json.tmp").c_str(), 0755), 0);
  // Other models than the first upload, so the failure comes from the save and not from the
  // duplicate check.
  auto p = t.upload(zip, {"Latitude"});
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().is(ErrDriverPackUnusable));
  // The second ZIP was already renamed into place, so its absence shows that the failed save
  // removed it.
  EXPECT_THAT(t.driverFiles(), ElementsAre(first->ID + ".zip"));
  EXPECT_EQ(t.s->ListDrivers().size(), 1u);
  EXPECT_EQ(ReadAll(t.root + "/drivers.json"), before);
  ASSERT_EQ(::rmdir((t.root + "/drivers.json.tmp").c_str()), 0);
  // The identical upload now succeeds. Had the failed record stayed in memory, it would be refused
  // as a duplicate.
  EXPECT_TRUE(t.upload(zip, {"Latitude"}));
}

// The same pack twice would reach a PC of its model twice.
TEST(Drivers, TheSamePackAgainIsRefusedNamingTheOneThatHoldsIt) {
  Drivers t;
  const std::string zip = zipTool(t.d, "p", {{"Net/NET.INF", "inf"}, {"Net/net.sys", "sys"}});
  auto first = t.upload(zip, {"Latitude 5440", "OptiPlex"});
  ASSERT_TRUE(first) << first.error().message();
  // The refusal names the pack already stored, with its ID, so the user can find it.
  const std::string named = "this driver pack is already stored as \"pack\" (" + first->ID + "), for the same models";
  struct Case {
    std::vector<std::string> models;
    bool same;
  } cases[] = {
      {{" optiplex", "LATITUDE 5440 ", ""}, true},  // the same set, as a model is matched
      {{"OptiPlex", "Latitude 5440", "OptiPlex"}, true},
      {{"OptiPlex"}, false},
      {{"Latitude 5440", "OptiPlex", "Precision"}, false},
  };
  size_t packs = 1;
  // Accepted packs stay in the store, so each later case is compared with them as well as with the
  // first upload.
  for (const auto& c : cases) {
    auto again = t.upload(zip, c.models);
    if (c.same) {
      ASSERT_FALSE(again) << c.models[0];
      EXPECT_TRUE(again.error().is(ErrDriverPackExists));
      EXPECT_EQ(again.error().message(), named);
    } else {
      ASSERT_TRUE(again) << again.error().message();
      ++packs;
    }
    EXPECT_EQ(t.s->ListDrivers().size(), packs);
    EXPECT_EQ(t.driverFiles().size(), packs);  // a refused upload leaves no file
  }
  // Other bytes for the same models are another pack.
  EXPECT_TRUE(t.upload(zipTool(t.d, "q", {{"Net/NET.INF", "inf v2"}}), {"Latitude 5440", "OptiPlex"}));

  // A CAB becomes the same ZIP each time.
  const std::string cab = gcab(t.d, "c", {{"Audio/audio.inf", "inf"}});
  auto fromCab = t.upload(ReadAll(cab), {"Precision"});
  ASSERT_TRUE(fromCab) << fromCab.error().message();
  // Another case of the model name and a second conversion: the refusal depends on both runs
  // producing the same digest.
  auto cabAgain = t.upload(ReadAll(cab), {"precision"});
  ASSERT_FALSE(cabAgain);
  EXPECT_TRUE(cabAgain.error().is(ErrDriverPackExists));
}

TEST(Drivers, AFileThatHoldsTheSamePackTwiceStillLoads) {
  TempDir d;
  WriteAll(d / "drivers.json", R"([
    {"id":"000000000001","name":"one","models":["Latitude"],"size_bytes":1,"sha256":"ab","created_at":"2026-01-01T00:00:00Z"},
    {"id":"000000000002","name":"two","models":["latitude"],"size_bytes":1,"sha256":"ab","created_at":"2026-01-02T00:00:00Z"}
  ])");
  // Duplicates are refused at upload only. A drivers.json that already holds the pair, equal but
  // for the case of the model, keeps both records, and both are matched.
  auto s = MustOpen(d.path());
  EXPECT_EQ(s->ListDrivers().size(), 2u);
  EXPECT_EQ(s->MatchDrivers("Dell Latitude").size(), 2u);
}

}  // namespace
}  // namespace corvane::store
