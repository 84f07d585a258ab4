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

}  // namespace velna::sys
