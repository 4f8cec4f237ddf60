// The connection's byte stream: reads with a deadline, writes at the client's pace.
#include "internal/httpd/stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include <openssl/err.h>

#include "internal/core/scope.h"
#include "internal/platform/net.h"

namespace corvane::httpd::detail {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

constexpr int64_t kSendfileChunk = 2 << 20;  // per sendfile call
// A wait on the client this long makes the connection one that may give way: a
// client that keeps up never touches the connection table.
constexpr auto kYieldAfter = std::chrono::milliseconds(100);
// A reply's client that moved and is not seen taking it at the minimum rate for
// this long (less when what it took pays for less at that rate) moves no data.
// Looks come at least once a second while it moves, so an honest reader whose
// bytes leave in bursts (a full socket buffer drains in steps) stays moving, and
// so does one that pauses a few seconds (a busy client, a link that drops for a
// moment): a short stall must not make it one that gives way. A client that never
// reads is told by the first looks, not by this.
constexpr auto kStallAfter = std::chrono::seconds(5);
// A head on its way that waits this long on its client moves no data; a
// connection that has sent nothing at all, sooner (a client sends its first
// bytes as soon as it connects).
constexpr auto kHeadStillAfter = std::chrono::seconds(2);
constexpr auto kSilentAfter = std::chrono::seconds(1);
// The time over which a body's pace is measured while its read waits: a steady
// upload in pieces a second apart keeps its rate at every look.
constexpr auto kPaceWindow = std::chrono::seconds(2);
// The time over which a connection's pace is ranked against others'.
constexpr auto kRankWindow = std::chrono::seconds(4);
// A request younger than this has too few of its own bytes for a pace: a
// download's first acknowledgements come in a burst or two, and its first
// second is not what it keeps up.
constexpr auto kJudgeAfter = std::chrono::seconds(1);
// How often a client that takes nothing is looked at again.
constexpr auto kStillLook = std::chrono::milliseconds(250);
// How often the send queue is looked at while the client takes a reply's tail:
// the connection is idle soon after, so that it may give way.
constexpr auto kTailLook = std::chrono::milliseconds(20);
// How often a read that may be cut looks whether it was, when no descriptor
// could be made to wake it.
constexpr auto kCutLook = std::chrono::milliseconds(100);

}  // namespace

core::Error ConnClosed(std::string_view op, int err) {
  core::Error base(ErrConnClosed);
  if (err != 0) return core::Wrapf(base, "{}: {}", op, std::strerror(err));
  return core::Wrapf(base, "{}: {}", op, base.message());
}

ReadCut::ReadCut() = default;
ReadCut::~ReadCut() = default;

void ReadCut::cut() {
  cut_.store(true);
  if (platform::WakeFd* w = armed_.load()) w->notify();
}

int ReadCut::wakeFd() {
  if (!wake_) {
    wake_ = std::make_unique<platform::WakeFd>();
    if (wake_->valid()) armed_.store(wake_.get());
  }
  return wake_->valid() ? wake_->fd() : -1;
}

void Stream::startReply() {
  noteAcked();  // what the client took of the reply before counts before the mark
  meter_.mark();
  writeWaited_ = Clock::duration::zero();
  // What the client has acknowledged so far, not what went to the socket: the
  // queued tail of the reply before is taken while this one waits behind it.
  replyBase_ = acknowledged();
  movingUntil_ = Clock::time_point::min();
  filling_ = true;
  paceFrom_ = Clock::now();
  paceTaken_ = 0;
}

// The rate is measured from the last look that found the client at pace; one
// that has not been for a while is judged afresh from the latest look.
void Stream::lookAtPace(Clock::time_point now, int64_t taken) {
  auto since = std::chrono::duration<double>(now - paceFrom_).count();
  auto need = std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(writePace_.minRate) * since));
  if (taken - paceTaken_ >= need) {
    // What it took pays for the time it counts as moving, at the minimum rate and
    // up to the stall time: the tail of a buffer filling pays for little.
    Clock::duration earned = kStallAfter;
    if (writePace_.minRate > 0) {
      earned = std::min(earned, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                    static_cast<double>(taken - paceTaken_) / static_cast<double>(writePace_.minRate))));
    }
    movingUntil_ = std::max(movingUntil_, now + earned);
  } else if (now - paceFrom_ < kStallAfter) {
    return;
  }
  paceFrom_ = now;
  paceTaken_ = taken;
}

bool Stream::tookFill(Clock::time_point now, int64_t taken) {
  if (!filling_ || taken <= paceTaken_) return false;
  filling_ = false;
  filledTaken_ = taken;
  paceFrom_ = filledAt_ = now;
  paceTaken_ = taken;
  return true;
}

bool Stream::moving(Clock::time_point now) const {
  return now < movingUntil_;
}

size_t Stream::readRaw(char* p, size_t n, error_code& ec) {
  ec = {};
  for (;;) {
    if (ssl_) {
      size_t got = 0;
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, p, n, &got);
      if (rc == 1) {
        noteRead(got);
        return got;
      }
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!await(e == SSL_ERROR_WANT_READ ? kRead : kWrite, readDeadline_)) {
          ec = net::error::timed_out;
          return 0;
        }
        continue;
      }
      if (e == SSL_ERROR_ZERO_RETURN) {
        ec = net::error::eof;
        return 0;
      }
      if (e == SSL_ERROR_SYSCALL && errno == 0) {
        // The peer closed the socket without close_notify.
        ERR_clear_error();
        ec = net::error::eof;
        return 0;
      }
      ERR_clear_error();
      ec = e == SSL_ERROR_SYSCALL ? error_code(errno, boost::system::system_category())
                                  : error_code(net::error::connection_reset);
      return 0;
    }
    platform::IOResult got = platform::Recv(fd_, std::span<char>(p, n));
    if (got.wouldBlock) {
      if (!await(kRead, readDeadline_)) {
        ec = net::error::timed_out;
        return 0;
      }
      continue;
    }
    if (got.err != 0) {
      ec = error_code(got.err, boost::system::system_category());
      return 0;
    }
    if (got.n == 0) ec = net::error::eof;
    noteRead(got.n);
    return got.n;
  }
}

core::Status Stream::writeAll(const char* p, size_t n) {
  while (n > 0) {
    if (ssl_) {
      size_t put = 0;
      ERR_clear_error();
      int rc = SSL_write_ex(ssl_, p, n, &put);
      if (rc == 1) {
        p += put;
        n -= put;
        continue;
      }
      int e = SSL_get_error(ssl_, rc);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
        if (!awaitWrite(e == SSL_ERROR_WANT_WRITE ? kWrite : kRead)) return core::Fail(ConnClosed("write", ETIMEDOUT));
        continue;
      }
      int err = e == SSL_ERROR_SYSCALL ? errno : 0;
      ERR_clear_error();
      return core::Fail(ConnClosed("write", err ? err : EPIPE));
    }
    platform::IOResult put = platform::Send(fd_, std::string_view(p, n));
    if (put.wouldBlock) {
      if (!awaitWrite(kWrite)) return core::Fail(ConnClosed("write", ETIMEDOUT));
      continue;
    }
    if (put.err != 0) return core::Fail(ConnClosed("write", put.err));
    plainWritten_ += static_cast<int64_t>(put.n);
    p += put.n;
    n -= put.n;
  }
  noteAcked();
  return core::Ok();
}

core::Result<int64_t> Stream::sendFile(int fileFd, int64_t off, int64_t len, const Progress& progress) {
  // Full segments only while the file goes out.
  platform::SetCork(fd_, true);
  core::ScopeGuard uncork([this] { platform::SetCork(fd_, false); });
  int64_t sent = 0;
  while (sent < len) {
    platform::IOResult r =
        platform::SendFile(fd_, fileFd, off + sent, static_cast<size_t>(std::min(len - sent, kSendfileChunk)));
    if (r.wouldBlock) {
      if (!awaitWrite(kWrite)) return core::Fail(ConnClosed("write", ETIMEDOUT));
      continue;
    }
    if (r.err == EPIPE || r.err == ECONNRESET || r.err == ENOTCONN) return core::Fail(ConnClosed("write", r.err));
    if (r.err != 0) return core::Fail(core::Error::FromErrnoOp("sendfile", r.err));
    if (r.n == 0) return core::Fail(core::Error("sendfile: file is shorter than expected"));
    plainWritten_ += static_cast<int64_t>(r.n);
    sent += static_cast<int64_t>(r.n);
    if (progress) progress(static_cast<int64_t>(r.n));
    noteAcked();
  }
  return sent;
}

int64_t Stream::written() const {
  return ssl_ ? static_cast<int64_t>(BIO_number_written(SSL_get_wbio(ssl_))) : plainWritten_;
}

int64_t Stream::acknowledged() const {
  return written() - std::max<int64_t>(0, platform::UnackedBytes(fd_));
}

int64_t Stream::taken() const { return std::max<int64_t>(0, acknowledged() - replyBase_); }

Clock::time_point Stream::writeDeadline(Clock::time_point now, Clock::time_point progressAt, Clock::duration waited,
                                        int64_t taken) const {
  if (writePace_.idle.count() <= 0) return Clock::time_point::max();
  Clock::time_point d = progressAt + writePace_.idle + unseen_;
  if (writePace_.minRate > 0) {
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(taken) / static_cast<double>(writePace_.minRate)));
    auto left = Clock::duration(writePace_.idle) + earned - waited;
    d = std::min(d, left > Clock::duration::zero() ? now + left : now);
  }
  return d;
}

bool Stream::awaitReplyTaken() {
  if (platform::UnackedBytes(fd_) <= 0) return true;
  return awaitWrite(kRead, true);
}

// The client's progress is what it has acknowledged: a socket with a large send
// buffer becomes writable again only after much has gone, so the wait looks at
// the acknowledgements now and then.
//
// Acknowledgements come in steps: a client's kernel opens its receive window
// again only once a good part of its buffer is free (half of it with loopback's
// large segments), so a slow reader's reads show seconds apart. A reader that
// stops may have read unseen for up to one step before, and shows its first reads
// again one step after it starts: the idle time allows for the last step seen.
bool Stream::awaitWrite(bool dir, bool tail) {
  const auto t0 = Clock::now();
  const auto every = writePace_.idle.count() > 0
                         ? std::min<Clock::duration>(std::chrono::seconds(1), Clock::duration(writePace_.idle) / 4)
                         : Clock::duration(std::chrono::seconds(1));
  int64_t seen = taken();
  auto progressAt = t0;
  // What went into an empty buffer is no pace: a client not moving before this
  // wait is judged by what it takes during it. Nor is the reply's first intake,
  // which fills the client's own buffer (one that never reads takes that too):
  // the pace counts from the look after it, and the client is told as moving or
  // not once it shows the pace, or after a look's time without it (a reader's
  // window opens again only once it has read a good part of its buffer).
  if (!moving(t0)) {
    paceFrom_ = t0;
    paceTaken_ = seen;
  }
  bool entered = false, ok = false;
  PaceLevel levelNow = kStill;
  const Clock::duration fillGrace = writePace_.idle.count() > 0
                                        ? std::min<Clock::duration>(kRankWindow, Clock::duration(writePace_.idle) / 2)
                                        : Clock::duration(kRankWindow);
  int64_t rate = 0;
  for (;;) {
    auto now = Clock::now();
    auto d = writeDeadline(now, progressAt, writeWaited_ + (now - t0), seen);
    auto slice = hook_ == nullptr ? every
                 : !entered       ? Clock::duration(kYieldAfter)
                 : levelNow != kStill ? every
                                  : Clock::duration(kStillLook);
    if (tail) slice = std::min<Clock::duration>(slice, kTailLook);
    if (platform::WaitReady(fd_, dir, std::min(d, now + slice))) {
      ok = true;
      break;
    }
    now = Clock::now();
    noteAcked();
    // A shutdown from another thread ends the wait for the tail, which the system
    // still sends after the close: Winsock's poll does not wake for it.
    if (tail && (platform::UnackedBytes(fd_) <= 0 || (shut_ != nullptr && shut_->load(std::memory_order_acquire)))) {
      ok = true;
      break;
    }
    if (int64_t t = taken(); t > seen) {
      seen = t;
      // The step, give or take one look; what comes within a look of the last
      // sighting is the rest of the same step.
      if (now - progressAt >= every) unseen_ = std::min<Clock::duration>(now - progressAt + every, writePace_.idle);
      progressAt = now;
    } else if (now >= d) {
      break;
    }
    if (hook_ != nullptr && now - t0 >= kYieldAfter) {
      if (tookFill(now, seen)) continue;
      lookAtPace(now, seen);
      bool m = moving(now);
      // A client gets a look's time after its first intake, or after the wait
      // began when that intake came before it (the buffers took it at once),
      // before it is told as moving no data.
      if (!entered && !m && now - (filling_ ? t0 : filledAt_) < every) continue;
      // A client short of the minimum rate now is still ranked by what it took
      // over the last seconds: one that paused, or lags after its first intake
      // on a busy machine, is not one that never reads. One that took nothing
      // past that intake for a while moves no data, well before its time-out.
      PaceLevel level = paceLevel(now, &rate);
      if (!m && (filling_ || rate <= 0 || (seen <= filledTaken_ && now - filledAt_ >= fillGrace))) level = kStill;
      if (!hook_->pace) {
        if (!entered) hook_->enter();
      } else if (!entered || level != levelNow) {
        hook_->pace(level, rate);
      }
      entered = true;
      levelNow = level;
    }
  }
  if (hook_ != nullptr) {
    auto now = Clock::now();
    if (int64_t t = taken(); !tookFill(now, t)) lookAtPace(now, t);
  }
  if (entered) hook_->leave();
  writeWaited_ += Clock::now() - t0;
  return ok;
}

void Stream::noteRead(size_t n) {
  if (n > 0) heard_ = true;
  meter_.add(static_cast<int64_t>(n));
}

void Stream::noteAcked() {
  int64_t a = acknowledged();
  if (a > ackedSeen_) meter_.add(a - std::exchange(ackedSeen_, a));
}

// A body that began less than the window ago is judged over its own time (the
// meter's rule): an upload's first pieces are not taken for a trickle; in its
// first moment, any byte of its own moves it.
bool Stream::readMoving(Clock::time_point now) const {
  if (usableReadRate_ <= 0) return false;
  const double r = meter_.rate(kPaceWindow, now);
  if (meter_.sinceMark(now) < kJudgeAfter) return r > 0;
  return r >= static_cast<double>(usableReadRate_);
}

// A request younger than the window is judged over its own time (the meter's
// rule), and one too young for a pace is not ranked below the place rate.
PaceLevel Stream::paceLevel(Clock::time_point now, int64_t* rate) const {
  double r = meter_.rate(kRankWindow, now);
  *rate = static_cast<int64_t>(r);
  if (meter_.sinceMark(now) < kJudgeAfter) return kFast;
  return LevelOf(r, paceUnit_, placeRate_);
}

// During a wait that lasts the connection may give way to others, and a read cut
// from another thread ends.
bool Stream::await(bool dir, Clock::time_point deadline) {
  if (hook_ == nullptr && readCut_ == nullptr) return platform::WaitReady(fd_, dir, deadline);
  const Clock::duration still = !headComing_ ? Clock::duration(kYieldAfter)
                                : heard_     ? Clock::duration(kHeadStillAfter)
                                             : Clock::duration(kSilentAfter);
  if (waitOrCut(dir, std::min(deadline, Clock::now() + still))) return true;
  auto over = [&] {
    return Clock::now() >= deadline || (readCut_ != nullptr && readCut_->load(std::memory_order_acquire));
  };
  if (over()) return false;
  if (hook_ == nullptr) return waitOrCut(dir, deadline);
  // A body that came at a usable pace keeps moving between its pieces; its pace
  // falls while the wait goes on.
  bool moving = !headComing_ && dir == kRead && hook_->pace && readMoving(Clock::now());
  int64_t rate = 0;
  PaceLevel level = kStill;
  if (moving) {
    level = paceLevel(Clock::now(), &rate);
    hook_->pace(level, rate);
  } else {
    hook_->enter();
  }
  core::ScopeGuard left([this] { hook_->leave(); });
  while (moving) {
    if (waitOrCut(dir, std::min(deadline, Clock::now() + kStillLook))) return true;
    if (over()) return false;
    auto now = Clock::now();
    if (!readMoving(now)) {
      moving = false;
      hook_->pace(kStill, 0);
    } else if (PaceLevel l = paceLevel(now, &rate); l != level) {
      level = l;
      hook_->pace(level, rate);
    }
  }
  return waitOrCut(dir, deadline);
}

bool Stream::waitOrCut(bool dir, Clock::time_point deadline) {
  if (cut_ == nullptr) return platform::WaitReady(fd_, dir, deadline);
  int wake = cut_->wakeFd();
  if (cut_->isCut()) return false;
  if (wake >= 0) return platform::WaitReadyOrWoken(fd_, dir, wake, deadline) == platform::Waited::ready;
  for (;;) {
    if (platform::WaitReady(fd_, dir, std::min(deadline, Clock::now() + kCutLook))) return true;
    if (Clock::now() >= deadline || cut_->isCut()) return false;
  }
}

}  // namespace corvane::httpd::detail
