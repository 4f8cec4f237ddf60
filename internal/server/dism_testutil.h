#pragma once
// Test helpers: the stand-in dism.exe of tests/fixtures and small WIMs made by wimlib-imagex.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/process.h"

namespace corvane::server {

inline std::string sourceDir() {
  const char* s = std::getenv("CORVANE_SOURCE_DIR");
  return s ? s : ".";
}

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
  std::string src = dir + "/src-" + name;
  std::filesystem::create_directories(src + "/Windows/System32");
  {
    std::ofstream f(src + "/Windows/System32/payload.bin", std::ios::binary);
    std::string block(fileBytes, 'x');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
    f << block;
  }
  std::string wim = dir + "/" + name;
  runOrFail("wimlib-imagex", {"capture", src, wim, "Image 1"});
  for (int i = 2; i <= images; ++i) runOrFail("wimlib-imagex", {"append", src, wim, "Image " + std::to_string(i)});
  if (!props.empty()) {
    std::vector<std::string> args = {"info", wim, "1"};
    for (const auto& [k, v] : props) {
      args.push_back("--image-property");
      args.push_back(k + "=" + v);
    }
    runOrFail("wimlib-imagex", args);
  }
  std::filesystem::remove_all(src);
  return wim;
}

}  // namespace corvane::server
