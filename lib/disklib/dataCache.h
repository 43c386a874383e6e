// The data cache: an optional page cache with adaptive read-ahead between an
// open disk's handle and its chain. Reads are served from valid pages,
// missing pages are read from the chain in merged runs, pages past a
// sequential stream are read ahead, and writes go through to the chain and
// update every cached page they overlap.
//
// DiskLib_Open attaches one when dataCacheMaxSize is nonzero; the frame then
// sends every vector of the handle to DataCache_RWv instead of the chain.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <unordered_map>
#include <vector>

#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/misc/iovector.h"
#include "lib/misc/poolCtx.h"

struct DiskLibHandle;

// The data-cache fields of DiskLibOptions, as DataCache_Init takes them.
struct DataCacheParams {
  uint64_t maxCacheSize;  // sectors of page data on the demand list
  uint32_t pageSize;      // sectors per page, a power of two from 1 to 128
  uint32_t minReadAhead;  // sectors
  uint32_t maxReadAhead;  // sectors; 0 turns read-ahead off
  uint32_t maxSplitRuns;  // 0: no limit
  uint32_t maxReadAheadIos;
  uint32_t seqDistance;  // sectors
  uint32_t extendSteps;
  uint32_t lastValue;  // kept, not used
};

// The record DiskLib_Open builds from the options in force.
DataCacheParams DataCache_ParamsFromOptions(const DiskLibOptions &options);

// Page flags.
enum : uint32_t {
  DATACACHE_PAGE_DEMAND = 0x01,     // "C": on the demand list
  DATACACHE_PAGE_HASHED = 0x02,     // "H"
  DATACACHE_PAGE_BUSY = 0x04,       // "B": a read of the page is in flight or about to be
  DATACACHE_PAGE_VALID = 0x08,      // "V": the buffer holds the disk's data
  DATACACHE_PAGE_READAHEAD = 0x10,  // "R": on the read-ahead list
  DATACACHE_PAGE_SHORT = 0x20,      // "F": the disk's short last page
  DATACACHE_PAGE_QUEUED = 0x40,     // waiting for read-ahead I/O
  DATACACHE_PAGE_RUNHEAD = 0x80,    // first page of an I/O run
  // The page's read went out while a write that the page never saw was
  // still in flight: what it reads may predate that write, so the page
  // serves its waiting reads and is then released instead of kept.
  DATACACHE_PAGE_UNSURE = 0x100,
};

struct DataCacheOp;
struct DataCacheRequest;
struct DataCache;
struct DataCachePage;

// Intrusive link of the LRU lists (demand, read-ahead).
struct DataCacheLink {
  DataCacheLink *prev;
  DataCacheLink *next;
  DataCachePage *page;  // nullptr in a list's head
};

struct DataCachePage {
  DataCacheLink lru;  // first: the lists hold pages by this link
  uint64_t number;
  uint32_t size;  // bytes
  uint32_t flags;
  uint8_t *buffer;  // 4096-aligned
  std::vector<DataCacheRequest *> waiters;
};

// One circular list with a sentinel; head.next is the most recently used,
// head.prev the least.
struct DataCacheList {
  DataCacheLink head;
  uint64_t count;
};

// Counters that show hits and read-ahead at work.
struct DataCacheStats {
  uint64_t pageHits;        // pages a read found valid
  uint64_t pageMisses;      // pages a read had to fetch
  uint64_t demandIos;       // runs read for a caller
  uint64_t readAheadIos;    // runs read ahead
  uint64_t readAheadPages;  // pages queued for read-ahead
  uint64_t writes;
};

// The read-ahead state, in pages unless stated.
struct DataCacheReadAheadState {
  uint64_t windowStart;
  uint64_t windowEnd;
  uint64_t prevStart;  // sectors
  uint64_t prevSectors;
  uint64_t prevBytes;
  uint64_t window;     // W
  uint64_t windowCap;  // Wmax
  uint64_t seqTolerance;
  uint64_t shortRun;
  uint64_t steps;
  uint64_t raLimit;
  uint64_t reads;
  uint32_t inFlight;  // read-ahead I/Os
  // Configured values.
  uint64_t minWindow;
  uint64_t maxWindow;
  uint64_t ioPages;
  uint64_t cfgSeqTolerance;
  uint64_t extendSteps;
  uint64_t smallRequest;  // sectors
  uint64_t raStep;
  uint64_t raInitial;
  uint64_t raCap;
};

struct DataCache {
  char *name;  // the first link's file name, or nullptr
  DiskLibHandle *handle;
  DataCacheParams params;

  uint32_t shift;
  uint64_t maxPages;
  uint64_t capacity;  // sectors
  uint64_t capacityPages;
  uint64_t grainPages;

  std::unordered_map<uint64_t, DataCachePage *> hash;
  DataCacheList demand;     // C
  DataCacheList readAhead;  // R
  std::map<uint64_t, DataCachePage *> queue;
  std::vector<DataCachePage *> sparePages;
  std::vector<DataCacheRequest *> spareRequests;
  PoolCtx ioPool;  // the cache's own I/O records

  DataCacheReadAheadState ra;

  // Writes sent to the chain and not finished yet.
  std::vector<DataCacheOp *> writesInFlight;
  uint64_t ioInFlight;  // every I/O of the cache to the chain
  // Completions wait here until the outermost call of the cache is done
  // with its lists: a caller's completion may close the disk.
  uint32_t depth;
  // Shared so that a flush that outlives the cache (a completion closed
  // the disk) can finish the list.
  std::shared_ptr<std::deque<std::pair<CompletionToken *, DiskLibError>>> completions;

  DataCacheStats stats;
};

DiskLibError DataCache_Init(DiskLibHandle *handle, const DataCacheParams &params);
// Always ASYNC; the result reaches the token.
DiskLibError DataCache_RWv(DiskLibHandle *handle, IOVector *iov, CompletionToken *token);
// Delivers completions that the cache holds and polls the chain; the frame
// drains a handle with a cache through it.
bool DataCache_Poll(DiskLibHandle *handle);
// Waits for the cache's own I/O, frees it and clears the handle's cache.
void DataCache_Exit(DiskLibHandle *handle);
// Logs one page and its waiting requests; marked is shown with a '*'.
void DataCacheDump(int line, const char *label, const char *diskName, const DataCachePage *page,
                   const DataCacheRequest *marked);
