// The command line's entry: the first word chooses the command, which gets the words after it
// and gives the process's exit code (0 success, 1 failure, 2 usage).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velna::cmd {

using Words = std::span<const std::string>;

// args are the words after the program's name.
int Main(Words args);

int nodeCmd(Words words);
// The app commands.
int threadCmd(Words words);
int queueCmd(Words words);
int threadsMain(Words words);
int machinesMain(Words words);

// Writes to standard output; a failure's text names it ("write /dev/stdout: ...").
base::Error writeStdout(std::string_view text);
// Writes text to standard output and gives 0, or says on standard error why it couldn't and
// gives 1.
int printOut(std::string_view text);

// The build's version, platform and update feed, as the version line and usage text give them.
inline constexpr const char* kOS = "linux";
inline constexpr const char* kArch = "amd64";

}  // namespace velna::cmd
