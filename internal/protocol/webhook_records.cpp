/*
 * Converts the webhook records to JSON and reads the two webhook requests from it. The status and
 * the configuration reply share one helper for their common keys, so both show the settings alike.
 * The readers stop at the first key that fails and return its error instead of a partly filled
 * request.
 */
#include "internal/protocol/webhook_records.h"

#include <boost/json/object.hpp>

#include "internal/core/json.h"

namespace corvane::protocol {

namespace json = core::json;

void ToJSON(json::Writer& w, const WebhookDelivery& d) {
  w.beginObject();
  w.field("time", d.Time);
  w.field("event_type", d.EventType);
  w.fieldOmit("status_code", d.StatusCode);
  w.fieldOmit("error", d.Error);
  w.endObject();
}

namespace {

// Writes keys without the surrounding braces, so the caller must have an object open and may add
// keys of its own before closing it.
void statusFields(json::Writer& w, const WebhookStatus& s) {
  w.field("enabled", s.Enabled);
  w.field("url", s.URL);
  w.field("format", s.Format);
  w.field("secret_set", s.SecretSet);
  if (!s.Recent.empty()) {
    w.key("recent").beginArray();
    for (const auto& d : s.Recent) ToJSON(w, d);
    w.endArray();
  }
}

}  // namespace

void ToJSON(json::Writer& w, const WebhookStatus& s) {
  w.beginObject();
  statusFields(w, s);
  w.endObject();
}

core::Result<WebhookConfigRequest> WebhookConfigRequestFromJSON(const boost::json::object& o) {
  WebhookConfigRequest r;
  TRY(json::ReadBool(o, "enabled", r.Enabled));
  TRY(json::ReadString(o, "url", r.URL));
  TRY(json::ReadString(o, "format", r.Format));
  TRY(json::ReadBool(o, "regenerate_secret", r.RegenerateSecret));
  return r;
}

// The status keys lie at the top level, not under a nested object, and an empty secret leaves no
// key.
void ToJSON(json::Writer& w, const WebhookConfigReply& r) {
  w.beginObject();
  statusFields(w, r.Status);
  w.fieldOmit("secret", r.Secret);
  w.endObject();
}

core::Result<WebhookTestRequest> WebhookTestRequestFromJSON(const boost::json::object& o) {
  WebhookTestRequest r;
  TRY(json::ReadString(o, "url", r.URL));
  TRY(json::ReadString(o, "format", r.Format));
  return r;
}

// Delivered is written even when false, while the status code, error and response body appear only
// when they hold something.
void ToJSON(json::Writer& w, const WebhookTestReply& r) {
  w.beginObject();
  w.field("delivered", r.Delivered);
  w.fieldOmit("status_code", r.StatusCode);
  w.fieldOmit("error", r.Error);
  w.fieldOmit("response_body", r.ResponseBody);
  w.endObject();
}

}  // namespace corvane::protocol
