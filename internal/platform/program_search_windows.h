#pragma once
// Where a program that Command::path names is found on Windows (Windows build only).
#include <string>

namespace corvane::platform::detail {

// A name holding a separator or a drive is taken as it is; a bare name is looked
// for in the folders of `path` (never in the current folder), with ".exe" added
// when it names no extension. Empty when not found.
std::wstring FindProgram(const std::string& name, const std::wstring& path);

}  // namespace corvane::platform::detail
