// The install-time enable of network boot and its rollback, with the bundle check
// and the interface list given.
#include "internal/server/netboot/pxe_install.h"

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/pxe/testutil.h"
#include "internal/server/settings/config.h"

namespace corvane::server {
namespace {

// The order matters: eth0 is the address taken when the saved one is not in the list. Tests that
// expect a saved address to be kept store eth1's, so that result cannot be mistaken for the
// default choice.
const std::vector<pxe::Iface> kIfaces = {{"eth0", "192.168.50.10"}, {"eth1", "10.20.0.4"}};

class InstallEnable : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() + "/data";
    media_ = tmp_.path() + "/bundle";
    ASSERT_TRUE(core::MkdirAll(data_, 0755));
    // The pxe validation is not replaced in these tests, so the directory has to hold a boot-media
    // set that it accepts.
    pxe::testing::buildMedia(media_, {.amd64 = true, .legacyAMD64 = true});
  }
  // Runs the real enable with version "1.4.0" and a bundle check that logs its arguments as
  // "dir@version". The check passes while bundleError_ is empty and otherwise fails with that
  // text.
  core::Result<PXEInstallConfigRollback> enable(const std::string& dir, std::vector<pxe::Iface> ifaces = kIfaces) {
    return enablePXEForInstall(data_, dir, "1.4.0", ifaces, [this](const std::string& d, const std::string& v) {
      validated_.push_back(d + "@" + v);
      if (!bundleError_.empty()) return core::Status(core::Fail(core::Error(bundleError_)));
      return core::Status();
    });
  }
  std::string configText() { return testsupport::ReadFile(data_ + "/config.json"); }

  pxe::testing::TempDir tmp_;
  std::string data_, media_, bundleError_;
  std::vector<std::string> validated_;
};

TEST_F(InstallEnable, RefusalsChangeNothing) {
  const std::string before = "{\n  \"pxe_interface\": \"10.20.0.4\",\n  \"pxe_boot_mode\": \"direct\"\n}";
  testsupport::WriteFile(data_ + "/config.json", before);
  struct Case {
    std::string name, dir;
    std::vector<pxe::Iface> ifaces;
    std::string bundleError, want;
  };
  pxe::testing::TempDir empty;
  // Each case gets past the checks before its own. The relative path is quoted without its outer
  // spaces because trimming comes first, and the last case passes the bundle check, so its "pxe:"
  // message comes from the pxe validation.
  std::vector<Case> cases = {
      {"empty", "  ", kIfaces, "", "enable PXE: exact installer media directory is required"},
      {"relative", " media/bundle ", kIfaces, "", "enable PXE: installer media directory must be absolute: \"media/bundle\""},
      {"not the release bundle", media_, kIfaces, "release bundle version is \"1.3.0\"; expected \"1.4.0\"",
       "enable PXE: release bundle version is \"1.3.0\"; expected \"1.4.0\""},
      {"no interface", media_, {}, "", "enable PXE: no usable IPv4 network interface is available"},
      {"no ready set", empty.path(), kIfaces, "",
       "enable PXE: pxe: no complete amd64 or arm64 boot-media set under \"" + empty.path() + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundleError_ = c.bundleError;
    auto r = enable(c.dir, c.ifaces);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    // Compares the raw text, so even a rewrite with equal values but another layout would fail.
    EXPECT_EQ(configText(), before);
  }
}

TEST_F(InstallEnable, SavesTheSettingsAndTheRollbackPutsThemBack) {
  const std::string before = "{\n  \"lineage_keep\": 3,\n  \"pxe_interface\": \"10.9.9.9\"\n}";
  testsupport::WriteFile(data_ + "/config.json", before);
  auto r = enable(media_ + "/./");
  ASSERT_TRUE(r) << r.error().message();
  // One entry without the "/./" shows that the bundle check ran once and was given the cleaned
  // path.
  EXPECT_EQ(validated_, std::vector<std::string>{media_ + "@1.4.0"});
  // The saved address is not local any more: the preferred one is taken.
  EXPECT_EQ(configText(), "{\n  \"lineage_keep\": 3,\n  \"pxe_enabled\": true,\n  \"pxe_interface\": \"192.168.50.10\",\n"
                          "  \"pxe_media_dir\": \"" + media_ + "\"\n}");
  ASSERT_TRUE(r->Restore());
  // The file had no pxe_enabled or pxe_media_dir at first; restoring false and an empty string has
  // to make both keys disappear again.
  EXPECT_EQ(configText(), before);

  // A saved local address stays, and so does the boot mode.
  testsupport::WriteFile(data_ + "/config.json",
                         "{\n  \"pxe_interface\": \" 10.20.0.4\",\n  \"pxe_boot_mode\": \"direct\"\n}");
  // The stored address has a leading space. It still matches eth1 and is saved trimmed, while the
  // record keeps the space for Restore to write back.
  r = enable(media_);
  ASSERT_TRUE(r);
  auto c = loadConfig(data_);
  EXPECT_TRUE(c.pxe_enabled);
  EXPECT_EQ(c.pxe_interface, "10.20.0.4");
  EXPECT_EQ(c.pxe_boot_mode, "direct");
  EXPECT_EQ(r->bindIP, " 10.20.0.4");  // exactly as stored
  ASSERT_TRUE(r->Restore());
  EXPECT_EQ(configText(), "{\n  \"pxe_interface\": \" 10.20.0.4\",\n  \"pxe_boot_mode\": \"direct\"\n}");
}

// A file that is not a JSON object gets through the load and all the checks, and is reported only
// by updateConfig, hence the "save config" prefix. The text must survive the failed save.
TEST_F(InstallEnable, SaveFailureAndAnAbsentRecord) {
  testsupport::WriteFile(data_ + "/config.json", "[not an object]");
  auto r = enable(media_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("enable PXE: save config: ", 0), 0u) << r.error().message();
  EXPECT_EQ(configText(), "[not an object]");
  // A default record has recorded false, so Restore succeeds before it uses the empty dataDir.
  EXPECT_TRUE(PXEInstallConfigRollback{}.Restore());
  EXPECT_EQ(configText(), "[not an object]");
}

}  // namespace
}  // namespace corvane::server
