// Wall-clock times and durations as the JSON and the logs write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velna::base {

using Duration = std::chrono::nanoseconds;
// The zero time (a default Time) stands for "no time", as Go's time.Time{}.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Time Now() {
  return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
}
inline bool IsZero(Time t) { return t == Time{}; }
int64_t UnixMilli(Time t);

// RFC 3339 with nanoseconds, trailing zeros dropped, in UTC ("Z").
std::string FormatRFC3339(Time t);
std::optional<Time> ParseRFC3339(std::string_view s);

}  // namespace velna::base
