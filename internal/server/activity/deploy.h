#pragma once
// The boot client's deployment routes: the progress report body and the image
// preflight record.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/memory_budget.h"
#include "internal/core/reader.h"

namespace corvane::server {

// Body of POST /api/v1/deploy/progress.
struct DeployProgressReport {
  std::string ImageID;    // not used by the server
  std::string ImageName;  // taken from the first report of a deployment
  std::string Stage;
  double Percent = 0;
  bool Done = false;
  bool Failed = false;
};
void ToJSON(core::json::Writer& w, const DeployProgressReport& r);

// The most of a progress report body that is looked at.
inline constexpr size_t kDeployProgressBodyLimit = 8192;

// Decodes the first JSON value of `head` (unknown keys ignored) and checks the
// stage: trimmed, required, cut to 80 bytes; the image name is trimmed. Errors (all
// 400): `body must be JSON: {"stage": "...", "percent": 0-100}` and "stage is
// required".
core::Result<DeployProgressReport> parseDeployProgressReport(std::string_view head);
// The same from a request body whose value must end within its first 8,192 bytes;
// the rest stays unread.
// Its value draws from the body's holder `memory` when given; a refusal is
// ErrMemoryBusy's.
core::Result<DeployProgressReport> readDeployProgressReport(core::Reader& body,
                                                           std::shared_ptr<core::MemoryHolder> memory = nullptr);

// Reply of GET /api/v1/images/{id}/preflight.
struct DeployPreflight {
  std::string ImageID;
  int64_t WimBytes = 0;
  int64_t AppliedBytes = 0;
  std::string Architecture;
  std::string Note;
};
void ToJSON(core::json::Writer& w, const DeployPreflight& p);

// Bytes the image takes once applied: the total less the hard-link bytes when
// those are above 0 and not above the total.
int64_t appliedBytes(int64_t totalBytes, int64_t hardLinkBytes);

// The preflight of a catalog image, given its ID, the WIM size of its record and
// the lookup of its payload path. Never fails: what cannot be read goes into Note.
DeployPreflight deployPreflight(const std::string& imageID, int64_t wimBytes,
                                const core::Result<std::string>& payloadPath);

}  // namespace corvane::server
