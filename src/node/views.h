// Terminal views of threads: the agent's own terminal UI on a thread's session, joined to the
// thread's served session or on the saved session, which the thread's own run of it hands over.
// While a view of its own runs on the session, the thread starts no agent there.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "node/mcp.h"
#include "node/threads.h"

namespace velna::node {

class Node;

// How long a terminal view that takes a thread's session over waits for the agent to end the
// running turn it interrupted; past it the node ends the turn itself.
inline constexpr base::Duration kViewTurnEnd = std::chrono::seconds(5);
// Shortens that wait, for tests only; zero restores it.
void SetViewTurnEndForTest(base::Duration d);

// A thread's start lock, held while a terminal view takes the thread's session over, so that no
// start of its agent runs meanwhile. For an id the node holds no thread of, a record without a
// description stands in for that time (no lookup or listing sees it) and goes with the lock.
class startHold {
 public:
  startHold(Node& n, const std::string& id);
  ~startHold();
  startHold(const startHold&) = delete;
  startHold& operator=(const startHold&) = delete;

  const std::shared_ptr<thread>& record() const { return t_; }
  bool known() const { return known_; }

 private:
  Node& n_;
  const std::string id_;
  std::shared_ptr<thread> t_;
  std::unique_lock<std::mutex> lock_;
  bool known_ = false;
};

// A view's own MCP configuration, beside the session's in the thread's folder: removed unless
// the view it was written for runs.
inline constexpr std::string_view kViewMCP = "view.json";
class viewFile {
 public:
  viewFile() = default;
  explicit viewFile(mcpFile f) : f_(std::move(f)) {}
  viewFile(viewFile&& o) noexcept : f_(std::exchange(o.f_, {})) {}
  viewFile& operator=(viewFile&& o) noexcept {
    f_.Remove();
    f_ = std::exchange(o.f_, {});
    return *this;
  }
  ~viewFile() { f_.Remove(); }
  // The view runs: the file is its own from now on.
  mcpFile keep() { return std::exchange(f_, {}); }

 private:
  mcpFile f_;
};

// The interactive program of a thread's terminal, and what comes with it.
struct agentTerminal {
  std::vector<std::string> args;
  std::string dir;
  std::optional<std::vector<std::string>> env;
  bool holds = false;  // it runs the agent on the thread's session: it doesn't join it
  // Held until the view runs, so that the thread's agent doesn't start on the session meanwhile.
  std::unique_ptr<startHold> hold;
  viewFile file;
};

// The interactive program of a thread's terminal: the agent's own terminal UI, joined to the
// thread's served session when it can be, else on the thread's saved session, which the
// thread's own run of it then hands over. Nothing is stopped for a view that can't open.
base::Result<agentTerminal> threadTerminal(Node& n, const std::string& id, const std::string& dir);

}  // namespace velna::node
