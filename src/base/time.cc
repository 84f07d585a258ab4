#include "base/time.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>

namespace velna::base {

int64_t UnixMilli(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<nanoseconds> hms{t - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (auto ns = hms.subseconds().count()) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += "Z";
  return out;
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  auto num = [&](size_t at, size_t len, int& v) {
    if (at + len > s.size()) return false;
    auto r = std::from_chars(s.data() + at, s.data() + at + len, v);
    return r.ec == std::errc() && r.ptr == s.data() + at + len;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':')
    return std::nullopt;
  if (!num(0, 4, Y) || !num(5, 2, M) || !num(8, 2, D) || !num(11, 2, h) || !num(14, 2, m) ||
      !num(17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (i == start) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return std::nullopt;
    offset = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  year_month_day ymd{year(Y), month(M), day(D)};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return std::nullopt;
  if (Y == 1 && M == 1 && D == 1 && h == 0 && m == 0 && sec == 0 && frac == 0 && offset == 0)
    return Time{};
  int64_t secs = int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + m * 60 +
                 sec - int64_t(offset) * 60;
  // Time holds nanoseconds in 64 bits (the years 1678 to 2262); a time outside does not parse.
  constexpr int64_t limit = INT64_MAX / 1'000'000'000 - 1;
  if (secs > limit || secs < -limit) return std::nullopt;
  return Time{seconds(secs) + nanoseconds(frac)};
}

}  // namespace velna::base
