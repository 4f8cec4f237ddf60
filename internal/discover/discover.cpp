#include "internal/discover/discover.h"

#include <cstring>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/json_writer.h"
#include "internal/platform/net.h"
#include "internal/protocol/protocol.h"
#include "internal/core/scope.h"

namespace corvane::discover {

using core::Error;
using core::Fail;

core::Status Serve(const core::Context& ctx, std::string_view product, std::string_view name, std::string_view version,
                   int apiPort, std::string_view fingerprint, const ServeOptions& opts) {
  protocol::DiscoveryReply reply{.Product = std::string(product),
                                 .Name = std::string(name),
                                 .Version = std::string(version),
                                 .APIPort = apiPort,
                                 .Fingerprint = std::string(fingerprint)};

  auto sock = platform::ListenUDP({0, 0, 0, 0}, static_cast<uint16_t>(opts.port));
  if (!sock) {
    std::string text = sock.error().message();
    return Fail(core::Wrapf(sock.error(), "discover: cannot listen on udp/{}: {}", opts.port, text));
  }

  // Closing the socket does not wake a blocked receive on Linux: the end of the
  // context is signalled through a wake descriptor that the receive loop waits on
  // beside the socket. The callback may still be running on the cancelling thread
  // after this function has returned, so it shares ownership of the descriptor.
  auto wake = std::make_shared<platform::WakeFd>();
  if (!wake->valid()) return Fail(Error::FromErrnoOp("discover: eventfd"));
  uint64_t cb = ctx.onDone([wake] { wake->notify(); });
  core::ScopeGuard unregister([&] { ctx.removeCallback(cb); });

  const std::string encoded = core::json::Marshal(reply);
  if (opts.onListening) opts.onListening(platform::LocalPort(sock->fd()));

  uint8_t buf[512];
  core::Status result = core::Ok();
  for (;;) {
    platform::PollFd fds[2] = {{.fd = sock->fd()}, {.fd = wake->fd()}};
    auto n = platform::Poll(fds, std::chrono::milliseconds(-1));
    if (!n) {
      result = Fail(core::Wrap(n.error(), "discover"));
      break;
    }
    if (fds[1].ready || ctx.done()) break;
    if (!fds[0].ready) continue;

    platform::Datagram d = platform::RecvFrom(sock->fd(), buf);
    if (d.wouldBlock) continue;
    if (d.err != 0) {
      result = Fail(core::Wrap(Error::FromErrnoOp("", d.err), "discover: receive"));
      break;
    }
    // The datagram's whole length counts, so a longer one never matches by its first bytes.
    if (d.fullSize == RequestText.size() && std::memcmp(buf, RequestText.data(), RequestText.size()) == 0) {
      (void)platform::SendTo(sock->fd(), d.fromIP, d.fromPort,
                             std::span(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size()),
                             /*dontWait=*/true);
    }
  }
  if (ctx.done()) return core::Ok();
  return result;
}

}  // namespace corvane::discover
