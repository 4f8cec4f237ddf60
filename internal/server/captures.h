#pragma once
// The begin request and reply of a direct capture, and the host a reply names.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/core/timefmt.h"
#include "internal/httpd/httpd.h"
#include "internal/protocol/protocol.h"

namespace corvane::server {

// How often the janitor sweeps expired capture sessions.
inline constexpr std::chrono::minutes captureJanitorInterval{15};

struct CaptureBeginRequest {
  std::string Name;
  std::string Description;
  std::string OSName;
  std::string Category;
  std::string CreatedBy;
  protocol::CaptureIntent CaptureIntent;
  uint64_t SourceUsedBytes = 0;  // 0 = not reported
};

// The first JSON value of `body`, read only as far as it goes. Unknown keys are
// ignored, null counts as absent, a known key of another type is an error.
core::Result<CaptureBeginRequest> decodeCaptureBeginRequest(httpd::Reader& body);

struct CaptureBeginReply {
  std::string ID;
  std::string Share;
  std::string UNCPath;
  std::string Username;
  std::string Password;
  core::Time ExpiresAt;
  uint64_t StoreFreeBytes = 0;
};
void ToJSON(core::json::Writer& w, const CaptureBeginReply& r);

// The Host header without its port and brackets; else the computer's name; else
// "localhost".
std::string requestHost(const httpd::Request& r);
std::string requestHostFrom(std::string_view hostHeader, const std::function<std::string()>& computerName);

}  // namespace corvane::server
