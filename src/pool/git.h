// The small git runner with which the node finds a checkout's default branch.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velna::pool {

// Runs "git -C folder args..." (never asking for credentials, untranslated), killed when the
// context ends. Gives the trimmed standard output, also on failure, and the error
// "git <command>: <trimmed standard error, else the run's error>". args is never empty.
std::pair<std::string, base::Error> Git(const base::Context& ctx, const std::string& folder,
                                        const std::vector<std::string>& args);

// The branch origin's HEAD points to, else a local "main" or "master", else "main".
std::string DefaultBranch(const base::Context& ctx, const std::string& folder);

}  // namespace velna::pool
