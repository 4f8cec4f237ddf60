#pragma once
// Helpers that test executables of every folder share: temporary folders, files,
// programs, free ports, WIM files made by wimlib-imagex, network namespaces and
// waiting for a condition.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testsupport {

// The source tree (CORVANE_SOURCE_DIR, which CTest sets), for fixtures.
std::string SourceDir();

// A new empty folder under the system's temporary folder, removed with everything
// in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvane-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string join(std::string_view name) const;
  std::string operator/(std::string_view name) const { return join(name); }

 private:
  std::string path_;
};

// A new folder under the system's temporary folder that the caller removes.
std::string MakeTempDir(std::string_view prefix);

// The whole file, empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Writes the file, making its folders.
void WriteFile(const std::string& path, std::string_view data);

// Runs a program with arguments (no shell) and `input` on its standard input.
struct ProgramResult {
  int status = -1;  // the exit status; -1 when it did not start or was killed
  std::string out;  // standard output
  std::string err;  // standard error
};
ProgramResult RunTool(const std::vector<std::string>& argv, const std::string& input = "");

// A program running beside the test, its output collected in files, so that the test
// can wait for a line it prints ("ready") before going on. Killed when destroyed
// while it still runs.
class ChildProgram {
 public:
  explicit ChildProgram(const std::vector<std::string>& argv);
  ~ChildProgram();
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  // What it printed so far.
  std::string out() const;
  std::string err() const;
  // Waits for its end.
  ProgramResult wait();

 private:
  TempDir dir_;
  int pid_ = -1;
};

// True when no process has the id `pid`, or only its exit status is left (a zombie
// of the caller).
bool ProcessGone(int64_t pid);

// A TCP port on loopback that nothing holds right now, outside the range the
// kernel gives outgoing connections.
int FreePort();

// Waits until `pred` holds, looking every few milliseconds; false when it still does
// not after `limit`.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));

// A WIM made by wimlib-imagex from a folder of `files` (relative path, content).
struct WimContent {
  std::vector<std::pair<std::string, std::string>> files;
  std::string name = "Image 1";  // of image 1
  int images = 1;                // the others are named "Image 2", ...
  // Image properties of image 1 ("WINDOWS/ARCH" = "9", ...).
  std::vector<std::pair<std::string, std::string>> properties;
  std::vector<std::string> captureOptions;  // "--compress=none", ...
};
// Writes the WIM to `path` and returns it; a failure of the tool fails the test.
std::string MakeWim(const std::string& path, const WimContent& wimContent);

// Writes <dataDir>/auth.json with the admin password `password` hashed at `rounds`
// PBKDF2 rounds (the file records them, and sign-in honours them), so that tests
// not about the password's cost sign in cheaply. The folder is made when missing.
void SeedAdminPassword(const std::string& dataDir, const std::string& password, int rounds = 1000);

// `n` bytes of a fixed pseudo-random sequence.
std::string RandomBytes(size_t n, uint64_t seed = 1);

// Called before a test adds or removes a network interface or namespace: a browser
// test beside it would lose its navigation (ERR_NETWORK_CHANGED), so under CTest
// such a test holds the lock on the network interfaces (corvane_unit_test's
// NETWORK_INTERFACES). One that runs there without it ends its process with a
// message naming the fix; run by hand, nothing is checked.
void RequireNetworkLock();

// Two network namespaces joined by a veth pair, made for one test and removed after
// it: `a` holds ipA on ifA, `b` holds ipB on ifB, both links up.
class NetnsPair {
 public:
  struct Options {
    std::string prefix = "cvn";  // of the names
    std::string ipA, ipB;        // default: 10.213.<n>.1 and .2
    int prefixLen = 24;
  };
  NetnsPair();
  explicit NetnsPair(Options opts);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // False, with the reason, when namespaces cannot be made here.
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::string a, b, ipA, ipB, ifA, ifB;
  // The prefix that runs a program inside a namespace.
  std::vector<std::string> inA() const { return {"ip", "netns", "exec", a}; }
  std::vector<std::string> inB() const { return {"ip", "netns", "exec", b}; }

 private:
  bool ok_ = false;
  std::string why_;
};

// The calling thread in the network namespace `name` (one of NetnsPair's) while
// this lives; the threads and sockets it makes meanwhile stay there.
class InNetns {
 public:
  explicit InNetns(const std::string& name);
  ~InNetns();
  InNetns(const InNetns&) = delete;
  InNetns& operator=(const InNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int back_ = -1;
  bool ok_ = false;
};

}  // namespace corvane::testsupport
