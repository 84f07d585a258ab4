#include "jsonrpc/conn.h"

#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <new>
#include <span>
#include <system_error>

#include "base/strings.h"
#include "base/tunable.h"
#include "sys/fd.h"

namespace velna::jsonrpc {

namespace {
base::Tunable<size_t> maxLine{kMaxLine};
base::Tunable<base::Duration> idleTime{kIdleTime};
base::Tunable<size_t> maxInFlight{kMaxInFlight}, maxElsewhere{kMaxElsewhere};
base::Tunable<size_t> maxTargetQueue{kMaxTargetQueue};
std::atomic<size_t> maxTasks{kMaxTasks};
std::atomic<size_t> tasks{0};  // request threads of every connection

// Takes one of the process's request threads; false when all are taken.
bool TakeTask() {
  size_t n = tasks.load();
  do {
    if (n >= maxTasks.load()) return false;
  } while (!tasks.compare_exchange_weak(n, n + 1));
  return true;
}

thread_local bool notifying = false;
}  // namespace

bool Notifying() { return notifying; }

void SetBoundsForTest(size_t inFlight, size_t elsewhere, size_t tasksMax) {
  maxInFlight.Set(inFlight == SIZE_MAX ? 0 : std::max<size_t>(inFlight, 1));
  maxElsewhere.Set(elsewhere == SIZE_MAX ? 0 : std::max<size_t>(elsewhere, 1));
  maxTasks = tasksMax == SIZE_MAX ? kMaxTasks : tasksMax;
}

void SetMaxLineForTest(size_t max) { maxLine.Set(max); }
void SetTargetQueueForTest(size_t bytes) { maxTargetQueue.Set(bytes); }
void SetIdleTimeForTest(base::Duration d) { idleTime.Set(d); }

void Lines::append(std::shared_ptr<const std::string> shared) {
  if (!shared) return;
  std::string_view bytes = *shared;
  append(std::shared_ptr<const void>(std::move(shared)), bytes);
}

void Lines::append(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return;
  sharedBytes_ += bytes.size();
  shared_.push_back({bytes_.size(), std::move(owner), bytes});
}

void Lines::append(const Lines& more) {
  const size_t base = bytes_.size();
  bytes_ += more.bytes_;
  for (const auto& p : more.shared_) shared_.push_back({base + p.at, p.owner, p.bytes});
  sharedBytes_ += more.sharedBytes_;
}

void Lines::clear(size_t keep) {
  base::ClearKeeping(bytes_, keep);
  shared_.clear();
  sharedBytes_ = 0;
}

namespace {
constexpr size_t kWriteStep = 64 << 10;
}  // namespace

base::Error Lines::WriteTo(int fd, std::atomic<int64_t>* progressed) const {
  if (shared_.empty()) return sys::WriteAll(fd, bytes_);
  // Most writes hold a shared piece or two, so their list sits on the stack.
  iovec small[16];
  std::vector<iovec> large;
  std::span<iovec> iov(small);
  if (size_t most = 2 * shared_.size() + 1; most > iov.size()) {
    large.resize(most);
    iov = large;
  }
  size_t count = 0;
  auto add = [&](const char* p, size_t n) {
    if (n) iov[count++] = {const_cast<char*>(p), n};
  };
  size_t from = 0;
  for (const auto& p : shared_) {
    add(bytes_.data() + from, p.at - from);
    add(p.bytes.data(), p.bytes.size());
    from = p.at;
  }
  add(bytes_.data() + from, bytes_.size() - from);
  size_t i = 0;
  while (i < count) {
    size_t take = std::min<size_t>(count - i, IOV_MAX), rest = 0;
    if (progressed) {
      // A blocking descriptor returns only once all it was given is out: given a step at a
      // time, a peer that reads slowly is seen to take it.
      size_t bytes = 0, k = 0;
      while (k < take && bytes + iov[i + k].iov_len <= kWriteStep) bytes += iov[i + k++].iov_len;
      if (k == 0) {
        k = 1;
        rest = iov[i].iov_len - kWriteStep;
        iov[i].iov_len = kWriteStep;
      }
      take = k;
    }
    ssize_t n = ::writev(fd, iov.data() + i, static_cast<int>(take));
    iov[i].iov_len += rest;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return sys::ErrnoError("write", errno);
    }
    if (progressed && n > 0)
      progressed->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count(),
                        std::memory_order_relaxed);
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      if (left >= iov[i].iov_len) {
        left -= iov[i++].iov_len;
      } else {
        iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
        iov[i].iov_len -= left;
        left = 0;
      }
    }
  }
  return {};
}

base::Result<json::Raw> Any::Encode() const {
  json::Raw raw;
  if (auto e = AppendTo(raw.text)) return std::unexpected(e);
  return raw;
}

base::Error Any::AppendTo(std::string& out) const {
  if (text_) {
    out += *text_;
    return {};
  }
  if (!v_) {
    out += "null";
    return {};
  }
  return v_->Append(out);
}

base::Result<Any> Safely(const Handler& handler, const std::string& method,
                         const json::Raw& params) {
  if (!handler) return std::unexpected(Error{kMethodNotFound, "no method " + method}.Err());
  try {
    return handler(method, params);
  } catch (const std::exception& e) {
    return std::unexpected(base::Errorf("{} panicked: {}", method, e.what()));
  } catch (...) {
    return std::unexpected(base::Errorf("{} panicked: unknown exception", method));
  }
}

std::unique_ptr<Conn> NewConn(int reader, int writer, Handler handler, Inline inlined,
                              Elsewhere elsewhere, Target target) {
  return std::unique_ptr<Conn>(new Conn(reader, writer, std::move(handler), std::move(inlined),
                                        std::move(elsewhere), std::move(target)));
}

namespace {
// A line to send, kept per thread so that sending allocates nothing once warm.
std::string& LineBuffer() {
  thread_local std::string line;
  base::ClearKeeping(line, kInitialBuffer);
  return line;
}
Lines& LinesBuffer() {
  thread_local Lines lines;
  lines.clear(kInitialBuffer);
  return lines;
}

// A message as one line; nothing when it cannot be encoded.
void AppendLine(Lines& lines, const Message& m) {
  std::string& out = lines.bytes();
  size_t mark = out.size();
  if (json::AppendJSON(out, m)) {
    out.resize(mark);
    return;
  }
  out += '\n';
}

// Appends the answer to a request (which has an id), given the handler's value or error, as one
// line. A value is encoded straight into the line: its text is checked and compacted as it is
// made, so passing it through the reply's raw result would only check and compact it again (for
// a list of 50 threads, as long as encoding it took). The head of a result is written as it
// stands: only its id differs from one answer to the next.
void AppendReply(Lines& lines, const Message& request, base::Result<Any>&& value) {
  Error failed;
  if (value) {
    std::string& out = lines.bytes();
    size_t mark = out.size();
    char id[24];
    auto idEnd = std::to_chars(id, id + sizeof id, *request.ID).ptr;
    out += R"({"jsonrpc":"2.0","id":)";
    out.append(id, idEnd);
    out += R"(,"result":)";
    if (auto kept = value->TakeShared()) {
      lines.append(std::move(kept));
      out += "}\n";
      return;
    }
    auto err = value->AppendTo(out);
    if (!err) {
      out += "}\n";
      return;
    }
    out.resize(mark);
    failed = Error{kServerError, err.Text()};
  } else if (auto* e = base::As<Error>(value.error())) {
    failed = *e;
  } else {
    failed = Error{kServerError, value.error().Text()};
  }
  Message reply;
  reply.JSONRPC = "2.0";
  reply.ID = request.ID;
  reply.Error = std::move(failed);
  AppendLine(lines, reply);
}

// The answer to a request that is refused before it runs.
Message RefusedReply(const Message& request, std::string_view why) {
  Message reply;
  reply.JSONRPC = "2.0";
  reply.ID = request.ID;
  reply.Error = Error{kServerError, std::string(why)};
  return reply;
}

// The answer to a request no task could be had for.
Message BusyReply(const Message& request) { return RefusedReply(request, kBusy); }

// The background context never ends, so it is not worth a watch or a descriptor.
bool Endless(const base::Context& ctx) {
  static const base::Signal* never = &base::Context().Done();
  return &ctx.Done() == never;
}

}  // namespace

Conn::Conn(int reader, int writer, Handler handler, Inline inlined, Elsewhere elsewhere,
           Target target)
    : reader_(reader),
      writer_(writer),
      handler_(std::move(handler)),
      inline_(std::move(inlined)),
      elsewhere_(std::move(elsewhere)),
      target_(std::move(target)),
      maxLine_(maxLine()),
      maxInFlight_(maxInFlight()),
      maxElsewhere_(maxElsewhere()),
      maxTargetQueue_(maxTargetQueue()),
      idleTime_(idleTime()),
      direct_(sys::IsSocket(reader)),
      buf_(std::min(kInitialBuffer, maxLine_)),
      stop_(base::WithCancel(base::Context())) {
  if (!direct_) {
    readLoop_ = std::jthread([this] { ReadLoop(); });
    return;
  }
  watch_ = sys::Poller::Get().Add(reader_, [this](uint32_t events) { Turn(events); });
  if (!watch_) throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

Conn::~Conn() {
  stop_.second();
  if (readLoop_.joinable()) readLoop_.join();
  if (direct_) {
    std::unique_ptr<sys::Poller::Watch> watch;
    {
      std::lock_guard lock(pendingMu_);
      watch = std::move(watch_);
    }
    watch.reset();  // waits for a turn under way
    if (!closed_.IsSet()) End(stop_.first.Err());
  }
  // The read loop has ended, so no request comes after this; those queued are still answered.
  std::list<std::jthread> workers;
  {
    std::lock_guard lock(workMu_);
    stopping_ = true;
    workers.splice(workers.end(), workers_);
  }
  workCv_.notify_all();
  workers.clear();
  finished_.clear();
}

base::Error Conn::Err() const {
  std::lock_guard lock(pendingMu_);
  return endReason_;
}

namespace {
base::Error WriteOut(int fd, std::string_view bytes, std::atomic<int64_t>*) {
  return sys::WriteAll(fd, bytes);
}
base::Error WriteOut(int fd, const Lines& lines, std::atomic<int64_t>* progressed) {
  return lines.WriteTo(fd, progressed);
}
}  // namespace

template <class L>
base::Error Conn::WriteLines(const L& lines, bool wait, std::atomic<uint64_t>* batch) {
  std::unique_lock lock(writeMu_);
  if (writeErr_) return writeErr_;
  if (writing_) {
    queued_.append(lines);
    uint64_t mine = batch_;
    if (batch) batch->store(mine);
    if (!wait) return {};
    ++writeWaiters_;
    writeCv_.wait(lock, [&] { return written_ >= mine; });
    --writeWaiters_;
    return writeErr_ && failedBatch_ <= mine ? writeErr_ : base::Error();
  }
  writing_ = true;
  uint64_t mine = batch_++;
  lock.unlock();
  base::Error err = WriteOut(writer_, lines, &linesProgressed_);
  lock.lock();
  if (err && !writeErr_) writeErr_ = err, failedBatch_ = mine;
  written_ = mine;
  WriteQueued(lock);
  return err;
}

// Whatever came meanwhile goes out in one write per round; then the writer's role is free.
void Conn::WriteQueued(std::unique_lock<std::mutex>& lock) {
  while (!queued_.empty()) {
    writeBuf_.swap(queued_);
    uint64_t b = batch_++;
    bool notify = writeWaiters_ > 0;
    base::Error failed = writeErr_;
    lock.unlock();
    if (notify) writeCv_.notify_all();
    base::Error e = failed ? failed : writeBuf_.WriteTo(writer_, &linesProgressed_);
    writeBuf_.clear(kInitialBuffer);
    if (e) FailCalls(b, e);
    lock.lock();
    if (e && !writeErr_) writeErr_ = e, failedBatch_ = b;
    written_ = b;
  }
  writing_ = false;
  bool notify = writeWaiters_ > 0;
  lock.unlock();
  if (notify) writeCv_.notify_all();
}

// The reader takes the writer's role while it wakes callers whose replies came in one read, so
// that the requests they send at once go out together when it lets go (EndHold).
void Conn::HoldWrites() {
  if (holding_) return;
  std::lock_guard lock(writeMu_);
  if (writing_ || writeErr_) return;  // a writer at work takes the lines along anyway
  writing_ = holding_ = true;
}

void Conn::EndHold() {
  if (!holding_) return;
  holding_ = false;
  std::unique_lock lock(writeMu_);
  WriteQueued(lock);
}

// Calls whose request went out with a failed write end with the write's error.
void Conn::FailCalls(uint64_t batch, const base::Error& err) {
  std::vector<std::shared_ptr<Slot>> failed;
  {
    std::lock_guard lock(pendingMu_);
    for (auto& [id, slot] : pending_) {
      if (slot->batch.load() != batch || slot->full) continue;
      slot->sendErr = err;
      failed.push_back(slot);
    }
  }
  for (auto& slot : failed) slot->Wake();
  // A caller reading the stream waits in poll, not on its slot.
  if (!failed.empty()) failWake_.Wake();
}

base::Error Conn::SendLines(std::string_view lines) { return WriteLines(lines, true); }
base::Error Conn::SendLines(const Lines& lines) { return WriteLines(lines, true); }

base::Error Conn::Send(Message m) {
  m.JSONRPC = "2.0";
  std::string& line = LineBuffer();
  if (auto e = json::AppendJSON(line, m)) return e;
  line += '\n';
  return WriteLines(line, true);
}

base::Error Conn::NotifyRaw(std::string_view method, json::Raw params) {
  Message m;
  m.Method = method;
  m.Params = std::move(params);
  return Send(std::move(m));
}

base::Result<json::Raw> Conn::CallRaw(const base::Context& ctx, std::string_view method,
                                      json::Raw params) {
  const bool endless = Endless(ctx);
  auto slot = std::make_shared<Slot>();
  slot->cancellable = !endless;
  int64_t id;
  {
    std::lock_guard lock(pendingMu_);
    if (ended_) return std::unexpected(endReason_);
    id = ++lastID_;
    pending_.emplace_back(id, slot);
  }
  // Once the call is done with its id, a late reply finds nobody and is dropped.
  auto forget = [&] {  // under pendingMu_
    if (auto it = FindCall(id); it != pending_.end()) pending_.erase(it);
  };
  auto fail = [&](base::Error e) -> base::Result<json::Raw> {
    std::lock_guard lock(pendingMu_);
    forget();
    return std::unexpected(std::move(e));
  };

  Message req;
  req.JSONRPC = "2.0";
  req.ID = id;
  req.Method = method;
  req.Params = std::move(params);
  {
    std::string& line = LineBuffer();
    if (auto e = json::AppendJSON(line, req)) return fail(e);
    line += '\n';
    // Queued behind another write, the request is not waited for: a failure reaches the slot.
    if (auto e = WriteLines(line, false, &slot->batch)) return fail(e);
  }

  std::unique_lock lock(pendingMu_);
  while (!slot->full && !slot->sendErr && !ended_ && !ctx.Canceled()) {
    // A lone call reads its own reply. With others waiting the read loop reads: it takes the
    // replies of all of them in one read, and the role does not pass from caller to caller.
    if (direct_ && !reading_ && pending_.size() == 1) {
      reading_ = true;
      if (watch_) watch_->Pause();  // this thread reads now: its input wakes no turn
      lock.unlock();
      auto r = ReadAsCaller(ctx, slot.get());
      lock.lock();
      if (r == CallerRead::kGaveUp) break;
      continue;
    }
    lock.unlock();
    if (endless) {
      slot->done.Wait();
    } else {
      base::WaitAny({&slot->ready, &ctx.Done()});
    }
    lock.lock();
    if (!endless && !slot->ready.IsSet()) break;
  }
  forget();
  // A call that leaves before its wake came (its context ended, the stream failed) takes its
  // slot off the list, so that every slot there has a caller who passes wakes on once woken.
  if (slot->queued) std::erase(toWake_, slot);
  // A caller woken for its reply passes the wake on (WakeSome), here under the same lock.
  Wakes next = TakeWakes();
  base::Result<json::Raw> result;
  if (slot->full) {
    if (slot->reply.Error)
      result = std::unexpected(slot->reply.Error->Err());
    else
      result = std::move(slot->reply.Result);
  } else if (slot->sendErr) {
    result = std::unexpected(slot->sendErr);
  } else if (ended_) {
    result = std::unexpected(endReason_);
  } else {
    result = std::unexpected(ctx.Err());
  }
  lock.unlock();
  for (auto& n : next)
    if (n) n->Wake();
  return result;
}

// The next complete line read, taken out of the buffer; it stays valid until the next read.
std::optional<std::string_view> Conn::NextLine() {
  if (auto* nl = static_cast<char*>(memchr(buf_.data() + scanned_, '\n', end_ - scanned_))) {
    size_t at = static_cast<size_t>(nl - buf_.data());
    std::string_view line(buf_.data() + start_, at - start_);
    start_ = scanned_ = at + 1;
    return line;
  }
  scanned_ = end_;
  return std::nullopt;
}

// A large line's buffer goes back once the stream has nothing more for now. While lines keep
// coming it is kept, so that a run of large lines does not fault its pages in afresh each time.
void Conn::GiveBack() {
  if (start_ != end_ || buf_.size() <= kInitialBuffer) return;
  start_ = end_ = scanned_ = 0;
  buf_.Resize(std::min(kInitialBuffer, maxLine_));
}

bool Conn::MakeRoom() {
  if (start_ > 0) {
    memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    scanned_ = end_;
    start_ = 0;
  }
  if (end_ == buf_.size()) {
    if (buf_.size() >= maxLine_) return false;
    try {
      buf_.Resize(std::min(buf_.size() * 2, maxLine_));
    } catch (const std::bad_alloc&) {
      return false;  // no memory for the line: it ends the stream as a line too long would
    }
  }
  return true;
}

// Fills the slot the reply is for. Callers other than own are woken at the end of the read
// (Flush), and the writes other threads make meanwhile wait for it to go out together.
bool Conn::Deliver(Message m, const Slot* own) {
  {
    std::lock_guard lock(pendingMu_);
    auto it = FindCall(*m.ID);
    if (it == pending_.end()) return false;
    // Only the read role fills slots, so a full one means a second reply: dropped.
    if (it->second->full) return false;
    it->second->full = true;
    it->second->reply = std::move(m);
    if (it->second.get() == own) return true;
    toWake_.push_back(it->second);
    it->second->queued = true;
  }
  delivered_ = true;
  HoldWrites();
  return false;
}

// Waking a sleeping thread costs its waker far more than a read, so the reader wakes a few of
// the callers whose replies came and each caller woken wakes a few more on its way out: the
// wakes spread over the callers' threads instead of queueing on the reader's. Every call passes
// wakes on before it returns and never waits after being woken, so the list always drains.
void Conn::WakeSome() {
  Wakes some;
  {
    std::lock_guard lock(pendingMu_);
    some = TakeWakes();
  }
  for (auto& s : some)
    if (s) s->Wake();
}

Conn::Wakes Conn::TakeWakes() {
  Wakes some;
  for (auto& s : some) {
    if (toWake_.empty()) break;
    s = std::move(toWake_.back());
    s->queued = false;
    toWake_.pop_back();
  }
  return some;
}

Conn::Calls::iterator Conn::FindCall(int64_t id) {
  auto it = std::lower_bound(pending_.begin(), pending_.end(), id,
                             [](const auto& e, int64_t id) { return e.first < id; });
  return it != pending_.end() && it->first == id ? it : pending_.end();
}

void Conn::RunRequest(Message m) {
  if (inline_ && inline_(m.Method)) {
    EndHold();  // the handler may send
    AppendReply(out_, m, Safely(handler_, m.Method, m.Params));
  } else {
    bool elsewhere = elsewhere_ && elsewhere_(m.Method);
    StartRequest(std::move(m), elsewhere,
                 target_ && !elsewhere ? target_(m.Method, m.Params) : Piece{});
  }
}

// Whether a request that would need a task has to wait for room first.
bool Conn::AtBound() {
  std::lock_guard lock(workMu_);
  return inFlight_ >= maxInFlight_;
}

void Conn::Notification(Message m) {
  if (target_) {
    if (Piece piece = target_(m.Method, m.Params); !piece.target.empty())
      return StartRequest(std::move(m), false, std::move(piece));
  }
  RunNotification(m);
}

void Conn::RunNotification(const Message& m) {
  Flush();
  notifying = true;
  (void)Safely(handler_, m.Method, m.Params);
  notifying = false;
}

// Writes the inline answers and lets go of the writer's role: before a handler runs, and before
// the reader waits or gives the read role up.
void Conn::Flush() {
  if (delivered_) {
    delivered_ = false;
    HoldWrites();
    WakeSome();
  }
  if (!out_.empty()) {
    (void)WriteLines(out_, false);  // a reply that cannot be written is not retried
    out_.clear(kInitialBuffer);
  }
  EndHold();
}

void Conn::Dispatch(std::string_view line) {
  Message m;
  if (!Decode(line, m)) return;
  if (!m.ID) {
    Notification(std::move(m));
  } else if (!IsReply(m)) {
    RunRequest(std::move(m));
  } else {
    Deliver(std::move(m), nullptr);
  }
}

// The read loop's work while it holds the role: everything read so far, then more until the
// stream has nothing ready (on a socket) or ends. Gives the end reason, or none when idle. A
// read that leaves room has emptied the socket for now, unless the end of input is known to
// be there already (toEnd): that raises no further edge, so it is read at once.
base::Error Conn::Pump(bool toEnd) {
  bool drained = false;  // the last read left room: the socket is empty for now
  if (held_) {
    Message m = std::move(*held_);
    held_.reset();
    if (!m.ID)
      Notification(std::move(m));
    else
      RunRequest(std::move(m));
  }
  for (;;) {
    if (parking_) return {};
    while (auto line = NextLine()) {
      Dispatch(*line);
      if (parking_) return {};
    }
    if (readErr_) return readErr_;
    if (eof_) {
      if (start_ < end_) {
        std::string_view last(buf_.data() + start_, end_ - start_);
        start_ = scanned_ = end_;
        Dispatch(last);  // a last line without "\n" counts
      }
      return base::Error(base::ErrEOF);
    }
    if (!MakeRoom()) return base::Error(ErrLineTooLong);
    Flush();
    if (direct_) {
      auto more = ReadSocket(toEnd, drained);
      if (!more) return more.error();
      if (!*more) return {};
    } else if (auto e = ReadPipe()) {
      return e;
    }
  }
}

// The stream is ending while the role waits for room: what is left unread is not served.
void Conn::DropUnread() {
  parking_ = false;
  held_.reset();
  eof_ = true;
  start_ = scanned_ = end_;
}

void Conn::End(base::Error reason) {
  std::vector<std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(pendingMu_);
    ended_ = true;
    endReason_ = reason;
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  for (auto& slot : waiting) slot->Wake();
  {
    // Input still waiting for its target came from a peer that has gone.
    std::lock_guard lock(workMu_);
    readEnded_ = true;
    for (auto& [target, w] : targets_) w.pieces.clear(), w.bytes = 0;
  }
  closed_.Set();
}

void Conn::StartRequest(Message m, bool elsewhere, Piece piece) {
  ReapWorkers();
  std::unique_lock lock(workMu_);
  if (auto it = piece.target.empty() ? targets_.end() : targets_.find(piece.target);
      it != targets_.end()) {
    // Behind the target's piece under way: bounded by the target's queue, not by the requests
    // in flight, so that a target that takes nothing holds back only its own input.
    waiting& w = it->second;
    const size_t bytes = m.Params.text.size();
    if (w.bytes > 0 && w.bytes + bytes > maxTargetQueue_) {
      lock.unlock();
      if (m.ID) AppendLine(out_, RefusedReply(m, piece.full));
      return;
    }
    w.bytes += bytes;
    w.pieces.push_back({std::move(m), false, std::move(piece.target)});
    return;
  }
  std::string& target = piece.target;
  if (direct_ && !elsewhere && inFlight_ >= maxInFlight_) {
    // The turn ends here, keeping the role; the task that makes room starts the next.
    roomWanted_ = true;
    held_ = std::move(m);
    parking_ = true;
    return;
  }
  if (elsewhere ? waitingElsewhere_ >= maxElsewhere_ : !WaitForRoom(lock)) {
    if (!elsewhere) return DropUnread();
    lock.unlock();
    AppendLine(out_, BusyReply(m));
    return;
  }
  (elsewhere ? waitingElsewhere_ : inFlight_)++;
  if (!target.empty()) targets_.try_emplace(target);
  requests_.push_back({std::move(m), elsewhere, std::move(target)});
  if (idle_ >= static_cast<int>(requests_.size())) {
    workCv_.notify_one();
    return;
  }
  auto refuse = [&] {
    Queued q = std::move(requests_.back());
    requests_.pop_back();
    (elsewhere ? waitingElsewhere_ : inFlight_)--;
    if (!q.target.empty()) targets_.erase(q.target);  // nothing is queued behind it yet
    lock.unlock();
    // A notification has no answer to refuse with: it is handled here, as it would have been.
    if (!q.m.ID) return RunNotification(q.m);
    AppendLine(out_, BusyReply(q.m));
  };
  if (!TakeTask()) return refuse();
  try {
    auto it = workers_.emplace(workers_.end());
    try {
      // The thread takes workMu_ first, so it cannot queue itself before it is stored.
      *it = std::jthread([this, it] { Work(it); });
      ++idle_;
    } catch (...) {
      workers_.erase(it);
      throw;
    }
  } catch (const std::system_error&) {
    --tasks;
    refuse();
  } catch (const std::bad_alloc&) {
    --tasks;
    refuse();
  }
}

void Conn::Work(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(workMu_);
  for (;;) {
    if (!workCv_.wait_for(lock, idleTime_, [&] { return !requests_.empty() || stopping_; })) {
      --idle_;
      break;
    }
    if (requests_.empty()) break;  // stopping
    Queued q = std::move(requests_.front());
    requests_.pop_front();
    --idle_;
    lock.unlock();
    auto value = Safely(handler_, q.m.Method, q.m.Params);  // before LinesBuffer: it may send
    const base::Error failed = value ? base::Error() : value.error();
    if (q.m.ID) {
      Lines& line = LinesBuffer();
      AppendReply(line, q.m, std::move(value));
      (void)WriteLines(line, true);  // a reply that cannot be written is not retried
    }
    lock.lock();
    ++idle_;
    (q.elsewhere ? waitingElsewhere_ : inFlight_)--;
    std::deque<Queued> behind;
    if (!q.target.empty()) {
      // A piece that did not reach its target fails those waiting behind it: they would reach
      // it with a gap before them.
      if (failed) {
        waiting& w = targets_.find(q.target)->second;
        behind.swap(w.pieces);
        w.bytes = 0;
      }
      NextPiece(q.target);
    }
    if (roomWanted_) {
      if (direct_) roomWanted_ = false;  // a stream's read loop clears it itself
      lock.unlock();
      RoomCame();
      lock.lock();
    }
    if (!behind.empty()) {
      lock.unlock();
      for (auto& b : behind) {
        if (!b.m.ID) continue;
        Lines& line = LinesBuffer();
        AppendReply(line, b.m, std::unexpected(failed));
        (void)WriteLines(line, true);
      }
      lock.lock();
    }
  }
  finished_.push_back(self);
  --tasks;
}

// A target's piece is answered: the next one read for it is handed to a task, so that one
// piece of each target at most is ever handed out, and counts as a request in flight from now.
void Conn::NextPiece(const std::string& target) {
  auto it = targets_.find(target);
  waiting& w = it->second;
  if (w.pieces.empty() || readEnded_) {
    targets_.erase(it);
    return;
  }
  w.bytes -= w.pieces.front().m.Params.text.size();
  requests_.push_back(std::move(w.pieces.front()));
  w.pieces.pop_front();
  ++inFlight_;
}

void Conn::ReapWorkers() {
  std::list<std::jthread> done;
  {
    std::lock_guard lock(workMu_);
    for (auto it : finished_) done.splice(done.end(), workers_, it);
    finished_.clear();
  }
  done.clear();  // each has only its last lock release left
}

}  // namespace velna::jsonrpc
