#include "node/hostconn.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/ids.h"
#include "base/log.h"
#include "base/tunable.h"
#include "json/json.h"
#include "node/mcp.h"
#include "node/session.h"
#include "sys/files.h"
#include "sys/host.h"
#include "sys/net.h"

namespace velna::node {

namespace {

base::Tunable<base::Duration> dialLimit{kHostDialLimit}, reconnectEvery{kHostReconnectEvery},
    answerLimit{kHostAnswerLimit}, replayWait{kAdoptReplayWait};

constexpr size_t kWriteBuffer = 4 << 10;
constexpr size_t kReadBuffer = 64 << 10;
// The most records handed over in one run: a replay's packed records are made again a run at a
// time, so that a long one never holds them all.
constexpr size_t kMaxRun = 512;

// One line of the agent host: a record, the end of the replay, or the refusal of an input.
struct hostLine {
  int64_t Seq = 0;
  std::optional<model::Event> Event;
  std::string Error;
  bool Replayed = false;
  static constexpr auto JsonFields() {
    using T = hostLine;
    return json::Fields(json::Field("seq", &T::Seq), json::Field("event", &T::Event),
                        json::Field("error", &T::Error), json::Field("replayed", &T::Replayed));
  }
};

const base::Error errEnded("the session has ended");

// The line after each input: no input, so the host answers it with kNoInput once it has dealt
// with the input before it, and draws or logs nothing for it.
constexpr std::string_view kMark = "{}";
constexpr std::string_view kNoInput = "not an input";

agent::RecPtr madeUpExit(int64_t seq) {
  return std::make_shared<const agent::Rec>(
      agent::Rec{.Seq = seq, .Event = {.Kind = std::string(model::kind::Exited)}});
}

}  // namespace

void SetHostConnLimitsForTest(base::Duration dial, base::Duration reconnect, base::Duration answer,
                              base::Duration replay) {
  dialLimit.Set(dial);
  reconnectEvery.Set(reconnect);
  answerLimit.Set(answer);
  replayWait.Set(replay);
}

// Names and the agent host's command line.

std::string agentsFolder(const std::string& nodeSocket) {
  return sys::Join({sys::DirName(nodeSocket), "agents"});
}

std::string hostSpec(const std::string& agents, const std::string& id) {
  return sys::Join({agents, id + ".spec.json"});
}

std::string hostSock(const std::string& agents, const std::string& id) {
  return sys::Join({agents, base::Hex64(base::Fnv1a64(id)).substr(0, 12) + ".sock"});
}

std::vector<std::string> hostFiles(const std::string& agents, const std::string& id) {
  return {hostSock(agents, id), agent::SocketPath(id), hostSpec(agents, id),
          mcpFilePath(agents, id)};
}

std::string hostTerminalName(const std::string& id) {
  return "ve-" + base::Hex64(base::Fnv1a64(id));
}

hostRun hostRunFor(const std::string& program, const std::string& adapter, const agent::Spec& spec,
                   const std::string& agents, const std::string& hub) {
  hostRun r{
      .Argv = {program, "agent-host", "--agent", adapter, "--state", agents, "--sock",
               hostSock(agents, spec.ID), "--spec", hostSpec(agents, spec.ID)},
      .Cwd = spec.Dir,
      .Name = hostTerminalName(spec.ID),
      .Env = {{"TERM", "xterm-256color"}, {"TERM_PROGRAM", "Velna"}},
      .Labels = {{"velna-thread", spec.ID},
                 {"velna-agent", adapter},
                 {"velna-dir", spec.Dir},
                 {"velna-hub", hub}},
  };
  if (!spec.Session.empty())
    r.Labels["velna-session"] = spec.Session;
  else if (adapter == "claude")
    r.Labels["velna-session"] = spec.ID;
  return r;
}

// The connection.

// One connection to the session socket, with its buffered writer. Shared by the reader and the
// input being written, so that its descriptor is closed only once neither uses it.
struct hostConn::sock {
  explicit sock(sys::Fd f) : fd(std::move(f)) { buf.reserve(kWriteBuffer); }
  ~sock() { sys::Shutdown(fd.get()); }
  // Writes one line and flushes it; a line that fits goes out in one write.
  base::Error line(std::string_view text) {
    auto put = [this](std::string_view s) -> base::Error {
      if (buf.size() + s.size() > kWriteBuffer) {
        if (auto e = flush()) return e;
        if (s.size() > kWriteBuffer) return sys::WriteAll(fd.get(), s);
      }
      buf.append(s);
      return {};
    };
    if (auto e = put(text)) return e;
    if (auto e = put("\n")) return e;
    return flush();
  }
  base::Error flush() {
    auto e = sys::WriteAll(fd.get(), buf);
    buf.clear();
    return e;
  }
  sys::Fd fd;
  std::string buf;  // written by one writer at a time: the connect, then inputs in turn
  // Under the connection's mu_: the marks written after inputs and the answers read to them;
  // the refusal that came before answer number refusedAt.
  uint64_t marked = 0, answered = 0, refusedAt = 0;
  std::string refusal;
};

struct hostConn::sub {
  RunFunc cb;
  bool cancelled = false;  // under the connection's deliverMu_
};

hostConn::hostConn(std::shared_ptr<coreTerminals> core, std::string term, std::string sock,
                   int64_t next)
    : core_(std::move(core)), term_(std::move(term)), sock_(std::move(sock)), next_(next) {}

hostConn::~hostConn() {
  // The reader holds the connection while it runs: it may be the one that lets it go last.
  if (reader_.joinable() && reader_.get_id() == std::this_thread::get_id()) reader_.detach();
}

int hostConn::ExitCode() const {
  std::lock_guard lock(mu_);
  return exitCode_;
}

void hostConn::WaitReplayed() const { base::WaitAny({&replayed_, &done_}, replayWait()); }

std::vector<agent::RecPtr> hostConn::Records() const {
  std::vector<agent::KeptRec> kept;
  {
    std::lock_guard lock(mu_);
    kept = recs_.copy();
  }
  return agent::Recs(kept);
}

base::Result<std::shared_ptr<hostConn::sock>> hostConn::connect() {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostConnectLimit);
  auto fd = sys::DialUnix(ctx, sock_);
  cancel();
  if (!fd) return std::unexpected(fd.error());
  auto c = std::make_shared<sock>(std::move(*fd));
  // Only one task connects at a time (the dial, then the reader), so next_ holds still.
  int64_t from;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return std::unexpected(errEnded);
    from = next_;
  }
  TRY(c->line(fmt::format("{{\"from\":{}}}", from)));
  std::lock_guard lock(mu_);
  if (stopped_) return std::unexpected(errEnded);
  conn_ = c;
  return c;
}

base::Error hostConn::startReader(std::shared_ptr<sock> c) {
  try {
    reader_ = std::jthread(
        [self = shared_from_this(), c = std::move(c)]() mutable { self->run(std::move(c)); });
  } catch (const std::system_error& e) {
    return base::Errorf("no task for the agent's host: {}", e.what());
  }
  return {};
}

void hostConn::run(std::shared_ptr<sock> c) {
  readerID_ = std::this_thread::get_id();
  while (c) {
    const bool exited = read(c);
    bool stopped;
    {
      std::lock_guard lock(mu_);
      if (conn_ == c) conn_.reset();
      stopped = stopped_;
      cv_.notify_all();  // an input waiting for its answer on c gets none
    }
    sys::Shutdown(c->fd.get());
    c.reset();
    if (exited || stopped || terminalEnded()) break;
    c = reconnect();
  }
  finish();
}

bool hostConn::read(const std::shared_ptr<sock>& c) {
  // The records read together go to the subscribers as one run, once the buffer holds no more of
  // them (before the next read waits, and before any other line is dealt with), and each client's
  // writer is woken once for them.
  sys::LineReader lines(c->fd.get(), kReadBuffer);
  std::vector<agent::RecPtr> run;
  std::shared_ptr<const std::vector<std::shared_ptr<sub>>> runSubs;  // who the run is for
  auto flush = [&] {
    if (!run.empty() && runSubs) {
      HoldWriterWakes();
      deliver(run, *runSubs);
    }
    run.clear();
    runSubs.reset();
  };
  bool exited = false;
  for (;;) {
    if (!lines.Buffered()) {
      flush();
      WakeWriters();
    }
    auto text = lines.Next();
    if (!text) {
      flush();
      WakeWriters();
      return exited;
    }
    if (text->empty()) continue;
    hostLine l;
    if (json::Unmarshal(*text, l)) continue;
    if (l.Event) {
      auto made = std::make_shared<agent::Rec>(agent::Rec{l.Seq, std::move(*l.Event)});
      made->Small = model::Packed::Of(made->Event);
      agent::RecPtr rec = std::move(made);
      std::shared_ptr<const std::vector<std::shared_ptr<sub>>> subs;
      {
        std::lock_guard lock(mu_);
        if (l.Seq < next_) continue;  // received on an earlier connection
        next_ = l.Seq + 1;
        recs_.push(agent::KeptRec(rec));
        if (rec->Event.Kind == model::kind::Exited) {
          exited_ = true;
          if (rec->Event.ExitCode) exitCode_ = static_cast<int>(*rec->Event.ExitCode);
        }
        subs = view_;
      }
      // A subscriber that came meanwhile had the run's records replayed: the run goes to those
      // it was for, and a new one starts.
      if (subs != runSubs || run.size() >= kMaxRun) flush();
      runSubs = std::move(subs);
      if (rec->Event.Kind == model::kind::Exited) exited = true;
      run.push_back(std::move(rec));
      continue;
    }
    flush();
    if (l.Replayed) {
      replayed_.Set();
    } else if (l.Error == kNoInput) {
      std::lock_guard lock(mu_);
      ++c->answered;
      cv_.notify_all();
    } else if (!l.Error.empty()) {
      std::lock_guard lock(mu_);
      if (c->refusedAt != c->answered + 1) {
        c->refusedAt = c->answered + 1;
        c->refusal = std::move(l.Error);
      }
    }
  }
}

std::shared_ptr<hostConn::sock> hostConn::reconnect() {
  for (int i = 0; i < kHostReconnects; ++i) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return nullptr;
    }
    if (auto c = connect()) return *c;
    if (terminalEnded()) return nullptr;
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, reconnectEvery(), [this] { return stopped_; })) return nullptr;
  }
  return nullptr;
}

bool hostConn::terminalEnded() {
  auto t = core_->Get(term_);
  if (!t) return base::Is(t.error(), errNotFound);
  return !t->Live();
}

void hostConn::finish() {
  std::vector<std::shared_ptr<sub>> subs;
  int64_t seq;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    cv_.notify_all();
    if (!exited_ && view_) subs = *view_;
    seq = next_;
  }
  // Before the thread hears of the end: until then no new host of the thread can be started,
  // so nothing of a new one's is taken.
  removeLeft();
  if (!subs.empty()) {
    const agent::RecPtr end = madeUpExit(seq);
    deliver(agent::RecSpan(&end, 1), subs);
  }
  done_.Set();
}

void hostConn::removeLeft() {
  std::vector<std::pair<std::string, sys::FileID>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(left_);
  }
  for (const auto& [path, id] : left)
    if (auto at = sys::Lstat(path); at && at->ID == id) (void)sys::Remove(path);
}

void hostConn::deliver(agent::RecSpan recs, const std::vector<std::shared_ptr<sub>>& subs) {
  std::lock_guard lock(deliverMu_);
  for (const auto& s : subs)
    if (!s->cancelled) s->cb(recs);
}

std::function<void()> hostConn::SubscribeRuns(int64_t from, RunFunc cb) {
  auto s = std::make_shared<sub>(sub{.cb = std::move(cb)});
  std::lock_guard lock(mu_);
  const auto kept = recs_.from(from);
  std::vector<agent::RecPtr> run;
  for (size_t at = 0; at < kept.size(); at += kMaxRun) {
    run.clear();
    for (size_t i = at; i < std::min(kept.size(), at + kMaxRun); ++i) run.push_back(kept[i].rec());
    s->cb(run);
  }
  if (ended_) {
    // An end that brought no record of its own is told to late subscribers too.
    if (!exited_) {
      const agent::RecPtr end = madeUpExit(next_);
      s->cb(agent::RecSpan(&end, 1));
    }
    return [] {};
  }
  const uint64_t id = ++nsub_;
  subs_.emplace(id, s);
  auto view = std::make_shared<std::vector<std::shared_ptr<sub>>>();
  for (auto& [_, v] : subs_) view->push_back(v);
  view_ = std::move(view);
  std::weak_ptr<hostConn> wc = weak_from_this();
  return [wc, id, s] {
    auto c = wc.lock();
    if (!c) return;
    {
      std::lock_guard lock(c->mu_);
      if (!c->subs_.erase(id)) return;
      auto view = std::make_shared<std::vector<std::shared_ptr<sub>>>();
      for (auto& [_, v] : c->subs_) view->push_back(v);
      c->view_ = std::move(view);
    }
    // A cancel from a callback on the reader cannot wait for that callback to end.
    if (c->readerID_.load() == std::this_thread::get_id()) {
      s->cancelled = true;
      return;
    }
    std::lock_guard lock(c->deliverMu_);
    s->cancelled = true;
  };
}

base::Error hostConn::Input(const agent::Input& in) {
  std::string line = "{\"input\":";
  TRY(json::AppendJSON(line, in));
  line += "}\n";
  line += kMark;
  std::lock_guard serial(inputMu_);
  std::shared_ptr<sock> c;
  uint64_t mark;
  {
    std::lock_guard lock(mu_);
    if (ended_ || !conn_) return errEnded;
    c = conn_;
    mark = ++c->marked;
  }
  TRY(c->line(line));
  std::unique_lock lock(mu_);
  const bool answered = cv_.wait_for(lock, answerLimit(),
                                     [&] { return c->answered >= mark || conn_ != c || ended_; });
  if (c->answered >= mark) {
    if (c->refusedAt == mark) return base::Error(c->refusal);
    return {};
  }
  // A later answer on this connection is this input's and no other's: the counts stay right.
  if (!answered) return base::Error("the agent's host didn't answer the input");
  if (ended_ || exited_ || stopped_) return errEnded;
  return base::Error("the agent's host was lost before it answered the input");
}

void hostConn::Stop() {
  // What the host leaves as it is now, while the host that made it still runs; whatever stands
  // there once it has gone is another's.
  std::vector<std::pair<std::string, sys::FileID>> left;
  for (const auto& f : files_)
    if (auto at = sys::Lstat(f)) left.emplace_back(f, at->ID);
  {
    std::lock_guard lock(mu_);
    if (!stopped_) left_ = std::move(left);
    stopped_ = true;
    cv_.notify_all();
  }
  // The host dies with its terminal; the reader then sees its connection close. A host that may
  // live on keeps its files.
  base::Error err = core_->Kill(term_);
  if (err && !base::Is(err, errNotFound)) {
    std::lock_guard lock(mu_);
    left_.clear();
  }
}

void hostConn::Leave() {
  std::shared_ptr<sock> c;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    c = conn_;
    cv_.notify_all();
  }
  if (c) sys::Shutdown(c->fd.get());
}

base::Result<std::shared_ptr<hostConn>> dialHost(std::shared_ptr<coreTerminals> core,
                                                 std::string term, std::string sock, int64_t from,
                                                 std::vector<std::string> files) {
  auto h = std::make_shared<hostConn>(std::move(core), std::move(term), std::move(sock), from);
  h->files_ = std::move(files);
  const auto deadline = std::chrono::steady_clock::now() + dialLimit();
  for (;;) {
    auto c = h->connect();
    if (c) {
      TRY(h->startReader(std::move(*c)));
      return h;
    }
    if (std::chrono::steady_clock::now() >= deadline || h->terminalEnded())
      return std::unexpected(
          base::Wrapf(c.error(), "the agent's host didn't answer: {}", c.error()));
    std::this_thread::sleep_for(kHostDialRetry);
  }
}

// Starting an agent host.

namespace {

base::Result<std::string> ownProgram() {
  std::string path = TRY(sys::Executable());
  std::error_code ec;
  if (auto real = std::filesystem::canonical(path, ec); !ec) return real.string();
  return path;
}

}  // namespace

base::Result<std::shared_ptr<hostConn>> tcStartHost(const hostPlace& at,
                                                    const agent::Adapter& adapter,
                                                    const agent::Spec& spec) {
  const std::string program = TRY(ownProgram());
  const std::string data = TRY(json::Marshal(spec));
  TRY(sys::MkdirAll(at.agents, 0700));
  TRY(sys::CheckOwnDir(at.agents));
  // The host reads its settings from this file, so it must be whole before the host starts.
  TRY(sys::WriteFileAtomic(hostSpec(at.agents, spec.ID), data, 0600));
  const hostRun run = hostRunFor(program, adapter.Name(), spec, at.agents, at.hub);
  auto t = at.core->Run(run);
  if (!t && base::Is(t.error(), errNameTaken)) {
    // The thread's host runs already; one that has ended only holds its name, so it goes.
    t = at.core->Get(run.Name);
    if (t && !t->Live()) {
      at.core->Remove(t->Address);
      t = at.core->Run(run);
    }
  }
  if (!t) return std::unexpected(t.error());
  return dialHost(at.core, t->Address, hostSock(at.agents, spec.ID), 1,
                  hostFiles(at.agents, spec.ID));
}

// Adoption.

std::vector<hostToAdopt> toAdopt(const std::vector<coreTerminal>& listed, const std::string& agents,
                                 const std::function<bool(const std::string& id)>& known) {
  std::vector<hostToAdopt> out;
  for (const auto& t : listed) {
    auto label = [&t](const char* key) {
      auto it = t.Labels.find(key);
      return it == t.Labels.end() ? std::string() : it->second;
    };
    std::string id = label("velna-thread");
    // The id names the spec file: one that could name another file is no thread of ours.
    if (id.empty() || checkThreadID(id) || !t.Live() || known(id)) continue;
    agent::Spec spec;
    // Only a spec file another user could not have written or read is taken.
    auto data = sys::ReadOwnFile(hostSpec(agents, id), /*secret=*/true);
    if (!data && base::Is(data.error(), sys::ErrNotOwn))
      base::Logf("tc: {}: the thread is adopted without it", data.error());
    if (!data || json::Unmarshal(*data, spec)) spec = {};
    if (spec.ID.empty()) spec = {.ID = id, .Dir = label("velna-dir")};
    std::string name = label("velna-agent");
    auto adapter = agent::Get(name.empty() ? "claude" : name);
    if (!adapter) continue;
    out.push_back({.ID = std::move(id),
                   .Agent = std::move(name),
                   .Spec = std::move(spec),
                   .Adapter = std::move(adapter),
                   .Address = t.Address});
  }
  return out;
}

void adoptHosts(const hostPlace& at, const std::function<bool(const std::string& id)>& known,
                const std::function<void(hostToAdopt, std::shared_ptr<hostConn>)>& adopt) {
  auto listed = at.core->List({{"velna-hub", at.hub}});
  if (!listed) return;
  for (auto& h : toAdopt(*listed, at.agents, known)) {
    auto c = dialHost(at.core, h.Address, hostSock(at.agents, h.ID), 1, hostFiles(at.agents, h.ID));
    if (c) adopt(std::move(h), std::move(*c));
  }
}

void takeStarted(const std::vector<agent::RecPtr>& recs, agent::Spec& spec) {
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    const auto& ev = (*it)->Event;
    if (ev.Kind != model::kind::Started) continue;
    if (!ev.Session.empty()) spec.Session = ev.Session;
    if (!ev.Model.empty()) spec.Model = ev.Model;
    if (!ev.Mode.empty()) spec.Mode = ev.Mode;
    return;
  }
}

int64_t resumeSeq(const std::vector<agent::RecPtr>& recs) {
  size_t pos = 0;
  bool placed = false;  // by a finished turn or the first "started"
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& ev = recs[i]->Event;
    if (ev.Kind == model::kind::Turn && !ev.Working) {
      pos = i + 1;
      placed = true;
    } else if (ev.Kind == model::kind::Started && !placed) {
      pos = i;
      placed = true;
    }
  }
  if (pos < recs.size()) return recs[pos]->Seq;
  return recs.empty() ? 1 : recs.back()->Seq + 1;
}

namespace {

// What an adoption finds in the thread's reloaded history.
struct history {
  std::string lastUser;           // the text of its newest "user" event with an entry
  std::set<std::string> entries;  // the ids of its entries
};

history historyOf(thread& t) {
  std::vector<model::Kept> log;
  {
    std::lock_guard lock(t.mu);
    log = t.log.copy();
  }
  history h;
  bool user = false;
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    auto ev = it->event();
    if (!ev->Entry) continue;
    if (!ev->Entry->ID.empty()) h.entries.insert(ev->Entry->ID);
    if (!user && ev->Kind == model::kind::User) {
      h.lastUser = ev->Entry->Text;
      user = true;
    }
  }
  return h;
}

}  // namespace

std::string lastUserText(thread& t) { return historyOf(t).lastUser; }

std::function<void()> adoptFrom(thread& t, hostConn& c, agentSession::RunFunc cb) {
  auto h = std::make_shared<const history>(historyOf(t));
  c.WaitReplayed();
  auto recs = c.Records();
  const int64_t from = resumeSeq(recs);
  // Only what was replayed can repeat the history; and only the one repetition of its last
  // message goes: the same text sent later is a message of its own.
  const int64_t upTo = recs.empty() ? 0 : recs.back()->Seq;
  auto repeated = std::make_shared<bool>(h->lastUser.empty());
  return c.SubscribeRuns(from, [cb = std::move(cb), h, upTo, repeated](agent::RecSpan recs) {
    // What was replayed may repeat the history: those records are left out of the run.
    if (recs.empty() || recs.front()->Seq > upTo) return cb(recs);
    std::vector<agent::RecPtr> kept;
    for (const auto& r : recs) {
      const auto& ev = r->Event;
      if (r->Seq <= upTo) {
        if (!*repeated && ev.Kind == model::kind::User && ev.Entry &&
            ev.Entry->Text == h->lastUser) {
          *repeated = true;
          continue;
        }
        // An entry the history has (a tool call the agent wrote down before it asked), with
        // the deltas that streamed it.
        const std::string& entry =
            ev.Kind == model::kind::Delta ? ev.ID : (ev.Entry ? ev.Entry->ID : std::string());
        if (!entry.empty() && h->entries.contains(entry)) continue;
      }
      kept.push_back(r);
    }
    if (!kept.empty()) cb(kept);
  });
}

}  // namespace velna::node
