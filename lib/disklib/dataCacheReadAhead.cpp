// The data cache's read-ahead policy: how many pages past each read are
// fetched in advance, an adaptive window that grows while reads continue a
// stream and falls back when they jump, smaller caps for streams of small
// reads, the read-ahead queue and how it is cut into I/Os, and the window's
// extension from completed reads.

#include <algorithm>

#include "lib/disklib/dataCacheInt.h"

namespace {

// Puts the caps back to their configured values once reads are no longer small: full window cap,
// configured sequential tolerance, short-run length and initial read-ahead limit. The current
// window is kept as it is; only a window of 0 is raised to minWindow.
void DataCacheRestoreConfigured(DataCache *cache) {
  DataCacheReadAheadState &ra = cache->ra;
  ra.windowCap = ra.maxWindow;
  ra.seqTolerance = ra.cfgSeqTolerance;
  ra.shortRun = std::min(ra.ioPages, ra.maxWindow);
  ra.raLimit = ra.raInitial;
  if (ra.window == 0) ra.window = ra.minWindow;
}

// The page leaves the queue map and loses QUEUED before it is handed to DataCachePageRelease, so
// the release never sees a page still listed in the queue.
void DataCacheDropQueuedPage(DataCache *cache, DataCachePage *page) {
  cache->queue.erase(page->number);
  page->flags &= ~DATACACHE_PAGE_QUEUED;
  DataCachePageRelease(cache, page);
}

}  // namespace

// Turns the sector parameters into page counts by shifting right by cache->shift. With shift 4,
// minReadAhead 64 and maxReadAhead 512 give minWindow 4 and maxWindow 32, ioPages = max(min(128 >>
// 4, 32), 4) = 8, and smallRequest = 512 / 16 = 32 sectors. maxWindow, raStep and raInitial are
// kept at 1 or more, so the cap never drops to 0, even with read-ahead off.
void DataCacheReadAheadInit(DataCache *cache) {
  const DataCacheParams &p = cache->params;
  const uint32_t shift = cache->shift;
  DataCacheReadAheadState &ra = cache->ra;
  ra.minWindow = p.minReadAhead >> shift;
  ra.maxWindow = std::max<uint64_t>(1, p.maxReadAhead >> shift);
  ra.ioPages = std::max(std::min<uint64_t>(128 >> shift, ra.maxWindow), ra.minWindow);
  ra.cfgSeqTolerance = p.seqDistance >> shift;
  ra.extendSteps = p.extendSteps;
  ra.smallRequest = p.maxReadAhead / 16;
  ra.raStep = std::max(std::max<uint64_t>(1, cache->maxPages / 4), ra.minWindow);
  ra.raInitial = std::max(std::max<uint64_t>(1, cache->maxPages / 4), 4 * ra.minWindow);
  ra.raCap = std::max(cache->maxPages, 4 * ra.maxWindow);

  // The live state starts from the configured values, with the smallest window and every extension
  // step available.
  ra.window = ra.minWindow;
  ra.windowCap = ra.maxWindow;
  ra.seqTolerance = ra.cfgSeqTolerance;
  ra.shortRun = std::min(ra.ioPages, ra.maxWindow);
  ra.steps = ra.extendSteps;
  ra.raLimit = ra.raInitial;
}

// Narrows the window for a stream of small reads of s sectors. The cap u is 16 times the read in
// pages, from 2 to maxWindow. With shift 4 and maxWindow 32, s = 8 gives 128 >> 4 = 8: windowCap
// 8, the window cut to at most 8, shortRun min(ioPages, 4), raLimit the larger of 16 and
// raInitial, bounded by raCap. An unchanged cap is left alone; a cap of maxWindow restores the
// configured values.
void DataCacheReadAheadTune(DataCache *cache, uint64_t s) {
  DataCacheReadAheadState &ra = cache->ra;
  if (s >= ra.smallRequest) {
    DataCacheRestoreConfigured(cache);
    return;
  }
  uint64_t u = std::min(std::max<uint64_t>((16 * s) >> cache->shift, 2), ra.maxWindow);
  if (u == ra.windowCap) return;
  if (u == ra.maxWindow) {
    DataCacheRestoreConfigured(cache);
    return;
  }
  ra.windowCap = u;
  ra.window = std::min(ra.window, u);
  ra.shortRun = std::min(ra.ioPages, u / 2);
  ra.raLimit = std::min(std::max(2 * u, ra.raInitial), ra.raCap);
}

// Returns how many pages to read ahead past last for a read of pages first to last, never more
// than the pages left on the disk, and moves the window and the queue to follow the read.
uint64_t DataCacheReadAhead(DataCache *cache, uint64_t first, uint64_t last, const IOVector *iov) {
  DataCacheReadAheadState &ra = cache->ra;
  const uint64_t next = last + 1;
  const uint64_t left = cache->capacityPages > next ? cache->capacityPages - next : 0;
  const uint64_t len = next - first;
  const uint64_t start = iov->startSector;
  const uint64_t n = iov->numSectors;
  auto remember = [&] {
    ra.prevStart = start;
    ra.prevSectors = n;
    ra.prevBytes = iov->numBytes;
  };

  // A read lying wholly inside the previous read's sectors is a repeat: it is remembered but asks
  // for no read-ahead and leaves the window alone.
  if (ra.reads > 0 && start >= ra.prevStart && start + n <= ra.prevStart + ra.prevSectors) {
    remember();
    return 0;
  }
  // Retunes only when the size changes and one of the two sizes is small; Tune restores the
  // configured caps when n itself is not small.
  if (n != ra.prevSectors && std::min(n, ra.prevSectors) < ra.smallRequest) {
    DataCacheReadAheadTune(cache, n);
  }
  // The read continues the stream when it starts inside the window or within seqTolerance pages of
  // its start, an earlier read exists, and pages remain past it.
  const uint64_t distance = first >= ra.windowStart ? first - ra.windowStart : ra.windowStart - first;
  const bool stream = ra.reads > 0 && left > 0 &&
                      ((first >= ra.windowStart && first <= ra.windowEnd) ||
                       distance <= ra.seqTolerance);
  // A jump: a grown window falls back to minWindow, and queued pages below first or from next +
  // maxWindow on are dropped; the new window starts just past the read.
  if (!stream) {
    ra.windowCap = ra.maxWindow;
    if (ra.window > ra.minWindow) {
      ra.window = ra.minWindow;
      DataCacheDropQueued(cache, first, next + ra.maxWindow);
    }
    ra.windowStart = next;
    ra.windowEnd = std::min(next + ra.window, cache->capacityPages);
  } else {
    ra.seqTolerance = len;
    // A short read at the smallest window grows it by one page; otherwise the window doubles up to
    // min(len, windowCap), raising raLimit by raStep each time. Example: minWindow 4, cap 32, len
    // 20 gives 5, 10, then 20. The increment also lifts a window of 0, which doubling alone could
    // never grow.
    if (ra.window == ra.minWindow && len < ra.shortRun) {
      ra.window++;
    } else if (ra.window < ra.windowCap) {
      if (ra.window == ra.minWindow) ra.window++;
      const uint64_t target = std::min(len, ra.windowCap);
      do {
        ra.window = std::min(2 * ra.window, ra.windowCap);
        if (ra.raLimit < ra.raCap) ra.raLimit = std::min(ra.raLimit + ra.raStep, ra.raCap);
      } while (ra.window < target);
    }
    uint64_t end = std::max(ra.windowEnd, next + ra.window - 1);
    ra.windowStart = next;
    if (!cache->queue.empty()) {
      // Queued pages more than shortRun behind first are dropped; the window start then falls back
      // to just past the lowest page still queued when that lies before next.
      if (first + 1 > ra.shortRun && cache->queue.begin()->first < first + 1 - ra.shortRun) {
        DataCacheDropQueued(cache, first + 1 - ra.shortRun, cache->capacityPages);
      }
      if (!cache->queue.empty()) {
        ra.windowStart = std::min(next, cache->queue.begin()->first + 1);
      }
    }
    ra.windowEnd = std::min(end, cache->capacityPages);
  }
  remember();
  return std::min(ra.window, left);
}

// Pages already cached are not read again; one off the demand list moves to the read-ahead list. A
// new page is marked QUEUED instead of BUSY and filed by number, and windowEnd grows to the last
// page queued.
void DataCacheQueueReadAhead(DataCache *cache, uint64_t after, uint64_t count) {
  uint64_t lastQueued = 0;
  bool any = false;
  for (uint64_t p = after + 1; p <= after + count && p < cache->capacityPages; p++) {
    DataCachePage *page = DataCacheFind(cache, p);
    if (page != nullptr) {
      if (!(page->flags & DATACACHE_PAGE_DEMAND)) DataCacheMoveToList(cache, page, true);
      continue;
    }
    page = DataCachePageGet(cache, p, true);
    page->flags = (page->flags & ~DATACACHE_PAGE_BUSY) | DATACACHE_PAGE_QUEUED;
    cache->queue.emplace(p, page);
    cache->stats.readAheadPages++;
    lastQueued = p;
    any = true;
  }
  if (any && lastQueued > cache->ra.windowEnd) cache->ra.windowEnd = lastQueued;
}

// The queue is ordered by page number, so pages below low leave from its front and pages at or
// above high from its back. low 0 drops nothing at the front; a high at or past capacityPages
// drops nothing at the back.
void DataCacheDropQueued(DataCache *cache, uint64_t low, uint64_t high) {
  while (low != 0 && !cache->queue.empty() && cache->queue.begin()->first < low) {
    DataCacheDropQueuedPage(cache, cache->queue.begin()->second);
  }
  if (high < cache->capacityPages) {
    while (!cache->queue.empty() && std::prev(cache->queue.end())->first >= high) {
      DataCacheDropQueuedPage(cache, std::prev(cache->queue.end())->second);
    }
  }
}

void DataCacheDropAllQueued(DataCache *cache) {
  while (!cache->queue.empty()) DataCacheDropQueuedPage(cache, cache->queue.begin()->second);
}

// Takes queued pages in ascending order into runs of consecutive pages, each marked BUSY. A gap
// starts a new run; a run holding runCap pages, or a page starting a grain, is cut, and cuts count
// against maxSplitRuns. Example: pages 10 to 13 and 20, runCap 2, no grain: {10, 11}, {12, 13},
// {20}, one cut. At the split limit or the free I/O slots the rest stays queued.
std::vector<std::vector<DataCachePage *>> DataCacheBuildQueuedRuns(DataCache *cache) {
  std::vector<std::vector<DataCachePage *>> runs;
  DataCacheReadAheadState &ra = cache->ra;
  const uint64_t maxIos = cache->params.maxReadAheadIos;
  // Returning here also keeps maxIos - inFlight below from wrapping.
  if (cache->queue.empty() || ra.inFlight >= maxIos) return runs;
  const uint64_t maxRuns = maxIos - ra.inFlight;
  const uint64_t runCap = std::max<uint64_t>(ra.shortRun, 1);
  const uint32_t maxSplits = cache->params.maxSplitRuns;
  uint32_t splits = 0;
  while (!cache->queue.empty()) {
    DataCachePage *page = cache->queue.begin()->second;
    bool newRun = runs.empty() || runs.back().back()->number + 1 != page->number;
    if (!newRun) {
      bool cut = runs.back().size() >= runCap ||
                 (cache->grainPages != 0 && page->number % cache->grainPages == 0);
      if (cut) {
        if (maxSplits != 0 && splits >= maxSplits) break;
        splits++;
        newRun = true;
      }
    }
    if (newRun && runs.size() >= maxRuns) break;
    if (newRun) runs.emplace_back();
    cache->queue.erase(cache->queue.begin());
    page->flags = (page->flags & ~DATACACHE_PAGE_QUEUED) | DATACACHE_PAGE_BUSY;
    runs.back().push_back(page);
  }
  return runs;
}

// Queues one more run past windowEnd only while steps remain, nothing is queued or in flight, the
// window in sectors is under 16 times the last read, the read-ahead list is below raLimit, and the
// last read spanned at least ioPages pages. Example: shift 4, prevSectors 256, ioPages 8 give n =
// 8; windowEnd 100 queues 101 to 108.
void DataCacheExtendWindow(DataCache *cache) {
  DataCacheReadAheadState &ra = cache->ra;
  const uint64_t prevPages = ra.prevSectors >> cache->shift;
  const uint64_t windowSectors = (ra.windowEnd - ra.windowStart + 1) << cache->shift;
  if (ra.steps == 0 || !cache->queue.empty() || ra.inFlight != 0 || ra.window == 0 ||
      ra.windowEnd < ra.windowStart || windowSectors >= 16 * ra.prevSectors ||
      cache->readAhead.count >= ra.raLimit || prevPages < ra.ioPages) {
    return;
  }
  uint64_t n = std::min(prevPages, ra.ioPages);
  if (ra.windowEnd + 1 >= cache->capacityPages) return;
  n = std::min(n, cache->capacityPages - 1 - ra.windowEnd);
  if (n == 0) return;
  const uint64_t end = ra.windowEnd + n;
  DataCacheQueueReadAhead(cache, ra.windowEnd, n);
  // Moves the end even when every page was already cached, since QueueReadAhead moves windowEnd
  // only for pages it queued.
  ra.windowEnd = std::max(ra.windowEnd, end);
  ra.steps--;
}
