// Routes of the outgoing webhooks: the settings with the signing secret, and a
// test delivery.
#include <boost/json/object.hpp>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/server/activity/activity.h"
#include "internal/server/reply.h"
#include "internal/server/server.h"
#include "internal/server/settings/config.h"
#include "internal/server/text_bounds.h"

namespace corvane::server {

namespace json = core::json;

namespace {

// The test route passes this as maxBytes to the decoder; a longer body gets the same 400 as
// malformed JSON.
constexpr size_t kWebhookTestBodyLimit = 8192;

bool httpURL(std::string_view url) { return core::HasPrefix(url, "http://") || core::HasPrefix(url, "https://"); }

// "test-" and the UTC date and time as 14 digits.
std::string testEventID(core::Time now) {
  std::string t = now.formatUTC();  // 2026-01-02T03:04:05[.n]Z
  std::string digits;
  // The first 19 characters end at the seconds, which keeps a fraction out of the ID:
  // 2026-01-02T03:04:05.678Z gives test-20260102030405. Two tests within one second therefore
  // share an ID.
  for (char c : t.substr(0, 19)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return "test-" + digits;
}

}  // namespace

Webhooks& Server::webhooks() { return activity_->webhooks; }

void Server::dispatchWebhook(const protocol::Event& e) { webhooks().dispatch(e); }

core::Status Server::handleWebhookStatus(httpd::ResponseWriter& w, httpd::Request&) {
  // The status tells whether a secret is set, but never carries the secret itself.
  writeJSON(w, 200, webhooks().status());
  return core::Ok();
}

core::Status Server::handleWebhookConfig(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"enabled": bool, "url": "...", "regenerate_secret": bool})";
  auto body = json::DecodeObject(r.Body(), {.maxBytes = kRecordBodyLimit, .memory = bodyMemoryFor(r)});
  // An empty body is refused here like any other that is not a JSON object; the test route accepts
  // one.
  if (!body) return core::Fail(bodyError(body.error(), bad));
  auto req = protocol::WebhookConfigRequestFromJSON(*body);
  if (!req) return core::Fail(httpError(400, bad));

  // Trimming comes before the checks, so a URL of blanks counts as empty and the saved address has
  // no blanks around it.
  const std::string url(core::TrimSpace(req->URL));
  // The length is checked even when webhooks are being switched off, while the scheme matters only
  // for enabling them.
  TRY(checkTextBound("webhook URL", url, kURLMaxChars));
  if (req->Enabled) {
    if (url.empty()) return core::Fail(httpError(400, "a URL is required to enable webhooks"));
    if (!httpURL(url)) return core::Fail(httpError(400, "url must start with http:// or https://"));
  }
  const std::string format = normalizeWebhookFormat(req->Format);
  // A new secret is made first: the settings are saved only with it in hand.
  std::string secret;
  if (req->RegenerateSecret) {
    // A failure here returns 500 with the settings still untouched.
    ASSIGN_OR_RETURN(secret, withStatus(500, newWebhookSecret()));
  }
  persistedConfig before;
  if (auto st = updateConfig(cfg_.DataDir, [&](persistedConfig& c) {
        // Copied inside the callback, so it holds exactly the state this update replaces, ready
        // for putting back if the secret cannot be saved.
        before = c;
        c.webhook_enabled = req->Enabled;
        c.webhook_url = url;
        c.webhook_format = format;
      });
      !st) {
    return core::Fail(httpError(500, "saving config failed: " + st.error().message(), st.error()));
  }
  // Deliveries still waiting for the old address would hold up the next event.
  webhooks().settingsChanged();

  // This status is taken before the secret is written, so for a first secret it may still say that
  // none is set; SecretSet is corrected below.
  protocol::WebhookConfigReply reply{.Status = webhooks().status()};
  if (req->RegenerateSecret) {
    if (auto st = saveWebhookSecret(cfg_.DataDir, secret); !st) {
      // Reported as not saved: the settings go back to what they were.
      if (auto back = updateConfig(cfg_.DataDir, [&](persistedConfig& c) {
            // Only the three webhook fields are restored. Assigning the whole of before would also
            // undo other settings changed since the first update.
            c.webhook_enabled = before.webhook_enabled;
            c.webhook_url = before.webhook_url;
            c.webhook_format = before.webhook_format;
          });
          !back) {
        core::log::Printf("WARNING: the webhook settings could not be put back after the secret failed to save: {}",
                          back.error().message());
      }
      webhooks().settingsChanged();
      // The reply carries the error of saving the secret; a failure to put the settings back goes
      // to the log only.
      return core::Fail(httpError(500, "saving webhook secret failed: " + st.error().message(), st.error()));
    }
    // This is the one place where a reply gets the secret, and only once it is stored.
    reply.Secret = std::move(secret);
    reply.Status.SecretSet = true;
  }
  // The path of a webhook address can hold a token, so the log gets the redacted form.
  core::log::Printf("webhook config updated: enabled={} url={}", req->Enabled, core::Quote(redactWebhookURL(url)));
  writeJSON(w, 200, reply);
  return core::Ok();
}

core::Status Server::handleWebhookTest(httpd::ResponseWriter& w, httpd::Request& r) {
  const std::string bad = R"(body must be JSON: {"url": "...", "format": "..."} (both optional))";
  protocol::WebhookTestRequest req;
  if (auto body = json::DecodeObject(r.Body(), {.maxBytes = kWebhookTestBodyLimit, .memory = bodyMemoryFor(r)}); body) {
    auto parsed = protocol::WebhookTestRequestFromJSON(*body);
    if (!parsed) return core::Fail(httpError(400, bad));
    // With an empty body the decoder reports "EOF", and req keeps its default values, which leads
    // to the saved address below.
    req = std::move(*parsed);
  } else if (body.error().message() != "EOF") {
    return core::Fail(httpError(400, bad));
  }

  persistedConfig cfg = loadConfig(cfg_.DataDir);
  std::string url(core::TrimSpace(req.URL));
  std::string format = req.Format;
  if (url.empty()) {
    // Address and format are taken as a pair: without a URL in the request, its format is ignored
    // too.
    url = cfg.webhook_url;
    format = cfg.webhook_format;
  }
  if (url.empty()) return core::Fail(httpError(400, "enter a webhook URL first, or save one, before sending a test"));
  // A saved address needs this check as well, since one stored with webhooks switched off was not
  // checked for its scheme.
  if (!httpURL(url)) return core::Fail(httpError(400, "url must start with http:// or https://"));

  core::Time now = core::Time::Now();
  protocol::Event e{.ID = testEventID(now),
                    .Time = now,
                    .Type = "deploy",
                    .Result = "success",
                    .Technician = operatorName(r),
                    .Serial = "TEST-SERIAL",
                    .Model = "Corvane Test",
                    .Hostname = "corvane-test",
                    .ImageName = "test event",
                    .DurationS = 42,
                    .Message = "This is a test event from Corvane. No machine was imaged."};
  // Delivered directly and with the result in hand, not through dispatch; whether webhooks are
  // enabled is not asked here.
  webhookResult res = webhooks().deliver(r.Context(), url, loadWebhookSecret(cfg_.DataDir), format, false, e);
  core::log::Printf("webhook test send to {}: delivered={} status={}", redactWebhookURL(url), res.delivered,
                    res.statusCode);
  // A failed delivery is still a 200: the request itself worked, and Delivered and Error tell the
  // outcome.
  writeJSON(w, 200,
            protocol::WebhookTestReply{.Delivered = res.delivered,
                                       .StatusCode = res.statusCode,
                                       .Error = res.error,
                                       .ResponseBody = res.responseBody});
  return core::Ok();
}

}  // namespace corvane::server
