// The node's local terminals: programs in pseudo-terminals inside the node, with the tail of
// their output kept for subscribers that come back, and one queue per subscriber.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velna::node {

// Input and resizes to a terminal whose program has ended.
inline constexpr base::ErrorKind ErrEnded{"the terminal has ended"};

// The output a terminal keeps for subscribers that resume by position.
inline constexpr size_t kTermTail = 512 << 10;
// The output that may wait for one subscriber; past it the subscriber's queue is dropped and
// it gets a terminal reset and the current tail instead.
inline constexpr size_t kTermQueue = 16 << 20;
// Lowers the queue's bound, for tests only; 0 restores it.
void SetTermQueueForTest(size_t bytes);

// A terminal's program: its resolved path and argument list. An empty command is the user's
// shell ($SHELL when found, else bash, else sh).
struct ShellCommand {
  std::string Path;
  std::vector<std::string> Args;
};
base::Result<ShellCommand> shellCommand(const std::vector<std::string>& command);

}  // namespace velna::node
