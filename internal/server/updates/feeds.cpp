/*
 * Turns a list of feed addresses into package files in the pool root and remembers, per address,
 * what the last download returned. syncFeeds loads the state map once, passes each feed and its
 * old entry to fetchFeedSource, and writes the map back after the loop if something was
 * downloaded. A fetch sends the stored validators, picks a file name when the reply head arrives,
 * streams the body into a working file and renames that into place. Names come from the override,
 * the Content-Disposition parser or the address, and pass safePackageFileName before they become a
 * path in the pool.
 */
#include "internal/server/updates/feeds.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/url/parse.hpp>
#include <map>
#include <optional>
#include <set>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/server/library/space.h"
#include "internal/server/updates/redirects.h"
#include "internal/platform/save.h"

namespace corvane::server {

void ToJSON(core::json::Writer& w, const FeedSource& f) {
  w.beginObject().field("url", f.url).fieldOmit("filename", f.filename).endObject();
}

void ToJSON(core::json::Writer& w, const FeedSyncResult& r) {
  w.beginObject()
      .field("url", r.url)
      .fieldOmit("filename", r.filename)
      .field("result", r.result)
      .fieldOmit("message", r.message)
      .endObject();
}

// loadFeedState reads these same five keys back, so a key renamed here must be renamed there too;
// "url" also becomes the map key on loading.
void ToJSON(core::json::Writer& w, const feedEntryState& e) {
  w.beginObject()
      .field("url", e.url)
      .fieldOmit("etag", e.etag)
      .fieldOmit("last_modified", e.last_modified)
      .fieldOmit("filename", e.filename)
      .field("fetched_at", e.fetched_at)
      .endObject();
}

// --- Content-Disposition -----------------------------------------------------------

namespace {

// The raw string makes the backslash a member of the set in its own right, beside the double
// quote; ConsumeValue relies on both to recognise escapes.
bool IsTSpecial(char c) { return std::string_view(R"(()<>@,;:\"/[]?=)").find(c) != std::string_view::npos; }
// Spaces, control characters and bytes from 0x7f up all end a token, so non-ASCII text outside
// quotes is not accepted as part of one.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !IsTSpecial(c);
}
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

// `v` is a copy, so a caller may pass one view as both input and `rest`, as ParseParams does. With
// no token character in front, the result is empty and `rest` is the whole input.
std::string_view ConsumeToken(std::string_view v, std::string_view& rest) {
  size_t n = 0;
  while (n < v.size() && IsTokenChar(v[n])) ++n;
  rest = v.substr(n);
  return v.substr(0, n);
}

// A token or a quoted string; nullopt when a quoted string does not end.
std::optional<std::string> ConsumeValue(std::string_view v, std::string_view& rest) {
  // An unquoted value may come back empty with `rest` not advanced; ParseParams tells that apart
  // from a quoted empty string.
  if (v.empty() || v.front() != '"') return std::string(ConsumeToken(v, rest));
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    char c = v[i];
    if (c == '"') {
      rest = v.substr(i + 1);
      return out;
    }
    // Browsers send whole Windows paths without escaping their backslashes.
    if (c == '\\' && i + 1 < v.size() && IsTSpecial(v[i + 1])) {
      out += v[++i];
      continue;
    }
    // A quoted string may not run across a line break, even though IsSpace accepts one between
    // parameters.
    if (c == '\r' || c == '\n') return std::nullopt;
    out += c;
  }
  return std::nullopt;
}

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    std::string b;
    // Two characters must follow the percent sign: "%41" has size 3 and passes with i = 0, "%4"
    // has size 2 and fails the whole text.
    if (i + 2 >= s.size() || !core::HexDecode(s.substr(i + 1, 2), b)) return std::nullopt;
    out += b;
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded text, in UTF-8 or US-ASCII.
std::optional<std::string> Decode2231(std::string_view v) {
  // The first two apostrophes split the value and later ones belong to the text. For
  // utf-8'en'a%20b.msu they sit at 5 and 8, the language is skipped, and "a%20b.msu" decodes to "a
  // b.msu".
  size_t a = v.find('\'');
  if (a == std::string_view::npos) return std::nullopt;
  size_t b = v.find('\'', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  std::string charset = core::AsciiLower(v.substr(0, a));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentUnescape(v.substr(b + 1));
}

// The parameters of a media-type value, or nullopt when it does not parse.
std::optional<std::map<std::string, std::string>> ParseParams(std::string_view v) {
  size_t semi = v.find(';');
  // Without a semicolon `semi` is npos and substr takes the whole value.
  std::string_view base = core::TrimSpace(v.substr(0, semi));
  std::string_view rest;
  // Both a lone token such as "attachment" and a type/subtype pair are accepted; "a/" or anything
  // left after the subtype rejects the value.
  std::string_view major = ConsumeToken(base, rest);
  if (major.empty()) return std::nullopt;
  if (!rest.empty()) {
    if (rest.front() != '/') return std::nullopt;
    std::string_view after;
    if (ConsumeToken(rest.substr(1), after).empty() || !after.empty()) return std::nullopt;
  }
  std::map<std::string, std::string> params;
  // Keys containing a star are grouped by the part before it but keep their full spelling:
  // "filename*0*" is stored under continued["filename"]["filename*0*"]. The pieces are joined
  // after the loop, so their order in the header does not matter.
  std::map<std::string, std::map<std::string, std::string>> continued;
  v = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
  while (!v.empty()) {
    v = TrimLeft(v);
    if (v.empty()) break;
    // The parse advances on `r` while `v` stays at the semicolon, so that the failure branch can
    // still look at everything that was left.
    std::string_view r = v.substr(1);
    bool ok = v.front() == ';';
    std::string key;
    std::optional<std::string> value;
    if (ok) {
      r = TrimLeft(r);
      key = core::AsciiLower(ConsumeToken(r, r));
      r = TrimLeft(r);
      ok = !key.empty() && !r.empty() && r.front() == '=';
    }
    if (ok) {
      r = TrimLeft(r.substr(1));
      // Remembers where the value began. `filename=""` yields an empty value but moves `r` by two
      // characters and is accepted; `filename=` leaves `r` in place and is refused.
      std::string_view before = r;
      value = ConsumeValue(r, r);
      ok = value && !(value->empty() && r.data() == before.data());
    }
    if (!ok) {
      if (core::TrimSpace(v) == ";") break;  // a trailing semicolon
      return std::nullopt;
    }
    auto* target = &params;
    if (size_t star = key.find('*'); star != std::string::npos) target = &continued[key.substr(0, star)];
    // A parameter repeated with the same value is tolerated; two different values make the header
    // ambiguous and reject all of it.
    if (auto it = target->find(key); it != target->end() && it->second != *value) return std::nullopt;
    (*target)[key] = *value;
    v = r;
  }
  for (const auto& [name, pieces] : continued) {
    // The single extended form takes precedence: it replaces a plain parameter of the same name
    // and ends the search for numbered pieces. If it cannot be decoded, the plain value stays.
    if (auto it = pieces.find(name + "*"); it != pieces.end()) {
      if (auto d = Decode2231(it->second)) params[name] = *d;
      continue;
    }
    std::string joined;
    bool any = false;
    // Counts up from 0 and stops at the first missing number. Pieces *0="a" and *1=".msu" join to
    // "a.msu"; with *0 and *2 only the first is used.
    for (int n = 0;; ++n) {
      std::string plain = fmt::format("{}*{}", name, n);
      if (auto p = pieces.find(plain); p != pieces.end()) {
        any = true;
        joined += p->second;
        continue;
      }
      auto e = pieces.find(plain + "*");
      if (e == pieces.end()) break;
      any = true;
      // Only piece 0 carries the charset and language prefix; later encoded pieces are bare
      // percent-encoded text.
      auto d = n == 0 ? Decode2231(e->second) : PercentUnescape(e->second);
      if (d) joined += *d;
    }
    // A key such as "filename*x" creates a group without any numbered piece; the flag keeps that
    // from overwriting a plain value with empty text.
    if (any) params[name] = joined;
  }
  return params;
}

// The last element of a path whose separators may be "/" or "\", drive dropped.
std::string_view LastElement(std::string_view p) {
  // Needed for drive-relative paths, where no separator follows the colon: "C:a.msu" becomes
  // "a.msu".
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) p.remove_prefix(2);
  size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? p : p.substr(cut + 1);
}

// Only the text from the last dot counts, in any letter case: "a.MSU" passes, "a.msu.exe" does
// not.
bool PackageExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  // ".msu" alone names no package: the pool and DISM take it for a hidden file.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = core::AsciiLower(name.substr(dot));
  return ext == ".msu" || ext == ".cab";
}

}  // namespace

// An unparsable header and a missing parameter give the same empty result, which sends
// feedFilename on to the address. The text is returned as sent, possibly a full path.
std::string contentDispositionFilename(std::string_view value) {
  auto params = ParseParams(value);
  if (!params) return {};
  auto it = params->find("filename");
  return it == params->end() ? std::string() : it->second;
}

bool safePackageFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string_view::npos) return false;
  if (core::HasControl(name) || !core::IsValidUTF8(name)) return false;
  return PackageExtension(name);
}

std::string feedFilename(std::string_view url, std::string_view overrideName, const httpd::Headers& reply) {
  // An unusable override ends the choice with empty text instead of falling back to another name,
  // whereas an unusable header name falls through to the address.
  if (!overrideName.empty()) return safePackageFileName(overrideName) ? std::string(overrideName) : std::string();
  if (std::string cd = reply.Get("Content-Disposition"); !cd.empty()) {
    std::string fn = contentDispositionFilename(cd);
    std::string name(LastElement(core::TrimSpace(fn)));
    if (!name.empty() && name != "." && name != "\\" && safePackageFileName(name)) return name;
  }
  if (auto u = boost::urls::parse_uri_reference(url)) {
    // path() is percent-decoded and leaves out the query, so "/x/a%20b.msu?k=1" gives "a b.msu".
    // Decoding comes before LastElement, so an encoded slash also counts as a separator.
    std::string path = u->path();
    std::string name(LastElement(path));
    if (!name.empty() && name != "." && name != "\\" && safePackageFileName(name)) return name;
  }
  return {};
}

// --- State file ----------------------------------------------------------------------

FeedStateMap loadFeedState(const std::string& dataDir) {
  // `m` stays empty and is what each failure returns, while records gather in `out`. One malformed
  // record therefore discards the whole state, and the feeds are then requested without
  // validators.
  FeedStateMap m;
  auto text = core::ReadFile(core::JoinPath(dataDir, kFeedStateFile));
  if (!text) return m;
  auto v = core::json::Parse(*text, {.rejectTrailing = true});
  if (!v || v->is_null()) return m;
  if (!v->is_array()) return m;
  FeedStateMap out;
  for (const auto& item : v->as_array()) {
    if (item.is_null()) continue;
    if (!item.is_object()) return m;
    const auto& o = item.as_object();
    feedEntryState e;
    if (!core::json::ReadString(o, "url", e.url) || !core::json::ReadString(o, "etag", e.etag) ||
        !core::json::ReadString(o, "last_modified", e.last_modified) ||
        !core::json::ReadString(o, "filename", e.filename) || !core::json::ReadTime(o, "fetched_at", e.fetched_at)) {
      return m;
    }
    // The index copies the address as key before the assignment moves `e`. If an address occurs
    // twice, the later record wins.
    out[e.url] = std::move(e);
  }
  return out;
}

core::Status saveFeedState(const std::string& dataDir, const FeedStateMap& m) {
  core::json::Writer w(true);
  w.beginArray();
  for (const auto& [url, e] : m) ToJSON(w, e);  // the map keeps byte order
  w.endArray();
  // The addresses come from config.json and may carry a token: owner only, as it is.
  return platform::SaveFile(core::JoinPath(dataDir, kFeedStateFile), w.str(), {.mode = 0600, .temp = &core::temps::kFeedState});
}

// --- Fetching ------------------------------------------------------------------------

namespace {

bool NonEmptyFile(const std::string& path) {
  auto st = platform::StatPath(path);
  return st && st->isRegular() && st->size > 0;
}

// The file name the feed resolves to as far as it is known before the reply: the
// override, else the name in the address, else (the reply's Content-Disposition
// alone names it) the name the last fetch got.
std::string expectedFeedFilename(std::string_view url, std::string_view overrideName, const std::string& previous) {
  if (!overrideName.empty()) return std::string(overrideName);
  // Empty headers leave the address as the only source, so the answer does not depend on a reply.
  if (std::string fromPath = feedFilename(url, "", httpd::Headers()); !fromPath.empty()) return fromPath;
  return previous;
}

// A name joined to the pool root must stay directly inside it.
bool InsidePool(const std::string& poolRoot, const std::string& name) {
  std::string root = core::CleanPath(poolRoot);
  std::string joined = core::CleanPath(core::JoinPath(poolRoot, name));
  // Cleaning drops a "." root from the joined path, so there is no prefix to compare and a single
  // plain element is required instead.
  if (root == ".") return joined.find('/') == std::string::npos && joined != "." && joined != "..";
  // With root "/pool", "/pool/a.msu" matches the prefix, has its slash at index 5 and none after
  // it. "/pool2/a.msu" fails at index 5, "/pool/x/a.msu" on the second slash.
  return joined.size() > root.size() && joined.compare(0, root.size(), root) == 0 &&
         (root == "/" || joined[root.size()] == '/') && joined.find('/', root.size() + 1) == std::string::npos;
}

}  // namespace

core::Result<FeedFetch> fetchFeedSource(const httpclient::Client& client, const std::string& poolRoot,
                                        const std::string& url, const std::string& overrideName,
                                        const feedEntryState& prev, const FeedSyncOptions& opts,
                                        const core::Context& parent) {
  if (!overrideName.empty() && !safePackageFileName(overrideName)) {
    return core::Fail(core::Errorf("file name override {} is not a plain .msu or .cab file name",
                                   core::Quote(overrideName)));
  }
  // One deadline covers the whole fetch, body included; being derived from `parent`, the context
  // also ends when the caller's does.
  auto [ctx, cancel] = core::Context::WithTimeout(parent, opts.timeLimit);
  core::ScopeGuard cancelOnExit(cancel);

  httpclient::Request req;
  req.url = url;
  // Validators only help while the file they describe is still there: a deleted or
  // emptied file must be fetched again, not reported unchanged for ever. Nor do they
  // describe a file of another name: after the feed's file name changes (an override
  // added, changed or taken away), the file under the new name must come.
  if (!prev.filename.empty() && safePackageFileName(prev.filename) &&
      prev.filename == expectedFeedFilename(url, overrideName, prev.filename) &&
      NonEmptyFile(core::JoinPath(poolRoot, prev.filename))) {
    if (!prev.etag.empty()) req.headers.Set("If-None-Match", prev.etag);
    if (!prev.last_modified.empty()) req.headers.Set("If-Modified-Since", prev.last_modified);
  }

  // The sink callbacks capture these by reference, so they must outlive the stream call below.
  std::string name, tmpPath;
  platform::OutputFile part;
  int64_t received = 0;
  auto discard = [&] {
    if (part.isOpen()) (void)part.close();
    if (!tmpPath.empty()) (void)platform::RemoveFile(tmpPath);
  };

  // A feed may not take the pool volume's last free room.
  std::optional<platform::ReserveGuard> room;
  httpclient::BodySink sink;
  // Settles status, name, free space and working file before any body data is written. A 304 opens
  // nothing, so `part` stays closed and onData drops whatever body follows.
  sink.onHead = [&](const httpclient::ResponseHead& head) -> core::Status {
    if (head.status == 304) return core::Ok();
    if (head.status != 200) return core::Fail(core::Errorf("unexpected status {}", head.statusText));
    name = feedFilename(url, overrideName, head.headers);
    if (name.empty() || !InsidePool(poolRoot, name)) {
      return core::Fail(core::Error(
          "could not determine a filename for this URL (no Content-Disposition, no .msu/.cab path, and no explicit "
          "override)"));
    }
    ASSIGN_OR_RETURN(room, platform::GuardFile(poolRoot, head.contentLength, platform::kBulkReserveBytes,
                                               "the feed download"));
    // The working file sits in the pool root beside its target, so the final step is a rename
    // within one directory. Truncating lets a leftover from an interrupted fetch be overwritten.
    std::string path = core::JoinPath(poolRoot, name + std::string(core::temps::kFeedPart));
    ASSIGN_OR_RETURN(part, platform::OutputFile::Create(path, 0666, platform::OutputFile::Open::kTruncate));
    // Set only once Create has succeeded, so discard does not remove a file this call failed to
    // open.
    tmpPath = path;
    return core::Ok();
  };
  sink.onData = [&](std::string_view data) -> core::Status {
    if (!part.isOpen()) return core::Ok();  // the body of a 304
    // Checked before writing, so the file never grows past the limit. Reaching it exactly is
    // allowed: with a limit of 100 and 90 received, 10 more bytes pass and 11 fail.
    if (received + static_cast<int64_t>(data.size()) > opts.maxBytes) {
      return core::Fail(core::Errorf("exceeds the {} byte size limit", opts.maxBytes));
    }
    TRY(room->admit(data.size()));
    TRY(part.write(data));
    received += static_cast<int64_t>(data.size());
    return core::Ok();
  };

  httpclient::Client guarded(refuseDowngradeRedirects(client.options()));
  auto head = guarded.stream(ctx, req, sink);
  if (!head) {
    core::Error e = std::move(head).error();
    // Failing to create the working file is reported as it is, and there is
    // nothing of ours to remove.
    discard();
    return core::Fail(std::move(e));
  }
  // The default result has changed = false and an empty name and state; syncFeeds then reports the
  // previous file name and keeps the old entry.
  if (head->status == 304) return FeedFetch{};
  // On disk before the feed state that records it.
  auto flushed = part.flush();
  // Closed even when the flush failed, so the file is no longer held open for the rename or the
  // removal; the flush error is the one reported if both fail.
  auto closed = part.close();
  if (!flushed || !closed) {
    core::Error e = flushed ? closed.error() : flushed.error();
    discard();
    return core::Fail(std::move(e));
  }
  // The final name is touched only now, after a complete download, so an earlier failure leaves
  // the previous package as it was.
  std::string final = core::JoinPath(poolRoot, name);
  // Windows renames onto a file that is there only through the replace.
  if (auto moved = platform::ReplaceFile(tmpPath, final); !moved) {
    discard();
    return core::Fail(moved.error());
  }
  FeedFetch out;
  out.changed = true;
  out.filename = name;
  // Records the configured address, not one reached by redirect, because syncFeeds looks entries
  // up by the configured address.
  out.state = feedEntryState{.url = url,
                             .etag = head->headers.Get("ETag"),
                             .last_modified = head->headers.Get("Last-Modified"),
                             .filename = name,
                             .fetched_at = core::Time::Now()};
  return out;
}

std::vector<std::string> feedFileNames(const std::string& dataDir, const std::vector<FeedSource>& feeds) {
  std::set<std::string> names;
  auto add = [&](const std::string& n) {
    if (safePackageFileName(n)) names.insert(n);
  };
  for (const auto& f : feeds) {
    add(f.filename);
    add(feedFilename(f.url, "", httpd::Headers()));
  }
  // Walks the entire saved state, so files fetched for feeds no longer in the list are named too.
  // The set removes duplicates and sorts the result.
  for (const auto& [url, e] : loadFeedState(dataDir)) add(e.filename);
  return {names.begin(), names.end()};
}

std::vector<FeedSyncResult> syncFeeds(const std::string& dataDir, const std::string& poolRoot,
                                      const std::vector<FeedSource>& feeds, const FeedSyncOptions& opts,
                                      const core::Context& ctx) {
  FeedStateMap state = loadFeedState(dataDir);
  httpclient::Client client(opts.client);
  std::vector<FeedSyncResult> results;
  bool fetched = false;
  for (const FeedSource& feed : feeds) {
    FeedSyncResult r{.url = feed.url};
    feedEntryState prev;
    // Looked up in the map being updated: if an address is listed twice, the second pass sees the
    // entry the first has just stored.
    if (auto it = state.find(feed.url); it != state.end()) prev = it->second;
    auto got = fetchFeedSource(client, poolRoot, feed.url, feed.filename, prev, opts, ctx);
    if (!got) {
      // The state entry is left alone, so the old validators remain for the next sync, and the
      // loop goes on to the next feed.
      r.result = "failure";
      std::string why = httpclient::ReachFailureText(got.error(), feed.url);
      r.message = why.empty() ? got.error().message() : "could not be reached: " + why;
    } else if (got->changed) {
      r.result = "fetched";
      r.filename = got->filename;
      state[feed.url] = std::move(got->state);
      fetched = true;
    } else {
      r.result = "unchanged";
      r.filename = prev.filename;
    }
    results.push_back(std::move(r));
  }
  // A run without downloads leaves the state file untouched. A failed save is only logged, since
  // the packages are already in place; the next sync then starts from the older entries.
  if (fetched) {
    if (auto st = saveFeedState(dataDir, state); !st) {
      core::log::Printf("updatefeed: saving feed state failed: {}", st.error().message());
    }
  }
  return results;
}

}  // namespace corvane::server
