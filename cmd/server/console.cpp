/*
 * Builds the server with its discovery responder and HTTPS front, and runs it in a console window
 * until a stop request or a serving error. buildServer makes the parts, runConsole binds the
 * address and serves on the calling thread, and closeServer takes the parts down. A stop arrives
 * in the watcher's callback, so runConsole and that callback share a flag and a promise that
 * settle who finishes first.
 */
#include <atomic>
#include <charconv>
#include <future>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/ranges.h>

#include "cmd/server/cli.h"
#include "internal/core/context.h"
#include "internal/core/log.h"
#include "internal/discover/discover.h"
#include "internal/httpd/httpd.h"
#include "internal/platform/stop_request.h"
#include "internal/server/server.h"

namespace corvane::cli {

discoveryResponder::discoveryResponder(std::string name, std::string version, int port, std::string fingerprint) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  cancel_ = cancel;
  // The thread holds its own copies, so nothing of the caller has to outlive the constructor. The
  // lambda takes no stop token: the context is the only stop signal handed to Serve.
  thread_ = std::jthread([ctx, name = std::move(name), version = std::move(version), port,
                          fp = std::move(fingerprint)] {
    auto st = discover::Serve(ctx, "corvane", name, version, port, fp);
    if (!st) core::log::Printf("discovery responder stopped: {}", st.error());
  });
}

// Takes whole seconds from 0 to 3600: "15" gives 15000 ms, while "15s", "-1" and "3601" give
// nullopt, as an unset variable does.
std::optional<std::chrono::milliseconds> dataLockWaitFromEnv() {
  const char* v = std::getenv("CORVANE_DATA_LOCK_WAIT");
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string_view text(v);
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds > 3600) return std::nullopt;
  return std::chrono::seconds(seconds);
}

core::Result<builtServer> buildServer(const runOptions& opts, const std::function<void()>& starting) {
  server::ServerOptions so;
  so.dataLockWait = dataLockWaitFromEnv();
  so.dataLockProgress = starting;
  ASSIGN_OR_RETURN(auto srv, server::Server::New(opts.cfg, so));
  // Stays null with noDiscovery. It comes after the server because it announces that server's
  // fingerprint.
  std::unique_ptr<discoveryResponder> discovery;
  if (!opts.noDiscovery) {
    discovery = std::make_unique<discoveryResponder>(opts.cfg.Name, opts.cfg.Version, listenPort(opts.addr),
                                                     srv->Fingerprint());
  }
  httpd::ServerOptions ho;
  ho.readHeaderTimeout = std::chrono::seconds(10);
  ho.idleTimeout = std::chrono::seconds(120);
  ho.maxHeaderBytes = 65536;
  auto https = std::make_unique<httpd::Server>(srv->Handler(), ho);
  // The HTTPS server goes before the server it serves (see builtServer).
  srv->SetCredentialsEnder([h = https.get()](const std::function<bool(std::string_view)>& ended,
                                             const httpd::Request* keep) { return h->EndCredentials(ended, keep); });
  // Moving the unique_ptr leaves the HTTPS server at its address, so the plain pointer held by the
  // callback above still fits.
  return builtServer{std::move(srv), std::move(discovery), std::move(https)};
}

void logConsoleAddresses(const std::string& version, const std::string& bound) {
  std::vector<std::string> urls = server::ConsoleAddresses(bound);
  // Keeps front() valid below: with no addresses found, the bound address itself is printed.
  if (urls.empty()) urls.push_back(bound);
  core::log::Printf("\xe2\x9a\x92 Corvane Kelm {} \xe2\x80\x94 web console: {}", version, urls.front());
  if (urls.size() > 1) {
    urls.erase(urls.begin());
    core::log::Printf("web console from other computers: {}", fmt::join(urls, ", "));
  }
}

int runConsole(const runOptions& opts) {
  core::log::UseStderr();
  auto built = buildServer(opts);
  if (!built) {
    core::log::Printf("corvane-server: {}", built.error());
    return 1;
  }
  // Ctrl+C ends a console run as a stop ends the service: the HTTPS server shuts
  // down within 10 s, then the server's tasks end and it lets go of the data folder.
  std::promise<void> shutDown;
  std::future<void> shutDownDone = shutDown.get_future();
  // Set before Shutdown, so that once ServeTLS returns because of a stop, the main thread already
  // sees true and takes the orderly way out.
  std::atomic<bool> stopping{false};
  httpd::Server* https = built->https.get();
  std::string watchErr;
  auto watcher = platform::OnStopRequest(
      [&] {
        stopping = true;
        core::log::Line("stopping (Ctrl+C again ends at once)");
        (void)https->Shutdown(std::chrono::seconds(10));
        shutDown.set_value();
      },
      &watchErr);
  if (!watcher) core::log::Printf("stop requests are not watched: {}", watchErr);
  auto listener = httpd::Listen(opts.addr);
  if (!listener) {
    core::log::Line(listener.error().message());
    return 1;
  }
  // Read before the listener is moved into ServeTLS.
  const std::string bound = listener->Addr();
  built->srv->SetListenAddress(bound);
  logConsoleAddresses(opts.cfg.Version, bound);
  core::log::Printf("image store: {}", built->srv->StorePath());
  core::log::Printf("TLS fingerprint: {}", built->srv->Fingerprint());
  auto st = built->https->ServeTLS(std::move(*listener), built->srv->TLS());
  if (stopping) {
    // ServeTLS can return while the callback is still inside Shutdown; destroying the HTTPS server
    // before the promise is set would pull it from under that call.
    shutDownDone.wait();
    closeServer(*built);
    core::log::Line("Kelm stopped");
    return 0;
  }
  core::log::Line(st ? std::string("http server exited") : st.error().message());
  return 1;
}

void closeServer(builtServer& b) {
  // The HTTPS server first: its handlers use the server.
  b.https.reset();
  b.discovery.reset();
  b.srv.reset();
}

}  // namespace corvane::cli
