#include "lib/misc/syncMutex.h"

#include "lib/log/log.h"
#include "os/error.h"

namespace {

// Each wait is bounded, so a wake-up that raced with a registration costs at
// most this long before the waiter looks at the flag again.
constexpr uint32_t kSyncMutexWaitMs = 5000;

bool SyncMutexTryLock(SyncMutex *mutex) {
  uint32_t expected = 1;
  return mutex->unlocked.compare_exchange_strong(expected, 0);
}

}  // namespace

uint64_t Atomic_ReadAdd64(std::atomic<uint64_t> *var, uint32_t low, uint32_t high) {
  uint64_t add = (static_cast<uint64_t>(high) << 32) | low;
  uint64_t old = var->load();
  while (!var->compare_exchange_weak(old, old + add)) {
  }
  return old;
}

bool SyncMutex_Init(SyncMutex *mutex, const char *name) {
  mutex->unlocked.store(1);
  return SyncWaitQ_Init(&mutex->queue, name);
}

void SyncMutex_Destroy(SyncMutex *mutex) { SyncWaitQ_Destroy(&mutex->queue); }

bool SyncMutex_Lock(SyncMutex *mutex) {
  if (SyncMutexTryLock(mutex)) {
    return true;
  }
  for (;;) {
    plat::EventHandle handle = SyncWaitQ_Add(&mutex->queue);
    if (handle == plat::kInvalidEvent) {
      return false;
    }
    if (SyncMutexTryLock(mutex)) {
      // The lock is ours now: a failing close only leaks the handle, and
      // reporting failure would leave the mutex held by nobody who knows it.
      if (!SyncWaitQ_Remove(&mutex->queue, handle)) {
        Log_Warning("SyncMutex_Lock: failed to close the wait event (error %u)\n",
                    plat::GetLastError());
      }
      return true;
    }
    plat::EventWait(handle, kSyncMutexWaitMs);
    if (!SyncWaitQ_Remove(&mutex->queue, handle)) {
      return false;
    }
  }
}

void SyncMutex_Unlock(SyncMutex *mutex) {
  mutex->unlocked.store(1);
  SyncWaitQ_WakeUp(&mutex->queue);
}
