// The grain-table cache: slots, waiters, dirty tracking, write-back and bulk
// reading, for any format that describes itself through GTFormat.

#include "lib/disklib/gtCache.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "lib/public/sector.h"
#include "lib/log/log.h"

namespace {

constexpr char kFile[] = "lib/disklib/gtCache";

// Flushes join adjacent tables into writes of at most 64 KiB (128 sectors);
// the bulk reader reads up to 32 tables at once.
constexpr uint64_t kFlushBatchSectors = 128;
constexpr uint32_t kReadBatchTables = 32;

// Polls without progress after which a wait for the I/O manager gives up.
constexpr uint32_t kIdlePollLimit = 1000;

DiskLibError Success() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }

}  // namespace

// ---------------------------------------------------------------------------
// GCache

GCache::GCache(uint32_t count, uint32_t entrySize) : entrySize_(entrySize), slots_(count) {}

uint8_t *GCache::Load(uint32_t i) {
  Slot &slot = slots_[i];
  slot.buffer = AlignedBuffer(entrySize_);
  slot.zero = false;
  return slot.buffer.data();
}

const uint8_t *GCache::Get(uint32_t i) const {
  const Slot &slot = slots_[i];
  if (slot.zero) return zero_.data();
  return slot.buffer.data();
}

uint8_t *GCache::GetForWrite(uint32_t i) {
  Slot &slot = slots_[i];
  if (slot.zero) {
    slot.buffer = AlignedBuffer(entrySize_);
    slot.zero = false;
  }
  return slot.buffer.data();
}

void GCache::Compact(uint32_t i) {
  Slot &slot = slots_[i];
  if (slot.zero || slot.buffer.empty()) return;
  const uint8_t *p = slot.buffer.data();
  if (p[0] != 0 || std::memcmp(p, p + 1, entrySize_ - 1) != 0) return;
  if (zero_.empty()) zero_ = AlignedBuffer(entrySize_);
  slot.buffer = AlignedBuffer();
  slot.zero = true;
}

void GCache::Drop(uint32_t i) {
  slots_[i].buffer = AlignedBuffer();
  slots_[i].zero = false;
}

// ---------------------------------------------------------------------------
// GTCache

GTCache::GTCache(const GTFormat &format)
    : format_(format), cache_(format.tables, format.entriesPerTable * format.entryBytes),
      valid_(format.tables, 0) {}

GTCacheLookupResult GTCache::Lookup(uint64_t sector, ExtentGrainState *state) const {
  uint64_t grain = sector / format_.grainSize;
  uint64_t i = grain / format_.entriesPerTable;
  if (i >= Count() || !cache_.IsPresent(static_cast<uint32_t>(i))) return GTCACHE_ABSENT;
  if (!valid_[i]) return GTCACHE_LOADING;
  uint32_t gte = GetGTE(static_cast<uint32_t>(i),
                        static_cast<uint32_t>(grain % format_.entriesPerTable));
  *state = Classify(gte);
  return GTCACHE_PRESENT;
}

void GTCache::AddWaiter(uint32_t i, GTCacheWaiterFn fn, void *arg) {
  waiters_.push_back(Waiter{i, fn, arg});
}

bool GTCache::HasWaiters(uint32_t i) const {
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [i](const Waiter &w) { return w.index == i; });
}

void GTCache::RunWaiters(uint32_t i) {
  while (!IsLoading(i)) {
    auto it = std::find_if(waiters_.begin(), waiters_.end(),
                           [i](const Waiter &w) { return w.index == i; });
    if (it == waiters_.end()) return;
    Waiter w = *it;
    waiters_.erase(it);
    w.fn(w.arg);
  }
}

// ---------------------------------------------------------------------------
// Write-back state

void GTWriteBack::MarkDirty(uint32_t i) {
  if (dirty[i]) return;
  dirty[i] = 1;
  if (dirtyCount++ == 0 || i < lowestDirty) lowestDirty = i;
}

void GTWriteBack::ClearDirty(uint32_t i) {
  if (!dirty[i]) return;
  dirty[i] = 0;
  if (--dirtyCount == 0) lowestDirty = dirty.empty() ? 0 : static_cast<uint32_t>(dirty.size() - 1);
}

// ---------------------------------------------------------------------------
// The tables of one extent

GrainTables::GrainTables(const GTFormat &format, AIOMgrHandle *file, std::string fileName)
    : handle(file), name(std::move(fileName)), numGTEsPerGT(format.entriesPerTable),
      grainSize(format.grainSize), gtBytes(format.entriesPerTable * format.entryBytes),
      gtSectors((uint64_t{gtBytes} + kDiskSectorSize - 1) / kDiskSectorSize),
      gd(format.tables, 0), gtCache(format), primary(format.tables), redundant(format.tables) {}

bool GrainTables::RedundantLocation(uint32_t i, uint64_t *sector) const {
  const GTFormat &f = Format();
  return gd[i] != 0 && f.redundantSector != nullptr && f.redundantSector(f.owner, gd[i], sector);
}

bool GTCache_PollUntil(AIOMgrHandle *handle, bool (*done)(const void *arg), const void *arg) {
  uint32_t idle = 0;
  while (!done(arg)) {
    if (!AIOMgr_Poll(handle, 0, 0)) {
      if (++idle >= kIdlePollLimit) return false;
    } else {
      idle = 0;
    }
  }
  return true;
}

namespace {

// True when a table of gtSectors sectors at tableSector lies inside a file
// of fileSectors sectors and not over its first sector.
bool GTCacheTableInFile(uint64_t tableSector, uint64_t gtSectors, uint64_t fileSectors) {
  return tableSector >= 1 && tableSector <= fileSectors && gtSectors <= fileSectors - tableSector;
}

}  // namespace

DiskLibError GTCache_CheckDirectory(const GrainTables *tables, uint64_t fileSectors,
                                    bool checkRedundant) {
  struct Start {
    uint64_t sector;
    uint32_t index;
  };
  std::vector<Start> starts;
  for (uint32_t i = 0; i < tables->gd.size(); ++i) {
    uint32_t entry = tables->gd[i];
    if (entry == 0) continue;
    uint64_t redundant = 0;
    // Tables are read, and written, where the directory says: a hostile
    // entry must not send either over the header or past the file.
    bool bad = !GTCacheTableInFile(entry, tables->gtSectors, fileSectors);
    if (!bad && checkRedundant) {
      bad = !tables->RedundantLocation(i, &redundant) ||
            !GTCacheTableInFile(redundant, tables->gtSectors, fileSectors);
    }
    if (bad) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : grain table #%u at sector %u lies outside the file.\n",
               tables->name.c_str(), i, entry);
      return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
    }
    starts.push_back(Start{entry, i});
    if (checkRedundant) starts.push_back(Start{redundant, i});
  }
  // Every table has sectors of its own. Two entries naming the same sectors
  // would have writes through one change the other's grains, and a small
  // file could make the cache hold a copy of one table per entry.
  std::sort(starts.begin(), starts.end(),
            [](const Start &a, const Start &b) { return a.sector < b.sector; });
  for (size_t k = 1; k < starts.size(); ++k) {
    if (starts[k].sector - starts[k - 1].sector < tables->gtSectors) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : grain table #%u at sector %" PRIu64
               " overlaps grain table #%u.\n",
               tables->name.c_str(), starts[k].index, starts[k].sector, starts[k - 1].index);
      return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
    }
  }
  return Success();
}

// ---------------------------------------------------------------------------
// Table writes

namespace {

// One write of tables [first, first + count) of one kind.
struct GTCacheWrite {
  GrainTables *tables;
  uint32_t first;
  uint32_t count;
  bool redundant;
  uint64_t bytes;
  std::vector<IOVEntry> entries;
  // Shared by the writes of one update or flush.
  std::shared_ptr<struct GTCacheWriteGroup> group;
};

// The writes of one update (or one flush): done runs after the last.
struct GTCacheWriteGroup {
  uint32_t pending = 0;
  DiskLibError status = DISKLIB_SUCCESS;
  GTCacheDoneFn done = nullptr;
  void *arg = nullptr;
  bool finished = false;
};

void GTCacheGroupFinishOne(std::shared_ptr<GTCacheWriteGroup> group) {
  if (--group->pending > 0) return;
  group->finished = true;
  if (group->done != nullptr) group->done(group->arg, group->status);
}

void GTCacheWriteDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  std::unique_ptr<GTCacheWrite> w(static_cast<GTCacheWrite *>(clientData));
  GrainTables *md = w->tables;
  --md->writesInFlight;
  if (!AIOMgr_IsFailure(result) && bytes < w->bytes) result = AIOMGR_KIND_EOF;
  if (AIOMgr_IsFailure(result)) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %u. Requested %" PRId64
             " byte(s), returned %" PRId64 " byte(s). %s (%u).\n",
             md->name.c_str(), w->redundant ? "R" : "", w->first,
             static_cast<int64_t>(w->bytes), static_cast<int64_t>(bytes),
             AIOMgr_ErrorString(result), result);
    // The tables didn't reach the file: keep them dirty for the next try.
    GTWriteBack &wb = w->redundant ? md->redundant : md->primary;
    for (uint32_t k = 0; k < w->count; ++k) wb.MarkDirty(w->first + k);
    if (DiskLib_IsSuccess(w->group->status)) w->group->status = DiskLib_MapAIOError(result);
  }
  GTCacheGroupFinishOne(std::move(w->group));
}

// Where table i of a kind lies.
bool GTCacheLocation(const GrainTables *md, uint32_t i, bool redundant, uint64_t *sector) {
  if (md->gd[i] == 0) return false;
  if (!redundant) {
    *sector = md->gd[i];
    return true;
  }
  return md->RedundantLocation(i, sector);
}

// Queues one write of count adjacent tables from first; their dirty flags
// are cleared now (the write carries their current content).
void GTCacheQueueWrite(GrainTables *md, uint32_t first, uint32_t count, bool redundant,
                       const std::shared_ptr<GTCacheWriteGroup> &group) {
  GTWriteBack &wb = redundant ? md->redundant : md->primary;
  uint64_t sector = 0;
  if (!GTCacheLocation(md, first, redundant, &sector)) RVX_NOT_REACHED(kFile);
  auto w = std::make_unique<GTCacheWrite>();
  w->tables = md;
  w->first = first;
  w->count = count;
  w->redundant = redundant;
  w->bytes = uint64_t{count} * md->gtBytes;
  w->group = group;
  for (uint32_t k = 0; k < count; ++k) {
    wb.ClearDirty(first + k);
    w->entries.push_back(IOVEntry{md->gtCache.Slots().GetForWrite(first + k), md->gtBytes});
  }
  ++group->pending;
  ++md->writesInFlight;
  GTCacheWrite *raw = w.release();
  AIOMgr_Queue(md->handle, raw->entries.data(), static_cast<uint32_t>(raw->entries.size()), true,
               sector * kDiskSectorSize, raw->bytes, 0, &GTCacheWriteDone, raw);
}

}  // namespace

bool GTCache_IsDirty(const GrainTables *md, uint32_t i) {
  return md->primary.IsDirty(i) || (md->KeepsRedundant() && md->redundant.IsDirty(i));
}

void GTCache_Update(GrainTables *md, uint32_t i, GTCacheDoneFn done, void *arg) {
  bool writePrimary = md->primary.policy == GT_POLICY_WRITE_THROUGH;
  bool keepRedundant = md->KeepsRedundant();
  bool writeRedundant = keepRedundant && md->redundant.policy == GT_POLICY_WRITE_THROUGH;
  if (!writePrimary) md->primary.MarkDirty(i);
  if (keepRedundant && !writeRedundant) md->redundant.MarkDirty(i);
  if (!writePrimary && !writeRedundant) {
    if (done != nullptr) done(arg, Success());
    return;
  }
  auto group = std::make_shared<GTCacheWriteGroup>();
  group->done = done;
  group->arg = arg;
  // Held while queueing, so a write that completes inline can't end the
  // group before the second one is queued.
  group->pending = 1;
  if (writeRedundant) GTCacheQueueWrite(md, i, 1, true, group);
  if (writePrimary) GTCacheQueueWrite(md, i, 1, false, group);
  GTCacheGroupFinishOne(group);
}

namespace {

void GTCacheFlushKind(GrainTables *md, bool redundant, uint32_t batchMax,
                      const std::shared_ptr<GTCacheWriteGroup> &group) {
  GTWriteBack &wb = redundant ? md->redundant : md->primary;
  uint32_t count = md->gtCache.Count();
  // Tables are joined only when they fill their sectors exactly.
  bool joinable = md->gtBytes == md->gtSectors * kDiskSectorSize;
  uint32_t i = wb.lowestDirty;
  while (wb.dirtyCount > 0 && i < count) {
    if (!wb.IsDirty(i)) {
      ++i;
      continue;
    }
    uint64_t sector = 0;
    if (!GTCacheLocation(md, i, redundant, &sector)) {
      // No place to write it (no table, or no redundant copy): nothing can
      // be kept there.
      wb.ClearDirty(i++);
      continue;
    }
    uint32_t n = 1;
    uint64_t next = sector + md->gtSectors;
    while (joinable && n < batchMax && i + n < count && wb.IsDirty(i + n)) {
      uint64_t at = 0;
      if (!GTCacheLocation(md, i + n, redundant, &at) || at != next) break;
      next += md->gtSectors;
      ++n;
    }
    GTCacheQueueWrite(md, i, n, redundant, group);
    i += n;
  }
}

}  // namespace

DiskLibError GTCache_Flush(GrainTables *md, bool wait) {
  if (md == nullptr || (md->primary.dirtyCount == 0 && md->redundant.dirtyCount == 0)) {
    return Success();
  }
  uint32_t batchMax = static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(std::max(md->primary.dirtyCount,
                                                        md->redundant.dirtyCount),
                                                kFlushBatchSectors / md->gtSectors)));
  auto group = std::make_shared<GTCacheWriteGroup>();
  group->pending = 1;
  if (md->KeepsRedundant()) GTCacheFlushKind(md, true, batchMax, group);
  GTCacheFlushKind(md, false, batchMax, group);
  GTCacheGroupFinishOne(group);
  if (!wait) return Success();
  auto finished = [](const void *g) { return static_cast<const GTCacheWriteGroup *>(g)->finished; };
  if (!GTCache_PollUntil(md->handle, finished, group.get())) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : grain table writes did not complete.\n", md->name.c_str());
    return DiskLib_MakeError(DISKLIB_IOMGR, 0);
  }
  return group->status;
}

void GTCache_WaitWrites(GrainTables *md) {
  if (md == nullptr) return;
  auto idle = [](const void *t) {
    return static_cast<const GrainTables *>(t)->writesInFlight == 0;
  };
  GTCache_PollUntil(md->handle, idle, md);
}

bool GTCache_Poll(GrainTables *md) {
  if (md->primary.policy == GT_POLICY_DEFERRED || md->redundant.policy == GT_POLICY_DEFERRED) {
    GTCache_Flush(md, false);
  }
  return AIOMgr_Poll(md->handle, 0, 0);
}

// ---------------------------------------------------------------------------
// Bulk reading

DiskLibError GTCache_ReadTables(GrainTables *md, uint64_t maxGrains, bool intoCache,
                                GTCacheEntryFn fn, void *arg) {
  GTCache &cache = md->gtCache;
  uint32_t count = cache.Count();
  uint32_t perTable = md->gtBytes;
  bool joinable = md->gtBytes == md->gtSectors * kDiskSectorSize;
  // Entries past the capacity address nothing. A format may declare tables
  // far larger than its disk needs (2^24 entries for 32 grains): visiting
  // or zero-filling all of them would cost time and memory out of all
  // proportion to the file, so the walk stops at the last grain.
  uint64_t grains = std::min(uint64_t{count} * md->numGTEsPerGT, maxGrains);
  auto entriesOf = [&](uint32_t i) {
    uint64_t first = uint64_t{i} * md->numGTEsPerGT;
    return static_cast<uint32_t>(
        std::min<uint64_t>(md->numGTEsPerGT, grains > first ? grains - first : 0));
  };
  auto callTable = [&](uint32_t i, const uint8_t *gt) {
    uint32_t entries = entriesOf(i);
    for (uint32_t j = 0; j < entries; ++j) fn(arg, i, j, gt);
  };
  // Buffers made when first needed: zeros for the tables the directory
  // leaves out (as many entries as the capacity reaches), and room for
  // tables read outside the cache, which lie inside the file, so the
  // file's size bounds it.
  AlignedBuffer zeros;
  AlignedBuffer work;

  uint32_t i = 0;
  while (i < count) {
    if (md->gd[i] == 0) {
      uint64_t bytes = uint64_t{md->Format().entryBytes} * entriesOf(i);
      if (zeros.size() < bytes) zeros = AlignedBuffer(bytes);
      callTable(i, zeros.data());
      ++i;
      continue;
    }
    if (cache.IsValid(i) && cache.Slots().IsPresent(i)) {
      callTable(i, cache.Slots().Get(i));
      ++i;
      continue;
    }
    // A run of tables that follow each other on disk and aren't cached.
    uint32_t n = 1;
    while (joinable && n < kReadBatchTables && i + n < count &&
           md->gd[i + n] == uint64_t{md->gd[i]} + n * md->gtSectors &&
           !cache.Slots().IsPresent(i + n)) {
      ++n;
    }
    bool toCache = intoCache && !cache.IsLoading(i);
    uint64_t bytes = uint64_t{n} * perTable;
    if (!toCache && work.size() < bytes) work = AlignedBuffer(bytes);
    std::vector<IOVEntry> entries(n);
    for (uint32_t k = 0; k < n; ++k) {
      uint8_t *dst = toCache ? cache.Slots().Load(i + k) : work.data() + uint64_t{k} * perTable;
      if (toCache) cache.ClearValid(i + k);
      entries[k] = IOVEntry{dst, perTable};
    }
    AIOMgrResult r = AIOMgr_Queue(md->handle, entries.data(), n, false,
                                  uint64_t{md->gd[i]} * kDiskSectorSize, bytes, 0, nullptr,
                                  nullptr);
    if (AIOMgr_IsFailure(r)) {
      Log_Info("DISKLIB-SPUTIL:  failed to read %d GTs, starting from #%d\n",
               static_cast<int>(n), static_cast<int>(i));
      if (toCache) {
        for (uint32_t k = 0; k < n; ++k) cache.Slots().Drop(i + k);
      }
      return DiskLib_MapAIOError(r);
    }
    for (uint32_t k = 0; k < n; ++k) {
      if (toCache) cache.SetValid(i + k);
      callTable(i + k, static_cast<const uint8_t *>(entries[k].base));
    }
    i += n;
  }
  return Success();
}
