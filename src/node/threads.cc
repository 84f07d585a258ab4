#include "node/threads.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "agent/host.h"
#include "base/ids.h"
#include "base/strings.h"
#include "claude/adapter.h"
#include "json/json.h"
#include "node/core.h"
#include "node/hostconn.h"
#include "node/mcp.h"
#include "node/node.h"
#include "node/session.h"
#include "sys/files.h"

namespace velna::node {

namespace {

using Ev = std::shared_ptr<const model::Event>;

model::Event exitedEvent(std::string text) {
  return model::Event{.Kind = std::string(model::kind::Exited), .Text = std::move(text)};
}

// A session run by an agent host inside the node.
class hostSession final : public agentSession {
 public:
  explicit hostSession(std::shared_ptr<agent::Host> h) : h_(std::move(h)) {}
  const base::Signal& Done() const override { return h_->Done(); }
  int ExitCode() const override { return h_->ExitCode(); }
  base::Error Input(const agent::Input& in) override { return h_->Input(in); }
  void Stop() override { h_->Stop(); }
  std::function<void()> SubscribeRuns(int64_t from, RunFunc cb) override {
    auto f = std::make_shared<follower>();
    f->h = h_;
    f->cb = std::move(cb);
    {
      std::lock_guard lock(mu_);
      followers_.push_back(f);
    }
    follow(f, from);
    return [f] {
      std::function<void()> cancel;
      {
        std::lock_guard lock(f->mu);
        f->stopped = true;
        cancel = std::move(f->cancel);
      }
      if (cancel) cancel();
    };
  }

 private:
  // One subscription, taken up again from the record it missed when the host cut it off for
  // falling behind: the thread then lacks only what the host no longer keeps, and still gets
  // the session's end. Owned by the session, so that it lasts while the session is the
  // thread's.
  struct follower {
    std::shared_ptr<agent::Host> h;
    RunFunc cb;
    std::mutex mu;  // guards stopped and cancel
    bool stopped = false;
    std::function<void()> cancel;
  };
  static void follow(const std::shared_ptr<follower>& f, int64_t from) {
    std::weak_ptr<follower> wf = f;
    // The host calls lost on the task of the subscription it ends, with no lock of its held.
    // The runs it hands over until the subscription has caught up wake each client's writer
    // once.
    std::function<void()> cancel;
    try {
      cancel = f->h->SubscribeRuns(
          from,
          [cb = f->cb](agent::RecSpan recs) {
            HoldWriterWakes();
            cb(recs);
          },
          [wf](int64_t missed) {
            WakeWriters();
            if (auto f = wf.lock()) follow(f, missed);
          },
          [] { WakeWriters(); });
    } catch (const std::system_error& e) {
      // The thread would never hear from this session again: the session is stopped, and the
      // thread told of its end and why, unless the thread no longer follows it.
      {
        std::lock_guard lock(f->mu);
        if (f->stopped) return;
      }
      f->h->Stop();
      const agent::RecPtr end = std::make_shared<const agent::Rec>(
          agent::Rec{.Event = exitedEvent(fmt::format("can't follow the session: {}", e.what()))});
      f->cb(agent::RecSpan(&end, 1));
      return;
    }
    std::unique_lock lock(f->mu);
    if (f->stopped) {
      lock.unlock();
      cancel();
      return;
    }
    f->cancel = std::move(cancel);
  }

  std::shared_ptr<agent::Host> h_;
  std::mutex mu_;
  std::vector<std::shared_ptr<follower>> followers_;
};

struct started {
  std::shared_ptr<agentSession> sess;
  uint64_t gen = 0;
};

base::Error sendFrom(Node& n, const std::string& id, std::string msgID, const std::string& text,
                     const std::string& origin, bool fresh);

// The saved conversation was missing, and the session that said so has ended (gen): say so, and
// send the last message again to a session that does not resume, so that no second note follows.
// The caller holds the thread's lock, which this lets go.
void noConversation(const std::shared_ptr<thread>& t, uint64_t gen, const std::weak_ptr<Node>& wn,
                    std::unique_lock<std::mutex>& lock) {
  t->noSession = false;
  t->opts.Resume = false;
  t->endedGen = std::max(t->endedGen, gen);
  std::shared_ptr<base::Signal> gone;
  if (t->sess && t->sessGen == gen) {
    t->sess.reset();
    gone = t->gone;
  }
  std::string id = t->opts.ID, uid = t->lastUID, text = t->lastText;
  lock.unlock();
  if (gone) gone->Set();
  t->emit(freshNote());
  if (text.empty()) {
    t->emit(exitedEvent(""));
    return;
  }
  try {
    std::thread([t, wn, id, uid, text] {
      auto n = wn.lock();
      if (!n) return;
      if (auto err = sendFrom(*n, id, uid, text, "", /*fresh=*/true))
        t->emit(exitedEvent(err.Text()));
    }).detach();  // holds the thread and the node while it runs
  } catch (const std::system_error& e) {
    t->emit(exitedEvent(fmt::format("can't send the message again: {}", e.what())));
  }
}

// A run of records of the session numbered gen, on the session's reading task. What a resumed
// session says while it reports that it had no saved conversation is dropped.
void watch(const std::shared_ptr<thread>& t, uint64_t gen, const std::weak_ptr<Node>& wn,
           agent::RecSpan recs) {
  std::vector<thread::incoming> run;
  run.reserve(recs.size());
  std::unique_lock lock(t->mu);
  for (const auto& r : recs) {
    const model::Event& ev = r->Event;
    const bool phrase = base::Contains(ev.Text, kNoConversation);
    if (t->opts.Resume && phrase) t->noSession = true;
    if (t->noSession) {
      if (ev.Kind == model::kind::Exited) {
        // What came before goes first; nothing of the session follows its end.
        lock.unlock();
        if (!run.empty()) t->emit(std::move(run), gen);
        lock.lock();
        noConversation(t, gen, wn, lock);
        return;
      }
      if (ev.Kind == model::kind::Turn || phrase) continue;
    }
    // The thread's log shares the session's records (or their packed deltas) rather than
    // copying their events.
    run.push_back({std::shared_ptr<const model::Event>(r, &r->Event), r->Small});
  }
  lock.unlock();
  if (!run.empty()) t->emit(std::move(run), gen);
}

// The callback that applies the records of the session numbered gen to the thread.
agentSession::RunFunc recordsOf(Node& n, const std::shared_ptr<thread>& t, uint64_t gen) {
  std::weak_ptr<Node> wn = n.weak_from_this();
  // The thread is the node's: a session left running after the node has gone reports nowhere.
  std::weak_ptr<thread> wt = t;
  return [wt, gen, wn](agent::RecSpan recs) {
    if (auto t = wt.lock()) watch(t, gen, wn, recs);
  };
}

// Starts the thread's session and follows it; the caller holds the thread's start lock.
base::Result<started> startFor(Node& n, const std::shared_ptr<thread>& t,
                               const std::shared_ptr<agent::Adapter>& a, const agent::Spec& spec) {
  auto s = TRY(n.startSession(a, spec));
  uint64_t gen = ++t->starts;
  s->SubscribeRuns(1, recordsOf(n, t, gen));
  return started{s, gen};
}

// Records a started session unless it has already ended.
void record(thread& t, const started& st) {
  if (t.endedGen >= st.gen) return;
  t.sess = st.sess;
  t.sessGen = st.gen;
  t.gone = std::make_shared<base::Signal>();
}

}  // namespace

base::Result<std::shared_ptr<agent::Adapter>> adapterFor(Node& n, const std::string& name,
                                                         agent::Spec& spec) {
  std::string lookup = name;
  if (name == "fake") {
    std::vector<std::string> cmd = n.fakeAgent ? n.fakeAgent() : std::vector<std::string>{};
    if (cmd.empty()) return std::unexpected(base::Error("this node can't run the fake agent"));
    spec.Command = std::move(cmd);
    lookup = "claude";
  }
  auto a = agent::Get(lookup);
  if (!a)
    return std::unexpected(
        base::Errorf("{} doesn't run {} threads", n.name, name.empty() ? "claude" : name));
  return a;
}

agentSession::RunFunc takeSession(Node& n, const std::shared_ptr<thread>& t,
                                  std::shared_ptr<agentSession> s) {
  started st{std::move(s), ++t->starts};
  {
    std::lock_guard lock(t->mu);
    record(*t, st);
  }
  return recordsOf(n, t, st.gen);
}

namespace {

// The live session, or one started now; fresh starts it without resuming.
base::Result<std::shared_ptr<agentSession>> liveSession(Node& n, const std::shared_ptr<thread>& t,
                                                        bool fresh) {
  {
    std::lock_guard lock(t->mu);
    if (t->sess) return t->sess;
  }
  std::lock_guard start(t->startMu);
  agent::Spec spec;
  std::shared_ptr<agent::Adapter> a;
  {
    std::lock_guard lock(t->mu);
    if (t->sess) return t->sess;  // another caller started it meanwhile
    spec = t->opts;
    a = t->agent;
    t->stopped = false;  // its new agent has its tools from its first request
  }
  if (!a) return std::unexpected(base::Errorf("no thread {} on {}", spec.ID, n.name));
  // A terminal view of its own runs the agent on the session: a second one would fork it.
  TRY(n.heldByView(spec.ID));
  const bool before = spec.Resume;
  spec.Resume = !fresh && resumable(a, spec);
  // A new agent is handed the port the endpoint listens on now, which may not be the one the
  // thread first had (an adopted agent's).
  if (spec.MCP) {
    auto mcp = std::make_shared<agent::MCP>(*spec.MCP);
    mcp->Config = mcpConfigNow(n, spec.ID);
    spec.MCP = std::move(mcp);
  }
  if (spec.Resume)
    t->reload();
  else if (before)
    t->emit(freshNote());
  auto st = TRY(startFor(n, t, a, spec));
  std::lock_guard lock(t->mu);
  t->opts.Resume = spec.Resume;
  t->opts.MCP = spec.MCP;
  record(*t, st);
  if (t->sess == st.sess) {
    t->info.State = "idle";
    t->info.Problem.clear();
    listChanged();
  }
  return st.sess;
}

base::Error sendFrom(Node& n, const std::string& id, std::string msgID, const std::string& text,
                     const std::string& origin, bool fresh) {
  auto t = TRY(n.threadOf(id));
  auto s = TRY(liveSession(n, t, fresh));
  if (msgID.empty()) msgID = newID();
  {
    std::lock_guard lock(t->mu);
    t->lastUID = msgID;
    t->lastText = text;
  }
  return s->Input(agent::Input{.Kind = "send", .ID = msgID, .Text = text, .Origin = origin});
}

std::shared_ptr<agentSession> liveOf(thread& t) {
  std::lock_guard lock(t.mu);
  return t.sess;
}

}  // namespace

// Ids, notes, resumption.

base::Error checkThreadID(std::string_view id) {
  if (id.empty() || id == "." || id == ".." ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return base::Errorf("{} can't be a thread id: it must name a file", base::Quote(id));
  return {};
}

std::string newID() { return base::NewUUID(); }

model::Event freshNote() {
  return model::Event{
      .Kind = std::string(model::kind::Note),
      .ID = "fresh-" + newID(),
      .Text =
          "Claude Code had no saved session for this thread, so it starts afresh under the same "
          "id: it won't remember what's above."};
}

bool resumable(const std::shared_ptr<agent::Adapter>& a, const agent::Spec& spec) {
  if (auto* r = dynamic_cast<agent::Resumer*>(a.get())) return r->Resumable(spec);
  return Resumable(spec.ID, spec.Dir);
}

bool Resumable(const std::string& id, const std::string& dir) {
  if (checkThreadID(id)) return false;
  std::string path = claude::Transcript(id, dir);
  if (path.empty()) return false;
  std::string project = claude::ProjectDir(dir);
  if (sys::DirName(path) == project) return true;
  // Found under another folder's project: Claude Code resumes only from this folder's.
  auto data = sys::ReadFile(path);
  if (!data || sys::MkdirAll(project, 0700)) return false;
  // Through a name of its own that follows no link; a copy that another start put there first
  // is the same transcript.
  return !sys::PublishFile(sys::Join({project, id + ".jsonl"}), *data, 0600);
}

void indexLater(const std::string& path) {
  auto st = sys::StatPath(path);
  if (!st || st->Size < kIndexFrom || claude::Indexed(path)) return;
  // Never destroyed: a build still running at the process's end may touch them.
  static auto* mu = new std::mutex;
  static auto* indexing = new std::set<std::string>;
  {
    std::lock_guard lock(*mu);
    if (!indexing->insert(path).second) return;
  }
  try {
    std::thread([path] {
      (void)claude::BuildIndex(path);
      std::lock_guard lock(*mu);
      indexing->erase(path);
    }).detach();  // touches only the set above and the index cache, which live as long
  } catch (const std::system_error&) {
    // The index only makes reading faster: a later read tries again.
    std::lock_guard lock(*mu);
    indexing->erase(path);
  }
}

// A thread's own operations.

void thread::emit(model::Event event, uint64_t gen) {
  std::vector<incoming> one;
  one.push_back({std::make_shared<const model::Event>(std::move(event))});
  emit(std::move(one), gen);
}

namespace {
// The oldest pending ask: the one an answer takes, so the one "waiting" shows.
const model::Ask* oldestOf(const std::vector<std::string>& order,
                           const std::map<std::string, std::shared_ptr<const model::Ask>>& asks) {
  for (const auto& id : order)
    if (auto it = asks.find(id); it != asks.end()) return it->second.get();
  return nullptr;
}
}  // namespace

std::shared_ptr<base::Signal> thread::apply(const model::Event& ev, uint64_t gen) {
  std::shared_ptr<base::Signal> ended;
  const std::string& kind = ev.Kind;
  if (kind == model::kind::Ask) {
    if (ev.Ask) {
      if (!asks.contains(ev.Ask->ID)) askOrder.push_back(ev.Ask->ID);
      asks[ev.Ask->ID] = ev.Ask;
    }
    info.State = "asking";
    const model::Ask* oldest = oldestOf(askOrder, asks);
    info.Waiting = oldest ? oldest->Line() : "";
  } else if (kind == model::kind::Turn) {
    if (ev.Working) {
      info.State = "working";
      if (!ev.Turn.empty()) turn = ev.Turn;
    } else {
      turn.clear();
      if (info.State != "exited") info.State = "idle";
    }
  } else if (kind == model::kind::Title) {
    info.Title = ev.Text;
  } else if (kind == model::kind::Exited) {
    if (gen) endedGen = std::max(endedGen, gen);
    // The end of an earlier session, or the node's own word while another session runs,
    // leaves the live one alone.
    if (!sess || (gen && gen == sessGen)) {
      info.State = "exited";
      info.Problem = ev.Text;
      info.Waiting.clear();
      asks.clear();
      askOrder.clear();
      if (sess) {
        sess.reset();
        ended = gone;
      }
      tail.reset();
    }
  } else if (kind == model::kind::Started) {
    if (!ev.Model.empty()) info.Model = ev.Model;
    if (!ev.Session.empty()) {
      if (opts.Session != ev.Session) specChanged = true;
      info.Session = opts.Session = ev.Session;
    }
  } else if (kind == model::kind::AskGone) {
    asks.erase(ev.ID);
    std::erase(askOrder, ev.ID);
    info.Waiting.clear();
    if (const model::Ask* oldest = oldestOf(askOrder, asks))
      info.Waiting = oldest->Line();
    else if (info.State == "asking")
      info.State = "working";
  } else {
    return ended;  // nothing threads.list shows
  }
  listChanged();
  return ended;
}

ThreadInfo thread::snapshot() {
  std::lock_guard lock(mu);
  return info;
}

std::shared_ptr<base::Signal> thread::exited(const std::shared_ptr<agentSession>& s) {
  std::lock_guard lock(mu);
  if (sess == s && gone) return gone;
  auto done = std::make_shared<base::Signal>();
  done->Set();
  return done;
}

namespace {

// A thread's history as its agent keeps it: the events, where they start, and for Claude Code
// the transcript's follower. Claude Code's transcript, else (claudeOnly unset) the agent's own
// history of the session.
struct historyPage {
  std::vector<model::Event> events;
  int64_t start = 0;
  std::optional<claude::Tailer> tail;
};

std::optional<historyPage> loadHistory(thread& t, bool claudeOnly) {
  std::shared_ptr<agent::Adapter> a;
  agent::Spec spec;
  {
    std::lock_guard lock(t.mu);
    a = t.agent;
    spec = t.opts;
  }
  if (!a || checkThreadID(spec.ID)) return std::nullopt;
  if (a->Name() == "claude") {
    std::string path = claude::Transcript(spec.ID, spec.Dir);
    if (path.empty()) return std::nullopt;
    auto last = claude::ReadLast(path, spec.Dir, claude::kPagePrompts);
    if (last.Page.Err) return std::nullopt;
    indexLater(path);
    return historyPage{std::move(last.Page.Events), last.Page.Start, std::move(last.Tail)};
  }
  if (claudeOnly || spec.Session.empty()) return std::nullopt;
  auto page = a->History(agent::Spec{.ID = spec.ID, .Session = spec.Session, .Dir = spec.Dir}, -1,
                         claude::kPagePrompts);
  if (!page) return std::nullopt;
  return historyPage{std::move(page->Events), page->Start, std::nullopt};
}

std::vector<model::Kept> keptOf(std::vector<model::Event> events) {
  std::vector<model::Kept> out;
  out.reserve(events.size());
  for (auto& ev : events)
    out.push_back(model::Kept::Of(std::make_shared<const model::Event>(std::move(ev))));
  return out;
}

}  // namespace

void thread::reload() {
  std::lock_guard r(reloadMu);
  auto page = loadHistory(*this, /*claudeOnly=*/true);
  if (!page) return;
  std::lock_guard lock(mu);
  log.assign(keptOf(std::move(page->events)));
  logStart = page->start;
  tail = std::move(page->tail);
}

void adoptHistory(thread& t) {
  t.historyTaken = true;
  std::lock_guard r(t.reloadMu);
  if (auto page = loadHistory(t, /*claudeOnly=*/false)) {
    std::lock_guard lock(t.mu);
    std::vector<model::Kept> recorded = t.log.copy();
    auto events = keptOf(historyBefore(std::move(page->events), recorded));
    events.insert(events.end(), std::make_move_iterator(recorded.begin()),
                  std::make_move_iterator(recorded.end()));
    t.log.assign(std::move(events));
    // No follower of the transcript: the host's records hold what comes after the page, and a
    // thread that has ended is reloaded whole when it is next followed.
    t.logStart = page->start;
  }
  if (t.historyIn) t.historyIn->Set();
}

void awaitHistory(thread& t) {
  if (!t.historyIn || t.historyIn->IsSet()) return;
  if (!t.historyTaken.exchange(true)) return adoptHistory(t);
  t.historyIn->WaitFor(kAdoptWait);
}

void keepSpec(thread& t) {
  std::lock_guard w(t.specMu);
  agent::Spec spec;
  {
    std::lock_guard lock(t.mu);
    spec = t.opts;
  }
  if (checkThreadID(spec.ID)) return;
  // Only a session in the core has a spec file; a start writes it anew.
  const std::string path = hostSpec(agentDir(), spec.ID);
  if (!sys::Exists(path)) return;
  if (auto data = json::Marshal(spec)) (void)sys::WriteFileAtomic(path, *data, 0600);
}

void thread::reloadIfIdle() {
  std::optional<claude::Tailer> follower;
  {
    std::lock_guard r(reloadMu);
    {
      std::lock_guard lock(mu);
      if (sess || opts.ID.empty()) return;
      follower = std::move(tail);
      tail.reset();
    }
    if (follower) {
      auto got = follower->Next();
      if (got.Ok && !got.Err) {
        {
          std::lock_guard lock(mu);
          if (sess) return;  // a session began meanwhile and reports for itself
          if (!tail) tail = std::move(follower);
        }
        // Emitted under the reload lock, so that two catch-ups never interleave.
        for (auto& ev : got.Events) emit(std::move(ev));
        return;
      }
    }
  }
  reload();
}

// The node's operations.

base::Result<std::shared_ptr<thread>> Node::threadOf(const std::string& id) {
  waitAdopted();
  std::shared_ptr<thread> t;
  {
    std::lock_guard lock(mu);
    if (auto it = threads.find(id); it != threads.end()) {
      std::lock_guard tl(it->second->mu);
      if (it->second->described) t = it->second;
    }
  }
  if (!t) return std::unexpected(base::Errorf("no thread {} on {}", id, name));
  // An adopted thread is answered for once its own history is in.
  awaitHistory(*t);
  return t;
}

base::Result<std::shared_ptr<agentSession>> Node::startSession(
    const std::shared_ptr<agent::Adapter>& adapter, const agent::Spec& spec) {
  if (auto at = Hosts()) return TRY(tcStartHost(*at, *adapter, spec));
  // The agent's MCP configuration goes in a file of the thread's while the session runs.
  agent::Spec local = spec;
  const mcpFile file = TRY(mcpFile::Write(agentDir(), local));
  // The thread keeps the session's events under the same bound and rule as the host does, so
  // a host that keeps no more than the thread holds the same records, shared, not a second set.
  auto h = agent::Host::Start(adapter, "", local, kMaxLog);
  if (!h) {
    file.Remove();
    return std::unexpected(h.error());
  }
  (*h)->Done().OnSet([file] { file.Remove(); });
  return std::make_shared<hostSession>(std::move(*h));
}

base::Result<ThreadInfo> Node::StartThread(const pool::ThreadSpec& in, const StartOptions& o) {
  const std::string id = in.ID.empty() ? newID() : in.ID;
  TRY(checkThreadID(id));
  std::string dir = in.Dir.empty() ? in.Project : in.Dir;
  if (dir.empty()) return std::unexpected(base::Error("a thread needs a dir"));
  dir = expandHome(dir);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(base::Errorf("{} isn't a folder on {}", dir, name));

  for (;;) {
    std::shared_ptr<thread> t;
    {
      std::lock_guard lock(mu);
      auto& slot = threads[id];
      if (!slot) slot = std::make_shared<thread>();
      t = slot;
    }
    // An adopted thread's history goes before its log, not into a new start's.
    awaitHistory(*t);
    std::unique_lock start(t->startMu);
    if (t->removed) continue;  // a failed first start took it out: make it again
    if (liveOf(*t)) {
      start.unlock();
      if (o.Tools) setToolHost(id, o.Tools);
      if (!in.Prompt.empty()) {
        if (auto err = SendFrom(id, "", in.Prompt, in.Origin)) return std::unexpected(err);
      }
      return t->snapshot();
    }

    agent::Spec spec{.ID = id,
                     .Session = in.Session,
                     .Dir = dir,
                     .Model = in.Model,
                     .Mode = in.Mode,
                     .Agent = in.Agent.empty() ? "claude" : in.Agent};
    // No agent of the thread's own while a terminal view of its own runs on the session.
    base::Result<std::shared_ptr<agent::Adapter>> a;
    if (auto held = heldByView(id))
      a = std::unexpected(held);
    else
      a = adapterFor(*this, in.Agent, spec);
    if (!a) {
      // A record that never got a description is not left behind. Only a start describes
      // it, and this one holds the start lock.
      bool described;
      {
        std::lock_guard tl(t->mu);
        described = t->described;
      }
      if (!described) {
        std::lock_guard lock(mu);
        if (auto it = threads.find(id); it != threads.end() && it->second == t) threads.erase(it);
        t->removed = true;
      }
      return std::unexpected(a.error());
    }
    spec.Resume = resumable(*a, spec);
    spec.Effort = in.Effort;
    spec.Instructions = o.Instructions;
    spec.Allowed = o.Allowed;
    if (o.Tools)
      spec.MCP = std::make_shared<const agent::MCP>(
          agent::MCP{.Name = "velna", .Config = mcpConfig(*this, id, o.Tools)});
    {
      std::lock_guard lock(t->mu);
      t->info = ThreadInfo{.ID = id,
                           .Session = in.Session,
                           .Dir = dir,
                           .Agent = in.Agent.empty() ? "claude" : in.Agent,
                           .Model = in.Model,
                           .Mode = in.Mode,
                           .Title = in.Title,
                           .State = "idle",
                           .Started = base::Now()};
      t->described = true;
      t->stopped = false;
      listChanged();
      t->opts = spec;
      t->agent = *a;
      t->log.clear();
      t->logStart = 0;
      t->tail.reset();
    }
    if (spec.Resume)
      t->reload();
    else if (in.Resume)
      t->emit(freshNote());
    auto sess = startFor(*this, t, *a, spec);
    if (!sess) {
      t->emit(exitedEvent(sess.error().Text()));
      return std::unexpected(sess.error());
    }
    {
      std::lock_guard lock(t->mu);
      record(*t, *sess);
    }
    start.unlock();
    if (!in.Prompt.empty()) {
      if (auto err = SendFrom(id, "", in.Prompt, in.Origin)) return std::unexpected(err);
    }
    return t->snapshot();
  }
}

base::Error Node::SendFrom(const std::string& thread, const std::string& id,
                           const std::string& text, const std::string& origin) {
  return sendFrom(*this, thread, id, text, origin, false);
}

base::Error Node::Interrupt(const std::string& id) {
  auto t = TRY(threadOf(id));
  if (auto s = liveOf(*t)) return s->Input(agent::Input{.Kind = "interrupt"});
  return {};
}

bool Node::toolsOpen(const std::string& id) {
  auto t = threadOf(id);
  if (!t) return false;
  std::lock_guard lock((*t)->mu);
  return !(*t)->stopped;
}

base::Error Node::StopThread(const std::string& id) {
  auto t = TRY(threadOf(id));
  {
    std::lock_guard lock(t->mu);
    t->stopped = true;
  }
  auto s = liveOf(*t);
  if (!s) return {};
  s->Stop();
  if (!s->Done().WaitFor(kStopLimit)) return base::Error("its session didn't end within 10 s");
  return {};
}

base::Error Node::SetMode(const std::string& id, const std::string& mode) {
  auto t = TRY(threadOf(id));
  std::shared_ptr<agentSession> s;
  {
    std::lock_guard lock(t->mu);
    t->info.Mode = t->opts.Mode = mode;
    listChanged();
    s = t->sess;
  }
  keepSpec(*t);
  if (s) (void)s->Input(agent::Input{.Kind = "mode", .Value = mode});
  return {};
}

base::Error Node::SetModel(const std::string& id, const std::string& model) {
  auto t = TRY(threadOf(id));
  std::shared_ptr<agentSession> s;
  {
    std::lock_guard lock(t->mu);
    t->info.Model = t->opts.Model = model;
    listChanged();
    s = t->sess;
  }
  keepSpec(*t);
  if (s) (void)s->Input(agent::Input{.Kind = "model", .Value = model});
  return {};
}

base::Error Node::Answer(const std::string& id, const std::string& ask, bool allow, bool always,
                         const std::string& why,
                         const std::map<std::string, std::string>& answers) {
  auto t = TRY(threadOf(id));
  std::shared_ptr<agentSession> s;
  {
    std::lock_guard lock(t->mu);
    if (t->sess && t->asks.contains(ask)) s = t->sess;
  }
  if (!s) return base::Errorf("thread {} has no ask {}", id, ask);
  std::string how = !answers.empty()    ? "answer"
                    : (allow && always) ? "always"
                    : allow             ? "allow"
                                        : "deny";
  return s->Input(
      agent::Input{.Kind = "answer", .Ask = ask, .How = how, .Note = why, .Answers = answers});
}

std::optional<model::Ask> Node::oldestAsk(const std::string& id) {
  auto t = threadOf(id);
  if (!t) return std::nullopt;
  std::lock_guard lock((*t)->mu);
  if (const model::Ask* oldest = oldestOf((*t)->askOrder, (*t)->asks)) return *oldest;
  return std::nullopt;
}

namespace {
std::atomic<uint64_t> changes{1};
}  // namespace

void listChanged() { changes.fetch_add(1, std::memory_order_release); }
uint64_t listChanges() { return changes.load(std::memory_order_acquire); }

std::shared_ptr<const Node::Listing> Node::listing() {
  // Read before the list: a change made while it is copied makes the next call look again.
  uint64_t at = listChanges();
  {
    std::lock_guard lock(cacheMu);
    if (listed && listAt == at) return listed;
  }
  auto l = std::make_shared<Listing>();
  auto list = Threads();
  if (json::AppendJSON(l->json, list)) l->json.clear();
  for (const auto& t : list) {
    if (t.State != "exited") ++l->sessions;
    if (t.State == "working" || t.State == "asking") ++l->working;
  }
  std::lock_guard lock(cacheMu);
  if (at >= listAt) listAt = at, listed = l;
  return l;
}

std::vector<ThreadInfo> Node::Threads() {
  waitAdopted();
  std::vector<std::shared_ptr<thread>> list;
  {
    std::lock_guard lock(mu);
    for (auto& [id, t] : threads) list.push_back(t);
  }
  std::vector<ThreadInfo> out;
  for (auto& t : list) {
    std::lock_guard lock(t->mu);
    if (t->described) out.push_back(t->info);
  }
  return out;
}

int64_t Node::LogStart(const std::string& id) {
  auto t = threadOf(id);
  if (!t) return 0;
  std::lock_guard lock((*t)->mu);
  return (*t)->logStart;
}

void Node::stopAll() {
  std::vector<std::shared_ptr<thread>> list;
  {
    std::lock_guard lock(mu);
    for (auto& [id, t] : threads) list.push_back(t);
  }
  for (auto& t : list)
    if (auto s = liveOf(*t)) s->Leave();
}

}  // namespace velna::node
