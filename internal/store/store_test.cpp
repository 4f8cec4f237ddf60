// Opening a store, the catalog and the categories.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/json_writer.h"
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

// The rows stand oldest first, the reverse of the order List gives, so a store that merely kept
// file order would be noticed. The first row carries a key the store does not know, which must not
// stop it from opening. The second has 4294967296 bytes, one more than an unsigned 32-bit number
// holds, a time with a fraction, and a name with angle brackets.
constexpr std::string_view kCatalogIn = R"([
 {"id":"0a1b2c3d4e5f","name":"Older","description":"first","category":"desktops","size_bytes":5,
  "created_at":"2026-01-01T10:00:00Z","architecture":"amd64","unknown_key":1},
 {"id":"aaaaaaaaaaaa","name":"Newer <pro>","os_name":"Windows 11 Pro","category":"Laptops","size_bytes":4294967296,
  "sha256":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","created_at":"2026-02-01T10:00:00.25Z",
  "created_by":"tech-anna","capture_intent":"deployment","version":2,"serviced_at":"2026-02-02T08:00:00Z",
  "service_history":[{"time":"2026-02-02T08:00:00Z","description":"monthly updates","by":"admin",
                      "result":"success","version":2,"packages":[]}]}
])";

// Builds a catalog of one record. The doubled braces are fmt's escape for literal ones. The
// arguments go in as they are, without JSON escaping, so they must not contain quotes or
// backslashes.
std::string oneImage(std::string_view id, std::string_view category = "", std::string_view created = "2026-01-01T00:00:00Z") {
  return fmt::format(R"([{{"id":"{}","name":"n","category":"{}","size_bytes":7,"created_at":"{}"}}])", id, category,
                     created);
}

TEST(StoreOpen, EmptyFolderMakesFoldersAndNoFiles) {
  TempDir d;
  std::string root = d / "store";
  auto s = MustOpen(root);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Dir(), root);
  // ElementsAre matches the whole listing, so this also shows that opening writes no table file
  // and leaves no write probe behind. The table files come with the first save.
  EXPECT_THAT(ListDir(root), ElementsAre("drivers", "images"));
  EXPECT_EQ(ModeOf(root + "/images"), "755");
  EXPECT_EQ(ModeOf(root + "/drivers"), "755");
  EXPECT_TRUE(s->List().empty());
  EXPECT_TRUE(s->Categories().empty());
  EXPECT_EQ(s->Stats().images, 0);
}

TEST(StoreOpen, UnwritableRoot) {
  TempDir d;
  // Tests run as root, so a folder in the probe's place stands in for a read-only disk.
  ASSERT_EQ(::mkdir((d / ".corvane-write-test").c_str(), 0755), 0);
  // Calls Open directly, as MustOpen is for stores that are expected to open. The folder's name
  // must equal the probe's name in Open: under another name the probe would succeed and the store
  // would open.
  auto s = Open(d.path(), {});
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), HasSubstr("store: " + d.path() + " is not writable: "));
}

// Writes one table file into a fresh folder per row and opens the store on it. An absent table is
// fine, so each row tests its one file alone.
TEST(StoreOpen, FileFormsAndTheirErrors) {
  struct Case {
    std::string file, content;
    // Only the start of the message: the check below appends the file's path and ": ". A row with
    // "store: corrupt " therefore demands that the path follows at once, while the catalog and
    // category rows also name the kind of table before it.
    std::string wantErr;  // empty: opens
  };
  // The rows fix these rules: null counts as an empty table, the file must hold one array and
  // nothing after it, and a field of the wrong type refuses the whole file instead of skipping the
  // record. An ID of 11 characters is refused, and one in upper-case hexadecimal is accepted.
  std::vector<Case> cases = {
      {"catalog.json", "null", ""},
      {"catalog.json", "[]", ""},
      {"catalog.json", "{}", "store: corrupt catalog "},
      {"catalog.json", "[] trailing", "store: corrupt catalog "},
      {"catalog.json", "[1]", "store: corrupt catalog "},
      {"catalog.json", R"([{"id":"0a1b2c3d4e5f","size_bytes":"big"}])", "store: corrupt catalog "},
      {"catalog.json", R"([{"id":"0a1b2c3d4e5f","created_at":"yesterday"}])", "store: corrupt catalog "},
      // IDs become file names: anything but 12 hexadecimal characters is refused.
      {"catalog.json", oneImage("../../etc/x"), "store: corrupt catalog "},
      {"catalog.json", oneImage("0a1b2c3d4e5"), "store: corrupt catalog "},
      {"catalog.json", R"([{"name":"no id"}])", "store: corrupt catalog "},
      {"catalog.json", oneImage("0A1B2C3D4E5F"), ""},
      {"categories.json", "null", ""},
      {"categories.json", R"(["a", 1])", "store: corrupt category catalog "},
      {"categories.json", R"({"a":1})", "store: corrupt category catalog "},
      {"drivers.json", R"([{"id":"../x/../yy","name":"p","models":["*"]}])", "store: corrupt "},
      {"drivers.json", R"([{"id":"0a1b2c3d4e5f","models":"*"}])", "store: corrupt "},
      {"profiles.json", "[{]", "store: corrupt "},
  };
  for (const auto& c : cases) {
    TempDir d;
    WriteAll(d / c.file, c.content);
    auto s = Open(d.path(), {});
    if (c.wantErr.empty()) {
      EXPECT_TRUE(s.has_value()) << c.file << " " << c.content << ": " << (s ? "" : s.error().message());
    } else {
      // An ASSERT leaves the whole test, so the rows after a wrongly accepted file do not run. It
      // has to be one, because error() may be read only when there is no value.
      ASSERT_FALSE(s.has_value()) << c.file << " " << c.content;
      EXPECT_THAT(s.error().message(), HasSubstr(c.wantErr + (d / c.file) + ": ")) << c.content;
    }
  }
}

// Two rows with one ID become one record instead of an error. The row read last replaces the
// earlier one, so "second" is what Get returns.
TEST(StoreOpen, LaterRowWithSameIDWins) {
  TempDir d;
  WriteAll(d / "catalog.json", R"([{"id":"0a1b2c3d4e5f","name":"first"},{"id":"0a1b2c3d4e5f","name":"second"}])");
  auto s = MustOpen(d.path());
  ASSERT_EQ(s->List().size(), 1u);
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Name, "second");
}

// The record names no architecture, so "amd64" can come only from the payload, which the store
// reads while opening. The result is kept in memory; the file must stay as it was, byte for byte.
TEST(StoreOpen, FillsMissingArchitectureWithoutSaving) {
  TempDir d;
  std::string root = d / "store";
  std::string wim = MakeWim(d, "img", "payload", "9");
  std::string catalog = oneImage("0a1b2c3d4e5f");
  // Has to come before the mkdir below: it brings the root folder into being, and mkdir makes only
  // the last part of a path.
  WriteAll(root + "/catalog.json", catalog);
  ASSERT_EQ(::mkdir((root + "/images").c_str(), 0755), 0);
  // The payload must be in place under the record's ID before the store opens, since that is when
  // the architecture is filled in.
  ASSERT_EQ(::rename(wim.c_str(), (root + "/images/0a1b2c3d4e5f.wim").c_str()), 0);
  auto s = MustOpen(root);
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Architecture, "amd64");
  EXPECT_EQ(ReadAll(root + "/catalog.json"), catalog);
}

// Compares whole files with stored copies, so a change in key order, indentation, escaping or time
// format fails here even if the result would still parse. The category "Kiosks" is not listed yet,
// so this single update saves both tables.
TEST(StoreCatalog, SavedFilesMatchGoldenBytes) {
  TempDir d;
  WriteAll(d / "catalog.json", kCatalogIn);
  WriteAll(d / "categories.json", R"(["Laptops"])");
  auto s = MustOpen(d.path());
  auto updated = s->UpdateMetadata("0a1b2c3d4e5f", "Older renamed", "", "Kiosks");
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_EQ(ReadAll(d / "catalog.json"), Golden("catalog_after_update.json"));
  EXPECT_EQ(ReadAll(d / "categories.json"), Golden("categories_after_update.json"));
  EXPECT_EQ(ModeOf(d / "catalog.json"), "644");
  EXPECT_EQ(ModeOf(d / "categories.json"), "644");
  EXPECT_FALSE(Exists(d / "catalog.json.tmp"));
  // Newest first.
  auto list = s->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ID, "aaaaaaaaaaaa");
  // The sum is 4294967301. A total kept in 32 bits would wrap round to 5.
  EXPECT_EQ(s->Stats().bytes, 4294967296 + 5);
}

// Follows one cached reply through updates, failed saves, an upload and deletes. After each step
// it is compared with a reply encoded anew from List, so a change that forgets to drop the cached
// bytes shows up as a difference.
TEST(StoreCatalog, ListReplyIsMadeOncePerChange) {
  TempDir d;
  WriteAll(d / "catalog.json", kCatalogIn);
  // Serves twice: as the payload of the first image, and further down as the source of the upload.
  // The other image has no payload, and deleting it must still succeed.
  WriteAll(d / "images/0a1b2c3d4e5f.wim", "payload");
  auto s = MustOpen(d.path());
  auto asReply = [&] { return core::json::Marshal(s->List()) + "\n"; };
  auto first = s->ListJSON();
  EXPECT_EQ(*first, asReply());
  // Compares addresses, not text. As `first` still holds its buffer, a reply made anew could not
  // lie at the same address.
  EXPECT_EQ(s->ListJSON().get(), first.get());  // the same bytes, not made again

  ASSERT_TRUE(s->UpdateMetadata("0a1b2c3d4e5f", "Older & renamed", "", "Kiosks"));
  auto second = s->ListJSON();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*second, asReply());
  EXPECT_THAT(*second, HasSubstr("Older \\u0026 renamed"));
  EXPECT_THAT(*first, HasSubstr("\"Older\""));  // a reply being sent keeps its bytes

  // A failed save puts the record back; the reply shows it as it is.
  ASSERT_EQ(::mkdir((d / "catalog.json.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(s->UpdateMetadata("0a1b2c3d4e5f", "not saved", "", ""));
  // Compares the bytes and not the address: after a failed save the reply may be encoded again, as
  // long as it says the same.
  EXPECT_EQ(*s->ListJSON(), *second);
  // A category rename changes the images that carry the category, so it too needs the catalog
  // saved and fails while the folder is in the way.
  EXPECT_FALSE(s->RenameCategory("Kiosks", "Booths"));
  EXPECT_EQ(*s->ListJSON(), *second);
  ASSERT_EQ(::rmdir((d / "catalog.json.tmp").c_str()), 0);

  ASSERT_TRUE(s->RenameCategory("Kiosks", "Booths"));
  EXPECT_THAT(*s->ListJSON(), HasSubstr("\"Booths\""));
  EXPECT_EQ(*s->ListJSON(), asReply());
  // The file, whose records are reused while unchanged, is the whole catalog encoded afresh.
  EXPECT_EQ(ReadAll(d / "catalog.json"), core::json::Marshal(s->List(), true));
  EXPECT_THAT(ReadAll(d / "catalog.json"), Not(HasSubstr("not saved")));
  auto img = s->CreateWithIntent("new one", "", "", "", "admin", "", SourceFromString(ReadAll(d / "images/0a1b2c3d4e5f.wim")));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(*s->ListJSON(), asReply());
  EXPECT_EQ(ReadAll(d / "catalog.json"), core::json::Marshal(s->List(), true));
  ASSERT_TRUE(s->Delete("0a1b2c3d4e5f"));
  EXPECT_EQ(*s->ListJSON(), asReply());
  EXPECT_EQ(ReadAll(d / "catalog.json"), core::json::Marshal(s->List(), true));
  ASSERT_TRUE(s->Delete("aaaaaaaaaaaa"));
  ASSERT_TRUE(s->Delete(img->ID));
  // With no images left the reply is an empty array and its newline, not null. The file likewise
  // holds "[]".
  EXPECT_EQ(*s->ListJSON(), "[]\n");
  EXPECT_EQ(ReadAll(d / "catalog.json"), "[]");
}

TEST(StoreCatalog, EmptyCatalogIsWrittenAsEmptyArray) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f"));
  auto s = MustOpen(d.path());
  ASSERT_TRUE(s->Delete("0a1b2c3d4e5f"));
  EXPECT_EQ(ReadAll(d / "catalog.json"), "[]");
}

// Categories come from two places, the category file and the images. They are matched without
// regard to case or outer blanks: "servers " in the file and "Servers" on the image make one
// entry, "servers".
TEST(StoreCategories, ImageCategoryMissingFromFileShowsInMemoryOnly) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f", "Servers"));
  WriteAll(d / "categories.json", R"(["servers ", "Labs"])");
  auto s = MustOpen(d.path());
  // The file's spelling wins over the image's.
  EXPECT_THAT(s->Categories(), ElementsAre("Labs", "servers"));
  // The first store is still open but saves nothing from here on, so it cannot overwrite this
  // text. Only the second store reads it, and now "Servers" comes from the image alone, in the
  // image's spelling.
  WriteAll(d / "categories.json", R"(["Labs"])");
  auto s2 = MustOpen(d.path());
  EXPECT_THAT(s2->Categories(), ElementsAre("Labs", "Servers"));
  EXPECT_EQ(ReadAll(d / "categories.json"), R"(["Labs"])");
}

TEST(StoreCategories, OrderCreateAndRefusals) {
  TempDir d;
  auto s = MustOpen(d.path());
  for (const char* n : {"beta", " Alpha ", "gamma", "\xc3\x89t\xc3\xa9"}) ASSERT_TRUE(s->CreateCategory(n)) << n;
  // Blanks around a name are dropped before it is stored. The accented name sorts after "gamma"
  // and not among the names with a plain E.
  EXPECT_THAT(s->Categories(), ElementsAre("Alpha", "beta", "gamma", "\xc3\x89t\xc3\xa9"));
  EXPECT_EQ(ReadAll(d / "categories.json"),
            "[\n  \"Alpha\",\n  \"beta\",\n  \"gamma\",\n  \"\xc3\x89t\xc3\xa9\"\n]");
  EXPECT_TRUE(s->CreateCategory(" ALPHA").error().is(ErrCategoryExists));
  // The same word with the case of each letter swapped, "éTÉ". Comparing names must fold accented
  // letters as well: folding only ASCII would let this through as a new category.
  EXPECT_TRUE(s->CreateCategory("\xc3\xa9T\xc3\x89").error().is(ErrCategoryExists));
  auto blank = s->CreateCategory(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "store: category name is required");
  EXPECT_EQ(ErrCategoryExists.text(), std::string("store: category already exists"));
}

// A rename finds its category by trimmed name without regard to case, then writes the new spelling
// into the images that carry it. Here the image says "desktops", the file "Desktops" and the call
// " DESKTOPS ", and all three mean one category.
TEST(StoreCategories, Rename) {
  TempDir d;
  WriteAll(d / "catalog.json", R"([{"id":"0a1b2c3d4e5f","name":"a","category":"desktops"},
                                   {"id":"0a1b2c3d4e50","name":"b","category":"Laptops"}])");
  WriteAll(d / "categories.json", R"(["Desktops","Laptops"])");
  auto s = MustOpen(d.path());

  // The new name equals the old one but for case, so the check for duplicates must leave out the
  // category being renamed. Otherwise it would collide with itself.
  auto list = s->RenameCategory(" DESKTOPS ", "DeskTops");  // only the case changes
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Category, "DeskTops");
  EXPECT_THAT(s->Categories(), ElementsAre("DeskTops", "Laptops"));

  std::string before = ReadAll(d / "catalog.json");
  // Here the new name belongs to a different category, so the rename is refused; two categories
  // are not merged. The refusals in this group must leave the catalog file and the images
  // untouched.
  EXPECT_TRUE(s->RenameCategory("desktops", "laptops").error().is(ErrCategoryExists));
  EXPECT_TRUE(s->RenameCategory("Servers", "x").error().is(ErrCategoryNotFound));
  EXPECT_EQ(s->RenameCategory("Laptops", "  ").error().message(), "store: category name is required");
  EXPECT_EQ(ReadAll(d / "catalog.json"), before);
  EXPECT_EQ(s->Get("0a1b2c3d4e50")->Category, "Laptops");
}

TEST(StoreCatalog, UpdateMetadataCategories) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f", "Labs"));
  auto s = MustOpen(d.path());
  ASSERT_TRUE(s->CreateCategory("Kiosks"));
  // The image gets the listed spelling, "Kiosks", and not the text passed in. Storing " kiosks "
  // as given would leave one category in two spellings.
  auto u = s->UpdateMetadata("0a1b2c3d4e5f", "n2", "d2", " kiosks ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Category, "Kiosks");
  EXPECT_EQ(u->Description, "d2");
  // A category of blanks only is no error here, unlike in CreateCategory: it clears the image's
  // category.
  u = s->UpdateMetadata("0a1b2c3d4e5f", "n2", "d2", "   ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Category, "");
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Category, "");
  EXPECT_TRUE(s->UpdateMetadata("ffffffffffff", "n", "", "").error().is(ErrImageNotFound));
}

// Blocks first the catalog and then the category file, so that a change that saves both is stopped
// at either one. After each failure, memory and both files must show the state from before the
// change.
TEST(StoreCatalog, FailedSaveKeepsPreviousFileAndStoreUsable) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f", "Labs"));
  auto s = MustOpen(d.path());
  ASSERT_TRUE(s->CreateCategory("Labs2"));
  ASSERT_TRUE(s->UpdateMetadata("0a1b2c3d4e5f", "n", "", "Labs"));  // the catalog in the store's own form
  std::string catalog = ReadAll(d / "catalog.json");
  std::string categories = ReadAll(d / "categories.json");

  // A folder where the ".tmp" sibling goes makes every save of that file fail.
  ASSERT_EQ(::mkdir((d / "catalog.json.tmp").c_str(), 0755), 0);
  // "NewCat" is not listed, so this update touches both tables, yet only the catalog's save is
  // blocked. The category file can still be written, which is why it has to be compared
  // afterwards.
  auto u = s->UpdateMetadata("0a1b2c3d4e5f", "renamed", "", "NewCat");
  ASSERT_FALSE(u);
  EXPECT_EQ(ReadAll(d / "catalog.json"), catalog);
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Name, "n");
  // The category added for the update is taken out again, in memory and on disk.
  EXPECT_THAT(s->Categories(), ElementsAre("Labs", "Labs2"));
  EXPECT_EQ(ReadAll(d / "categories.json"), categories);
  EXPECT_FALSE(s->RenameCategory("Labs", "Other"));
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Category, "Labs");
  EXPECT_THAT(s->Categories(), ElementsAre("Labs", "Labs2"));

  ASSERT_EQ(::rmdir((d / "catalog.json.tmp").c_str()), 0);
  // Now the catalog can be saved and the categories cannot, the reverse of the block above.
  ASSERT_EQ(::mkdir((d / "categories.json.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(s->CreateCategory("Third"));
  EXPECT_THAT(s->Categories(), ElementsAre("Labs", "Labs2"));
  // A rename whose categories save fails puts the catalog back on disk too.
  EXPECT_FALSE(s->RenameCategory("Labs", "Other"));
  EXPECT_EQ(s->Get("0a1b2c3d4e5f")->Category, "Labs");
  EXPECT_EQ(ReadAll(d / "catalog.json"), catalog);
  EXPECT_EQ(ReadAll(d / "categories.json"), categories);

  ASSERT_EQ(::rmdir((d / "categories.json.tmp").c_str()), 0);
  // The same update that failed at first now passes, so the failures left nothing behind in the
  // store that hinders later saves.
  ASSERT_TRUE(s->UpdateMetadata("0a1b2c3d4e5f", "renamed", "", "NewCat"));
  EXPECT_THAT(ReadAll(d / "catalog.json"), HasSubstr("\"renamed\""));
}

// An upload saves by re-encoding only its own record; whatever else changed
// before still reaches the file, and nothing of a change whose save failed.
TEST(StoreCatalog, AnUploadWritesTheSameFileAsAFullSave) {
  TempDir d;
  // The records are of 1 and 2 January. The uploads' times below are chosen around them.
  WriteAll(d / "catalog.json", R"([
 {"id":"0a1b2c3d4e5f","name":"a","size_bytes":7,"created_at":"2026-01-01T00:00:00Z"},
 {"id":"1a1b2c3d4e5f","name":"b","size_bytes":7,"created_at":"2026-01-02T00:00:00Z"}
])");
  // Uploads that land above, between and below the records already there.
  auto s = MustOpen(d.path(), {}, {.now = FixedClock({"2026-01-03T00:00:00Z", "2026-01-01T12:00:00Z",
                                                      "2025-12-31T00:00:00Z", "2026-01-04T00:00:00Z"})});
  // An ASSERT inside a lambda leaves only the lambda. A failed upload is reported, but the steps
  // after it still run.
  auto upload = [&](const std::string& name) {
    auto img = s->CreateWithIntent(name, "", "", "", "", "", SourceFromString("bytes"));
    ASSERT_TRUE(img) << img.error().message();
  };
  // The file an upload wrote, against the one a save comparing every record writes.
  auto expectSameAsFullSave = [&] {
    // Must be read before the update below, which writes the same file again.
    std::string afterUpload = ReadAll(d / "catalog.json");
    auto a = s->Get("0a1b2c3d4e5f");
    // Passes the record's own values back, so nothing changes in content but the catalog is saved
    // in full. If the upload had written a stale or misplaced record, the two texts would differ.
    ASSERT_TRUE(s->UpdateMetadata(a->ID, a->Name, a->Description, a->Category));
    EXPECT_EQ(ReadAll(d / "catalog.json"), afterUpload);
  };

  upload("first");  // right after opening: nothing encoded yet
  expectSameAsFullSave();
  // Changes a record between two uploads. The next upload encodes only its own record, so it must
  // not bring back an older encoding of this one.
  ASSERT_TRUE(s->UpdateMetadata("0a1b2c3d4e5f", "a2", "d", ""));
  upload("middle");
  EXPECT_THAT(ReadAll(d / "catalog.json"), HasSubstr("\"a2\""));
  expectSameAsFullSave();
  upload("bottom");
  expectSameAsFullSave();

  // A servicing result whose save fails is not kept, in memory either: the next
  // upload does not write it.
  ASSERT_EQ(::mkdir((d / "catalog.json.tmp").c_str(), 0755), 0);
  // A "success" with size 9 would change the size and add to the history. Both are checked below,
  // as is the file after the next upload.
  ASSERT_FALSE(s->ApplyServiceResult("1a1b2c3d4e5f", 9, "", ServiceRecord{.Result = "success"}));
  ASSERT_EQ(::rmdir((d / "catalog.json.tmp").c_str()), 0);
  EXPECT_EQ(s->Get("1a1b2c3d4e5f")->SizeBytes, 7);
  EXPECT_TRUE(s->Get("1a1b2c3d4e5f")->ServiceHistory.empty());
  upload("top");
  // Searches for the indented form, with a blank after the colon. The other sizes in this catalog
  // are 7 for the two records and 5 for each upload of "bytes", so a hit could come only from the
  // failed result.
  EXPECT_THAT(ReadAll(d / "catalog.json"), Not(HasSubstr("\"size_bytes\": 9")));
  expectSameAsFullSave();

  std::vector<std::string> names;
  for (const auto& img : MustOpen(d.path())->List()) names.push_back(img.Name);
  // Newest first by creation time: "top" 4 January, "first" 3 January, "b" 2 January, "middle" 1
  // January at noon, "a2" 1 January at midnight, "bottom" 31 December. The names are read by a
  // store opened afresh, so the order is that of the saved file.
  EXPECT_THAT(names, ElementsAre("top", "first", "b", "middle", "a2", "bottom"));
}

TEST(StoreCatalog, FailedSaveWhereTheFileGoes) {
  TempDir d;
  // The store opens before the folder is made, because opening reads categories.json and would
  // meet the folder there.
  auto s = MustOpen(d.path());
  // A folder in the file's own place: the rename fails, the folder stays as it was.
  ASSERT_EQ(::mkdir((d / "categories.json").c_str(), 0755), 0);
  EXPECT_FALSE(s->CreateCategory("Labs"));
  EXPECT_TRUE(s->Categories().empty());
  // The folder must still be there and empty: the failed save neither replaced it nor left
  // anything inside.
  EXPECT_TRUE(ListDir(d / "categories.json").empty());
  ASSERT_EQ(::rmdir((d / "categories.json").c_str()), 0);
  EXPECT_TRUE(s->CreateCategory("Labs"));
}

TEST(StoreCatalog, GetOpenAndDelete) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f"));
  WriteAll(d / "images/0a1b2c3d4e5f.lineage/v1.wim", "old");
  auto s = MustOpen(d.path());
  EXPECT_TRUE(s->Get("ffffffffffff").error().is(ErrImageNotFound));
  EXPECT_TRUE(s->ImageFilePath("ffffffffffff").error().is(ErrImageNotFound));
  // The path is worked out from the record and the ID alone. The payload does not exist yet, and
  // the call still succeeds.
  EXPECT_EQ(*s->ImageFilePath("0a1b2c3d4e5f"), d / "images/0a1b2c3d4e5f.wim");
  auto f = s->OpenFile("0a1b2c3d4e5f");
  ASSERT_FALSE(f);
  // A record whose file is missing gives a different error from an unknown ID. Callers can tell
  // the two apart by isNotExist and ErrImageNotFound, so the one must not also match the other.
  EXPECT_TRUE(f.error().isNotExist());
  EXPECT_FALSE(f.error().is(ErrImageNotFound));
  // The text reaches clients: no server path in it.
  EXPECT_EQ(f.error().message(), "store: the file of image 0a1b2c3d4e5f cannot be opened: No such file or directory");

  WriteAll(d / "images/0a1b2c3d4e5f.wim", "payload");
  f = s->OpenFile("0a1b2c3d4e5f");
  ASSERT_TRUE(f);
  char buf[16];
  // Seven is the length of "payload"; the larger buffer would show surplus bytes.
  EXPECT_EQ(::read(f->first.fd(), buf, sizeof buf), 7);

  ASSERT_TRUE(s->Delete("0a1b2c3d4e5f"));
  EXPECT_FALSE(Exists(d / "images/0a1b2c3d4e5f.wim"));
  // Deleting an image also removes its lineage folder with the retained versions, not just the
  // current payload.
  EXPECT_FALSE(Exists(d / "images/0a1b2c3d4e5f.lineage"));
  EXPECT_TRUE(s->Delete("0a1b2c3d4e5f").error().is(ErrImageNotFound));
}

TEST(StoreCatalog, DeleteWithMissingPayloadAndWithPayloadHeldOpen) {
  TempDir d;
  WriteAll(d / "catalog.json", R"([{"id":"0a1b2c3d4e5f","name":"a"},{"id":"0a1b2c3d4e50","name":"b"}])");
  WriteAll(d / "images/0a1b2c3d4e50.wim", "held");
  auto ops = std::make_shared<FakeFileOps>();
  // The hook returns the errno that removing a path is to fail with, or 0 to let the removal go
  // ahead. Only the second image's payload is held.
  ops->removeFails = [&](const std::string& p) { return p == d / "images/0a1b2c3d4e50.wim" ? EBUSY : 0; };
  auto s = MustOpen(d.path(), {}, {.fileOps = ops});
  EXPECT_TRUE(s->Delete("0a1b2c3d4e5f"));  // payload already gone
  auto held = s->Delete("0a1b2c3d4e50");
  ASSERT_FALSE(held);
  // A payload that is already missing does not stop a delete, but one that cannot be removed does.
  // The system's error code is passed on, and the record stays in memory and in the file, so the
  // payload still has a record naming it.
  EXPECT_EQ(held.error().sysErrno(), EBUSY);
  EXPECT_TRUE(s->Get("0a1b2c3d4e50"));
  EXPECT_THAT(ReadAll(d / "catalog.json"), HasSubstr("0a1b2c3d4e50"));
}

TEST(StoreCatalog, ApplyServiceResult) {
  TempDir d;
  WriteAll(d / "catalog.json", R"([{"id":"0a1b2c3d4e5f","name":"a","size_bytes":100,"sha256":"old"}])");
  auto s = MustOpen(d.path());
  // A "no-change" result is only added to the history. The size 50, the hash "new" and the
  // record's own version 9 are all ignored: the history entry gets the image's current version, 0,
  // and no servicing time is set.
  ServiceRecord noChange;
  noChange.Time = core::Time::Parse("2026-03-01T00:00:00Z").value();
  noChange.Result = "no-change";
  noChange.Version = 9;
  auto r = s->ApplyServiceResult("0a1b2c3d4e5f", 50, "new", noChange);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SizeBytes, 100);
  EXPECT_EQ(r->SHA256, "old");
  EXPECT_EQ(r->Version, 0);
  EXPECT_FALSE(r->ServicedAt.has_value());
  ASSERT_EQ(r->ServiceHistory.size(), 1u);
  EXPECT_EQ(r->ServiceHistory[0].Version, 0);

  ServiceRecord ok = noChange;
  ok.Result = "success";
  ok.Time = core::Time::Parse("2026-03-02T00:00:00Z").value();
  // Size 0 and an empty hash mean that the old values stay. The version still goes up: an image
  // without one counts as version 1, so its first success makes it 2 and the next one 3. The
  // history entry takes the new number in place of the 9 passed in.
  r = s->ApplyServiceResult("0a1b2c3d4e5f", 0, "", ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SizeBytes, 100);
  EXPECT_EQ(r->SHA256, "old");
  EXPECT_EQ(r->Version, 2);
  EXPECT_EQ(r->ServiceHistory[1].Version, 2);
  EXPECT_EQ(*r->ServicedAt, ok.Time);
  r = s->ApplyServiceResult("0a1b2c3d4e5f", 70, "abc", ok);
  EXPECT_EQ(r->Version, 3);
  EXPECT_EQ(r->SizeBytes, 70);
  EXPECT_EQ(r->SHA256, "abc");
  EXPECT_THAT(ReadAll(d / "catalog.json"), HasSubstr("\"version\": 3"));
  EXPECT_TRUE(s->ApplyServiceResult("ffffffffffff", 0, "", ok).error().is(ErrImageNotFound));
}

// A delete whose catalog save fails keeps both the record and its payload: the
// payload goes only once no saved record names it.
TEST(StoreCatalog, DeleteKeepsPayloadWhenTheCatalogCannotBeSaved) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f"));
  WriteAll(d / "images/0a1b2c3d4e5f.wim", "payload");
  auto s = MustOpen(d.path());
  ASSERT_EQ(::mkdir((d / "catalog.json.tmp").c_str(), 0755), 0);  // the save cannot write its temporary file
  // The order inside Delete matters here: were the payload removed before the catalog is saved,
  // this failure would leave a record without its file.
  EXPECT_FALSE(s->Delete("0a1b2c3d4e5f"));
  EXPECT_TRUE(s->Get("0a1b2c3d4e5f"));
  EXPECT_TRUE(s->OpenFile("0a1b2c3d4e5f"));
  ASSERT_EQ(::rmdir((d / "catalog.json.tmp").c_str()), 0);
  ASSERT_TRUE(s->Delete("0a1b2c3d4e5f"));
  EXPECT_FALSE(Exists(d / "images/0a1b2c3d4e5f.wim"));
  EXPECT_THAT(ReadAll(d / "catalog.json"), Not(HasSubstr("0a1b2c3d4e5f")));
}

TEST(StoreCatalog, DeleteDriverKeepsFileWhenTheRecordsCannotBeSaved) {
  TempDir d;
  WriteAll(d / "drivers.json", R"([{"id":"0a1b2c3d4e5f","name":"nic","size_bytes":3,"sha256":"x"}])");
  WriteAll(d / "drivers/0a1b2c3d4e5f.zip", "zip");
  auto s = MustOpen(d.path());
  ASSERT_EQ(::mkdir((d / "drivers.json.tmp").c_str(), 0755), 0);
  // Driver packs follow the same order as images: first the table without the record, then the
  // archive. With the table blocked, the archive must still open.
  EXPECT_FALSE(s->DeleteDriver("0a1b2c3d4e5f"));
  EXPECT_TRUE(s->OpenDriver("0a1b2c3d4e5f"));
  ASSERT_EQ(::rmdir((d / "drivers.json.tmp").c_str()), 0);
  ASSERT_TRUE(s->DeleteDriver("0a1b2c3d4e5f"));
  EXPECT_FALSE(Exists(d / "drivers/0a1b2c3d4e5f.zip"));
  auto gone = s->OpenDriver("0a1b2c3d4e5f");
  EXPECT_TRUE(gone.error().is(ErrDriverPackNotFound));
}

TEST(StoreSweep, TemporariesGoUnreferencedPayloadsAreQuarantined) {
  TempDir d;
  WriteAll(d / "catalog.json", oneImage("0a1b2c3d4e5f"));
  WriteAll(d / "drivers.json", R"([{"id":"dddddddddddd","name":"nic","size_bytes":3,"sha256":"x"}])");
  // Each text says why the file is there. The names cover payloads with and without a record,
  // temporaries at several depths, and files that only resemble the store's own.
  const std::map<std::string, std::string> files = {
      {"images/0a1b2c3d4e5f.wim", "listed"},
      {"images/0a1b2c3d4e5f.lineage/v1.wim", "retained"},
      {"images/0a1b2c3d4e5f.lineage/v2.wim.part-123", "half a copy"},
      {"images/bbbbbbbbbbbb.wim", "no record"},
      {"images/bbbbbbbbbbbb.lineage/v1.wim", "no record"},
      {"images/cccccccccccc.wim", "a capture names it"},
      {"images/eeeeeeeeeeee.wim.part", "half an upload"},
      {"images/0a1b2c3d4e5f.wim.part-98765", "half a copy"},
      {"images/notes.txt", "someone else's"},
      {"catalog.json.tmp", "half a save"},
      {".catalog.json.prev-0123456789ab", "the old catalog, kept while two tables were saved"},
      {".catalog.json.prev-mine", "someone else's"},
      {"drivers/dddddddddddd.zip", "listed"},
      {"drivers/ffffffffffff.zip", "no record"},
      {"drivers/ffffffffffff.zip.part", "half an upload"},
      {"drivers/ffffffffffff.zip.tmp", "half a write"},
  };
  for (const auto& [name, text] : files) WriteAll(d / name, text);
  auto s = MustOpen(d.path());

  // The argument lists IDs that must be spared although no record has them. It is given in upper
  // case while the file is in lower case, so the match must ignore case.
  Store::StartSweep swept = s->SweepAtStart({"CCCCCCCCCCCC"});
  EXPECT_THAT(swept.quarantined,
              ElementsAre("bbbbbbbbbbbb.lineage", "bbbbbbbbbbbb.wim", "ffffffffffff.zip"));
  // The seven are the three ".part" files under images, the two temporaries under drivers,
  // catalog.json.tmp and the kept old catalog. Temporaries are deleted; payloads without a record
  // are moved, so their bytes can still be recovered.
  EXPECT_EQ(swept.removedTemps.size(), 7u);
  EXPECT_FALSE(Exists(d / ".catalog.json.prev-0123456789ab"));
  // Only a suffix of 12 hexadecimal digits marks a kept table as the store's own. This name has
  // another suffix and is left alone.
  EXPECT_TRUE(Exists(d / ".catalog.json.prev-mine"));
  EXPECT_THAT(ListDir(d / "images"), ElementsAre("0a1b2c3d4e5f.lineage", "0a1b2c3d4e5f.wim", "cccccccccccc.wim",
                                                 "notes.txt"));
  EXPECT_THAT(ListDir(d / "images/0a1b2c3d4e5f.lineage"), ElementsAre("v1.wim"));
  EXPECT_THAT(ListDir(d / "drivers"), ElementsAre("dddddddddddd.zip"));
  EXPECT_THAT(ListDir(d / "quarantine"), ElementsAre("bbbbbbbbbbbb.lineage", "bbbbbbbbbbbb.wim", "ffffffffffff.zip"));
  EXPECT_EQ(ReadAll(d / "quarantine/bbbbbbbbbbbb.wim"), "no record");
  EXPECT_FALSE(Exists(d / "catalog.json.tmp"));
  EXPECT_TRUE(s->OpenFile("0a1b2c3d4e5f"));

  // A second payload of the same name never overwrites the first.
  WriteAll(d / "images/bbbbbbbbbbbb.wim", "again");
  // No ID is spared this time, so the payload of "cccccccccccc", passed over by the first sweep,
  // is quarantined as well.
  EXPECT_THAT(s->SweepAtStart({}).quarantined, ElementsAre("bbbbbbbbbbbb.wim", "cccccccccccc.wim"));
  EXPECT_EQ(ReadAll(d / "quarantine/bbbbbbbbbbbb.wim"), "no record");
  EXPECT_EQ(ReadAll(d / "quarantine/bbbbbbbbbbbb.wim.1"), "again");
  // A third sweep finds nothing to move, so what lies in quarantine is not itself swept again.
  EXPECT_TRUE(s->SweepAtStart({}).quarantined.empty());
}

}  // namespace
}  // namespace corvane::store

namespace corvane::store {
namespace {

using namespace testing;  // NOLINT

// Everything a store lists, in one text.
std::string viewOf(Store& s) {
  // Records and categories go into one array in the order the store lists them, so two stores give
  // the same text only if contents and order agree. Comparing views thus covers all four tables at
  // once.
  core::json::Writer w;
  w.beginArray();
  for (const auto& img : s.List()) protocol::ToJSON(w, img);
  for (const auto& c : s.Categories()) w.string(c);
  for (const auto& d : s.ListDrivers()) protocol::ToJSON(w, d);
  for (const auto& p : s.ListProfiles()) protocol::ToJSON(w, p);
  w.endArray();
  return w.take();
}

// Every change of the store whose save fails leaves its tables as the files have
// them: memory, the four table files and the store opened afresh on the folder all
// show the store as it was, and nothing the save wrote is left. Each table file in
// turn cannot be written (a folder in the place of its temporary file, as a full
// disk) or cannot be replaced (a folder in its own place, as a file another program
// holds open on Windows), also when it is the second of the two files a change
// saves; and every table at once cannot be written.
TEST(StoreSaves, AFailedSaveLeavesTheTablesAsTheFilesHaveThem) {
  TempDir src;
  WriteAll(src / "a.inf", "[Version]\n");
  // Needs the zip program on the machine. Changing into the folder first makes the archive hold
  // plain "a.inf" and not a longer path.
  ASSERT_EQ(Sh("cd " + ShQuote(src.path()) + " && zip -q p.zip a.inf"), 0);
  const std::string zip = ReadAll(src / "p.zip");
  const std::string id = "0a1b2c3d4e5f";
  const std::vector<std::string> tables = {"catalog.json", "categories.json", "drivers.json", "profiles.json"};

  // A store with an image, two categories, a driver pack and a profile.
  struct Fresh {
    // Members are destroyed in reverse order, so the store, declared after the folder, is closed
    // before the folder goes.
    TempDir d;
    StorePtr s;
    DeployProfile profile;
  };
  // The returned value rules out ASSERT in here, which needs a function returning void; hence the
  // EXPECT and value().
  auto fresh = [&] {
    auto f = std::make_unique<Fresh>();
    // This one-line catalog is not the indented form the store writes. A failed change must bring
    // back these very bytes, so encoding the old records again would not pass.
    WriteAll(f->d / "catalog.json", oneImage(id, "Labs"));
    WriteAll(f->d / ("images/" + id + ".wim"), "wim");
    WriteAll(f->d / "drivers.json", R"([{"id":"dddddddddddd","name":"Net","models":["*"],"size_bytes":1,)"
                                    R"("sha256":"ab","created_at":"2026-01-01T00:00:00Z"}])");
    WriteAll(f->d / "drivers/dddddddddddd.zip", "z");
    f->s = MustOpen(f->d.path());
    EXPECT_TRUE(f->s->CreateCategory("Desk"));
    DeployProfile p;
    p.Name = "Office";
    f->profile = f->s->SaveProfile(p).value();
    return f;
  };
  struct Case {
    std::string name;
    // Predicts the outcome: a change must fail exactly when one of these files is blocked. A store
    // method that begins to save another table needs its entry here extended, or its rows fail.
    std::set<std::string> writes;  // the table files the change saves
    // Returns whether the change succeeded. It is called a second time on the same store after a
    // failure, so it must be repeatable.
    std::function<bool(Fresh&)> change;
  };
  const std::set<std::string> both = {"catalog.json", "categories.json"};
  const Case cases[] = {
      {"new image with a new category", both,
       [](Fresh& f) {
         // The category is not listed yet, which makes the upload save the category table besides
         // the catalog.
         return f.s->CreateWithIntent("up", "", "", "Fresh", "", "", SourceFromString("bytes")).has_value();
       }},
      {"rename with a new category", both,
       [&](Fresh& f) { return f.s->UpdateMetadata(id, "renamed", "d", "Brand new").has_value(); }},
      {"rename", {"catalog.json"}, [&](Fresh& f) { return f.s->UpdateMetadata(id, "renamed", "d", "Labs").has_value(); }},
      {"new category", {"categories.json"}, [](Fresh& f) { return f.s->CreateCategory("Kiosks").has_value(); }},
      {"category rename", both, [](Fresh& f) { return f.s->RenameCategory("Labs", "Lab PCs").has_value(); }},
      {"service result", {"catalog.json"},
       [&](Fresh& f) { return f.s->ApplyServiceResult(id, 9, "", ServiceRecord{.Result = "success"}).has_value(); }},
      {"image delete", {"catalog.json"}, [&](Fresh& f) { return f.s->Delete(id).has_value(); }},
      {"driver upload", {"drivers.json"},
       [&](Fresh& f) { return f.s->CreateDriver("Wifi", {"E14"}, "admin", SourceFromString(zip)).has_value(); }},
      {"driver delete", {"drivers.json"}, [](Fresh& f) { return f.s->DeleteDriver("dddddddddddd").has_value(); }},
      {"new profile", {"profiles.json"},
       [](Fresh& f) {
         DeployProfile p;
         p.Name = "Lab";
         return f.s->SaveProfile(p).has_value();
       }},
      {"profile change", {"profiles.json"},
       [](Fresh& f) {
         DeployProfile p = f.profile;
         p.Name = "Office 2";
         return f.s->SaveProfile(p).has_value();
       }},
      {"sequence number", {"profiles.json"}, [](Fresh& f) { return f.s->AllocateSeq(f.profile.ID).has_value(); }},
      {"profile delete", {"profiles.json"}, [](Fresh& f) { return f.s->DeleteProfile(f.profile.ID).has_value(); }},
  };
  struct Block {
    std::vector<std::string> files;
    bool replace;  // the file's own place is taken, not its temporary file's
  };
  // One block takes all four temporaries at once. The loop adds two per table, making nine, and
  // each is combined with every change on a fresh store.
  std::vector<Block> blocks = {{tables, false}};
  for (const auto& t : tables) {
    blocks.push_back({{t}, false});
    blocks.push_back({{t}, true});
  }
  // Maps each regular file's relative path to its bytes. Folders are left out, so an empty one
  // that remains does not count as a difference.
  auto filesOf = [&](const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = ReadAll(e.path().string());
    }
    return out;
  };
  for (const auto& b : blocks) {
    for (const auto& c : cases) {
      const std::string what = c.name + (b.replace ? ", replacing " : ", writing ") + b.files.front() +
                               (b.files.size() > 1 ? " and the others" : "");
      auto f = fresh();
      const std::string before = viewOf(*f->s);
      const auto filesBefore = filesOf(f->d.path());
      // The starting point must itself agree with its files. Without that, the later comparisons
      // of memory and disk would mean nothing.
      ASSERT_EQ(before, viewOf(*MustOpen(f->d.path()))) << what;
      for (const auto& name : b.files) {
        const std::string target = f->d / (b.replace ? name : name + ".tmp");
        // The real table is set aside under another name, as a folder cannot take the place of an
        // existing file. For example, catalog.json waits as catalog.json.aside while the change
        // runs.
        if (b.replace && std::filesystem::exists(target)) std::filesystem::rename(target, target + ".aside");
        // The inner folder keeps the blocking one from being empty, so a plain remove cannot clear
        // it out of the way.
        std::filesystem::create_directories(target + "/in-the-way");
      }
      const bool changed = c.change(*f);
      // The blocks go and the tables return before anything is compared or reopened. Otherwise the
      // ".aside" files would count as leftovers and the new store would meet folders where its
      // tables belong.
      for (const auto& name : b.files) {
        const std::string target = f->d / (b.replace ? name : name + ".tmp");
        std::filesystem::remove_all(target);
        if (b.replace && std::filesystem::exists(target + ".aside")) std::filesystem::rename(target + ".aside", target);
      }
      const bool touched =
          std::any_of(b.files.begin(), b.files.end(), [&](const std::string& n) { return c.writes.contains(n); });
      // Works both ways. With only drivers.json blocked, a category rename must succeed; with
      // categories.json blocked, it must fail although its other table, the catalog, can be
      // written.
      EXPECT_EQ(changed, !touched) << what;
      if (!changed) {
        EXPECT_EQ(viewOf(*f->s), before) << what;
        // On disk too, to the byte, with no file of the save left beside.
        EXPECT_EQ(filesOf(f->d.path()), filesBefore) << what;
      }
      // Runs after successful changes too: what the store holds in memory must always be what a
      // new one reads from the files.
      auto reopened = MustOpen(f->d.path());
      EXPECT_EQ(viewOf(*f->s), viewOf(*reopened)) << what;
      // A listed image must have its payload. This catches a failed delete that already removed
      // the file, and an upload that left a record without one.
      for (const auto& img : reopened->List()) {
        EXPECT_TRUE(std::filesystem::exists(f->d / ("images/" + img.ID + ".wim"))) << what << ": " << img.ID;
      }
      if (!changed) {
        // Once the files can be saved, the change goes through.
        EXPECT_TRUE(c.change(*f)) << what;
        // Shows that the retry really changed something. Every change in the table is visible in
        // the view, even the sequence number, which is listed with its profile.
        EXPECT_NE(viewOf(*f->s), before) << what;
        EXPECT_EQ(viewOf(*f->s), viewOf(*MustOpen(f->d.path()))) << what;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::store
