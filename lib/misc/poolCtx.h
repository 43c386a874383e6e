// A free-list pool of fixed-size items.
//
// Items are recycled through the free list and go back to the heap only when
// the pool is destroyed. Every item carries a header in front of it naming
// its pool, so an item can be given back without naming the pool.
#pragma once

#include <cstddef>
#include <cstdint>

struct PoolCtx;

// Sits in front of every item. Aligned like the strictest type so that the
// item behind it is as aligned as anything malloc returns.
struct alignas(alignof(std::max_align_t)) PoolItemHeader {
  PoolItemHeader *next;  // free-list link while the item is free
  PoolCtx *pool;         // the pool the item belongs to
};

struct PoolCtx {
  uint32_t itemSize;
  PoolItemHeader *freeList;
};

void PoolCtx_Init(PoolCtx *pool, uint32_t itemSize);
// A recycled item when one is free, else a new one; contents not cleared.
void *PoolCtx_Alloc(PoolCtx *pool);
// Gives the item back to the pool that it came from.
void PoolCtx_Free(void *item);
// Frees the items on the free list; items still out are not tracked.
void PoolCtx_Destroy(PoolCtx *pool);
