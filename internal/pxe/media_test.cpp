/*
 * Exercises boot-media inspection end to end on temporary folders that are filled with generated
 * media and then damaged one step at a time. Most tests build a tree, put the digests of that tree
 * in force through a ScopedPinTable, and compare the resulting set's missing files, invalid files
 * and messages in exact order. The pin table is shared by the whole process, so it has to be
 * swapped before the inspection and stay alive until the last check. Further tests call the PE
 * reader, the manifest decoders and the file cache directly, so that boundary values can be tried
 * without a full tree.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/pxe/media_internal.h"
#include "internal/pxe/testutil.h"

namespace corvane::pxe {
namespace {

using testing::buildMedia;
using testing::MediaOptions;
using testing::peStub;
using testing::TempDir;
using testing::writeFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace fs = std::filesystem;

// Falls back to a default set when the architecture has none, so the test records a failure and
// carries on instead of reading an empty optional.
MediaSet setOf(const std::string& root, std::string_view arch) {
  auto s = mediaSetFor(root, arch);
  EXPECT_TRUE(s.has_value());
  return s.value_or(MediaSet{});
}

TEST(MediaSets, EmptyRootGivesTwoStructuredUnreadySets) {
  TempDir tmp;
  // A root that exists but is empty and a root that does not exist must give the same result, not
  // an error for the second.
  for (const std::string& root : {tmp.path(), tmp.join("absent")}) {
    auto sets = MediaSets(root);
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].Architecture, "amd64");
    EXPECT_EQ(sets[1].Architecture, "arm64");
    EXPECT_EQ(sets[0].Dir, root + "/amd64");
    EXPECT_EQ(sets[0].Prefix, "amd64");
    EXPECT_FALSE(sets[0].LegacyLayout);
    EXPECT_FALSE(sets[0].Ready);
    EXPECT_FALSE(sets[1].Ready);
    EXPECT_THAT(sets[0].MissingFiles,
                ElementsAre("undionly.kpxe", "ipxe-shim.efi", "ipxe.efi", "wimboot", "bootmgfw.efi", "boot.sdi", "BCD",
                            "boot.wim", "asset-manifest.json", "Corvane/build-manifest.json"));
    // One fewer than amd64, because arm64 has no undionly.kpxe. That gives the 10 + 9 = 19 entries
    // of the combined list below, amd64 first, each name prefixed with its set's folder.
    EXPECT_EQ(sets[1].MissingFiles.size(), 9u);
    EXPECT_TRUE(sets[0].InvalidFiles.empty());
    auto missing = MissingAssetsFromSets(sets);
    ASSERT_EQ(missing.size(), 19u);
    EXPECT_EQ(missing.front(), "amd64/undionly.kpxe");
    EXPECT_EQ(missing.back(), "arm64/Corvane/build-manifest.json");
  }
}

TEST(MediaSets, LegacyLayoutSwitchesOnTheAmd64Folder) {
  TempDir tmp;
  // A single boot.wim directly in the root, with no amd64 folder beside it, is enough to select
  // the legacy layout. The set then lives in the root itself and its prefix is empty, so the
  // missing names carry no folder.
  writeFile(tmp.join("boot.wim"), "wim");
  MediaSet s = setOf(tmp.path(), "amd64");
  EXPECT_TRUE(s.LegacyLayout);
  EXPECT_EQ(s.Prefix, "");
  EXPECT_EQ(s.Dir, tmp.path());
  EXPECT_THAT(s.MissingFiles, ElementsAre("undionly.kpxe", "ipxe.efi", "wimboot", "bootmgfw.efi", "boot.sdi", "BCD"));
  EXPECT_THAT(MissingAssetsFromSets({s}), ElementsAre("undionly.kpxe", "ipxe.efi", "wimboot", "bootmgfw.efi",
                                                      "boot.sdi", "BCD"));
  // Even an empty amd64 folder takes precedence over the files in the root. The root's boot.wim no
  // longer counts, so all 10 structured files are missing, compared with 6 of the 7 legacy ones
  // before.
  fs::create_directory(tmp.join("amd64"));
  s = setOf(tmp.path(), "amd64");
  EXPECT_FALSE(s.LegacyLayout);
  EXPECT_EQ(s.MissingFiles.size(), 10u);
}

TEST(MediaSets, ReadyLegacySetNeedsNoManifests) {
  TempDir tmp;
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true, .legacyAMD64 = true});
  ScopedPinTable pins(built.pins);
  MediaSet s = setOf(tmp.path(), "amd64");
  EXPECT_TRUE(s.LegacyLayout);
  EXPECT_TRUE(s.Ready) << ::testing::PrintToString(s.ValidationErrors);
  // Ready does not imply verified in the legacy layout: the set can be served while both
  // verification flags stay false and no Secure Boot CA is asked for.
  EXPECT_FALSE(s.SignedChainVerified);
  EXPECT_FALSE(s.BuildManifestVerified);
  EXPECT_FALSE(s.RequiresSecureBootCA());
  EXPECT_TRUE(anyMediaReady(tmp.path()));
}

TEST(MediaSets, StructuredSetsVerifyWithPinsAndManifests) {
  TempDir tmp;
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true, .arm64 = true});
  ScopedPinTable pins(built.pins);
  for (const auto& s : MediaSets(tmp.path())) {
    EXPECT_TRUE(s.Ready) << s.Architecture << ::testing::PrintToString(s.ValidationErrors);
    EXPECT_TRUE(s.SignedChainVerified);
    EXPECT_TRUE(s.BuildManifestVerified);
    EXPECT_TRUE(s.RequiresSecureBootCA());
  }
  EXPECT_TRUE(MissingAssetsFromSets(MediaSets(tmp.path())).empty());
}

TEST(MediaSets, WithoutPinsNoStructuredSetIsReady) {
  TempDir tmp;
  buildMedia(tmp.path(), MediaOptions{.amd64 = true});
  // The digests returned by buildMedia are dropped on purpose and an empty table is put in force.
  // The build manifest still verifies because it is compared with the media beside it, not with
  // the pins.
  ScopedPinTable pins(PinTable{});
  MediaSet s = setOf(tmp.path(), "amd64");
  EXPECT_FALSE(s.Ready);
  EXPECT_FALSE(s.SignedChainVerified);
  EXPECT_TRUE(s.BuildManifestVerified);
  EXPECT_THAT(s.InvalidFiles, ElementsAre("undionly.kpxe", "ipxe-shim.efi", "ipxe.efi", "wimboot",
                                          "asset-manifest.json"));
  // Nothing can match an empty pin: the files are not called wrong.
  const std::string noPin = ": cannot be verified: this build has no reviewed pin for it";
  EXPECT_THAT(s.ValidationErrors,
              ElementsAre("undionly.kpxe" + noPin, "ipxe-shim.efi" + noPin, "ipxe.efi" + noPin, "wimboot" + noPin,
                          "asset-manifest.json: cannot be verified: this build pins no reviewed release to check it "
                          "against"));
  EXPECT_TRUE(BuildPins().files.empty());
  EXPECT_FALSE(BuildPins().complete);

  // One pin missing of a full table: that file and the manifest cannot be verified.
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true, .arm64 = true});
  PinTable partial = built.pins;
  // An empty string stands for a missing pin while the key stays in the map. Of the 7 pins (4 for
  // amd64, 3 for arm64), 6 remain usable, so the list has 6 names and the table is not complete.
  partial.files["amd64"]["wimboot"].clear();
  ScopedPinTable some(partial);
  s = setOf(tmp.path(), "amd64");
  EXPECT_FALSE(s.Ready);
  EXPECT_THAT(s.InvalidFiles, ElementsAre("wimboot", "asset-manifest.json"));
  EXPECT_EQ(BuildPins().files.size(), 6u);
  EXPECT_FALSE(BuildPins().complete);
  // Three replacements are now nested. Locals are destroyed in reverse order, so the tables are
  // unwound from the innermost outwards.
  ScopedPinTable all(built.pins);
  EXPECT_TRUE(BuildPins().complete);
  EXPECT_THAT(BuildPins().files, ElementsAre("amd64/undionly.kpxe", "amd64/ipxe-shim.efi", "amd64/ipxe.efi",
                                             "amd64/wimboot", "arm64/ipxe-shim.efi", "arm64/ipxe.efi",
                                             "arm64/wimboot"));
}

TEST(MediaSets, EmptyFileAndFolderCountAsMissing) {
  TempDir tmp;
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true});
  ScopedPinTable pins(built.pins);
  std::string dir = tmp.join("amd64");
  writeFile(dir + "/BCD", "");
  // The file has to go first, since a directory cannot be created over an existing regular file.
  fs::remove(dir + "/boot.wim");
  fs::create_directory(dir + "/boot.wim");
  MediaSet s = setOf(tmp.path(), "amd64");
  EXPECT_FALSE(s.Ready);
  EXPECT_THAT(s.MissingFiles, ElementsAre("BCD", "boot.wim"));
  // The build manifest cannot be matched without boot.wim.
  EXPECT_THAT(s.InvalidFiles, ElementsAre("Corvane/build-manifest.json", "boot.wim"));
}

TEST(MediaSets, WrongMachineAndPinMismatchOnOneFile) {
  TempDir tmp;
  auto built = buildMedia(tmp.path(), MediaOptions{.amd64 = true});
  ScopedPinTable pins(built.pins);
  // The replacement breaks two rules at once, the machine number and the digest. Both messages are
  // expected, yet the file appears once in InvalidFiles, so the two lists need not have the same
  // length.
  writeFile(tmp.join("amd64/ipxe.efi"), peStub(0xAA64, "arm64 ipxe in the amd64 folder"));
  MediaSet s = setOf(tmp.path(), "amd64");
  EXPECT_FALSE(s.Ready);
  EXPECT_THAT(s.InvalidFiles, ElementsAre("ipxe.efi"));
  EXPECT_THAT(s.ValidationErrors, ElementsAre("ipxe.efi: PE machine must be amd64",
                                              "ipxe.efi: SHA-256 does not match the reviewed pinned release"));
  EXPECT_FALSE(s.SignedChainVerified);
  EXPECT_THAT(MissingAssetsFromSets({s}), ElementsAre("amd64/ipxe.efi (failed trust or architecture validation)"));
}

TEST(MediaSets, PEHeaderChecks) {
  TempDir tmp;
  // Overwrites the four bytes at 60 to 63, where the DOS header keeps the offset of the PE header,
  // lowest byte first. For example, 67108865 is 0x04000001 and is stored as 01 00 00 04.
  auto withOffset = [](uint32_t off) {
    std::string pe = peStub(0x8664);
    pe[60] = static_cast<char>(off & 0xFF);
    pe[61] = static_cast<char>((off >> 8) & 0xFF);
    pe[62] = static_cast<char>((off >> 16) & 0xFF);
    pe[63] = static_cast<char>((off >> 24) & 0xFF);
    return pe;
  };
  struct Case {
    std::string data;
    std::string err;  // empty: machine 0x8664
  };
  std::string notMZ = peStub(0x8664);
  notMZ[0] = 'X';
  std::string notPE = peStub(0x8664);
  // The stub's PE signature starts at offset 64, so byte 65 is its 'E'.
  notPE[65] = 'X';
  // Both ends of the offset range are tried. 63 would lie inside the 64-byte DOS header, and
  // 67108865 is one above the upper limit of 64 MiB. 67108864 itself passes the range check and
  // fails only because the file ends long before it. The last case is 32 bytes long, too short for
  // the DOS header.
  const Case cases[] = {
      {peStub(0x8664), ""},
      {withOffset(63), "invalid PE header offset"},
      {withOffset(67108865), "invalid PE header offset"},
      {withOffset(67108864), "short"},
      {notMZ, "missing DOS signature"},
      {notPE, "missing PE signature"},
      {std::string("MZ") + std::string(30, '\0'), "short"},
  };
  for (const auto& c : cases) {
    std::string p = tmp.join("pe.bin");
    writeFile(p, c.data);
    auto m = peMachine(p);
    if (c.err.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().message();
      EXPECT_EQ(*m, 0x8664);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_NE(m.error().message().find(c.err), std::string::npos) << m.error().message();
    }
  }
  // Offset 64 (right after the DOS header) is accepted; 0xAA64 is read little-endian.
  writeFile(tmp.join("arm.bin"), peStub(0xAA64));
  EXPECT_EQ(*peMachine(tmp.join("arm.bin")), 0xAA64);
}

TEST(Manifests, DecodingRules) {
  struct Case {
    std::string text;
    bool ok;
    std::string arch;
  };
  // Keys match in any letter case, and unknown keys are skipped. A null, for a field or for the
  // whole document, leaves the fields empty instead of failing. A wrong type, a second value after
  // the first, and empty input are errors.
  const Case cases[] = {
      {R"({"architecture":"amd64"})", true, "amd64"},
      {"\xEF\xBB\xBF" R"( {"ARCHITECTURE":"amd64"} )", true, "amd64"},
      {R"({"Architecture":"x","architecture":"amd64"})", true, "amd64"},
      {R"({"architecture":"amd64"} {"architecture":"arm64"})", false, ""},
      {R"({"architecture":5})", false, ""},
      {R"({"files":{"name":"x"}})", false, ""},
      {R"({"files":[{"name":"x","sha256":"y"}],"extra":[1,2]})", true, ""},
      {R"({"architecture":null})", true, ""},
      {"null", true, ""},
      {"[1]", false, ""},
      {"{", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    auto m = decodeAssetManifest(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(m->architecture, c.arch) << c.text;
    } else {
      EXPECT_TRUE(m.error().is(ErrInvalidJSON)) << c.text;
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test.
      EXPECT_EQ(m.error().message().rfind("invalid JSON: ", 0), 0u) << m.error().message();
    }
  }
  // One fractional number in an integer field rejects the whole manifest, although the BootWim
  // part is valid. The same text without that part decodes below, and the digest keeps its upper
  // case.
  auto b = decodeBuildManifest(R"({"bootwim":{"sizebytes":12,"SHA256":"AB"},"PXEBootManager":{"SizeBytes":1.5}})");
  EXPECT_FALSE(b.has_value());
  b = decodeBuildManifest(R"({"bootwim":{"sizebytes":12,"SHA256":"AB"}})");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->BootWim.SizeBytes, 12);
  EXPECT_EQ(b->BootWim.Sha256, "AB");
}

class ManifestChecks : public ::testing::Test {
 protected:
  // The media must be built first, because the pins are the digests of the files just written. The
  // untouched asset manifest is kept as the starting point for the edits.
  void SetUp() override {
    built_ = buildMedia(tmp_.path(), MediaOptions{.amd64 = true});
    pins_ = std::make_unique<ScopedPinTable>(built_.pins);
    dir_ = tmp_.join("amd64");
    original_ = testing::readFile(dir_ + "/asset-manifest.json");
  }
  MediaSet inspect() { return setOf(tmp_.path(), "amd64"); }
  // Parses the original text afresh on each call, so one edit never carries over into the next.
  std::string assetManifest(const std::function<void(boost::json::object&)>& edit) {
    auto v = boost::json::parse(original_).as_object();
    edit(v);
    return boost::json::serialize(v);
  }

  TempDir tmp_;
  testing::BuiltMedia built_;
  std::unique_ptr<ScopedPinTable> pins_;
  std::string dir_;
  std::string original_;
};

TEST_F(ManifestChecks, UpperCaseDigestsAndByteOrderMarkMatch) {
  std::string text = assetManifest([](boost::json::object& o) {
    for (auto& f : o["files"].as_array()) {
      std::string d(f.as_object()["sha256"].as_string());
      for (auto& c : d) c = static_cast<char>(std::toupper(c));
      f.as_object()["sha256"] = d;
    }
  });
  writeFile(dir_ + "/asset-manifest.json", "\xEF\xBB\xBF" + text);
  EXPECT_TRUE(inspect().Ready) << ::testing::PrintToString(inspect().ValidationErrors);
}

TEST_F(ManifestChecks, AssetManifestMismatches) {
  const std::string reason =
      "asset-manifest.json: architecture, release provenance, or reviewed file hashes do not match";
  // Each edit breaks one thing and must give the same single message. Unlike keys, the
  // architecture value is compared with its case: "AMD64" is refused.
  std::vector<std::function<void(boost::json::object&)>> edits = {
      [](auto& o) { o["architecture"] = "AMD64"; },
      [](auto& o) { o["ipxe"].as_object()["tag"] = "v1.21.1"; },
      [](auto& o) { o["ipxe"].as_object()["archive_sha256"] = std::string(64, '0'); },
      [](auto& o) { o["wimboot"].as_object()["tag"] = "v2.8.0"; },
      // A pinned file listed twice with its right digest.
      [](auto& o) {
        auto& files = o["files"].as_array();
        files.push_back(files[0]);
      },
  };
  for (size_t i = 0; i < edits.size(); ++i) {
    writeFile(dir_ + "/asset-manifest.json", assetManifest(edits[i]));
    MediaSet s = inspect();
    EXPECT_FALSE(s.Ready) << i;
    EXPECT_FALSE(s.SignedChainVerified) << i;
    EXPECT_THAT(s.ValidationErrors, ElementsAre(reason)) << i;
  }
  // A wrong entry beside the one right entry is allowed.
  writeFile(dir_ + "/asset-manifest.json", assetManifest([](auto& o) {
              // Together with the duplicate above, this fixes the rule: a pinned file needs
              // exactly one entry with the right digest, and entries with other digests do not
              // count against it.
              boost::json::object extra;
              extra["name"] = "ipxe.efi";
              extra["sha256"] = std::string(64, 'f');
              o["files"].as_array().push_back(extra);
            }));
  EXPECT_TRUE(inspect().Ready);
  writeFile(dir_ + "/asset-manifest.json", "{\"architecture\":\"amd64\"} []");
  EXPECT_THAT(inspect().ValidationErrors, ElementsAre("asset-manifest.json: invalid JSON"));
}

TEST_F(ManifestChecks, BuildManifestRules) {
  std::string path = dir_ + "/Corvane/build-manifest.json";
  // Regenerates the manifest from the media before applying the change, so every call starts from
  // a matching one.
  auto edit = [&](const std::function<void(boost::json::object&)>& fn) {
    testing::writeBuildManifest(dir_, "amd64");
    auto v = boost::json::parse(testing::readFile(path)).as_object();
    fn(v);
    writeFile(path, boost::json::serialize(v));
  };
  // A size of 0 is accepted for BootWim but not for PXEBootManager, as the next edit shows.
  edit([](auto& o) { o["BootWim"].as_object()["SizeBytes"] = 0; });
  EXPECT_TRUE(inspect().BuildManifestVerified);
  edit([](auto& o) { o["PXEBootManager"].as_object()["SizeBytes"] = 0; });
  MediaSet s = inspect();
  EXPECT_FALSE(s.BuildManifestVerified);
  EXPECT_THAT(s.InvalidFiles, ElementsAre("Corvane/build-manifest.json"));
  // A wrong digest also puts the file it describes on the invalid list, while a wrong size or path
  // blames only the manifest.
  edit([](auto& o) { o["PXEBootManager"].as_object()["Sha256"] = std::string(64, 'a'); });
  s = inspect();
  EXPECT_THAT(s.InvalidFiles, ElementsAre("Corvane/build-manifest.json", "bootmgfw.efi"));
  EXPECT_THAT(s.ValidationErrors,
              ElementsAre("Corvane/build-manifest.json: Architecture, BootWim, or PXE boot-manager identity does not "
                          "match the published media",
                          "bootmgfw.efi: SHA-256 does not match Corvane/build-manifest.json"));
  // An empty digest counts as a mismatch, not as a check to be skipped.
  edit([](auto& o) { o["BootWim"].as_object()["Sha256"] = ""; });
  EXPECT_THAT(inspect().InvalidFiles, ElementsAre("Corvane/build-manifest.json", "boot.wim"));
  edit([](auto& o) { o["PXEBootManager"].as_object()["MediaPath"] = "EFI/bootmgfw.efi"; });
  EXPECT_THAT(inspect().InvalidFiles, ElementsAre("Corvane/build-manifest.json"));
  writeFile(path, "{\"BootWim\": \"x\"}");
  EXPECT_THAT(inspect().ValidationErrors, ElementsAre("Corvane/build-manifest.json: invalid JSON"));
  ::chmod(path.c_str(), 0);
  if (::access(path.c_str(), R_OK) != 0) {  // root reads anyway
    EXPECT_THAT(inspect().ValidationErrors, ElementsAre("Corvane/build-manifest.json: cannot be read"));
  }
}

TEST(FileCache, ReloadsOnlyWhenSizeOrTimeChanges) {
  TempDir tmp;
  std::string p = tmp.join("f");
  writeFile(p, "aaaa");
  // The first element is the access time and the second the modification time. Fixing both lets
  // the test rewrite the file without the cache being able to notice.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  fileCache<std::string> cache;
  int loads = 0;
  auto load = [&](const std::string& path) -> core::Result<std::string> {
    ++loads;
    return testing::readFile(path);
  };
  EXPECT_EQ(*cache.get(p, load), "aaaa");
  writeFile(p, "bbbb");  // same size, same time restored: the cached value stays
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  EXPECT_EQ(*cache.get(p, load), "aaaa");
  EXPECT_EQ(loads, 1);
  // Needs a filesystem that stores nanoseconds; with coarser times the change would be lost and
  // the old value returned.
  times[1].tv_nsec += 1;  // one nanosecond later
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  EXPECT_EQ(*cache.get(p, load), "bbbb");
  writeFile(p, "ccccc");
  EXPECT_EQ(*cache.get(p, load), "ccccc");
  EXPECT_EQ(loads, 3);
  // Errors are cached like values; a missing file stores nothing.
  auto failing = [&](const std::string&) -> core::Result<std::string> {
    ++loads;
    return core::Fail(core::Error("broken"));
  };
  std::string q = tmp.join("g");
  writeFile(q, "x");
  EXPECT_FALSE(cache.get(q, failing).has_value());
  EXPECT_FALSE(cache.get(q, failing).has_value());
  EXPECT_EQ(loads, 4);
  // The cache reads the file's status before calling the loader, so a missing file fails there and
  // the count stays at 4.
  EXPECT_FALSE(cache.get(tmp.join("none"), failing).has_value());
  EXPECT_EQ(loads, 4);
  // Relative and absolute spellings share one entry.
  EXPECT_EQ(cacheKey(p), cacheKey(tmp.path() + "/./f"));
}

TEST(RequiredAssets, Lists) {
  // The 10 structured files without the two manifests. The list without an architecture is the
  // legacy one and also lacks ipxe-shim.efi, hence 7.
  EXPECT_EQ(RequiredAssetsForArch("amd64").size(), 8u);
  EXPECT_EQ(RequiredAssetsForArch("arm64").front(), "ipxe-shim.efi");
  EXPECT_TRUE(RequiredAssetsForArch("x86").empty());
  EXPECT_THAT(RequiredAssets(),
              ElementsAre("undionly.kpxe", "ipxe.efi", "wimboot", "bootmgfw.efi", "boot.sdi", "BCD", "boot.wim"));
  auto copy = RequiredAssets();
  // Emptying the caller's copy must not shrink the list that the next call returns.
  copy.clear();
  EXPECT_EQ(RequiredAssets().size(), 7u);
}

}  // namespace
}  // namespace corvane::pxe
