/*
 * Implements Time, which keeps whole seconds from year 1, nanoseconds held in [0, 1e9) and an
 * offset that comparisons and arithmetic ignore. FromUnix and operator+ normalize the nanoseconds,
 * differences are computed in 128 bits and saturated, and FormatRFC3339 and ParseRFC3339 convert
 * through daysFromCivil and civilFromDays, which count days from 1970-01-01 in either direction.
 */
#include "base/time.h"

#include <charconv>
#include <climits>
#include <ctime>

namespace velna::base {

namespace {
constexpr int64_t kNano = 1'000'000'000;

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where -1 / 86400 is 0, so a second
// before 1970 falls on 1969-12-31.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days from 1970-01-01 to the civil date (proleptic Gregorian), and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day ends the year; January and February belong to the
  // year before.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of that March-based year: March 1 gives 0 and February 29 gives 365.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 days separate 0000-03-01 from 1970-01-01, so daysFromCivil(1970, 1, 1) is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}
unsigned daysIn(unsigned m, int64_t y) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  return m == 2 && leap ? 29 : kDays[m - 1];
}
}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset) {
  Time t;
  sec += floorDiv(nsec, kNano);
  // An nsec of -1 becomes 999999999 with sec one lower; 1500000000 becomes 500000000 with sec one
  // higher.
  nsec -= floorDiv(nsec, kNano) * kNano;
  t.sec_ = sec + kUnixToZero;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset;
  return t;
}

Duration Time::time_since_epoch() const {
  // 128 bits hold the product for any year, so the check sees the true value before saturating.
  __int128 ns = static_cast<__int128>(Unix()) * kNano + nsec_;
  if (ns > INT64_MAX) return Duration(INT64_MAX);
  if (ns < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(ns));
}

Time Time::operator+(Duration d) const {
  Time t = *this;
  int64_t ns = d.count();
  t.sec_ += ns / kNano;
  // ns % kNano keeps the sign of ns, so one borrow or carry brings the sum back into range: nsec_
  // 0 plus -1 ns gives 999999999 and one second less.
  int64_t n = t.nsec_ + ns % kNano;
  if (n < 0) n += kNano, --t.sec_;
  if (n >= kNano) n -= kNano, ++t.sec_;
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::operator-(const Time& o) const {
  // Offsets are ignored, so the same instant written in two zones subtracts to zero.
  __int128 ns = static_cast<__int128>(sec_ - o.sec_) * kNano + (nsec_ - o.nsec_);
  if (ns > INT64_MAX) return Duration(INT64_MAX);
  if (ns < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(ns));
}

Time Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local;
  time_t sec = ts.tv_sec;
  int32_t offset = localtime_r(&sec, &local) ? static_cast<int32_t>(local.tm_gmtoff) : 0;
  return Time::FromUnix(ts.tv_sec, ts.tv_nsec, offset);
}

// Nanoseconds never go negative, so earlier times floor: Unix -1 with 500 ms gives -500.
int64_t UnixMilli(Time t) { return t.Unix() * 1000 + t.Nanosecond() / 1'000'000; }

Result<std::string> FormatRFC3339(Time t) {
  // Shifting by the offset first makes the civil fields the local ones: 23:00 UTC with +02:00
  // writes the next day's date at 01:00.
  int64_t local = t.Unix() + t.Offset();
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  if (y < 0 || y > 9999) return std::unexpected(Error("year outside of range [0,9999]"));
  // Digits written by hand: formatting them costs more than the rest of a list of threads.
  auto digits = [](char* o, int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10) o[i] = char('0' + v % 10);
    return o + width;
  };
  char buf[64];
  char* o = digits(buf, y, 4);
  *o++ = '-';
  o = digits(o, m, 2);
  *o++ = '-';
  o = digits(o, d, 2);
  *o++ = 'T';
  o = digits(o, secs / 3600, 2);
  *o++ = ':';
  o = digits(o, secs / 60 % 60, 2);
  *o++ = ':';
  o = digits(o, secs % 60, 2);
  if (int32_t ns = t.Nanosecond()) {
    char frac[9];
    digits(frac, ns, 9);
    int n = 9;
    while (frac[n - 1] == '0') --n;
    *o++ = '.';
    o = std::copy(frac, frac + n, o);
  }
  int32_t zone = t.Offset() / 60;
  if (zone == 0) {
    *o++ = 'Z';
  } else {
    *o++ = zone < 0 ? '-' : '+';
    if (zone < 0) zone = -zone;
    if (zone / 60 >= 24) return std::unexpected(Error("timezone hour outside of range [0,23]"));
    o = digits(o, zone / 60, 2);
    *o++ = ':';
    o = digits(o, zone % 60, 2);
  }
  return std::string(buf, o);
}

// Go's parseRFC3339, and where it fails the leniencies of its fallback time.Parse(RFC3339): a
// one-digit hour and a comma before the fraction.
std::optional<Time> ParseRFC3339(std::string_view s) {
  size_t i = 0;
  // Reads exactly len digits at i; short input, a non-digit or a value outside [lo, hi] fails.
  auto num = [&](size_t len, int64_t lo, int64_t hi, int64_t& v) {
    if (i + len > s.size()) return false;
    v = 0;
    for (size_t k = i; k < i + len; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    i += len;
    return v >= lo && v <= hi;
  };
  auto sep = [&](char c) { return i < s.size() && s[i++] == c; };
  int64_t Y, M, D, h, m, sec;
  if (!num(4, 0, 9999, Y) || !sep('-') || !num(2, 1, 12, M) || !sep('-')) return std::nullopt;
  // The day's upper bound depends on month and year: 2024-02-29 passes and 2023-02-29 fails.
  if (!num(2, 1, daysIn(static_cast<unsigned>(M), Y), D) || !sep('T')) return std::nullopt;
  // A colon in second place means a one-digit hour, as in T9:05:00Z.
  bool oneDigitHour = i + 1 < s.size() && s[i + 1] == ':';
  if (!num(oneDigitHour ? 1 : 2, 0, 23, h) || !sep(':') || !num(2, 0, 59, m) || !sep(':') ||
      !num(2, 0, 59, sec))
    return std::nullopt;
  int64_t frac = 0;
  // The separator needs a digit after it; digits past the ninth are skipped and fewer are padded,
  // so .5 becomes 500000000.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && s[i + 1] >= '0' && s[i + 1] <= '9') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i++] == '-';
    int64_t oh, om;
    if (!num(2, 0, 24, oh) || !sep(':') || !num(2, 0, 60, om)) return std::nullopt;
    // +05:30 gives 19800, which is subtracted below so that secs counts UTC.
    offset = (oh * 60 + om) * 60 * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t secs = daysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * 86400 +
                 h * 3600 + m * 60 + sec - offset;
  return Time::FromUnix(secs, frac, static_cast<int32_t>(offset));
}

}  // namespace velna::base
