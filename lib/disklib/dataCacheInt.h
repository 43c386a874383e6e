// What the data cache's two halves share: the page, list and request
// helpers of the cache, and the read-ahead policy that the read path calls.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/disklib/dataCache.h"

// A caller's read or write as the cache follows it.
struct DataCacheOp {
  IOVector *iov;  // the frame's copy of the caller's vector
  CompletionToken *token;
  uint64_t remaining;  // read: bytes not yet delivered
  DiskLibError status;
  uint64_t firstPage;
  uint64_t lastPage;
};

// A caller's interest in one page.
struct DataCacheRequest {
  DataCacheOp *op;  // nullptr: the write has finished (status says how)
  bool write;
  bool deferred;    // read: served from the page, waits for a write first
  uint64_t served;  // read: bytes copied, not yet counted
  uint64_t start;   // sectors of the caller's range (for the dump)
  uint64_t sectors;
  uint8_t *bounce;  // write into a busy page: the written bytes
  uint32_t bounceOffset;  // bytes into the page
  uint32_t bounceLength;
  DiskLibError status;  // write: ASYNC while in flight
};

// --- pages and lists (dataCache.cpp)
DataCachePage *DataCacheLookup(DataCache *cache, uint64_t number);
DataCachePage *DataCacheFind(DataCache *cache, uint64_t number);  // any hashed page
DataCachePage *DataCachePageGet(DataCache *cache, uint64_t number, bool readAheadList);
void DataCachePageRelease(DataCache *cache, DataCachePage *page);
void DataCacheMoveToList(DataCache *cache, DataCachePage *page, bool readAheadList);
void DataCacheIssueQueued(DataCache *cache);

// --- read-ahead (dataCacheReadAhead.cpp)
void DataCacheReadAheadInit(DataCache *cache);
uint64_t DataCacheReadAhead(DataCache *cache, uint64_t first, uint64_t last, const IOVector *iov);
void DataCacheReadAheadTune(DataCache *cache, uint64_t sectors);
void DataCacheQueueReadAhead(DataCache *cache, uint64_t after, uint64_t count);
void DataCacheDropQueued(DataCache *cache, uint64_t low, uint64_t high);
void DataCacheDropAllQueued(DataCache *cache);
// The queued mode of the batch builder: runs of pages taken off the queue.
std::vector<std::vector<DataCachePage *>> DataCacheBuildQueuedRuns(DataCache *cache);
// The window extension of a finished read-ahead or demand read.
void DataCacheExtendWindow(DataCache *cache);

inline bool DataCacheReadAheadOn(const DataCache *cache) { return cache->params.maxReadAhead != 0; }
