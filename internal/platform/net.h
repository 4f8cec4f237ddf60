#pragma once
// Sockets and waiting on them: the TCP listener and connections of the HTTP server,
// the UDP sockets of network boot and discovery, readiness waits, a descriptor
// that wakes a wait, and a watcher of many descriptors.
//
// Failures are errors whose text names the step ("bind: Address already in use")
// and which keep the system's error number (core::Error::sysErrno), so callers
// put their own prefix in front and tell passing conditions apart. On Windows the
// numbers are the errno values the Winsock errors amount to (WSAECONNRESET gives
// ECONNRESET), with the Winsock number kept in core::Error::systemCode, and the
// texts are the system's own words.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace corvane::platform {

// A socket as the system names it: a descriptor here, a SOCKET (a handle-sized
// number) on Windows.
#ifdef _WIN32
using NativeSocket = uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// A socket (or another descriptor), closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  NativeSocket fd() const { return fd_; }
  bool valid() const { return fd_ != kNoSocket; }
  NativeSocket release() {
    NativeSocket f = fd_;
    fd_ = kNoSocket;
    return f;
  }
  void close();

 private:
  NativeSocket fd_ = kNoSocket;
};

// --- Waiting -----------------------------------------------------------------------

// One descriptor of a Poll: what to wait for, and what came.
struct PollFd {
  NativeSocket fd = kNoSocket;
  bool write = false;  // wait until writable instead of readable
  bool ready = false;  // set by Poll: ready, hung up or failed
};
// Waits until one of `fds` is ready or `timeout` passes (negative: no limit); an
// interrupted wait goes on. The number of ready descriptors, 0 after the time-out.
core::Result<int> Poll(std::span<PollFd> fds, std::chrono::milliseconds timeout);
// Waits until `fd` is readable (or writable) or `deadline` passes; false on the
// time-out. A failure counts as ready, so that the next call reports it.
bool WaitReady(NativeSocket fd, bool write, std::chrono::steady_clock::time_point deadline);
// What ended a WaitReadyOrWoken.
enum class Waited { ready, woken, timedOut };
// WaitReady that also ends once `wakeFd` (a WakeFd's) is readable, without
// draining it; `fd` being ready comes first when both are.
Waited WaitReadyOrWoken(NativeSocket fd, bool write, NativeSocket wakeFd, std::chrono::steady_clock::time_point deadline);
// True when a stream socket's peer hung up or the socket failed; does not wait.
bool HungUp(NativeSocket fd);

// A descriptor that becomes readable once notified and stays so until drained
// (an eventfd here; on Windows a loopback UDP socket that sends to itself, since
// WSAPoll waits on sockets only).
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  bool valid() const { return fd_ != kNoSocket; }
  NativeSocket fd() const { return fd_; }
  // Never blocks.
  void notify();
  void drain();

 private:
  NativeSocket fd_;
};

// Watches many descriptors for the events they were added with; each reports the
// tag it was added under.
class Poller {
 public:
  enum class Watch {
    readable,        // until removed
    peerClosedOnce,  // one report when the peer of a stream socket closes (on Windows
                     // once what it sent before has been read)
  };
  Poller();
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  bool add(NativeSocket fd, uint64_t tag, Watch watch);
  void remove(NativeSocket fd);
  // Waits up to `timeout` and fills `tags` with the tags of what happened; how many.
  core::Result<size_t> wait(std::span<uint64_t> tags, std::chrono::milliseconds timeout);

 private:
#ifdef _WIN32
  struct State;  // the watched sockets, polled with WSAPoll
  State* s_;
#else
  int fd_;
#endif
};

// --- TCP ---------------------------------------------------------------------------

// Listens on "host:port", ":port" (every address, IPv6 and IPv4), "[v6]:port";
// port 0 picks a free port. Errors read "listen tcp ADDR: <step>: <reason>".
core::Result<Socket> ListenTCP(std::string_view address);
// The TCP port of a service name ("https" gives 443); 0 when unknown.
int ServicePort(std::string_view name);
// The bound address of a socket: "127.0.0.1:8967" or "[::]:8967"; empty when unknown.
std::string LocalAddress(NativeSocket fd);
uint16_t LocalPort(NativeSocket fd);

// One connection taken from a non-blocking listener: non-blocking, close-on-exec,
// without Nagle's delay.
struct Accepted {
  enum class Kind {
    connection,  // `conn` and `remote` are set
    none,        // no connection waits
    again,       // a connection went away before it was taken: try at once
    exhausted,   // out of descriptors or memory: wait a moment
    failed,      // the listener is broken
  };
  Kind kind = Kind::none;
  Socket conn;
  // "192.0.2.1:51234" or "[2001:db8::1]:51234"; an IPv4-mapped peer shows as IPv4.
  std::string remote;
  core::Status error;  // for exhausted and failed
};
Accepted Accept(NativeSocket listenFd);
void SetNonBlocking(NativeSocket fd);
// Switches a socket between blocking and non-blocking calls.
void SetBlocking(NativeSocket fd, bool on);

// One transfer on a non-blocking stream socket; interrupted calls go on.
struct IOResult {
  size_t n = 0;             // bytes moved; 0 from Recv at the end of the stream
  bool wouldBlock = false;  // nothing could move now: wait and call again
  int err = 0;              // the system's error number of a failure
};
IOResult Recv(NativeSocket fd, std::span<char> buf);
// Never raises a signal when the peer has gone.
IOResult Send(NativeSocket fd, std::string_view data);
// Up to `len` bytes of the open file `fileFd` (a C runtime descriptor) from
// `offset`, sent by the kernel;
// n = 0 without an error when the file ends first.
IOResult SendFile(NativeSocket sockFd, int fileFd, int64_t offset, size_t len);
// Writes to a connection whose peer has gone fail instead of ending the process;
// once per process, for every thread.
void IgnoreBrokenPipes();
// Lets the process hold `wanted` open descriptors, as far as the system allows
// it to raise its own limit (never lowering it); the limit after, SIZE_MAX where
// there is none. Windows has no limit of its own for sockets: a process holds up
// to 2^24 handles, and that is what it gives.
size_t RaiseDescriptorLimit(size_t wanted);
// Holds partial segments back while a file goes out.
void SetCork(NativeSocket fd, bool on);
void ShutdownWrite(NativeSocket fd);
void ShutdownBoth(NativeSocket fd);
// The connection's close drops what its send queue still holds and resets it: a
// reply that must stop does not go on draining to the client.
void AbortOnClose(NativeSocket fd);
// Bytes written to a stream socket that its peer has not acknowledged yet (still
// in the send queue); -1 when the system does not tell (Windows before 10 1703,
// and wine). Callers take -1 as "all taken": the tail then still goes out,
// since a connection between replies is closed in order, never reset.
int64_t UnackedBytes(NativeSocket fd);

// --- UDP (IPv4) --------------------------------------------------------------------

using IPv4Bytes = std::array<uint8_t, 4>;

struct UDPOptions {
  bool reuseAddress = false;
  bool broadcast = false;  // may send to broadcast addresses
  std::string device;      // receive only what arrives on this interface
};
// A UDP socket bound to ip:port (port 0: chosen by the system).
core::Result<Socket> ListenUDP(const IPv4Bytes& ip, uint16_t port, const UDPOptions& opts = {});

// One datagram taken without waiting.
struct Datagram {
  size_t size = 0;      // bytes put into the buffer
  size_t fullSize = 0;  // its whole length, also when longer than the buffer
  IPv4Bytes fromIP{};
  uint16_t fromPort = 0;
  bool wouldBlock = false;  // none waits
  int err = 0;              // the system's error number of a failure (ICMP errors included)
};
Datagram RecvFrom(NativeSocket fd, std::span<uint8_t> buf);
// Sends one datagram, waiting for room unless `dontWait`; the error's text is the
// reason alone, with the error number kept.
core::Status SendTo(NativeSocket fd, const IPv4Bytes& ip, uint16_t port, std::span<const uint8_t> data,
                    bool dontWait = false);

// The text of a system error number.
std::string ErrorText(int err);

// --- A read wait that another thread ends ----------------------------------------

// WaitReady for reading that also ends (true) once `shut` is set by another
// thread, which then shuts the socket down: poll(2) wakes for that shutdown at
// once; Winsock's poll does not, so on Windows the wait looks at `shut` every
// tenth of a second.
bool WaitReadableUnlessShut(NativeSocket fd, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>& shut);

}  // namespace corvane::platform
