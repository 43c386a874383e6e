// The legacy sparse ("COWD") checker: a back map of every block that the
// grain directory and the grain tables point to, sorted by sector, shows
// references outside the file (unambiguous errors), blocks that overlap
// (ambiguous errors) and gaps between blocks (holes). Repair clears the
// unambiguous references and cuts the gap behind the last grain; anything
// ambiguous is left alone.

#include "lib/disklib/cowdCheck.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <strings.h>

#include "lib/disklib/cowdExtent.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/sparseFormat.h"
#include "lib/disklib/sparseInt.h"
#include "lib/public/memaligned.h"
#include "lib/log/log.h"
#include "os/byteOrder.h"

namespace {

// Passed to RVX_NOT_REACHED and RVX_PANIC_MEM so that a fatal stop names this file.
constexpr char kFile[] = "lib/disklib/cowdCheck";
// Local aliases of the format's table size: each table spans kGTSectors sectors and holds
// kGTEntries entries.
constexpr uint32_t kGTSectors = kCowdGTSectors;
constexpr uint32_t kGTEntries = kCowdGTEsPerGT;
// The back map's capacity grows by this many entries at a time instead of doubling, so a large
// file's map stays close to its real size.
constexpr size_t kBackMapStep = 32768;

DiskLibError LegacyOk() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }

}  // namespace

// ------------------------------------------------------------- the back map

void BackMap_Init(BackMap *map) { map->entries.clear(); }

// Growth is linear: a full vector of capacity 32768 is reserved to 65536, so the push_back that
// follows never reallocates a second time.
void BackMap_Grow(BackMap *map, const BackMapEntry &entry) {
  std::vector<BackMapEntry> &v = map->entries;
  if (v.size() == v.capacity()) v.reserve(v.capacity() + kBackMapStep);
  v.push_back(entry);
}

// Only the sector is compared, as unsigned 32-bit values, and std::sort is not stable. Entries at
// the same sector may come out in either order, and the hole and overlap searches see them in that
// order.
void BackMap_Sort(BackMap *map) {
  std::sort(map->entries.begin(), map->entries.end(),
            [](const BackMapEntry &a, const BackMapEntry &b) { return a.sector < b.sector; });
}

// Bounds-checked access; an index at or past the count gives nullptr rather than touching the
// vector.
BackMapEntry *BackMap_Get(BackMap *map, uint64_t index) {
  return index < map->entries.size() ? &map->entries[index] : nullptr;
}

// Swapping with an empty vector releases the storage too, which the clear() in BackMap_Init does
// not.
void BackMap_Free(BackMap *map) { std::vector<BackMapEntry>().swap(map->entries); }

namespace {

// ----------------------------------------------------------------- helpers

DiskLibError LegacyFileSectors(SparseExtent *extent, uint64_t *sectors) {
  // The size is cut down to whole sectors, so a partial last sector is not counted; an I/O manager
  // failure is wrapped as DISKLIB_IOMGR carrying its code.
  uint64_t size = 0;
  AIOMgrResult r = AIOMgr_GetSize(extent->handle, &size);
  if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  *sectors = size / kSparseSectorSize;
  return LegacyOk();
}

// count u32 entries at sector, little-endian in the file.
DiskLibError LegacyReadEntries(SparseExtent *extent, uint64_t sector, uint64_t count,
                               uint32_t *entries) {
  uint64_t bytes = count * 4;
  // The read is done in whole sectors: with 512-byte sectors, 130 entries are 520 bytes and round
  // up to 1024.
  uint64_t rounded = (bytes + kSparseSectorSize - 1) / kSparseSectorSize * kSparseSectorSize;
  AlignedBuffer buffer(rounded);
  DiskLibError err =
      SparseUtil_SyncIO(extent->handle, buffer.data(), rounded, sector * kSparseSectorSize, false);
  if (DiskLib_IsFailure(err)) return err;
  // The entries are decoded as little-endian whatever the host order is; bytes past count in the
  // buffer are ignored.
  for (uint64_t i = 0; i < count; i++) entries[i] = Endian_LoadLE32(buffer.data() + 4 * i);
  return LegacyOk();
}

// Writes count entries at sector; the rest of the last sector is kept as
// the file has it (a directory need not end on a sector boundary).
DiskLibError LegacyWriteEntries(SparseExtent *extent, uint64_t sector, uint64_t count,
                                const uint32_t *entries) {
  uint64_t bytes = count * 4;
  uint64_t rounded = (bytes + kSparseSectorSize - 1) / kSparseSectorSize * kSparseSectorSize;
  AlignedBuffer buffer(rounded);
  uint64_t offset = sector * kSparseSectorSize;
  // Only a directory that ends inside a sector needs its last sector read first; the entries then
  // overwrite its front and the rest goes back unchanged.
  if (rounded != bytes) {
    // This is the offset of the last sector within the buffer: 520 bytes in a 1024-byte buffer
    // give a tail at 512.
    uint64_t tail = rounded - kSparseSectorSize;
    DiskLibError err = SparseUtil_SyncIO(extent->handle, buffer.data() + tail, kSparseSectorSize,
                                         offset + tail, false);
    if (DiskLib_IsFailure(err)) return err;
  }
  for (uint64_t i = 0; i < count; i++) Endian_StoreLE32(buffer.data() + 4 * i, entries[i]);
  // Every sector but the last is wholly covered by entries, so the write replaces exactly count
  // entries.
  return SparseUtil_SyncIO(extent->handle, buffer.data(), rounded, offset, true);
}

uint64_t LegacyGDSectors(const CowdHeader &h) {
  // This is the number of whole sectors the directory fills, rounded up and computed in 64 bits so
  // that a large entry count cannot wrap.
  return (uint64_t{h.numRootEntries} * 4 + kSparseSectorSize - 1) / kSparseSectorSize;
}

// Tables are told apart from grains by the kBackMapTable sentinel in tableIndex.
bool LegacyIsTable(const BackMapEntry &e) { return e.tableIndex == kBackMapTable; }

uint64_t LegacySpan(const BackMapEntry &e, uint32_t grainSize) {
  // A block's length in sectors: kGTSectors for a table, grainSize for a grain. The hole and
  // overlap searches measure from this.
  return LegacyIsTable(e) ? kGTSectors : grainSize;
}

// ------------------------------------------------------------------ header

// The number of errors in the header; notes are only logged.
uint32_t LegacyCheckHeader(const CowdHeader &h, uint64_t fileSectors) {
  uint32_t errors = 0;
  // Only versions 1 to 3 pass; anything else counts as an error and stops the scan.
  if (h.version < 1 || h.version > 3) {
    Log_Info("DISKLIB-LEGCHK: Invalid header version %d\n", static_cast<int>(h.version));
    errors++;
  }
  // Unknown flag bits are only logged and do not count as errors.
  if (h.flags > 31) {
    Log_Info("DISKLIB-LEGCHK: Invalid flags %d found during virtual disk header analysis.\n",
             static_cast<int>(h.flags));
  }
  if ((h.flags & COWDFLAG_ROOT) != 0) {
    // Oversized heads and sectors are only logged. The geometry counts as an error only when it
    // disagrees with numSectors.
    if (h.heads >= 256) {
      Log_Info("DISKLIB-LEGCHK: Number of heads too large: %d\n", static_cast<int>(h.heads));
    }
    if (h.sectors >= 64) {
      Log_Info("DISKLIB-LEGCHK: Number of sectors too large: %d\n", static_cast<int>(h.sectors));
    }
    // The product wraps at 32 bits in the same way the stored field would.
    uint32_t product = h.cylinders * h.heads * h.sectors;  // as the 32-bit field would hold it
    if (product != h.numSectors) {
      Log_Info("DISKLIB-LEGCHK: Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n",
               static_cast<int>(h.numSectors), static_cast<int>(product),
               static_cast<int>(h.cylinders), static_cast<int>(h.heads),
               static_cast<int>(h.sectors));
      errors++;
    }
    uint64_t span = uint64_t{h.grainSize} * kGTEntries;
    // The directory must have exactly ceil(numSectors / span) entries: with a span of 8192
    // sectors, 20000 sectors need 3 entries, and 2 or 4 entries are both errors. A span of 0 is
    // rejected without dividing.
    uint64_t expected = span != 0 ? (uint64_t{h.numSectors} + span - 1) / span : 0;
    if (span == 0 || h.numRootEntries != expected) {
      Log_Info("DISKLIB-LEGCHK: Invalid number of root entries: %d\n",
               static_cast<int>(h.numRootEntries));
      errors++;
    }
  }
  // A grain size of 0 would make every grain overlap every other.
  if (h.grainSize == 0 || h.grainSize > 128) {
    Log_Info("DISKLIB-LEGCHK: Cannot handle grainSize: %d\n", static_cast<int>(h.grainSize));
    errors++;
  }
  // A directory in another place is only logged; the placement test below decides whether it can
  // be read.
  if (h.rootOffset != 4) {
    Log_Info("DISKLIB-LEGCHK: Non-default offset to the grain directory: %d -ok\n",
             static_cast<int>(h.rootOffset));
  }
  // A stale next-free sector is logged only, because repair rewrites it from the file size.
  if (h.freeSector != fileSectors) {
    Log_Info("DISKLIB-LEGCHK: Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
             static_cast<int>(h.freeSector), static_cast<int>(fileSectors));
  }
  if (h.freeSector == 0 &&
      (strcasecmp(h.name, "nothing") != 0 || strcasecmp(h.description, "nothing") != 0)) {
    Log_Info("DISKLIB-LEGCHK: Invalid freeSector, non-default node file name and\n"
             "node description in header -ok\n");
  }
  // The directory is read whole: one that does not lie inside the file
  // can't be, and its size would be whatever the header claims.
  if (h.rootOffset < kCowdHeaderSectors ||
      uint64_t{h.rootOffset} + LegacyGDSectors(h) > fileSectors) {
    Log_Info("DISKLIB-LEGCHK: The grain directory (%u entries at %u) lies outside the file\n",
             h.numRootEntries, h.rootOffset);
    errors++;
  }
  return errors;
}

// ------------------------------------------------------------------- scan

DiskLibError LegacyScanTables(SparseExtent *extent, LegacyCheckResult *res) {
  const CowdHeader &h = *extent->legacyHeader;
  // The in-memory copy is sized to the header's entry count and zero-filled; the header check has
  // already placed the whole directory inside the file.
  res->gd.assign(h.numRootEntries, 0);
  DiskLibError err = LegacyReadEntries(extent, h.rootOffset, h.numRootEntries, res->gd.data());
  if (DiskLib_IsFailure(err)) {
    Log_Warning("Unable to read the grain directory.\n");
    return err;
  }
  uint64_t length = res->fileSectors;
  // No table may start before the end of the directory.
  uint64_t firstTable = uint64_t{h.rootOffset} + res->gdSectors;
  uint32_t badLeaves = 0;
  uint32_t badRoots = 0;
  // One table buffer is reused for every directory entry.
  uint32_t table[kGTEntries];
  for (uint32_t i = 0; i < h.numRootEntries; i++) {
    uint32_t v = res->gd[i];
    // An entry of zero means that no table is allocated there.
    if (v == 0) continue;
    bool invalid = false;
    if (v < firstTable) {
      Log_Info("DISKLIB-LEGCHK:  The root offset [%u] points to an invalid block of sectors\n", i);
      invalid = true;
    } else if (uint64_t{v} + kGTSectors > length) {
      Log_Info("DISKLIB-LEGCHK:  The root offset [%u] points to a block of sectors beyond EOF\n",
               i);
      invalid = true;
    }
    BackMapEntry tableEntry{v, i, kBackMapTable, 0, 0, 0};
    // A bad directory entry counts as one unambiguous error. Its table is never read, so its
    // grains are neither checked nor mapped.
    if (invalid) {
      Log_Info("DISKLIB-LEGCHK: The GDE [%u] is invalid (%u)\n", i, v);
      res->unambiguous++;
      badRoots++;
      tableEntry.invalid = 1;
      BackMap_Grow(&res->invalid, tableEntry);
      continue;
    }
    // The table itself goes into the valid map before its grains, so that the overlap search can
    // find grains and tables that share sectors.
    BackMap_Grow(&res->valid, tableEntry);
    err = LegacyReadEntries(extent, v, kGTEntries, table);
    if (DiskLib_IsFailure(err)) {
      Log_Warning("Unable to read a GT.\n");
      // A read failure aborts the scan; the caller deletes the partly filled result.
      return err;
    }
    uint32_t bad = 0;
    for (uint32_t j = 0; j < kGTEntries; j++) {
      uint32_t g = table[j];
      if (g == 0) continue;
      bool gInvalid = false;
      // A grain must lie behind its own table; only that table is compared here, and other
      // overlaps are left to the sorted back map.
      if (uint64_t{g} < uint64_t{v} + kGTSectors) {
        Log_Info("DISKLIB-LEGCHK:  The leaf offset [%u] points to an invalid block of sectors\n",
                 j);
        gInvalid = true;
      } else if (uint64_t{g} + h.grainSize > length) {
        Log_Info("DISKLIB-LEGCHK:  The leaf offset [%u] points to a block of sectors beyond EOF\n",
                 j);
        gInvalid = true;
      }
      BackMapEntry grain{g, i, j, 0, 0, 0};
      if (gInvalid) {
        Log_Info("DISKLIB-LEGCHK: The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, g);
        grain.invalid = 1;
        BackMap_Grow(&res->invalid, grain);
        bad++;
      } else {
        BackMap_Grow(&res->valid, grain);
      }
    }
    if (bad != 0) {
      res->unambiguous += bad;
      Log_Info("DISKLIB-LEGCHK: Found %d unambiguous errors in GT [%u]\n", static_cast<int>(bad),
               i);
      badLeaves++;
    }
  }
  if (badLeaves != 0) {
    Log_Info("DISKLIB-LEGCHK: Found unambiguous errors in %d leafBlocks\n",
             static_cast<int>(badLeaves));
  }
  if (badRoots != 0) {
    Log_Info("DISKLIB-LEGCHK: Found %d unambiguous errors in grain directory\n",
             static_cast<int>(badRoots));
  }
  return LegacyOk();
}

// ------------------------------------------------------ holes and overlaps

void LegacyFindHoles(LegacyCheckResult *res, uint32_t grainSize) {
  // The map must already be sorted by sector, so that each block is compared only with the one
  // before it.
  const std::vector<BackMapEntry> &m = res->valid.entries;
  for (size_t k = 1; k < m.size(); k++) {
    const BackMapEntry &prev = m[k - 1];
    const BackMapEntry &cur = m[k];
    uint64_t diff = uint64_t{cur.sector} - prev.sector;
    uint64_t span = LegacySpan(prev, grainSize);
    // Two grains at the same sector are only logged here; the overlap search counts them.
    if (!LegacyIsTable(prev) && diff == 0) {
      Log_Info("DISKLIB-LEGCHK: Block [%u][%u] and [%u][%u] point to same offset (%u)\n",
               prev.dirIndex, prev.tableIndex, cur.dirIndex, cur.tableIndex, cur.sector);
    }
    // A block that starts inside the one before is an overlap, not a hole.
    if (diff <= span) continue;
    res->holes++;
    if (LegacyIsTable(prev)) {
      Log_Info("DISKLIB-LEGCHK: There is a hole of %d sectors after GT [%u]\n",
               static_cast<int>(diff - span), prev.dirIndex);
    } else {
      Log_Info("DISKLIB-LEGCHK: There is a hole of %d sectors after grain [%u][%u]\n",
               static_cast<int>(diff - span), prev.dirIndex, prev.tableIndex);
    }
  }
  // Only a grain can end the file in a repairable way; when a table is the last block, no tail gap
  // is recorded.
  if (!m.empty() && !LegacyIsTable(m.back())) {
    uint64_t end = uint64_t{m.back().sector} + grainSize;
    if (res->fileSectors > end) {
      res->tailGap = res->fileSectors - end;
      Log_Info("DISKLIB-LEGCHK: Repairable hole of %d sectors after the last block.\n",
               static_cast<int>(res->tailGap));
      // The tail gap counts as one unambiguous error, and repair truncates the file to end at the
      // last grain.
      res->unambiguous++;
    }
  }
  if (res->holes != 0) {
    Log_Info("DISKLIB-LEGCHK: Found %d hole%s\n", static_cast<int>(res->holes),
             res->holes > 1 ? "s" : "");
  }
}

// Only neighbours in sector order are compared. A chain of overlaps such as 100, 104 and 108 with
// grains of 16 is still found pair by pair.
void LegacyFindOverlaps(LegacyCheckResult *res, uint32_t grainSize) {
  std::vector<BackMapEntry> &m = res->valid.entries;
  for (size_t k = 1; k < m.size(); k++) {
    BackMapEntry &prev = m[k - 1];
    BackMapEntry &cur = m[k];
    if (cur.overlapped) continue;
    // There is no overlap when cur starts at or after prev's end: a grain of 16 at 100 is
    // overlapped by a block at 110 but not by one at 116.
    if (uint64_t{cur.sector} >= uint64_t{prev.sector} + LegacySpan(prev, grainSize)) continue;
    bool prevTable = LegacyIsTable(prev);
    bool curTable = LegacyIsTable(cur);
    if (prevTable && curTable) {
      Log_Info("DISKLIB-LEGCHK: The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n",
               prev.dirIndex, cur.dirIndex, prev.sector, cur.sector);
      // Only the in-memory directory copy is zeroed; nothing is written to the file here.
      res->gd[prev.dirIndex] = 0;
      res->gd[cur.dirIndex] = 0;
    } else if (prevTable) {
      Log_Info("DISKLIB-LEGCHK: The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n",
               prev.dirIndex, cur.tableIndex, cur.dirIndex, prev.sector, cur.sector);
      res->gd[prev.dirIndex] = 0;
    } else if (curTable) {
      Log_Info("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n",
               prev.tableIndex, prev.dirIndex, cur.dirIndex, prev.sector, cur.sector);
      res->gd[cur.dirIndex] = 0;
    } else {
      Log_Info("DISKLIB-LEGCHK: The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap "
               "(%u and %u)\n",
               prev.tableIndex, prev.dirIndex, cur.tableIndex, cur.dirIndex, prev.sector,
               cur.sector);
    }
    res->ambiguous++;
    // Each block is counted once. For the chain 100, 104, 108 the first pair adds 2 and the second
    // pair adds only 1, because 104 is already marked, giving 3.
    if (!prev.overlapped) res->ambiguous++;
    prev.overlapped = 1;
    cur.overlapped = 1;
  }
}

// What an unrepairable file pointed where, for the log.
void LegacyDumpExtent(const SparseExtent *extent, const LegacyCheckResult *res) {
  Log_Info("DISKLIB-LEGCHK: Dumping \"%s\": %" PRIu64 " sectors, %zu blocks, %zu invalid\n",
           extent->path.c_str(), res->fileSectors, res->valid.entries.size(),
           res->invalid.entries.size());
  // Valid blocks are listed first and invalid ones after, each in sector order.
  for (const BackMap *map : {&res->valid, &res->invalid}) {
    for (const BackMapEntry &e : map->entries) {
      if (LegacyIsTable(e)) {
        Log_Info("DISKLIB-LEGCHK:   GT [%u] @%u%s%s\n", e.dirIndex, e.sector,
                 e.overlapped ? " overlapped" : "", e.invalid ? " invalid" : "");
      } else {
        Log_Info("DISKLIB-LEGCHK:   grain [%u][%u] @%u%s%s\n", e.dirIndex, e.tableIndex, e.sector,
                 e.overlapped ? " overlapped" : "", e.invalid ? " invalid" : "");
      }
    }
  }
}

void LegacySetUnrepairable(DiskLibCheckReport *report, const SparseExtent *extent,
                           const LegacyCheckResult *res) {
  // The first unrepairable cause for a report dumps the extent, so a file with both causes is
  // logged once.
  if (!report->unrepairable) LegacyDumpExtent(extent, res);
  report->unrepairable = 1;
}

LegacyCheckResult *LegacyFrom(ExtentCheckResult *result) {
  // Any other result kind, or none at all, is a fatal stop.
  if (result == nullptr || result->kind != EXTENT_CHECK_LEGACY) RVX_NOT_REACHED(kFile);
  return static_cast<LegacyCheckResult *>(result);
}

}  // namespace

// ------------------------------------------------------------------- check

DiskLibError LegacyChecker_Check(SparseExtent *extent, DiskLibCheckReport *report,
                                 ExtentCheckResult **out) {
  *out = nullptr;
  // The precondition is that the extent was opened as a legacy file, so legacyHeader is set.
  const CowdHeader &h = *extent->legacyHeader;
  auto *res = new (std::nothrow) LegacyCheckResult();
  if (res == nullptr) RVX_PANIC_MEM(kFile);
  res->kind = EXTENT_CHECK_LEGACY;
  // On failure the result is freed and *out stays nullptr.
  DiskLibError err = LegacyFileSectors(extent, &res->fileSectors);
  if (DiskLib_IsFailure(err)) {
    delete res;
    return err;
  }
  res->gdSectors = LegacyGDSectors(h);
  res->gtSectors = kGTSectors;

  // With a corrupt header, the placement of the directory and tables cannot be relied on, so no
  // scan is done. The result is still handed out, marked headerCorrupt so that Repair refuses it,
  // and the call itself succeeds.
  if (LegacyCheckHeader(h, res->fileSectors) != 0) {
    Log_Info("DISKLIB-LEGCHK: Corrupt legacy header\n");
    SparseUtil_DumpLegacyHeader(extent->path.c_str(), h);
    report->needsRepair = 1;
    report->unrepairable = 1;
    report->scary = 1;
    res->headerCorrupt = 1;
    *out = res;
    return LegacyOk();
  }

  err = LegacyScanTables(extent, res);
  if (DiskLib_IsFailure(err)) {
    delete res;
    return err;
  }
  // Both maps are sorted: the hole and overlap searches need the valid one in sector order, and
  // Repair walks the invalid one.
  BackMap_Sort(&res->valid);
  BackMap_Sort(&res->invalid);
  LegacyFindHoles(res, h.grainSize);
  LegacyFindOverlaps(res, h.grainSize);
  // The option discards the hole count after the holes are logged. They then neither make the disk
  // unrepairable nor block Repair.
  if (res->holes != 0 && gDiskLibOptions.legacyCheckerIgnoreHoles) {
    Log_Warning("DISKLIB-LEGCHK:  Ignoring holes in extent. --Ok\n");
    res->holes = 0;
  }
  // A clean extent hands out no result: it is freed and *out stays nullptr.
  if (res->unambiguous == 0 && res->ambiguous == 0 && res->tailGap == 0 && res->holes == 0) {
    delete res;
    return LegacyOk();
  }
  report->needsRepair = 1;
  // Clearing references when holes are present is refused, so this combination is marked
  // unrepairable and Repair refuses it too.
  if (res->unambiguous != 0 && res->holes != 0) {
    Log_Info("DISKLIB-LEGCHK: Unrepairable disk due to unambiguous errors with holes\n");
    LegacySetUnrepairable(report, extent, res);
  }
  if (res->ambiguous != 0) {
    Log_Info("DISKLIB-LEGCHK: Unrepairable disk due to ambiguous errors\n");
    LegacySetUnrepairable(report, extent, res);
  }
  // Each unambiguous error is charged one grain, and the tail gap is added again as sectors. Three
  // errors including the tail gap, with grains of 16 and a gap of 5, give 48 + 5 = 53.
  report->lostSectors += uint64_t{h.grainSize} * res->unambiguous + res->tailGap;
  *out = res;
  return LegacyOk();
}

// ------------------------------------------------------------------ repair

DiskLibError LegacyChecker_Repair(SparseExtent *extent, ExtentCheckResult *result) {
  LegacyCheckResult *res = LegacyFrom(result);
  // The report that refuses these may not be the one this result came
  // with: what is ambiguous is never touched, whoever asks.
  if (res->headerCorrupt || res->ambiguous != 0 || (res->unambiguous != 0 && res->holes != 0)) {
    Log_Info("DISKLIB-LEGCHK: Can't repair: the check found ambiguous errors\n");
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  // Holes alone do not block repair; they are logged and left in place.
  if (res->holes != 0) {
    Log_Info("DISKLIB-LEGCHK: Unable to fix internal holes.  Please run defragment.\n");
  }
  uint64_t before = 0;
  DiskLibError err = LegacyFileSectors(extent, &before);
  if (DiskLib_IsFailure(err)) return err;
  // The file's size and the directory's size are compared with those the check recorded.
  if (before != res->fileSectors || res->gd.size() != extent->legacyHeader->numRootEntries) {
    // The file changed since the check: its result no longer says where
    // anything is.
    Log_Info("DISKLIB-LEGCHK: The file changed after it was checked\n");
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }

  uint32_t clearedGDEs = 0;
  std::vector<BackMapEntry> &inv = res->invalid.entries;
  uint32_t table[kGTEntries];
  // Each invalid entry is handled once: either on its own as a directory entry, or within the
  // group of its table.
  for (size_t k = 0; k < inv.size(); k++) {
    BackMapEntry &e = inv[k];
    if (e.cleared) continue;
    // Bad directory entries are only zeroed in memory; the whole directory is written once after
    // the loop.
    if (LegacyIsTable(e)) {
      res->gd[e.dirIndex] = 0;
      e.cleared = 1;
      Log_Info("DISKLIB-LEGCHK: Clearing GDE [%u]\n", e.dirIndex);
      clearedGDEs++;
      continue;
    }
    // Ambiguous errors block repair, so the overlap search zeroed nothing. The entry of a grain's
    // table therefore still holds the sector the check read that table from.
    uint32_t tableSector = res->gd[e.dirIndex];
    err = LegacyReadEntries(extent, tableSector, kGTEntries, table);
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-LEGCHK: Unable to read a GT.\n");
      return err;
    }
    // Every invalid entry of this table in one write.
    for (size_t l = k; l < inv.size(); l++) {
      BackMapEntry &f = inv[l];
      if (f.cleared || LegacyIsTable(f) || f.dirIndex != e.dirIndex) continue;
      // An entry is zeroed only if the table still points where the check saw it; either way the
      // entry is marked cleared and not visited again.
      if (table[f.tableIndex] == f.sector) table[f.tableIndex] = 0;
      Log_Info("DISKLIB-LEGCHK: Clearing GTE [%u] in GT [%u]\n", f.tableIndex, f.dirIndex);
      f.cleared = 1;
    }
    // The whole table is written back, with all its cleared entries, in one write.
    err = LegacyWriteEntries(extent, tableSector, kGTEntries, table);
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-LEGCHK: Unable to write GT after repairing it.\n");
      return err;
    }
  }
  if (clearedGDEs != 0) {
    Log_Info("DISKLIB-LEGCHK: Repaired %d unambiguous errors in the grain directory.\n",
             static_cast<int>(clearedGDEs));
    const CowdHeader &h = *extent->legacyHeader;
    // This is the in-memory copy with every bad directory entry zeroed.
    err = LegacyWriteEntries(extent, h.rootOffset, h.numRootEntries, res->gd.data());
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-LEGCHK: Unable to write grain directory after repairing it.\n");
      return err;
    }
  }
  if (res->tailGap != 0) {
    // Truncating by the tail gap leaves the file ending exactly at the last grain.
    AIOMgrResult r =
        AIOMgr_SetSize(extent->handle, (res->fileSectors - res->tailGap) * kSparseSectorSize);
    if (AIOMgr_IsFailure(r)) return DiskLib_MakeError(DISKLIB_IOMGR, r);
  }
  uint64_t after = 0;
  err = LegacyFileSectors(extent, &after);
  if (DiskLib_IsFailure(err)) return err;
  // New grains go to the end of the file; the header is written at Close
  // and now, so that a repair that stops here leaves it right.
  extent->endOfFile = after;
  return SparseLegacyExtent_WriteHeader(extent);
}

// Only a legacy result may be passed here; any other kind is a fatal stop.
void LegacyChecker_FreeResult(ExtentCheckResult *result) { delete LegacyFrom(result); }
