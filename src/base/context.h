// Context stands for Go's context: cancelled by its owner, its parent or a deadline, with a done
// signal and an error ("context canceled", "context deadline exceeded").
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/signal.h"
#include "base/time.h"

namespace velna::base {

class Context {
 public:
  Context();  // the background context, never cancelled
  const Signal& Done() const;
  Error Err() const;  // none while the context runs
  bool Canceled() const { return Done().IsSet(); }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithTimeout(const Context&, Duration);
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration limit);

// Runs fn after the duration on the shared timer thread, unless cancelled first.
class Timer {
 public:
  Timer() = default;
  static Timer After(Duration d, std::function<void()> fn);
  void Stop();  // the callback will not start after this returns (it may be running)

 private:
  uint64_t id_ = 0;
};

}  // namespace velna::base
