#include "model/blocks.h"

#include <array>
#include <mutex>
#include <new>
#include <vector>

namespace velna::model {

namespace {

// Sizes go in the steps of the allocator's chunks, multiples of 16 bytes with 8 of them its own,
// so a block kept here is of the size the allocator would have made it.
constexpr size_t kStep = 16, kOwn = 8;
constexpr size_t step(size_t size) { return (size + kOwn + kStep - 1) / kStep; }
constexpr size_t usable(size_t step) { return step * kStep - kOwn; }

// Under the address sanitizer every block goes back to the allocator, which can then tell a
// block used after it was given back.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

struct store {
  std::mutex mu;
  std::array<std::vector<void*>, step(kMaxBlock) + 1> free;  // by size in steps
  size_t bytes = 0;                                          // what they hold
};

store& theStore() {
  static auto* s = new store;  // never destroyed: records may go at any time, even at exit
  return *s;
}

}  // namespace

void* TakeBlock(size_t size) {
  if (kKeep && size <= kMaxBlock) {
    store& s = theStore();
    std::lock_guard lock(s.mu);
    auto& list = s.free[step(size)];
    if (!list.empty()) {
      void* p = list.back();
      list.pop_back();
      s.bytes -= usable(step(size));
      return p;
    }
  }
  return ::operator new(size <= kMaxBlock ? usable(step(size)) : size);
}

void GiveBlock(void* p, size_t size) {
  if (kKeep && size <= kMaxBlock) {
    store& s = theStore();
    std::lock_guard lock(s.mu);
    if (s.bytes + usable(step(size)) <= kKeptBytes) {
      try {
        s.free[step(size)].push_back(p);
        s.bytes += usable(step(size));
        return;
      } catch (const std::bad_alloc&) {
        // No room to note it: it goes back to the allocator.
      }
    }
  }
  ::operator delete(p);
}

}  // namespace velna::model
