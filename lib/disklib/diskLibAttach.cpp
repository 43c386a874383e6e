// The frame's operations that change how open disks hang together:
// attaching a parent disk below a child, and combining links of a disk.

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <new>

#include "lib/disklib/dataCache.h"
#include "lib/disklib/diskLibCheckInt.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/file/file.h"
#include "lib/misc/bitVector.h"
#include "lib/log/log.h"
#include "os/error.h"
#include "os/sleep.h"
#include "lib/public/sector.h"

namespace {

constexpr char kFile[] = "lib/disklib/diskLibAttach";

// What Attach keeps of a handle while its cache is down.
struct DiskLibSavedCache {
  bool had = false;
  DataCacheParams params{};
};

DiskLibSavedCache DiskLibTakeCache(DiskLibHandle *handle) {
  DiskLibSavedCache saved;
  if (handle->dataCache != nullptr) {
    saved.had = true;
    saved.params = handle->dataCache->params;
  }
  // Completions still held by the cache or in flight would arrive at a
  // handle whose chain is being rebuilt.
  DataCache_Poll(handle);
  while (handle->pending.load() != 0) {
    plat::SleepMs(1);
    DataCache_Poll(handle);
  }
  DiskLib_FreeHandle(handle);
  return saved;
}

void DiskLibGiveCache(DiskLibHandle *handle, const DiskLibSavedCache &saved) {
  PoolCtx_Init(&handle->requestPool, sizeof(DiskLibRequest));
  if (saved.had) DataCache_Init(handle, saved.params);
}

}  // namespace

DiskLibError DiskLib_Attach(DiskLibHandle *parent, DiskLibHandle *child) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  if (parent == child || !DiskLib_IsOpenHandle(parent) || !DiskLib_IsOpenHandle(child)) {
    Log_Info("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", static_cast<void *>(child),
             static_cast<void *>(parent), "One of the handles passed in is invalid");
    return DISKLIB_INVAL;
  }
  DiskLibSavedCache parentCache = DiskLibTakeCache(parent);
  DiskLibSavedCache childCache = DiskLibTakeCache(child);
  DiskLib_RemoveHandle(parent);

  DiskLibError err = child->chain->ops->attach(parent->chain, child->chain);
  if (DiskLib_IsSuccess(err)) {
    // The parent's chain and handle are gone; the child serves the whole
    // disk now and keeps the cache it had, or takes over the parent's.
    DiskLibGiveCache(child, childCache.had ? childCache : parentCache);
    return DISKLIB_SUCCESS;
  }
  Log_Info("DISKLIB-LIB   : Failed to attach %p to %p: %s.\n", static_cast<void *>(child),
           static_cast<void *>(parent), "Chain->attach failed");
  // Both disks are as they were: the parent goes back on the open-handle
  // list, or the caller could neither use nor close it.
  DiskLib_AddHandle(parent);
  DiskLibGiveCache(parent, parentCache);
  DiskLibGiveCache(child, childCache);
  return err;
}

// ------------------------------------------------------------------ combine

uint32_t DiskLib_MinExtentGrain(const DiskChainInfo *info, uint32_t first, uint32_t last) {
  uint32_t grain = 0;
  for (uint32_t i = first; i <= last && i < info->count; i++) {
    const DiskLinkInfo *link = info->links[i];
    for (uint32_t e = 0; e < link->numExtents; e++) {
      uint32_t g = link->extents[e]->grainSize;
      if (grain == 0 || (g != 0 && g < grain)) grain = g;
    }
  }
  return grain;
}

namespace {

// Links first .. last of the chain, with count 0 meaning all from first.
bool DiskLibLinkRange(const DiskChainInfo *info, uint32_t first, uint32_t count, uint32_t *last) {
  if (count == 0) count = info->count > first ? info->count - first : 0;
  if (count == 0 || first >= info->count || count > info->count - first) return false;
  *last = first + count - 1;
  return true;
}

}  // namespace

DiskLibError DiskLib_SpaceForCombine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                                     uint64_t *out) {
  if (out == nullptr || !DiskLib_IsOpenHandle(handle)) return DISKLIB_INVAL;
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  DiskLibError err = chain->ops->getInfo(chain, &info);
  if (DiskLib_IsFailure(err)) return err;
  uint32_t last = 0;
  if (!DiskLibLinkRange(info, first, count, &last)) {
    chain->ops->freeInfo(info);
    return DISKLIB_INVAL;
  }
  if (!DiskLib_CreateTypeFlags(info->links[last]->createType)) {
    // The data lands in preallocated storage: nothing grows.
    chain->ops->freeInfo(info);
    *out = 0;
    return DISKLIB_SUCCESS;
  }
  uint32_t grain = DiskLib_MinExtentGrain(info, first, last);
  uint64_t capacity = info->links[first]->capacity;
  chain->ops->freeInfo(info);
  uint64_t units = grain != 0 ? (capacity + grain - 1) / grain : 0;
  if (grain == 0 || units > UINT32_MAX - 31) {
    // A grained link without grains, or more grains than a bit vector holds.
    return DISKLIB_INVAL;
  }

  BitVector *above = BitVector_Alloc(static_cast<uint32_t>(units));
  BitVector *end = BitVector_Alloc(static_cast<uint32_t>(units));
  uint64_t metadata = 0;
  err = DISKLIB_SUCCESS;
  if (last > first) {
    err = chain->ops->countAllocated(chain, first, last - first, grain, above, &metadata);
  }
  if (DiskLib_IsSuccess(err)) {
    err = chain->ops->countAllocated(chain, last, 1, grain, end, &metadata);
  }
  uint64_t n = 0;
  for (uint32_t w = 0; w < above->numWords; w++) {
    n += static_cast<uint64_t>(__builtin_popcount(above->words[w] & ~end->words[w]));
  }
  BitVector_Free(above);
  BitVector_Free(end);
  if (DiskLib_IsFailure(err)) return err;
  *out = (n * grain + gDiskLibOptions.freeSpaceReserve) * kDiskSectorSize;
  return DISKLIB_SUCCESS;
}

namespace {

struct DiskLibCombineRecord {
  DiskLibCompletion completion;
  void *data;
  DiskLibHandle *handle;
};

void DiskLibSetInt(void *data, DiskLibError error) {
  static_cast<std::atomic<DiskLibError> *>(data)->store(error);
}

void DiskLibCombineDone(void *data, DiskLibError error) {
  auto *record = static_cast<DiskLibCombineRecord *>(data);
  DiskLibError modeErr = DiskLib_SetIoMode(record->handle, 0);
  if (DiskLib_IsSuccess(error) && DiskLib_IsFailure(modeErr)) error = modeErr;
  record->completion(record->data, error);
  delete record;
}

DiskLibError DiskLibCombineFailed(DiskLibError err) {
  Log_Info("DISKLIB-LIB   : Failed to combine : %s (%d).\n", DiskLib_Err2Text(err),
           static_cast<int>(err));
  return err;
}

// The NOSPACE answer: the need in 64 KB units rides above the code byte.
DiskLibError DiskLibNoSpace(uint64_t need) {
  uint64_t units = need / 65536 + (need % 65536 != 0 ? 1 : 0);
  if (units > 0xFFFFFF) units = 0xFFFFFF;  // only 24 bits: at least that much
  return DiskLib_MakeError(DISKLIB_NOSPACE, static_cast<uint32_t>(units));
}

}  // namespace

DiskLibError DiskLib_Combine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                             DiskLibProgressFunc progress, void *progressData,
                             DiskLibCompletion completion, void *data) {
  if (!DiskLib_IsInitialized()) return DISKLIB_NOINIT;
  if (!DiskLib_IsOpenHandle(handle) || count <= 1) return DiskLibCombineFailed(DISKLIB_INVAL);

  uint64_t need = 0;
  DiskLibError err = DiskLib_SpaceForCombine(handle, first, count, &need);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-LIB   : Combine: Failed to get space requirements.\n");
    return DiskLibCombineFailed(err);
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  err = chain->ops->getInfo(chain, &info);
  if (DiskLib_IsFailure(err)) return DiskLibCombineFailed(err);
  uint64_t have = FileGetDiskFreeSpaceEx(info->links[first + count - 1]->fileName);
  chain->ops->freeInfo(info);
  if (have == UINT64_MAX) {
    // Combining blind could fill the volume halfway through and leave the
    // disk to be repaired; nothing is written, and the caller learns why.
    Log_Info("DISKLIB-LIB   : Combine: Could not get free space on disk.\n");
    uint32_t lastError = plat::GetLastError();
    return DiskLibCombineFailed(DiskLib_MapWin32Error(lastError));
  }
  if (have < need) {
    Log_Info("DISKLIB-LIB   : Insufficient space for combine. Have %" PRId64
             " bytes, need %" PRId64 " bytes.\n",
             static_cast<int64_t>(have), static_cast<int64_t>(need));
    return DiskLibCombineFailed(DiskLibNoSpace(need));
  }
  Log_Info("DISKLIB-LIB   : Combine %d links at offset %d in chain %p.\n", static_cast<int>(count),
           static_cast<int>(first), static_cast<void *>(chain));

  std::atomic<DiskLibError> cell{DISKLIB_ASYNC};
  bool wait = completion == nullptr;
  if (wait) {
    completion = &DiskLibSetInt;
    data = &cell;
  }
  err = DiskLib_SetIoMode(handle, 1);
  if (DiskLib_IsFailure(err)) return DiskLibCombineFailed(err);
  DiskLib_SetIoMode(handle, 3);
  auto *record = new (std::nothrow) DiskLibCombineRecord{completion, data, handle};
  if (record == nullptr) RVX_PANIC_MEM(kFile);
  err = chain->ops->combine(chain, first, count, nullptr, progress, progressData,
                            &DiskLibCombineDone, record);
  DiskLib_SetIoMode(handle, 2);
  if (err == DISKLIB_ASYNC) {
    if (!wait) return DISKLIB_ASYNC;
    DiskLib_WaitIo(handle);
    while (cell.load() == DISKLIB_ASYNC) {
      plat::SleepMs(1);
      DiskLib_WaitIo(handle);
    }
    return cell.load();
  }
  if (DiskLib_IsSuccess(err)) return DISKLIB_SUCCESS;
  // The chain refused before it started: the record never reached it.
  delete record;
  DiskLib_SetIoMode(handle, 0);
  return DiskLibCombineFailed(err);
}
