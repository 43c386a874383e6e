/*
 * Hands out fixed-size items, reusing freed ones from a singly linked free list before falling
 * back to malloc. Each item sits right behind a header that names its pool, so freeing needs only
 * the item pointer. Destroy releases only what is on the free list.
 */
#include "lib/misc/poolCtx.h"

#include <cstdlib>
#include <cstring>

#include "lib/log/log.h"

static constexpr char kPoolFile[] = "lib/misc/poolCtx";

static_assert(sizeof(PoolItemHeader) % alignof(std::max_align_t) == 0,
              "an item must start as aligned as its header");

static PoolItemHeader *PoolItemToHeader(void *item) {
  // Steps back over the header; valid only for pointers that PoolCtx_Alloc returned.
  return reinterpret_cast<PoolItemHeader *>(static_cast<char *>(item) - sizeof(PoolItemHeader));
}

static void *PoolHeaderToItem(PoolItemHeader *header) {
  return reinterpret_cast<char *>(header) + sizeof(PoolItemHeader);
}

void PoolCtx_Init(PoolCtx *pool, uint32_t itemSize) {
  pool->itemSize = itemSize;
  pool->freeList = nullptr;
}

void *PoolCtx_Alloc(PoolCtx *pool) {
  PoolItemHeader *header = pool->freeList;
  if (header != nullptr) {
    pool->freeList = header->next;
  } else {
    // The header's alignment keeps the item behind it max-aligned.
    header = static_cast<PoolItemHeader *>(malloc(sizeof(PoolItemHeader) + pool->itemSize));
    if (header == nullptr) {
      RVX_PANIC_MEM(kPoolFile);
    }
    // Set only for new blocks: a recycled header already names this pool, because Free links an
    // item only into its own pool.
    header->pool = pool;
  }
  header->next = nullptr;
  return PoolHeaderToItem(header);
}

void PoolCtx_Free(void *item) {
  if (item == nullptr) {
    return;
  }
  PoolItemHeader *header = PoolItemToHeader(item);
  PoolCtx *pool = header->pool;
  header->next = pool->freeList;
  pool->freeList = header;
}

void PoolCtx_Destroy(PoolCtx *pool) {
  while (pool->freeList != nullptr) {
    PoolItemHeader *header = pool->freeList;
    pool->freeList = header->next;
    memset(PoolHeaderToItem(header), 0, pool->itemSize);
    free(header);
  }
}
