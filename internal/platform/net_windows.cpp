// Sockets on Windows: Winsock 2, waits with WSAPoll. Error numbers are the errno
// values the Winsock codes amount to, so that the callers' checks read the same on
// both systems; texts are the system's words.
//
// The TCP information of Windows 10 1703 (SIO_TCP_INFO) is declared for that
// version and asked for at run time: older systems refuse the request.
#undef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <mswsock.h>
#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/hostinfo.h"
#include "internal/platform/net.h"
#include "internal/platform/net_addr.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/win32_error_windows.h"

namespace corvane::platform {

using Clock = std::chrono::steady_clock;

namespace {

void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

SOCKET sock(NativeSocket fd) { return static_cast<SOCKET>(fd); }

// A new socket that child programs do not inherit.
SOCKET newSocket(int family, int type, int protocol) {
  startWinsock();
  return WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

core::Error wsaError(std::string_view what, int code = WSAGetLastError()) {
  return Win32Error(what, static_cast<DWORD>(code));
}

// What a datagram socket tied to an interface takes: those that arrive on
// `ifIndex`, and with a `dst` other than 0.0.0.0 only those sent to it.
struct ArrivalFilter {
  ULONG ifIndex = 0;
  IN_ADDR dst{};
};
std::mutex filtersMu;
std::map<SOCKET, ArrivalFilter>& filters() {
  static std::map<SOCKET, ArrivalFilter> m;
  return m;
}

}  // namespace

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

void Socket::close() {
  if (fd_ != kNoSocket) {
    {
      std::lock_guard lk(filtersMu);
      filters().erase(sock(fd_));
    }
    ::closesocket(sock(fd_));
  }
  fd_ = kNoSocket;
}

std::string ErrorText(int err) {
  if (DWORD code = Win32CodeOf(err); code != 0) return Win32Text(code);
  return std::strerror(err);
}

// --- Waiting -----------------------------------------------------------------------

namespace {

int clampMs(std::chrono::milliseconds timeout) {
  return timeout.count() < 0 ? -1 : (timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count()));
}

int msUntil(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : (left >= INT_MAX ? INT_MAX : static_cast<int>(left + 1));
}

// WSAPoll refuses an empty set; a wait on nothing is a sleep.
int pollSockets(WSAPOLLFD* p, ULONG n, int ms) {
  if (n == 0) {
    Sleep(ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    return 0;
  }
  return ::WSAPoll(p, n, ms);
}

}  // namespace

core::Result<int> Poll(std::span<PollFd> fds, std::chrono::milliseconds timeout) {
  startWinsock();
  std::vector<WSAPOLLFD> p(fds.size());
  for (size_t i = 0; i < fds.size(); ++i) {
    p[i].fd = sock(fds[i].fd);
    p[i].events = static_cast<SHORT>(fds[i].write ? POLLWRNORM : POLLRDNORM);
  }
  int n = pollSockets(p.data(), static_cast<ULONG>(p.size()), clampMs(timeout));
  if (n == SOCKET_ERROR) return core::Fail(wsaError("poll"));
  for (size_t i = 0; i < fds.size(); ++i) fds[i].ready = p[i].revents != 0;
  return n;
}

bool WaitReady(NativeSocket fd, bool write, Clock::time_point deadline) {
  WSAPOLLFD p{sock(fd), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0};
  int n = ::WSAPoll(&p, 1, msUntil(deadline));
  return n != 0;  // a failure counts as ready: the next call reports it
}

Waited WaitReadyOrWoken(NativeSocket fd, bool write, NativeSocket wakeFd, Clock::time_point deadline) {
  WSAPOLLFD p[2] = {{sock(fd), static_cast<SHORT>(write ? POLLWRNORM : POLLRDNORM), 0},
                    {sock(wakeFd), POLLRDNORM, 0}};
  int n = ::WSAPoll(p, 2, msUntil(deadline));
  if (n > 0) return p[0].revents != 0 ? Waited::ready : Waited::woken;
  if (n == 0) return Waited::timedOut;
  return Waited::ready;
}

bool WaitReadableUnlessShut(NativeSocket fd, Clock::time_point deadline, const std::atomic<bool>& shut) {
  constexpr auto kLook = std::chrono::milliseconds(100);
  for (;;) {
    if (shut.load(std::memory_order_acquire)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (WaitReady(fd, false, std::min<Clock::time_point>(deadline, now + kLook))) return true;
  }
}

bool HungUp(NativeSocket fd) {
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

// A datagram socket on loopback that sends to itself: WSAPoll sees it readable
// while a datagram waits.
WakeFd::WakeFd() : fd_(kNoSocket) {
  SOCKET s = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  u_long nonBlocking = 1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(s);
    return;
  }
  fd_ = static_cast<NativeSocket>(s);
}

WakeFd::~WakeFd() {
  if (fd_ != kNoSocket) ::closesocket(sock(fd_));
}

void WakeFd::notify() {
  char one = 1;
  ::send(sock(fd_), &one, 1, 0);  // a full queue is readable already
}

void WakeFd::drain() {
  char buf[64];
  while (::recv(sock(fd_), buf, sizeof buf, 0) > 0) {
  }
}

// The watched sockets, and a WakeFd that ends a wait when they change, so that the
// next wait polls the new set.
struct Poller::State {
  struct Entry {
    SOCKET s;
    uint64_t tag;
    Watch watch;
    bool armed;
  };
  std::mutex mu;
  std::vector<Entry> entries;
  WakeFd changed;
};

Poller::Poller() : s_(new State) {}

Poller::~Poller() { delete s_; }

bool Poller::add(NativeSocket fd, uint64_t tag, Watch watch) {
  int type = 0;
  int len = sizeof type;
  if (::getsockopt(sock(fd), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) != 0) return false;
  {
    std::lock_guard lk(s_->mu);
    for (const auto& e : s_->entries) {
      if (e.s == sock(fd)) return false;
    }
    s_->entries.push_back({sock(fd), tag, watch, true});
  }
  s_->changed.notify();
  return true;
}

void Poller::remove(NativeSocket fd) {
  {
    std::lock_guard lk(s_->mu);
    std::erase_if(s_->entries, [&](const State::Entry& e) { return e.s == sock(fd); });
  }
  s_->changed.notify();
}

core::Result<size_t> Poller::wait(std::span<uint64_t> tags, std::chrono::milliseconds timeout) {
  std::vector<WSAPOLLFD> p;
  std::vector<State::Entry> polled;
  {
    std::lock_guard lk(s_->mu);
    p.push_back({sock(s_->changed.fd()), POLLRDNORM, 0});
    for (const auto& e : s_->entries) {
      if (!e.armed) continue;
      // Asked for nothing, a socket reports only its hang-up or failure, which
      // WSAPoll always reports: data waiting to be read is not the peer's close.
      p.push_back({e.s, static_cast<SHORT>(e.watch == Watch::readable ? POLLRDNORM : 0), 0});
      polled.push_back(e);
    }
  }
  int n = ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), clampMs(timeout));
  if (n == SOCKET_ERROR) {
    int code = WSAGetLastError();
    if (code == WSAEINTR) return size_t{0};
    return core::Fail(wsaError("WSAPoll", code));
  }
  if (p[0].revents != 0) s_->changed.drain();
  size_t got = 0;
  std::lock_guard lk(s_->mu);
  for (size_t i = 1; i < p.size() && got < tags.size(); ++i) {
    if (p[i].revents == 0) continue;
    const State::Entry& was = polled[i - 1];
    auto it = std::find_if(s_->entries.begin(), s_->entries.end(),
                           [&](const State::Entry& e) { return e.s == was.s && e.tag == was.tag && e.armed; });
    if (it == s_->entries.end()) continue;  // removed meanwhile
    // A socket closed while watched drops out silently, as it does from epoll.
    if (p[i].revents & POLLNVAL) {
      s_->entries.erase(it);
      continue;
    }
    if (it->watch == Watch::peerClosedOnce) it->armed = false;
    tags[got++] = it->tag;
  }
  return got;
}

// --- TCP ---------------------------------------------------------------------------

using detail::FormatAddr;

core::Result<Socket> ListenTCP(std::string_view address) {
  startWinsock();
  auto fail = [&](std::string_view op, int code) {
    return core::Fail(wsaError(fmt::format("listen tcp {}: {}", address, op), code));
  };
  ASSIGN_OR_RETURN(detail::ListenAddress parsed, detail::ParseListenAddress(address));
  const std::string& host = parsed.host;
  const std::string& port = parsed.port;
  // No SO_REUSEADDR: on Windows it would let another socket take the port over.
  auto tryBind = [&](const sockaddr* sa, int sl, int family, bool dual) -> core::Result<Socket> {
    SOCKET raw = newSocket(family, SOCK_STREAM, IPPROTO_TCP);
    if (raw == INVALID_SOCKET) return fail("socket", WSAGetLastError());
    Socket s(static_cast<NativeSocket>(raw));
    if (family == AF_INET6) {
      DWORD v6only = dual ? 0 : 1;
      ::setsockopt(raw, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    }
    if (::bind(raw, sa, sl) != 0) return fail("bind", WSAGetLastError());
    if (::listen(raw, SOMAXCONN) != 0) return fail("listen", WSAGetLastError());
    return s;
  };
  uint16_t p = parsed.number;
  if (host.empty()) {
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_any;
    a6.sin6_port = htons(p);
    auto l = tryBind(reinterpret_cast<sockaddr*>(&a6), sizeof a6, AF_INET6, true);
    if (l || l.error().sysErrno() != EAFNOSUPPORT) return l;
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(p);
    return tryBind(reinterpret_cast<sockaddr*>(&a4), sizeof a4, AF_INET, false);
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  ADDRINFOW* res = nullptr;
  int rc = ::GetAddrInfoW(Utf16(host).c_str(), Utf16(port).c_str(), &hints, &res);
  if (rc != 0) {
    return core::Fail(core::Errorf("listen tcp {}: lookup {}: {}", address, host, Win32Text(static_cast<DWORD>(rc))));
  }
  ADDRINFOW* pick = res;
  for (ADDRINFOW* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  bool everyAddress = pick->ai_family == AF_INET6 &&
                      IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
  auto l = tryBind(pick->ai_addr, static_cast<int>(pick->ai_addrlen), pick->ai_family, everyAddress);
  ::FreeAddrInfoW(res);
  return l;
}

int ServicePort(std::string_view name) {
  startWinsock();
  std::string n(name);
  const servent* se = ::getservbyname(n.c_str(), "tcp");
  return se ? ntohs(static_cast<uint16_t>(se->s_port)) : 0;
}

std::string LocalAddress(NativeSocket fd) {
  sockaddr_storage ss{};
  int sl = sizeof ss;
  if (fd == kNoSocket || ::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return {};
  return detail::FormatBoundAddr(ss);
}

uint16_t LocalPort(NativeSocket fd) {
  sockaddr_storage ss{};
  int sl = sizeof ss;
  if (fd == kNoSocket || ::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

Accepted Accept(NativeSocket listenFd) {
  Accepted a;
  sockaddr_storage ss{};
  int sl = sizeof ss;
  SOCKET s = ::accept(sock(listenFd), reinterpret_cast<sockaddr*>(&ss), &sl);
  if (s == INVALID_SOCKET) {
    int code = WSAGetLastError();
    if (code == WSAEWOULDBLOCK) {
      a.kind = Accepted::Kind::none;
    } else if (code == WSAEINTR || code == WSAECONNRESET || code == WSAECONNABORTED) {
      a.kind = Accepted::Kind::again;
    } else if (code == WSAEMFILE || code == WSAENOBUFS) {
      a.kind = Accepted::Kind::exhausted;
      a.error = core::Fail(wsaError("", code));
    } else {
      a.kind = Accepted::Kind::failed;
      a.error = core::Fail(wsaError("accept", code));
    }
    return a;
  }
  // The accepted socket takes the listener's settings; these it must have in any case.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  a.kind = Accepted::Kind::connection;
  a.conn = Socket(static_cast<NativeSocket>(s));
  a.remote = FormatAddr(ss);
  return a;
}

void SetNonBlocking(NativeSocket fd) { SetBlocking(fd, false); }

void SetBlocking(NativeSocket fd, bool on) {
  u_long nonBlocking = on ? 0 : 1;
  ::ioctlsocket(sock(fd), FIONBIO, &nonBlocking);
}

namespace {

IOResult ioFailure(int code) {
  if (code == WSAEWOULDBLOCK) return {.wouldBlock = true};
  return {.err = ErrnoOf(static_cast<DWORD>(code))};
}

int chunk(size_t n) { return static_cast<int>(std::min<size_t>(n, 1 << 30)); }

}  // namespace

IOResult Recv(NativeSocket fd, std::span<char> buf) {
  int n = ::recv(sock(fd), buf.data(), chunk(buf.size()), 0);
  if (n >= 0) return {.n = static_cast<size_t>(n)};
  return ioFailure(WSAGetLastError());
}

// Winsock raises no signal when the peer has gone.
IOResult Send(NativeSocket fd, std::string_view data) {
  int n = ::send(sock(fd), data.data(), chunk(data.size()), 0);
  if (n >= 0) return {.n = static_cast<size_t>(n)};
  return ioFailure(WSAGetLastError());
}

// A piece of the file read at its offset and sent; what the socket did not take
// is read again by the next call, from where that one starts.
IOResult SendFile(NativeSocket sockFd, int fileFd, int64_t offset, size_t len) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fileFd));
  if (h == INVALID_HANDLE_VALUE) return {.err = EBADF};
  constexpr size_t kPiece = 256 << 10;
  thread_local std::vector<char> buf(kPiece);
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD got = 0;
  if (!ReadFile(h, buf.data(), static_cast<DWORD>(std::min(len, kPiece)), &got, &at)) {
    DWORD code = GetLastError();
    if (code != ERROR_HANDLE_EOF) return {.err = ErrnoOf(code)};
    got = 0;
  }
  if (got == 0) return {};
  return Send(sockFd, std::string_view(buf.data(), got));
}

void IgnoreBrokenPipes() {}

// Sockets are handles, and a process holds up to 2^24 of them.
size_t RaiseDescriptorLimit(size_t) { return size_t{1} << 24; }

// Windows has no cork: Nagle's algorithm holds the partial segments back instead,
// and turning it off again sends what it held.
void SetCork(NativeSocket fd, bool on) {
  BOOL noDelay = on ? FALSE : TRUE;
  ::setsockopt(sock(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
}

void ShutdownWrite(NativeSocket fd) { ::shutdown(sock(fd), SD_SEND); }
void ShutdownBoth(NativeSocket fd) { ::shutdown(sock(fd), SD_BOTH); }

void AbortOnClose(NativeSocket fd) {
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 0;
  ::setsockopt(sock(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// TCP's bytes in flight (sent, not yet acknowledged), from Windows 10 1703 on.
// What still waits in the socket's own buffer, not yet sent, is not counted.
int64_t UnackedBytes(NativeSocket fd) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD got = 0;
  if (::WSAIoctl(sock(fd), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &got, nullptr, nullptr) != 0 ||
      got < sizeof info) {
    return -1;
  }
  return static_cast<int64_t>(info.BytesInFlight);
}

// --- UDP ---------------------------------------------------------------------------

namespace {

sockaddr_in toSockaddr(const IPv4Bytes& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

LPFN_WSARECVMSG recvMsgFunc(SOCKET s) {
  static LPFN_WSARECVMSG fn = nullptr;
  static std::once_flag once;
  std::call_once(once, [s] {
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    ::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &got, nullptr, nullptr);
  });
  return fn;
}

}  // namespace

// Windows binds no socket to a device, and one bound to 255.255.255.255 takes
// nothing. A socket tied to an interface is bound to every address instead and
// asks for each datagram's arrival (IP_PKTINFO): RecvFrom drops those that came
// on another interface or, for an address other than 0.0.0.0, to another address.
core::Result<Socket> ListenUDP(const IPv4Bytes& ip, uint16_t port, const UDPOptions& opts) {
  SOCKET raw = newSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (raw == INVALID_SOCKET) return core::Fail(wsaError("socket"));
  Socket s(static_cast<NativeSocket>(raw));
  BOOL one = TRUE;
  if (opts.reuseAddress) ::setsockopt(raw, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
  // An ICMP port-unreachable for an earlier send would fail the next receive on
  // Windows; here, as on Linux, an unconnected socket does not hear of it.
  BOOL off = FALSE;
  DWORD got = 0;
  ::WSAIoctl(raw, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &got, nullptr, nullptr);
  sockaddr_in sa = toSockaddr(ip, port);
  if (!opts.device.empty()) {
    ArrivalFilter f;
    bool found = false;
    if (auto list = Interfaces()) {
      for (const auto& ifc : *list) {
        if (ifc.name == opts.device) {
          f.ifIndex = static_cast<ULONG>(ifc.index);
          found = true;
        }
      }
    }
    if (!found) return core::Fail(core::Errorf("bind to device {}: no such interface", opts.device));
    std::memcpy(&f.dst, ip.data(), 4);
    if (f.dst.s_addr == INADDR_BROADCAST) f.dst.s_addr = INADDR_ANY;  // the limited broadcast: taken as it arrives
    if (::setsockopt(raw, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
      return core::Fail(wsaError("bind to device " + opts.device));
    }
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return core::Fail(wsaError("bind"));
    if (recvMsgFunc(raw) == nullptr) return core::Fail(core::Error("bind to device " + opts.device + ": no WSARecvMsg"));
    std::lock_guard lk(filtersMu);
    filters()[raw] = f;
  } else if (::bind(raw, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return core::Fail(wsaError("bind"));
  }
  if (opts.broadcast) ::setsockopt(raw, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

namespace {

// The errno values Linux gives an unconnected datagram socket for what Windows
// reports as resets.
int datagramErrno(int code) {
  if (code == WSAECONNRESET) return ECONNREFUSED;
  if (code == WSAENETRESET) return EHOSTUNREACH;
  return ErrnoOf(static_cast<DWORD>(code));
}

}  // namespace

// A datagram longer than the buffer is cut by Windows without its length:
// fullSize then reads one more than the buffer holds.
Datagram RecvFrom(NativeSocket fd, std::span<uint8_t> buf) {
  Datagram d;
  std::optional<ArrivalFilter> filter;
  {
    std::lock_guard lk(filtersMu);
    if (auto it = filters().find(sock(fd)); it != filters().end()) filter = it->second;
  }
  for (;;) {
    sockaddr_in from{};
    int got = 0;
    bool cut = false;
    bool take = true;
    // Never waits: the socket may be a blocking one.
    u_long waiting = 0;
    if (::ioctlsocket(sock(fd), FIONREAD, &waiting) == 0 && waiting == 0) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(sock(fd), &readable);
      timeval zero{};
      if (::select(0, &readable, nullptr, nullptr, &zero) == 0) {
        d.wouldBlock = true;
        return d;
      }
    }
    int code = 0;
    if (filter) {
      WSABUF data{static_cast<ULONG>(buf.size()), reinterpret_cast<char*>(buf.data())};
      alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))] = {};
      WSAMSG msg{};
      msg.name = reinterpret_cast<sockaddr*>(&from);
      msg.namelen = sizeof from;
      msg.lpBuffers = &data;
      msg.dwBufferCount = 1;
      msg.Control = {sizeof control, control};
      DWORD n = 0;
      if (recvMsgFunc(sock(fd))(sock(fd), &msg, &n, nullptr, nullptr) != 0) code = WSAGetLastError();
      got = static_cast<int>(n);
      cut = (msg.dwFlags & MSG_TRUNC) != 0;
      take = false;
      for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        const auto* info = reinterpret_cast<const IN_PKTINFO*>(WSA_CMSG_DATA(c));
        take = info->ipi_ifindex == filter->ifIndex &&
               (filter->dst.s_addr == INADDR_ANY || info->ipi_addr.s_addr == filter->dst.s_addr);
      }
    } else {
      int fromLen = sizeof from;
      got = ::recvfrom(sock(fd), reinterpret_cast<char*>(buf.data()), chunk(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (got < 0) code = WSAGetLastError();
    }
    if (code == WSAEMSGSIZE) {
      cut = true;
      got = chunk(buf.size());
    } else if (code == WSAEWOULDBLOCK) {
      d.wouldBlock = true;
      return d;
    } else if (code != 0) {
      d.err = datagramErrno(code);
      return d;
    }
    if (!take) continue;  // arrived elsewhere
    d.size = static_cast<size_t>(got);
    d.fullSize = cut ? buf.size() + 1 : d.size;
    std::memcpy(d.fromIP.data(), &from.sin_addr, 4);
    d.fromPort = ntohs(from.sin_port);
    return d;
  }
}

// Winsock has no MSG_DONTWAIT: a send that must not wait first asks whether the
// socket has room.
core::Status SendTo(NativeSocket fd, const IPv4Bytes& ip, uint16_t port, std::span<const uint8_t> data,
                    bool dontWait) {
  if (dontWait) {
    WSAPOLLFD p{sock(fd), POLLWRNORM, 0};
    if (::WSAPoll(&p, 1, 0) == 0) return core::Fail(wsaError("", WSAEWOULDBLOCK));
  }
  sockaddr_in sa = toSockaddr(ip, port);
  int n = ::sendto(sock(fd), reinterpret_cast<const char*>(data.data()), chunk(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n >= 0) return core::Ok();
  return core::Fail(wsaError(""));
}

}  // namespace corvane::platform
