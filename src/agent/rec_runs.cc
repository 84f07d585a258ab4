#include <array>
#include <mutex>

#include "agent/agent.h"

namespace velna::agent {

struct RunMaker::Block {
  std::array<Rec, kRun> recs;
  bool longTexts = false;  // a text of more than kKeptText was made in it
  // A text this long is let go when its block is given back, not kept in the spare.
  static constexpr size_t kKeptText = 1024;
};

namespace {

// Blocks let go by every holder, for a later run. The deleter that gives one back runs once the
// last holder's reference has gone, so whatever it did with the records is over.
struct spareBlocks {
  static constexpr size_t kKept = 4;
  std::mutex mu;
  std::vector<std::unique_ptr<RunMaker::Block>> list;
};

spareBlocks& spares() {
  // Never destroyed: made records may be let go by tasks still running at exit.
  static auto* s = new spareBlocks;
  return *s;
}

void giveBack(RunMaker::Block* b) {
  std::unique_ptr<RunMaker::Block> owned(b);
  if (b->longTexts) {
    for (Rec& r : b->recs)
      for (std::string* t :
           {&r.Event.Kind, &r.Event.ID, &r.Event.Text, &r.Event.Parent, &r.Event.Field})
        if (t->capacity() > RunMaker::Block::kKeptText) *t = {};
    b->longTexts = false;
  }
  auto& s = spares();
  std::lock_guard lock(s.mu);
  if (s.list.size() < spareBlocks::kKept) s.list.push_back(std::move(owned));
}

std::shared_ptr<RunMaker::Block> takeBlock() {
  std::unique_ptr<RunMaker::Block> b;
  {
    auto& s = spares();
    std::lock_guard lock(s.mu);
    if (!s.list.empty()) {
      b = std::move(s.list.back());
      s.list.pop_back();
    }
  }
  if (!b) b = std::make_unique<RunMaker::Block>();
  return std::shared_ptr<RunMaker::Block>(b.release(), giveBack);
}

}  // namespace

RunMaker::~RunMaker() = default;

RecSpan RunMaker::Make(std::span<KeptRec> kept) {
  run_.clear();
  kept = kept.first(std::min(kept.size(), kRun));
  std::shared_ptr<Block> block;
  size_t used = 0;
  for (auto& k : kept) {
    if (const RecPtr* whole = k.whole()) {
      run_.push_back(*whole);
      continue;
    }
    if (!block) block = takeBlock();
    Rec& r = block->recs[used++];
    k.moveInto(r);
    if (r.Event.Text.size() > Block::kKeptText || r.Event.ID.size() > Block::kKeptText ||
        r.Event.Parent.size() > Block::kKeptText || r.Event.Field.size() > Block::kKeptText)
      block->longTexts = true;
    run_.push_back(RecPtr(block, &r));
  }
  return run_;
}

}  // namespace velna::agent
