// The operations of the node's parts that are not built yet. Each part, as it lands, takes its
// group out of this file and defines the operations in its own file. Until then an operation
// with an error answers that its part is not available here; the others have nothing to do.
#include "node/core.h"
#include "node/node.h"

namespace velna::node {

namespace {
base::Error unavailable(std::string_view what) {
  return base::Errorf("{} not available on this node", what);
}
}  // namespace

// Terminals.
std::vector<TerminalInfo> Node::Terminals() {
  if (Core()) return tcTerminals(*this);
  return {};
}
base::Result<TerminalInfo> Node::OpenTerminal(const std::vector<std::string>& command,
                                              const std::string& dir,
                                              const std::vector<std::string>& env, int64_t cols,
                                              int64_t rows, int64_t cw, int64_t ch,
                                              const std::string& thread) {
  if (Core()) return tcOpen(*this, command, dir, env, cols, rows, cw, ch, thread);
  return std::unexpected(unavailable("terminals are"));
}
base::Error Node::CloseTerminal(const std::string& id) {
  if (Core()) return tcClose(*this, id);
  return unavailable("terminals are");
}
base::Error Node::TerminalInput(const std::string& id, std::string_view data) {
  if (Core()) return tcInput(*this, id, data);
  return unavailable("terminals are");
}
base::Error Node::ResizeTerminal(const std::string& id, int64_t cols, int64_t rows, int64_t,
                                 int64_t) {
  if (Core()) return tcResize(*this, id, cols, rows);
  return unavailable("terminals are");
}
base::Result<TermSubscription> Node::SubscribeTerminalView(const std::string& id, int64_t from,
                                                           OutputCallback out, ExitCallback exit) {
  if (Core()) return tcSubscribe(*this, id, from, std::move(out), std::move(exit));
  return std::unexpected(unavailable("terminals are"));
}
void Node::closeTerminals() {}

// The terminal-host core and the agent hosts in it.
std::string agentDir() { return ""; }

}  // namespace velna::node
