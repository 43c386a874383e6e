// The open sparse extent object, shared by the sparse extent's modules (the
// extent table, the grain-table cache, and later maintenance and checking).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/extent.h"
#include "lib/disklib/gtCache.h"
#include "lib/disklib/sparseFormat.h"

struct EncryptionKey;
struct CowdHeader;
struct SparseAppendBatch;

struct SparseExtent : Extent {
  std::string path;     // the extent file's full path
  std::string baseDir;  // the descriptor's folder given at Open
  AIOMgrHandle *handle = nullptr;
  uint64_t endOfFile = 0;  // sectors; new grains and tables go here
  uint64_t start = 0;      // first sector of this extent within its disk
  uint64_t numSectors = 0; // sectors the descriptor gives this extent
  std::unique_ptr<SparseGrainMD> md;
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
