// Restarting the node's service after an update: where the node's systemd user unit exists, the
// processes still running the previous program are stopped and the unit is stopped and started
// again. Without the unit nothing is stopped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velna::selfupdate {

inline constexpr std::string_view kNodeUnit = "velna-node.service";
// Said when something still runs the previous program and no unit can restart it.
inline constexpr std::string_view kNotRestarted =
    "No velna-node.service here, so no node was stopped: a node that runs keeps the previous "
    "version until it is restarted (velna node call node.shutdown, then velna node serve).";

struct RestartOptions {
  std::string ProcRoot = "/proc";                // where running processes are listed
  std::function<int(pid_t, int)> Kill = ::kill;  // how a found process is sent its signal
};

// The message is empty when there was nothing to restart and nothing to say.
base::Result<std::string> RestartService(const std::string& programPath,
                                         const RestartOptions& opts = {});

// The processes (but this one) whose executable is the file at path, by device and inode.
std::vector<pid_t> processesRunning(const std::string& path, const std::string& procRoot);

}  // namespace velna::selfupdate
