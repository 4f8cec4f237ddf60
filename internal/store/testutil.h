#pragma once
// Helpers shared by the store's tests: a fresh folder per test, file helpers, real
// tools for fixtures, a fixed clock and a scriptable file-operations seam.

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/timefmt.h"
#include "internal/store/store.h"
#include "tests/support/support.h"

namespace corvane::store::testing {

// A new empty folder under the system's temporary folder, removed at the end.
using TempDir = testsupport::TempDir;

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, std::string_view data);
// The permission bits as `stat -c %a` prints them ("644").
std::string ModeOf(const std::string& path);
ino_t InodeOf(const std::string& path);
bool Exists(const std::string& path);
// Names in a folder, sorted.
std::vector<std::string> ListDir(const std::string& dir);
// Runs a shell command line (built from fixed text and test paths); returns its
// exit status and puts its combined output in *out.
int Sh(const std::string& cmd, std::string* out = nullptr);
std::string ShQuote(const std::string& s);
std::string Golden(const std::string& name);
std::string Sha256Hex(std::string_view data);

// A WIM with one image, made by wimlib-imagex from a folder holding `content`;
// arch (an XML code such as "9") is set when not empty.
std::string MakeWim(const TempDir& dir, const std::string& name, const std::string& content,
                    const std::string& arch = "");

// A clock that returns the given times in turn, then keeps the last.
std::function<core::Time()> FixedClock(std::vector<std::string> rfc3339);

// File operations that fail on request, as Windows does for files held open.
class FakeFileOps : public FileOps {
 public:
  // Paths (exact) whose rename as source or target fails with `renameErrno`.
  std::function<int(const std::string& from, const std::string& to)> renameFails;
  std::function<int(const std::string& path)> removeFails;
  bool linkFails = false;
  std::vector<std::chrono::milliseconds> sleeps;
  int renames = 0;

  core::Status Rename(const std::string& from, const std::string& to) override;
  core::Status Remove(const std::string& path) override;
  core::Status Link(const std::string& existing, const std::string& link) override;
  void Sleep(std::chrono::milliseconds d) override { sleeps.push_back(d); }
};

// A store opened on `root` with test options.
StorePtr MustOpen(const std::string& root, std::string_view key = {}, Options opts = {});

}  // namespace corvane::store::testing
