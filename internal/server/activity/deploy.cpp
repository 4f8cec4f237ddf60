/*
 * Turns a boot client's JSON progress report into a checked record, and works out how much room an
 * image needs once applied. Both report readers, one for text and one for a request body, decode a
 * value and hand it to reportFrom, so the field rules exist once. The preflight reads sizes from
 * the WIM's metadata and puts failures into the reply as a note instead of returning an error.
 */
#include "internal/server/activity/deploy.h"

#include <cmath>

#include <boost/json/value.hpp>

#include "internal/core/json.h"

#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/wimmeta/wimmeta.h"

namespace corvane::server {

// Stage and percent are written even when empty or 0; the other fields are left out when empty or
// false.
void ToJSON(core::json::Writer& w, const DeployProgressReport& r) {
  w.beginObject();
  w.fieldOmit("image_id", r.ImageID);
  w.fieldOmit("image_name", r.ImageName);
  w.field("stage", r.Stage);
  w.key("percent").number(r.Percent);
  w.fieldOmit("done", r.Done);
  w.fieldOmit("failed", r.Failed);
  w.endObject();
}

namespace {

const char kBadReport[] = R"(body must be JSON: {"stage": "...", "percent": 0-100})";

// Applies the field rules to a decoded value. A missing or null field takes its default, while one
// of the wrong type fails the whole report.
core::Result<DeployProgressReport> reportFrom(const boost::json::value& v) {
  const core::Error bad(kBadReport);
  DeployProgressReport r;
  if (v.is_object()) {
    const auto& o = v.get_object();
    auto imageID = core::json::RequireString(o, "image_id");
    auto imageName = core::json::RequireString(o, "image_name");
    auto stage = core::json::RequireString(o, "stage");
    auto done = core::json::RequireBool(o, "done");
    auto failed = core::json::RequireBool(o, "failed");
    if (!imageID || !imageName || !stage || !done || !failed) return core::Fail(bad);
    r.ImageID = imageID->value_or("");
    r.ImageName = imageName->value_or("");
    r.Stage = stage->value_or("");
    r.Done = done->value_or(false);
    r.Failed = failed->value_or(false);
    // The parser stores a number as signed, unsigned or floating point depending on how it is
    // written, so 50 and 37.5 arrive as different kinds and each needs its branch. The range is
    // not checked: 250 passes as 250.
    if (auto it = o.find("percent"); it != o.end() && !it->value().is_null()) {
      const auto& p = it->value();
      if (p.is_int64()) {
        r.Percent = static_cast<double>(p.get_int64());
      } else if (p.is_uint64()) {
        r.Percent = static_cast<double>(p.get_uint64());
      } else if (p.is_double() && std::isfinite(p.get_double())) {
        r.Percent = p.get_double();
      } else {
        return core::Fail(bad);
      }
    }
  } else if (!v.is_null()) {
    return core::Fail(bad);
  }
  // Trimming comes first, so a stage of blanks counts as missing and leading blanks do not use up
  // the 80 bytes.
  r.Stage = std::string(core::TrimSpace(r.Stage));
  if (r.Stage.empty()) return core::Fail(core::Error("stage is required"));
  if (r.Stage.size() > 80) r.Stage.resize(80);
  r.ImageName = std::string(core::TrimSpace(r.ImageName));
  return r;
}

}  // namespace

core::Result<DeployProgressReport> parseDeployProgressReport(std::string_view head) {
  auto v = core::json::Parse(head);
  if (!v) return core::Fail(core::Error(kBadReport));
  return reportFrom(*v);
}

core::Result<DeployProgressReport> readDeployProgressReport(core::Reader& body,
                                                           std::shared_ptr<core::MemoryHolder> memory) {
  auto v = core::json::Decode(body, {.maxBytes = kDeployProgressBodyLimit, .memory = memory});
  // Must come before the general case: a refusal for lack of memory says nothing about the body,
  // and the caller can recognise it only if the error is passed on as it is.
  if (!v && v.error().is(core::json::ErrMemoryBusy)) return core::Fail(v.error());
  if (!v) return core::Fail(core::Error(kBadReport));
  return reportFrom(*v);
}

// Sizes that could not be read stay 0 and are left out, so the client sees no figure rather than a
// false 0.
void ToJSON(core::json::Writer& w, const DeployPreflight& p) {
  w.beginObject();
  w.field("image_id", p.ImageID);
  w.field("wim_bytes", p.WimBytes);
  w.fieldOmit("applied_bytes", p.AppliedBytes);
  w.fieldOmit("architecture", p.Architecture);
  w.fieldOmit("note", p.Note);
  w.endObject();
}

// Hard-linked data is stored once on the disk, so it is taken off: 1000 with 300 linked gives 700.
// Link bytes of 1001 out of 1000 cannot be right and are ignored, which also keeps the result from
// going negative.
int64_t appliedBytes(int64_t totalBytes, int64_t hardLinkBytes) {
  return hardLinkBytes > 0 && hardLinkBytes <= totalBytes ? totalBytes - hardLinkBytes : totalBytes;
}

DeployPreflight deployPreflight(const std::string& imageID, int64_t wimBytes,
                                const core::Result<std::string>& payloadPath) {
  // ID and WIM size are set before anything can fail, so each early return below still carries
  // them.
  DeployPreflight p{.ImageID = imageID, .WimBytes = wimBytes};
  if (!payloadPath) {
    p.Note = "could not locate the image payload: " + payloadPath.error().message();
    return p;
  }
  auto sizes = wimmeta::ReadImageSizes(*payloadPath, 1);
  if (!sizes) {
    core::log::Printf("deploy preflight: could not read WIM metadata for {}: {}", core::EscapeForLog(imageID),
                      sizes.error().message());
    p.Note = "could not read the image's expanded size: " + sizes.error().message();
    return p;
  }
  p.AppliedBytes = appliedBytes(sizes->totalBytes, sizes->hardLinkBytes);
  p.Architecture = sizes->architecture;
  return p;
}

}  // namespace corvane::server
