// The grain-table cache: the tables of an extent that maps its sectors
// through a directory of fixed-size tables of grain entries, kept in memory
// with one slot per table filled on demand, the requests that wait for a
// table being read, the dirty tracking and write-back of changed tables (at
// once, or deferred to the next flush) and the bulk reading of all tables.
//
// The cache knows no file format. The extent that owns it describes its
// format once (GTFormat: sizes, how an entry is stored and what it means,
// where a redundant copy of a table lies), reads its directory itself and
// hands it over; every transfer goes through the extent's I/O handle.
//
// Tables are kept as they are stored (entries as the format stores them, in
// an aligned buffer), so a slot can be handed to the I/O manager as it
// stands. Slots are never evicted while the extent is open; an all-zero
// table read for a read request is dropped for one shared zero buffer. The
// memory the slots can take is bounded by the file: GTCache_CheckDirectory
// refuses a directory whose tables lie outside the file or overlap, so the
// tables that can be loaded fit in the file side by side.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "lib/aiomgr/aiomgr.h"
#include "lib/disklib/diskLibError.h"
#include "lib/disklib/extent.h"
#include "lib/public/memaligned.h"

// ---------------------------------------------------------------------------
// What the owning extent tells the cache about its format.

struct GTFormat {
  uint32_t tables = 0;           // directory entries, one table each
  uint32_t entriesPerTable = 0;  // grain entries in one table
  uint32_t entryBytes = 4;       // bytes one stored entry takes
  uint64_t grainSize = 0;        // sectors one entry maps
  // One stored entry to its value and back (width and byte order).
  uint32_t (*loadEntry)(const uint8_t *stored) = nullptr;
  void (*storeEntry)(uint8_t *stored, uint32_t value) = nullptr;
  // What an entry says of its grain.
  ExtentGrainState (*classify)(uint32_t entry) = nullptr;
  // Where the redundant copy of the table at tableSector lies (false when
  // it can't), and whether the owner keeps redundant copies now. nullptr
  // for a format that has none. owner is passed back to both; it must
  // outlive the cache (it moves with it when an extent changes files).
  bool (*redundantSector)(const void *owner, uint64_t tableSector, uint64_t *sector) = nullptr;
  bool (*keepsRedundant)(const void *owner) = nullptr;
  const void *owner = nullptr;
};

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
// GTCache: the table slots of one extent.

// What GTCache::Lookup found.
enum GTCacheLookupResult : uint32_t {
  GTCACHE_PRESENT = 0,  // the table is in memory and valid; *state is set
  GTCACHE_LOADING = 1,  // a read of the table is under way
  GTCACHE_ABSENT = 2,   // the table is not in memory
};

using GTCacheWaiterFn = void (*)(void *arg);

class GTCache {
 public:
  explicit GTCache(const GTFormat &format);

  uint32_t Count() const { return cache_.Count(); }
  const GTFormat &Format() const { return format_; }
  GCache &Slots() { return cache_; }
  const GCache &Slots() const { return cache_; }

  // Looks sector up: table index = sector / (entries x grain size), entry
  // index = (sector / grain size) mod entries.
  GTCacheLookupResult Lookup(uint64_t sector, ExtentGrainState *state) const;
  ExtentGrainState Classify(uint32_t entry) const { return format_.classify(entry); }

  uint32_t GetGTE(uint32_t i, uint32_t j) const {
    return format_.loadEntry(cache_.Get(i) + size_t{format_.entryBytes} * j);
  }
  void SetGTE(uint32_t i, uint32_t j, uint32_t value) {
    format_.storeEntry(cache_.GetForWrite(i) + size_t{format_.entryBytes} * j, value);
  }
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
  GTFormat format_;
  GCache cache_;
  std::vector<uint8_t> valid_;
  std::list<Waiter> waiters_;  // oldest first
};

// Puts a request to wait for table i; it runs when the table has been read.
inline void GTCache_AddWaiter(GTCache *cache, uint32_t i, GTCacheWaiterFn fn, void *arg) {
  cache->AddWaiter(i, fn, arg);
}

// ---------------------------------------------------------------------------
// Write-back state of one kind of table (primary or redundant).

enum : uint32_t {
  GT_POLICY_WRITE_THROUGH = 0,  // a changed table is written at once
  GT_POLICY_DEFERRED = 1,       // marked dirty, written at the next flush
};

struct GTWriteBack {
  std::vector<uint8_t> dirty;
  uint32_t dirtyCount = 0;
  uint32_t lowestDirty = 0;
  uint32_t policy = GT_POLICY_WRITE_THROUGH;

  explicit GTWriteBack(uint32_t count) : dirty(count, 0), lowestDirty(count ? count - 1 : 0) {}
  bool IsDirty(uint32_t i) const { return dirty[i] != 0; }
  void MarkDirty(uint32_t i);
  void ClearDirty(uint32_t i);
};

// ---------------------------------------------------------------------------
// The grain tables of one open extent: directory, slots, write-back.

struct GrainTables {
  AIOMgrHandle *handle;  // the extent's file
  std::string name;      // the file's name, for the log
  uint32_t numGTEsPerGT;
  uint64_t grainSize;   // sectors
  uint32_t gtBytes;     // bytes of one table
  uint64_t gtSectors;   // sectors one table takes
  std::vector<uint32_t> gd;  // the directory: table i's sector, 0 for none
  GTCache gtCache;
  GTWriteBack primary;
  GTWriteBack redundant;
  uint64_t writesInFlight = 0;  // table writes not yet completed

  GrainTables(const GTFormat &format, AIOMgrHandle *file, std::string fileName);

  const GTFormat &Format() const { return gtCache.Format(); }
  uint64_t GTCoverage() const { return uint64_t{numGTEsPerGT} * grainSize; }
  uint32_t TableIndex(uint64_t sector) const {
    return static_cast<uint32_t>(sector / GTCoverage());
  }
  uint32_t EntryIndex(uint64_t sector) const {
    return static_cast<uint32_t>((sector / grainSize) % numGTEsPerGT);
  }
  // The redundant tables are written along with the primary ones.
  bool KeepsRedundant() const {
    return Format().keepsRedundant != nullptr && Format().keepsRedundant(Format().owner);
  }
  // Where the redundant copy of table i lies; false when it can't.
  bool RedundantLocation(uint32_t i, uint64_t *sector) const;
};

// Checks the directory in tables->gd against a file of fileSectors sectors:
// every table it names lies inside the file and not over sector 0 (with
// checkRedundant, its redundant copy too), and no two tables share a
// sector. INVALIDDISK (logged) otherwise.
DiskLibError GTCache_CheckDirectory(const GrainTables *tables, uint64_t fileSectors,
                                    bool checkRedundant);

// Completion of a table update: (argument, result).
using GTCacheDoneFn = void (*)(void *arg, DiskLibError error);

// Table i changed. Under write-through it is written now (redundant copy
// first, when the owner keeps one) and done runs when the writes have
// completed, with the first failure; a table whose write failed stays
// dirty, so the next flush or update writes it again. Under the deferred
// policy it is marked dirty and done runs at once with SUCCESS. done may be
// nullptr.
void GTCache_Update(GrainTables *tables, uint32_t i, GTCacheDoneFn done, void *arg);

// True when table i has changes that have not reached the file.
bool GTCache_IsDirty(const GrainTables *tables, uint32_t i);

// Writes every dirty table, redundant ones first, adjacent tables joined
// into one write of at most 64 KiB. With wait, waits for the writes
// (polling the manager) and returns the first error; tables whose write
// failed stay dirty.
DiskLibError GTCache_Flush(GrainTables *tables, bool wait);

// Starts the writes of deferred tables, then polls the manager once; true
// when the manager made progress.
bool GTCache_Poll(GrainTables *tables);

// Polls handle's manager until done() holds; false when the manager stops
// making progress first.
bool GTCache_PollUntil(AIOMgrHandle *handle, bool (*done)(const void *arg), const void *arg);

// Waits (polling the manager) until no table write is in flight.
void GTCache_WaitWrites(GrainTables *tables);

// Calls fn(arg, table index, entry index, table) for every entry of every
// table in directory order, up to entry maxGrains - 1 overall; a directory
// entry of 0 counts as an all-zero table. Up to 32 adjacent tables are read
// at once, into the cache (intoCache) or a work buffer; tables valid in the
// cache are not read again. A failed read is IOMGR.
using GTCacheEntryFn = void (*)(void *arg, uint32_t table, uint32_t entry, const uint8_t *gt);
DiskLibError GTCache_ReadTables(GrainTables *tables, uint64_t maxGrains, bool intoCache,
                                GTCacheEntryFn fn, void *arg);
