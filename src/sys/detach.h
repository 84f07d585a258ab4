// Starting a program detached from this process: in a session of its own with no controlling
// terminal, standard input from /dev/null, standard output and error to a given descriptor.
// Nobody waits for it and it leaves no zombie: it is the grandchild of a child that ends at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace velna::sys {

// Runs the program at `path` with `args` (the program's name first) and this process's
// environment; the error tells why it could not be started.
base::Error StartDetached(const std::string& path, const std::vector<std::string>& args,
                          int output);

}  // namespace velna::sys
