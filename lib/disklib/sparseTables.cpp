// The sparse extent's side of the grain-table cache: how either sparse
// layout (hosted, or legacy "COWD") describes its tables to the cache, reads
// and writes its directory, and keeps its redundant tables; and the calls
// the sparse modules make on an extent, passed on to the cache.

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <memory>

#include "lib/disklib/cowdExtent.h"
#include "lib/disklib/diskLibInt.h"
#include "lib/disklib/gtCache.h"
#include "lib/disklib/sparseInt.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"

namespace {

constexpr char kFile[] = "lib/disklib/sparseTables";

DiskLibError Success() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }

// Both layouts store entries as little-endian 32-bit sector numbers, with
// 0 and 1 reserved for unallocated and zeroed grains.
uint32_t SparseLoadGTE(const uint8_t *stored) { return Endian_LoadLE32(stored); }
void SparseStoreGTE(uint8_t *stored, uint32_t value) { Endian_StoreLE32(stored, value); }

ExtentGrainState SparseClassifyGTE(uint32_t gte) {
  return gte == kSparseGTEUnallocated ? EXTENT_GRAIN_UNALLOCATED
         : gte == kSparseGTEZeroed    ? EXTENT_GRAIN_ZEROED
                                      : EXTENT_GRAIN_ALLOCATED;
}

// The hosted layout's redundant tables: owner is its header, which moves
// with the tables when maintenance puts the extent on a new file.
bool SparseRedundantSector(const void *owner, uint64_t tableSector, uint64_t *sector) {
  const auto *h = static_cast<const SparseExtentHeader *>(owner);
  return SparseFormat_RedundantLocation(tableSector, h->gdOffset, h->rgdOffset, sector);
}

bool SparseKeepsRedundant(const void *owner) {
  const auto *h = static_cast<const SparseExtentHeader *>(owner);
  return (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
}

// The primary directory's sector (either layout).
uint64_t SparseDirectoryOffset(const SparseExtent *extent) {
  if (extent->header != nullptr) return extent->header->gdOffset;
  uint32_t count = 0;
  uint64_t gdOffset = 0, grainSize = 0;
  SparseLegacyExtent_DirectoryShape(extent, &count, &gdOffset, &grainSize);
  return gdOffset;
}

// Reads the primary directory (one synchronous read) into md->gd and has
// the cache check it against the file (and, with checkRedundant, the
// redundant copies too).
DiskLibError SparseLoadDirectory(SparseExtent *extent, GrainTables *md, bool checkRedundant) {
  uint32_t count = static_cast<uint32_t>(md->gd.size());
  uint64_t bytes = SparseRoundUp(uint64_t{count} * 4, kSparseSectorSize);
  if (bytes == 0) return Success();
  AlignedBuffer buffer(bytes);
  DiskLibError err = SparseUtil_SyncIO(extent->handle, buffer.data(), bytes,
                                       SparseDirectoryOffset(extent) * kSparseSectorSize, false);
  if (DiskLib_IsFailure(err)) return err;
  for (uint32_t i = 0; i < count; ++i) md->gd[i] = Endian_LoadLE32(buffer.data() + 4 * size_t{i});
  return GTCache_CheckDirectory(md, extent->endOfFile, checkRedundant);
}

uint32_t SparsePolicy(uint32_t value) {
  return value == GT_POLICY_WRITE_THROUGH ? GT_POLICY_WRITE_THROUGH : GT_POLICY_DEFERRED;
}

void SparseSetPolicies(GrainTables *md, const uint32_t (&mode)[3]) {
  md->primary.policy = SparsePolicy(mode[0]);
  md->redundant.policy = SparsePolicy(mode[1]);
}

}  // namespace

DiskLibError SparseGrainMD_Init(SparseExtent *extent) {
  const SparseExtentHeader *h = extent->header.get();
  GTFormat format;
  format.loadEntry = &SparseLoadGTE;
  format.storeEntry = &SparseStoreGTE;
  format.classify = &SparseClassifyGTE;
  if (h == nullptr) {
    // The legacy layout: one directory, 512-entry tables, no redundancy.
    uint64_t gdOffset = 0, grainSize = 0;
    SparseLegacyExtent_DirectoryShape(extent, &format.tables, &gdOffset, &grainSize);
    format.entriesPerTable = kCowdGTEsPerGT;
    format.grainSize = grainSize;
  } else {
    SparseGeometry g;
    if (!SparseGeometry_Compute(h->capacity, h->grainSize, h->numGTEsPerGT, &g)) {
      RVX_NOT_REACHED(kFile);  // the header was validated at Open
    }
    format.tables = static_cast<uint32_t>(g.numGDEntries);
    format.entriesPerTable = h->numGTEsPerGT;
    format.grainSize = h->grainSize;
    format.redundantSector = &SparseRedundantSector;
    format.keepsRedundant = &SparseKeepsRedundant;
    format.owner = h;
  }
  auto md = std::make_unique<GrainTables>(format, extent->handle, extent->path);
  bool option = gDiskLibOptions.redundantGTs != 0;
  bool flag = h != nullptr && (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
  bool touchesRedundant = h != nullptr && extent->Writable() && (flag || option);
  DiskLibError err = SparseLoadDirectory(extent, md.get(), touchesRedundant);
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
  GrainTables *md = extent->md.get();
  uint64_t bytes = SparseRoundUp(uint64_t{md->gtCache.Count()} * 4, kSparseSectorSize);
  AlignedBuffer buffer(bytes);
  for (uint32_t i = 0; i < md->gtCache.Count(); ++i) {
    Endian_StoreLE32(buffer.data() + 4 * size_t{i}, md->gd[i]);
  }
  return SparseUtil_SyncIO(extent->handle, buffer.data(), bytes,
                           SparseDirectoryOffset(extent) * kSparseSectorSize, true);
}

bool SparseGT_IsDirty(const SparseExtent *extent, uint32_t i) {
  return GTCache_IsDirty(extent->md.get(), i);
}

void SparseGT_Update(SparseExtent *extent, uint32_t i, SparseGTDoneFn done, void *arg) {
  GTCache_Update(extent->md.get(), i, done, arg);
}

DiskLibError SparseGT_Flush(SparseExtent *extent, bool wait) {
  GrainTables *md = extent->md.get();
  // Held-back tables name grains written since they were last written: the
  // grains reach stable storage first, so a table on disk never points at
  // data that a crash could still take.
  if (md != nullptr && (md->primary.dirtyCount != 0 || md->redundant.dirtyCount != 0)) {
    AIOMgrResult r = AIOMgr_Sync(extent->handle);
    if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
  }
  return GTCache_Flush(md, wait);
}

void SparseGT_WaitWrites(SparseExtent *extent) { GTCache_WaitWrites(extent->md.get()); }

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
  return err;
}

void SparseGT_IoModeDone(SparseExtent *) {}

bool SparseGT_Poll(SparseExtent *extent) {
  if (extent->md == nullptr) return AIOMgr_Poll(extent->handle, 0, 0);
  return GTCache_Poll(extent->md.get());
}

DiskLibError SparseGT_ToggleRedundant(SparseExtent *extent, bool on) {
  GrainTables *md = extent->md.get();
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

DiskLibError SparseUtil_ReadGTs(SparseExtent *extent, bool intoCache, SparseUtilGTFn fn,
                                void *arg) {
  GrainTables *md = extent->md.get();
  // The hosted header's capacity ends the walk; the legacy directory has
  // only the tables its capacity needs.
  uint64_t grains = UINT64_MAX;
  if (extent->header != nullptr) {
    grains = (extent->header->capacity + md->grainSize - 1) / md->grainSize;
  }
  struct Call {
    SparseExtent *extent;
    SparseUtilGTFn fn;
    void *arg;
  } call{extent, fn, arg};
  auto each = [](void *c, uint32_t table, uint32_t entry, const uint8_t *gt) {
    auto *k = static_cast<Call *>(c);
    k->fn(k->extent, table, entry, gt, k->arg);
  };
  return GTCache_ReadTables(md, grains, intoCache, each, &call);
}

void SparseExtent_Drain(SparseExtent *extent) {
  auto idle = [](const void *e) {
    const auto *x = static_cast<const SparseExtent *>(e);
    return x->requestsInFlight == 0 && (x->md == nullptr || x->md->writesInFlight == 0);
  };
  GTCache_PollUntil(extent->handle, idle, extent);
}
