// Reading a request's body through the parser, at the pace the server asks.
#include "internal/httpd/body.h"

#include <algorithm>

#include <boost/beast/http/read.hpp>

namespace corvane::httpd::detail {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

constexpr size_t kBodyReadBuffer = 64 * 1024;
// A body read waiting this long on its client moves no data: what it holds may
// be asked back (as the connection accounting counts a wait on the client).
constexpr auto kBodyWaitingAfter = std::chrono::milliseconds(100);

core::Error gaveWayError() {
  return core::Wrapf(core::Error(ErrBodyGaveWay), "read body: {}", ErrBodyGaveWay.text());
}

}  // namespace

core::Result<size_t> BodyReader::Read(std::span<char> out) {
  if (out.empty() || done()) return size_t{0};
  if (err_) return core::Fail(*err_);
  if (cut_.isCut()) return core::Fail(fail(gaveWayError()));
  if (!trusted_ && !anonymous_) {
    anonymous_ = true;
    if (phase_.enter) phase_.enter();
  }
  if (expect_ && !continued_) {
    continued_ = true;
    if (auto st = w_.sendContinue(); !st) return core::Fail(fail(st.error()));
  }
  // Big socket reads for a big body; the buffer shrinks again after the request.
  if (buf_.capacity() < kBodyReadBuffer) buf_.reserve(kBodyReadBuffer);
  for (;;) {
    p_.get().body().data = out.data();
    p_.get().body().size = out.size();
    boost::system::error_code ec;
    auto t0 = Clock::now();
    s_.setReadDeadline(deadline(t0));
    s_.setReadCut(&cut_);
    readingSince_.store(t0.time_since_epoch().count(), std::memory_order_release);
    bhttp::read_some(s_, buf_, p_, ec);
    readingSince_.store(0, std::memory_order_release);
    s_.setReadCut(nullptr);
    s_.setReadDeadline(Clock::time_point::max());
    waited_ += Clock::now() - t0;
    size_t got = out.size() - p_.get().body().size;
    read_ += static_cast<int64_t>(got);
    if (p_.is_done()) settle();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (got > 0) {
        fail(errorOf(ec));
        return got;
      }
      return core::Fail(fail(errorOf(ec)));
    }
    if (got > 0 || p_.is_done()) return got;
  }
}

bool BodyReader::waitingOnClient() const {
  Clock::rep since = readingSince_.load(std::memory_order_acquire);
  auto now = Clock::now();
  return since != 0 && now.time_since_epoch() - Clock::duration(since) >= kBodyWaitingAfter && !s_.readMoving(now);
}

Clock::time_point BodyReader::deadline(Clock::time_point now) const {
  Clock::time_point d = until_;
  if (pace_.idle.count() > 0) d = std::min(d, now + pace_.idle);
  auto allowance = trusted_ ? pace_.trustedGrace : pace_.grace;
  if (pace_.minRate > 0 && allowance.count() > 0) {
    auto earned = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(read_) / static_cast<double>(pace_.minRate)));
    auto left = allowance + earned - waited_;
    d = std::min(d, left > Clock::duration::zero() ? now + left : now);
  }
  return d;
}

core::Error BodyReader::errorOf(const boost::system::error_code& ec) {
  if (cut_.isCut()) return gaveWayError();
  // Only the body's deadline times a read out.
  if (ec == net::error::timed_out) return core::Wrapf(core::Error(ErrBodyTooSlow), "read body: {}", ErrBodyTooSlow.text());
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == net::error::eof) {
    return ConnClosed("read body", 0);
  }
  if (ec.category() == boost::system::system_category()) return ConnClosed("read body", ec.value());
  return core::Errorf("http: malformed request body: {}", ec.message());
}

}  // namespace corvane::httpd::detail
