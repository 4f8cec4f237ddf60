/*
 * Stores activity events as JSON lines in one file and serves them back as events in either order,
 * as a machine inventory and as CSV records. An append sizes and marshals the event, then writes
 * it under `mu`; a read opens the file under the same lock, notes its size, and scans up to that
 * size after the lock is released. The scanners cut the bytes into lines, and eventFromLine drops
 * whatever is no event. The inventory caches its fold under a second lock and scans just the new
 * bytes while the file merely grows.
 */
#include "internal/server/activity/events.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include <boost/json/value.hpp>

#include "internal/core/json.h"
#include "internal/core/scope.h"
#include "internal/core/text.h"
#include "internal/platform/file.h"

namespace corvane::server {

using core::Error;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Reads exactly buf.size() bytes at `off`; fewer means the file shrank under us.
Status preadFull(int fd, std::span<char> buf, int64_t off, const std::string& path) {
  size_t done = 0;
  while (done < buf.size()) {
    // One read may return fewer bytes than asked, so both the target and the offset move on by
    // what has arrived.
    auto n = platform::ReadAt(fd, buf.data() + done, buf.size() - done, off + static_cast<int64_t>(done));
    if (!n) return Fail(platform::RetellSystemError(n.error(), "read", path));
    if (*n == 0) return Fail(core::Errorf("read {}: file ended early", path));
    done += *n;
  }
  return Ok();
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string newEventID() { return core::RandomHex(16); }

std::string sanitizeToken(std::string_view text) {
  // Every kept character is ASCII, so bytes of other characters are never kept.
  std::string out;
  for (char c : text) {
    if (!tokenChar(c)) continue;
    out += c;
    // The limit counts kept characters, not input: ten slashes and seventy "b" still give 64 "b".
    if (out.size() == 64) break;
  }
  return out;
}

Event eventFromReport(const EventReport& r, const std::string& technician, core::Time now) {
  return Event{
      .ID = newEventID(),
      .Time = now,
      .Type = r.Type,
      .Result = r.Result,
      .Technician = technician,
      .Serial = r.Serial,
      .Model = r.Model,
      .MAC = r.MAC,
      .Hostname = r.Hostname,
      .ImageID = r.ImageID,
      .ImageName = r.ImageName,
      .Profile = r.Profile,
      .DurationS = r.DurationS,
      .Message = r.Message,
      .Session = sanitizeToken(r.Session),
      .ProfileID = sanitizeToken(r.ProfileID),
      .AssignmentID = sanitizeToken(r.AssignmentID),
  };
}

std::optional<Event> eventFromLine(std::string_view line) {
  line = core::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  // Text after the object makes the line no event: `{"id":"trail"} {}` is dropped whole.
  auto v = core::json::Parse(line, {.rejectTrailing = true});
  if (!v || !v->is_object()) return std::nullopt;
  auto e = protocol::EventFromJSON(v->get_object());
  if (!e) return std::nullopt;
  return std::move(*e);
}

// --- machine inventory -------------------------------------------------------------

void machineFold::add(const Event& e) {
  // The serial wins over the MAC as the key, so an event with just a MAC and a later one with a
  // serial and that same MAC stay two rows.
  const std::string& key = e.Serial.empty() ? e.MAC : e.Serial;
  if (key.empty()) return;
  // The map holds indexes into `rows_`, which stay valid because rows are added at the end and
  // never moved or removed.
  auto [it, fresh] = byKey_.try_emplace(key, rows_.size());
  if (fresh) rows_.push_back(Machine{.Serial = e.Serial});
  Machine& m = rows_[it->second];
  // Model and MAC follow file order whatever the event's time; the activity and hostname below
  // follow the time.
  if (!e.Model.empty()) m.Model = e.Model;
  if (!e.MAC.empty()) m.MAC = e.MAC;
  if (e.Type == "deploy") ++m.Deploys;
  if (e.Type == "capture") ++m.Captures;
  // An equal time passes, so of two events at 11:00 the later line decides. An older event still
  // counts above but leaves these fields alone.
  if (!(e.Time < m.LastSeen)) {
    m.LastSeen = e.Time;
    m.LastActivity = e.Type;
    if (!e.ImageName.empty()) m.LastActivity += " " + e.ImageName;
    if (e.Result == "failure") m.LastActivity += " (failed)";
    if (!e.Hostname.empty()) m.LastHostname = e.Hostname;
  }
}

std::vector<Machine> machineFold::rows() const {
  // Sorting a copy keeps the indexes in `byKey_` right for the next add. Machines with equal times
  // stay in the order they were first seen.
  std::vector<Machine> out = rows_;
  std::stable_sort(out.begin(), out.end(), [](const Machine& a, const Machine& b) { return a.LastSeen > b.LastSeen; });
  return out;
}

std::vector<Machine> machinesFrom(const std::vector<Event>& events) {
  machineFold fold;
  for (const auto& e : events) fold.add(e);
  return fold.rows();
}

// --- reading lines -----------------------------------------------------------------

Status scanLines(int fd, int64_t from, int64_t to, const lineSink& fn, const std::string& path) {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  std::string partial;    // the start of a line that continues in the next chunk
  bool skipping = false;  // the current line is too long: drop it up to its LF
  int64_t off = from;
  while (off < to) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kReadChunk, to - off));
    TRY(preadFull(fd, std::span<char>(buf.get(), want), off, path));
    std::string_view chunk(buf.get(), want);
    int64_t chunkStart = off;
    off += static_cast<int64_t>(want);
    size_t pos = 0;
    while (pos < chunk.size()) {
      size_t lf = chunk.find('\n', pos);
      if (lf == std::string_view::npos) {
        std::string_view rest = chunk.substr(pos);
        // This bounds the memory for one line. The test is ">=" because the LF counts too: 1048575
        // bytes and an LF just fit, 1048576 bytes without it are already too many.
        if (!skipping && partial.size() + rest.size() >= kEventLineLimit) {
          skipping = true;
          partial.clear();
        }
        if (!skipping) partial.append(rest);
        break;
      }
      std::string_view piece = chunk.substr(pos, lf - pos);
      int64_t next = chunkStart + static_cast<int64_t>(lf) + 1;
      pos = lf + 1;
      bool more;
      if (skipping || partial.size() + piece.size() >= kEventLineLimit) {
        more = fn({}, true, next);  // dropped, but the offset still moves past it
      } else if (partial.empty()) {
        // A line that lies whole in the chunk is passed without a copy; the view points into
        // `buf`, which the next chunk overwrites.
        more = fn(piece, true, next);
      } else {
        partial.append(piece);
        more = fn(partial, true, next);
      }
      skipping = false;
      partial.clear();
      if (!more) return Ok();
    }
  }
  // The answer of `fn` does not matter here, as nothing follows the last line.
  if (!skipping && !partial.empty()) fn(partial, false, to);
  return Ok();
}

Status scanLinesBackward(int fd, int64_t size, const std::function<bool(std::string_view line)>& fn,
                         const std::string& path) {
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  std::string tail;       // the end of a line whose start lies in an earlier chunk
  bool skipping = false;  // the current line is too long: drop it back to its start
  int64_t pos = size;
  while (pos > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(kReadChunk, pos));
    // The chunks go from the end of the file to its start, but the bytes within one are read
    // forward.
    pos -= static_cast<int64_t>(want);
    TRY(preadFull(fd, std::span<char>(buf.get(), want), pos, path));
    std::string_view chunk(buf.get(), want);
    size_t end = chunk.size();
    for (;;) {
      // With `end` at 0, `end - 1` would wrap around and search the whole chunk again, so that
      // case counts as no LF found.
      size_t lf = end == 0 ? std::string_view::npos : chunk.rfind('\n', end - 1);
      if (lf == std::string_view::npos) {
        if (!skipping && tail.size() + end >= kEventLineLimit) {
          skipping = true;
          tail.clear();
        }
        // Earlier bytes go in front: this chunk holds the middle or the start of the line whose
        // end is in `tail`.
        if (!skipping) tail.insert(0, chunk.data(), end);
        break;
      }
      std::string_view head = chunk.substr(lf + 1, end - lf - 1);
      end = lf;
      // This LF ends the line before the overlong one, so the dropping stops here and nothing is
      // handed over for the dropped line.
      if (skipping) {
        skipping = false;
        continue;
      }
      bool more = true;
      if (head.size() + tail.size() < kEventLineLimit) {
        if (tail.empty()) {
          more = fn(head);
        } else {
          tail.insert(0, head);
          more = fn(tail);
        }
      }
      tail.clear();
      if (!more) return Ok();
    }
  }
  // The first line of the file has no LF before it, so the loop leaves it in `tail`.
  if (!skipping && !tail.empty()) fn(tail);
  return Ok();
}

// --- the audit CSV -----------------------------------------------------------------

std::string_view csvHeader() {
  return "time,type,result,technician,serial,model,mac,hostname,image,profile,duration_s,message\n";
}

namespace {

void appendQuotedIfNeeded(std::string& out, std::string_view v) {
  bool quote = false;
  if (v == "\\.") {
    quote = true;
  } else if (!v.empty()) {
    // The first character may take several bytes, such as the two of a no-break space, so its
    // length is decoded before testing it for white space.
    size_t len;
    core::DecodeRune(v, 0, len);
    quote = v.find_first_of(",\"\r\n") != std::string_view::npos || core::TrimSpace(v.substr(0, len)).empty();
  }
  if (!quote) {
    out.append(v);
    return;
  }
  out += '"';
  for (char c : v) {
    // A quote inside the field is doubled: `say "hi"` becomes `"say ""hi"""`.
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

void appendCSVField(std::string& out, std::string_view v) {
  // The guard goes in before the quoting decision, so it ends up inside the quotes: CR and "x"
  // become `"'` CR `x"`, while a tab and "x" need no quotes once the guard leads.
  if (!v.empty() && std::string_view("=+-@\t\r").find(v.front()) != std::string_view::npos) {
    std::string guarded = "'";
    guarded.append(v);
    appendQuotedIfNeeded(out, guarded);
    return;
  }
  appendQuotedIfNeeded(out, v);
}

void appendCSVRecord(std::string& out, const Event& e) {
  // The time and the duration are written by the server and never begin a formula.
  // A time stored with an offset (a hand-edited or restored log) keeps it.
  out += e.Time.truncateToSecond().formatStored();
  // The order must match csvHeader: these nine sit between the time and the duration, and the
  // image column takes the name, not the ID.
  for (const std::string* text :
       {&e.Type, &e.Result, &e.Technician, &e.Serial, &e.Model, &e.MAC, &e.Hostname, &e.ImageName, &e.Profile}) {
    out += ',';
    appendCSVField(out, *text);
  }
  out += ',';
  out += std::to_string(e.DurationS);
  out += ',';
  appendCSVField(out, e.Message);
  out += '\n';
}

// --- the log -----------------------------------------------------------------------

struct eventLog::snapshot {
  // The file as it was under the lock (not open: no file yet).
  platform::InputFile file;
  // Readers stop at this size, so bytes appended after the opening are not seen half written.
  int64_t size = 0;
  uint64_t volume = 0;
  uint64_t id = 0;
  int64_t mtime = 0;
};

// `dir_` is cut from the member `path`, which is declared earlier and so already set. "a/b" gives
// "a", "b" gives ".", and "/b" gives "/" because at least one character is kept.
eventLog::eventLog(std::string p, uint64_t reserve, platform::VolumeSpaceFunc space)
    : path(std::move(p)),
      dir_(path.rfind('/') == std::string::npos ? "." : path.substr(0, std::max<size_t>(path.rfind('/'), 1))),
      reserve_(reserve),
      space_(std::move(space)) {}

size_t eventLineSize(const Event& e) { return core::json::MarshalledSize(e) + 1; }

Status eventLog::append(const Event& e) {
  // Sized before it is written: "<" takes six bytes there, so a body well within
  // the limit may make a line far past it.
  if (eventLineSize(e) > kEventLineLimit) return Fail(Error(errEventTooLarge));
  std::string line = core::json::Marshal(e);
  line += '\n';
  ASSIGN_OR_RETURN(platform::ReserveHold hold, platform::HoldReserve(dir_, line.size(), reserve_, "the event", space_));

  std::lock_guard lk(mu);
  ASSIGN_OR_RETURN(int fd, platform::OpenForAppend(path, 0600));
  core::ScopeGuard closeFile([&] { (void)platform::CloseFile(fd, path); });
  ASSIGN_OR_RETURN(platform::FileStatus st, platform::StatFile(fd, path));
  // The size is taken under the lock and serves twice: to find the last byte and as the length to
  // return to if the write falls short.
  const int64_t before = st.size;
  if (before > 0) {
    // A line torn by a crash gets its end here, so it cannot swallow this one.
    char last = '\n';
    // If this read fails, `last` keeps its LF and the event is appended without a line break
    // before it.
    auto got = platform::ReadAt(fd, &last, 1, before - 1);
    if (got && *got == 1 && last != '\n') line.insert(0, 1, '\n');
  }
  auto n = platform::AppendOnce(fd, line, path);
  if (n && *n == line.size()) return Ok();
  Error err = !n ? n.error() : core::Errorf("write {}: only {} of {} bytes written", path, *n, line.size());
  // What did get written is taken back: the file ends with a whole line again.
  if (n && *n > 0) (void)platform::TruncateFile(fd, before, path);
  return Fail(err);
}

Result<eventLog::snapshot> eventLog::open() {
  std::lock_guard lk(mu);
  snapshot s;
  auto file = platform::InputFile::Open(path);
  if (!file) {
    // A missing file is an empty log, told to callers by a snapshot whose file is not open.
    if (file.error().isNotExist()) return s;
    return Fail(file.error());
  }
  s.file = std::move(*file);
  ASSIGN_OR_RETURN(platform::FileStatus st, s.file.status());
  s.size = st.size;
  s.volume = st.volumeId;
  s.id = st.fileId;
  s.mtime = st.modTimeNanos;
  return s;
}

Status eventLog::forEach(const std::function<bool(Event&&)>& fn) {
  ASSIGN_OR_RETURN(snapshot s, open());
  if (!s.file.isOpen()) return Ok();
  return scanLines(
      s.file.fd(), 0, s.size,
      [&](std::string_view line, bool, int64_t) {
        auto e = eventFromLine(line);
        // A line that is no event answers true, so the scan goes on past it.
        return !e || fn(std::move(*e));
      },
      path);
}

Status eventLog::forEachNewest(const std::function<bool(Event&&)>& fn) {
  ASSIGN_OR_RETURN(snapshot s, open());
  if (!s.file.isOpen()) return Ok();
  return scanLinesBackward(
      s.file.fd(), s.size,
      [&](std::string_view line) {
        auto e = eventFromLine(line);
        return !e || fn(std::move(*e));
      },
      path);
}

Result<std::vector<Event>> eventLog::newest(size_t n) {
  std::vector<Event> out;
  // The callback stores an event before it compares the count, so without this a request for none
  // would return one.
  if (n == 0) return out;
  TRY(forEachNewest([&](Event&& e) {
    out.push_back(std::move(e));
    return out.size() < n;
  }));
  return out;
}

Result<std::vector<Machine>> eventLog::machines() {
  // open() takes and releases `mu` before `cacheMu_` is locked. A call that gets here with an
  // older, shorter snapshot than the cache fails the size test below and folds afresh.
  ASSIGN_OR_RETURN(snapshot s, open());
  std::lock_guard lk(cacheMu_);
  inventoryCache& c = cache_;
  if (!s.file.isOpen()) {
    c = inventoryCache{};
    return std::vector<Machine>{};
  }
  bool keep = c.valid && c.volume == s.volume && c.id == s.id && s.size >= c.folded;
  if (keep && s.size == c.folded) {
    // Nothing was appended: a changed time means the file was rewritten in place.
    keep = s.mtime == c.mtime;
  } else if (keep && !c.tail.empty()) {
    std::string now(c.tail.size(), '\0');
    // The file grew, so its time says nothing; the bytes just before `folded` must still be the
    // same. A failed read counts as a mismatch.
    keep = preadFull(s.file.fd(), now, c.folded - static_cast<int64_t>(now.size()), path) && now == c.tail;
  }
  if (!keep) c = inventoryCache{};

  std::optional<Event> unterminated;
  int64_t folded = c.folded;
  auto scanned = scanLines(
      s.file.fd(), c.folded, s.size,
      [&](std::string_view line, bool terminated, int64_t next) {
        auto e = eventFromLine(line);
        if (!terminated) {
          unterminated = std::move(e);
          return true;
        }
        if (e) c.fold.add(*e);
        // The offset also passes lines that are no event, so they are not parsed again next time.
        folded = next;
        return true;
      },
      path);
  if (!scanned) {
    // The fold may already hold lines beyond `c.folded`; kept, they would be counted twice by the
    // next scan.
    c = inventoryCache{};
    return Fail(scanned.error());
  }
  c.valid = true;
  c.volume = s.volume;
  c.id = s.id;
  c.mtime = s.mtime;
  if (folded != c.folded) {
    c.folded = folded;
    // At most 64 bytes are kept: with `folded` at 500 they are bytes 436 to 499, with 40 the whole
    // 40.
    c.tail.assign(std::min<int64_t>(64, folded), '\0');
    if (auto st = preadFull(s.file.fd(), c.tail, folded - static_cast<int64_t>(c.tail.size()), path); !st) {
      c = inventoryCache{};
      return Fail(st.error());
    }
  }
  if (!unterminated) return c.fold.rows();
  // A last line without its LF may still grow: it counts now but is not kept.
  machineFold withLast = c.fold;
  withLast.add(*unterminated);
  return withLast.rows();
}

}  // namespace corvane::server
