// Memory for a session's records, kept for reuse. The host lets records go a chunk of its log at
// a time, hundreds at once, more than the C library keeps at hand for their size: it would
// sort them back into its heap one by one and search for them again. Kept here, they serve
// the next records at once.
#pragma once

#include <cstddef>
#include <mutex>
#include <new>

namespace velna::agent {

// Blocks of one size, up to kKept of them (a few of the host's log chunks); the rest go back
// to the heap.
template <size_t Size, size_t Align>
class SpareBlocks {
 public:
  static constexpr size_t kKept = 1024;
  static SpareBlocks& get() {
    // Never destroyed: records may be let go by tasks still running at exit.
    static auto* s = new SpareBlocks;
    return *s;
  }
  void* take() {
    {
      std::lock_guard lock(mu_);
      if (node* n = free_) {
        free_ = n->next;
        --count_;
        return n;
      }
    }
    return ::operator new(Size, std::align_val_t(Align));
  }
  void give(void* p) {
    {
      std::lock_guard lock(mu_);
      if (count_ < kKept) {
        free_ = new (p) node{free_};
        ++count_;
        return;
      }
    }
    ::operator delete(p, std::align_val_t(Align));
  }

 private:
  struct node {
    node* next;
  };
  static_assert(Size >= sizeof(node));
  std::mutex mu_;
  node* free_ = nullptr;
  size_t count_ = 0;
};

// An allocator of single objects from SpareBlocks, for std::allocate_shared.
template <class T>
struct SpareAllocator {
  using value_type = T;
  SpareAllocator() = default;
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) {}
  T* allocate(size_t n) {
    if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    return static_cast<T*>(SpareBlocks<sizeof(T), alignof(T)>::get().take());
  }
  void deallocate(T* p, size_t n) {
    if (n != 1) return ::operator delete(p, std::align_val_t(alignof(T)));
    SpareBlocks<sizeof(T), alignof(T)>::get().give(p);
  }
  template <class U>
  bool operator==(const SpareAllocator<U>&) const {
    return true;
  }
};

}  // namespace velna::agent
