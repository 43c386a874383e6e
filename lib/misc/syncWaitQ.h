// Wait queue: where threads that lost the race for a SyncMutex sleep.
//
// A waiter registers (SyncWaitQ_Add) and sleeps on the event it gets back; a
// wake-up signals every event handed out since the previous wake-up. An
// anonymous queue keeps one manual-reset event and replaces it at every
// wake-up; a named queue names its events after the queue and the wake-up
// sequence number ("q." then "q.1", ...), so that they can be opened by name.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "os/event.h"

inline constexpr size_t kSyncWaitQNameSize = 256;

// Embedded in its owner; set up by SyncWaitQ_Init.
struct SyncWaitQueue {
  std::atomic<uint32_t> initialised{0};
  std::atomic<uint64_t> sequence{0};  // wake-ups so far
  std::atomic<uint32_t> waiters{0};   // someone registered since the last wake-up
  char name[kSyncWaitQNameSize]{};    // empty for an anonymous queue
  std::atomic<plat::EventHandle> event{plat::kInvalidEvent};  // anonymous queues
};

// Sets the queue up, named when name is non-empty (cut to 255 characters).
// An anonymous queue creates its first event; FALSE when that fails.
bool SyncWaitQ_Init(SyncWaitQueue *queue, const char *name);

// Closes an anonymous queue's event and marks the queue uninitialised.
void SyncWaitQ_Destroy(SyncWaitQueue *queue);

// Registers the caller as a waiter: returns the event to wait on, or
// plat::kInvalidEvent. When a wake-up raced with the registration the event
// is already signalled, so the caller tries again at once.
plat::EventHandle SyncWaitQ_Add(SyncWaitQueue *queue);

// Closes a handle that SyncWaitQ_Add returned; FALSE when that fails (or the
// queue is not initialised).
bool SyncWaitQ_Remove(SyncWaitQueue *queue, plat::EventHandle handle);

// Wakes every registered waiter; TRUE when there was nobody or the event was
// signalled.
bool SyncWaitQ_WakeUp(SyncWaitQueue *queue);

