#include "internal/server/library/intake_checks.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/server/servicing/dism.h"
#include "internal/server/servicing/dism_testutil.h"

namespace corvane::server {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Begins with a space, because the expected text is a sentence with this hint appended directly.
constexpr std::string_view kHint =
    " Import a .wim (or .esd) file: one captured with DISM, or sources\\install.wim copied from Windows installation "
    "media.";

// Gives each test a folder of its own, so that files of the same name in two tests cannot meet.
class IntakeWithWims : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = core::MakeTempDir(fs::temp_directory_path().string(), "intake-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads up to `n` bytes as an upload's first bytes would be seen. The string is cut to what was
  // really read, so a file shorter than `n` leaves no NUL padding that could spoil a comparison.
  std::string head(const std::string& path, size_t n = 8) {
    std::ifstream f(path, std::ios::binary);
    std::string b(n, '\0');
    f.read(b.data(), static_cast<std::streamsize>(n));
    b.resize(static_cast<size_t>(f.gcount()));
    return b;
  }
  std::string dir_;
};

TEST_F(IntakeWithWims, NotAWIMReason) {
  std::string wim = makeTestWim(dir_, "real.wim", {});
  EXPECT_EQ(notAWIMReason(head(wim)), "");
  // Packs the WIM into a real archive, so the ZIP signature tested below comes from the zip
  // program and not from a literal.
  runOrFail("zip", {"-q", "-j", dir_ + "/a.zip", wim});
  // The rows with a cut signature hold "MSWIM" with two NULs, seven bytes given by an explicit
  // length, and "vhdx" and "PK\x03". Each is at least one byte short of its signature and must get
  // the general sentence.
  struct Case {
    std::string head;
    std::string sentence;
  } cases[] = {
      {"", "the upload was empty."},
      {head(dir_ + "/a.zip"), "this is a ZIP archive, not a Windows image."},
      {"vhdxfile", "this is a VHDX virtual disk, not a Windows image."},
      {"conectix", "this is a VHD virtual disk, not a Windows image."},
      {"MZ\x90\x00\x03\x00\x00\x00", "this is a Windows program (.exe), not a Windows image."},
      {"MZ", "this is a Windows program (.exe), not a Windows image."},
      {"MSWIM", "this file is not a Windows image (an ISO, for example, must be opened first to reach "
                "sources\\install.wim)."},
      {std::string("MSWIM\0\0", 7), "this file is not a Windows image (an ISO, for example, must be opened first to "
                                    "reach sources\\install.wim)."},
      {"vhdx", "this file is not a Windows image (an ISO, for example, must be opened first to reach "
               "sources\\install.wim)."},
      {"PK\x03", "this file is not a Windows image (an ISO, for example, must be opened first to reach "
                 "sources\\install.wim)."},
  };
  for (const auto& c : cases) EXPECT_EQ(notAWIMReason(c.head), c.sentence + std::string(kHint)) << c.head;
}

TEST_F(IntakeWithWims, MultiImageReasonOfARealWim) {
  // The last argument asks for two images, which get the names "Image 1" and "Image 2" seen in the
  // expected text.
  std::string wim = makeTestWim(dir_, "two.wim", {}, 2);
  auto images = wimmeta::ReadImages(wim);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(multiImageReason(*images),
            "this WIM holds 2 images (1 Image 1, 2 Image 2). Corvane deploys the first image of each library entry, "
            "so importing it would silently deploy \"Image 1\". Export the edition you want into its own WIM, then "
            "import that: dism /Export-Image /SourceImageFile:install.wim /SourceIndex:<n> "
            "/DestinationImageFile:edition.wim /Compress:max /CheckIntegrity");
  auto one = wimmeta::ReadImages(makeTestWim(dir_, "one.wim", {}));
  ASSERT_TRUE(one);
  // A WIM with one image passes, which is the empty string.
  EXPECT_EQ(multiImageReason(*one), "");
}

TEST(MultiImageReason, NamesEditionsAndQuoting) {
  using S = wimmeta::ImageSummary;
  EXPECT_EQ(multiImageReason({}), "");
  EXPECT_THAT(multiImageReason({S{.Index = 1, .Name = "Pro"}, S{.Index = 2, .Name = "Home"}}),
              StartsWith("this WIM holds 2 images (1 Pro, 2 Home). Corvane deploys the first image of each library "
                         "entry, so importing it would silently deploy \"Pro\"."));
  // Index 1 stands last, so this fails if the code takes the first element. Its edition holds a
  // quotation mark, which stays bare in the list and is escaped where the name is quoted.
  EXPECT_THAT(multiImageReason({S{.Index = 2, .Edition = "Core"}, S{.Index = 3}, S{.Index = 1, .Edition = "Pro\"x"}}),
              StartsWith("this WIM holds 3 images (2 Core, 3 unnamed, 1 Pro\"x). Corvane deploys the first image of "
                         "each library entry, so importing it would silently deploy \"Pro\\\"x\"."));
  // With no image of index 1 the text falls back to "index 1".
  EXPECT_THAT(multiImageReason({S{.Index = 2, .Name = "A"}, S{.Index = 3, .Name = "B"}}),
              HasSubstr("would silently deploy \"index 1\"."));
}

TEST(WimInfo, ParsesDismFields) {
  // One input covers the line rules: two carriage returns at the end of a line, a second " : "
  // inside a value, a line without separator, a line with an empty name, and "Index" twice, where
  // the later 2 wins.
  auto f = parseDismFields("Index : 1\r\nName :  Pro : Edition \r\r\nno separator\r\n : empty name\r\nIndex : 2");
  EXPECT_EQ(f, (std::map<std::string, std::string>{{"Index", "2"}, {"Name", "Pro : Edition"}}));

  auto arm = parseWimInfo("Architecture : ARM64\r\nVersion : 10.0.26100\r\n");
  EXPECT_EQ(arm.Architecture, "arm64");
  EXPECT_EQ(arm.Version, "10.0.26100");
  EXPECT_EQ(arm.Edition, "");
  EXPECT_EQ(arm.ServicePackBuild, 0);
  EXPECT_EQ(arm.String(), "arm64, NT 10.0.26100");

  // Plain newlines work too, and without architecture and version the description is the edition
  // alone.
  auto x = parseWimInfo("Edition : Professional\nServicePack Build : 2861\n");
  EXPECT_EQ(x.ServicePackBuild, 2861);
  EXPECT_EQ(x.String(), "Professional");
  // A build that is not a number reads as 0 and is no error.
  EXPECT_EQ(parseWimInfo("ServicePack Build : n/a").ServicePackBuild, 0);
  EXPECT_EQ(parseWimInfo("").String(), "unknown");
}

TEST_F(IntakeWithWims, WimOSInfoThroughDism) {
  // These variables steer the search for DISM to the fake system root: "none" is a folder this
  // test does not create, and the (x86) variable is removed.
  setenv("SystemRoot", fakeSystemRoot().c_str(), 1);
  setenv("ProgramFiles", (dir_ + "/none").c_str(), 1);
  unsetenv("ProgramFiles(x86)");
  DismTool dism;
  std::string wim = makeTestWim(dir_, "pro.wim",
                                {{"WINDOWS/ARCH", "9"},
                                 {"WINDOWS/EDITIONID", "Professional"},
                                 {"WINDOWS/VERSION/MAJOR", "10"},
                                 {"WINDOWS/VERSION/MINOR", "0"},
                                 {"WINDOWS/VERSION/BUILD", "22631"},
                                 {"WINDOWS/VERSION/SPBUILD", "2861"}});
  auto info = wimOSInfo(dism, wim);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Architecture, "x64");
  EXPECT_EQ(info->Version, "10.0.22631");
  EXPECT_EQ(info->Edition, "Professional");
  EXPECT_EQ(info->ServicePackBuild, 2861);
  EXPECT_EQ(info->String(), "x64, NT 10.0.22631, Professional");

  // Minor version and edition are left out on purpose: the version still reads 10.0.26100, and the
  // description ends without an edition.
  std::string arm = makeTestWim(dir_, "arm.wim",
                                {{"WINDOWS/ARCH", "12"}, {"WINDOWS/VERSION/MAJOR", "10"}, {"WINDOWS/VERSION/BUILD", "26100"}});
  auto a = wimOSInfo(dism, arm);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "arm64, NT 10.0.26100");

  auto missing = wimOSInfo(dism, dir_ + "/missing.wim");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading WIM info: Error: 2 - The system cannot find the file specified.");

  // The variable is removed right after the call and before the assertion, since a failing ASSERT
  // leaves the test at once and would let the setting reach later tests.
  setenv("CORVANE_FAKE_DISM_FAIL", "87", 1);
  auto failed = wimOSInfo(dism, wim);
  unsetenv("CORVANE_FAKE_DISM_FAIL");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "reading WIM info: Error: 87 - The parameter is incorrect.");
}

}  // namespace
}  // namespace corvane::server
