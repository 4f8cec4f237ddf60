#include "cmd/server/service_main.h"

#include <thread>

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// Serving that ends on shutdown, or by itself when told to.
class fakeWork final : public serviceWork {
 public:
  std::string buildError;
  std::string endsWith;  // not empty: serving ends by itself with this text
  std::vector<std::string> logs;
  std::chrono::milliseconds shutdownLimit{0};

  std::expected<built, std::string> build() override {
    if (!buildError.empty()) return std::unexpected(buildError);
    return built{"127.0.0.1:9443", "/srv/store", "AB:CD"};
  }
  void serve(std::function<void(const std::string&)> ended) override {
    ended_ = std::move(ended);
    if (!endsWith.empty()) t_ = std::thread([this] { ended_(endsWith); });
  }
  void shutdown(std::chrono::milliseconds limit) override {
    shutdownLimit = limit;
    ended_("http: Server closed");
  }
  void join() override {
    if (t_.joinable()) t_.join();
  }
  void log(const std::string& line) override { logs.push_back(line); }
  ~fakeWork() override { join(); }

 private:
  std::function<void(const std::string&)> ended_;
  std::thread t_;
};

struct reports {
  std::vector<platform::ServiceStatus> seen;
  platform::StatusReporter fn() {
    return [this](const platform::ServiceStatus& s) { seen.push_back(s); };
  }
  std::vector<uint32_t> states() const {
    std::vector<uint32_t> out;
    for (const auto& s : seen) out.push_back(s.state);
    return out;
  }
};

TEST(ServiceMain, BuildFailureEndsWithServiceSpecificOne) {
  fakeWork w;
  w.buildError = "auth: corrupt /d/auth.json: bad";
  platform::ChangeRequests r;
  reports rep;
  auto exit = executeService(w, r, rep.fn());
  EXPECT_TRUE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 1u);
  EXPECT_EQ(rep.states(), std::vector<uint32_t>{platform::kServiceStartPending});
  EXPECT_EQ(rep.seen[0].accepts, 0u);
  EXPECT_EQ(w.logs, std::vector<std::string>{"service start failed: auth: corrupt /d/auth.json: bad"});
}

TEST(ServiceMain, StopAndShutdownEndWithZero) {
  for (uint32_t control : {platform::kControlStop, platform::kControlShutdown}) {
    fakeWork w;
    platform::ChangeRequests r;
    reports rep;
    // Requests the service main does not handle come first and are ignored.
    r.push({2, {}});
    r.push({control, {}});
    auto exit = executeService(w, r, rep.fn());
    EXPECT_FALSE(exit.serviceSpecific);
    EXPECT_EQ(exit.code, 0u);
    EXPECT_EQ(rep.states(), (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                                   platform::kServiceStopPending}));
    EXPECT_EQ(rep.seen[1].accepts, platform::kAcceptStop | platform::kAcceptShutdown);
    EXPECT_EQ(w.shutdownLimit, 10s);
    EXPECT_EQ(w.logs, (std::vector<std::string>{"Kelm serving on 127.0.0.1:9443 (store: /srv/store, fingerprint: AB:CD)",
                                                "Kelm stopped"}));
  }
}

TEST(ServiceMain, ServingThatEndsByItselfEndsWithTwo) {
  fakeWork w;
  w.endsWith = "listen tcp 127.0.0.1:9443: bind: address already in use";
  platform::ChangeRequests r;
  reports rep;
  auto exit = executeService(w, r, rep.fn());
  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.code, 2u);
  EXPECT_EQ(rep.states(), (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                                 platform::kServiceStopPending}));
  EXPECT_EQ(w.logs.back(), "http server exited: listen tcp 127.0.0.1:9443: bind: address already in use");
}

TEST(ServiceMain, InterrogateReportsTheStatusItCarries) {
  fakeWork w;
  platform::ChangeRequests r;
  reports rep;
  platform::ServiceStatus current;
  current.state = platform::kServiceRunning;
  current.accepts = platform::kAcceptStop | platform::kAcceptShutdown;
  r.push({platform::kControlInterrogate, current});
  r.push({platform::kControlStop, current});
  executeService(w, r, rep.fn());
  EXPECT_EQ(rep.states(), (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                                 platform::kServiceRunning, platform::kServiceStopPending}));
  EXPECT_EQ(rep.seen[2].accepts, current.accepts);
}

}  // namespace
}  // namespace corvane::cli
