/*
 * Keeps the reports as files in one folder and treats that folder as the truth, with parsed
 * summaries in memory only as a shortcut. Save does its disk work under mu_ from the sweep of old
 * temp files to the prune. pick, which stands behind the three ways of listing, holds mu_ only for
 * the folder scan and for cache access, so a file can change or vanish between its steps.
 * ListSummaries returns what pick found, while ForEach and List use pick just to choose and order,
 * then read the files again in full.
 */
#include "internal/bootreportstore/bootreportstore.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "internal/core/files.h"
#include "internal/core/temp_names.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"
#include "internal/platform/fsops.h"
#include "internal/platform/save.h"

namespace corvane::bootreportstore {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

// The sentinel goes in as the cause, so is(ErrInvalidBootReport) holds whatever the explanation
// says.
Error invalid(std::string_view explanation) {
  return Error::WithCause(fmt::format("{}: {}", ErrInvalidBootReport.text(), explanation),
                          Error(ErrInvalidBootReport));
}

// Save turns the ID into a file name. Dots and slashes are refused, so an ID cannot name a path
// outside the folder.
bool validID(std::string_view id) {
  if (id.size() < 16 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The time a listing orders a report by: its receipt, else its capture.
const core::Time& listedTime(const BootReport& r) {
  // A stored zero time counts as absent, or such a report would sort behind all others.
  if (r.ReceivedAt && !r.ReceivedAt->isZero()) return *r.ReceivedAt;
  return r.CapturedAt;
}

// Report files are the entries named "*.json" in any case.
bool isReportFileName(std::string_view name) { return core::HasSuffix(core::AsciiLower(name), ".json"); }


// Reads one report file for a listing: its summary, or the whole report.
// nullopt: the file is gone (a save or a prune got there first). A null report:
// the file is not a valid report.
struct ReadResult {
  int64_t size = 0;
  int64_t mtimeNanos = 0;
  uint64_t inode = 0;
  std::shared_ptr<BootReport> report;
};

Result<std::optional<ReadResult>> readReportFile(const std::string& path, bool summary) {
  // A saved file holds the encoding and its newline; one byte more means too big.
  constexpr size_t kMaxFileBytes = static_cast<size_t>(kMaxEncodedBytes) + 1;
  auto opened = platform::InputFile::Open(path);
  if (!opened) {
    if (opened.error().isNotExist()) return std::optional<ReadResult>();
    return Fail(opened.error());
  }
  platform::InputFile f = std::move(*opened);
  ReadResult out;
  // The status comes from the open file, not the path, so it describes the bytes read below even
  // if a save replaces the path meanwhile.
  ASSIGN_OR_RETURN(platform::FileStatus st, f.status());
  out.size = st.size;
  out.mtimeNanos = st.modTimeNanos;
  out.inode = st.fileId;

  std::string data;
  data.reserve(std::min<size_t>(static_cast<size_t>(std::max<int64_t>(st.size, 0)), kMaxFileBytes) + 1);
  char buf[65536];
  // Reads up to 2097154 bytes, one past the largest saved file, instead of relying on the size
  // reported above, since the file may still be growing.
  while (data.size() <= kMaxFileBytes) {
    ASSIGN_OR_RETURN(size_t n, f.read(buf, std::min(sizeof buf, kMaxFileBytes + 1 - data.size())));
    if (n == 0) break;
    data.append(buf, n);
  }
  TRY(f.close());
  // The null report goes back with size, time and inode, so the caller can remember the verdict
  // and need not read the file again.
  if (data.size() > kMaxFileBytes) return std::optional<ReadResult>(std::move(out));

  auto report = protocol::ReadBootReport(data, {.summary = summary});
  // Summaries pass the same check, so they must carry the schema version, ID, session and both
  // times.
  if (!report || !validate(*report)) return std::optional<ReadResult>(std::move(out));
  out.report = std::make_shared<BootReport>(std::move(*report));
  return std::optional<ReadResult>(std::move(out));
}

}  // namespace

Status validate(const BootReport& r) {
  if (r.SchemaVersion != 1) return Fail(invalid(fmt::format("unsupported schema version {}", r.SchemaVersion)));
  if (!validID(r.ID)) return Fail(invalid("id must be 16-64 ASCII letters, digits, dashes, or underscores"));
  if (core::TrimSpace(r.SessionID).empty() || r.SessionID.size() > 128) {
    return Fail(invalid("session_id is required and limited to 128 bytes"));
  }
  if (r.StartedAt.isZero() || r.CapturedAt.isZero()) return Fail(invalid("started_at and captured_at are required"));
  if (r.CapturedAt < r.StartedAt) return Fail(invalid("captured_at precedes started_at"));
  return Ok();
}

// Counts the object plus the strings' heap blocks. A capacity no larger than an empty string's
// means the text sits inside the object: with libstdc++ that is 15, so "Latitude 5440" adds
// nothing.
int64_t SummaryBytes(const BootReport& r) {
  auto heap = [](const std::string& s) -> int64_t {
    return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity()) + 1 : 0;
  };
  int64_t n = static_cast<int64_t>(sizeof(BootReport)) + heap(r.ID) + heap(r.SessionID) + heap(r.Client.Version) +
              heap(r.Machine.Model) + heap(r.Machine.Serial) + heap(r.Machine.PrimaryMAC);
  if (r.Media) n += heap(r.Media->Architecture);
  return n;
}

Error errEncodedTooLarge() { return invalid(fmt::format("encoded payload exceeds {} bytes", kMaxEncodedBytes)); }

bool isBootReportTemp(std::string_view name) { return core::IsTempName(name, core::temps::kBootReport); }

Store::Store(std::string dir, Clock now, int maxReports, int64_t maxBytes, int64_t cacheBytes)
    : dir_(std::move(dir)),
      now_(now ? std::move(now) : Clock(&core::Time::Now)),
      maxReports_(maxReports),
      maxBytes_(maxBytes),
      cacheBudget_(cacheBytes) {}

Result<BootReport> Store::Save(BootReport report) {
  TRY(validate(report));
  // Stamped before encoding, so a client's own value is overwritten and the size limit covers the
  // stamp.
  report.ReceivedAt = now_();
  std::string data = core::json::Marshal(report, true);
  if (static_cast<int64_t>(data.size()) > kMaxEncodedBytes) return Fail(errEncodedTooLarge());
  data += '\n';

  std::lock_guard lock(mu_);
  TRY(core::MkdirAll(dir_, 0700));
  // With mu_ held no other save of this store is under way, so a temp file found here is not one
  // it is still writing.
  if (auto st = removeAbandonedTempsLocked(); !st) {
    return Fail(core::Wrap(st.error(), "remove abandoned boot report temp files"));
  }
  std::string name = report.ID + ".json";
  TRY(platform::SaveFile(core::JoinPath(dir_, name), data, {.mode = 0600, .temp = &core::temps::kBootReport}));
  // Drops the summary of the replaced file, which must not answer for the new content.
  forgetLocked(name);

  if (auto st = pruneLocked(); !st) return Fail(core::Wrap(st.error(), "prune boot reports"));
  return report;
}

Result<std::vector<Store::FileKey>> Store::scanLocked() {
  std::vector<FileKey> out;
  auto names = platform::ListDir(dir_);
  if (!names) {
    if (names.error().isNotExist()) return out;
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    if (!isReportFileName(name)) continue;
    // A link is described itself, not its target.
    ASSIGN_OR_RETURN(platform::FileStatus st, platform::LinkStatPath(core::JoinPath(dir_, name)));
    if (st.isDir()) continue;
    out.push_back({name, st.size, st.modTimeNanos, st.fileId});
  }
  return out;
}

Status Store::removeAbandonedTempsLocked() {
  ASSIGN_OR_RETURN(std::vector<std::string> names, platform::ListDir(dir_));
  for (const std::string& name : names) {
    if (!isBootReportTemp(name)) continue;
    std::string path = core::JoinPath(dir_, name);
    ASSIGN_OR_RETURN(platform::FileStatus st, platform::LinkStatPath(path));
    if (st.isDir()) continue;
    if (auto rm = platform::RemoveFile(path); !rm && !rm.error().isNotExist()) return rm;
  }
  return Ok();
}

// Any "*.json" file counts here, valid or not. With maxBytes_ 100 and sizes 60, 50, 40 from oldest
// to newest, 150 is over, the 60 goes, and 90 ends the loop.
Status Store::pruneLocked() {
  ASSIGN_OR_RETURN(std::vector<FileKey> files, scanLocked());
  int64_t count = static_cast<int64_t>(files.size());
  int64_t bytes = 0;
  for (const auto& f : files) bytes += f.size;
  std::sort(files.begin(), files.end(), [](const FileKey& a, const FileKey& b) {
    if (a.mtimeNanos != b.mtimeNanos) return a.mtimeNanos < b.mtimeNanos;
    return a.name < b.name;
  });
  for (const auto& f : files) {
    bool overCount = maxReports_ > 0 && count > maxReports_;
    bool overBytes = maxBytes_ > 0 && bytes > maxBytes_;
    // The last file stays even when it alone exceeds the byte limit.
    if (count <= 1 || (!overCount && !overBytes)) break;
    std::string path = core::JoinPath(dir_, f.name);
    TRY(platform::RemoveFile(path));
    forgetLocked(f.name);
    --count;
    bytes -= f.size;
  }
  return Ok();
}

// A null result has two meanings, which *hit tells apart: not cached, or cached as no valid
// report.
std::shared_ptr<const BootReport> Store::cachedLocked(const FileKey& key, uint64_t listing, bool* hit) {
  *hit = false;
  auto it = cache_.find(key.name);
  if (it == cache_.end() || !(it->second.key == key)) return nullptr;
  // splice moves the node without invalidating iterators, so the entry's lru stays good.
  lru_.splice(lru_.begin(), lru_, it->second.lru);
  it->second.listing = listing;
  *hit = true;
  return it->second.report;
}

void Store::rememberLocked(const FileKey& key, std::shared_ptr<const BootReport> report, uint64_t listing) {
  // Removes an older entry first, so its cost is not counted twice and emplace does insert.
  forgetLocked(key.name);
  // A file that is no report costs next to nothing to remember.
  int64_t cost = report ? SummaryBytes(*report) : 0;
  if (cost > cacheBudget_) return;
  while (cacheUsed_ + cost > cacheBudget_) {
    // If even the least recently used entry served this listing, the new one stays uncached. With
    // room for two and a half equal summaries, the first two files read stay and the third is read
    // each time.
    if (lru_.empty() || cache_.at(lru_.back()).listing == listing) return;
    forgetLocked(lru_.back());
  }
  // The node must exist before the map entry, which stores its iterator.
  lru_.push_front(key.name);
  cache_.emplace(key.name, Cached{key, std::move(report), cost, lru_.begin(), listing});
  cacheUsed_ += cost;
}

void Store::forgetLocked(const std::string& name) {
  auto it = cache_.find(name);
  if (it == cache_.end()) return;
  // `name` may be the list node itself: erase that last.
  auto node = it->second.lru;
  cacheUsed_ -= it->second.cost;
  cache_.erase(it);
  lru_.erase(node);
}

// Modification time decides which files are taken, up to the limit; receipt time then orders only
// those.
Result<std::vector<Store::Picked>> Store::pick(int limit) {
  std::vector<FileKey> files;
  uint64_t listing = 0;
  {
    std::lock_guard lock(mu_);
    listing = ++listings_;
    ASSIGN_OR_RETURN(files, scanLocked());
    std::unordered_set<std::string> present;
    for (const auto& f : files) present.insert(f.name);
    for (auto it = lru_.begin(); it != lru_.end();) {
      // Steps on before forgetLocked erases the node.
      const std::string& name = *it++;
      if (!present.contains(name)) forgetLocked(name);
    }
  }
  std::sort(files.begin(), files.end(), [](const FileKey& a, const FileKey& b) {
    if (a.mtimeNanos != b.mtimeNanos) return a.mtimeNanos > b.mtimeNanos;
    return a.name > b.name;
  });

  // Files are read without the lock, so that saves go on meanwhile.
  std::vector<Picked> got;
  for (const auto& f : files) {
    std::shared_ptr<const BootReport> report;
    bool hit = false;
    {
      std::lock_guard lock(mu_);
      report = cachedLocked(f, listing, &hit);
    }
    if (!hit) {
      ASSIGN_OR_RETURN(std::optional<ReadResult> read, readReportFile(core::JoinPath(dir_, f.name), true));
      if (!read) continue;
      report = read->report;
      std::lock_guard lock(mu_);
      // Keyed by what the read saw, not by the scan: the file may have been replaced in between.
      rememberLocked({f.name, read->size, read->mtimeNanos, read->inode}, report, listing);
    }
    // Invalid files use up none of the limit.
    if (!report) continue;
    got.push_back({f.name, std::move(report)});
    if (limit > 0 && static_cast<int64_t>(got.size()) >= limit) break;
  }

  // Stable, so equal times keep the newer file first.
  std::stable_sort(got.begin(), got.end(), [](const Picked& a, const Picked& b) {
    return listedTime(*a.summary) > listedTime(*b.summary);
  });
  return got;
}

Result<std::vector<BootReport>> Store::ListSummaries(int limit) {
  ASSIGN_OR_RETURN(std::vector<Picked> picked, pick(limit));
  std::vector<BootReport> out;
  out.reserve(picked.size());
  for (const auto& p : picked) out.push_back(*p.summary);
  return out;
}

Status Store::ForEach(int limit, const std::function<bool(BootReport&&)>& each) {
  ASSIGN_OR_RETURN(std::vector<Picked> picked, pick(limit));
  for (auto& p : picked) {
    // Frees this reference before the whole report is loaded.
    p.summary.reset();
    ASSIGN_OR_RETURN(std::optional<ReadResult> read, readReportFile(core::JoinPath(dir_, p.name), false));
    if (!read || !read->report) continue;
    if (!each(std::move(*read->report))) break;
  }
  return Ok();
}

Result<std::vector<BootReport>> Store::List(int limit) {
  std::vector<BootReport> out;
  TRY(ForEach(limit, [&](BootReport&& r) {
    out.push_back(std::move(r));
    return true;
  }));
  return out;
}

}  // namespace corvane::bootreportstore
