#pragma once
// The captured output of a program: the head up to the cap, and with a tail cap
// the end as well, joined by a line naming what was left out.

#include <algorithm>
#include <cstdint>
#include <string>

#include "internal/platform/process.h"

namespace corvane::platform::detail {

class OutputKeeper {
 public:
  explicit OutputKeeper(const Command& cmd) : cmd_(cmd) {}

  void add(RunResult& res, const char* buf, size_t n) {
    if (cmd_.onOutput) cmd_.onOutput(std::string_view(buf, n));
    size_t room = cmd_.outputCap > res.output.size() ? cmd_.outputCap - res.output.size() : 0;
    size_t keep = std::min(room, n);
    res.output.append(buf, keep);
    if (keep == n) return;
    res.truncated = true;
    if (cmd_.tailCap == 0) return;
    tail_.append(buf + keep, n - keep);
    if (tail_.size() > 2 * cmd_.tailCap) {
      dropped_ += tail_.size() - cmd_.tailCap;
      tail_.erase(0, tail_.size() - cmd_.tailCap);
    }
  }

  void finish(RunResult& res) {
    if (tail_.size() > cmd_.tailCap) {
      dropped_ += tail_.size() - cmd_.tailCap;
      tail_.erase(0, tail_.size() - cmd_.tailCap);
    }
    if (dropped_ > 0) res.output += "\n...(" + std::to_string(dropped_) + " bytes of output omitted)...\n";
    res.output += tail_;
  }

 private:
  const Command& cmd_;
  std::string tail_;
  uint64_t dropped_ = 0;
};

}  // namespace corvane::platform::detail
