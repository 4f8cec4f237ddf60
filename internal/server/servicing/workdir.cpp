#include "internal/server/servicing/workdir.h"

#include <chrono>
#include <filesystem>

#include "internal/core/context.h"
#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"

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
  ASSIGN_OR_RETURN(w.lock_, platform::OutputFile::Create(marker, 0600, platform::OutputFile::Open::kExclusive));
  TRY(platform::TryLockFile(w.lock_.fd(), marker));
  TRY(w.lock_.write(owner));
  return w;
}

workDir::workDir(workDir&& o) noexcept : path_(std::move(o.path_)), lock_(std::move(o.lock_)) { o.path_.clear(); }

workDir& workDir::operator=(workDir&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    o.path_.clear();
    lock_ = std::move(o.lock_);
  }
  return *this;
}

workDir::~workDir() { release(); }

void workDir::release() {
  // The folder goes while the lock is held: a sweep never sees it half removed.
  // Windows keeps an open file's name, and so its folder, until the file closes:
  // what is left then goes once the lock is let go.
  bool removed = path_.empty() || core::RemoveAll(path_).has_value();
  if (lock_.isOpen()) (void)lock_.close();
  if (!removed) (void)core::RemoveAll(path_);
  path_.clear();
}

std::string systemTempDir() {
  std::error_code ec;
  auto t = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  // As UTF-8: the narrow form on Windows is the ANSI code page's.
  const std::u8string u8 = t.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string workOwner(const std::string& dataDir) {
  return core::CleanPath(platform::AbsolutePath(dataDir).value_or(dataDir));
}

workSweep sweepWorkDirs(const std::string& tempRoot, const std::string& owner, DismTool& dism) {
  workSweep out;
  std::vector<std::string> candidates;
  auto names = platform::ListDir(tempRoot);
  if (!names) {
    core::log::Printf("servicing: could not list {} for leftover work folders: {}", tempRoot,
                      platform::SystemWords(names.error()));
  }
  for (const std::string& name : names ? *names : std::vector<std::string>{}) {
    bool ours = false;
    for (std::string_view p : {kServiceWorkPrefix, kUploadWorkPrefix, kAppScanWorkPrefix}) {
      ours = ours || core::HasPrefix(name, p);
    }
    if (!ours) continue;
    std::string dir = core::JoinPath(tempRoot, name);
    if (auto st = platform::LinkStatPath(dir); st && st->isDir()) candidates.push_back(std::move(dir));
  }

  std::vector<std::string> mounts;
  for (const auto& dir : candidates) {
    std::string marker = core::JoinPath(dir, kWorkOwnerFile);
    auto in = platform::InputFile::OpenNoFollow(marker);
    if (!in) continue;  // not provably ours
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = in->read(buf, sizeof buf);
      if (!n || *n == 0 || text.size() >= 65536) break;
      text.append(buf, *n);
    }
    // Another server's, or one still in use by a running process.
    if (text != owner || !platform::TryLockFile(in->fd(), marker)) continue;
    std::string mount = core::JoinPath(dir, "mount");
    if (auto st = platform::LinkStatPath(mount); st && st->isDir()) {
      ++out.mounts;
      auto [ctx, cancel] = core::Context::WithTimeout(core::Context(), kSweepDismTime);
      dism.runDismProgress(ctx, {}, {"/Unmount-Image", "/MountDir:" + mount, "/Discard"});
      cancel();
    }
    auto rm = core::RemoveAll(dir);
    if (!rm) {
      // Windows keeps the open marker's name until it closes, and so the folder.
      in = platform::InputFile();
      rm = core::RemoveAll(dir);
    }
    if (!rm) {
      core::log::Printf("WARNING: could not remove the leftover work folder {}: {}", dir, rm.error().message());
    } else {
      out.removed.push_back(dir);
    }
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
