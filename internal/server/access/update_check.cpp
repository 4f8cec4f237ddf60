/*
 * Fetches a small JSON manifest naming the latest release and keeps the outcome for status
 * reports. A background thread started by start() runs pass(), which calls checkUpdate() unless
 * the configured mode is manual; checkUpdate() fetches and validates through fetchUpdateInfo(),
 * then records the result. status() combines that record with the current config and environment.
 * One mutex serialises checks and another guards the recorded fields, so status can be read while
 * a download is running.
 */
#include "internal/server/access/update_check.h"

#include <cstdlib>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/hostinfo.h"
#include "internal/server/settings/config.h"
#include "internal/version/version.h"

namespace corvane::server {

namespace json = core::json;

// Unset or blank falls back to the built-in endpoint, while "off" in any letter case gives an
// empty string, which callers read as disabled.
std::string updateCheckURL() {
  std::string v(core::TrimSpace(platform::EnvironmentVariable("CORVANE_UPDATE_URL").value_or("")));
  if (v.empty()) return std::string(updateAnnouncementEndpoint());
  if (core::EqualFold(v, "off")) return {};
  return v;
}

// An empty URL is excluded because it means disabled, a separate state in the status.
bool updateCheckNotSetUp(std::string_view url) { return !url.empty() && httpclient::InvalidHost(url); }

namespace {

bool trustedDownloadURL(std::string_view url, std::string_view domain) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority()) return false;
  if (core::AsciiLower(u->scheme()) != "https") return false;
  if (u->has_userinfo()) return false;
  // A URL may carry a colon with no digits after it, which still means the default port.
  if (u->has_port() && !u->port().empty() && u->port() != "443") return false;
  std::string host = core::AsciiLower(u->host());
  std::string d = core::AsciiLower(domain);
  return !d.empty() && (host == d || host == "www." + d);
}

}  // namespace

core::Result<updateInfo> fetchUpdateInfo(const core::Context& ctx, const std::string& rawURL,
                                         const updateFetchOptions& opts) {
  const std::string url(core::TrimSpace(rawURL));
  if (url.empty()) return core::Fail(core::Error("update checking is disabled by the operator"));

  httpclient::Options o{.timeout = opts.timeout, .caFile = opts.caFile};
  // Once a hop is on https the next must be too, and a target that can't be parsed counts as a
  // downgrade. A chain that starts on http may stay there.
  o.checkRedirect = [](const httpclient::RedirectHop& hop) -> core::Status {
    auto from = boost::urls::parse_uri(hop.from);
    auto to = boost::urls::parse_uri(hop.to);
    bool fromHTTPS = from && core::AsciiLower(from->scheme()) == "https";
    if (fromHTTPS && (!to || core::AsciiLower(to->scheme()) != "https")) {
      return core::Fail(core::Error("update manifest redirect downgraded from https"));
    }
    return core::Ok();
  };
  httpclient::Client client(std::move(o));
  // Reading one byte past the limit lets the size check below tell a body of exactly the limit
  // from a longer one that was cut.
  ASSIGN_OR_RETURN(httpclient::Response reply,
                   client.send(ctx, {.url = url}, {.maxBytes = kUpdateManifestLimit + 1, .truncate = true}));
  if (reply.status != 200) {
    return core::Fail(core::Errorf("GET {}: {}", url, reply.statusText)
                          .WithPayload(httpStatusError{.url = url, .status = reply.statusText}));
  }
  if (reply.body.size() > kUpdateManifestLimit) {
    return core::Fail(core::Errorf("update manifest exceeds {} bytes", kUpdateManifestLimit));
  }
  std::string_view text = reply.body;
  // A UTF-8 byte order mark is not JSON whitespace, so it is dropped before parsing.
  if (core::HasPrefix(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  ASSIGN_OR_RETURN(boost::json::value v, json::Parse(text, {.rejectTrailing = true}));
  ASSIGN_OR_RETURN(boost::json::object obj, json::AsObject(std::move(v)));
  updateInfo info;
  TRY(json::ReadString(obj, "version", info.Version));
  TRY(json::ReadString(obj, "url", info.URL));
  info.Version = std::string(core::TrimSpace(info.Version));
  info.URL = std::string(core::TrimSpace(info.URL));
  if (info.Version.empty()) return core::Fail(core::Error("update manifest has no version"));
  // The download URL is optional, but one that is present and fails the check rejects the whole
  // manifest, version included.
  if (!info.URL.empty() && !trustedDownloadURL(info.URL, opts.trustedDomain)) {
    return core::Fail(core::Errorf("update manifest download URL must be trusted {} https", opts.trustedDomain));
  }
  return info;
}

void ToJSON(core::json::Writer& w, const ServerUpdateStatus& s) {
  w.beginObject();
  w.field("current", s.Current);
  w.fieldOmit("latest", s.Latest);
  w.fieldOmit("url", s.URL);
  w.field("available", s.Available);
  w.field("mode", s.Mode);
  w.fieldOmit("last_checked", s.LastChecked);
  w.fieldOmit("last_success", s.LastSuccess);
  w.fieldOmit("last_error", s.LastError);
  w.field("checking", s.Checking);
  w.field("operator_disabled", s.OperatorDisabled);
  w.fieldOmit("not_set_up", s.NotSetUp);
  w.endObject();
}

// The context made here is shared by the thread's waits and the fetches, so one cancel reaches
// both.
UpdateChecker::UpdateChecker(std::string dataDir, std::string currentVersion, UpdateCheckerOptions opts)
    : dataDir_(std::move(dataDir)), current_(std::move(currentVersion)), opts_(std::move(opts)) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

UpdateChecker::~UpdateChecker() { stop(); }

// The URL is judged once here, so a checker that starts out disabled gets no thread; later passes
// read the variable again.
void UpdateChecker::start() {
  const std::string url = updateCheckURL();
  if (url.empty()) {
    core::log::Line("update checking disabled (CORVANE_UPDATE_URL=off)");
    return;
  }
  if (updateCheckNotSetUp(url)) {
    core::log::Line("update checking is not set up in this build (it names no update address)");
    return;
  }
  task_ = std::jthread([this] {
    auto wait = opts_.firstPass;
    while (!ctx_.done()) {
      wake_.wait(wait, ctx_);
      // Checked again after the wait so that a stop during it does not begin another pass.
      if (ctx_.done()) return;
      pass();
      wait = opts_.interval;
    }
  });
}

// Cancelling must come before the join, or the loop would never see a reason to end. A second call
// finds nothing to join, so the destructor can follow an explicit stop.
void UpdateChecker::stop() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

// The config is loaded on each pass, so a changed mode applies without a restart. The counter also
// rises for manual-mode and failed passes.
void UpdateChecker::pass() {
  if (loadConfig(dataDir_).server_update_mode != "manual") {
    if (auto st = checkUpdate(updateCheckURL()); !st) {
      core::log::Printf("update check skipped ({})", core::EscapeForLog(st.error().message()));
    }
  }
  std::unique_lock lk(stateMu_);
  ++passes_;
}

int64_t UpdateChecker::passes() const {
  std::shared_lock lk(stateMu_);
  return passes_;
}

// checkMu_ is held for the whole check, so concurrent callers queue; stateMu_ is released during
// the fetch.
core::Status UpdateChecker::checkUpdate(const std::string& url) {
  std::lock_guard check(checkMu_);
  {
    std::unique_lock lk(stateMu_);
    checking_ = true;
  }
  auto info = fetchUpdateInfo(ctx_, url, opts_.fetch);
  core::Time now = core::Time::Now();
  bool differs = false;
  {
    std::unique_lock lk(stateMu_);
    checking_ = false;
    lastChecked_ = now;
    // A failure leaves the previous release and last success time in place, so status can show
    // them beside the new error.
    if (!info) {
      lastError_ = info.error().message();
      return core::Fail(info.error());
    }
    // Compared before latest_ is overwritten, so repeated checks that find the same version log it
    // once.
    differs = info->Version != latest_.Version;
    latest_ = *info;
    lastSuccess_ = now;
    lastError_.clear();
  }
  if (differs && version::Newer(info->Version, current_)) {
    core::log::Printf("a newer Corvane release is published: {} (this Kelm runs {})",
                      core::EscapeForLog(info->Version), core::EscapeForLog(current_));
  }
  return core::Ok();
}

ServerUpdateStatus UpdateChecker::status() const {
  ServerUpdateStatus s{.Current = current_};
  {
    std::shared_lock lk(stateMu_);
    s.Latest = latest_.Version;
    s.URL = latest_.URL;
    s.LastChecked = lastChecked_;
    s.LastSuccess = lastSuccess_;
    s.LastError = lastError_;
    s.Checking = checking_;
  }
  // Works on the copied fields, after the lock is released, as do the config and environment reads
  // below.
  s.Available = !s.Latest.empty() && version::Newer(s.Latest, s.Current);
  // Any value other than manual is reported as daily, matching the test in pass().
  s.Mode = loadConfig(dataDir_).server_update_mode == "manual" ? "manual" : "daily";
  const std::string url = updateCheckURL();
  s.OperatorDisabled = url.empty();
  s.NotSetUp = updateCheckNotSetUp(url);
  return s;
}

}  // namespace corvane::server
