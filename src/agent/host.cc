#include "agent/host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "agent/rec_pool.h"
#include "base/log.h"
#include "base/strings.h"
#include "sys/files.h"

namespace velna::agent {

std::string displayName(std::string_view adapter) {
  if (adapter.empty() || adapter == "claude") return "Claude Code";
  if (adapter == "codex") return "Codex";
  if (adapter == "tandril") return "Tandril CLI";
  return std::string(adapter);
}

std::atomic<base::Duration> Host::dialLimit{Host::kDialLimit};

void Host::SetDialLimitForTests(base::Duration limit) { dialLimit = limit; }

namespace {
std::atomic<bool> noSubscriptionTasks{false};
std::atomic<size_t> maxLag{Host::kMaxLag};
}  // namespace

void Host::FailSubscriptionTasksForTests(bool fail) { noSubscriptionTasks = fail; }
void Host::SetLagForTests(size_t records) { maxLag = records ? records : kMaxLag; }

Result<sys::Fd> LockThread(const std::string& logDir, const std::string& id) {
  TRY(sys::MkdirAll(logDir, 0700));
  sys::Fd fd = TRY(sys::OpenAppend(sys::Join({logDir, id + ".events.jsonl"}), 0600));
  const auto until = std::chrono::steady_clock::now() + kThreadLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return std::unexpected(sys::ErrnoError("flock", errno));
    if (std::chrono::steady_clock::now() >= until)
      return std::unexpected(
          base::Error(fmt::format("another agent host runs thread {}", id), ErrThreadLocked));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

Host::Host(std::shared_ptr<Adapter> adapter, agent::Spec spec, std::unique_ptr<agent::Codec> codec,
           size_t keep)
    : adapter_(std::move(adapter)), spec_(std::move(spec)), codec_(std::move(codec)), kept_(keep) {}

Result<std::shared_ptr<Host>> Host::Start(std::shared_ptr<Adapter> adapter,
                                          const std::string& logDir, const agent::Spec& spec,
                                          size_t keep) {
  CommandLine cmd = TRY(adapter->Command(spec));
  if (cmd.Args.empty()) return std::unexpected(base::Errorf("{} has no command", adapter->Name()));
  auto codec = adapter->Codec(spec);
  std::shared_ptr<Host> h(new Host(adapter, spec, std::move(codec), std::max<size_t>(keep, 1)));
  if (auto* server = dynamic_cast<Server*>(adapter.get())) {
    TRY(h->startServed(*server, logDir));
  } else {
    TRY(h->startStandard(logDir, cmd));
  }
  return h;
}

// Starts the program in its own process group with its output and errors piped; a start that
// fails closes the logs.
Error Host::startProgram(const CommandLine& cmd, sys::Stdio in) {
  auto proc = sys::Process::Start(sys::Cmd{.Args = cmd.Args,
                                           .Env = cmd.Env,
                                           .Dir = spec_.Dir,
                                           .NewGroup = true,
                                           // Ends with the node even on kill -9.
                                           .DieWithParent = true,
                                           .In = std::move(in),
                                           .Out = sys::Stdio::Piped(),
                                           .Err = sys::Stdio::Piped()});
  if (!proc) {
    closeLogs();
    return proc.error();
  }
  proc_ = std::move(*proc);
  stdout_ = std::move(proc_->Stdout());
  stderr_ = std::move(proc_->Stderr());
  return {};
}

Error Host::startStandard(const std::string& logDir, const CommandLine& cmd) {
  ready_.Set();
  openLogs(logDir);
  TRY(startProgram(cmd, sys::Stdio::Piped()));
  input_ = std::move(proc_->Stdin());
  // Writes wait in poll, so that a stop can end a write to a program that stopped reading.
  fcntl(input_.get(), F_SETFL, fcntl(input_.get(), F_GETFL) | O_NONBLOCK);

  // The tasks keep the host alive until the program has ended and its last record is out.
  auto self = shared_from_this();
  tasks_.emplace_back([self] { self->readErrors(self->stderr_.get(), self->errorsEnded_); });
  tasks_.emplace_back([self] { self->readOutput(); });
  tasks_.emplace_back([self] { self->wait(); });
  writeOpen(/*now=*/false);
  return {};
}

void Host::writeOpen(bool now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(codecMu_);
    lines = codec_->Open();
  }
  for (const auto& l : lines)
    if (now ? writeNow(l) : write(l)) break;
}

namespace {
// What a served program leaves at its socket path: the socket, or a link to it. Anything else
// is not ours to remove, nor is what replaced the one the session came up on (`own`).
std::optional<sys::FileID> socketAt(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !(S_ISSOCK(st.st_mode) || S_ISLNK(st.st_mode)))
    return std::nullopt;
  return sys::FileID{st.st_dev, st.st_ino};
}
void removeSocket(const std::string& path, std::optional<sys::FileID> own = std::nullopt) {
  auto at = socketAt(path);
  if (at && (!own || *at == *own)) (void)sys::Remove(path);
}
}  // namespace

Error Host::startServed(Server& server, const std::string& logDir) {
  served_ = true;
  socket_ = SocketPath(spec_.ID);
  TRY(sys::MkdirAll(sys::DirName(socket_), 0700));
  removeSocket(socket_);
  CommandLine cmd = TRY(server.Serve(spec_, socket_));
  openLogs(logDir);
  if (cmd.Args.empty()) {
    closeLogs();
    return base::Errorf("{} has no command", adapter_->Name());
  }
  TRY(startProgram(cmd, sys::Stdio::Discard()));
  // Both streams are the program's talk to a person: logged as "err", and into the tail.
  auto self = shared_from_this();
  tasks_.emplace_back([self] { self->readErrors(self->stderr_.get(), self->errorsEnded_); });
  tasks_.emplace_back([self] { self->readErrors(self->stdout_.get(), self->outputEnded_); });
  tasks_.emplace_back([self] { self->dial(); });
  tasks_.emplace_back([self] { self->waitServed(); });
  return {};
}

void Host::dial() {
  std::string name = displayName(adapter_->Name());
  std::shared_ptr<WS> ws;
  {
    // The deadline also bounds each attempt: a program that takes the connection and never
    // answers the upgrade can't hold the session in dialling.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), dialLimit.load());
    for (;;) {
      auto r = DialWS(socket_, ctx);
      if (r) {
        ws = std::move(*r);
        std::lock_guard lock(stateMu_);
        socketID_ = socketAt(socket_);
        break;
      }
      Error last = r.error();
      if (procExited_.WaitFor(kDialRetry)) {
        dialErr_ = Error(name + " stopped before it listened");
      } else if (ctx.Canceled()) {
        dialErr_ = base::Errorf("{} didn't listen on {}: {}", name, socket_, last.Text());
      } else {
        continue;
      }
      cancel();
      ready_.Set();
      if (!procExited_.IsSet()) kill();
      readingEnded_.Set();
      return;
    }
    cancel();
  }
  serve(std::move(ws));
}

void Host::serve(std::shared_ptr<WS> ws) {
  {
    std::lock_guard lock(writeMu_);
    wsIn_ = std::make_unique<wsLines>(ws);
  }
  bool closing;
  {
    std::lock_guard lock(stateMu_);
    ws_ = ws;
    closing = closing_;
  }
  // A Stop that came while dialling found no input to close.
  if (closing) (void)ws->Close();
  // What the codec opens with goes first: inputs waiting for the WebSocket follow it.
  writeOpen(/*now=*/true);
  ready_.Set();
  Error err;
  for (;;) {
    auto msg = ws->ReadMessage();
    if (!msg) {
      err = msg.error();
      break;
    }
    size_t n = handleLine(*msg);
    flushRaw();
    if (n > 0) publish();
  }
  bool clean = base::Is(err, base::ErrEOF) || base::Is(err, ErrWSClosed);
  if (!clean)
    base::Logf("{} session {}: the WebSocket failed: {}", adapter_->Name(), spec_.ID, err.Text());
  if (clean && !procExited_.WaitFor(kExitGrace)) hostEnded_ = true;
  if (!procExited_.IsSet()) kill();
  readingEnded_.Set();
}

void Host::waitServed() {
  sys::ExitStatus st = proc_->Wait();
  procExited_.Set();
  // The tail is complete only once both streams are drained.
  endReading({&readingEnded_, &outputEnded_, &errorsEnded_});
  std::string text = exitText(st, hostEnded_.load());
  removeOwnSocket();
  finish(std::move(text));
}

Host::~Host() {
  // The last reference is dropped by one of the host's own tasks when it finishes (or by the
  // owner once they have all ended); a task can't join itself.
  for (auto& t : tasks_) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
  tasks_.clear();
}

Host::Sub::~Sub() {
  // A subscription's task may drop the last reference to it on its way out.
  if (thread.get_id() == std::this_thread::get_id()) thread.detach();
}

void Host::openLogs(const std::string& logDir) {
  if (logDir.empty() || spec_.ID.empty()) return;
  if (sys::MkdirAll(logDir, 0700)) return;
  auto ev = sys::OpenAppend(sys::Join({logDir, spec_.ID + ".events.jsonl"}), 0600);
  auto raw = sys::OpenAppend(sys::Join({logDir, spec_.ID + ".raw.jsonl"}), 0600);
  if (ev) {
    eventLog_ = std::move(*ev);
    eventLogOn_ = true;
    logCur_.next = 1;
  }
  if (raw) {
    rawLog_ = std::move(*raw);
    rawLogOn_ = true;
  }
}

void Host::closeLogs() {
  {
    std::lock_guard lock(logMu_);
    eventLog_.Close();
    logCur_.chunk.reset();
  }
  std::lock_guard lock(rawMu_);
  writeRaw();
  rawLog_.Close();
}

void Host::rawLog(std::string_view dir, std::string_view line, bool later) {
  // Past this a burst is written without waiting for its end.
  constexpr size_t kRawBatch = 64 << 10;
  if (!rawLogOn_) return;
  const bool valid = json::Valid(line);
  std::lock_guard lock(rawMu_);
  // Keys in sorted order: d, then l or s, then t.
  json::Writer w(rawBuf_);
  w.BeginObject();
  w.Key("d");
  w.String(dir);
  if (valid) {
    w.Key("l");
    w.RawText(line);
  } else {
    w.Key("s");
    w.String(line);
  }
  w.Key("t");
  // Milliseconds since the epoch, read without the local offset base::Now also looks up.
  w.Int(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count());
  w.EndObject();
  rawBuf_ += '\n';
  if (!later || rawBuf_.size() >= kRawBatch) writeRaw();
}

void Host::flushRaw() {
  if (!rawLogOn_) return;
  std::lock_guard lock(rawMu_);
  writeRaw();
}

void Host::writeRaw() {
  // A buffer that grew past this for a long line is let go once written.
  constexpr size_t kKeptBuffer = 1 << 20;
  if (rawBuf_.empty()) return;
  if (rawLog_.valid()) (void)sys::WriteAll(rawLog_.get(), rawBuf_);
  base::ClearKeeping(rawBuf_, kKeptBuffer);
}

void Host::readOutput() {
  // Records are made available as each line is handled, and sleeping subscribers are woken
  // (and the event log written) once no further line is waiting, in the buffer or the pipe, or
  // every so many records: while the agent writes faster than its lines are handled, they are
  // woken once a batch rather than once a read.
  constexpr size_t kBatch = 1024;
  sys::LineReader reader(stdout_.get(), 64 * 1024);
  reader.EndOn(readStop_);
  size_t pending = 0;
  for (;;) {
    auto line = reader.NextView();
    if (!line) break;
    pending += handleLine(*line);
    const bool more = reader.Ready();
    if (!more) flushRaw();
    if (pending > 0 && (pending >= kBatch || !more)) {
      publish();
      pending = 0;
    }
  }
  flushRaw();
  publish();
  outputEnded_.Set();
}

size_t Host::handleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) return 0;
  rawLog("out", line, /*later=*/true);
  Parsed& parsed = parsed_;
  {
    std::lock_guard lock(codecMu_);
    codec_->ParseInto(line, parsed);
  }
  for (const auto& l : parsed.Lines) (void)write(l);
  size_t n = 0;
  for (auto& ev : parsed.Events) {
    if (ev.Kind == model::kind::Exited) {
      // The session is over: nothing the codec says after that is a record.
      over(std::move(ev.Text));
      break;
    }
    n += append(std::move(ev));
  }
  // What is left holds nothing for long; the lists keep their room.
  parsed.Events.clear();
  parsed.Lines.clear();
  return n;
}

void Host::readErrors(int fd, base::Signal& ended) {
  sys::LineReader reader(fd, 4096, kMaxErrLine, /*split=*/true);
  reader.EndOn(readStop_);
  for (;;) {
    auto line = reader.Next();
    if (!line) break;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    rawLog("err", *line);
    std::lock_guard lock(stateMu_);
    tail_.push_back(std::move(*line));
    if (tail_.size() > kTailLines) tail_.erase(tail_.begin() + kTailHead);
  }
  ended.Set();
}

void Host::wait() {
  sys::ExitStatus st = proc_->Wait();
  // The tail is complete only once the error reader is done with its pipe.
  endReading({&outputEnded_, &errorsEnded_});
  finish(exitText(st, false));
}

// Once the program has exited, its streams are read to their ends for kReadGrace at most: a
// child it left behind may hold them open for ever. What they held by then is still read.
void Host::endReading(std::initializer_list<const base::Signal*> ends) {
  const auto until = std::chrono::steady_clock::now() + sys::kReadGrace;
  bool ended = true;
  for (const base::Signal* end : ends)
    ended = ended && end->WaitFor(until - std::chrono::steady_clock::now());
  if (ended) return;
  readStop_.Set();
  std::shared_ptr<WS> ws;
  {
    std::lock_guard lock(stateMu_);
    ws = ws_;
  }
  if (ws) ws->EndReading();
  for (const base::Signal* end : ends) end->Wait();
}

std::string Host::exitText(const sys::ExitStatus& st, bool hostEnded) {
  std::string name = displayName(adapter_->Name());
  std::string text;
  std::vector<std::string> tail;
  {
    std::lock_guard lock(stateMu_);
    exitCode_ = st.exited ? st.code : -1;
    if (over_) {
      text = overText_;
    } else {
      tail.assign(tail_.begin(), tail_.end());
    }
    if (!over_ && !closing_) {
      Error err = st.Err();
      if (dialErr_) {
        text = dialErr_.Text();
      } else if (err && !hostEnded) {
        text = name + " exited: " + err.Text();
      } else if (sent_ && !started_) {
        text = name + " ended before its session started";
      }
    }
  }
  // The codec's own account of why the session is over stands as it gave it, without the tail.
  if (!text.empty()) {
    if (!tail.empty()) {
      text += '\n';
      text += base::Join(tail, "\n");
    }
    base::Logf("{} session {} in {}: {}", adapter_->Name(), spec_.ID, spec_.Dir, text);
  }
  return text;
}

void Host::finish(std::string text) {
  append(model::Event{.Kind = std::string(model::kind::Exited), .Text = std::move(text)});
  publish();
  {
    // Done means every subscriber has had the "exited" record (or was cancelled or cut off).
    std::unique_lock lock(stateMu_);
    subsEnded_.wait(lock, [&] { return delivering_ == 0; });
  }
  closeLogs();
  done_.Set();
}

Error Host::write(const std::string& line) {
  if (!ready_.IsSet() || done_.IsSet()) {
    int first = base::WaitAny({&ready_, &done_}, kReadyLimit);
    // A write that waited for dialling gets why it failed, also when the session it ended has
    // ended too by the time the writer wakes.
    if (ready_.IsSet() && dialErr_) return dialErr_;
    if (first == 1 || done_.IsSet()) return Error("the session has ended");
    if (first < 0) return Error("the agent didn't start listening within a minute");
  }
  if (dialErr_) return dialErr_;
  return writeNow(line);
}

Error Host::writeNow(const std::string& line) {
  rawLog("in", line);
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  std::lock_guard lock(writeMu_);
  if (served_) {
    if (!wsIn_) return Error("use of closed network connection");
    return base::ErrOf(wsIn_->Write(out));
  }
  if (!input_.valid()) return Error("write: file already closed");
  return writeInput(out);
}

// Writes all of data to the agent input, waiting for room in poll; a stop ends the wait, so a
// writer blocked on a program that stopped reading never holds the write lock against it.
Error Host::writeInput(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(input_.get(), data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return sys::ErrnoError("write", errno);
    pollfd p[2] = {{input_.get(), POLLOUT, 0}, {inputEnd_.fd(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return sys::ErrnoError("poll", errno);
    if (p[1].revents) return Error("write: file already closed");
  }
  return {};
}

Error Host::Input(const agent::Input& in) {
  if (done_.IsSet()) return Error("the session has ended");
  {
    std::lock_guard lock(stateMu_);
    if (over_) return Error("the session has ended");
  }
  Encoded enc;
  {
    std::lock_guard lock(codecMu_);
    auto r = codec_->Encode(in);
    if (!r) return r.error();
    enc = std::move(*r);
  }
  if (in.Kind == "send") {
    std::lock_guard lock(stateMu_);
    sent_ = true;
  }
  for (auto& ev : enc.Events) {
    if (!append(std::move(ev))) return Error("the session has ended");
  }
  publish();
  for (const auto& l : enc.Lines) {
    if (Error err = write(l)) {
      if (in.Kind == "send") {
        append(model::Event{.Kind = std::string(model::kind::Turn),
                            .Text = "Couldn't send: " + err.Text(),
                            .Failed = true});
        publish();
      }
      return err;
    }
  }
  return {};
}

bool Host::append(model::Event&& ev) {
  // Before the lock: the kept form of a delta, which is all of the event there is to move.
  model::Packed small = model::Packed::Of(ev);
  // Every member has its own initial value: no zeroing of the whole record first. One that packs
  // comes from the pool, with the many whose whole form goes as their chunk leaves the log; one
  // that does not, which the logs keep whole as long as they last, comes from the heap, where it
  // holds no slab.
  auto rec = small ? std::allocate_shared_for_overwrite<Rec>(SpareAllocator<Rec>())
                   : std::make_shared_for_overwrite<Rec>();
  rec->Small = model::Packed::Move(std::move(small), std::move(ev), rec->Event);
  bool exited = rec->Event.Kind == model::kind::Exited;
  bool started = rec->Event.Kind == model::kind::Started;
  Retired retired;  // freed outside the lock
  std::lock_guard lock(stateMu_);
  // Nothing follows the "exited" record, not even an input that raced with the end; once the
  // codec has said the session is over, only that record is still to come.
  if (ended_.load(std::memory_order_relaxed) || (over_ && !exited)) return false;
  if (started) started_ = true;
  int64_t seq = head_.load(std::memory_order_relaxed);
  rec->Seq = seq;
  if (log_.empty() || seq == log_.back()->first + kChunk) {
    log_.push_back(std::make_shared<Chunk>(seq));
    retire(seq, retired);
  }
  log_.back()->recs[seq - log_.back()->first] = rec;
  kept_.push(KeptRec(std::move(rec)));
  head_.store(seq + 1);  // sequentially consistent: sleepers_ is read after it
  if (exited) ended_.store(true);
  return true;
}

void Host::publish() {
  // Every sleeper has caught up, so a new record is news to all of them. (Waking one and
  // letting it pass the wake on loses it when it reaches a subscriber that went to sleep after
  // this record: that one sleeps on, and the chain ends.)
  if (sleepers_.load() > 0) wakeAll();
  flushLog();
}

void Host::wakeAll() {
  // Taking the lock orders this wake after a sleeper's last look at head_.
  { std::lock_guard lock(wakeMu_); }
  wakeCv_.notify_all();
}

void Host::retire(int64_t seq, Retired& retired) {
  // A chunk goes once every reader has passed it (later subscribers get older records from the
  // kept ones). One that would let a reader fall more than kMaxRecords behind leaves the log
  // packed, if a reader still needs it, and goes at the latest when it would let a reader fall
  // more than the lag bound behind. Positions read here may be stale, never ahead.
  int64_t low = seq;
  for (const auto& [id, sub] : subs_) low = std::min(low, sub->pos.load());
  if (eventLogOn_) low = std::min(low, logPos_.load());
  const auto lag = int64_t(maxLag.load(std::memory_order_relaxed));
  while (!lagged_.empty() &&
         (lagged_.front()->first + kChunk <= low || seq + 1 - lagged_.front()->first > lag)) {
    retired.lagged.push_back(std::move(lagged_.front()));
    lagged_.pop_front();
  }
  while (log_.size() > 1 && (log_.front()->first + kChunk <= low ||
                             seq + 1 - log_[1]->first >= int64_t(kMaxRecords))) {
    const Chunk& c = *log_.front();
    if (c.first + kChunk > low && seq + 1 - c.first <= lag) {
      auto packed = std::make_shared<Lagged>(c.first);
      packed->recs.reserve(kChunk);
      for (const auto& r : c.recs) packed->recs.emplace_back(r);
      lagged_.push_back(std::move(packed));
    }
    retired.chunks.push_back(std::move(log_.front()));
    log_.pop_front();
  }
}

bool Host::seek(Cursor& cur, bool skipLost) {
  std::lock_guard lock(stateMu_);
  if (log_.empty()) return false;
  cur.chunk.reset();
  cur.lagged.reset();
  if (cur.next < log_.front()->first) {
    // Packed chunks lie just before the log's first, without a gap; the event log's writer
    // skips what has left the log.
    if (!skipLost && !lagged_.empty() && cur.next >= lagged_.front()->first) {
      cur.lagged = lagged_[size_t((cur.next - lagged_.front()->first) / kChunk)];
      return true;
    }
    if (!skipLost) return false;
    cur.next = log_.front()->first;
    cur.chunk = log_.front();
    return false;
  }
  cur.chunk = log_[size_t((cur.next - log_.front()->first) / kChunk)];
  return true;
}

void Host::flushLog() {
  if (!eventLogOn_) return;
  std::lock_guard lock(logMu_);
  if (!eventLog_.valid()) return;
  int64_t head = head_.load(std::memory_order_acquire);
  logBuf_.clear();
  while (logCur_.next < head) {
    if (!logCur_.within()) {
      int64_t want = logCur_.next;
      if (!seek(logCur_, /*skipLost=*/true))
        base::Logf("{} session {}: records {} to {} left out of the event log", adapter_->Name(),
                   spec_.ID, want, logCur_.next - 1);
    }
    int64_t end = std::min(head, logCur_.chunk->first + kChunk);
    for (; logCur_.next < end; ++logCur_.next) {
      // A record that cannot be encoded is left out.
      if (!json::AppendJSON(logBuf_, *logCur_.chunk->recs[logCur_.next - logCur_.chunk->first]))
        logBuf_ += '\n';
    }
  }
  logPos_.store(logCur_.next);
  if (!logBuf_.empty()) (void)sys::WriteAll(eventLog_.get(), logBuf_);
}

bool Host::await(int64_t next, const Sub& sub) {
  if (sub.cancelled.load()) return false;
  if (head_.load(std::memory_order_acquire) > next) return true;
  std::unique_lock lock(wakeMu_);
  sleepers_.fetch_add(1);
  auto woken = [&] { return head_.load() > next || ended_.load() || sub.cancelled.load(); };
  if (!wakeCv_.wait_for(lock, kPassedIdle, woken)) {
    // The output has paused, and the chunk that would let go of the records every subscriber
    // has passed may be a turn away: they go now, rather than be held whole till then.
    lock.unlock();
    Retired retired;  // freed outside the lock
    {
      std::lock_guard state(stateMu_);
      retire(head_.load(std::memory_order_relaxed) - 1, retired);
    }
    retired = {};
    lock.lock();
    wakeCv_.wait(lock, woken);
  }
  sleepers_.fetch_sub(1);
  return !sub.cancelled.load() && head_.load() > next;
}

void Host::deliver(const std::shared_ptr<Sub>& sub, int64_t next) {
  Cursor cur{.next = next};
  RunMaker runs;
  std::vector<KeptRec> behind;
  while (await(cur.next, *sub)) {
    if (!cur.within()) {
      if (!seek(cur, /*skipLost=*/false)) {
        base::Logf("{} session {}: a subscriber fell behind at record {} and was cut off",
                   adapter_->Name(), spec_.ID, cur.next);
        if (sub->lost && !sub->cancelled.load()) sub->lost(cur.next);
        break;
      }
    }
    if (cur.lagged) {
      // A packed chunk is whole and never changes; the run taken from it is made again, all of
      // it at once.
      static_assert(RunMaker::kRun >= kChunk);
      const auto& recs = cur.lagged->recs;
      behind.assign(recs.begin() + (cur.next - cur.lagged->first), recs.end());
      give(*sub, runs.Make(behind));
      cur.next = cur.lagged->first + kChunk;
    } else {
      int64_t end = std::min(head_.load(std::memory_order_acquire), cur.chunk->first + kChunk);
      // The slots below head_ never change: the run is handed over where it lies.
      give(*sub, RecSpan(&cur.chunk->recs[cur.next - cur.chunk->first], size_t(end - cur.next)));
      cur.next = end;
    }
    sub->pos.store(cur.next);
    if (sub->caughtUp && !sub->cancelled.load() && head_.load() <= cur.next) sub->caughtUp();
  }
  std::lock_guard lock(stateMu_);
  subs_.erase(sub->id);
  if (--delivering_ == 0) subsEnded_.notify_all();
}

// A record's subscriber is told of each one, and stops at once when it is cancelled meanwhile.
void Host::give(Sub& sub, RecSpan recs) {
  if (sub.run) {
    if (!sub.cancelled.load(std::memory_order_relaxed)) sub.run(recs);
    return;
  }
  for (const auto& r : recs) {
    if (sub.cancelled.load(std::memory_order_relaxed)) return;
    sub.cb(r);
  }
}

std::function<void()> Host::Subscribe(int64_t from, Callback cb, Lost lost, CaughtUp caughtUp) {
  auto sub = std::make_shared<Sub>();
  sub->cb = std::move(cb);
  sub->lost = std::move(lost);
  sub->caughtUp = std::move(caughtUp);
  return subscribe(std::move(sub), from);
}

std::function<void()> Host::SubscribeRuns(int64_t from, RunCallback cb, Lost lost,
                                          CaughtUp caughtUp) {
  auto sub = std::make_shared<Sub>();
  sub->run = std::move(cb);
  sub->lost = std::move(lost);
  sub->caughtUp = std::move(caughtUp);
  return subscribe(std::move(sub), from);
}

std::function<void()> Host::subscribe(std::shared_ptr<Sub> sub, int64_t from) {
  std::vector<KeptRec> replay;
  int64_t next;
  bool live;
  {
    std::lock_guard lock(stateMu_);
    replay = kept_.from(from);
    next = head_.load(std::memory_order_relaxed);
    live = !ended_.load(std::memory_order_relaxed);
    sub->id = nextSub_++;
    sub->pos.store(next);
    if (live) {
      subs_.emplace(sub->id, sub);
      ++delivering_;
    }
  }
  // Packed records are made again a run at a time, so a long replay never holds them all.
  {
    RunMaker runs;
    for (std::span<KeptRec> rest(replay); !rest.empty();) {
      RecSpan run = runs.Make(rest);
      rest = rest.subspan(run.size());
      give(*sub, run);
    }
  }
  if (sub->caughtUp && !replay.empty()) sub->caughtUp();
  replay = {};
  if (live) {
    try {
      if (noSubscriptionTasks.load())
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "a subscription's task");
      sub->thread = std::jthread([self = shared_from_this(), sub, next]() mutable {
        self->deliver(sub, next);
        // The subscription goes before the host: the host's end may join what is left.
        sub.reset();
        self.reset();
      });
    } catch (const std::system_error&) {
      // Nothing is left subscribed, so the host's end does not wait for this subscription.
      std::lock_guard lock(stateMu_);
      subs_.erase(sub->id);
      if (--delivering_ == 0) subsEnded_.notify_all();
      throw;
    }
    sub->tid = sub->thread.get_id();
  }
  std::weak_ptr<Host> weak = weak_from_this();
  return [weak, sub] {
    sub->cancelled.store(true);
    if (auto h = weak.lock()) h->wakeAll();
    // From inside the callback the task ends after it returns; from elsewhere wait for it.
    if (std::this_thread::get_id() == sub->tid) return;
    std::lock_guard lock(sub->joinMu);
    if (sub->thread.joinable()) sub->thread.join();
  };
}

void Host::Stop() {
  {
    std::lock_guard lock(stateMu_);
    if (closing_) return;
    closing_ = true;
  }
  endInput();
  kill();
  // An owner that stops its sessions on its way out may be gone before the waiter would
  // remove the socket.
  if (served_) removeOwnSocket();
}

void Host::removeOwnSocket() {
  std::optional<sys::FileID> own;
  {
    std::lock_guard lock(stateMu_);
    own = socketID_;
  }
  removeSocket(socket_, own);
}

void Host::over(std::string text) {
  {
    std::lock_guard lock(stateMu_);
    if (over_) return;
    over_ = true;
    overText_ = std::move(text);
  }
  endInput();
  kill();
}

// Never waits on the program: a writer blocked on one that stopped reading is woken first (the
// pipe's writer by the wake, the WebSocket's by its shutdown), and only then is a lock taken.
void Host::endInput() {
  if (served_) {
    std::shared_ptr<WS> ws;
    {
      std::lock_guard lock(stateMu_);
      ws = ws_;
    }
    if (ws) (void)ws->Close();  // a close frame when it can go at once, then the connection
    return;
  }
  inputEnd_.Wake();
  std::lock_guard lock(writeMu_);
  input_.Close();
}

void Host::kill() {
  if (!proc_ || killed_.exchange(true)) return;
  (void)proc_->Kill();
  // Once more later, should the first kill not have ended it.
  base::Timer::After(kKillAgain, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->done_.IsSet()) (void)self->proc_->Kill();
  });
}

int Host::ExitCode() const {
  std::lock_guard lock(stateMu_);
  return exitCode_;
}

std::vector<std::shared_ptr<const Rec>> Host::Records() const {
  std::vector<KeptRec> kept;
  {
    std::lock_guard lock(stateMu_);
    kept = kept_.copy();
  }
  return Recs(kept);
}

}  // namespace velna::agent
