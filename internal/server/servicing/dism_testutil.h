#pragma once
// Test helpers: the stand-in dism.exe of tests/fixtures and small WIMs made by wimlib-imagex.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <signal.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/core/context.h"
#include "internal/platform/process.h"
#include "tests/support/support.h"

namespace corvane::server {

inline std::string sourceDir() { return testsupport::SourceDir(); }

// The folder to name as SystemRoot: it holds System32/dism.exe.
inline std::string fakeSystemRoot() { return sourceDir() + "/tests/fixtures/windows"; }

// Puts the stand-in dism.exe into `dir`, reporting `version` in its help output.
inline std::string installFakeDism(const std::string& dir, const std::string& version) {
  std::filesystem::create_directories(dir);
  std::string exe = dir + "/dism.exe";
  std::filesystem::create_symlink(fakeSystemRoot() + "/System32/dism.exe", exe);
  std::ofstream(dir + "/dism.exe.version") << version << "\n";
  return exe;
}

// An ADK copy below a ProgramFiles folder.
inline std::string installFakeAdk(const std::string& programFiles, const std::string& version) {
  return installFakeDism(
      programFiles + "/Windows Kits/10/Assessment and Deployment Kit/Deployment Tools/amd64/DISM", version);
}

inline void runOrFail(const std::string& prog, const std::vector<std::string>& args) {
  auto r = platform::RunProgram(core::Context(), {.path = prog, .args = args});
  ASSERT_TRUE(r.status) << prog << ": " << r.output;
}

// A WIM of `images` small images (named "Image 1", ...) made by wimlib-imagex;
// `props` are image properties of image 1 ("WINDOWS/ARCH" = "9", ...).
inline std::string makeTestWim(const std::string& dir, const std::string& name,
                               const std::vector<std::pair<std::string, std::string>>& props, int images = 1,
                               size_t fileBytes = 4096) {
  std::string block(fileBytes, 'x');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  return testsupport::MakeWim(dir + "/" + name, {.files = {{"Windows/System32/payload.bin", block}},
                                                .images = images,
                                                .properties = props});
}

// The stateful stand-in for one test: SystemRoot names the fixture folder, the
// stand-in's registry, call log and pid files live in a folder of the test, and a
// scenario file may make commands slow, hang or fail. The destructor checks that no
// mount is left registered and no stand-in process is left running.
class DismStandin {
 public:
  DismStandin() : dir_("corvane-dism-standin-") {
    setenv("SystemRoot", fakeSystemRoot().c_str(), 1);
    setenv("CORVANE_DISM_STATE", dir_.join("state").c_str(), 1);
    unsetenv("CORVANE_DISM_SCENARIO");
  }
  ~DismStandin() {
    EXPECT_TRUE(testsupport::WaitFor([&] { return liveProcesses().empty(); }))
        << liveProcesses().size() << " stand-in process(es) left";
    EXPECT_EQ(mountCount(), 0) << "a mount is left registered";
    unsetenv("CORVANE_DISM_STATE");
    unsetenv("CORVANE_DISM_SCENARIO");
  }
  DismStandin(const DismStandin&) = delete;
  DismStandin& operator=(const DismStandin&) = delete;

  const std::string& dir() const { return dir_.path(); }

  // {"single_mount": ..., "tick": ..., "rules": [...]} as JSON text.
  void scenario(const std::string& json) {
    std::string p = dir_.join("scenario.json");
    testsupport::WriteFile(p, json);
    setenv("CORVANE_DISM_SCENARIO", p.c_str(), 1);
  }

  // Every argument vector the stand-in was started with, in order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_.join("state/calls.log"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      std::vector<std::string> argv;
      boost::json::value parsed = boost::json::parse(line);
      for (const auto& v : parsed.as_array()) argv.emplace_back(v.as_string().c_str());
      out.push_back(std::move(argv));
    }
    return out;
  }
  // The calls whose first or second argument is `command` ("/Add-Package", ...).
  std::vector<std::vector<std::string>> calls(const std::string& command) const {
    std::vector<std::vector<std::string>> out;
    for (auto& c : calls()) {
      if ((!c.empty() && c[0] == command) || (c.size() > 1 && c[1] == command)) out.push_back(c);
    }
    return out;
  }

  boost::json::object registry() const {
    std::ifstream in(dir_.join("state/mounts.json"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.empty()) return {};
    return boost::json::parse(text).as_object();
  }
  int64_t mountCount() const {
    auto r = registry();
    return r.contains("mounts") ? static_cast<int64_t>(r.at("mounts").as_object().size()) : 0;
  }
  // The most mounts that were registered at one time.
  int64_t peakMounts() const {
    auto r = registry();
    return r.contains("peak") ? r.at("peak").as_int64() : 0;
  }

  // Stand-in processes still alive.
  std::vector<int> liveProcesses() const {
    std::vector<int> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_.join("state/procs"), ec)) {
      int pid = std::atoi(e.path().filename().c_str());
      if (pid > 0 && !testsupport::ProcessGone(pid)) out.push_back(pid);
    }
    return out;
  }

 private:
  testsupport::TempDir dir_;
};

// A package file for the stand-in: its first line says what adding it does.
inline std::string writePackage(const std::string& path, const std::string& header) {
  testsupport::WriteFile(path, "corvane-package " + header + "\n" + std::string(1024, 'p'));
  return path;
}

}  // namespace corvane::server
