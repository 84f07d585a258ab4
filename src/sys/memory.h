// The allocator's settings for the program's workload.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace velna::sys {

inline constexpr size_t kHeapBlockMax = 8 << 20;  // larger blocks get a mapping of their own
inline constexpr size_t kHeapKeep = 16 << 20;     // freed memory a heap may keep for reuse
inline constexpr int kHeaps = 8;                  // heaps the threads share

// Serves blocks of up to 8 MiB from the heaps and lets up to 16 MiB of freed memory wait at the
// top of each heap, so that work with large values (pages of transcripts holding 1 MiB tool
// results) reuses memory rather than mapping and faulting it in afresh each time. The cost is
// that much memory kept per heap after such work. The threads share a few heaps: what is made
// often comes from pools of our own, so a heap per thread buys little, and each heap a passing
// thread made keeps its free memory and its fragments for the program's life. Call once at
// start, before other threads.
void TuneAllocator();

// Hands the memory the heaps hold free back to the system, wherever in them it lies: after work
// that let go of much at once, such as clients cut off with their lines.
void ReturnFreeMemory();

// Pages of their own for size bytes, zeroed, and handing them back. MapPages throws
// std::bad_alloc when the system has no room.
void* MapPages(size_t size);
void UnmapPages(void* p, size_t size);

// An allocator for containers that grow large for a while: from kPagesFrom bytes on, their
// storage is pages of its own, handed back to the system when it is let go, where the heap of
// the thread that made it would keep it (see TuneAllocator).
template <class T>
struct PageAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr size_t kPagesFrom = 64 << 10;
  using value_type = T;
  PageAllocator() = default;
  template <class U>
  PageAllocator(const PageAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    return static_cast<T*>(bytes < kPagesFrom ? ::operator new(bytes) : MapPages(bytes));
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kPagesFrom) return ::operator delete(p);
    UnmapPages(p, bytes);
  }
  template <class U>
  bool operator==(const PageAllocator<U>&) const {
    return true;
  }
};

// Bytes in a mapping of their own, for a buffer that may grow large for a while: growing moves
// pages rather than copying them, only the pages written to are resident, and shrinking hands
// the rest back to the system at once, where the heaps would keep it (see TuneAllocator).
class PageBuffer {
 public:
  explicit PageBuffer(size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() { return data_; }
  size_t size() const { return size_; }
  // Grows or shrinks to size bytes, the first ones kept. Throws std::bad_alloc when the system
  // has no room.
  void Resize(size_t size);

 private:
  char* data_;
  size_t size_;
};

// Blocks of one size in slabs of pages of their own, apart from the heaps: for objects that many
// are made of at once for a while (a host's records while a subscriber lags), which on a heap
// would lie among the long-lived small blocks made meanwhile and leave pages that could never
// be handed back. A slab goes back to the system as soon as all its blocks are free, but for
// the spare ones kept for reuse (kSpareSlabs unless told). Take and Give may be called from any
// thread.
class BlockPool {
 public:
  static constexpr size_t kSlab = 128 << 10;
  static constexpr size_t kSpareSlabs = 4;

  BlockPool(size_t size, size_t align, size_t spare = kSpareSlabs);
  // Hands back the slabs that hold no block; every block must have been given back.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // Throws std::bad_alloc when the system has no room.
  void* Take();
  void Give(void* p);
  // The slabs mapped now.
  size_t Slabs() const;

 private:
  struct slab;
  const size_t stride_, first_, count_;  // between blocks, of the first, in a slab
  const size_t spare_;
  mutable std::mutex mu_;
  slab* open_ = nullptr;  // the slabs with a free block, oldest first
  size_t slabs_ = 0, empty_ = 0;
  uint64_t serial_ = 0;
};

}  // namespace velna::sys
