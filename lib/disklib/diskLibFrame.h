// The disk library's frame: starting and stopping the library (reference
// counted), the list of open disks, opening and closing a disk, and the
// vectored read/write road with its request pool, synchronous waiting, I/O
// statistics and I/O trace.
//
// Every operation returns a DiskLibError. Operations that take a completion
// report their result only through it and return ASYNC; without one they
// wait for the result.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/misc/iovector.h"
#include "lib/misc/poolCtx.h"

struct DataCache;
struct KeyList;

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

// Reference-counted start and stop. A first Init that fails leaves the
// library as it was (not started).
bool DiskLib_Init();
void DiskLib_Exit();
// True between a successful first Init and the last Exit.
bool DiskLib_IsInitialized();

DiskLibError DiskLib_Open(const char *path, DiskLibOpenFlags flags, KeyList *keys,
                          DiskLibHandle **out);
// The handle is gone afterwards, also when an error is returned. Requests
// still outstanding on it are waited for first.
DiskLibError DiskLib_Close(DiskLibHandle *handle);

// Reads or writes as iov->read says. A synchronous call returns only once
// the request is complete. A vector whose bytes are not its sectors x 512,
// or whose entries hold fewer bytes, is refused (INVAL).
DiskLibError DiskLib_ReadWriteV(DiskLibHandle *handle, IOVector *iov, DiskLibCompletion completion,
                                void *data);
// One buffer of numSectors 512-byte sectors (less than 4 GiB in all).
DiskLibError DiskLib_Read(DiskLibHandle *handle, uint64_t startSector, uint64_t numSectors,
                          void *buffer, DiskLibCompletion completion, void *data);
DiskLibError DiskLib_Write(DiskLibHandle *handle, uint64_t startSector, uint64_t numSectors,
                           void *buffer, DiskLibCompletion completion, void *data);

// Polls the disk's extents until queued transfers have completed.
DiskLibError DiskLib_WaitIo(DiskLibHandle *handle);
// 0 and 1: grain-table write policies; 2 and 3: I/O-manager hint on and off.
DiskLibError DiskLib_SetIoMode(DiskLibHandle *handle, uint32_t mode);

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
