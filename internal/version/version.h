#pragma once
// Version texts: the one of this build, and their ordering ("1.3.0", "v1.3.0-rc2",
// "1.3.0-patch1").

#include <string>
#include <string_view>

namespace corvane::version {

// The version text of this build (the CMake setting CORVANE_VERSION).
std::string_view Current();

// True when `a` is strictly newer than `b`: for one release number, other
// pre-releases < rc1 < rc2 < ... < the release < patch0 < patch1 < ...
bool Newer(std::string_view a, std::string_view b);
// True for a development build ("1.0.0-dev...", or an empty version).
bool IsDevelopment(std::string_view v);

struct Parsed {
  std::string pre;
  long long major = 0, minor = 0, patch = 0;
};
Parsed parse(std::string_view v);
long long preRank(std::string_view pre);

}  // namespace corvane::version
