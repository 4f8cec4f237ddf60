/*
 * Runs executeService against a scripted fakeWork and a real request queue, and compares the
 * reported states, the exit code and the order of the calls made on the work. Most tests queue
 * their requests before the call, so the loop finds them waiting and a stop ends it without a
 * second thread. Only the test where serving ends by itself starts one.
 */
#include "cmd/server/service_main.h"

#include <thread>

#include <gtest/gtest.h>

namespace corvane::cli {
namespace {

using namespace std::chrono_literals;

// Serving that ends on shutdown, or by itself when told to.
class fakeWork final : public serviceWork {
 public:
  // Not empty: build() fails with this text, after any still-starting calls.
  std::string buildError;
  std::string endsWith;  // not empty: serving ends by itself with this text
  std::vector<std::string> logs;
  std::chrono::milliseconds shutdownLimit{0};
  // What the service main asked for, in order.
  std::vector<std::string> calls;

  int stillStarting = 0;  // how often the build says it is still starting

  std::expected<built, std::string> build(const std::function<void()>& starting) override {
    for (int i = 0; i < stillStarting; ++i) starting();
    if (!buildError.empty()) return std::unexpected(buildError);
    return built{"127.0.0.1:9443", "/srv/store", "AB:CD"};
  }
  void serve(std::function<void(const std::string&)> ended) override {
    // Stored before the thread starts, because the thread calls it through this member.
    ended_ = std::move(ended);
    if (!endsWith.empty()) t_ = std::thread([this] { ended_(endsWith); });
  }
  void shutdown(std::chrono::milliseconds limit) override {
    calls.push_back("shutdown");
    shutdownLimit = limit;
    // Calls back on the service main's own thread while it handles the stop. The stored text is
    // not read any more, so the exit code stays 0.
    ended_("http: Server closed");
  }
  void join() override {
    calls.push_back("join");
    if (t_.joinable()) t_.join();
  }
  void close() override { calls.push_back("close"); }
  void log(const std::string& line) override {
    calls.push_back("log");
    logs.push_back(line);
  }
  // Destroying a std::thread that is still joinable ends the program, so a thread that join() has
  // not collected is joined here.
  ~fakeWork() override {
    if (t_.joinable()) t_.join();
  }

 private:
  std::function<void(const std::string&)> ended_;
  std::thread t_;
};

// Records each reported status in order. The function from fn() holds a pointer to this object,
// which must therefore outlive the call it is passed to.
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
  // Running is never reported after a failed build, and no stop pending either; the exit value
  // alone carries the failure.
  EXPECT_EQ(rep.states(), std::vector<uint32_t>{platform::kServiceStartPending});
  EXPECT_EQ(rep.seen[0].accepts, 0u);
  EXPECT_EQ(w.logs, std::vector<std::string>{"service start failed: auth: corrupt /d/auth.json: bad"});
  EXPECT_EQ(w.calls, std::vector<std::string>{"log"});
}

TEST(ServiceMain, StopAndShutdownEndWithZero) {
  for (uint32_t control : {platform::kControlStop, platform::kControlShutdown}) {
    fakeWork w;
    platform::ChangeRequests r;
    reports rep;
    // Requests the service main does not handle come first and are ignored.
    r.push({2, {}});
    // Queued behind the ignored request, so reaching exit code 0 also shows that the loop went on
    // after it.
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
    // The server is down, and the data folder free, before the dispatcher reports
    // the service stopped (when this returns).
    EXPECT_EQ(w.calls, (std::vector<std::string>{"log", "shutdown", "close", "log"}));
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
  // The order is fixed even if the thread fails at once: its error is only stored, and the loop
  // reads it after running has been reported.
  EXPECT_EQ(rep.states(), (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                                 platform::kServiceStopPending}));
  EXPECT_EQ(w.logs.back(), "http server exited: listen tcp 127.0.0.1:9443: bind: address already in use");
  // The second log is the exit message. Serving is already over, so join() takes the place of
  // shutdown(), and close() still comes last.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"log", "log", "join", "close"}));
}

TEST(ServiceMain, ABuildThatWaitsReportsStartPendingEachTimeItSaysSo) {
  fakeWork w;
  w.stillStarting = 3;
  platform::ChangeRequests r;
  reports rep;
  // Waiting in the queue from the start, so the run ends as soon as the build is done.
  r.push({platform::kControlStop, {}});
  executeService(w, r, rep.fn());
  const auto p = platform::kServiceStartPending;
  // Four start pending reports: one before the build and one for each of its three calls.
  EXPECT_EQ(rep.states(), (std::vector<uint32_t>{p, p, p, p, platform::kServiceRunning, platform::kServiceStopPending}));
  // No controls are accepted until the service is running.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rep.seen[i].accepts, 0u) << i;
}

TEST(ServiceMain, InterrogateReportsTheStatusItCarries) {
  fakeWork w;
  platform::ChangeRequests r;
  reports rep;
  platform::ServiceStatus current;
  current.state = platform::kServiceRunning;
  current.accepts = platform::kAcceptStop | platform::kAcceptShutdown;
  // The second running state below is the answer to this request; without it there would be three
  // reports instead of four.
  r.push({platform::kControlInterrogate, current});
  r.push({platform::kControlStop, current});
  executeService(w, r, rep.fn());
  EXPECT_EQ(rep.states(), (std::vector<uint32_t>{platform::kServiceStartPending, platform::kServiceRunning,
                                                 platform::kServiceRunning, platform::kServiceStopPending}));
  // Index 2 is that answer: the accepted controls must come back with the state, or the manager
  // would be told that the service takes none.
  EXPECT_EQ(rep.seen[2].accepts, current.accepts);
}

}  // namespace
}  // namespace corvane::cli
