// Making what a disk has acknowledged durable: the device emulation's
// SYNCHRONIZE CACHE and the redo-log commit need it.
#pragma once

#include "lib/disklib/diskLibError.h"

struct DiskLibHandle;

// Waits for the disk's outstanding I/O, writes the grain tables that sparse
// extents hold back, and syncs every extent file of every link to stable
// storage. The first failure is returned; the remaining files are still
// synced.
DiskLibError DiskLib_Sync(DiskLibHandle *handle);
