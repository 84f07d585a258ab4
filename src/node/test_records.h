// Records as a session's subscriber gets them, for the tests of core-hosted sessions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "node/threads.h"

namespace velna::node {

// The bound for waitFor and wait. After it, they give false and -1 respectively.
inline constexpr auto kRecordsWait = std::chrono::seconds(30);

// Records as a subscriber gets them.
class collector {
 public:
  // func takes records one at a time, and runs takes whole spans. Both append to the same list and
  // wake the same waiters, so a test may use either.
  agentSession::RecFunc func() {
    return [this](const agent::RecPtr& r) {
      std::lock_guard lock(mu_);
      recs_.push_back(r);
      cv_.notify_all();
    };
  }
  agentSession::RunFunc runs() {
    return [this](agent::RecSpan recs) {
      std::lock_guard lock(mu_);
      recs_.insert(recs_.end(), recs.begin(), recs.end());
      cv_.notify_all();
    };
  }
  // Gives true once at least n records have arrived, false after kRecordsWait.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kRecordsWait, [&] { return recs_.size() >= n; });
  }
  // Waits until a record from position `from` on matches; gives its position, or -1.
  int wait(const std::function<bool(const model::Event&)>& match, size_t from = 0) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, kRecordsWait, [&] {
      for (size_t i = from; i < recs_.size(); ++i)
        if (match(recs_[i]->Event)) return found = static_cast<int>(i), true;
      return false;
    });
    return found;
  }
  std::vector<agent::RecPtr> all() {
    std::lock_guard lock(mu_);
    return recs_;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return recs_.size();
  }
  std::vector<int64_t> seqs() {
    std::lock_guard lock(mu_);
    std::vector<int64_t> out;
    for (auto& r : recs_) out.push_back(r->Seq);
    return out;
  }
  std::vector<std::string> kinds() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& r : recs_) out.push_back(r->Event.Kind);
    return out;
  }
  // Gives null when nothing has been received.
  agent::RecPtr last() {
    std::lock_guard lock(mu_);
    return recs_.empty() ? nullptr : recs_.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<agent::RecPtr> recs_;
};

}  // namespace velna::node
