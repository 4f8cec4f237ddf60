#pragma once
// The byte stream of one connection, shared by the files of httpd; not part of its
// interface.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/ssl.h>

#include "internal/core/error.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/pace.h"

namespace corvane::platform {
class WakeFd;
}

namespace corvane::httpd::detail {

using Clock = std::chrono::steady_clock;

// Directions of a wait on the socket.
constexpr bool kRead = false;
constexpr bool kWrite = true;

// ErrConnClosed for `op`, with the system's reason when there is one.
core::Error ConnClosed(std::string_view op, int err = 0);

// How a reply must leave: see ServerOptions::writeIdleTimeout.
struct WritePace {
  std::chrono::milliseconds idle{0};  // 0: no limit
  int64_t minRate = 0;                // bytes a second; 0: no minimum
};

// Tells the connection's accounting that a request waits on its client, how fast
// the client moves meanwhile, and when that ends. A wait starts with `enter` (the
// client moves no data) or `pace`; each change of pace is told again (`pace`), and
// `leave` ends it. A reply behind a full socket buffer may still be taken at a
// usable pace, and a body that came at one keeps it between its pieces.
struct WaitHook {
  std::function<void()> enter, leave;
  std::function<void(PaceLevel pace, int64_t rate)> pace;
};

// Another thread's way to end a read's wait without touching the socket, which
// must stay fit for the reply. The wait sleeps on the socket and on a descriptor
// the cut wakes, made by the first wait: a read that never waits holds none, and
// one that waits costs nothing until its bytes come or it is cut.
class ReadCut {
 public:
  ReadCut();
  ~ReadCut();
  ReadCut(const ReadCut&) = delete;
  ReadCut& operator=(const ReadCut&) = delete;

  // From any thread; for good.
  void cut();
  bool isCut() const { return cut_.load(); }
  const std::atomic<bool>& flag() const { return cut_; }
  // The reading thread's, before it waits: the descriptor a cut wakes, -1 when
  // none could be made. Looked up before the flag, so that a cut is either seen
  // or wakes the wait.
  int wakeFd();

 private:
  std::atomic<bool> cut_{false};
  std::unique_ptr<platform::WakeFd> wake_;         // made and dropped by the reading thread
  std::atomic<platform::WakeFd*> armed_{nullptr};  // wake_ once it works: what a cut notifies
};

// A non-blocking socket, with TLS or without. Reads honour a deadline, writes
// their pace; another thread ends every wait with shutdown(2).
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }
  void setReadDeadline(Clock::time_point d) { readDeadline_ = d; }
  void setWritePace(WritePace p) { writePace_ = p; }
  // While set, a wait on the client that lasts is reported to it.
  void setWaitHook(const WaitHook* h) { hook_ = h; }
  // While set, a read's wait ends as a time-out once `cut` is cut.
  void setReadCut(ReadCut* cut) {
    cut_ = cut;
    readCut_ = cut != nullptr ? &cut->flag() : nullptr;
  }
  // The flag another thread sets as it shuts the socket down.
  void setShutFlag(const std::atomic<bool>* shut) { shut_ = shut; }
  // While a head comes (the TLS handshake included), a wait makes the connection
  // one that moves no data only once it lasts seconds, not a moment: the
  // client's class is not known yet, so a still head gives way before anything
  // else, and a round trip on a slow link or to a busy client must not make it so.
  void setHeadComing(bool coming) { headComing_ = coming; }
  // The client sent its first bytes (a TLS handshake's included): until then a
  // wait makes a head one that moves no data sooner, as a connection that has
  // said nothing.
  void noteHeard() { heard_ = true; }
  // While a read waits, a client that sent at least `rate` bytes a second over
  // the last two seconds still moves at a usable pace; one that only just keeps
  // the minimum rate, or sends nothing, moves no data (0: no read that waits
  // moves).
  void setUsableReadRate(int64_t rate) { usableReadRate_ = rate; }
  // Whether the client sent at that rate over the last two seconds; from any
  // thread.
  bool readMoving(Clock::time_point now) const;
  // How its pace is ranked: levels by doublings of `unit` bytes a second, and kFast
  // from `placeRate` on (see PaceLevel).
  void setPlaceRate(int64_t placeRate, int64_t unit) {
    placeRate_ = placeRate;
    paceUnit_ = unit;
  }
  // A request's head is in: its pace and its reply's count from here.
  void startReply();
  // The reply is written: waits until the client has taken what it left in the
  // send queue, or sends its next request (or goes away). Until then the reply
  // goes on: the wait keeps its pace rule and is told to the hook like its
  // others. False when the client took too little too slowly.
  bool awaitReplyTaken();
  // Waits for the socket outside a request's reads and writes (a TLS handshake);
  // one that lasts is a wait on the client, reported to the hook.
  bool awaitClient(bool dir, Clock::time_point deadline) { return await(dir, deadline); }

  // Beast's SyncReadStream.
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() > 0) return readRaw(static_cast<char*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  size_t readRaw(char* p, size_t n, boost::system::error_code& ec);
  // Sends everything, at the pace of the write rule.
  core::Status writeAll(const char* p, size_t n);
  // Plain sockets only: `len` bytes of `fileFd` from `off` with sendfile.
  core::Result<int64_t> sendFile(int fileFd, int64_t off, int64_t len, const Progress& progress);

  // Bytes already read from the socket but not yet taken by the parser.
  bool hasPending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

 private:
  // Bytes that went to the socket, TLS records included.
  int64_t written() const;
  // Of those, the ones the client has acknowledged: not those still in the send queue.
  int64_t acknowledged() const;
  // Bytes the client has acknowledged since the reply began.
  int64_t taken() const;
  // A wait must see the client take bytes within the idle time, and the reply as
  // a whole keep up the rate over the time spent waiting on the client.
  Clock::time_point writeDeadline(Clock::time_point now, Clock::time_point progressAt, Clock::duration waited,
                                  int64_t taken) const;
  // Waits until the socket takes more; `tail`: until the send queue is empty or
  // the socket is readable.
  bool awaitWrite(bool dir, bool tail = false);
  // Looks at what the client has taken by `now`: whether it keeps a usable pace.
  void lookAtPace(Clock::time_point now, int64_t taken);
  bool moving(Clock::time_point now) const;
  // The reply's first intake, seen by `now`: the pace counts from here, not from it.
  bool tookFill(Clock::time_point now, int64_t taken);
  // Waits for the socket; one that lasts is a wait on the client.
  bool await(bool dir, Clock::time_point deadline);
  // Bytes the client sent, and those of the reply it has acknowledged since the
  // last look: what the client's pace is judged by.
  void noteRead(size_t n);
  void noteAcked();
  // The pace its bytes of the last few seconds make.
  PaceLevel paceLevel(Clock::time_point now, int64_t* rate) const;
  // platform::WaitReady that a read cut, while one is set, ends too.
  bool waitOrCut(bool dir, Clock::time_point deadline);

  int fd_;
  SSL* ssl_;
  Clock::time_point readDeadline_ = Clock::time_point::max();
  WritePace writePace_;
  const WaitHook* hook_ = nullptr;
  ReadCut* cut_ = nullptr;
  const std::atomic<bool>* readCut_ = nullptr;  // cut_'s flag
  const std::atomic<bool>* shut_ = nullptr;
  bool headComing_ = false;
  bool heard_ = false;
  int64_t usableReadRate_ = 0;
  int64_t placeRate_ = 0, paceUnit_ = 1024;
  // Bytes read and acknowledged, marked where the request began; others look at
  // it while a read waits.
  RateMeter meter_;
  int64_t ackedSeen_ = 0;
  Clock::duration writeWaited_{0};
  Clock::duration unseen_{0};  // reading the client may do unseen: see awaitWrite
  int64_t replyBase_ = 0;  // acknowledged() when the reply began
  int64_t plainWritten_ = 0;
  // The client's pace as the accounting sees it: until when what it was last seen
  // taking at the minimum rate keeps it moving, and what it had taken where the
  // rate is measured from.
  Clock::time_point movingUntil_ = Clock::time_point::min();
  bool filling_ = true;  // the reply's first intake is still to come
  Clock::time_point filledAt_{};
  int64_t filledTaken_ = 0;  // what the client had taken with its first intake
  Clock::time_point paceFrom_{};
  int64_t paceTaken_ = 0;
};

}  // namespace corvane::httpd::detail
