// Retained image versions: snapshots kept when a payload is replaced, pruning and
// rollback.


#include <algorithm>
#include <set>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/platform/file.h"
#include "internal/store/store.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

bool exists(const std::string& path) {
  return platform::StatPath(path).has_value();
}

std::vector<std::string> listNames(const std::string& dir) {
  // A folder that cannot be read lists nothing.
  return platform::ListDir(dir).value_or(std::vector<std::string>{});
}

// The N of a name "v<N>.wim", or -1.
int64_t versionOfName(std::string_view n) {
  if (n.size() < 6 || n.front() != 'v' || !core::HasSuffix(n, ".wim")) return -1;
  std::string_view digits = n.substr(1, n.size() - 5);
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

void Store::SetLineageKeep(int n) {
  std::lock_guard lk(mu_);
  lineageKeep_.store(n < 0 ? -1 : n);
}

int Store::keptVersionsFor(int keepSetting) {
  if (keepSetting < 0) return 0;
  if (keepSetting == 0) return 3;
  return keepSetting;
}

int Store::lineageKeepOrDefault() const { return keptVersionsFor(lineageKeep_.load()); }

std::pair<int64_t, bool> Store::currentVersionOrOne(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return {0, false};
  return {std::max<int64_t>(it->second.Version, 1), true};
}

Status Store::ReplacePayload(const std::string& id, const std::string& newPath, const Progress& progress) {
  ASSIGN_OR_RETURN(PayloadSwap swap, SwapPayload(id, newPath, progress));
  dropSwap(swap);
  std::lock_guard lk(mu_);
  return pruneLineageLocked(id);
}

Result<PayloadSwap> Store::SwapPayload(const std::string& id, const std::string& newPath, const Progress& progress) {
  auto [v, found] = currentVersionOrOne(id);
  if (!found) return Fail(Error(ErrImageNotFound));
  TRY(refuseCutShort(newPath));
  std::string payload = imagePath(id);
  PayloadSwap swap;
  swap.snapshot = lineagePath(id, v);
  bool linked = false;
  if (lineageKeepOrDefault() > 0 && !exists(swap.snapshot)) {
    TRY(core::MkdirAll(lineageDir(id), 0755));
    if (ops_.Link(payload, swap.snapshot)) {
      linked = true;
    } else if (auto st = copyFileAtomic(ops_, payload, swap.snapshot, progress); !st) {
      return Fail(core::Wrapf(st.error(), "keeping v{} for rollback: {}", v, st.error().message()));
    }
    swap.snapshotMade = true;
  } else {
    // No retained file made now: the previous payload is held by a link of its own.
    if (!exists(swap.snapshot)) swap.snapshot.clear();
    swap.held = holdPayload(id);
  }
  if (auto st = renameReplacing(ops_, newPath, payload); !st) {
    if (linked) (void)ops_.Remove(swap.snapshot);
    if (!swap.held.empty()) (void)ops_.Remove(swap.held);
    return Fail(core::Wrapf(st.error(), "moving the serviced image into place (is a deployment downloading it?): {}",
                            st.error().message()));
  }
  return swap;
}

std::string Store::holdPayload(const std::string& id) {
  std::string held = imagePath(id) + ".part-svc-prev-" + core::RandomHex(12);
  return ops_.Link(imagePath(id), held) ? held : std::string();
}

Status Store::putBackPayload(const std::string& id, const PayloadSwap& swap) {
  std::string payload = imagePath(id);
  Status st = Fail(Error("the previous version of the image was not kept"));
  if (!swap.held.empty()) {
    st = renameReplacing(ops_, swap.held, payload);
  } else if (!swap.snapshot.empty()) {
    // A retained file made for this change is moved back; one that was there before stays.
    st = swap.snapshotMade ? renameReplacing(ops_, swap.snapshot, payload)
                           : copyFileAtomic(ops_, swap.snapshot, payload, nullptr);
  }
  if (!st) return st;
  if (swap.snapshotMade) (void)ops_.Remove(swap.snapshot);
  return Ok();
}

void Store::dropSwap(const PayloadSwap& swap) {
  if (!swap.held.empty()) (void)ops_.Remove(swap.held);
}

std::vector<int64_t> Store::retainedVersionsLocked(const std::string& id) const {
  std::vector<int64_t> out;
  if (!validID(id)) return out;  // callers may pass an ID straight from a request
  for (const auto& n : listNames(lineageDir(id))) {
    if (int64_t v = versionOfName(n); v >= 0) out.push_back(v);
  }
  std::sort(out.rbegin(), out.rend());
  return out;
}

std::vector<int64_t> Store::RetainedVersions(const std::string& id) {
  std::lock_guard lk(mu_);
  return retainedVersionsLocked(id);
}

Status Store::pruneLineageLocked(const std::string& id) {
  auto versions = retainedVersionsLocked(id);
  size_t keep = static_cast<size_t>(lineageKeepOrDefault());
  for (size_t i = versions.size(); i > keep; --i) (void)ops_.Remove(lineagePath(id, versions[i - 1]));
  return Ok();
}

std::vector<Store::LineagePrune> Store::PlanPruneAllLineage(int keepSetting) {
  std::lock_guard lk(mu_);
  return planPruneAllLineageLocked(keepSetting);
}

std::vector<Store::LineagePrune> Store::planPruneAllLineageLocked(int keepSetting) {
  std::vector<std::pair<std::string, std::string>> images;
  for (const auto& [id, img] : catalog_) images.emplace_back(id, img.Name);
  std::sort(images.begin(), images.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  const size_t keep = static_cast<size_t>(keptVersionsFor(keepSetting));
  std::vector<LineagePrune> out;
  for (auto& [id, name] : images) {
    auto versions = retainedVersionsLocked(id);
    if (versions.size() <= keep) continue;
    out.push_back(LineagePrune{id, std::move(name), {versions.begin() + static_cast<ptrdiff_t>(keep), versions.end()}, {}});
  }
  return out;
}

std::vector<Store::LineagePrune> Store::PruneAllLineageListed() {
  std::lock_guard lk(mu_);
  std::vector<LineagePrune> out = planPruneAllLineageLocked(lineageKeep_.load());
  prunePlanLocked(out);
  return out;
}

namespace {
// The (image, version) pairs a list names.
std::set<std::pair<std::string, int64_t>> versionsOf(const std::vector<Store::LineagePrune>& list) {
  std::set<std::pair<std::string, int64_t>> out;
  for (const auto& p : list) {
    for (int64_t v : p.versions) out.emplace(p.id, v);
  }
  return out;
}
}  // namespace

bool Store::PlanConfirmed(const std::vector<LineagePrune>& plan, const std::vector<LineagePrune>& confirmed) {
  const auto agreed = versionsOf(confirmed);
  for (const auto& p : plan) {
    for (int64_t v : p.versions) {
      if (!agreed.count({p.id, v})) return false;
    }
  }
  return true;
}

std::vector<Store::LineagePrune> Store::PruneAllLineageConfirmed(int keepSetting,
                                                                 const std::vector<LineagePrune>& confirmed) {
  const auto agreed = versionsOf(confirmed);
  std::lock_guard lk(mu_);
  std::vector<LineagePrune> out;
  for (auto& p : planPruneAllLineageLocked(keepSetting)) {
    std::erase_if(p.versions, [&](int64_t v) { return !agreed.count({p.id, v}); });
    if (!p.versions.empty()) out.push_back(std::move(p));
  }
  prunePlanLocked(out);
  return out;
}

void Store::prunePlanLocked(std::vector<LineagePrune>& plan) {
  for (auto& p : plan) {
    std::vector<int64_t> planned = std::move(p.versions);
    p.versions.clear();
    // Oldest first, as a prune of one image goes.
    for (auto v = planned.rbegin(); v != planned.rend(); ++v) {
      (ops_.Remove(lineagePath(p.id, *v)) ? p.versions : p.failed).push_back(*v);
    }
    std::reverse(p.versions.begin(), p.versions.end());
    std::reverse(p.failed.begin(), p.failed.end());
  }
}

int Store::PruneAllLineage() {
  int removed = 0;
  for (const auto& p : PruneAllLineageListed()) removed += static_cast<int>(p.versions.size());
  return removed;
}

Result<ImageInfo> Store::Rollback(const std::string& id, int64_t version, const std::string& by) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return Fail(Error(ErrImageNotFound));
  std::string snapshot = lineagePath(id, version);
  if (!exists(snapshot)) return Fail(core::Errorf("store: no retained snapshot for version {}", version));
  int64_t v = std::max<int64_t>(it->second.Version, 1);
  TRY(core::MkdirAll(lineageDir(id), 0755));
  std::string payload = imagePath(id);
  // What the rollback changes is kept until the catalog has recorded it.
  PayloadSwap swap;
  swap.snapshot = lineagePath(id, v);
  if (!exists(swap.snapshot)) {
    TRY(copyFileAtomic(ops_, payload, swap.snapshot, nullptr));
    swap.snapshotMade = true;
  }
  swap.held = holdPayload(id);
  auto copied = copyFileHashed(ops_, snapshot, payload);
  if (!copied) {
    dropSwap(swap);
    if (swap.snapshotMade) (void)ops_.Remove(swap.snapshot);
    return Fail(copied.error());
  }
  ImageInfo& img = it->second;
  const ImageInfo before = img;
  core::Time t = now();
  img.SizeBytes = copied->bytes;
  img.SHA256 = copied->sha256;
  img.Version = v + 1;
  img.ServicedAt = t;
  ServiceRecord rec;
  rec.Time = t;
  rec.Description = fmt::format("rolled back to v{}", version);
  rec.By = by;
  rec.Result = "success";
  rec.RolledBackTo = version;
  rec.Version = v + 1;
  img.ServiceHistory.push_back(std::move(rec));
  if (auto st = saveLocked(); !st) {
    if (auto back = putBackPayload(id, swap); !back) {
      // The file is the rolled-back one now: the record in memory says so too, and
      // the next save of the catalog records it.
      core::log::Printf(
          "CRITICAL: image {}: the rollback to v{} could not be recorded ({}) and the previous file could not be put "
          "back ({}); the catalog will record the rollback at its next save",
          id, version, st.error().message(), back.error().message());
      return Fail(st.error());
    }
    img = before;
    return Fail(st.error());
  }
  dropSwap(swap);
  (void)pruneLineageLocked(id);
  return img;
}

int Store::RemoveServicingDebris() {
  int removed = 0;
  std::string dir = core::JoinPath(dir_, "images");
  for (std::string_view marker : {".part-svc-", ".part-new-"}) {
    for (const auto& n : listNames(dir)) {
      if (n.find(marker) == std::string::npos) continue;
      if (ops_.Remove(core::JoinPath(dir, n))) ++removed;
    }
  }
  return removed;
}

}  // namespace corvane::store
