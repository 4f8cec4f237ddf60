#include "internal/platform/platform.h"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/platform/net.h"
#include "tests/support/support.h"
#include "internal/platform/save.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Standard output and standard error land in one string in the order they were written, which two
// separate pipes could not promise. A non-zero exit fills exitCode and also makes status an error,
// so a caller may check either.
TEST(RunProgram, CapturesCombinedOutputAndStatus) {
  auto r = RunProgram(core::Context(), {.path = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r.output, "out\nerr\n");
  EXPECT_EQ(r.exitCode, 3);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "exit status 3");

  auto ok = RunProgram(core::Context(), {.path = "/bin/sh", .args = {"-c", "pwd; printf %s \"$FOO\""}, .dir = "/tmp",
                                  .env = {"FOO=bar baz"}});
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.output, "/tmp\nbar baz");
}

// Each entry of args reaches the program as one argument, with no shell between. echo joins its
// arguments with single spaces, so the semicolon, the $(id) and the inner space come back
// untouched.
TEST(RunProgram, ArgumentsAreNeverShellWords) {
  auto r = RunProgram(core::Context(), {.path = "/bin/echo", .args = {"a;b", "$(id)", "c d"}});
  EXPECT_EQ(r.output, "a;b $(id) c d\n");
}

// 300000 bytes are more than a Linux pipe holds by default (64 KiB), so the input cannot simply be
// written in one go before the child starts to read.
TEST(RunProgram, FeedsStandardInput) {
  std::string big(300000, 'x');
  auto r = RunProgram(core::Context(), {.path = "/usr/bin/wc", .args = {"-c"}, .stdinData = big});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(std::stoul(r.output), big.size());
}

// /bin/true exits without reading, long before 4 MiB could fit in a pipe. Writing to a pipe that
// has no reader raises SIGPIPE, whose default action would end the test process itself. The unread
// input must not turn the child's success into an error either.
TEST(RunProgram, ChildThatLeavesItsInputUnreadDoesNotEndThisProcess) {
  auto r = RunProgram(core::Context(), {.path = "/bin/true", .stdinData = std::string(4 << 20, 'x')});
  EXPECT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.exitCode, 0);
}

// Ending only the shell would leave its background subshell alive to make the marker. The timeout
// falls at 300 ms and the marker is due at 2 s, so the sleep of 2.5 s after the return goes well
// past the moment at which a survivor would have written it.
TEST(RunProgram, TimeoutEndsTheWholeGroup) {
  std::string marker = fs::temp_directory_path() / ("corvane-run-" + std::to_string(::getpid()));
  // The child starts a grandchild that would write the marker after 2 s.
  auto r = RunProgram(core::Context(), {.path = "/bin/sh",
                                 .args = {"-c", "(sleep 2; touch " + marker + ") & sleep 30"},
                                 .timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "signal: killed");
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(marker));
}

// The program would run for 30 s and the cancel comes after about 100 ms. The error must be the
// context's own, not the "signal: killed" that a timeout gives, so that callers can tell the two
// apart.
TEST(RunProgram, CancellationEndsTheProgram) {
  auto [ctx, cancel] = core::Context::WithCancel(core::Context());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = RunProgram(ctx, {.path = "/bin/sleep", .args = {"30"}});
  t.join();
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(r.status.error().is(core::ErrCanceled));
}

// Reaching the cap is no failure: the rest of the output must still be read and dropped, since
// head would otherwise block on a full pipe and never exit with success. A program that cannot be
// started gives an error that names its path.
TEST(RunProgram, OutputIsCappedAndStartFailureReported) {
  auto r = RunProgram(core::Context(), {.path = "/bin/sh", .args = {"-c", "head -c 100000 /dev/zero"}, .outputCap = 1000});
  EXPECT_EQ(r.output.size(), 1000u);
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.status);
  auto missing = RunProgram(core::Context(), {.path = "/nonexistent/tool.exe"});
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().message().find("/nonexistent/tool.exe"), std::string::npos);
}

TEST(RunProgram, KeepsTheEndOfALongOutputForMessages) {
  auto r = RunProgram(core::Context(), {.path = "/bin/sh",
                                        .args = {"-c", "printf HEAD; head -c 100000 /dev/zero | tr '\\0' x; printf "
                                                       "'Error: 87\\nThe parameter is incorrect.'"},
                                        .outputCap = 4,
                                        .tailCap = 40});
  EXPECT_TRUE(r.truncated);
  // The program writes 4 + 100000 + 37 = 100041 bytes. The first 4 and the last 40 are kept, which
  // leaves 99997 for the note in the middle. The closing message is 37 bytes long, so the tail of
  // 40 begins with three of the x characters.
  EXPECT_EQ(r.output, "HEAD\n...(99997 bytes of output omitted)...\nxxxError: 87\nThe parameter is incorrect.");
  // Output within both caps is kept whole.
  auto small = RunProgram(core::Context(), {.path = "/bin/sh", .args = {"-c", "printf 0123456789"},
                                            .outputCap = 4, .tailCap = 40});
  // Ten bytes are over outputCap but within the 4 + 40 that both caps keep together, so no note is
  // put in.
  EXPECT_EQ(small.output, "0123456789");
}

// A program never outlives the process that started it, even when that process
// is killed and cannot end it.
TEST(RunProgram, TheProgramEndsWhenItsStarterIsKilled) {
  testsupport::TempDir d("corvane-run-");
  // The shell writes its process ID under another name and then renames the file, so once pidFile
  // exists its content is complete. exec then puts sleep in the shell's place under the same ID,
  // which makes the number read here that of the program itself.
  std::string pidFile = d.join("pid");
  pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    RunProgram(core::Context(), {.path = "/bin/sh", .args = {"-c", "echo $$ > " + pidFile + ".new; mv " + pidFile +
                                                                         ".new " + pidFile + "; exec sleep 60"}});
    ::_exit(0);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return fs::exists(pidFile); }));
  int child = std::atoi(testsupport::ReadFile(pidFile).c_str());
  ASSERT_GT(child, 0);
  // Without this check the test could pass on a program that had ended by itself before its
  // starter was killed.
  EXPECT_FALSE(testsupport::ProcessGone(child));
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::ProcessGone(child); }))
      << "the program outlived its starter";
  // Reached with a live child only when the check above has failed; it keeps the sleep from
  // staying behind for the rest of its minute.
  if (!testsupport::ProcessGone(child)) ::kill(child, SIGKILL);
}

// A wait on a socket and a wake descriptor ends on whichever is ready, the
// socket first, and only at its deadline when neither is.
TEST(WaitReadyOrWoken, EndsOnTheSocketTheWakeOrTheDeadline) {
  // data puts a byte in the socket before the wait, woken notifies the wake descriptor before it,
  // and write asks for room to send instead of something to read.
  struct Case {
    const char* name;
    bool data, woken, write;
    Waited want;
  };
  for (const Case& c : {Case{"nothing", false, false, false, Waited::timedOut},
                        Case{"woken", false, true, false, Waited::woken},
                        Case{"data", true, false, false, Waited::ready},
                        Case{"data and woken", true, true, false, Waited::ready},
                        Case{"room to write", false, false, true, Waited::ready}}) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Socket a(sv[0]), b(sv[1]);
    WakeFd wake;
    ASSERT_TRUE(wake.valid());
    if (c.data) {
      ASSERT_EQ(::write(b.fd(), "x", 1), 1);
    }
    if (c.woken) wake.notify();
    auto deadline = std::chrono::steady_clock::now() + 50ms;
    EXPECT_EQ(WaitReadyOrWoken(a.fd(), c.write, wake.fd(), deadline), c.want);
    // Only the case with nothing ready has to use up its 50 ms; an early return there would make
    // callers treat a wait as over before its time.
    if (c.want == Waited::timedOut) {
      EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    }
    // It does not drain the wake: the next wait ends at once too.
    if (c.woken && !c.data) {
      // Left out when data is waiting too, because the unread byte would make the socket win again
      // and the answer would be ready.
      EXPECT_EQ(WaitReadyOrWoken(a.fd(), false, wake.fd(), deadline), Waited::woken);
    }
  }
}

TEST(Host, VolumeNameAndInterfaces) {
  auto space = VolumeSpace("/");
  EXPECT_GT(space.totalBytes, 0u);
  EXPECT_LE(space.freeBytes, space.totalBytes);
  // A path that cannot be looked up gives zeros for both sizes, so a caller has to take a total of
  // 0 as unknown and not as a full volume.
  auto none = VolumeSpace("/no/such/path");
  EXPECT_EQ(none.totalBytes, 0u);
  EXPECT_EQ(none.freeBytes, 0u);
  EXPECT_FALSE(ComputerName().empty());
  // The machine's ID where the system keeps one: it outlives a change of the name.
  std::string machineId;
  // Where the file is missing the string stays empty and the comparison is skipped, but
  // MachineIdentifier still has to return something.
  std::ifstream("/etc/machine-id") >> machineId;
  if (!machineId.empty()) EXPECT_EQ(MachineIdentifier(), machineId);
  EXPECT_FALSE(MachineIdentifier().empty());
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs);
  bool sawLoopback = false;
  for (const auto& i : *ifs) {
    if (i.loopback) {
      sawLoopback = true;
      ASSERT_FALSE(i.addrs.empty());
      // The first address of the loopback interface has to be the IPv4 one, with the prefix length
      // as a number: 8 for 255.0.0.0.
      EXPECT_EQ(i.addrs[0].ip, "127.0.0.1");
      EXPECT_EQ(i.addrs[0].prefixLen, 8);
    }
  }
  EXPECT_TRUE(sawLoopback);
}

// Loopback and every interface address are this machine's, written any way a peer
// address arrives; other texts are not.
TEST(Host, EnvironmentVariablesSetEmptyAndUnset) {
  // A variable that is set but empty gives an empty string, and one that is not set gives nullopt.
  // Callers can thus tell a deliberate blank from no setting at all. The value's UTF-8 bytes come
  // back unchanged.
  const char* name = "CORVANE_PLATFORM_TEST_VAR";
  ASSERT_EQ(::setenv(name, "Wert \xc3\xa4", 1), 0);
  EXPECT_EQ(EnvironmentVariable(name), "Wert \xc3\xa4");
  ASSERT_EQ(::setenv(name, "", 1), 0);
  EXPECT_EQ(EnvironmentVariable(name), "");
  ASSERT_EQ(::unsetenv(name), 0);
  EXPECT_EQ(EnvironmentVariable(name), std::nullopt);
}

TEST(Host, MachineAddresses) {
  auto own = MachineAddresses();
  ASSERT_TRUE(own);
  EXPECT_NE(std::find(own->begin(), own->end(), "127.0.0.1"), own->end());
  for (const char* host : {"127.0.0.1", "127.0.0.2", "::1", "[::1]", "::ffff:127.0.0.1", "[::ffff:127.9.8.7]"}) {
    EXPECT_TRUE(IsMachineAddress(host)) << host;
  }
  for (const char* host : {"", "localhost", "198.51.100.77", "::ffff:198.51.100.77", "2001:db8::77", "127.0.0.1:8967", "[::1"}) {
    EXPECT_FALSE(IsMachineAddress(host)) << host;
  }
  auto ifs = Interfaces();
  ASSERT_TRUE(ifs);
  // The two listings have to agree: an address that Interfaces reports must also be in
  // MachineAddresses, and must be recognised both as it stands and with the IPv4-mapped prefix.
  for (const auto& i : *ifs) {
    for (const auto& a : i.addrs) {
      EXPECT_TRUE(IsMachineAddress(a.ip)) << a.ip;
      EXPECT_TRUE(IsMachineAddress("::ffff:" + a.ip)) << a.ip;
      EXPECT_NE(std::find(own->begin(), own->end(), a.ip), own->end()) << a.ip;
    }
  }
  for (const auto& text : *own) EXPECT_TRUE(IsMachineAddress(text)) << text;
}

// The cache knows loopback at once and the interfaces' addresses once it has
// listed them; what is no address of this machine never counts.
TEST(Host, MachineAddressCacheAgreesWithTheLiveCheckOnceListed) {
  MachineAddressCache cache;
  auto own = MachineAddresses();
  ASSERT_TRUE(own);
  EXPECT_TRUE(cache.contains("127.0.0.1"));
  EXPECT_TRUE(cache.contains("[::1]"));
  for (const auto& text : *own) {
    // Loopback is known without a listing, so it would break the check that a fresh cache does not
    // know the other addresses yet.
    if (text.starts_with("127.") || text == "::1") continue;
    EXPECT_FALSE(cache.contains(text)) << text << " before the first listing";
  }
  // On a fresh cache the first call is due at once and has finished its listing when it returns;
  // the checks below rely on both.
  cache.refreshIfDue();
  for (const auto& text : *own) EXPECT_TRUE(cache.contains(text)) << text;
  for (const char* host : {"", "localhost", "198.51.100.77", "::ffff:198.51.100.77", "2001:db8::77"}) {
    EXPECT_FALSE(cache.contains(host)) << host;
  }
}

TEST(Fs, HardLinkOrCopy) {
  std::string dir = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-fs-").value();
  std::string src = dir + "/a.wim";
  ASSERT_TRUE(platform::SaveFile(src, "payload", {.mode = 0666}));
  bool linked = false;
  ASSERT_TRUE(HardLinkOrCopy(src, dir + "/b.wim", &linked));
  EXPECT_TRUE(linked);
  struct stat a {}, b {};
  ::stat(src.c_str(), &a);
  ::stat((dir + "/b.wim").c_str(), &b);
  // Equal inode numbers mean one file under two names; a copy would have an inode of its own. This
  // backs up what the linked flag claims.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_TRUE(CopyFileFlushed(src, dir + "/c.wim", 0600));
  EXPECT_EQ(core::ReadFile(dir + "/c.wim").value(), "payload");
  EXPECT_FALSE(CopyFileFlushed(src, dir + "/c.wim", 0600));  // never overwrites
  EXPECT_TRUE(SyncFile(src));
  EXPECT_TRUE(SyncDir(dir));
  (void)core::RemoveAll(dir);
}

// Gives bare names in no particular order. The iterator leaves out the dot entries, so an empty
// result means an empty folder.
std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Both kinds, the unnamed file and the one unlinked at once: no name while it is
// open, its bytes read back, and nothing left once it closes or its process is
// killed.
TEST(ScratchFile, LeavesNothingBehindOpenClosedOrKilled) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "create, then unlink");
    std::string dir = core::MakeTempDir(fs::temp_directory_path().string(), "corvane-scratch-").value();
    {
      ScratchFile f;
      std::string err;
      ASSERT_TRUE(ScratchFile::Create(dir, ".spool-", ".tmp", f, err, unnamed)) << err;
      EXPECT_TRUE(entriesOf(dir).empty());
      ASSERT_TRUE(f.append("first piece, ", err)) << err;
      ASSERT_TRUE(f.append(std::string(100000, 'x'), err)) << err;
      // The first piece is 13 bytes long. Reading 20 bytes from offset 6 therefore gives the 7
      // bytes "piece, " and then 13 of the x characters.
      EXPECT_EQ(f.size(), 13 + 100000);
      std::string back(20, '\0');
      ASSERT_EQ(f.readAt(6, back.data(), back.size(), err), 20) << err;
      EXPECT_EQ(back, "piece, xxxxxxxxxxxxx");
      // A read that starts at the end returns 0 and is not an error.
      EXPECT_EQ(f.readAt(f.size(), back.data(), back.size(), err), 0);
      struct stat st {};
      ASSERT_EQ(::fstat(f.native(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The move hands over the descriptor and leaves the source closed. The file is then closed
      // when the block ends, which the look at the folder below depends on.
      ScratchFile moved = std::move(f);
      EXPECT_FALSE(f.open());
      EXPECT_TRUE(moved.open());
    }
    EXPECT_TRUE(entriesOf(dir).empty());

    const std::string big(1 << 20, 'y');
    // The child reports through this pipe once its file is created and filled. The parent thus
    // looks at the folder while the file is surely open, and then kills the child at a point where
    // no destructor can tidy up.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    if (child == 0) {
      ScratchFile f;
      std::string err;
      bool ok = ScratchFile::Create(dir, ".spool-", ".tmp", f, err, unnamed) && f.append(big, err);
      (void)!::write(ready[1], ok ? "1" : "0", 1);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    // The parent has closed its own write end, so a child that dies early gives end of file here
    // and the read returns 0 instead of waiting forever.
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(c, '1');
    EXPECT_TRUE(entriesOf(dir).empty());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(entriesOf(dir).empty());
    (void)core::RemoveAll(dir);
  }
}

// Both ways of making the file have to fail alike: the message names the folder, and the object
// stays closed.
TEST(ScratchFile, AFolderThatIsNotThereIsNamed) {
  for (bool unnamed : {true, false}) {
    ScratchFile f;
    std::string err;
    EXPECT_FALSE(ScratchFile::Create("/nonexistent/corvane-scratch", ".spool-", ".tmp", f, err, unnamed));
    EXPECT_NE(err.find("/nonexistent/corvane-scratch"), std::string::npos) << err;
    EXPECT_FALSE(f.open());
  }
}

}  // namespace
}  // namespace corvane::platform

namespace corvane::platform {
namespace {

// The pause of 0.2 s keeps the two writes from arriving as one piece. The hook gets both streams
// and everything past the cap, while output is cut to its first 4 bytes, with no note about the
// rest when no tail was asked for.
TEST(RunProgram, OnOutputSeesEveryPieceAsItArrives) {
  std::string seen;
  int pieces = 0;
  auto r = RunProgram(core::Context(), {.path = "/bin/sh",
                                        .args = {"-c", "printf one; sleep 0.2; printf two >&2"},
                                        .outputCap = 4,
                                        .onOutput = [&](std::string_view p) {
                                          seen += p;
                                          ++pieces;
                                        }});
  EXPECT_TRUE(r.status);
  EXPECT_EQ(seen, "onetwo");  // the hook sees past the cap
  EXPECT_EQ(pieces, 2);
  EXPECT_EQ(r.output, "onet");
}

// A name with a slash is checked as a path and must be an executable file, not a folder; a bare
// name is looked for along PATH. SystemProgram only builds a path: net.exe under /win gives
// /win/System32/net.exe, though no such folder is made here.
TEST(ProgramExists, PathsAndTheSearchPath) {
  testsupport::TempDir dir("corvane-progs-");
  const std::string exe = dir.join("tool.exe"), plain = dir.join("notes.txt");
  testsupport::WriteFile(exe, "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  testsupport::WriteFile(plain, "text");
  EXPECT_TRUE(ProgramExists(exe));
  EXPECT_FALSE(ProgramExists(plain));  // not executable
  EXPECT_FALSE(ProgramExists(dir.join("missing.exe")));
  EXPECT_FALSE(ProgramExists(dir.path()));  // a folder
  EXPECT_FALSE(ProgramExists(""));
  EXPECT_TRUE(ProgramExists("sh"));  // found through PATH
  EXPECT_FALSE(ProgramExists("dism.exe"));
  EXPECT_EQ(SystemProgram("net.exe", "/win"), "/win/System32/net.exe");
}

// The lookup fails with an error of its own kind, so a caller can tell a value that is not there
// from other faults.
TEST(WindowsKitsRoot10, NoRegistryOnThisMachine) {
  auto root = WindowsKitsRoot10();
  ASSERT_FALSE(root);
  EXPECT_TRUE(root.error().is(ErrNoRegistryValue));
}

TEST(FolderLock, OneHolderAtATime) {
  std::string dir = core::JoinPath(TempDir(), "corvane-lock-" + std::to_string(::getpid()));
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  FolderLock first, second;
  FolderLockError err;
  ASSERT_EQ(FolderLock::TryLock(dir, first, err), FolderLock::Outcome::acquired) << err.text;
  EXPECT_TRUE(first.held());
  // The lock also keeps out a second attempt from the same process, not only other processes, and
  // a refused attempt leaves its object holding nothing.
  EXPECT_EQ(FolderLock::TryLock(dir, second, err), FolderLock::Outcome::busy);
  EXPECT_FALSE(second.held());
  // Another process sees it held too.
  auto r = RunProgram(core::Context(),
                      {.path = "/usr/bin/flock", .args = {"-n", core::JoinPath(dir, kFolderLockName), "true"}});
  // flock -n does not wait: it exits with 1 when it cannot have the lock at once.
  EXPECT_EQ(r.exitCode, 1) << r.output;
  first.release();
  EXPECT_EQ(FolderLock::TryLock(dir, second, err), FolderLock::Outcome::acquired) << err.text;
  // Moving the object carries the lock along without letting it go in between, so the folder is
  // still busy for others afterwards.
  FolderLock moved = std::move(second);
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(FolderLock::TryLock(dir, first, err), FolderLock::Outcome::busy);
  FolderLock none;
  // A folder that cannot be locked is reported as failed, not busy, since trying again later would
  // not help by itself.
  EXPECT_EQ(FolderLock::TryLock(core::JoinPath(dir, "missing"), none, err), FolderLock::Outcome::failed);
  EXPECT_TRUE(err.folderMissing);
  fs::remove_all(dir);
}

// Whether another process could take the folder's lock now.
bool takenElsewhere(const std::string& dir) {
  // Tries the lock on the folder itself, not on the lock file in it. Exit status 0 means that
  // flock got the lock and ran true; the lock ends with that program, so asking changes nothing
  // for later attempts.
  return RunProgram(core::Context(), {.path = "/usr/bin/flock", .args = {"-n", dir, "true"}}).exitCode == 0;
}

TEST(FolderLock, StaysWithTheFolderWhenTheLockFileIsRemovedOrReplaced) {
  std::string dir = core::JoinPath(TempDir(), "corvane-lock-swap-" + std::to_string(::getpid()));
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  const std::string file = core::JoinPath(dir, kFolderLockName);
  FolderLock first;
  FolderLockError err;
  ASSERT_EQ(FolderLock::TryLock(dir, first, err), FolderLock::Outcome::acquired) << err.text;
  struct swap {
    const char* name;
    std::function<void()> apply;
  };
  // The swaps run one after another while first holds the folder. After each, the path of the lock
  // file names nothing or a new file that nobody has locked, so a lock kept on that file alone
  // would let a second holder in.
  const swap swaps[] = {
      {"removed", [&] { fs::remove(file); }},
      {"replaced by a rename", [&] {
         testsupport::WriteFile(file + ".new", "");
         fs::rename(file + ".new", file);
       }},
      {"removed and made again", [&] {
         fs::remove(file);
         testsupport::WriteFile(file, "");
       }},
  };
  for (const auto& s : swaps) {
    s.apply();
    FolderLock second;
    EXPECT_EQ(FolderLock::TryLock(dir, second, err), FolderLock::Outcome::busy) << s.name;
    EXPECT_FALSE(takenElsewhere(dir)) << s.name;
  }
  first.release();
  // Shows that the refusals above came from the lock being held, and that the swapped files do not
  // stop a later holder.
  EXPECT_TRUE(takenElsewhere(dir));
  FolderLock again;
  EXPECT_EQ(FolderLock::TryLock(dir, again, err), FolderLock::Outcome::acquired) << err.text;
  fs::remove_all(dir);
}

TEST(FolderLock, LockWaitsForAHolderThatLetsGo) {
  std::string dir = core::JoinPath(TempDir(), "corvane-lock-wait-" + std::to_string(::getpid()));
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  FolderLock holder, waiter;
  FolderLockError err;
  ASSERT_EQ(FolderLock::TryLock(dir, holder, err), FolderLock::Outcome::acquired) << err.text;
  // No time to wait: refused at once, and nobody is told of a wait.
  int told = 0;
  EXPECT_EQ(FolderLock::Lock(dir, waiter, err, 0ms, [&] { ++told; }), FolderLock::Outcome::busy);
  EXPECT_EQ(told, 0);
  // A holder that never lets go: refused once the wait is over, told once.
  EXPECT_EQ(FolderLock::Lock(dir, waiter, err, 300ms, [&] { ++told; }), FolderLock::Outcome::busy);
  EXPECT_EQ(told, 1);
  // A holder that lets go once the waiter says it waits.
  std::promise<void> waiting;
  std::thread letGo([&, f = waiting.get_future()]() mutable {
    f.wait();
    holder.release();
  });
  auto got = FolderLock::Lock(dir, waiter, err, 10min, [&] { waiting.set_value(); });
  letGo.join();
  EXPECT_EQ(got, FolderLock::Outcome::acquired) << err.text;
  EXPECT_TRUE(waiter.held());
  // A failure is not waited for.
  FolderLock none;
  // With ten minutes allowed, a wait here would be plain to see; the missing folder is reported
  // straight away.
  EXPECT_EQ(FolderLock::Lock(core::JoinPath(dir, "missing"), none, err, 10min), FolderLock::Outcome::failed);
  EXPECT_TRUE(err.folderMissing);
  fs::remove_all(dir);
}

TEST(FolderLock, StillAtTellsWhetherThePathNamesTheLockedFolder) {
  const std::string parent = core::JoinPath(TempDir(), "corvane-lock-moved-" + std::to_string(::getpid()));
  const std::string dir = core::JoinPath(parent, "data");
  const std::string aside = dir + ".old";
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  FolderLock lock;
  FolderLockError err;
  ASSERT_EQ(FolderLock::TryLock(dir, lock, err), FolderLock::Outcome::acquired) << err.text;
  using Place = FolderLock::Place;
  struct step {
    const char* name;
    std::function<void()> apply;
    Place::Kind kind;
    std::string error;  // what an unknown answer says
  };
  // The steps run in this order on the same paths, each starting from what the last one left. The
  // answer goes by which folder is there, not by its name: a new folder under the old name counts
  // as moved, and the locked folder put back counts as in place again.
  const step steps[] = {
      {"in place", [] {}, Place::inPlace, ""},
      {"renamed away", [&] { fs::rename(dir, aside); }, Place::moved, ""},
      {"replaced by another folder", [&] { fs::create_directory(dir); }, Place::moved, ""},
      // Not "nothing there": the system could not say what is.
      {"replaced by a link that loops", [&] {
         fs::remove(dir);
         fs::create_directory_symlink(dir, dir);
       }, Place::unknown, "stat " + dir + ": Too many levels of symbolic links"},
      {"the link removed and the folder put back", [&] {
         fs::remove(dir);
         fs::rename(aside, dir);
       }, Place::inPlace, ""},
      {"below a file", [&] {
         fs::rename(parent, parent + ".old");
         std::ofstream(parent) << "x";
       }, Place::moved, ""},
      {"back again", [&] {
         fs::remove(parent);
         fs::rename(parent + ".old", parent);
       }, Place::inPlace, ""},
      {"removed", [&] { fs::remove_all(dir); }, Place::moved, ""},
  };
  for (const auto& s : steps) {
    s.apply();
    Place p = lock.StillAt(dir);
    EXPECT_EQ(p.kind, s.kind) << s.name;
    EXPECT_EQ(p.error, s.error) << s.name;
  }
  // An object that holds no lock answers moved even for a folder that exists.
  EXPECT_EQ(FolderLock().StillAt(TempDir()).kind, Place::moved);
  fs::remove_all(parent);
  fs::remove_all(parent + ".old");
}

// A look that fails is an answer only when it says nothing is there: the passing
// faults of a network volume leave the folder in place for the next look.
TEST(FolderLock, StillAtIsUnknownWhenTheLookFailsForAnotherReason) {
  const std::string dir = core::JoinPath(TempDir(), "corvane-lock-look-" + std::to_string(::getpid()));
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  FolderLock lock;
  FolderLockError err;
  ASSERT_EQ(FolderLock::TryLock(dir, lock, err), FolderLock::Outcome::acquired) << err.text;
  using Place = FolderLock::Place;
  struct fault {
    int error;
    Place::Kind kind;
    std::string text;
  };
  // ENOENT and ENOTDIR both say that the path leads to no folder, so they count as moved and carry
  // no text. The other errors leave the question open, and their reason is passed on for the
  // caller to report.
  const fault faults[] = {
      {EIO, Place::unknown, "stat " + dir + ": Input/output error"},
      {ESTALE, Place::unknown, "stat " + dir + ": Stale file handle"},
      {EHOSTDOWN, Place::unknown, "stat " + dir + ": Host is down"},
      {EACCES, Place::unknown, "stat " + dir + ": Permission denied"},
      {ENOENT, Place::moved, ""},
      {ENOTDIR, Place::moved, ""},
  };
  for (const auto& f : faults) {
    // While this is not zero the look fails with that error. It is set around a single call and
    // cleared before the checks, so that the second look below meets the real folder.
    detail::stillAtFailsForTest = f.error;
    Place p = lock.StillAt(dir);
    detail::stillAtFailsForTest = 0;
    EXPECT_EQ(p.kind, f.kind) << f.text;
    EXPECT_EQ(p.error, f.text);
    // Nothing is kept: the next look asks the system again.
    EXPECT_EQ(lock.StillAt(dir).kind, Place::inPlace) << f.text;
  }
  fs::remove_all(dir);
}

TEST(FolderLock, TheLockFileNamesTheHolder) {
  std::string dir = core::JoinPath(TempDir(), "corvane-lock-pid-" + std::to_string(::getpid()));
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  FolderLock first, second;
  FolderLockError err;
  ASSERT_EQ(FolderLock::TryLock(dir, first, err), FolderLock::Outcome::acquired) << err.text;
  auto content = core::ReadFile(core::JoinPath(dir, kFolderLockName));
  ASSERT_TRUE(content);
  // The file holds the process ID in decimal and a line end, and the refused attempt below has to
  // report that same ID as the holder.
  EXPECT_EQ(*content, std::to_string(::getpid()) + "\n");
  EXPECT_EQ(FolderLock::TryLock(dir, second, err), FolderLock::Outcome::busy);
  EXPECT_EQ(err.holder.pid, ::getpid());
  EXPECT_TRUE(err.holder.server);
  EXPECT_FALSE(err.holder.folder);
  // No one held this new folder before first, so there is no earlier holder to report and the ID
  // is 0.
  EXPECT_EQ(first.passedOver().pid, 0);
  fs::remove_all(dir);
}

// Letter case counts, and a path that merely begins with the other is not the same.
TEST(SamePathName, ExactOnThisFileSystem) {
  EXPECT_TRUE(SamePathName("/srv/kelm/store", "/srv/kelm/store"));
  EXPECT_FALSE(SamePathName("/srv/kelm/store", "/srv/KELM/store"));
  EXPECT_FALSE(SamePathName("/srv/kelm/store", "/srv/kelm/store2"));
}

// A thread runs with the stack it was given, not the system's default: that
// size to the page (doubled under AddressSanitizer, whose frames are larger),
// never under the system's least; and it is joined as std::thread is.
TEST(Thread, RunsWithTheStackItWasGiven) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr size_t kFactor = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  // This check stands on a line of its own because a preprocessor without __has_feature could not
  // parse the call, even behind a defined() test in the same condition.
  constexpr size_t kFactor = 2;
#else
  constexpr size_t kFactor = 1;
#endif
#else
  constexpr size_t kFactor = 1;
#endif
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // The three sizes cover an even 256 KiB, one byte over 1 MiB, which must be rounded up to a
  // page, and a single byte, which must be raised to the system's least.
  for (size_t asked : {size_t{256} << 10, (size_t{1} << 20) + 1, size_t{1}}) {
    SCOPED_TRACE(asked);
    size_t seen = 0;
    Thread t(asked, [&] {
      pthread_attr_t a;
      // A failed ASSERT leaves only this lambda, not the test; seen then stays 0 and the
      // comparison after the join fails as well.
      ASSERT_EQ(::pthread_getattr_np(::pthread_self(), &a), 0);
      ::pthread_attr_getstacksize(&a, &seen);
      ::pthread_attr_destroy(&a);
    });
    EXPECT_TRUE(t.joinable());
    Thread moved = std::move(t);
    EXPECT_FALSE(t.joinable());
    // seen is written by the thread, so it may be read only after this join.
    moved.join();
    EXPECT_FALSE(moved.joinable());
    const size_t want = std::max<size_t>(asked * kFactor, PTHREAD_STACK_MIN);
    // Rounds up to whole pages. With pages of 4096 bytes and a factor of 1, 1048577 + 4095 =
    // 1052672, which is exactly 257 pages, one more than 1 MiB takes.
    EXPECT_EQ(seen, (want + page - 1) / page * page);
  }
}

// The soft descriptor limit goes up to what is wanted, within the hard one, and
// never down.
TEST(RaiseDescriptorLimit, RaisesTheSoftLimitWithinTheHardOne) {
  // The limit belongs to the whole process, so the old values are kept here and put back at the
  // end for the tests that follow.
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max != RLIM_INFINITY && was.rlim_max < 2048) GTEST_SKIP() << "a hard limit under 2048";
  rlimit low = was;
  // Starts below the 2000 asked for next, so that there is something to raise whatever the limit
  // was before.
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseDescriptorLimit(2000), 2000u);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, 2000u);
  // Asking for less than the current limit changes nothing and returns the limit in force, here
  // still 2000.
  EXPECT_EQ(RaiseDescriptorLimit(100), 2000u);
  if (was.rlim_max != RLIM_INFINITY) {
    // A wish beyond the hard limit is cut to it, and the return value tells the caller what was
    // really reached.
    EXPECT_EQ(RaiseDescriptorLimit(SIZE_MAX), static_cast<size_t>(was.rlim_max));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
}

// The first entry is dropped and the rest are kept byte for byte, so the UTF-8 text survives and
// an empty argument still counts as one.
TEST(ProgramArguments, AreTheOnesAfterTheProgramsName) {
  char prog[] = "corvane-server", a[] = "-data", b[] = "Daten ü", c[] = "";
  char* argv[] = {prog, a, b, c, nullptr};
  EXPECT_EQ(ProgramArguments(4, argv), (std::vector<std::string>{"-data", "Daten ü", ""}));
  EXPECT_TRUE(ProgramArguments(1, argv).empty());
  // A program started with no name at all (execve allows it) has no arguments either.
  char* none[] = {nullptr};
  // Here the closing null stands at index 0, so a range from index 1 up to argc would start past
  // its own end.
  EXPECT_TRUE(ProgramArguments(0, none).empty());
}

}  // namespace
}  // namespace corvane::platform
