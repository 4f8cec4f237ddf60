#pragma once
// Outgoing webhooks: every stored event may be posted to the one endpoint the
// administrator saved, as the raw event or as a Slack, Discord or Teams message,
// signed with HMAC-SHA256 when a secret exists. Deliveries run on a small pool of
// worker threads behind a bounded queue, so a burst of events never starts a
// thread per event; a change of the settings drops the deliveries made for the
// old ones, so a fixed address is not stuck behind them. The outcomes of the last
// 20 stay in memory.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/protocol/activity_records.h"
#include "internal/protocol/webhook_records.h"

namespace corvane::server {

using protocol::WebhookDelivery;

inline constexpr size_t kWebhookRecentLimit = 20;
// Bytes of a receiver's reply that are read and kept.
inline constexpr size_t kWebhookReplyLimit = 2048;

// "slack", "teams" and "discord" (trimmed, any case); everything else is "raw".
std::string normalizeWebhookFormat(std::string_view format);
// "42s", "12m05s", "1h02m" for seconds above 0.
std::string fmtWebhookDuration(int64_t seconds);
// "Deploy succeeded - Win11 on PC1 (M1) by alice [12m05s]".
std::string webhookEventHeadline(const protocol::Event& e);
// The compact JSON body of a post in the (normalised) format, without a newline.
core::Result<std::string> formatWebhookBody(std::string_view format, const protocol::Event& e);

// The signing secret in <dataDir>/webhook_secret, trimmed; empty when there is none.
std::string loadWebhookSecret(const std::string& dataDir);
// 64 lowercase hexadecimal characters from the cryptographic random source.
core::Result<std::string> newWebhookSecret();
// Replaces the secret whole (a temporary file renamed over it, mode 0600), so a
// delivery reading it at the same moment sees the old or the new one, never a part.
core::Status saveWebhookSecret(const std::string& dataDir, const std::string& secret);
// "sha256=" and the lowercase hexadecimal HMAC-SHA256 of `body` keyed with the
// secret's text.
std::string webhookSignature(std::string_view secret, std::string_view body);

// The address as log lines and error texts show it: scheme and host only, since
// chat webhooks carry their token in the path. Empty stays empty.
std::string redactWebhookURL(std::string_view url);
// The whole address for the console, with what may be a secret masked: the user and
// password, every query value, and each path segment that is not a plain lower-case
// word (chat services carry their tokens there). "(address not shown)" when it does
// not parse.
std::string maskWebhookURL(std::string_view url);

struct webhookResult {
  bool delivered = false;
  int statusCode = 0;         // of the last reply received, 0 when none came
  std::string error;          // of the last failed attempt; empty when delivered
  std::string responseBody;   // of the last reply received, trimmed
};

struct WebhookOptions {
  // Bounds one attempt: connecting, sending, the reply and its body.
  std::chrono::milliseconds attemptTimeout{5000};
  // The waits after the first and the second failed attempt.
  std::chrono::milliseconds firstWait{1000};
  std::chrono::milliseconds secondWait{2000};
  // Certificate authorities to trust instead of the system's (tests).
  std::string caFile;
  // Deliveries running at once, and deliveries waiting for a worker.
  size_t workers = 4;
  size_t queueLimit = 256;
};

class Webhooks {
 public:
  explicit Webhooks(std::string dataDir, WebhookOptions opts = {});
  // Deliveries still running are cancelled, those waiting are dropped.
  ~Webhooks();
  Webhooks(const Webhooks&) = delete;
  Webhooks& operator=(const Webhooks&) = delete;

  // For a stored event: when webhooks are enabled with an address, queues one
  // delivery with the settings and secret of this moment. Returns at once.
  void dispatch(const protocol::Event& e);
  // After the settings were saved: deliveries waiting for another address or
  // format, or for webhooks now switched off, are dropped, and those running for
  // them cancelled. A delivery whose settings changed while it waited is dropped
  // when its turn comes, whoever changed them.
  void settingsChanged();

  // Up to three attempts; with `record`, a failure is logged and the outcome added
  // to the recent list.
  webhookResult deliver(const core::Context& ctx, const std::string& url, const std::string& secret,
                        const std::string& format, bool record, const protocol::Event& e);

  void recordDelivery(core::Time t, const std::string& eventType, int statusCode, const std::string& error);
  std::vector<WebhookDelivery> recent() const;
  // The settings as saved, the format normalised, whether a secret exists, the
  // recent list.
  protocol::WebhookStatus status() const;

  // Deliveries queued or running (tests).
  size_t pending() const;

 private:
  struct job {
    std::string url, secret, format;
    protocol::Event event;
  };
  struct running {
    std::string url, format;
    core::CancelFunc cancel;
  };
  void work();
  // Counts one delivery refused for a full queue; the log hears of them at most
  // once a second. Returns the line to log now, if any.
  std::string overflowLocked(const std::string& eventType);
  // The line owed for refusals not yet reported, once a second has passed.
  std::string overdueOverflowLocked();

  const std::string dataDir_;
  const WebhookOptions opts_;

  mutable std::mutex recentMu_;  // never held during network traffic
  std::deque<WebhookDelivery> recent_;

  mutable std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<job> queue_;
  size_t idle_ = 0;
  std::list<running> running_;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point overflowLogged_{};
  uint64_t overflowUnlogged_ = 0;
  std::vector<std::jthread> workers_;
  core::Context ctx_;
  core::CancelFunc cancel_;
};

}  // namespace corvane::server
