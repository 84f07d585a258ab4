// Memory for a session's records that pack, in a pool of their own. The host lets records go a
// chunk of its log at a time, hundreds at once, and while a subscriber lags it holds tens of
// thousands of them whole. From the C library's heap they would lie among the small packed blocks
// that the logs keep far longer, and the pages they left would stay with the process; from slabs
// of their own they serve the next records at once, and a slab whose records have all gone is
// handed back.
#pragma once

#include <cstddef>
#include <new>

#include "sys/memory.h"

namespace velna::agent {

// The pool of blocks of one size and alignment.
template <size_t Size, size_t Align>
sys::BlockPool& spareBlocks() {
  // Never destroyed: records may be let go by tasks still running at exit.
  static auto* pool = new sys::BlockPool(Size, Align);
  return *pool;
}

// An allocator of single objects from their pool, for std::allocate_shared.
template <class T>
struct SpareAllocator {
  using value_type = T;
  SpareAllocator() = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(spareBlocks<sizeof(T), alignof(T)>().Take());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return ::operator delete(p, std::align_val_t(alignof(T)));
    spareBlocks<sizeof(T), alignof(T)>().Give(p);
  }
  template <class U>
  bool operator==(const SpareAllocator<U>&) const {
    return true;
  }
};

}  // namespace velna::agent
