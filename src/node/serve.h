// What `velna node serve` runs: the guard against a copy of the app taking the user's socket,
// listening, the node's run with its optional watchers, and the stop in a fixed order; and the
// identity tests that the start-up and the node's description share.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "node/transport.h"

namespace velna::node {

class Node;

// Serves the node socket until the context ends, a watcher or "node.shutdown" stops the node,
// or accepting fails: 0 after an orderly stop, 1 on failure, 2 for a copy's node aimed at the
// user's socket.
int ServeMain(const base::Context& ctx);

// The accept loop of the node: each connection is one session.
base::Error ServeListener(const std::shared_ptr<Node>& node, Listener& listener);

// Whether two paths name the same file once links in their folders are resolved; letter case
// counts.
bool samePath(std::string_view a, std::string_view b);

// Whether a process with the id exists; a zombie counts as gone.
bool alive(pid_t pid);

// The parent watcher's interval, and the idle watchdog's check interval and idle limit.
inline constexpr base::Duration kParentCheck = std::chrono::seconds(1);
inline constexpr base::Duration kIdleCheck = std::chrono::seconds(30);
inline constexpr base::Duration kIdleLimit = std::chrono::minutes(10);
// How long the stop waits for the tasks of connections it has shut down.
inline constexpr base::Duration kConnectionsEnd = std::chrono::milliseconds(500);
// Lets tests shorten the watchdog's interval and limit; zero restores the constants.
void SetIdleWatchForTest(base::Duration check, base::Duration limit);

}  // namespace velna::node
