#include "internal/discover/discover.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "internal/core/json.h"
#include "internal/protocol/protocol.h"

namespace corvane::discover {

using core::Error;
using core::Fail;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

core::Status Serve(const core::Context& ctx, std::string_view product, std::string_view name, std::string_view version,
                   int apiPort, std::string_view fingerprint, const ServeOptions& opts) {
  protocol::DiscoveryReply reply{.Product = std::string(product),
                                 .Name = std::string(name),
                                 .Version = std::string(version),
                                 .APIPort = apiPort,
                                 .Fingerprint = std::string(fingerprint)};

  auto listenError = [&](Error cause) {
    std::string text = cause.message();
    return Fail(core::Wrapf(std::move(cause), "discover: cannot listen on udp/{}: {}", opts.port, text));
  };
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return listenError(Error::FromErrnoOp("socket"));
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(opts.port));
  if (::bind(sock.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    return listenError(Error::FromErrnoOp("bind"));
  }

  // close() does not wake a blocked receive on Linux: the end of the context is
  // signalled through an eventfd that the receive loop polls beside the socket.
  // The callback may still be running on the cancelling thread after this
  // function has returned, so it shares ownership of the descriptor.
  auto wake = std::make_shared<Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->get() < 0) return Fail(Error::FromErrnoOp("discover: eventfd"));
  int wakeFd = wake->get();
  uint64_t cb = ctx.onDone([wake] {
    uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  });
  struct Unregister {
    const core::Context& ctx;
    uint64_t id;
    ~Unregister() { ctx.removeCallback(id); }
  } unregister{ctx, cb};

  const std::string encoded = core::json::Marshal(reply);

  if (opts.onListening) {
    struct sockaddr_in bound {};
    socklen_t len = sizeof bound;
    int port = opts.port;
    if (::getsockname(sock.get(), reinterpret_cast<struct sockaddr*>(&bound), &len) == 0) port = ntohs(bound.sin_port);
    opts.onListening(port);
  }

  char buf[512];
  core::Status result = core::Ok();
  for (;;) {
    struct pollfd fds[2] = {{sock.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = Fail(Error::FromErrnoOp("discover: poll"));
      break;
    }
    if (fds[1].revents != 0 || ctx.done()) break;
    if (fds[0].revents == 0) continue;

    struct sockaddr_storage from {};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC reports the datagram's real length, so a longer one never
    // matches by its first bytes.
    ssize_t got = ::recvfrom(sock.get(), buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      result = Fail(Error::FromErrnoOp("discover: receive"));
      break;
    }
    if (static_cast<size_t>(got) == RequestText.size() && std::memcmp(buf, RequestText.data(), RequestText.size()) == 0) {
      (void)::sendto(sock.get(), encoded.data(), encoded.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     reinterpret_cast<struct sockaddr*>(&from), fromLen);
    }
  }
  if (ctx.done()) return core::Ok();
  return result;
}

}  // namespace corvane::discover
