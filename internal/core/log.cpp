/*
 * Sends each log line to one process-wide spdlog logger and copies the bare message into every
 * live capture. The logger and the list of captures are shared state under one mutex, while each
 * capture's lines have a mutex of their own, taken second where both are held. Choosing a
 * destination swaps in a whole new logger, and a line logged before any choice creates the
 * standard error one.
 */
#include "internal/core/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "internal/core/files.h"
#include "internal/core/rotating_writer.h"

namespace corvane::core::log {

namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::shared_ptr<spdlog::logger>& current() {
  static std::shared_ptr<spdlog::logger> l;
  return l;
}

std::shared_ptr<spdlog::logger> make(spdlog::sink_ptr sink) {
  // Built directly rather than through spdlog's registry, so making another logger of the same
  // name raises no conflict.
  auto l = std::make_shared<spdlog::logger>("corvane", std::move(sink));
  // One line ending on both systems: spdlog's own on Windows is CR LF.
  l->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local, "\n"));
  l->set_level(spdlog::level::info);
  l->flush_on(spdlog::level::info);
  return l;
}

// Each formatted line goes whole to the rotating writer.
class writerSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit writerSink(std::shared_ptr<rotatingWriter> w) : w_(std::move(w)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    // A lost log line never fails the work that logged it.
    (void)w_->Write(std::string_view(buf.data(), buf.size()));
  }
  // Nothing is left to flush: sink_it_ has already handed the line over, though flush_on asks
  // after each one.
  void flush_() override {}

 private:
  std::shared_ptr<rotatingWriter> w_;
};

std::vector<Capture::Impl*>& captures() {
  static std::vector<Capture::Impl*> c;
  return c;
}
}  // namespace

struct Capture::Impl {
  mutable std::mutex m;
  std::vector<std::string> lines;
};

void UseStderr() {
  std::lock_guard lk(mu());
  current() = make(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

Status UseRotatingFile(const std::string& dataDir, int64_t maxBytes, int keep) {
  auto w = std::make_shared<rotatingWriter>(JoinPath(dataDir, "corvane.log"), maxBytes, keep);
  Status opened = w->open();
  std::lock_guard lk(mu());
  current() = make(std::make_shared<writerSink>(std::move(w)));
  return opened;
}

void Line(std::string_view message) {
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard lk(mu());
    if (!current()) current() = make(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    // The copied pointer keeps this logger alive if another thread swaps it once the lock is
    // released. Writing happens outside the lock, so concurrent lines may reach the sink in
    // another order than the captures.
    l = current();
    for (auto* c : captures()) {
      std::lock_guard ck(c->m);
      c->lines.emplace_back(message);
    }
  }
  // Passed as an argument, so braces within the message are not read as format fields.
  l->info("{}", message);
}

Capture::Capture() : impl_(new Impl) {
  std::lock_guard lk(mu());
  captures().push_back(impl_);
}

Capture::~Capture() {
  {
    std::lock_guard lk(mu());
    auto& c = captures();
    c.erase(std::remove(c.begin(), c.end(), impl_), c.end());
  }
  // Line reaches captures only under mu(), so after the erase no thread logging a line can still
  // hold this pointer.
  delete impl_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lk(impl_->m);
  return impl_->lines;
}

bool Capture::contains(std::string_view needle) const {
  std::lock_guard lk(impl_->m);
  for (const auto& l : impl_->lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

void Capture::clear() {
  std::lock_guard lk(impl_->m);
  impl_->lines.clear();
}

}  // namespace corvane::core::log
