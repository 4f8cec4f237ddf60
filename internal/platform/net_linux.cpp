/*
 * Implements sockets and waits with Linux calls: poll for a few descriptors, epoll for many, an
 * eventfd to end a wait. On the TCP side ListenTCP returns an owning Socket, Accept takes
 * non-blocking connections from it, and Recv, Send and SendFile move what they can; on wouldBlock
 * the caller waits with WaitReady and calls again. ListenUDP, RecvFrom and SendTo do the same work
 * for datagrams. Functions that take a bare descriptor borrow it, so its Socket must outlive the
 * call. Failures carry errno, which has to be read before another call can change it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/net.h"
#include "internal/platform/net_addr.h"

namespace corvane::platform {

using Clock = std::chrono::steady_clock;

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken, so it does not leak; without the
    // self-check, a move onto itself would close the socket.
    close();
    fd_ = o.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's, do nothing; the kernel may have given the same
  // number to another file by then.
  fd_ = -1;
}

std::string ErrorText(int err) { return std::strerror(err); }

// --- Waiting -----------------------------------------------------------------------

core::Result<int> Poll(std::span<PollFd> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) p[i] = {fds[i].fd, static_cast<short>(fds[i].write ? POLLOUT : POLLIN), 0};
  // poll takes an int: a negative time-out becomes -1 (no limit), and one above INT_MAX
  // milliseconds, about 24 days, is cut to that.
  int ms = timeout.count() < 0 ? -1 : (timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count()));
  for (;;) {
    int n = ::poll(p.data(), p.size(), ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::Error::FromErrnoOp("poll"));
    // Tests for any bit, since poll also reports POLLHUP, POLLERR and POLLNVAL, which were not
    // asked for.
    for (size_t i = 0; i < fds.size(); ++i) fds[i].ready = p[i].revents != 0;
    return n;
  }
}

namespace {

// poll's time-out for `deadline`, rounded up so that the wait does not end early.
int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cast drops the fraction, so 2.7 ms left gives 2 and then 3. INT_MAX is tested before the
  // addition, which therefore cannot overflow; a deadline already past gives 0, a look without
  // waiting.
  return left <= 0 ? 0 : (left >= INT_MAX ? INT_MAX : static_cast<int>(left + 1));
}

}  // namespace

bool WaitReady(int fd, bool write, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    // The time-out is worked out anew on each pass, so signals that interrupt the wait do not push
    // the deadline back.
    int n = ::poll(&p, 1, msUntil(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

// The shutdown that comes with `shut` makes the socket readable.
bool WaitReadableUnlessShut(int fd, Clock::time_point deadline, const std::atomic<bool>& /*shut*/) {
  return WaitReady(fd, false, deadline);
}

Waited WaitReadyOrWoken(int fd, bool write, int wakeFd, Clock::time_point deadline) {
  for (;;) {
    pollfd p[2] = {{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(p, 2, msUntil(deadline));
    // A wake-up that came together with `fd` is not lost: nothing reads `wakeFd` here, so the next
    // wait sees it again.
    if (n > 0) return p[0].revents != 0 ? Waited::ready : Waited::woken;
    if (n == 0) return Waited::timedOut;
    if (errno != EINTR) return Waited::ready;  // let the next call report the error
  }
}

bool HungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waiting data alone also makes poll return 1, hence the mask: only a hang-up or an error
  // counts.
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::notify() {
  // The write adds 1 to the eventfd's counter, so several notifications merge into one. The result
  // is ignored because a counter too full to add to is readable already.
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeFd::drain() {
  // One read takes the whole counter and sets it to zero, so three notifications need one drain.
  // With nothing pending the read fails at once, as the descriptor is non-blocking.
  uint64_t v;
  (void)!::read(fd_, &v, sizeof v);
}

Poller::Poller() : fd_(::epoll_create1(EPOLL_CLOEXEC)) {}

Poller::~Poller() {
  if (fd_ >= 0) ::close(fd_);
}

bool Poller::add(int fd, uint64_t tag, Watch watch) {
  epoll_event ev{};
  // EPOLLIN is level-triggered: a descriptor is reported by each wait while data remains unread.
  // EPOLLONESHOT disarms the entry after its report but leaves it registered until remove.
  ev.events = watch == Watch::readable ? EPOLLIN : (EPOLLRDHUP | EPOLLONESHOT);
  ev.data.u64 = tag;
  return ::epoll_ctl(fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Poller::remove(int fd) { ::epoll_ctl(fd_, EPOLL_CTL_DEL, fd, nullptr); }

core::Result<size_t> Poller::wait(std::span<uint64_t> tags, std::chrono::milliseconds timeout) {
  epoll_event events[64];
  // A call returns at most 64 events; others stay pending for the next one. An empty `tags` gives
  // 0, which epoll_wait refuses with EINVAL.
  int max = static_cast<int>(std::min<size_t>(tags.size(), 64));
  int n = ::epoll_wait(fd_, events, max, static_cast<int>(timeout.count()));
  if (n < 0) {
    // An interrupted wait looks like a time-out to the caller.
    if (errno == EINTR) return size_t{0};
    return core::Fail(core::Error::FromErrnoOp("epoll_wait"));
  }
  for (int i = 0; i < n; ++i) tags[i] = events[i].data.u64;
  return static_cast<size_t>(n);
}

// --- TCP ---------------------------------------------------------------------------

using detail::FormatAddr;

core::Result<Socket> ListenTCP(std::string_view address) {
  // Callers pass errno as an argument, so it is read before the formatting here and before the
  // Socket's close on return.
  auto fail = [&](std::string_view op, int err) {
    return core::Fail(core::Error::FromErrnoOp(fmt::format("listen tcp {}: {}", address, op), err));
  };
  ASSIGN_OR_RETURN(detail::ListenAddress parsed, detail::ParseListenAddress(address));
  const std::string& host = parsed.host;
  const std::string& port = parsed.port;
  auto tryBind = [&](const sockaddr* sa, socklen_t sl, int family, bool dual) -> core::Result<Socket> {
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.valid()) return fail("socket", errno);
    // SO_REUSEADDR must be set before bind; it lets a restarted server take its port while old
    // connections are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
      // Set either way, because the default is a system setting; 0 lets the IPv6 socket take IPv4
      // connections too.
      int v6only = dual ? 0 : 1;
      ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    if (::bind(s.fd(), sa, sl) != 0) return fail("bind", errno);
    if (::listen(s.fd(), SOMAXCONN) != 0) return fail("listen", errno);
    return s;
  };
  uint16_t p = parsed.number;
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(p);
    auto l = tryBind(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, true);
    // Only a system without IPv6 falls back to IPv4. Other errors, such as a port in use, are
    // returned as they are.
    if (l || l.error().sysErrno() != EAFNOSUPPORT) return l;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(p);
    return tryBind(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, false);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  // getaddrinfo returns its own codes, which strerror does not know.
  if (rc != 0) return core::Fail(core::Errorf("listen tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  // An IPv4 address first, as for "localhost".
  addrinfo* pick = res;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  // "[::]" means every address, IPv4 included, as "" does.
  bool everyAddress = pick->ai_family == AF_INET6 &&
                      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  // `pick` points into the result list, so the list is freed only after the bind.
  auto l = tryBind(pick->ai_addr, pick->ai_addrlen, pick->ai_family, everyAddress);
  ::freeaddrinfo(res);
  return l;
}

int ServicePort(std::string_view name) {
  std::string n(name);
  const struct servent* se = ::getservbyname(n.c_str(), "tcp");
  return se ? ntohs(static_cast<uint16_t>(se->s_port)) : 0;
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return {};
  return detail::FormatBoundAddr(ss);
}

uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Accepted Accept(int listenFd) {
  Accepted a;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // The flags apply as the descriptor is created, so no program started by another thread can
  // inherit it in between.
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      a.kind = Accepted::Kind::none;
    } else if (e == EINTR || e == ECONNABORTED || e == EPROTO) {
      a.kind = Accepted::Kind::again;
    } else if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // With EMFILE the connection stays queued and the listener readable, so trying again at once
      // would spin.
      a.kind = Accepted::Kind::exhausted;
      a.error = core::Fail(core::Error(std::strerror(e)));
    } else {
      a.kind = Accepted::Kind::failed;
      a.error = core::Fail(core::Error::FromErrnoOp("accept", e));
    }
    return a;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  a.kind = Accepted::Kind::connection;
  a.conn = Socket(fd);
  a.remote = FormatAddr(ss);
  return a;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void SetBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

IOResult Recv(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    // An empty `buf` gives 0 as well, which reads like the end of the stream.
    if (n >= 0) return {.n = static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {.wouldBlock = true};
    return {.err = errno};
  }
}

IOResult Send(int fd, std::string_view data) {
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // May be less than data.size(); the caller sends the rest from there.
    if (n >= 0) return {.n = static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {.wouldBlock = true};
    return {.err = errno};
  }
}

IOResult SendFile(int sockFd, int fileFd, int64_t offset, size_t len) {
  for (;;) {
    // sendfile advances the offset it is given and leaves the file's own position alone. The fresh
    // copy restarts a retry at `offset`; the caller moves on by n.
    off_t o = offset;
    ssize_t n = ::sendfile(sockFd, fileFd, &o, len);
    if (n >= 0) return {.n = static_cast<size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {.wouldBlock = true};
    return {.err = errno};
  }
}

void IgnoreBrokenPipes() {
  // Send passes MSG_NOSIGNAL, but sendfile has no such flag, so SendFile relies on this.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

size_t RaiseDescriptorLimit(size_t wanted) {
  static std::mutex mu;
  // Reading and then setting the limit must be one step, or a thread with a smaller `wanted` could
  // undo a larger raise.
  std::lock_guard lk(mu);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  auto size = [](rlim_t v) { return v == RLIM_INFINITY ? SIZE_MAX : static_cast<size_t>(v); };
  if (size(rl.rlim_cur) >= wanted) return size(rl.rlim_cur);
  rlimit raised = rl;
  // Only the soft limit moves, up to the hard one: with 1024 and 4096, a `wanted` of 2000 gives
  // 2000, and 65536 gives 4096.
  raised.rlim_cur = size(rl.rlim_max) < wanted ? rl.rlim_max : static_cast<rlim_t>(wanted);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return size(rl.rlim_cur);
  return size(raised.rlim_cur);
}

void SetCork(int fd, bool on) {
  // Clearing the option sends what was held back, so each call with true needs one with false
  // after the last write.
  int v = on ? 1 : 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }
void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

void AbortOnClose(int fd) {
  // Lingering switched on with a time of zero is what turns close into a reset.
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

int64_t UnackedBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return -1;
  return n;
}

// --- UDP ---------------------------------------------------------------------------

namespace {

sockaddr_in toSockaddr(const IPv4Bytes& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // The four bytes are in network order already, so they are copied without a swap.
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

}  // namespace

core::Result<Socket> ListenUDP(const IPv4Bytes& ip, uint16_t port, const UDPOptions& opts) {
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return core::Fail(core::Error::FromErrnoOp("socket"));
  int one = 1;
  if (opts.reuseAddress) ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // A failure here ends the call, since the socket would otherwise receive from every interface.
  if (!opts.device.empty() && ::setsockopt(s.fd(), SOL_SOCKET, SO_BINDTODEVICE, opts.device.c_str(),
                                           static_cast<socklen_t>(opts.device.size())) != 0) {
    return core::Fail(core::Error::FromErrnoOp("bind to device " + opts.device));
  }
  sockaddr_in sa = toSockaddr(ip, port);
  if (::bind(s.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return core::Fail(core::Error::FromErrnoOp("bind"));
  }
  if (opts.broadcast) ::setsockopt(s.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  return s;
}

Datagram RecvFrom(int fd, std::span<uint8_t> buf) {
  Datagram d;
  for (;;) {
    // ListenUDP leaves its sockets blocking, so MSG_DONTWAIT is what keeps this call from waiting.
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC reports the datagram's real length.
    ssize_t got = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        d.wouldBlock = true;
      } else {
        d.err = errno;
      }
      return d;
    }
    d.fullSize = static_cast<size_t>(got);
    // `got` can exceed the buffer: 1500 bytes sent into a buffer of 512 give fullSize 1500 and
    // size 512.
    d.size = std::min(d.fullSize, buf.size());
    std::memcpy(d.fromIP.data(), &from.sin_addr, 4);
    d.fromPort = ntohs(from.sin_port);
    return d;
  }
}

core::Status SendTo(int fd, const IPv4Bytes& ip, uint16_t port, std::span<const uint8_t> data, bool dontWait) {
  sockaddr_in sa = toSockaddr(ip, port);
  // With `dontWait`, a full send buffer comes back as an EAGAIN error.
  int flags = MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t n = ::sendto(fd, data.data(), data.size(), flags, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // A datagram goes out whole or not at all, so there is no remainder to send.
    if (n >= 0) return core::Ok();
    if (errno == EINTR) continue;
    int e = errno;
    return core::Fail(core::Error::FromErrnoOp("", e));
  }
}

}  // namespace corvane::platform
