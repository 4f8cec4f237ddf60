// Windows compares file names by the ordinal upper-case mapping of the file system.
#include <windows.h>

#include <string>

#include "internal/platform/path_compare.h"
#include "internal/platform/utf16_windows.h"

namespace corvane::platform {

namespace {
std::wstring wideWithBackslashes(std::string_view s) {
  std::wstring out = Utf16(s);
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}
}  // namespace

bool SamePathName(std::string_view a, std::string_view b) {
  std::wstring wa = wideWithBackslashes(a), wb = wideWithBackslashes(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace corvane::platform
