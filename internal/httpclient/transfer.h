#pragma once
// One request and its reply over libcurl: the hop that the redirect loop of
// httpclient.cpp repeats. libcurl follows no redirect itself.

#include <chrono>
#include <optional>
#include <string>

#include "internal/httpclient/httpclient.h"

namespace corvane::httpclient::detail {

// A sink returns this to stop reading the body without failing.
inline const core::ErrorValue errStopReading{"stop reading"};

struct Hop {
  std::string method;
  std::string url;  // normalised, http or https
  const httpd::Headers* headers = nullptr;
  const std::string* body = nullptr;
  const Options* opts = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;  // the client's time-out
};

struct HopReply {
  ResponseHead head;
  bool redirect = false;  // a 301, 302, 303, 307 or 308 with a Location
  std::string location;   // as received
  bool sinkFailed = false;  // the error came from the sink
};

// Sends `hop` and reads its reply. A redirect's body is not read and never reaches
// `sink`; any other reply goes to `sink`. Errors are bare reasons: the caller names
// the method and the address.
core::Status RunHop(const core::Context& ctx, const Hop& hop, const BodySink& sink, HopReply& out);

// The header field is one that may go out: a token name, no CR, LF or NUL in the value.
bool ValidHeaderField(std::string_view name, std::string_view value);

}  // namespace corvane::httpclient::detail
