#pragma once
// The event log: events.ndjson in the data directory, one event per line, only ever
// appended to. Readers stream the file line by line; the machine inventory is
// folded incrementally and kept between requests while the file only grows.

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"
#include "internal/platform/volume.h"
#include "internal/protocol/activity_records.h"

namespace corvane::server {

using protocol::Event;
using protocol::EventReport;
using protocol::Machine;

// The most bytes of one line of the log, its LF included. Longer lines are
// skipped by every reader, and no event that would need one is stored.
inline constexpr size_t kEventLineLimit = 1 << 20;

inline const core::ErrorValue errEventTooLarge{"event is too large: an event may take at most 1048576 bytes"};

// The bytes of the event's line in the log, its LF included, counted by the
// line's own writer before anything is written.
size_t eventLineSize(const Event& e);

// 16 lowercase hexadecimal characters from the cryptographic random source.
std::string newEventID();

// Keeps only A-Z, a-z, 0-9, "_" and "-" of a client's text, at most 64 of them.
std::string sanitizeToken(std::string_view text);

// The event stored for a report: a new ID, `now`, the operator's name, the
// tokens of the report sanitised, everything else as it came.
Event eventFromReport(const EventReport& report, const std::string& technician, core::Time now);

// The event of one line of the log; none for an empty line or one that is not
// an event object (CR and white space around the line are ignored).
std::optional<Event> eventFromLine(std::string_view line);

// The machine inventory folded one event at a time, in file order.
class machineFold {
 public:
  void add(const Event& e);
  // The rows, newest first.
  std::vector<Machine> rows() const;

 private:
  std::unordered_map<std::string, size_t> byKey_;
  std::vector<Machine> rows_;
};

// The machine rows of `events` (in file order), newest first.
std::vector<Machine> machinesFrom(const std::vector<Event>& events);

// Lines of bytes [from, to) of an open file, until `fn` returns false. A line is
// handed over without its LF; `next` is the offset after it. `terminated` is
// false only for a last line that has no LF. A line longer than kEventLineLimit
// comes as an empty one.
using lineSink = std::function<bool(std::string_view line, bool terminated, int64_t next)>;
core::Status scanLines(int fd, int64_t from, int64_t to, const lineSink& fn, const std::string& pathForErrors);
// The lines of bytes [0, size), last line first, until `fn` returns false.
core::Status scanLinesBackward(int fd, int64_t size, const std::function<bool(std::string_view line)>& fn,
                               const std::string& pathForErrors);

// The audit CSV: its header record, and one event's record (12 fields, each
// ended record with one LF).
std::string_view csvHeader();
void appendCSVRecord(std::string& out, const Event& e);
// One CSV field: a leading character that a spreadsheet would read as the start
// of a formula gets a single quote before it; quoted where needed.
void appendCSVField(std::string& out, std::string_view v);

class eventLog {
 public:
  // `reserve`: the free space an append leaves on the log's volume, as `space`
  // reads it.
  explicit eventLog(std::string path, uint64_t reserve = platform::kRecordReserveBytes,
                    platform::VolumeSpaceFunc space = platform::VolumeSpace);
  eventLog(const eventLog&) = delete;
  eventLog& operator=(const eventLog&) = delete;

  // The event-log lock: every append and every opening of the file for reading
  // holds it; a backup takes it while it copies the file, a restore while it
  // replaces it.
  std::mutex mu;
  const std::string path;

  // Appends one line (the file is made with mode 0600). A failed or short write
  // is taken back, and a line left torn on disk by an earlier crash is ended
  // first, so every line on disk stays one whole event. errEventTooLarge when the
  // line would pass kEventLineLimit; platform::ErrVolumeReserve (nothing written)
  // when the line would take the volume under the reserve.
  core::Status append(const Event& e);

  // The events in file order, until `fn` returns false. The file is opened under
  // `mu`; the lines present at that moment are read after it is released, so a
  // slow reader never holds up an append.
  core::Status forEach(const std::function<bool(Event&&)>& fn);
  // The events last line first, until `fn` returns false.
  core::Status forEachNewest(const std::function<bool(Event&&)>& fn);
  // The newest `n` events, newest first (all of them when there are fewer).
  core::Result<std::vector<Event>> newest(size_t n);
  // The machine inventory of the whole log, newest first.
  core::Result<std::vector<Machine>> machines();

 private:
  struct snapshot;
  core::Result<snapshot> open();
  std::string dir_;  // the folder of `path`, whose volume keeps the reserve
  const uint64_t reserve_;
  const platform::VolumeSpaceFunc space_;

  // The inventory of the lines up to `folded`, while the file only grows.
  struct inventoryCache {
    bool valid = false;
    uint64_t volume = 0;
    uint64_t id = 0;     // the file's number on its volume
    int64_t folded = 0;  // bytes folded; ends after an LF
    int64_t mtime = 0;   // ns since the Unix epoch
    std::string tail;  // the last bytes before `folded`, to notice a rewrite
    machineFold fold;
  };
  std::mutex cacheMu_;  // never held with `mu`
  inventoryCache cache_;
};

}  // namespace corvane::server
