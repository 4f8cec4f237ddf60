// Retained image versions: snapshots kept when a payload is replaced, pruning and
// rollback.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/core/timefmt.h"
#include "internal/store/store.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
  }
  return names;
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

int Store::lineageKeepOrDefault() const {
  int k = lineageKeep_.load();
  if (k < 0) return 0;
  if (k == 0) return 3;
  return k;
}

std::pair<int64_t, bool> Store::currentVersionOrOne(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = catalog_.find(id);
  if (it == catalog_.end()) return {0, false};
  return {std::max<int64_t>(it->second.Version, 1), true};
}

Status Store::ReplacePayload(const std::string& id, const std::string& newPath, const Progress& progress) {
  auto [v, found] = currentVersionOrOne(id);
  if (!found) return Fail(Error(ErrImageNotFound));
  std::string payload = imagePath(id);
  std::string snapshot = lineagePath(id, v);
  bool linked = false;
  if (lineageKeepOrDefault() > 0 && !exists(snapshot)) {
    TRY(core::MkdirAll(lineageDir(id), 0755));
    if (ops_.Link(payload, snapshot)) {
      linked = true;
    } else if (auto st = copyFileAtomic(ops_, payload, snapshot, progress); !st) {
      return Fail(core::Wrapf(st.error(), "keeping v{} for rollback: {}", v, st.error().message()));
    }
  }
  if (auto st = renameReplacing(ops_, newPath, payload); !st) {
    if (linked) (void)ops_.Remove(snapshot);
    return Fail(core::Wrapf(st.error(), "moving the serviced image into place (is a deployment downloading it?): {}",
                            st.error().message()));
  }
  return pruneLineage(id);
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

Status Store::pruneLineage(const std::string& id) {
  auto versions = retainedVersionsLocked(id);
  size_t keep = static_cast<size_t>(lineageKeepOrDefault());
  for (size_t i = versions.size(); i > keep; --i) (void)ops_.Remove(lineagePath(id, versions[i - 1]));
  return Ok();
}

int Store::PruneAllLineage() {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, img] : catalog_) ids.push_back(id);
  }
  int removed = 0;
  size_t keep = static_cast<size_t>(lineageKeepOrDefault());
  for (const auto& id : ids) {
    auto versions = retainedVersionsLocked(id);
    for (size_t i = versions.size(); i > keep; --i) {
      if (ops_.Remove(lineagePath(id, versions[i - 1]))) ++removed;
    }
  }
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
  if (std::string current = lineagePath(id, v); !exists(current)) {
    TRY(copyFileAtomic(ops_, payload, current, nullptr));
  }
  ASSIGN_OR_RETURN(HashedCopy copied, copyFileHashed(ops_, snapshot, payload));
  ImageInfo& img = it->second;
  core::Time t = now();
  img.SizeBytes = copied.bytes;
  img.SHA256 = copied.sha256;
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
  TRY(saveLocked());
  (void)pruneLineage(id);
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
