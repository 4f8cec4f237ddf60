// The daily update-source sync: its status, the settings of every update source,
// and a run at once.
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/settings/config.h"
#include "internal/server/updates/autoupdate.h"
#include "internal/server/updates/catalog.h"

namespace corvane::server {

using core::Fail;

namespace {
// The status with the catalog this server asks.
AutoUpdateStatus withCatalog(AutoUpdateStatus s, const std::string& catalogURL) {
  s.catalog_url = catalogURL.empty() ? std::string(defaultCatalogBaseURL()) : catalogURL;
  // Must follow the line above: it judges the address actually in use, including the default put
  // in for an empty setting.
  s.catalog_set_up = catalogAddressSetUp(s.catalog_url);
  return s;
}
}  // namespace

core::Status Server::handleAutoUpdateStatus(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, withCatalog(autoUpdates_->autoUpdateStatus(), opts_.updateCatalogURL));
  return core::Ok();
}

// Nothing is saved until the body has been decoded, mapped and cleaned. Decoding and mapping
// failures share the general hint, while a rejected setting is reported with its own message.
core::Status Server::handleAutoUpdateConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad(kAutoUpdateBodyHint);
  auto obj = core::json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  if (!obj) return Fail(bodyError(obj.error(), bad));
  auto body = autoUpdateConfigFromJSON(*obj);
  if (!body) return Fail(httpError(400, bad));
  auto c = cleanAutoUpdateConfig(std::move(*body), cfg_.DataDir);
  if (!c) return Fail(httpError(400, c.error().message()));
  // Only the cleaned settings are applied, inside updateConfig's callback, to the config it hands
  // over.
  auto saved = updateConfig(cfg_.DataDir, [&](persistedConfig& p) { applyAutoUpdateConfig(*c, p); });
  if (!saved) return Fail(httpError(500, "saving config failed: " + saved.error().message(), saved.error()));
  // The folder comes from the request, so it is escaped before it goes into a log line.
  core::log::Printf("update source configured (source: {}, time: {}, feed: {})", core::EscapeForLog(c->source_dir),
                    c->time_of_day, c->feed_enabled ? "enabled" : "disabled");
  writeJSON(w, 200, withCatalog(autoUpdates_->autoUpdateStatus(), opts_.updateCatalogURL));
  return core::Ok();
}

// The run is called directly, and the reply carries what it returns.
core::Status Server::handleAutoUpdateRun(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, autoUpdates_->runAutoUpdate(kManualRun));
  return core::Ok();
}

}  // namespace corvane::server
