// A small service for the stand-in service manager's tests:
//   standin_service_helper <out-dir> run|fail|ends|slow-start [arguments...]
// writes its arguments and whether it runs as a service into <out-dir>, then
// follows stop, shutdown and interrogate ("run"), ends at once with the
// service-specific code 7 ("fail"), or ends by itself with code 2 ("ends");
// "slow-start" reports start pending again and again until <out-dir>/go exists,
// then runs as "run".
#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "internal/platform/service_manager.h"

namespace {

using namespace corvane::platform;

class helper final : public ServiceHandler {
 public:
  helper(std::string out, std::string mode) : out_(std::move(out)), mode_(std::move(mode)) {}

  ServiceExit Execute(const std::vector<std::string>&, ChangeRequests& requests, const StatusReporter& report) override {
    report({kServiceStartPending});
    if (mode_ == "fail") return {true, 7};
    if (mode_ == "slow-start") {
      while (!std::ifstream(out_ + "/go")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        report({kServiceStartPending});
      }
    }
    report({kServiceRunning, kAcceptStop | kAcceptShutdown});
    if (mode_ == "ends") return {false, 2};
    while (true) {
      auto r = requests.next();
      if (!r) continue;
      std::ofstream(out_ + "/controls", std::ios::app) << r->cmd << " " << r->current.state << "\n";
      if (r->cmd == kControlInterrogate) {
        report(r->current);
      } else if (r->cmd == kControlStop || r->cmd == kControlShutdown) {
        report({kServiceStopPending});
        return {false, 0};
      }
    }
  }

 private:
  std::string out_, mode_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string out = argv[1];
  {
    std::ofstream args(out + "/args", std::ios::binary);
    for (int i = 3; i < argc; ++i) args << argv[i] << '\0';
    std::ofstream(out + "/is-service") << (IsService() ? "1" : "0");
  }
  helper h(out, argv[2]);
  auto st = RunService("Helper", h);
  if (!st) {
    std::ofstream(out + "/run-error") << st.error().code << " " << st.error().message;
    return 1;
  }
  return 0;
}
