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
  for (pid_t pid : processesRunning(programPath + ".old", opts.ProcRoot)) opts.Kill(pid, SIGKILL);

  base::Context background;
  std::string unit(kNodeUnit);
  auto systemctl = [&](std::string verb) {
    return runCombined(background, {.Args = {"systemctl", "--user", std::move(verb), unit}});
  };
  if (systemctl("cat").err) return std::string();  // no such unit: nothing to restart
  systemctl("stop");
  Combined start = systemctl("start");
  if (start.err)
    return std::unexpected(
        base::Errorf("systemctl --user start: {}: {}", start.err, base::TrimSpace(start.output)));
  return fmt::format("Restarted the \"{}\" unit.", unit);
}

}  // namespace velna::selfupdate
