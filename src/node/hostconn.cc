#include "node/hostconn.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  // A host outside the core is known by its process, as it was when first reached.
  sys::Fd peer;
  if (term_.empty()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(c->fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0 &&
        cred.pid != getpid())
      peer = sys::Fd(static_cast<int>(syscall(SYS_pidfd_open, cred.pid, 0)));
  }
  // Only one task connects at a time (the dial, then the reader), so next_ holds still.
  int64_t from;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return std::unexpected(errEnded);
    from = next_;
    if (!peer_.valid()) peer_ = std::move(peer);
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

bool hostConn::peerGone() {
  std::lock_guard lock(mu_);
  if (!peer_.valid()) return false;
  pollfd p{peer_.get(), POLLIN, 0};
  return poll(&p, 1, 0) > 0;  // readable once the process has ended
}

bool hostConn::terminalEnded() {
  if (term_.empty()) return peerGone();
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
  auto kept = recs_.from(from);
  agent::RunMaker runs;
  for (std::span<agent::KeptRec> rest(kept); !rest.empty();) {
    agent::RecSpan run = runs.Make(rest.first(std::min(rest.size(), kMaxRun)));
    rest = rest.subspan(run.size());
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
  // The host dies with its terminal (or, outside the core, on SIGTERM); the reader then sees its
  // connection close. A host that may live on keeps its files.
  if (term_.empty()) {
    std::lock_guard lock(mu_);
    if (!peer_.valid() || syscall(SYS_pidfd_send_signal, peer_.get(), SIGTERM, nullptr, 0) != 0)
      left_.clear();
    return;
  }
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
  const hostRun run = hostRunFor(program, adapter.Name(), spec, at.agents, at.hub);
  const std::string sock = hostSock(at.agents, spec.ID);
  // A host of the thread that still runs is followed, never a second one started beside it:
  // the core's, by its name, or one whose core has gone and that still answers on its socket.
  auto running = at.core->Get(run.Name);
  if (running && running->Live())
    return dialHost(at.core, running->Address, sock, 1, hostFiles(at.agents, spec.ID));
  if (hostAnswers(sock)) return dialHost(at.core, "", sock, 1, hostFiles(at.agents, spec.ID));
  TRY(sys::MkdirAll(at.agents, 0700));
  TRY(sys::CheckOwnDir(at.agents));
  // The host reads its settings from this file, so it must be whole before the host starts.
  // Written only now: a host that ran under the name is gone, and with it its removal of the
  // file at its end.
  TRY(sys::WriteFileAtomic(hostSpec(at.agents, spec.ID), data, 0600));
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
  return dialHost(at.core, t->Address, sock, 1, hostFiles(at.agents, spec.ID));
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
    // The agent as the thread was started with it ("fake" is run by the Claude adapter).
    if (!spec.Agent.empty()) name = spec.Agent;
    out.push_back({.ID = std::move(id),
                   .Agent = std::move(name),
                   .Spec = std::move(spec),
                   .Adapter = std::move(adapter),
                   .Address = t.Address});
  }
  return out;
}

void eachBounded(size_t n, size_t width, std::stop_token stop,
                 const std::function<void(size_t)>& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i; !stop.stop_requested() && (i = next++) < n;) work(i);
  };
  std::vector<std::jthread> tasks;
  for (size_t k = 1; k < std::min(n, width); ++k) {
    try {
      tasks.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // fewer at once
    }
  }
  run();
}

bool adoptHosts(const hostPlace& at, const std::function<bool(const std::string& id)>& known,
                const std::function<void(hostToAdopt, std::shared_ptr<hostConn>)>& adopt) {
  auto listed = at.core->List({{"velna-hub", at.hub}});
  if (!listed) return false;
  auto hosts = toAdopt(*listed, at.agents, known);
  // One host that does not answer holds up only its own task.
  eachBounded(hosts.size(), kAdoptAtOnce, {}, [&](size_t i) {
    auto& h = hosts[i];
    auto c = dialHost(at.core, h.Address, hostSock(at.agents, h.ID), 1, hostFiles(at.agents, h.ID));
    if (c) adopt(std::move(h), std::move(*c));
  });
  return true;
}

void takeStarted(const std::vector<agent::RecPtr>& recs, agent::Spec& spec) {
  for (auto it = recs.rbegin(); it != recs.rend(); ++it) {
    const auto& ev = (*it)->Event;
    if (ev.Kind != model::kind::Started || ev.Session.empty()) continue;
    spec.Session = ev.Session;
    return;
  }
}

std::vector<model::Event> historyBefore(std::vector<model::Event> history,
                                        const std::vector<model::Kept>& recorded) {
  // The recorded messages, each once: an agent may tell of one again under its entry's id.
  std::vector<std::string> said;
  std::set<std::string> entries, users;
  for (const auto& k : recorded) {
    auto ev = k.event();
    if (!ev->Entry) continue;
    const std::string& id = ev->Entry->ID;
    if (!id.empty()) entries.insert(id);
    if (ev->Kind != model::kind::User || (!id.empty() && !users.insert(id).second)) continue;
    said.push_back(ev->Entry->Text);
  }
  std::vector<size_t> at;  // the history's messages
  for (size_t i = 0; i < history.size(); ++i)
    if (history[i].Kind == model::kind::User && history[i].Entry) at.push_back(i);
  // The earliest message from which on the history's messages are a run of the recorded ones.
  size_t cut = history.size();
  for (size_t k = 0; k < at.size() && cut == history.size(); ++k) {
    const size_t n = at.size() - k;
    for (size_t j = 0; j + n <= said.size(); ++j) {
      bool same = true;
      for (size_t m = 0; m < n && same; ++m) same = history[at[k + m]].Entry->Text == said[j + m];
      if (same) {
        cut = at[k];
        break;
      }
    }
  }
  history.resize(cut);
  std::erase_if(history, [&](const model::Event& ev) {
    return ev.Entry && !ev.Entry->ID.empty() && entries.contains(ev.Entry->ID);
  });
  return history;
}

std::vector<std::string> specFileIDs(const std::string& agents) {
  constexpr std::string_view kSuffix = ".spec.json";
  std::vector<std::string> out;
  for (const auto& name : sys::ReadDir(agents).value_or(std::vector<std::string>{})) {
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
    std::string id = name.substr(0, name.size() - kSuffix.size());
    if (!checkThreadID(id)) out.push_back(std::move(id));
  }
  return out;
}

bool hostAnswers(const std::string& sock) {
  if (auto at = sys::Lstat(sock); !at || !at->Socket) return false;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kHostConnectLimit);
  auto fd = sys::DialUnix(ctx, sock);
  cancel();
  return fd.has_value();
}

}  // namespace velna::node
