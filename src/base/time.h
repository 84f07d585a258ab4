// Wall-clock times and durations as the JSON and the logs write them.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velna::base {

using Duration = std::chrono::nanoseconds;

// An instant with the offset from UTC it was given in, as Go's time.Time: years 0000 to 9999
// (and beyond, in arithmetic) and nanoseconds. A default Time is Go's zero time,
// 0001-01-01T00:00:00Z, which stands for "no time". Comparisons look at the instant only; the
// offset is kept so that a time is written back as it was received.
class Time {
 public:
  constexpr Time() = default;
  static Time FromUnix(int64_t sec, int64_t nsec, int32_t offset = 0);

  int64_t Unix() const { return sec_ - kUnixToZero; }  // seconds since 1970-01-01 UTC
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  Time WithOffset(int32_t offset) const {
    Time t = *this;
    t.offset_ = offset;
    return t;
  }
  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  // Nanoseconds since 1970, saturated at what 64 bits hold (the years 1678 to 2262).
  Duration time_since_epoch() const;

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  Duration operator-(const Time& o) const;  // saturated, as Go's Sub

  std::strong_ordering operator<=>(const Time& o) const {
    if (auto c = sec_ <=> o.sec_; c != 0) return c;
    return nsec_ <=> o.nsec_;
  }
  bool operator==(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kUnixToZero = 62135596800;
  int64_t sec_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The time now, in the local offset, as Go's time.Now.
Time Now();
inline bool IsZero(Time t) { return t.IsZero(); }
int64_t UnixMilli(Time t);

// RFC 3339 with nanoseconds, trailing zeros dropped, with the time's own offset ("Z" for none),
// as Go's Time.MarshalJSON; an error for a year outside 0000-9999 or an offset of 24 hours.
Result<std::string> FormatRFC3339(Time t);
// Go's strict RFC 3339 reading of Time.UnmarshalJSON ("T" and "Z" in upper case only).
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace velna::base
