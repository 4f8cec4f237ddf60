// The read-only TFTP server on UDP 69: octet mode, blksize and tsize, the loader
// allow-list, the generated autoexec.ipxe, architecture hints and shim tracking.
#include <cerrno>
#include <cstring>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/pxe/media_internal.h"
#include "internal/pxe/service_state.h"
#include "internal/core/scope.h"

namespace corvane::pxe {

namespace {

// Counts sends of one packet, the first included. A datagram that is not the awaited answer uses
// up an attempt too.
constexpr int kAckAttempts = 5;
constexpr std::string_view kClosed = "use of closed network connection";

// One client is tracked separately for each architecture it loads a shim for.
std::string shimKey(const std::string& address, const Architecture& arch) { return address + "|" + arch; }

// Names are compared exactly. autoexec.ipxe is missing here because tftpResourceWithHint handles
// it before asking.
bool isServedLoader(std::string_view arch, std::string_view name) {
  return name == "ipxe-shim.efi" || name == "ipxe.efi" || (arch == ArchAMD64 && name == "undionly.kpxe");
}

}  // namespace

// iPXE recognises a script by its "#!ipxe" first line. Each "|| exit" leaves the script when DHCP
// or the chained boot script fails.
std::string Service::State::autoexecScript(std::string_view arch) const {
  return "#!ipxe\ndhcp || exit\nchain " + bootScriptURL(arch) + " || exit\n";
}

// --- Path resolution, hints and shim tracking ------------------------------------------

std::optional<Service::State::tftpResource> Service::State::tftpResourceWithHint(std::string_view requested,
                                                                                  std::optional<Architecture> hint) {
  auto req = parseTFTPPath(requested, hint ? std::string_view(*hint) : std::string_view());
  if (!req) return std::nullopt;
  for (auto& set : MediaSets(mediaDir)) {
    if (set.Architecture != req->architecture) continue;
    // A bare name also matches the set whose prefix equals the hint, so a client already seen
    // loading from that folder may ask for a file name alone.
    bool match = set.Prefix == req->wantedPrefix || (req->bare && hint && set.Prefix == *hint);
    // The first set of the requested architecture decides: if it is not ready or its prefix
    // differs, the request is refused without looking at later sets.
    if (!set.Ready || !match) return std::nullopt;
    // The script is generated, so no file has to exist on disk, but the set must still be ready.
    if (req->file == "autoexec.ipxe") return tftpResource{std::move(set), req->file, true};
    // The allow-list comes before the disk check, so other files lying in the set's folder cannot
    // be fetched.
    if (isServedLoader(set.Architecture, req->file) && fileExists(core::JoinPath(set.Dir, req->file))) {
      return tftpResource{std::move(set), req->file, false};
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// A hint whose age equals tftpHintTTL still counts; an older one is erased on lookup and reported
// as absent.
std::optional<Architecture> Service::State::tftpArchitectureForClient(const std::string& address) {
  std::lock_guard lock(tftpHintMu);
  if (!tftpHints) return std::nullopt;
  auto it = tftpHints->find(address);
  if (it == tftpHints->end()) return std::nullopt;
  if (clock->Now() - it->second.when <= tftpHintTTL) return it->second.arch;
  tftpHints->erase(it);
  return std::nullopt;
}

void Service::State::rememberTFTPArchitecture(const std::string& address, const Architecture& arch) {
  std::lock_guard lock(tftpHintMu);
  if (!tftpHints) tftpHints.emplace();
  auto now = clock->Now();
  // Sweeping expired hints on each store keeps clients that never come back from piling up in the
  // map.
  std::erase_if(*tftpHints, [&](const auto& kv) { return now - kv.second.when > tftpHintTTL; });
  (*tftpHints)[address] = tftpArchitectureHint{arch, now};
}

// Registers a running shim transfer and returns its number. A record holds the numbers of running
// transfers and, in `pending`, that of the last completed one still waiting for its second stage;
// 0 there means none is waiting.
uint64_t Service::State::noteShimStarted(const std::string& address, const Architecture& arch) {
  std::lock_guard lock(shimMu);
  if (!shimPending) shimPending.emplace();
  auto& rec = (*shimPending)[shimKey(address, arch)];
  if (!rec) rec = std::make_shared<shimClientState>();
  uint64_t seq = ++shimSeq;
  rec->transfers.insert(seq);
  return seq;
}

void Service::State::cancelShimPending(const std::string& address, const Architecture& arch, uint64_t seq) {
  std::lock_guard lock(shimMu);
  if (!shimPending) return;
  auto it = shimPending->find(shimKey(address, arch));
  if (it == shimPending->end()) return;
  it->second->transfers.erase(seq);
  // The record must outlive this transfer while another one runs or a completed one still waits
  // for its timer.
  if (it->second->transfers.empty() && it->second->pending == 0) shimPending->erase(it);
}

// Moves the transfer from running to pending and starts a timer that logs "shim-timeout" unless
// noteShimSecondStage removes the record first. If the second stage was requested before the
// transfer ended, its number is already gone and no timer starts.
void Service::State::noteShimCompleted(const std::string& address, const Architecture& arch, uint64_t seq,
                                       Clock::Duration delay) {
  const std::string key = shimKey(address, arch);
  {
    std::lock_guard lock(shimMu);
    if (!shimPending) return;
    auto it = shimPending->find(key);
    if (it == shimPending->end() || !it->second->transfers.count(seq)) return;
    it->second->transfers.erase(seq);
    it->second->pending = seq;
  }
  // Set outside the shimMu block, as the callback takes that lock itself. Key, address and
  // architecture are captured by value because the caller's references may be gone when it runs.
  timers.after(delay, [this, key, seq, address, arch] {
    {
      std::lock_guard lock(shimMu);
      if (!shimPending) return;
      auto it = shimPending->find(key);
      // Only the newest completion reports. If transfers 4 and 5 both complete, `pending` ends as
      // 5: the timer of 4 finds a mismatch and does nothing, the timer of 5 logs.
      if (it == shimPending->end() || it->second->pending != seq) return;
      it->second->pending = 0;
      if (it->second->transfers.empty()) shimPending->erase(it);
    }
    logRequest(address, arch, "shim-timeout",
               "signed shim completed but no ipxe.efi request reached Corvane; DHCP/WDS likely redirected stage 2 - "
               "remove competing boot settings or use direct mode with Secure Boot off");
  });
}

// Drops the whole record, running transfers included, so neither a waiting timer nor a later
// completion of those transfers reports a time-out.
void Service::State::noteShimSecondStage(const std::string& address, const Architecture& arch) {
  std::lock_guard lock(shimMu);
  if (shimPending) shimPending->erase(shimKey(address, arch));
}

// --- Transfer sockets ------------------------------------------------------------------

bool Service::State::trackTFTPTransfer(const std::shared_ptr<transferConn>& conn,
                                       const std::shared_ptr<OneShot>& cancel) {
  std::lock_guard lock(transferMu);
  // Checked under the same lock that closeTFTPTransfers takes, so a transfer is either in the set
  // when it is closed or refused here.
  if (cancel->fired() || !transferConns) return false;
  transferConns->insert(conn);
  return true;
}

void Service::State::untrackTFTPTransfer(const std::shared_ptr<transferConn>& conn) {
  std::lock_guard lock(transferMu);
  if (transferConns) transferConns->erase(conn);
}

void Service::State::closeTFTPTransfers() {
  std::lock_guard lock(transferMu);
  if (transferConns) {
    // The transfer threads close their descriptors when they leave; marking the
    // connection closed (and the run's cancel signal) makes their next send or
    // read fail.
    for (const auto& c : *transferConns) c->closed = true;
  }
  // An absent set differs from an empty one: it makes trackTFTPTransfer refuse new transfers.
  transferConns.reset();
}

core::Result<Socket> Service::State::listenTFTPTransfer() {
  if (!haveBindIP) return core::Fail(core::Error("pxe: TFTP transfer has no valid selected IPv4 bind address"));
  // Port 0 lets the system pick a free port, so each transfer has its own server port, apart from
  // the listener's.
  return listenUDP(bindIP, 0);
}

// Best effort: the error goes out once from a fresh socket, and nothing waits for an answer or
// reports a failed send.
void Service::State::sendTFTPError(const UDPAddr& client, uint16_t code, std::string_view message) {
  auto s = listenTFTPTransfer();
  if (!s) return;
  auto pkt = tftpErrorPacket(code, message);
  (void)sendTo(s->fd(), client, pkt);
}

// Sends the packet and waits for the client's acknowledgement of `block`, sending again after each
// wait that brings none. Block 0 stands for the option acknowledgement. `deadline` belongs to the
// whole transfer, so it can end the wait before the attempts run out.
core::Status Service::State::tftpSendAndWaitAck(platform::NativeSocket fd, const transferConn& conn, const UDPAddr& client, Bytes packet,
                                                uint16_t block, Clock::TimePoint deadline, const OneShot& cancel) {
  std::vector<uint8_t> buf(516);
  for (int attempt = 0; attempt < kAckAttempts; ++attempt) {
    if (clock->Now() > deadline) {
      // The attached cause lets handleTFTPTransfer tell a silent client from other failures, which
      // it needs to recognise size probes.
      return core::Fail(core::Error::WithCause(
          fmt::format("{} for block {}: transfer deadline expired", ErrTFTPAckTimeout.text(), block), ErrTFTPAckTimeout));
    }
    if (conn.closed || cancel.fired()) return core::Fail(core::Errorf("send TFTP block {}: {}", block, kClosed));
    if (auto st = sendTo(fd, client, packet); !st) {
      return core::Fail(core::Wrapf(st.error(), "send TFTP block {}: {}", block, st.error().message()));
    }
    // The wait never runs past the transfer's deadline: with 2 seconds left and a longer
    // tftpAckWait, it ends after 2 seconds.
    auto readDeadline = std::min(clock->Now() + tftpAckWait, deadline);
    platform::PollFd fds[2] = {{.fd = fd}, {.fd = cancel.fd()}};
    auto n = clock->Poll(fds, readDeadline);
    if (!n) {
      return core::Fail(core::Wrapf(n.error(), "read TFTP block {} acknowledgement: {}", block, n.error().message()));
    }
    if (*n == 0) continue;  // time-out: send again
    // The cancel descriptor wakes the poll at once. The `closed` flag does not, so it is noticed
    // only when the poll returns.
    if (fds[1].ready || conn.closed) {
      return core::Fail(core::Errorf("read TFTP block {} acknowledgement: {}", block, kClosed));
    }
    size_t got = 0;
    int err = 0;
    auto sender = receiveFrom(fd, buf, got, err);
    if (!sender) {
      if (err == EAGAIN || err == EINTR) continue;
      core::Error e = core::Error::FromErrnoOp("read udp " + ipText(bindIP), err);
      return core::Fail(core::Wrapf(e, "read TFTP block {} acknowledgement: {}", block, e.message()));
    }
    // Datagrams from another sender are ignored, so they can neither acknowledge a block nor abort
    // the transfer.
    if (!(*sender == client)) continue;
    auto r = classifyTFTPReply(Bytes(buf.data(), got), block);
    // A reply that is neither the awaited acknowledgement nor an error falls through, and the loop
    // sends the packet again.
    if (r.kind == tftpAckResult::kAck) return core::Ok();
    if (r.kind == tftpAckResult::kError) {
      return core::Fail(core::Errorf("client TFTP error {}: {}", r.errorCode, r.errorMessage));
    }
  }
  return core::Fail(core::Error::WithCause(
      fmt::format("{} for block {} after {} attempts", ErrTFTPAckTimeout.text(), block, kAckAttempts),
      ErrTFTPAckTimeout));
}

// --- One transfer ----------------------------------------------------------------------

void Service::State::handleTFTPTransfer(const UDPAddr& client, const tftpRRQ& rrq,
                                        const std::shared_ptr<OneShot>& cancel) {
  const std::string addr = ipText(client.ip);
  const std::string requested = escapeForLog(rrq.Filename);
  // Read before rememberTFTPArchitecture below stores a new hint, so this request is resolved by
  // what earlier ones showed.
  auto hint = tftpArchitectureForClient(addr);
  auto res = tftpResourceWithHint(rrq.Filename, hint);
  if (!res) {
    logRequest(addr, "?", "tftp-rejected", requested);
    sendTFTPError(client, 1, "file not served");
    return;
  }
  const Architecture arch = res->set.Architecture;
  const std::string served = res->set.Prefix.empty() ? res->name : res->set.Prefix + "/" + res->name;
  const std::string d = fmt::format("{} -> {} (options: {})", requested, served, describeTFTPOptions(rrq.Options));
  logRequest(addr, arch, "tftp-rrq", d);
  // The request alone proves that stage 2 reached this server, so the record is cleared even if
  // the transfer later fails.
  if (res->name == "ipxe.efi") noteShimSecondStage(addr, arch);
  rememberTFTPArchitecture(addr, arch);

  // Holding the whole content in memory keeps the announced length and the blocks consistent if
  // the file changes meanwhile.
  std::string content;
  if (res->generated) {
    content = autoexecScript(arch);
  } else {
    auto data = core::ReadFile(core::JoinPath(res->set.Dir, res->name));
    if (!data) {
      logRequest(addr, arch, "tftp-failed", requested + ": media changed");
      return;
    }
    content = std::move(*data);
  }

  const bool shim = res->name == "ipxe-shim.efi";
  uint64_t shimSeqNo = shim ? noteShimStarted(addr, arch) : 0;
  // Covers every early exit below, exceptions included, so a failed shim transfer does not stay
  // listed as running.
  core::ScopeGuard shimGuard([&] {
    if (shim) cancelShimPending(addr, arch, shimSeqNo);
  });

  auto sock = listenTFTPTransfer();
  if (!sock) {
    logRequest(addr, arch, "tftp-failed", requested + ": transfer socket");
    return;
  }
  auto conn = std::make_shared<transferConn>();
  conn->fd = sock->fd();
  if (!trackTFTPTransfer(conn, cancel)) return;
  // Declared after `sock`, so it runs first on leaving: the connection is out of the set before
  // its descriptor closes.
  core::ScopeGuard untrack([&] { untrackTFTPTransfer(conn); });

  // One limit for the option exchange and all blocks together; progress does not extend it.
  const auto deadline = clock->Now() + tftpTransferLimit;
  const int64_t length = static_cast<int64_t>(content.size());
  tftpNegotiation neg = negotiateTFTPOptions(rrq.Options, length);

  // Without accepted options the transfer starts directly with data block 1.
  if (!neg.pairs.empty()) {
    auto oack = tftpOAckPacket(neg.pairs);
    if (auto st = tftpSendAndWaitAck(sock->fd(), *conn, client, oack, 0, deadline, *cancel); !st) {
      auto tsize = rrq.Options.find("tsize");
      // A client that sends only tsize, with a value starting with 0, and then falls silent wanted
      // just the file size. That is logged as a probe, not a failure.
      bool probe = st.error().is(ErrTFTPAckTimeout) && rrq.Options.size() == 1 && tsize != rrq.Options.end() &&
                   !tsize->second.empty() && tsize->second[0] == '0';
      std::string text = probe ? "size probe abandoned by client" : st.error().message();
      logRequest(addr, arch, probe ? "tftp-probe" : "tftp-failed",
                 d + ": " + text + " (negotiated: " + describeTFTPOptionPairs(neg.pairs) + ")");
      return;
    }
  }

  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  uint16_t block = 1;
  int64_t offset = 0;
  // Counted apart from `block`, whose 16 bits wrap, so the final log line has the true total.
  int64_t blocks = 0;
  for (;;) {
    int64_t n = std::min<int64_t>(neg.blockSize, length - offset);
    auto pkt = tftpDataPacket(block, Bytes(bytes + offset, static_cast<size_t>(n)));
    ++blocks;
    if (auto st = tftpSendAndWaitAck(sock->fd(), *conn, client, pkt, block, deadline, *cancel); !st) {
      // `offset` moves only after an acknowledgement, so the logged count leaves out the failed
      // block.
      logRequest(addr, arch, "tftp-failed",
                 fmt::format("{}: block {}: {} (sent {} of {} bytes; blksize {})", d, block, st.error().message(),
                             offset, length, neg.blockSize));
      return;
    }
    // A short block marks the end. With blksize 512, 1000 bytes go as 512 + 488, while 1024 bytes
    // go as 512 + 512 + 0: an exact multiple needs an empty last block, and so does an empty file.
    if (n < neg.blockSize) break;
    offset += neg.blockSize;
    // The number after 65535 is 0. At blksize 512 that block starts at byte 33553920.
    ++block;  // wraps after 65535
  }
  logRequest(addr, arch, "tftp",
             fmt::format("{} ({} bytes, {} blocks, blksize {})", d, length, blocks, neg.blockSize));
  if (shim) {
    shimGuard.dismiss();
    noteShimCompleted(addr, arch, shimSeqNo, shimDelay);
  }
}

// An exception leaving a thread function would end the process, and would skip the slot and wait
// group release that follows this call in serveTFTP.
void Service::State::handleTFTPTransferSafely(const UDPAddr& client, const tftpRRQ& rrq,
                                              std::shared_ptr<OneShot> cancel) {
  try {
    handleTFTPTransfer(client, rrq, cancel);
  } catch (const std::exception& e) {
    core::log::Printf("pxe: recovered panic serving a TFTP transfer to {}: {}", client.text(), e.what());
  } catch (...) {
    core::log::Printf("pxe: recovered panic serving a TFTP transfer to {}: unknown fault", client.text());
  }
}

// --- The listener ------------------------------------------------------------------------

namespace {

// A throwing parse counts as an unparsable packet, so the listener logs it and carries on.
bool parseTFTPRRQAndRecover(Bytes packet, tftpRRQ& out) {
  try {
    return parseTFTPRRQ(packet, out);
  } catch (const std::exception& e) {
    core::log::Printf("pxe: recovered panic parsing a TFTP request: {}", e.what());
    return false;
  }
}

}  // namespace

// Runs until `cancel` fires or the socket fails; a failure goes to listenerFailed with this run's
// generation. Each accepted request gets its own thread, so a slow client does not hold up the
// loop.
void Service::State::serveTFTP(platform::NativeSocket fd, uint64_t generation, std::shared_ptr<OneShot> cancel) {
  std::vector<uint8_t> buf(1500);
  for (;;) {
    platform::PollFd fds[2] = {{.fd = cancel->fd()}, {.fd = fd}};
    auto n = platform::Poll(fds, std::chrono::milliseconds(-1));
    if (!n) {
      listenerFailed("TFTP", platform::ErrorText(n.error().sysErrno()), generation);
      return;
    }
    // Tested before the socket, so a stop wins over a request that is ready at the same time.
    if (fds[0].ready) return;
    if (!fds[1].ready) continue;
    size_t got = 0;
    int err = 0;
    auto from = receiveFrom(fd, buf, got, err);
    if (!from) {
      // These errors are passing or concern a single peer, so they must not take the listener
      // down.
      if (err == EAGAIN || err == EINTR || err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) {
        continue;
      }
      listenerFailed("TFTP", "read udp: " + platform::ErrorText(err), generation);
      return;
    }
    const UDPAddr client = *from;
    const std::string addr = ipText(client.ip);
    Bytes packet(buf.data(), got);
    tftpRRQ rrq;
    if (!parseTFTPRRQAndRecover(packet, rrq)) {
      logRequest(addr, "?", "tftp-unparsed", describeTFTPPacket(packet));
      continue;
    }
    if (cancel->fired()) return;
    // The loop and the thread share this copy, so a slot goes back to the pool it came from.
    auto slots = tftpSlots;
    // Does not wait for a free slot: the client is told the server is busy and the loop stays
    // responsive.
    if (!slots->tryAcquire()) {
      logRequest(addr, "?", "tftp-busy", escapeForLog(rrq.Filename));
      sendTFTPError(client, 0, "server busy");
      continue;
    }
    // Added before the thread starts, so its done() cannot come first. The catch below balances it
    // when no thread starts.
    runWG.add(1);
    std::lock_guard lock(transferThreadsMu);
    for (auto it = transferThreads.begin(); it != transferThreads.end();) {
      // The thread sets `finished` as its last step, so this join hardly waits. Ended threads are
      // collected only here, when a new transfer is accepted.
      if ((*it)->finished) {
        (*it)->thread.join();
        it = transferThreads.erase(it);
      } else {
        ++it;
      }
    }
    auto tt = std::make_unique<transferThread>();
    // Moving the unique_ptr into the list does not move the object, so the thread can keep using
    // this pointer.
    transferThread* self = tt.get();
    try {
      tt->thread = std::jthread([this, client, rrq, cancel, slots, self] {
        handleTFTPTransferSafely(client, rrq, cancel);
        slots->release();
        runWG.done();
        self->finished = true;
      });
    } catch (const std::exception& e) {
      // No thread for this transfer: the client may simply ask again.
      core::log::Printf("pxe: cannot start a TFTP transfer to {}: {}", client.text(), e.what());
      // The thread body never ran, so its slot and wait group entry are given back here.
      slots->release();
      runWG.done();
      continue;
    }
    transferThreads.push_back(std::move(tt));
  }
}

}  // namespace corvane::pxe
