#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>

#include "internal/core/context.h"
#include "internal/platform/process.h"

extern char** environ;

namespace corvane::platform {

namespace {

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  auto put = [&](const std::string& kv) {
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv;
  };
  for (char** e = environ; e && *e; ++e) put(*e);
  for (const auto& kv : extra) put(kv);
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& k : order) out.push_back(vars[k]);
  return out;
}

// A child that exits without reading its input must not end this process with
// SIGPIPE: the signal is blocked for the write and taken back when it was raised.
ssize_t writeNoSigpipe(int fd, const void* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

RunResult RunProgram(const core::Context& ctx, const Command& cmd) {
  RunResult res;
  if (auto st = ctx.err(); !st) {
    res.status = st;
    return res;
  }
  Pipe out, in, wake;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.status = core::Fail(core::Error::FromErrnoOp("pipe"));
    return res;
  }
  out.r = fds[0];
  out.w = fds[1];
  if (cmd.stdinData) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      res.status = core::Fail(core::Error::FromErrnoOp("pipe"));
      return res;
    }
    in.r = fds[0];
    in.w = fds[1];
  }
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.status = core::Fail(core::Error::FromErrnoOp("pipe"));
    return res;
  }
  wake.r = fds[0];
  wake.w = fds[1];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in.r >= 0) {
    posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  posix_spawn_file_actions_adddup2(&fa, out.w, 2);
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvS;
  argvS.push_back(cmd.path);
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = mergedEnv(cmd.env);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = cmd.path.find('/') != std::string::npos
               ? posix_spawn(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawnp(&pid, cmd.path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    res.status = core::Fail(core::Errorf("exec: \"{}\": {}", cmd.path, std::strerror(rc)));
    return res;
  }
  ::close(out.w);
  out.w = -1;
  if (in.r >= 0) {
    ::close(in.r);
    in.r = -1;
  }

  // Cancellation wakes the poll loop through the wake pipe.
  int wakeFd = wake.w;
  uint64_t cb = ctx.onDone([wakeFd] {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wakeFd, &c, 1);
  });

  using Clock = std::chrono::steady_clock;
  auto deadline = cmd.timeout.count() > 0 ? Clock::now() + cmd.timeout : Clock::time_point::max();
  std::string_view pending = cmd.stdinData ? std::string_view(*cmd.stdinData) : std::string_view();
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  if (in.w >= 0 && pending.empty()) {
    ::close(in.w);
    in.w = -1;
  }
  bool killed = false;
  bool cancelled = false;
  char buf[65536];
  for (;;) {
    struct pollfd pfd[3];
    int n = 0;
    pfd[n++] = {out.r, POLLIN, 0};
    pfd[n++] = {wake.r, POLLIN, 0};
    int inIdx = -1;
    if (in.w >= 0) {
      inIdx = n;
      pfd[n++] = {in.w, POLLOUT, 0};
    }
    int waitMs = -1;
    if (deadline != Clock::time_point::max() && !killed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      waitMs = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int pr = ::poll(pfd, n, waitMs);
    if (pr < 0 && errno != EINTR) break;
    if (!killed && deadline != Clock::time_point::max() && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
      res.timedOut = true;
    }
    if (pr <= 0) continue;
    if (pfd[1].revents & POLLIN) {
      char c;
      while (::read(wake.r, &c, 1) > 0) {
      }
      if (!killed) {
        ::kill(-pid, SIGKILL);
        killed = true;
        cancelled = true;
      }
    }
    if (inIdx >= 0 && (pfd[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeNoSigpipe(in.w, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
      if (pending.empty()) {
        ::close(in.w);
        in.w = -1;
      }
    }
    if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out.r, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (cmd.onOutput) cmd.onOutput(std::string_view(buf, static_cast<size_t>(r)));
      size_t room = cmd.outputCap > res.output.size() ? cmd.outputCap - res.output.size() : 0;
      size_t keep = std::min(room, static_cast<size_t>(r));
      res.output.append(buf, keep);
      if (keep < static_cast<size_t>(r)) res.truncated = true;
    }
  }
  ctx.removeCallback(cb);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The group may have children left that held no pipe; end them too.
  if (killed) ::kill(-pid, SIGKILL);

  if (WIFEXITED(wstatus)) {
    res.exitCode = WEXITSTATUS(wstatus);
  }
  if (cancelled) {
    auto st = ctx.err();
    res.status = st ? core::Status(core::Fail(core::Error(core::ErrCanceled))) : st;
  } else if (res.timedOut) {
    res.status = core::Fail(core::Error("signal: killed"));
  } else if (WIFEXITED(wstatus) && res.exitCode != 0) {
    res.status = core::Fail(core::Errorf("exit status {}", res.exitCode));
  } else if (WIFSIGNALED(wstatus)) {
    std::string name = ::strsignal(WTERMSIG(wstatus));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    res.status = core::Fail(core::Errorf("signal: {}", name));
  }
  return res;
}

}  // namespace corvane::platform
