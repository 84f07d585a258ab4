// What the history of threads needs of a thread the node holds, and the bundle that carries a
// session's files between machines.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/error.h"
#include "node/records.h"

namespace velna::node {

class Node;

// A thread the node holds, as its history reads it: the agent name it was started with, the
// Spec of its session and its adapter.
struct heldThread {
  std::string Agent;
  agent::Spec Spec;
  std::shared_ptr<agent::Adapter> Adapter;
};
// The thread of the id when the node holds it, else none.
std::optional<heldThread> held(Node& n, const std::string& thread);
// A held thread's log, caught up from its transcript when it is idle, with the offset where
// the transcript page it was loaded from starts; none when the node doesn't hold the thread.
std::optional<HistoryPage> heldLog(Node& n, const std::string& thread);

// The transcript bundle of a session's files; refused when a file isn't UTF-8 text.
base::Result<std::string> packBundle(const std::string& agent, const std::string& session,
                                     const std::vector<agent::File>& files);

}  // namespace velna::node
