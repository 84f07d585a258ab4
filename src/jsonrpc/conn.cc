#include "jsonrpc/conn.h"

#include <string.h>

#include <algorithm>
#include <exception>

#include "sys/fd.h"

namespace velna::jsonrpc {

namespace {
std::atomic<size_t> maxLineForTest{0};
std::atomic<int64_t> idleTimeForTest{0};
}  // namespace

void SetMaxLineForTest(size_t max) { maxLineForTest = max; }
void SetIdleTimeForTest(base::Duration d) { idleTimeForTest = d.count(); }

base::Result<json::Raw> Any::Encode() const {
  if (!v_) return json::Raw{"null"};
  json::Raw raw;
  if (auto e = v_->Append(raw.text)) return std::unexpected(e);
  return raw;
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

std::unique_ptr<Conn> NewConn(int reader, int writer, Handler handler) {
  return std::unique_ptr<Conn>(new Conn(reader, writer, std::move(handler)));
}

Conn::Conn(int reader, int writer, Handler handler)
    : reader_(reader),
      writer_(writer),
      handler_(std::move(handler)),
      maxLine_(maxLineForTest ? maxLineForTest.load() : kMaxLine),
      idleTime_(idleTimeForTest ? base::Duration(idleTimeForTest.load()) : kIdleTime),
      stop_(base::WithCancel(base::Context())) {
  readLoop_ = std::jthread([this] { ReadLoop(); });
}

Conn::~Conn() {
  stop_.second();
  if (readLoop_.joinable()) readLoop_.join();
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

base::Error Conn::Send(Message m) {
  m.JSONRPC = "2.0";
  std::string line;
  if (auto e = json::AppendJSON(line, m)) return e;
  line += '\n';
  std::lock_guard lock(writeMu_);
  return sys::WriteAll(writer_, line);
}

base::Error Conn::NotifyRaw(std::string_view method, json::Raw params) {
  Message m;
  m.Method = method;
  m.Params = std::move(params);
  return Send(std::move(m));
}

base::Result<json::Raw> Conn::CallRaw(const base::Context& ctx, std::string_view method,
                                      json::Raw params) {
  auto slot = std::make_shared<Slot>();
  int64_t id;
  {
    std::lock_guard lock(pendingMu_);
    if (ended_) return std::unexpected(endReason_);
    id = ++lastID_;
    pending_.emplace(id, slot);
  }
  // Once the call is done with its id, a late reply finds nobody and is dropped.
  struct Forget {
    Conn* c;
    int64_t id;
    ~Forget() {
      std::lock_guard lock(c->pendingMu_);
      c->pending_.erase(id);
    }
  } forget{this, id};

  Message req;
  req.ID = id;
  req.Method = method;
  req.Params = std::move(params);
  if (auto e = Send(std::move(req))) return std::unexpected(e);

  base::WaitAny({&slot->ready, &ctx.Done()});
  if (!slot->ready.IsSet()) return std::unexpected(ctx.Err());
  if (!slot->full) return std::unexpected(Err());
  if (slot->reply.Error) return std::unexpected(slot->reply.Error->Err());
  return std::move(slot->reply.Result);
}

void Conn::ReadLoop() {
  std::string buf(std::min(kInitialBuffer, maxLine_), '\0');
  size_t start = 0, end = 0, scanned = 0;
  bool eof = false;
  base::Error reason;
  for (;;) {
    if (auto* nl = static_cast<char*>(memchr(buf.data() + scanned, '\n', end - scanned))) {
      size_t at = static_cast<size_t>(nl - buf.data());
      Dispatch(std::string_view(buf.data() + start, at - start));
      start = scanned = at + 1;
      continue;
    }
    scanned = end;
    if (eof) {
      if (start < end) Dispatch(std::string_view(buf.data() + start, end - start));
      reason = base::Error(base::ErrEOF);
      break;
    }
    // Make room: the partial line moves to the front; a full buffer grows up to the limit.
    if (start > 0) {
      memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scanned = end;
      start = 0;
    }
    if (end == buf.size()) {
      if (buf.size() >= maxLine_) {
        reason = base::Error(ErrLineTooLong);
        break;
      }
      buf.resize(std::min(buf.size() * 2, maxLine_));
    }
    auto n = sys::ReadContext(stop_.first, reader_, buf.data() + end, buf.size() - end);
    if (!n) {
      reason = n.error();
      break;
    }
    if (*n == 0) eof = true;
    end += *n;
  }

  std::map<int64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(pendingMu_);
    ended_ = true;
    endReason_ = reason;
    waiting = pending_;
  }
  for (auto& [id, slot] : waiting) slot->ready.Set();
  closed_.Set();
}

void Conn::Dispatch(std::string_view line) {
  Message m;
  if (json::Unmarshal(line, m)) return;
  if (!m.Method.empty() || !m.ID) {
    if (m.ID) {
      StartRequest(std::move(m));
    } else {
      (void)Safely(handler_, m.Method, m.Params);
    }
    return;
  }
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pendingMu_);
    if (auto it = pending_.find(*m.ID); it != pending_.end()) slot = it->second;
  }
  // Only this task fills slots, so a full one means a second reply: dropped.
  if (!slot || slot->full) return;
  slot->full = true;
  slot->reply = std::move(m);
  slot->ready.Set();
}

void Conn::StartRequest(Message m) {
  ReapWorkers();
  std::lock_guard lock(workMu_);
  requests_.push_back(std::move(m));
  if (idle_ >= static_cast<int>(requests_.size())) {
    workCv_.notify_one();
    return;
  }
  ++idle_;
  auto it = workers_.emplace(workers_.end());
  // The thread takes workMu_ first, so it cannot queue itself before it is stored.
  *it = std::jthread([this, it] { Work(it); });
}

void Conn::Work(std::list<std::jthread>::iterator self) {
  std::unique_lock lock(workMu_);
  for (;;) {
    if (!workCv_.wait_for(lock, idleTime_, [&] { return !requests_.empty() || stopping_; })) {
      --idle_;
      break;
    }
    if (requests_.empty()) break;  // stopping
    Message m = std::move(requests_.front());
    requests_.pop_front();
    --idle_;
    lock.unlock();
    Answer(m);
    lock.lock();
    ++idle_;
  }
  finished_.push_back(self);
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

void Conn::Answer(const Message& request) {
  Message reply;
  reply.ID = request.ID;
  auto value = Safely(handler_, request.Method, request.Params);
  if (!value) {
    if (auto* e = base::As<Error>(value.error())) {
      reply.Error = *e;
    } else {
      reply.Error = Error{kServerError, value.error().Text()};
    }
  } else if (auto raw = value->Encode()) {
    reply.Result = std::move(*raw);
  } else {
    reply.Error = Error{kServerError, raw.error().Text()};
  }
  (void)Send(std::move(reply));
}

}  // namespace velna::jsonrpc
