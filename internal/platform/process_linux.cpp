/*
 * Starts a program with fork and execve, then drives it from one poll loop that feeds its input,
 * collects its output and watches for cancellation and the deadline. Everything that allocates,
 * such as the argument and environment arrays and the program lookup, is done before the fork. Two
 * extra pipes carry control: one brings an exec failure back from the child, the other turns a
 * cancellation into a poll event. The loop ends when the output pipe does, and only then is the
 * child reaped and its wait status turned into the result.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <map>

#include "internal/core/context.h"
#include "internal/platform/process.h"
#include "internal/platform/process_output.h"

extern char** environ;

namespace corvane::platform {

namespace {

// An end set to -1 counts as closed. Code that closes one early must reset it, or the destructor
// would close a number that may by then belong to another descriptor.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
};

// A later entry replaces the value but keeps the first one's place: PATH=/a, HOME=/h with PATH=/b
// on top gives PATH=/b, HOME=/h.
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
  // A blocked SIGPIPE stays pending, so it has to be consumed before the old mask returns. The
  // zero time-out keeps this from waiting when none is pending.
  if (w < 0 && saved == EPIPE) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// The program's file as execvp would find it, through PATH of `env`.
std::string searchPath(const std::string& name, const std::vector<std::string>& env) {
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& kv : env) {
    if (kv.rfind("PATH=", 0) == 0) path = kv.substr(5);
  }
  // An empty element means the current folder: with PATH ":/bin", "ls" is tried as "./ls", then
  // "/bin/ls". No match gives an empty string, which the caller reports as ENOENT.
  for (size_t start = 0;;) {
    size_t colon = path.find(':', start);
    std::string d = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (d.empty() ? std::string(".") : d) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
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
  // Non-blocking, so that the loop emptying this pipe stops once it is drained instead of hanging.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    res.status = core::Fail(core::Error::FromErrnoOp("pipe"));
    return res;
  }
  wake.r = fds[0];
  wake.w = fds[1];

  std::vector<std::string> argvS;
  argvS.push_back(cmd.path);
  argvS.insert(argvS.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of argvS, which must not change from here until the
  // exec.
  for (auto& a : argvS) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envS = mergedEnv(cmd.env);
  std::vector<char*> envp;
  for (auto& e : envS) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Everything the child needs is ready before the fork: after it, only calls
  // that are safe in the child of a threaded process.
  std::string program = cmd.path.find('/') != std::string::npos ? cmd.path : searchPath(cmd.path, envS);
  if (program.empty()) {
    res.status = core::Fail(core::Errorf("exec: \"{}\": {}", cmd.path, std::strerror(ENOENT)));
    return res;
  }
  Pipe report;  // the child's exec error, if any; closed by a successful exec
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    res.status = core::Fail(core::Error::FromErrnoOp("pipe"));
    return res;
  }
  report.r = fds[0];
  report.w = fds[1];
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    res.status = core::Fail(core::Error::FromErrnoOp("fork"));
    return res;
  }
  if (pid == 0) {
    // The child ends with this process, even when it is killed: nothing of it
    // is left running after a crash of the server.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the prctl took effect, and then no signal would come; a
    // changed parent pid shows that.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    // An ignored signal and a blocked mask both survive exec, so the program would otherwise
    // inherit this process's settings.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in0 = in.r >= 0 ? in.r : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err = 0;
    if (in0 < 0 || ::dup2(in0, 0) < 0 || ::dup2(out.w, 1) < 0 || ::dup2(out.w, 2) < 0) err = errno;
    if (err == 0 && dir != nullptr && ::chdir(dir) != 0) err = errno;
    if (err == 0) {
      ::execve(program.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] auto n = ::write(report.w, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report.w);
  // While this copy stayed open, the read below would never see end of file after a successful
  // exec.
  report.w = -1;
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(report.r, &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  // A whole int means that setup or exec failed; end of file means the exec closed the pipe. The
  // child has run setpgid by then, so killing the group by -pid works from here on.
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    res.status = core::Fail(core::Errorf("exec: \"{}\": {}", cmd.path, std::strerror(childErr)));
    return res;
  }
  ::close(out.w);
  // The read loop ends only when no write end is left, this process's own included.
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
  // A blocking write of a large input could stall while the program itself waits for its output to
  // be read, and neither would move.
  if (in.w >= 0) ::fcntl(in.w, F_SETFL, O_NONBLOCK);
  // Input that is present but empty is closed at once, so the program reads end of file.
  if (in.w >= 0 && pending.empty()) {
    ::close(in.w);
    in.w = -1;
  }
  bool killed = false;
  bool cancelled = false;
  detail::OutputKeeper kept(cmd);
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
      // With 1500 ms allowed and 400 gone, poll waits 1100; past the deadline it waits 0. The cap
      // keeps the value within an int.
      waitMs = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int pr = ::poll(pfd, n, waitMs);
    if (pr < 0 && errno != EINTR) break;
    // Checked before the poll result is looked at, since a time-out returns 0 and steady output
    // might never let poll time out.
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
      // Whichever comes first, deadline or cancellation, decides the reported cause; the later one
      // changes nothing.
      if (!killed) {
        ::kill(-pid, SIGKILL);
        killed = true;
        cancelled = true;
      }
    }
    if (inIdx >= 0 && (pfd[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = writeNoSigpipe(in.w, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A full pipe or an interruption keeps the rest for the next round. Other errors, such as
      // EPIPE from a program that closed its input, drop it, and the pipe is closed below.
      if (w < 0 && errno != EAGAIN && errno != EINTR) pending = {};
      if (pending.empty()) {
        ::close(in.w);
        in.w = -1;
      }
    }
    if (pfd[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t r = ::read(out.r, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      // End of file comes once every process holding the write end has let go, descendants of the
      // program included.
      if (r <= 0) break;
      kept.add(res, buf, static_cast<size_t>(r));
    }
  }
  // The callback writes to the wake descriptor, so it is removed before that pipe is closed on
  // return.
  ctx.removeCallback(cb);
  kept.finish(res);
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
    // A cancelled run must not report success, so ErrCanceled stands in if the context gives no
    // error.
    res.status = st ? core::Status(core::Fail(core::Error(core::ErrCanceled))) : st;
  } else if (res.timedOut) {
    res.status = core::Fail(core::Error("signal: killed"));
  } else if (WIFEXITED(wstatus) && res.exitCode != 0) {
    res.status = core::Fail(core::Errorf("exit status {}", res.exitCode));
  } else if (WIFSIGNALED(wstatus)) {
    std::string name = ::strsignal(WTERMSIG(wstatus));
    // Signal 9 reads "Killed" and becomes "signal: killed", the same text as for a time-out.
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    res.status = core::Fail(core::Errorf("signal: {}", name));
  }
  return res;
}

}  // namespace corvane::platform

namespace corvane::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  // With no program name, argv + 1 would lie past the end of the range.
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

void UseUtf8Console() {}

}  // namespace corvane::platform
