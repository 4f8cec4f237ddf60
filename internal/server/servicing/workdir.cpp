#include "internal/server/servicing/workdir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"

namespace corvane::server {

namespace {

// A crashed DISM may hang on its own leftovers: the sweep must not hold the start.
constexpr std::chrono::minutes kSweepDismTime{5};

}  // namespace

core::Result<workDir> workDir::make(const std::string& tempRoot, std::string_view prefix, const std::string& owner) {
  ASSIGN_OR_RETURN(std::string dir, core::MakeTempDir(tempRoot, prefix));
  workDir w;
  w.path_ = dir;
  std::string marker = core::JoinPath(dir, kWorkOwnerFile);
  int fd = ::open(marker.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", marker));
  w.lockFd_ = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return core::Fail(core::Error::FromErrno("lock", marker));
  TRY(core::WriteAll(fd, owner, marker));
  return w;
}

workDir::workDir(workDir&& o) noexcept : path_(std::move(o.path_)), lockFd_(std::exchange(o.lockFd_, -1)) {
  o.path_.clear();
}

workDir& workDir::operator=(workDir&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    o.path_.clear();
    lockFd_ = std::exchange(o.lockFd_, -1);
  }
  return *this;
}

workDir::~workDir() { release(); }

void workDir::release() {
  // The folder goes while the lock is held: a sweep never sees it half removed.
  if (!path_.empty()) core::RemoveAll(path_);
  if (lockFd_ >= 0) ::close(lockFd_);
  path_.clear();
  lockFd_ = -1;
}

std::string workOwner(const std::string& dataDir) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(dataDir, ec);
  return core::CleanPath(ec ? dataDir : abs.string());
}

workSweep sweepWorkDirs(const std::string& tempRoot, const std::string& owner, DismTool& dism) {
  workSweep out;
  std::error_code ec;
  std::vector<std::string> candidates;
  for (std::filesystem::directory_iterator it(tempRoot, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    bool ours = false;
    for (std::string_view p : {kServiceWorkPrefix, kUploadWorkPrefix, kAppScanWorkPrefix}) {
      ours = ours || core::HasPrefix(name, p);
    }
    std::error_code dec;
    if (ours && it->is_directory(dec) && !it->is_symlink(dec)) candidates.push_back(it->path().string());
  }
  if (ec) core::log::Printf("servicing: could not list {} for leftover work folders: {}", tempRoot, ec.message());

  std::vector<std::string> mounts;
  for (const auto& dir : candidates) {
    std::string marker = core::JoinPath(dir, kWorkOwnerFile);
    int fd = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // not provably ours
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536;) text.append(buf, n);
    // Another server's, or one still in use by a running process.
    if (text != owner || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    std::string mount = core::JoinPath(dir, "mount");
    struct stat st {};
    if (::lstat(mount.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      ++out.mounts;
      auto [ctx, cancel] = core::Context::WithTimeout(core::Context(), kSweepDismTime);
      dism.runDismProgress(ctx, {}, {"/Unmount-Image", "/MountDir:" + mount, "/Discard"});
      cancel();
    }
    if (auto rm = core::RemoveAll(dir); !rm) {
      core::log::Printf("WARNING: could not remove the leftover work folder {}: {}", dir, rm.error().message());
    } else {
      out.removed.push_back(dir);
    }
    ::close(fd);
  }
  if (out.mounts > 0) {
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context(), kSweepDismTime);
    auto r = dism.runDismProgress(ctx, {}, {"/Cleanup-Mountpoints"});
    cancel();
    if (!r.status) {
      core::log::Printf("WARNING: DISM could not clean up stale mount points: {}", firstError(r.output, r.status.error()));
    }
  }
  return out;
}

}  // namespace corvane::server
