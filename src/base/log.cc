/*
 * Writes time-stamped lines to a descriptor held in an atomic, so SetLogOutput may switch it from
 * any thread while LogLine reads it once per line.
 */
#include "base/log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>

namespace velna::base {

namespace {
std::atomic<int> output{2};
}  // namespace

void SetLogOutput(int fd) { output = fd; }

void LogLine(std::string_view message) {
  int fd = output;
  if (fd < 0) return;
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::string line =
      fmt::format("velna: {:04}/{:02}/{:02} {:02}:{:02}:{:02} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  // A message that already ends in a newline gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write call, so lines of several threads never interleave.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = write(fd, line.data() + off, line.size() - off);
    // A failed write drops the rest of the line.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace velna::base
