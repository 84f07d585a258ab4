/*
 * Implements the one-shot Signal. Set flips set_ once under mu_, bumps the eventfd if one exists
 * and wakes each WaitAny waiter linked on any_; after unlocking it wakes plain waiters through cv_
 * and runs the OnSet callbacks. WaitAny links one node per signal from its own stack into each
 * signal's any_ list, sleeps on its own condition variable, and unlinks under each signal's lock
 * before returning.
 */
#include "base/signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <vector>

namespace velna::base {

namespace detail {
struct AnyWaiter {
  std::mutex mu;
  std::condition_variable cv;
  // Index of the first signal seen set, or -1; only the first writer keeps it.
  int first = -1;
};
struct AnyNode {
  AnyNode* prev = nullptr;
  AnyNode* next = nullptr;
  AnyWaiter* w = nullptr;
  int index = 0;
  bool linked = false;
};
}  // namespace detail

Signal::~Signal() {
  if (fd_ >= 0) close(fd_);
}

void Signal::Set() {
  std::map<Watch, std::function<void()>> watches;
  {
    std::lock_guard lock(mu_);
    // A second Set returns here, so waiters are woken and callbacks run only once.
    if (set_) return;
    set_ = true;
    if (fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(fd_, &one, sizeof one);
    }
    // Callbacks are moved out under the lock and called after it is released, so one may call back
    // into this Signal.
    watches.swap(watches_);
    // Woken under mu_: a waiter leaves only after unlinking under mu_, so its stack is live here.
    for (detail::AnyNode* n = any_; n; n = n->next) {
      n->linked = false;
      {
        std::lock_guard wl(n->w->mu);
        if (n->w->first < 0) n->w->first = n->index;
      }
      n->w->cv.notify_one();
    }
    any_ = nullptr;
  }
  cv_.notify_all();
  for (auto& [id, fn] : watches) fn();
}

bool Signal::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Signal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Signal::WaitFor(Duration limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return set_; });
}

int Signal::Fd() const {
  std::lock_guard lock(mu_);
  if (fd_ < 0) {
    // Starts at 1 when already set, so a late poller still finds it readable.
    fd_ = eventfd(set_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return fd_;
}

Signal::Watch Signal::OnSet(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      // Ids start at 1, so the 0 returned for an already-set signal names no watch.
      Watch id = next_++;
      watches_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Unwatch(Watch w) const {
  std::lock_guard lock(mu_);
  watches_.erase(w);
}

int WaitAny(std::initializer_list<const Signal*> signals, std::optional<Duration> limit) {
  detail::AnyWaiter w;
  std::array<detail::AnyNode, 8> small;
  std::vector<detail::AnyNode> large;
  detail::AnyNode* nodes = small.data();
  if (signals.size() > small.size()) {
    large.resize(signals.size());
    nodes = large.data();
  }
  int linked = 0;
  for (const Signal* s : signals) {
    std::lock_guard lock(s->mu_);
    // A signal already set ends the linking: the signals after it get no node, and the wait below
    // returns at once with that signal's index.
    if (s->set_) {
      std::lock_guard wl(w.mu);
      if (w.first < 0) w.first = linked;
      break;
    }
    detail::AnyNode& n = nodes[linked];
    n.w = &w;
    n.index = linked++;
    n.next = s->any_;
    if (n.next) n.next->prev = &n;
    s->any_ = &n;
    n.linked = true;
  }
  int result;
  {
    std::unique_lock lock(w.mu);
    auto ready = [&] { return w.first >= 0; };
    if (limit)
      w.cv.wait_for(lock, *limit, ready);
    else
      w.cv.wait(lock, ready);
    result = w.first;
  }
  // Under each signal's lock, so no Set can still reach this stack afterwards.
  int i = 0;
  for (const Signal* s : signals) {
    if (i == linked) break;
    detail::AnyNode& n = nodes[i++];
    std::lock_guard lock(s->mu_);
    // Set cleared this node's link when it emptied the whole list, so there is nothing to unlink.
    if (!n.linked) continue;
    if (n.prev)
      n.prev->next = n.next;
    else
      s->any_ = n.next;
    if (n.next) n.next->prev = n.prev;
  }
  return result;
}

}  // namespace velna::base
