#pragma once
// Test helpers: the stand-in dism.exe of tests/fixtures and small WIMs made by wimlib-imagex.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace corvane::server
