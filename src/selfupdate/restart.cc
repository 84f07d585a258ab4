#include "selfupdate/restart.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "base/strings.h"
#include "selfupdate/run.h"
#include "sys/files.h"

namespace velna::selfupdate {

std::vector<pid_t> processesRunning(const std::string& path, const std::string& procRoot) {
  std::vector<pid_t> out;
  struct stat want;
  if (stat(path.c_str(), &want) != 0) return out;
  auto names = sys::ReadDir(procRoot);
  if (!names) return out;
  for (const std::string& name : *names) {
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    // The update runs from that file too, and must live to restart the service.
    if (pid == getpid()) continue;
    struct stat st;
    if (stat(sys::Join({procRoot, name, "exe"}).c_str(), &st) != 0) continue;
    if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) out.push_back(pid);
  }
  return out;
}

base::Result<std::string> RestartService(const std::string& programPath,
                                         const RestartOptions& opts) {
  base::Context background;
  std::string unit(kNodeUnit);
  auto systemctl = [&](std::string verb) {
    return runCombined(background, {.Args = {"systemctl", "--user", std::move(verb), unit}});
  };
  std::vector<pid_t> old = processesRunning(programPath + ".old", opts.ProcRoot);
  // Without the unit nothing could start a node again, so none is stopped: a node that runs
  // keeps the previous program until its user restarts it.
  if (systemctl("cat").err) return old.empty() ? std::string() : std::string(kNotRestarted);
  for (pid_t pid : old) opts.Kill(pid, SIGKILL);
  systemctl("stop");
  Combined start = systemctl("start");
  if (start.err)
    return std::unexpected(
        base::Errorf("systemctl --user start: {}: {}", start.err, base::TrimSpace(start.output)));
  return fmt::format("Restarted the \"{}\" unit.", unit);
}

}  // namespace velna::selfupdate
