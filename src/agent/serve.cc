// The server side of the session socket. A client's first line says from which record on it
// wants the session; it is sent the kept records from there, the replay marker and then the
// live records, and it sends inputs, of which only those that fail are answered. Every other line
// but a blank one is answered "not an input", in turn with the inputs' answers: a client can tell
// by such a line of its own that the inputs before it have been dealt with.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
// The lines queued for a client, past which the next one waits for the writer: a client that
// lags is left behind in the host's log, which holds its records packed, not in copies of their
// lines, and one that sends inputs but does not read their answers is read no further.
constexpr size_t kRoom = 1 << 20;
// A client that takes nothing of what is written to it for this long has stopped reading, and
// is cut off; it reconnects from the next record it expects and is replayed what it missed.
constexpr base::Duration kClientStall = 10s;
std::atomic<base::Duration> clientStall{kClientStall};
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
  // stalled is set when the client takes nothing for the stall bound.
  outbox(int conn, base::Signal& stalled)
      : conn_(conn), stalled_(stalled), writer_([this] { write(); }) {}
  ~outbox() { close(); }  // then the writer is joined, once it has written what is queued

  // Queues the value as one line; a value that cannot be encoded is dropped. It waits while
  // the queue holds kRoom bytes, until the writer has taken them or the connection ends.
  template <class T>
  void send(const T& v) {
    std::string line;
    if (json::AppendJSON(line, v)) return;
    line += '\n';
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return queue_.size() < kRoom || ended_ || closed_; });
    if (ended_ || closed_) return;  // the connection is ending
    if (queue_.empty()) {
      queue_ = std::move(line);
    } else {
      queue_ += line;
    }
    cv_.notify_one();
  }

  // Waits until everything queued has been written, at most for the limit.
  bool flush(base::Duration limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return ended_ || (queue_.empty() && !writing_); });
  }

  // The writer ends once it has written what is queued; nothing more is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    room_.notify_all();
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
      writing_ = true;
      room_.notify_all();
      lock.unlock();
      Error err = writeWithin(batch);
      base::ClearKeeping(batch, kKeptBuffer);
      lock.lock();
      if (err) {
        // The session goes on; the connection ends when its reader notices, or now when the
        // client has stopped reading.
        queue_.clear();
        if (base::Is(err, base::ErrDeadline)) stalled_.Set();
        break;
      }
    }
    ended_ = true;
    writing_ = false;
    idle_.notify_all();
    room_.notify_all();
  }

  // Writes it all, or fails once the client has taken nothing for the stall bound.
  Error writeWithin(std::string_view data) const {
    const base::Duration stall = clientStall.load();
    auto due = std::chrono::steady_clock::now() + stall;
    while (!data.empty()) {
      ssize_t n = ::send(conn_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(size_t(n));
        due = std::chrono::steady_clock::now() + stall;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return sys::ErrnoError("send", errno);
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          due - std::chrono::steady_clock::now());
      if (left.count() <= 0) return base::Error("the client took nothing", base::ErrDeadline);
      pollfd p{conn_, POLLOUT, 0};
      if (::poll(&p, 1, int(left.count())) < 0 && errno != EINTR)
        return sys::ErrnoError("poll", errno);
    }
    return {};
  }

  const int conn_;
  base::Signal& stalled_;
  std::mutex mu_;
  std::condition_variable cv_, idle_, room_;
  std::string queue_;
  bool closed_ = false, writing_ = false, ended_ = false;
  std::jthread writer_;  // last: it starts once the rest is made
};

}  // namespace

void Host::SetClientStallForTests(base::Duration d) { clientStall = d.count() ? d : kClientStall; }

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
  base::Signal ended, behind;
  std::optional<outbox> made;
  try {
    made.emplace(fd, behind);
  } catch (const std::system_error& e) {
    return noThread(e);
  }
  outbox& box = *made;
  std::function<void()> cancel;
  try {
    cancel = Subscribe(
        from.From,
        [&](const RecPtr& rec) {
          box.send(*rec);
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
        if (json::Unmarshal(*line, in) || !in.Input) {
          box.send(errorLine{"not an input"});
        } else if (Error err = Input(*in.Input)) {
          box.send(errorLine{err.Text()});
        }
      }
      inputEnded.Set();
    });
  } catch (const std::system_error& e) {
    box.close();
    cancel();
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
  box.close();  // first: a line waiting for room goes no further
  cancel();
  sys::Shutdown(fd);  // wakes the writer and the input reader
  inputs.join();
  return result;
}

}  // namespace velna::agent
