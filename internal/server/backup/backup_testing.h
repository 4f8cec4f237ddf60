#pragma once
// A data directory with every file a backup holds, made by the server's own code
// (auth.json, store_key, the TLS pair, the store with a profile holding secrets),
// and the sources a backup of it reads.

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/server/backup/writer.h"
#include "internal/server/library/current_store.h"
#include "internal/server/settings/config.h"
#include "internal/store/store.h"
#include "internal/tlsutil/tlsutil.h"
#include "tests/support/support.h"

namespace corvane::server::testing {

inline constexpr const char* kEventLines =
    "{\"id\":\"0123456789abcdef\",\"time\":\"2026-01-02T03:04:05Z\",\"type\":\"deploy\",\"mac\":\"aa:bb\"}\n"
    "{\"id\":\"1123456789abcdef\",\"time\":\"2026-01-02T03:05:05Z\",\"type\":\"deploy\",\"mac\":\"aa:cc\"}\n";

struct backupFixture {
  testsupport::TempDir tmp{"corvane-backup-test-"};
  std::string dataDir = core::JoinPath(tmp.path(), "data");
  std::string key;
  std::unique_ptr<CurrentStore> store;
  std::mutex authMu, eventsMu;

  backupFixture() {
    EXPECT_TRUE(core::MkdirAll(dataDir, 0755));
    testsupport::WriteFile(core::JoinPath(dataDir, "config.json"), "{\n  \"lineage_keep\": 3\n}");
    testsupport::SeedAdminPassword(dataDir, "old-password");
    key = *loadOrCreateProfileKey(dataDir);
    tlsutil::Certificate cert;
    EXPECT_TRUE(tlsutil::EnsureCert(dataDir, {}, cert));
    testsupport::WriteFile(core::JoinPath(dataDir, "events.ndjson"), kEventLines);
    testsupport::WriteFile(core::JoinPath(dataDir, "webhook_secret"), std::string(64, 'a') + "\n");
    auto st = store::Open(core::JoinPath(dataDir, "store"), key);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    protocol::DeployProfile p;
    p.Name = "Office";
    p.AdminPassword = "s3cret";
    EXPECT_TRUE((*st)->SaveProfile(p));
    testsupport::WriteFile(core::JoinPath(dataDir, "store/catalog.json"), "[]");
    testsupport::WriteFile(core::JoinPath(dataDir, "store/categories.json"), "[\n  \"Lab\"\n]");
    store = std::make_unique<CurrentStore>(*st, "default", "");
  }

  std::string storeRoot() const { return core::JoinPath(dataDir, "store"); }
  BackupSources sources() { return BackupSources{dataDir, "1.2.3", store.get(), &authMu, &eventsMu}; }
};

// Every file below `dir` but the recovery folder, with its content. With
// `ownPathAsAt`, the folder's own path inside a file (a pinned store path) reads "@",
// so the trees of two folders compare.
inline void readTreeInto(const std::string& dir, const std::string& rel, bool ownPathAsAt,
                         std::map<std::string, std::string>& out) {
  DIR* d = ::opendir(core::JoinPath(dir, rel).c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == "restore-recovery") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    ::lstat(core::JoinPath(dir, r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      readTreeInto(dir, r, ownPathAsAt, out);
      continue;
    }
    std::string text = testsupport::ReadFile(core::JoinPath(dir, r));
    for (size_t i; ownPathAsAt && (i = text.find(dir)) != std::string::npos;) text.replace(i, dir.size(), "@");
    out[r] = text;
  }
  ::closedir(d);
}
inline std::map<std::string, std::string> readTree(const std::string& dir, bool ownPathAsAt = false) {
  std::map<std::string, std::string> out;
  readTreeInto(dir, "", ownPathAsAt, out);
  return out;
}

}  // namespace corvane::server::testing
