// Routes of the live operations, the boot client's deployment reports and
// preflight, and Wake-on-LAN.
#include "internal/server/deploy.h"
#include "internal/server/server.h"

namespace corvane::server {

void Server::handleOperations(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, liveOps.snapshotLiveOps());
}

// A new CancelResult value needs its own case here: without one the handler would end and write no
// reply.
void Server::handleCancelOperation(httpd::ResponseWriter& w, httpd::Request& r) {
  switch (liveOps.cancelOperation(r.PathValue("id"))) {
    case CancelResult::NotFound:
      return writeErr(w, 404, std::string(kNoSuchOperation));
    case CancelResult::NotCancellable:
      return writeErr(w, 409, std::string(kNotCancellable));
    case CancelResult::Cancelling:
      return writeJSONText(w, 200, cancellingReplyJSON());
  }
}

void Server::handleDeployProgress(httpd::ResponseWriter& w, httpd::Request& r) {
  // A failed read gets the fixed text, while a report that was read but does not parse gets the
  // parser's own message. Both are 400.
  auto head = readBodyPrefix(r.Body(), kDeployProgressBodyLimit);
  if (!head) return writeErr(w, 400, R"(body must be JSON: {"stage": "...", "percent": 0-100})");
  auto report = parseDeployProgressReport(*head);
  if (!report) return writeErr(w, 400, report.error().message());
  // The context may hold no technician name. The pointer is then null and the report goes on with
  // an empty name.
  const auto* tech = r.Context().value<std::string>(ctxTechName);
  liveOps.deployProgressReport(remoteHost(r.RemoteAddr()), tech ? *tech : "", *report);
  w.WriteHeader(204);
}

void Server::handleDeployPreflight(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string id = r.PathValue("id");
  // The lookup and the file path below both use this one pointer, so they ask the same store.
  store::StorePtr st = getStore();
  auto img = st->Get(id);
  if (!img) {
    if (img.error().is(store::ErrImageNotFound)) return writeErr(w, 404, "image not found");
    return writeErr(w, 500, img.error().message());
  }
  writeJSON(w, 200, deployPreflight(img->ID, img->SizeBytes, st->ImageFilePath(img->ID)));
}

core::Status Server::sendMagicPacket(std::string_view mac) {
  // The server:: qualifier is needed: inside the class, the member's own name hides the
  // three-argument function.
  return server::sendMagicPacket(mac, wolSourceAddr(cfg_.DataDir), wakeTarget);
}

void Server::handleWake(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = r.ReadBody();
  // A failed read and a failed parse end in the same Result, so both get the one 400 text below.
  core::Result<std::string> mac = body ? parseWakeRequest(*body) : core::Result<std::string>(core::Fail(body.error()));
  if (!mac) return writeErr(w, 400, R"(body must be JSON: {"mac": "AA:BB:CC:DD:EE:FF"})");
  // Wake-on-LAN has no answer, so the 200 that follows means the packet was sent, not that the
  // machine woke.
  if (auto st = sendMagicPacket(*mac); !st) return writeErr(w, 400, st.error().message());
  writeJSONText(w, 200, wakeReplyJSON(*mac));
}

}  // namespace corvane::server
