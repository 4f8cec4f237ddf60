// The store's file routines: plain, atomic and hashed copies, the move with its
// copy fallback, the rename with retries, and the streaming of uploads to disk.

#include <condition_variable>
#include <deque>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include <openssl/evp.h>

#include "internal/core/files.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/store/store.h"

namespace corvane::store {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// Copies, moves, hashes and streams files for the store. Bytes enter streamToFile as a ByteSource,
// which the calling thread reads while two workers hash and write. The atomic and hashed copies
// fill a temporary file beside the destination, close it and only then rename it into place, so a
// failure before the rename leaves the old destination as it was. Renames, the removal of a moved
// source and the waits between retries go through FileOps, so a caller can substitute their
// behaviour.
constexpr size_t kChunk = 1 << 20;

std::string parentDir(const std::string& path) {
  std::string p = platform::PathParent(path);
  // A bare file name has no parent; "." gives the folder sync and the temporary path a usable
  // directory.
  return p.empty() ? std::string(".") : p;
}

std::string baseName(const std::string& path) { return platform::PathFileName(path); }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finalising ends the digest, so hex may be called once, after the last update.
    EVP_DigestFinal_ex(ctx_.get(), md, &len);
    return core::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A new owner-only file in `dir` named `prefix` followed by random digits, like the
// temporary copies the retained-version routines make.
Result<platform::OutputFile> createTempDigits(const std::string& dir, const std::string& prefix) {
  // One generator per thread, so concurrent copies need no lock here.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string p = core::JoinPath(dir, prefix + std::to_string(rng() % 10000000000ULL));
    auto f = platform::OutputFile::Create(p, 0600, platform::OutputFile::Open::kExclusive);
    // Exclusive creation turns a name clash into an error. Only that error draws new digits;
    // others, such as a missing folder, return at once.
    if (f || !f.error().isExist()) return f;
  }
  return Fail(core::Errorf("create temporary file in {}: too many attempts", dir));
}

Result<size_t> readFd(int fd, std::span<char> buf, const std::string& path) {
  return platform::ReadFd(fd, buf.data(), buf.size(), path);
}

}  // namespace

// --- FileOps -------------------------------------------------------------------

Status FileOps::Rename(const std::string& from, const std::string& to) { return platform::RenameFile(from, to); }

Status FileOps::Remove(const std::string& path) { return platform::RemoveFile(path); }

Status FileOps::Link(const std::string& existing, const std::string& link) {
  return platform::HardLink(existing, link);
}

void FileOps::Sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

std::shared_ptr<FileOps> RealFileOps() {
  static const std::shared_ptr<FileOps> ops = std::make_shared<FileOps>();
  return ops;
}

// --- sources and files ------------------------------------------------------------

ByteSource SourceFromString(std::string data) {
  // Copies of the returned source share this offset, so one continues where another stopped. At
  // the end n becomes 0, which streamToFile takes as end of input.
  auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(data), 0);
  return [state](std::span<char> buf) -> Result<size_t> {
    auto& [s, off] = *state;
    size_t n = std::min(buf.size(), s.size() - off);
    std::memcpy(buf.data(), s.data() + off, n);
    off += n;
    return n;
  };
}

// The descriptor is only borrowed: the caller keeps it open until the last read and closes it.
ByteSource SourceFromFd(int fd) {
  return [fd](std::span<char> buf) { return readFd(fd, buf, "stream"); };
}

// --- streaming ---------------------------------------------------------------------

// The calling thread only reads (under TLS: decrypts) each chunk; one thread
// hashes the chunks and another writes them, each in order, so an upload costs
// about as much time as the slowest of the three alone. The slots bound the memory.
Result<StreamResult> streamToFile(const ByteSource& source, int fd, const std::string& pathForErrors,
                                  int64_t limit, size_t keepFirst) {
  constexpr int kBuffers = 16;
  // 16 slots of 256 KiB hold at most 4 MiB, however long the input is.
  constexpr size_t kSlot = 256 << 10;
  struct Slot {
    std::unique_ptr<char[]> data{new char[kSlot]};
    size_t len = 0;
    int pending = 0;  // consumers still using it
  };
  std::vector<Slot> slots(kBuffers);
  std::mutex mu;
  std::condition_variable cv;
  // A slot belongs to the reader from leaving free until it is queued, then to both consumers,
  // which only read it. That is why the buffers can be used outside the lock.
  std::deque<int> toWrite, toHash, free;
  for (int i = 0; i < kBuffers; ++i) free.push_back(i);
  bool finished = false;
  std::optional<Error> writeErr;
  Sha256 sha;

  auto consumer = [&](std::deque<int>& queue, auto&& work) {
    for (;;) {
      int slot;
      {
        std::unique_lock lk(mu);
        // Being finished does not end the thread while its queue holds slots, so everything queued
        // before the end is still hashed and written.
        cv.wait(lk, [&] { return !queue.empty() || finished; });
        if (queue.empty()) return;
        slot = queue.front();
        queue.pop_front();
      }
      work(slots[slot]);
      std::lock_guard lk(mu);
      // Whichever consumer ends last frees the slot, so the reader cannot overwrite data still in
      // use.
      if (--slots[slot].pending == 0) {
        free.push_back(slot);
        cv.notify_all();
      }
    }
  };
  std::thread hasher([&] { consumer(toHash, [&](Slot& s) { sha.update(s.data.get(), s.len); }); });
  std::thread writer([&] {
    consumer(toWrite, [&](Slot& s) {
      bool failed;
      {
        std::lock_guard lk(mu);
        failed = writeErr.has_value();
      }
      // After a failure the writer keeps taking slots without writing them, so the queue drains
      // and the first error is kept.
      if (failed) return;
      Status st = core::WriteAll(fd, std::string_view(s.data.get(), s.len), pathForErrors);
      if (!st) {
        std::lock_guard lk(mu);
        writeErr = st.error();
      }
    });
  });

  StreamResult res;
  std::optional<Error> readErr;
  bool eof = false;
  while (!eof) {
    int slot;
    {
      std::unique_lock lk(mu);
      // A write error also ends the wait; otherwise the source would be read to its end for a file
      // that has already failed.
      cv.wait(lk, [&] { return !free.empty() || writeErr.has_value(); });
      if (writeErr) break;
      slot = free.front();
      free.pop_front();
    }
    Slot& s = slots[slot];
    s.len = 0;
    // A source may return short pieces, so the slot is filled by repeated reads until it is full
    // or the input ends.
    while (s.len < kSlot) {
      size_t want = kSlot - s.len;
      if (limit >= 0) {
        // One byte beyond the limit is allowed in, to tell an exact fit from an overrun. With
        // limit 10, room starts at 11: a 10-byte input next reads 0 and fits, while an 11-byte one
        // gives 11 > 10.
        int64_t room = limit + 1 - (res.bytes + static_cast<int64_t>(s.len));
        if (room <= 0) {
          eof = true;
          break;
        }
        want = std::min<size_t>(want, static_cast<size_t>(room));
      }
      auto n = source(std::span<char>(s.data.get() + s.len, want));
      if (!n) {
        readErr = n.error();
        eof = true;
        break;
      }
      if (*n == 0) {
        eof = true;
        break;
      }
      s.len += *n;
    }
    if (limit >= 0 && res.bytes + static_cast<int64_t>(s.len) > limit) {
      // Going over is not an error: the call succeeds with the extra byte counted, hashed and
      // written, so a caller that sets a limit must check this flag.
      res.overLimit = true;
      eof = true;
    }
    if (res.first.size() < keepFirst) {
      res.first.append(s.data.get(), std::min(s.len, keepFirst - res.first.size()));
    }
    res.bytes += static_cast<int64_t>(s.len);
    std::lock_guard lk(mu);
    // After a read error the partly filled slot is dropped, though earlier slots may already be in
    // the file.
    if (s.len > 0 && !readErr) {
      // Set under the same lock as both pushes, so no consumer can count down before it is in
      // place.
      s.pending = 2;
      toHash.push_back(slot);
      toWrite.push_back(slot);
    } else {
      free.push_back(slot);
    }
    cv.notify_all();
  }
  {
    std::lock_guard lk(mu);
    finished = true;
    cv.notify_all();
  }
  // Once both threads are joined, writeErr and the digest can be read without the lock. If both
  // sides failed, the read error is the one returned.
  writer.join();
  hasher.join();
  if (readErr) return Fail(*readErr);
  if (writeErr) return Fail(*writeErr);
  res.sha256 = sha.hex();
  return res;
}

// --- copies ------------------------------------------------------------------------

Status copyFile(const std::string& src, const std::string& dst) {
  TRY(platform::CopyFileFlushed(src, dst, 0666, /*replace=*/true));
  // The sync covers the new directory entry, not just the contents. If it fails the copy is
  // removed, and moveFile still has its source.
  if (auto st = platform::SyncDir(parentDir(dst)); !st) {
    (void)platform::RemoveFile(dst);
    return st;
  }
  return Ok();
}

Status moveFile(FileOps& ops, const std::string& src, const std::string& dst) {
  // Any rename failure leads to the copy, not only a cross-volume one. The source is removed last;
  // if that fails, the error is returned and both files remain.
  if (ops.Rename(src, dst)) return Ok();
  TRY(copyFile(src, dst));
  return ops.Remove(src);
}

Status copyFileAtomic(FileOps& ops, const std::string& src, const std::string& dst, const Progress& progress) {
  ASSIGN_OR_RETURN(auto in, platform::InputFile::Open(src));
  auto known = in.size();
  // Progress receives a total of 0 when the size cannot be learned.
  int64_t size = known ? *known : 0;
  // Placed in the destination's folder so that the rename stays within one directory.
  ASSIGN_OR_RETURN(auto tmp, createTempDigits(parentDir(dst), baseName(dst) + ".part-"));
  // Closed before it goes: Windows removes an open file only once it is closed.
  auto fail = [&](Error e) {
    (void)tmp.close();
    (void)platform::RemoveFile(tmp.path());
    return Fail(std::move(e));
  };
  std::unique_ptr<char[]> buf(new char[kChunk]);
  int64_t done = 0;
  for (;;) {
    auto n = in.read(buf.get(), kChunk);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    if (auto w = core::WriteAll(tmp.fd(), std::string_view(buf.get(), *n), tmp.path()); !w) return fail(w.error());
    done += static_cast<int64_t>(*n);
    if (progress) progress(done, size);
  }
  if (auto closed = tmp.close(); !closed) return fail(closed.error());
  // Tried once, unlike the hashed copy, which retries through renameReplacing.
  if (auto r = ops.Rename(tmp.path(), dst); !r) return fail(r.error());
  return Ok();
}

Result<HashedCopy> copyFileHashed(FileOps& ops, const std::string& src, const std::string& dst) {
  ASSIGN_OR_RETURN(auto in, platform::InputFile::Open(src));
  ASSIGN_OR_RETURN(auto tmp, createTempDigits(parentDir(dst), baseName(dst) + ".part-"));
  auto copied = streamToFile(SourceFromFd(in.fd()), tmp.fd(), tmp.path());
  (void)in.close();
  Status st = Ok();
  if (!copied) st = Fail(copied.error());
  // The file is closed even after a failed stream, but a close error counts only if nothing failed
  // before it.
  if (auto closed = tmp.close(); !closed && st) st = closed;
  if (st) st = renameReplacing(ops, tmp.path(), dst);
  if (!st) {
    (void)platform::RemoveFile(tmp.path());
    return Fail(st.error());
  }
  return HashedCopy{copied->bytes, copied->sha256};
}

Status renameReplacing(FileOps& ops, const std::string& from, const std::string& to) {
  Status last = Ok();
  for (int i = 0; i < 8; ++i) {
    last = ops.Rename(from, to);
    if (last) return last;
    // A missing file will not appear by waiting, so this error skips the retries.
    if (last.error().isNotExist()) return last;
    // The waits grow from 250 ms to 2 s, 9 s in total if all eight attempts fail.
    ops.Sleep(std::chrono::milliseconds(250 * (i + 1)));
  }
  return last;
}

Status copyLineage(const std::string& srcDir, const std::string& dstDir) {
  auto listed = platform::ListDir(srcDir);
  // A missing or empty source counts as success and creates no target folder.
  if (!listed || listed->empty()) return Ok();
  std::vector<std::string> names = std::move(*listed);
  TRY(core::MkdirAll(dstDir, 0755));
  for (const auto& n : names) {
    std::string src = core::JoinPath(srcDir, n);
    // Subfolders are skipped, not descended into. An entry whose stat fails goes on to copyFile,
    // which can report the error.
    if (auto st = platform::StatPath(src); st && st->isDir()) continue;
    TRY(copyFile(src, core::JoinPath(dstDir, n)));
  }
  return Ok();
}

}  // namespace corvane::store
