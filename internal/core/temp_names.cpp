/*
 * Builds, recognises and sweeps temporary file names from TempName entries, and words the message
 * for a full disk. MakeTempName and CreateTemp put a name together from the same parts that
 * IsTempName takes apart, so a change to the form must be made on both sides or leftovers stay
 * behind. The sweep trusts IsTempName to choose files and the held folder to remove them; folderOf
 * uses the same test to step over temporary folders.
 */
#include "internal/core/temp_names.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "internal/core/text.h"
#include "internal/platform/raw_file.h"

namespace corvane::core {

namespace {

// Lower-case digits only, as a name whose letters were changed is not one the writer made.
bool isRandomPart(std::string_view s) {
  return s.size() == kTempRandomDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string MakeTempName(const TempName& t, std::string_view finalName) {
  if (t.fixed) return std::string(t.prefix);
  std::string head(t.prefix);
  // The final name counts only in forms with an infix; in the others it is ignored.
  if (!t.infix.empty()) head += std::string(finalName) + std::string(t.infix);
  return TempFileName(head, t.suffix);
}

Result<TempFile> CreateTemp(const std::string& dir, const TempName& t, std::string_view finalName) {
  // A random part added to a fixed name would give a file that IsTempName, comparing with the bare
  // prefix, does not recognise.
  if (t.fixed) return Fail(Errorf("create temporary file in {}: {} is a fixed name", dir, t.prefix));
  std::string head(t.prefix);
  if (!t.infix.empty()) head += std::string(finalName) + std::string(t.infix);
  return CreateTemp(dir, head, t.suffix);
}

bool IsPackageFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  // A dot at the start leaves no name before the extension, so ".msu" alone is refused.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = AsciiLower(name.substr(dot));
  return ext == ".msu" || ext == ".cab";
}

bool IsTempName(std::string_view name, const TempName& t) {
  if (t.fixed) return name == t.prefix;
  // Checked before the parts are cut out: prefix and suffix may not overlap, and the length
  // subtracted below cannot wrap.
  if (name.size() <= t.prefix.size() + t.suffix.size()) return false;
  if (!HasPrefix(name, t.prefix) || !HasSuffix(name, t.suffix)) return false;
  std::string_view middle = name.substr(t.prefix.size(), name.size() - t.prefix.size() - t.suffix.size());
  // The random part is taken from the end, since a final name before it can have any length. For a
  // package part, "kb1.msu.part-0a1b2c3d4e5f" splits into the head "kb1.msu.part-" and twelve
  // digits; the head then gives "kb1.msu".
  if (middle.size() < kTempRandomDigits || !isRandomPart(middle.substr(middle.size() - kTempRandomDigits))) return false;
  std::string_view head = middle.substr(0, middle.size() - kTempRandomDigits);
  // Without an infix nothing may stand before the random part, so one digit too many is refused
  // here.
  if (t.infix.empty()) return head.empty();
  // A final name before the infix: in the same folder, never empty.
  if (!HasSuffix(head, t.infix)) return false;
  std::string_view final = head.substr(0, head.size() - t.infix.size());
  if (final.empty() || final.find('/') != std::string_view::npos) return false;
  return t.finalName == nullptr || t.finalName(final);
}

bool IsTempName(std::string_view name, std::span<const TempName> names) {
  return std::any_of(names.begin(), names.end(), [&](const TempName& t) { return IsTempName(name, t); });
}

std::vector<std::string> SweepTempFiles(const std::string& dir, std::span<const TempName> names) {
  return SweepTempFiles(dir, {}, names);
}

std::vector<std::string> SweepTempFiles(const std::string& dir, std::string_view sub, std::span<const TempName> names) {
  std::vector<std::string> removed;
  platform::raw::HeldDir held(dir, sub);
  if (!held.open()) return removed;
  const std::string base = sub.empty() ? dir : JoinPath(dir, sub);
  // A fixed name is the one the file system answers to; the others are read
  // from the folder, whose names are as their writers made them.
  bool patterns = false;
  // Fixed names go first: one removed here is gone before the folder is listed, so it is not
  // reported twice.
  for (const auto& t : names) {
    if (!t.fixed) {
      patterns = true;
      continue;
    }
    std::string name(t.prefix);
    if (held.removeRegular(name)) removed.push_back(JoinPath(base, name));
  }
  if (patterns) {
    std::vector<std::string> listed;
    (void)held.list(listed);
    for (const auto& name : listed) {
      if (IsTempName(name, names) && held.removeRegular(name)) removed.push_back(JoinPath(base, name));
    }
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

namespace {

// The folders a writer makes and removes whole: a path in one of them is shown
// as the folder that holds it.
constexpr TempName kTempFolders[] = {temps::kBackupSnapshot, temps::kBackupDownload, temps::kRestoreStage};

// Where a write had no room: the folder of `path`, above any temporary folder.
std::string folderOf(std::string_view path) {
  // For "/data/.backup-snapshot-0a1b2c3d4e5f/db/x" the loop tests "", "data" and then the snapshot
  // folder, which starts at 6; end becomes 5 and the result is "/data". A path without a slash
  // gives an empty string.
  size_t end = path.rfind('/');
  if (end == std::string_view::npos) return "";
  for (size_t start = 0; start < end;) {
    size_t slash = path.find('/', start);
    if (IsTempName(path.substr(start, slash - start), kTempFolders)) {
      end = start > 0 ? start - 1 : 0;
      break;
    }
    start = slash + 1;
  }
  // An end of 0 still keeps one character: "/" for a file in the root, or "." for a relative path
  // that begins with a temporary folder, whose prefixes all start with a dot.
  return std::string(path.substr(0, end == 0 ? 1 : end));
}

}  // namespace

// Expects `e` to hold a system error, which supplies the errno, the words to cut out and the path.
std::string DiskFullText(const Error& e, std::string text) {
  const Error* sys = e.sysCause();
#ifdef EDQUOT
  const char* what = sys->sysErrno() == EDQUOT ? "the disk quota is used up" : "the disk is full";
#else
  const char* what = "the disk is full";
#endif
  const std::string own = sys->message();
  if (text == own) {
    text = "a file could not be written";
  } else if (size_t at = text.find(": " + own); at != std::string::npos) {
    // The 2 is the ": " before the system's words: "save: X" with the message X becomes "save".
    text.erase(at, own.size() + 2);
  }
  std::string folder = folderOf(sys->sysPath());
  if (folder.empty()) return fmt::format("{}: {}; free some space on it, then try again", what, text);
  return fmt::format("{}: {} (no room left in {}); free some space on that disk, then try again", what, text, folder);
}

}  // namespace corvane::core
