#pragma once
// The boot clients' session logs: one text file per machine and session in the
// folder clientlogs of the data directory, listed with filters and read back as
// plain text.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/reader.h"
#include "internal/platform/file.h"
#include "internal/platform/volume.h"
#include "internal/protocol/client_records.h"

namespace corvane::server {

using protocol::ClientLogInfo;

// The most bytes of one log; the rest of a longer upload is dropped.
inline constexpr int64_t kClientLogMaxBytes = 4 << 20;
// Most logs kept, by count and by bytes; the oldest go first.
inline constexpr int kClientLogsMax = 5000;
inline constexpr int64_t kClientLogsMaxBytes = int64_t{512} << 20;

struct clientLogLimits {
  int maxLogs = kClientLogsMax;          // 0 or less: no count limit
  int64_t maxBytes = kClientLogsMaxBytes;  // 0 or less: no size limit
  uint64_t reserve = platform::kRecordReserveBytes;  // free space a save leaves
  platform::VolumeSpaceFunc space = platform::VolumeSpace;  // how it reads the free space
};

// Wraps a failure to read an upload's body ("reading log body: <cause>").
inline const core::ErrorValue errClientLogBody{"reading log body"};
// A name outside the log pattern, or one that names no file.
inline const core::ErrorValue errNoSuchLog{"no such log"};

// The name, serial, session and kind of a log file's name; none when the name is
// not of the form [<serial>-]<8 digits>-<6 digits>[-dism-<word>].log.
std::optional<ClientLogInfo> parseClientLogName(std::string_view name);

// The file name of an upload, without ".log": "<serial>-<session>", or the session
// alone when there is no serial. Both are tokens already.
std::string clientLogBaseName(std::string_view serial, std::string_view session);

// A `limit` of the list: n when the text is a decimal integer with 0 < n < count,
// else `count` (everything).
size_t clientLogLimit(std::string_view text, size_t count);

// An opened log, closed when it goes.
class openClientLog {
 public:
  openClientLog(platform::InputFile file, int64_t size) : file_(std::move(file)), size_(size) {}
  openClientLog(openClientLog&&) noexcept = default;
  openClientLog(const openClientLog&) = delete;
  openClientLog& operator=(const openClientLog&) = delete;
  openClientLog& operator=(openClientLog&&) = delete;
  int fd() const { return file_.fd(); }
  int64_t size() const { return size_; }

 private:
  platform::InputFile file_;
  int64_t size_;
};

class clientLogStore {
 public:
  explicit clientLogStore(std::string dir, clientLogLimits limits = {}) : dir_(std::move(dir)), limits_(limits) {}
  const std::string& dir() const { return dir_; }

  // Stores the first kClientLogMaxBytes of `body` as <base>.log and returns how
  // many bytes that is. The log goes to a temporary file first and replaces an
  // earlier one only once the body is read, so a broken upload leaves the earlier
  // log as it was and a reader never sees half of one. Files are 0600 in a 0700
  // folder: they hold the same machine data as the event log.
  // `declared` is the body's announced length (negative: unknown); a log that
  // could take the volume under the reserve is refused with
  // platform::ErrVolumeReserve before anything is read. After the save the
  // oldest logs go until the limits hold again; the new one always stays.
  core::Result<int64_t> save(const std::string& base, core::Reader& body, int64_t declared = -1);

  // The logs whose names follow the pattern, newest first. An empty filter
  // filters nothing; the serial is compared without regard to case, the session
  // exactly. A missing folder lists nothing.
  core::Result<std::vector<ClientLogInfo>> list(std::string_view serial, std::string_view session) const;

  // Opens one listed log; errNoSuchLog when the name is not a log's name or no
  // such file exists. The name is checked before the file system is asked.
  core::Result<openClientLog> open(std::string_view name) const;

 private:
  // Removes the oldest .log files beyond the limits, never `keep`.
  core::Status pruneLocked(const std::string& keep);

  std::string dir_;
  clientLogLimits limits_;
  std::mutex mu_;  // a save's rename and prune
};

}  // namespace corvane::server
