#include "agent/host.h"

#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "sys/env.h"
#include "sys/files.h"

namespace velna::agent {

std::string displayName(std::string_view adapter) {
  if (adapter.empty() || adapter == "claude") return "Claude Code";
  if (adapter == "codex") return "Codex";
  if (adapter == "tandril") return "Tandril CLI";
  return std::string(adapter);
}

Host::Host(std::shared_ptr<Adapter> adapter, agent::Spec spec, std::unique_ptr<agent::Codec> codec)
    : adapter_(std::move(adapter)), spec_(std::move(spec)), codec_(std::move(codec)) {}

Result<std::shared_ptr<Host>> Host::Start(std::shared_ptr<Adapter> adapter,
                                          const std::string& logDir, const agent::Spec& spec) {
  static std::once_flag sigpipe;
  std::call_once(sigpipe, sys::IgnoreSigpipe);  // a dead agent's pipe must give an error

  CommandLine cmd = TRY(adapter->Command(spec));
  if (cmd.Args.empty()) return std::unexpected(base::Errorf("{} has no command", adapter->Name()));
  auto codec = adapter->Codec(spec);
  std::shared_ptr<Host> h(new Host(adapter, spec, std::move(codec)));
  if (dynamic_cast<Server*>(adapter.get())) {
    // Sessions served over a WebSocket start through their own mode, which is not built yet.
    return std::unexpected(
        base::Errorf("{} serves its sessions, which this host can't run yet", adapter->Name()));
  }
  TRY(h->startStandard(logDir, cmd));
  return h;
}

Error Host::startStandard(const std::string& logDir, const CommandLine& cmd) {
  ready_.Set();
  openLogs(logDir);
  auto proc = sys::Process::Start(sys::Cmd{.Args = cmd.Args,
                                           .Env = cmd.Env,
                                           .Dir = spec_.Dir,
                                           .NewGroup = true,
                                           .In = sys::Stdio::Piped(),
                                           .Out = sys::Stdio::Piped(),
                                           .Err = sys::Stdio::Piped()});
  if (!proc) {
    closeLogs();
    return proc.error();
  }
  proc_ = std::move(*proc);
  input_ = std::move(proc_->Stdin());
  stdout_ = std::move(proc_->Stdout());
  stderr_ = std::move(proc_->Stderr());

  // The tasks keep the host alive until the program has ended and its last record is out.
  auto self = shared_from_this();
  tasks_.emplace_back([self] { self->readErrors(); });
  tasks_.emplace_back([self] { self->readOutput(); });
  tasks_.emplace_back([self] { self->wait(); });

  std::vector<std::string> lines;
  {
    std::lock_guard lock(codecMu_);
    lines = codec_->Open();
  }
  for (const auto& l : lines)
    if (write(l)) break;
  return {};
}

Host::~Host() {
  // The last reference is dropped by one of the host's own tasks when it finishes (or by the
  // owner once they have all ended); a task can't join itself.
  for (auto& t : tasks_) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
  tasks_.clear();
}

void Host::openLogs(const std::string& logDir) {
  if (logDir.empty() || spec_.ID.empty()) return;
  if (sys::MkdirAll(logDir, 0700)) return;
  auto ev = sys::OpenAppend(sys::Join({logDir, spec_.ID + ".events.jsonl"}), 0600);
  auto raw = sys::OpenAppend(sys::Join({logDir, spec_.ID + ".raw.jsonl"}), 0600);
  std::lock_guard lock(stateMu_);
  if (ev) eventLog_ = std::move(*ev);
  if (raw) rawLog_ = std::move(*raw);
}

void Host::closeLogs() {
  std::lock_guard lock(stateMu_);
  eventLog_.Close();
  rawLog_.Close();
}

void Host::rawLog(std::string_view dir, std::string_view line) {
  {
    std::lock_guard lock(stateMu_);
    if (!rawLog_.valid()) return;
  }
  // Keys in sorted order: d, then l or s, then t.
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("d");
  w.String(dir);
  if (json::Valid(line)) {
    w.Key("l");
    w.RawText(line);
  } else {
    w.Key("s");
    w.String(line);
  }
  w.Key("t");
  w.Int(base::UnixMilli(base::Now()));
  w.EndObject();
  out += '\n';
  std::lock_guard lock(stateMu_);
  if (rawLog_.valid()) (void)sys::WriteAll(rawLog_.get(), out);
}

void Host::readOutput() {
  sys::LineReader reader(stdout_.get(), 64 * 1024);
  for (;;) {
    auto line = reader.Next();
    if (!line) break;
    handleLine(std::move(*line));
  }
  outputEnded_.Set();
}

void Host::handleLine(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (line.empty()) return;
  rawLog("out", line);
  Parsed parsed;
  {
    std::lock_guard lock(codecMu_);
    parsed = codec_->Parse(line);
  }
  for (const auto& l : parsed.Lines) (void)write(l);
  for (auto& ev : parsed.Events) {
    if (ev.Kind == model::kind::Started) {
      std::lock_guard lock(stateMu_);
      started_ = true;
    }
    emit(std::move(ev));
  }
}

void Host::readErrors() {
  sys::LineReader reader(stderr_.get(), 4096, kMaxErrLine, /*split=*/true);
  for (;;) {
    auto line = reader.Next();
    if (!line) break;
    if (!line->empty() && line->back() == '\r') line->pop_back();
    rawLog("err", *line);
    std::lock_guard lock(stateMu_);
    tail_.push_back(std::move(*line));
    if (tail_.size() > kTailLines) tail_.erase(tail_.begin() + kTailHead);
  }
}

void Host::wait() {
  outputEnded_.Wait();
  sys::ExitStatus st = proc_->Wait();
  std::string text;
  std::vector<std::string> tail;
  {
    std::lock_guard lock(stateMu_);
    exitCode_ = st.exited ? st.code : -1;
    tail.assign(tail_.begin(), tail_.end());
    if (!closing_) {
      if (Error err = st.Err()) {
        text = displayName(adapter_->Name()) + " exited: " + err.Text();
      } else if (sent_ && !started_) {
        text = displayName(adapter_->Name()) + " ended before its session started";
      }
    }
  }
  if (!text.empty()) {
    if (!tail.empty()) {
      text += '\n';
      text += base::Join(tail, "\n");
    }
    base::Logf("{} session {} in {}: {}", adapter_->Name(), spec_.ID, spec_.Dir, text);
  }
  emit(model::Event{.Kind = std::string(model::kind::Exited), .Text = text});
  closeLogs();
  done_.Set();
}

Error Host::write(const std::string& line) {
  if (done_.IsSet()) return Error("the session has ended");
  int first = base::WaitAny({&ready_, &done_}, kReadyLimit);
  if (first == 1) return Error("the session has ended");
  if (first < 0) return Error("the agent didn't start listening within a minute");
  if (dialErr_) return dialErr_;
  rawLog("in", line);
  std::lock_guard lock(writeMu_);
  if (!input_.valid()) return Error("write: file already closed");
  std::string out = line + "\n";
  return sys::WriteAll(input_.get(), out);
}

Error Host::Input(const agent::Input& in) {
  if (done_.IsSet()) return Error("the session has ended");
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
  for (auto& ev : enc.Events) emit(std::move(ev));
  for (const auto& l : enc.Lines) {
    if (Error err = write(l)) {
      if (in.Kind == "send")
        emit(model::Event{.Kind = std::string(model::kind::Turn),
                          .Text = "Couldn't send: " + err.Text(),
                          .Failed = true});
      return err;
    }
  }
  return {};
}

void Host::trim() {
  if (records_.size() <= kMaxRecords) return;
  if (deltas_ > 0) {
    size_t half = records_.size() / 2;
    std::deque<std::shared_ptr<const Rec>> kept;
    for (size_t i = 0; i < records_.size(); ++i) {
      if (i < half && records_[i]->Event.Kind == model::kind::Delta) {
        --deltas_;
        continue;
      }
      kept.push_back(std::move(records_[i]));
    }
    records_.swap(kept);
  }
  while (records_.size() > kMaxRecords) {
    if (records_.front()->Event.Kind == model::kind::Delta) --deltas_;
    records_.pop_front();
  }
}

void Host::emit(model::Event ev) {
  std::vector<std::shared_ptr<Sub>> claimed;
  {
    std::lock_guard lock(stateMu_);
    auto rec = std::make_shared<const Rec>(Rec{nextSeq_++, std::move(ev)});
    records_.push_back(rec);
    if (rec->Event.Kind == model::kind::Delta) ++deltas_;
    trim();
    if (eventLog_.valid()) {
      std::string line;
      if (!json::AppendJSON(line, *rec)) {
        line += '\n';
        (void)sys::WriteAll(eventLog_.get(), line);
      }
    }
    // Queued in sequence order under the lock; whoever drains a subscriber delivers in order.
    for (auto& [id, sub] : subs_) {
      sub->queue.push_back(rec);
      if (!sub->draining) {
        sub->draining = true;
        claimed.push_back(sub);
      }
    }
  }
  for (auto& sub : claimed) drain(sub);
}

void Host::drain(const std::shared_ptr<Sub>& sub) {
  for (;;) {
    std::deque<std::shared_ptr<const Rec>> batch;
    {
      std::lock_guard lock(stateMu_);
      if (sub->queue.empty() || sub->cancelled) {
        sub->draining = false;
        return;
      }
      batch.swap(sub->queue);
    }
    for (const auto& rec : batch) sub->cb(*rec);
  }
}

std::function<void()> Host::Subscribe(int64_t from, Callback cb) {
  auto sub = std::make_shared<Sub>();
  sub->cb = std::move(cb);
  sub->draining = true;  // this call replays, and keeps delivering until it catches up
  uint64_t id;
  {
    std::lock_guard lock(stateMu_);
    auto first = std::lower_bound(records_.begin(), records_.end(), from,
                                  [](const auto& r, int64_t seq) { return r->Seq < seq; });
    sub->queue.assign(first, records_.end());
    id = nextSub_++;
    subs_.emplace(id, sub);
  }
  drain(sub);
  std::weak_ptr<Host> weak = weak_from_this();
  return [weak, id, sub] {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard lock(h->stateMu_);
    sub->cancelled = true;
    sub->queue.clear();
    h->subs_.erase(id);
  };
}

void Host::Stop() {
  {
    std::lock_guard lock(stateMu_);
    if (closing_) return;
    closing_ = true;
  }
  {
    std::lock_guard lock(writeMu_);
    input_.Close();
  }
  if (!proc_) return;
  (void)proc_->Kill();
  tasks_.emplace_back([self = shared_from_this()] {
    if (!self->done_.WaitFor(kKillAgain)) (void)self->proc_->Kill();
  });
}

int Host::ExitCode() const {
  std::lock_guard lock(stateMu_);
  return exitCode_;
}

std::vector<std::shared_ptr<const Rec>> Host::Records() const {
  std::lock_guard lock(stateMu_);
  return {records_.begin(), records_.end()};
}

}  // namespace velna::agent
