// What the built-in managers share: their statistics, their handles'
// private data and the operations that are the same for all of them.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/aiomgr/aiomgr.h"
#include "lib/file/fileIO.h"

// Per manager, shared by all its handles. Handles of one manager may be used
// by different threads at once, so the counters are raised atomically.
struct AIOMgrStats {
  uint32_t opens;
  uint32_t reads;
  uint32_t writes;
  uint32_t ioctls;
  uint64_t bytesRead;
  uint64_t bytesWritten;
};

template <typename T>
inline void AIOMgrStatAdd(T &counter, T amount) {
  std::atomic_ref<T>(counter).fetch_add(amount, std::memory_order_relaxed);
}

template <typename T>
inline T AIOMgrStatGet(T &counter) {
  return std::atomic_ref<T>(counter).load(std::memory_order_relaxed);
}

// A transfer routine: moves length bytes between the entries and the file
// at offset; *bytes receives the count that the completion reports.
using AIOMgrTransfer = AIOMgrResult (*)(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count,
                                        bool write, uint64_t offset, uint64_t length,
                                        uint64_t *bytes);

// The state of "Unbuf" and "UnbufSAN": statistics and the transfer their
// Init chose.
struct AIOMgrUnbufState {
  AIOMgrStats stats;
  AIOMgrTransfer transfer;
};

// Private data of a built-in handle.
struct AIOMgrFilePriv {
  FileIODescriptor fd;
  AIOMgrStats *stats;
  bool retry;  // "UnbufSAN": busy failures are retried while TRUE
};

inline AIOMgrFilePriv *AIOMgrPriv(AIOMgrHandle *h) { return static_cast<AIOMgrFilePriv *>(h->priv); }

// The system error of the call that just failed, as a result; never success.
AIOMgrResult AIOMgrLastError();

// Sets up a handle's private data and counts the open (also one that then
// fails).
AIOMgrFilePriv *AIOMgrFileOpenPriv(AIOMgrHandle *h, AIOMgrStats *stats);

// The transfer of "Simple": straight to the file at the request's offset.
AIOMgrResult AIOMgrFileTransferAt(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count,
                                  bool write, uint64_t offset, uint64_t length, uint64_t *bytes);

// Counts the request, runs transfer and completes it (inline).
AIOMgrResult AIOMgrFileQueue(AIOMgrHandle *h, const IOVEntry *entries, uint32_t count, bool write,
                             uint64_t offset, uint64_t length, uintptr_t extra,
                             AIOMgrCallback callback, void *clientData, AIOMgrTransfer transfer);

// Logs a manager's statistics line when it opened anything.
void AIOMgrFileLogStats(const char *prefix, AIOMgrStats *stats);

// Slots that all built-ins share.
void AIOMgrFileClose(AIOMgrHandle *h);
AIOMgrResult AIOMgrFileIoctl(AIOMgrHandle *h, uint32_t code, const void *in, uint32_t inLength,
                             void *out, uint32_t outLength, uint32_t *returned, uintptr_t extra,
                             AIOMgrCallback callback, void *clientData);
void AIOMgrFileReserved7(AIOMgrHandle *h);
bool AIOMgrFilePoll(AIOMgrHandle *h, uintptr_t a, uintptr_t b);
AIOMgrResult AIOMgrFileGetSize(AIOMgrHandle *h, uint64_t *size);
AIOMgrResult AIOMgrFileSetSize(AIOMgrHandle *h, uint64_t size);
AIOMgrResult AIOMgrFileSync(AIOMgrHandle *h);
bool AIOMgrFileReserved12(AIOMgrHandle *h);
void AIOMgrFileHint(AIOMgrHandle *h, bool flag);
void AIOMgrFileReserved14(AIOMgrHandle *h);

// A built-in manager's table: its own slots 0 to 3 and 5, the shared ones
// everywhere else (slot order as in AIOMgrType).
constexpr AIOMgrType AIOMgrFileType(const char *name, void (*getSizes)(uint32_t *, uint32_t *),
                                    bool (*init)(AIOMgrInstance *), void (*exit)(AIOMgrInstance *),
                                    decltype(AIOMgrType::open) open, decltype(AIOMgrType::queue) queue) {
  return AIOMgrType{
      name,
      getSizes,
      init,
      exit,
      open,
      &AIOMgrFileClose,
      queue,
      &AIOMgrFileIoctl,
      &AIOMgrFileReserved7,
      &AIOMgrFilePoll,
      &AIOMgrFileGetSize,
      &AIOMgrFileSetSize,
      &AIOMgrFileSync,
      &AIOMgrFileReserved12,
      &AIOMgrFileHint,
      &AIOMgrFileReserved14,
  };
}
