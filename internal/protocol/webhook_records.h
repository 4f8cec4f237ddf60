#pragma once
// The records of the webhook API: the outcome of one delivery, the settings as
// the console reads and saves them, and the test delivery.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "internal/core/error.h"
#include "internal/core/json_writer.h"
#include "internal/core/timefmt.h"

namespace corvane::protocol {

// The outcome of one background delivery.
struct WebhookDelivery {
  core::Time Time;
  std::string EventType;
  int StatusCode = 0;  // of the last reply received; left out when 0
  std::string Error;   // of the last failed attempt; empty when delivered
};
void ToJSON(core::json::Writer& w, const WebhookDelivery& d);

struct WebhookStatus {
  bool Enabled = false;
  std::string URL;
  std::string Format;
  bool SecretSet = false;
  std::vector<WebhookDelivery> Recent;  // oldest first; left out when empty
};
void ToJSON(core::json::Writer& w, const WebhookStatus& s);

struct WebhookConfigRequest {
  bool Enabled = false;
  std::string URL;
  std::string Format;
  bool RegenerateSecret = false;
};
// Unknown keys are ignored; a key of the wrong type fails.
core::Result<WebhookConfigRequest> WebhookConfigRequestFromJSON(const boost::json::object& o);

// The status, then the new secret: only in the reply to a request that made one.
struct WebhookConfigReply {
  WebhookStatus Status;
  std::string Secret;
};
void ToJSON(core::json::Writer& w, const WebhookConfigReply& r);

struct WebhookTestRequest {
  std::string URL;
  std::string Format;
};
core::Result<WebhookTestRequest> WebhookTestRequestFromJSON(const boost::json::object& o);

struct WebhookTestReply {
  bool Delivered = false;
  int StatusCode = 0;
  std::string Error;
  std::string ResponseBody;
};
void ToJSON(core::json::Writer& w, const WebhookTestReply& r);

}  // namespace corvane::protocol
