// The service's life cycle: start and stop of a run, listener failure, the
// request log and the accessors.
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/platform/hostinfo.h"
#include "internal/pxe/service_state.h"

namespace corvane::pxe {

// --- Small building blocks ---------------------------------------------------------

void WaitGroup::add(int n) {
  // Must be called before the counted task starts, otherwise a wait() running at the same time
  // could find zero and return too early.
  std::lock_guard lock(mu_);
  n_ += n;
}

void WaitGroup::done() {
  std::lock_guard lock(mu_);
  // Notifying under the lock keeps a waiter from returning before notify_all() is finished, as it
  // needs the same mutex to leave wait().
  if (--n_ == 0) cv_.notify_all();
}

void WaitGroup::wait() {
  std::unique_lock lock(mu_);
  // Returns at once if no task is registered.
  cv_.wait(lock, [&] { return n_ <= 0; });
}

int WaitGroup::count() {
  std::lock_guard lock(mu_);
  return n_;
}

// Releases both kinds of waiter: the wake object for threads that sit in a poll, the condition
// variable for those in wait(). Repeated calls have no effect, and the state cannot be reset, so
// each run creates new ones.
void OneShot::fire() {
  std::lock_guard lock(mu_);
  if (fired_) return;
  fired_ = true;
  wake_.notify();
  cv_.notify_all();
}

bool OneShot::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void OneShot::wait() {
  std::unique_lock lock(mu_);
  // The predicate also covers a fire() that came before the wait, so a late caller does not block.
  cv_.wait(lock, [&] { return fired_; });
}

core::Result<Socket> listenUDP(const IPv4& ip, uint16_t port, const platform::UDPOptions& opts) {
  auto s = platform::ListenUDP(ip, port, opts);
  if (!s) return core::Fail(core::Wrap(s.error(), "listen udp " + ipText(ip) + ":" + std::to_string(port)));
  return s;
}

core::Status sendTo(platform::NativeSocket fd, const UDPAddr& to, Bytes data) {
  if (auto st = platform::SendTo(fd, to.ip, to.port, data); !st) {
    return core::Fail(core::Wrap(st.error(), "write udp " + to.text()));
  }
  return core::Ok();
}

// Returns the sender and sets got only if a datagram arrived. Otherwise the result is empty and
// err tells why: EAGAIN means there was nothing to read, other values are real socket errors.
std::optional<UDPAddr> receiveFrom(platform::NativeSocket fd, std::vector<uint8_t>& buf, size_t& got, int& err) {
  platform::Datagram d = platform::RecvFrom(fd, buf);
  err = d.wouldBlock ? EAGAIN : d.err;
  if (err != 0) return std::nullopt;
  got = d.size;
  return UDPAddr{d.fromIP, d.fromPort};
}

// --- Timers --------------------------------------------------------------------------

timerQueue::timerQueue(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  // Started in the body, when every member is constructed, because loop() uses them immediately.
  thread_ = std::jthread([this] { loop(); });
}

// Timers that are not yet due are dropped without being run. The join must finish before the
// members go away, so the queue must not be destroyed from one of its own callbacks.
timerQueue::~timerQueue() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  // Without this the thread could sleep on until its deadline, up to an hour away.
  wake_.notify();
  thread_.join();
}

// Schedules fn to run once on the timer thread. The wake-up makes loop() work out its deadline
// again: if it is sleeping for an idle hour and a 5-second timer arrives, it would otherwise
// oversleep.
void timerQueue::after(Clock::Duration d, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    timers_.emplace(clock_->Now() + d, std::move(fn));
  }
  wake_.notify();
}

// Counts waiting timers only; callbacks that loop() has already taken out to run are no longer
// included.
size_t timerQueue::pending() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void timerQueue::loop() {
  for (;;) {
    Clock::TimePoint due;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      // With no timers the hour is merely an idle limit, since after() and the destructor both
      // wake the poll. The poll itself runs without the lock, so they are not held up.
      due = timers_.empty() ? clock_->Now() + std::chrono::hours(1) : timers_.begin()->first;
    }
    platform::PollFd pfd{.fd = wake_.fd()};
    (void)clock_->Poll(std::span(&pfd, 1), due);
    // Drained before the timers are read. A notification that arrives later stays pending and
    // makes the next poll return at once, so no new timer is missed.
    wake_.drain();
    // Due callbacks are moved out under the lock and called after it is released, so a callback
    // may itself call after() without deadlock.
    std::vector<std::function<void()>> run;
    {
      std::lock_guard lock(mu_);
      if (quit_) return;
      auto now = clock_->Now();
      while (!timers_.empty() && timers_.begin()->first <= now) {
        run.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
    }
    for (auto& fn : run) {
      // An exception that left the thread function would terminate the process. Catching it per
      // callback also lets the remaining due ones run.
      try {
        fn();
      } catch (const std::exception& e) {
        core::log::Printf("pxe: recovered panic in a timer: {}", e.what());
      } catch (...) {
        core::log::Printf("pxe: recovered panic in a timer: unknown fault");
      }
    }
  }
}

// --- Addresses and validation --------------------------------------------------------

namespace {

// Private ranges count as usable here; PreferredBindIP() ranks them with isPrivate(). Masking with
// 0xF0 covers the multicast block, first byte 224 to 239.
bool isGlobalUnicast(const IPv4& ip) {
  if (ip == IPv4{}) return false;                              // unspecified
  if (ip == IPv4{255, 255, 255, 255}) return false;            // limited broadcast
  if (ip[0] == 127) return false;                              // loopback
  if ((ip[0] & 0xF0) == 224) return false;                     // multicast
  if (ip[0] == 169 && ip[1] == 254) return false;              // link-local
  return true;
}

bool isPrivate(const IPv4& ip) {
  // The middle test accepts second bytes 16 to 31: for 172.20.x.x, 20 & 0xF0 is 16, while 32 &
  // 0xF0 is 32 and fails.
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

// Looks for the words anywhere in the trimmed, lower-case name. Because of the trimming, "tap "
// and "tun " match only when more text follows. A match lowers the rank of an interface but does
// not exclude it.
bool lowPriorityInterfaceName(std::string_view name) {
  static const char* const kWords[] = {"virtual", "vbox",      "virtualbox", "vmware",    "hyper-v", "vethernet",
                                       "docker",  "container", "wsl",        "vpn",       "tunnel",  "wireguard",
                                       "tailscale", "zerotier", "tap-",      "tap ",      "tun-",    "tun "};
  std::string lowered = core::ToLower(core::TrimSpace(name));
  for (const char* w : kWords) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// Lists usable IPv4 addresses, one entry per address, so an interface can appear several times. A
// failed system query gives an empty list, which callers cannot tell from having no network.
std::vector<Iface> Interfaces() {
  std::vector<Iface> out;
  auto list = platform::Interfaces();
  if (!list) return out;
  for (const auto& ifc : *list) {
    if (!ifc.up || ifc.loopback) continue;
    for (const auto& a : ifc.addrs) {
      auto ip = parseIPv4(a.ip);
      if (!ip || !isGlobalUnicast(*ip)) continue;
      out.push_back(Iface{ifc.name, ipText(*ip)});
    }
  }
  return out;
}

// Scores run from 400 for a private address on an ordinary interface through 300 (private,
// virtual) and 200 (other, ordinary) to 100. Address type thus outweighs the name. The result is
// empty if no entry is usable.
std::string PreferredBindIP(const std::vector<Iface>& ifaces) {
  std::string best;
  int bestScore = -1;
  for (const auto& f : ifaces) {
    auto ip = parseIPv4(f.IP);
    if (!ip || !isGlobalUnicast(*ip)) continue;
    int score = isPrivate(*ip) ? 300 : 100;
    if (!lowPriorityInterfaceName(f.Name)) score += 100;
    // The strict comparison keeps the first entry on a tie, so the system's order decides between
    // equals.
    if (score > bestScore) {
      bestScore = score;
      best = ipText(*ip);
    }
  }
  return best;
}

std::string DefaultBindIP() { return PreferredBindIP(Interfaces()); }

// Compares parsed addresses rather than text, against the interfaces as they are at this moment.
bool IsUsableLocalBindIP(std::string_view text) {
  auto ip = parseIPv4(core::TrimSpace(text));
  if (!ip) return false;
  for (const auto& f : Interfaces()) {
    if (parseIPv4(f.IP) == ip) return true;
  }
  return false;
}

// Loopback and link-local addresses pass here, unlike in Interfaces(). The port is not examined,
// nor whether the address is local; start() finds that out when it opens its listeners.
core::Status ValidateConfig(std::string_view bindIP, std::string_view mediaDir, int /*httpPort*/,
                            std::string_view bootMode) {
  auto ip = parseIPv4(core::TrimSpace(bindIP));
  if (!ip) return core::Fail(core::Errorf("pxe: {} is not a valid IPv4 address", core::Quote(bindIP)));
  // An address no PC can reach as a unicast server would be "listening" uselessly.
  if (*ip == IPv4{} || *ip == IPv4{255, 255, 255, 255} || ((*ip)[0] & 0xF0) == 224) {
    return core::Fail(core::Errorf("pxe: {} is not a unicast IPv4 address", core::Quote(bindIP)));
  }
  // Empty means secure. The names are matched exactly, so other letter case is refused.
  std::string mode = bootMode.empty() ? std::string(BootModeSecure) : std::string(bootMode);
  if (mode != BootModeSecure && mode != BootModeDirect) {
    return core::Fail(core::Errorf("pxe: unsupported boot mode {} (use {} or {})", core::Quote(bootMode),
                                   core::Quote(BootModeSecure), core::Quote(BootModeDirect)));
  }
  bool ready = false;
  // One ready set is enough, and an incomplete one for the other architecture does not block the
  // start.
  for (const auto& set : MediaSets(core::CleanPath(mediaDir))) ready = ready || set.Ready;
  if (!ready) {
    return core::Fail(core::Errorf("pxe: no complete amd64 or arm64 boot-media set under {}", core::Quote(mediaDir)));
  }
  return core::Ok();
}

// --- Service -------------------------------------------------------------------------

Service::State::State(std::shared_ptr<Clock> c) : clock(c), timers(c) {}

Service::State::~State() = default;

Service::Service() : Service(SystemClock()) {}

Service::Service(std::shared_ptr<Clock> clock) : s_(std::make_unique<State>(std::move(clock))) {}

// Once stopRun() returns, no listener is left to add a stop task through listenerFailed(). The
// tasks are then swapped out and joined without the mutex, and before s_ is destroyed, since they
// use it.
Service::~Service() {
  s_->stopRun(0);
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lock(s_->stopTasksMu);
    tasks.swap(s_->stopTasks);
  }
  for (auto& t : tasks) t.join();
}

core::Status Service::Start(const Config& cfg) { return s_->start(cfg); }

// Generation 0 means whichever run is current. The call blocks until that run has released its
// sockets.
void Service::Stop() { s_->stopRun(0); }

bool Service::Running() const {
  std::lock_guard lock(s_->mu);
  // Turns false as soon as a listener fails, even while the stop task is still clearing up the
  // run.
  return s_->running && s_->healthErr.empty();
}

// The text outlives the run it belongs to and is cleared only by the next successful start().
std::string Service::RuntimeError() const {
  std::lock_guard lock(s_->mu);
  return s_->healthErr;
}

std::string Service::BindIP() const {
  std::lock_guard lock(s_->mu);
  return s_->bindIPText();
}

std::string Service::MediaDir() const {
  std::lock_guard lock(s_->mu);
  return s_->mediaDir;
}

int Service::HTTPPort() const {
  std::lock_guard lock(s_->mu);
  return s_->httpPort;
}

pxe::BootMode Service::BootMode() const {
  std::lock_guard lock(s_->mu);
  return s_->bootMode.empty() ? std::string(BootModeSecure) : s_->bootMode;
}

std::vector<protocol::PXERequestLogEntry> Service::Recent() const { return s_->recent(); }

namespace {

// The broadcast receiver of proxy DHCP: a socket on 255.255.255.255:67 tied to the
// interface that owns the bind address (a socket on a unicast address never sees
// limited broadcasts on Linux).
core::Result<Socket> listenDHCPBroadcast(const IPv4& bindIP) {
  std::string device;
  auto list = platform::Interfaces();
  if (list) {
    for (const auto& ifc : *list) {
      for (const auto& a : ifc.addrs) {
        if (parseIPv4(a.ip) == bindIP) device = ifc.name;
      }
    }
  }
  // A failed interface query ends up here too, so the start fails instead of continuing without a
  // broadcast receiver.
  if (device.empty()) {
    return core::Fail(core::Errorf("listen udp 255.255.255.255:67: no interface holds {}", ipText(bindIP)));
  }
  return listenUDP(IPv4{255, 255, 255, 255}, 67, {.reuseAddress = true, .device = device});
}

}  // namespace

// Holds mu throughout, so accessors wait until the start has succeeded or failed. New sockets stay
// in local variables until every listener is open, so an early return leaves the members as they
// were.
core::Status Service::State::start(const Config& cfg) {
  std::lock_guard lock(mu);
  // A run that is still stopping has not yet closed its sockets, so its ports cannot be taken
  // over.
  if (running || stopping) return core::Fail(core::Error("pxe: already running or still stopping"));
  TRY(ValidateConfig(cfg.BindIP, cfg.MediaDir, cfg.HTTPPort, cfg.BootMode));
  // The dereference relies on ValidateConfig() having accepted the same trimmed text just above.
  IPv4 ip = *parseIPv4(core::TrimSpace(cfg.BindIP));

  auto dhcp = listenUDP(ip, 67, {.broadcast = true});
  // Tried only once the unicast socket is open. Otherwise an empty socket stands in, so the error
  // reported is that of the first failure.
  core::Result<Socket> bcast = dhcp ? listenDHCPBroadcast(ip) : core::Result<Socket>(Socket());
  if (!dhcp || !bcast) {
    core::Error e = !dhcp ? dhcp.error() : bcast.error();
    return core::Fail(core::Wrapf(e, "pxe: cannot listen on udp/67 (ProxyDHCP): {}", e.message()));
  }
  auto bs = listenUDP(ip, 4011);
  if (!bs) return core::Fail(core::Wrapf(bs.error(), "pxe: cannot listen on udp/4011 (PXE boot server): {}", bs.error().message()));
  auto tftp = listenUDP(ip, 69);
  if (!tftp) return core::Fail(core::Wrapf(tftp.error(), "pxe: cannot listen on udp/69 (TFTP): {}", tftp.error().message()));
  int port = cfg.HTTPPort == 0 ? kDefaultHTTPPort : cfg.HTTPPort;

  // The fields the router reads must be in place before the HTTP server exists.
  auto gate = std::make_shared<httpHandlerRun>();
  // Kept so that a failed HTTP start can put them back; the accessors then go on reporting the
  // previous run's settings.
  IPv4 oldIP = bindIP;
  bool oldHave = haveBindIP;
  std::string oldMedia = mediaDir;
  int oldPort = httpPort;
  pxe::BootMode oldMode = bootMode;
  bindIP = ip;
  haveBindIP = true;
  mediaDir = cfg.MediaDir;
  httpPort = port;
  bootMode = cfg.BootMode.empty() ? std::string(BootModeSecure) : cfg.BootMode;
  httpRun = gate;
  auto srv = httpFactory(*this, ip, port);
  if (!srv) {
    bindIP = oldIP;
    haveBindIP = oldHave;
    mediaDir = oldMedia;
    httpPort = oldPort;
    bootMode = oldMode;
    httpRun.reset();
    return core::Fail(core::Wrapf(srv.error(), "pxe: cannot listen on tcp/{} (boot HTTP): {}", port, srv.error().message()));
  }
  dhcpConn = std::move(*dhcp);
  dhcpBcastConn = std::move(*bcast);
  bsConn = std::move(*bs);
  tftpConn = std::move(*tftp);
  httpSrv = std::shared_ptr<bootHTTPServer>(std::move(*srv));

  {
    std::lock_guard l(tftpHintMu);
    tftpHints.emplace();
  }
  {
    std::lock_guard l(shimMu);
    shimPending.emplace();
    // The number moves on at both start and stop, so a value noted in one run differs from the one
    // current in the next.
    ++shimSeq;
  }
  running = true;
  healthErr.clear();
  // A new number per run lets late failure reports and stop tasks of an earlier run be recognised
  // and ignored.
  uint64_t gen = ++runGeneration;
  runCancel = std::make_shared<OneShot>();
  stopDone = std::make_shared<OneShot>();
  {
    std::lock_guard l(transferMu);
    transferConns.emplace();
  }
  tftpSlots = std::make_shared<slotSemaphore>(32);

  // Two DHCP threads, one TFTP and one HTTP. They are counted before any of them starts, so a
  // thread that ends at once cannot bring the count below its true value.
  runWG.add(4);
  auto cancel = runCancel;
  // The threads get plain descriptor copies and need no lock to use them. This works because
  // stopRun() joins them before it closes the sockets.
  platform::NativeSocket dhcpFd = dhcpConn.fd(), bcastFd = dhcpBcastConn.fd(), bsFd = bsConn.fd(),
                         tftpFd = tftpConn.fd();
  // One thread serves both port 67 sockets, unicast and broadcast; the next serves port 4011
  // alone, marked by the true flag.
  listenerThreads.emplace_back([this, dhcpFd, bcastFd, gen, cancel] {
    serveProxyDHCP(dhcpFd, bcastFd, false, gen, cancel);
    runWG.done();
  });
  listenerThreads.emplace_back([this, bsFd, gen, cancel] {
    serveProxyDHCP(bsFd, platform::kNoSocket, true, gen, cancel);
    runWG.done();
  });
  listenerThreads.emplace_back([this, tftpFd, gen, cancel] {
    serveTFTP(tftpFd, gen, cancel);
    runWG.done();
  });
  // The thread's own reference keeps the server alive until Serve() has returned, independently of
  // the member.
  auto server = httpSrv;
  listenerThreads.emplace_back([this, server, gen] {
    core::Error err;
    if (!server->Serve(err)) listenerFailed("HTTP", err.message(), gen);
    runWG.done();
  });
  return core::Ok();
}

// Records only the first failure of the current run. Once a stop has begun, running is false, so
// listeners that end because of it are not reported as faults.
void Service::State::listenerFailed(const std::string& name, const std::string& error, uint64_t generation) {
  std::string text;
  {
    std::lock_guard lock(mu);
    if (!running || generation != runGeneration || !healthErr.empty()) return;
    healthErr = fmt::format("{} listener stopped unexpectedly: {}", name, error);
    text = healthErr;
  }
  core::log::Printf("pxe: {}", text);
  std::lock_guard lock(stopTasksMu);
  // The stop needs its own thread: it waits for and joins the listener thread that makes this
  // call, which would otherwise wait for itself.
  stopTasks.emplace_back([this, generation] { stopRun(generation); });
}

// Ends a run in a fixed order: mark it as stopping, signal the tasks, wait for them, join the
// threads, close the sockets, then release other callers. A nonzero generation stops only that
// run, so a late stop task cannot end a newer one.
void Service::State::stopRun(uint64_t generation) {
  std::unique_lock lock(mu);
  if (generation != 0 && generation != runGeneration) return;
  if (!running) {
    // Copied under the lock, since the stopping thread resets the member before it fires. A second
    // caller waits for the stop in progress; without one it returns immediately.
    auto done = stopDone;
    bool wasStopping = stopping;
    lock.unlock();
    if (wasStopping) {
      if (done) {
        done->wait();
      } else {
        runWG.wait();
      }
    }
    return;
  }
  // Both flags change under one lock, so start() is refused and a concurrent stop turns into a
  // waiter from here on.
  running = false;
  stopping = true;
  auto srv = httpSrv;
  auto gate = httpRun;
  auto cancel = runCancel;
  auto done = stopDone;
  {
    std::lock_guard l(shimMu);
    shimPending.reset();
    ++shimSeq;
  }
  // Must be released before the waits below, because a task on its way out may need mu, for
  // example in listenerFailed().
  lock.unlock();

  if (gate) gate->stop();
  if (cancel) cancel->fire();  // wakes every listener and transfer poll
  closeTFTPTransfers();
  // Requests in progress get two seconds to finish; if that is not enough, the server is closed
  // the hard way.
  if (srv && !srv->Shutdown(std::chrono::seconds(2))) srv->Close();
  if (gate) gate->wait();
  runWG.wait();

  // Every task of the run has left; only now are its sockets closed.
  std::vector<std::jthread> threads;
  // Both thread lists are emptied under their own mutexes and joined outside them, so no lock is
  // held while waiting.
  std::list<std::unique_ptr<transferThread>> transfers;
  lock.lock();
  threads.swap(listenerThreads);
  lock.unlock();
  {
    std::lock_guard l(transferThreadsMu);
    transfers.swap(transferThreads);
  }
  for (auto& t : threads) t.join();
  for (auto& t : transfers) t->thread.join();

  lock.lock();
  // Closing earlier could let the system reuse a descriptor number while a thread still polls its
  // copy.
  dhcpConn.close();
  dhcpBcastConn.close();
  bsConn.close();
  tftpConn.close();
  stopping = false;
  if (httpSrv == srv) {
    httpSrv.reset();
    httpRun.reset();
    runCancel.reset();
  }
  if (stopDone == done) stopDone.reset();
  lock.unlock();
  // Fired last and without the lock: whoever was waiting finds the ports free and stopping already
  // false, so a new start() is possible.
  if (done) done->fire();
}

void Service::State::logRequest(std::string_view mac, std::string_view arch, std::string_view stage,
                                std::string_view file) {
  // The log has its own mutex, so recording a request does not wait for a start or stop that holds
  // mu. Adding a 51st entry drops the oldest.
  std::lock_guard lock(logMu);
  log.push_back(recentEntry{clock->WallNow(), std::string(mac), std::string(arch), std::string(stage), std::string(file)});
  while (log.size() > 50) log.pop_front();
  core::log::Printf("pxe: {} request from {} (arch={}): {}", stage, mac, arch, file);
}

// Returns a copy, oldest entry first, which the caller can read without holding a lock.
std::vector<protocol::PXERequestLogEntry> Service::State::recent() const {
  std::lock_guard lock(logMu);
  std::vector<protocol::PXERequestLogEntry> out;
  out.reserve(log.size());
  for (const auto& e : log) out.push_back(protocol::PXERequestLogEntry{e.when, e.mac, e.arch, e.stage, e.file});
  return out;
}

}  // namespace corvane::pxe
