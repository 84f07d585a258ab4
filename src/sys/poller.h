// The process's epoll sets (one per processor, up to 16) and the pool of threads that serves
// each. A watched descriptor costs no thread and no descriptor of its own while nothing happens
// on it, so a server can hold many idle connections; a thread is taken only while a callback
// runs.
//
// A thread takes the events that one wait gives and runs their callbacks in turn; the events it
// has not come to yet go to any thread of the set that is free first. A set whose callbacks
// stall with events left gets another thread, up to kMaxThreads: within a millisecond when a
// callback waits (a write to a full socket, a slow handler), after some more when its threads
// only wait for a processor. So a callback that waits holds only its own thread, and a set
// whose callbacks end soon keeps the threads it has, however busy.
// Threads that stay idle for kIdleTime end, down to one per set, made when the set is first
// used: a process that watches nothing starts none. A thread that cannot be had leaves the
// events waiting for the threads there are, and a set that has none is not used; nothing here
// aborts the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"

namespace velna::sys {

class Poller {
 public:
  // Given the events that fired (EPOLLIN, EPOLLHUP…), or 0 for a Kick.
  using Callback = std::function<void(uint32_t events)>;
  static constexpr int kMaxThreads = 4096;
  static constexpr base::Duration kIdleTime = std::chrono::seconds(10);

  // One registration: its callback runs on each edge of the descriptor (new input, the end of
  // input, a hang-up, an error), so two may overlap; the owner keeps its own state of who reads.
  class Watch {
   public:
    ~Watch();  // no callback starts after this; waits for those running on other threads
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    // Runs the callback on a pool thread with events 0.
    void Kick();
    // While paused, only a hang-up or an error is an edge: for an owner that reads the
    // descriptor itself for a while. Resume makes input that came meanwhile an edge at once.
    void Pause();
    void Resume();

    struct State;  // the poller's own

   private:
    friend class Poller;
    explicit Watch(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // The process's poller; it is never destroyed.
  static Poller& Get();
  // Watches fd from now on; none when it can't be watched (the error is in errno).
  std::unique_ptr<Watch> Add(int fd, Callback cb);

  // Runs fn on a pool thread.
  void Post(std::function<void()> fn);

  // The pool's threads now (for tests and benchmarks).
  int Threads() const;

  struct Impl;

 private:
  Poller();
  Impl* impl_;
};

}  // namespace velna::sys
