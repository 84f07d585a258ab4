// Memory for the small blocks a session makes for every record: the record itself and a delta's
// packed texts. They are let go in runs, hundreds or thousands together, as the logs pass them
// by; of such a run the allocator keeps a few blocks per thread and gives the rest back to its
// heap, to be found again one at a time, or handed back to the system and faulted in afresh.
// Kept here, they serve the next records at once.
#pragma once

#include <cstddef>

namespace velna::model {

// Blocks of up to kMaxBlock bytes are kept, by size in steps of 16 bytes, up to kKeptBytes of
// them in all.
inline constexpr size_t kMaxBlock = 1024;
inline constexpr size_t kKeptBytes = 8 << 20;

// A block of at least size bytes, aligned for any record; given back with GiveBlock and the same
// size. Any thread may give back what another took.
void* TakeBlock(size_t size);
void GiveBlock(void* p, size_t size);

// For std::allocate_shared: a record and its count of holders in a kept block.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}  // NOLINT: converts as allocators do
  T* allocate(size_t n) { return static_cast<T*>(TakeBlock(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { GiveBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const BlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace velna::model
