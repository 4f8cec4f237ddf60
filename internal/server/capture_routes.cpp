// Routes of direct capture: begin, complete and cancel.
#include "internal/core/text.h"
#include "internal/server/capture/captures.h"
#include "internal/server/library/images.h"
#include "internal/server/library/intake_checks.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/text_bounds.h"
#include "internal/store/store.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {

// Turns requests to begin, complete and cancel a direct capture into calls on capture_, and the
// results into HTTP replies. Begin decodes, trims and checks the body before capture_ makes
// anything; complete and cancel name the session by the id in the path. Handlers write to the
// response on success and hand failures back as a Status.
core::Status Server::handleBeginCapture(httpd::ResponseWriter& w, httpd::Request& r) {
  auto decoded = decodeCaptureBeginRequest(r.Body(), kRecordBodyLimit, bodyMemoryFor(r));
  if (!decoded) return core::Fail(bodyError(decoded.error(), "body must be JSON capture metadata"));
  CaptureBeginRequest req = std::move(*decoded);
  req.Name = std::string(core::TrimSpace(req.Name));
  req.Category = std::string(core::TrimSpace(req.Category));
  if (req.Name.empty()) return core::Fail(httpError(400, "capture name is required"));
  TRY(checkTextBound("capture name", req.Name, kNameMaxChars));
  TRY(checkTextBound("capture description", req.Description, kDescriptionMaxChars, textKind::freeText));
  // An empty category is allowed and skips the normalizing, whose failure would otherwise answer
  // 400.
  if (!req.Category.empty()) {
    ASSIGN_OR_RETURN(req.Category, withStatus(400, normalizedCategoryName(req.Category)));
  }
  if (!req.CaptureIntent.empty() && req.CaptureIntent != protocol::CaptureIntentClone &&
      req.CaptureIntent != protocol::CaptureIntentDeployment) {
    return core::Fail(httpError(400, "capture_intent must be clone or deployment"));
  }
  std::string technician;
  // A technician name in the request context overrides the created_by sent in the body. Without
  // one the body's value stands and technician stays empty.
  if (const auto* tech = r.Context().value<std::string>(ctxTechName); tech && !tech->empty()) {
    req.CreatedBy = *tech;
    technician = *tech;
  }

  auto reply = capture_->begin(requestHost(r.Host()), req, technician);
  if (reply && r.Context().done()) {
    // Nobody will ever learn the password: take the drop down again.
    capture_->cancel(reply->ID);
    return core::Ok();
  }
  if (!reply) {
    const core::Error& e = reply.error();
    // These three kinds go back unwrapped, keeping their own kind and text; other failures become
    // a 500 with the setup prefix.
    if (e.is(errImageStoreFull) || e.is(errDirectCaptureUnavailable) || e.is(errTooManyCaptures)) {
      return core::Fail(e);
    }
    return core::Fail(httpError(500, "direct capture setup failed: " + e.message(), e));
  }
  writeJSON(w, 201, *reply);
  return core::Ok();
}

core::Status Server::handleCompleteCapture(httpd::ResponseWriter& w, httpd::Request& r) {
  auto img = capture_->complete(r.PathValue("id"));
  if (!img) {
    // Tested first so that an unknown id keeps its own error and does not get the "finalizing
    // capture failed" prefix.
    if (img.error().is(errCaptureSessionNotFound)) return core::Fail(img.error());
    // The session stays open: once its file is written whole, a complete goes through.
    if (img.error().is(store::ErrCapturedFileMissing)) {
      return core::Fail(httpError(409, "finalizing capture failed: " + img.error().message(), img.error()));
    }
    if (img.error().is(wimmeta::errCutShort)) {
      return core::Fail(httpError(422, "finalizing capture failed: " + cutShortReason(img.error().message())));
    }
    return core::Fail(httpError(500, "finalizing capture failed: " + img.error().message(), img.error()));
  }
  writeJSON(w, 201, *img);
  return core::Ok();
}

core::Status Server::handleCancelCapture(httpd::ResponseWriter& w, httpd::Request& r) {
  // Cancel reports nothing back, so an unknown or already cancelled id also answers 204.
  capture_->cancel(r.PathValue("id"));
  w.WriteHeader(204);
  return core::Ok();
}

}  // namespace corvane::server
