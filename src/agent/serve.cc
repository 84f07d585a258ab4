// The server side of the session socket. A client's first line says from which record on it
// wants the session; it is sent the kept records from there, the replay marker and then the
// live records, and it sends inputs, of which only those that fail are answered. Every other line
// but a blank one is answered "not an input", in turn with the inputs' answers: a client can tell
// by such a line of its own that the inputs before it have been dealt with.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agent/host.h"
#include "base/strings.h"
#include "json/json.h"
#include "sys/net.h"

namespace velna::agent {

namespace {

using namespace std::chrono_literals;

// How long the end of the session waits for a client's queue to drain.
constexpr base::Duration kFlushLimit = 2s;
// A client may fall this many lines behind before it is cut off; it reconnects from the next
// record it expects and is replayed what it missed. Twice the kept records leaves room for a
// whole replay beside the live records.
constexpr size_t kMaxQueued = 2 * Host::kMaxRecords;
std::atomic<size_t> maxQueued{kMaxQueued};
// A batch buffer that grew past this for a long line is let go once written.
constexpr size_t kKeptBuffer = 1 << 20;

struct fromLine {
  int64_t From = 0;
  static constexpr auto JsonFields() { return json::Fields(json::Field("from", &fromLine::From)); }
};
struct inputLine {
  std::optional<agent::Input> Input;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("input", &inputLine::Input));
  }
};
struct errorLine {
  std::string Error;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("error", &errorLine::Error));
  }
};
struct replayedLine {
  bool Replayed = true;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("replayed", &replayedLine::Replayed));
  }
};

// The lines queued for one client, written by a task of its own, so that the host's tasks
// never wait for the client. Lines that are queued together go out in one write.
class outbox {
 public:
  explicit outbox(int conn) : conn_(conn), writer_([this] { write(); }) {}
  ~outbox() { close(); }  // then the writer is joined, once it has written what is queued

  // Queues the value as one line; false once the client has fallen too far behind (for good:
  // a gap would follow otherwise). A value that cannot be encoded is dropped.
  template <class T>
  bool send(const T& v) {
    std::string line;
    if (json::AppendJSON(line, v)) return true;
    line += '\n';
    std::lock_guard lock(mu_);
    if (ended_) return true;  // the writer is gone: the connection is ending
    if (full_ || lines_ >= maxQueued.load(std::memory_order_relaxed)) {
      full_ = true;
      return false;
    }
    if (queue_.empty()) {
      queue_ = std::move(line);
    } else {
      queue_ += line;
    }
    ++lines_;
    cv_.notify_one();
    return true;
  }

  // Waits until everything queued has been written, at most for the limit.
  bool flush(base::Duration limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return ended_ || (queue_.empty() && !writing_); });
  }

  // The writer ends once it has written what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  void write() {
    std::string batch;
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        writing_ = false;
        idle_.notify_all();
        if (closed_) break;
        cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
        continue;
      }
      batch.swap(queue_);
      lines_ = 0;
      writing_ = true;
      lock.unlock();
      Error err = sys::WriteAll(conn_, batch);
      base::ClearKeeping(batch, kKeptBuffer);
      lock.lock();
      if (err) {
        // The session goes on; the connection ends when its reader notices.
        queue_.clear();
        break;
      }
    }
    ended_ = true;
    writing_ = false;
    idle_.notify_all();
  }

  const int conn_;
  std::mutex mu_;
  std::condition_variable cv_, idle_;
  std::string queue_;
  size_t lines_ = 0;
  bool closed_ = false, writing_ = false, ended_ = false, full_ = false;
  std::jthread writer_;  // last: it starts once the rest is made
};

}  // namespace

void Host::SetClientLagForTests(size_t lines) { maxQueued = lines; }

Error Host::Serve(sys::Fd conn) {
  const int fd = conn.get();
  sys::LineReader reader(fd, 64 * 1024);  // lines of any length: the buffer grows
  auto first = reader.Next();
  if (!first) return first.error();
  fromLine from;
  if (Error err = json::Unmarshal(*first, from))
    return base::Wrapf(err, "the first line isn't {{\"from\": N}}: {}", err.Text());

  // A thread that can't be had ends this client, never the process.
  auto noThread = [](const std::system_error& e) {
    return Error(fmt::format("no thread for this client: {}", e.what()));
  };
  std::optional<outbox> made;
  try {
    made.emplace(fd);
  } catch (const std::system_error& e) {
    return noThread(e);
  }
  outbox& box = *made;
  base::Signal ended, behind;
  std::function<void()> cancel;
  try {
    cancel = Subscribe(
        from.From,
        [&](const RecPtr& rec) {
          if (!box.send(*rec)) return behind.Set();
          if (rec->Event.Kind == model::kind::Exited) ended.Set();
        },
        [&](int64_t) { behind.Set(); });
  } catch (const std::system_error& e) {
    box.close();
    sys::Shutdown(fd);  // wakes the writer
    return noThread(e);
  }
  box.send(replayedLine{});

  base::Signal inputEnded;
  Error readErr;
  std::jthread inputs;
  try {
    inputs = std::jthread([&] {
      for (;;) {
        auto line = reader.Next();
        if (!line) {
          if (!base::Is(line.error(), base::ErrEOF)) readErr = line.error();
          break;
        }
        if (base::TrimSpace(*line).empty()) continue;
        inputLine in;
        bool sent = true;
        if (json::Unmarshal(*line, in) || !in.Input) {
          sent = box.send(errorLine{"not an input"});
        } else if (Error err = Input(*in.Input)) {
          sent = box.send(errorLine{err.Text()});
        }
        if (!sent) behind.Set();
      }
      inputEnded.Set();
    });
  } catch (const std::system_error& e) {
    cancel();
    box.close();
    sys::Shutdown(fd);  // wakes the writer
    return noThread(e);
  }

  // A session that is over has given this client all it will get once the host is done, also
  // when the client asked only for records past its end.
  Error result;
  switch (base::WaitAny({&ended, &Done(), &inputEnded, &behind})) {
    case 0:
    case 1: box.flush(kFlushLimit); break;
    case 2: result = readErr; break;
    default: result = Error("the client fell too far behind and was cut off");
  }
  cancel();
  box.close();
  sys::Shutdown(fd);  // wakes the writer and the input reader
  inputs.join();
  return result;
}

}  // namespace velna::agent
