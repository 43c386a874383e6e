// The disk library's frame: starting and stopping the library (reference
// counted), opening and closing a disk, and the vectored read/write road
// with synchronous waiting. The handle and request records, the list of
// open disks and the completion road are the library's own
// (diskLibFrameInt.h).
//
// Every operation returns a DiskLibError. Operations that take a completion
// report their result only through it and return ASYNC; without one they
// wait for the result.
#pragma once

#include <cstdint>

#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibTypes.h"
#include "lib/misc/iovector.h"

struct DiskLibHandle;  // one open disk (diskLibFrameInt.h)
struct KeyList;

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
