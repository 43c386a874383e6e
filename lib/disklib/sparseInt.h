// The open sparse extent object, shared by the sparse extent's modules (the
// extent table, the grain-table cache, and later maintenance and checking).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/gtCache.h"
#include "lib/disklib/sparseFormat.h"

struct EncryptionKey;
struct CowdHeader;
struct SparseAppendBatch;
struct DiskChain;

// Allocations in flight: grains being appended. A piece that touches them
// waits and is handled again, with the new entries, when the append and its
// table write have finished.
struct SparseAllocation {
  uint64_t first;   // sector, grain-aligned
  uint64_t length;  // sectors, whole grains
  struct Waiter {
    IOVector *piece;
    CompletionToken *token;
    DiskChain *chain;
  };
  std::vector<Waiter> waiters;  // in arrival order
};

struct SparseExtent : Extent {
  std::string path;     // the extent file's full path
  std::string baseDir;  // the descriptor's folder given at Open
  AIOMgrHandle *handle = nullptr;
  uint64_t endOfFile = 0;  // sectors; new grains and tables go here
  uint64_t start = 0;      // first sector of this extent within its disk
  uint64_t numSectors = 0; // sectors the descriptor gives this extent
  std::unique_ptr<GrainTables> md;  // the grain tables (gtCache.h)
  std::list<SparseAllocation> allocations;
  // Exactly one header is set: the hosted sparse header (with its stored
  // bytes, rewritten as read), or the legacy layout's.
  std::unique_ptr<SparseExtentHeader> header;
  CowdHeader *legacyHeader = nullptr;
  DiskLibOpenFlags openFlags = 0;
  bool unbuffered = false;
  uint64_t diskCapacity = 0;  // sectors; known after the first partial-grain write
  EncryptionKey *dataKey = nullptr;
  uint64_t requestsInFlight = 0;  // loads, allocations and transfers not completed
  // While a write request is walked: the new grains it allocates, appended
  // in one transfer when the walk ends.
  SparseAppendBatch *appendBatch = nullptr;

  bool Writable() const { return (openFlags & DISKLIB_OPEN_READ_ONLY) == 0; }
  bool MetadataOnly() const { return (openFlags & DISKLIB_OPEN_METADATA_ONLY) != 0; }
  // The redundant tables are written along with the primary ones.
  bool KeepsRedundant() const {
    return header != nullptr && (header->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
  }
  bool ZeroedGTEs() const {
    return header != nullptr && (header->flags & SPARSEFLAG_ZEROED_GTES) != 0;
  }
};

inline SparseExtent *SparseExtentFrom(Extent *extent) { return static_cast<SparseExtent *>(extent); }

// Where sector's grain stands: PRESENT with *state from its entry, LOADING
// while its table is being read, ABSENT when the table is not in memory.
inline GTCacheLookupResult GTCache_Lookup(const SparseExtent *extent, uint64_t sector,
                                          ExtentGrainState *state) {
  return extent->md->gtCache.Lookup(sector, state);
}

// Rewrites the hosted sparse header (512 bytes at byte 0) synchronously.
DiskLibError SparseExtent_WriteHeader(SparseExtent *extent);

// Closes the file without writing anything, and frees the object.
void SparseExtent_Release(SparseExtent *extent);

// Waits, polling the I/O manager, until every request of the extent has
// completed (Close, and flushes that must see their own writes).
void SparseExtent_Drain(SparseExtent *extent);

// ---------------------------------------------------------------------------
// The grain tables of an open extent (sparseTables.cpp, over gtCache.h).

// Sets up the grain tables at Open (directory, table cache, write-back
// state, redundant tables switched to match the library option for
// writable hosted files). On failure logs and returns the error.
DiskLibError SparseGrainMD_Init(SparseExtent *extent);

// Rewrites the directory from the in-memory directory (synchronous).
DiskLibError SparseGD_Write(SparseExtent *extent);

// Completion of a table update: (argument, result).
using SparseGTDoneFn = GTCacheDoneFn;

// GTCache_Update, GTCache_IsDirty, GTCache_Flush and GTCache_WaitWrites on
// the extent's tables.
void SparseGT_Update(SparseExtent *extent, uint32_t i, SparseGTDoneFn done, void *arg);
bool SparseGT_IsDirty(const SparseExtent *extent, uint32_t i);
DiskLibError SparseGT_Flush(SparseExtent *extent, bool wait);
void SparseGT_WaitWrites(SparseExtent *extent);

// Slots 22, 23 and 21 of the "sparse" table.
DiskLibError SparseGT_SetIoMode(SparseExtent *extent, uint32_t mode);
void SparseGT_IoModeDone(SparseExtent *extent);
bool SparseGT_Poll(SparseExtent *extent);

// Switches the redundant tables on (each redundant table becomes a copy of
// its primary) or off (zeroed), then sets or clears flag bit 1 and rewrites
// the header.
DiskLibError SparseGT_ToggleRedundant(SparseExtent *extent, bool on);

// Calls fn(extent, table index, entry index, table, arg) for every entry of
// every table in directory order, up to the entry of the last grain of the
// capacity (GTCache_ReadTables).
using SparseUtilGTFn = void (*)(SparseExtent *extent, uint32_t table, uint32_t entry,
                                const uint8_t *gt, void *arg);
DiskLibError SparseUtil_ReadGTs(SparseExtent *extent, bool intoCache, SparseUtilGTFn fn,
                                void *arg);
