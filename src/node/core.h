// The node's terminal-host core: whether it has one, its one connection to it, and the
// terminals that users open in it, which outlive the node. The node's terminal operations hand
// over to these when the node has a core.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "node/records.h"
#include "tc/core.h"

namespace velna::node {

class Node;

// Every call to the core runs under a limit of its own, whatever the request that made it,
// from when it has the core's client.
inline constexpr base::Duration kCoreCall = std::chrono::seconds(20);
// How long a request waits for the core lock, which a dial holds for up to kCoreCall.
inline constexpr base::Duration kCoreLockWait = std::chrono::seconds(30);
// How long thread lookups wait for the adoption of the agent hosts found at start.
inline constexpr base::Duration kAdoptWait = std::chrono::seconds(20);
// How long a followed terminal tries to attach again after the connection to the core was lost,
// and the longest pause between tries.
inline constexpr base::Duration kReattachFor = std::chrono::seconds(60);
inline constexpr base::Duration kReattachPause = std::chrono::milliseconds(100);
inline constexpr base::Duration kReattachPauseMax = std::chrono::seconds(2);
// Shortens how long a followed terminal tries to attach again, for tests only; zero restores it.
void SetReattachForTest(base::Duration d);
// Shortens the core call's limit and the wait for the core lock, for tests only; zero restores.
void SetCoreLimitsForTest(base::Duration call, base::Duration lockWait);

// The core this node uses, chosen once at start-up from the workspace folder (empty without
// one); none when terminals and agents are to run inside the node.
std::optional<tc::Core> CoreFor(const std::string& workspaceFolder);

// A VELNA_TC that is neither "off" nor a program that can run: said at start, since every
// thread would fail on it later.
base::Error CheckTC();

struct thread;
// Adopts the agent hosts still running in the core, each as a thread with its session, and
// lists the threads whose spec file outlived their host as ended. Runs once, on the task
// UseCore starts; gives the threads whose history is to be loaded (loadHistories).
std::vector<std::shared_ptr<thread>> adoptThreads(Node& n);
// Loads the threads' histories, several at a time, until stop is requested.
void loadHistories(const std::vector<std::shared_ptr<thread>>& threads, std::stop_token stop);

// The core branch of the node's terminal operations. A view of a thread that holds its session
// (it doesn't join it) is labelled so, and found again by that label by any later node.
base::Result<TerminalInfo> tcOpen(Node& n, const std::vector<std::string>& command,
                                  const std::string& dir, const std::vector<std::string>& env,
                                  int64_t cols, int64_t rows, int64_t cellWidth, int64_t cellHeight,
                                  const std::string& thread, bool holds = false);
// Whether a view in the core holds the thread's session; an error when the core can't be asked.
base::Result<bool> tcHolds(Node& n, const std::string& thread);
// The node's terminals in the core, in the core's order; none when the core can't be asked.
std::vector<TerminalInfo> tcTerminals(Node& n);
base::Error tcClose(Node& n, const std::string& id);
// Input and resizes from a connection that does not follow the terminal: a short attachment.
base::Error tcInput(Node& n, const std::string& id, std::string_view data,
                    const base::Context& ctx);
base::Error tcResize(Node& n, const std::string& id, int64_t cols, int64_t rows);
// Follows a core terminal, attaching again when the connection to the core is lost.
base::Result<TermSubscription> tcSubscribe(Node& n, const std::string& id, int64_t from,
                                           OutputCallback out, ExitCallback exit);

}  // namespace velna::node
