// The router: method-and-path patterns with wildcards, the most specific first.
#include <algorithm>
#include <set>

#include "internal/httpd/detail.h"

namespace corvane::httpd {
namespace {

// Parses patterns into segment lists when they are registered and picks, for each request, the
// matching route with the most specific path. Handle appends parsed routes to a shared Impl.
// ServeHTTP redirects paths with doubled slashes or dot segments, splits the raw path before
// decoding each segment, then scans all routes. Routes that match by path alone supply the Allow
// list, so a miss ends in 405, the fallback or 404. The numeric order of the kinds is the ranking
// that comparePaths subtracts, so Literal must stay lowest and Multi highest.
enum class SegKind { Literal = 0, Single = 1, Multi = 2 };

struct Seg {
  SegKind kind;
  std::string text;  // the literal, or the wildcard's name (empty for the "/" suffix)
};

struct Route {
  std::string pattern;
  std::string method;  // empty: every method
  std::vector<Seg> segs;
  Handler handler;
};

// The path must be non-empty and start with "/", since the first byte is dropped unchecked.
// "/a/b/" gives "a", "b" and "", and "/" gives one empty segment. The views point into the
// caller's text.
std::vector<std::string_view> splitSegments(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // leading "/"
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      return out;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '-' || c == '_'; });
}

// Whatever stands before the first space is taken as the method, so "/a b" fails as a bad method.
core::Result<Route> parsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  auto bad = [&](std::string_view why) { return core::Fail(core::Errorf("httpd: pattern \"{}\": {}", pattern, why)); };
  std::string_view path = pattern;
  size_t sp = pattern.find(' ');
  if (sp != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (!validMethod(r.method)) return bad("bad method");
  }
  if (path.empty() || path.front() != '/') return bad("path must begin with /");
  auto parts = splitSegments(path);
  std::set<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    // The pattern "/" splits into one empty segment and so becomes a lone Multi, which matches
    // every path.
    if (p.empty()) {
      if (!last) return bad("empty segment");
      // A trailing "/" matches everything below.
      r.segs.push_back({SegKind::Multi, ""});
      continue;
    }
    if (p.front() != '{') {
      if (p.find_first_of("{}") != std::string_view::npos) return bad("a wildcard must be a whole segment");
      r.segs.push_back({SegKind::Literal, std::string(p)});
      continue;
    }
    if (p.back() != '}' || p.size() < 3) return bad("bad wildcard");
    std::string_view name = p.substr(1, p.size() - 2);
    // Stored as an empty literal, it matches only the empty segment after a final slash:
    // "/dir/{$}" takes "/dir/" but not "/dir/x".
    if (name == "$") {
      if (!last) return bad("{$} must end the pattern");
      r.segs.push_back({SegKind::Literal, ""});
      continue;
    }
    SegKind kind = SegKind::Single;
    // "{...}" is too short to be stripped here, and its dots then fail the name check.
    if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
      if (!last) return bad("{name...} must end the pattern");
      name.remove_suffix(3);
      kind = SegKind::Multi;
    }
    bool okName = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (!okName) return bad("bad wildcard name");
    if (!names.insert(std::string(name)).second) return bad("wildcard name used twice");
    r.segs.push_back({kind, std::string(name)});
  }
  return r;
}

// Matches the raw path's segments; fills the wildcard values.
bool matchPath(const Route& r, const std::vector<std::string_view>& raw, const std::vector<std::string>& dec,
               std::vector<std::pair<std::string, std::string>>* values) {
  for (size_t i = 0; i < r.segs.size(); ++i) {
    const Seg& s = r.segs[i];
    if (s.kind == SegKind::Multi) {
      // The segment must exist but may be empty: "/files/{rest...}" takes "/files/" with an empty
      // rest, but not "/files".
      if (raw.size() <= i) return false;
      if (values && !s.text.empty()) {
        std::string rest;
        for (size_t j = i; j < dec.size(); ++j) {
          if (j > i) rest += '/';
          rest += dec[j];
        }
        values->emplace_back(s.text, std::move(rest));
      }
      return true;
    }
    if (i >= raw.size()) return false;
    if (s.kind == SegKind::Literal) {
      if (dec[i] != s.text) return false;
    } else {
      if (raw[i].empty()) return false;
      if (values) values->emplace_back(s.text, dec[i]);
    }
  }
  // Without a Multi, path segments left over mean no match.
  return raw.size() == r.segs.size();
}

// <0 when a is more specific than b on the path alone.
int comparePaths(const Route& a, const Route& b) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = static_cast<int>(a.segs[i].kind), kb = static_cast<int>(b.segs[i].kind);
    if (ka != kb) return ka - kb;
  }
  return 0;
}

// Lower wins. This is meaningful only once methodMatches has accepted the route.
int methodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 2;
  if (r.method == method) return 0;
  return 1;  // GET taking HEAD
}

bool methodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (r.method == "GET" && method == "HEAD");
}

// Wildcard names are ignored, so "/a/{x}" and "/a/{y}" clash, as do "/a/" and "/a/{rest...}".
bool sameShape(const Route& a, const Route& b) {
  if (a.method != b.method || a.segs.size() != b.segs.size()) return false;
  for (size_t i = 0; i < a.segs.size(); ++i) {
    if (a.segs[i].kind != b.segs[i].kind) return false;
    if (a.segs[i].kind == SegKind::Literal && a.segs[i].text != b.segs[i].text) return false;
  }
  return true;
}

bool pathIsClean(std::string_view p) {
  if (p.find("//") != std::string_view::npos) return false;
  auto segs = splitSegments(p);
  return std::none_of(segs.begin(), segs.end(), [](std::string_view s) { return s == "." || s == ".."; });
}

}  // namespace

// Shared by pointer, so handlers from AsHandler also see routes added after they were made.
struct ServeMux::Impl {
  std::vector<Route> routes;
  Handler fallback;
};

ServeMux::ServeMux() : impl_(std::make_shared<Impl>()) {}

// Every check comes before the push, so a refused pattern leaves the routes unchanged.
core::Status ServeMux::Handle(std::string_view pattern, Handler h) {
  auto r = parsePattern(pattern);
  if (!r) return core::Fail(r.error());
  if (!h) return core::Fail(core::Errorf("httpd: pattern \"{}\": no handler", pattern));
  for (const Route& o : impl_->routes) {
    if (sameShape(o, *r)) {
      return core::Fail(core::Errorf("httpd: pattern \"{}\" conflicts with \"{}\"", pattern, o.pattern));
    }
  }
  r->handler = std::move(h);
  impl_->routes.push_back(std::move(*r));
  return core::Ok();
}

void ServeMux::SetFallback(Handler h) { impl_->fallback = std::move(h); }

// The closure holds the Impl itself, so it still works after this ServeMux is gone.
Handler ServeMux::AsHandler() const {
  auto impl = impl_;
  return [impl](ResponseWriter& w, Request& r) {
    ServeMux m;
    m.impl_ = impl;
    m.ServeHTTP(w, r);
  };
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& raw = r.RawPath();
  // splitSegments relies on this check.
  if (raw.empty() || raw.front() != '/') {
    detail::PlainError(w, "400 Bad Request", 400);
    return;
  }
  if (!pathIsClean(raw)) {
    std::string target = detail::CleanPath(raw);
    if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
    w.Header().Set("Location", target);
    w.WriteHeader(301);
    return;
  }
  auto rawSegs = splitSegments(raw);
  std::vector<std::string> dec;
  dec.reserve(rawSegs.size());
  // Decoding after the split keeps an encoded slash inside its segment: "a%2Fb" is one value,
  // "a/b".
  for (auto s : rawSegs) {
    auto d = detail::PercentDecode(s);
    if (!d) {
      detail::PlainError(w, "400 Bad Request", 400);
      return;
    }
    dec.push_back(std::move(*d));
  }

  const Route* best = nullptr;
  std::set<std::string> allow;
  for (const Route& route : impl_->routes) {
    if (!matchPath(route, rawSegs, dec, nullptr)) continue;
    if (!methodMatches(route, r.Method())) {
      // The method is never empty here, because a route without one accepts every method. The set
      // sorts the names and drops duplicates.
      allow.insert(route.method);
      if (route.method == "GET") allow.insert("HEAD");
      continue;
    }
    if (best == nullptr) {
      best = &route;
      continue;
    }
    int c = comparePaths(route, *best);
    // Registration order plays no part: the path decides first, then an exact method beats GET
    // serving HEAD, which beats a route for every method.
    if (c < 0 || (c == 0 && methodRank(route, r.Method()) < methodRank(*best, r.Method()))) best = &route;
  }
  if (best == nullptr) {
    if (!allow.empty()) {
      std::string list;
      for (const auto& m : allow) {
        if (!list.empty()) list += ", ";
        list += m;
      }
      w.Header().Set("Allow", list);
      detail::PlainError(w, "Method Not Allowed", 405);
      return;
    }
    if (impl_->fallback) {
      impl_->fallback(w, r);
    } else {
      NotFound(w, r);
    }
    return;
  }
  std::vector<std::pair<std::string, std::string>> values;
  // Values are collected only for the winner, so losing routes leave none in the request.
  matchPath(*best, rawSegs, dec, &values);
  for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
  best->handler(w, r);
}

}  // namespace corvane::httpd
