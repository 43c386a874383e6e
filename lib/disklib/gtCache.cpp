// Grain metadata of an open sparse extent: directory, table cache, waiters
// and write-back.

#include "lib/disklib/gtCache.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/disklib/cowdExtent.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/sparseInt.h"
#include "lib/public/endian.h"
#include "lib/rvxscsilib/log.h"

namespace {

constexpr char kFile[] = "lib/disklib/gtCache";

// Flushes join adjacent tables into writes of at most 64 KiB (128 sectors);
// the bulk reader reads up to 32 tables at once.
constexpr uint64_t kFlushBatchSectors = 128;
constexpr uint32_t kReadBatchTables = 32;

// Polls without progress after which a wait for the I/O manager gives up.
constexpr uint32_t kIdlePollLimit = 1000;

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

GTCache::GTCache(uint32_t count, uint32_t numGTEsPerGT, uint64_t grainSize)
    : cache_(count, numGTEsPerGT * 4), numGTEsPerGT_(numGTEsPerGT), grainSize_(grainSize),
      valid_(count, 0) {}

GTCacheLookupResult GTCache::Lookup(uint64_t sector, ExtentGrainState *state) const {
  uint64_t grain = sector / grainSize_;
  uint64_t i = grain / numGTEsPerGT_;
  if (i >= Count() || !cache_.IsPresent(static_cast<uint32_t>(i))) return GTCACHE_ABSENT;
  if (!valid_[i]) return GTCACHE_LOADING;
  uint32_t gte = GetGTE(static_cast<uint32_t>(i), static_cast<uint32_t>(grain % numGTEsPerGT_));
  *state = gte == kSparseGTEUnallocated ? EXTENT_GRAIN_UNALLOCATED
           : gte == kSparseGTEZeroed    ? EXTENT_GRAIN_ZEROED
                                        : EXTENT_GRAIN_ALLOCATED;
  return GTCACHE_PRESENT;
}

uint32_t GTCache::GetGTE(uint32_t i, uint32_t j) const {
  return Endian_LoadLE32(cache_.Get(i) + 4 * size_t{j});
}

void GTCache::SetGTE(uint32_t i, uint32_t j, uint32_t value) {
  Endian_StoreLE32(cache_.GetForWrite(i) + 4 * size_t{j}, value);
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

void SparseWriteBack::MarkDirty(uint32_t i) {
  if (dirty[i]) return;
  dirty[i] = 1;
  if (dirtyCount++ == 0 || i < lowestDirty) lowestDirty = i;
}

void SparseWriteBack::ClearDirty(uint32_t i) {
  if (!dirty[i]) return;
  dirty[i] = 0;
  if (--dirtyCount == 0) lowestDirty = dirty.empty() ? 0 : static_cast<uint32_t>(dirty.size() - 1);
}

// ---------------------------------------------------------------------------
// Grain metadata

SparseGrainMD::SparseGrainMD(uint32_t count, uint32_t numGTEs, uint64_t grain)
    : numGTEsPerGT(numGTEs), grainSize(grain), gtBytes(numGTEs * 4),
      gtSectors((uint64_t{numGTEs} * 4 + kSparseSectorSize - 1) / kSparseSectorSize),
      gdOffset(0), rgdOffset(0), gd(count, 0), gtCache(GTCache_Create(count, numGTEs, grain)), primary(count),
      redundant(count) {}

bool SparseGrainMD::RedundantLocation(uint32_t i, uint64_t *sector) const {
  return gd[i] != 0 && SparseFormat_RedundantLocation(gd[i], gdOffset, rgdOffset, sector);
}

namespace {

// Polls the extent's manager until done() holds; false when the manager
// stops making progress first.
template <typename Done>
bool SparseWaitFor(SparseExtent *extent, Done done) {
  uint32_t idle = 0;
  while (!done()) {
    if (!AIOMgr_Poll(extent->handle, 0, 0)) {
      if (++idle >= kIdlePollLimit) return false;
    } else {
      idle = 0;
    }
  }
  return true;
}

DiskLibError Success() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }

}  // namespace

DiskLibError GDCache_Load(SparseExtent *extent, SparseGrainMD *md, uint32_t count,
                          bool checkRedundant) {
  uint64_t bytes = SparseRoundUp(uint64_t{count} * 4, kSparseSectorSize);
  if (bytes == 0) return Success();
  AlignedBuffer buffer(bytes);
  DiskLibError err = SparseUtil_SyncIO(extent->handle, buffer.data(), bytes,
                                       md->gdOffset * kSparseSectorSize, false);
  if (DiskLib_IsFailure(err)) return err;
  struct Start {
    uint64_t sector;
    uint32_t index;
  };
  std::vector<Start> starts;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t entry = Endian_LoadLE32(buffer.data() + 4 * size_t{i});
    md->gd[i] = entry;
    if (entry == 0) continue;
    uint64_t redundant = 0;
    // Tables are read, and written, where the directory says: a hostile
    // entry must not send either over the header or past the file.
    bool bad = !SparseFormat_TableInFile(entry, md->gtSectors, extent->endOfFile);
    if (!bad && checkRedundant) {
      bad = !md->RedundantLocation(i, &redundant) ||
            !SparseFormat_TableInFile(redundant, md->gtSectors, extent->endOfFile);
    }
    if (bad) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : grain table #%u at sector %u lies outside the file.\n",
               extent->path.c_str(), i, entry);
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
    if (starts[k].sector - starts[k - 1].sector < md->gtSectors) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : grain table #%u at sector %" PRIu64
               " overlaps grain table #%u.\n",
               extent->path.c_str(), starts[k].index, starts[k].sector, starts[k - 1].index);
      return DiskLib_MakeError(DISKLIB_INVALIDDISK, 0);
    }
  }
  return Success();
}

namespace {

uint32_t SparsePolicy(uint32_t value) {
  return value == SPARSE_GT_POLICY_WRITE_THROUGH ? SPARSE_GT_POLICY_WRITE_THROUGH
                                                 : SPARSE_GT_POLICY_DEFERRED;
}

void SparseSetPolicies(SparseGrainMD *md, const uint32_t (&mode)[3]) {
  md->primary.policy = SparsePolicy(mode[0]);
  md->redundant.policy = SparsePolicy(mode[1]);
}

}  // namespace

DiskLibError SparseGrainMD_Init(SparseExtent *extent) {
  const SparseExtentHeader *h = extent->header.get();
  uint32_t count = 0;
  std::unique_ptr<SparseGrainMD> md;
  if (h == nullptr) {
    // The legacy layout: one directory, 512-entry tables, no redundancy.
    uint64_t gdOffset = 0, grainSize = 0;
    SparseLegacyExtent_DirectoryShape(extent, &count, &gdOffset, &grainSize);
    md = std::make_unique<SparseGrainMD>(count, kCowdGTEsPerGT, grainSize);
    md->gdOffset = gdOffset;
  } else {
    SparseGeometry g;
    if (!SparseGeometry_Compute(h->capacity, h->grainSize, h->numGTEsPerGT, &g)) {
      RVX_NOT_REACHED(kFile);  // the header was validated at Open
    }
    count = static_cast<uint32_t>(g.numGDEntries);
    md = std::make_unique<SparseGrainMD>(count, h->numGTEsPerGT, h->grainSize);
    md->gdOffset = h->gdOffset;
    md->rgdOffset = h->rgdOffset;
  }
  bool option = gDiskLibOptions.redundantGTs != 0;
  bool flag = h != nullptr && (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
  bool touchesRedundant = h != nullptr && extent->Writable() && (flag || option);
  DiskLibError err = GDCache_Load(extent, md.get(), count, touchesRedundant);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", extent->path.c_str(),
             "Failed to initialize GD cache.");
    return err;
  }
  SparseSetPolicies(md.get(), gDiskLibOptions.gtPolicyMode0);
  extent->md = std::move(md);
  if (h != nullptr && extent->Writable() && option != flag) {
    err = SparseGT_ToggleRedundant(extent, option);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : Grain MD init failed : %s\n", extent->path.c_str(), "");
      extent->md.reset();
      return err;
    }
  }
  return Success();
}

DiskLibError SparseGD_Write(SparseExtent *extent) {
  SparseGrainMD *md = extent->md.get();
  uint64_t bytes = SparseRoundUp(uint64_t{md->gtCache.Count()} * 4, kSparseSectorSize);
  AlignedBuffer buffer(bytes);
  for (uint32_t i = 0; i < md->gtCache.Count(); ++i) {
    Endian_StoreLE32(buffer.data() + 4 * size_t{i}, md->gd[i]);
  }
  return SparseUtil_SyncIO(extent->handle, buffer.data(), bytes,
                           md->gdOffset * kSparseSectorSize, true);
}

// ---------------------------------------------------------------------------
// Table writes

namespace {

// One write of tables [first, first + count) of one kind.
struct SparseGTWrite {
  SparseExtent *extent;
  uint32_t first;
  uint32_t count;
  bool redundant;
  uint64_t bytes;
  std::vector<IOVEntry> entries;
  // Shared by the writes of one update or flush.
  std::shared_ptr<struct SparseGTWriteGroup> group;
};

// The writes of one update (or one flush): done runs after the last.
struct SparseGTWriteGroup {
  uint32_t pending = 0;
  DiskLibError status = DISKLIB_SUCCESS;
  SparseGTDoneFn done = nullptr;
  void *arg = nullptr;
  bool finished = false;
};

void SparseGTGroupFinishOne(std::shared_ptr<SparseGTWriteGroup> group) {
  if (--group->pending > 0) return;
  group->finished = true;
  if (group->done != nullptr) group->done(group->arg, group->status);
}

void SparseGTWriteDone(void *clientData, uintptr_t, uint64_t bytes, AIOMgrResult result) {
  std::unique_ptr<SparseGTWrite> w(static_cast<SparseGTWrite *>(clientData));
  SparseExtent *extent = w->extent;
  SparseGrainMD *md = extent->md.get();
  --md->writesInFlight;
  if (!AIOMgr_IsFailure(result) && bytes < w->bytes) result = AIOMGR_KIND_EOF;
  if (AIOMgr_IsFailure(result)) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : Failed to write %sGT %u. Requested %" PRId64
             " byte(s), returned %" PRId64 " byte(s). %s (%u).\n",
             extent->path.c_str(), w->redundant ? "R" : "", w->first,
             static_cast<int64_t>(w->bytes), static_cast<int64_t>(bytes),
             AIOMgr_ErrorString(result), result);
    // The tables didn't reach the file: keep them dirty for the next try.
    SparseWriteBack &wb = w->redundant ? md->redundant : md->primary;
    for (uint32_t k = 0; k < w->count; ++k) wb.MarkDirty(w->first + k);
    if (DiskLib_IsSuccess(w->group->status)) w->group->status = DiskLib_MapAIOError(result);
  }
  SparseGTGroupFinishOne(std::move(w->group));
}

// Where table i of a kind lies.
bool SparseGTLocation(const SparseGrainMD *md, uint32_t i, bool redundant, uint64_t *sector) {
  if (md->gd[i] == 0) return false;
  if (!redundant) {
    *sector = md->gd[i];
    return true;
  }
  return md->RedundantLocation(i, sector);
}

// Queues one write of count adjacent tables from first; their dirty flags
// are cleared now (the write carries their current content).
void SparseGTQueueWrite(SparseExtent *extent, uint32_t first, uint32_t count, bool redundant,
                        const std::shared_ptr<SparseGTWriteGroup> &group) {
  SparseGrainMD *md = extent->md.get();
  SparseWriteBack &wb = redundant ? md->redundant : md->primary;
  uint64_t sector = 0;
  if (!SparseGTLocation(md, first, redundant, &sector)) RVX_NOT_REACHED(kFile);
  auto w = std::make_unique<SparseGTWrite>();
  w->extent = extent;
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
  SparseGTWrite *raw = w.release();
  AIOMgr_Queue(extent->handle, raw->entries.data(), static_cast<uint32_t>(raw->entries.size()),
               true, sector * kSparseSectorSize, raw->bytes, 0, &SparseGTWriteDone, raw);
}

}  // namespace

bool SparseGT_IsDirty(const SparseExtent *extent, uint32_t i) {
  const SparseGrainMD *md = extent->md.get();
  return md->primary.IsDirty(i) || (extent->KeepsRedundant() && md->redundant.IsDirty(i));
}

void SparseGT_Update(SparseExtent *extent, uint32_t i, SparseGTDoneFn done, void *arg) {
  SparseGrainMD *md = extent->md.get();
  bool writePrimary = md->primary.policy == SPARSE_GT_POLICY_WRITE_THROUGH;
  bool keepRedundant = extent->KeepsRedundant();
  bool writeRedundant = keepRedundant && md->redundant.policy == SPARSE_GT_POLICY_WRITE_THROUGH;
  if (!writePrimary) md->primary.MarkDirty(i);
  if (keepRedundant && !writeRedundant) md->redundant.MarkDirty(i);
  if (!writePrimary && !writeRedundant) {
    if (done != nullptr) done(arg, Success());
    return;
  }
  auto group = std::make_shared<SparseGTWriteGroup>();
  group->done = done;
  group->arg = arg;
  // Held while queueing, so a write that completes inline can't end the
  // group before the second one is queued.
  group->pending = 1;
  if (writeRedundant) SparseGTQueueWrite(extent, i, 1, true, group);
  if (writePrimary) SparseGTQueueWrite(extent, i, 1, false, group);
  SparseGTGroupFinishOne(group);
}

namespace {

void SparseGTFlushKind(SparseExtent *extent, bool redundant, uint32_t batchMax,
                       const std::shared_ptr<SparseGTWriteGroup> &group) {
  SparseGrainMD *md = extent->md.get();
  SparseWriteBack &wb = redundant ? md->redundant : md->primary;
  uint32_t count = md->gtCache.Count();
  // Tables are joined only when they fill their sectors exactly.
  bool joinable = md->gtBytes == md->gtSectors * kSparseSectorSize;
  uint32_t i = wb.lowestDirty;
  while (wb.dirtyCount > 0 && i < count) {
    if (!wb.IsDirty(i)) {
      ++i;
      continue;
    }
    uint64_t sector = 0;
    if (!SparseGTLocation(md, i, redundant, &sector)) {
      // No place to write it (no table, or no redundant copy): nothing can
      // be kept there.
      wb.ClearDirty(i++);
      continue;
    }
    uint32_t n = 1;
    uint64_t next = sector + md->gtSectors;
    while (joinable && n < batchMax && i + n < count && wb.IsDirty(i + n)) {
      uint64_t at = 0;
      if (!SparseGTLocation(md, i + n, redundant, &at) || at != next) break;
      next += md->gtSectors;
      ++n;
    }
    SparseGTQueueWrite(extent, i, n, redundant, group);
    i += n;
  }
}

}  // namespace

DiskLibError SparseGT_Flush(SparseExtent *extent, bool wait) {
  SparseGrainMD *md = extent->md.get();
  if (md == nullptr || (md->primary.dirtyCount == 0 && md->redundant.dirtyCount == 0)) {
    return Success();
  }
  uint32_t batchMax = static_cast<uint32_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(std::max(md->primary.dirtyCount,
                                                        md->redundant.dirtyCount),
                                                kFlushBatchSectors / md->gtSectors)));
  auto group = std::make_shared<SparseGTWriteGroup>();
  group->pending = 1;
  if (extent->KeepsRedundant()) SparseGTFlushKind(extent, true, batchMax, group);
  SparseGTFlushKind(extent, false, batchMax, group);
  SparseGTGroupFinishOne(group);
  if (!wait) return Success();
  if (!SparseWaitFor(extent, [&] { return group->finished; })) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : grain table writes did not complete.\n",
             extent->path.c_str());
    return DiskLib_MakeError(DISKLIB_IOMGR, 0);
  }
  return group->status;
}

void SparseGT_WaitWrites(SparseExtent *extent) {
  SparseGrainMD *md = extent->md.get();
  if (md == nullptr) return;
  SparseWaitFor(extent, [md] { return md->writesInFlight == 0; });
}

DiskLibError SparseGT_SetIoMode(SparseExtent *extent, uint32_t mode) {
  DiskLibError err = SparseGT_Flush(extent, true);
  switch (mode) {
    case 0:
      SparseSetPolicies(extent->md.get(), gDiskLibOptions.gtPolicyMode0);
      break;
    case 1:
      SparseSetPolicies(extent->md.get(), gDiskLibOptions.gtPolicyMode1);
      break;
    case 2:
      AIOMgr_Hint(extent->handle, true);
      break;
    case 3:
      AIOMgr_Hint(extent->handle, false);
      break;
    default:
      break;
  }
  extent->md->ioMode = mode;
  return err;
}

void SparseGT_IoModeDone(SparseExtent *) {}

bool SparseGT_Poll(SparseExtent *extent) {
  SparseGrainMD *md = extent->md.get();
  if (md != nullptr && (md->primary.policy == SPARSE_GT_POLICY_DEFERRED ||
                        md->redundant.policy == SPARSE_GT_POLICY_DEFERRED)) {
    SparseGT_Flush(extent, false);
  }
  return AIOMgr_Poll(extent->handle, 0, 0);
}

DiskLibError SparseGT_ToggleRedundant(SparseExtent *extent, bool on) {
  SparseGrainMD *md = extent->md.get();
  AlignedBuffer table(md->gtBytes);
  for (uint32_t i = 0; i < md->gtCache.Count(); ++i) {
    if (md->gd[i] == 0) continue;
    uint64_t location = 0;
    if (!md->RedundantLocation(i, &location)) RVX_NOT_REACHED(kFile);  // checked at load
    DiskLibError err;
    if (on) {
      err = SparseUtil_SyncIO(extent->handle, table.data(), md->gtBytes,
                              uint64_t{md->gd[i]} * kSparseSectorSize, false);
      if (DiskLib_IsFailure(err)) {
        Log_Info("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to read GT #%u (%u)\n",
                 extent->path.c_str(), i, err);
        return err;
      }
    }
    err = SparseUtil_SyncIO(extent->handle, table.data(), md->gtBytes,
                            location * kSparseSectorSize, true);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-SPARSE: \"%s\" : toggle grain MD failed to write RGT #%u (%u)\n",
               extent->path.c_str(), i, err);
      return err;
    }
  }
  if (on) {
    extent->header->flags |= SPARSEFLAG_USE_REDUNDANT;
  } else {
    extent->header->flags &= ~SPARSEFLAG_USE_REDUNDANT;
  }
  DiskLibError err = SparseExtent_WriteHeader(extent);
  if (DiskLib_IsFailure(err)) {
    Log_Info("DISKLIB-SPARSE: \"%s\" : ToggleRedundant failed to write header\n",
             extent->path.c_str());
  }
  return err;
}

// ---------------------------------------------------------------------------
// Bulk reading

DiskLibError SparseUtil_ReadGTs(SparseExtent *extent, bool intoCache, SparseUtilGTFn fn,
                                void *arg) {
  SparseGrainMD *md = extent->md.get();
  GTCache &cache = md->gtCache;
  uint32_t count = cache.Count();
  uint32_t perTable = md->gtBytes;
  bool joinable = md->gtBytes == md->gtSectors * kSparseSectorSize;
  // Entries past the capacity address nothing. A header may declare tables
  // far larger than its disk needs (2^24 entries for 32 grains): visiting
  // or zero-filling all of them would cost time and memory out of all
  // proportion to the file, so the walk stops at the last grain.
  uint64_t grains = uint64_t{count} * md->numGTEsPerGT;
  if (extent->header != nullptr) {
    grains = std::min(grains, (extent->header->capacity + md->grainSize - 1) / md->grainSize);
  }
  auto entriesOf = [&](uint32_t i) {
    uint64_t first = uint64_t{i} * md->numGTEsPerGT;
    return static_cast<uint32_t>(
        std::min<uint64_t>(md->numGTEsPerGT, grains > first ? grains - first : 0));
  };
  auto callTable = [&](uint32_t i, const uint8_t *gt) {
    uint32_t entries = entriesOf(i);
    for (uint32_t j = 0; j < entries; ++j) fn(extent, i, j, gt, arg);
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
      uint64_t bytes = uint64_t{4} * entriesOf(i);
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
    AIOMgrResult r = AIOMgr_Queue(extent->handle, entries.data(), n, false,
                                  uint64_t{md->gd[i]} * kSparseSectorSize, bytes, 0, nullptr,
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

void SparseExtent_Drain(SparseExtent *extent) {
  SparseGrainMD *md = extent->md.get();
  SparseWaitFor(extent, [extent, md] {
    return extent->requestsInFlight == 0 && (md == nullptr || md->writesInFlight == 0);
  });
}
