#pragma once
// config.json in the data directory: every setting changed at run time.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"

namespace corvane::server {

struct FeedSource {
  std::string url;
  std::string filename;
};

// The keys of config.json, in file order; each is left out when empty.
struct persistedConfig {
  std::string image_store;
  int64_t lineage_keep = 0;
  bool pxe_enabled = false;
  std::string pxe_interface;
  std::string pxe_media_dir;
  std::string pxe_boot_mode;
  std::string server_update_mode;
  bool auto_backup_enabled = false;
  std::string auto_backup_directory;
  std::string auto_backup_time_of_day;
  int64_t auto_backup_retention = 0;
  std::string auto_update_source_dir;
  std::string auto_update_time_of_day;
  bool auto_update_feed_enabled = false;
  std::vector<FeedSource> auto_update_feed_urls;
  std::string wsus_offline_path;
  std::string wsus_server_url;
  bool webhook_enabled = false;
  std::string webhook_url;
  std::string webhook_format;
  bool disallow_saved_tech_codes = false;
};

void ToJSON(core::json::Writer& w, const persistedConfig& c);

// Reads <dataDir>/config.json; a missing, unreadable or malformed file gives all
// defaults, a key of the wrong type counts as absent.
persistedConfig loadConfig(const std::string& dataDir);
// The same of a settings file at `path`.
persistedConfig loadConfigFile(const std::string& path);

// Read-change-write of config.json under the settings lock. Refuses (and writes
// nothing) when config.json exists but cannot be read or is not a JSON object,
// so one damaged file never turns into a file that holds only the changed key.
core::Status updateConfig(const std::string& dataDir, const std::function<void(persistedConfig&)>& change);

// Writes `settings` as the new config.json (unique temporary file, flushed, renamed),
// mode 0600.
core::Status saveConfigLocked(const std::string& dataDir, const persistedConfig& settings);

// The process-wide settings lock; a restore takes it while it replaces config.json.
std::mutex& settingsLock();

// The 32-byte profile key in <dataDir>/store_key, created on first start.
core::Result<std::string> loadOrCreateProfileKey(const std::string& dataDir);

}  // namespace corvane::server
