/*
 * Orders version texts and spots development builds. Both questions go through one parse, which
 * cuts the text into three numbers and a pre-release tag; Newer compares the numbers first and
 * turns to the rank of the tag only when they are equal. Malformed pieces read as 0 instead of
 * failing.
 */
#include "internal/version/version.h"

#include <charconv>

#include "internal/core/text.h"

namespace corvane::version {

namespace {
// A whole decimal integer (optional sign), as a strict integer parse reads it.
bool readInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return false;
  auto r = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}
}  // namespace

Parsed parse(std::string_view v) {
  v = core::TrimSpace(v);
  if (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  Parsed p;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    p.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  // At most three pieces; the third keeps any further dots (and so reads as 0).
  long long* parts[3] = {&p.major, &p.minor, &p.patch};
  for (int i = 0; i < 3; ++i) {
    std::string_view piece = v;
    bool last = true;
    if (i < 2) {
      auto dot = v.find('.');
      if (dot != std::string_view::npos) {
        piece = v.substr(0, dot);
        v = v.substr(dot + 1);
        last = false;
      }
    }
    long long n = 0;
    *parts[i] = readInt(piece, n) ? n : 0;
    if (last) break;
  }
  return p;
}

long long preRank(std::string_view pre) {
  long long n = 0;
  // "patch0" gives 1048577, one above the release itself; a bare "patch" has no number and falls
  // through to 0.
  if (core::HasPrefix(pre, "patch") && readInt(pre.substr(5), n) && n >= 0) return 1048577 + n;
  if (pre.empty()) return 1048576;
  if (core::HasPrefix(pre, "rc") && readInt(pre.substr(2), n)) return n + 1;
  return 0;
}

bool Newer(std::string_view a, std::string_view b) {
  Parsed pa = parse(a), pb = parse(b);
  if (pa.major != pb.major) return pa.major > pb.major;
  if (pa.minor != pb.minor) return pa.minor > pb.minor;
  if (pa.patch != pb.patch) return pa.patch > pb.patch;
  return preRank(pa.pre) > preRank(pb.pre);
}

bool IsDevelopment(std::string_view v) {
  if (core::TrimSpace(v).empty()) return true;
  return core::HasPrefix(parse(v).pre, "dev");
}

}  // namespace corvane::version
