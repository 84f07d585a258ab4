#include "node/feed.h"

#include <algorithm>

namespace velna::node {

uint64_t lineWeight(const model::Event& ev) {
  // {"jsonrpc":"2.0","method":"threads.event","params":{"thread":...,"event":{"kind":...}}}
  constexpr uint64_t kEnvelope = 96;
  uint64_t w = kEnvelope + ev.Kind.size() + ev.ID.size() + ev.Text.size() + ev.Parent.size();
  // A whole entry, ask or tool call carries more than its texts say; they are rare beside deltas.
  if (ev.Entry) w += 256 + ev.Entry->Text.size();
  if (ev.Ask) w += 256;
  return w;
}

void eventFeed::push(model::Kept k, uint64_t weight) {
  if (chunks_.empty() || head_ == chunks_.back()->first + kChunk)
    chunks_.push_back(std::make_unique<chunk>(head_));
  chunk& c = *chunks_.back();
  const size_t slot = head_ - c.first;
  c.events[slot] = std::move(k);
  c.before[slot] = weight_;
  weight_ += weight;
  ++head_;
}

const eventFeed::chunk& eventFeed::chunkOf(uint64_t at) const {
  return *chunks_[(at - chunks_.front()->first) / kChunk];
}

void eventFeed::read(uint64_t at, size_t max, std::vector<model::Kept>& out) const {
  while (max > 0 && at < head_) {
    const chunk& c = chunkOf(at);
    const uint64_t end = std::min(head_, std::min(c.first + kChunk, at + max));
    for (; at < end; ++at, --max) out.push_back(c.events[at - c.first]);
  }
}

uint64_t eventFeed::weightFrom(uint64_t at) const {
  if (at >= head_ || chunks_.empty()) return 0;
  if (at < chunks_.front()->first) at = chunks_.front()->first;
  return weight_ - chunkOf(at).before[at - chunkOf(at).first];
}

void eventFeed::release(uint64_t low) {
  // The chunk being filled stays: the next event goes in it.
  while (chunks_.size() > 1 && chunks_.front()->first + kChunk <= low) chunks_.pop_front();
}

}  // namespace velna::node
