/*
 * Asks the update catalog site for packages that fit one image and places them in that image's set
 * folder of the pool. fetchCatalogUpdates drives the rest: for the operating-system query and then
 * the .NET query it gets a search page, parses the rows, filters them by release and architecture,
 * and picks the newest. For a picked row it posts to the download dialog, pairs the addresses with
 * their digests and hands the files to the pool. Pages are read with regular expressions, so the
 * parsers depend on the exact shape of the site's markup. The parsers and pickers keep no state
 * between calls; progress gathers in the result and in the records written at the end.
 */
#include "internal/server/updates/catalog.h"

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/server/updates/feeds.h"
#include "internal/server/updates/redirects.h"

#ifndef CORVANE_UPDATE_CATALOG_URL_TEXT
#define CORVANE_UPDATE_CATALOG_URL_TEXT "https://catalog.update.corvane.invalid"
#endif

namespace corvane::server {

namespace {

// Captures the identifier and the link text of a result row. The text must run up to the closing
// tag with no markup inside, and the identifier must be lower-case. The text may span lines, which
// is why titles go through CollapseSpace. The static local compiles the pattern once.
const RE2& SearchRowPattern() {
  static const RE2 re(
      R"re(id=['"]([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})_link['"][^>]*>([^<]+)</a>)re");
  return re;
}

// The extension must stand right before the closing quote, so an address with a query string after
// ".cab" does not match, and neither does an upper-case ".CAB".
const RE2& DownloadURLPattern() {
  static const RE2 re(R"re(['"](https?://[^'"]+\.(?:msu|cab))['"])re");
  return re;
}

// A value of its own, so that catalogGet can tell an oversized page, which is an error, from a
// body that merely broke off, which is used.
const core::ErrorValue ErrCatalogTooLarge{"catalog response too large"};

// White space as the site's markup may carry it: ASCII, NEL, no-break and the
// Unicode space separators.
bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+2000 to U+200A in one range. The zero-width space U+200B lies just outside and stays in
      // the text.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A run of white space is remembered in pending and written as one space when the next visible
// character arrives. Leading space is dropped because out is still empty, trailing space because
// nothing follows it: "  2024-01 \n Update " becomes "2024-01 Update".
std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = core::DecodeRune(s, i, len);
    if (IsSpaceRune(c)) {
      pending = !out.empty();
    } else {
      if (pending) out += ' ';
      pending = false;
      // Copies the original bytes of the character instead of encoding it again.
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// month/day/year into midnight UTC; zero when it is no date.
core::Time ParseRowDate(const std::string& text) {
  unsigned m = 0, d = 0;
  int y = 0;
  if (std::sscanf(text.c_str(), "%u/%u/%d", &m, &d, &y) != 3) return {};
  // The pattern in parseCatalogSearch allows at most two digits for month and day, so the values
  // fit the chrono types. ok() then rejects dates that do not exist, such as 2/30/2024.
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  if (!ymd.ok()) return {};
  // sys_days counts whole days since 1970-01-01, so the result is midnight: 1/9/2024 is day 19731.
  return core::Time(core::Time::Nanos(std::chrono::sys_days(ymd)));
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

std::string_view defaultCatalogBaseURL() { return CORVANE_UPDATE_CATALOG_URL_TEXT; }

// fetchCatalogUpdates asks this before it creates a folder or sends a request. parse_uri insists
// on a scheme, so a bare host name is turned down too.
bool catalogAddressSetUp(std::string_view baseURL) {
  auto u = boost::urls::parse_uri(baseURL);
  if (!u || u->encoded_host().empty()) return false;
  return !httpclient::InvalidHost(baseURL);
}

std::string catalogArchWords(std::string_view marker) {
  if (marker == "x64") return "x64-based Systems";
  if (marker == "arm64") return "ARM64-based Systems";
  if (marker == "x86") return "x86-based Systems";
  return {};
}

// For "Windows 11", "Version 23H2" and "x64" the texts are "Cumulative Update for Windows 11
// Version 23H2 for x64-based Systems" and "Cumulative Update for .NET Framework Windows 11 Version
// 23H2 x64". The kind decides which picker fetchCatalogUpdates uses and is stored in the pool
// record; the label appears in messages only.
std::vector<catalogQuery> catalogQueries(std::string_view product, std::string_view release,
                                         std::string_view marker) {
  std::string releaseText(product);
  if (!release.empty()) releaseText += fmt::format(" {}", release);
  return {
      {"cumulative update", "os",
       fmt::format("Cumulative Update for {} for {}", releaseText, catalogArchWords(marker))},
      {".NET cumulative", "dotnet", fmt::format("Cumulative Update for .NET Framework {} {}", releaseText, marker)},
  };
}

std::string queryEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char above 0x7F may be. Such bytes
    // are escaped one by one, so a two-byte UTF-8 letter becomes two %XX groups.
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string catalogSearchURL(std::string_view baseURL, std::string_view text) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return fmt::format("{}/Search.aspx?q={}", baseURL, queryEscape(text));
}

httpclient::Client makeCatalogClient(const CatalogOptions& opts) {
  // The pages name the packages that end up in images: keep them on https.
  return httpclient::Client(refuseDowngradeRedirects(opts.client));
}

// The form's presence, not its content, chooses POST. The sink's callbacks do the checking: onHead
// refuses a status other than 200, and onData collects the body and enforces the size limit.
core::Result<std::string> catalogGet(const core::Context& parent, const httpclient::Client& client,
                                     const std::string& address, const std::optional<FormValues>& form,
                                     const CatalogOptions& opts) {
  // The limit is set on a context derived from the parent and covers the whole exchange, body
  // included. The guard below releases it on every way out.
  auto [ctx, cancel] = core::Context::WithTimeout(parent, opts.pageTimeLimit);
  core::ScopeGuard cancelOnExit(cancel);

  httpclient::Request req;
  req.url = address;
  req.headers.Set("User-Agent", std::string(kCatalogUserAgent));
  if (form) {
    req.method = "POST";
    std::string body;
    // Names and values are both escaped, so an "&" or "=" inside a value, as in the dialog's JSON,
    // cannot split the pair.
    for (const auto& [k, v] : *form) {
      if (!body.empty()) body += '&';
      body += queryEscape(k) + "=" + queryEscape(v);
    }
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }

  std::string page;
  // 131072 bytes as a starting capacity, not a limit.
  page.reserve(128 << 10);
  bool bodyStarted = false;
  httpclient::BodySink sink;
  sink.onHead = [&](const httpclient::ResponseHead& head) -> core::Status {
    if (head.status != 200) return core::Fail(core::Errorf("unexpected status {}", head.statusText));
    bodyStarted = true;
    return core::Ok();
  };
  sink.onData = [&](std::string_view data) -> core::Status {
    page.append(data);
    // Checked after appending: a page of exactly pageMaxBytes passes, and a larger one is held
    // only up to the piece that crossed the limit.
    if (static_cast<int64_t>(page.size()) > opts.pageMaxBytes) return core::Fail(core::Error(ErrCatalogTooLarge));
    return core::Ok();
  };
  // Once a 200 head has come, an error other than the size limit yields the page so far, possibly
  // empty. This includes running out of time, so a caller cannot take success as proof of a whole
  // page.
  auto head = client.stream(ctx, req, sink);
  if (!head) {
    core::Error e = std::move(head).error();
    // A body that breaks off is used as far as it came.
    if (bodyStarted && !e.is(ErrCatalogTooLarge)) return page;
    return core::Fail(std::move(e));
  }
  return page;
}

// FindAndConsume moves rest past each match, which gives the rows in page order. The date is
// looked up in the whole page by the row's identifier, not in rest. A row without a readable date
// is kept with a zero Date.
std::vector<catalogEntry> parseCatalogSearch(std::string_view page) {
  std::vector<catalogEntry> out;
  re2::StringPiece rest(page.data(), page.size());
  std::string id, title;
  while (RE2::FindAndConsume(&rest, SearchRowPattern(), &id, &title)) {
    catalogEntry e{.UpdateID = id, .Title = CollapseSpace(title)};
    // The row's date cell carries the identifier in its id.
    RE2 datePattern(RE2::QuoteMeta(id) + R"re(_C4_R\d+"\s*>\s*([0-9]{1,2}/[0-9]{1,2}/[0-9]{4}))re");
    std::string date;
    if (datePattern.ok() && RE2::PartialMatch(re2::StringPiece(page.data(), page.size()), datePattern, &date)) {
      e.Date = ParseRowDate(date);
    }
    out.push_back(std::move(e));
  }
  return out;
}

// An empty release or an unknown marker filters nothing. All comparisons are on lower-case text.
std::vector<catalogEntry> filterCatalogEntries(const std::vector<catalogEntry>& entries, std::string_view release,
                                               std::string_view marker) {
  std::string_view r = release;
  // Drops the 8 characters of "Version ", so "Version 23H2" is searched as "23h2" and also matches
  // titles that leave the word out.
  if (core::HasPrefix(r, "Version ")) r.remove_prefix(8);
  std::string want = core::ToLower(core::TrimSpace(r));
  std::vector<catalogEntry> out;
  for (const catalogEntry& e : entries) {
    std::string t = core::ToLower(e.Title);
    if (!want.empty() && !Contains(t, want)) continue;
    // A title that names both architectures is not taken for x64.
    if (marker == "x64" && (!Contains(t, "x64") || Contains(t, "arm64"))) continue;
    if (marker == "x86" && !Contains(t, "x86")) continue;
    if (marker == "arm64" && !Contains(t, "arm64")) continue;
    out.push_back(e);
  }
  return out;
}

// Matches substrings in any case, so a word inside a longer one counts as well. Both pickers apply
// it before they read the title's facts.
bool excludedCatalogTitle(std::string_view title) {
  std::string t = core::ToLower(title);
  for (std::string_view word : {"preview", "dynamic", "out-of-band", "hotpatch"}) {
    if (Contains(t, word)) return true;
  }
  return false;
}

namespace {

void SortNewestFirst(std::vector<catalogEntry>& v, const catalogTitleReader& reader) {
  // newer serves as the sort's "less", so it must be a strict weak ordering: false for equal
  // entries. The stable sort leaves ties in page order, which makes the picks repeatable.
  std::stable_sort(v.begin(), v.end(), [&](const catalogEntry& a, const catalogEntry& b) { return reader.newer(a, b); });
}

}  // namespace

std::optional<catalogEntry> pickOSUpdate(const std::vector<catalogEntry>& entries, int64_t imageBuild,
                                         const catalogTitleReader& reader) {
  std::vector<catalogEntry> keep;
  for (const catalogEntry& e : entries) {
    if (excludedCatalogTitle(e.Title)) continue;
    catalogTitleFacts f = reader.facts(e.Title);
    if (f.Kind != "os") continue;
    // Drops a title only when both builds are known and differ. For an image of build 22631, a
    // title with 22621 goes, while one with no build (0) stays.
    if (imageBuild != 0 && f.Build != 0 && f.Build != imageBuild) continue;
    keep.push_back(e);
  }
  if (keep.empty()) return std::nullopt;
  SortNewestFirst(keep, reader);
  return keep.front();
}

// Sorts first, then takes the month of the front entry as the newest month. The order also means
// that of several entries with the same KB the newest is kept.
std::vector<catalogEntry> pickDotNetUpdates(const std::vector<catalogEntry>& entries,
                                            const catalogTitleReader& reader) {
  std::vector<catalogEntry> keep;
  for (const catalogEntry& e : entries) {
    if (excludedCatalogTitle(e.Title)) continue;
    if (reader.facts(e.Title).Kind != "dotnet" || !Contains(core::ToLower(e.Title), "cumulative update")) continue;
    keep.push_back(e);
  }
  if (keep.empty()) return {};
  SortNewestFirst(keep, reader);
  std::string month = reader.facts(keep.front().Title).Month;
  // Without a month there is nothing to group by, so the newest entry stands alone.
  if (month.empty()) return {keep.front()};
  std::vector<catalogEntry> out;
  std::set<std::string> kbs;
  for (const catalogEntry& e : keep) {
    catalogTitleFacts f = reader.facts(e.Title);
    if (f.Month != month) continue;
    // insert reports false for a KB already seen. Titles without a KB share the empty string, so
    // one of them at most gets through.
    if (kbs.insert(f.KB).second) out.push_back(e);
  }
  return out;
}

std::vector<std::string> parseCatalogDownloadURLs(std::string_view page) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  re2::StringPiece rest(page.data(), page.size());
  std::string url;
  while (RE2::FindAndConsume(&rest, DownloadURLPattern(), &url)) {
    if (seen.insert(url).second) out.push_back(url);
  }
  return out;
}

// The dialog's script assigns url, digest and sha256 in separate statements such as
// downloadInformation[0].files[1].url. They are gathered by the index pair, here ("0", "1"), so
// their order on the page does not matter, and are then joined to the addresses by exact text.
std::vector<catalogFile> parseCatalogDownloadFiles(std::string_view page) {
  static const RE2 field(
      R"re(downloadInformation\[(\d+)\]\.files\[(\d+)\]\.(url|digest|sha256)\s*=\s*['"]([^'"]*)['"])re");
  struct Slot {
    std::string url, digest, sha256;
  };
  std::map<std::pair<std::string, std::string>, Slot> slots;
  re2::StringPiece rest(page.data(), page.size());
  std::string i, j, name, value;
  while (RE2::FindAndConsume(&rest, field, &i, &j, &name, &value)) {
    Slot& s = slots[{i, j}];
    (name == "url" ? s.url : name == "digest" ? s.digest : s.sha256) = value;
  }
  std::vector<catalogFile> out;
  // The address list decides what is returned: a slot whose url is no .msu or .cab address is
  // ignored, and an address without a slot comes back with empty digests.
  for (std::string& url : parseCatalogDownloadURLs(page)) {
    catalogFile f{.URL = url};
    for (const auto& [key, s] : slots) {
      if (s.url != url) continue;
      // The last argument is the digest's length in bytes: 32 for SHA-256 (64 hexadecimal digits),
      // 20 for SHA-1 (40 digits).
      f.SHA256 = digestHexFromBase64(s.sha256, 32);
      f.SHA1 = digestHexFromBase64(s.digest, 20);
      break;
    }
    out.push_back(std::move(f));
  }
  return out;
}

core::Result<std::vector<catalogFile>> catalogDownloadFiles(const core::Context& ctx, const httpclient::Client& client,
                                                            std::string_view updateID, const CatalogOptions& opts) {
  std::string_view base = opts.baseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // Doubled braces are fmt's way to write one. The identifier goes into the JSON unescaped, so it
  // must hold no quote or backslash; those from parseCatalogSearch are hexadecimal digits and
  // hyphens.
  std::string ids =
      fmt::format(R"([{{"size":0,"languages":"","uidInfo":"{0}","updateID":"{0}"}}])", updateID);
  ASSIGN_OR_RETURN(std::string page, catalogGet(ctx, client, fmt::format("{}/DownloadDialog.aspx", base),
                                                FormValues{{"updateIDs", ids}}, opts));
  std::vector<catalogFile> all = parseCatalogDownloadFiles(page);
  // An empty list must be an error: the file loop in fetchCatalogUpdates would otherwise run zero
  // times and count the update as fetched.
  if (all.empty()) return core::Fail(core::Error("no download URLs in the catalog's response"));
  // Plain http addresses are kept: the download servers give them, and each file is
  // checked against the digest this page publishes before it enters the pool.
  return all;
}

core::Result<std::vector<std::string>> catalogDownloadURLs(const core::Context& ctx, const httpclient::Client& client,
                                                           std::string_view updateID, const CatalogOptions& opts) {
  ASSIGN_OR_RETURN(std::vector<catalogFile> files, catalogDownloadFiles(ctx, client, updateID, opts));
  std::vector<std::string> out;
  for (auto& f : files) out.push_back(std::move(f.URL));
  return out;
}

// Fills what the title and date tell. fetchCatalogUpdates adds kind, source and files afterwards.
poolUpdate entryUpdate(std::string_view /*updateID*/, std::string_view title, core::Time date) {
  updateTitle t = parseUpdateTitle(title);
  poolUpdate u;
  u.title = std::string(title);
  u.month = t.month;
  u.kb = t.kb;
  // Build 22631 with revision 3007 gives "22631.3007". Without a build the field stays empty.
  if (t.build != 0) u.build = fmt::format("{}.{}", t.build, t.ubr);
  u.date = date;
  return u;
}

catalogTitleReader poolTitleReader() {
  catalogTitleReader r;
  r.facts = [](std::string_view title) {
    updateTitle t = parseUpdateTitle(title);
    return catalogTitleFacts{
        .Month = t.month, .KB = t.kb, .Kind = updateKindFromTitle(title), .Build = t.build, .UBR = t.ubr};
  };
  // Both entries are turned into pool records for the comparison, so newerUpdate decides by the
  // same fields it sees for recorded updates.
  r.newer = [](const catalogEntry& a, const catalogEntry& b) {
    return newerUpdate(entryUpdate(a.UpdateID, a.Title, a.Date), entryUpdate(b.UpdateID, b.Title, b.Date));
  };
  return r;
}

namespace {

// The file name of a package address: the text after its last "/" or "\".
std::string addressFileName(std::string_view url) {
  size_t at = url.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? url : url.substr(at + 1));
}

}  // namespace

// A failure ends one file, one update or one query, and the work goes on with the next where that
// makes sense. err holds the latest problem and reaches the result only if nothing was fetched or
// already installed; otherwise failures tells what went wrong along the way.
catalogFetchResult fetchCatalogUpdates(const core::Context& ctx, const std::string& poolRoot, const productFilter& words,
                                       int64_t build, int64_t ubr, const DownloadTracker& tracker,
                                       const CatalogOptions& opts) {
  catalogFetchResult out;
  if (!catalogAddressSetUp(opts.baseURL)) {
    out.err = core::Fail(core::Error(ErrCatalogNotSetUp));
    return out;
  }
  std::string setFolder = core::JoinPath(core::JoinPath(poolRoot, "catalog"),
                                         updateSetDirName(words.product, words.release, words.marker));
  if (auto st = core::MkdirAll(setFolder, 0755); !st) {
    out.err = core::Fail(st.error());
    return out;
  }
  httpclient::Client client = makeCatalogClient(opts);
  // Package downloads may move between http and https: their digest, from the
  // dialog, is what makes them trusted.
  httpclient::Client packageClient(opts.client);
  catalogTitleReader reader = poolTitleReader();
  core::Status err = core::Ok();
  std::vector<poolUpdate> records;

  for (const catalogQuery& q : catalogQueries(words.product, words.release, words.marker)) {
    // ctx.err() is an ok status while the context is live, so !c means it was cancelled or ran out
    // of time. Updates completed before that are still recorded below.
    if (auto c = ctx.err(); !c) {
      err = c;
      break;
    }
    const std::string searchURL = catalogSearchURL(opts.baseURL, q.text);
    auto page = catalogGet(ctx, client, searchURL, std::nullopt, opts);
    if (!page) {
      // The live-context test keeps a cancelled run from being reported as an unreachable site.
      if (std::string why = httpclient::ReachFailureText(page.error(), searchURL); !why.empty() && ctx.err()) {
        // Every further page would fail the same way: one plain line says it.
        core::log::Printf("update catalog: {} search: {}", q.label, page.error().message());
        core::Error unreachable(ErrCatalogUnreachable);
        err = core::Fail(core::Wrapf(unreachable, "{}: {}", unreachable.message(), why));
        out.failures.push_back(err.error().message());
        break;
      }
      err = core::Fail(core::Wrap(page.error(), q.label + " search"));
      out.failures.push_back(err.error().message());
      continue;
    }
    std::vector<catalogEntry> entries = filterCatalogEntries(parseCatalogSearch(*page), words.release, words.marker);
    std::vector<catalogEntry> picked;
    if (q.kind == "os") {
      if (auto e = pickOSUpdate(entries, build, reader)) picked.push_back(std::move(*e));
    } else {
      picked = pickDotNetUpdates(entries, reader);
    }
    if (picked.empty()) {
      // Nothing published for this release is no failure of the site.
      err = core::Fail(core::Errorf("{}: no matching catalog results", q.label));
      continue;
    }
    for (const catalogEntry& e : picked) {
      poolUpdate rec = entryUpdate(e.UpdateID, e.Title, e.Date);
      rec.kind = q.kind;
      rec.source = "catalog";
      if (q.kind == "os") {
        buildFacts b = parseBuild(rec.build);
        // For an image at 22631.3155 a title of 22631.3007 is already installed, and its dialog is
        // not requested. An unreadable build or another build goes on to the download.
        if (b.ok && b.build == build && ubr >= b.ubr) {
          out.alreadyInstalled.push_back(e.Title);
          continue;
        }
      }
      auto files = catalogDownloadFiles(ctx, client, e.UpdateID, opts);
      if (!files) {
        err = core::Fail(core::Wrap(files.error(), q.label + " download dialog"));
        out.failures.push_back(err.error().message());
        continue;
      }
      // An update counts only when all its files are in place. Files placed before a failure stay
      // in the counters, but the title is not in fetched and gets no record.
      bool complete = true;
      for (const catalogFile& f : *files) {
        if (auto c = ctx.err(); !c) {
          err = c;
          complete = false;
          break;
        }
        std::string name = addressFileName(f.URL);
        // The address is the site's: its last element must be one plain package
        // name, never ".." or nothing, which would make the set folder itself the
        // destination.
        if (!safePackageFileName(name)) {
          err = core::Fail(core::Errorf("downloading {}: not a plain .msu or .cab file name",
                                        core::EscapeForLog(name)));
          complete = false;
          break;
        }
        // Every package is checked against the digest the dialog publishes for it;
        // without one nothing vouches for its bytes.
        if (f.SHA256.empty() && f.SHA1.empty()) {
          err = core::Fail(core::Errorf("downloading {}: the catalog publishes no digest for it", name));
          complete = false;
          break;
        }
        // At least one of the two digests is set here; the other may be empty.
        auto status = placePoolFile(ctx, packageClient, poolRoot, f.URL, core::JoinPath(setFolder, name), tracker,
                                    packageDigest{.sha256 = f.SHA256, .sha1 = f.SHA1});
        if (!status) {
          err = core::Fail(core::Wrap(status.error(), "downloading " + name));
          complete = false;
          break;
        }
        if (*status == "reused") {
          ++out.reused;
        } else if (*status == "present") {
          ++out.present;
        } else {
          ++out.downloaded;
        }
        // The bare file name, relative to setFolder.
        rec.files.push_back(name);
      }
      if (!complete) {
        // A cancelled run is no failure of this update, so it is left out of the list.
        if (ctx.err()) out.failures.push_back(q.label + ": " + err.error().message());
        continue;
      }
      out.fetched.push_back(e.Title);
      records.push_back(std::move(rec));
    }
  }
  // Written once, after both queries. An error here is only logged, because the packages
  // themselves are already in place.
  if (!records.empty()) {
    if (auto st = recordPoolUpdates(setFolder, updateSetLabel(words.product, words.release, words.marker), records);
        !st) {
      core::log::Printf("update catalog: recording {}: {}", setFolder, st.error());
    }
  }
  // With something fetched or installed, out.err stays ok. That also hides a "no matching catalog
  // results" from the other query, which is not put into failures.
  if (out.fetched.empty() && out.alreadyInstalled.empty()) {
    out.err = err;
    out.failures.clear();  // the error says it
  }
  return out;
}

}  // namespace corvane::server
