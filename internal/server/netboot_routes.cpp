// Routes of network boot: the status and the change of its settings.
#include <mutex>

#include "internal/core/json.h"
#include "internal/server/netboot/pxe_manage.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"

namespace corvane::server {

namespace {

// Bodies of this route are a few short texts; a larger one is no settings request.
constexpr size_t kPXEConfigBodyLimit = 16384;

core::Result<PXEConfigRequest> readPXEConfigRequest(httpd::Request& r, std::shared_ptr<core::MemoryHolder> memory) {
  ASSIGN_OR_RETURN(auto obj, core::json::DecodeObject(r.Body(), {.maxBytes = kPXEConfigBodyLimit, .memory = memory}));
  PXEConfigRequest req;
  TRY(core::json::ReadBool(obj, "enabled", req.enabled));
  TRY(core::json::ReadString(obj, "interface", req.interface));
  TRY(core::json::ReadString(obj, "media_dir", req.media_dir));
  TRY(core::json::ReadString(obj, "boot_mode", req.boot_mode));
  return req;
}

}  // namespace

void Server::startPXEIfConfigured() { netboot_->startPXEIfConfigured(); }

core::Status Server::handlePXEStatus(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, netboot_->pxeStatus());
  return core::Ok();
}

core::Status Server::handlePXEConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  auto req = readPXEConfigRequest(r, bodyMemoryFor(r));
  if (!req) {
    return core::Fail(httpError(
        400, R"(body must be JSON: {"enabled": bool, "interface": "...", "media_dir": "...", "boot_mode": "secure|direct"})"));
  }
  // Two changes never interleave, their replies included.
  std::lock_guard lock(netboot_->pxeMu);
  auto status = netboot_->configureLocked(*req);
  if (!status) {
    const pxeConfigFailure& f = status.error();
    if (f.cause) return core::Fail(httpError(f.status, f.text, *f.cause));
    writeErr(w, f.status, f.text);
    return core::Ok();
  }
  writeJSON(w, 200, *status);
  return core::Ok();
}

}  // namespace corvane::server
