#include "model/blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace velna::model {
namespace {

TEST(Blocks, HoldTheirSizeWhereverTheyGoBack) {
  for (size_t size :
       {size_t{1}, size_t{16}, size_t{17}, size_t{576}, kMaxBlock, kMaxBlock + 1, size_t{5000}}) {
    SCOPED_TRACE(size);
    std::vector<void*> taken;
    for (int i = 0; i < 64; ++i) {
      void* p = TakeBlock(size);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
      std::memset(p, 0xab, size);
      taken.push_back(p);
    }
    // Given back by another thread, as a log's reader lets go of the host's records.
    std::thread([&] {
      for (void* p : taken) GiveBlock(p, size);
    }).join();
#if !defined(__SANITIZE_ADDRESS__)
    // Kept ones come back for the next blocks of their size.
    if (size <= kMaxBlock) {
      std::set<void*> before(taken.begin(), taken.end()), again;
      for (int i = 0; i < 64; ++i) again.insert(TakeBlock(size));
      EXPECT_EQ(again, before);
      for (void* p : again) GiveBlock(p, size);
    }
#endif
  }
}

}  // namespace
}  // namespace velna::model
