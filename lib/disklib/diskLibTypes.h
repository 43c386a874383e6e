// The disk library's shared public words: the open flags, the caller's
// completion, the create types and adapter names, and the few library-wide
// settings a caller may change. Included through diskLib.h.
#pragma once

#include <cstdint>

#include "lib/disklib/diskLibError.h"

// ---------------------------------------------------------------------------
// Open flags, handed unchanged from DiskLib_Open to the chain, its links and
// their extents.

using DiskLibOpenFlags = uint32_t;
enum : uint32_t {
  DISKLIB_OPEN_METADATA_ONLY = 0x1,  // no data I/O; reads and writes fail NOIO
  DISKLIB_OPEN_PARENTS = 0x2,        // open the whole chain
  DISKLIB_OPEN_READ_ONLY = 0x4,      // writes fail RDONLY
  DISKLIB_OPEN_LOCK = 0x8,           // lock the disk's files (when useFileLocking is on)
  DISKLIB_OPEN_BUFFERED = 0x10,      // extent files through bufferedIOManager
  DISKLIB_OPEN_WRITE_THROUGH = 0x20,
  // Extent files may lie outside the descriptor's folder: absolute names,
  // ".." and devices. The descriptor adds it for device disks; any other
  // disk gets it only when the caller asks.
  DISKLIB_OPEN_ANY_EXTENT_PATH = 0x40,
};

// ---------------------------------------------------------------------------
// Completions

// The caller's completion: (data, result).
using DiskLibCompletion = void (*)(void *data, DiskLibError error);

// ---------------------------------------------------------------------------
// Create types and adapter types

// The descriptor's createType words, by number. 0 is "no type" (unknown).
enum DiskLibCreateType : uint32_t {
  DISKLIB_CREATETYPE_UNKNOWN = 0,
  DISKLIB_CREATETYPE_CUSTOM = 1,
  DISKLIB_CREATETYPE_MONOLITHIC_SPARSE = 2,
  DISKLIB_CREATETYPE_MONOLITHIC_FLAT = 3,
  DISKLIB_CREATETYPE_LEGACY_SPARSE = 4,
  DISKLIB_CREATETYPE_LEGACY_PLAIN = 5,
  DISKLIB_CREATETYPE_LEGACY_SAFE_RAW = 6,
  DISKLIB_CREATETYPE_TWOGB_SPARSE = 7,
  DISKLIB_CREATETYPE_TWOGB_FLAT = 8,
  DISKLIB_CREATETYPE_FULL_DEVICE = 9,
  DISKLIB_CREATETYPE_PARTITIONED_DEVICE = 10,
  DISKLIB_CREATETYPE_RVFS = 11,
  DISKLIB_CREATETYPE_RVFS_SPARSE = 12,
  DISKLIB_CREATETYPE_RVFS_LEGACY = 13,
};
inline constexpr uint32_t kDiskLibNumCreateTypes = 14;

// The create type named (any case); DISKLIB_CREATETYPE_UNKNOWN, logged, for
// a name that matches none.
DiskLibCreateType DiskLib_CreateTypeFromString(const char *name);
// A new copy of the type's name; nullptr for row 0 and numbers outside.
char *DiskLib_CreateTypeToString(uint32_t type);
// The adapter named (any case); 0, logged, for a name that matches none.
uint32_t DiskLib_AdapterTypeFromString(const char *name);
// A new copy of the adapter's name; nullptr outside 1 to 4.
char *DiskLib_AdapterTypeToString(uint32_t adapterType);

// ---------------------------------------------------------------------------
// Settings

// When set, a link lets I/O through to NOACCESS and read-only extents.
bool DiskLib_AllowNoAccessExtents();
void DiskLib_SetAllowNoAccessExtents(bool allow);

// The data cache of disks opened from now on: pageSize, maxSize and
// maxReadAhead in sectors; maxSize 0 attaches no cache, maxReadAhead 0 turns
// read-ahead off. Set before opening disks.
void DiskLib_SetDataCacheLimits(uint32_t pageSize, uint64_t maxSize, uint32_t maxReadAhead);
// The data cache's read-ahead alone (sectors; 0 reads no further than asked).
void DiskLib_SetDataCacheReadAhead(uint32_t maxReadAhead);
