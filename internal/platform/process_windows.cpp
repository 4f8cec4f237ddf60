// Programs on Windows: CreateProcessW with the arguments quoted by the Windows
// rules, one pipe for standard output and error, and a job object of its own for
// each program, so that a time-out or a cancellation ends the program and every
// process it started. The program inherits only its three standard handles.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <thread>

#include "internal/core/context.h"
#include "internal/platform/cmdline.h"
#include "internal/platform/process.h"
#include "internal/platform/process_output.h"
#include "internal/platform/program_search_windows.h"
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

namespace {

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// Names of the environment compare without regard to case on Windows.
std::wstring upper(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
  return s;
}

// This process's environment with `extra` on top, as a block for CreateProcessW.
std::wstring environmentBlock(const std::vector<std::string>& extra, std::wstring* path) {
  std::vector<std::wstring> order;
  std::map<std::wstring, std::wstring> vars;
  auto put = [&](std::wstring kv) {
    // Names such as "=C:" begin with '='; the name ends at the next one.
    size_t eq = kv.find(L'=', 1);
    std::wstring key = upper(kv.substr(0, eq));
    if (!vars.count(key)) order.push_back(key);
    vars[key] = std::move(kv);
  };
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (wchar_t* e = env; *e; e += wcslen(e) + 1) put(e);
    FreeEnvironmentStringsW(env);
  }
  for (const auto& kv : extra) put(Utf16(kv));
  std::wstring block;
  for (const auto& k : order) {
    block += vars[k];
    block += L'\0';
    if (k == L"PATH") *path = vars[k].substr(5);
  }
  block += L'\0';
  return block;
}

bool isFile(const std::wstring& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring detail::FindProgram(const std::string& name, const std::wstring& path) {
  std::wstring w = Utf16(name);
  if (name.find_first_of("\\/:") != std::string::npos) return w;
  bool hasExt = name.find('.') != std::string::npos;
  for (size_t start = 0; start <= path.size();) {
    size_t semi = path.find(L';', start);
    std::wstring d = path.substr(start, semi == std::wstring::npos ? std::wstring::npos : semi - start);
    if (!d.empty()) {
      if (d.back() != L'\\' && d.back() != L'/') d += L'\\';
      if (isFile(d + w)) return d + w;
      if (!hasExt && isFile(d + w + L".exe")) return d + w + L".exe";
    }
    if (semi == std::wstring::npos) break;
    start = semi + 1;
  }
  return {};
}

namespace {

core::Status startFailure(const Command& cmd, DWORD code) {
  return core::Fail(core::Errorf("exec: \"{}\": {}", cmd.path, Win32Text(code)));
}

// A pipe whose end for the child is inheritable and whose own end is not.
bool makePipe(Handle& ours, Handle& theirs, bool childReads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return false;
  ours.h = childReads ? w : r;
  theirs.h = childReads ? r : w;
  SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

RunResult RunProgram(const core::Context& ctx, const Command& cmd) {
  RunResult res;
  if (auto st = ctx.err(); !st) {
    res.status = st;
    return res;
  }
  std::wstring path;
  std::wstring env = environmentBlock(cmd.env, &path);
  std::wstring program = detail::FindProgram(cmd.path, path);
  if (program.empty()) {
    res.status = startFailure(cmd, ERROR_FILE_NOT_FOUND);
    return res;
  }
  std::wstring line = Utf16(JoinWindowsCommandLine(cmd.path, cmd.args));

  Handle outR, outW, inW, inR;
  if (!makePipe(outR, outW, false)) {
    res.status = core::Fail(core::Errorf("pipe: {}", Win32Text(GetLastError())));
    return res;
  }
  if (cmd.stdinData) {
    if (!makePipe(inW, inR, true)) {
      res.status = core::Fail(core::Errorf("pipe: {}", Win32Text(GetLastError())));
      return res;
    }
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    inR.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (inR.h == INVALID_HANDLE_VALUE) inR.h = nullptr;
  }

  // Only these handles go to the child: a program started at the same time by
  // another thread must not keep this one's pipe open.
  std::vector<HANDLE> inherit = {outW.h};
  if (inR.h) inherit.push_back(inR.h);
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
    res.status = core::Fail(core::Errorf("exec: \"{}\": {}", cmd.path, Win32Text(GetLastError())));
    return res;
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inR.h;
  si.StartupInfo.hStdOutput = outW.h;
  si.StartupInfo.hStdError = outW.h;
  si.lpAttributeList = attrs;

  Handle job(CreateJobObjectW(nullptr, nullptr));
  std::wstring dir = Utf16(cmd.dir);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in its job, so that nothing it starts is left outside.
  // Its own process group keeps a Ctrl+C in the server's console from it, and it
  // gets no console window.
  BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP |
                                    CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD startErr = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!started) {
    res.status = startFailure(cmd, startErr);
    return res;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // Without its job (a system that allows no nested jobs) only the program itself
  // can be ended.
  bool inJob = job.h != nullptr && AssignProcessToJobObject(job.h, process.h);
  ResumeThread(thread.h);
  outW.reset();
  inR.reset();

  std::atomic<bool> killed{false}, cancelled{false};
  auto end = [&] {
    if (killed.exchange(true)) return;
    if (inJob) TerminateJobObject(job.h, 1);
    TerminateProcess(process.h, 1);
  };

  // The watcher ends the program at the time-out or the cancellation; the reads
  // below end once every process has let go of the pipe.
  Handle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE cancelH = cancel.h;
  uint64_t cb = ctx.onDone([cancelH] { SetEvent(cancelH); });
  std::thread watcher([&] {
    HANDLE waits[2] = {stop.h, cancel.h};
    DWORD ms = cmd.timeout.count() > 0
                   ? static_cast<DWORD>(std::min<long long>(cmd.timeout.count(), INFINITE - 1))
                   : INFINITE;
    DWORD w = WaitForMultipleObjects(2, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0 + 1) {
      cancelled = true;
      end();
    } else if (w == WAIT_TIMEOUT) {
      res.timedOut = true;
      end();
    }
  });
  std::thread feeder;
  std::atomic<HANDLE> feederThread{nullptr};
  Handle fed(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (inW.h) {
    feeder = std::thread([&] {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
      feederThread = self;
      std::string_view pending = *cmd.stdinData;
      while (!pending.empty()) {
        DWORD n = 0;
        DWORD piece = static_cast<DWORD>(std::min<size_t>(pending.size(), 1 << 20));
        if (!WriteFile(inW.h, pending.data(), piece, &n, nullptr)) break;  // the program stopped reading
        pending.remove_prefix(n);
      }
      inW.reset();
      SetEvent(fed.h);
    });
  }

  detail::OutputKeeper kept(cmd);
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(outR.h, buf, sizeof buf, &n, nullptr) || n == 0) break;
    kept.add(res, buf, n);
  }
  WaitForSingleObject(process.h, INFINITE);
  SetEvent(stop.h);
  watcher.join();
  ctx.removeCallback(cb);
  // A program that does not read its input is not waited for.
  if (feeder.joinable()) {
    // A process of the program's that still holds the input without reading it
    // would keep the write waiting: it is called off until the feeder is done.
    while (WaitForSingleObject(fed.h, 50) == WAIT_TIMEOUT) {
      if (HANDLE t = feederThread.load()) CancelSynchronousIo(t);
    }
    feeder.join();
    if (HANDLE t = feederThread.load()) CloseHandle(t);
  }
  kept.finish(res);
  // Processes of the job that held no pipe go with it.
  if (killed && inJob) TerminateJobObject(job.h, 1);

  DWORD code = 0;
  GetExitCodeProcess(process.h, &code);
  if (!killed) res.exitCode = static_cast<int>(code);
  if (cancelled) {
    auto st = ctx.err();
    res.status = st ? core::Status(core::Fail(core::Error(core::ErrCanceled))) : st;
  } else if (res.timedOut) {
    res.status = core::Fail(core::Error("signal: killed"));
  } else if (res.exitCode != 0) {
    res.status = core::Fail(core::Errorf("exit status {}", res.exitCode));
  }
  return res;
}

}  // namespace corvane::platform

namespace corvane::platform {

std::vector<std::string> ProgramArguments(int, char**) {
  // The same line the C runtime split into argv, split by the same rules.
  std::vector<std::string> args = SplitWindowsCommandLine(Utf8(GetCommandLineW()));
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void UseUtf8Console() {
  // Without a console (a service, output into a pipe) there is nothing to set.
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace corvane::platform
