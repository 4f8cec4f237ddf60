#include <memory>
#include <thread>

#include "cmd/server/cli.h"
#include "internal/core/core.h"
#include "internal/discover/discover.h"
#include "internal/httpd/httpd.h"
#include "internal/server/server.h"

namespace corvane::cli {

core::Result<builtServer> buildServer(const runOptions& opts) {
  ASSIGN_OR_RETURN(auto srv, server::Server::New(opts.cfg));
  if (!opts.noDiscovery) {
    // Runs for the life of the process; without its port the server runs on alone.
    std::thread([name = opts.cfg.Name, version = opts.cfg.Version, port = listenPort(opts.addr),
                 fp = srv->Fingerprint()] {
      auto st = discover::Serve(core::Context(), "corvane", name, version, port, fp);
      if (!st) core::log::Printf("discovery responder stopped: {}", st.error());
    }).detach();
  }
  httpd::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(10);
  so.idleTimeout = std::chrono::seconds(120);
  so.maxHeaderBytes = 65536;
  auto https = std::make_unique<httpd::Server>(srv->Handler(), so);
  return builtServer{std::move(srv), std::move(https)};
}

int runConsole(const runOptions& opts) {
  core::log::UseStderr();
  auto built = buildServer(opts);
  if (!built) {
    core::log::Printf("corvane-server: {}", built.error());
    return 1;
  }
  auto listener = httpd::Listen(opts.addr);
  if (!listener) {
    core::log::Line(listener.error().message());
    return 1;
  }
  int port = listener->Port();
  core::log::Printf("\xe2\x9a\x92 Corvane Kelm {} \xe2\x80\x94 web console: https://localhost:{}", opts.cfg.Version, port);
  core::log::Printf("image store: {}", built->srv->StorePath());
  core::log::Printf("TLS fingerprint: {}", built->srv->Fingerprint());
  auto st = built->https->ServeTLS(std::move(*listener), built->srv->TLS());
  core::log::Line(st ? std::string("http server exited") : st.error().message());
  return 1;
}

}  // namespace corvane::cli
