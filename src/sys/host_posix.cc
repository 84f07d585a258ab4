/*
 * Reads facts about the machine and the process from system calls and /proc files, parsing their
 * text by hand. Each reader returns an error when its source can't be read or parsed, except
 * Hostname and NumCPU, which fall back to an empty name and to at least 1 processor.
 */
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "sys/fd.h"
#include "sys/files.h"
#include "sys/host.h"

namespace velna::sys {

std::string Hostname() {
  // One byte beyond the longest name, with gethostname given one less, so the zeroed last byte
  // always ends the string even when the name is cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int NumCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may use; the online count is the
  // fallback when the call fails or the mask is empty.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Result<MemInfo> ParseMemInfo(std::string_view text) {
  // Lines read "MemTotal:       16318504 kB".
  auto field = [&](std::string_view name) -> std::optional<uint64_t> {
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      at = end + 1;
      // The name must be followed directly by a colon, so a longer name that begins with it is
      // skipped.
      if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':')
        continue;
      std::string_view rest = base::TrimSpace(line.substr(name.size() + 1));
      uint64_t v = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
      // The first matching line decides; a value that is not a number makes the field missing.
      if (ec != std::errc()) return std::nullopt;
      std::string_view unit = base::TrimSpace(rest.substr(static_cast<size_t>(p - rest.data())));
      // kB here means 1024 bytes: 16318504 kB is 16710148096 bytes.
      if (unit == "kB") return v * 1024;
      if (unit.empty()) return v;
      return std::nullopt;
    }
    return std::nullopt;
  };
  auto total = field("MemTotal"), avail = field("MemAvailable");
  if (!total || !avail) return std::unexpected(base::Error("meminfo: no MemTotal or MemAvailable"));
  return MemInfo{*total, *avail};
}

Result<MemInfo> ReadMemInfo() {
  auto text = ReadFile("/proc/meminfo");
  if (!text) return std::unexpected(text.error());
  return ParseMemInfo(*text);
}

Result<LoadAvg> ReadLoadAvg() {
  auto text = ReadFile("/proc/loadavg");
  if (!text) return std::unexpected(text.error());
  // "0.52 0.58 0.59 1/467 12345": strtod reads the locale-free C forms the kernel writes.
  const char* s = text->c_str();
  char* end = nullptr;
  LoadAvg out;
  out.Load1 = std::strtod(s, &end);
  // An unparsed first field leaves end at the start, and that is reported as an error.
  if (end == s) return std::unexpected(base::Error("loadavg: no numbers"));
  s = end;
  out.Load5 = std::strtod(s, &end);
  if (end == s) return std::unexpected(base::Error("loadavg: no numbers"));
  return out;
}

Result<std::string> Executable() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return std::unexpected(ErrnoError("readlink /proc/self/exe", errno));
  // readlink adds no terminator and silently cuts a long target, so a result that fills the buffer
  // is taken as cut off.
  if (static_cast<size_t>(n) >= sizeof buf)
    return std::unexpected(base::Error("readlink /proc/self/exe: path too long"));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace velna::sys
