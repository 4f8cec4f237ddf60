#include "internal/server/servicing/filecopy.h"

#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/scope.h"
#include "internal/fileutil/fileutil.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"

namespace corvane::server {

namespace {

std::string baseName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string dirName(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

core::Result<std::string> copyToTemp(const core::Context& ctx, const std::string& source, const std::string& folder,
                                     std::string_view pattern, const CopyProgress& progress,
                                     const ExtraWriter& extra) {
  ASSIGN_OR_RETURN(platform::InputFile in, platform::InputFile::Open(source));
  in.adviseSequential();
  int64_t size = in.size().value_or(0);

  size_t star = pattern.find('*');
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  auto tmp = core::CreateTemp(folder, prefix, suffix);
  if (!tmp) return core::Fail(tmp.error());
  int out = tmp->fd;
  std::string path = tmp->path;
  bool ok = false;
  auto cleanup = core::ScopeGuard([&] {
    if (out >= 0) (void)platform::CloseFile(out, path);
    if (!ok) (void)platform::RemoveFile(path);
  });
  (void)platform::SetFileMode(out, 0644, path);

  // Without a second consumer the kernel copies the bytes (no trip through user
  // space); with one, or where the kernel cannot, they are read and written here.
  // Where the file system shares blocks between files, the copy is a clone.
  bool kernelCopy = !extra;
  if (kernelCopy && size > 0 && platform::CloneFileInto(out, in.fd())) {
    if (auto st = ctx.err(); !st) return core::Fail(st.error());
    if (progress) progress(size, size);
    TRY(platform::CloseFile(std::exchange(out, -1), path));
    ok = true;
    return path;
  }
  std::unique_ptr<char[]> buf;
  int64_t total = 0;
  for (;;) {
    if (auto st = ctx.err(); !st) return core::Fail(st.error());
    size_t n = 0;
    if (kernelCopy) {
      bool unsupported = false;
      ASSIGN_OR_RETURN(n, platform::KernelCopy(in.fd(), out, kCopyChunk, path, total == 0, unsupported));
      if (unsupported) {
        kernelCopy = false;
        continue;
      }
    } else {
      if (!buf) buf.reset(new char[kCopyChunk]);
      ASSIGN_OR_RETURN(n, in.read(buf.get(), kCopyChunk));
      if (n > 0) {
        std::string_view chunk(buf.get(), n);
        TRY(core::WriteAll(out, chunk, path));
        if (extra) extra(chunk);
      }
    }
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    if (progress) progress(total, size);
  }
  TRY(platform::CloseFile(std::exchange(out, -1), path));
  ok = true;
  return path;
}

core::Status copyFileProgress(const core::Context& ctx, const std::string& source, const std::string& destination,
                              const ExtraWriter& extra, const CopyProgress& progress) {
  ASSIGN_OR_RETURN(std::string tmp,
                   copyToTemp(ctx, source, dirName(destination), baseName(destination) + ".part-*", progress, extra));
  // On disk before it takes its name: a manifest that names it may be saved next.
  // Windows renames onto a file that is there only through the replace.
  auto st = platform::SyncFile(tmp);
  if (st) st = platform::ReplaceFile(tmp, destination);
  if (!st) (void)platform::RemoveFile(tmp);
  return st;
}

BackgroundFlush::BackgroundFlush(std::string path) {
  // Without a thread to spare the kernel writes the pages out on its own schedule.
  try {
    thread_ = std::thread([path = std::move(path)] {
      platform::StartWriteBack(path);
    });
  } catch (const std::system_error&) {
  }
}

BackgroundFlush::~BackgroundFlush() {
  if (thread_.joinable()) thread_.join();
}

std::pair<int64_t, std::string> fileSizeAndSHA(const std::string& path) {
  auto d = fileutil::SHA256File(path);
  if (!d) return {0, {}};
  return {d->bytes, d->sha256};
}

std::string fmtBytesShort(int64_t n) {
  constexpr int64_t kGiB = int64_t{1} << 30;
  constexpr int64_t kMiB = int64_t{1} << 20;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n < kMiB) return fmt::format("{} B", n);
  return fmt::format("{:.0f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
}

}  // namespace corvane::server
