// The allocator's settings for the program's workload.
#pragma once

#include <cstddef>

namespace velna::sys {

inline constexpr size_t kHeapBlockMax = 8 << 20;  // larger blocks get a mapping of their own
inline constexpr size_t kHeapKeep = 16 << 20;     // freed memory a heap may keep for reuse

// Serves blocks of up to 8 MiB from the heaps and lets up to 16 MiB of freed memory wait at the
// top of each heap, so that work with large values (pages of transcripts holding 1 MiB tool
// results) reuses memory rather than mapping and faulting it in afresh each time. The cost is
// that much memory kept per heap after such work. Call once at start, before other threads.
void TuneAllocator();

// Hands the memory the heaps hold free back to the system, wherever in them it lies: after work
// that let go of much at once, such as clients cut off with their lines.
void ReturnFreeMemory();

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

}  // namespace velna::sys
