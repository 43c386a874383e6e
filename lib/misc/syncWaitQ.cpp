#include "lib/misc/syncWaitQ.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lib/misc/syncMutex.h"

namespace {

// Room for the queue's name, '.', 16 hexadecimal digits and the terminator.
constexpr size_t kSyncWaitQEventNameSize = 296;

bool SyncWaitQIsNamed(const SyncWaitQueue *queue) { return queue->name[0] != '\0'; }

// The event of wake-up number seq: "name." then the sequence in lower-case
// hexadecimal, with no digits for 0.
void SyncWaitQEventName(const SyncWaitQueue *queue, uint64_t seq,
                        char (&out)[kSyncWaitQEventNameSize]) {
  snprintf(out, sizeof out, "%s.%.0" PRIx64, queue->name, seq);
}

}  // namespace

bool SyncWaitQ_Init(SyncWaitQueue *queue, const char *name) {
  queue->initialised.store(0);
  queue->sequence.store(0);
  queue->waiters.store(0);
  memset(queue->name, 0, sizeof queue->name);
  queue->event.store(plat::kInvalidEvent);
  if (name != nullptr && name[0] != '\0') {
    snprintf(queue->name, sizeof queue->name, "%s", name);
  } else {
    plat::EventHandle e = plat::EventCreate(false, nullptr);
    if (e == plat::kInvalidEvent) {
      return false;
    }
    queue->event.store(e);
  }
  queue->initialised.store(1);
  return true;
}

void SyncWaitQ_Destroy(SyncWaitQueue *queue) {
  if (queue->initialised.load() && !SyncWaitQIsNamed(queue)) {
    plat::EventHandle e = queue->event.exchange(plat::kInvalidEvent);
    if (e != plat::kInvalidEvent) {
      plat::EventClose(e);
    }
  }
  queue->initialised.store(0);
}

plat::EventHandle SyncWaitQ_Add(SyncWaitQueue *queue) {
  queue->waiters.store(1);
  uint64_t seq = queue->sequence.load();
  plat::EventHandle handle;
  if (SyncWaitQIsNamed(queue)) {
    char evName[kSyncWaitQEventNameSize];
    SyncWaitQEventName(queue, seq, evName);
    handle = plat::EventCreate(false, evName);
  } else {
    // A wake-up between reading the event and duplicating it closes the
    // event under us; it advances the sequence before closing, so the check
    // below tells that race from a real failure.
    handle = plat::EventDuplicate(queue->event.load());
  }
  if (queue->sequence.load() != seq) {
    if (handle != plat::kInvalidEvent) {
      plat::EventClose(handle);
    }
    return plat::EventCreate(true, nullptr);
  }
  if (handle == plat::kInvalidEvent) {
    return plat::kInvalidEvent;
  }
  queue->waiters.store(1);
  return handle;
}

bool SyncWaitQ_Remove(SyncWaitQueue *queue, plat::EventHandle handle) {
  if (!queue->initialised.load()) {
    return false;
  }
  return plat::EventClose(handle);
}

bool SyncWaitQ_WakeUp(SyncWaitQueue *queue) {
  if (queue->waiters.load() == 0) {
    return true;
  }
  queue->waiters.store(0);
  if (SyncWaitQIsNamed(queue)) {
    uint64_t seq = Atomic_ReadAdd64(&queue->sequence, 1, 0);
    char evName[kSyncWaitQEventNameSize];
    SyncWaitQEventName(queue, seq, evName);
    plat::EventHandle e = plat::EventOpen(evName);
    if (e == plat::kInvalidEvent) {
      return false;  // every waiter of that round has already gone
    }
    bool ok = plat::EventSignal(e);
    plat::EventClose(e);
    return ok;
  }
  plat::EventHandle fresh = plat::EventCreate(false, nullptr);
  if (fresh == plat::kInvalidEvent) {
    // Without a new event the old one can't be retired. Keep the waiters
    // flag so the next wake-up tries again; meanwhile the waiters' 5000 ms
    // bound still lets them find the mutex free.
    queue->waiters.store(1);
    return false;
  }
  plat::EventHandle old = queue->event.exchange(fresh);
  Atomic_ReadAdd64(&queue->sequence, 1, 0);
  bool ok = plat::EventSignal(old);
  plat::EventClose(old);
  return ok;
}
