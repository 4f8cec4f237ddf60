// Routes of the live operations, the boot client's deployment reports and
// preflight, and Wake-on-LAN.
#include "internal/server/activity/activity.h"
#include "internal/server/activity/deploy.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"

namespace corvane::server {

core::Status Server::handleOperations(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, liveOps().snapshotLiveOps());
  return core::Ok();
}

core::Status Server::handleCancelOperation(httpd::ResponseWriter& w, httpd::Request& r) {
  switch (liveOps().cancelOperation(r.PathValue("id"))) {
    case CancelResult::NotFound:
      return core::Fail(httpError(404, std::string(kNoSuchOperation)));
    case CancelResult::NotCancellable:
      return core::Fail(httpError(409, std::string(kNotCancellable)));
    case CancelResult::Cancelling:
      break;
  }
  writeJSONText(w, 200, cancellingReplyJSON());
  return core::Ok();
}

core::Status Server::handleDeployProgress(httpd::ResponseWriter& w, httpd::Request& r) {
  ASSIGN_OR_RETURN(DeployProgressReport report, withStatus(400, readDeployProgressReport(r.Body())));
  const auto* tech = r.Context().value<std::string>(ctxTechName);
  liveOps().deployProgressReport(httpd::HostOf(r.RemoteAddr()), tech ? *tech : "", report);
  w.WriteHeader(204);
  return core::Ok();
}

core::Status Server::handleDeployPreflight(httpd::ResponseWriter& w, httpd::Request& r) {
  store::StorePtr st = getStore();
  auto img = st->Get(r.PathValue("id"));
  if (!img && img.error().is(store::ErrImageNotFound)) return core::Fail(httpError(404, "image not found"));
  if (!img) return core::Fail(img.error());
  writeJSON(w, 200, deployPreflight(img->ID, img->SizeBytes, st->ImageFilePath(img->ID)));
  return core::Ok();
}

core::Status Server::handleWake(httpd::ResponseWriter& w, httpd::Request& r) {
  ASSIGN_OR_RETURN(std::string mac, withStatus(400, readWakeRequest(r.Body())));
  TRY(withStatus(400, sendMagicPacket(mac, wolSourceAddr(cfg_.DataDir), activity_->wakeTarget)));
  writeJSONText(w, 200, wakeReplyJSON(mac));
  return core::Ok();
}

}  // namespace corvane::server
