/*
 * Writes the server's files into a backup ZIP in two stages: first each source is copied into a
 * private snapshot folder inside the data folder, then the archive is built from the copies. The
 * locks on live data are thus held for the copying or opening, not for compression. Settings and
 * events that the server would read differently are rewritten in the copy, never in the live file.
 * The ZIP goes to a temporary file, is flushed, closed and read back through the restore
 * validation, and replaces the destination only after passing. Scope guards remove the snapshot
 * and the temporary file on each early return.
 */
#include "internal/server/backup/writer.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <shared_mutex>

#include "internal/core/files.h"
#include "internal/core/json_writer.h"
#include "internal/core/log.h"
#include "internal/core/scope.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/server/activity/events.h"
#include "internal/server/backup/validate.h"
#include "internal/server/library/current_store.h"
#include "internal/server/settings/config.h"

namespace corvane::server {

using core::Errorf;
using core::Fail;
using core::Wrapf;

// A function-local static is built on first use, and C++ makes that safe between threads.
// createBackupArchive takes this mutex itself; createBackupArchiveLocked does not, so its callers
// must hold it already. The mutex is not recursive.
std::mutex& backupMutex() {
  static std::mutex mu;
  return mu;
}

// Clearing the path makes a second call do nothing, so a guard and an explicit call may both run.
void backupSourceSnapshot::cleanup() {
  if (!stageDir.empty()) (void)core::RemoveAll(stageDir);
  stageDir.clear();
}

namespace {

// Owns a descriptor until it goes out of scope. There is no error to report from a destructor, so
// a path that cares about the result of closing takes the descriptor out with release() and closes
// it itself.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) (void)platform::CloseFile(fd, "");
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

enum class sourceState { open, missing };

// Opens the source without following a link and checks the opened file itself;
// `anySize` leaves the size to the caller.
core::Result<sourceState> openSource(const backupFilePolicy& row, platform::InputFile& out, bool anySize = false,
                                     int64_t* size = nullptr) {
  // A missing file is not always an error: a row with default data reports it as missing so that
  // the caller can write the default, even if the row is required. Without a default, a required
  // row fails and an optional one is left out.
  const std::string& p = row.diskPath;
  auto opened = platform::InputFile::OpenNoFollow(p);
  if (!opened) {
    int err = opened.error().sysErrno();
    if (err == ENOENT) {
      if (row.defaultData) return sourceState::missing;
      if (row.required) return Fail(Errorf("required backup source is missing: {}", p));
      return sourceState::missing;
    }
    // ELOOP is what opening without following links gives when the path itself is a link, so a
    // link is refused like a folder or a device.
    if (err == ELOOP) return Fail(Errorf("backup source {} is not a regular file", p));
    const auto& e = opened.error();
    return Fail(Wrapf(e, "open backup source {}: {}", p, e.message()));
  }
  out = std::move(*opened);
  // The status is taken from the open file and not from the path, so a file renamed into place in
  // the meantime cannot be checked in its stead.
  auto st = out.status();
  if (!st) {
    auto e = withOp(st.error(), "stat " + p, "fstat " + p);
    return Fail(Wrapf(e, "inspect backup source {}: {}", p, e.message()));
  }
  if (!st->isRegular()) return Fail(Errorf("backup source {} is not a regular file", p));
  if (!anySize && st->size > kEntryLimit) {
    return Fail(Errorf("backup source {} exceeds the {}-byte entry limit", p, kEntryLimit));
  }
  if (size) *size = st->size;
  return sourceState::open;
}

// The offset of the first line that begins at or after `from`: just past the
// first LF at or after `from - 1`; `size` when no line begins there.
core::Result<int64_t> lineStartFrom(const platform::InputFile& f, int64_t from, int64_t size) {
  // The search starts one byte early so that a line beginning exactly at `from` counts. In
  // "ab\ncd\n", from = 3 finds the LF at 2 and gives 3, while from = 4 finds the one at 5 and
  // gives 6, the size: no line begins there.
  if (from <= 0) return int64_t{0};
  std::string buf(64 * 1024, '\0');
  for (int64_t off = from - 1; off < size;) {
    auto got = f.readAt(buf.data(), static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off)), off);
    if (!got) return Fail(withOp(got.error(), "read", "read " + f.path()));
    const auto n = static_cast<int64_t>(*got);
    // Nothing read before `size` means the file has become shorter. The result is then `size`, as
    // if no further line began.
    if (n == 0) break;
    if (const void* lf = std::memchr(buf.data(), '\n', static_cast<size_t>(n))) {
      return off + (static_cast<const char*>(lf) - buf.data()) + 1;
    }
    off += n;
  }
  return size;
}

std::string snapshotPath(const std::string& stageDir, const std::string& archivePath) {
  return core::JoinPath(stageDir, archivePath);
}

// Writes `data` as a new snapshot file with `mode`.
core::Status writeNew(const std::string& path, std::string_view data, unsigned mode) {
  ASSIGN_OR_RETURN(platform::OutputFile out, platform::OutputFile::Create(path, mode, platform::OutputFile::Open::kExclusive));
  core::Status st = out.setMode(mode);
  if (st) st = out.write(data);
  // The first failure is the one reported; an error on closing counts only if the writing went
  // well. Either way a partly written file is removed.
  if (auto c = out.close(); !c && st) st = Fail(c.error());
  if (!st) (void)platform::RemoveFile(path);
  return st;
}

// The live settings and event log as the server reads them: a copy that the server
// would read differently (unknown or mistyped settings, torn or foreign event
// lines) is replaced by what the server makes of it.
void normaliseSnapshotCopy(const backupFilePolicy& copy,
                           std::vector<std::string>& skipped) {
  // A copy that already passes the strict reader stays byte for byte as it was. Only one that
  // fails is replaced by the settings as loaded and written out again.
  if (copy.archivePath == "data/config.json") {
    auto v = decodeJSONFileStrict(copy.diskPath, configShape());
    if (v) return;
    // loadConfig reads the live file leniently, as the server does.
    std::string copyDir = copy.diskPath.substr(0, copy.diskPath.rfind('/'));
    std::string text = core::json::Marshal(loadConfig(copyDir), true);
    // writeNew creates its file exclusively, so the old copy has to go first. The note is added
    // only once the new text is in place.
    if (platform::RemoveFile(copy.diskPath) && writeNew(copy.diskPath, text, copy.mode)) {
      skipped.push_back("config.json: settings the server does not read were left out (" + v.error().message() + ")");
    }
    return;
  }
  if (copy.archivePath == "data/events.ndjson") {
    if (validateEventsFile(copy.diskPath)) return;
    auto in = platform::InputFile::Open(copy.diskPath);
    if (!in) return;
    std::string filtered = copy.diskPath + ".filtered";
    auto out = platform::OutputFile::Create(filtered, copy.mode, platform::OutputFile::Open::kExclusive);
    if (!out) return;
    int64_t dropped = 0;
    std::string buf;
    bool ok = true;
    // Once a write has failed, `ok` stays false and later calls just empty the buffer.
    auto flushBuf = [&] {
      if (!buf.empty()) ok = ok && out->write(buf).has_value();
      buf.clear();
    };
    auto size = in->size();
    auto scanned = scanLines(
        in->fd(), 0, size.value_or(0),
        [&](std::string_view line, bool terminated, int64_t) {
          // Blank lines are dropped without being counted, since no event is lost with them. A
          // last line without its LF may be half written, so it is dropped and counted even if it
          // happens to decode.
          if (core::TrimSpace(line).empty()) return true;
          if (!terminated || !eventFromLine(line)) {
            ++dropped;
            return true;
          }
          buf.append(line);
          buf.push_back('\n');
          if (buf.size() >= kCopyBuffer) flushBuf();
          return ok;
        },
        copy.diskPath);
    flushBuf();
    // Both closed before the rename: Windows renames no file over one held open.
    (void)in->close();
    // If any step fails, the filtered file is removed and the first copy stays, unfiltered and
    // without a note in `skipped`.
    if (!scanned || !ok || !out->close() || !platform::RenameFile(filtered, copy.diskPath)) {
      (void)platform::RemoveFile(filtered);
      return;
    }
    skipped.push_back(fmt::format("events.ndjson: {} line(s) the event reader skips were left out", dropped));
  }
}

}  // namespace

namespace {

// The first `left` bytes of another reader.
class sizedReader : public core::Reader {
 public:
  sizedReader(core::Reader& in, int64_t left) : in_(in), left_(left) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    // A read of zero bytes is how a reader reports its end, so the copy stops here even if the
    // inner reader has more.
    if (left_ <= 0) return size_t{0};
    // The request is cut to what remains: with 100 bytes left and a buffer of 65,536, it asks for
    // 100. A shorter read is fine, as the count falls by what was really read.
    ASSIGN_OR_RETURN(size_t n, in_.Read(buf.first(std::min(buf.size(), static_cast<size_t>(left_)))));
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  core::Reader& in_;
  int64_t left_;
};

}  // namespace

// Copies one source into the snapshot folder and describes the copy in `copy`. `included` stays
// false for an optional source that does not exist, which is still a success. With `newestBytes`
// above zero just the end of the file is taken, from a line start, and `leftOut` tells how many
// bytes came before it.
core::Status snapshotBackupPolicy(const std::string& stageDir, const backupFilePolicy& row, backupFilePolicy& copy,
                                  bool& included, int64_t newestBytes, int64_t* leftOut, std::mutex* appendLock) {
  included = false;
  if (leftOut) *leftOut = 0;
  platform::InputFile src;
  int64_t size = 0;
  const bool tail = newestBytes > 0;
  sourceState state = sourceState::missing;
  {
    // The lock covers opening the file and reading its size, no more. Writers of the log wait for
    // that moment and not for the copying.
    std::unique_lock<std::mutex> lk;
    if (appendLock) lk = std::unique_lock(*appendLock);
    ASSIGN_OR_RETURN(state, openSource(row, src, tail, &size));
  }
  int64_t start = 0;
  // With a size of 1000 and newestBytes of 300, the search begins at 700. If the next line starts
  // at 742, the copy holds the 258 bytes from there: moving forward keeps it within the limit and
  // its first line whole.
  if (state == sourceState::open && tail && size > newestBytes) {
    auto from = lineStartFrom(src, size - newestBytes, size);
    if (!from) return Fail(Wrapf(from.error(), "snapshot backup source {}: {}", row.diskPath, from.error().message()));
    start = *from;
  }
  if (state == sourceState::missing && !row.defaultData) return core::Ok();
  std::string dst = snapshotPath(stageDir, row.archivePath);
  if (auto st = core::MkdirAll(dst.substr(0, dst.rfind('/')), 0700); !st) {
    return Fail(Wrapf(st.error(), "create local snapshot path for {}: {}", row.archivePath, st.error().message()));
  }
  auto created = platform::OutputFile::Create(dst, row.mode, platform::OutputFile::Open::kExclusive);
  if (!created) {
    const auto& e = created.error();
    return Fail(Wrapf(e, "create local snapshot for {}: {}", row.archivePath, e.message()));
  }
  platform::OutputFile out = std::move(*created);
  // From here on each early return closes and deletes the partial copy, until the guard is
  // dismissed after a successful close.
  core::ScopeGuard removeCopy([&] {
    if (out.isOpen()) (void)out.close();
    (void)platform::RemoveFile(dst);
  });
  if (auto st = out.setMode(row.mode); !st) {
    return Fail(Wrapf(st.error(), "secure local snapshot for {}: {}", row.archivePath, st.error().message()));
  }
  if (state == sourceState::missing) {
    if (auto st = out.write(*row.defaultData); !st) {
      return Fail(Wrapf(st.error(), "snapshot default for {}: {}", row.archivePath, st.error().message()));
    }
  } else {
    FileReader whole(src, start);
    // The log may grow once its lock is released, and the last bytes could then be half a line.
    // Reading therefore ends at the size seen under the lock. Sources without an append lock are
    // read to their end.
    sizedReader upToOpen(whole, size - start);
    core::Reader& rd = appendLock ? static_cast<core::Reader&>(upToOpen) : whole;
    auto n = copyBounded([&](std::string_view b) { return out.write(b); }, rd,
                         tail ? std::min(newestBytes, kEntryLimit) : kEntryLimit);
    // The source is closed before the copy's result is looked at, so it does not stay open on
    // failure. A read error is reported ahead of a close error.
    auto closed = src.close();
    if (!n) return Fail(Wrapf(n.error(), "snapshot backup source {}: {}", row.diskPath, n.error().message()));
    if (!closed) {
      const auto& e = closed.error();
      return Fail(Wrapf(e, "close backup source {}: {}", row.diskPath, e.message()));
    }
  }
  if (auto st = out.close(); !st) {
    return Fail(Wrapf(st.error(), "close local snapshot for {}: {}", row.archivePath, st.error().message()));
  }
  removeCopy.dismiss();
  // The new row points at the copy and has no default data: a default has been written out as a
  // real file by now, so later steps treat all copies alike.
  copy = backupFilePolicy{row.archivePath, dst, row.required, std::nullopt, row.mode};
  included = true;
  if (leftOut) *leftOut = start;
  return core::Ok();
}

// Returns the snapshot folder with one row per file found, in the order of the policies. The
// caller owns the folder and must call cleanup(); on failure it is removed here.
core::Result<backupSourceSnapshot> snapshotBackupSources(const BackupSources& src, archiveRules rules) {
  backupSourceSnapshot snap;
  auto dir = core::MakeTempDir(src.dataDir, core::temps::kBackupSnapshot.prefix);
  if (!dir) return Fail(Wrapf(dir.error(), "create local backup snapshot: {}", dir.error().message()));
  snap.stageDir = *dir;
  core::ScopeGuard removeDir([&] { snap.cleanup(); });
  if (auto st = platform::SetPathMode(snap.stageDir, 0700); !st) {
    return Fail(Wrapf(st.error(), "secure local backup snapshot: {}", st.error().message()));
  }
  std::vector<backupFilePolicy> rows;
  std::vector<bool> included;
  std::vector<backupFilePolicy> copies;
  {
    // One shared lock spans the copying of all store/ files, so the lists among them come from the
    // same moment. Taken file by file, a change between two copies could leave them at odds.
    std::shared_lock lk(src.store->lock());
    const auto& st = src.store->getLocked();
    if (!st) return Fail(Errorf("image store is not initialized"));
    rows = backupPolicies(src.dataDir, st->Dir());
    copies.resize(rows.size());
    included.assign(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!core::HasPrefix(rows[i].archivePath, "store/")) continue;
      bool inc = false;
      TRY(snapshotBackupPolicy(snap.stageDir, rows[i], copies[i], inc));
      included[i] = inc;
    }
  }
  // The remaining files are not guarded by the store's lock, so they are copied after it is
  // released. The credentials are copied under their own mutex when there is one.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (core::HasPrefix(rows[i].archivePath, "store/")) continue;
    bool inc = false;
    if (rows[i].archivePath == "data/auth.json" && src.authMu) {
      std::lock_guard lk(*src.authMu);
      TRY(snapshotBackupPolicy(snap.stageDir, rows[i], copies[i], inc));
    } else if (rows[i].archivePath == "data/events.ndjson") {
      // The log only grows: a backup carries its newest lines, never more than an
      // entry may hold.
      int64_t leftOut = 0;
      // The limit is the smaller of the configured size and what one entry may hold. An
      // eventsBytes of zero or less turns the tail mode off, and the file is then copied whole,
      // subject to the entry limit.
      TRY(snapshotBackupPolicy(snap.stageDir, rows[i], copies[i], inc, std::min(src.eventsBytes, kEntryLimit),
                               &leftOut, src.eventsMu));
      if (leftOut > 0) {
        snap.skipped.push_back(fmt::format(
            "events.ndjson: the oldest {} bytes of the event log were left out; the archive holds its newest events "
            "up to {} bytes",
            leftOut, std::min(src.eventsBytes, kEntryLimit)));
      }
    } else {
      TRY(snapshotBackupPolicy(snap.stageDir, rows[i], copies[i], inc));
    }
    included[i] = inc;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!included[i]) continue;
    // Rewriting works on private copies, so it runs after the locks are released. A safety copy
    // skips it, because it has to show the live files as they were.
    if (rules != archiveRules::integrity) normaliseSnapshotCopy(copies[i], snap.skipped);
    snap.policies.push_back(std::move(copies[i]));
  }
  removeDir.dismiss();
  return snap;
}

namespace {

// Streams one snapshot file into the ZIP and returns its manifest line. Size and digest are taken
// from the very bytes handed to the ZIP writer, not from an earlier look at the file, so they
// describe what the archive holds.
core::Result<backupManifestEntry> writeBackupEntry(ZipWriter& zw, core::Time modTime, const backupFilePolicy& row) {
  platform::InputFile src;
  ASSIGN_OR_RETURN(sourceState state, openSource(row, src));
  backupManifestEntry e{row.archivePath, 0, "", row.required};
  if (auto st = zw.begin(row.archivePath, row.mode, modTime); !st) {
    return Fail(Wrapf(st.error(), "create zip entry {}: {}", row.archivePath, st.error().message()));
  }
  Sha256 sum;
  // The same sink serves default text and file content, so both are hashed and written alike.
  auto sink = [&](std::string_view b) {
    sum.update(b);
    return zw.write(b);
  };
  core::Result<int64_t> n = 0;
  if (state == sourceState::missing) {
    std::string data = row.defaultData.value_or("");
    TRY(sink(data));
    n = static_cast<int64_t>(data.size());
  } else {
    FileReader rd(src);
    n = copyBounded(sink, rd, kEntryLimit);
  }
  if (!n) return Fail(Wrapf(n.error(), "write zip entry {}: {}", row.archivePath, n.error().message()));
  if (auto st = zw.end(); !st) {
    return Fail(Wrapf(st.error(), "write zip entry {}: {}", row.archivePath, st.error().message()));
  }
  if (src.isOpen()) {
    if (auto st = src.close(); !st) {
      return Fail(Wrapf(st.error(), "close backup source {}: {}", row.diskPath, st.error().message()));
    }
  }
  e.size = *n;
  e.sha256 = sum.hex();
  return e;
}

}  // namespace

// Writes to a descriptor that the caller opened and still has to flush and close. The notes on
// left-out content are handed over as soon as the snapshot exists, so they are filled in even if a
// later step fails.
core::Result<backupManifest> writeBackupArchive(const BackupSources& src, int fd, std::vector<std::string>* skipped,
                                               archiveRules rules) {
  backupManifest m = newBackupManifest(src.version);
  ASSIGN_OR_RETURN(backupSourceSnapshot snap, snapshotBackupSources(src, rules));
  core::ScopeGuard removeSnap([&] { snap.cleanup(); });
  if (skipped) *skipped = snap.skipped;
  ZipWriter zw(fd);
  for (const auto& row : snap.policies) {
    ASSIGN_OR_RETURN(backupManifestEntry e, writeBackupEntry(zw, m.created_at, row));
    m.entries.push_back(std::move(e));
  }
  // The manifest goes in last because it lists the size and digest of each entry, which are known
  // once the entry is written. It does not list itself.
  std::string manifest = encodeManifest(m);
  if (auto st = writeZipBytes(zw, "MANIFEST.json", manifest, 0600, m.created_at); !st) {
    return Fail(Wrapf(st.error(), "write backup manifest: {}", st.error().message()));
  }
  if (auto st = zw.close(); !st) return Fail(Wrapf(st.error(), "finalize backup zip: {}", st.error().message()));
  return m;
}

// The caller must hold backupMutex(). Until the final replacement the destination is not touched,
// so an older backup of that name survives any failure before it.
core::Result<backupManifest> createBackupArchiveLocked(const BackupSources& src, const std::string& destIn,
                                                       archiveRules rules) {
  std::string dest(core::TrimSpace(destIn));
  if (dest.empty()) return Fail(Errorf("backup destination is empty"));
  const size_t slash = dest.rfind('/');
  // "/srv/b.zip" gives "/srv", "b.zip" gives the current folder ".", and "/b.zip" gives "/", where
  // cutting at the slash would have left an empty name.
  std::string folder = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dest.substr(0, slash);
  std::string base = dest.substr(slash == std::string::npos ? 0 : slash + 1);
  if (auto st = core::MkdirAll(folder, 0700); !st) {
    return Fail(Wrapf(st.error(), "create backup destination: {}", st.error().message()));
  }
  // The temporary file lies in the destination's own folder, so the last step moves nothing
  // between file systems.
  auto tmp = core::CreateTemp(folder, "." + base + ".tmp-");
  if (!tmp) return Fail(Wrapf(tmp.error(), "create backup temp file: {}", tmp.error().message()));
  fdGuard fd{tmp->fd};
  bool published = false;
  // Declared after the descriptor's guard, so it runs before it: the file is closed first, then
  // removed. release() leaves -1 behind, and the other guard has nothing left to close.
  core::ScopeGuard removeTmp([&] {
    if (fd.fd >= 0) (void)platform::CloseFile(fd.release(), tmp->path);
    if (!published) (void)platform::RemoveFile(tmp->path);
  });
  if (auto st = platform::SetFileMode(fd.fd, 0600, tmp->path); !st) {
    return Fail(Wrapf(st.error(), "secure backup temp file: {}", st.error().message()));
  }
  std::vector<std::string> skipped;
  ASSIGN_OR_RETURN(backupManifest m, writeBackupArchive(src, fd.fd, &skipped, rules));
  if (auto st = platform::FlushFile(fd.fd, tmp->path); !st) {
    return Fail(Wrapf(st.error(), "flush backup archive: {}", st.error().message()));
  }
  // The descriptor is given up before the result is known. Even if closing fails, no guard closes
  // the same number again, which might by then belong to another file.
  if (auto st = platform::CloseFile(fd.release(), tmp->path); !st) {
    return Fail(Wrapf(st.error(), "close backup archive: {}", st.error().message()));
  }
  // The finished file is read back from disk under the same rules it was written with, so a backup
  // that could not be read is found now and not when it is needed.
  auto pr = prepareRestoreArchive(tmp->path, src.dataDir, rules);
  if (!pr) return Fail(Wrapf(pr.error(), "verify completed backup: {}", pr.error().message()));
  // Staging is removed before the version is checked, so that the failure below leaves no folder
  // behind.
  pr->cleanup();
  if (pr->legacy || pr->manifest.format_version != 2) {
    return Fail(Errorf("verify completed backup: generated archive was not format v2"));
  }
  if (auto moved = platform::ReplaceFile(tmp->path, dest); !moved) {
    return Fail(Wrapf(moved.error(), "publish backup archive: {}", moved.error().message()));
  }
  published = true;
  for (const auto& s : skipped) core::log::Printf("backup {}: {}", dest, core::EscapeForLog(s));
  return m;
}

core::Result<backupManifest> createBackupArchive(const BackupSources& src, const std::string& dest) {
  std::lock_guard lk(backupMutex());
  return createBackupArchiveLocked(src, dest);
}

// The name uses UTC, as its Z says, so it does not depend on the server's time zone: second 0
// gives corvane-backup-19700101-000000Z.zip. That is 35 characters, well within the buffer.
std::string backupDownloadName(const core::Time& createdAt) {
  std::tm tm = core::UtcTm(createdAt.unixSeconds());
  char buf[64];
  std::strftime(buf, sizeof buf, "corvane-backup-%Y%m%d-%H%M%SZ.zip", &tm);
  return buf;
}

}  // namespace corvane::server
