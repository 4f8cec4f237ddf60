// A service built from the same service main as corvane-server, around a stand-in
// for the server: it records the arguments it was started with (as
// CommandLineToArgvW splits its command line) and whether it runs as a service,
// then builds, serves and stops as its "-mode" says: run, fail-build or serve-ends.
// As the server does, a build takes the data folder's lock, waiting for a holder
// that lets go, and the service lets go of it when it is taken down; while a file
// "hold-teardown" is in the data folder, taking it down waits for the file to go.
#include <windows.h>
#include <shellapi.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/server/service_control.h"
#include "cmd/server/service_main.h"
#include "internal/platform/folder_lock.h"

namespace {

using namespace corvane;

std::string narrow(const wchar_t* s) {
  int len = static_cast<int>(wcslen(s));
  int n = WideCharToMultiByte(CP_UTF8, 0, s, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, len, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::filesystem::path pathOf(const std::string& utf8) { return std::filesystem::path(wide(utf8)); }

std::string flagValue(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

std::string inFolder(const std::string& dir, const std::string& name) {
  return dir.ends_with("\\") ? dir + name : dir + "\\" + name;
}

class fakeServer final : public cli::serviceWork {
 public:
  fakeServer(std::string data, std::string mode) : data_(std::move(data)), mode_(std::move(mode)) {}
  ~fakeServer() override { join(); }

  std::expected<built, std::string> build(const std::function<void()>& starting) override {
    if (mode_ == "fail-build") return std::unexpected(std::string("test: the server cannot be built"));
    platform::FolderLockError err;
    auto got = platform::FolderLock::Lock(data_, lock_, err, std::chrono::minutes(5),
                                          [&] { log("test: waiting for the data folder"); }, starting);
    if (got != platform::FolderLock::Outcome::acquired) {
      return std::unexpected("test: data folder: " + (err.text.empty() ? std::string("held") : err.text));
    }
    return built{"127.0.0.1:8967", inFolder(data_, "store"), "00:11:22"};
  }
  void serve(std::function<void(const std::string&)> ended) override {
    serving_ = std::thread([this, ended = std::move(ended)] {
      if (mode_ == "serve-ends") {
        ended("listen tcp 127.0.0.1:8967: address in use");
        return;
      }
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_; });
      ended("http: Server closed");
    });
  }
  void shutdown(std::chrono::milliseconds) override {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    join();
  }
  void join() override {
    if (serving_.joinable()) serving_.join();
  }
  void close() override {
    log("test: taking the server down");
    const std::filesystem::path hold = pathOf(inFolder(data_, "hold-teardown"));
    for (int i = 0; i < 3000 && std::filesystem::exists(hold); ++i) Sleep(100);
    lock_.release();
  }
  void log(const std::string& line) override {
    std::ofstream(pathOf(inFolder(data_, "corvane.log")), std::ios::app | std::ios::binary) << line << "\n";
  }

 private:
  std::string data_, mode_;
  platform::FolderLock lock_;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

class handler final : public platform::ServiceHandler {
 public:
  explicit handler(fakeServer& s) : s_(s) {}
  platform::ServiceExit Execute(const std::vector<std::string>&, platform::ChangeRequests& r,
                                const platform::StatusReporter& report) override {
    return cli::executeService(s_, r, report);
  }

 private:
  fakeServer& s_;
};

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argvW = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(narrow(argvW[i]));
  LocalFree(argvW);
  std::string data = flagValue(args, "-data");
  if (data.empty()) return 3;
  {
    std::ofstream out(pathOf(inFolder(data, "argv.txt")), std::ios::binary);
    for (const auto& a : args) out << a << '\0';
    std::ofstream(pathOf(inFolder(data, "is-service.txt"))) << (platform::IsService() ? "1" : "0");
  }
  fakeServer server(data, flagValue(args, "-mode"));
  handler h(server);
  auto st = platform::RunService(cli::kServiceName, h);
  if (!st) {
    std::ofstream(pathOf(inFolder(data, "run-error.txt"))) << st.error().code << " " << st.error().message;
    return 1;
  }
  return 0;
}
