#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "sys/memory.h"

namespace velna::sys {

void TuneAllocator() {
#ifdef __GLIBC__
  // Fixed values also stop glibc's own adjustment, which starts low and trims eagerly.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapBlockMax));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapKeep));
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
}  // namespace

PageBuffer::PageBuffer(size_t size) : size_(size) {
  void* p = mmap(nullptr, pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
}

PageBuffer::~PageBuffer() { munmap(data_, pages(size_)); }

void PageBuffer::Resize(size_t size) {
  if (pages(size) != pages(size_)) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer does not follow mremap: pages it moves would keep what another buffer
    // once did there, and two connections' reads would look like a race.
    void* p =
        mmap(nullptr, pages(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    memcpy(p, data_, std::min(size, size_));
    munmap(data_, pages(size_));
#else
    void* p = mremap(data_, pages(size_), pages(size), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
#endif
    data_ = static_cast<char*>(p);
  }
  size_ = size;
}

}  // namespace velna::sys
