// `velna agent-host`: one agent session in a process of its own (inside a terminal of the
// terminal-host core), served to any number of clients on the session socket, with a readable
// echo of the session and the status sequences that the core reads on standard output.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "agent/agent.h"

namespace velna::node {

// Runs the session the words describe; gives the exit code: the agent's once it has run.
int AgentHostMain(std::span<const std::string> words, int out);

// The echo of a session on the agent host's terminal. What the records draw is gathered and
// written out at flush, so that a burst of them costs the terminal one write.
class hostScreen {
 public:
  using Writer = std::function<void(std::string_view)>;
  hostScreen(Writer out, std::string app) : out_(std::move(out)), app_(std::move(app)) {}

  // One status sequence: "idle", "working", or "blocked" with the kind "question" or
  // "permission".
  void status(std::string_view state, std::string_view kind = "");
  // Writes the text with each "\n" as "\r\n".
  void text(std::string_view text);
  // Draws one record; the callback of the screen's subscription.
  void event(const agent::Rec& rec);
  // Writes out what the records drew; called whenever the subscription has caught up.
  void flush();

 private:
  void putStatus(std::string_view state, std::string_view kind);
  void put(std::string_view text);
  void write();                          // under mu_
  void putAgent(std::string_view text);  // an agent's text, its control bytes made harmless

  std::mutex mu_;
  Writer out_;
  std::string buf_;  // drawn and not yet written
  const std::string app_;
  std::set<std::string, std::less<>> streamed_;  // entries whose text came in deltas
  int asks_ = 0;                                 // pending asks
};

}  // namespace velna::node
