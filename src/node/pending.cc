// The operations of the node's parts that are not built yet. Each part, as it lands, takes its
// group out of this file and defines the operations in its own file. Until then an operation
// with an error answers that its part is not available here; the others have nothing to do.
#include "node/node.h"

namespace velna::node {

namespace {
base::Error unavailable(std::string_view what) {
  return base::Errorf("{} not available on this node", what);
}
}  // namespace

// Terminals.
std::vector<TerminalInfo> Node::Terminals() { return {}; }
base::Result<TerminalInfo> Node::OpenTerminal(const std::vector<std::string>&, const std::string&,
                                              const std::vector<std::string>&, int64_t, int64_t,
                                              int64_t, int64_t, const std::string&) {
  return std::unexpected(unavailable("terminals are"));
}
base::Error Node::CloseTerminal(const std::string&) { return unavailable("terminals are"); }
base::Error Node::TerminalInput(const std::string&, std::string_view) {
  return unavailable("terminals are");
}
base::Error Node::ResizeTerminal(const std::string&, int64_t, int64_t, int64_t, int64_t) {
  return unavailable("terminals are");
}
base::Result<TermSubscription> Node::SubscribeTerminalView(const std::string&, int64_t,
                                                           OutputCallback, ExitCallback) {
  return std::unexpected(unavailable("terminals are"));
}
void Node::closeTerminals() {}

// The terminal-host core and the agent hosts in it.
std::optional<TCInfo> Node::tcInfo() { return std::nullopt; }
void Node::tcClientClose() {}
std::string agentDir() { return ""; }

}  // namespace velna::node
