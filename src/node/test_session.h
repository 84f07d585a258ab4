// A thread session the test drives: its events go out when the test says so, and its inputs
// are recorded.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "agent/agent.h"
#include "base/signal.h"
#include "node/threads.h"

namespace velna::node {

// Events are sent only by the test's Emit calls. Records are numbered 1, 2, 3… in emit order.
class stubSession : public agentSession {
 public:
  const base::Signal& Done() const override { return done_; }
  int ExitCode() const override { return 0; }
  base::Error Input(const agent::Input& in) override {
    std::lock_guard lock(mu_);
    inputs.push_back(in);
    return {};
  }
  // Emits an exited event, which also sets done_, so Done waits end.
  void Stop() override { Emit({.Kind = "exited"}); }
  // from is ignored: every kept record is replayed in one span, then each later Emit goes to cb.
  // Only one callback is kept, so a second subscribe replaces the first, and the returned cancel
  // does nothing.
  std::function<void()> SubscribeRuns(int64_t, RunFunc cb) override {
    std::vector<agent::RecPtr> kept;
    {
      std::lock_guard lock(mu_);
      cb_ = cb;
      kept = recs_;
    }
    if (!kept.empty()) cb(kept);
    return [] {};
  }
  void Emit(model::Event ev) {
    RunFunc cb;
    agent::RecPtr r;
    {
      std::lock_guard lock(mu_);
      // Seq is the record's position plus one, so the third Emit gets Seq 3.
      r = std::make_shared<const agent::Rec>(static_cast<int64_t>(recs_.size() + 1), ev);
      recs_.push_back(r);
      cb = cb_;
    }
    // The callback runs outside mu_, so it may call Emit or Inputs.
    if (cb) cb(agent::RecSpan(&r, 1));
    if (ev.Kind == "exited") done_.Set();
  }
  std::vector<agent::Input> Inputs() {
    std::lock_guard lock(mu_);
    return inputs;
  }

 private:
  std::mutex mu_;
  RunFunc cb_;
  std::vector<agent::RecPtr> recs_;
  std::vector<agent::Input> inputs;
  base::Signal done_;
};

}  // namespace velna::node
