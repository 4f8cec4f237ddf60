// The Win32 platform layer run for real (under wine): the folder lock between
// processes, with the wait a start uses and a lock file that cannot be swapped
// away; path comparison of case, drive and UNC forms; child programs that end
// with the job of the process that started them; scratch files that vanish
// when closed, or when their process is ended.
//   platform_wine_test FOLDER          all checks, with FOLDER as the work folder
// The other modes are the processes the checks start:
//   platform_wine_test hold DIR READY RELEASE
//       takes DIR's lock, sets the event READY, waits for the event RELEASE and
//       exits without letting go itself
//   platform_wine_test job-parent JOB|NOJOB PIDFILE UP
//   platform_wine_test job-child PIDFILE UP
//   platform_wine_test sleeper
//   platform_wine_test scratch DIR READY
//       makes a scratch file in DIR, sets the event READY and waits to be ended
// Prints one line per failed check and "PASS" or "FAIL" last; ends with 1 on a failure.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "internal/platform/child_jobs.h"
#include "internal/platform/folder_lock.h"
#include "internal/platform/path_compare.h"
#include "internal/platform/scratch_file.h"
#include "internal/platform/utf16_windows.h"

namespace {

using namespace corvane::platform;
using namespace std::chrono_literals;

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL: %s\n", what.c_str());
  std::fflush(stdout);
}

std::string narrow(const wchar_t* s) {
  int len = static_cast<int>(wcslen(s));
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring selfPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

// Starts this program with `args` (each quoted; none holds a quote).
HANDLE startSelf(const std::vector<std::string>& args, DWORD* pid = nullptr) {
  std::wstring line = L"\"" + selfPath() + L"\"";
  for (const auto& a : args) line += L" \"" + Utf16(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    check(false, "start " + narrow(line.c_str()) + ": error " + std::to_string(GetLastError()));
    return nullptr;
  }
  CloseHandle(pi.hThread);
  if (pid) *pid = pi.dwProcessId;
  return pi.hProcess;
}

HANDLE namedEvent(const std::string& name) { return CreateEventW(nullptr, TRUE, FALSE, Utf16(name).c_str()); }

// Generous: a loaded machine runs wine slowly. Every wait is for a condition.
constexpr DWORD kLimitMs = 120000;

// Whether the process `pid` has ended (or never was) within the limit.
bool ends(DWORD pid, DWORD limitMs) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  bool ended = WaitForSingleObject(h, limitMs) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

void endProcess(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (!h) return;
  TerminateProcess(h, 1);
  WaitForSingleObject(h, kLimitMs);
  CloseHandle(h);
}

// ---- Path comparison

void pathComparison() {
  struct pathCase {
    const char* a;
    const char* b;
    bool same;
  };
  const pathCase cases[] = {
      {"C:\\Kelm\\store", "C:\\Kelm\\store", true},
      {"C:\\Kelm\\store", "c:\\KELM\\Store", true},
      {"C:\\Kelm\\store", "C:/Kelm/store", true},
      {"C:\\Kelm\\store", "D:\\Kelm\\store", false},
      {"C:\\Kelm\\store", "C:\\Kelm\\store2", false},
      {"C:\\Kelm\\store", "C:\\Kelm\\stor", false},
      {"C:\\", "c:/", true},
      {"\\\\Server\\Share\\Images", "\\\\server\\share\\images", true},
      {"\\\\Server\\Share\\Images", "//SERVER/share/Images", true},
      {"\\\\server\\share\\images", "\\\\server2\\share\\images", false},
      {"\\\\server\\share\\images", "\\\\server\\share2\\images", false},
      {"\\\\server\\share\\images", "C:\\share\\images", false},
      // The file system's own upper-case mapping, beyond ASCII: a letter at a time.
      {"C:\\Kelm D\xc3\xa4ten", "c:\\KELM D\xc3\x84TEN", true},
      {"C:\\Stra\xc3\x9f" "e", "C:\\STRASSE", false},
      {"", "", true},
      {"C:\\Kelm", "", false},
  };
  for (const auto& c : cases) {
    check(SamePathName(c.a, c.b) == c.same,
          std::string("SamePathName(") + c.a + ", " + c.b + ") is not " + (c.same ? "true" : "false"));
    check(SamePathName(c.b, c.a) == c.same, std::string("SamePathName(") + c.b + ", " + c.a + ") is not symmetric");
  }
}

// ---- Folder lock

const char* outcomeName(FolderLock::Outcome o) {
  switch (o) {
    case FolderLock::Outcome::acquired:
      return "acquired";
    case FolderLock::Outcome::busy:
      return "busy";
    case FolderLock::Outcome::failed:
      return "failed";
  }
  return "?";
}

void expectOutcome(FolderLock::Outcome got, FolderLock::Outcome want, const std::string& what,
                   const FolderLockError& err = {}) {
  check(got == want, what + ": " + outcomeName(got) + ", want " + outcomeName(want) +
                         (err.text.empty() ? "" : " (" + err.text + ")"));
}

void folderLock(const std::string& work) {
  const std::string dir = work + "\\Kelm D\xc3\xa4ten";
  CreateDirectoryW(Utf16(dir).c_str(), nullptr);
  const std::wstring lockFile = Utf16(dir + "\\" + kFolderLockName);
  const std::wstring other = Utf16(dir + "\\other.lock");
  const std::wstring moved = Utf16(dir + "\\moved.lock");
  FolderLockError err;

  // One holder at a time within one process too.
  {
    FolderLock a, b;
    expectOutcome(FolderLock::TryLock(dir, a, err), FolderLock::Outcome::acquired, "first lock", err);
    expectOutcome(FolderLock::TryLock(dir, b, err), FolderLock::Outcome::busy, "second lock in this process");
    a.release();
    expectOutcome(FolderLock::TryLock(dir, b, err), FolderLock::Outcome::acquired, "lock after release", err);
  }

  // Another process holds it.
  const std::string tag = std::to_string(GetCurrentProcessId());
  const std::string readyName = "corvane-lock-ready-" + tag, releaseName = "corvane-lock-release-" + tag;
  HANDLE ready = namedEvent(readyName), release = namedEvent(releaseName);
  DWORD holderPid = 0;
  HANDLE holder = startSelf({"hold", dir, readyName, releaseName}, &holderPid);
  if (!holder) return;
  HANDLE both[] = {ready, holder};
  if (WaitForMultipleObjects(2, both, FALSE, kLimitMs) != WAIT_OBJECT_0) {
    check(false, "the holder did not take the lock");
    TerminateProcess(holder, 1);
    CloseHandle(holder);
    return;
  }
  FolderLock second;
  expectOutcome(FolderLock::TryLock(dir, second, err), FolderLock::Outcome::busy, "lock held by another process");
  int told = 0;
  expectOutcome(FolderLock::Lock(dir, second, err, 0ms, [&] { ++told; }), FolderLock::Outcome::busy,
                "lock without a wait");
  expectOutcome(FolderLock::Lock(dir, second, err, 300ms, [&] { ++told; }), FolderLock::Outcome::busy,
                "lock that waits for a holder that stays");
  check(told == 1, "the wait was told " + std::to_string(told) + " times, want once");

  // The lock file cannot be swapped away while held.
  CloseHandle(CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  check(!DeleteFileW(lockFile.c_str()), "the held lock file could be deleted");
  check(!MoveFileExW(other.c_str(), lockFile.c_str(), MOVEFILE_REPLACE_EXISTING), "the held lock file could be replaced");
  check(!MoveFileW(lockFile.c_str(), moved.c_str()), "the held lock file could be renamed");
  check(GetFileAttributesW(lockFile.c_str()) != INVALID_FILE_ATTRIBUTES, "the held lock file is gone");
  expectOutcome(FolderLock::TryLock(dir, second, err), FolderLock::Outcome::busy, "lock after the swap attempts");

  // A start waits: the holder is told to go once the wait has begun, and its end
  // lets go of the lock (it does not release it itself).
  bool waited = false;
  auto got = FolderLock::Lock(dir, second, err, std::chrono::milliseconds(kLimitMs), [&] {
    waited = true;
    SetEvent(release);
  });
  expectOutcome(got, FolderLock::Outcome::acquired, "lock once the holder has ended", err);
  check(waited, "the wait was not told");
  check(WaitForSingleObject(holder, 0) == WAIT_OBJECT_0, "acquired while the holder still runs");
  DWORD code = 0;
  GetExitCodeProcess(holder, &code);
  check(code == 0, "the holder ended with " + std::to_string(code));
  CloseHandle(holder);
  CloseHandle(ready);
  CloseHandle(release);

  // Held by this process now: still not to be swapped; free once let go.
  check(!DeleteFileW(lockFile.c_str()), "the lock file could be deleted while this process holds it");
  // The folder of a held lock file stays where it is; where it can be renamed
  // anyway, StillAt tells.
  using Place = FolderLock::Place;
  auto at = [&](Place::Kind kind) { return second.StillAt(dir).kind == kind; };
  check(at(Place::inPlace), "StillAt does not find the folder in place");
  // A failed look tells the folder moved only when it says nothing is there.
  struct fault {
    DWORD code;
    Place::Kind kind;
    const char* name;
  };
  for (const fault& f : {fault{ERROR_SHARING_VIOLATION, Place::unknown, "a sharing violation"},
                         fault{ERROR_NETNAME_DELETED, Place::unknown, "a network name gone"},
                         fault{ERROR_ACCESS_DENIED, Place::unknown, "access denied"},
                         fault{ERROR_FILE_NOT_FOUND, Place::moved, "file not found"},
                         fault{ERROR_PATH_NOT_FOUND, Place::moved, "path not found"}}) {
    detail::stillAtFailsForTest = static_cast<int>(f.code);
    Place p = second.StillAt(dir);
    detail::stillAtFailsForTest = 0;
    check(p.kind == f.kind, std::string("StillAt on ") + f.name + ": answer " + std::to_string(p.kind));
    check((p.kind == Place::unknown) == (p.error.find(kFolderLockName) != std::string::npos),
          std::string("StillAt on ") + f.name + ": error \"" + p.error + "\"");
    check(at(Place::inPlace), std::string("StillAt after ") + f.name + " does not find the folder in place");
  }
  const std::string aside = dir + " aside";
  if (MoveFileW(Utf16(dir).c_str(), Utf16(aside).c_str())) {
    std::printf("the folder of a held lock file could be renamed\n");
    check(at(Place::moved), "StillAt finds a renamed folder at its old path");
    CreateDirectoryW(Utf16(dir).c_str(), nullptr);
    check(at(Place::moved), "StillAt finds a new folder in the place of the renamed one");
    RemoveDirectoryW(Utf16(dir).c_str());
    check(MoveFileW(Utf16(aside).c_str(), Utf16(dir).c_str()) != 0, "the folder could not be renamed back");
    check(at(Place::inPlace), "StillAt does not find the folder renamed back");
  } else {
    std::printf("the folder of a held lock file cannot be renamed (error %lu)\n", GetLastError());
  }
  second.release();
  check(MoveFileExW(other.c_str(), lockFile.c_str(), MOVEFILE_REPLACE_EXISTING) != 0,
        "the lock file could not be replaced once let go: error " + std::to_string(GetLastError()));
  check(DeleteFileW(lockFile.c_str()) != 0, "the lock file could not be deleted once let go");

  FolderLock none;
  expectOutcome(FolderLock::Lock(dir + "\\missing", none, err, std::chrono::milliseconds(kLimitMs)),
                FolderLock::Outcome::failed, "a missing folder");
  check(err.folderMissing, "a missing folder is not told as such: " + err.text);
}

int hold(const std::string& dir, const std::string& readyName, const std::string& releaseName) {
  FolderLock lock;
  FolderLockError err;
  if (FolderLock::TryLock(dir, lock, err) != FolderLock::Outcome::acquired) return 2;
  HANDLE ready = namedEvent(readyName), release = namedEvent(releaseName);
  SetEvent(ready);
  if (WaitForSingleObject(release, kLimitMs) != WAIT_OBJECT_0) return 3;
  // The end of the process lets go.
  ExitProcess(0);
}

// ---- Scratch files

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(Utf16(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    std::string name = narrow(fd.cFileName);
    if (name != "." && name != "..") out.push_back(name);
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

// Whether `name` is ".spool-" + 12 lower-case hex digits + ".tmp".
bool scratchName(const std::string& name) {
  const std::string prefix = ".spool-", suffix = ".tmp";
  if (name.size() != prefix.size() + 12 + suffix.size()) return false;
  if (name.compare(0, prefix.size(), prefix) != 0 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return false;
  }
  for (size_t i = prefix.size(); i < prefix.size() + 12; ++i) {
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  }
  return true;
}

// The folder empties within the limit (the system closes an ended process's handles).
bool empties(const std::string& dir) {
  for (DWORD waited = 0; waited < kLimitMs; waited += 50) {
    if (filesIn(dir).empty()) return true;
    Sleep(50);
  }
  return false;
}

void scratchFiles(const std::string& work) {
  const std::string dir = work + "\\scratch";
  CreateDirectoryW(Utf16(dir).c_str(), nullptr);
  {
    ScratchFile f;
    std::string err;
    check(ScratchFile::Create(dir, ".spool-", ".tmp", f, err), "create a scratch file: " + err);
    if (!f.open()) return;
    std::vector<std::string> names = filesIn(dir);
    check(names.size() == 1 && scratchName(names[0]),
          "the open scratch file is not named as asked: " + (names.empty() ? std::string("none") : names[0]));
    check(f.append("first piece, ", err) && f.append(std::string(100000, 'x'), err), "append: " + err);
    check(f.size() == 13 + 100000, "size " + std::to_string(f.size()));
    std::string back(20, '\0');
    int64_t got = f.readAt(6, back.data(), back.size(), err);
    check(got == 20 && back == "piece, xxxxxxxxxxxxx", "read back " + std::to_string(got) + " bytes: " + back + err);
    check(f.readAt(f.size(), back.data(), back.size(), err) == 0, "a read at the end is not 0");
    // Nobody else deletes or opens it meanwhile.
    if (!names.empty()) {
      const std::wstring path = Utf16(dir + "\\" + names[0]);
      check(!DeleteFileW(path.c_str()), "the open scratch file could be deleted");
      HANDLE other = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      check(other == INVALID_HANDLE_VALUE, "another handle opened the scratch file");
      if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    ScratchFile moved = std::move(f);
    check(!f.open() && moved.open(), "a moved scratch file");
  }
  check(filesIn(dir).empty(), "a closed scratch file is still there");

  // A process ended without closing its file leaves nothing.
  const std::string readyName = "corvane-scratch-ready-" + std::to_string(GetCurrentProcessId());
  HANDLE ready = namedEvent(readyName);
  HANDLE child = startSelf({"scratch", dir, readyName});
  if (!child) return;
  HANDLE both[] = {ready, child};
  if (WaitForMultipleObjects(2, both, FALSE, kLimitMs) != WAIT_OBJECT_0) {
    check(false, "the child made no scratch file");
  } else {
    check(filesIn(dir).size() == 1, "the child's scratch file is not there while it runs");
  }
  TerminateProcess(child, 1);
  WaitForSingleObject(child, kLimitMs);
  CloseHandle(child);
  check(empties(dir), "an ended process left its scratch file");
}

int scratch(const std::string& dir, const std::string& readyName) {
  ScratchFile f;
  std::string err;
  if (!ScratchFile::Create(dir, ".spool-", ".tmp", f, err) || !f.append(std::string(1 << 20, 'y'), err)) return 2;
  SetEvent(namedEvent(readyName));
  Sleep(INFINITE);
  return 0;
}

// ---- Child jobs

std::vector<DWORD> readPids(const std::string& path) {
  std::ifstream in(Utf16(path).c_str());
  std::vector<DWORD> out;
  for (DWORD p; in >> p;) out.push_back(p);
  return out;
}

// A parent that starts a child, which starts a grandchild; the parent ends once
// both run. With its job (JOB) they end with it; without (NOJOB) they stay.
void childJobs(const std::string& work) {
  for (bool job : {true, false}) {
    const std::string kind = job ? "JOB" : "NOJOB";
    const std::string pidFile = work + "\\pids-" + kind + ".txt";
    DeleteFileW(Utf16(pidFile).c_str());
    const std::string upName = "corvane-job-up-" + std::to_string(GetCurrentProcessId()) + "-" + kind;
    HANDLE parent = startSelf({"job-parent", kind, pidFile, upName});
    if (!parent) return;
    bool parentEnded = WaitForSingleObject(parent, kLimitMs) == WAIT_OBJECT_0;
    DWORD code = 99;
    GetExitCodeProcess(parent, &code);
    CloseHandle(parent);
    check(parentEnded && code == 0, kind + ": the parent ended with " + std::to_string(code));
    std::vector<DWORD> pids = readPids(pidFile);
    check(pids.size() == 2, kind + ": " + std::to_string(pids.size()) + " pids written, want child and grandchild");
    for (DWORD pid : pids) {
      if (job) {
        check(ends(pid, kLimitMs), kind + ": process " + std::to_string(pid) + " outlived the job");
      } else {
        check(!ends(pid, 0), kind + ": process " + std::to_string(pid) + " ended without a job");
        endProcess(pid);
      }
    }
  }
}

int jobParent(const std::string& kind, const std::string& pidFile, const std::string& upName) {
  if (kind == "JOB" && !EndChildrenWithThisProcess()) return 2;
  HANDLE up = namedEvent(upName);
  HANDLE child = startSelf({"job-child", pidFile, upName});
  if (!child) return 3;
  HANDLE both[] = {up, child};
  if (WaitForMultipleObjects(2, both, FALSE, kLimitMs) != WAIT_OBJECT_0) return 4;
  // Ending closes the last handle of the job.
  return 0;
}

int jobChild(const std::string& pidFile, const std::string& upName) {
  DWORD grandchild = 0;
  HANDLE g = startSelf({"sleeper"}, &grandchild);
  if (!g) return 2;
  {
    std::ofstream out(Utf16(pidFile).c_str());
    out << GetCurrentProcessId() << "\n" << grandchild << "\n";
  }
  SetEvent(namedEvent(upName));
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argvW = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(narrow(argvW[i]));
  LocalFree(argvW);
  if (a.size() == 4 && a[0] == "hold") return hold(a[1], a[2], a[3]);
  if (a.size() == 4 && a[0] == "job-parent") return jobParent(a[1], a[2], a[3]);
  if (a.size() == 3 && a[0] == "job-child") return jobChild(a[1], a[2]);
  if (a.size() == 3 && a[0] == "scratch") return scratch(a[1], a[2]);
  if (a.size() == 1 && a[0] == "sleeper") {
    Sleep(INFINITE);
    return 0;
  }
  if (a.size() != 1) {
    std::printf("usage: platform_wine_test FOLDER\n");
    return 2;
  }
  std::printf("-- path comparison\n");
  pathComparison();
  std::printf("-- folder lock between processes\n");
  std::fflush(stdout);
  folderLock(a[0]);
  std::printf("-- child jobs\n");
  std::fflush(stdout);
  childJobs(a[0]);
  std::printf("-- scratch files\n");
  std::fflush(stdout);
  scratchFiles(a[0]);
  std::printf(failures == 0 ? "PASS\n" : "FAIL\n");
  std::fflush(stdout);
  return failures == 0 ? 0 : 1;
}
