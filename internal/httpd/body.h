#pragma once
// A request's body as its handler reads it: at the pace the server asks of the
// client, given up on demand when it waits on a client that sends nothing. Not
// part of httpd's interface; with conn.cpp the only code of httpd that sees Beast.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "internal/core/error.h"
#include "internal/httpd/httpd.h"
#include "internal/httpd/reply.h"
#include "internal/httpd/stream.h"

namespace corvane::httpd::detail {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// How long a body may take to arrive.
struct BodyPace {
  std::chrono::milliseconds idle{0};   // without a byte; 0: no limit
  int64_t minRate = 0;                 // bytes a second on average; 0: no minimum
  std::chrono::milliseconds grace{0};  // allowed beyond the rate while the credentials are unchecked
  std::chrono::milliseconds trustedGrace{0};  // once they are checked; 0: no minimum then
};

// Tells the connection's accounting that its body is waited for without checked
// credentials (the connection may then give way to others), and when that ends.
struct BodyPhase {
  std::function<void()> enter;  // before the first read of such a body
  std::function<void()> leave;  // the body is in, or the credentials were checked
};

class BodyReader : public Reader {
 public:
  BodyReader(Stream& s, boost::beast::flat_buffer& buf, Parser& p, ConnWriter& w, bool expectContinue, BodyPace pace,
             BodyPhase phase)
      : s_(s), buf_(buf), p_(p), w_(w), expect_(expectContinue), pace_(pace), phase_(std::move(phase)) {}

  core::Result<size_t> Read(std::span<char> out) override;

  // The request's credentials were checked: the body may take longer, and its
  // connection no longer gives way to others.
  void authenticated() {
    trusted_ = true;
    settle();
  }
  // Reads after this moment fail: the rest of a body the handler left is dropped
  // only when it comes at once.
  void limitTo(Clock::time_point until) { until_ = until; }

  // From any thread while the handler runs: whether a read has waited on the
  // client for a moment and still waits, and the body does not come at a usable
  // pace either (an upload on a slow link waits between its pieces); and the end
  // of the body for others that need what it holds (a waiting read ends soon,
  // every read fails).
  bool waitingOnClient() const;
  void giveWay() { cut_.cut(); }

  bool done() const { return p_.is_done(); }
  bool failed() const { return err_.has_value(); }
  bool continueSent() const { return continued_; }
  bool expectsContinue() const { return expect_; }
  int64_t bytesRead() const { return read_; }

 private:
  // Each read must bring a byte within the idle time, and the body as a whole keep
  // up the rate over the time spent waiting for it.
  Clock::time_point deadline(Clock::time_point now) const;
  void settle() {
    if (!anonymous_ || settled_) return;
    settled_ = true;
    if (phase_.leave) phase_.leave();
  }
  core::Error errorOf(const boost::system::error_code& ec);
  core::Error fail(core::Error e) {
    if (!err_) err_ = e;
    return *err_;
  }

  Stream& s_;
  boost::beast::flat_buffer& buf_;
  Parser& p_;
  ConnWriter& w_;
  bool expect_;
  BodyPace pace_;
  BodyPhase phase_;
  bool anonymous_ = false;  // in the body phase of the accounting
  bool settled_ = false;
  bool trusted_ = false;
  bool continued_ = false;
  int64_t read_ = 0;
  Clock::duration waited_{0};
  Clock::time_point until_ = Clock::time_point::max();
  std::optional<core::Error> err_;
  std::atomic<Clock::rep> readingSince_{0};  // 0: no read under way
  ReadCut cut_;  // cut when the body gives way
};

// Owns nothing; the request shares it with its copies for the handler's run.
class BodyRef : public Reader {
 public:
  explicit BodyRef(BodyReader* b) : b_(b) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (b_ == nullptr) return core::Fail(core::Error("http: body read after the handler returned"));
    return b_->Read(buf);
  }
  void authenticated() {
    if (b_ != nullptr) b_->authenticated();
  }
  void limitTo(Clock::time_point until) {
    if (b_ != nullptr) b_->limitTo(until);
  }
  // Other threads ask these; the handler's thread detaches.
  bool waitingOnClient() {
    std::lock_guard lk(mu_);
    return b_ != nullptr && b_->waitingOnClient();
  }
  void giveWay() {
    std::lock_guard lk(mu_);
    if (b_ != nullptr) b_->giveWay();
  }
  void detach() {
    std::lock_guard lk(mu_);
    b_ = nullptr;
  }

 private:
  std::mutex mu_;
  BodyReader* b_;
};

}  // namespace corvane::httpd::detail
