/*
 * Carries out the sub-commands that install, control and run the Windows service, and the one that
 * clears the admin password. Each command function turns its result into console output and an
 * exit status, while the work sits in helpers that take their system calls from a deps argument,
 * so tests can replace them. Under the service manager, kelmService hands control to
 * executeService, which drives serverWork through build, serve, shutdown and close. The password
 * reset relies on the data folder's lock, since a running server would write the old password
 * back.
 */
#include "cmd/server/service_cmds.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <istream>
#include <ostream>
#include <chrono>
#include <thread>

#include "cmd/server/flags.h"
#include "cmd/server/service_main.h"
#include "internal/core/core.h"
#include "internal/server/netboot/pxe_install.h"

namespace corvane::cli {

namespace {

using core::Error;
using core::Fail;

// Keeps the text alone; the service error's code is dropped here.
Error fromService(const platform::ServiceError& e) { return Error(e.message); }

core::Status toStatus(const svcStatus& st) {
  if (st) return core::Ok();
  return Fail(fromService(st.error()));
}

// Two errors in one, one text per line, the first kept as the cause.
Error joinErrors(const Error& first, const Error& second) {
  return Error::WithCause(first.message() + "\n" + second.message(), first);
}

// The path made absolute and cleaned, as the service needs it: it starts in
// another working folder.
// The text is UTF-8 both ways: a plain string would go through the ANSI code page
// on Windows, which cannot hold every folder name.
core::Result<std::string> absolutePath(const std::string& p) {
  std::error_code ec;
  // absolute() only puts the working folder in front and does not need the path to exist, so a
  // data folder that is yet to be created works.
  auto abs = std::filesystem::absolute(std::filesystem::path(std::u8string(p.begin(), p.end())), ec);
  if (ec) return Fail(core::Errorf("{}: {}", p, ec.message()));
  const std::u8string text = abs.u8string();
  return core::CleanPath(std::string(text.begin(), text.end()));
}

int fatalf(const std::string& message) {
  std::string line = "corvane-server: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return 1;
}

// serviceWork over the real server: buildServer, then HTTPS on the listen address.
class serverWork final : public serviceWork {
 public:
  explicit serverWork(runOptions opts) : opts_(std::move(opts)) {}
  // A std::thread that is still joinable when destroyed ends the process. The join also makes sure
  // the thread is done with built_ before the members go.
  ~serverWork() override { join(); }

  // Has to succeed before serve, shutdown or close, which use built_. The address returned is the
  // requested one, as nothing is bound yet.
  std::expected<built, std::string> build(const std::function<void()>& starting) override {
    auto b = buildServer(opts_, starting);
    if (!b) return std::unexpected(b.error().message());
    built_ = std::move(*b);
    return built{opts_.addr, built_.srv->StorePath(), built_.srv->Fingerprint()};
  }

  // Returns at once and serves on its own thread. Either way out calls ended once, on that thread,
  // so ended must not call join, shutdown or close: a thread cannot join itself.
  void serve(std::function<void(const std::string&)> ended) override {
    serving_ = std::thread([this, ended = std::move(ended)] {
      auto listener = httpd::Listen(opts_.addr);
      if (!listener) {
        ended(listener.error().message());
        return;
      }
      const std::string bound = listener->Addr();
      built_.srv->SetListenAddress(bound);
      logConsoleAddresses(opts_.cfg.Version, bound);
      auto st = built_.https->ServeTLS(std::move(*listener), built_.srv->TLS());
      ended(st ? std::string("http: Server closed") : st.error().message());
    });
  }

  // Shutdown makes ServeTLS return, which lets the join finish.
  void shutdown(std::chrono::milliseconds limit) override {
    (void)built_.https->Shutdown(limit);
    join();
  }

  // Waits for serving to end but does not cause it. May be called repeatedly, which shutdown,
  // close and the destructor rely on.
  void join() override {
    if (serving_.joinable()) serving_.join();
  }

  void close() override {
    // The serving thread uses both servers, so it has to be finished before they are destroyed.
    join();
    closeServer(built_);
  }

  void log(const std::string& line) override { core::log::Line(line); }

 private:
  runOptions opts_;
  builtServer built_;
  std::thread serving_;
};

// The service handler of corvane-server.
class kelmService final : public platform::ServiceHandler {
 public:
  explicit kelmService(runOptions opts) : work_(std::move(opts)) {}

  platform::ServiceExit Execute(const std::vector<std::string>& /*args*/, platform::ChangeRequests& requests,
                                const platform::StatusReporter& report) override {
    return executeService(work_, requests, report);
  }

 private:
  serverWork work_;
};

// For a service that the service manager reports as not stopped; folderHeldRefusal covers any
// server found through the folder lock.
const char* const kRunningRefusal =
    "the Corvane service is running and would write the old admin password back: stop it first "
    "(corvane-server stop), run reset-admin again, then start it again (corvane-server start); "
    "or use -restart-service, which does all three";

// A server run from a console window holds the folder as the service does.
std::string folderHeldRefusal(const std::string& dataDir) {
  return "a Corvane server is running on the data folder " + dataDir +
         " and would write the old admin password back: stop it first (close its console window, or corvane-server "
         "stop for the service), run reset-admin again, then start it again";
}

// What a try at the folder lock says about a server there: free also covers a missing folder,
// denied means access was refused, and unknown is any other failure.
enum class folderCheck { free, held, denied, unknown };

// Takes the data folder's lock; `lock` keeps it for the caller. A server on its
// way out lets go soon, so a held lock is tried again for up to `grace`.
folderCheck lockDataFolder(const std::string& dataDir, platform::FolderLock& lock, std::string& why,
                           std::chrono::milliseconds grace = {}) {
  // A busy lock leaves why untouched; only a failed attempt fills it.
  platform::FolderLockError e;
  switch (platform::FolderLock::Lock(dataDir, lock, e, grace)) {
    case platform::FolderLock::Outcome::acquired:
      return folderCheck::free;
    case platform::FolderLock::Outcome::busy:
      return folderCheck::held;
    case platform::FolderLock::Outcome::failed:
      break;
  }
  why = e.text;
  // No folder: no server runs on it, and the reset says what is missing.
  if (e.folderMissing) return folderCheck::free;
  return e.accessDenied ? folderCheck::denied : folderCheck::unknown;
}

// The reset holds the data folder's lock, so no server starts on it meanwhile.
server::resetAdminResult resetUnderFolderLock(const std::string& dataDir, const resetStep& reset,
                                              std::chrono::milliseconds grace) {
  // Lives until the function returns, so the lock covers the whole reset.
  platform::FolderLock lock;
  std::string why;
  switch (lockDataFolder(dataDir, lock, why, grace)) {
    case folderCheck::free:
      return reset(dataDir);
    case folderCheck::held:
      return {0, Fail(Error(folderHeldRefusal(dataDir)))};
    case folderCheck::denied:
      // Carries EACCES so that runResetAdmin can recognise it and print its hint about an elevated
      // prompt.
      return {0, Fail(Error::FromErrnoOp("", EACCES))};
    case folderCheck::unknown:
      break;
  }
  return {0, Fail(core::Errorf("check whether a Corvane server runs on the data folder: {}", why))};
}

}  // namespace

// Checks the flags and resolves the paths before it changes anything. Then PXE is enabled if asked
// for, and the service is installed last; if that last step fails, the PXE change is undone.
core::Status installService(const std::vector<std::string>& args, const installDeps& deps) {
  core::Result<std::string> program = deps.programPath ? deps.programPath() : [] () -> core::Result<std::string> {
    auto p = platform::ExecutablePath();
    if (!p) return Fail(fromService(p.error()));
    return *p;
  }();
  if (!program) return Fail(program.error());
  ASSIGN_OR_RETURN(std::string programPath, absolutePath(*program));

  ParsedFlags parsed = parseRunFlags("install", args);
  // A status of 0 or more means that parsing already settled the command, as with a help request
  // or a bad flag. Status and text travel in the payload, so that runServiceControl can print the
  // text unchanged and exit with that status.
  if (parsed.exitStatus >= 0) {
    return Fail(Error(parsed.output).WithPayload(flagExit{parsed.exitStatus, parsed.output}));
  }
  const runOptions& o = parsed.opts;
  ASSIGN_OR_RETURN(std::string dataDir, absolutePath(o.cfg.DataDir));
  std::string storeDir;
  // An empty store folder stays empty, and -store is then left out of the service's arguments.
  if (!o.cfg.StoreDir.empty()) {
    ASSIGN_OR_RETURN(storeDir, absolutePath(o.cfg.StoreDir));
  }
  if (!o.pxeMedia.empty() && !o.enablePXE) return Fail(Error("-pxe-media requires -enable-pxe"));

  // Stays empty without -enable-pxe, which is how the failure path below knows whether there is
  // anything to undo.
  pxeRestore restore;
  if (o.enablePXE) {
    if (o.pxeMedia.empty()) return Fail(Error("-enable-pxe requires -pxe-media with the exact extracted release bundle"));
    auto media = absolutePath(o.pxeMedia);
    if (!media) return Fail(core::Wrap(media.error(), "resolve -pxe-media"));
    auto enable = deps.enablePXE
                      ? deps.enablePXE
                      : [](const std::string& data, const std::string& dir,
                           const std::string& version) -> core::Result<pxeRestore> {
      ASSIGN_OR_RETURN(auto rollback, server::EnablePXEForInstall(data, dir, version));
      return pxeRestore([rollback] { return rollback.Restore(); });
    };
    // The first step that changes anything. The function it returns puts the earlier PXE
    // configuration back.
    ASSIGN_OR_RETURN(restore, enable(dataDir, *media, o.cfg.Version));
  }

  // The service gets absolute folders, whatever the user typed. The PXE flags are not passed on,
  // because enable has already applied them.
  std::vector<std::string> serviceArgs = {"-data", dataDir, "-addr", o.addr, "-name", o.cfg.Name};
  if (!storeDir.empty()) {
    serviceArgs.push_back("-store");
    serviceArgs.push_back(storeDir);
  }
  if (o.noDiscovery) serviceArgs.push_back("-no-discovery");

  auto installed = installCorvaneService(deps.svc, programPath, serviceArgs);
  if (installed) return core::Ok();
  Error err = fromService(installed.error());
  if (restore) {
    // If the undo fails too, both errors are reported, with the installation error first and as
    // the cause.
    if (auto back = restore(); !back) {
      return Fail(joinErrors(err, core::Wrap(back.error(), "restore PXE config after service installation failure")));
    }
  }
  return Fail(err);
}

// args matter to install alone. A command other than install, uninstall or start is handled as
// stop, so the caller has to check the name.
int runServiceControl(const std::string& command, const std::vector<std::string>& args, const installDeps& deps) {
  core::Status st;
  std::string done;
  if (command == "install") {
    st = installService(args, deps);
    done = "installed and started";
  } else if (command == "uninstall") {
    st = toStatus(uninstallService(deps.svc));
    done = "removed";
  } else if (command == "start") {
    st = toStatus(controlService(deps.svc, "start"));
    done = "started";
  } else {
    st = toStatus(controlService(deps.svc, "stop"));
    done = "stopped";
  }
  if (!st) {
    // Flag output goes out as it is, without the "corvane-server: install:" prefix that fatalf and
    // this function would add.
    if (const auto* fe = st.error().as<flagExit>()) {
      std::fwrite(fe->output.data(), 1, fe->output.size(), stderr);
      std::fflush(stderr);
      return fe->status;
    }
    return fatalf(command + ": " + st.error().message());
  }
  std::string line = std::string("Service \"") + kServiceName + "\" " + done + ".\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int runService(const runOptions& opts) {
  // The folder has to exist before the log file can be opened in it, and both come before the
  // first log line. If the folder cannot be made, the service still goes on.
  if (core::MkdirAll(opts.cfg.DataDir, 0755)) {
    // A log file that cannot be opened drops the lines; the service runs on.
    (void)core::log::UseRotatingFile(opts.cfg.DataDir);
  }
  core::log::Printf("Corvane Kelm {} starting as a Windows service", opts.cfg.Version);
  {
    // The block ends the service object, and with it the server and its thread, before the
    // function returns.
    kelmService service(opts);
    auto st = platform::RunService(kServiceName, service);
    if (!st) core::log::Printf("service failed: {}", st.error().message);
  }
  return 0;
}

// Accepts one line that reads RESET, ignoring case and surrounding space: " reset" passes, "yes"
// and an empty line do not.
bool confirmAdminPasswordReset(std::istream& in, std::ostream& out) {
  out << "Corvane admin password recovery\n"
         "\n"
         "This clears only the web console admin password.\n"
         "Images, settings and technician access codes are kept.\n"
         "\n"
         "Type RESET to continue: "
      << std::flush;
  std::string line;
  char c = 0;
  bool any = false;
  // Reads up to the first newline and leaves later input alone. A last line without a newline
  // still counts, so piped input "RESET" is accepted.
  while (in.get(c)) {
    any = true;
    line += c;
    if (c == '\n') break;
  }
  if (!any) return false;
  return core::EqualFold(core::TrimSpace(line), "RESET");
}

// Runs the reset, between a stop and a start if restart is set. The steps come in as functions, so
// the order and the error handling do not depend on a real service.
server::resetAdminResult resetAdminPassword(const std::string& dataDir, bool restart, const serviceStep& stop,
                                            const serviceStep& start, const resetStep& reset) {
  if (!restart) return reset(dataDir);
  // If the stop fails, nothing has been changed yet and neither reset nor start is tried.
  if (auto st = stop(); !st) return {0, Fail(core::Wrap(st.error(), "stop the Corvane service"))};
  server::resetAdminResult r = reset(dataDir);
  // Runs even when the reset failed, so that a failed reset does not leave the service down.
  core::Status started = start();
  if (!r.status && !started) {
    return {0, Fail(joinErrors(r.status.error(), core::Wrap(started.error(), "restart the Corvane service")))};
  }
  // The service is up again, so the reset error goes back unwrapped and runResetAdmin can still
  // see its errno.
  if (!r.status) return r;
  if (!started) {
    // The password is already cleared at this point, so the message says so and the count is kept.
    return {r.techCount, Fail(core::Wrap(started.error(),
                                         "admin password was cleared, but the Corvane service could not be restarted"))};
  }
  return r;
}

// Returns 0 on success, for help and when the user declines, 1 when the reset is refused or fails,
// and 2 for bad flags. Without -restart-service it first makes sure that no server is running;
// with it, the service is stopped just before the reset.
int runResetAdmin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                  const resetAdminDeps& deps) {
  FlagSet fs("reset-admin");
  std::string dataDir;
  bool restart = false, confirm = false;
  fs.String("data", &dataDir, "data", "the Kelm's data directory (the one holding auth.json)");
  fs.Bool("restart-service", &restart, false, "safely stop and restart the installed Corvane service");
  fs.Bool("confirm", &confirm, false, "ask for typed confirmation before making changes");
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      err << fs.Usage() << std::flush;
      return 0;
    case FlagSet::Outcome::Error:
      err << fs.error() << "\n" << fs.Usage() << std::flush;
      return 2;
  }

  // A running server holds the old password and writes it back with the next
  // accepted request.
  // Only an installed service may be on its way out when the lock is found held.
  std::chrono::milliseconds grace = restart ? std::chrono::seconds(30) : std::chrono::milliseconds(0);
  bool installed = false;
  if (!restart) {
    // A state that cannot be read counts as not installed. The lock check below still finds a
    // running server in that case.
    auto state = corvaneServiceState(deps.svc);
    installed = state.has_value();
    if (state && *state != platform::kServiceStopped) {
      err << "reset-admin: " << kRunningRefusal << "\n" << std::flush;
      return 1;
    }
    if (state) grace = std::chrono::seconds(10);
    // Whatever started it, a server on the folder holds its lock.
    platform::FolderLock probe;
    std::string why;
    // Only held ends the command here; denied and unknown are reported by resetUnderFolderLock,
    // which takes the lock again. The probe goes out of scope before the prompt, so a server
    // started while the user is typing is caught by that second try.
    if (lockDataFolder(dataDir, probe, why, grace) == folderCheck::held) {
      err << "reset-admin: " << folderHeldRefusal(dataDir) << "\n" << std::flush;
      return 1;
    }
  }
  // Asked before the stop, so declining leaves a running service untouched.
  if (confirm && !confirmAdminPasswordReset(in, out)) {
    out << "No changes were made.\n" << std::flush;
    return 0;
  }

  // Waits for the stop to complete: the server holds the folder lock until it is gone, and the
  // reset needs that lock.
  serviceStep stop = [&] { return toStatus(stopCorvaneServiceAndWait(deps.svc)); };
  serviceStep start = [&] { return toStatus(startCorvaneServiceAndWait(deps.svc)); };
  resetStep reset = deps.reset ? deps.reset : resetStep(server::ResetAdminPassword);
  // The lock is taken inside the reset step, thus after the stop and before the start. With
  // -restart-service it is tried for up to 30 s, in case the old process is slow to let go.
  server::resetAdminResult r = resetAdminPassword(dataDir, restart, stop, start, [&](const std::string& dir) {
    return resetUnderFolderLock(dir, reset, grace);
  });
  if (!r.status) {
    const Error& e = r.status.error();
    // An error with a cause, such as joinErrors makes, is printed in full, because the short hint
    // would hide its second half. A plain EACCES, as from a folder that may not be locked, gives
    // the hint.
    bool accessDenied = e.cause() == nullptr && (e.sysErrno() == EACCES || e.sysErrno() == EPERM);
    if (accessDenied) {
      err << "access denied - run this from an elevated prompt on the Kelm machine\n" << std::flush;
    } else {
      err << "reset-admin: " << e.message() << "\n" << std::flush;
    }
    return 1;
  }
  out << "admin password cleared (" << r.techCount << " technician access code(s) preserved)\n";
  if (restart) {
    // The service is already running again here, so the user only has to open the console; the
    // other branch also says how to start the server.
    out << "the Corvane service restarted successfully\n"
           "open the web console and create a new admin password\n";
  } else {
    // Nothing held the data folder, so the server is not running: it is started again
    // the way it runs here.
    out << (installed ? "start the Corvane service again (corvane-server start), then open the web console on this "
                        "machine and create a new admin password\n"
                      : "start corvane-server again as you started it before, then open the web console on this "
                        "machine and create a new admin password\n");
  }
  out << std::flush;
  return 0;
}

}  // namespace corvane::cli
