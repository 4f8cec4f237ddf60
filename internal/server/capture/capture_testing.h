/*
 * Builds a throwaway machine folder and points the whole process at it through environment
 * variables. A test usually seeds the table, runs the code that starts the programs, then reads
 * the table back with state() or the recorded calls with argvLog(). Since the environment is
 * shared by the process, only one object should be alive at a time: a second would redirect the
 * first, and whichever is destroyed first unsets the variables for both.
 */
#pragma once
// Test harness for the capture code: a copy of the stand-in net.exe and
// icacls.exe under a temporary Windows folder, their table of accounts and shares,
// and the argument vectors they were given.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/core/files.h"
#include "internal/platform/save.h"

namespace corvane::server::testing {

class standinMachine {
 public:
  standinMachine() {
    // Without this variable the fixtures are looked up from the current directory, so the test
    // must then run from the source root.
    const char* src = std::getenv("CORVANE_SOURCE_DIR");
    std::string source = src ? src : ".";
    root = *core::MakeTempDir(std::filesystem::temp_directory_path().string(), "cvn-capture-test-");
    systemRoot = core::JoinPath(root, "Windows");
    std::filesystem::copy(core::JoinPath(source, "tests/fixtures/windows"), systemRoot,
                          std::filesystem::copy_options::recursive);
    for (const char* prog : {"net.exe", "icacls.exe"}) {
      ::chmod(core::JoinPath(core::JoinPath(systemRoot, "System32"), prog).c_str(), 0755);
    }
    // Neither file is created here. Until one is written, state() gives empty tables and argvLog()
    // an empty list.
    statePath = core::JoinPath(root, "machine.json");
    logPath = core::JoinPath(root, "argv.log");
    ::setenv("SystemRoot", systemRoot.c_str(), 1);
    ::setenv("CORVANE_STANDIN_STATE", statePath.c_str(), 1);
    ::setenv("CORVANE_STANDIN_LOG", logPath.c_str(), 1);
    ::unsetenv("CORVANE_STANDIN_FAIL");
    ::unsetenv("CORVANE_STANDIN_HANG");
    ::unsetenv("CORVANE_STANDIN_LANG");
  }
  ~standinMachine() {
    for (const char* v : {"SystemRoot", "CORVANE_STANDIN_STATE", "CORVANE_STANDIN_LOG", "CORVANE_STANDIN_FAIL",
                          "CORVANE_STANDIN_HANG", "CORVANE_STANDIN_LANG"}) {
      ::unsetenv(v);
    }
    (void)core::RemoveAll(root);
  }
  standinMachine(const standinMachine&) = delete;
  standinMachine& operator=(const standinMachine&) = delete;

  // Each call replaces the earlier value, which lasts until this object is destroyed or another is
  // built.
  static void fail(const char* ops) { ::setenv("CORVANE_STANDIN_FAIL", ops, 1); }
  static void hang(const char* ops) { ::setenv("CORVANE_STANDIN_HANG", ops, 1); }
  static void language(const char* lang) { ::setenv("CORVANE_STANDIN_LANG", lang, 1); }

  // Replaces the machine's table (JSON with "users", "shares", "acls").
  void seed(const std::string& json) const {
    // A failed assertion returns from seed() only; the calling test goes on with the failure
    // recorded.
    ASSERT_TRUE(platform::SaveFile(statePath, json).has_value());
  }
  boost::json::object state() const {
    auto text = core::ReadFile(statePath);
    // The three empty tables let hasUser() and hasShare() index a machine that was not seeded.
    // Seeded JSON needs those keys too, as a missing one becomes null and as_object() rejects it.
    if (!text) return boost::json::parse(R"({"users":{},"shares":{},"acls":{}})").as_object();
    return boost::json::parse(*text).as_object();
  }
  bool hasUser(const std::string& name) const { return state()["users"].as_object().contains(name); }
  bool hasShare(const std::string& name) const { return state()["shares"].as_object().contains(name); }

  // Every argument vector given to a stand-in, the program name first.
  std::vector<std::vector<std::string>> argvLog() const {
    std::vector<std::vector<std::string>> out;
    auto text = core::ReadFile(logPath);
    if (!text) return out;
    size_t pos = 0;
    while (pos < text->size()) {
      size_t nl = text->find('\n', pos);
      // A last line without a newline runs to the end of the text, and pos then passes the end and
      // stops the loop.
      if (nl == std::string::npos) nl = text->size();
      std::string line = text->substr(pos, nl - pos);
      pos = nl + 1;
      if (line.empty()) continue;
      std::vector<std::string> argv;
      boost::json::value v = boost::json::parse(line);
      for (const auto& a : v.as_array()) argv.emplace_back(a.as_string());
      out.push_back(std::move(argv));
    }
    return out;
  }
  void clearLog() const { ::unlink(logPath.c_str()); }

  std::string root;
  std::string systemRoot;
  std::string statePath;
  std::string logPath;
};

}  // namespace corvane::server::testing
