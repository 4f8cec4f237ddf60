/*
 * Checks the family lookups, the DISM parser, the request helpers and the JSON form against fixed
 * inputs, with no mounted image or running DISM. The expected values repeat entries and wording
 * from the built-in tables, so an edit to those can require a matching edit here.
 */
#include "internal/server/servicing/apps.h"

#include <gtest/gtest.h>

namespace corvane::server {
namespace {

TEST(ProvisionedApps, FamiliesAndTables) {
  EXPECT_EQ(packageFamilyName("Microsoft.BingWeather_4.53.52892.0_x64__8wekyb3d8bbwe"), "Microsoft.BingWeather");
  EXPECT_EQ(packageFamilyName("NoUnderscore"), "NoUnderscore");
  // Pins the table's length, so adding or removing a candidate means updating this number.
  EXPECT_EQ(removalCandidates().size(), 28u);

  // Each row runs one family through all three lookups, so it also shows which tables must not
  // match it.
  struct Case {
    const char* family;
    bool bloat, prot;
    const char* caution;
  } cases[] = {
      {"Microsoft.BingWeather", true, false, ""},
      {"microsoft.bingweather", false, false, ""},  // candidates match case-sensitively
      {"MicrosoftCorporationII.MicrosoftFamily", true, false, ""},
      {"Microsoft.Paint", false, false, "core Windows app"},
      {"microsoft.paint", false, false, "core Windows app"},  // cautions ignore case
      {"MSTEAMS", false, false, "Teams for work or school"},
      {"Microsoft.HEVCVideoExtension", false, false, "media codec"},
      {"Microsoft.VCLibs.140.00", false, true, ""},
      {"Microsoft.NET.Native.Framework.2.2", false, true, ""},
      {"Microsoft.WindowsStore", false, true, ""},
      {"Microsoft.SecHealthUI", false, true, ""},
      {"Microsoft.DesktopAppInstaller", false, true, ""},
      {"Microsoft.UI.Xaml.2.8", false, true, ""},
      {"Microsoft.MicrosoftEdge.Stable", false, true, ""},
      {"Contoso.Tool", false, false, ""},
  };
  for (const auto& c : cases) {
    // The family is streamed into the failure message because the assertion line is the same for
    // every row.
    EXPECT_EQ(isKnownBloat(c.family), c.bloat) << c.family;
    EXPECT_EQ(isProtectedFamily(c.family), c.prot) << c.family;
    EXPECT_EQ(cautionReason(c.family), c.caution) << c.family;
  }
}

TEST(ProvisionedApps, ReadsDismListing) {
  // Blocks without blank lines between them, a block without PackageName, a header,
  // and a line whose colon has no blank before it.
  std::string out =
      "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.22621.2792\r\n\r\n"
      "Image Version: 10.0.22631.2861\r\n\r\n"
      "DisplayName : Microsoft.BingNews\r\nVersion : 4.55.62231.0\r\n"
      "PackageName : Microsoft.BingNews_4.55.62231.0_neutral_~_8wekyb3d8bbwe\r\n"
      "DisplayName : Microsoft.Paint\r\n"
      "PackageName : Microsoft.Paint_11.2302.20.0_neutral_~_8wekyb3d8bbwe\r\nRegions : \r\n\r\n"
      "DisplayName : Orphan\r\nVersion : 1.0\r\n\r\n"
      "DisplayName : NoName\r\nPackageName : \r\n"
      "PackageName:Ignored_1\r\n"
      "DisplayName :   Spaced  \r\nPackageName :  Spaced_1.0_x64__abc  \r\n"
      "The operation completed successfully.\r\n";
  auto pkgs = parseProvisionedAppxPackages(out);
  // Only BingNews, Paint and Spaced survive: Orphan has no PackageName and the one for NoName is
  // empty. This is an ASSERT because the indexing below would run out of bounds on a shorter
  // result.
  ASSERT_EQ(pkgs.size(), 3u);
  EXPECT_EQ(pkgs[0].DisplayName, "Microsoft.BingNews");
  EXPECT_EQ(pkgs[0].PackageName, "Microsoft.BingNews_4.55.62231.0_neutral_~_8wekyb3d8bbwe");
  EXPECT_EQ(pkgs[0].FamilyName, "Microsoft.BingNews");
  EXPECT_EQ(pkgs[1].FamilyName, "Microsoft.Paint");
  // Paint follows BingNews without a blank line, so its repeated DisplayName is what splits the
  // two.
  EXPECT_EQ(pkgs[2].DisplayName, "Spaced");
  // Spaced is the last block, so this also covers the flush after the final line.
  EXPECT_EQ(pkgs[2].PackageName, "Spaced_1.0_x64__abc");
  EXPECT_TRUE(parseProvisionedAppxPackages("").empty());
}

TEST(ProvisionedApps, ProtectedRequestsAndRecord) {
  // Two of these names are protected; the message names VCLibs because it comes first, and shows
  // its family without version or architecture.
  EXPECT_EQ(protectedAppRequest({"Microsoft.BingNews", "Microsoft.VCLibs.140.00_14.0_x64__8wekyb3d8bbwe",
                                 "Microsoft.WindowsStore"}),
            "Microsoft.VCLibs.140.00 is part of Windows (a framework, Windows Security, Edge, or the Store) and "
            "cannot be removed here");
  EXPECT_EQ(protectedAppRequest({"Microsoft.BingNews"}), "");
  // "A_1", "A" and "A_2" all reduce to "A", which keeps the place of its first appearance.
  EXPECT_EQ(appFamilies({"A_1", "B", "A", "A_2", "C_x"}), (std::vector<std::string>{"A", "B", "C"}));

  core::json::Writer w;
  // The values are positional, in the struct's declaration order: display, package and family
  // name, recommended, protected, caution.
  ToJSON(w, ProvisionedAppxPackage{"Paint", "Microsoft.Paint_1_x", "Microsoft.Paint", false, false, "core Windows app"});
  EXPECT_EQ(w.str(), R"({"display_name":"Paint","package_name":"Microsoft.Paint_1_x","family_name":"Microsoft.Paint",)"
                     R"("recommended":false,"protected":false,"caution":"core Windows app"})");
  core::json::Writer w2;
  // An empty display name still appears in the output, whereas the empty caution drops its key.
  ToJSON(w2, ProvisionedAppxPackage{"", "X_1", "X", true, false, ""});
  EXPECT_EQ(w2.str(), R"({"display_name":"","package_name":"X_1","family_name":"X","recommended":true,"protected":false})");
}

}  // namespace
}  // namespace corvane::server
