// A thread's events as the subscribers that lag behind it read them: each numbered by its place
// (places count from 1 and never go back), kept from the oldest place a subscriber still needs
// and let go once every subscriber has passed it. The thread's log is for joining subscribers
// and is trimmed; this holds every event a lagging one has yet to take, trimmed of nothing, and
// costs a word per event plus a running count of the bytes their lines make.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "model/event.h"
#include "model/kept.h"

namespace velna::node {

// About how many bytes an event's notification line makes, for the bound of a connection that
// lags: its envelope and its texts, without encoding it.
uint64_t lineWeight(const model::Event& ev);

class eventFeed {
 public:
  static constexpr size_t kChunk = 256;

  // The place the next event gets.
  uint64_t head() const { return head_; }
  void push(model::Kept k, uint64_t weight);
  // Appends to out the events from place at on, at most max of them; at must still be kept.
  void read(uint64_t at, size_t max, std::vector<model::Kept>& out) const;
  // About how many bytes the lines of the events from place at on make.
  uint64_t weightFrom(uint64_t at) const;
  // Lets go of the chunks that lie wholly before place low.
  void release(uint64_t low);

 private:
  struct chunk {
    explicit chunk(uint64_t first) : first(first) {}
    const uint64_t first;  // the place of slot 0
    std::array<model::Kept, kChunk> events;
    std::array<uint64_t, kChunk> before;  // the weight of everything before each slot
  };
  const chunk& chunkOf(uint64_t at) const;

  std::deque<std::unique_ptr<chunk>> chunks_;
  uint64_t head_ = 1;
  uint64_t weight_ = 0;  // of everything before head_
};

}  // namespace velna::node
