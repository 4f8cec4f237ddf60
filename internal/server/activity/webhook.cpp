/*
 * Posts events as JSON to the webhook address in the settings, from a bounded queue served by a
 * limited number of worker threads. dispatch copies the settings into a job and returns without
 * waiting for the network; work takes jobs out and hands them to deliver, which tries up to three
 * times and notes the outcome in recent_. queueMu_ guards the queue, the running jobs and the
 * overflow counters, recentMu_ the outcomes, and neither is held while sending or logging.
 * settingsChanged and the destructor stop running deliveries through their contexts.
 */
#include "internal/server/activity/webhook.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/httpclient/httpclient.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

namespace json = core::json;
using protocol::Event;

// Blanks and case do not matter (" Teams " gives "teams"), and an unknown or empty format falls
// back to "raw", so callers need to handle just these four values.
std::string normalizeWebhookFormat(std::string_view format) {
  std::string f = core::ToLower(core::TrimSpace(format));
  if (f == "slack" || f == "teams" || f == "discord") return f;
  return "raw";
}

// Shows at most two units and cuts off the rest: 59 gives "59s", 125 gives "2m05s", and 3725 gives
// "1h02m", its last 5 seconds dropped.
std::string fmtWebhookDuration(int64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

namespace {

std::string upperFirst(std::string_view s) {
  if (s.empty()) return {};
  size_t len = 0;
  // The first character may take several bytes in UTF-8; its decoded length keeps the cut from
  // falling inside it.
  core::DecodeRune(s, 0, len);
  return core::ToUpper(s.substr(0, len)) + std::string(s.substr(len));
}

std::string machineFact(const Event& e) {
  // Trimming removes the joining blank when one part is missing; with both missing the result is
  // empty and the Teams card leaves the fact out.
  return std::string(core::TrimSpace(e.Hostname + " " + e.Serial));
}

}  // namespace

// Builds one line from whichever fields are set. Type "deploy", result "success", image "Win11",
// host "PC-7", model "X1", technician "Anna" and 125 seconds give "Deploy succeeded - Win11 on
// PC-7 (X1) by Anna [2m05s]". The serial number stands in only when there is no host name, and a
// result that is neither success nor failure reads "finished".
std::string webhookEventHeadline(const Event& e) {
  std::string result = core::ToLower(e.Result);
  std::string_view verb = result == "failure" ? "failed" : result == "success" ? "succeeded" : "finished";
  std::string out = upperFirst(e.Type.empty() ? "event" : e.Type) + " " + std::string(verb);

  std::vector<std::string> details;
  if (!e.ImageName.empty()) details.push_back(e.ImageName);
  if (!e.Hostname.empty() || !e.Serial.empty()) {
    std::string on = "on " + (e.Hostname.empty() ? e.Serial : e.Hostname);
    if (!e.Model.empty()) on += " (" + e.Model + ")";
    details.push_back(std::move(on));
  } else if (!e.Model.empty()) {
    details.push_back("on " + e.Model);
  }
  if (!e.Technician.empty()) details.push_back("by " + e.Technician);
  if (!details.empty()) {
    out += " -";
    for (const auto& d : details) out += " " + d;
  }
  if (e.DurationS > 0) out += " [" + fmtWebhookDuration(e.DurationS) + "]";
  return out;
}

core::Result<std::string> formatWebhookBody(std::string_view format, const Event& e) {
  const std::string f = normalizeWebhookFormat(format);
  if (f == "raw") return json::Marshal(e);
  const std::string headline = webhookEventHeadline(e);
  json::Writer w;
  if (f == "slack" || f == "discord") {
    std::string text = headline;
    if (!e.Message.empty()) text += "\n" + e.Message;
    // Slack and Discord take the same plain text and differ here only in the key that carries it.
    w.beginObject().field(f == "slack" ? "text" : "content", text).endObject();
    return w.take();
  }
  // Teams: a MessageCard, its keys in byte order.
  std::vector<std::pair<std::string_view, std::string>> facts;
  // Empty values are left out, so the card shows no blank rows.
  auto fact = [&](std::string_view name, std::string value) {
    if (!value.empty()) facts.emplace_back(name, std::move(value));
  };
  fact("Image", e.ImageName);
  fact("Machine", machineFact(e));
  fact("Model", e.Model);
  fact("Technician", e.Technician);
  fact("Profile", e.Profile);
  if (e.DurationS > 0) fact("Duration", fmtWebhookDuration(e.DurationS));
  fact("Details", e.Message);
  w.beginObject();
  w.field("@context", "https://schema.org/extensions");
  w.field("@type", "MessageCard");
  // The writer puts keys out in the order of these calls, so a new key has to be placed by hand:
  // "@" sorts before the letters, and "sections" before "summary".
  w.key("sections").beginArray().beginObject().key("facts").beginArray();
  for (const auto& [name, value] : facts) w.beginObject().field("name", name).field("value", value).endObject();
  w.endArray().endObject().endArray();
  w.field("summary", headline);
  // Only a failure, in any case of letters, gets the first colour; every other result shares the
  // second, unknown ones included.
  w.field("themeColor", core::EqualFold(e.Result, "failure") ? "D13438" : "2EA043");
  w.field("title", headline);
  w.endObject();
  return w.take();
}

// --- the secret --------------------------------------------------------------------

std::string loadWebhookSecret(const std::string& dataDir) {
  auto text = core::ReadFile(core::JoinPath(dataDir, "webhook_secret"));
  if (!text) return {};
  // Takes off the newline that saveWebhookSecret adds; left in, it would become part of the HMAC
  // key and change each signature.
  return std::string(core::TrimSpace(*text));
}

core::Result<std::string> newWebhookSecret() {
  // 32 random bytes become 64 hexadecimal digits. If the random source fails, TRY returns its
  // error, so a buffer still full of zeros never becomes a secret.
  std::array<unsigned char, 32> b{};
  TRY(core::FillRandom(b));
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

core::Status saveWebhookSecret(const std::string& dataDir, const std::string& secret) {
  // Mode 0600 lets only the file's owner read or write the secret.
  return core::WriteFileAtomic(core::JoinPath(dataDir, "webhook_secret"), secret + "\n",
                               {.mode = 0600, .flush = true, .tempPrefix = std::string(core::temps::kWebhookSecret.prefix)});
}

std::string webhookSignature(std::string_view secret, std::string_view body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-256 yields 32 bytes, so len becomes 32 and the result is "sha256=" followed by 64
  // hexadecimal digits.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  return "sha256=" + core::HexEncode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string redactWebhookURL(std::string_view url) {
  if (url.empty()) return {};
  auto u = boost::urls::parse_uri(url);
  std::string origin = httpclient::Origin(url);
  if (!u || origin.empty()) return "(address not shown)";
  // A path of just "/" says nothing worth hiding, so such an address shows as its bare origin;
  // anything beyond it is only mentioned, since webhook services often put a secret in the path.
  bool more = (!u->encoded_path().empty() && u->encoded_path() != "/") || u->has_query() || u->has_fragment();
  return more ? origin + " (path redacted)" : origin;
}

std::string maskWebhookURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  std::string origin = httpclient::Origin(url);
  if (!u || origin.empty()) return "(address not shown)";
  if (u->has_userinfo()) {
    // The origin carries no user part; say that one was there.
    origin.insert(origin.find("://") + 3, "***@");
  }
  std::string out = origin;
  auto plainWord = [](std::string_view seg) {
    if (seg.empty() || seg.size() > 16) return false;
    return std::all_of(seg.begin(), seg.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  for (auto seg : u->encoded_segments()) {
    std::string_view text(seg.data(), seg.size());
    out += "/" + (text.empty() || plainWord(text) ? std::string(text) : std::string("***"));
  }
  if (u->has_query()) {
    std::string q;
    // Parameter names stay and their values are hidden: "a=1&b" becomes "?a=***&b".
    for (auto p : u->encoded_params()) {
      q += q.empty() ? "?" : "&";
      q += std::string(p.key.data(), p.key.size());
      if (p.has_value) q += "=***";
    }
    out += q.empty() ? "?" : q;
  }
  return out;
}

namespace {

// A failed attempt in plain words, with the address it went to.
std::string attemptFailure(const core::Error& e, const std::string& url) {
  // This text ends up in the log and in the list of recent deliveries, so the address goes in
  // masked.
  const std::string where = maskWebhookURL(url);
  if (std::string why = httpclient::ReachFailureText(e, url); !why.empty()) {
    return fmt::format("could not deliver to {}: {}", where, why);
  }
  // The client's own words after the method and origin it puts in front.
  const core::Error& inner = e.cause() != nullptr ? *e.cause() : e;
  return fmt::format("could not deliver to {}: {}", where, inner.message());
}

}  // namespace

// --- deliveries --------------------------------------------------------------------

Webhooks::Webhooks(std::string dataDir, WebhookOptions opts) : dataDir_(std::move(dataDir)), opts_(std::move(opts)) {
  // Each job's context is derived from this one, so a single cancel reaches all running
  // deliveries.
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

Webhooks::~Webhooks() {
  {
    // stopping_ is set under the lock, so a worker cannot miss it between its check and its wait.
    // Cancelling must come before the join, which would otherwise last as long as the running
    // attempts and their waits.
    std::lock_guard lk(queueMu_);
    stopping_ = true;
    queue_.clear();
  }
  cancel_();
  queueCv_.notify_all();
  workers_.clear();  // joins
}

namespace {

constexpr auto kOverflowLogEvery = std::chrono::seconds(1);

// Whether a delivery made for `url` and `format` still goes where the settings
// send events now.
bool stillWanted(const persistedConfig& c, const std::string& url, const std::string& format) {
  // Formats are compared after normalizing, so a change from "Slack" to "slack" drops nothing. The
  // secret is not compared: a job keeps the one it was queued with.
  return c.webhook_enabled && !c.webhook_url.empty() && c.webhook_url == url &&
         normalizeWebhookFormat(c.webhook_format) == normalizeWebhookFormat(format);
}

}  // namespace

void Webhooks::dispatch(const Event& e) {
  persistedConfig cfg = loadConfig(dataDir_);
  if (!cfg.webhook_enabled || cfg.webhook_url.empty()) return;
  // The job holds its own copy of the address, secret and format, read before the lock is taken so
  // that file access does not hold up the workers.
  job j{.url = cfg.webhook_url, .secret = loadWebhookSecret(dataDir_), .format = cfg.webhook_format, .event = e};
  std::string line;
  {
    std::lock_guard lk(queueMu_);
    if (stopping_) return;
    if (queue_.size() < opts_.queueLimit) {
      queue_.push_back(std::move(j));
      // Threads start on demand, when none is idle and the limit allows it, and then stay until
      // the destructor. A new one waits for queueMu_ until this call returns, then finds the job
      // in the queue.
      if (idle_ == 0 && workers_.size() < opts_.workers) {
        workers_.emplace_back([this] { work(); });
      } else {
        queueCv_.notify_one();
      }
      return;
    }
    line = overflowLocked(e.Type);
  }
  // Logged and recorded after the lock is released. The log line is limited in rate and may be
  // empty, but each refusal enters the recent list.
  if (!line.empty()) core::log::Line(line);
  recordDelivery(core::Time::Now(), e.Type, 0, "not delivered: too many deliveries waiting");
}

// A burst from a technician can overflow the queue thousands of times.
std::string Webhooks::overflowLocked(const std::string& eventType) {
  // The caller holds queueMu_ and writes the returned line after letting it go. A zero
  // overflowLogged_ means nothing was reported yet, so the first refusal is always reported. With
  // refusals at 0, 0.2, 0.5 and 1.1 seconds, the first gives a line, the next two are counted, and
  // the fourth adds "(2 more since the last report)" unless a worker has reported them already.
  auto now = std::chrono::steady_clock::now();
  if (overflowLogged_ != std::chrono::steady_clock::time_point{} && now - overflowLogged_ < kOverflowLogEvery) {
    ++overflowUnlogged_;
    return {};
  }
  std::string more = overflowUnlogged_ > 0 ? fmt::format(" ({} more since the last report)", overflowUnlogged_) : "";
  overflowLogged_ = now;
  overflowUnlogged_ = 0;
  return fmt::format("webhook: too many deliveries waiting; {} event not delivered{}", core::EscapeForLog(eventType),
                     more);
}

// Reports counted refusals when no later one comes along to carry the number; the caller must hold
// queueMu_.
std::string Webhooks::overdueOverflowLocked() {
  auto now = std::chrono::steady_clock::now();
  if (overflowUnlogged_ == 0 || now - overflowLogged_ < kOverflowLogEvery) return {};
  std::string line =
      fmt::format("webhook: too many deliveries waiting; {} more not delivered since the last report", overflowUnlogged_);
  overflowLogged_ = now;
  overflowUnlogged_ = 0;
  return line;
}

void Webhooks::settingsChanged() {
  // Reads the settings from disk, so the new ones must be saved before this is called.
  persistedConfig cfg = loadConfig(dataDir_);
  size_t dropped = 0;
  {
    std::lock_guard lk(queueMu_);
    dropped += std::erase_if(queue_, [&](const job& j) { return !stillWanted(cfg, j.url, j.format); });
    for (auto& r : running_) {
      if (r.cancel && !stillWanted(cfg, r.url, r.format)) {
        // Cancelling only signals the delivery; its worker removes the entry from running_ once
        // deliver returns.
        r.cancel();
        r.cancel = nullptr;  // counted once
        ++dropped;
      }
    }
  }
  if (dropped > 0) {
    core::log::Printf("webhook: settings changed; {} deliveries for the old settings dropped", dropped);
  }
}

void Webhooks::work() {
  std::unique_lock lk(queueMu_);
  // Gives up the lock while writing, so the queue and stopping_ may change meanwhile; both callers
  // go on to check them again.
  auto logOverdue = [&] {
    if (std::string line = overdueOverflowLocked(); !line.empty()) {
      lk.unlock();
      core::log::Line(line);
      lk.lock();
    }
  };
  for (;;) {
    ++idle_;
    while (!stopping_ && queue_.empty()) {
      // Refusals not yet reported wake an idle worker when their line is due.
      if (overflowUnlogged_ > 0) {
        queueCv_.wait_until(lk, overflowLogged_ + kOverflowLogEvery);
      } else {
        queueCv_.wait(lk);
      }
      logOverdue();
    }
    --idle_;
    if (stopping_) return;
    job j = std::move(queue_.front());
    queue_.pop_front();
    // The job moves from queue_ to running_ under one hold of the lock, so settingsChanged and
    // pending always find it in one of them. It is registered before the settings are read below:
    // a change saved earlier is seen there, and settingsChanged can cancel for a later one.
    auto [jobCtx, cancel] = core::Context::WithCancel(ctx_);
    auto self = running_.insert(running_.end(), running{.url = j.url, .format = j.format, .cancel = cancel});
    lk.unlock();
    // Settings changed by other means than the settings route count as well.
    if (stillWanted(loadConfig(dataDir_), j.url, j.format)) deliver(jobCtx, j.url, j.secret, j.format, true, j.event);
    lk.lock();
    // self must still be valid although other workers added and removed entries meanwhile, so
    // running_ needs a container with stable iterators.
    running_.erase(self);
    cancel();
    logOverdue();
  }
}

size_t Webhooks::pending() const {
  std::lock_guard lk(queueMu_);
  return queue_.size() + running_.size();
}

// Network failures and answers outside 2xx are tried again alike, with firstWait and then
// secondWait in between. With record false the outcome is only returned, neither logged as failed
// nor added to the recent list.
webhookResult Webhooks::deliver(const core::Context& ctx, const std::string& url, const std::string& secret,
                                const std::string& format, bool record, const Event& e) {
  webhookResult res;
  auto body = formatWebhookBody(format, e);
  if (!body) {
    core::log::Printf("webhook: encoding event failed: {}", body.error());
    res.error = "encoding event failed: " + body.error().message();
    return res;
  }
  httpclient::Request req{.method = "POST", .url = url, .body = *body};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("User-Agent", "Corvane-Webhook/1");
  // Signed over the exact bytes that are sent, so a receiver has to check the raw body, not JSON
  // it has written anew.
  if (!secret.empty()) req.headers.Set("X-Corvane-Signature", webhookSignature(secret, *body));
  httpclient::Client client({.timeout = opts_.attemptTimeout, .caFile = opts_.caFile});

  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto reply = client.send(ctx, req, {.maxBytes = kWebhookReplyLimit, .truncate = true});
    if (!reply) {
      res.error = attemptFailure(reply.error(), url);
      // A request that cannot be built fails the same way every time.
      if (reply.error().is(httpclient::ErrInvalidRequest)) break;
    } else {
      res.statusCode = reply->status;
      res.responseBody = std::string(core::TrimSpace(reply->body));
      if (reply->status >= 200 && reply->status <= 299) {
        res.delivered = true;
        // Clears what an earlier attempt left: a 503 followed by a 200 counts as delivered,
        // without an error.
        res.error.clear();
        break;
      }
      res.error = fmt::format("{} answered HTTP {}, not a 2xx success", maskWebhookURL(url),
                              reply->statusText.empty() ? std::to_string(reply->status) : reply->statusText);
    }
    // No wait follows the last attempt, and a cancelled context ends the loop early.
    if (attempt == 3 || ctx.done()) break;
    if (ctx.waitFor(attempt == 1 ? opts_.firstWait : opts_.secondWait)) break;
  }
  // A delivery cut short (the server ends, or the settings changed) is dropped, not
  // a failure to report.
  if (record && !ctx.done()) {
    if (!res.delivered) {
      core::log::Printf("webhook: delivery failed for {} event: {}", core::EscapeForLog(e.Type),
                        core::EscapeForLog(res.error));
    }
    recordDelivery(core::Time::Now(), e.Type, res.statusCode, res.error);
  }
  return res;
}

void Webhooks::recordDelivery(core::Time t, const std::string& eventType, int statusCode, const std::string& error) {
  // New outcomes go to the back and the oldest fall off the front, so the list stays bounded
  // however many events arrive.
  std::lock_guard lk(recentMu_);
  recent_.push_back(WebhookDelivery{.Time = t, .EventType = eventType, .StatusCode = statusCode, .Error = error});
  while (recent_.size() > kWebhookRecentLimit) recent_.pop_front();
}

std::vector<WebhookDelivery> Webhooks::recent() const {
  // Returns a copy, oldest first, so the caller can read it without the lock.
  std::lock_guard lk(recentMu_);
  return {recent_.begin(), recent_.end()};
}

protocol::WebhookStatus Webhooks::status() const {
  persistedConfig cfg = loadConfig(dataDir_);
  // The secret itself is left out; the status tells only whether one is set.
  return protocol::WebhookStatus{.Enabled = cfg.webhook_enabled,
                                 .URL = cfg.webhook_url,
                                 .Format = normalizeWebhookFormat(cfg.webhook_format),
                                 .SecretSet = !loadWebhookSecret(dataDir_).empty(),
                                 .Recent = recent()};
}

}  // namespace corvane::server
