// `velna update [--check] [--channel stable|dev] [--force] [--no-restart]`: brings the installed
// program to the newest version of its channel and restarts the node's service.
#pragma once

#include <string>
#include <vector>

namespace velna::selfupdate {

// The words after "update"; the exit code: 0 done, 1 failed, 2 usage.
int Main(const std::vector<std::string>& args);

}  // namespace velna::selfupdate
