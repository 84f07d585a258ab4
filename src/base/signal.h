// Signal: a one-shot event. Once set it stays set; it can be waited on with a time limit, alone
// or with others, polled through a descriptor, or watched with a callback.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>

#include "base/time.h"

namespace velna::base {

namespace detail {
struct AnyNode;
}

class Signal {
 public:
  Signal() = default;
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Set();
  bool IsSet() const;
  void Wait() const;
  bool WaitFor(Duration limit) const;  // true when set within the limit

  // A descriptor that becomes readable once the signal is set, for poll.
  int Fd() const;

  // Calls fn once the signal is set: at once when it is, else on the thread that sets it. The
  // callback may still be running when Unwatch returns, so it must own what it touches.
  using Watch = uint64_t;
  Watch OnSet(std::function<void()> fn) const;
  void Unwatch(Watch w) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable int fd_ = -1;
  mutable Watch next_ = 1;
  mutable std::map<Watch, std::function<void()>> watches_;
  // WaitAny's waiters, linked from their own stacks so that a wait allocates nothing.
  mutable detail::AnyNode* any_ = nullptr;
  friend int WaitAny(std::initializer_list<const Signal*>, std::optional<Duration>);
};

// Waits for the first of several signals: gives its index, or -1 when the limit passes first.
// Allocates nothing for up to 8 signals.
int WaitAny(std::initializer_list<const Signal*> signals,
            std::optional<Duration> limit = std::nullopt);

}  // namespace velna::base
