// What every layer of the disk library shares beside the public words of
// diskLibTypes.h: the option block, the multi-part completion token, the
// shared zero buffer and zero-fill vectors, and the create-type table.
#pragma once

#include <cstdint>

#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibTypes.h"
#include "lib/misc/iovector.h"

// ---------------------------------------------------------------------------
// Options

// The library-wide tuning block, one per process. The frame copies the
// built-in defaults into it at the first DiskLib_Init; until then it holds
// the same defaults. Fields are set before disks are opened and read without
// locks, except allowNoAccessExtents, which the device emulation may switch
// while disks are in use: read and set it through DiskLib_AllowNoAccessExtents
// and DiskLib_SetAllowNoAccessExtents (diskLibTypes.h).
struct DiskLibOptions {
  uint64_t flatFillChunk;           // sectors per write that fills a preallocated flat extent
  uint64_t freeSpaceReserve;        // sectors added to what each file system must have free
  uint64_t embeddedDescriptorSize;  // sectors for a monolithicSparse disk's descriptor
  uint64_t splitSparseSize;         // largest member of a twoGbMaxExtentSparse disk (sectors)
  uint64_t splitFlatSize;           // largest member of a twoGbMaxExtentFlat disk (sectors)
  uint32_t newGTEsPerGT;            // grain-table entries per table of a new sparse extent
  const char *bufferedIOManager;    // I/O manager of DISKLIB_OPEN_BUFFERED opens, and the fallback
  const char *unbufferedIOManager;  // I/O manager of every other extent open
  const char *tempSuffix;           // suffix of temporary files made while rewriting disk files
  const char *tempDir;              // folder of the sparse extent's temporary copies
  uint8_t useFileLocking;           // DISKLIB_OPEN_LOCK locks only when nonzero
  uint8_t redundantGTs;             // new sparse extents keep redundant grain tables
  uint8_t disableSparseChecker;     // the sparse checker only warns that it is off
  uint8_t allowNoAccessExtents;     // see DiskLib_AllowNoAccessExtents
  uint32_t ioTraceLevel;            // 0 to 5
  uint32_t dataCachePageSize;       // sectors
  uint32_t dataCacheMinReadAhead;   // sectors
  uint32_t dataCacheMaxReadAhead;   // sectors; 0 turns read-ahead off
  uint32_t dataCacheMaxSplitRuns;   // 0: no limit
  uint32_t dataCacheMaxReadAheadIos;
  uint32_t dataCacheExtendSteps;
  uint32_t dataCacheSeqDistance;    // sectors
  uint64_t dataCacheMaxSize;        // sectors; 0: no data cache is attached
  uint32_t dataCacheLastValue;      // handed on to the data cache, which keeps it unused
  uint32_t gtPolicyMode0[3];        // grain-table write policy of I/O mode 0
  uint32_t gtPolicyMode1[3];        // grain-table write policy of I/O mode 1
  uint8_t sparseCoalesceIO;         // sparse IO joins neighbouring grains into runs
  uint32_t sparseRunLimit;          // most grains in one run
  uint32_t sparseWalkThreshold;     // sectors; smallest partial-grain write read head and tail apart
  uint32_t cloneChunk;              // sectors per copy step of a clone
  const char *defaultCipher;        // cipher of new data keys when the caller names none
  uint32_t sparsePieceCap;          // sectors; largest piece a sparse extent hands back (0: none)
  uint8_t legacyCheckerIgnoreHoles;
  uint8_t checkReadOnlyOpens;       // check sparse extents opened read-only too
};

extern const DiskLibOptions kDiskLibDefaultOptions;
extern DiskLibOptions gDiskLibOptions;

// Copies the built-in defaults into gDiskLibOptions (the frame's first Init).
void DiskLib_InitOptions();

// ---------------------------------------------------------------------------
// Error texts of other layers

// The text of a module's own code (the bits above the DiskLib code).
using DiskLibErrorTextFunc = const char *(*)(int32_t code);
// DiskLib_Err2String answers errors of code (DISKLIB_BLKLST) through texts
// from now on; the base of the library thereby needs no extent's header.
void DiskLib_RegisterErrorTexts(uint32_t code, DiskLibErrorTextFunc texts);

// ---------------------------------------------------------------------------
// Completions

// The multi-part completion of one request or operation. Every piece reports
// its units exactly once (DiskLib_Progress, extent.h); the completion runs
// when none remain, with the last failure reported or SUCCESS.
struct CompletionToken {
  uint64_t remaining;
  DiskLibError status;
  DiskLibCompletion completion;
  void *data;
  uint8_t freeOnDone;  // the token frees itself after its completion (link tokens)
  uint8_t splitIO;     // passed on by the data cache, counted by the frame
  uint8_t mergedIO;
};

// remaining = total, status SUCCESS, the three flags clear.
void DiskLib_ProgressInit(CompletionToken *token, DiskLibCompletion completion, void *data,
                          uint64_t total);

// ---------------------------------------------------------------------------
// Zero buffer and zero-fill vectors

inline constexpr uint32_t kDiskLibZeroBufferSize = 0xa0000;

// Sets up the shared zero buffer once (the frame's first Init); later calls
// do nothing. The buffer is read-only and aligned to 4096 bytes, so
// unbuffered I/O managers can write from it directly.
void DiskLibInt_InitZeroBuffer();
// The shared zero buffer (set up on first use when Init has not run).
const void *DiskLibInt_ZeroBuffer();

// Turns a vector whose numBytes is set into zero-fill entries over the zero
// buffer: entry 0 holds the remainder, every other entry the whole buffer.
// A vector with too few entries gets a new entry array that it owns.
void DiskLibInt_ZeroIovInit(IOVector *iov);

// ---------------------------------------------------------------------------
// Create types

// One row of the create-type table.
struct DiskLibCreateTypeInfo {
  const char *name;  // nullptr for row 0
  bool isLegacy;         // a legacySparse child needs a legacy parent
  bool childOk;          // may be used for a child disk
  bool hasGrains;        // data lives in grains
  bool ownsExtentFiles;  // unlinking the disk deletes its extent files
  bool noCID;            // the link reports CID 0
  bool isDevice;         // the extents are devices (they may lie anywhere)
};

// The row of type, or nullptr for a number outside the table.
const DiskLibCreateTypeInfo *DiskLib_CreateTypeInfo(uint32_t type);
// The table is constant data; kept for the frame's first Init.
void DiskLib_InitCreateTypes();
// hasGrains of type (false outside the table).
bool DiskLib_CreateTypeFlags(uint32_t type);
// noCID of type (false outside the table).
bool DiskLib_CreateTypeFlag14(uint32_t type);

