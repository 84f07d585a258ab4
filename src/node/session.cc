#include "node/session.h"

#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "base/context.h"
#include "base/strings.h"
#include "base/tunable.h"
#include "node/methods.h"
#include "sys/env.h"
#include "sys/memory.h"
#include "sys/poller.h"

namespace velna::node {

thread_local const ConnSession* replaying = nullptr;

namespace {

// The writers whose wakes this thread holds back (HoldWriterWakes); woken at the latest when
// the thread ends.
struct heldWakes {
  bool on = false;
  std::vector<std::shared_ptr<ConnSession>> sessions;
  ~heldWakes() {
    for (auto& s : sessions) s->wakeWriter();
  }
};
thread_local heldWakes held;

base::Tunable<size_t> maxQueued{ConnSession::kMaxQueued};
base::Tunable<base::Duration> cutOffGrace{ConnSession::kCutOffGrace};

struct terminalOutputNote {
  std::string ID;
  json::Bytes Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &terminalOutputNote::ID),
                        json::Field("data", &terminalOutputNote::Data));
  }
};

struct terminalExitNote {
  std::string ID;
  int64_t Code = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &terminalExitNote::ID),
                        json::Field("code", &terminalExitNote::Code));
  }
};

struct threadEventNote {
  std::string_view Thread;
  std::shared_ptr<const model::Event> Event;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("thread", &threadEventNote::Thread),
                        json::Field("event", &threadEventNote::Event));
  }
};

// A notification's line: {"jsonrpc":"2.0","method":...,"params":...} and "\n", as Send writes it.
template <class P>
base::Error appendNote(std::string& out, std::string_view method, const P& params) {
  // The methods are the node's own names, which need no escaping.
  out += R"({"jsonrpc":"2.0","method":")";
  out += method;
  out += R"(","params":)";
  if (auto e = json::AppendJSON(out, params)) return e;
  out += "}\n";
  return {};
}

template <class P>
std::shared_ptr<const std::string> noteLine(std::string_view method, const P& params) {
  auto line = std::make_shared<std::string>();
  if (appendNote(*line, method, params)) return nullptr;
  return line;
}

// The "threads.event" lines of a run's events, one after another; gives how many. An event that
// cannot be written is not sent.
size_t appendEventLines(std::string& out, const std::string& thread, const EventRun& run) {
  size_t count = 0;
  for (const auto& ev : run.events) {
    const size_t mark = out.size();
    if (appendNote(out, "threads.event", threadEventNote{thread, ev})) {
      out.resize(mark);
      continue;
    }
    ++count;
  }
  return count;
}

// Runs of event lines encoded one after another on one thread, shared by every session that
// follows them: a session queues a reference to its stretch of the block, never a copy, so the
// lines of a turn are held once however many sessions are behind on them. Bytes once written
// never change; the block only fills room it had from the start, on the thread that owns it.
struct lineBlock {
  explicit lineBlock(size_t cap) : bytes(new char[cap]), cap(cap) {}
  std::unique_ptr<char[]> bytes;
  size_t cap, used = 0;
};

struct encoder {
  std::shared_ptr<lineBlock> block;  // being filled
  std::string scratch;
};
thread_local encoder encoding;

// The lines of a run for a session that names its thread so: a small run's in the block being
// filled, a larger one's in a buffer of its own size.
EventRun::Lines encodeRun(const std::string& thread, const EventRun& run) {
  encoder& e = encoding;
  std::string& s = e.scratch;
  s.clear();
  EventRun::Lines lines{.thread = thread, .count = appendEventLines(s, thread, run)};
  if (s.empty()) return lines;
  if (s.size() >= ConnSession::kLineChunk) {
    // Pages of its own, handed back as soon as the last session has written them: while a
    // client lags the node holds its lines, and the heap would keep that much after it.
    auto owned = std::make_shared<sys::PageBuffer>(s.size());
    memcpy(owned->data(), s.data(), s.size());
    lines.bytes = std::string_view(owned->data(), s.size());
    lines.owner = std::move(owned);
  } else if (s.size() > ConnSession::kSmallLine) {
    auto owned = std::make_shared_for_overwrite<char[]>(s.size());
    memcpy(owned.get(), s.data(), s.size());
    lines.bytes = std::string_view(owned.get(), s.size());
    lines.owner = std::move(owned);
  } else {
    if (!e.block || e.block->cap - e.block->used < s.size())
      e.block = std::make_shared<lineBlock>(ConnSession::kLineChunk);
    char* at = e.block->bytes.get() + e.block->used;
    memcpy(at, s.data(), s.size());
    e.block->used += s.size();
    lines.bytes = std::string_view(at, s.size());
    lines.owner = e.block;
  }
  base::ClearKeeping(s, ConnSession::kLineChunk);
  return lines;
}

// The run's lines, made once for every session that follows the thread under one name.
void linesOf(const std::string& thread, const EventRun& run, sharedLine& line, size_t& count) {
  std::lock_guard lock(run.linesMu);
  if (!run.lines) {
    run.lines = encodeRun(thread, run);
  } else if (run.lines->thread != thread) {
    auto mine = encodeRun(thread, run);
    line = {std::move(mine.owner), mine.bytes};
    count = mine.count;
    return;
  }
  line = {run.lines->owner, run.lines->bytes};
  count = run.lines->count;
}

// What a client that fell too far behind is told before its connection ends.
std::shared_ptr<const std::string> cutOffLine(size_t bound) {
  jsonrpc::Message m;
  m.JSONRPC = "2.0";
  m.Error = jsonrpc::Error{
      jsonrpc::kServerError,
      fmt::format("this connection fell {} notifications behind and is closed: connect and "
                  "subscribe again to catch up",
                  bound)};
  auto line = std::make_shared<std::string>();
  (void)json::AppendJSON(*line, m);
  *line += '\n';
  return line;
}

// The methods answered on the reading thread, without a hand-off. Each only reads the node's
// memory (and /proc): it takes the node's and the threads' locks for a moment and never waits on
// a process, a peer, the disk or another connection, so it returns before another line could
// have been read. Answering it in place keeps every guarantee of the table: each request is
// answered, a handler that waits still runs in a task of its own and holds up nobody, and
// notifications keep their order. "node.info" qualifies only while its agent and repository
// lists are fresh; refreshing them runs programs, so it then goes to a task.
bool runsInline(Node& n, std::string_view method) {
  return method == "node.ping" || method == "node.load" || method == "threads.list" ||
         (method == "node.info" && n.listsFresh());
}

// Calls passed on to the app wait on its connection, not on the node.
bool forApp(std::string_view method) {
  return method.starts_with("app.") || method.starts_with("queue.") || method.starts_with("pool.");
}

// Keystrokes reach a terminal in the order they were sent, as requests or notifications alike:
// each terminal's input is queued on its own, so a terminal that takes no input holds back only
// its own.
jsonrpc::Piece inputTarget(std::string_view method, const json::Raw& params) {
  if (method != "terminals.input") return {};
  auto p = decode<idParams>(params);
  if (!p || p->ID.empty()) return {};
  return {p->ID, "the terminal isn't taking input"};
}

}  // namespace

void Serve(const std::shared_ptr<Node>& n, sys::Fd conn) {
  auto served = std::make_shared<base::Signal>();
  StartServing(n, std::move(conn), [served] { served->Set(); });
  served->Wait();
}

std::function<void()> StartServing(const std::shared_ptr<Node>& n, sys::Fd conn,
                                   std::function<void()> done) {
  // A write to a peer that has gone must be an error, never the end of the process.
  static std::once_flag sigpipe;
  std::call_once(sigpipe, sys::IgnoreSigpipe);
  auto s = std::make_shared<ConnSession>(n, std::move(conn));
  s->start(std::move(done));
  return [weak = std::weak_ptr<ConnSession>(s)] {
    if (auto s = weak.lock()) s->shutDown();
  };
}

void ConnSession::SetMaxQueuedForTest(size_t max) { maxQueued.Set(max); }
void ConnSession::SetCutOffGraceForTest(base::Duration d) { cutOffGrace.Set(d); }

ConnSession::ConnSession(std::shared_ptr<Node> n, sys::Fd fd)
    : n_(std::move(n)), fd_(std::move(fd)), maxQueued_(maxQueued()) {}

ConnSession::~ConnSession() = default;

void ConnSession::start(std::function<void()> done) {
  const std::shared_ptr<Node> n = n_;
  ++n->clients;

  try {
    c_ = jsonrpc::NewConn(
        fd_.get(), fd_.get(),
        [this](const std::string& m, const json::Raw& p) {
          ready_.Wait();
          return handle(m, p);
        },
        [this](std::string_view m) { return runsInline(*n_, m); }, forApp, inputTarget);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!c_) {
    // No thread or watch for the connection: it ends at once, and the node goes on.
    ended_.Set();
    {
      std::lock_guard lock(qMu_);
      qClosing_ = fdClosed_ = true;
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.Close();
    n_.reset();
    --n->clients;
    done();
    return;
  }
  ready_.Set();
  // The end waits for the connection's tasks, so it runs on a task of its own, not on the turn
  // that read the end of the stream.
  c_->Done().OnSet([self = shared_from_this(), done = std::move(done)] {
    sys::Poller::Get().Post([self, done] {
      const std::shared_ptr<Node> n = self->n_;
      self->end();
      self->n_.reset();
      --n->clients;
      done();
    });
  });
}

void ConnSession::shutDown() {
  std::lock_guard lock(qMu_);
  if (!fdClosed_) ::shutdown(fd_.get(), SHUT_RDWR);
}

void ConnSession::end() {
  ended_.Set();
  {
    std::lock_guard lock(n_->mu);
    if (n_->app.get() == this) n_->app.reset();
  }
  {
    std::lock_guard lock(mu_);
    subsClosed_ = true;
    for (auto& [key, cancel] : subs_) cancel();
    subs_.clear();
  }
  // What was queued before the end still goes out; nothing is queued after it.
  {
    std::lock_guard lock(qMu_);
    qClosing_ = true;
  }
  qCv_.notify_all();
  if (writer_.joinable()) writer_.join();
  {
    std::unique_lock lock(connMu_);
    connClosing_ = true;
    endReason_ = c_->Err();
    connCv_.wait(lock, [&] { return users_ == 0; });
  }
  // The requests already read are answered before the connection goes.
  c_.reset();
  {
    std::lock_guard lock(qMu_);
    fdClosed_ = true;
  }
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.Close();
  {
    std::lock_guard lock(mu_);
    views_.clear();
  }
}

jsonrpc::Conn* ConnSession::acquire() {
  std::lock_guard lock(connMu_);
  if (connClosing_ || ended_.IsSet() || !c_) return nullptr;
  ++users_;
  return c_.get();
}

void ConnSession::release() {
  std::lock_guard lock(connMu_);
  if (--users_ == 0) connCv_.notify_all();
}

base::Result<json::Raw> ConnSession::Call(const base::Context& ctx, std::string_view method,
                                          json::Raw params) {
  jsonrpc::Conn* c = acquire();
  if (!c) {
    std::lock_guard lock(connMu_);
    return std::unexpected(endReason_ ? endReason_ : base::Error(base::ErrEOF));
  }
  json::Raw result;
  base::Error e = c->Call(ctx, method, params, &result);
  release();
  if (e) return std::unexpected(e);
  return result;
}

base::Result<ToolHost::Reply> ConnSession::Forward(const base::Context& ctx,
                                                   const std::string& thread,
                                                   const json::Raw& body) {
  auto params = json::Marshal(MCPForward{thread, body});
  if (!params) return std::unexpected(params.error());
  auto raw = TRY(Call(ctx, "mcp.forward", json::Raw{std::move(*params)}));
  ToolHost::Reply res;
  if (!raw.empty()) {
    if (auto e = json::Unmarshal(raw.text, res)) return std::unexpected(e);
  }
  return res;
}

void ConnSession::subscribe(const std::string& key, base::CancelFunc cancel) {
  std::lock_guard lock(mu_);
  if (subsClosed_) {
    // The connection ended while this subscription was being made.
    cancel();
    return;
  }
  auto [it, fresh] = subs_.try_emplace(key);
  if (!fresh && it->second) it->second();
  it->second = std::move(cancel);
}

void ConnSession::unsubscribe(const std::string& key) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(key); it != subs_.end()) {
      cancel = std::move(it->second);
      subs_.erase(it);
    }
    if (key.size() > 4 && key.starts_with("term:")) views_.erase(key.substr(5));
  }
  if (cancel) cancel();
}

std::shared_ptr<TermView> ConnSession::view(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = views_.find(id);
  return it == views_.end() ? nullptr : it->second;
}

void ConnSession::notifyEvents(const std::string& thread, const EventRunPtr& run) {
  sharedLine line;
  size_t count = 0;
  linesOf(thread, *run, line, count);
  if (count > 0) enqueueLine(line, count, replaying == this);
}

void ConnSession::notifyLine(std::shared_ptr<const std::string> line) {
  if (!line) return;
  std::string_view bytes = *line;
  enqueueLine(sharedLine{std::move(line), bytes}, 1, false);
}

void ConnSession::notifyOutput(const std::string& id, std::string_view data) {
  enqueue(Note{.kind = Note::Output, .key = id, .data = std::string(data)}, true);
}

void ConnSession::notifyExit(const std::string& id, int64_t code) {
  enqueue(Note{.kind = Note::Exit, .key = id, .code = code}, true);
}

void ConnSession::enqueue(Note note, bool wait) {
  std::unique_lock lock(qMu_);
  const size_t bytes = note.kind == Note::Output ? note.data.size() : 0;
  if (!admit(lock, wait, 1, bytes)) return;
  queuedBytes_ += bytes;
  queue_.push_back(std::move(note));
  queued(lock, 1);
}

void ConnSession::enqueueLine(const sharedLine& line, size_t count, bool wait) {
  std::unique_lock lock(qMu_);
  if (!admit(lock, wait, count, 0)) return;
  if (Note* run = queue_.empty() ? nullptr : &queue_.back();
      run && run->kind == Note::Line && run->line.owner == line.owner &&
      run->line.bytes.data() + run->line.bytes.size() == line.bytes.data()) {
    // The next line of the same block: the stretch this session holds of it grows.
    run->line.bytes =
        std::string_view(run->line.bytes.data(), run->line.bytes.size() + line.bytes.size());
  } else {
    queue_.push_back(Note{.kind = Note::Line, .line = line});
  }
  queued(lock, count);
}

// Whether count notes (with bytes of terminal output) may be queued now, once there is room
// for them when they may wait; live notes that find the queue full cut the client off. Notes
// that came together always fit an empty queue.
bool ConnSession::admit(std::unique_lock<std::mutex>& lock, bool wait, size_t count, size_t bytes) {
  auto full = [&] {
    return (queuedNotes_ > 0 && queuedNotes_ + count > maxQueued_) ||
           (bytes > 0 && queuedBytes_ > 0 && queuedBytes_ + bytes > kMaxQueuedBytes);
  };
  if (qClosing_ || broken_) return false;
  if (!full()) return true;
  if (!wait) {
    // Too far behind to catch up: the client is let go, the others go on.
    cutOff(maxQueued_);
    lock.unlock();
    qCv_.notify_all();
    return false;
  }
  qCv_.wait(lock, [&] { return qClosing_ || broken_ || !full(); });
  return !qClosing_ && !broken_;
}

// Notes were queued: counted, and their writer started or woken.
void ConnSession::queued(std::unique_lock<std::mutex>& lock, size_t count) {
  queuedNotes_ += count;
  queuedCount_ += count;
  noted_.store(queuedCount_, std::memory_order_relaxed);
  startWriter();
  // Only a writer asleep is woken: one at work takes the note along with its next batch, and
  // a wake per note would cost the thread that delivers to every subscriber a system call each.
  bool wake = writerAsleep_ && !wakeHeld_;
  heldWakes& h = held;
  if (wake && h.on) {
    wakeHeld_ = true;
    heldNotes_ = 0;
    wake = false;
    h.sessions.push_back(shared_from_this());
  } else if (wakeHeld_ && (heldNotes_ += count) >= kMaxHeld) {
    // Enough for a write of its own: this writer goes on without waiting for the run's end.
    wakeHeld_ = false;
    wake = writerAsleep_;
  }
  lock.unlock();
  if (wake) qCv_.notify_all();
}

// Under qMu_: the writer, started with the first note (the reason may be the first).
void ConnSession::startWriter() {
  if (writer_.joinable()) return;
  try {
    writer_ = std::jthread([this] { writeNotes(); });
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!writer_.joinable()) {
    // Without a writer nothing can reach this client: it is let go.
    broken_ = true;
    queue_.clear();
    queuedNotes_ = queuedBytes_ = 0;
    if (!fdClosed_) ::shutdown(fd_.get(), SHUT_RDWR);
  }
}

void ConnSession::fellBehind(size_t waiting) {
  std::unique_lock lock(qMu_);
  if (qClosing_ || broken_) return;
  cutOff(waiting);
  startWriter();
  lock.unlock();
  qCv_.notify_all();
}

void ConnSession::wakeWriter() {
  std::unique_lock lock(qMu_);
  wakeHeld_ = false;
  bool wake = writerAsleep_ && !queue_.empty();
  lock.unlock();
  if (wake) qCv_.notify_all();
}

void HoldWriterWakes() { held.on = true; }

void WakeWriters() {
  heldWakes& h = held;
  h.on = false;
  std::vector<std::shared_ptr<ConnSession>> sessions;
  sessions.swap(h.sessions);
  for (auto& s : sessions) s->wakeWriter();
}

// Under qMu_. What was waiting is dropped; the client gets the reason after what was written
// already, and the connection ends once that is out, or after the grace when the client does not
// read even that.
void ConnSession::cutOff(size_t behind) {
  broken_ = true;
  queue_.clear();
  queuedNotes_ = queuedBytes_ = 0;
  if (auto line = cutOffLine(behind)) {
    queue_.push_back(Note{.kind = Note::Last, .data = *line});
    queuedNotes_ = 1;
    noted_.store(++queuedCount_, std::memory_order_relaxed);
  }
  std::weak_ptr<ConnSession> weak = weak_from_this();
  base::Timer::After(cutOffGrace(), [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->qMu_);
      if (!s->fdClosed_) ::shutdown(s->fd_.get(), SHUT_RDWR);
    }
  });
}

void ConnSession::writeNotes() {
  // Shared lines go out as they are, between the bytes of the small ones.
  jsonrpc::Lines out;
  // Notes are coming less than kBurstGap apart.
  bool burst = false;
  std::unique_lock lock(qMu_);
  for (;;) {
    if (burst && queue_.empty() && !qClosing_) {
      // Notes of a burst come a few microseconds apart: waiting that long awake saves the
      // deliverer a wake per note, which costs it more than the note. Outside a burst the
      // writer sleeps at once, so a trickle of notes keeps no thread awake.
      uint64_t seen = queuedCount_;
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kWriterLinger;
      while (noted_.load(std::memory_order_relaxed) == seen &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      lock.lock();
      burst = queuedCount_ != seen;
    }
    if (queue_.empty() && !qClosing_) {
      auto slept = std::chrono::steady_clock::now();
      writerAsleep_ = true;
      qCv_.wait(lock, [&] { return !queue_.empty() || qClosing_; });
      writerAsleep_ = false;
      // A note soon after the last makes a burst.
      burst = std::chrono::steady_clock::now() - slept < kBurstGap;
    }
    if (queue_.empty()) return;
    std::deque<Note> batch;
    batch.swap(queue_);
    const size_t count = std::exchange(queuedNotes_, 0);
    queuedBytes_ = 0;
    lock.unlock();
    qCv_.notify_all();  // room for waiting producers
    // The lines ready together go out in writes of about kWriteChunk, each note let go once
    // it is in one: a long batch never holds its lines twice.
    bool last = false;
    base::Error err;
    while (!batch.empty() && !err) {
      Note& note = batch.front();
      switch (note.kind) {
        case Note::Last:
          last = true;
          out.append(note.data);
          break;
        case Note::Line: out.append(std::move(note.line.owner), note.line.bytes); break;
        case Note::Output:
          if (auto l = noteLine("terminals.output",
                                terminalOutputNote{note.key, json::Bytes{std::move(note.data)}}))
            out.append(*l);
          break;
        case Note::Exit:
          if (auto l = noteLine("terminals.exit", terminalExitNote{note.key, note.code}))
            out.append(*l);
          break;
      }
      batch.pop_front();
      if (out.size() >= kWriteChunk || batch.empty()) {
        err = c_->SendLines(out);
        out.clear(SIZE_MAX);
      }
    }
    out.clear(jsonrpc::kInitialBuffer);
    batch.clear();
    lock.lock();
    writtenCount_ += count;
    if ((err || last) && !fdClosed_) {
      // The peer is gone, or was told why it is let go: the reader meets the end of the stream.
      broken_ = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
    }
    qCv_.notify_all();
  }
}

void ConnSession::flush() {
  std::unique_lock lock(qMu_);
  uint64_t target = queuedCount_;
  qCv_.wait(lock, [&] { return writtenCount_ >= target || broken_; });
}

// Each method's handler, by the file that holds it.
const std::map<std::string_view, ConnSession::Method>& ConnSession::table() {
  static const std::map<std::string_view, Method> t = {
      // The node itself: node_methods.cc
      {"node.app", &ConnSession::nodeApp},
      {"node.ping", &ConnSession::nodePing},
      {"node.load", &ConnSession::nodeLoad},
      {"node.info", &ConnSession::nodeInfo},
      {"node.shutdown", &ConnSession::nodeShutdown},
      {"mcp.changed", &ConnSession::mcpChanged},
      // Threads: threads_methods.cc
      {"threads.list", &ConnSession::threadsList},
      {"threads.start", &ConnSession::threadsStart},
      {"threads.send", &ConnSession::threadsSend},
      {"threads.stop", &ConnSession::threadsStop},
      {"threads.interrupt", &ConnSession::threadsInterrupt},
      {"threads.answer", &ConnSession::threadsAnswer},
      {"threads.set-mode", &ConnSession::threadsSetMode},
      {"threads.set-model", &ConnSession::threadsSetModel},
      {"threads.subscribe", &ConnSession::threadsSubscribe},
      {"threads.unsubscribe", &ConnSession::threadsUnsubscribe},
      // Terminals: terminals_methods.cc
      {"terminals.list", &ConnSession::terminalsList},
      {"terminals.open", &ConnSession::terminalsOpen},
      {"terminals.close", &ConnSession::terminalsClose},
      {"terminals.input", &ConnSession::terminalsInput},
      {"terminals.resize", &ConnSession::terminalsResize},
      {"terminals.subscribe", &ConnSession::terminalsSubscribe},
      {"terminals.unsubscribe", &ConnSession::terminalsUnsubscribe},
      // Git, files and the threads' stored history: files_methods.cc
      {"git.fetch", &ConnSession::gitFetch},
      {"git.worktree", &ConnSession::gitWorktree},
      {"git.commit-wip", &ConnSession::gitCommitWIP},
      {"git.push-branch", &ConnSession::gitPushBranch},
      {"git.take-branch", &ConnSession::gitTakeBranch},
      {"git.init-checkout", &ConnSession::gitInitCheckout},
      {"git.ensure-checkout", &ConnSession::gitEnsureCheckout},
      {"files.list", &ConnSession::filesList},
      {"files.read", &ConnSession::filesRead},
      {"files.attach", &ConnSession::filesAttach},
      {"threads.read", &ConnSession::threadsRead},
      {"threads.page", &ConnSession::threadsPage},
      {"threads.get-transcript", &ConnSession::threadsGetTranscript},
      {"threads.put-transcript", &ConnSession::threadsPutTranscript},
  };
  return t;
}

base::Result<jsonrpc::Any> ConnSession::handle(const std::string& method, const json::Raw& params) {
  const auto& t = table();
  if (auto it = t.find(method); it != t.end()) return (this->*(it->second))(params);
  if (forApp(method)) {
    // The app's own calls are never passed back to it.
    if (auto app = n_->appSession(); app && app.get() != this) {
      // A reader never waits for a reply: a notification is passed on as one, queued on the
      // app's connection, so no two readers can wait on each other.
      if (jsonrpc::Notifying()) {
        n_->notifyApp(app, method, params);
        return jsonrpc::Any{};
      }
      auto raw = TRY(n_->forwardApp(base::Context(), app, method, params));
      if (raw.empty()) return jsonrpc::Any{};
      return raw;
    }
    return n_->appClosed(method, params);
  }
  return std::unexpected(jsonrpc::Error{jsonrpc::kMethodNotFound, "no method " + method}.Err());
}

}  // namespace velna::node
