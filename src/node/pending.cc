// The operations of the node's parts that are not built yet. Each part, as it lands, takes its
// group out of this file and defines the operations in its own file. Until then an operation
// with an error answers that its part is not available here; the others have nothing to do.
#include "node/node.h"

namespace velna::node {

// The terminal-host core and the agent hosts in it.
std::string agentDir() { return ""; }

}  // namespace velna::node
