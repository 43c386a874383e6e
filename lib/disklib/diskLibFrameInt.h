// The frame's own records and roads, for the disk library's layers: the
// open disk's handle, the request record of one read or write, the list of
// open disks, request completion, I/O statistics and trace.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/misc/poolCtx.h"

struct DataCache;

// One open disk. It lives behind its chain (the chain's upper record), is
// allocated zeroed by the chain's Open and freed by the chain's Close.
struct DiskLibHandle {
  DiskChain *chain;  // first word: the chain
  DiskLibOpenFlags openFlags;  // as opened, with what the library added
  uint32_t numIOs;             // requests completed
  uint32_t numSplitIOs;
  uint32_t numMergedIOs;
  DataCache *dataCache;
  PoolCtx requestPool;  // DiskLibRequest records
  std::atomic<uint32_t> pending;  // requests taken and not yet completed
  DiskLibHandle *next;  // the open-handle list
};

inline constexpr uint32_t kDiskLibRequestInlineEntries = 128;

// One DiskLib_ReadWriteV call, from the handle's pool.
struct DiskLibRequest {
  DiskLibCompletion completion;
  void *data;
  IOVector iov;  // the frame's copy of the caller's vector
  IOVEntry inlineEntries[kDiskLibRequestInlineEntries];
  std::atomic<DiskLibError> *status;  // the synchronous caller's cell
  uint32_t ioId;
  CompletionToken token;
  DiskLibHandle *handle;
};

// The open-handle list.
bool DiskLib_IsOpenHandle(DiskLibHandle *handle);
void DiskLib_AddHandle(DiskLibHandle *handle);
void DiskLib_RemoveHandle(DiskLibHandle *handle);
// Detaches the data cache and releases the request pool (a handle merged
// into another chain).
void DiskLib_FreeHandle(DiskLibHandle *handle);

// Completion of a request: trace, release of the vector copy, statistics,
// the caller's completion. IoDone is the part for a request that the chain
// answered inline.
void DiskLib_IoComplete(DiskLibRequest *request, DiskLibError error);
void DiskLib_IoDone(IOVector *iov, DiskLibError error, uint32_t ioId);
// The I/O trace of one completed vector (ioTraceLevel 1 to 5).
void DiskLib_TraceIo(const IOVector *iov);

// Counters of the read/write road: I/O ids handed out, requests completed.
uint32_t DiskLib_LastIoId();
uint32_t DiskLib_CompletedRequests();
