// Retained versions, payload replacement and rollback.

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/timefmt.h"
#include "internal/store/testutil.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::store {
namespace {

using namespace testing;  // NOLINT
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Takes one image through servicing rounds, rollbacks and prunes in a store on a temporary
// directory, then compares the payload, the retained files and the catalog with what the version
// number promises. A round has two steps in a fixed order: the swap keeps the old payload under
// the current version number and moves the new file in, then the result raises the version and
// prunes. Tests cause failures through the fake file operations they share with the store, or by
// putting a directory where the catalog's temporary file belongs, so that the save fails.
struct Image {
  // Declared before the store because members are destroyed in reverse order: the fixture lets go
  // of the store first and of its directory last.
  TempDir d;
  // The store holds the same object, so a test can switch failures on and off after the store is
  // open.
  std::shared_ptr<FakeFileOps> ops = std::make_shared<FakeFileOps>();
  StorePtr s;
  std::string id;
  explicit Image(std::string_view first = "version 1 content") {
    s = MustOpen(d / "store", {}, {.fileOps = ops});
    id = s->CreateWithIntent("img", "", "", "", "", "", SourceFromString(std::string(first))).value().ID;
  }
  std::string payload() const { return s->imagePath(id); }
  // The file lies beside the payload in the images directory, so moving it into place is a rename
  // and not a copy. The name is the same for each call, which works because a successful swap has
  // moved the earlier file away and a refused one is simply overwritten.
  std::string serviced(const std::string& content) {
    std::string p = d / ("store/images/" + id + ".wim.part-svc-1");
    WriteAll(p, content);
    return p;
  }
  // One servicing round as the servicing job runs it.
  void service(const std::string& content) {
    // A failed ASSERT in this helper returns from the helper only, and the calling test goes on
    // with its next line.
    ASSERT_TRUE(s->ReplacePayload(id, serviced(content), nullptr));
    ServiceRecord r;
    r.Time = core::Time::Now();
    r.Result = "success";
    // Size and hash are taken from the same content that was written, so the catalog record
    // matches the file on disk.
    ASSERT_TRUE(s->ApplyServiceResult(id, static_cast<int64_t>(content.size()), Sha256Hex(content), r));
  }
};

TEST(Lineage, KeepSetting) {
  Image im;
  struct Case {
    int set, stored, effective;
  };
  // Any negative setting is stored as -1 and keeps nothing. Zero is stored as it is but takes
  // effect as the default of three, and positive numbers count as given.
  for (auto c : std::vector<Case>{{-5, -1, 0}, {-1, -1, 0}, {0, 0, 3}, {1, 1, 1}, {7, 7, 7}}) {
    im.s->SetLineageKeep(c.set);
    EXPECT_EQ(im.s->LineageKeep(), c.stored) << c.set;
    EXPECT_EQ(im.s->lineageKeepOrDefault(), c.effective) << c.set;
  }
}

TEST(Lineage, FourRoundsKeepHardLinksThenRollback) {
  Image im;
  // The index is the version less one, so inodes[1] belongs to version 2 and inodes[4] to version
  // 5.
  std::vector<ino_t> inodes{InodeOf(im.payload())};  // the payload of version 1, 2, ...
  for (int round = 2; round <= 5; ++round) {
    im.service("version " + std::to_string(round) + " content");
    inodes.push_back(InodeOf(im.payload()));
  }
  EXPECT_EQ(im.s->Get(im.id)->Version, 5);
  // The fifth version leaves four older ones, and the default of three drops version 1.
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(4, 3, 2));
  for (int v = 2; v <= 4; ++v) {
    // The same inode the payload once had proves that the retained file is a hard link; a copy
    // would have an inode of its own.
    EXPECT_EQ(InodeOf(im.s->lineagePath(im.id, v)), inodes[v - 1]) << "v" << v;
    EXPECT_EQ(ReadAll(im.s->lineagePath(im.id, v)), "version " + std::to_string(v) + " content");
  }

  // A rollback does not go back to an old number. It puts the content of version 2 into a new
  // version, so the history only grows: 5 becomes 6.
  auto rolled = im.s->Rollback(im.id, 2, "anna");
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(rolled->Version, 6);
  EXPECT_EQ(rolled->SHA256, Sha256Hex("version 2 content"));
  EXPECT_EQ(rolled->SizeBytes, 17);
  EXPECT_EQ(ReadAll(im.payload()), "version 2 content");
  const ServiceRecord& rec = rolled->ServiceHistory.back();
  EXPECT_EQ(rec.Description, "rolled back to v2");
  EXPECT_EQ(rec.By, "anna");
  EXPECT_EQ(rec.Result, "success");
  EXPECT_EQ(rec.RolledBackTo, 2);
  EXPECT_EQ(rec.Version, 6);
  // The history record and the image carry one and the same time, not two readings of the clock.
  EXPECT_EQ(rec.Time, *rolled->ServicedAt);
  // Version 5 was saved as a copy (not a link: the payload was about to be written
  // through), and pruning then left the three newest.
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(5, 4, 3));
  EXPECT_EQ(ReadAll(im.s->lineagePath(im.id, 5)), "version 5 content");
  // inodes[4] is the payload of version 5 before the rollback, so a different inode here confirms
  // the copy.
  EXPECT_NE(InodeOf(im.s->lineagePath(im.id, 5)), inodes[4]);
  EXPECT_EQ(ModeOf(im.s->lineagePath(im.id, 5)), "600");
  // Version 2 itself is pruned although it was the source of the rollback; its content lives on as
  // the payload of version 6.
  EXPECT_THAT(ListDir(im.s->lineageDir(im.id)), ElementsAre("v3.wim", "v4.wim", "v5.wim"));
  EXPECT_THAT(ReadAll(im.d / "store/catalog.json"), HasSubstr("\"rolled_back_to\": 2"));
}

TEST(Lineage, KeepNoneMakesNoSnapshotAndPrunesAll) {
  Image im;
  im.service("v2");
  im.service("v3");
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(2, 1));
  im.s->SetLineageKeep(-1);
  // With nothing to keep, this round retains no file for version 3, and the pruning at its end
  // also removes versions 2 and 1, which were kept under the earlier setting.
  im.service("v4");
  EXPECT_TRUE(im.s->RetainedVersions(im.id).empty());
  EXPECT_EQ(ReadAll(im.payload()), "v4");
}

TEST(Lineage, SnapshotCopiedWithProgressWhenLinkFails) {
  Image im(std::string(3 << 20, 'a'));
  // Without links the store has to copy the old payload, and only a copy takes long enough to
  // report progress.
  im.ops->linkFails = true;
  std::vector<std::pair<int64_t, int64_t>> progress;
  ASSERT_TRUE(im.s->ReplacePayload(im.id, im.serviced("new"),
                                   [&](int64_t done, int64_t total) { progress.emplace_back(done, total); }));
  EXPECT_EQ(ReadAll(im.s->lineagePath(im.id, 1)), std::string(3 << 20, 'a'));
  EXPECT_EQ(ModeOf(im.s->lineagePath(im.id, 1)), "600");
  // The 3 MiB payload is reported once for each MiB: first 1048576 bytes done, at the end 3145728
  // of 3145728.
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress.back(), std::make_pair(int64_t{3 << 20}, int64_t{3 << 20}));
  EXPECT_EQ(progress.front().first, 1 << 20);
}

TEST(Lineage, RenameRetriesThenGivesUp) {
  Image im;
  // The hook returns an errno, or 0 to let the rename through. It fails only renames onto the
  // payload, so other renames the store makes are not disturbed.
  im.ops->renameFails = [&](const std::string&, const std::string& to) { return to == im.payload() ? EBUSY : 0; };
  std::string svc = im.serviced("new");
  auto st = im.s->ReplacePayload(im.id, svc, nullptr);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              HasSubstr("moving the serviced image into place (is a deployment downloading it?): rename "));
  using ms = std::chrono::milliseconds;
  // The waits grow by 250 ms each time and add up to 9 seconds before the store gives up.
  EXPECT_THAT(im.ops->sleeps, ElementsAre(ms(250), ms(500), ms(750), ms(1000), ms(1250), ms(1500), ms(1750), ms(2000)));
  // The hard link made for this round goes again; payload and new file stay.
  EXPECT_FALSE(Exists(im.s->lineagePath(im.id, 1)));
  EXPECT_EQ(ReadAll(im.payload()), "version 1 content");
  EXPECT_TRUE(Exists(svc));

  // The recorded waits have to be cleared, or the check below would count those of the first
  // attempt.
  im.ops->sleeps.clear();
  im.ops->renameFails = nullptr;
  // A source that does not exist will not appear by waiting, so this error comes back at once,
  // without a single sleep.
  st = im.s->ReplacePayload(im.id, im.d / "missing.wim", nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isNotExist());
  EXPECT_TRUE(im.ops->sleeps.empty());
}

TEST(Lineage, RenameSucceedsAfterTransientFailures) {
  Image im;
  int failures = 3;
  im.ops->renameFails = [&](const std::string&, const std::string& to) {
    // The counter goes down only for renames onto the payload, because && stops at the first false
    // operand. It yields 3, 2 and 1 as failures and then lets the fourth rename pass, which gives
    // three waits.
    return to == im.payload() && failures-- > 0 ? EACCES : 0;
  };
  ASSERT_TRUE(im.s->ReplacePayload(im.id, im.serviced("new"), nullptr));
  EXPECT_EQ(im.ops->sleeps.size(), 3u);
  EXPECT_EQ(ReadAll(im.payload()), "new");
}

TEST(Lineage, ExistingSnapshotIsReused) {
  Image im;
  WriteAll(im.s->lineagePath(im.id, 1), "kept as it was");
  // The file already stored as version 1 is left alone, and the payload being replaced is not
  // saved over it. No result is applied afterwards, so the image still counts as version 1.
  ASSERT_TRUE(im.s->ReplacePayload(im.id, im.serviced("new"), nullptr));
  EXPECT_EQ(ReadAll(im.s->lineagePath(im.id, 1)), "kept as it was");
  // Rollback finds the current version's file present as well and leaves it.
  WriteAll(im.s->lineagePath(im.id, 1), "kept as it was");
  ASSERT_TRUE(im.s->Rollback(im.id, 1, "x"));
  EXPECT_EQ(ReadAll(im.payload()), "kept as it was");
  // Only the rollback raised the version; the swap before it did not.
  EXPECT_EQ(im.s->Get(im.id)->Version, 2);
}

// A serviced payload whose result the catalog cannot save is taken back: the
// previous file is the payload again, no retained file of this round is left, and
// memory, disk and a store opened afresh agree on the old version.
TEST(Lineage, AResultTheCatalogCannotSavePutsThePreviousPayloadBack) {
  struct Case {
    const char* name;
    // Goes to SetLineageKeep as it is: 0 means the default of three, -1 none.
    int keep;
    bool linkFails;
    const char* kept;  // a retained v1.wim there before the round, or null
  } cases[] = {
      {"snapshot linked now", 0, false, nullptr},
      {"snapshot copied now", 0, true, nullptr},
      {"no versions kept", -1, false, nullptr},
      {"snapshot there already", 0, false, "version 1 content"},
      {"snapshot there already, no links", 0, true, "version 1 content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image im;
    im.s->SetLineageKeep(c.keep);
    im.ops->linkFails = c.linkFails;
    if (c.kept != nullptr) WriteAll(im.s->lineagePath(im.id, 1), c.kept);
    std::string catalog = ReadAll(im.d / "store/catalog.json");
    // A copy, not a pointer into the store, so that it still shows the old state after the failed
    // round.
    const ImageInfo original = *im.s->Get(im.id);
    // The returned swap is what ApplyServiceResult needs to undo the exchange, so it must stay
    // alive until that call.
    auto swap = im.s->SwapPayload(im.id, im.serviced("version 2 content"), nullptr);
    ASSERT_TRUE(swap) << swap.error().message();
    EXPECT_EQ(ReadAll(im.payload()), "version 2 content");

    // A directory under the temporary name keeps the store from creating its file there, so the
    // save fails while catalog.json itself stays readable.
    ASSERT_EQ(::mkdir((im.d / "store/catalog.json.tmp").c_str(), 0755), 0);
    ServiceRecord r;
    r.Time = core::Time::Now();
    r.Result = "success";
    auto got = im.s->ApplyServiceResult(im.id, 17, Sha256Hex("version 2 content"), r, &*swap);
    ASSERT_FALSE(got);
    // Has to go before the later round, whose save needs the name again.
    ASSERT_EQ(::rmdir((im.d / "store/catalog.json.tmp").c_str()), 0);

    EXPECT_EQ(ReadAll(im.payload()), "version 1 content");
    EXPECT_EQ(ReadAll(im.d / "store/catalog.json"), catalog);
    // A retained file from before the round must survive the undo, while one made by the round
    // must not.
    if (c.kept != nullptr) {
      EXPECT_THAT(ListDir(im.s->lineageDir(im.id)), ElementsAre("v1.wim"));
    } else {
      EXPECT_TRUE(im.s->RetainedVersions(im.id).empty());
    }
    EXPECT_THAT(ListDir(im.d / "store/images"), Not(Contains(HasSubstr(".part-"))));
    // The first store answers from memory and the second reads the catalog from disk, so a
    // difference between the two would show.
    for (const StorePtr& s : {im.s, MustOpen(im.d / "store")}) {
      auto img = s->Get(im.id);
      ASSERT_TRUE(img);
      EXPECT_EQ(img->Version, original.Version);
      EXPECT_EQ(img->SHA256, original.SHA256);
      EXPECT_TRUE(img->ServiceHistory.empty());
    }
    // The next round goes as if the failed one had never been.
    im.ops->linkFails = false;
    im.service("version 2 content");
    // The failed round used up no number: this one gives version 2, not 3.
    EXPECT_EQ(im.s->Get(im.id)->Version, 2);
  }
}

// Without a retained file or a link there is nothing to put back: the image stays
// the new version in memory, and the next save of the catalog records it.
TEST(Lineage, AResultThatCannotBeTakenBackIsKeptForTheNextSave) {
  Image im;
  // Keeping nothing rules out a retained file and the failing link rules out a second name for the
  // old payload, so after the swap the old content is gone.
  im.s->SetLineageKeep(-1);
  im.ops->linkFails = true;
  auto swap = im.s->SwapPayload(im.id, im.serviced("version 2 content"), nullptr);
  ASSERT_TRUE(swap);
  ASSERT_EQ(::mkdir((im.d / "store/catalog.json.tmp").c_str(), 0755), 0);
  ServiceRecord r;
  r.Result = "success";
  ASSERT_FALSE(im.s->ApplyServiceResult(im.id, 17, Sha256Hex("version 2 content"), r, &*swap));
  ASSERT_EQ(::rmdir((im.d / "store/catalog.json.tmp").c_str()), 0);
  EXPECT_EQ(ReadAll(im.payload()), "version 2 content");
  // The save failed, yet memory must describe the file that is really there. Going back to version
  // 1 would leave a hash that does not fit the payload.
  EXPECT_EQ(im.s->Get(im.id)->Version, 2);
  EXPECT_EQ(im.s->Get(im.id)->SHA256, Sha256Hex("version 2 content"));
  // A change that has nothing to do with servicing saves the whole catalog and so carries the
  // pending version to disk.
  ASSERT_TRUE(im.s->UpdateMetadata(im.id, "img", "", ""));
  EXPECT_EQ(MustOpen(im.d / "store")->Get(im.id)->Version, 2);
}

// The same for a rollback: a failed save leaves the image at the version it had.
TEST(Lineage, ARollbackTheCatalogCannotSaveIsTakenBack) {
  for (bool linkFails : {false, true}) {
    SCOPED_TRACE(linkFails ? "no links" : "links");
    Image im;
    // One good round first, so that version 1 is retained and can be rolled back to.
    im.service("version 2 content");
    // Set only after that round, so the setting affects nothing but the rollback.
    im.ops->linkFails = linkFails;
    std::string catalog = ReadAll(im.d / "store/catalog.json");
    ASSERT_EQ(::mkdir((im.d / "store/catalog.json.tmp").c_str(), 0755), 0);
    ASSERT_FALSE(im.s->Rollback(im.id, 1, "anna"));
    ASSERT_EQ(::rmdir((im.d / "store/catalog.json.tmp").c_str()), 0);
    EXPECT_EQ(ReadAll(im.payload()), "version 2 content");
    EXPECT_EQ(ReadAll(im.d / "store/catalog.json"), catalog);
    // The copy of version 2 that the rollback would have kept is not left behind; the source,
    // version 1, is.
    EXPECT_THAT(ListDir(im.s->lineageDir(im.id)), ElementsAre("v1.wim"));
    EXPECT_THAT(ListDir(im.d / "store/images"), Not(Contains(HasSubstr(".part-"))));
    for (const StorePtr& s : {im.s, MustOpen(im.d / "store")}) {
      EXPECT_EQ(s->Get(im.id)->Version, 2);
      EXPECT_EQ(s->Get(im.id)->SHA256, Sha256Hex("version 2 content"));
      // The one record is from the servicing round. The failed rollback adds none.
      EXPECT_EQ(s->Get(im.id)->ServiceHistory.size(), 1u);
    }
  }
}

// A serviced file cut short is no new version: the image keeps the one it has.
TEST(Lineage, AServicedFileCutShortIsRefused) {
  Image im;
  // It takes a real WIM to show the refusal, since the plain text payloads of the other tests are
  // accepted.
  std::string wim = MakeWim(im.d, "v2", std::string(300000, 'y'), "9");
  const std::string cut = ReadAll(wim).substr(0, ReadAll(wim).size() / 2);
  auto swap = im.s->SwapPayload(im.id, im.serviced(cut), nullptr);
  ASSERT_FALSE(swap);
  EXPECT_TRUE(swap.error().is(wimmeta::errCutShort)) << swap.error().message();
  EXPECT_EQ(ReadAll(im.payload()), "version 1 content");
  EXPECT_TRUE(im.s->RetainedVersions(im.id).empty());
  // The whole file passes under the same name, so it was the missing half that caused the refusal.
  EXPECT_TRUE(im.s->SwapPayload(im.id, im.serviced(ReadAll(wim)), nullptr));
  EXPECT_EQ(ReadAll(im.payload()), ReadAll(wim));
}

TEST(Lineage, ListingAndPruning) {
  Image im;
  for (const char* n : {"v3.wim", "v10.wim", "v4.wim.part-123456", "v.wim", "vx.wim", "notes.txt", "v05x.wim"}) {
    WriteAll(im.s->lineageDir(im.id) + "/" + n, "x");
  }
  // Only names made of v, digits and .wim count. The order is by number, newest first: by text,
  // v10 would come before v3 only by chance of its first digit.
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(10, 3));
  EXPECT_TRUE(im.s->RetainedVersions("ffffffffffff").empty());
  // The altered ID is as long as a real one, since ../ replaces its first three characters, but it
  // must not lead out of the lineage directory.
  EXPECT_TRUE(im.s->RetainedVersions("../" + im.id.substr(3)).empty());

  for (const char* n : {"v5.wim", "v4.wim", "v2.wim"}) WriteAll(im.s->lineageDir(im.id) + "/" + n, "x");
  EXPECT_EQ(im.s->PruneAllLineage(), 2);  // 10, 5, 4 stay; 3 and 2 go
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(10, 5, 4));
  // Pruning removes only what the listing recognises, so the partial file for version 4 stays.
  EXPECT_TRUE(Exists(im.s->lineageDir(im.id) + "/v4.wim.part-123456"));
  im.s->SetLineageKeep(1);
  // Of 10, 5 and 4 only the newest is kept.
  EXPECT_EQ(im.s->PruneAllLineage(), 2);
}

// The list a keep setting would prune, then the prune itself: a file held open
// (Windows refuses to delete it) is reported as failed and stays.
TEST(Lineage, PlannedAndListedPrune) {
  Image im;
  for (const char* n : {"v1.wim", "v2.wim", "v3.wim", "v4.wim"}) WriteAll(im.s->lineageDir(im.id) + "/" + n, "x");
  EXPECT_THAT(im.s->PlanPruneAllLineage(0)[0].versions, ElementsAre(1));  // the default keeps 3
  // An image with nothing to prune has no entry in the plan at all, not an entry with an empty
  // list.
  EXPECT_TRUE(im.s->PlanPruneAllLineage(4).empty());
  auto plan = im.s->PlanPruneAllLineage(2);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].id, im.id);
  EXPECT_EQ(plan[0].name, "img");
  EXPECT_THAT(plan[0].versions, ElementsAre(2, 1));
  EXPECT_THAT(im.s->PlanPruneAllLineage(-1)[0].versions, ElementsAre(4, 3, 2, 1));
  // Planning for four different settings has deleted nothing.
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(4, 3, 2, 1));

  im.ops->removeFails = [](const std::string& p) { return p.ends_with("/v1.wim") ? EBUSY : 0; };
  im.s->SetLineageKeep(2);
  auto done = im.s->PruneAllLineageListed();
  ASSERT_EQ(done.size(), 1u);
  // Deleted versions and those that could not be deleted come in separate lists, and the failure
  // on version 1 does not stop the prune of version 2.
  EXPECT_THAT(done[0].versions, ElementsAre(2));
  EXPECT_THAT(done[0].failed, ElementsAre(1));
  EXPECT_THAT(im.s->RetainedVersions(im.id), ElementsAre(4, 3, 1));
}

TEST(Lineage, RollbackToMissingVersionChangesNothing) {
  Image im;
  std::string catalog = ReadAll(im.d / "store/catalog.json");
  auto r = im.s->Rollback(im.id, 7, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "store: no retained snapshot for version 7");
  // The refusal comes before any directory is made.
  EXPECT_FALSE(Exists(im.s->lineageDir(im.id)));
  EXPECT_EQ(ReadAll(im.d / "store/catalog.json"), catalog);
  EXPECT_TRUE(im.s->Rollback("ffffffffffff", 1, "x").error().is(ErrImageNotFound));
  EXPECT_TRUE(im.s->ReplacePayload("ffffffffffff", "x", nullptr).error().is(ErrImageNotFound));
}

TEST(Lineage, RemoveServicingDebris) {
  Image im;
  std::string images = im.d / "store/images";
  for (const char* n : {"a.wim.part-svc-1", "b.part-new-x", "c.wim.part-123", "keep.wim"}) WriteAll(images + "/" + n, "x");
  WriteAll(im.s->lineageDir(im.id) + "/v1.wim.part-svc-2", "x");
  // The files marked .part-svc- and .part-new- in the images directory are removed. A plain .part-
  // file stays, and the lineage directory is not searched.
  EXPECT_EQ(im.s->RemoveServicingDebris(), 2);
  EXPECT_TRUE(Exists(images + "/c.wim.part-123"));
  EXPECT_TRUE(Exists(images + "/keep.wim"));
  EXPECT_TRUE(Exists(im.s->lineageDir(im.id) + "/v1.wim.part-svc-2"));
}

}  // namespace
}  // namespace corvane::store
