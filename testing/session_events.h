// A session's events as a test collects them from its host, read through a package's one-line
// description of an event.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/host.h"
#include "base/strings.h"
#include "model/event.h"

namespace velna::testing {

template <std::string (*Describe)(const model::Event&)>
struct SessionEvents {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<model::Event> events;
  agent::Host::Callback Callback() {
    return [this](const agent::RecPtr& r) {
      std::lock_guard lock(mu);
      events.push_back(r->Event);
      cv.notify_all();
    };
  }
  // Waits for an event that reads exactly so; false when the session ends first.
  bool WaitFor(const std::string& line) {
    std::unique_lock lock(mu);
    bool seen = false;
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& ev : events) {
        if (Describe(ev) == line) return seen = true;
        if (ev.Kind == "exited") return true;
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "no " << line << " in:\n" << base::Join(described(), "\n");
    return seen;
  }
  std::vector<model::Event> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::vector<std::string> Described() {
    std::lock_guard lock(mu);
    return described();
  }

 private:
  std::vector<std::string> described() const {
    std::vector<std::string> out;
    for (const auto& ev : events) out.push_back(Describe(ev));
    return out;
  }
};

}  // namespace velna::testing
