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

// Threads.
base::Result<ThreadInfo> Node::StartThread(const pool::ThreadSpec&, const StartOptions&) {
  return std::unexpected(unavailable("threads are"));
}
base::Error Node::SendFrom(const std::string&, const std::string&, const std::string&,
                           const std::string&) {
  return unavailable("threads are");
}
base::Error Node::Interrupt(const std::string&) { return unavailable("threads are"); }
base::Error Node::StopThread(const std::string&) { return unavailable("threads are"); }
base::Error Node::SetMode(const std::string&, const std::string&) {
  return unavailable("threads are");
}
base::Error Node::SetModel(const std::string&, const std::string&) {
  return unavailable("threads are");
}
base::Error Node::Answer(const std::string&, const std::string&, bool, bool, const std::string&,
                         const std::map<std::string, std::string>&) {
  return unavailable("threads are");
}
std::vector<ThreadInfo> Node::Threads() { return {}; }
std::optional<model::Ask> Node::oldestAsk(const std::string&) { return std::nullopt; }
base::Result<base::CancelFunc> Node::SubscribeThread(const std::string&, EventCallback) {
  return std::unexpected(unavailable("threads are"));
}
int64_t Node::LogStart(const std::string&) { return 0; }
void Node::stopAll() {}

// Thread history and transcripts.
base::Result<std::vector<model::Event>> Node::ReadThreadOf(const std::string&, const std::string&,
                                                           const std::string&, const std::string&) {
  return std::unexpected(unavailable("thread history is"));
}
base::Result<HistoryPage> Node::PageThreadOf(const std::string&, const std::string&,
                                             const std::string&, const std::string&, int64_t,
                                             int64_t) {
  return std::unexpected(unavailable("thread history is"));
}
base::Result<std::string> Node::GetTranscript(const std::string&, const std::string&) {
  return std::unexpected(unavailable("thread history is"));
}
base::Error Node::PutTranscript(const std::string&, const std::string&, const std::string&) {
  return unavailable("thread history is");
}


// Files and attachments.
base::Result<std::vector<FileEntry>> Node::ListDir(const std::string&) {
  return std::unexpected(unavailable("file access is"));
}
base::Result<FileChunk> Node::ReadFile(const std::string&, int64_t, int64_t) {
  return std::unexpected(unavailable("file access is"));
}
base::Result<std::string> Node::Attach(const std::string&, const std::string&, int64_t,
                                       const std::string&) {
  return std::unexpected(unavailable("file access is"));
}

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
