#include "internal/core/log.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "internal/core/files.h"

namespace corvane::core::log {

namespace {
constexpr size_t kMaxLogBytes = 5242880;
constexpr size_t kKeptFiles = 3;

std::mutex& mu() {
  static std::mutex m;
  return m;
}

std::shared_ptr<spdlog::logger>& current() {
  static std::shared_ptr<spdlog::logger> l;
  return l;
}

std::shared_ptr<spdlog::logger> make(spdlog::sink_ptr sink) {
  auto l = std::make_shared<spdlog::logger>("corvane", std::move(sink));
  l->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
  l->set_level(spdlog::level::info);
  l->flush_on(spdlog::level::info);
  return l;
}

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

Status UseRotatingFile(const std::string& dataDir) {
  try {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(JoinPath(dataDir, "corvane.log"),
                                                                       kMaxLogBytes, kKeptFiles);
    std::lock_guard lk(mu());
    current() = make(std::move(sink));
  } catch (const std::exception& e) {
    return Fail(Errorf("open log file: {}", e.what()));
  }
  return Ok();
}

void Line(std::string_view message) {
  std::shared_ptr<spdlog::logger> l;
  {
    std::lock_guard lk(mu());
    if (!current()) current() = make(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    l = current();
    for (auto* c : captures()) {
      std::lock_guard ck(c->m);
      c->lines.emplace_back(message);
    }
  }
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
