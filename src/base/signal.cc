#include "base/signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace velna::base {

Signal::~Signal() {
  if (fd_ >= 0) close(fd_);
}

void Signal::Set() {
  std::map<Watch, std::function<void()>> watches;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    if (fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(fd_, &one, sizeof one);
    }
    watches.swap(watches_);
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
    fd_ = eventfd(set_ ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return fd_;
}

Signal::Watch Signal::OnSet(std::function<void()> fn) const {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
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
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int first = -1;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<Signal::Watch> watches;
  int i = 0;
  for (const Signal* s : signals) {
    watches.push_back(s->OnSet([shared, i] {
      std::lock_guard lock(shared->mu);
      if (shared->first < 0) shared->first = i;
      shared->cv.notify_all();
    }));
    ++i;
  }
  int result;
  {
    std::unique_lock lock(shared->mu);
    auto ready = [&] { return shared->first >= 0; };
    if (limit)
      shared->cv.wait_for(lock, *limit, ready);
    else
      shared->cv.wait(lock, ready);
    result = shared->first;
  }
  i = 0;
  for (const Signal* s : signals) s->Unwatch(watches[i++]);
  return result;
}

}  // namespace velna::base
