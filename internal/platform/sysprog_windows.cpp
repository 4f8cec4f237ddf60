/*
 * Builds full paths to tools in the Windows System32 folder, so which file is meant does not hang
 * on PATH, and tells whether a program can be found along PATH. CabExpandCommand() fills a command
 * from such a path.
 */
#include <windows.h>

#include "internal/platform/program_search_windows.h"
#include "internal/platform/sysprog.h"
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

namespace {

std::wstring envVar(const wchar_t* name) {
  // The first call counts the terminating null and the second does not, so the last resize drops
  // it. An unset variable gives an empty string.
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return v;
}

}  // namespace

std::string SystemProgram(std::string_view name, std::optional<std::string_view> systemRoot) {
  std::string root = systemRoot ? std::string(*systemRoot) : Utf8(envVar(L"SystemRoot"));
  if (root.empty()) root = "C:\\Windows";
  // Either slash counts as an ending: "D:\Win" and "D:\Win\" both give
  // "D:\Win\System32\expand.exe".
  if (root.back() != '\\' && root.back() != '/') root += '\\';
  return root + "System32\\" + std::string(name);
}

bool ProgramExists(std::string_view program) {
  if (program.empty()) return false;
  std::wstring found = detail::FindProgram(std::string(program), envVar(L"PATH"));
  if (found.empty()) return false;
  DWORD a = GetFileAttributesW(WidePath(Utf8(found)).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

Command CabExpandCommand(const std::string& cabPath, const std::string& expandedDir) {
  Command cmd;
  cmd.path = SystemProgram("expand.exe");
  cmd.args = ExpandExeArgs(cabPath, expandedDir);
  return cmd;
}

}  // namespace corvane::platform
