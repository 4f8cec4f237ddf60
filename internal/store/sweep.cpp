// The start-up sweep of a store: debris of writes a crash interrupted and payloads
// no record names.

#include <algorithm>
#include <set>

#include "internal/core/files.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"

namespace corvane::store {

namespace {

struct Entry {
  std::string name;
  bool dir = false;
};

// Lists a folder as name and folder flag, sorted by name so that the sweep handles entries and
// reports them in a stable order. A folder that cannot be listed gives an empty list, and an entry
// whose status cannot be read counts as no folder.
std::vector<Entry> entriesOf(const std::string& dir) {
  std::vector<Entry> out;
  if (auto names = platform::ListDir(dir)) {
    for (auto& n : *names) {
      auto st = platform::LinkStatPath(core::JoinPath(dir, n));
      bool isDir = st && st->isDir();
      out.push_back({std::move(n), isDir});
    }
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The names the store's own writes give their temporary files: an upload's
// "<id>.wim.part", a copy's "<name>.part-<digits>", a record file's "<name>.tmp".
bool temporaryName(std::string_view n) {
  return core::HasSuffix(n, ".part") || n.find(".part-") != std::string_view::npos || core::HasSuffix(n, ".tmp");
}

// "<12 hex>" + suffix, the ID in lower case; else empty.
std::string idOf(std::string_view n, std::string_view suffix) {
  if (!core::HasSuffix(n, suffix)) return "";
  std::string id(n.substr(0, n.size() - suffix.size()));
  if (!validID(id)) return "";
  // Lower case matches the sets in SweepAtStart: "0A1B2C3D4E5F.wim" with ".wim" yields
  // "0a1b2c3d4e5f".
  return core::ToLower(id);
}

}  // namespace

std::string Store::quarantineDir() const { return core::JoinPath(dir_, "quarantine"); }

// Holds mu_ for the whole sweep. Temporary files are removed on the way, while unreferenced
// payloads are first collected and moved only at the end. Whatever could not be removed or moved
// stays in place and is not reported.
Store::StartSweep Store::SweepAtStart(const std::vector<std::string>& heldImageIDs) {
  std::lock_guard lk(mu_);
  StartSweep out;
  auto removeTemp = [&](const std::string& path) {
    if (platform::RemoveFile(path)) out.removedTemps.push_back(path);
  };

  for (const char* name : {"catalog.json.tmp", "categories.json.tmp", "drivers.json.tmp", "profiles.json.tmp",
                           ".corvane-write-test"}) {
    std::string p = core::JoinPath(dir_, name);
    // Only a regular file is removed; anything else under one of these names stays.
    if (auto st = platform::LinkStatPath(p); st && st->isRegular()) removeTemp(p);
  }
  for (auto& p : core::SweepTempFiles(dir_, {&core::temps::kSaveKeptCopy, 1})) out.removedTemps.push_back(std::move(p));

  std::set<std::string> images, drivers;
  for (const auto& [id, img] : catalog_) images.insert(core::ToLower(id));
  // A held image counts as referenced even without a catalog record.
  for (const auto& id : heldImageIDs) images.insert(core::ToLower(id));
  for (const auto& [id, d] : drivers_) drivers.insert(core::ToLower(id));

  std::vector<std::pair<std::string, std::string>> unreferenced;  // folder, name
  const std::string imagesDir = core::JoinPath(dir_, "images");
  for (const auto& e : entriesOf(imagesDir)) {
    std::string path = core::JoinPath(imagesDir, e.name);
    if (e.dir) {
      std::string id = idOf(e.name, ".lineage");
      if (id.empty()) continue;
      // An unknown lineage folder is moved whole, contents untouched; a known one is only cleared
      // of temporary files.
      if (!images.contains(id)) {
        unreferenced.emplace_back(imagesDir, e.name);
        continue;
      }
      for (const auto& v : entriesOf(path)) {
        if (!v.dir && temporaryName(v.name)) removeTemp(core::JoinPath(path, v.name));
      }
      continue;
    }
    if (temporaryName(e.name)) {
      removeTemp(path);
    } else if (std::string id = idOf(e.name, ".wim"); !id.empty() && !images.contains(id)) {
      unreferenced.emplace_back(imagesDir, e.name);
    }
  }
  const std::string driversDir = core::JoinPath(dir_, "drivers");
  for (const auto& e : entriesOf(driversDir)) {
    if (e.dir) continue;
    if (temporaryName(e.name)) {
      removeTemp(core::JoinPath(driversDir, e.name));
    } else if (std::string id = idOf(e.name, ".zip"); !id.empty() && !drivers.contains(id)) {
      unreferenced.emplace_back(driversDir, e.name);
    }
  }
  // Returning here keeps an empty quarantine folder from being created.
  if (unreferenced.empty()) return out;

  // Moved, never deleted: a record that names one may come back with a restore,
  // and an administrator decides what goes.
  const std::string q = quarantineDir();
  if (!core::MkdirAll(q, 0755)) return out;
  for (const auto& [folder, name] : unreferenced) {
    std::string target = core::JoinPath(q, name);
    // Each try starts from the plain name, so suffixes do not pile up: with "a.zip" and "a.zip.1"
    // taken, the target is "a.zip.2". An earlier quarantined file is thus not overwritten.
    for (int n = 1; core::PathExists(target); ++n) target = core::JoinPath(q, fmt::format("{}.{}", name, n));
    // The name reported is the one the payload had in its folder, without the added number.
    if (ops_.Rename(core::JoinPath(folder, name), target)) out.quarantined.push_back(name);
  }
  return out;
}

}  // namespace corvane::store
