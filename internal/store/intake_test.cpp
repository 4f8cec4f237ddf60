// Image intake from uploads and captures, and moving the store.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/fileutil/fileutil.h"
#include "internal/store/testutil.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::store {
namespace {

using namespace testing;  // NOLINT
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::Contains;

// A source that hands out at most `step` bytes per read, as a network body does.
ByteSource trickle(std::string data, size_t step) {
  auto inner = SourceFromString(std::move(data));
  return [inner, step](std::span<char> buf) { return inner(buf.first(std::min(step, buf.size()))); };
}

std::string fileSha(const std::string& path) { return fileutil::SHA256File(path)->sha256; }

TEST(Upload, StreamsPayloadAndCatalogsIt) {
  TempDir d;
  std::string wim = MakeWim(d, "img", std::string(300000, 'x'), "9");
  std::string root = d / "store";
  auto s = MustOpen(root, {}, {.now = FixedClock({"2026-05-01T12:00:00Z"})});
  ASSERT_TRUE(s->CreateCategory("Desktops"));
  ::umask(0);
  int fd = ::open(wim.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto inner = SourceFromFd(fd);
  ByteSource small = [&](std::span<char> b) { return inner(b.first(std::min<size_t>(b.size(), 4093))); };
  auto img = s->CreateWithIntent("Win", "desc", "Windows 11", " desktops", "anna", "clone", small);
  ::close(fd);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_TRUE(validID(img->ID));
  EXPECT_EQ(img->Category, "Desktops");
  EXPECT_EQ(img->Architecture, "amd64");
  EXPECT_EQ(img->SHA256, fileSha(wim));
  EXPECT_EQ(img->SizeBytes, fileutil::SHA256File(wim)->bytes);
  EXPECT_EQ(img->CreatedAt.formatUTC(), "2026-05-01T12:00:00Z");
  EXPECT_EQ(img->CaptureIntent, "clone");
  std::string payload = root + "/images/" + img->ID + ".wim";
  EXPECT_EQ(ReadAll(payload), ReadAll(wim));
  EXPECT_EQ(ModeOf(payload), "666");
  EXPECT_FALSE(Exists(payload + ".part"));
  auto reopened = MustOpen(root);
  EXPECT_EQ(reopened->Get(img->ID)->SHA256, img->SHA256);
}

TEST(Upload, UnreadableMetadataStillCataloged) {
  TempDir d;
  auto s = MustOpen(d.path());
  auto img = s->CreateWithIntent("raw", "", "", "New Cat", "", "", trickle("not a wim at all", 3));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->Architecture, "");
  EXPECT_EQ(img->SHA256, Sha256Hex("not a wim at all"));
  EXPECT_EQ(img->SizeBytes, 16);
  EXPECT_THAT(s->Categories(), ElementsAre("New Cat"));
  EXPECT_EQ(ReadAll(d / "categories.json"), "[\n  \"New Cat\"\n]");
}

TEST(Upload, ReadFailureLeavesNothing) {
  TempDir d;
  auto s = MustOpen(d.path());
  int calls = 0;
  ByteSource broken = [&](std::span<char> b) -> core::Result<size_t> {
    if (++calls > 3) return core::Fail(core::Error("connection reset"));
    std::fill(b.begin(), b.end(), 'a');
    return b.size();
  };
  auto img = s->CreateWithIntent("x", "", "", "", "", "", broken);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "connection reset");
  EXPECT_TRUE(ListDir(d / "images").empty());
  EXPECT_TRUE(s->List().empty());
}

TEST(Upload, FailedCatalogSaveRemovesPayloadAndItsNewCategory) {
  TempDir d;
  auto s = MustOpen(d.path());
  ASSERT_EQ(::mkdir((d / "catalog.json.tmp").c_str(), 0755), 0);
  auto img = s->CreateWithIntent("x", "", "", "Labs", "", "", SourceFromString("bytes"));
  ASSERT_FALSE(img);
  EXPECT_TRUE(ListDir(d / "images").empty());
  EXPECT_TRUE(s->List().empty());
  // The category came with the image: neither is kept.
  EXPECT_TRUE(s->Categories().empty());
  EXPECT_FALSE(Exists(d / "catalog.json"));
  EXPECT_FALSE(Exists(d / "categories.json"));
}

// A WIM cut short (as `head -c` leaves one) is no image: refused, nothing kept.
// Whole WIMs and files that are no WIM at all go in as before.
TEST(Upload, AWIMCutShortIsRefusedAndNothingKept) {
  TempDir d;
  std::string wim = MakeWim(d, "img", std::string(300000, 'x'), "9");
  const std::string whole = ReadAll(wim);
  auto s = MustOpen(d / "store");
  for (size_t keep : {whole.size() - 1, whole.size() / 2, size_t{208}, size_t{100}}) {
    auto img = s->CreateWithIntent("cut", "", "", "Labs", "", "", SourceFromString(whole.substr(0, keep)));
    ASSERT_FALSE(img) << keep;
    EXPECT_TRUE(img.error().is(wimmeta::errCutShort)) << keep << ": " << img.error().message();
    EXPECT_THAT(img.error().message(), StartsWith("the file is cut short: ")) << keep;
    EXPECT_TRUE(ListDir(d / "store/images").empty()) << keep;
    EXPECT_TRUE(s->List().empty()) << keep;
    EXPECT_TRUE(s->Categories().empty()) << keep;
  }
  EXPECT_TRUE(s->CreateWithIntent("whole", "", "", "", "", "", SourceFromString(whole)));
  EXPECT_TRUE(s->CreateWithIntent("short text", "", "", "", "", "", SourceFromString("MSWIM")));
}

TEST(Upload, FailedRenameOfPartRemovesIt) {
  TempDir d;
  auto ops = std::make_shared<FakeFileOps>();
  ops->renameFails = [](const std::string& from, const std::string&) { return from.ends_with(".part") ? EACCES : 0; };
  auto s = MustOpen(d.path(), {}, {.fileOps = ops});
  auto img = s->CreateWithIntent("x", "", "", "", "", "", SourceFromString("bytes"));
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().sysErrno(), EACCES);
  EXPECT_TRUE(ListDir(d / "images").empty());
}

struct CaptureFixture {
  TempDir d;
  std::string root = d / "store";
  std::string staging = d / "staging";
  std::shared_ptr<FakeFileOps> ops = std::make_shared<FakeFileOps>();
  StorePtr s;
  CaptureFixture() { s = MustOpen(root, {}, {.fileOps = ops}); }
  std::string source(const std::string& content) {
    std::string p = staging + "/capture.wim";
    WriteAll(p, content);
    return p;
  }
  core::Result<ImageInfo> complete(const std::string& id, const std::string& category, const std::string& src,
                                   const std::string& name = "Captured") {
    return s->CreateFromFileWithIDAndIntent(id, name, "d", "Windows 11", category, "tech", "deployment", src);
  }
};

TEST(Capture, IDsAreCheckedAndStoredInLowerCase) {
  struct Case {
    std::string id;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{"0a1b2c3d4e5", false},
                                         {"0a1b2c3d4e5f0", false},
                                         {"0a1b2c3d4e5g", false},
                                         {"../0a1b2c3d4", false},
                                         {"", false},
                                         {"0A1B2C3D4E5F", true}}) {
    CaptureFixture f;
    auto img = f.complete(c.id, "", f.source("wim"));
    ASSERT_EQ(img.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(img.error().message(), "store: image ID must be 12 hexadecimal characters");
      continue;
    }
    EXPECT_EQ(img->ID, "0a1b2c3d4e5f");
    EXPECT_TRUE(Exists(f.root + "/images/0a1b2c3d4e5f.wim"));
    // A repeat in another case finds the same record.
    auto again = f.complete("0a1b2c3d4e5F", "", f.source("wim"));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(f.s->List().size(), 1u);
  }
}

TEST(Capture, RepeatedCompletionFindsEarlierResult) {
  CaptureFixture f;
  ASSERT_TRUE(f.s->CreateCategory("Desktops"));
  std::string src = f.source("captured bytes");
  auto first = f.complete("0a1b2c3d4e5f", "desktops ", src);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Category, "Desktops");
  EXPECT_EQ(first->SHA256, Sha256Hex("captured bytes"));
  EXPECT_FALSE(Exists(src));

  // The retry sends the category as the technician typed it; after a restart the
  // store has re-spelled it, and the retry must still match.
  auto reopened = MustOpen(f.root);
  auto second = reopened->CreateFromFileWithIDAndIntent("0a1b2c3d4e5f", "Captured", "d", "Windows 11", "desktops ",
                                                        "tech", "deployment", src);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);

  // The source is back (an earlier attempt failed after copying): same bytes match.
  WriteAll(src, "captured bytes");
  EXPECT_TRUE(f.complete("0a1b2c3d4e5f", "Desktops", src));
  EXPECT_TRUE(Exists(src));
  WriteAll(src, "other bytes");
  auto diff = f.complete("0a1b2c3d4e5f", "Desktops", src);
  ASSERT_FALSE(diff);
  EXPECT_EQ(diff.error().message(), "store: image ID 0a1b2c3d4e5f is already used by different payload content");
  auto other = f.complete("0a1b2c3d4e5f", "Desktops", src, "Another name");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "store: image ID 0a1b2c3d4e5f is already used by a different image");

  ::unlink((f.root + "/images/0a1b2c3d4e5f.wim").c_str());
  auto lost = f.complete("0a1b2c3d4e5f", "Desktops", src);
  ASSERT_FALSE(lost);
  EXPECT_THAT(lost.error().message(), HasSubstr("store: cataloged image 0a1b2c3d4e5f lost its payload: "));
}

TEST(Capture, TargetWithoutRecordIsCatalogedFromTarget) {
  CaptureFixture f;
  WriteAll(f.root + "/images/0a1b2c3d4e5f.wim", "moved earlier");
  auto img = f.complete("0a1b2c3d4e5f", "", f.staging + "/gone.wim");
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->SHA256, Sha256Hex("moved earlier"));
  EXPECT_EQ(f.ops->renames, 0);
}

TEST(Capture, ACaptureCutShortIsRefusedAndLeftWhereItIs) {
  CaptureFixture f;
  std::string wim = MakeWim(f.d, "img", std::string(300000, 'x'), "9");
  const std::string whole = ReadAll(wim);
  std::string src = f.source(whole.substr(0, whole.size() / 2));
  auto img = f.complete("0a1b2c3d4e5f", "Labs", src);
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(wimmeta::errCutShort)) << img.error().message();
  EXPECT_EQ(ReadAll(src).size(), whole.size() / 2);  // the PC may still write the rest
  EXPECT_TRUE(ListDir(f.root + "/images").empty());
  EXPECT_TRUE(f.s->List().empty());
  EXPECT_TRUE(f.s->Categories().empty());
  // Written whole, the same capture completes.
  WriteAll(src, whole);
  img = f.complete("0a1b2c3d4e5f", "Labs", src);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->SHA256, Sha256Hex(whole));
}

TEST(Capture, ACaptureWithoutItsFileNamesThatFile) {
  CaptureFixture f;
  const std::string src = f.staging + "/capture.wim";
  auto img = f.complete("0a1b2c3d4e5f", "", src);
  ASSERT_FALSE(img);
  EXPECT_TRUE(img.error().is(ErrCapturedFileMissing));
  EXPECT_EQ(img.error().message(), "store: the captured file " + src + " does not exist");
  EXPECT_TRUE(f.s->List().empty());
}

TEST(Capture, FailedSaveMovesFileBack) {
  CaptureFixture f;
  std::string src = f.source("payload");
  ASSERT_EQ(::mkdir((f.root + "/catalog.json.tmp").c_str(), 0755), 0);
  auto img = f.complete("0a1b2c3d4e5f", "", src);
  ASSERT_FALSE(img);
  EXPECT_EQ(ReadAll(src), "payload");
  EXPECT_FALSE(Exists(f.root + "/images/0a1b2c3d4e5f.wim"));
  EXPECT_TRUE(f.s->List().empty());

  // Moving back fails too: the payload stays at the target, and both causes show.
  f.ops->renameFails = [&](const std::string& from, const std::string&) {
    return from.ends_with("images/0a1b2c3d4e5f.wim") ? EXDEV : 0;
  };
  f.ops->removeFails = [&](const std::string& p) { return p.ends_with("images/0a1b2c3d4e5f.wim") ? EBUSY : 0; };
  img = f.complete("0a1b2c3d4e5f", "", src);
  ASSERT_FALSE(img);
  EXPECT_THAT(img.error().message(),
              HasSubstr("store: catalog save failed (write " + f.root + "/catalog.json: Is a directory"));
  EXPECT_THAT(img.error().message(), HasSubstr(") and restoring capture source failed: remove "));
  EXPECT_TRUE(Exists(f.root + "/images/0a1b2c3d4e5f.wim"));

  // A retry once the catalog can be saved catalogs the file at the target.
  ASSERT_EQ(::rmdir((f.root + "/catalog.json.tmp").c_str()), 0);
  ::unlink(src.c_str());
  f.ops->renameFails = nullptr;
  f.ops->removeFails = nullptr;
  img = f.complete("0a1b2c3d4e5f", "", src);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->SHA256, Sha256Hex("payload"));
}

TEST(Capture, MoveAcrossVolumesCopiesThenRemovesSource) {
  CaptureFixture f;
  std::string src = f.source("across volumes");
  f.ops->renameFails = [&](const std::string& from, const std::string&) { return from == src ? EXDEV : 0; };
  auto img = f.complete("0a1b2c3d4e5f", "", src);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_FALSE(Exists(src));
  EXPECT_EQ(ReadAll(f.root + "/images/0a1b2c3d4e5f.wim"), "across volumes");
}

// The store takes only a regular file with one name from a staging folder: a link
// to one of the server's files, or a second name of one, is refused and left alone.
TEST(Capture, OnlyARegularFileIsTakenIn) {
  struct Case {
    const char* name;
    std::function<void(const std::string& secret, const std::string& src)> make;
  };
  const Case cases[] = {
      {"symbolic link", [](const std::string& secret, const std::string& src) { ASSERT_EQ(::symlink(secret.c_str(), src.c_str()), 0); }},
      {"hard link", [](const std::string& secret, const std::string& src) { ASSERT_EQ(::link(secret.c_str(), src.c_str()), 0); }},
      {"folder", [](const std::string&, const std::string& src) { ASSERT_EQ(::mkdir(src.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureFixture f;
    const std::string secret = f.d / "key.pem";
    WriteAll(secret, "-----BEGIN PRIVATE KEY-----");
    ASSERT_EQ(::mkdir(f.staging.c_str(), 0700), 0);
    const std::string src = f.staging + "/capture.wim";
    c.make(secret, src);
    auto img = f.complete("0a1b2c3d4e5f", "", src);
    ASSERT_FALSE(img);
    EXPECT_THAT(img.error().message(), StartsWith("store: the captured file "));
    EXPECT_TRUE(f.s->List().empty());
    EXPECT_TRUE(ListDir(f.root + "/images").empty());
    EXPECT_EQ(ReadAll(secret), "-----BEGIN PRIVATE KEY-----");
  }
}

// A link put in the file's place between the check and the move is caught after
// the move and put back.
TEST(Capture, FileSwappedForALinkBeforeTheMoveIsRefused) {
  CaptureFixture f;
  const std::string secret = f.d / "key.pem";
  WriteAll(secret, "-----BEGIN PRIVATE KEY-----");
  std::string src = f.source("captured bytes");
  struct SwappingOps : FakeFileOps {
    std::string src, secret;
    bool swapped = false;
    core::Status Rename(const std::string& from, const std::string& to) override {
      if (from == src && !swapped) {
        swapped = true;
        ::unlink(src.c_str());
        EXPECT_EQ(::symlink(secret.c_str(), src.c_str()), 0);
      }
      return FakeFileOps::Rename(from, to);
    }
  };
  auto ops = std::make_shared<SwappingOps>();
  ops->src = src;
  ops->secret = secret;
  auto s = MustOpen(f.d / "store2", {}, {.fileOps = ops});
  auto img = s->CreateFromFileWithIDAndIntent("0a1b2c3d4e5f", "Captured", "d", "Windows 11", "", "tech", "deployment", src);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "store: the captured file changed while it was taken in");
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(ListDir(f.d / "store2/images").empty());
  // The same swap across volumes: the copy opens the file without following links.
  ops->swapped = false;
  ::unlink(src.c_str());
  WriteAll(src, "captured bytes");
  ops->renameFails = [&](const std::string& from, const std::string&) { return from == src ? EXDEV : 0; };
  img = s->CreateFromFileWithIDAndIntent("0a1b2c3d4e5f", "Captured", "d", "Windows 11", "", "tech", "deployment", src);
  ASSERT_FALSE(img);
  EXPECT_TRUE(s->List().empty());
  for (const auto& n : ListDir(f.d / "store2/images")) {
    EXPECT_NE(ReadAll(f.d / "store2/images/" + n), "-----BEGIN PRIVATE KEY-----") << n;
  }
}

// --- relocation ---

struct RelocateFixture {
  TempDir d;
  std::string oldRoot = d / "old";
  std::string newRoot = d / "new";
  std::string key = std::string(32, 'k');
  StorePtr s;
  ImageInfo img;
  RelocateFixture() {
    s = MustOpen(oldRoot, key);
    EXPECT_TRUE(s->CreateCategory("Desktops"));
    img = s->CreateWithIntent("a", "", "", "Desktops", "", "", SourceFromString("payload A")).value();
    WriteAll(oldRoot + "/images/" + img.ID + ".lineage/v1.wim", "version 1");
    DeployProfile p;
    p.Name = "Office";
    p.AdminPassword = "s3cret";
    EXPECT_TRUE(s->SaveProfile(p));
    WriteAll(oldRoot + "/unrelated.txt", "keep me");
  }
};

TEST(Relocate, MovesEverythingAndMergesCategories) {
  RelocateFixture f;
  // The new root already holds a categories list spelled otherwise, and a pack.
  WriteAll(f.newRoot + "/categories.json", R"(["DESKTOPS","Labs"])");
  WriteAll(f.newRoot + "/drivers/ffffffffffff.zip", "zip bytes");
  WriteAll(f.newRoot + "/drivers.json",
           R"([{"id":"ffffffffffff","name":"kept","models":["*"],"size_bytes":9,"sha256":"x","created_at":"2026-01-01T00:00:00Z"}])");
  auto next = f.s->Relocate(f.newRoot);
  ASSERT_TRUE(next) << next.error().message();
  auto& n = *next;
  EXPECT_EQ(n->Dir(), f.newRoot);
  EXPECT_EQ(ReadAll(f.newRoot + "/images/" + f.img.ID + ".wim"), "payload A");
  EXPECT_EQ(ReadAll(f.newRoot + "/images/" + f.img.ID + ".lineage/v1.wim"), "version 1");
  EXPECT_EQ(n->Get(f.img.ID)->SHA256, Sha256Hex("payload A"));
  EXPECT_THAT(n->Categories(), ElementsAre("DESKTOPS", "Labs"));
  EXPECT_EQ(ReadAll(f.newRoot + "/categories.json"), "[\n  \"DESKTOPS\",\n  \"Labs\"\n]");
  EXPECT_EQ(n->ListDrivers().size(), 1u);
  auto profiles = n->ListProfiles();
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].AdminPassword, "s3cret");
  EXPECT_THAT(ReadAll(f.newRoot + "/profiles.json"), HasSubstr("cvnenc:v1:"));
  EXPECT_EQ(ModeOf(f.newRoot + "/profiles.json"), "600");
  // A fresh opening sees the same.
  auto again = MustOpen(f.newRoot, f.key);
  EXPECT_TRUE(again->ProfileWarnings().empty());
  EXPECT_EQ(again->Get(f.img.ID)->Name, "a");

  EXPECT_THAT(ListDir(f.oldRoot), ElementsAre("drivers", "images", "unrelated.txt"));
  EXPECT_TRUE(ListDir(f.oldRoot + "/images").empty());
  EXPECT_TRUE(f.s->List().empty());
  EXPECT_TRUE(f.s->Categories().empty());
  EXPECT_TRUE(f.s->ListProfiles().empty());
}

TEST(Relocate, RefusesExistingStoreAndKeepsOldOnCopyFailure) {
  RelocateFixture f;
  WriteAll(f.newRoot + "/catalog.json", "[]");
  auto r = f.s->Relocate(f.newRoot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: " + f.newRoot +
                                     " already contains an Corvane store \u2014 set it without migration to adopt it "
                                     "instead");
  EXPECT_EQ(ListDir(f.newRoot), std::vector<std::string>{"catalog.json"});

  ::unlink((f.oldRoot + "/images/" + f.img.ID + ".wim").c_str());
  std::string other = f.d / "other";
  r = f.s->Relocate(other);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("store: migrating image " + f.img.ID + ": open "));
  EXPECT_EQ(f.s->List().size(), 1u);
  EXPECT_TRUE(Exists(f.oldRoot + "/catalog.json"));
  EXPECT_FALSE(Exists(other + "/catalog.json"));
}

TEST(Relocate, RefusesTheSameFolderUnderAnotherName) {
  struct Case {
    std::string name;
    std::function<std::string(RelocateFixture&)> setup;
  };
  std::vector<Case> cases = {
      {"other spelling", [](RelocateFixture& f) { return f.oldRoot + "/./"; }},
      {"link to root",
       [](RelocateFixture& f) {
         std::string l = f.d / "link";
         EXPECT_EQ(::symlink(f.oldRoot.c_str(), l.c_str()), 0);
         return l;
       }},
      {"images folder linked",
       [](RelocateFixture& f) {
         EXPECT_EQ(::mkdir(f.newRoot.c_str(), 0755), 0);
         EXPECT_EQ(::symlink((f.oldRoot + "/images").c_str(), (f.newRoot + "/images").c_str()), 0);
         return f.newRoot;
       }},
      {"drivers folder linked",
       [](RelocateFixture& f) {
         EXPECT_EQ(::mkdir(f.newRoot.c_str(), 0755), 0);
         EXPECT_EQ(::symlink((f.oldRoot + "/drivers").c_str(), (f.newRoot + "/drivers").c_str()), 0);
         return f.newRoot;
       }},
  };
  for (const auto& c : cases) {
    RelocateFixture f;
    // Without a catalog.json the first check cannot see that the store is there.
    ::unlink((f.oldRoot + "/catalog.json").c_str());
    std::string target = c.setup(f);
    auto r = f.s->Relocate(target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().message(), HasSubstr("is the current store folder under another name")) << c.name;
    EXPECT_EQ(ReadAll(f.oldRoot + "/images/" + f.img.ID + ".wim"), "payload A") << c.name;
    EXPECT_EQ(f.s->List().size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace corvane::store
