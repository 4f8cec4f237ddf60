// The Windows side of the platform layer run for real (under wine): sockets and
// waits, UDP, the unacknowledged bytes of a connection, programs with quoted
// arguments, their exit code, output cap, working folder, time-out and
// cancellation of a whole tree, free space, paths past 260 characters, hard
// links and copies, appends, locks and file status, saves, renames and writes at
// offsets, the computer's name and addresses, the registry, threads.
//   platform_layer_wine_test FOLDER     all checks, with FOLDER as the work folder
// The other modes are the programs the checks start:
//   platform_layer_wine_test child args ...       prints each argument as [arg]
//   platform_layer_wine_test child-exit N         ends with exit code N
//   platform_layer_wine_test child-spew N         writes N bytes "0123456789..."
//   platform_layer_wine_test child-cwd            prints its working folder
//   platform_layer_wine_test child-cat            copies its input to its output
//   platform_layer_wine_test child-env NAME       prints the variable NAME
//   platform_layer_wine_test child-tree PIDFILE   starts a sleeper, writes its ID
//                                                 into PIDFILE, prints "ready", sleeps
//   platform_layer_wine_test child-sleep          sleeps until ended
// Prints one line per failed check and "PASS" or "FAIL" last; ends with 1 on a failure.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <algorithm>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/platform/child_jobs.h"
#include "internal/platform/folder_lock.h"
#include "internal/platform/fsops.h"
#include "internal/platform/hostinfo.h"
#include "internal/platform/net.h"
#include "internal/platform/process.h"
#include "internal/platform/file.h"
#include "internal/platform/registry.h"
#ifdef CORVANE_WINE_TEST_SAVES
#include "internal/platform/save.h"
#endif
#include "internal/platform/scratch_file.h"
#include "internal/platform/sysprog.h"
#include "internal/platform/thread.h"
#include "internal/platform/utf16_windows.h"
#include "internal/platform/volume.h"

namespace {

using namespace corvane;
using namespace corvane::platform;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts failed checks, not failed groups: one group may add several. wmain turns a count above
// zero into "FAIL" and exit code 1.
int failures = 0;

// A failed check is counted and the run goes on, so one run reports more than its first failure;
// callers return early where later steps need the value that failed. The text is built before the
// call even when the check passes, which is why callers pick between value and error with a
// conditional.
void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::printf("FAIL: %s\n", what.c_str());
  // Puts the line out at once, so it is not lost in the buffer if a later step hangs or the
  // process dies.
  std::fflush(stdout);
}

// Generous: a loaded machine runs wine slowly. Every wait is for a condition.
constexpr auto kLimit = 120s;
// A fixed point in time taken at the call. A loop that stores it in `end` shares one limit over
// its rounds; asking again in each round would never run out.
Clock::time_point limit() { return Clock::now() + kLimit; }

// Writes to the raw handle, past the C runtime: its text mode would turn "\n" into "\r\n" and
// break the parent's exact comparisons, and its buffer would keep back the "ready" of a child that
// then sleeps.
void writeOut(std::string_view s) {
  DWORD n = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s.data(), static_cast<DWORD>(s.size()), &n, nullptr);
}

std::string selfPath() {
  // Room for about the longest path Windows takes, so the name is not cut at MAX_PATH. The count
  // returned leaves out the terminator, and the resize drops the rest of the buffer.
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return Utf8(buf);
}

std::string readFile(const std::string& path) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<none>";
  std::string out;
  char buf[4096];
  // At the end of a file ReadFile succeeds with 0 bytes, so the loop tests both the call and the
  // count.
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  CloseHandle(h);
  return out;
}

// CREATE_ALWAYS empties a file already there, so a check can write the same name again for its
// next step. Share mode 0 makes the open fail while somebody else has the file open, and a short
// write counts as a failure.
bool writeFile(const std::string& path, std::string_view data) {
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD n = 0;
  bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) && n == data.size();
  CloseHandle(h);
  return ok;
}

// --- The programs the checks start ---------------------------------------------

int childMain(const std::vector<std::string>& args) {
  // wmain comes here once it has seen an args[1] that starts with "child", so this index is valid.
  // child-exit, child-spew, child-env and child-tree need args[2] as well.
  const std::string& mode = args[1];
  if (mode == "child") {
    std::string out;
    for (size_t i = 2; i < args.size(); ++i) out += "[" + args[i] + "]\n";
    writeOut(out);
    return 0;
  }
  if (mode == "child-args") {
    // Read as the server reads its own: from the command line, not from wmain's.
    std::vector<std::string> own = ProgramArguments(0, nullptr);
    std::string out;
    // `own` holds no program name: the mode stands at index 0 and the arguments to print start at
    // 1, where `args` from wmain has them at 2.
    for (size_t i = 1; i < own.size(); ++i) out += "[" + own[i] + "]\n";
    // If the mode is not in first place, a fixed line replaces the list, so the parent's
    // comparison fails with a cause that can be read in its message.
    writeOut(own.empty() || own[0] != "child-args" ? "no child-args first\n" : out);
    return 0;
  }
  if (mode == "child-exit") return std::stoi(args[2]);
  if (mode == "child-spew") {
    size_t n = std::stoul(args[2]);
    std::string piece;
    for (int i = 0; i < 1000; ++i) piece += static_cast<char>('0' + i % 10);
    // Steps by whole pieces of 1000 bytes and lets substr cut the last one: for 2500 the third
    // round has n - sent = 500 and writes 500 bytes. For the 100000 the check asks for, it writes
    // 100 full pieces.
    for (size_t sent = 0; sent < n; sent += piece.size()) writeOut(std::string_view(piece).substr(0, n - sent));
    return 0;
  }
  if (mode == "child-cwd") {
    wchar_t buf[MAX_PATH * 4] = {};
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, buf);
    writeOut(Utf8(std::wstring_view(buf, n)));
    return 0;
  }
  if (mode == "child-env") {
    wchar_t buf[1024] = {};
    DWORD n = GetEnvironmentVariableW(Utf16(args[2]).c_str(), buf, 1024);
    // GetEnvironmentVariableW gives 0 for a missing variable and for an empty one, so "<unset>"
    // covers both here. The checks that start this mode use a value with text or no variable at
    // all.
    writeOut(n == 0 ? "<unset>" : Utf8(std::wstring_view(buf, n)));
    return 0;
  }
  if (mode == "child-cat") {
    char buf[4096];
    DWORD n = 0;
    // The input ends when the parent closes its side of the pipe: ReadFile then fails or gives 0
    // bytes. Each piece goes out before the next is read, so output flows while input is still
    // coming.
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) {
      writeOut(std::string_view(buf, n));
    }
    return 0;
  }
  if (mode == "child-tree") {
    // CreateProcessW may write into its command line, so it gets a string of its own and not a
    // literal. The quotes keep a path with blanks together as one argument.
    std::wstring line = L"\"" + Utf16(selfPath()) + L"\" child-sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // The handles are not inherited, so the sleeper does not hold the parent's output pipe open.
    // Exit code 3 tells a failed start apart from an unknown mode, which ends with 2.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
    // The ID must be in the file before "ready" goes out: the cancelling check ends this process
    // on that word and then reads the file. In the other order it could find no file.
    writeFile(args[2], std::to_string(pi.dwProcessId));
    writeOut("ready\n");
    // Does not return. This process and its sleeper end by being killed, which is what the
    // time-out and cancellation checks are about.
    Sleep(INFINITE);
  }
  if (mode == "child-sleep") Sleep(INFINITE);
  return 2;
}

// --- Sockets ---------------------------------------------------------------------

// A blocking client connection to 127.0.0.1:port.
SOCKET connectTo(uint16_t port) {
  // A plain Winsock socket and not the layer's own, so the client end does not lean on the code
  // being checked. The system completes the connection into the listener's queue, so one thread
  // can connect first and accept afterwards. The caller owns the socket and closes it.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    check(false, "connect: " + Win32Text(WSAGetLastError()));
  }
  return s;
}

// Polls before it accepts, so it does not hang on a listener left in blocking mode, as most
// callers leave theirs. It waits in slices of 10 s until the limit has passed and gives an empty
// Socket on failure, which checkTCP tests with valid().
Socket acceptOne(const Socket& listener) {
  for (auto end = limit(); Clock::now() < end;) {
    PollFd p{listener.fd()};
    auto n = Poll(std::span(&p, 1), 10s);
    if (!n) {
      check(false, "poll listener: " + n.error().message());
      return {};
    }
    if (!p.ready) continue;
    Accepted a = Accept(listener.fd());
    if (a.kind == Accepted::Kind::connection) {
      // rfind from position 0 can match at the very start and nowhere else, so comparing with 0 is
      // a starts-with test. The same form is used for other prefixes below.
      check(a.remote.rfind("127.0.0.1:", 0) == 0, "accepted remote is 127.0.0.1:port, got " + a.remote);
      // A member is not moved by a plain return, so the move is spelled out to hand the connection
      // over to the caller.
      return std::move(a.conn);
    }
    // `none` and `again` are normal after a poll, since a connection can be gone by the time it is
    // accepted. Both go round again; another kind is reported as a failure and then goes round
    // too.
    check(a.kind == Accepted::Kind::none || a.kind == Accepted::Kind::again, "accept failed");
  }
  check(false, "no connection accepted");
  return {};
}

// What one wait of the poller reports, as a list of tags.
std::vector<uint64_t> pollerWait(Poller& p, std::chrono::milliseconds timeout) {
  // Eight places are more than the three sockets a poller here watches at one time, so one wait
  // can report all that are ready. An error is reported and gives an empty list, which looping
  // callers treat as a round without news.
  uint64_t tags[8];
  auto n = p.wait(tags, timeout);
  if (!n) {
    check(false, "poller wait: " + n.error().message());
    return {};
  }
  return std::vector<uint64_t>(tags, tags + *n);
}

bool contains(const std::vector<uint64_t>& v, uint64_t t) { return std::find(v.begin(), v.end(), t) != v.end(); }

// Leads one listener and one connection through reads and writes, the poller's tags, the peer's
// close and a socket added from another thread. The steps lean on each other: bytes left unread
// and wakes left undrained are the setting for the next check, so moving a line changes what later
// ones see.
void checkTCP() {
  auto l = ListenTCP("127.0.0.1:0");
  check(l.has_value(), "listen on 127.0.0.1:0: " + (l ? std::string() : l.error().message()));
  if (!l) return;
  SetNonBlocking(l->fd());
  uint16_t port = LocalPort(l->fd());
  check(port != 0, "listener has a port");
  check(LocalAddress(l->fd()) == "127.0.0.1:" + std::to_string(port), "local address " + LocalAddress(l->fd()));

  // The port in use: the step, the system's words, and the numbers kept.
  auto again = ListenTCP("127.0.0.1:" + std::to_string(port));
  check(!again.has_value(), "a second listener on the same port fails");
  if (!again) {
    // One error carries three things: the words that name the failed step, the errno value that
    // portable callers compare, and the Winsock code as the system gave it.
    const auto& e = again.error();
    check(e.message().find("listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: ") == 0,
          "bind failure names the step: " + e.message());
    check(e.sysErrno() == EADDRINUSE, "bind failure keeps EADDRINUSE, got " + std::to_string(e.sysErrno()));
    check(e.systemCode() == WSAEADDRINUSE, "bind failure keeps WSAEADDRINUSE, got " + std::to_string(e.systemCode()));
  }
  auto dual = ListenTCP(":0");
  // An empty host means the IPv6 wildcard, printed as [::], and port 0 lets the system choose a
  // free port, so the check compares the prefix alone.
  check(dual.has_value() && LocalAddress(dual->fd()).rfind("[::]:", 0) == 0,
        "\":0\" listens on every address: " + (dual ? LocalAddress(dual->fd()) : dual.error().message()));

  SOCKET client = connectTo(port);
  Socket conn = acceptOne(*l);
  if (!conn.valid()) return;

  // Nothing to read yet: a non-blocking read says so.
  char buf[64];
  IOResult r = Recv(conn.fd(), buf);
  check(r.wouldBlock, "recv on an empty connection would block");
  // A deadline of now makes the wait a single look: it answers what is ready at this moment. Other
  // checks use the same form to show that something is not ready.
  check(!WaitReady(conn.fd(), false, Clock::now()), "an empty connection is not readable");

  ::send(client, "hello", 5, 0);
  check(WaitReady(conn.fd(), false, limit()), "the connection becomes readable");
  r = Recv(conn.fd(), buf);
  check(r.n == 5 && std::string(buf, r.n) == "hello", "recv gets what the client sent");
  IOResult w = Send(conn.fd(), "world");
  check(w.n == 5, "send takes the reply");
  int got = ::recv(client, buf, sizeof buf, 0);
  check(got == 5 && std::string(buf, 5) == "world", "the client reads the reply");

  // The poller: a connection watched for its peer's close is not reported for
  // data, only once for the close; the listener and a WakeFd are reported while
  // readable.
  Poller poller;
  WakeFd wake;
  check(wake.valid(), "WakeFd is made");
  // The tags come back from wait as they were given and mean nothing to the poller. They differ
  // from each other so that a report tells which socket it is about.
  constexpr uint64_t kConn = 7, kWake = 9, kListen = 11;
  check(poller.add(conn.fd(), kConn, Poller::Watch::peerClosedOnce), "poller adds the connection");
  check(!poller.add(conn.fd(), kConn, Poller::Watch::peerClosedOnce), "poller refuses a socket twice");
  check(poller.add(wake.fd(), kWake, Poller::Watch::readable), "poller adds the WakeFd");
  check(poller.add(l->fd(), kListen, Poller::Watch::readable), "poller adds the listener");
  ::send(client, "more", 4, 0);
  // Without this wait the poller could look before the data has come, and its silence about the
  // connection would prove nothing.
  check(WaitReady(conn.fd(), false, limit()), "the data arrives");
  // Gives the next wait something to return for. With unread data as the one event, a correct
  // poller would stay silent until the 120 s were over.
  wake.notify();
  auto tags = pollerWait(poller, kLimit);
  // Compares the whole list and not just the presence of kWake, so a wrong report for the
  // connection beside it fails the check.
  check(tags == std::vector<uint64_t>{kWake}, "data waiting is not the peer's close; only the WakeFd reports");
  tags = pollerWait(poller, kLimit);
  check(contains(tags, kWake), "a WakeFd stays readable until drained");
  // From here on the WakeFd must be quiet, or the waits in the loops below would return at once,
  // round after round, instead of waiting for the listener or the close.
  wake.drain();
  check(!WaitReady(wake.fd(), false, Clock::now()), "a drained WakeFd is not readable");

  // A new connection makes the listener readable; the peer's close is reported once.
  SOCKET client2 = connectTo(port);
  // A wait may end without the tag looked for, so the loop asks again until the limit. `tags`
  // keeps the last round, which the check after the loop reads.
  for (auto end = limit(); Clock::now() < end;) {
    tags = pollerWait(poller, kLimit);
    if (contains(tags, kListen)) break;
  }
  check(contains(tags, kListen), "a waiting connection makes the listener readable");
  Socket conn2 = acceptOne(*l);
  // Later checks expect a list of exactly one tag, so the listener must no longer be able to add
  // its own.
  poller.remove(l->fd());
  // What the peer sent before its close is read first (Windows shows the close
  // only then, as a connection's own thread does reading its request).
  r = Recv(conn.fd(), buf);
  // These are the four bytes of "more", left unread since before the poller checks.
  check(r.n == 4, "the rest is read");
  ::closesocket(client);
  for (auto end = limit(); Clock::now() < end;) {
    tags = pollerWait(poller, kLimit);
    if (contains(tags, kConn)) break;
  }
  check(contains(tags, kConn), "the peer's close is reported");
  // Makes the next wait return at once. If the close were reported a second time, its tag would
  // stand in the list beside kWake and the comparison would fail.
  wake.notify();
  tags = pollerWait(poller, kLimit);
  check(tags == std::vector<uint64_t>{kWake}, "the peer's close is reported once");
  poller.remove(conn.fd());
  wake.drain();

  // A socket added while another thread waits is watched from then on.
  std::vector<uint64_t> seenByWaiter;
  // Until the join, `seenByWaiter` belongs to this thread alone, so it needs no lock. The tags of
  // several rounds are gathered in it, and the loop ends once 21 has come or the limit has passed.
  std::thread waiter([&] {
    for (auto end = limit(); Clock::now() < end && !contains(seenByWaiter, 21);) {
      auto t = pollerWait(poller, kLimit);
      seenByWaiter.insert(seenByWaiter.end(), t.begin(), t.end());
    }
  });
  // The scheduler decides whether this add falls into a running wait or just before it; the close
  // of client2 has to be reported in both cases.
  check(poller.add(conn2.fd(), 21, Poller::Watch::peerClosedOnce), "poller adds a socket while it waits");
  ::closesocket(client2);
  waiter.join();
  check(contains(seenByWaiter, 21), "a socket added during a wait is watched");

  // WaitReadyOrWoken: a ready socket comes before the wake.
  wake.notify();
  // The peer of `conn` has closed, and a closed connection counts as readable. So the socket and
  // the wake are ready together, and the answer shows which one is looked at first.
  check(WaitReadyOrWoken(conn.fd(), false, wake.fd(), limit()) == Waited::ready, "a ready socket comes before the wake");
}

void checkWakeAndWait() {
  auto l = ListenTCP("127.0.0.1:0");
  // Leaves quietly: whether a listener on loopback can be made is already checked in checkTCP, and
  // without one there is nothing to wait on here.
  if (!l) return;
  SOCKET client = connectTo(LocalPort(l->fd()));
  Socket conn = acceptOne(*l);
  WakeFd wake;
  check(WaitReadyOrWoken(conn.fd(), false, wake.fd(), Clock::now()) == Waited::timedOut,
        "nothing ready and no wake: timed out");
  wake.notify();
  check(WaitReadyOrWoken(conn.fd(), false, wake.fd(), limit()) == Waited::woken, "the wake ends the wait");
  // The deadline has passed at the call, yet the answer is `woken` and not `timedOut`: a pending
  // wake comes before the time-out, and the wait leaves draining to its caller.
  check(WaitReadyOrWoken(conn.fd(), false, wake.fd(), Clock::now()) == Waited::woken, "the wake is not drained");
  wake.drain();
  ::send(client, "x", 1, 0);
  check(WaitReadyOrWoken(conn.fd(), false, wake.fd(), limit()) == Waited::ready, "data ends the wait as ready");
  ::closesocket(client);
}

// A read wait that another thread ends by shutting the socket down, with the
// peer still connected and silent: Winsock's poll alone would wait on.
void checkShutWait() {
  auto l = ListenTCP("127.0.0.1:0");
  if (!l) return;
  SOCKET client = connectTo(LocalPort(l->fd()));
  Socket conn = acceptOne(*l);
  std::atomic<bool> shut{false};
  // With the flag false and no data, false comes back after 100 ms. This also shows that the true
  // further down does not come from the state of a fresh connection.
  check(!WaitReadableUnlessShut(conn.fd(), Clock::now() + 100ms, shut), "nothing came and no shutdown: timed out");
  // Set just before the waiter calls in, so the shutdown comes when the wait is running or about
  // to. Both must end it, as the flag is set in either case.
  std::atomic<bool> waiting{false};
  // A plain bool is enough: the waiter writes it and this thread reads it after the join.
  bool woke = false;
  std::thread waiter([&] {
    waiting = true;
    woke = WaitReadableUnlessShut(conn.fd(), limit(), shut);
  });
  while (!waiting) std::this_thread::yield();
  // The flag goes up before the socket is shut, so a waiter woken by the shutdown already finds
  // the reason set.
  shut = true;
  ShutdownBoth(conn.fd());
  waiter.join();
  check(woke, "the shutdown from another thread ends the wait");
  // The first connection is shut both ways by now, so the data case needs a new one. Its flag
  // stays false throughout, so a true can come from the data alone.
  auto l2 = ListenTCP("127.0.0.1:0");
  if (!l2) return;
  SOCKET client2 = connectTo(LocalPort(l2->fd()));
  Socket conn2 = acceptOne(*l2);
  std::atomic<bool> notShut{false};
  ::send(client2, "x", 1, 0);
  check(WaitReadableUnlessShut(conn2.fd(), limit(), notShut), "data ends the wait");
  ::closesocket(client2);
  ::closesocket(client);
}

// The bytes a connection holds that its peer has not acknowledged: some while
// the peer does not read, none once it has read everything.
void checkUnacked() {
  auto l = ListenTCP("127.0.0.1:0");
  if (!l) return;
  SOCKET client = connectTo(LocalPort(l->fd()));
  // A receive buffer of 16 KiB limits what the client's side takes in while nobody reads. The
  // connection then fills up soon and bytes stay behind on the sending side.
  int small = 16 << 10;
  ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  Socket conn = acceptOne(*l);
  std::string block(64 << 10, 'u');
  size_t sent = 0;
  // Normally ends through wouldBlock when the buffers are full. The 4096 rounds of 64 KiB are a
  // cap of 256 MiB for a system that keeps taking data.
  for (int i = 0; i < 4096; ++i) {
    IOResult w = Send(conn.fd(), block);
    if (w.wouldBlock) break;
    // A send may take just a part of the block, so the count comes from w.n. The client has to
    // read exactly this sum later.
    sent += w.n;
  }
  int64_t before = UnackedBytes(conn.fd());
  std::printf("UnackedBytes with %zu bytes sent and none read: %lld\n", sent, static_cast<long long>(before));
  // -1 stands for a system that does not tell. It is accepted here, but then the last check wants
  // -1 again: a system may not change its answer halfway.
  check(before == -1 || before > 0, "unread bytes are unacknowledged (or the system does not tell)");
  // The client reads everything; then nothing is left unacknowledged.
  std::vector<char> buf(1 << 20);
  size_t read = 0;
  // The client was blocking until now; a blocking recv after the last byte would hang, as the
  // connection stays open and the loop could not look at its limit.
  SetNonBlocking(static_cast<NativeSocket>(client));
  int64_t after = before;
  for (auto end = limit(); Clock::now() < end;) {
    int n = ::recv(client, buf.data(), static_cast<int>(buf.size()), 0);
    if (n > 0) read += static_cast<size_t>(n);
    if (read == sent) {
      // The acknowledgement can lag behind the last read, so the number is asked for again in each
      // round once all bytes are read. Zero ends the loop, and so does -1, where asking again
      // would not help.
      after = UnackedBytes(conn.fd());
      if (after <= 0) break;
    }
    // Nothing to read at the moment: waits up to 100 ms for more. After the last byte this is the
    // pause between two looks at the unacknowledged count.
    if (n <= 0) WaitReady(static_cast<NativeSocket>(client), false, Clock::now() + 100ms);
  }
  check(read == sent, "the client reads all that was sent");
  check(before == -1 ? after == -1 : after == 0, "once all is read nothing is unacknowledged, got " + std::to_string(after));
  ::closesocket(client);
}

void checkUDP() {
  auto a = ListenUDP({127, 0, 0, 1}, 0);
  auto b = ListenUDP({127, 0, 0, 1}, 0, {.broadcast = true});
  check(a.has_value() && b.has_value(), "two UDP sockets on loopback");
  if (!a || !b) return;
  uint16_t pa = LocalPort(a->fd()), pb = LocalPort(b->fd());
  // Exactly as long as "corvane-discover" with its 16 letters, so that message fits whole and the
  // 100-byte one below is cut to 16.
  uint8_t buf[16];
  Datagram d = RecvFrom(a->fd(), buf);
  check(d.wouldBlock, "nothing has come: RecvFrom does not wait");
  const std::string msg = "corvane-discover";
  auto st = SendTo(b->fd(), {127, 0, 0, 1}, pa, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  check(st.has_value(), "send a datagram");
  check(WaitReady(a->fd(), false, limit()), "the datagram arrives");
  d = RecvFrom(a->fd(), buf);
  // `size` is what was put into the buffer and `fullSize` what the datagram held. The two are
  // equal as long as nothing was cut.
  check(d.size == msg.size() && d.fullSize == msg.size() && std::string(buf, buf + d.size) == msg,
        "the datagram is received whole");
  check(d.fromIP == IPv4Bytes{127, 0, 0, 1} && d.fromPort == pb, "the sender is told");
  st = SendTo(b->fd(), {127, 0, 0, 1}, pa, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), true);
  check(st.has_value() && WaitReady(a->fd(), false, limit()), "a send that does not wait goes out where there is room");
  d = RecvFrom(a->fd(), buf);
  check(d.size == msg.size(), "and arrives");
  // A datagram longer than the buffer: what fits, and that it was longer.
  std::string longer(100, 'x');
  (void)SendTo(b->fd(), {127, 0, 0, 1}, pa, std::span(reinterpret_cast<const uint8_t*>(longer.data()), longer.size()));
  check(WaitReady(a->fd(), false, limit()), "the long datagram arrives");
  d = RecvFrom(a->fd(), buf);
  // Asks for more than 16 and not for exactly 100: Winsock tells that a datagram was cut, but not
  // how long it was.
  check(d.size == sizeof buf && d.fullSize > sizeof buf, "a long datagram is cut, and says it was longer");
  // A send to a port nobody holds does not fail the next receive.
  (void)SendTo(b->fd(), {127, 0, 0, 1}, 9, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  (void)SendTo(a->fd(), {127, 0, 0, 1}, pb, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  check(WaitReady(b->fd(), false, limit()), "a datagram after an unreachable port arrives");
  // On Windows the unreachable answer to an earlier send can surface as a connection reset in a
  // later receive on the same socket. Here err has to be 0 and the datagram from `a` has to come
  // through.
  d = RecvFrom(b->fd(), buf);
  check(d.err == 0 && d.size == msg.size(), "the port-unreachable of an earlier send is not reported");

  // Tied to an interface: what arrives on loopback is taken, and only there.
  auto list = Interfaces();
  // Picks the interfaces by what the system lists, since their names differ between machines. The
  // other one must have an address; interfaces without one are passed over.
  std::string loopName, otherName;
  if (list) {
    for (const auto& ifc : *list) {
      if (ifc.loopback) loopName = ifc.name;
      if (!ifc.loopback && !ifc.addrs.empty()) otherName = ifc.name;
    }
  }
  check(!loopName.empty(), "a loopback interface is listed");
  auto tied = ListenUDP({0, 0, 0, 0}, 0, {.device = loopName});
  check(tied.has_value(), "a socket tied to loopback: " + (tied ? std::string() : tied.error().message()));
  if (tied) {
    (void)SendTo(b->fd(), {127, 0, 0, 1}, LocalPort(tied->fd()),
                 std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    check(WaitReady(tied->fd(), false, limit()), "the datagram on loopback arrives");
    d = RecvFrom(tied->fd(), buf);
    check(d.size == msg.size() && d.fromPort == pb, "a socket tied to loopback takes what arrives there");
  }
  if (!otherName.empty()) {
    auto elsewhere = ListenUDP({0, 0, 0, 0}, 0, {.device = otherName});
    check(elsewhere.has_value(), "a socket tied to " + otherName);
    if (elsewhere) {
      (void)SendTo(b->fd(), {127, 0, 0, 1}, LocalPort(elsewhere->fd()),
                   std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
      // Loopback delivers as the send returns: the datagram is there to be dropped.
      d = RecvFrom(elsewhere->fd(), buf);
      // A dropped datagram must look the same as none at all: wouldBlock and no bytes, with no
      // error that a caller would have to handle.
      check(d.wouldBlock && d.size == 0, "a socket tied to " + otherName + " drops what came on loopback");
    }
  } else {
    // A machine with nothing but loopback is no failure. The line in the output tells that this
    // part did not run.
    std::printf("no interface but loopback: the other-interface check is skipped\n");
  }
  // An unknown name must be an error and must not give a socket that takes datagrams from
  // anywhere.
  auto none = ListenUDP({0, 0, 0, 0}, 0, {.device = "no such interface"});
  check(!none.has_value(), "an unknown interface is refused");
}

// --- Programs --------------------------------------------------------------------

Command self(std::vector<std::string> args) {
  Command c;
  c.path = selfPath();
  // The program's own name is not part of args: what stands first here is args[1] in the child,
  // where childMain looks for the mode.
  c.args = std::move(args);
  return c;
}

void checkPrograms(const std::string& work) {
  core::Context bg;
  // Arguments read back as they were given: blanks, quotes, backslashes before
  // quotes and at the end, an empty one, letters beyond ASCII.
  std::vector<std::string> args = {"child",       "plain",           "with space",        "quote\"inside",
                                   "trail\\",     "back\\\\\"slash", "",                  "Grüße ✓ 日本",
                                   "tab\there",   "C:\\Program Files\\x"};
  // Backslashes before a quote count double on a Windows command line: the argument with two
  // backslashes and a quote arrives intact only if five backslashes stand before that quote. A
  // closing quote after "trail\" needs its backslash doubled too, or the next argument would run
  // into it.
  RunResult r = RunProgram(bg, self(args));
  std::string want;
  for (size_t i = 1; i < args.size(); ++i) want += "[" + args[i] + "]\n";
  check(r.status.has_value() && r.exitCode == 0, "the program runs");
  check(r.output == want, "arguments read back unchanged; got:\n" + r.output);
  // Changes the mode alone. `want` was built from index 1 on, so it stays right for the second way
  // of reading the same arguments.
  args[0] = "child-args";
  r = RunProgram(bg, self(args));
  check(r.status.has_value() && r.output == want, "the program's own arguments read as given; got:\n" + r.output);

  // A program in a folder with blanks and letters beyond ASCII, with a variable set.
  std::string copied = work + "\\Prüf Ordner ü\\prüfe ü.exe";
  CreateDirectoryW(WidePath(work + "\\Prüf Ordner ü").c_str(), nullptr);
  check(CopyFileFlushed(selfPath(), copied, 0755).has_value(), "copy the program");
  Command env{.path = copied, .args = {"child-env", "CORVANE_PRÜFUNG"}, .env = {"CORVANE_PRÜFUNG=Wert ü ✓"}};
  r = RunProgram(bg, env);
  check(r.status.has_value() && r.output == "Wert ü ✓", "a program with such a name runs and sees its variable: " +
                                                             r.output);
  // Replaces the whole list, so the variable of the run before is no longer given. The child still
  // asks for it, and its "<unset>" shows that the copy was found and ran.
  env.env = {"Path=" + work + "\\Prüf Ordner ü"};
  // Neither a folder nor an extension: the search has to go through the PATH handed to the child
  // and supply the ".exe" of the copied file by itself.
  env.path = "prüfe ü";
  r = RunProgram(bg, env);
  check(r.status.has_value() && r.output == "<unset>", "a bare name is found through the PATH given: " +
                                                           (r.status ? r.output : r.status.error().message()));

  r = RunProgram(bg, self({"child-exit", "7"}));
  // An exit code other than zero shows up twice: as a number in exitCode and as an error in
  // status, with the wording known from Unix.
  check(r.exitCode == 7 && !r.status && r.status.error().message() == "exit status 7",
        "exit code 7 reads \"exit status 7\", got " + std::to_string(r.exitCode));

  Command spew = self({"child-spew", "100000"});
  // The tail comes on top of the cap: of 100000 bytes the first 1000 and the last 100 are kept, so
  // the note counts 100000 - 1000 - 100 = 98900 omitted. With the note the output stays below 1200
  // bytes.
  spew.outputCap = 1000;
  spew.tailCap = 100;
  size_t seen = 0;
  // Gets the pieces before the cap applies, so `seen` reaches 100000 though the kept output is
  // short. This shows that the program was read to its end and not stopped at the cap.
  spew.onOutput = [&](std::string_view s) { seen += s.size(); };
  r = RunProgram(bg, spew);
  check(r.truncated && seen == 100000, "the whole output is read and seen, got " + std::to_string(seen));
  check(r.output.rfind(std::string("0123456789").substr(0, 10), 0) == 0 &&
            r.output.find("...(98900 bytes of output omitted)...") != std::string::npos && r.output.size() < 1200,
        "output capped to head and tail: " + std::to_string(r.output.size()) + " bytes");

  std::string dir = work + "\\Ordner mit Ä";
  CreateDirectoryW(WidePath(dir).c_str(), nullptr);
  Command cwd = self({"child-cwd"});
  cwd.dir = dir;
  r = RunProgram(bg, cwd);
  check(r.output == dir, "the working folder is " + dir + ", got " + r.output);

  Command cat = self({"child-cat"});
  // More than a pipe holds by default, and the child echoes while it reads. Input has to be fed
  // while output is being read: writing it all first would leave both sides stuck on full pipes.
  cat.stdinData = std::string(200000, 'i');
  r = RunProgram(bg, cat);
  check(r.output == *cat.stdinData, "input reaches the program, got " + std::to_string(r.output.size()) + " bytes");

  r = RunProgram(bg, Command{.path = work + "\\no such program.exe"});
  check(!r.status && r.status.error().message().rfind("exec: \"", 0) == 0, "a missing program fails to start");
  if (!r.status) std::printf("missing program: %s\n", r.status.error().message().c_str());

  // A time-out ends the program and every process it started (its job).
  std::string pidFile = work + "\\tree.pid";
  Command tree = self({"child-tree", pidFile});
  // Long enough for the child to start its sleeper and write the ID file on a slow machine, since
  // the check below needs that file.
  tree.timeout = 20s;
  r = RunProgram(bg, tree);
  check(r.timedOut && !r.status && r.status.error().message() == "signal: killed", "the time-out ends the program");
  std::string pid = readFile(pidFile);
  check(pid != "<none>", "the program started its own child before the time-out");
  if (pid != "<none>") {
    // An ID that no longer opens belongs to a process that is gone, so a null handle passes.
    // Otherwise the handle is signalled once the sleeper ends, with up to 120 * 1000 ms allowed
    // for it.
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
    check(h == nullptr || WaitForSingleObject(h, static_cast<DWORD>(kLimit.count() * 1000)) == WAIT_OBJECT_0,
          "the time-out ends the program's child too");
    if (h) CloseHandle(h);
  }

  // A cancellation does the same, once the tree is up.
  std::string pidFile2 = work + "\\tree2.pid";
  auto [ctx, cancel] = core::Context::WithCancel(bg);
  Command tree2 = self({"child-tree", pidFile2});
  // tree2 gets no time-out, so the cancel is what ends it. It comes on "ready", which the child
  // prints after writing the ID file, so the sleeper is running by then.
  tree2.onOutput = [&, c = cancel](std::string_view s) {
    if (s.find("ready") != std::string_view::npos) c();
  };
  r = RunProgram(ctx, tree2);
  check(!r.status && r.status.error().is(core::ErrCanceled), "a cancelled program reports the cancellation");
  pid = readFile(pidFile2);
  check(pid != "<none>", "the cancelled program had started its child");
  if (pid != "<none>") {
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(pid)));
    check(h == nullptr || WaitForSingleObject(h, static_cast<DWORD>(kLimit.count() * 1000)) == WAIT_OBJECT_0,
          "the cancellation ends the program's child too");
    if (h) CloseHandle(h);
  }
}

// --- Files, volumes, host, registry, threads ---------------------------------------

void checkFiles(const std::string& work) {
  DiskSpace s = VolumeSpace(work);
  // VolumeSpace gives zeros when the system call fails, so a total above zero is the sign of
  // success. The free bytes are those open to the caller and may be fewer than the volume has.
  check(s.totalBytes > 0 && s.freeBytes <= s.totalBytes, "free space of the work folder's volume");

  // Wine has no 260-character limit, Windows has: the wide calls get the prefix
  // that lifts it once a path comes near it, made absolute first.
  std::string longName(250, 'n');
  check(WidePath("C:\\short\\name") == L"C:\\short\\name", "a short path stays as it is");
  check(WidePath("C:\\" + longName) == L"\\\\?\\C:\\" + Utf16(longName), "a long path gets \\\\?\\");
  // Behind the prefix Windows takes a path literally: slashes are not turned round and ".." is not
  // resolved. Both have to be gone before the prefix is put on.
  check(WidePath("C:/a/../" + longName) == L"\\\\?\\C:\\" + Utf16(longName), "a long path is cleaned before");
  // For a share the prefix takes the place of the two leading backslashes: \\server\share turns
  // into \\?\UNC\server\share.
  check(WidePath("\\\\server\\share\\" + longName) == L"\\\\?\\UNC\\server\\share\\" + Utf16(longName),
        "a long share path gets \\\\?\\UNC\\");

  // A folder path past 260 characters, with letters beyond ASCII.
  std::string deep = work;
  // CreateDirectoryW makes the last element alone, so each level is created before the next is
  // added. The length so far goes into the name, and size() counts UTF-8 bytes, in which ä, ö and
  // ü take two each.
  while (deep.size() < 300) {
    deep += "\\Verzeichnis äöü " + std::to_string(deep.size());
    check(CreateDirectoryW(WidePath(deep).c_str(), nullptr) != 0, "make " + deep);
  }
  std::string src = work + "\\quelle ß.bin";
  check(writeFile(src, "payload"), "write the source file");
  std::string copy = deep + "\\kopie.bin";
  auto st = CopyFileFlushed(src, copy, 0644);
  check(st.has_value() && readFile(copy) == "payload", "copy into a folder past 260 characters");
  st = CopyFileFlushed(src, copy, 0644);
  check(!st && st.error().isExist(), "a copy does not replace a file unless asked");
  st = CopyFileFlushed(src, copy, 0644, true);
  check(st.has_value(), "a copy replaces a file when asked");
  check(SyncFile(copy).has_value(), "flush a file past 260 characters");
  check(SyncDir(deep).has_value(), "flush a folder past 260 characters");
  check(VolumeSpace(deep).totalBytes > 0, "free space of a folder past 260 characters");
  {
    // The inner scope ends the life of the lock and the scratch file before the checks that link
    // and replace files.
    FolderLock lock;
    FolderLockError lockErr;
    check(FolderLock::TryLock(deep, lock, lockErr) == FolderLock::Outcome::acquired,
          "a folder past 260 characters is locked");
    ScratchFile scratch;
    std::string scratchErr;
    check(ScratchFile::Create(deep, "scratch-", ".tmp", scratch, scratchErr), "a scratch file past 260 characters: " +
                                                                                  scratchErr);
  }

  // Content alone cannot tell a link from a copy, so the call reports through this flag which one
  // it made. The link count read below confirms it from the system's side.
  bool linked = false;
  std::string link = deep + "\\verknüpft.bin";
  st = HardLinkOrCopy(copy, link, &linked);
  check(st.has_value() && linked && readFile(link) == "payload", "a hard link past 260 characters");
  HANDLE h = CreateFileW(WidePath(link).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  check(h != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h, &info) && info.nNumberOfLinks == 2,
        "the link is the same file");
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

  st = HardLinkOrCopy(work + "\\missing.bin", work + "\\x.bin", &linked);
  check(!st && st.error().isNotExist(), "a link to a missing file: not found");
  if (!st) {
    std::printf("link of a missing file: %s\n", st.error().message().c_str());
    // The text begins with the link step and the code is the one of the missing source, so the way
    // out by copying has not covered up the first cause.
    check(st.error().message().find("link ") == 0 && st.error().systemCode() == ERROR_FILE_NOT_FOUND,
          "its text names the step and keeps the Win32 code");
  }
  // A replace: whole, or, while another program holds the file open, not at all
  // and said in plain words.
  std::string from = work + "\\neu ü.tmp", to = work + "\\alt ü.json";
  check(writeFile(to, "old") && writeFile(from, "new"), "write the files to replace");
  check(ReplaceFile(from, to).has_value() && readFile(to) == "new" && readFile(from) == "<none>",
        "a replace puts the new file in place");
  check(writeFile(from, "newer"), "write the next file");
  // Shares reading and writing but not deletion. Windows needs delete access to put another file
  // in the place of this one, so the replace is refused while this handle is open.
  HANDLE held = CreateFileW(WidePath(to).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  st = ReplaceFile(from, to);
  check(!st, "a replace over a file held open fails");
  if (!st) {
    std::printf("replace of a held file: %s\n", st.error().message().c_str());
    check(st.error().message().find("another program holds the file open") != std::string::npos,
          "the failure says why in plain words");
  }
  // Both can be read while the file is held, because that handle shares reading and readFile
  // shares everything.
  check(readFile(to) == "new" && readFile(from) == "newer", "a failed replace leaves both files as they were");
  CloseHandle(held);
  check(ReplaceFile(from, to).has_value() && readFile(to) == "newer", "once let go the replace goes through");
  st = ReplaceFile(work + "\\missing.tmp", to);
  check(!st && st.error().isNotExist() && readFile(to) == "newer", "a replace from a missing file changes nothing");
  // FlushFile takes a C runtime descriptor, and Windows flushes a file only through a handle with
  // write access, hence _O_WRONLY.
  int fd = _wopen(WidePath(to).c_str(), _O_WRONLY | _O_BINARY);
  check(fd >= 0 && FlushFile(fd, to).has_value(), "flush an open file");
  if (fd >= 0) _close(fd);

  st = SyncDir(work + "\\no such folder");
  check(!st && st.error().isNotExist(), "flushing a missing folder fails");
  std::string tmp = TempDir();
  DWORD a = GetFileAttributesW(Utf16(tmp).c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit among them, so it is ruled out before
  // that bit is tested.
  check(!tmp.empty() && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY), "the temporary folder " + tmp);
}

// The layer's calls on an open file: appends land at the end wherever the last
// read left the handle, a cut takes one back, a lock leaves the content readable
// and keeps a second holder out, and a file's number, volume and names.
void checkFileCalls(const std::string& work) {
  const std::string dir = work + "\\Dateien ü";
  check(CreateDirectoryW(WidePath(dir).c_str(), nullptr) != 0, "make the file calls' folder");
  const std::string log = dir + "\\ereignisse ß.ndjson";
  auto fd = OpenForAppend(log, 0600);
  check(fd.has_value(), "open for appending makes the file");
  if (!fd) return;
  auto n = AppendOnce(*fd, "eins\n", log);
  check(n && *n == 5, "the first append is taken whole");
  char c = 0;
  auto r = ReadAt(*fd, &c, 1, 0);
  check(r && *r == 1 && c == 'e', "the appended line reads back at its offset");
  n = AppendOnce(*fd, "zwei\n", log);
  check(n && *n == 5 && readFile(log) == "eins\nzwei\n", "an append after a read lands at the end");
  // The file holds two lines of five bytes each; cutting it to 5 removes "zwei\n" and leaves
  // "eins\n" whole.
  check(TruncateFile(*fd, 5, log).has_value() && readFile(log) == "eins\n", "a cut takes the last line back");
  n = AppendOnce(*fd, "drei\n", log);
  check(n && readFile(log) == "eins\ndrei\n", "after a cut the next append follows what is left");
  auto st = StatFile(*fd, log);
  // Ten bytes are "eins\n" and "drei\n". The link count is still 1 here; the second name comes
  // next.
  check(st && st->isRegular() && st->size == 10 && st->links == 1 && st->fileId != 0,
        "the open file's status: a regular file of one name");
  const std::string second = dir + "\\zweiter Name.ndjson";
  check(HardLink(log, second).has_value(), "a second name for the file");
  auto a = StatPath(log), b = LinkStatPath(second);
  // The number and the volume together identify a file. They agree between the two names, and the
  // volume also agrees with what the open descriptor told earlier.
  check(a && b && a->links == 2 && b->links == 2 && a->fileId == b->fileId && a->volumeId == b->volumeId &&
            a->volumeId == st->volumeId,
        "both names are one file on one volume");
  check(CloseFile(*fd, log).has_value(), "close the appended file");

  const std::string marker = dir + "\\.besitzer";
  // kExclusive wants to make the file itself, so a marker left in the folder would make this step
  // fail.
  auto holder = OutputFile::Create(marker, 0600, OutputFile::Open::kExclusive);
  check(holder && holder->write("C:\\Daten").has_value(), "write the marker");
  if (!holder) return;
  check(TryLockFile(holder->fd(), marker).has_value(), "lock the marker");
  auto other = InputFile::OpenNoFollow(marker);
  check(other.has_value(), "a locked file opens for reading");
  if (!other) return;
  char buf[32];
  auto got = other->read(buf, sizeof buf);
  // A Windows lock bars other handles from reading the locked bytes. That the whole content reads
  // back through a second handle shows that the lock does not lie over it.
  check(got && std::string(buf, *got) == "C:\\Daten", "a locked file's content still reads");
  // The lock belongs to the holder's open file and not to the process, so a second open in the
  // same process is refused like a stranger. The call returns an error instead of waiting.
  auto again = TryLockFile(other->fd(), marker);
  check(!again, "a second lock is refused while the first is held");
  if (!again) {
    std::printf("second lock: %s\n", again.error().message().c_str());
    check(again.error().message().rfind("lock " + marker + ": ", 0) == 0, "the refusal names the step and the file");
  }
  check(holder->close().has_value(), "the holder lets go");
  // `other` was opened before the holder let go and tries again on the same descriptor: a refused
  // attempt does not spoil it.
  check(TryLockFile(other->fd(), marker).has_value(), "once the holder closed, the lock is free");
  auto opened = other->status();
  check(opened && opened->isRegular(), "a file opened without following links reads as a regular file");

  auto missing = StatPath(dir + "\\fehlt");
  check(!missing && missing.error().isNotExist(), "the status of a missing file: not found");
  if (!missing) {
    core::Error told = RetellSystemError(missing.error(), "open", "x");
    check(told.message() == "open x: " + SystemWords(missing.error()) && told.isNotExist() &&
              told.systemCode() == missing.error().systemCode(),
          "an error told as another step keeps the system's words and codes: " + told.message());
  }
  wchar_t cwd[MAX_PATH];
  DWORD len = GetCurrentDirectoryW(MAX_PATH, cwd);
  std::string here = Utf8(std::wstring_view(cwd, len));
  // The current folder comes without a final backslash, except at the root of a drive, as in
  // "C:\". Adding one where it is missing serves both cases.
  if (!here.empty() && here.back() != '\\') here += '\\';
  auto abs = AbsolutePath("Ordner ä\\datei");
  check(abs && *abs == here + "Ordner ä\\datei", "a relative path made absolute: " + abs.value_or("<none>"));
  check(AbsolutePath(dir).value_or("") == dir, "an absolute path stays as it is");
  // Split and cleaned as UTF-8: std::filesystem's narrow strings are of another code page.
  const std::string pkg = "C:\\Daten ä\\€ Paket.msu";
  check(PathFileName(pkg) == "€ Paket.msu", "a path's last element: " + PathFileName(pkg));
  check(PathParent(pkg) == "C:\\Daten ä", "the folder before it: " + PathParent(pkg));
  // "x" and ".." cancel out and "." falls away. This works on the text alone, so none of these
  // folders has to exist.
  check(PathLexicallyNormal("C:\\x\\..\\Daten ä\\.\\€") == "C:\\Daten ä\\€",
        "a path cleaned: " + PathLexicallyNormal("C:\\x\\..\\Daten ä\\.\\€"));
}

#ifdef CORVANE_WINE_TEST_SAVES
// Saves: whole or not at all, and nothing left beside the file either way.
void checkSaves(const std::string& work) {
  const std::string dir = work + "\\Sicherungen ä";
  check(CreateDirectoryW(WidePath(dir).c_str(), nullptr) != 0, "make the saves folder");
  // Sorted, so the comparisons do not depend on the order of the listing. A folder that cannot be
  // listed gives a name that no check expects, so it cannot pass for an empty one.
  auto names = [&] {
    auto listed = ListDir(dir);
    std::vector<std::string> v = listed ? *listed : std::vector<std::string>{"<unreadable>"};
    std::sort(v.begin(), v.end());
    return v;
  };
  auto text = [](const core::Status& st) { return st ? std::string("ok") : st.error().message(); };
  const std::string a = dir + "\\einstellungen ü.json";
  auto st = SaveFile(a, "first");
  check(st.has_value() && readFile(a) == "first", "a first save: " + text(st));
  SaveOptions unique;
  // The second save and the one onto the held file use temps::kBeside, the others the default, so
  // both settings are run.
  unique.temp = &core::temps::kBeside;
  st = SaveFile(a, "second, longer", unique);
  check(st.has_value() && readFile(a) == "second, longer", "a second save replaces the first whole: " + text(st));
  st = SaveFile(a, "third");
  check(st.has_value() && readFile(a) == "third", "a third save: " + text(st));
  check(names() == std::vector<std::string>{"einstellungen ü.json"}, "nothing is left beside a saved file");

  // A change of two files whose second cannot follow: a folder stands in its place.
  const std::string b = dir + "\\zweite.json";
  // Adding to the set still works with a folder there, as the new content goes into a file of its
  // own. The obstacle shows when Commit puts that file in place.
  check(CreateDirectoryW(WidePath(b).c_str(), nullptr) != 0, "make the folder in the second file's place");
  {
    SaveSet set;
    // Added ahead of the blocked file, so that there is a first file to put back when the second
    // fails.
    check(set.Add(a, "changed").has_value(), "the first file of the change is written");
    check(set.Add(b, "blocked").has_value(), "the second file of the change is written");
    st = set.Commit();
    check(!st, "a change whose second file cannot follow fails");
    if (!st) {
      std::printf("blocked change: %s\n", st.error().message().c_str());
      check(SaveStepOf(st.error()) == SaveStep::replace, "the change fails at the replace");
      check(st.error().message() == "replace " + b + ": a folder is in its place",
            "the failure says a folder is in the second file's place");
      // A SaveNotUndone in the error would mean that putting back failed too; without one, the old
      // state stands again.
      check(st.error().as<SaveNotUndone>() == nullptr, "the change says everything was put back");
    }
  }
  check(readFile(a) == "third", "the first file is put back as it was, got " + readFile(a));
  // "zweite.json" is the blocking folder itself. A temporary file or kept copy would be a third
  // name in the list.
  check(names() == std::vector<std::string>{"einstellungen ü.json", "zweite.json"},
        "a failed change leaves no temporary file and no kept copy");
  // RemoveDirectoryW takes an empty folder only, so its success also shows that nothing was put
  // inside.
  check(RemoveDirectoryW(WidePath(b).c_str()) != 0, "remove the blocking folder");

  // A save onto a file another program holds open without letting others delete it.
  HANDLE held = CreateFileW(WidePath(a).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  check(held != INVALID_HANDLE_VALUE, "hold the saved file open");
  st = SaveFile(a, "while held", unique);
  check(!st, "a save onto a file held open fails");
  if (!st) {
    std::printf("save onto a held file: %s\n", st.error().message().c_str());
    check(st.error().message().find("another program holds the file open") != std::string::npos &&
              st.error().message().find(a) != std::string::npos,
          "the failure names the file and says why in plain words");
    check(SaveStepOf(st.error()) == SaveStep::replace, "the save fails at the replace");
  }
  check(readFile(a) == "third", "a failed save leaves the file as it was");
  check(names() == std::vector<std::string>{"einstellungen ü.json"}, "a failed save leaves nothing beside the file");
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  st = SaveFile(a, "after");
  check(st.has_value() && readFile(a) == "after", "once let go the save goes through: " + text(st));
}
#endif

void checkHost() {
  // Read wide: the C runtime's narrow copy would hold the value in the ANSI code page.
  check(SetEnvironmentVariableW(L"CORVANE_PRÜFUNG", L"Wert ä€") != 0, "set a variable beyond ASCII");
  check(EnvironmentVariable("CORVANE_PRÜFUNG").value_or("<none>") == "Wert ä€",
        "a variable beyond ASCII reads as UTF-8: " + EnvironmentVariable("CORVANE_PRÜFUNG").value_or("<none>"));
  // An optional without a value is not equal to "", so this tells an empty variable from a missing
  // one, though the system call gives 0 characters for both.
  check(SetEnvironmentVariableW(L"CORVANE_PRÜFUNG", L"") != 0 && EnvironmentVariable("CORVANE_PRÜFUNG") == "",
        "an empty variable is there and empty");
  check(SetEnvironmentVariableW(L"CORVANE_PRÜFUNG", nullptr) != 0 && !EnvironmentVariable("CORVANE_PRÜFUNG"),
        "an unset variable is none");
  std::string name = ComputerName();
  check(!name.empty() && name.find('.') == std::string::npos, "the computer's name: " + name);
  check(ProcessID() == static_cast<int>(GetCurrentProcessId()), "the process ID");
  auto list = Interfaces();
  check(list.has_value(), "the interfaces are listed");
  bool loop = false;
  if (list) {
    for (const auto& ifc : *list) {
      for (const auto& ad : ifc.addrs) {
        if (ifc.loopback && ad.ip == "127.0.0.1" && ad.ipv4 == 0x7f000001 && ad.prefixLen == 8 && ifc.up) loop = true;
      }
    }
  }
  check(loop, "loopback holds 127.0.0.1/8");
  check(RaiseDescriptorLimit(100000) >= 100000, "the connection places fit what sockets the process can open");

#ifdef CORVANE_WINE_TEST_ADDRESSES
  // Loopback in each spelling the server meets; an address of no interface is not ours.
  for (const char* a : {"127.0.0.1", "127.4.5.6", "::1", "[::1]", "::ffff:127.0.0.1"}) {
    check(IsMachineAddress(a), std::string(a) + " is this machine");
  }
  check(!IsMachineAddress("192.0.2.1") && !IsMachineAddress("not an address"), "others are not this machine");
  MachineAddressCache cache;
  check(cache.contains("127.0.0.1") && !cache.contains("192.0.2.1"), "loopback counts before the first listing");
  cache.refreshIfDue();
  if (list) {
    for (const auto& ifc : *list) {
      for (const auto& ad : ifc.addrs) {
        check(IsMachineAddress(ad.ip) && cache.contains(ad.ip), ad.ip + " of " + ifc.name + " counts once listed");
      }
    }
  }
#endif

  // The folder is passed in, so the expected text is fixed whatever this machine's own is called.
  // The next line leaves it out and has to find a real program.
  check(SystemProgram("dism.exe", "C:\\Windows") == "C:\\Windows\\System32\\dism.exe", "a system program's path");
  check(ProgramExists(SystemProgram("cmd.exe")), "cmd.exe is found under SystemRoot");
  check(!ProgramExists("no-such-program-here"), "a missing program is not found");
}

// Works on HKEY_LOCAL_MACHINE itself: the process needs the right to write there, and a KitsRoot10
// value already set is removed.
void checkRegistry() {
  constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows Kits\\Installed Roots";
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    HKEY k = nullptr;
    // A key that does not open counts as clear: for the first check, a missing key and a missing
    // value are the same. Both views are emptied, so nothing old can answer for either.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_SET_VALUE | view, &k) == ERROR_SUCCESS) {
      RegDeleteValueW(k, L"KitsRoot10");
      RegCloseKey(k);
    }
  }
  auto v = WindowsKitsRoot10();
  check(!v && v.error().is(ErrNoRegistryValue), "no kits installed: no value");
  auto put = [&](REGSAM view, const std::wstring& value) {
    HKEY k = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr);
    check(rc == ERROR_SUCCESS, "create the kits key");
    if (rc != ERROR_SUCCESS) return;
    // The size is in bytes and includes the terminator: "C:\Wrong View\" has 14 characters, so (14
    // + 1) * 2 = 30 bytes.
    RegSetValueExW(k, L"KitsRoot10", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  };
  // Only the 32-bit view counts.
  put(KEY_WOW64_64KEY, L"C:\\Wrong View\\");
  // Has to come before the 32-bit value is written: with both present, this could not show that
  // the 64-bit view is left out.
  v = WindowsKitsRoot10();
  check(!v && v.error().is(ErrNoRegistryValue), "a value in the 64-bit view is not read");
  // Differs from the text in the other view, so the answer tells which view was read.
  put(KEY_WOW64_32KEY, Utf16("C:\\Programme (x86)\\Windows Kits ü\\10\\"));
  v = WindowsKitsRoot10();
  check(v && *v == "C:\\Programme (x86)\\Windows Kits ü\\10\\",
        "the 32-bit view's value is read: " + (v ? *v : v.error().message()));
}

void checkThread() {
  // The stack's reservation: from its allocation's base up to the top the thread
  // block names. Wine reserves 1 MiB at least; above that the size is the one asked
  // for (the program's default is 2 MiB).
  for (size_t asked : {size_t{256} << 10, size_t{4} << 20}) {
    // Written inside the thread and read after join, so they need no lock.
    ULONG_PTR low = 0, high = 0;
    Thread t(asked, [&] {
      MEMORY_BASIC_INFORMATION m{};
      // Asks about the address of `m` itself, which lies on this thread's stack. AllocationBase is
      // then the low end of the whole reservation and not just of the part in use.
      VirtualQuery(&m, &m, sizeof m);
      low = reinterpret_cast<ULONG_PTR>(m.AllocationBase);
      // Stacks grow downwards, so the base named in the thread block is the high end.
      high = reinterpret_cast<ULONG_PTR>(reinterpret_cast<NT_TIB*>(NtCurrentTeb())->StackBase);
    });
    t.join();
    size_t size = high - low;
    // The 64 KiB are the step in which Windows reserves memory. 256 KiB may turn out up to 1 MiB +
    // 64 KiB, 4 MiB up to 4 MiB + 64 KiB; the default of 2 MiB lies outside both ranges, so a
    // thread that ignored the size would fail either way.
    check(size >= asked && size <= std::max<size_t>(asked, 1 << 20) + (64 << 10),
          "a thread asking " + std::to_string(asked) + " bytes of stack has " + std::to_string(size));
  }
}

}  // namespace

// What backups and restores take: renames that replace, writes at an offset, an
// open that takes a link as itself, the volume of a path, this machine's identity.
void checkBackupFiles(const std::string& work) {
  std::string dir = work + "\\Sicherung äöü";
  check(CreateDirectoryW(WidePath(dir).c_str(), nullptr) != 0, "make " + dir);
  // Deepens the folder as checkFiles does, so the files named below it have long paths as well.
  while (dir.size() < 300) {
    dir += "\\Ebene " + std::to_string(dir.size());
    check(CreateDirectoryW(WidePath(dir).c_str(), nullptr) != 0, "make " + dir);
  }

  // A restore moves the live file aside, then the new one in; its undo renames
  // over whatever stands there.
  std::string live = dir + "\\auth ß.json", aside = dir + "\\.auth ß.json.restore-rollback-x",
              fresh = dir + "\\.auth ß.json.restore-y";
  check(writeFile(live, "old") && writeFile(fresh, "new"), "write the files to rename");
  check(RenameFile(live, aside).has_value() && readFile(aside) == "old" && readFile(live) == "<none>",
        "a rename moves a file past 260 characters aside");
  check(RenameFile(fresh, live).has_value() && readFile(live) == "new", "a rename puts the new file in");
  check(writeFile(fresh, "newer"), "write the next file");
  check(RenameFile(fresh, live).has_value() && readFile(live) == "newer" && readFile(fresh) == "<none>",
        "a rename replaces a file there");
  {
    // The server's own reads let a file be renamed under them.
    auto reading = InputFile::Open(live);
    check(reading.has_value(), "open the live file for reading");
    // `aside` still holds "old" from the first rename, so this one replaces a file too, while
    // `reading` has the moved file open.
    check(RenameFile(live, aside).has_value() && readFile(aside) == "newer", "a file the server reads is renamed");
    check(RenameFile(aside, live).has_value(), "and renamed back");
  }
  check(writeFile(fresh, "held"), "write a file to rename onto a held one");
  // Leaves out FILE_SHARE_DELETE, unlike the layer's own InputFile above; that difference decides
  // whether the rename goes through.
  HANDLE held = CreateFileW(WidePath(live).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  check(held != INVALID_HANDLE_VALUE, "another program holds the live file open");
  auto st = RenameFile(fresh, live);
  check(!st, "a rename over a file another program holds open fails");
  if (!st) {
    std::printf("rename onto a held file: %s\n", st.error().message().c_str());
    check(st.error().message().find("rename ") == 0 &&
              st.error().message().find("another program holds one of the files open") != std::string::npos,
          "the failure names the step and says why in plain words");
  }
  check(readFile(live) == "newer" && readFile(fresh) == "held", "a failed rename leaves both files as they were");
  if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
  check(RenameFile(fresh, live).has_value() && readFile(live) == "held", "once let go the rename goes through");
  st = RenameFile(dir + "\\missing", live);
  check(!st && st.error().isNotExist() && st.error().message().find("rename ") == 0 && readFile(live) == "held",
        "a rename of a missing file fails as not found and changes nothing");

  // The archive's headers are completed at offsets once an entry's sizes are known.
  std::string zip = dir + "\\archiv ü.zip";
  {
    auto out = OutputFile::Create(zip, 0600, OutputFile::Open::kExclusive);
    check(out.has_value(), "create the archive file");
    if (out) {
      // Fills offsets 0 to 10. The "W" then replaces the byte at 6, and the "!" at 11 lands just
      // behind the last byte and makes the file 12 bytes long.
      check(WriteAt(out->fd(), "hello world", 0).has_value(), "write at the start");
      check(WriteAt(out->fd(), "W", 6).has_value(), "write over a byte inside");
      check(WriteAt(out->fd(), "!", 11).has_value(), "write at the end");
      check(out->close().has_value(), "close the archive file");
    }
  }
  check(readFile(zip) == "hello World!", "writes at offsets land where they were put, got " + readFile(zip));
  // Setting a mode succeeds, yet reading one gives none: callers shared with other systems need no
  // special case for the first and must be ready for the second.
  check(SetPathMode(zip, 0600).has_value() && !PathMode(zip), "modes are the folder's ACL on Windows");

  auto in = InputFile::OpenNoFollow(zip);
  // A failed open becomes a failed status, so the next check reports it and status() is not called
  // on a file that is not there.
  auto inStatus = in ? in->status() : core::Result<FileStatus>(core::Fail(core::Error("not open")));
  check(inStatus.has_value() && inStatus->isRegular() && inStatus->size == 12, "a file opens without following links");
  auto missing = InputFile::OpenNoFollow(dir + "\\missing");
  check(!missing && missing.error().isNotExist(), "a missing file is not found");

  // VolumeID opens folders because it passes FILE_FLAG_BACKUP_SEMANTICS. Both results are tested
  // before their serial numbers are compared.
  auto a = VolumeID(work), b = VolumeID(dir);
  check(a && b && *a == *b, "a folder and one deep inside it are on one volume");
  check(!VolumeID(dir + "\\missing"), "a missing path tells no volume");

  std::string id = MachineIdentifier();
  check(!id.empty(), "this machine has an identity");
  check(id == MachineIdentifier(), "the identity stays the same: " + id);
}

// The wide entry point brings arguments beyond ASCII in unharmed; from here on the program handles
// them as UTF-8.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(Utf8(argv[i]));
  // Comes before the count is tested, since child modes take other numbers of arguments, and
  // before the job is made. FOLDER must therefore not begin with "child".
  if (args.size() >= 2 && args[1].rfind("child", 0) == 0) return childMain(args);
  if (args.size() != 2) {
    std::printf("usage: platform_layer_wine_test FOLDER\n");
    return 2;
  }
  // As the server does: the programs it starts get jobs inside its own.
  check(EndChildrenWithThisProcess(), "this process is put into its job");
  // Must be an absolute path with backslashes, because the working folder and AbsolutePath are
  // compared with it as given. It must also be free of an earlier run's files: several checks
  // demand that their folders and files are new.
  const std::string work = args[1];
  checkTCP();
  checkWakeAndWait();
  checkShutWait();
  checkUnacked();
  checkUDP();
  checkPrograms(work);
  checkFiles(work);
  checkFileCalls(work);
  checkBackupFiles(work);
#ifdef CORVANE_WINE_TEST_SAVES
  checkSaves(work);
#endif
  checkHost();
  checkRegistry();
  checkThread();
  std::printf("%s\n", failures == 0 ? "PASS" : "FAIL");
  // The exit code repeats the verdict for scripts; 2 is kept for a wrong call, where no check has
  // run.
  return failures == 0 ? 0 : 1;
}
