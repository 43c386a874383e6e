// The library's lock: a flag taken by compare-exchange when nobody contends,
// and a wait queue of events on which the losers sleep. It guards each open
// device handle, the list of open disks and the key-locator context.
//
// Not recursive; the holder alone unlocks it.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/misc/syncWaitQ.h"

struct SyncMutex {
  SyncWaitQueue queue;
  std::atomic<uint32_t> unlocked{1};  // 1 free, 0 held
};

// Sets the mutex up free; name NULL for an anonymous wait queue.
bool SyncMutex_Init(SyncMutex *mutex, const char *name);
void SyncMutex_Destroy(SyncMutex *mutex);

// TRUE when the mutex is held by the caller, FALSE when waiting failed (the
// mutex is then not held).
bool SyncMutex_Lock(SyncMutex *mutex);
void SyncMutex_Unlock(SyncMutex *mutex);

// Adds the 64-bit value given as low and high words to *var atomically and
// returns the value before.
uint64_t Atomic_ReadAdd64(std::atomic<uint64_t> *var, uint32_t low, uint32_t high);
