#include "internal/server/servicing/filecopy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "internal/core/files.h"
#include "internal/core/scope.h"
#include "internal/fileutil/fileutil.h"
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
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(core::Error::FromErrno("open", source));
  auto closeIn = core::ScopeGuard([&] { ::close(in); });
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  struct stat st {};
  int64_t size = ::fstat(in, &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;

  size_t star = pattern.find('*');
  std::string_view prefix = pattern.substr(0, star);
  std::string_view suffix = star == std::string_view::npos ? std::string_view() : pattern.substr(star + 1);
  auto tmp = core::CreateTemp(folder, prefix, suffix);
  if (!tmp) return core::Fail(tmp.error());
  int out = tmp->fd;
  std::string path = tmp->path;
  bool ok = false;
  auto cleanup = core::ScopeGuard([&] {
    if (out >= 0) ::close(out);
    if (!ok) ::unlink(path.c_str());
  });
  ::fchmod(out, 0644);

  // Without a second consumer the kernel copies the bytes (no trip through user
  // space); with one, or where the kernel cannot, they are read and written here.
  // Where the file system shares blocks between files, the copy is a clone.
  bool kernelCopy = !extra;
  if (kernelCopy && size > 0 && ::ioctl(out, FICLONE, in) == 0) {
    if (auto st = ctx.err(); !st) return core::Fail(st.error());
    if (progress) progress(size, size);
    int fd = std::exchange(out, -1);
    if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close", path));
    ok = true;
    return path;
  }
  std::unique_ptr<char[]> buf;
  int64_t total = 0;
  for (;;) {
    if (auto st = ctx.err(); !st) return core::Fail(st.error());
    ssize_t n = -1;
    if (kernelCopy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                    errno == EBADF || errno == EPERM) && total == 0) {
        kernelCopy = false;
        continue;
      }
      if (n < 0) return core::Fail(core::Error::FromErrno("copying to", path));
    } else {
      if (!buf) buf.reset(new char[kCopyChunk]);
      n = ::read(in, buf.get(), kCopyChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::Error::FromErrno("read", source));
      if (n > 0) {
        std::string_view chunk(buf.get(), static_cast<size_t>(n));
        TRY(core::WriteAll(out, chunk, path));
        if (extra) extra(chunk);
      }
    }
    if (n == 0) break;
    total += n;
    if (progress) progress(total, size);
  }
  int fd = std::exchange(out, -1);
  if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close", path));
  ok = true;
  return path;
}

core::Status copyFileProgress(const core::Context& ctx, const std::string& source, const std::string& destination,
                              const ExtraWriter& extra, const CopyProgress& progress) {
  ASSIGN_OR_RETURN(std::string tmp,
                   copyToTemp(ctx, source, dirName(destination), baseName(destination) + ".part-*", progress, extra));
  // On disk before it takes its name: a manifest that names it may be saved next.
  auto st = platform::SyncFile(tmp);
  if (st) st = platform::ReplaceFile(tmp, destination);
  if (!st) ::unlink(tmp.c_str());
  return st;
}

BackgroundFlush::BackgroundFlush(std::string path) {
  // Without a thread to spare the kernel writes the pages out on its own schedule.
  try {
    thread_ = std::thread([path = std::move(path)] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return;
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      ::close(fd);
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
