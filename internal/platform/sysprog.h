#pragma once
// The Windows programs the server starts by their place in the Windows folder, and
// the program that expands a CAB archive on this platform.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/process.h"

namespace corvane::platform {

// <SystemRoot>\System32\<name>, with this platform's separator. SystemRoot is
// `systemRoot` when given, else the environment variable of that name; "C:\Windows"
// when it is unset or empty. A test points it at a folder of stand-in programs.
std::string SystemProgram(std::string_view name, std::optional<std::string_view> systemRoot = std::nullopt);

// True when `program` can be started as Command::path names it: a path is an
// executable file; a bare name is found through the program search path.
bool ProgramExists(std::string_view program);

// expand.exe's arguments that expand every file of `cabPath` into `expandedDir`.
std::vector<std::string> ExpandExeArgs(const std::string& cabPath, const std::string& expandedDir);
// The command that does it here: expand.exe of the Windows folder on Windows,
// cabextract on this machine. No time-out is set.
Command CabExpandCommand(const std::string& cabPath, const std::string& expandedDir);

}  // namespace corvane::platform
