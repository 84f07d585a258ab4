#include "node/views.h"

#include "agent/agent.h"
#include "base/tunable.h"
#include "claude/adapter.h"
#include "node/node.h"
#include "pty/pty.h"
#include "sys/env.h"
#include "sys/files.h"

namespace velna::node {

namespace {
base::Tunable<base::Duration> viewTurnEnd{kViewTurnEnd};
}  // namespace

void SetViewTurnEndForTest(base::Duration d) { viewTurnEnd.Set(d); }

startHold::startHold(Node& n, const std::string& id) : n_(n), id_(id) {
  n.waitAdopted();
  for (;;) {
    {
      std::lock_guard lock(n.mu);
      auto& slot = n.threads[id];
      if (!slot) slot = std::make_shared<thread>();
      t_ = slot;
    }
    lock_ = std::unique_lock(t_->startMu);
    if (!t_->removed) break;  // a failed first start took it out: make it again
    lock_.unlock();
  }
  std::lock_guard lock(t_->mu);
  known_ = t_->described;
}

startHold::~startHold() {
  // Only a start describes a record, and none ran meanwhile.
  if (known_) return;
  std::lock_guard lock(n_.mu);
  if (auto it = n_.threads.find(id_); it != n_.threads.end() && it->second == t_)
    n_.threads.erase(it);
  t_->removed = true;
}

namespace {

// How long a thread's session may take to end when a view takes it over.
constexpr auto kSessionStop = std::chrono::seconds(3);

// Hands the thread's live session s over to a terminal view: a running turn is interrupted and
// its end waited for, as an interrupt would give it (the streamed text kept, the turn ended);
// a turn the agent doesn't end in time gets an end of the node's own. Then the session is
// stopped and its end waited for, at most 3 s.
void handOver(const std::shared_ptr<thread>& t, const std::shared_ptr<agentSession>& s) {
  // Follows the thread's events from before the state is read, for the turn's end.
  auto ended = std::make_shared<base::Signal>();
  auto unfollow = t->follow([ended](const EventRunPtr& run) {
    for (const auto& ev : run->events)
      if ((ev->Kind == model::kind::Turn && !ev->Working) || ev->Kind == model::kind::Exited)
        ended->Set();
  });
  bool running;
  std::string turn;
  {
    std::lock_guard lock(t->mu);
    running = t->sess == s && (t->info.State == "working" || t->info.State == "asking");
    turn = t->turn;
  }
  if (running && !s->Input(agent::Input{.Kind = "interrupt"})) ended->WaitFor(viewTurnEnd());
  unfollow();
  if (running && !ended->IsSet()) {
    auto end = std::make_shared<model::TurnEnd>();
    end->ID = turn;
    end->Outcome = std::string(model::outcome::Interrupted);
    t->emit(model::Event{.Kind = std::string(model::kind::Turn), .Turn = turn, .TurnEnd = end});
  }
  s->Stop();
  s->Done().WaitFor(kSessionStop);
}

// The agent's own terminal UI on the thread's saved session, in a process of its own.
base::Result<agent::TUICommand> ownView(Node& n, agent::Adapter& a, const agent::Spec& spec) {
  auto tui = a.TUI(spec, "");
  if (!tui) return std::unexpected(base::Wrapf(tui.error(), "{} on {}", tui.error(), n.name));
  TRY(pty::RefuseNUL(tui->Args, spec.Dir, tui->Env.value_or(std::vector<std::string>{})));
  return tui;
}

}  // namespace

base::Result<agentTerminal> threadTerminal(Node& n, const std::string& id, const std::string& dir) {
  const auto unknown = [&] {
    return std::unexpected(base::Errorf("no thread {} on {}", id, n.name));
  };
  if (checkThreadID(id)) return unknown();
  auto hold = std::make_unique<startHold>(n, id);
  agent::Spec spec{.ID = id, .Dir = expandHome(dir)};
  auto a = agent::Get("claude");
  std::shared_ptr<agentSession> sess;
  if (hold->known()) {
    const auto& t = hold->record();
    std::lock_guard lock(t->mu);
    sess = t->sess;
    spec = t->opts;
    if (t->agent) a = t->agent;
  }
  if (spec.Dir.empty()) spec.Dir = sys::HomeDir().value_or("");
  // Of a thread the node doesn't hold, only a session that Claude Code saved can be opened.
  if (!hold->known() && claude::Transcript(id, spec.Dir).empty()) return unknown();
  if (!a) return std::unexpected(base::Errorf("{} has no agent to open", n.name));
  spec.Command.clear();
  if (sess && dynamic_cast<agent::Server*>(a.get())) {
    std::string socket = agent::SocketPath(id);
    if (sys::Exists(socket)) {
      auto tui = a->TUI(spec, socket);
      if (tui && tui->Joins) {
        TRY(pty::RefuseNUL(tui->Args, spec.Dir, tui->Env.value_or(std::vector<std::string>{})));
        return agentTerminal{std::move(tui->Args), spec.Dir, std::move(tui->Env)};
      }
    }
  }

  // A view of its own: one at a time, and none while another holds the session.
  TRY(n.heldByView(id));
  spec.Resume = resumable(a, spec);
  viewFile file;
  if (spec.MCP) {
    // A new agent of the thread's: the port the endpoint listens on now, in a file of its own
    // so that no token is on its command line.
    auto mcp = std::make_shared<agent::MCP>(*spec.MCP);
    mcp->Config = mcpConfigNow(n, id);
    mcp->File.clear();
    spec.MCP = std::move(mcp);
    file = viewFile(TRY(mcpFile::Write(agentDir(), spec, kViewMCP)));
  }
  auto tui = TRY(ownView(n, *a, spec));
  if (sess) {
    handOver(hold->record(), sess);
    // The session's end may have left it resumable where it wasn't.
    if (bool resume = resumable(a, spec); resume != spec.Resume) {
      spec.Resume = resume;
      tui = TRY(ownView(n, *a, spec));
    }
  }
  return agentTerminal{std::move(tui.Args), spec.Dir,        std::move(tui.Env),
                       /*holds=*/true,      std::move(hold), std::move(file)};
}

}  // namespace velna::node
