#include "internal/core/temp_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/core/files.h"
#include "internal/core/text.h"

namespace corvane::core {

bool IsTempName(std::string_view name, const TempName& t) {
  std::string lower = AsciiLower(name);
  if (t.fixed) return lower == t.prefix;
  if (lower.size() <= t.prefix.size() + t.suffix.size()) return false;
  if (!HasPrefix(lower, t.prefix) || !HasSuffix(lower, t.suffix)) return false;
  // The random part: never empty, and no folder of its own.
  std::string_view middle = std::string_view(lower).substr(t.prefix.size(), lower.size() - t.prefix.size() - t.suffix.size());
  if (middle.find('/') != std::string_view::npos) return false;
  if (t.infix.empty()) return true;
  // A final name before the infix, the writer's random hex digits after it.
  size_t at = middle.rfind(t.infix);
  if (at == std::string_view::npos || at == 0 || at + t.infix.size() == middle.size()) return false;
  std::string_view random = middle.substr(at + t.infix.size());
  return std::all_of(random.begin(), random.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool IsTempName(std::string_view name, std::span<const TempName> names) {
  return std::any_of(names.begin(), names.end(), [&](const TempName& t) { return IsTempName(name, t); });
}

std::vector<std::string> SweepTempFiles(const std::string& dir, std::span<const TempName> names) {
  std::vector<std::string> removed;
  std::error_code ec;
  // increment(ec), not ++: a folder that cannot be read to its end ends the sweep
  // instead of throwing out of it.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!IsTempName(name, names)) continue;
    std::string full = JoinPath(dir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(full.c_str()) == 0) removed.push_back(std::move(full));
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

}  // namespace corvane::core
