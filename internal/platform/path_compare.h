#pragma once
// Whether two paths name the same place as the platform's file system sees names:
// exactly here, without regard to letter case (and with either separator) on Windows.
// Both are compared as given: clean them first.
//
// Plain standard C++ only: the Windows build of this header has no other library.

#include <string_view>

namespace corvane::platform {

bool SamePathName(std::string_view a, std::string_view b);

}  // namespace corvane::platform
