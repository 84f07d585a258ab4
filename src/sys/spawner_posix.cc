#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "sys/spawner.h"

namespace velna::sys {
namespace {

struct job {
  const std::function<void()>* fn;
  bool done = false;
};

struct spawner {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<job*> jobs;

  spawner() {
    // Lives as long as the process: the children it forks are tied to it.
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !jobs.empty(); });
      job* j = jobs.front();
      jobs.pop_front();
      lock.unlock();
      (*j->fn)();
      lock.lock();
      j->done = true;
      cv.notify_all();
    }
  }
};

}  // namespace

void OnSpawner(const std::function<void()>& fn) {
  // Never destroyed: the thread may outlive static destruction at exit.
  static spawner* s = new spawner;
  job j{&fn};
  std::unique_lock lock(s->mu);
  s->jobs.push_back(&j);
  s->cv.notify_all();
  s->cv.wait(lock, [&] { return j.done; });
}

}  // namespace velna::sys
