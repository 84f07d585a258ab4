// Facts about this machine and this process: host name, processors, memory, load, own program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velna::sys {

// The machine's host name; empty when it cannot be read.
std::string Hostname();
// The processors this process may run on (its affinity mask), at least 1, as Go's NumCPU.
int NumCPU();

// Physical memory in bytes: the total and what is available without swapping.
struct MemInfo {
  uint64_t Total = 0, Available = 0;
};
base::Result<MemInfo> ReadMemInfo();  // from /proc/meminfo
// Reads the "MemTotal" and "MemAvailable" lines of a /proc/meminfo text.
base::Result<MemInfo> ParseMemInfo(std::string_view text);

// The 1- and 5-minute load averages (/proc/loadavg).
struct LoadAvg {
  double Load1 = 0, Load5 = 0;
};
base::Result<LoadAvg> ReadLoadAvg();

// The running program's path, links resolved (/proc/self/exe).
base::Result<std::string> Executable();

}  // namespace velna::sys
