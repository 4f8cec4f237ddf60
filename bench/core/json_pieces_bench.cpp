// What reading a JSON text in 4 KiB pieces (a request body, a file) costs beside
// reading it whole in one call: the CPU time of Decode through a reader of 4 KiB
// pieces and of Parse on the same text, best of a few rounds, for records of
// plain text, records with escapes and non-ASCII characters, and one long string
// of three-byte characters.
// Usage: bench_json_pieces [MiB per text (default 32)] [rounds (default 5)]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/core/json.h"

using namespace corvane;

namespace {

double cpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

class pieces : public core::Reader {
 public:
  explicit pieces(std::string_view s) : s_(s) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size());
    std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

std::string records(size_t bytes, bool mixed) {
  std::string out = "[";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += R"({"id":")" + std::to_string(1000000 + i) + R"(","type":"deploy","result":"ok","model":"Latitude 5440",)";
    out += mixed ? R"("message":"Windows’ setup \"finished\"\nKB5039212 — ok; Gerät bereit 😀 \u00e9\u2028"})"
                 : R"("message":"Windows setup finished, KB5039212 installed; the device is ready for its user"})";
  }
  return out + "]";
}

std::string longString(size_t bytes) {
  std::string out = R"({"m":")";
  while (out.size() < bytes) out += "\xe2\x80\x99";
  return out + "\"}";
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  struct Text {
    const char* name;
    std::string text;
  };
  const Text texts[] = {
      {"plain records", records(mib << 20, false)},
      {"records with escapes and non-ASCII", records(mib << 20, true)},
      {"one string of U+2019", longString(mib << 20)},
  };
  for (const auto& t : texts) {
    double whole = 1e300, piecewise = 1e300;
    for (int r = 0; r < rounds; ++r) {
      double a = cpuMs();
      auto v = core::json::Parse(t.text);
      double b = cpuMs();
      pieces in(t.text);
      auto d = core::json::Decode(in);
      double c = cpuMs();
      if (!v || !d || *v != *d) {
        std::fprintf(stderr, "bench: %s did not read the same both ways\n", t.name);
        return 1;
      }
      whole = std::min(whole, b - a);
      piecewise = std::min(piecewise, c - b);
    }
    double mb = static_cast<double>(t.text.size()) / (1 << 20);
    std::printf("%-36s %6.1f MiB: whole %7.1f ms (%6.1f MiB/s), 4 KiB pieces %7.1f ms (%6.1f MiB/s), ratio %.3f\n",
                t.name, mb, whole, mb / whole * 1e3, piecewise, mb / piecewise * 1e3, piecewise / whole);
  }
  return 0;
}
