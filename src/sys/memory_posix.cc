#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

#include "sys/memory.h"

namespace velna::sys {

void TuneAllocator() {
#ifdef __GLIBC__
  // Fixed values also stop glibc's own adjustment, which starts low and trims eagerly.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeep));
  mallopt(M_ARENA_MAX, kHeaps);
#endif
}

void ReturnFreeMemory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

namespace {
size_t pages(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (std::max<size_t>(size, 1) + page - 1) / page * page;
}

// What lies in pages of our own may hold the only pointers to blocks of the heap: the leak
// checker is to look there as it looks in the heap.
void watched([[maybe_unused]] void* p, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_register_root_region(p, size);
#endif
}
void unwatched([[maybe_unused]] void* p, [[maybe_unused]] size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_unregister_root_region(p, size);
#endif
}

void* mapRaw(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}
}  // namespace

void* MapPages(size_t size) {
  void* p = mapRaw(pages(size));
  watched(p, pages(size));
  return p;
}

void UnmapPages(void* p, size_t size) {
  unwatched(p, pages(size));
  munmap(p, pages(size));
}

PageBuffer::PageBuffer(size_t size) : data_(static_cast<char*>(MapPages(size))), size_(size) {}

PageBuffer::~PageBuffer() { UnmapPages(data_, size_); }

void PageBuffer::Resize(size_t size) {
  if (const size_t have = pages(size_), want = pages(size); want < have) {
    // The pages past the new end go back where they are; the rest stay.
    unwatched(data_, have);
    munmap(data_ + want, have - want);
    watched(data_, want);
  } else if (want > have) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow mremap: pages it moves would keep what another buffer
    // once did there, and two connections' reads would look like a race.
    void* p = MapPages(size);
    memcpy(p, data_, std::min(size, size_));
    UnmapPages(data_, size_);
#else
    void* p = mremap(data_, have, want, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    unwatched(data_, have);
    watched(p, want);
#endif
    data_ = static_cast<char*>(p);
  }
  size_ = size;
}

// A slab's header lies at its start, and slabs are aligned to their size, so a block's slab is
// its address rounded down.
struct BlockPool::slab {
  slab* prev = nullptr;  // in the list of slabs with a free block
  slab* next = nullptr;
  void* free = nullptr;  // blocks given back, each holding the next
  size_t used = 0;
  size_t carved = 0;  // blocks ever handed out; the pages beyond them are still untouched
  uint64_t serial;    // the order slabs were made in
};

namespace {
// A pool's free blocks are out of bounds to the address sanitizer, as the heap's are.
void poison([[maybe_unused]] void* p, [[maybe_unused]] size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, n);
#endif
}
void unpoison([[maybe_unused]] void* p, [[maybe_unused]] size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#endif
}

size_t roundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// kSlab bytes aligned to kSlab: twice that mapped, less what lies outside.
void* mapSlab() {
  constexpr size_t size = BlockPool::kSlab;
  const auto at = reinterpret_cast<uintptr_t>(mapRaw(2 * size));
  const uintptr_t aligned = roundUp(at, size);
  if (aligned > at) munmap(reinterpret_cast<void*>(at), aligned - at);
  if (at + size > aligned) munmap(reinterpret_cast<void*>(aligned + size), at + size - aligned);
  watched(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<void*>(aligned);
}
}  // namespace

BlockPool::BlockPool(size_t size, size_t align, size_t spare)
    : stride_(roundUp(std::max(size, sizeof(void*)), std::max(align, alignof(void*)))),
      first_(roundUp(sizeof(slab), std::max(align, alignof(void*)))),
      count_((kSlab - first_) / stride_),
      spare_(spare) {}

BlockPool::~BlockPool() {
  while (slab* s = open_) {
    open_ = s->next;
    unpoison(s, kSlab);
    UnmapPages(s, kSlab);
  }
}

void* BlockPool::Take() {
  std::lock_guard lock(mu_);
  slab* s = open_;
  if (!s) {
    s = new (mapSlab()) slab{.serial = serial_++};
    // A new slab's pages come untouched: poisoned, as blocks not yet handed out.
    poison(reinterpret_cast<char*>(s) + first_, kSlab - first_);
    open_ = s;
    ++slabs_;
    ++empty_;
  }
  void* p;
  if (s->free) {
    p = s->free;
    unpoison(p, stride_);
    s->free = *static_cast<void**>(p);
  } else {
    p = reinterpret_cast<char*>(s) + first_ + s->carved++ * stride_;
    unpoison(p, stride_);
  }
  if (s->used++ == 0) --empty_;
  if (s->used == count_) {
    // Full: out of the list until a block comes back.
    open_ = s->next;
    if (open_) open_->prev = nullptr;
    s->next = nullptr;
  }
  return p;
}

void BlockPool::Give(void* p) {
  if (!p) return;
  auto* s = reinterpret_cast<slab*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(kSlab - 1));
  slab* gone = nullptr;
  {
    std::lock_guard lock(mu_);
    *static_cast<void**>(p) = s->free;
    s->free = p;
    poison(p, stride_);
    if (s->used-- == count_) {
      // Open again, in its place by age: blocks are taken from the oldest open slab, so those
      // that stay gather in the old slabs, and the slabs a burst added drain and go.
      slab* prev = nullptr;
      slab** at = &open_;
      while (*at && (*at)->serial < s->serial) prev = *at, at = &(*at)->next;
      s->prev = prev;
      s->next = *at;
      if (s->next) s->next->prev = s;
      *at = s;
    }
    if (s->used == 0) {
      if (empty_ < spare_) {
        ++empty_;
      } else {
        (s->prev ? s->prev->next : open_) = s->next;
        if (s->next) s->next->prev = s->prev;
        --slabs_;
        gone = s;
      }
    }
  }
  // Out of the lock: the system call may wait on others of the process's mappings.
  if (gone) {
    unpoison(gone, kSlab);
    UnmapPages(gone, kSlab);
  }
}

size_t BlockPool::Slabs() const {
  std::lock_guard lock(mu_);
  return slabs_;
}

}  // namespace velna::sys
