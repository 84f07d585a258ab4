// Restarting the node's service after an update: the processes still running the previous
// program are stopped, then the node's systemd user unit, when there is one, is stopped and
// started again.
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

struct RestartOptions {
  std::string ProcRoot = "/proc";                // where running processes are listed
  std::function<int(pid_t, int)> Kill = ::kill;  // how a found process is sent its signal
};

// The message is empty when there was nothing to restart.
base::Result<std::string> RestartService(const std::string& programPath,
                                         const RestartOptions& opts = {});

// The processes (but this one) whose executable is the file at path, by device and inode.
std::vector<pid_t> processesRunning(const std::string& path, const std::string& procRoot);

}  // namespace velna::selfupdate
