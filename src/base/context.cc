/*
 * Cancellation tree: every context points at a shared State holding a done signal, the first
 * error, a link to its parent and an optional timer. Child hooks a callback on the parent's done
 * signal that cancels the child with the parent's kind. WithTimeout also schedules a cancel with
 * the deadline kind on one process-wide timer thread. Callbacks hold weak pointers, so a pending
 * timer or a parent's watch never keeps a child's state alive.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velna::base {

struct Context::State {
  Signal done;
  std::mutex mu;
  Error err;
  std::shared_ptr<State> parent;
  Signal::Watch parentWatch = 0;
  Timer timer;

  // The first cancel wins; later calls return at the error check. The timer and watch are copied
  // under mu and used after it is released, because callbacks on done call Kind, which takes mu.
  void Cancel(const ErrorKind& kind) {
    Timer t;
    Signal::Watch watch;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = Error(kind);
      t = timer;
      watch = parentWatch;
    }
    done.Set();
    if (parent) parent->done.Unwatch(watch);
    t.Stop();
  }
  // Children inherit only these two kinds, so a parent that timed out passes "deadline exceeded"
  // down and anything else becomes "canceled".
  const ErrorKind& Kind() {
    std::lock_guard lock(mu);
    return Is(err, ErrDeadline) ? ErrDeadline : ErrCanceled;
  }
};

namespace {
// One shared state that nothing cancels, so the default context never ends.
std::shared_ptr<Context::State> Background() {
  static auto bg = std::make_shared<Context::State>();
  return bg;
}

// A child is cancelled with its parent's error when the parent ends first.
std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  // The background never ends, so a direct child needs no watch on it.
  if (parent == Background()) return s;
  s->parent = parent;
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weakParent = parent;
  auto watch = parent->done.OnSet([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (c && p) c->Cancel(p->Kind());
  });
  // Cancel reads parentWatch under mu, so it is stored under the same lock.
  std::lock_guard lock(s->mu);
  s->parentWatch = watch;
  return s;
}

// One thread runs every timer. queue_ orders deadlines, and fns_ holds the callbacks still live by
// id. Remove erases only the callback; the stale queue entry is dropped when it comes due.
class TimerThread {
 public:
  static TimerThread& Get() {
    static TimerThread t;
    return t;
  }
  uint64_t Add(Duration d, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    auto when = std::chrono::steady_clock::now() + d;
    queue_.emplace(when, id);
    fns_.emplace(id, std::move(fn));
    // Wakes Run so it rechecks whether the new entry is now the earliest.
    cv_.notify_all();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    fns_.erase(id);
  }

 private:
  // thread_ is declared last, so the mutex and maps exist before Run starts, and on destruction
  // the thread is joined before they go.
  TimerThread() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~TimerThread() {
    thread_.request_stop();
    cv_.notify_all();
  }
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, stop, [&] { return !queue_.empty(); });
        continue;
      }
      auto [when, id] = *queue_.begin();
      if (std::chrono::steady_clock::now() < when) {
        // Sleeps until the head deadline, or until an entry due earlier than that head is added.
        cv_.wait_until(lock, stop, when, [&] { return queue_.begin()->first < when; });
        continue;
      }
      queue_.erase(queue_.begin());
      auto it = fns_.find(id);
      if (it == fns_.end()) continue;
      auto fn = std::move(it->second);
      fns_.erase(it);
      // The callback runs without mu_, because a context's Cancel calls Timer::Stop, which locks
      // mu_ through Remove.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, uint64_t> queue_;
  std::map<uint64_t, std::function<void()>> fns_;
  uint64_t next_ = 1;
  std::jthread thread_;
};
}  // namespace

// Ids start at 1, so id_ 0 marks a Timer that was never scheduled, and Stop on it does nothing.
Timer Timer::After(Duration d, std::function<void()> fn) {
  Timer t;
  t.id_ = TimerThread::Get().Add(d, std::move(fn));
  return t;
}

void Timer::Stop() {
  if (id_) TimerThread::Get().Remove(id_);
}

Context::Context() : s_(Background()) {}

const Signal& Context::Done() const { return s_->done; }

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Child(parent.s_);
  // The cancel function holds a strong reference, so the state lives at least as long as the
  // function.
  return {Context(s), [s] { s->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration limit) {
  auto s = Child(parent.s_);
  std::weak_ptr<Context::State> weak = s;
  // The timer holds a weak pointer, so a context dropped before its deadline is simply skipped
  // when the timer fires.
  auto timer = Timer::After(limit, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadline);
  });
  std::lock_guard lock(s->mu);
  s->timer = timer;
  return {Context(s), [s] { s->Cancel(ErrCanceled); }};
}

}  // namespace velna::base
