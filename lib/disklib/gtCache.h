// Grain metadata of an open sparse extent: the whole grain directory in
// memory, a cache with one slot per grain table filled on demand, the
// requests that wait for a table being read, and the write-back of changed
// tables (at once, or deferred to the next flush).
//
// Tables are kept as they are stored (little-endian entries in an aligned
// buffer), so a slot can be handed to the I/O manager as it stands. Slots
// are never evicted while the extent is open; an all-zero table read for a
// read request is dropped for one shared zero buffer.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "lib/disklib/diskLibError.h"
#include "lib/disklib/extent.h"
#include "lib/public/memaligned.h"

struct SparseExtent;

// ---------------------------------------------------------------------------
// GCache: a fixed array of same-size buffers.

class GCache {
 public:
  GCache(uint32_t count, uint32_t entrySize);
  GCache(const GCache &) = delete;
  GCache &operator=(const GCache &) = delete;

  uint32_t Count() const { return static_cast<uint32_t>(slots_.size()); }
  uint32_t EntrySize() const { return entrySize_; }

  // A new zero-filled buffer in slot i (what was there is dropped).
  uint8_t *Load(uint32_t i);
  // Slot i's buffer (the shared zero buffer for a compacted slot), or
  // nullptr when empty. Read only.
  const uint8_t *Get(uint32_t i) const;
  // Like Get, but a compacted slot first gets a buffer of its own.
  uint8_t *GetForWrite(uint32_t i);
  bool IsPresent(uint32_t i) const { return Get(i) != nullptr; }
  // When slot i's buffer is all zeros, frees it for the shared zero buffer.
  void Compact(uint32_t i);
  bool IsCompacted(uint32_t i) const { return slots_[i].zero; }
  // Empties slot i.
  void Drop(uint32_t i);

 private:
  struct Slot {
    AlignedBuffer buffer;
    bool zero = false;  // all zeros, held by the shared zero buffer
  };
  uint32_t entrySize_;
  std::vector<Slot> slots_;
  AlignedBuffer zero_;  // made when the first slot is compacted
};

// ---------------------------------------------------------------------------
// GTCache: the grain tables of one extent.

// What GTCache::Lookup found.
enum GTCacheLookupResult : uint32_t {
  GTCACHE_PRESENT = 0,  // the table is in memory and valid; *state is set
  GTCACHE_LOADING = 1,  // a read of the table is under way
  GTCACHE_ABSENT = 2,   // the table is not in memory
};

using GTCacheWaiterFn = void (*)(void *arg);

class GTCache {
 public:
  GTCache(uint32_t count, uint32_t numGTEsPerGT, uint64_t grainSize);

  uint32_t Count() const { return cache_.Count(); }
  GCache &Slots() { return cache_; }
  const GCache &Slots() const { return cache_; }

  // Looks sector up: table index = sector / (entries x grain size), entry
  // index = (sector / grain size) mod entries.
  GTCacheLookupResult Lookup(uint64_t sector, ExtentGrainState *state) const;

  uint32_t GetGTE(uint32_t i, uint32_t j) const;
  void SetGTE(uint32_t i, uint32_t j, uint32_t value);
  bool IsValid(uint32_t i) const { return valid_[i] != 0; }
  void SetValid(uint32_t i) { valid_[i] = 1; }
  void ClearValid(uint32_t i) { valid_[i] = 0; }
  bool IsLoading(uint32_t i) const { return cache_.IsPresent(i) && valid_[i] == 0; }

  // Requests waiting for table i, served in the order they were added.
  void AddWaiter(uint32_t i, GTCacheWaiterFn fn, void *arg);
  bool HasWaiters(uint32_t i) const;
  // Calls the waiters of table i, oldest first, while the table is not
  // being loaded: after a successful load they find it valid, after a
  // failed one they find it absent and start a new read (or fail). A waiter
  // that starts a read that completes later leaves the rest waiting for it.
  void RunWaiters(uint32_t i);

 private:
  struct Waiter {
    uint32_t index;
    GTCacheWaiterFn fn;
    void *arg;
  };
  GCache cache_;
  uint32_t numGTEsPerGT_;
  uint64_t grainSize_;
  std::vector<uint8_t> valid_;
  std::list<Waiter> waiters_;  // oldest first
};

// The cache of an extent's grain tables: count empty slots of one table
// each, every valid flag clear, no waiters.
inline GTCache GTCache_Create(uint32_t count, uint32_t numGTEsPerGT, uint64_t grainSize) {
  return GTCache(count, numGTEsPerGT, grainSize);
}

// Puts a request to wait for table i; it runs when the table has been read.
inline void GTCache_AddWaiter(GTCache *cache, uint32_t i, GTCacheWaiterFn fn, void *arg) {
  cache->AddWaiter(i, fn, arg);
}

// ---------------------------------------------------------------------------
// Write-back state of one kind of table (primary or redundant).

enum : uint32_t {
  SPARSE_GT_POLICY_WRITE_THROUGH = 0,  // a changed table is written at once
  SPARSE_GT_POLICY_DEFERRED = 1,       // marked dirty, written at the next flush
};

struct SparseWriteBack {
  std::vector<uint8_t> dirty;
  uint32_t dirtyCount = 0;
  uint32_t lowestDirty = 0;
  uint32_t policy = SPARSE_GT_POLICY_WRITE_THROUGH;

  explicit SparseWriteBack(uint32_t count) : dirty(count, 0), lowestDirty(count ? count - 1 : 0) {}
  bool IsDirty(uint32_t i) const { return dirty[i] != 0; }
  void MarkDirty(uint32_t i);
  void ClearDirty(uint32_t i);
};

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// The grain metadata of one open extent.

struct SparseGrainMD {
  uint32_t numGTEsPerGT;
  uint64_t grainSize;   // sectors
  uint32_t gtBytes;     // bytes of one table
  uint64_t gtSectors;   // sectors one table takes
  uint64_t gdOffset;    // sector of the primary directory
  uint64_t rgdOffset;   // sector of the redundant directory (hosted layout)
  std::vector<uint32_t> gd;  // the primary directory, host order
  GTCache gtCache;
  SparseWriteBack primary;
  SparseWriteBack redundant;
  std::list<SparseAllocation> allocations;
  uint32_t ioMode = 0;
  uint64_t writesInFlight = 0;  // table and directory writes not yet completed

  SparseGrainMD(uint32_t count, uint32_t numGTEs, uint64_t grain);

  uint64_t GTCoverage() const { return uint64_t{numGTEsPerGT} * grainSize; }
  uint32_t TableIndex(uint64_t sector) const {
    return static_cast<uint32_t>(sector / GTCoverage());
  }
  uint32_t EntryIndex(uint64_t sector) const {
    return static_cast<uint32_t>((sector / grainSize) % numGTEsPerGT);
  }
  // Where the redundant copy of table i lies; false when it can't.
  bool RedundantLocation(uint32_t i, uint64_t *sector) const;
};

// ---------------------------------------------------------------------------
// Operations on an open extent.

// Reads the primary directory (count entries at the directory's offset) in
// one synchronous read and checks that each table it names lies inside the
// file (and, with checkRedundant, its redundant copy too): INVALIDDISK
// otherwise.
DiskLibError GDCache_Load(SparseExtent *extent, SparseGrainMD *md, uint32_t count,
                          bool checkRedundant);

// Sets up the grain metadata at Open (directory, table cache, write-back
// state, redundant tables switched to match the library option for
// writable hosted files). On failure logs and returns the error.
DiskLibError SparseGrainMD_Init(SparseExtent *extent);

// Rewrites the directory entry of one table through the whole in-memory
// directory (synchronous).
DiskLibError SparseGD_Write(SparseExtent *extent);

// Completion of a table update: (argument, result).
using SparseGTDoneFn = void (*)(void *arg, DiskLibError error);

// Table i changed. Under write-through it is written now (redundant copy
// first, when the file keeps one) and done runs when the writes have
// completed, with the first failure; a table whose write failed stays
// dirty, so the next flush or update writes it again. Under the deferred
// policy it is marked dirty and done runs at once with SUCCESS. done may be
// nullptr.
void SparseGT_Update(SparseExtent *extent, uint32_t i, SparseGTDoneFn done, void *arg);

// True when table i has changes that have not reached the file.
bool SparseGT_IsDirty(const SparseExtent *extent, uint32_t i);

// Writes every dirty table, redundant ones first, adjacent tables joined
// into one write of at most 64 KiB. With wait, waits for the writes
// (polling the manager) and returns the first error; tables whose write
// failed stay dirty.
DiskLibError SparseGT_Flush(SparseExtent *extent, bool wait);

// Slots 22, 23 and 21 of the "sparse" table.
DiskLibError SparseGT_SetIoMode(SparseExtent *extent, uint32_t mode);
void SparseGT_IoModeDone(SparseExtent *extent);
bool SparseGT_Poll(SparseExtent *extent);

// Waits (polling the manager) until no table or directory write is in
// flight.
void SparseGT_WaitWrites(SparseExtent *extent);

// Switches the redundant tables on (each redundant table becomes a copy of
// its primary) or off (zeroed), then sets or clears flag bit 1 and rewrites
// the header.
DiskLibError SparseGT_ToggleRedundant(SparseExtent *extent, bool on);

// Calls fn(extent, table index, entry index, table, arg) for every entry of
// every table in directory order, up to the entry of the last grain of the
// capacity; a directory entry of 0 counts as an all-zero table. Up to 32 adjacent tables are read at once, into the cache
// (intoCache) or a work buffer; tables valid in the cache are not read
// again. A failed read is IOMGR.
using SparseUtilGTFn = void (*)(SparseExtent *extent, uint32_t table, uint32_t entry,
                                const uint8_t *gt, void *arg);
DiskLibError SparseUtil_ReadGTs(SparseExtent *extent, bool intoCache, SparseUtilGTFn fn,
                                void *arg);
