/*
 * Turns config.json into a persistedConfig and back, and reads or creates the 32-byte key stored
 * beside it. Reading goes from the file text through parseWhole and fromObject to the struct;
 * writing goes through ToJSON and platform::SaveFile. The load functions answer damage with
 * defaults, while updateConfig stops on it, because its result is written back. updateConfig holds
 * settingsLock over the whole read, change and write. saveConfigLocked takes no lock itself, so a
 * caller outside updateConfig must already hold it.
 */
#include "internal/server/settings/config.h"


#include <algorithm>
#include <cstring>
#include <filesystem>

#include <boost/json/object.hpp>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/save.h"

namespace corvane::server {

namespace json = core::json;
namespace bj = boost::json;

namespace {

constexpr const char* kConfigFile = "config.json";

// Keys match exactly or without regard to case; of several matches the last in
// the document wins, as a decoder that assigns each key in turn would leave it.
const bj::value* findKey(const bj::object& o, std::string_view key) {
  // Stays null when nothing matches; the getters then leave their output as it was.
  const bj::value* found = nullptr;
  for (const auto& kv : o) {
    // An exact match has no preference over a later one in other case, so the loop runs to the
    // end: lineage_keep 6 followed by Lineage_Keep 7 gives 7.
    if (kv.key() == key || core::EqualFold(kv.key(), key)) found = &kv.value();
  }
  return found;
}

// A missing key or a value of another type leaves `out` untouched, so the initial value in the
// struct serves as the default. The other getters keep the same rule.
void getString(const bj::object& o, std::string_view key, std::string& out) {
  if (const auto* v = findKey(o, key); v && v->is_string()) out = std::string(v->get_string());
}

// Only the last match is looked at: pxe_enabled true followed by PXE_ENABLED "x" leaves the
// default, not the earlier true.
void getBool(const bj::object& o, std::string_view key, bool& out) {
  if (const auto* v = findKey(o, key); v && v->is_bool()) out = v->get_bool();
}

void getInt(const bj::object& o, std::string_view key, int64_t& out) {
  if (const auto* v = findKey(o, key)) {
    if (auto n = json::AsInt64(*v)) out = *n;
  }
}

void getFeeds(const bj::object& o, std::string_view key, std::vector<FeedSource>& out) {
  const auto* v = findKey(o, key);
  if (!v || !v->is_array()) return;
  // Filled aside and moved to `out` at the end, so a wrong element late in the array cannot leave
  // half a list behind.
  std::vector<FeedSource> feeds;
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) return;  // a list of the wrong shape counts as absent
    FeedSource f;
    getString(e.get_object(), "url", f.url);
    getString(e.get_object(), "filename", f.filename);
    feeds.push_back(std::move(f));
  }
  out = std::move(feeds);
}

// Each key is read on its own, so one bad value does not affect the others. A new setting needs a
// line here and in ToJSON; with only one of them, the next updateConfig would lose its stored
// value.
persistedConfig fromObject(const bj::object& o) {
  persistedConfig c;
  getString(o, "image_store", c.image_store);
  getInt(o, "lineage_keep", c.lineage_keep);
  getBool(o, "pxe_enabled", c.pxe_enabled);
  getString(o, "pxe_interface", c.pxe_interface);
  getString(o, "pxe_media_dir", c.pxe_media_dir);
  getString(o, "pxe_boot_mode", c.pxe_boot_mode);
  getString(o, "server_update_mode", c.server_update_mode);
  getBool(o, "auto_backup_enabled", c.auto_backup_enabled);
  getString(o, "auto_backup_directory", c.auto_backup_directory);
  getString(o, "auto_backup_time_of_day", c.auto_backup_time_of_day);
  getInt(o, "auto_backup_retention", c.auto_backup_retention);
  getString(o, "auto_update_source_dir", c.auto_update_source_dir);
  getString(o, "auto_update_time_of_day", c.auto_update_time_of_day);
  getBool(o, "auto_update_feed_enabled", c.auto_update_feed_enabled);
  getFeeds(o, "auto_update_feed_urls", c.auto_update_feed_urls);
  getString(o, "wsus_offline_path", c.wsus_offline_path);
  getString(o, "wsus_server_url", c.wsus_server_url);
  getBool(o, "webhook_enabled", c.webhook_enabled);
  getString(o, "webhook_url", c.webhook_url);
  getString(o, "webhook_format", c.webhook_format);
  getBool(o, "disallow_saved_tech_codes", c.disallow_saved_tech_codes);
  return c;
}

// The whole file must be one JSON value (white space may follow it).
core::Result<bj::value> parseWhole(const std::string& text) {
  return json::Parse(text, {.rejectTrailing = true});
}

}  // namespace

// Leaving out empty values loses nothing, because fromObject starts from the same defaults: a
// lineage_keep of 0 is not written and reads back as 0.
void ToJSON(json::Writer& w, const persistedConfig& c) {
  w.beginObject();
  w.fieldOmit("image_store", c.image_store);
  w.fieldOmit("lineage_keep", c.lineage_keep);
  w.fieldOmit("pxe_enabled", c.pxe_enabled);
  w.fieldOmit("pxe_interface", c.pxe_interface);
  w.fieldOmit("pxe_media_dir", c.pxe_media_dir);
  w.fieldOmit("pxe_boot_mode", c.pxe_boot_mode);
  w.fieldOmit("server_update_mode", c.server_update_mode);
  w.fieldOmit("auto_backup_enabled", c.auto_backup_enabled);
  w.fieldOmit("auto_backup_directory", c.auto_backup_directory);
  w.fieldOmit("auto_backup_time_of_day", c.auto_backup_time_of_day);
  w.fieldOmit("auto_backup_retention", c.auto_backup_retention);
  w.fieldOmit("auto_update_source_dir", c.auto_update_source_dir);
  w.fieldOmit("auto_update_time_of_day", c.auto_update_time_of_day);
  w.fieldOmit("auto_update_feed_enabled", c.auto_update_feed_enabled);
  // The list is written by hand, so it needs its own test to be left out when empty. Within an
  // entry the url is written even when empty, the filename only when set.
  if (!c.auto_update_feed_urls.empty()) {
    w.key("auto_update_feed_urls").beginArray();
    for (const auto& f : c.auto_update_feed_urls) {
      w.beginObject().field("url", f.url).fieldOmit("filename", f.filename).endObject();
    }
    w.endArray();
  }
  w.fieldOmit("wsus_offline_path", c.wsus_offline_path);
  w.fieldOmit("wsus_server_url", c.wsus_server_url);
  w.fieldOmit("webhook_enabled", c.webhook_enabled);
  w.fieldOmit("webhook_url", c.webhook_url);
  w.fieldOmit("webhook_format", c.webhook_format);
  w.fieldOmit("disallow_saved_tech_codes", c.disallow_saved_tech_codes);
  w.endObject();
}

// The mutex is built on the first call, which the language makes safe between threads. It is not
// recursive: a thread that holds it must not call updateConfig.
std::mutex& settingsLock() {
  static std::mutex mu;
  return mu;
}

persistedConfig loadConfig(const std::string& dataDir) { return loadConfigFile(core::JoinPath(dataDir, kConfigFile)); }

// The caller cannot tell defaults caused by a failure from real ones, so a result from here must
// not be saved back over the file.
persistedConfig loadConfigFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return {};
  auto v = parseWhole(*text);
  if (!v || !v->is_object()) return {};
  return fromObject(v->get_object());
}

core::Status saveConfigLocked(const std::string& dataDir, const persistedConfig& settings) {
  // The webhook address in it may carry the chat service's token in its path.
  return platform::SaveFile(core::JoinPath(dataDir, kConfigFile), json::Marshal(settings, true),
                            {.mode = 0600, .temp = &core::temps::kConfig});
}

core::Status updateConfig(const std::string& dataDir, const std::function<void(persistedConfig&)>& change) {
  // Taken before the read, not just before the write; otherwise two callers could start from the
  // same old settings and the later save would undo the earlier one.
  std::lock_guard lk(settingsLock());
  // Keeps its defaults when the file does not exist yet, so the first update creates it.
  persistedConfig cfg;
  auto text = core::ReadFile(core::JoinPath(dataDir, kConfigFile));
  if (text) {
    auto v = parseWhole(*text);
    if (!v) return core::Fail(core::Wrap(v.error(), "config.json is not valid JSON"));
    if (!v->is_object()) return core::Fail(core::Error("config.json is not a JSON object"));
    cfg = fromObject(v->get_object());
  } else if (!text.error().isNotExist()) {
    return core::Fail(core::Wrap(text.error(), "reading config.json"));
  }
  // Runs with the lock held, so it should be short and must not lock again. The file is rewritten
  // even if the callback changes nothing.
  change(cfg);
  return saveConfigLocked(dataDir, cfg);
}

core::Result<std::string> loadOrCreateProfileKey(const std::string& dataDir) {
  std::string path = core::JoinPath(dataDir, "store_key");
  auto text = core::ReadFile(path);
  if (!text) {
    // Only a missing file may lead to a new key. Making one after, say, a permission error would
    // replace a key that is still in use.
    if (!text.error().isNotExist()) return core::Fail(text.error());
    std::string key(32, '\0');
    core::RandomBytes({reinterpret_cast<unsigned char*>(key.data()), key.size()});
    // Written beside and renamed into place: a crash during the first start must
    // not leave an empty or partial key that every later start refuses.
    TRY(platform::SaveFile(path, core::HexEncode(key) + "\n", {.mode = 0600, .temp = &core::temps::kStoreKey}));
    return key;
  }
  std::string key;
  // Trimming drops the newline written at creation. The length is checked as well, because valid
  // hex can still be short: 62 digits decode to 31 bytes.
  if (!core::HexDecode(core::TrimSpace(*text), key) || key.size() != 32) {
    return core::Fail(core::Errorf("profile key {} is corrupt (expected 64 hex chars)", path));
  }
  return key;
}

}  // namespace corvane::server
