#include "node/terminals.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "agent/agent.h"
#include "base/ids.h"
#include "base/tunable.h"
#include "loginpath/loginpath.h"
#include "node/core.h"
#include "node/mcp.h"
#include "node/node.h"
#include "node/threads.h"
#include "node/views.h"
#include "pty/pty.h"
#include "sys/env.h"
#include "sys/files.h"

namespace velna::node {

namespace {

using Chunk = std::shared_ptr<const std::string>;

base::Tunable<size_t> queueLimit{kTermQueue};

constexpr std::string_view kReset =
    "\x1b"
    "c";
// How long the node's stop waits for its terminals' programs to be gone.
constexpr auto kTermsStop = std::chrono::seconds(5);

// The last kTermTail bytes of output, appended in amortised constant time per byte.
class tailBuf {
 public:
  void append(std::string_view d) {
    buf_.append(d);
    if (buf_.size() > 2 * kTermTail) buf_.erase(0, buf_.size() - kTermTail);
  }
  std::string_view view() const {
    std::string_view v = buf_;
    return v.size() > kTermTail ? v.substr(v.size() - kTermTail) : v;
  }

 private:
  std::string buf_;
};

// One subscriber's output not yet delivered.
struct termSub {
  std::mutex mu;
  std::condition_variable cond;
  std::deque<Chunk> chunks;
  size_t bytes = 0;
  bool closed = false;

  std::atomic<bool> cancelled{false};
  std::mutex deliverMu;  // held while a callback runs, so that a cancel can wait for it
  std::atomic<std::thread::id> deliverer{};

  // False when the chunk would take the queue past its bound; nothing is queued then.
  bool push(const Chunk& c) {
    {
      std::lock_guard lock(mu);
      if (closed) return true;
      if (bytes > 0 && bytes + c->size() > queueLimit()) return false;
      chunks.push_back(c);
      bytes += c->size();
    }
    cond.notify_one();
    return true;
  }
  // Drops what waits and queues c in its place.
  void reset(const Chunk& c) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      chunks.assign(1, c);
      bytes = c->size();
    }
    cond.notify_one();
  }
  // Everything waiting, once there is something; nothing once closed and empty.
  std::deque<Chunk> take() {
    std::unique_lock lock(mu);
    cond.wait(lock, [&] { return !chunks.empty() || closed; });
    std::deque<Chunk> out;
    out.swap(chunks);
    bytes = 0;
    return out;
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cond.notify_all();
  }
};

}  // namespace

struct terminal {
  std::string id;
  TerminalInfo info;  // under mu
  std::mutex mu;
  // Under mu; let go once its output has ended, so that its descriptor goes with the reader
  // and an exited terminal keeps none while it is listed.
  std::shared_ptr<pty::PTY> p;
  tailBuf buf;
  int64_t total = 0;
  std::map<uint64_t, std::shared_ptr<termSub>> subs;
  uint64_t next = 0;
  bool exited = false;
  int64_t code = 0;
  base::Signal done;  // the read task has recorded the exit
  // The thread whose session its program holds: a view of the thread that doesn't join it. Set
  // before the terminal is listed.
  std::string holds;

  std::shared_ptr<pty::PTY> console() {
    std::lock_guard lock(mu);
    return p;
  }
  // The console input and resizes go to; ErrEnded once the program has ended.
  base::Result<std::shared_ptr<pty::PTY>> live() {
    std::lock_guard lock(mu);
    if (exited || !p || p->Exited().IsSet()) return std::unexpected(base::Error(ErrEnded));
    return p;
  }
};

namespace {

// A local terminal as one connection follows it. The view lives in its connection's session,
// which holds the node.
class nodeView final : public TermView {
 public:
  nodeView(Node* n, std::string id) : n_(n), id_(std::move(id)) {}
  base::Error Input(std::string_view data, const base::Context& ctx) override {
    return n_->TerminalInput(id_, data, ctx);
  }
  base::Error Resize(int64_t cols, int64_t rows, int64_t cellWidth, int64_t cellHeight) override {
    return n_->ResizeTerminal(id_, cols, rows, cellWidth, cellHeight);
  }

 private:
  Node* n_;
  std::string id_;
};

// A size from a request as the terminal takes it, and a pixel size from cells.
int cells(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, -1, pty::kMaxCells)); }
int pixels(int64_t n, int64_t cell) {
  return static_cast<int>(
      std::clamp<int64_t>(cells(n) * std::clamp<int64_t>(cell, 0, 1 << 16), 0, 1 << 30));
}

void readTask(const std::shared_ptr<terminal>& t) {
  std::shared_ptr<pty::PTY> p = t->console();
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = p->Read(buf.data(), buf.size());
    if (!n) break;
    // One copy of the output, of its own size, shared by every queue.
    Chunk c = std::make_shared<const std::string>(buf.data(), *n);
    std::lock_guard lock(t->mu);
    t->buf.append(*c);
    t->total += static_cast<int64_t>(c->size());
    Chunk resync;
    for (auto& [num, s] : t->subs) {
      if (s->push(c)) continue;
      // Too far behind: start that subscriber again from the tail.
      if (!resync) {
        std::string r(kReset);
        r.append(t->buf.view());
        resync = std::make_shared<const std::string>(std::move(r));
      }
      s->reset(resync);
    }
  }
  int code = p->Wait();
  {
    std::lock_guard lock(t->mu);
    t->exited = true;
    t->code = code;
    t->info.Exited = true;
    t->info.Code = code;
    for (auto& [num, s] : t->subs) s->close();
    t->p.reset();
  }
  p.reset();  // the last owner but for a write or resize under way
  t->done.Set();
}

void subscriberTask(const std::shared_ptr<terminal>& t, const std::shared_ptr<termSub>& s,
                    const OutputCallback& out, const ExitCallback& exit) {
  for (;;) {
    auto chunks = s->take();
    if (chunks.empty()) break;
    std::lock_guard deliver(s->deliverMu);
    if (s->cancelled) return;
    s->deliverer = std::this_thread::get_id();
    if (chunks.size() == 1) {
      out(*chunks.front());
    } else {
      std::string joined;
      size_t size = 0;
      for (auto& c : chunks) size += c->size();
      joined.reserve(size);
      for (auto& c : chunks) joined.append(*c);
      out(joined);
    }
    s->deliverer = std::thread::id{};
  }
  int64_t code;
  {
    std::lock_guard lock(t->mu);
    code = t->code;
  }
  std::lock_guard deliver(s->deliverMu);
  if (s->cancelled) return;
  s->deliverer = std::this_thread::get_id();
  exit(code);
  s->deliverer = std::thread::id{};
}

}  // namespace

void SetTermQueueForTest(size_t bytes) { queueLimit.Set(bytes); }

base::Result<ShellCommand> shellCommand(const std::vector<std::string>& command) {
  if (!command.empty()) return ShellCommand{TRY(loginpath::LookPath(command[0])), command};
  std::vector<std::string> names;
  if (auto shell = sys::Getenv("SHELL"); !shell.empty()) names.push_back(shell);
  names.insert(names.end(), {"bash", "sh"});
  for (auto& name : names)
    if (auto path = loginpath::LookPath(name)) return ShellCommand{*path, {name}};
  return std::unexpected(base::Error("no shell: neither bash nor sh is on PATH"));
}

base::Error Node::heldByView(const std::string& thread) {
  bool held = false;
  if (Core()) {
    auto found = tcHolds(*this, thread);
    held = found.value_or(false);
    // A view in the core ends without the node: the file it was given goes once none holds.
    if (found && !held && !checkThreadID(thread))
      (void)sys::Remove(mcpFilePath(agentDir(), thread, kViewMCP));
  } else {
    std::lock_guard lock(mu);
    for (auto& [id, t] : terms) {
      if (t->holds != thread) continue;
      std::lock_guard tl(t->mu);
      held = held || !t->exited;
    }
  }
  if (held)
    return base::Errorf("thread {} is open in a terminal view: close the view to go on", thread);
  return {};
}

base::Result<TerminalInfo> Node::OpenTerminal(const std::vector<std::string>& command,
                                              const std::string& dir,
                                              const std::vector<std::string>& env, int64_t cols,
                                              int64_t rows, int64_t cellWidth, int64_t cellHeight,
                                              const std::string& thread) {
  // Refused before anything starts: a thread's terminal stops the thread's own session.
  TRY(pty::RefuseNUL(command, dir, env));
  std::vector<std::string> cmd = command;
  std::string folder = dir;
  // A terminal UI's environment is the agent's, which leaves out what the agent must not
  // inherit; any other terminal starts from the node's.
  std::vector<std::string> vars;
  agentTerminal at;
  if (!thread.empty()) {
    at = TRY(threadTerminal(*this, thread, dir));
    cmd = std::move(at.args);
    folder = std::move(at.dir);
    if (at.env) vars = std::move(*at.env);
  }
  if (Core()) {
    vars.insert(vars.end(), env.begin(), env.end());
    auto info =
        TRY(tcOpen(*this, cmd, folder, vars, cols, rows, cellWidth, cellHeight, thread, at.holds));
    at.file.keep();  // goes once no view holds the session
    return info;
  }
  if (vars.empty()) vars = sys::Environ();
  auto sh = TRY(shellCommand(cmd));
  folder = expandHome(folder);
  if (folder.empty()) folder = sys::HomeDir().value_or("");
  vars.insert(vars.end(), {"TERM=xterm-256color", "COLORTERM=truecolor", "TERM_PROGRAM=Velna"});
  vars.insert(vars.end(), env.begin(), env.end());

  auto p = TRY(pty::PTY::Start(sh.Path, sh.Args, folder, vars, cells(cols), cells(rows),
                               pixels(cols, cellWidth), pixels(rows, cellHeight)));
  auto t = std::make_shared<terminal>();
  t->p = std::move(p);  // before any other task can see it
  t->info.Command = {sh.Path};
  t->info.Command.insert(t->info.Command.end(), sh.Args.begin() + 1, sh.Args.end());
  t->info.Dir = folder;
  if (at.holds) t->holds = thread;
  {
    std::lock_guard lock(mu);
    t->id = fmt::format("t{}-{}", ++termSeq, base::NewUUID().substr(0, 8));
    t->info.ID = t->id;
    terms[t->id] = t;
  }
  TerminalInfo info = t->info;
  try {
    // Owns the terminal while it runs: a closed terminal still delivers its last output.
    std::thread([t] { readTask(t); }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu);
      terms.erase(t->id);
    }
    t->p.reset();
    return std::unexpected(base::Errorf("terminal: {}", e.what()));
  }
  t->done.OnSet([file = at.file.keep()] { file.Remove(); });
  return info;
}

std::vector<TerminalInfo> Node::Terminals() {
  if (Core()) return tcTerminals(*this);
  std::vector<TerminalInfo> out;
  std::lock_guard lock(mu);
  for (auto& [id, t] : terms) {
    std::lock_guard tl(t->mu);
    out.push_back(t->info);
  }
  return out;
}

namespace {
base::Result<std::shared_ptr<terminal>> find(Node& n, const std::string& id) {
  std::lock_guard lock(n.mu);
  if (auto it = n.terms.find(id); it != n.terms.end()) return it->second;
  return std::unexpected(base::Errorf("no terminal {} on {}", id, n.name));
}
}  // namespace

base::Error Node::TerminalInput(const std::string& id, std::string_view data,
                                const base::Context& ctx) {
  if (Core()) return tcInput(*this, id, data, ctx);
  auto t = TRY(find(*this, id));
  auto p = TRY(t->live());
  auto err = p->Write(data, nullptr, ctx);
  // The program may end while its input waits.
  if (err && p->Exited().IsSet() && !ctx.Canceled()) return base::Error(ErrEnded);
  return err;
}

base::Error Node::ResizeTerminal(const std::string& id, int64_t cols, int64_t rows,
                                 int64_t cellWidth, int64_t cellHeight) {
  if (Core()) return tcResize(*this, id, cols, rows);
  auto t = TRY(find(*this, id));
  auto p = TRY(t->live());
  // A size not above 0 is none: the terminal keeps its own, as a followed core terminal does.
  if (cols <= 0 || rows <= 0) return {};
  return p->Resize(cells(cols), cells(rows), pixels(cols, cellWidth), pixels(rows, cellHeight));
}

base::Error Node::CloseTerminal(const std::string& id) {
  if (Core()) return tcClose(*this, id);
  auto t = TRY(find(*this, id));
  {
    std::lock_guard lock(mu);
    terms.erase(id);
  }
  if (auto p = t->console()) {
    p->Close();
    if (!p->Exited().IsSet()) p->Kill();
  }
  return {};
}

base::Result<TermSubscription> Node::SubscribeTerminalView(const std::string& id, int64_t from,
                                                           OutputCallback out, ExitCallback exit) {
  if (Core()) return tcSubscribe(*this, id, from, std::move(out), std::move(exit));
  auto t = TRY(find(*this, id));
  auto s = std::make_shared<termSub>();
  uint64_t num;
  {
    std::lock_guard lock(t->mu);
    std::string_view tail = t->buf.view();
    const int64_t start = t->total - static_cast<int64_t>(tail.size());
    if (from >= start && from <= t->total) {
      if (from < t->total)
        s->push(
            std::make_shared<const std::string>(tail.substr(static_cast<size_t>(from - start))));
    } else if (!tail.empty()) {
      // The subscriber missed output the tail no longer holds: its screen starts over.
      std::string all = from > 0 ? std::string(kReset) : std::string();
      all.append(tail);
      s->push(std::make_shared<const std::string>(std::move(all)));
    }
    if (t->exited) s->close();
    num = ++t->next;
    t->subs.emplace(num, s);
  }
  std::weak_ptr<terminal> weak = t;
  base::CancelFunc cancel = [weak, num, s] {
    if (s->cancelled.exchange(true)) return;
    if (auto t = weak.lock()) {
      std::lock_guard lock(t->mu);
      t->subs.erase(num);
    }
    s->close();
    // No callback after the cancel: wait for one under way on another task.
    if (s->deliverer.load() != std::this_thread::get_id()) std::lock_guard wait(s->deliverMu);
  };
  try {
    // Holds the terminal, the queue and the callbacks while it delivers, so that it never
    // waits on the node's stop.
    std::thread([t, s, out = std::move(out), exit = std::move(exit)] {
      subscriberTask(t, s, out, exit);
    }).detach();
  } catch (const std::system_error& e) {
    cancel();
    return std::unexpected(base::Errorf("terminal: {}", e.what()));
  }
  return TermSubscription{std::move(cancel), std::make_shared<nodeView>(this, id)};
}

void Node::closeTerminals() {
  std::vector<std::shared_ptr<terminal>> list;
  {
    std::lock_guard lock(mu);
    for (auto& [id, t] : terms) list.push_back(t);
  }
  for (auto& t : list) CloseTerminal(t->id);
  // The programs are killed; their ends are recorded once they are reaped.
  auto until = std::chrono::steady_clock::now() + kTermsStop;
  for (auto& t : list)
    t->done.WaitFor(
        std::max<base::Duration>(until - std::chrono::steady_clock::now(), base::Duration::zero()));
}

}  // namespace velna::node
