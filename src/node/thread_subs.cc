// A thread's subscribers: each run of events is handed to the live ones as the thread applies
// it; one that is not level with the thread (it is replaying the log, another task hands it a
// run, or it refused one) takes what it missed from the thread's feed, at its own pace.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "node/node.h"
#include "node/threads.h"

namespace velna::node {

namespace {
// About how many bytes the line of a replayed event makes, for a subscriber's bound: the log
// holds mostly deltas, and weighing each would mean making it again.
constexpr uint64_t kReplayWeight = 160;

// The events that a run caught up from the log or the feed makes again, in one block of pages
// of their own that its events share: a subscriber that catches up makes hundreds at a time,
// and never holds them all, but the heap of the task that made them would keep that much. While
// subscribers catch up, a few blocks let go by every holder are kept for the next runs, which
// then map and fault in no pages of their own; once a catch-up has ended and no made run is
// held, they go too.
struct madeEvents {
  static constexpr size_t kKept = 2;
  std::vector<model::Event, sys::PageAllocator<model::Event>> events;
};

struct spareMade {
  std::mutex mu;
  std::vector<std::unique_ptr<madeEvents>> list;
  size_t held = 0;                 // blocks taken and not yet let go
  std::atomic<bool> ended{false};  // a catch-up ended and none began since; set under mu
};

spareMade& spares() {
  // Never destroyed: made events may be let go by tasks still running at exit.
  static auto* s = new spareMade;
  return *s;
}

std::shared_ptr<madeEvents> takeMade(size_t n) {
  std::unique_ptr<madeEvents> m;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    ++s.held;
    s.ended.store(false, std::memory_order_relaxed);
    if (!s.list.empty()) {
      m = std::move(s.list.back());
      s.list.pop_back();
    }
  }
  if (!m) m = std::make_unique<madeEvents>();
  m->events.reserve(n);  // never moves once made: the run points into it
  return std::shared_ptr<madeEvents>(m.release(), [](madeEvents* m) {
    std::unique_ptr<madeEvents> owned(m);
    owned->events.clear();
    std::vector<std::unique_ptr<madeEvents>> gone;  // unmapped out of the lock
    auto& s = spares();
    std::lock_guard lock(s.mu);
    if (--s.held == 0 && s.ended.load(std::memory_order_relaxed))
      gone.swap(s.list);
    else if (s.list.size() < madeEvents::kKept)
      s.list.push_back(std::move(owned));
  });
}

// A subscriber is level with its thread or gone: the spare blocks go once no run holds one.
// Each live run that leaves its subscriber level comes here; once a catch-up has ended and none
// has begun since, the spares are gone or go with the last run held, and there is nothing to do.
// Should a catch-up begin meanwhile, its own end comes here again.
void catchUpEnded() {
  auto& s = spares();
  if (s.ended.load(std::memory_order_relaxed)) return;
  std::vector<std::unique_ptr<madeEvents>> gone;
  std::lock_guard lock(s.mu);
  s.ended.store(true, std::memory_order_relaxed);
  if (s.held == 0) gone.swap(s.list);
}

EventRunPtr madeRun(const std::vector<model::Kept>& batch) {
  auto run = std::make_shared<EventRun>();
  run->events.reserve(batch.size());
  std::shared_ptr<madeEvents> made;
  for (const auto& k : batch) {
    if (!k.packed()) {
      run->events.push_back(k.event());  // kept whole: shared as it is
      continue;
    }
    if (!made) made = takeMade(batch.size());
    made->events.push_back(k.value());
    run->events.emplace_back(made, &made->events.back());
  }
  return run;
}
}  // namespace

void thread::emit(std::vector<incoming> events, uint64_t gen) {
  auto run = std::make_shared<EventRun>();
  run->events.reserve(events.size());
  for (const auto& in : events) run->events.push_back(in.ev);
  std::vector<std::shared_ptr<sub>> live;
  std::vector<std::shared_ptr<base::Signal>> ended;
  uint64_t first;
  bool keep = false;
  {
    std::lock_guard lock(mu);
    first = feed.head();
    for (auto& in : events) {
      if (auto e = apply(*in.ev, gen)) ended.push_back(std::move(e));
      const uint64_t weight = lineWeight(*in.ev);
      auto kept = model::Kept::Of(std::move(in.ev), std::move(in.small));
      feed.push(kept, weight);
      log.push(std::move(kept));
    }
    for (auto& [num, s] : subs) {
      if (s->draining || s->parked || s->pos != first) continue;
      s->draining = true;
      live.push_back(s);
    }
    releaseFeed();
    keep = std::exchange(specChanged, false);
  }
  if (keep) keepSpec(*this);
  for (auto& e : ended) e->Set();
  for (auto& s : live) deliver(s, run, first);
}

bool thread::give(sub& s, const EventRunPtr& run) {
  std::lock_guard deliver(s.deliverMu);
  if (s.cancelled) return false;
  s.deliverer = std::this_thread::get_id();
  const bool took = s.cb(run);
  s.deliverer = std::thread::id{};
  return took;
}

thread::after thread::settle(sub& s, bool took) {
  if (took || !s.pacing || s.cancelled) return after::advance;
  // It asked to resume while it was refusing: it has room again.
  if (std::exchange(s.resumeAsked, false)) return after::retry;
  // It takes the run from the feed once it resumes.
  s.parked = true;
  s.draining = false;
  return after::park;
}

void thread::deliver(const std::shared_ptr<sub>& s, const EventRunPtr& run, uint64_t first) {
  const bool took = give(*s, run);
  {
    std::lock_guard lock(mu);
    const after next = settle(*s, took);
    if (next == after::park) return;
    if (next == after::advance) s->pos = first + run->events.size();
    if (s->cancelled || s->pos == feed.head()) {
      s->draining = false;
      releaseFeed();
      return;
    }
  }
  drain(s);  // what another task applied meanwhile
}

void thread::drain(const std::shared_ptr<sub>& s) {
  std::vector<model::Kept> batch;
  for (;;) {
    bool replaying;
    std::function<void()> caughtUp;
    {
      std::lock_guard lock(mu);
      batch.clear();
      replaying = s->replayed < s->replay.size();
      if (s->cancelled) {
        s->draining = false;
        s->replay = {};
      } else if (replaying) {
        const size_t end = std::min(s->replay.size(), s->replayed + kCatchUpRun);
        batch.assign(s->replay.begin() + static_cast<ptrdiff_t>(s->replayed),
                     s->replay.begin() + static_cast<ptrdiff_t>(end));
      } else {
        if (!s->replay.empty()) s->replay = {}, s->replayed = 0;
        feed.read(s->pos, kCatchUpRun, batch);
        if (batch.empty()) {
          // Level: from now on each run is handed over as the thread applies it.
          s->draining = false;
          s->resumeAsked = false;
          if (!s->caughtUp && s->pacing) caughtUp = s->pacing->caughtUp;
          s->caughtUp = true;
          releaseFeed();
        }
      }
    }
    if (batch.empty()) {  // cancelled, or level
      catchUpEnded();
      if (caughtUp) caughtUp();
      return;
    }
    const bool took = give(*s, madeRun(batch));
    std::lock_guard lock(mu);
    const after next = settle(*s, took);
    if (next == after::park) return;
    if (next == after::retry) continue;
    if (replaying)
      s->replayed += batch.size();
    else
      s->pos += batch.size();
  }
}

void thread::releaseFeed() {
  uint64_t low = feed.head();
  for (const auto& [num, s] : subs) low = std::min(low, s->pos);
  feed.release(low);
}

base::Result<base::CancelFunc> Node::SubscribeRuns(const std::string& id, RunCallback cb,
                                                   std::shared_ptr<RunPacing> pacing) {
  auto t = TRY(threadOf(id));
  t->reloadIfIdle();
  auto s = std::make_shared<thread::sub>();
  s->cb = std::move(cb);
  s->pacing = pacing;
  std::weak_ptr<thread> wt = t;
  std::weak_ptr<thread::sub> ws = s;
  if (pacing) {
    pacing->resume = [wt, ws] {
      auto t = wt.lock();
      auto s = ws.lock();
      if (!t || !s) return;
      {
        std::lock_guard lock(t->mu);
        if (s->cancelled) return;
        // A task hands it a run now: it may be refusing one for the room it has now.
        if (s->draining) {
          s->resumeAsked = true;
          return;
        }
        if (!s->parked) return;
        s->parked = false;
        s->draining = true;
      }
      t->drain(s);
    };
    pacing->behind = [wt, ws]() -> std::pair<size_t, uint64_t> {
      auto t = wt.lock();
      auto s = ws.lock();
      if (!t || !s) return {0, 0};
      std::lock_guard lock(t->mu);
      const size_t replay = s->replay.size() - std::min(s->replayed, s->replay.size());
      const uint64_t ahead = t->feed.head() - std::min(s->pos, t->feed.head());
      return {replay + ahead, replay * kReplayWeight + t->feed.weightFrom(s->pos)};
    };
  }
  uint64_t num;
  {
    std::lock_guard lock(t->mu);
    s->replay = t->log.copy<sys::PageAllocator<model::Kept>>();
    s->pos = t->feed.head();
    s->draining = true;  // this call replays, then hands over what came meanwhile
    num = ++t->next;
    t->subs.emplace(num, s);
  }
  t->drain(s);
  return thread::cancelOf(wt, num, s);
}

base::CancelFunc thread::cancelOf(std::weak_ptr<thread> wt, uint64_t num, std::shared_ptr<sub> s) {
  return base::CancelFunc([wt = std::move(wt), num, s = std::move(s)] {
    s->cancelled = true;
    if (auto t = wt.lock()) {
      std::lock_guard lock(t->mu);
      t->subs.erase(num);
      if (!s->draining) s->replay = {};
      t->releaseFeed();
    }
    catchUpEnded();
    // No callback after the cancel: wait for a run under way on another task.
    if (s->deliverer.load() != std::this_thread::get_id()) std::lock_guard wait(s->deliverMu);
  });
}

base::CancelFunc thread::follow(RunCallback cb) {
  auto s = std::make_shared<sub>();
  s->cb = std::move(cb);
  uint64_t num;
  {
    std::lock_guard lock(mu);
    s->pos = feed.head();
    num = ++next;
    subs.emplace(num, s);
  }
  return cancelOf(weak_from_this(), num, s);
}

base::Result<base::CancelFunc> Node::SubscribeThread(const std::string& id, EventCallback cb) {
  return SubscribeRuns(id, [cb = std::move(cb)](const EventRunPtr& run) {
    for (const auto& ev : run->events) cb(ev);
  });
}

}  // namespace velna::node
