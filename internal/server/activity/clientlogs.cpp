/*
 * Receives log files from clients into one directory, lists them, opens them and deletes the
 * oldest once a count or size limit is exceeded. A log's serial, session and kind exist only in
 * its file name, so building and parsing names have to agree. Saving streams the body to a
 * temporary file, flushes and closes it, and only then renames it to its final name and prunes;
 * the mutex covers just those last two steps. Listing and opening read the directory without the
 * mutex.
 */
#include "internal/server/activity/clientlogs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <re2/re2.h>

#include "internal/core/files.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"

namespace corvane::server {

using core::Error;
using core::Fail;

namespace {

// Size of the one buffer a save reuses, so memory does not grow with the log.
constexpr size_t kSaveChunk = 64 * 1024;

core::Time modTime(const platform::FileStatus& st) {
  return core::Time(core::Time::Nanos(std::chrono::nanoseconds(st.modTimeNanos)));
}

// The listing's errors as the store has always told them.
Error listError(const Error& e, const std::string& dir) {
  // Only messages that begin with "readdir " are reworded; other errors pass unchanged.
  return core::HasPrefix(e.message(), "readdir ") ? platform::RetellSystemError(e, "readdirent", dir) : e;
}

}  // namespace

// A serial may itself contain hyphens: "PC-7-12345678-123456-dism-a.log" gives serial "PC-7",
// session "12345678-123456" and kind "dism-a". Without a dism part the kind is "session", and
// without a serial the field stays empty. Size and time are left for the caller to fill.
std::optional<ClientLogInfo> parseClientLogName(std::string_view name) {
  static const RE2 re(R"(^(?:([A-Za-z0-9_-]+)-)?(\d{8}-\d{6})(?:-(dism-[A-Za-z0-9_-]+))?\.log$)");
  std::string serial, session, kind;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re, &serial, &session, &kind)) return std::nullopt;
  return ClientLogInfo{.Name = std::string(name),
                       .Serial = std::move(serial),
                       .Session = std::move(session),
                       .Kind = kind.empty() ? "session" : std::move(kind)};
}

std::string clientLogBaseName(std::string_view serial, std::string_view session) {
  if (serial.empty()) return std::string(session);
  std::string base(serial);
  base += '-';
  base += session;
  return base;
}

// Reads a requested number of entries leniently: with `count` 20, "+5" gives 5, while "0", "-3",
// "abc", "50" and a number too large for 64 bits all give 20. The result never exceeds `count`.
size_t clientLogLimit(std::string_view text, size_t count) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return count;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return count;
  return n > 0 && n < count ? static_cast<size_t>(n) : count;
}

// Returns the number of bytes stored, which is less than the body's length if the log was cut. A
// negative `declared` means the length is unknown, and space is then reserved for the full
// maximum.
core::Result<int64_t> clientLogStore::save(const std::string& base, core::Reader& body, int64_t declared) {
  TRY(core::MkdirAll(dir_, 0700));
  // Whatever the body turns out to be, no more than the cut is ever written.
  const int64_t most = declared >= 0 ? std::min(declared, kClientLogMaxBytes) : kClientLogMaxBytes;
  // The hold lives until the function returns, so it spans the writing as well as the rename.
  ASSIGN_OR_RETURN(platform::ReserveHold hold,
                   platform::HoldReserve(dir_, static_cast<uint64_t>(most), limits_.reserve, "the client log",
                                         limits_.space));
  ASSIGN_OR_RETURN(core::TempFile tmp, core::CreateTemp(dir_, core::temps::kClientLog.prefix, core::temps::kClientLog.suffix));
  bool renamed = false;
  // Runs on every way out: closes the descriptor if it is still open and deletes the temporary
  // file unless it became the log.
  core::ScopeGuard cleanup([&] {
    if (tmp.fd >= 0) (void)platform::CloseFile(tmp.fd, tmp.path);
    if (!renamed) (void)platform::RemoveFile(tmp.path);
  });
  std::string buf(kSaveChunk, '\0');
  int64_t stored = 0;
  // At the maximum the loop simply ends: the rest of the body stays unread and the shortened log
  // is saved as a success.
  while (stored < kClientLogMaxBytes) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kSaveChunk, kClientLogMaxBytes - stored));
    auto n = body.Read(std::span<char>(buf.data(), want));
    if (!n) {
      // Carries errClientLogBody as its cause, so the caller can tell a broken upload from a
      // failure to write.
      return Fail(Error::WithCause(fmt::format("{}: {}", errClientLogBody.text(), n.error().message()),
                                   Error(errClientLogBody)));
    }
    if (*n == 0) break;
    TRY(core::WriteAll(tmp.fd, std::string_view(buf.data(), *n), tmp.path));
    stored += static_cast<int64_t>(*n);
  }
  int fd = tmp.fd;
  // Cleared before closing, so the cleanup cannot close the same number again after it may have
  // been reused for another file.
  tmp.fd = -1;
  auto flushed = platform::FlushFile(fd, tmp.path);
  // The file is closed even if flushing failed, and the first of the two errors is the one
  // reported.
  if (auto closed = platform::CloseFile(fd, tmp.path); !closed && flushed) flushed = Fail(closed.error());
  TRY(flushed);
  const std::string name = base + ".log";
  const std::string path = core::JoinPath(dir_, name);
  // Taken only now, so a slow upload does not hold up other saves.
  std::lock_guard lk(mu_);
  TRY(platform::ReplaceFile(tmp.path, path));
  renamed = true;
  if (auto st = pruneLocked(name); !st) {
    // The log itself is stored; the next save tries the pruning again.
    core::log::Printf("WARNING: prune client logs: {}", st.error());
  }
  return stored;
}

// The caller must hold `mu_`. A limit of zero or less is switched off, and `keep`, the log just
// saved, is spared even when it is the oldest.
core::Status clientLogStore::pruneLocked(const std::string& keep) {
  if (limits_.maxLogs <= 0 && limits_.maxBytes <= 0) return core::Ok();
  struct logFile {
    std::string name;
    int64_t size;
    int64_t mtime;
  };
  std::vector<logFile> files;
  int64_t total = 0;
  {
    auto names = platform::ListDir(dir_);
    if (!names) return Fail(listError(names.error(), dir_));
    for (const std::string& name : *names) {
      // Every stored log counts, also one whose name is never listed.
      if (name.size() <= 4 || std::string_view(name).substr(name.size() - 4) != ".log" || name.front() == '.') continue;
      // Looks at the entry itself, so a symbolic link is not counted as a log; a file that has
      // vanished meanwhile is skipped.
      auto st = platform::LinkStatPath(core::JoinPath(dir_, name));
      if (!st || !st->isRegular()) continue;
      files.push_back({name, st->size, st->modTimeNanos});
      total += st->size;
    }
  }
  size_t left = files.size();
  auto over = [&] {
    return (limits_.maxLogs > 0 && left > static_cast<size_t>(limits_.maxLogs)) ||
           (limits_.maxBytes > 0 && total > limits_.maxBytes);
  };
  if (!over()) return core::Ok();
  // Oldest first, with the name deciding between equal times so that the choice is repeatable.
  std::sort(files.begin(), files.end(), [](const logFile& a, const logFile& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.name < b.name;
  });
  for (const auto& f : files) {
    // Stops as soon as both limits are met, and always leaves one log even if that alone exceeds
    // the size limit.
    if (!over() || left <= 1) break;
    if (f.name == keep) continue;
    const std::string p = core::JoinPath(dir_, f.name);
    // A file that is already gone counts as removed.
    if (auto rm = platform::RemoveFile(p); !rm && !rm.error().isNotExist()) return Fail(rm.error());
    --left;
    total -= f.size;
  }
  return core::Ok();
}

core::Result<std::vector<ClientLogInfo>> clientLogStore::list(std::string_view serial, std::string_view session) const {
  std::vector<ClientLogInfo> out;
  auto names = platform::ListDir(dir_);
  if (!names) {
    // The directory is created by the first save, so its absence means no logs yet.
    if (names.error().isNotExist()) return out;
    return Fail(listError(names.error(), dir_));
  }
  const std::string serialKey = core::AsciiLower(serial);
  for (const std::string& name : *names) {
    auto info = parseClientLogName(name);
    if (!info) continue;
    auto st = platform::LinkStatPath(core::JoinPath(dir_, name));
    // Directories are left out, but an entry whose status cannot be read is still listed, with its
    // size and time unset.
    if (st && st->isDir()) continue;
    // The serial is compared without regard to ASCII case, the session exactly.
    if (!serial.empty() && core::AsciiLower(info->Serial) != serialKey) continue;
    if (!session.empty() && info->Session != session) continue;
    if (st) {
      info->SizeBytes = st->size;
      info->ModifiedAt = modTime(*st);
    }
    out.push_back(std::move(*info));
  }
  std::sort(out.begin(), out.end(),
            [](const ClientLogInfo& a, const ClientLogInfo& b) { return a.ModifiedAt > b.ModifiedAt; });
  return out;
}

core::Result<openClientLog> clientLogStore::open(std::string_view name) const {
  // The name pattern has no room for a path separator, so a name that passes refers to an entry
  // directly in `dir_`.
  if (!parseClientLogName(name)) return Fail(Error(errNoSuchLog));
  const std::string path = core::JoinPath(dir_, name);
  auto file = platform::InputFile::Open(path);
  if (!file) {
    if (file.error().isNotExist()) return Fail(Error(errNoSuchLog));
    return Fail(file.error());
  }
  // Asks the opened file rather than the path, so type and size belong to the very file that is
  // returned.
  ASSIGN_OR_RETURN(platform::FileStatus st, file->status());
  if (!st.isRegular()) return Fail(Error(errNoSuchLog));
  return openClientLog(std::move(*file), st.size);
}

}  // namespace corvane::server
