#include "node/core.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "base/tunable.h"
#include "json/json.h"
#include "loginpath/loginpath.h"
#include "node/hostconn.h"
#include "node/hostcore.h"
#include "node/node.h"
#include "node/terminals.h"
#include "node/threads.h"
#include "node/transport.h"
#include "pty/pty.h"
#include "sys/env.h"
#include "sys/files.h"
#include "tc/client.h"
#include "tc/stream.h"

namespace velna::node {

namespace {

base::Tunable<base::Duration> reattachFor{kReattachFor};
base::Tunable<base::Duration> coreCall{kCoreCall};
base::Tunable<base::Duration> coreLockWait{kCoreLockWait};

constexpr std::string_view kReset =
    "\x1b"
    "c";

// A context of the core call's own limit, ended sooner with its parent.
struct callContext {
  explicit callContext(const base::Context& parent = base::Context()) {
    std::tie(ctx, cancel) = base::WithTimeout(parent, coreCall());
  }
  ~callContext() { cancel(); }
  base::Context ctx;
  base::CancelFunc cancel;
};

// A size in cells as the core is given it: kept in range, as local terminals keep theirs, where
// the frame's 16 bits would wrap it.
int cells(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, 1, pty::kMaxCells)); }

base::Error noTerminal(Node& n, const std::string& id) {
  return base::Errorf("no terminal {} on {}", id, n.name);
}

// The terminal as the core has it, when it is one of the node's terminals.
base::Result<tc::Terminal> tcTerminal(Node& n, const base::Context& ctx, tc::Client& c,
                                      const std::string& id) {
  auto t = c.Get(ctx, id);
  if (!t) {
    if (tc::IsKind(t.error(), "not_found")) return std::unexpected(noTerminal(n, id));
    return t;
  }
  if (!t->labels.contains("velna-term")) return std::unexpected(noTerminal(n, id));
  return t;
}

// A connection's view of a core terminal it follows, and its subscription's state: the reader
// task and the connection's requests meet only here.
class tcView final : public TermView {
 public:
  explicit tcView(std::string id) : id(std::move(id)) {}

  base::Error Input(std::string_view data, const base::Context& ctx) override {
    auto s = TRY(stream());
    callContext call(ctx);
    return base::ErrOf(s->Write(data, call.ctx));
  }

  base::Error Resize(int64_t cols, int64_t rows, int64_t cellWidth, int64_t cellHeight) override {
    std::shared_ptr<tc::Stream> s;
    {
      std::lock_guard lock(mu);
      if (ended) return base::Error(ErrEnded);
      size = {cols, rows, cellWidth, cellHeight};
      s = s_;
    }
    // The size is kept for the next attachment.
    if (!s || cols <= 0 || rows <= 0) return {};
    callContext call;
    if (cellWidth > 0 && cellHeight > 0)
      s->Facts(tc::Display{.cell = {cellWidth, cellHeight}}, call.ctx);
    return s->Resize(cells(cols), cells(rows), call.ctx);
  }

  // The stream input goes to: refused once the terminal has ended, and while it reconnects.
  base::Result<std::shared_ptr<tc::Stream>> stream() {
    std::lock_guard lock(mu);
    if (ended) return std::unexpected(base::Error(ErrEnded));
    if (!s_) return std::unexpected(base::Error("the terminal is reconnecting"));
    return s_;
  }
  // The terminal has ended, or is followed no further: input and resizes are refused.
  void end() {
    std::lock_guard lock(mu);
    ended = true;
  }
  // Makes s the current stream; false (and s closed) when the subscription was cancelled.
  bool setStream(std::shared_ptr<tc::Stream> s) {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        s_ = std::move(s);
        return true;
      }
    }
    if (s) s->Close();
    return false;
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }

  // Runs a callback unless the subscription is cancelled; a cancel waits for one under way.
  template <class F>
  void deliver(F&& f) {
    std::lock_guard d(deliverMu);
    if (isClosed()) return;
    deliverer = std::this_thread::get_id();
    f();
    deliverer = std::thread::id{};
  }

  void cancel() {
    std::shared_ptr<tc::Stream> s;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      s = std::move(s_);
    }
    cancelled.Set();
    if (s) s->Close();
    // A cancel from inside a callback must not wait for itself.
    if (deliverer.load() != std::this_thread::get_id()) std::lock_guard d(deliverMu);
  }

  // The attachment for this view, at its last requested size, else the terminal's, else 80x24.
  base::Result<std::shared_ptr<tc::Stream>> attach(tc::Client& c, bool resumed) {
    int64_t cols, rows;
    {
      std::lock_guard lock(mu);
      cols = size[0], rows = size[1];
    }
    callContext call;
    if (cols <= 0 || rows <= 0) {
      if (auto t = c.Get(call.ctx, id)) cols = t->cols, rows = t->rows;
    }
    if (cols <= 0 || rows <= 0) cols = 80, rows = 24;
    return c.Attach(
        call.ctx,
        tc::AttachParams{
            .terminal = id, .cols = cells(cols), .rows = cells(rows), .resumed = resumed});
  }

  const std::string id;
  base::Signal cancelled;  // ends a wait between attempts to attach again

 private:
  std::mutex mu;  // s_, size, closed, ended
  std::shared_ptr<tc::Stream> s_;
  std::array<int64_t, 4> size{};  // columns, rows, cell width, cell height
  bool closed = false;
  bool ended = false;
  std::mutex deliverMu;
  std::atomic<std::thread::id> deliverer{};
};

// Attaches again after the connection to the core was lost: tries for a while, pausing longer
// each time; none when it gives up, the view is cancelled or the node has stopped.
std::shared_ptr<tc::Stream> tcReattach(
    Node& n, const base::Signal& cancelled,
    const std::function<base::Result<std::shared_ptr<tc::Stream>>(tc::Client&)>& attach) {
  auto until = std::chrono::steady_clock::now() + reattachFor();
  base::Duration pause = kReattachPause;
  for (;;) {
    if (cancelled.IsSet() || n.tcStopped.IsSet()) return nullptr;
    if (auto c = n.tcClient()) {
      if (auto s = attach(**c)) return *s;
    }
    auto left = until - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero()) return nullptr;
    if (base::WaitAny({&cancelled, &n.tcStopped}, std::min<base::Duration>(pause, left)) >= 0)
      return nullptr;
    pause = std::min<base::Duration>(pause * 2, kReattachPauseMax);
  }
}

// Reads a followed terminal until it ends, following it across lost connections to the core.
void readTerminal(std::weak_ptr<Node> weak, const std::shared_ptr<tcView>& v,
                  std::shared_ptr<tc::Stream> s, int64_t from, const OutputCallback& out,
                  const ExitCallback& exit) {
  bool first = true;
  std::vector<std::string> chunks;
  for (;;) {
    if (!s->ReadChunks(chunks)) {
      // A subscriber that had seen output starts its screen over.
      if (first && from > 0) v->deliver([&] { out(kReset); });
      first = false;
      for (auto& chunk : chunks) {
        v->deliver([&] { out(chunk); });
        tc::GiveBack(std::move(chunk));
      }
      chunks.clear();
      continue;
    }
    if (v->isClosed()) return;
    if (!s->Lost()) break;
    auto n = weak.lock();
    if (!n) return;
    v->setStream(nullptr);
    auto fresh =
        tcReattach(*n, v->cancelled, [&](tc::Client& c) { return v->attach(c, /*resumed=*/true); });
    if (!fresh) {
      v->end();
      if (!n->tcStopped.IsSet()) v->deliver([&] { exit(-1); });
      return;
    }
    if (!v->setStream(fresh)) return;
    s = std::move(fresh);
    v->deliver([&] { out(kReset); });
  }
  // The core ended the stream: the terminal's program has ended.
  v->end();
  int64_t code = -1;
  if (auto n = weak.lock()) {
    if (n->tcStopped.IsSet()) return;  // the node is going: nobody to tell
    if (auto c = n->tcClient()) {
      callContext call;
      if (auto t = (*c)->Get(call.ctx, v->id); t && t->exit_code) code = *t->exit_code;
    }
  }
  v->deliver([&] { exit(code); });
}

// Starts a task that owns what it is given; an error value when no thread can be had.
template <class F>
base::Error spawn(F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
  } catch (const std::system_error& e) {
    return base::Errorf("terminal: {}", e.what());
  }
  return {};
}

// Runs op on a short attachment to the terminal, whose output is read and dropped meanwhile so
// that the core is not held back. A terminal that has ended takes nothing.
base::Error tcOnce(Node& n, const std::string& id, const base::Context& ctx,
                   const std::function<base::Error(tc::Stream&, const base::Context&)>& op) {
  auto c = TRY(n.tcClient());
  callContext call(ctx);
  auto t = TRY(tcTerminal(n, call.ctx, *c, id));
  if (!t.Live()) return base::Error(ErrEnded);
  auto s = TRY(c->Attach(
      call.ctx, tc::AttachParams{.terminal = id, .cols = cells(t.cols), .rows = cells(t.rows)}));
  // The drain owns the stream; it ends once the stream is closed and empty.
  if (auto err = spawn([s] {
        std::vector<std::string> dropped;
        while (!s->ReadChunks(dropped)) dropped.clear();
      })) {
    s->Close();
    return err;
  }
  base::Error err = op(*s, call.ctx);
  s->Close();
  return err;
}

}  // namespace

void SetReattachForTest(base::Duration d) { reattachFor.Set(d); }

void SetCoreLimitsForTest(base::Duration call, base::Duration lockWait) {
  coreCall.Set(call);
  coreLockWait.Set(lockWait);
}

base::Error CheckTC() {
  std::string v = sys::Getenv("VELNA_TC");
  if (v.empty() || v == "off") return {};
  struct stat st;
  if (stat(v.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(v.c_str(), X_OK) == 0) return {};
  return base::Errorf("VELNA_TC={} names no program: it is \"off\" or the path of tolmo-core", v);
}

std::optional<tc::Core> CoreFor(const std::string& workspaceFolder) {
  if (sys::Getenv("VELNA_TC") == "off") return std::nullopt;
  std::string bin = tc::BinaryPath();
  if (bin.empty()) return std::nullopt;
  std::string session = sys::Getenv("VELNA_TC_SESSION");
  if (session.empty()) session = tc::SessionFor(workspaceFolder, workspaceFolder.empty());
  std::vector<std::string> env = sys::Environ();
  std::string state = sys::Getenv("VELNA_TC_STATE");
  if (state.empty() && !workspaceFolder.empty()) {
    std::string_view rest = session;
    if (rest.size() > 5 && rest.starts_with("velna-")) rest.remove_prefix(6);
    state = sys::Join({sys::TempDir(), "velna-tc-" + std::string(rest)});
  }
  if (!state.empty()) {
    // Last, so that they win in the core's own path rules.
    env.push_back("XDG_STATE_HOME=" + state);
    env.push_back("XDG_RUNTIME_DIR=");
  }
  auto core = tc::NewCore(bin, session, env);
  if (!core) {
    base::Logf("no tolmo-core core: {}; terminals run in this node", core.error().Text());
    return std::nullopt;
  }
  return *core;
}

std::string agentDir() { return agentsFolder(SocketPath()); }

namespace {

// A thread made from what was found of it: known by its settings, with its history to come.
std::shared_ptr<thread> described(const std::string& id, std::string agentName,
                                  const agent::Spec& spec, std::shared_ptr<agent::Adapter> a,
                                  std::string state) {
  auto t = std::make_shared<thread>();
  t->info = ThreadInfo{.ID = id,
                       .Session = spec.Session,
                       .Dir = spec.Dir,
                       .Agent = agentName.empty() ? "claude" : std::move(agentName),
                       .Model = spec.Model,
                       .Mode = spec.Mode,
                       .State = std::move(state),
                       .Started = base::Now()};
  t->described = true;
  t->opts = spec;
  t->agent = std::move(a);
  t->historyIn = std::make_shared<base::Signal>();
  return t;
}

// Enters the thread in the node's map; false when the node has one of its id by now.
bool enter(Node& n, const std::shared_ptr<thread>& t) {
  {
    std::lock_guard lock(n.mu);
    if (!n.threads.emplace(t->opts.ID, t).second) return false;
  }
  listChanged();
  return true;
}

// Makes the thread of a running agent host, whose records (all it kept) become the thread's
// log and state; its history is put before them later.
std::shared_ptr<thread> adoptHost(Node& n, hostToAdopt h, const std::shared_ptr<hostConn>& c) {
  // The thread knows its session as the node that started it did, from the host's records.
  c->WaitReplayed();
  takeStarted(c->Records(), h.Spec);
  auto t = described(h.ID, h.Agent, h.Spec, h.Adapter, "idle");
  // Held until the session is the thread's, so that a start meanwhile uses it.
  std::lock_guard start(t->startMu);
  if (!enter(n, t)) {
    c->Leave();
    return nullptr;
  }
  // The agent keeps calling the port it was handed, whatever this node listens on.
  n.serveAdoptedMCP(h.Spec);
  auto cb = takeSession(n, t, c);
  c->SubscribeRuns(1, std::move(cb));
  // The model the node set last over the one the agent named at its start.
  if (!h.Spec.Model.empty()) {
    std::lock_guard lock(t->mu);
    t->info.Model = h.Spec.Model;
  }
  return t;
}

}  // namespace

std::vector<std::shared_ptr<thread>> adoptThreads(Node& n) {
  auto at = n.Hosts();
  if (!at) return {};
  std::mutex mu;  // adopted, on the adoption's tasks
  std::vector<std::shared_ptr<thread>> adopted;
  auto keep = [&](std::shared_ptr<thread> t) {
    if (!t) return;
    std::lock_guard lock(mu);
    adopted.push_back(std::move(t));
  };
  // Asked of the map itself: the lookups wait for this adoption.
  auto known = [&n](const std::string& id) {
    std::lock_guard lock(n.mu);
    return n.threads.contains(id);
  };
  const bool listed = adoptHosts(*at, known, [&](hostToAdopt h, std::shared_ptr<hostConn> c) {
    keep(adoptHost(n, std::move(h), c));
  });
  if (!listed) return adopted;  // the core's hosts are not known: nothing is taken for ended
  // A thread whose spec file is there and whose host is not in the core: its host still runs
  // outside it (its core has gone), and is followed; or it is gone, and the thread is listed
  // as ended, to be resumed.
  auto ids = specFileIDs(at->agents);
  std::erase_if(ids, known);
  eachBounded(ids.size(), kAdoptAtOnce, {}, [&](size_t i) {
    const std::string& id = ids[i];
    agent::Spec spec;
    // Only a spec file another user could not have written or read is taken.
    auto data = sys::ReadOwnFile(hostSpec(at->agents, id), /*secret=*/true);
    if (!data && base::Is(data.error(), sys::ErrNotOwn))
      base::Logf("tc: {}: the thread is not listed", data.error());
    if (!data || json::Unmarshal(*data, spec)) return;
    if (spec.ID != id) return;
    const std::string name = spec.Agent.empty() ? "claude" : spec.Agent;
    auto a = adapterFor(n, name, spec);
    if (!a) return;
    const std::string sock = hostSock(at->agents, id);
    if (hostAnswers(sock)) {
      if (auto c = dialHost(at->core, "", sock, 1, hostFiles(at->agents, id)))
        keep(adoptHost(n, {.ID = id, .Agent = name, .Spec = spec, .Adapter = *a}, *c));
      return;
    }
    if (auto t = described(id, name, spec, *a, "exited"); enter(n, t)) keep(std::move(t));
  });
  return adopted;
}

void loadHistories(const std::vector<std::shared_ptr<thread>>& threads, std::stop_token stop) {
  eachBounded(threads.size(), kAdoptAtOnce, stop, [&](size_t i) {
    if (!threads[i]->historyTaken.exchange(true)) adoptHistory(*threads[i]);
  });
}

void Node::UseCore(tc::Core c) {
  auto done = std::make_shared<base::Signal>();
  std::weak_ptr<Node> wn = weak_from_this();
  auto terms = std::make_shared<clientTerminals>(
      [wn](const base::Context& ctx) -> base::Result<std::shared_ptr<tc::Client>> {
        auto n = wn.lock();
        if (!n) return std::unexpected(base::Error("the node has stopped"));
        return n->tcClient(ctx);
      });
  {
    std::lock_guard lock(coreMu);
    core = std::make_shared<const tc::Core>(std::move(c));
    hosts = std::make_shared<const hostPlace>(
        hostPlace{.core = std::move(terms), .agents = agentDir(), .hub = name});
    adopted = done;
  }
  ++shown;  // node.info tells of the core
  try {
    // Holds the node while it adopts; should it be the node's last owner, the node lets it go
    // rather than wait for it (see ~Node).
    adoption = std::jthread([wn, done](std::stop_token stop) {
      std::vector<std::shared_ptr<thread>> adopted;
      if (auto n = wn.lock()) adopted = adoptThreads(*n);
      done->Set();
      // The node is answered for meanwhile: each thread's calls wait only for its history.
      loadHistories(adopted, stop);
    });
  } catch (const std::system_error& e) {
    base::Logf("tc: no adoption: {}", e.what());
    done->Set();
  }
}

std::shared_ptr<const tc::Core> Node::Core() {
  std::lock_guard lock(coreMu);
  return core;
}

std::shared_ptr<const hostPlace> Node::Hosts() {
  std::lock_guard lock(coreMu);
  return hosts;
}

void Node::waitAdopted() {
  std::shared_ptr<base::Signal> done;
  {
    std::lock_guard lock(coreMu);
    done = adopted;
  }
  if (done) done->WaitFor(kAdoptWait);
}

base::Result<std::shared_ptr<tc::Client>> Node::tcClient(const base::Context& ctx) {
  auto c = Core();
  if (!c) return std::unexpected(base::Error("no tolmo-core"));
  std::unique_lock lock(tcMu, std::defer_lock);
  if (!lock.try_lock_for(coreLockWait())) {
    return std::unexpected(
        base::Error("the core is busy: another request is still connecting to it"));
  }
  // Once the node has let its core go, nothing dials it again.
  if (tcStopped.IsSet()) return std::unexpected(base::Error("the node has stopped"));
  if (tc) {
    // A core that stopped answering is left as one that was lost.
    if (!tc->Done().IsSet() && !tc->Stale()) return tc;
    tc->Close();
    tc.reset();
  }
  // The dial's limit starts now that it holds the core: the wait for the lock takes nothing
  // from it.
  auto [dial, cancel] = base::WithTimeout(ctx, coreCall());
  auto d = tcEnsured ? c->Dial(dial) : c->Ensure(dial);
  cancel();
  if (d) {
    tc = *d;
    tcEnsured = true;
  }
  return d;
}

void Node::tcClientClose() {
  tcStopped.Set();  // before the lock: a dial under way is the last
  std::lock_guard lock(tcMu);
  if (tc) tc->Close();
  tc.reset();
}

std::optional<TCInfo> Node::tcInfo() {
  auto c = Core();
  if (!c) return std::nullopt;
  return TCInfo{.Session = c->Paths.Session, .Socket = c->Paths.Socket, .Bin = c->Bin};
}

base::Result<TerminalInfo> tcOpen(Node& n, const std::vector<std::string>& command,
                                  const std::string& dir, const std::vector<std::string>& env,
                                  int64_t cols, int64_t rows, int64_t, int64_t,
                                  const std::string& thread, bool holds) {
  auto c = TRY(n.tcClient());
  callContext call;
  std::vector<std::string> argv;
  if (!command.empty()) {
    argv = command;
    argv[0] = TRY(loginpath::LookPath(command[0]));
  } else {
    argv = {TRY(shellCommand({})).Path, "-l"};
  }
  std::string folder = expandHome(dir);
  if (folder.empty()) folder = sys::HomeDir().value_or("");

  tc::RunParams p = tc::RunParams::Template();
  p.argv = argv;
  p.cwd = folder;
  p.env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "Velna"}};
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    p.env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  p.labels = {{"velna-term", thread.empty() ? "shell" : "tui:" + thread},
              {"velna-hub", n.name},
              {"velna-dir", folder}};
  if (holds) p.labels["velna-holds"] = thread;
  if (cols > 0 && rows > 0) p.size = tc::Size{.cols = cells(cols), .rows = cells(rows)};
  auto t = TRY(c->Run(call.ctx, p));
  return TerminalInfo{.ID = t.address, .Command = argv, .Dir = folder};
}

std::vector<TerminalInfo> tcTerminals(Node& n) {
  auto c = n.tcClient();
  if (!c) return {};
  callContext call;
  auto list = (*c)->List(call.ctx, {}, false);
  if (!list) return {};
  std::vector<TerminalInfo> out;
  for (const auto& t : *list) {
    if (!t.labels.contains("velna-term")) continue;
    out.push_back(TerminalInfo{.ID = t.address,
                               .Command = t.argv,
                               .Dir = t.cwd,
                               .Exited = !t.Live(),
                               .Code = t.exit_code.value_or(0)});
  }
  return out;
}

base::Result<bool> tcHolds(Node& n, const std::string& thread) {
  auto c = TRY(n.tcClient());
  callContext call;
  auto list = TRY(c->List(call.ctx, {{"velna-holds", thread}}, false));
  return std::any_of(list.begin(), list.end(), [](const tc::Terminal& t) {
    return t.Live() && t.labels.contains("velna-term");
  });
}

base::Error tcClose(Node& n, const std::string& id) {
  auto c = TRY(n.tcClient());
  callContext call;
  auto t = TRY(tcTerminal(n, call.ctx, *c, id));
  if (t.Live()) {
    if (auto err = c->Kill(call.ctx, id); err && !tc::IsKind(err, "finished")) return err;
  }
  c->Remove(call.ctx, id);
  return {};
}

base::Error tcInput(Node& n, const std::string& id, std::string_view data,
                    const base::Context& ctx) {
  return tcOnce(n, id, ctx, [data](tc::Stream& s, const base::Context& call) {
    return base::ErrOf(s.Write(data, call));
  });
}

base::Error tcResize(Node& n, const std::string& id, int64_t cols, int64_t rows) {
  if (cols <= 0 || rows <= 0) {
    // No size to give, as from a follower: the terminal need only be one of the node's.
    auto c = TRY(n.tcClient());
    callContext call;
    auto t = TRY(tcTerminal(n, call.ctx, *c, id));
    return t.Live() ? base::Error() : base::Error(ErrEnded);
  }
  return tcOnce(n, id, base::Context(), [cols, rows](tc::Stream& s, const base::Context& call) {
    return s.Resize(cells(cols), cells(rows), call);
  });
}

base::Result<TermSubscription> tcSubscribe(Node& n, const std::string& id, int64_t from,
                                           OutputCallback out, ExitCallback exit) {
  auto c = TRY(n.tcClient());
  callContext call;
  auto t = TRY(tcTerminal(n, call.ctx, *c, id));
  auto v = std::make_shared<tcView>(id);
  base::CancelFunc cancel = [v] { v->cancel(); };
  if (!t.Live()) {
    v->end();
    int64_t code = t.exit_code.value_or(0);
    TRY(spawn([v, code, exit = std::move(exit)] { v->deliver([&] { exit(code); }); }));
    return TermSubscription{std::move(cancel), v};
  }
  auto s = TRY(v->attach(*c, /*resumed=*/false));
  v->setStream(s);
  if (auto err = spawn([weak = n.weak_from_this(), v, s, from, out = std::move(out),
                        exit = std::move(exit)] { readTerminal(weak, v, s, from, out, exit); })) {
    v->cancel();
    return std::unexpected(err);
  }
  return TermSubscription{std::move(cancel), v};
}

}  // namespace velna::node
