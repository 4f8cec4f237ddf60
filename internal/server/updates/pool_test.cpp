#include "internal/server/updates/pool.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/server/servicing/dism_testutil.h"
#include "tests/support/support.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

void touch(const std::string& path, std::string_view content = "pkg") {
  fs::create_directories(fs::path(path).parent_path());
  testsupport::WriteFile(path, content);
}

protocol::ServiceRecord rec(const std::string& result, std::vector<std::string> packages,
                            std::vector<std::string> skipped = {}, int64_t version = 0, int64_t rolledBackTo = 0) {
  protocol::ServiceRecord r;
  r.Result = result;
  r.Packages = std::move(packages);
  r.Skipped = std::move(skipped);
  r.Version = version;
  r.RolledBackTo = rolledBackTo;
  return r;
}

imageTarget win11Client(int64_t ubr = 2861) {
  imageTarget t;
  t.Arch = "x64";
  t.Build = 22631;
  t.UBR = ubr;
  t.Client = true;
  t.Info = {"x64", "10.0.22631", "Professional", 0};
  return t;
}

TEST(Pool, ListsPackagesSortedWithSlashes) {
  testsupport::TempDir root("corvane-pool-");
  EXPECT_TRUE(listPackages(root.path()).value().empty());
  EXPECT_FALSE(listPackages(root.join("missing")));
  touch(root.join("catalog/windows-11-version-24h2-x64/windows11.0-kb5040435-x64.msu"));
  touch(root.join("extra/NDP481-KB5041969-x64.Cab"));
  touch(root.join("Loose.MSU"));
  touch(root.join("notes.msu.txt"));
  touch(root.join("deep/a/b/c.cab"));
  EXPECT_THAT(listPackages(root.path()).value(),
              ElementsAre("Loose.MSU", "catalog/windows-11-version-24h2-x64/windows11.0-kb5040435-x64.msu",
                          "deep/a/b/c.cab", "extra/NDP481-KB5041969-x64.Cab"));
}

// Folders deleted and made again while the pool is listed: every listing succeeds
// and names every file that stays, whatever the churn took away meanwhile.
TEST(Pool, ListingGoesOnWhileFoldersComeAndGo) {
  testsupport::TempDir root("corvane-pool-churn-");
  const std::vector<std::string> stay = {"a/windows11.0-kb5040442-x64.msu", "m/n/o/ndp481-kb5041969-x64.cab",
                                         "root.msu", "z/last.cab"};
  for (const auto& f : stay) touch(root.join(f));
  std::atomic<int> rounds{0};
  std::jthread churn([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      for (const char* top : {"b", "n", "y"}) {
        std::string dir = root.join(std::string(top) + "/x" + std::to_string(i % 3) + "/y");
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::ofstream(dir + "/p.msu") << "p";
        fs::remove_all(root.join(top), ec);
      }
      ++rounds;
    }
  });
  int listings = 0;
  while (listings < 1000 || rounds < 100) {
    auto got = listPackages(root.path());
    ASSERT_TRUE(got) << got.error().message();
    for (const auto& f : stay) ASSERT_TRUE(std::binary_search(got->begin(), got->end(), f)) << f;
    ++listings;
  }
}

TEST(Pool, ManifestMergeAndFormat) {
  testsupport::TempDir root("corvane-pool-");
  std::string set = root.join("catalog/windows-11-version-23h2-x64");
  fs::create_directories(set);
  EXPECT_TRUE(readPoolManifest(set).updates.empty());
  poolUpdate os{"os", "2024-06 Cumulative Update (KB5039212) (22631.3737)", "KB5039212", "2024-06", "22631.3737",
                core::Time(), {"a.msu"}, "catalog"};
  poolUpdate dotnet = os;
  dotnet.kind = "dotnet";
  poolUpdate noKB{"", "Loose thing", "", "", "", core::Time::FromUnix(1700000000), {"x.cab"}, ""};
  ASSERT_TRUE(recordPoolUpdates(set, "Windows 11 Version 23H2 x64", {os, noKB}));
  poolUpdate os2 = os;
  os2.files = {"b.msu"};
  ASSERT_TRUE(recordPoolUpdates(set, "", {os2, dotnet, noKB}));
  auto m = readPoolManifest(set);
  EXPECT_EQ(m.set, "Windows 11 Version 23H2 x64");
  ASSERT_EQ(m.updates.size(), 4u);
  EXPECT_EQ(m.updates[0].files, std::vector<std::string>{"b.msu"});  // replaced in place, files included
  EXPECT_EQ(m.updates[1].title, "Loose thing");
  EXPECT_EQ(m.updates[2].kind, "dotnet");
  EXPECT_EQ(m.updates[3].title, "Loose thing");
  EXPECT_TRUE(m.updates[0].date.isZero());
  EXPECT_EQ(m.updates[1].date, core::Time::FromUnix(1700000000));

  std::string text = testsupport::ReadFile(set + "/corvane-updates.json");
  EXPECT_TRUE(text.starts_with("{\n  \"set\": \"Windows 11 Version 23H2 x64\",\n  \"updates\": [\n    {\n      \"kind\": \"os\","));
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"date\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((set + "/corvane-updates.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> left;
  for (auto& e : fs::directory_iterator(set)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"corvane-updates.json"});

  testsupport::WriteFile(set + "/corvane-updates.json", "{not json");
  EXPECT_TRUE(readPoolManifest(set).updates.empty());
}

TEST(Pool, TitlesBuildsAndOrder) {
  auto t = parseUpdateTitle(" 2024-06 Cumulative Update for Windows 11 Version 23H2 for x64-based Systems (kb5039212) "
                            "(22631.3737) ");
  EXPECT_EQ(t.month, "2024-06");
  EXPECT_EQ(t.kb, "KB5039212");
  EXPECT_EQ(t.build, 22631);
  EXPECT_EQ(t.ubr, 3737);
  EXPECT_EQ(parseUpdateTitle("Update (KB12345)").kb, "");
  EXPECT_EQ(updateKindFromTitle("2024-06 Cumulative Update for .NET Framework 3.5 and 4.8.1 for Windows 11"), "dotnet");
  EXPECT_EQ(updateKindFromTitle("2024-06 Cumulative Update for Windows 11"), "os");
  EXPECT_EQ(updateKindFromTitle("Cumulative Update for Microsoft server operating system"), "os");
  EXPECT_EQ(updateKindFromTitle("Servicing Stack Update"), "");
  EXPECT_TRUE(parseBuild(" 22631.3737 ").ok);
  EXPECT_FALSE(parseBuild("22631").ok);
  EXPECT_EQ(parseBuild("22631.x").build, 22631);
  EXPECT_FALSE(parseBuild("22631.x").ok);
  EXPECT_EQ(kbNumber("kb5039212"), 5039212);
  EXPECT_EQ(kbNumber("junk"), 0);

  poolUpdate a{"os", "a", "KB1", "2024-06", "22631.3737", core::Time::FromUnix(10), {}, ""};
  poolUpdate b = a;
  EXPECT_FALSE(newerUpdate(a, b));
  b.month = "";
  EXPECT_TRUE(newerUpdate(a, b));  // an empty month is older than any
  b = a;
  b.build = "22631.3880";
  EXPECT_TRUE(newerUpdate(b, a));
  b = a;
  b.date = core::Time::FromUnix(20);
  EXPECT_TRUE(newerUpdate(b, a));
  b = a;
  b.kb = "KB2";
  EXPECT_TRUE(newerUpdate(b, a));
  EXPECT_FALSE(newerUpdate(a, b));

  EXPECT_EQ(setLabel("windows-11-version-24h2-x64"), "Windows 11 version 24H2 x64");
  EXPECT_EQ(setLabel("windows-10-version-22h2-x86"), "Windows 10 version 22H2 x86");
  EXPECT_EQ(setLabel("my-own-set"), "my own set");
  EXPECT_EQ(archMarker(" AMD64 "), "x64");
  EXPECT_EQ(archMarker("arm"), "");
}

TEST(Pool, ImageTargetFromTheWimXml) {
  testsupport::TempDir d("corvane-target-");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> props;
    const char* arch;
    int64_t build;
    bool client;
    const char* version;
    const char* edition;
    const char* setDir;
  } cases[] = {
      {"win11",
       {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/MAJOR", "10"}, {"WINDOWS/VERSION/MINOR", "0"},
        {"WINDOWS/VERSION/BUILD", "22631"}, {"WINDOWS/VERSION/SPBUILD", "2861"}, {"WINDOWS/EDITIONID", "Professional"},
        {"WINDOWS/INSTALLATIONTYPE", "Client"}},
       "x64", 22631, true, "10.0.22631", "Professional", "windows-11-version-23h2-x64"},
      // No MAJOR in the XML: the version is inferred from the build.
      {"no major", {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/BUILD", "19045"}, {"WINDOWS/EDITIONID", "Enterprise"}},
       "x64", 19045, true, "10.0.19045", "Enterprise", "windows-10-version-22h2-x64"},
      // NT 6.1: the XML's own version, so the image is recognised (and refused a set) as Windows 7.
      {"win7",
       {{"WINDOWS/ARCH", "0"}, {"WINDOWS/VERSION/MAJOR", "6"}, {"WINDOWS/VERSION/MINOR", "1"},
        {"WINDOWS/VERSION/BUILD", "7601"}, {"WINDOWS/EDITIONID", "Professional"}, {"WINDOWS/INSTALLATIONTYPE", "Client"}},
       "x86", 7601, true, "6.1.7601", "Professional", ""},
      {"server",
       {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/BUILD", "20348"}, {"WINDOWS/EDITIONID", "ServerStandard"},
        {"WINDOWS/INSTALLATIONTYPE", "Server Core"}},
       "x64", 20348, false, "10.0.20348", "ServerStandard", ""},
      {"server edition without the word",
       {{"WINDOWS/ARCH", "9"}, {"WINDOWS/VERSION/BUILD", "20348"}, {"WINDOWS/EDITIONID", "Datacenter"},
        {"WINDOWS/INSTALLATIONTYPE", "Server"}},
       "x64", 20348, false, "10.0.20348", "Datacenter (Server)", ""},
      {"winpe",
       {{"WINDOWS/ARCH", "12"}, {"WINDOWS/VERSION/BUILD", "26100"}, {"WINDOWS/EDITIONID", "WindowsPE"},
        {"WINDOWS/INSTALLATIONTYPE", "WindowsPE"}},
       "arm64", 26100, false, "10.0.26100", "WindowsPE", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wim = makeTestWim(d.path(), std::string(c.name) + ".wim", c.props);
    auto t = readImageTarget(wim, false);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Arch, c.arch);
    EXPECT_EQ(t->Build, c.build);
    EXPECT_EQ(t->Client, c.client);
    EXPECT_EQ(t->Info.Version, c.version);
    EXPECT_EQ(t->Info.Edition, c.edition);
    EXPECT_EQ(imageUpdateSetDir(*t), c.setDir);
  }
  auto win7 = readImageTarget(d.join("win7.wim"), false).value();
  EXPECT_EQ(win7.Info.String(), "x86, NT 6.1.7601, Professional");

  // Not a WIM: without fallback the reader's error; with it, DISM's as well.
  testsupport::WriteFile(d.join("junk.wim"), std::string(300, 'j'));
  EXPECT_FALSE(readImageTarget(d.join("junk.wim"), false));
  DismStandin standin;
  auto fb = readImageTarget(d.join("junk.wim"), true);
  ASSERT_FALSE(fb);
  EXPECT_THAT(fb.error().message(), testing::HasSubstr("; DISM: reading WIM info: Error: 11"));
}

TEST(Pool, HistoryReplayAndRollback) {
  std::vector<protocol::ServiceRecord> h = {
      rec("success", {"a.msu"}, {"s.msu"}),           // v2
      rec("no-change", {}, {"n.msu"}),                // settled, not applied
      rec("failure", {"f.msu"}),                      // nothing
      rec("success", {"b.msu"}, {}, 3),               // v3
      rec("success", {}, {}, 4, 2),                   // rollback to v2
  };
  auto st = settledState(h);
  EXPECT_EQ(st.applied, (std::set<std::string>{"a.msu"}));
  EXPECT_EQ(st.settled, (std::set<std::string>{"a.msu", "n.msu", "s.msu"}));
  // A rollback to the version before the first run makes its file pending again.
  h.push_back(rec("success", {}, {}, 5, 1));
  EXPECT_TRUE(settledState(h).applied.empty());
  // A rollback to a version the history does not show leaves the sets.
  auto unknown = settledState({rec("success", {"a.msu"}), rec("success", {}, {}, 0, 9)});
  EXPECT_EQ(unknown.applied, (std::set<std::string>{"a.msu"}));
}

class Classify : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = "catalog/windows-11-version-23h2-x64";
    std::string dir = root_.join(set_);
    auto os = [](const char* kb, const char* month, const char* build, const char* file) {
      return poolUpdate{"os",
                        fmt::format("{} Cumulative Update for Windows 11 Version 23H2 ({}) ({})", month, kb, build),
                        kb, month, build, core::Time(), {file}, "catalog"};
    };
    touch(dir + "/windows11.0-kb5037771-x64.msu");
    touch(dir + "/windows11.0-kb5039212-x64.msu");
    touch(dir + "/windows11.0-kb5040442-x64.msu");
    ASSERT_TRUE(recordPoolUpdates(dir, "Windows 11 Version 23H2 x64",
                                  {os("KB5037771", "2024-05", "22631.3593", "windows11.0-kb5037771-x64.msu"),
                                   os("KB5039212", "2024-06", "22631.3737", "windows11.0-kb5039212-x64.msu"),
                                   os("KB5040442", "2024-07", "22631.3880", "windows11.0-kb5040442-x64.msu")}));
    touch(root_.join("loose/windows10.0-kb5040427-x64.msu"));
    touch(root_.join("loose/windows11.0-kb5040442-x86.msu"));
    touch(root_.join("loose/tool.cab"));
    touch(root_.join(set_ + "/windows11.0-kb5041585-x64_0123abcd.msu"));  // in no manifest entry
  }

  poolClassification classify(const imageTarget& t, const std::vector<protocol::ServiceRecord>& history) {
    return classifyPool(imageUpdateSetDir(t), history, root_.path(), t, listPackages(root_.path()).value());
  }

  const PendingUpdate* find(const poolClassification& c, std::string_view titlePart) {
    for (const auto& u : c.updates) {
      if (u.title.find(titlePart) != std::string::npos) return &u;
    }
    return nullptr;
  }

  testsupport::TempDir root_{"corvane-classify-"};
  std::string set_;
};

TEST_F(Classify, EffectiveRevisionAvailableInstalledAndOther) {
  std::string applied = set_ + "/windows11.0-kb5039212-x64.msu";
  auto c = classify(win11Client(), {rec("success", {applied})});
  auto* newest = find(c, "KB5040442) (22631.3880)");
  ASSERT_NE(newest, nullptr);
  EXPECT_EQ(newest->status, "available");
  EXPECT_TRUE(newest->recommended);
  auto* old = find(c, "KB5037771");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->status, "installed");
  EXPECT_EQ(old->note, "the image is already at 22631.3737");
  EXPECT_EQ(find(c, "KB5039212"), nullptr);  // applied: not listed

  // An undescribed set-folder file is its own group, titled by its name, kind "os".
  auto* own = find(c, "windows11.0-kb5041585-x64_0123abcd.msu");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->kind, "os");
  auto* x86 = find(c, "windows11.0-kb5040442-x86.msu");
  ASSERT_NE(x86, nullptr);
  EXPECT_EQ(x86->status, "other");
  EXPECT_EQ(x86->note, "for x86");
  auto* win10 = find(c, "windows10.0-kb5040427-x64.msu");
  ASSERT_NE(win10, nullptr);
  EXPECT_EQ(win10->status, "other");
  EXPECT_EQ(win10->note, "for Windows 10");
  auto* tool = find(c, "tool.cab");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->status, "available");
  EXPECT_FALSE(tool->recommended);  // no architecture in its name

  EXPECT_EQ(c.updates.front().status, "available");
  EXPECT_EQ(c.updates.back().status, "other");
  EXPECT_TRUE(std::is_sorted(c.pending.begin(), c.pending.end()));
  EXPECT_THAT(c.pending, testing::Contains(set_ + "/windows11.0-kb5040442-x64.msu"));
  EXPECT_THAT(c.pending, testing::Not(testing::Contains(set_ + "/windows11.0-kb5037771-x64.msu")));

  // Rolled back to before that run: the file is pending again and the revision falls back.
  auto back = classify(win11Client(), {rec("success", {applied}, {}, 2), rec("success", {}, {}, 3, 1)});
  ASSERT_NE(find(back, "KB5039212"), nullptr);
  EXPECT_EQ(find(back, "KB5039212")->status, "superseded");
  EXPECT_EQ(find(back, "KB5039212")->note, "replaced by 2024-07 KB5040442");
  EXPECT_EQ(find(back, "KB5037771")->status, "superseded");
}

TEST_F(Classify, ServerAndOtherSetsAreOther) {
  imageTarget server = win11Client();
  server.Client = false;
  server.Info.Edition = "ServerStandard";
  auto c = classify(server, {});
  EXPECT_EQ(find(c, "KB5040442) (22631.3880)")->status, "other");
  EXPECT_EQ(find(c, "KB5040442) (22631.3880)")->note, "for Windows client editions");

  imageTarget w24 = win11Client();
  w24.Build = 26100;
  w24.Info.Version = "10.0.26100";
  auto o = classify(w24, {});
  EXPECT_EQ(find(o, "KB5040442) (22631.3880)")->note, "for Windows 11 version 23H2 x64");
  EXPECT_TRUE(o.pending.size() < c.pending.size() + 10);
}

// Releases before Windows 10 have package families of their own: nothing of
// another release is offered to them, and theirs are offered to no other.
TEST_F(Classify, OlderReleasesAreOfferedOnlyTheirOwnPackages) {
  touch(root_.join("loose/windows6.1-kb4534310-x64.msu"));
  touch(root_.join("loose/windows8.1-kb5034171-x64.msu"));
  touch(root_.join("loose/windows8-rt-kb4556840-x64.msu"));
  auto legacy = [](const char* version, int64_t build) {
    imageTarget t = win11Client(0);
    t.Build = build;
    t.Info.Version = version;
    return t;
  };
  struct Want {
    const char* file;
    const char* status;  // empty: not listed
    const char* note;
    bool recommended;
  };
  struct Case {
    const char* name;
    imageTarget target;
    std::vector<Want> want;
  } cases[] = {
      {"NT 6.1",
       legacy("6.1.7601", 7601),
       {{"windows10.0-kb5040427-x64.msu", "other", "for Windows 10", false},
        {"windows11.0-kb5041585-x64_0123abcd.msu", "other", "for Windows 11 version 23H2 x64", false},
        {"KB5040442) (22631.3880)", "other", "for Windows 11 version 23H2 x64", false},
        {"windows8.1-kb5034171-x64.msu", "other", "for Windows 8.1", false},
        {"windows8-rt-kb4556840-x64.msu", "other", "for Windows 8", false},
        {"windows6.1-kb4534310-x64.msu", "available", "", true}}},
      {"NT 6.3",
       legacy("6.3.9600", 9600),
       {{"windows10.0-kb5040427-x64.msu", "other", "for Windows 10", false},
        {"windows6.1-kb4534310-x64.msu", "other", "for Windows 7", false},
        {"windows8.1-kb5034171-x64.msu", "available", "", true}}},
      {"Windows 11",
       win11Client(),
       {{"windows6.1-kb4534310-x64.msu", "other", "for Windows 7", false},
        {"windows8.1-kb5034171-x64.msu", "other", "for Windows 8.1", false},
        {"windows10.0-kb5040427-x64.msu", "other", "for Windows 10", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = classify(c.target, {});
    for (const auto& w : c.want) {
      SCOPED_TRACE(w.file);
      auto* u = find(got, w.file);
      ASSERT_NE(u, nullptr);
      EXPECT_EQ(u->status, w.status);
      EXPECT_EQ(u->note, w.note);
      EXPECT_EQ(u->recommended, w.recommended);
    }
  }
  auto win7 = classify(legacy("6.1.7601", 7601), {});
  EXPECT_THAT(win7.pending, ElementsAre("loose/tool.cab", "loose/windows6.1-kb4534310-x64.msu"));
  EXPECT_EQ(legacy("6.1.7601", 7601).family(), "windows6.1");
  EXPECT_EQ(legacy("6.3.9600", 9600).family(), "windows8.1");
  EXPECT_EQ(legacy("6.2.9200", 9200).family(), "windows8-rt");
  EXPECT_EQ(legacy("10.0.19045", 19045).family(), "windows10.0");
}

TEST_F(Classify, NoChangeSkipDoesNotRaiseTheRevision) {
  std::string skipped = set_ + "/windows11.0-kb5039212-x64.msu";
  auto c = classify(win11Client(), {rec("no-change", {}, {skipped})});
  EXPECT_EQ(find(c, "KB5039212"), nullptr);  // settled
  EXPECT_EQ(find(c, "KB5037771")->status, "superseded");  // still at 2861: not installed
}

}  // namespace
}  // namespace corvane::server
