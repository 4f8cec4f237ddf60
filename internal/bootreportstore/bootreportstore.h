#pragma once
// The boot-report store: one JSON file per report in one folder, bounded in number
// and total size, listed newest first.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/timefmt.h"
#include "internal/protocol/bootreport.h"

namespace corvane::bootreportstore {

using protocol::BootReport;

inline const core::ErrorValue ErrInvalidBootReport{"invalid boot report"};

// Most bytes of an encoded report, before its final newline.
inline constexpr int64_t kMaxEncodedBytes = 2097152;
inline constexpr int kDefaultMaxReports = 5000;
inline constexpr int64_t kDefaultMaxBytes = 536870912;  // 512 MiB
// Most bytes of report summaries that listings keep in memory.
inline constexpr int64_t kDefaultCacheBytes = 16 << 20;

using Clock = std::function<core::Time()>;

// Refuses a report whose content is not acceptable; every refusal wraps
// ErrInvalidBootReport.
core::Status validate(const BootReport& report);
// The refusal of a report whose encoding is longer than kMaxEncodedBytes.
core::Error errEncodedTooLarge();
// Whether a folder entry is a temporary file of an interrupted save.
bool isBootReportTemp(std::string_view name);
// What a report summary (see ListSummaries) takes in the listings' cache.
int64_t SummaryBytes(const BootReport& summary);

class Store {
 public:
  // maxReports / maxBytes of 0 or less mean no limit of that kind.
  Store(std::string dir, Clock now, int maxReports = kDefaultMaxReports, int64_t maxBytes = kDefaultMaxBytes,
        int64_t cacheBytes = kDefaultCacheBytes);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Validates, stamps received_at, writes <dir>/<id>.json (0600, folder 0700),
  // then prunes the oldest files beyond the limits.
  core::Result<BootReport> Save(BootReport report);
  // The newest valid reports (all when limit <= 0), newest first by received_at,
  // else captured_at, each with only what the boot-media status and the checks
  // read: schema version, ID, session, times, client version, machine serial,
  // model and MAC, media architecture. Files are read one by one without holding
  // the store's lock; a file whose name, size, modification time and inode are
  // unchanged since it was last read is not read again.
  core::Result<std::vector<BootReport>> ListSummaries(int limit);
  // The reports ListSummaries picks, in its order, each read whole when its turn
  // comes and handed to `each` (false stops), so that only one is in memory at a
  // time. A report that became invalid or vanished meanwhile is left out.
  core::Status ForEach(int limit, const std::function<bool(BootReport&&)>& each);
  // ForEach's reports in one list.
  core::Result<std::vector<BootReport>> List(int limit);

  const std::string& dir() const { return dir_; }

 private:
  // One report file as a folder listing sees it.
  struct FileKey {
    std::string name;
    int64_t size = 0;
    int64_t mtimeNanos = 0;
    uint64_t inode = 0;
    bool operator==(const FileKey&) const = default;
  };
  struct Cached {
    FileKey key;
    std::shared_ptr<const BootReport> report;  // its summary; null: not a valid report
    int64_t cost = 0;
    std::list<std::string>::iterator lru;
    uint64_t listing = 0;  // the last listing that used it
  };

  struct Picked {
    std::string name;
    std::shared_ptr<const BootReport> summary;
  };
  core::Result<std::vector<Picked>> pick(int limit);
  core::Result<std::vector<FileKey>> scanLocked();
  core::Status removeAbandonedTempsLocked();
  core::Status pruneLocked();
  std::shared_ptr<const BootReport> cachedLocked(const FileKey& key, uint64_t listing, bool* hit);
  void rememberLocked(const FileKey& key, std::shared_ptr<const BootReport> report, uint64_t listing);
  void forgetLocked(const std::string& name);

  std::mutex mu_;
  std::string dir_;
  Clock now_;
  int maxReports_;
  int64_t maxBytes_;

  // Report summaries by file name, most recently used first in lru_; held under mu_.
  // A listing never evicts what it has used itself, so that a folder larger than
  // the budget keeps part of it cached instead of evicting every entry before its
  // next use.
  int64_t cacheBudget_;
  uint64_t listings_ = 0;
  int64_t cacheUsed_ = 0;
  std::unordered_map<std::string, Cached> cache_;
  std::list<std::string> lru_;
};

}  // namespace corvane::bootreportstore
