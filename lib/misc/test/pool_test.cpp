#include "lib/misc/poolCtx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The header in front of an item holds two whole pointers: filling an item
// to its last byte must neither disturb the pool it names nor the free list.
TEST(PoolCtx, FullyWrittenItemsGoBackToTheirOwnPool) {
  for (uint32_t itemSize : {1u, 8u, 24u, 4097u}) {
    PoolCtx a;
    PoolCtx b;
    PoolCtx_Init(&a, itemSize);
    PoolCtx_Init(&b, itemSize);
    void *fromA = PoolCtx_Alloc(&a);
    void *fromB = PoolCtx_Alloc(&b);
    memset(fromA, 0xFF, itemSize);
    memset(fromB, 0xFF, itemSize);
    PoolCtx_Free(fromA);
    PoolCtx_Free(fromB);
    EXPECT_EQ(PoolCtx_Alloc(&b), fromB) << itemSize;
    EXPECT_EQ(PoolCtx_Alloc(&a), fromA) << itemSize;
    PoolCtx_Free(fromA);
    PoolCtx_Free(fromB);
    PoolCtx_Destroy(&a);
    PoolCtx_Destroy(&b);
  }
}

TEST(PoolCtx, ItemsAreAlignedForAnyType) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 40);
  std::vector<void *> items;
  for (int i = 0; i < 16; i++) {
    items.push_back(PoolCtx_Alloc(&pool));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(items.back()) % alignof(std::max_align_t), 0u);
  }
  for (void *item : items) PoolCtx_Free(item);
  PoolCtx_Destroy(&pool);
}

TEST(PoolCtx, RecyclesLastFreedFirstAndDestroyReleasesTheFreeList) {
  PoolCtx pool;
  PoolCtx_Init(&pool, 32);
  void *x = PoolCtx_Alloc(&pool);
  void *y = PoolCtx_Alloc(&pool);
  EXPECT_NE(x, y);
  PoolCtx_Free(x);
  PoolCtx_Free(y);
  EXPECT_EQ(PoolCtx_Alloc(&pool), y);
  EXPECT_EQ(PoolCtx_Alloc(&pool), x);
  void *z = PoolCtx_Alloc(&pool);  // free list empty: a new item
  EXPECT_NE(z, x);
  EXPECT_NE(z, y);
  PoolCtx_Free(x);
  PoolCtx_Destroy(&pool);
  EXPECT_EQ(pool.freeList, nullptr);
  // Items still out when the pool went are the caller's; given back, a
  // second destroy releases them (the leak checker sees the rest).
  PoolCtx_Free(y);
  PoolCtx_Free(z);
  PoolCtx_Destroy(&pool);
}

}  // namespace
