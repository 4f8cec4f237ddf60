/*
 * Converts between points in time, calendar fields and text. A moment is held as nanoseconds since
 * the Unix epoch, beside a flag for "set" and the offset its text carried. The RFC 3339 writers
 * all pass through one private formatter and differ just in the offset they hand it, while log
 * stamps and HTTP dates go through std::tm. Both parsers check the year before they convert to
 * nanoseconds, because a signed 64-bit count reaches only about 292 years either side of 1970.
 * HTTP dates are tried against three forms in turn, and the fields of the first that fits become a
 * Unix time.
 */
#include "internal/core/timefmt.h"

#include <cstring>
#include <ctime>

namespace corvane::core {

using namespace std::chrono;

Time Time::Now() { return Time(time_point_cast<nanoseconds>(system_clock::now())); }

// The sum has to fit a 64-bit nanosecond count and is not checked here; ParseHTTP tests the year
// before it calls this.
Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  return Time(Nanos(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

// Floor rather than a cast, which would round toward zero: half a second before the epoch gives
// -1, not 0.
int64_t Time::unixSeconds() const { return floor<seconds>(t_.time_since_epoch()).count(); }

Time Time::truncateToSecond() const {
  if (!set_) return *this;
  Time out(Nanos(floor<seconds>(t_.time_since_epoch())));
  // The constructor starts with offset 0, so without this copy a truncated time would be stored as
  // UTC.
  out.offset_ = offset_;
  return out;
}

std::string Time::format(int offsetSeconds) const {
  if (!set_) return "0001-01-01T00:00:00Z";
  // Shifting first and then flooring to the day keeps the time of day non-negative before 1970
  // too: one second before the epoch is 23:59:59 on 1969-12-31.
  auto local = t_ + seconds(offsetSeconds);
  auto day = floor<days>(local);
  year_month_day ymd{day};
  auto tod = local - day;
  auto h = duration_cast<hours>(tod);
  auto m = duration_cast<minutes>(tod - h);
  auto s = duration_cast<seconds>(tod - h - m);
  auto ns = (tod - h - m - s).count();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), h.count(), m.count(), s.count());
  if (ns != 0) {
    // Padding to nine digits keeps leading zeros significant: 500000000 becomes ".5", while
    // 5000000 becomes ".005".
    std::string frac = fmt::format("{:09d}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    int off = offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken off before the division so that hours and minutes both come out positive:
    // -27000 gives 27000, then "-07:30".
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string Time::formatUTC() const { return format(0); }

std::string Time::formatStored() const { return format(set_ ? offset_ : 0); }

std::tm UtcTm(int64_t unix) {
  sys_seconds t{seconds(unix)};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{t - day};
  std::tm out{};
  // std::tm counts years from 1900, months from 0, weekdays from Sunday as 0 and days of the year
  // from 0.
  out.tm_year = int(ymd.year()) - 1900;
  out.tm_mon = int(unsigned(ymd.month())) - 1;
  out.tm_mday = int(unsigned(ymd.day()));
  out.tm_hour = int(tod.hours().count());
  out.tm_min = int(tod.minutes().count());
  out.tm_sec = int(tod.seconds().count());
  out.tm_wday = int(weekday(day).c_encoding());
  out.tm_yday = int((day - sys_days(ymd.year() / January / 1)).count());
  return out;
}

std::tm LocalTm(int64_t unix) {
  time_t tt = static_cast<time_t>(unix);
  std::tm out{};
  // The C runtimes name the reentrant call differently and swap its arguments.
#ifdef _WIN32
  localtime_s(&out, &tt);
#else
  localtime_r(&tt, &out);
#endif
  return out;
}

int64_t UnixFromUtcTm(const std::tm& tm) {
  int64_t mon = tm.tm_mon;
  int64_t year = int64_t{tm.tm_year} + 1900 + mon / 12;
  mon %= 12;
  // Division in C++ rounds toward zero, so a negative month leaves a negative remainder: month -1
  // of 2026 becomes month 11 of 2025.
  if (mon < 0) {
    mon += 12;
    --year;
  }
  // Only the first of the month is built as a date; the day is then added as a plain count, which
  // is what lets day 0 or day 31 of a short month run into the neighbouring month.
  sys_days first = sys_days(std::chrono::year(int(year)) / month(unsigned(mon + 1)) / 1);
  return int64_t{first.time_since_epoch().count() + tm.tm_mday - 1} * 86400 + int64_t{tm.tm_hour} * 3600 +
         int64_t{tm.tm_min} * 60 + tm.tm_sec;
}

namespace {
// The local offset east of UTC: the local calendar fields read as if they were UTC.
int localOffsetAt(int64_t unix) { return static_cast<int>(UnixFromUtcTm(LocalTm(unix)) - unix); }
}  // namespace

std::string Time::formatLocal() const {
  if (!set_) return format(0);
  // The offset is looked up for this very moment, not for today, so daylight saving follows the
  // date being written.
  return format(localOffsetAt(unixSeconds()));
}

std::string Time::formatLogStamp() const {
  std::tm tmv = LocalTm(unixSeconds());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tmv);
  return buf;
}

std::string Time::formatHTTP() const {
  std::tm tmv = UtcTm(unixSeconds());
  // Fixed English names, since strftime would take them from the current locale. UtcTm's fields
  // index both tables directly.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tmv.tm_wday], tmv.tm_mday,
                     kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

namespace {
// Reads exactly `n` ASCII digits at `pos`. The length is checked before any character is read, and
// `out` changes only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}
}  // namespace

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("parsing time \"{}\" as RFC 3339: cannot parse", s)); };
  int Y, M, D, h, m, sec;
  // The length test has to come before the direct indexing: 19 characters of date and time plus at
  // least one for the zone. The first `digits` call checks its own bounds.
  if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
      !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  int64_t ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first fractional digit is worth 100,000,000 ns, and each later one a tenth of that.
    // After nine digits the scale reaches 0, so further digits are consumed but dropped.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return bad();
    }
    // East is positive: "-07:30" gives -(7 * 3600 + 30 * 60) = -27000.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  // Unlike ParseHTTP, this refuses the 30th of February. Second 60 is let through for leap seconds
  // and carries into the next minute.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  // The text an unset time is written as reads back as unset. This must precede the year check,
  // which would refuse year 1.
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0 && offset == 0) return Time();
  if (Y < 1678 || Y > 2261) return Fail(Errorf("parsing time \"{}\": year out of range", s));
  // The text holds local fields, so the offset is subtracted: 08:11:32+01:00 is 07:11:32 UTC.
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  Time out(Nanos(tp.time_since_epoch() + nanoseconds(ns)));
  out.offset_ = offset;
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads the C-locale forms of an HTTP date as the C library's strptime does: a space
// in the form takes any run of white space (none too), a number skips the white
// space before it and stops at `width` digits or once another digit would pass
// `hi`, a name is the full or the short English one in any case. `s` is advanced.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }

  void spaces() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }
  // Exact and case-sensitive, with no white space skipped, so "gmt" does not pass for "GMT".
  bool literal(char c) {
    if (pos_ >= s_.size() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool literal(std::string_view text) {
    for (char c : text) {
      if (c == ' ') {
        spaces();
      } else if (!literal(c)) {
        return false;
      }
    }
    return true;
  }
  // With `hi` 31, "45" stops after the 4, because 40 is already too large, and the 5 is left for
  // the next literal to refuse; "32" is read whole and then fails the range.
  bool number(int lo, int hi, int width, int& out) {
    spaces();
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    int v = 0;
    do {
      v = v * 10 + (s_[pos_++] - '0');
    } while (--width > 0 && v * 10 <= hi && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9');
    if (v < lo || v > hi) return false;
    out = v;
    return true;
  }
  // One of `names` (full, short), the index in `out`.
  template <size_t N>
  bool name(const char* const (&full)[N], const char* const (&brief)[N], int& out) {
    for (size_t i = 0; i < N; ++i) {
      // The full name goes first: matching "Sun" against "Sunday" would leave "day" behind and
      // fail the comma that follows.
      if (matchName(full[i]) || matchName(brief[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

 private:
  // Moves forward only on a full match, so `name` can try the next candidate from the same place.
  bool matchName(std::string_view n) {
    if (s_.size() - pos_ < n.size()) return false;
    for (size_t i = 0; i < n.size(); ++i) {
      if (lower(s_[pos_ + i]) != lower(n[i])) return false;
    }
    pos_ += n.size();
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Index order is that of std::tm, Sunday and January being 0, and each full table runs parallel to
// its short one.
const char* const kDayNames[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kMonthShort[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool clock(DateReader& r, std::tm& tm) {
  // Seconds go up to 61, as in strptime; UnixFromUtcTm carries the excess into the next minute.
  return r.number(0, 23, 2, tm.tm_hour) && r.literal(':') && r.number(0, 59, 2, tm.tm_min) && r.literal(':') &&
         r.number(0, 61, 2, tm.tm_sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool imfFixdate(DateReader r, std::tm& tm) {
  // The weekday must be a valid name but is not compared with the date.
  int wday = 0, year = 0;
  if (!r.name(kDayNames, kDayShort, wday) || !r.literal(", ") || !r.number(1, 31, 2, tm.tm_mday) ||
      !r.literal(" ") || !r.name(kMonthNames, kMonthShort, tm.tm_mon) || !r.literal(" ") ||
      !r.number(0, 9999, 4, year) || !r.literal(" ") || !clock(r, tm) || !r.literal(" GMT") || !r.done()) {
    return false;
  }
  tm.tm_year = year - 1900;
  return true;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": two-digit years from 69 are the 1900s.
bool rfc850(DateReader r, std::tm& tm) {
  int wday = 0, year = 0;
  if (!r.name(kDayNames, kDayShort, wday) || !r.literal(", ") || !r.number(1, 31, 2, tm.tm_mday) ||
      !r.literal('-') || !r.name(kMonthNames, kMonthShort, tm.tm_mon) || !r.literal('-') ||
      !r.number(0, 99, 2, year) || !r.literal(" ") || !clock(r, tm) || !r.literal(" GMT") || !r.done()) {
    return false;
  }
  // tm_year counts from 1900, so 94 stays 94 for 1994 and 26 becomes 126 for 2026.
  tm.tm_year = year >= 69 ? year : year + 100;
  return true;
}

// "Sun Nov  6 08:49:37 1994"
bool asctime(DateReader r, std::tm& tm) {
  int wday = 0, year = 0;
  // The day may be padded with a space or a zero, since a space in the form takes any run of white
  // space.
  if (!r.name(kDayNames, kDayShort, wday) || !r.literal(" ") || !r.name(kMonthNames, kMonthShort, tm.tm_mon) ||
      !r.literal(" ") || !r.number(1, 31, 2, tm.tm_mday) || !r.literal(" ") || !clock(r, tm) || !r.literal(" ") ||
      !r.number(0, 9999, 4, year) || !r.done()) {
    return false;
  }
  tm.tm_year = year - 1900;
  return true;
}

}  // namespace

Result<Time> Time::ParseHTTP(std::string_view s) {
  // Each form gets its own reader and cleared fields, so a failed attempt leaves nothing behind
  // for the next one.
  for (auto form : {imfFixdate, rfc850, asctime}) {
    std::tm tmv{};
    if (!form(DateReader(s), tmv)) continue;
    // A date a client makes up may lie outside what the nanosecond clock holds.
    int year = tmv.tm_year + 1900;
    if (year < 1678 || year > 2261) return Fail(Errorf("parsing HTTP date \"{}\": year out of range", s));
    return FromUnix(UnixFromUtcTm(tmv));
  }
  return Fail(Errorf("parsing HTTP date \"{}\"", s));
}

}  // namespace corvane::core
