#include "internal/core/timefmt.h"

#include <cstring>
#include <ctime>

namespace corvane::core {

using namespace std::chrono;

Time Time::Now() { return Time(time_point_cast<nanoseconds>(system_clock::now())); }

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  return Time(Nanos(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

int64_t Time::unixSeconds() const { return floor<seconds>(t_.time_since_epoch()).count(); }

Time Time::truncateToSecond() const {
  if (!set_) return *this;
  Time out(Nanos(floor<seconds>(t_.time_since_epoch())));
  out.offset_ = offset_;
  return out;
}

std::string Time::format(int offsetSeconds) const {
  if (!set_) return "0001-01-01T00:00:00Z";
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
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

std::string Time::formatUTC() const { return format(0); }

std::string Time::formatStored() const { return format(set_ ? offset_ : 0); }

namespace {
int localOffsetAt(int64_t unix) {
  time_t tt = static_cast<time_t>(unix);
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  return static_cast<int>(tmv.tm_gmtoff);
}
}  // namespace

std::string Time::formatLocal() const {
  if (!set_) return format(0);
  return format(localOffsetAt(unixSeconds()));
}

std::string Time::formatLogStamp() const {
  time_t tt = static_cast<time_t>(unixSeconds());
  struct tm tmv {};
  localtime_r(&tt, &tmv);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tmv);
  return buf;
}

std::string Time::formatHTTP() const {
  time_t tt = static_cast<time_t>(unixSeconds());
  struct tm tmv {};
  gmtime_r(&tt, &tmv);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tmv.tm_wday], tmv.tm_mday,
                     kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
}

namespace {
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
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return bad();
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && ns == 0 && offset == 0) return Time();
  if (Y < 1678 || Y > 2261) return Fail(Errorf("parsing time \"{}\": year out of range", s));
  auto tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  Time out(Nanos(tp.time_since_epoch() + nanoseconds(ns)));
  out.offset_ = offset;
  return out;
}

Result<Time> Time::ParseHTTP(std::string_view s) {
  std::string str(s);
  struct tm tmv {};
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::memset(&tmv, 0, sizeof tmv);
    const char* end = strptime(str.c_str(), f, &tmv);
    if (end == nullptr || *end != '\0') continue;
    // A date a client makes up may lie outside what the nanosecond clock holds.
    int year = tmv.tm_year + 1900;
    if (year < 1678 || year > 2261) return Fail(Errorf("parsing HTTP date \"{}\": year out of range", s));
    return FromUnix(timegm(&tmv));
  }
  return Fail(Errorf("parsing HTTP date \"{}\"", s));
}

}  // namespace corvane::core
