/*
 * Works out which update packages in the pool folder an image still needs. The pool is walked for
 * package files, the files are grouped into updates by each set folder's manifest or else by their
 * names, and the image's build and service history decide each group's status. Downloads record
 * what they brought through recordPoolUpdates, and indexPool reads it back from the same manifest.
 * Pool paths are relative to the root with "/" as separator, and the service history must use the
 * same form, because the two are compared as text. Requests for packages are checked against a
 * fresh classification.
 */
#include "internal/server/updates/pool.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/core/files.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/server/servicing/dism.h"
#include "internal/server/settings/config.h"
#include "internal/server/updates/updatesets.h"
#include "internal/wimmeta/wimmeta.h"
#include "internal/platform/save.h"

namespace corvane::server {


namespace {

// Changes only a to z, so the bytes of other characters pass through untouched.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The whole text has to be one number that fits: empty text, "12a" and a value beyond 64 bits all
// give nothing. A leading minus is accepted.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only what follows the last dot counts, in either case, so "x.MSU" is a package and "x.msu.part"
// is not.
bool isPackageName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = core::AsciiLower(name.substr(dot));
  return ext == ".msu" || ext == ".cab";
}

std::string baseOf(std::string_view poolPath) {
  size_t slash = poolPath.rfind('/');
  return std::string(slash == std::string_view::npos ? poolPath : poolPath.substr(slash + 1));
}

// A file directly in the pool root has the empty folder part.
std::string dirOf(std::string_view poolPath) {
  size_t slash = poolPath.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(poolPath.substr(0, slash));
}

// The set name of a folder part: "catalog/<set>" or "wsus/<set>", lower-cased.
std::string setDirOf(std::string_view dir) {
  // Exactly two parts are accepted: "catalog/windows-11-23h2" gives "windows-11-23h2", while
  // "catalog" alone and "catalog/a/b" give nothing. The first part must be in lower case already.
  size_t slash = dir.find('/');
  if (slash == std::string_view::npos || dir.find('/', slash + 1) != std::string_view::npos) return {};
  std::string_view first = dir.substr(0, slash);
  std::string_view second = dir.substr(slash + 1);
  if ((first != "catalog" && first != "wsus") || second.empty()) return {};
  return core::ToLower(second);
}

// Matches a name in full, such as "windows11.0-kb5031354-x64.msu", with an optional "_" and hex
// digits before the extension. A further part after the architecture, such as "-ndp481", makes it
// fail, which keeps .NET packages from passing as OS updates.
const RE2& osPackagePattern() {
  static const RE2 re(R"((?i)^windows\d+\.\d+-kb\d+-(x86|x64|arm64)(_[0-9a-f]+)?\.(msu|cab)$)");
  return re;
}

// What a path alone tells about a package. A field stays empty where the name says nothing, and
// later checks take empty as unknown, not as a mismatch.
struct poolFile {
  std::string base, dir, family, arch, kb, setDir;
};

// For "catalog/windows-11-23h2/windows11.0-kb5031354-x64.msu" the family is "windows11.0", the
// architecture "x64", the kb "KB5031354" and the set folder "windows-11-23h2". The architecture
// has to end at a separator or at the end of the name, so "-x640" isn't read as x64. The patterns
// are compiled once and shared.
poolFile parsePoolFile(std::string_view path) {
  static const RE2 family(R"((?i)^(windows1[01]\.0|windows6\.[01]|windows8\.1|windows8-rt)-)");
  static const RE2 arch(R"((?i)-(x64|x86|arm64)(?:[-_.]|$))");
  static const RE2 kb(R"((?i)kb(\d{6,8}))");
  poolFile f;
  f.base = baseOf(path);
  f.dir = dirOf(path);
  re2::StringPiece b(f.base);
  std::string m;
  if (RE2::PartialMatch(b, family, &m)) f.family = core::AsciiLower(m);
  if (RE2::PartialMatch(b, arch, &m)) f.arch = core::AsciiLower(m);
  if (RE2::PartialMatch(b, kb, &m)) f.kb = "KB" + m;
  f.setDir = setDirOf(f.dir);
  return f;
}

// A manifest stores the zero time as year 1; read back, it is the zero time again.
core::Time normaliseDate(core::Time t) {
  if (!t.isZero() && t.unixSeconds() == -62135596800) return core::Time();
  return t;
}

// Hands out one mutex for each set folder, created on first use under the table's own lock.
// Entries are never removed, so the reference stays good for the life of the process. The path is
// normalised first, so that two spellings of a folder get the same mutex. Writers in another
// process aren't held back.
std::mutex& manifestLock(const std::string& setFolder) {
  static std::mutex tableMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(tableMu);
  auto& m = locks[platform::PathLexicallyNormal(setFolder)];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string familyLabel(std::string_view family) {
  if (family == "windows10.0") return "Windows 10";
  if (family == "windows11.0") return "Windows 11";
  if (family == "windows8.1") return "Windows 8.1";
  if (family == "windows8-rt") return "Windows 8";
  if (family == "windows6.1") return "Windows 7";
  if (family == "windows6.0") return "Windows Vista";
  return std::string(family);
}

// A Windows release before 10, whose updates no set folder holds.
bool olderThanWindows10(std::string_view family) {
  // An unknown family isn't treated as old.
  return !family.empty() && family != "windows10.0" && family != "windows11.0";
}

// Gives the fullest name available: "2023-11 KB5032190", then the KB alone, then the title.
std::string latestLabel(const poolUpdate& u) {
  if (!u.month.empty() && !u.kb.empty()) return u.month + " " + u.kb;
  if (!u.kb.empty()) return u.kb;
  return u.title;
}

// The pointer leads into the table, so it is good only while the table stays unchanged.
const poolUpdate* findLatest(const latestTable& latest, const std::string& set, const std::string& kind) {
  std::string key = set + "|" + kind;
  for (const auto& [k, u] : latest) {
    if (k == key) return &u;
  }
  return nullptr;
}

// An update may list packages of other KBs beside its own. If the manifest names a file with the
// update's own KB, one of the files still open has to be that one; otherwise only companions are
// left and the update isn't worth offering. For example, when KB5031354 lists its own package and
// a second one and only the second is unsettled, the answer is false. Where no listed name carries
// the KB, any open file will do.
bool groupHasOwnFile(const poolGroup& g) {
  std::string kb = core::AsciiLower(g.update.kb);
  if (kb.empty()) return !g.Files.empty();
  bool manifestNamesKB = std::any_of(g.update.files.begin(), g.update.files.end(),
                                     [&](const std::string& f) { return core::AsciiLower(f).find(kb) != std::string::npos; });
  if (!manifestNamesKB) return !g.Files.empty();
  return std::any_of(g.Files.begin(), g.Files.end(),
                     [&](const std::string& p) { return core::AsciiLower(baseOf(p)).find(kb) != std::string::npos; });
}

// Sort order of the list, lowest first; "other" and unknown values share the last place.
int statusRank(const std::string& s) {
  if (s == "available") return 0;
  if (s == "installed") return 1;
  if (s == "superseded") return 2;
  return 3;
}

}  // namespace

// --- records --------------------------------------------------------------------

void ToJSON(core::json::Writer& w, const poolUpdate& u) {
  // The keys must match those that readPoolManifest looks up, as this is also the manifest's
  // format. Title, date and files are written even when empty.
  w.beginObject()
      .fieldOmit("kind", u.kind)
      .field("title", u.title)
      .fieldOmit("kb", u.kb)
      .fieldOmit("month", u.month)
      .fieldOmit("build", u.build)
      .field("date", u.date)
      .field("files", u.files)
      .fieldOmit("source", u.source)
      .endObject();
}

// Files, title and status are present in each record; a reader has to cope with the other keys
// being absent.
void ToJSON(core::json::Writer& w, const PendingUpdate& u) {
  w.beginObject()
      .field("files", u.files)
      .field("title", u.title)
      .fieldOmit("kb", u.kb)
      .fieldOmit("kind", u.kind)
      .fieldOmit("build", u.build)
      .field("status", u.status)
      .fieldOmit("recommended", u.recommended)
      .fieldOmit("note", u.note)
      .endObject();
}

buildFacts poolGroup::facts() const { return parseBuild(update.build); }

std::string imageTarget::family() const {
  // An empty family means unknown, and classifyGroup then doesn't compare families. Images that
  // aren't client editions end up here as well.
  if (!Client || Build == 0) return {};
  // Releases before Windows 10 by their NT version, as their packages are named
  // (windows6.1-kb…, windows8.1-kb…): the build alone would make them Windows 10.
  if (auto nt = ntMajorMinor(Info.Version); nt.ok && !(nt.major == 10 && nt.minor == 0)) {
    if (nt.major == 6 && nt.minor == 2) return "windows8-rt";
    if (nt.major == 6 && nt.minor == 3) return "windows8.1";
    return fmt::format("windows{}.{}", nt.major, nt.minor);
  }
  // A low build without a version can't be placed, since it belongs to a release before Windows 10
  // that only the NT version would identify.
  if (Info.Version.empty() && Build < 10240) return {};
  // Windows 11 starts at build 22000, though its NT version is still 10.0: 19045 gives
  // "windows10.0" and 22631 gives "windows11.0".
  return Build < 22000 ? "windows10.0" : "windows11.0";
}

std::string imageTarget::buildString() const {
  if (Build == 0) return {};
  return fmt::format("{}.{}", Build, UBR);
}

// --- the pool on disk ----------------------------------------------------------

std::string updatePoolDir(const std::string& dataDir) {
  // A configured folder takes the place of the default one inside the data folder.
  auto cfg = loadConfig(dataDir);
  if (!cfg.auto_update_source_dir.empty()) return cfg.auto_update_source_dir;
  return core::JoinPath(dataDir, "updates");
}

std::string ensurePoolDir(const std::string& dataDir) {
  std::string root = updatePoolDir(dataDir);
  std::string own = core::JoinPath(dataDir, "updates");
  // Only the default folder is created when it is missing; a configured one is left as found. A
  // failure is logged and the path returned anyway, so a caller may still get a folder that
  // doesn't exist.
  if (core::CleanPath(root) == core::CleanPath(own) && !core::PathExists(own)) {
    if (auto st = core::MkdirAll(own, 0755); !st) {
      core::log::Printf("update source: creating {}: {}", own, st.error().message());
    }
  }
  return root;
}

std::vector<std::string> sweepPoolTemps(const std::string& root, const std::vector<std::string>& feedFiles) {
  std::vector<std::string> removed;
  auto add = [&](std::vector<std::string> paths) {
    for (auto& p : paths) removed.push_back(std::move(p));
  };
  // The set folders this server made: a link, to a folder of the administrator's
  // say, is not followed (the sweep opens each element without following links).
  for (const char* source : {"catalog", "wsus"}) {
    std::string dir = core::JoinPath(root, source);
    std::vector<std::string> sets;
    // A source folder that can't be listed counts as having no sets.
    for (std::string& name : platform::ListDir(dir).value_or(std::vector<std::string>{})) {
      if (auto st = platform::LinkStatPath(core::JoinPath(dir, name)); st && st->isDir()) sets.push_back(std::move(name));
    }
    for (const auto& set : sets) {
      add(core::SweepTempFiles(root, std::string(source) + "/" + set, core::temps::kPoolSetFolder));
    }
  }
  // One fixed name per file name, found as the file system finds the writer's.
  std::vector<std::string> partNames;
  for (const auto& f : feedFiles) {
    // The name is used as one fixed entry directly in the pool root, so empty names, "." and "..",
    // and those with a slash are left out.
    if (f.empty() || f.find('/') != std::string::npos || f == "." || f == "..") continue;
    partNames.push_back(f + std::string(core::temps::kFeedPart));
  }
  std::vector<core::TempName> parts;
  for (const auto& n : partNames) parts.push_back({.prefix = n, .fixed = true});
  if (!parts.empty()) add(core::SweepTempFiles(root, parts));
  std::sort(removed.begin(), removed.end());
  return removed;
}

core::Result<std::vector<std::string>> listPackages(const std::string& root, std::vector<std::string>* skipped) {
  // One folder at a time, each read to its end before the next is opened: a folder
  // that vanishes or cannot be read while the pool changes costs only its own
  // entries, and the rest of the walk goes on.
  auto first = platform::ListDir(root);
  // A root that can't be opened is the one failure returned to the caller. A listing that broke
  // off while reading is handled by readFolder below like that of any other folder: logged, noted
  // in skipped, and the result is then empty.
  if (!first && !core::HasPrefix(first.error().message(), "readdir ")) return core::Fail(first.error());
  std::vector<std::string> out;
  struct folder {
    std::string path, rel;
  };
  std::vector<folder> pending;
  auto skip = [&](const std::string& dir, const core::Error& e) {
    // A broken listing reads as the step it always was named.
    std::string why =
        core::HasPrefix(e.message(), "readdir ") ? platform::RetellSystemError(e, "read", dir).message() : e.message();
    core::log::Printf("update source: skipping {}: {}", dir, why);
    if (skipped != nullptr) skipped->push_back(dir + ": " + why);
  };
  auto readFolder = [&](const folder& dir, const core::Result<std::vector<std::string>>& names) {
    if (!names) return skip(dir.path, names.error());
    for (const std::string& name : *names) {
      std::string full = core::JoinPath(dir.path, name);
      std::string rel = dir.rel.empty() ? name : dir.rel + "/" + name;
      // A link is not followed: one to a folder is no folder of the pool.
      if (auto st = platform::LinkStatPath(full); st && st->isDir()) {
        // Queued instead of entered at once, so that the current folder is finished first and deep
        // trees don't use up the stack.
        pending.push_back({std::move(full), std::move(rel)});
      } else if (isPackageName(name) && !core::HasPrefix(rel, "..")) {
        // Callers split and compare these paths at "/" only.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        out.push_back(std::move(rel));
      }
    }
  };
  readFolder({root, ""}, first);
  while (!pending.empty()) {
    folder dir = std::move(pending.back());
    pending.pop_back();
    readFolder(dir, platform::ListDir(dir.path));
  }
  // The order of the walk is arbitrary, so the list is sorted to give the same result each time.
  std::sort(out.begin(), out.end());
  return out;
}

// Overwrites an existing destination. A failure partway leaves what was written so far, so the
// caller has to deal with the partial file.
core::Status copyFile(const std::string& source, const std::string& destination) {
  ASSIGN_OR_RETURN(platform::InputFile in, platform::InputFile::Open(source));
  ASSIGN_OR_RETURN(platform::OutputFile out,
                   platform::OutputFile::Create(destination, 0666, platform::OutputFile::Open::kTruncate));
  core::Status copied = core::Ok();
  // The buffer of one mebibyte is kept on the heap because it is too large for a thread's stack.
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  for (;;) {
    auto n = in.read(buf.get(), 1 << 20);
    if (!n) {
      copied = core::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    if (auto st = out.write(std::string_view(buf.get(), *n)); !st) {
      copied = st;
      break;
    }
  }
  // Closed on both paths, and the result counts because a delayed write error can first show up
  // here. An earlier copy error takes precedence, being the cause.
  auto closed = out.close();
  if (!copied) return copied;
  return closed;
}

// Never fails: a missing or unparsable manifest reads as an empty one, and indexPool then falls
// back on the file names. Entries that aren't objects are passed over, and the rest are kept.
poolManifest readPoolManifest(const std::string& setFolder) {
  poolManifest m;
  auto text = core::ReadFile(core::JoinPath(setFolder, kPoolManifestName));
  if (!text) return m;
  auto v = core::json::Parse(*text);
  if (!v || !v->is_object()) return m;
  const auto& o = v->as_object();
  core::json::GetString(o, "set", m.set);
  if (auto it = o.find("updates"); it != o.end() && it->value().is_array()) {
    for (const auto& e : it->value().as_array()) {
      if (!e.is_object()) continue;
      const auto& uo = e.as_object();
      poolUpdate u;
      core::json::GetString(uo, "kind", u.kind);
      core::json::GetString(uo, "title", u.title);
      core::json::GetString(uo, "kb", u.kb);
      core::json::GetString(uo, "month", u.month);
      core::json::GetString(uo, "build", u.build);
      core::json::GetTime(uo, "date", u.date);
      u.date = normaliseDate(u.date);
      core::json::GetStrings(uo, "files", u.files);
      core::json::GetString(uo, "source", u.source);
      m.updates.push_back(std::move(u));
    }
  }
  return m;
}

core::Status recordPoolUpdates(const std::string& setFolder, const std::string& label,
                               const std::vector<poolUpdate>& updates) {
  // Each rewrite reads, merges and replaces the whole file: two must not interleave.
  std::lock_guard lk(manifestLock(setFolder));
  // Has to be read inside the lock; an earlier copy could lack entries that another download has
  // just added, and writing it back would drop them.
  poolManifest m = readPoolManifest(setFolder);
  // An empty label keeps the one already stored.
  if (!label.empty()) m.set = label;
  for (const auto& u : updates) {
    // The KB and the kind together identify an update, so recording it again replaces the whole
    // entry, files included. An update without a KB matches nothing and is appended.
    auto same = u.kb.empty() ? m.updates.end()
                             : std::find_if(m.updates.begin(), m.updates.end(), [&](const poolUpdate& e) {
                                 return !e.kb.empty() && e.kb == u.kb && e.kind == u.kind;
                               });
    if (same != m.updates.end()) {
      *same = u;
    } else {
      m.updates.push_back(u);
    }
  }
  core::json::Writer w(true);
  w.beginObject().fieldOmit("set", m.set).key("updates").beginArray();
  for (const auto& u : m.updates) ToJSON(w, u);
  w.endArray().endObject();
  return platform::SaveFile(core::JoinPath(setFolder, kPoolManifestName), w.str(),
                            {.mode = 0600, .temp = &core::temps::kPoolManifest});
}

// --- titles and versions -------------------------------------------------------

updateTitle parseUpdateTitle(std::string_view title) {
  // "2023-11 Cumulative Update for Windows 11 (KB5032190) (22631.2715)" gives the month "2023-11",
  // the kb "KB5032190", build 22631 and ubr 2715. The month has to open the title and the build
  // pair has to close it; a part that doesn't match leaves its field at the default.
  static const RE2 month(R"(^(\d{4}-\d{2})\b)");
  static const RE2 kb(R"((?i)\((KB\d{6,8})\))");
  static const RE2 build(R"(\((\d{5})\.(\d+)\)\s*$)");
  updateTitle t;
  std::string_view s = core::TrimSpace(title);
  re2::StringPiece sp(s.data(), s.size());
  std::string a, b;
  if (RE2::PartialMatch(sp, month, &a)) t.month = a;
  if (RE2::PartialMatch(sp, kb, &a)) t.kb = asciiUpper(a);
  if (RE2::PartialMatch(sp, build, &a, &b)) {
    t.build = decimal(a).value_or(0);
    // A revision of more than 18 digits counts as 0.
    t.ubr = b.size() > 18 ? 0 : decimal(b).value_or(0);
  }
  return t;
}

std::string updateKindFromTitle(std::string_view title) {
  std::string t = core::ToLower(title);
  // Tested first, so a title that mentions both .NET Framework and a cumulative update for Windows
  // is "dotnet".
  if (t.find(".net framework") != std::string::npos) return "dotnet";
  if (t.find("cumulative update for windows") != std::string::npos ||
      t.find("cumulative update for microsoft server") != std::string::npos) {
    return "os";
  }
  return {};
}

// "22631.2715" gives build 22631 and ubr 2715 with ok set. Text with a third part, such as
// "10.0.22631", still fills in the 10 but leaves ok false, so callers must look at ok before they
// trust the build.
buildFacts parseBuild(std::string_view text) {
  std::string_view s = core::TrimSpace(text);
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return {};
  auto b = decimal(s.substr(0, dot));
  auto u = decimal(s.substr(dot + 1));
  return {b.value_or(0), u.value_or(0), b.has_value() && u.has_value()};
}

// Accepts "KB5032190", "kb5032190" and "5032190" alike; anything that isn't a number gives 0 and
// so ranks oldest.
int64_t kbNumber(std::string_view kb) {
  std::string s = asciiUpper(kb);
  std::string_view v = s;
  if (core::HasPrefix(v, "KB")) v.remove_prefix(2);
  return decimal(v).value_or(0);
}

// Compares month, then revision, then date, then KB number, each only when those before it are
// equal. Months in the form "2023-11" sort correctly as text, and a missing month is older than
// any other. Equal updates give false both ways, so the one found first stays the latest.
bool newerUpdate(const poolUpdate& a, const poolUpdate& b) {
  if (a.month != b.month) return a.month > b.month;
  int64_t ua = parseBuild(a.build).ubr, ub = parseBuild(b.build).ubr;
  if (ua != ub) return ua > ub;
  if (!(a.date == b.date)) return a.date > b.date;
  return kbNumber(a.kb) > kbNumber(b.kb);
}

// An unknown architecture gives an empty marker, which classifyGroup doesn't hold against a
// package.
std::string archMarker(std::string_view architecture) {
  std::string a = core::ToLower(core::TrimSpace(architecture));
  if (a == "x64" || a == "amd64") return "x64";
  if (a == "x86" || a == "arm64") return a;
  return {};
}

// Describes index 1 of the image from the metadata in the WIM file itself. DISM is asked only if
// that fails and the caller allows the fallback.
core::Result<imageTarget> readImageTarget(const std::string& wimPath, bool fallback, DismTool* dism) {
  // Stands when the file was readable but had no such index; a read error replaces it further
  // down.
  core::Error wimErr("the image has no index 1");
  auto images = wimmeta::ReadImages(wimPath);
  if (images) {
    for (const auto& img : *images) {
      if (img.Index != 1) continue;
      imageTarget t;
      t.Arch = archMarker(img.Architecture);
      t.Build = img.Build;
      t.UBR = img.SPBuild;
      std::string type = core::ToLower(img.InstallationType);
      std::string edition = core::ToLower(img.Edition);
      if (!type.empty()) {
        // The installation type decides where it is given. Without it the edition does: an empty
        // edition, Windows PE and names containing "server" are not clients.
        t.Client = type == "client";
      } else {
        t.Client = !img.Edition.empty() && edition != "windowspe" && edition.find("server") == std::string::npos;
      }
      t.Info.Architecture = t.Arch;
      t.Info.Edition = img.Edition;
      if (type == "windowspe") {
        t.Info.Edition = "WindowsPE";
      } else if (core::HasPrefix(type, "server") && edition.find("server") == std::string::npos) {
        // Puts the word into the edition for server images whose edition name lacks it, so that
        // code which sees only the edition can tell.
        t.Info.Edition = img.Edition + " (Server)";
      }
      // The XML's own major and minor numbers: without them an NT 6.1 or 6.3 image
      // had no version at all and could not be placed in (or refused from) a set.
      if (img.HasVersion) {
        t.Info.Version = fmt::format("{}.{}.{}", img.Major, img.Minor, img.Build);
      } else if (img.Build >= 10240) {
        t.Info.Version = fmt::format("10.0.{}", img.Build);
      }
      t.Info.ServicePackBuild = 0;
      return t;
    }
  } else {
    wimErr = images.error();
  }
  if (!fallback) return core::Fail(wimErr);
  auto info = dism != nullptr ? wimOSInfo(*dism, wimPath) : wimOSInfo(wimPath);
  // Reports both causes, since the metadata error is the reason DISM was asked at all.
  if (!info) return core::Fail(core::Errorf("{}; DISM: {}", wimErr.message(), info.error().message()));
  imageTarget t;
  t.Arch = archMarker(info->Architecture);
  t.Build = ntBuild(info->Version);
  t.UBR = info->ServicePackBuild;
  std::string edition = core::ToLower(info->Edition);
  t.Client = !edition.empty() && edition != "windowspe" && edition.find("server") == std::string::npos;
  t.Info = *info;
  return t;
}

// --- classification ------------------------------------------------------------

historyState settledState(const std::vector<protocol::ServiceRecord>& history) {
  // Replays the history from oldest to newest. Settled holds the packages that need no further
  // offer, whether applied or skipped; applied holds only those that went into the image. Records
  // with other results change nothing.
  historyState cur;
  int64_t version = 1;
  // Keeps the state at each image version so that a rollback can return to it. Version 1 is the
  // image before any servicing.
  std::map<int64_t, historyState> snapshots{{1, {}}};
  auto advance = [&](const protocol::ServiceRecord& r) {
    // A record without a version number counts as the next one.
    version = r.Version > 0 ? r.Version : version + 1;
    snapshots[version] = cur;
  };
  for (const auto& r : history) {
    if (r.Result == "success" && r.RolledBackTo > 0) {
      // If version 2 applied A and version 3 applied B, a rollback to 2 brings back the state with
      // only A and saves it again as version 4, so B is open once more. A rollback to a version
      // that isn't known keeps the current state.
      if (auto it = snapshots.find(r.RolledBackTo); it != snapshots.end()) cur = it->second;
      advance(r);
    } else if (r.Result == "success") {
      for (const auto& p : r.Packages) {
        cur.settled.insert(p);
        cur.applied.insert(p);
      }
      for (const auto& p : r.Skipped) cur.settled.insert(p);
      advance(r);
    } else if (r.Result == "no-change") {
      for (const auto& p : r.Skipped) cur.settled.insert(p);
      // The image itself didn't change, so the skipped packages are added to the present version
      // instead of starting a new one.
      snapshots[version] = cur;
    }
  }
  return cur;
}

std::vector<poolGroup> indexPool(const std::string& root, const std::vector<std::string>& paths,
                                 const std::set<std::string>& settled) {
  std::vector<poolGroup> groups;
  // Holds positions rather than pointers, because groups moves its elements as it grows.
  std::map<std::string, size_t> byKey;
  std::map<std::string, poolManifest> manifests;
  for (const auto& path : paths) {
    poolFile f = parsePoolFile(path);
    std::vector<size_t> mine;
    if (!f.setDir.empty()) {
      // Each folder's manifest is read once for all of its files.
      auto mit = manifests.find(f.dir);
      if (mit == manifests.end()) {
        // On Windows the folder part's "/" would be "\"; here "/" is the separator.
        mit = manifests.emplace(f.dir, readPoolManifest(core::JoinPath(root, f.dir))).first;
      }
      for (const auto& u : mit->second.updates) {
        // Names are compared without regard to case. A file listed by several updates joins the
        // group of each.
        bool listed = std::any_of(u.files.begin(), u.files.end(),
                                  [&](const std::string& n) { return core::EqualFold(n, f.base); });
        if (!listed) continue;
        std::string key = f.dir + "|" + u.kind + "|" + u.kb + "|" + u.title;
        auto [it, fresh] = byKey.emplace(key, groups.size());
        if (fresh) {
          poolGroup g;
          g.update = u;
          g.Dir = f.dir;
          g.SetDir = f.setDir;
          g.Described = true;
          groups.push_back(std::move(g));
        }
        // Two manifest entries with the same key lead to one group, and the file must go into it
        // only once.
        if (std::find(mine.begin(), mine.end(), it->second) == mine.end()) mine.push_back(it->second);
      }
    }
    // Nothing describes this file, so it becomes an update of its own, with its name as the title.
    // A kind is guessed only inside a set folder.
    if (mine.empty()) {
      poolGroup g;
      g.update.title = f.base;
      g.update.kb = f.kb;
      g.update.files = {f.base};
      if (!f.setDir.empty()) {
        if (RE2::FullMatch(f.base, osPackagePattern())) {
          g.update.kind = "os";
        } else if (core::AsciiLower(f.base).find("-ndp") != std::string::npos) {
          g.update.kind = "dotnet";
        }
      }
      g.Dir = f.dir;
      g.SetDir = f.setDir;
      mine.push_back(groups.size());
      groups.push_back(std::move(g));
    }
    for (size_t i : mine) {
      auto& g = groups[i];
      g.AnyPresent = true;
      // A settled file isn't offered again, but its group stays in the list so that classifyPool
      // can still use it as the latest update of its set.
      if (!settled.contains(path)) g.Files.push_back(path);
      // The first file whose name tells the architecture or the family decides it for the whole
      // group.
      if (g.Arch.empty()) g.Arch = f.arch;
      if (g.Family.empty()) g.Family = f.family;
    }
  }
  return groups;
}

int64_t effectiveUBR(const std::vector<protocol::ServiceRecord>& history, const std::vector<poolGroup>& groups,
                     const imageTarget& target) {
  // Raises the revision from the image's metadata to that of the highest OS update in the pool
  // that the history shows as applied. From 2428, an applied update for 22631.2715 makes it 2715
  // on an image of build 22631. Skipped packages don't count, nor do updates for another build.
  int64_t ubr = target.UBR;
  if (target.Build == 0) return ubr;
  auto applied = settledState(history).applied;
  for (const auto& g : groups) {
    if (g.update.kind != "os") continue;
    auto facts = g.facts();
    if (!facts.ok || facts.build != target.Build) continue;
    for (const auto& name : g.update.files) {
      // Rebuilds the path relative to the pool, the form in which it is looked up in the history.
      std::string p = g.Dir.empty() ? name : g.Dir + "/" + name;
      if (applied.contains(p) && facts.ubr > ubr) ubr = facts.ubr;
    }
  }
  return ubr;
}

// The checks that exclude a group come first, then those that find it already installed or
// superseded; what is left is available. The order matters, because an update for another Windows
// version must not be reported as installed just because its revision is low. An unknown value on
// either side excludes nothing.
groupClass classifyGroup(const poolGroup& g, const std::string& imageSetName, const latestTable& latest,
                         const imageTarget& target) {
  if (!g.Arch.empty() && !target.Arch.empty() && g.Arch != target.Arch) return {"other", false, "for " + g.Arch};
  bool inSet = !g.SetDir.empty();
  if (inSet) {
    if (!target.Client && target.Build != 0) return {"other", false, "for Windows client editions"};
    // Set folders hold Windows 10 and 11 updates only.
    if (olderThanWindows10(target.family())) return {"other", false, "for " + setLabel(g.SetDir)};
    if (!imageSetName.empty() && imageSetName != g.SetDir) return {"other", false, "for " + setLabel(g.SetDir)};
    auto facts = g.facts();
    if (facts.ok && target.Build != 0 && facts.build != target.Build) {
      return {"other", false, fmt::format("for build {}", facts.build)};
    }
    if (g.update.kind == "os") {
      // Revisions are comparable only within one build, which the check above has ensured. The
      // target's revision already includes the applied updates from effectiveUBR.
      if (facts.ok && target.Build != 0 && target.UBR >= facts.ubr) {
        return {"installed", false, "the image is already at " + target.buildString()};
      }
      if (auto* l = findLatest(latest, g.SetDir, "os"); l != nullptr && newerUpdate(*l, g.update)) {
        return {"superseded", false, "replaced by " + latestLabel(*l)};
      }
      return {"available", true, {}};
    }
    if (g.update.kind == "dotnet") {
      // A .NET update is replaced only by one from a later month. Several from the same month stay
      // available side by side.
      if (auto* l = findLatest(latest, g.SetDir, "dotnet");
          l != nullptr && !l->month.empty() && l->month > g.update.month) {
        return {"superseded", false, "replaced by " + latestLabel(*l)};
      }
      return {"available", true, {}};
    }
    // An update of another kind is offered, but recommended only if the manifest describes it.
    return {"available", g.Described, {}};
  }
  std::string family = target.family();
  if (!family.empty() && !g.Family.empty() && g.Family != family) {
    return {"other", false, "for " + familyLabel(g.Family)};
  }
  // Outside the set folders there is little to go by, so a recommendation needs the architecture
  // known on both sides and, where the image's family is known, a file that names its family too.
  bool recommended = !g.Arch.empty() && !target.Arch.empty() && (family.empty() || !g.Family.empty());
  return {"available", recommended, {}};
}

poolClassification classifyPool(const std::string& imageSetName, const std::vector<protocol::ServiceRecord>& history,
                                const std::string& root, const imageTarget& targetIn,
                                const std::vector<std::string>& paths) {
  poolClassification out;
  out.target = targetIn;
  auto st = settledState(history);
  auto groups = indexPool(root, paths, st.settled);
  imageTarget target = targetIn;
  // The raised revision is used only for classifying; out.target keeps the one from the image's
  // metadata.
  target.UBR = effectiveUBR(history, groups, targetIn);

  latestTable latest;
  // Groups whose files are all settled take part here, so an older update stays superseded after
  // the newest one has been applied.
  for (const auto& g : groups) {
    if (g.SetDir.empty() || !g.AnyPresent) continue;
    if (g.update.kind != "os" && g.update.kind != "dotnet") continue;
    if (g.update.kind == "os") {
      auto facts = g.facts();
      // A set folder may hold updates for other builds, and these must not supersede the ones that
      // fit this image.
      if (facts.ok && target.Build != 0 && facts.build != target.Build) continue;
    }
    std::string key = g.SetDir + "|" + g.update.kind;
    auto it = std::find_if(latest.begin(), latest.end(), [&](const auto& e) { return e.first == key; });
    if (it == latest.end()) {
      latest.emplace_back(key, g.update);
    } else if (newerUpdate(g.update, it->second)) {
      it->second = g.update;
    }
  }

  for (const auto& g : groups) {
    // Updates with nothing left to apply drop out of the list, though they have already counted
    // towards the latest.
    if (g.Files.empty() || !groupHasOwnFile(g)) continue;
    auto c = classifyGroup(g, imageSetName, latest, target);
    PendingUpdate u{g.Files, g.update.title, g.update.kb, g.update.kind, g.update.build, c.status, c.recommended, c.note};
    if (u.status == "available") {
      for (const auto& f : u.files) {
        // A file shared by two available updates is listed once.
        if (std::find(out.pending.begin(), out.pending.end(), f) == out.pending.end()) out.pending.push_back(f);
      }
    }
    out.updates.push_back(std::move(u));
  }
  // Sorts by status, puts recommended updates first within a status, then goes by title; entries
  // equal in all three keep their order.
  std::stable_sort(out.updates.begin(), out.updates.end(), [](const PendingUpdate& a, const PendingUpdate& b) {
    int ra = statusRank(a.status), rb = statusRank(b.status);
    if (ra != rb) return ra < rb;
    if (a.recommended != b.recommended) return a.recommended;
    return a.title < b.title;
  });
  std::sort(out.pending.begin(), out.pending.end());
  return out;
}

// "windows-11-23h2-x64" becomes "Windows 11 23H2 x64": dashes turn into spaces, and only the word
// "windows" and words ending in h1 or h2 change their case.
std::string setLabel(std::string_view setName) {
  std::vector<std::string> words;
  for (;;) {
    size_t dash = setName.find('-');
    std::string w(setName.substr(0, dash));
    if (w == "windows") {
      w = "Windows";
    } else if (core::HasSuffix(w, "h1") || core::HasSuffix(w, "h2")) {
      w = asciiUpper(w);
    }
    words.push_back(std::move(w));
    if (dash == std::string_view::npos) break;
    setName.remove_prefix(dash + 1);
  }
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string imageUpdateSetDir(const imageTarget& target) {
  auto f = wsusProductFilter(target.Info.Architecture, target.Info.Version, target.Info.Edition,
                             target.Info.ServicePackBuild);
  // Without a matching product there is no set name, and classifyGroup then doesn't compare set
  // folders.
  if (!f) return {};
  return updateSetDirName(f->product, f->release, f->marker);
}

poolClassification classifyImagePool(const std::string& wimPath, const std::string& root,
                                     const protocol::ImageInfo& image) {
  // Errors aren't passed on: an unlistable pool counts as empty, and an unreadable image becomes a
  // blank target that rules out next to nothing. The fallback is off, so DISM isn't started here.
  auto paths = listPackages(root);
  auto target = readImageTarget(wimPath, false);
  imageTarget t = target ? *target : imageTarget{};
  auto out = classifyPool(imageUpdateSetDir(t), image.ServiceHistory, root, t,
                          paths ? *paths : std::vector<std::string>{});
  out.target = t;
  return out;
}

// Returns an HTTP status with the error to show. The paths are accepted all together or not at
// all: the first bad one ends the check.
std::pair<int, core::Status> validatePoolRequest(store::Store& st, const std::string& root, const std::string& imageID,
                                                 const std::vector<std::string>& paths) {
  auto image = st.Get(imageID);
  if (!image) {
    if (image.error().is(store::ErrImageNotFound)) return {404, core::Fail(core::Error("no such image"))};
    return {500, core::Fail(image.error())};
  }
  auto wim = st.ImageFilePath(imageID);
  if (!wim) {
    if (wim.error().is(store::ErrImageNotFound)) return {404, core::Fail(core::Error("no such image"))};
    return {500, core::Fail(wim.error())};
  }
  auto c = classifyImagePool(*wim, root, *image);
  // Points into c.updates, which must stay unchanged while this map is in use.
  std::map<std::string, const PendingUpdate*> byPath;
  for (const auto& u : c.updates) {
    for (const auto& f : u.files) byPath[f] = &u;
  }
  for (const auto& p : paths) {
    auto it = byPath.find(p);
    if (it == byPath.end()) {
      return {400, core::Fail(core::Errorf("{} is not a pending update for this image", p))};
    }
    // Only updates for another Windows version are refused; installed and superseded ones may
    // still be asked for.
    if (it->second->status == "other") {
      std::string_view note = it->second->note;
      // The note "for Windows 11 23H2" loses its "for " so that it reads correctly after "is" in
      // the message.
      if (core::HasPrefix(note, "for ")) note.remove_prefix(4);
      return {400, core::Fail(core::Errorf("{} is {}, not this image's Windows version", p, note))};
    }
  }
  return {200, core::Ok()};
}

}  // namespace corvane::server
