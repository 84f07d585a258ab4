#include "node/session.h"

#include <sys/socket.h>

#include <algorithm>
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

namespace {

// The subscription whose replay the subscribing request's task hands to its own connection.
thread_local const void* replaying = nullptr;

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

base::Tunable<size_t> maxHeld{ConnSession::kMaxHeldBytes};
base::Tunable<base::Duration> lagGrace{ConnSession::kLagGrace};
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

// Runs of event lines encoded one after another by one encoder, shared by every session that
// follows them: a session queues a reference to its stretch of the block, never a copy, so the
// lines of a turn are held once however many sessions are behind on them. Bytes once written
// never change; the block only fills room it had from the start, for the encoder's holder.
struct lineBlock {
  explicit lineBlock(size_t cap) : bytes(new char[cap]), cap(cap) {}
  std::unique_ptr<char[]> bytes;
  size_t cap, used = 0;
};

struct encoder {
  std::shared_ptr<lineBlock> block;  // being filled
  std::string scratch;
};

// Encoders are held one encoding at a time and kept for the next, whichever task that is:
// kept by each task that encodes, their blocks and scratches would be made again in the heap
// of every task the pool starts, and stay there.
class encoders {
 public:
  static constexpr size_t kKept = 8;
  std::unique_ptr<encoder> take() {
    {
      std::lock_guard lock(mu_);
      if (!kept_.empty()) {
        auto e = std::move(kept_.back());
        kept_.pop_back();
        return e;
      }
    }
    return std::make_unique<encoder>();
  }
  void give(std::unique_ptr<encoder> e) {
    std::lock_guard lock(mu_);
    if (kept_.size() < kKept) kept_.push_back(std::move(e));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<encoder>> kept_;
};

encoders& spareEncoders() {
  // Never destroyed: sessions may encode on tasks still running at exit.
  static auto* e = new encoders;
  return *e;
}

// The lines of a run for a session that names its thread so: a small run's in the block being
// filled, a larger one's in a buffer of its own size, and one from a block's size on in pages of
// their own, handed back as soon as the last session has written them (while a client lags the
// node holds its lines, and a heap would keep that much after it). The lines are put together
// in the scratch only up to a block's size, so that the scratch stays that small too.
EventRun::Lines encodeRun(const std::string& thread, const EventRun& run) {
  std::unique_ptr<encoder> held = spareEncoders().take();
  encoder& e = *held;
  std::string& s = e.scratch;
  s.clear();
  EventRun::Lines lines{.thread = thread};
  std::shared_ptr<sys::PageBuffer> pages;
  size_t inPages = 0;
  auto toPages = [&] {
    if (!pages) {
      // Room for the run's other lines if they are like those so far, so that it seldom grows
      // (within reason: a first line may be far longer than the rest).
      const size_t guess = s.size() / lines.count * run.events.size();
      pages = std::make_shared<sys::PageBuffer>(
          std::max(2 * s.size(), std::min(guess + guess / 4, ConnSession::kMaxHeldBytes)));
    } else if (inPages + s.size() > pages->size()) {
      pages->Resize(std::max(2 * pages->size(), inPages + s.size()));
    }
    memcpy(pages->data() + inPages, s.data(), s.size());
    inPages += s.size();
    s.clear();
  };
  for (const auto& ev : run.events) {
    const size_t mark = s.size();
    // An event that cannot be written is not sent.
    if (appendNote(s, "threads.event", threadEventNote{thread, ev})) {
      s.resize(mark);
      continue;
    }
    ++lines.count;
    if (s.size() >= ConnSession::kLineChunk) toPages();
  }
  if (pages) {
    if (!s.empty()) toPages();
    pages->Resize(inPages);
    lines.bytes = std::string_view(pages->data(), inPages);
    lines.owner = std::move(pages);
  } else if (s.size() > ConnSession::kSmallLine) {
    auto owned = std::make_shared_for_overwrite<char[]>(s.size());
    memcpy(owned.get(), s.data(), s.size());
    lines.bytes = std::string_view(owned.get(), s.size());
    lines.owner = std::move(owned);
  } else if (!s.empty()) {
    if (!e.block || e.block->cap - e.block->used < s.size())
      e.block = std::make_shared<lineBlock>(ConnSession::kLineChunk);
    char* at = e.block->bytes.get() + e.block->used;
    memcpy(at, s.data(), s.size());
    e.block->used += s.size();
    lines.bytes = std::string_view(at, s.size());
    lines.owner = e.block;
  }
  // Room for a chunk's lines and the one that takes them past it, so that it seldom grows.
  base::ClearKeeping(s, 2 * ConnSession::kLineChunk);
  spareEncoders().give(std::move(held));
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

void ConnSession::SetMaxHeldForTest(size_t bytes) { maxHeld.Set(bytes); }
void ConnSession::SetLagGraceForTest(base::Duration d) { lagGrace.Set(d); }
void ConnSession::SetCutOffGraceForTest(base::Duration d) { cutOffGrace.Set(d); }

ConnSession::ConnSession(std::shared_ptr<Node> n, sys::Fd fd)
    : n_(std::move(n)), fd_(std::move(fd)), maxHeld_(maxHeld()), lagGrace_(lagGrace()) {}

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
        [this](std::string_view m) { return runsInline(*n_, m); }, forApp,
        [this](std::string_view m, const json::Raw& p) {
          arrived(m, p);
          return inputTarget(m, p);
        });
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
    for (auto& [key, sub] : subs_) sub.cancel();
    subs_.clear();
    arriving_.clear();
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
  // A client cut off leaves what it lagged on freed all at once, in the heaps of the threads
  // that made it: handed back, rather than kept by the heaps for the node's life.
  bool cut;
  {
    std::lock_guard lock(qMu_);
    cut = cutOff_;
  }
  if (cut) sys::ReturnFreeMemory();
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

void ConnSession::subscribe(const std::string& key, base::CancelFunc cancel, uint64_t tag) {
  std::lock_guard lock(mu_);
  if (subsClosed_) {
    // The connection ended while this subscription was being made.
    cancel();
    return;
  }
  auto [it, fresh] = subs_.try_emplace(key);
  // The one replaced ends before the new one starts; what of it is being written goes out
  // before anything of the new one.
  if (!fresh && it->second.cancel) it->second.cancel();
  it->second = {std::move(cancel), tag};
}

uint64_t ConnSession::unsubscribe(const std::string& key) {
  subEntry sub;
  {
    std::lock_guard lock(mu_);
    if (auto it = subs_.find(key); it != subs_.end()) {
      sub = std::move(it->second);
      subs_.erase(it);
    }
    if (key.size() > 4 && key.starts_with("term:")) views_.erase(key.substr(5));
  }
  if (sub.cancel) sub.cancel();
  return sub.tag;
}

void ConnSession::unsubscribed(uint64_t tag) {
  uint64_t write;
  {
    std::lock_guard lock(qMu_);
    write = std::max(endedWrite_, writeOf(tag));
  }
  waitWritten(write);
}

// On the reading thread, in the order the lines were read, before each request goes to a task
// of its own: so an unsubscribe, or a second subscribe, sent after a subscribe ends that one
// even while it replays, and one sent before it leaves it alone. Nothing here waits.
void ConnSession::arrived(std::string_view method, const json::Raw& params) {
  const bool sub = method == "threads.subscribe";
  if (!sub && method != "threads.unsubscribe") return;
  auto p = decode<idParams>(params);
  if (!p) return;
  const std::string key = "thread:" + p->named();
  if (sub) {
    auto ts = registerThreadSub(key);
    std::lock_guard lock(mu_);
    if (!subsClosed_) arriving_[key].push_back(std::move(ts));
    return;
  }
  const uint64_t tag = unsubscribe(key);
  std::lock_guard lock(qMu_);
  endedWrite_ = std::max(endedWrite_, writeOf(tag));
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
  if (count > 0) enqueueLine(line, count, nullptr);
}

void ConnSession::notifyLine(std::shared_ptr<const std::string> line) {
  if (!line) return;
  std::string_view bytes = *line;
  enqueueLine(sharedLine{std::move(line), bytes}, 1, nullptr);
}

void ConnSession::notifyOutput(const std::string& id, std::string_view data) {
  enqueue(Note{.kind = Note::Output, .key = id, .data = std::string(data)}, true);
}

void ConnSession::notifyExit(const std::string& id, int64_t code) {
  enqueue(Note{.kind = Note::Exit, .key = id, .code = code}, true);
}

// Terminal output waits for room of its own; an exit always goes.
void ConnSession::enqueue(Note note, bool wait) {
  std::unique_lock lock(qMu_);
  const size_t bytes = note.kind == Note::Output ? note.data.size() : 0;
  auto full = [&] {
    return bytes > 0 && outputBytes_ > 0 && outputBytes_ + bytes > kMaxQueuedBytes;
  };
  if (wait) qCv_.wait(lock, [&] { return qClosing_ || broken_ || !full(); });
  if (qClosing_ || broken_) return;
  outputBytes_ += bytes;
  queue_.push_back(std::move(note));
  queued(lock, 1);
}

bool ConnSession::enqueueLine(const sharedLine& line, size_t count, threadSub* sub) {
  std::unique_lock lock(qMu_);
  if (sub && sub->cancelled) return false;
  // Nothing more goes out: taken, and let go.
  if (qClosing_ || broken_) return true;
  const size_t bytes = line.bytes.size();
  auto full = [&] { return lineBytes_ > 0 && lineBytes_ + bytes > maxHeld_; };
  if (full()) {
    if (sub && sub->pacing->resume) {
      // The thread keeps its place; the writer takes it up again once it has made room.
      sub->parked = true;
      overBound();
      return false;
    }
    if (sub && replaying == sub) {
      // A replay that cannot be paced waits for room, on the subscribing request's own task.
      qCv_.wait(lock, [&] { return sub->cancelled || qClosing_ || broken_ || !full(); });
      if (sub->cancelled) return false;
      if (qClosing_ || broken_) return true;
    }
  }
  if (Note* run = queue_.empty() ? nullptr : &queue_.back();
      run && run->kind == Note::Line && run->sub == (sub ? sub->id : 0) &&
      run->line.owner == line.owner &&
      run->line.bytes.data() + run->line.bytes.size() == line.bytes.data()) {
    // The next line of the same block: the stretch this session holds of it grows.
    run->line.bytes =
        std::string_view(run->line.bytes.data(), run->line.bytes.size() + line.bytes.size());
    run->count += count;
  } else {
    queue_.push_back(
        Note{.kind = Note::Line, .line = line, .count = count, .sub = sub ? sub->id : 0});
  }
  lineBytes_ += bytes;
  lineNotes_ += count;
  if (lineBytes_ > maxHeld_) {
    // Notes that cannot wait nor be taken up later: the lag grace, within a bound of its own. A
    // paced subscription's run came while there was room, however large it is: the next waits.
    const bool paced = sub && sub->pacing->resume;
    if (!paced && lineBytes_ > kHardFactor * maxHeld_) {
      cutOff(lineNotes_);
      lock.unlock();
      qCv_.notify_all();
      return true;
    }
    overBound();
  }
  queued(lock, count);
  return true;
}

// Notes were queued: counted, and their writer started or woken.
void ConnSession::queued(std::unique_lock<std::mutex>& lock, size_t count) {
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
    lineBytes_ = lineNotes_ = outputBytes_ = 0;
    if (!fdClosed_) ::shutdown(fd_.get(), SHUT_RDWR);
  }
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
// read even that. Its thread subscriptions go at once, so that the threads keep nothing for it.
void ConnSession::cutOff(size_t behind) {
  broken_ = cutOff_ = true;
  queue_.clear();
  lineBytes_ = lineNotes_ = outputBytes_ = 0;
  overSince_.reset();
  if (auto line = cutOffLine(behind)) {
    queue_.push_back(Note{.kind = Note::Last, .data = *line});
    noted_.store(++queuedCount_, std::memory_order_relaxed);
  }
  startWriter();
  std::weak_ptr<ConnSession> weak = weak_from_this();
  base::Timer::After(cutOffGrace(), [weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->qMu_);
      if (!s->fdClosed_) ::shutdown(s->fd_.get(), SHUT_RDWR);
    }
  });
  base::Timer::After(base::Duration::zero(), [weak] {
    if (auto s = weak.lock()) s->dropThreadSubs();
  });
}

void ConnSession::dropThreadSubs() {
  std::vector<base::CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (auto it = subs_.begin(); it != subs_.end();) {
      if (it->second.tag) {
        cancels.push_back(std::move(it->second.cancel));
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& cancel : cancels) cancel();
}

// Under qMu_.
void ConnSession::overBound() {
  if (overSince_ || broken_) return;
  overSince_ = std::chrono::steady_clock::now();
  armOver(*overSince_ + lagGrace_);
}

// Under qMu_: the grace's check at the time at.
void ConnSession::armOver(std::chrono::steady_clock::time_point at) {
  const uint64_t gen = ++overGen_;
  std::weak_ptr<ConnSession> weak = weak_from_this();
  base::Timer::After(std::max(at - std::chrono::steady_clock::now(), base::Duration::zero()),
                     [weak, gen] {
                       if (auto s = weak.lock()) s->checkOver(gen);
                     });
}

std::pair<uint64_t, size_t> ConnSession::holding() {
  std::vector<std::shared_ptr<RunPacing>> paced;
  {
    std::lock_guard lock(qMu_);
    for (const auto& [id, ts] : threadSubs_)
      if (ts->paced) paced.push_back(ts->pacing);
  }
  size_t events = 0;
  uint64_t bytes = 0;
  for (const auto& p : paced) {
    auto [e, b] = p->behind();
    events += e;
    bytes += b;
  }
  std::lock_guard lock(qMu_);
  return {lineBytes_ + bytes, lineNotes_ + events};
}

// Under qMu_, with what holding gave, on the grace's timer (due) or after a write: whether the
// connection is let go.
bool ConnSession::judge(uint64_t bytes, size_t behind, bool due) {
  const auto now = std::chrono::steady_clock::now();
  if (bytes <= maxHeld_) {
    overSince_.reset();
    // A subscription that waits for room falls further behind with nothing said here: it is
    // looked at again.
    if (due && std::any_of(threadSubs_.begin(), threadSubs_.end(),
                           [](const auto& e) { return e.second->parked; }))
      armOver(now + lagGrace_);
    return false;
  }
  // Further behind than it could catch up in any reasonable time, or taking nothing while over
  // its bound for the whole grace: the client is let go, the others go on.
  if (bytes > kMaxLagBytes) {
    cutOff(behind);
    return true;
  }
  if (!overSince_) {
    overSince_ = now;
    armOver(now + lagGrace_);
    return false;
  }
  if (!due) return false;
  // A write that takes long to a client that reads slowly goes on: each byte taken counts.
  const auto progressed = std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(c_->LinesProgressed()));
  const auto since = std::max({*overSince_, lastWrite_, progressed});
  if (now - since >= lagGrace_) {
    cutOff(behind);
    return true;
  }
  armOver(since + lagGrace_);
  return false;
}

void ConnSession::checkOver(uint64_t gen) {
  auto [bytes, behind] = holding();
  std::unique_lock lock(qMu_);
  if (gen != overGen_ || broken_ || qClosing_) return;
  if (judge(bytes, behind, true)) {
    lock.unlock();
    qCv_.notify_all();
  }
}

void ConnSession::writeNotes() {
  // Shared lines go out as they are, between the bytes of the small ones.
  jsonrpc::Lines out;
  std::vector<Note> chunk;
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
    // About kWriteChunk of what waits goes out in one write, each note let go once it is in
    // one. The subscriptions it carries are noted, so that their end waits for it.
    size_t bytes = 0, lineBytes = 0, lines = 0, notes = 0;
    bool last = false;
    writing_.clear();
    while (!queue_.empty() && bytes < kWriteChunk && !last) {
      Note& note = queue_.front();
      if (note.kind == Note::Line) {
        bytes += note.line.bytes.size();
        lineBytes += note.line.bytes.size();
        lines += note.count;
        notes += note.count;
        if (note.sub && std::find(writing_.begin(), writing_.end(), note.sub) == writing_.end())
          writing_.push_back(note.sub);
      } else {
        bytes += note.data.size();
        ++notes;
        if (note.kind == Note::Output) outputBytes_ -= note.data.size();
        last = note.kind == Note::Last;
      }
      chunk.push_back(std::move(note));
      queue_.pop_front();
    }
    ++writes_;
    lock.unlock();
    qCv_.notify_all();  // room for terminal output
    for (Note& note : chunk) {
      switch (note.kind) {
        case Note::Last: out.append(note.data); break;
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
    }
    chunk.clear();
    base::Error err = c_->SendLines(out);
    out.clear(jsonrpc::kInitialBuffer);
    lock.lock();
    ++written_;
    lastWrite_ = std::chrono::steady_clock::now();
    writing_.clear();
    writtenCount_ += notes;
    if (!broken_) {
      lineBytes_ -= lineBytes;
      lineNotes_ -= lines;
    }
    if ((err || last) && !fdClosed_) {
      // The peer is gone, or was told why it is let go: the reader meets the end of the stream.
      broken_ = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
    }
    // Room again: the subscriptions that found none take up where they stopped, on this task,
    // which writes what they queue next.
    std::vector<std::shared_ptr<RunPacing>> resume;
    if (!broken_ && !qClosing_ && lineBytes_ <= maxHeld_ / 2)
      for (auto& [id, ts] : threadSubs_)
        if (std::exchange(ts->parked, false)) resume.push_back(ts->pacing);
    const bool over = overSince_.has_value() && !broken_;
    qCv_.notify_all();
    if (resume.empty() && !over) continue;
    lock.unlock();
    for (auto& p : resume) p->resume();
    if (over) {
      auto [bytes, behind] = holding();
      std::lock_guard l(qMu_);
      if (overSince_ && !broken_ && !qClosing_) judge(bytes, behind, false);
    }
    lock.lock();
  }
}

std::shared_ptr<ConnSession::threadSub> ConnSession::newThreadSub() {
  auto ts = std::make_shared<threadSub>();
  ts->pacing = std::make_shared<RunPacing>();
  std::weak_ptr<ConnSession> weak = weak_from_this();
  ts->pacing->caughtUp = [weak, raw = ts.get()] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lock(s->qMu_);
        raw->caughtUp = true;
      }
      s->qCv_.notify_all();
    }
  };
  std::lock_guard lock(qMu_);
  ts->id = ++lastSub_;
  threadSubs_.emplace(ts->id, ts);
  return ts;
}

std::shared_ptr<ConnSession::threadSub> ConnSession::registerThreadSub(const std::string& key) {
  auto ts = newThreadSub();
  std::weak_ptr<ConnSession> weak = weak_from_this();
  subscribe(
      key,
      [weak, ts] {
        if (auto s = weak.lock()) s->endSub(*ts);
      },
      ts->id);
  return ts;
}

base::Error ConnSession::subscribeThread(const std::string& thread) {
  const std::string key = "thread:" + thread;
  // Registered as its request was read (arrived), before its replay starts: an unsubscribe, or
  // another subscribe of the thread, that comes meanwhile ends it where it is. Any one of those
  // registered under the key will do for this request: each is a subscription of its own.
  std::shared_ptr<threadSub> ts;
  {
    std::lock_guard lock(mu_);
    if (auto it = arriving_.find(key); it != arriving_.end()) {
      ts = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) arriving_.erase(it);
    }
  }
  if (!ts) ts = registerThreadSub(key);
  {
    std::lock_guard lock(qMu_);
    if (ts->cancelled) return {};  // ended before it began
  }
  auto self = shared_from_this();
  replaying = ts.get();
  auto cancel = n_->SubscribeRuns(
      thread,
      [self, thread, ts](const EventRunPtr& run) { return self->takeRun(*ts, thread, run); },
      ts->pacing);
  replaying = nullptr;
  if (!cancel) {
    {
      std::lock_guard lock(mu_);
      if (auto it = subs_.find(key); it != subs_.end() && it->second.tag == ts->id) subs_.erase(it);
    }
    endSub(*ts);
    return cancel.error();
  }
  {
    std::unique_lock lock(qMu_);
    if (!ts->cancelled) {
      ts->cancel = std::move(*cancel);
      lock.unlock();
      waitReplayed(*ts);
      return {};
    }
  }
  // Ended while it replayed: the thread lets it go now.
  (*cancel)();
  return {};
}

bool ConnSession::takeRun(threadSub& ts, const std::string& thread, const EventRunPtr& run) {
  {
    std::lock_guard lock(qMu_);
    if (ts.cancelled) return false;
    // The thread set its side of the pacing before its first run.
    ts.paced = static_cast<bool>(ts.pacing->resume);
    // Refused before its lines are made, when they could not fit.
    if (ts.pacing->resume && lineBytes_ > 0 && lineBytes_ >= maxHeld_ && !broken_ && !qClosing_) {
      ts.parked = true;
      overBound();
      return false;
    }
  }
  sharedLine line;
  size_t count = 0;
  linesOf(thread, *run, line, count);
  if (count == 0) return true;
  return enqueueLine(line, count, &ts);
}

void ConnSession::endSub(threadSub& ts) {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(qMu_);
    if (ts.cancelled) return;
    ts.cancelled = true;
    ts.parked = false;
    threadSubs_.erase(ts.id);
    // What of it waits goes; a stretch of lines is one subscription's.
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->kind == Note::Line && it->sub == ts.id) {
        lineBytes_ -= it->line.bytes.size();
        lineNotes_ -= it->count;
        writtenCount_ += it->count;  // done with, for a flush that waits on them
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    cancel = std::move(ts.cancel);
  }
  qCv_.notify_all();  // the subscribing request waits no more, nor a replay for room
  if (cancel) cancel();
}

uint64_t ConnSession::writeOf(uint64_t id) const {
  if (!id || std::find(writing_.begin(), writing_.end(), id) == writing_.end()) return 0;
  return writes_;
}

void ConnSession::waitWritten(uint64_t write) {
  if (!write) return;
  std::unique_lock lock(qMu_);
  qCv_.wait(lock, [&] { return written_ >= write || fdClosed_ || broken_; });
}

void ConnSession::waitReplayed(threadSub& ts) {
  // A subscription that cannot be paced had its replay on this task already.
  if (ts.pacing->resume) {
    std::unique_lock lock(qMu_);
    qCv_.wait(lock, [&] { return ts.caughtUp || ts.cancelled || qClosing_ || broken_; });
    if (ts.cancelled) return;
  }
  // The replayed events reach the client before the answer does.
  flush();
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
