// The data cache: pages, the demand and read-ahead lists, the read and write
// paths and the cache's own I/O to the chain. The read-ahead policy lives in
// dataCacheReadAhead.cpp.

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/disklib/dataCacheInt.h"
#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/diskLibFrameInt.h"
#include "lib/disklib/extent.h"
#include "lib/cred/credentials.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"
#include "os/sleep.h"
#include "lib/public/sector.h"

namespace {

constexpr char kFile[] = "lib/disklib/dataCache";
constexpr uint32_t kSectorShift = 9;
// Pages and requests kept for reuse: a 1 MiB read takes 256 of each.
constexpr size_t kMaxSpare = 1024;
constexpr uint32_t kFound = DATACACHE_PAGE_BUSY | DATACACHE_PAGE_VALID | DATACACHE_PAGE_QUEUED;
constexpr size_t kDumpLineMax = 4136;
constexpr char kDumpPrefix[] = "DISKLIB-CACHE :";
// Lines wrap before 4132 characters, and before the logger would cut them:
// it carries kLogBufferSize bytes with the prefix and the newline.
constexpr size_t kDumpWrapAt =
    std::min<size_t>(4132, static_cast<size_t>(kLogBufferSize) - sizeof kDumpPrefix - 1);

// The cache's own read or write to the chain.
struct DataCacheIo {
  IOVector *vec;
  bool ownsVec;
  DataCache *cache;
  DataCacheOp *writeOp;  // a write: the caller's write
  DataCacheOp *directOp;  // a read of the caller's own range past the pages
  CompletionToken token;
  std::vector<DataCachePage *> pages;  // a read: the run's pages
};

DataCacheIo *DataCacheIoNew(DataCache *cache) {
  auto *io = new (PoolCtx_Alloc(&cache->ioPool)) DataCacheIo();
  io->cache = cache;
  return io;
}

void DataCacheIoFree(DataCacheIo *io) {
  io->~DataCacheIo();
  PoolCtx_Free(io);
}

template <typename T>
T *DataCacheNew() {
  T *p = new (std::nothrow) T();
  if (p == nullptr) RVX_PANIC_MEM(kFile);
  return p;
}

const char *DataCacheName(const DataCache *cache) {
  return cache->name != nullptr ? cache->name : "(no name)";
}

// Holds completions back while the cache works on its lists; the outermost
// call delivers them when it is done with the cache.
class DataCacheGuard {
 public:
  explicit DataCacheGuard(DataCache *cache) : cache_(cache) { cache_->depth++; }
  ~DataCacheGuard() {
    if (--cache_->depth != 0) return;
    // The cache may be gone after the first completion; the list is not.
    auto list = cache_->completions;
    while (!list->empty()) {
      auto [token, status] = list->front();
      list->pop_front();
      DiskLib_Progress(token, token->remaining, status);
    }
  }
  DataCacheGuard(const DataCacheGuard &) = delete;
  DataCacheGuard &operator=(const DataCacheGuard &) = delete;

 private:
  DataCache *cache_;
};

void DataCacheComplete(DataCache *cache, CompletionToken *token, DiskLibError status) {
  cache->completions->emplace_back(token, status);
}

// ------------------------------------------------------------------ lists

void DataCacheListInit(DataCacheList *list) {
  list->head.prev = list->head.next = &list->head;
  list->head.page = nullptr;
  list->count = 0;
}

void DataCacheListUnlink(DataCacheList *list, DataCacheLink *link) {
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->prev = link->next = link;
  list->count--;
}

void DataCacheListPushHead(DataCacheList *list, DataCacheLink *link) {
  link->next = list->head.next;
  link->prev = &list->head;
  list->head.next->prev = link;
  list->head.next = link;
  list->count++;
}

DataCacheList *DataCacheListOf(DataCache *cache, const DataCachePage *page) {
  if (page->flags & DATACACHE_PAGE_DEMAND) return &cache->demand;
  if (page->flags & DATACACHE_PAGE_READAHEAD) return &cache->readAhead;
  return nullptr;
}

// --------------------------------------------------------------- requests

DataCacheRequest *DataCacheRequestNew(DataCache *cache) {
  DataCacheRequest *r;
  if (!cache->spareRequests.empty()) {
    r = cache->spareRequests.back();
    cache->spareRequests.pop_back();
  } else {
    r = static_cast<DataCacheRequest *>(malloc(sizeof(DataCacheRequest)));
    if (r == nullptr) RVX_PANIC_MEM(kFile);
  }
  *r = DataCacheRequest{};
  r->status = DISKLIB_ASYNC;
  return r;
}

void DataCacheRequestFree(DataCache *cache, DataCacheRequest *r) {
  if (r->bounce != nullptr) Aligned_Free(r->bounce);
  r->bounce = nullptr;
  if (cache->spareRequests.size() < kMaxSpare) {
    cache->spareRequests.push_back(r);
  } else {
    free(r);
  }
}

void DataCacheRemoveWaiter(DataCachePage *page, DataCacheRequest *r) {
  auto &w = page->waiters;
  w.erase(std::remove(w.begin(), w.end(), r), w.end());
}

// ------------------------------------------------------------ sector math

uint64_t DataCachePageStart(const DataCache *cache, const DataCachePage *page) {
  return page->number << cache->shift;
}

// Sectors [*lo, *hi) that the page and [start, start + n) share.
bool DataCacheOverlap(const DataCache *cache, const DataCachePage *page, uint64_t start,
                      uint64_t n, uint64_t *lo, uint64_t *hi) {
  uint64_t ps = DataCachePageStart(cache, page);
  uint64_t pe = ps + page->size / kDiskSectorSize;
  *lo = std::max(ps, start);
  *hi = std::min(pe, start + n);
  return *lo < *hi;
}

void DataCachePageVector(const DataCache *cache, DataCachePage *page, IOVector *v, IOVEntry *e,
                         bool read) {
  IOV_InitSingle(v, e, DataCachePageStart(cache, page), page->size / kDiskSectorSize, kDiskSectorSize,
                 page->buffer, read);
}

// Copies the page's share of a read into the caller's buffers; the bytes.
uint64_t DataCacheCopyToRead(const DataCache *cache, DataCachePage *page, DataCacheOp *op) {
  uint64_t lo, hi;
  if (!DataCacheOverlap(cache, page, op->iov->startSector, op->iov->numSectors, &lo, &hi)) {
    return 0;
  }
  IOVector pv;
  IOVEntry pe;
  DataCachePageVector(cache, page, &pv, &pe, true);
  IOV_CopyOverlap(&pv, op->iov, kSectorShift);
  // Counted by the range, not by what the copy managed: the frame checked
  // that the caller's entries hold the whole range.
  return (hi - lo) * kDiskSectorSize;
}

// Copies what a write carries for sectors [lo, hi) into dst (which starts at
// sector lo).
void DataCacheCopyFromWrite(const IOVector *write, uint8_t *dst, uint64_t lo, uint64_t hi) {
  IOVector dv;
  IOVEntry de;
  IOV_InitSingle(&dv, &de, lo, hi - lo, kDiskSectorSize, dst, true);
  IOV_CopyOverlap(write, &dv, kSectorShift);
}

bool DataCacheRangesMeet(uint64_t s1, uint64_t n1, uint64_t s2, uint64_t n2) {
  return s1 < s2 + n2 && s2 < s1 + n1;
}

// A write still in flight that covers sectors of the read waits on the page.
bool DataCacheWriteActive(const DataCachePage *page, uint64_t start, uint64_t n) {
  for (const DataCacheRequest *w : page->waiters) {
    if (w->write && w->op != nullptr && DataCacheRangesMeet(w->start, w->sectors, start, n)) {
      return true;
    }
  }
  return false;
}

// ------------------------------------------------------------- read ends

void DataCacheReadFinish(DataCache *cache, DataCacheOp *op) {
  DataCacheComplete(cache, op->token, op->status);
  delete op;
}

DiskLibError DataCacheDoRWv(DataCache *cache, DataCacheIo *io, DiskLibCompletion callback);

void DataCacheDirectReadDone(void *data, DiskLibError status) {
  auto *io = static_cast<DataCacheIo *>(data);
  DataCache *cache = io->cache;
  DataCacheGuard guard(cache);
  cache->ioInFlight--;
  DataCacheOp *op = io->directOp;
  DataCacheIoFree(io);
  op->status = status;
  DataCacheReadFinish(cache, op);
}

// A read failed on one page: it leaves every other page it waits on and
// reads its own range straight from the chain, whose answer is the read's.
// Pages are read whole, so a page can reach sectors the caller never asked
// for (an area of the disk without access, a read-ahead run's neighbour);
// their failure must not fail a read that the disk itself would serve.
void DataCacheFailRead(DataCache *cache, DataCacheOp *op, DiskLibError error,
                       DataCachePage *current) {
  for (uint64_t p = op->firstPage; p <= op->lastPage; p++) {
    DataCachePage *page = DataCacheFind(cache, p);
    if (page == nullptr || page == current) continue;
    auto &w = page->waiters;
    for (size_t i = 0; i < w.size();) {
      if (!w[i]->write && w[i]->op == op) {
        DataCacheRequestFree(cache, w[i]);
        w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        i++;
      }
    }
  }
  Log_Info("DISKLIB-CACHE :'%s' page read failed (%d); reading %" PRIu64 ":%" PRIu64
           " past the cache\n",
           DataCacheName(cache), static_cast<int>(error), op->iov->startSector,
           op->iov->numSectors);
  DataCacheIo *io = DataCacheIoNew(cache);
  io->ownsVec = false;
  io->vec = op->iov;
  io->directOp = op;
  DataCacheDoRWv(cache, io, &DataCacheDirectReadDone);
}

// Every waiting read fails with error; write requests are discarded (their
// writes finish on their own).
void DataCachePageFailWaiters(DataCache *cache, DataCachePage *page, DiskLibError error) {
  std::vector<DataCacheRequest *> waiters = std::move(page->waiters);
  page->waiters.clear();
  for (DataCacheRequest *r : waiters) {
    if (!r->write) DataCacheFailRead(cache, r->op, error, page);
    DataCacheRequestFree(cache, r);
  }
}

// Reads served from the page that no pending write holds back any more take
// their bytes and complete when nothing else is missing.
void DataCacheWakeReaders(DataCache *cache, DataCachePage *page) {
  auto &w = page->waiters;
  for (size_t i = 0; i < w.size();) {
    DataCacheRequest *r = w[i];
    if (!r->write && r->deferred && !DataCacheWriteActive(page, r->start, r->sectors)) {
      w.erase(w.begin() + static_cast<std::ptrdiff_t>(i));
      DataCacheOp *op = r->op;
      op->remaining -= r->served;
      DataCacheRequestFree(cache, r);
      if (op->remaining == 0) DataCacheReadFinish(cache, op);
    } else {
      i++;
    }
  }
}

// Drops a page whose content can't be trusted: a queued page leaves the
// queue; otherwise its waiting reads fail. Then it is released.
void DataCachePageDrop(DataCache *cache, DataCachePage *page, DiskLibError error) {
  if (page->flags & DATACACHE_PAGE_QUEUED) {
    cache->queue.erase(page->number);
    page->flags &= ~DATACACHE_PAGE_QUEUED;
  } else {
    DataCachePageFailWaiters(cache, page, error);
    page->flags &= ~(DATACACHE_PAGE_BUSY | DATACACHE_PAGE_VALID);
  }
  DataCachePageRelease(cache, page);
}

// --------------------------------------------------------------- the chain

DiskLibError DataCacheDoRWv(DataCache *cache, DataCacheIo *io, DiskLibCompletion callback) {
  DiskLib_ProgressInit(&io->token, callback, io, io->vec->numBytes);
  cache->ioInFlight++;
  DiskChain *chain = cache->handle->chain;
  const bool read = io->vec->read;
  const uint64_t start = io->vec->startSector;
  const uint64_t n = io->vec->numSectors;
  DiskLibError r = chain->ops->rwv(chain, io->vec, &io->token);
  if (r != DISKLIB_ASYNC) {
    // Answered without the token: it is still whole.
    if (DiskLib_IsFailure(r)) {
      Log_Info("DISKLIB-CACHE :DoRWv: '%s' %s(%" PRIu64 ":%" PRIu64 ") error %d\n",
               DataCacheName(cache), read ? "R" : "W", start, n, static_cast<int>(r));
    }
    DiskLib_Progress(&io->token, io->token.remaining, r);
  }
  return DISKLIB_ASYNC;
}

// What the read of a run found: its waiting requests in order. A write that
// came while the page was busy lays its bytes over what was read; a write
// that already failed makes the page worthless.
void DataCachePageFilled(DataCache *cache, DataCachePage *page) {
  std::vector<DataCacheRequest *> waiters = std::move(page->waiters);
  page->waiters.clear();
  DiskLibError drop = DISKLIB_SUCCESS;
  size_t i = 0;
  for (; i < waiters.size(); i++) {
    DataCacheRequest *r = waiters[i];
    if (!r->write) {
      r->served = DataCacheCopyToRead(cache, page, r->op);
      r->deferred = true;  // counted by DataCacheWakeReaders below
      page->waiters.push_back(r);
      continue;
    }
    if (r->op == nullptr && DiskLib_IsFailure(r->status)) {
      drop = r->status;
      break;
    }
    if (r->bounce != nullptr) {
      memcpy(page->buffer + r->bounceOffset, r->bounce, r->bounceLength);
      Aligned_Free(r->bounce);
      r->bounce = nullptr;
    }
    if (r->op == nullptr) {
      DataCacheRequestFree(cache, r);
    } else {
      page->waiters.push_back(r);  // its write is still in flight
    }
  }
  if (drop != DISKLIB_SUCCESS) {
    // The pages' data may hold part of a failed write: nothing that waits
    // here gets it as good data.
    for (; i < waiters.size(); i++) page->waiters.push_back(waiters[i]);
    DataCachePageFailWaiters(cache, page, drop);
    page->flags &= ~(DATACACHE_PAGE_BUSY | DATACACHE_PAGE_VALID);
    DataCachePageRelease(cache, page);
    return;
  }
  page->flags &= ~DATACACHE_PAGE_BUSY;
  page->flags |= DATACACHE_PAGE_VALID;
  if (page->flags & DATACACHE_PAGE_UNSURE) {
    // Read while a write it never saw was in flight: the reads that wait
    // were concurrent with that write and take what came; the page itself
    // is not kept.
    for (DataCacheRequest *r : page->waiters) {
      if (!r->write) r->deferred = false;
    }
    std::vector<DataCacheRequest *> rest = std::move(page->waiters);
    page->waiters.clear();
    for (DataCacheRequest *r : rest) {
      if (!r->write) {
        DataCacheOp *op = r->op;
        op->remaining -= r->served;
        if (op->remaining == 0) DataCacheReadFinish(cache, op);
      }
      DataCacheRequestFree(cache, r);
    }
    page->flags &= ~DATACACHE_PAGE_VALID;
    DataCachePageRelease(cache, page);
    return;
  }
  DataCacheWakeReaders(cache, page);
}

void DataCacheReadDone(void *data, DiskLibError status) {
  auto *io = static_cast<DataCacheIo *>(data);
  DataCache *cache = io->cache;
  DataCacheGuard guard(cache);
  cache->ioInFlight--;
  if (!io->pages.empty() && (io->pages[0]->flags & DATACACHE_PAGE_RUNHEAD)) {
    cache->ra.inFlight--;
    io->pages[0]->flags &= ~DATACACHE_PAGE_RUNHEAD;
  }
  if (DataCacheReadAheadOn(cache)) {
    DataCacheExtendWindow(cache);
    if (!cache->queue.empty()) DataCacheIssueQueued(cache);
  }
  for (DataCachePage *page : io->pages) {
    if (DiskLib_IsFailure(status)) {
      DataCachePageFailWaiters(cache, page, status);
      page->flags &= ~(DATACACHE_PAGE_BUSY | DATACACHE_PAGE_VALID);
      DataCachePageRelease(cache, page);
    } else {
      DataCachePageFilled(cache, page);
    }
  }
  IOV_Free(io->vec);
  DataCacheIoFree(io);
}

// Reads one run of busy pages.
void DataCacheIssueRun(DataCache *cache, const std::vector<DataCachePage *> &run, bool readAhead) {
  DataCacheIo *io = DataCacheIoNew(cache);
  io->pages = run;
  io->ownsVec = true;
  io->vec = IOV_Allocate(static_cast<uint32_t>(run.size()));
  io->vec->read = true;
  io->vec->startSector = DataCachePageStart(cache, run[0]);
  uint64_t bytes = 0;
  for (size_t i = 0; i < run.size(); i++) {
    DataCachePage *page = run[i];
    io->vec->entries[i] = IOVEntry{page->buffer, page->size};
    bytes += page->size;
    // A write sent before this page existed may still change the disk
    // under the read.
    uint64_t ps = DataCachePageStart(cache, page);
    for (const DataCacheOp *w : cache->writesInFlight) {
      if (DataCacheRangesMeet(ps, page->size / kDiskSectorSize, w->iov->startSector,
                              w->iov->numSectors)) {
        page->flags |= DATACACHE_PAGE_UNSURE;
      }
    }
  }
  io->vec->numBytes = bytes;
  io->vec->numSectors = bytes / kDiskSectorSize;
  if (readAhead) {
    run[0]->flags |= DATACACHE_PAGE_RUNHEAD;
    cache->ra.inFlight++;
    cache->stats.readAheadIos++;
  } else {
    cache->stats.demandIos++;
  }
  DataCacheDoRWv(cache, io, &DataCacheReadDone);
}

// Demand mode: the read's batch cut into runs of neighbouring pages.
void DataCacheIssueBatch(DataCache *cache, const std::vector<DataCachePage *> &batch) {
  std::vector<std::vector<DataCachePage *>> runs;
  for (DataCachePage *page : batch) {
    if (runs.empty() || runs.back().back()->number + 1 != page->number) runs.emplace_back();
    runs.back().push_back(page);
  }
  for (const auto &run : runs) DataCacheIssueRun(cache, run, false);
}

// --------------------------------------------------------------- trimming

void DataCacheTrimList(DataCache *cache, DataCacheList *list, uint64_t limit) {
  if (list->count <= limit) return;
  const bool active = cache->ra.windowCap != 0;
  DataCacheLink *link = list->head.prev;
  while (link != &list->head && list->count > limit) {
    DataCacheLink *prev = link->prev;
    DataCachePage *page = link->page;
    bool keep = (page->flags & (DATACACHE_PAGE_BUSY | DATACACHE_PAGE_QUEUED)) != 0;
    if (active && page->number >= cache->ra.windowStart && page->number <= cache->ra.windowEnd) {
      keep = true;
    }
    for (const DataCacheRequest *r : page->waiters) keep = keep || !r->write;
    if (!keep) DataCachePageRelease(cache, page);
    link = prev;
  }
}

// ------------------------------------------------------------ read, write

void DataCacheRead(DataCache *cache, DataCacheOp *op) {
  const uint64_t first = op->firstPage;
  const uint64_t last = op->lastPage;
  uint64_t raCount = 0;
  if (DataCacheReadAheadOn(cache)) {
    cache->ra.steps = cache->ra.extendSteps;
    raCount = DataCacheReadAhead(cache, first, last, op->iov);
  }
  cache->ra.reads++;

  std::vector<DataCachePage *> batch;
  for (uint64_t p = first; p <= last; p++) {
    DataCachePage *page = DataCacheLookup(cache, p);
    if (page != nullptr) {
      DataCacheMoveToList(cache, page, false);
      if (page->flags & DATACACHE_PAGE_QUEUED) {
        cache->queue.erase(p);
        page->flags = (page->flags & ~DATACACHE_PAGE_QUEUED) | DATACACHE_PAGE_BUSY;
        batch.push_back(page);
        cache->stats.pageMisses++;
      } else if (!(page->flags & DATACACHE_PAGE_BUSY)) {
        cache->stats.pageHits++;
        uint64_t bytes = DataCacheCopyToRead(cache, page, op);
        if (DataCacheWriteActive(page, op->iov->startSector, op->iov->numSectors)) {
          // Completes after the write: it has the write's data already.
          DataCacheRequest *r = DataCacheRequestNew(cache);
          r->op = op;
          r->deferred = true;
          r->served = bytes;
          r->start = op->iov->startSector;
          r->sectors = op->iov->numSectors;
          page->waiters.push_back(r);
          DataCacheDump(__LINE__, "Write active", cache->name, page, r);
        } else {
          op->remaining -= bytes;
        }
        continue;
      }
    } else {
      page = DataCachePageGet(cache, p, false);
      batch.push_back(page);
      cache->stats.pageMisses++;
    }
    DataCacheRequest *r = DataCacheRequestNew(cache);
    r->op = op;
    r->start = op->iov->startSector;
    r->sectors = op->iov->numSectors;
    page->waiters.push_back(r);
  }
  if (raCount != 0) DataCacheQueueReadAhead(cache, last, raCount);
  if (op->remaining == 0) DataCacheReadFinish(cache, op);
  if (!batch.empty()) {
    DataCacheIssueBatch(cache, batch);
  } else if (DataCacheReadAheadOn(cache) && cache->ra.inFlight == 0) {
    DataCacheIssueQueued(cache);
  }
  DataCacheTrimList(cache, &cache->readAhead, cache->ra.raLimit);
  DataCacheTrimList(cache, &cache->demand, cache->maxPages);
}

void DataCacheWriteDone(void *data, DiskLibError status) {
  auto *io = static_cast<DataCacheIo *>(data);
  DataCache *cache = io->cache;
  DataCacheGuard guard(cache);
  cache->ioInFlight--;
  DataCacheOp *op = io->writeOp;
  auto &wf = cache->writesInFlight;
  wf.erase(std::remove(wf.begin(), wf.end(), op), wf.end());
  // The write is answered before the reads that waited behind it.
  DataCacheComplete(cache, op->token, status);
  for (uint64_t p = op->firstPage; p <= op->lastPage; p++) {
    DataCachePage *page = DataCacheFind(cache, p);
    if (page == nullptr) continue;
    DataCacheRequest *mine = nullptr;
    for (DataCacheRequest *r : page->waiters) {
      if (r->write && r->op == op) mine = r;
    }
    if (mine == nullptr) continue;
    if (page->flags & DATACACHE_PAGE_BUSY) {
      // The page's read applies the bounce, or drops the page, when it ends.
      mine->status = status;
      mine->op = nullptr;
    } else if (DiskLib_IsFailure(status)) {
      DataCacheRemoveWaiter(page, mine);
      DataCacheRequestFree(cache, mine);
      DataCachePageDrop(cache, page, status);
    } else {
      DataCacheRemoveWaiter(page, mine);
      DataCacheRequestFree(cache, mine);
      DataCacheWakeReaders(cache, page);
    }
  }
  if (DiskLib_IsSuccess(status) && DataCacheReadAheadOn(cache)) DataCacheIssueQueued(cache);
  delete op;
  DataCacheIoFree(io);
}

void DataCacheWrite(DataCache *cache, DataCacheOp *op) {
  cache->stats.writes++;
  const IOVector *iov = op->iov;
  if (cache->demand.count + cache->readAhead.count > 0) {
    if (DataCacheReadAheadOn(cache)) DataCacheIssueQueued(cache);
    for (uint64_t p = op->firstPage; p <= op->lastPage; p++) {
      DataCachePage *page = DataCacheLookup(cache, p);
      if (page == nullptr) continue;
      if ((page->flags & DATACACHE_PAGE_READAHEAD) && !(page->flags & DATACACHE_PAGE_BUSY)) {
        DataCachePageDrop(cache, page, DISKLIB_INVAL);
        continue;
      }
      if (IOV_IsZeroMarked(iov)) {
        // No bytes to lay over the page: what the sectors hold afterwards
        // is read from the disk again.
        if (page->flags & DATACACHE_PAGE_BUSY) {
          page->flags |= DATACACHE_PAGE_UNSURE;
        } else {
          DataCachePageDrop(cache, page, DISKLIB_INVAL);
        }
        continue;
      }
      uint64_t lo, hi;
      DataCacheOverlap(cache, page, iov->startSector, iov->numSectors, &lo, &hi);
      DataCacheRequest *r = DataCacheRequestNew(cache);
      r->op = op;
      r->write = true;
      r->start = iov->startSector;
      r->sectors = iov->numSectors;
      const uint64_t offset = (lo - DataCachePageStart(cache, page)) * kDiskSectorSize;
      if (page->flags & DATACACHE_PAGE_BUSY) {
        r->bounceOffset = static_cast<uint32_t>(offset);
        r->bounceLength = static_cast<uint32_t>((hi - lo) * kDiskSectorSize);
        r->bounce = static_cast<uint8_t *>(Aligned_Calloc(r->bounceLength));
        DataCacheCopyFromWrite(iov, r->bounce, lo, hi);
      } else {
        DataCacheCopyFromWrite(iov, page->buffer + offset, lo, hi);
      }
      page->waiters.push_back(r);
    }
  }
  cache->writesInFlight.push_back(op);
  DataCacheIo *io = DataCacheIoNew(cache);
  io->vec = op->iov;
  io->ownsVec = false;
  io->writeOp = op;
  DataCacheDoRWv(cache, io, &DataCacheWriteDone);
}

}  // namespace

// ------------------------------------------------------- pages (shared)

DataCachePage *DataCacheFind(DataCache *cache, uint64_t number) {
  auto it = cache->hash.find(number);
  return it == cache->hash.end() ? nullptr : it->second;
}

DataCachePage *DataCacheLookup(DataCache *cache, uint64_t number) {
  DataCachePage *page = DataCacheFind(cache, number);
  return page != nullptr && (page->flags & kFound) ? page : nullptr;
}

DataCachePage *DataCachePageGet(DataCache *cache, uint64_t number, bool readAheadList) {
  const uint64_t pageSectors = uint64_t{1} << cache->shift;
  const uint64_t start = number << cache->shift;
  const bool isShort = start + pageSectors > cache->capacity;
  DataCachePage *page = nullptr;
  if (!isShort && !cache->sparePages.empty()) {
    page = cache->sparePages.back();
    cache->sparePages.pop_back();
  } else {
    page = DataCacheNew<DataCachePage>();
    page->size = static_cast<uint32_t>((isShort ? cache->capacity - start : pageSectors) *
                                       kDiskSectorSize);
    page->buffer = static_cast<uint8_t *>(Aligned_Calloc(page->size));
  }
  page->number = number;
  page->flags = DATACACHE_PAGE_BUSY | DATACACHE_PAGE_HASHED;
  if (isShort) page->flags |= DATACACHE_PAGE_SHORT;
  page->flags |= readAheadList ? DATACACHE_PAGE_READAHEAD : DATACACHE_PAGE_DEMAND;
  page->lru.page = page;
  DataCacheListPushHead(readAheadList ? &cache->readAhead : &cache->demand, &page->lru);
  cache->hash[number] = page;
  return page;
}

void DataCachePageRelease(DataCache *cache, DataCachePage *page) {
  if (page->flags & DATACACHE_PAGE_HASHED) cache->hash.erase(page->number);
  if (DataCacheList *list = DataCacheListOf(cache, page)) DataCacheListUnlink(list, &page->lru);
  for (DataCacheRequest *r : page->waiters) DataCacheRequestFree(cache, r);
  page->waiters.clear();
  if (!(page->flags & DATACACHE_PAGE_SHORT) && cache->sparePages.size() < kMaxSpare) {
    page->flags = 0;
    cache->sparePages.push_back(page);
    return;
  }
  Aligned_Free(page->buffer);
  delete page;
}

void DataCacheMoveToList(DataCache *cache, DataCachePage *page, bool readAheadList) {
  if (DataCacheList *list = DataCacheListOf(cache, page)) DataCacheListUnlink(list, &page->lru);
  page->flags &= ~(DATACACHE_PAGE_DEMAND | DATACACHE_PAGE_READAHEAD);
  page->flags |= readAheadList ? DATACACHE_PAGE_READAHEAD : DATACACHE_PAGE_DEMAND;
  DataCacheListPushHead(readAheadList ? &cache->readAhead : &cache->demand, &page->lru);
}

void DataCacheIssueQueued(DataCache *cache) {
  // Every run leaves the queue before the first goes out: completions may
  // run inside the chain's call.
  auto runs = DataCacheBuildQueuedRuns(cache);
  for (const auto &run : runs) DataCacheIssueRun(cache, run, true);
}

// ------------------------------------------------------------- interface

DataCacheParams DataCache_ParamsFromOptions(const DiskLibOptions &o) {
  DataCacheParams p{};
  p.maxCacheSize = o.dataCacheMaxSize;
  p.pageSize = o.dataCachePageSize;
  p.minReadAhead = o.dataCacheMinReadAhead;
  p.maxReadAhead = o.dataCacheMaxReadAhead;
  p.maxSplitRuns = o.dataCacheMaxSplitRuns;
  p.maxReadAheadIos = o.dataCacheMaxReadAheadIos;
  p.seqDistance = o.dataCacheSeqDistance;
  p.extendSteps = o.dataCacheExtendSteps;
  p.lastValue = o.dataCacheLastValue;
  return p;
}

DiskLibError DataCache_Init(DiskLibHandle *handle, const DataCacheParams &in) {
  DataCacheParams params = in;
  const uint32_t ps = params.pageSize;
  if (ps < 1 || ps > 128 || (ps & (ps - 1)) != 0) {
    Log_Info("DISKLIB-CACHE :Init: invalid page size %d\n", static_cast<int>(ps));
    return DISKLIB_INVAL;
  }
  if (params.maxCacheSize < ps) {
    Log_Info("DISKLIB-CACHE :Init: max cache size %" PRId64 " must be at least page size %d or 0\n",
             static_cast<int64_t>(params.maxCacheSize), static_cast<int>(ps));
    return DISKLIB_INVAL;
  }
  if (params.maxReadAhead != 0 &&
      (params.maxReadAhead < ps || params.maxReadAhead > params.maxCacheSize)) {
    Log_Info("DISKLIB-CACHE :Init: max read ahead size %d must be at least page size %d, at most "
             "cache size %" PRId64 " - or 0\n",
             static_cast<int>(params.maxReadAhead), static_cast<int>(ps),
             static_cast<int64_t>(params.maxCacheSize));
    return DISKLIB_INVAL;
  }
  DiskChain *chain = handle->chain;
  DiskChainInfo *info = nullptr;
  DiskLibError err = chain->ops->getInfo(chain, &info);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-CACHE :Init: GetInfo error %d\n", static_cast<int>(err));
    return err;
  }
  auto *cache = DataCacheNew<DataCache>();
  cache->handle = handle;
  cache->completions =
      std::make_shared<std::deque<std::pair<CompletionToken *, DiskLibError>>>();
  uint32_t grain = 0;
  uint32_t createType = DISKLIB_CREATETYPE_UNKNOWN;
  if (info->count > 0) {
    const DiskLinkInfo *top = info->links[0];
    if (top->fileName != nullptr) {
      // Kept for log lines only, so without a remote disk's credentials.
      cache->name = strdup(Cred_MaskInText(top->fileName).c_str());
      if (cache->name == nullptr) RVX_PANIC_MEM(kFile);
    }
    cache->capacity = top->capacity;
    createType = top->createType;
    for (uint32_t i = 0; i < info->count; i++) {
      const DiskLinkInfo *l = info->links[i];
      if (l->numExtents == 0 || l->extents == nullptr || l->extents[0] == nullptr) continue;
      uint32_t g = l->extents[0]->grainSize;
      if (g != 0 && (grain == 0 || g < grain)) {
        grain = g;
        createType = l->createType;
      }
    }
  }
  chain->ops->freeInfo(info);

  if (DiskLib_CreateTypeFlags(createType)) {
    if (grain == 0) grain = createType == DISKLIB_CREATETYPE_LEGACY_SPARSE ? 64 : 128;
    // Pages never straddle a grain: one page, one grain lookup.
    while (params.pageSize > grain && params.pageSize > 1) params.pageSize >>= 1;
  }
  params.maxReadAheadIos = std::max<uint32_t>(params.maxReadAheadIos, 1);
  cache->params = params;
  cache->shift = 0;
  while ((1u << cache->shift) < params.pageSize) cache->shift++;
  cache->maxPages = params.maxCacheSize >> cache->shift;
  // The buckets grow with the pages actually cached; a large maximum
  // doesn't claim them up front.
  cache->hash.reserve(std::min<uint64_t>(2 * cache->maxPages + 1, 1u << 16));
  cache->grainPages = grain >> cache->shift;
  PoolCtx_Init(&cache->ioPool, sizeof(DataCacheIo));
  DataCacheListInit(&cache->demand);
  DataCacheListInit(&cache->readAhead);
  if (params.maxReadAhead != 0) DataCacheReadAheadInit(cache);
  cache->capacityPages = (cache->capacity + params.pageSize - 1) >> cache->shift;
  handle->dataCache = cache;
  return DISKLIB_SUCCESS;
}

DiskLibError DataCache_RWv(DiskLibHandle *handle, IOVector *iov, CompletionToken *token) {
  DataCache *cache = handle->dataCache;
  DataCacheGuard guard(cache);
  if (iov->startSector > cache->capacity || iov->numSectors > cache->capacity - iov->startSector) {
    DataCacheComplete(cache, token, DISKLIB_OUTOFRANGE);
    return DISKLIB_ASYNC;
  }
  if (iov->numSectors == 0 || (iov->read && IOV_IsZeroMarked(iov))) {
    // Nothing for the pages to give or take.
    DiskChain *chain = handle->chain;
    DiskLibError r = chain->ops->rwv(chain, iov, token);
    if (r != DISKLIB_ASYNC) DataCacheComplete(cache, token, r);
    return DISKLIB_ASYNC;
  }
  auto *op = DataCacheNew<DataCacheOp>();
  op->iov = iov;
  op->token = token;
  op->remaining = iov->numBytes;
  op->status = DISKLIB_SUCCESS;
  op->firstPage = iov->startSector >> cache->shift;
  op->lastPage = (iov->startSector + iov->numSectors - 1) >> cache->shift;
  if (iov->read) {
    DataCacheRead(cache, op);
  } else {
    DataCacheWrite(cache, op);
  }
  return DISKLIB_ASYNC;
}

bool DataCache_Poll(DiskLibHandle *handle) {
  DataCache *cache = handle->dataCache;
  if (cache == nullptr) return handle->chain->ops->poll(handle->chain);
  bool progress;
  {
    DataCacheGuard guard(cache);
    progress = !cache->completions->empty();
  }
  // The cache may be gone now (a completion closed the disk): the chain
  // is polled only when it surely is not.
  if (progress) return true;
  return handle->chain->ops->poll(handle->chain);
}

void DataCache_Exit(DiskLibHandle *handle) {
  DataCache *cache = handle->dataCache;
  if (cache == nullptr) return;
  {
    DataCacheGuard guard(cache);
    DataCacheDropAllQueued(cache);
  }
  // Pages of reads still in flight are written into by the chain: wait.
  while (cache->ioInFlight != 0) {
    handle->chain->ops->poll(handle->chain);
    if (cache->ioInFlight != 0) plat::SleepMs(1);
  }
  { DataCacheGuard guard(cache); }
  for (DataCacheList *list : {&cache->readAhead, &cache->demand}) {
    while (list->count > 0) {
      DataCachePage *page = list->head.next->page;
      page->flags &= ~DATACACHE_PAGE_QUEUED;
      DataCachePageRelease(cache, page);
    }
  }
  for (DataCachePage *page : cache->sparePages) {
    Aligned_Free(page->buffer);
    delete page;
  }
  for (DataCacheRequest *r : cache->spareRequests) free(r);
  PoolCtx_Destroy(&cache->ioPool);
  free(cache->name);
  delete cache;
  handle->dataCache = nullptr;
}

void DataCacheDump(int line, const char *label, const char *diskName, const DataCachePage *page,
                   const DataCacheRequest *marked) {
  std::string text;
  char piece[128];
  snprintf(piece, sizeof piece, "%d: %s: ", line, label != nullptr ? label : "");
  text = piece;
  text += diskName != nullptr ? diskName : "(no name)";
  text += ": ";
  if (text.size() > kDumpWrapAt) text.resize(kDumpWrapAt);
  auto add = [&text](const std::string &s) {
    if (text.size() + s.size() > kDumpWrapAt) {
      Log_Info("DISKLIB-CACHE :%s\n", text.c_str());
      text = "    ";
    }
    text += s;
  };
  snprintf(piece, sizeof piece, "%" PRIu64 ":", page->number);
  std::string flags = piece;
  static constexpr struct {
    uint32_t bit;
    char letter;
  } kLetters[] = {{DATACACHE_PAGE_DEMAND, 'C'},    {DATACACHE_PAGE_HASHED, 'H'},
                  {DATACACHE_PAGE_BUSY, 'B'},      {DATACACHE_PAGE_VALID, 'V'},
                  {DATACACHE_PAGE_READAHEAD, 'R'}, {DATACACHE_PAGE_SHORT, 'F'}};
  for (const auto &l : kLetters) {
    if (page->flags & l.bit) flags += l.letter;
  }
  add(flags);
  add("[");
  for (const DataCacheRequest *r : page->waiters) {
    snprintf(piece, sizeof piece, " %s%s:%" PRIu64 ":%" PRIu64, r->write ? "W" : "R",
             r == marked ? "*" : "", r->start, r->sectors);
    add(piece);
  }
  add(" ]");
  static_assert(kDumpWrapAt < kDumpLineMax);
  Log_Info("DISKLIB-CACHE :%s\n", text.c_str());
}
