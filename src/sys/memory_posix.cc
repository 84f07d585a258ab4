#include <malloc.h>

#include "sys/memory.h"

namespace velna::sys {

void TuneAllocator() {
#ifdef __GLIBC__
  // Fixed values also stop glibc's own adjustment, which starts low and trims eagerly.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeep));
#endif
}

}  // namespace velna::sys
