/*
 * Checks stop handling from outside and inside a process. Two tests start a helper program, send
 * it real signals and follow its output through a pipe, because a stop request can end the whole
 * process. The third creates watchers in the test process itself to check that only one may live
 * at a time and that the signal handling is restored.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/stop_request.h"
#include "tests/support/support.h"

namespace corvane::platform {
namespace {

// The helper program, its standard output read line by line as it comes.
class helper {
 public:
  explicit helper(const char* mode) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string prog = CORVANE_STOP_REQUEST_HELPER;
    char* argv[] = {prog.data(), const_cast<char*>(mode), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's copy of the write end open, line() would never see the end of the output.
    close(fds[1]);
    fd_ = fds[0];
  }
  ~helper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(fd_);
  }
  // The next line; "" at the end of the output.
  std::string line() {
    std::string l;
    char c;
    while (read(fd_, &c, 1) == 1) {
      if (c == '\n') return l;
      l += c;
    }
    return l;
  }
  void signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }
  // The wait status once it ended.
  int wait() {
    int st = 0;
    EXPECT_EQ(waitpid(pid_, &st, 0), pid_);
    // Keeps the destructor from signalling a process id that has been reaped and may be reused.
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

TEST(StopRequest, EachStopSignalRunsTheCallbackOnceAndTheProgramEndsInOrder) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    helper h("orderly");
    // Waiting for "ready" ensures the handlers are in place; an earlier signal would kill the
    // helper by default.
    ASSERT_EQ(h.line(), "ready");
    h.signal(sig);
    EXPECT_EQ(h.line(), "stop requested");
    EXPECT_EQ(h.line(), "stopped");
    EXPECT_EQ(h.line(), "");
    int st = h.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
}

TEST(StopRequest, ASecondRequestWhileStoppingEndsTheProgramAtOnce) {
  helper h("hold");
  ASSERT_EQ(h.line(), "ready");
  h.signal(SIGINT);
  // The first request must be under way before the second is sent. The different signal shows that
  // both share one count.
  ASSERT_EQ(h.line(), "stop requested");
  h.signal(SIGTERM);
  int st = h.wait();
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), kStopExitCode);
}

TEST(StopRequest, AGoneWatcherGivesTheSignalsBackAndAllowsANewOne) {
  std::string err;
  int calls = 0;
  auto w = OnStopRequest([&] { ++calls; }, &err);
  ASSERT_NE(w, nullptr) << err;
  EXPECT_EQ(OnStopRequest([] {}, &err), nullptr);
  EXPECT_EQ(err, "a stop request watcher is already running");
  w.reset();
  // A null new action only reads the current one.
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Destroying the watcher wakes its thread without running the callback.
  EXPECT_EQ(calls, 0);
  auto again = OnStopRequest([] {}, &err);
  EXPECT_NE(again, nullptr) << err;
}

}  // namespace
}  // namespace corvane::platform
