// Sparse extent maintenance: shrink, defragment, statistics, the checkers'
// table access and the metadata dump. Everything here runs to completion
// in the caller's thread and reports to the token before it returns.

#include "lib/disklib/sparseMaint.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "lib/disklib/cowdExtent.h"
#include "lib/disklib/cowdFormat.h"
#include "lib/disklib/encryption.h"
#include "lib/disklib/extentRegistry.h"
#include "lib/disklib/linkInt.h"
#include "lib/disklib/sparse.h"
#include "lib/disklib/sparseInt.h"
#include "lib/file/file.h"
#include "lib/misc/bitVector.h"
#include "lib/public/endian.h"
#include "lib/log/log.h"
#include "os/error.h"

namespace {

DiskLibError Ok() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }
DiskLibError Err(uint32_t code) { return DiskLib_MakeError(code, 0); }

bool MaintAllZero(const uint8_t *p, size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Reports the end of an operation (the extent's capacity in bytes) once.
DiskLibError MaintFinish(SparseExtent *extent, CompletionToken *token, DiskLibError err) {
  // Reports the extent's whole capacity in bytes as done, together with err; for example 2048
  // sectors report 1048576 bytes. DISKLIB_ASYNC is returned so the caller learns the outcome only
  // through the token.
  DiskLib_Progress(token, SparseExtent_Capacity(extent) * kSparseSectorSize, err);
  return DISKLIB_ASYNC;
}

// Polls until the table update has reached the file (or failed).
struct MaintUpdate {
  // Set by MaintUpdateDone from inside a poll; MaintWaitUntil spins on done.
  bool done = false;
  DiskLibError err = DISKLIB_SUCCESS;
};

// Completion passed to SparseGT_Update. arg is a MaintUpdate on MaintSetGTE's stack, which
// outlives the call only because MaintSetGTE waits for done.
void MaintUpdateDone(void *arg, DiskLibError err) {
  auto *u = static_cast<MaintUpdate *>(arg);
  u->err = err;
  u->done = true;
}

// Each poll that makes progress resets the idle count. 1000 polls in a row without progress give
// up with IOMGR and leave done false. done is read again on each turn because the completion that
// sets it runs inside AIOMgr_Poll.
DiskLibError MaintWaitUntil(SparseExtent *extent, const bool &done) {
  for (uint32_t idle = 0; !done;) {
    if (AIOMgr_Poll(extent->handle, 0, 0)) {
      idle = 0;
    } else if (++idle >= 1000) {
      return Err(DISKLIB_IOMGR);
    }
  }
  return Ok();
}

// Changes entry j in the cached table i, asks for that table to be written and waits. A failed
// wait is returned first; otherwise the update's own result is returned.
DiskLibError MaintSetGTE(SparseExtent *extent, uint32_t i, uint32_t j, uint32_t value) {
  extent->md->gtCache.SetGTE(i, j, value);
  MaintUpdate u;
  SparseGT_Update(extent, i, &MaintUpdateDone, &u);
  DiskLibError err = MaintWaitUntil(extent, u.done);
  return DiskLib_IsFailure(err) ? err : u.err;
}

// Every table write owed so far, and everything before it, is in the file.
DiskLibError MaintBarrier(SparseExtent *extent) {
  // Flushes the deferred table writes and waits for them, then syncs the file, so nothing queued
  // earlier can land after what follows.
  DiskLibError err = SparseGT_Flush(extent, true);
  if (DiskLib_IsFailure(err)) return err;
  AIOMgrResult r = AIOMgr_Sync(extent->handle);
  return AIOMgr_IsFailure(r) ? DiskLib_MapAIOError(r) : Ok();
}

// Writes table i's bytes at sector and waits until they are in the file.
DiskLibError MaintWriteTable(SparseExtent *extent, const uint8_t *table, uint64_t sector) {
  // The table is copied into a fresh aligned buffer of gtBytes and written from there. The sync
  // afterwards makes the write reach the file before the caller's next step.
  GrainTables *md = extent->md.get();
  AlignedBuffer copy(md->gtBytes);
  std::memcpy(copy.data(), table, md->gtBytes);
  DiskLibError err = SparseUtil_SyncIO(extent->handle, copy.data(), md->gtBytes,
                                       sector * kSparseSectorSize, true);
  if (DiskLib_IsFailure(err)) return err;
  AIOMgrResult r = AIOMgr_Sync(extent->handle);
  return AIOMgr_IsFailure(r) ? DiskLib_MapAIOError(r) : Ok();
}

// Points entry j of table i from one grain to another. With redundant
// tables the entry is never left naming two different grains (a state the
// checker can't settle): the redundant entry is cleared first, then the
// primary entry and then the redundant one take the new value. A crash at
// any step leaves an entry pair the checker resolves to a grain that holds
// the data.
DiskLibError MaintRepointGTE(SparseExtent *extent, uint32_t i, uint32_t j, uint32_t value) {
  GrainTables *md = extent->md.get();
  uint64_t redundant = 0;
  // With no redundant tables, or with no redundant place for table i, one cached update is enough.
  if (!extent->KeepsRedundant() || !md->RedundantLocation(i, &redundant)) {
    return MaintSetGTE(extent, i, j, value);
  }
  // Earlier deferred writes of table i reach the file before the three direct writes below, so
  // none of them can land afterwards and overwrite those writes.
  DiskLibError err = MaintBarrier(extent);
  if (DiskLib_IsFailure(err)) return err;
  GTCache &cache = md->gtCache;
  AlignedBuffer cleared(md->gtBytes);
  // This scratch copy of the cached table has entry j cleared. It goes only to the redundant
  // place; the cache still holds the old value until the next step.
  std::memcpy(cleared.data(), cache.Slots().Get(i), md->gtBytes);
  Endian_StoreLE32(cleared.data() + 4 * size_t{j}, kSparseGTEUnallocated);
  err = MaintWriteTable(extent, cleared.data(), redundant);
  if (DiskLib_IsFailure(err)) return err;
  // The cache takes the new value. The primary table at gd[i] is written from the cache slot, then
  // the same bytes go to the redundant place.
  cache.SetGTE(i, j, value);
  err = MaintWriteTable(extent, cache.Slots().Get(i), md->gd[i]);
  if (DiskLib_IsFailure(err)) return err;
  return MaintWriteTable(extent, cache.Slots().Get(i), redundant);
}

// ---------------------------------------------------------------------------
// Statistics

struct MaintFragCount {
  uint64_t grainSize;
  uint32_t perTable;
  uint32_t fragments = 0;
  uint32_t allocated = 0;
};

// An entry above 1 is an allocated grain. A fragment is counted when the next entry of the same
// table is also allocated but does not start right after this grain. With grainSize 128, e=1000
// and n=1128 are contiguous, while n=2000 adds a fragment. The last entry of a table reads n as 0,
// so it never counts as a fragment.
void MaintFragEntry(SparseExtent *, uint32_t, uint32_t j, const uint8_t *gt, void *arg) {
  auto *c = static_cast<MaintFragCount *>(arg);
  uint32_t e = Endian_LoadLE32(gt + 4 * size_t{j});
  uint32_t n = j + 1 < c->perTable ? Endian_LoadLE32(gt + 4 * size_t{j + 1}) : 0;
  if (e <= kSparseGTEZeroed) return;
  ++c->allocated;
  if (n > kSparseGTEZeroed && uint64_t{n} != uint64_t{e} + c->grainSize) ++c->fragments;
}

struct MaintCount {
  SparseExtent *extent;
  uint64_t bitsPerGrain;
  BitVector *bitmap;
};

// Sets bitsPerGrain bits for every allocated grain, indexed by the grain's place in the disk.
void MaintCountEntry(SparseExtent *extent, uint32_t t, uint32_t j, const uint8_t *gt, void *arg) {
  auto *c = static_cast<MaintCount *>(arg);
  if (Endian_LoadLE32(gt + 4 * size_t{j}) <= kSparseGTEZeroed) return;
  const GrainTables *md = extent->md.get();
  // For example, with 512 entries per table, t=2, j=5 and start 0, the grain is 1029. With
  // bitsPerGrain 16 that gives bits 16464 to 16479.
  uint64_t grain = uint64_t{t} * md->numGTEsPerGT + j + extent->start / md->grainSize;
  uint64_t first = grain * c->bitsPerGrain;
  // The caller sized the bitmap for the disk; a bit past it has no unit.
  for (uint64_t b = first; b < first + c->bitsPerGrain && b < c->bitmap->numBits; ++b) {
    BitVector_Set(c->bitmap, static_cast<uint32_t>(b));
  }
}

// ---------------------------------------------------------------------------
// In-place shrink

struct MaintGrain {
  // One allocated entry and the file sector of its grain. hole marks a place that is free: its
  // grain was all zero and its entry was cleared, or its data was moved elsewhere.
  uint32_t table;
  uint32_t entry;
  uint32_t sector;  // in the file
  bool hole = false;
};

struct MaintList {
  std::vector<MaintGrain> grains;
};

// Collects every entry above 1 (allocated) with its table, entry and file sector.
void MaintListEntry(SparseExtent *, uint32_t t, uint32_t j, const uint8_t *gt, void *arg) {
  uint32_t e = Endian_LoadLE32(gt + 4 * size_t{j});
  if (e > kSparseGTEZeroed) static_cast<MaintList *>(arg)->grains.push_back({t, j, e});
}

// Compacts an extent in place. Grains are sorted by file sector; all-zero grains become holes. The
// highest grain that holds data is moved into the lowest hole until the two ends meet, and then
// the file is cut behind the last place in use.
class MaintShrinker {
 public:
  // buffer_ holds one grain. Move writes whatever the last Read left there, which is the data of
  // grain high.
  MaintShrinker(SparseExtent *extent, DiskLibProgress *progress)
      : extent_(extent), md_(extent->md.get()), progress_(progress),
        grainBytes_(md_->grainSize * kSparseSectorSize), buffer_(grainBytes_) {}

  DiskLibError Run() {
    MaintList list;
    // Reads the tables into the cache (intoCache), because the entry changes below go through the
    // cache.
    DiskLibError err = SparseUtil_ReadGTs(extent_, true, &MaintListEntry, &list);
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-SPARSE: LookupInfoInit: could not iterate GTEs\n");
      return err;
    }
    grains_ = std::move(list.grains);
    if (grains_.empty()) return Ok();
    // After sorting, index order is file order: low walks up looking for holes and high walks down
    // looking for data.
    std::sort(grains_.begin(), grains_.end(),
              [](const MaintGrain &a, const MaintGrain &b) { return a.sector < b.sector; });
    err = CheckPlaces();
    if (DiskLib_IsFailure(err)) return err;

    // Trace with grains at sectors A<B<C<D where B is all zero. low reads A and moves on. B
    // becomes a hole, and high reads D. D moves into B, so low and high both become 2. The loop
    // ends and C is read. Truncate then frees D's old place.
    size_t low = 0, high = grains_.size() - 1;
    while (low < high) {
      if (err = Read(low); DiskLib_IsFailure(err)) return err;
      if (!grains_[low].hole) {
        ++low;
        continue;
      }
      bool found = false;
      // Reading downward also turns any all-zero high grains into holes, so they are skipped as
      // sources.
      while (high > low) {
        if (err = Read(high); DiskLib_IsFailure(err)) return err;
        if (!grains_[high].hole) {
          found = true;
          break;
        }
        --high;
      }
      // No grain above low holds data, so everything left is a hole.
      if (!found) break;
      if (err = Move(high, low); DiskLib_IsFailure(err)) return err;
      ++low;
      --high;
    }
    // When the ends meet on one grain that was never read, it is read now. If it is all zero it
    // becomes a hole, and Truncate can drop it.
    if (low == high && low < grains_.size()) {
      if (err = Read(low); DiskLib_IsFailure(err)) return err;
    }
    return Truncate();
  }

 private:
  // Every grain lies in the grain area and has its sectors to itself;
  // moving data over a grain that another entry still names would lose it.
  DiskLibError CheckPlaces() {
    uint64_t first = SparseExtent_FirstGrainSector(extent_);
    for (size_t k = 0; k < grains_.size(); ++k) {
      const MaintGrain &g = grains_[k];
      // Each grain must start at or after the first grain sector and be grain-aligned. It must end
      // within endOfFile rounded up to a grain. Because the list is sorted, it must also not
      // overlap the previous grain. For example, with grainSize 128, a grain at 1024 followed by
      // one at 1100 fails, since 1152 > 1100.
      bool bad = g.sector < first || g.sector % md_->grainSize != 0 ||
                 uint64_t{g.sector} + md_->grainSize > SparseRoundUp(extent_->endOfFile,
                                                                     md_->grainSize) ||
                 (k > 0 && grains_[k - 1].sector + md_->grainSize > g.sector);
      if (bad) {
        Log_Info("DISKLIB-SPARSE: InPlaceShrink: \"%s\" : grain [%u][%u] @%u is misplaced; "
                 "the disk needs repair first.\n",
                 extent_->path.c_str(), g.table, g.entry, g.sector);
        return Err(DISKLIB_INVALIDDISK);
      }
    }
    return Ok();
  }

  // The disk sector that grain g's data belongs to: its table and entry index times grainSize,
  // plus the extent's start.
  uint64_t DiskSector(const MaintGrain &g) const {
    return extent_->start + (uint64_t{g.table} * md_->numGTEsPerGT + g.entry) * md_->grainSize;
  }

  DiskLibError Transfer(size_t k, const MaintGrain &iv, uint64_t sector, bool write) {
    // One entry covers the whole grain. The uint32_t length holds because the grain size is
    // bounded by kSparseMaxGrainSize.
    IOVEntry entry{buffer_.data(), static_cast<uint32_t>(grainBytes_)};
    // Read and write both pass the grain's disk sector (DiskSector(iv)), not its file sector. A
    // moved grain is therefore written with the same position it was read with.
    AIOMgrResult r = Encryption_QueueIO(extent_->dataKey, extent_->handle, &entry, 1, write,
                                        sector * kSparseSectorSize, grainBytes_, nullptr,
                                        nullptr, DiskSector(iv));
    if (!AIOMgr_IsFailure(r)) return Ok();
    Log_Info("DISKLIB-SPARSE: InPlaceShrink: Could not %s grain %d in \"%s\": %s (%d).\n",
             write ? "write" : "read", static_cast<int>(k), extent_->path.c_str(),
             AIOMgr_ErrorString(r), static_cast<int>(r));
    return DiskLib_MapAIOError(r);
  }

  // Reads grain k; an all-zero grain becomes a hole.
  DiskLibError Read(size_t k) {
    MaintGrain &g = grains_[k];
    if (g.hole) return Ok();
    DiskLibError err = Transfer(k, g, g.sector, false);
    if (DiskLib_IsFailure(err)) return err;
    // Progress advances only while it is below its total, so the count never passes total.
    if (progress_ != nullptr && progress_->done < progress_->total) {
      DiskLib_ProgressUpdate(progress_, grainBytes_);
    }
    // The grain is all zero: its entry is cleared and written before returning, while its bytes
    // stay in the file as a free place.
    if (!MaintAllZero(buffer_.data(), grainBytes_)) return Ok();
    g.hole = true;
    return MaintSetGTE(extent_, g.table, g.entry, kSparseGTEUnallocated);
  }

  // buffer_ holds grain from's data: it goes into hole to's place.
  DiskLibError Move(size_t from, size_t to) {
    // The cleared entry of the hole is in the file before the hole is
    // overwritten, and the data before the entry that points at it.
    DiskLibError err = MaintBarrier(extent_);
    if (DiskLib_IsFailure(err)) return err;
    MaintGrain &src = grains_[from];
    MaintGrain &dst = grains_[to];
    // buffer_ holds the source grain's data, read last by Read(high). It is written at the hole's
    // file sector with the source's disk sector, and synced before any entry names it.
    err = Transfer(from, src, dst.sector, true);
    if (DiskLib_IsFailure(err)) return err;
    AIOMgrResult r = AIOMgr_Sync(extent_->handle);
    if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
    // Only after the data is in the file does the source's entry point at the new place, through
    // the redundant-aware order of MaintRepointGTE.
    err = MaintRepointGTE(extent_, src.table, src.entry, dst.sector);
    if (DiskLib_IsFailure(err)) return err;
    // The hole's place now holds the moved grain; the source's place is
    // free.
    std::swap(src.table, dst.table);
    std::swap(src.entry, dst.entry);
    dst.hole = false;
    src.hole = true;
    return Ok();
  }

  // Cuts the file behind the last sector still in use: the last grain that
  // holds data, and every table (a table may have been appended among the
  // grains).
  DiskLibError Truncate() {
    // end never falls below the first grain sector, so the header, directories and initial tables
    // are never cut.
    uint64_t end = SparseExtent_FirstGrainSector(extent_);
    for (const MaintGrain &g : grains_) {
      if (!g.hole) end = std::max(end, uint64_t{g.sector} + md_->grainSize);
    }
    for (uint32_t i = 0; i < md_->gtCache.Count(); ++i) {
      uint64_t at = md_->gd[i];
      if (at == 0) continue;
      // Each table's end is rounded up to a grain. With gtSectors 4 and grainSize 128, a table at
      // 2048 keeps the file at least 2176 sectors long.
      end = std::max(end, SparseRoundUp(at + md_->gtSectors, md_->grainSize));
      uint64_t redundant = 0;
      if (extent_->KeepsRedundant() && md_->RedundantLocation(i, &redundant)) {
        end = std::max(end, SparseRoundUp(redundant + md_->gtSectors, md_->grainSize));
      }
    }
    // The barrier runs even when nothing is cut, so every entry change of the shrink reaches the
    // file.
    DiskLibError err = MaintBarrier(extent_);
    if (DiskLib_IsFailure(err)) return err;
    // The file is only ever shortened, never grown.
    if (end >= extent_->endOfFile) return Ok();
    AIOMgrResult r = AIOMgr_SetSize(extent_->handle, end * kSparseSectorSize);
    if (AIOMgr_IsFailure(r)) {
      Log_Info("DISKLIB-SPARSE: InPlaceShrink: Could not truncate extent \"%s\": %s (%d).\n",
               extent_->path.c_str(), AIOMgr_ErrorString(r), static_cast<int>(r));
      return DiskLib_MapAIOError(r);
    }
    // New grains and tables are appended from the new end.
    extent_->endOfFile = end;
    return Ok();
  }

  SparseExtent *extent_;
  GrainTables *md_;
  DiskLibProgress *progress_;
  uint64_t grainBytes_;
  AlignedBuffer buffer_;
  std::vector<MaintGrain> grains_;
};

// ---------------------------------------------------------------------------
// Copying into a new file (defragment, shrink by copy)

enum class MaintCopyMode { kAll, kDropZeros };

// The part after the last '/' or '\\', or the whole path when there is neither.
std::string MaintBaseName(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part before the last separator, or "." when there is none. It is used only to compare where
// two paths lie.
std::string MaintFolder(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Logs only when the unlink failed and the file still exists, so a file that is already gone is
// silent. line is the caller's source line.
void MaintUnlink(const std::string &path, int line) {
  if (File_Unlink(path.c_str()) != 0 && File_Exists(path.c_str())) {
    Log_Info("DISKLIB-SPARSE: line %d\n", line);
    Log_Info("DISKLIB-SPARSE: failed to unlink '%s'\n", path.c_str());
  }
}

// Where the temporary copy goes: beside the extent, or in tempDir when the
// old file's length does not fit there.
DiskLibError MaintTempPath(SparseExtent *extent, std::string *temp) {
  // The old file's length in bytes is the space the copy is required to have free.
  uint64_t length = 0;
  AIOMgrResult r = AIOMgr_GetSize(extent->handle, &length);
  if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
  *temp = extent->path + gDiskLibOptions.tempSuffix;
  if (FileGetDiskFreeSpaceEx(temp->c_str()) >= length) return Ok();
  Log_Info("DISKLIB-SPARSE: Not enough space for '%s'\n", temp->c_str());
  const char *dir = gDiskLibOptions.tempDir;
  if (dir == nullptr || *dir == '\0') return Err(DISKLIB_NOSPACE);
  std::string other = dir;
  // A separator is added only when tempDir lacks one. For example, "/t" and "/a/b.ext" give
  // "/t/b.ext" followed by the temp suffix.
  if (other.back() != '/') other += '/';
  other += MaintBaseName(extent->path) + gDiskLibOptions.tempSuffix;
  if (FileGetDiskFreeSpaceEx(other.c_str()) < length) {
    Log_Info("DISKLIB-SPARSE: Not enough space.  You need %" PRId64 " bytes free.\n",
             static_cast<int64_t>(length));
    return Err(DISKLIB_NOSPACE);
  }
  *temp = other;
  return Ok();
}

// Copies an extent into a new file of the same shape. The file is created at a temporary path,
// opened as a second extent, and each grain is written through that extent's io slot. The new
// extent is then closed, renamed over the old file and reopened, and its state is moved into the
// old extent object.
class MaintCopier {
 public:
  MaintCopier(SparseExtent *old, MaintCopyMode mode, DiskLibProgress *progress)
      : old_(old), md_(old->md.get()), mode_(mode), progress_(progress) {}

  // Runs on every return from Run. It closes a new extent that is still open and deletes the
  // temporary file unless Replace has cleared temp_, so a failed copy leaves no partial file.
  ~MaintCopier() {
    if (new_ != nullptr) kSparseExtentOps.close(new_);
    if (!temp_.empty()) MaintUnlink(temp_, __LINE__);
  }

  DiskLibError Run(bool hasParent) {
    if (mode_ == MaintCopyMode::kDropZeros && old_->header != nullptr) AdjustVersion(hasParent);
    DiskLibError err = CreateNew();
    if (DiskLib_IsFailure(err)) {
      Log_Info("DISKLIB-SPARSE: failed to create extent from extent.\n");
      return err;
    }
    err = CopyGrains();
    if (DiskLib_IsFailure(err)) return err;
    // The new file is whole before anything happens to the old one.
    err = MaintBarrier(new_);
    // new_ is cleared before the close so the destructor does not close it a second time. A
    // barrier error is returned ahead of a close error.
    Extent *closing = new_;
    new_ = nullptr;
    DiskLibError cerr = kSparseExtentOps.close(closing);
    if (DiskLib_IsFailure(err)) return err;
    if (DiskLib_IsFailure(cerr)) return cerr;
    return Replace();
  }

 private:
  // A copy of a child records all-zero grains as zeroed grains.
  void AdjustVersion(bool hasParent) {
    // Changes the old extent's header in memory. CreateNew then copies version and flags into the
    // new file.
    SparseExtentHeader &h = *old_->header;
    // A child without the zeroed-grain bit gets version 2 and the bit. A disk with no parent that
    // has the bit loses it.
    if (hasParent && (h.flags & SPARSEFLAG_ZEROED_GTES) == 0) {
      h.version = 2;
      h.flags |= SPARSEFLAG_ZEROED_GTES;
      Log_Info("DISKLIB-SPARSE: Bumped sparse version to %d.\n", 2);
    } else if (!hasParent && (h.flags & SPARSEFLAG_ZEROED_GTES) != 0) {
      h.flags &= ~SPARSEFLAG_ZEROED_GTES;
      Log_Info("DISKLIB-SPARSE: Fixed the flags on older sparse disk.\n");
    }
  }

  DiskLibError CreateNew() {
    std::string temp;
    DiskLibError err = MaintTempPath(old_, &temp);
    if (DiskLib_IsFailure(err)) return err;
    // A leftover temporary file is removed first. A failure is only logged, and creation below
    // then refuses the existing file.
    if (File_Exists(temp.c_str()) && File_Unlink(temp.c_str()) != 0) {
      Log_Info("DISKLIB-SPARSE: failed to unlink '%s'\n", temp.c_str());
    }
    if (old_->header != nullptr) {
      const SparseExtentHeader &h = *old_->header;
      // Same capacity, grain size, table size and descriptor area size; redundant tables only if
      // the old file keeps them.
      err = SparseFormat_CreateFile(temp.c_str(), h.capacity, h.grainSize, h.numGTEsPerGT,
                                    h.descriptorSize, old_->KeepsRedundant());
    } else {
      err = CreateLegacy(temp);
    }
    if (DiskLib_IsFailure(err)) return err;
    temp_ = temp;
    std::string text = "\"" + temp + "\"";
    Extent *opened = nullptr;
    // The path is quoted, the base folder is empty, and the start, length and key are those of the
    // old extent, so the copy's grains use the same key and disk positions.
    err = kSparseExtentOps.open(old_->openFlags | DISKLIB_OPEN_ANY_EXTENT_PATH, EXTENT_ACCESS_RW,
                                text.c_str(), "", old_->start, old_->numSectors, old_->dataKey,
                                &opened);
    if (DiskLib_IsFailure(err)) return err;
    new_ = SparseExtentFrom(opened);
    if (old_->header == nullptr) return Ok();
    const SparseExtentHeader &h = *old_->header;
    SparseExtentHeader &nh = *new_->header;
    nh.version = h.version;
    // The redundant bit tells whether the new file's own tables are kept.
    nh.flags = (h.flags & ~SPARSEFLAG_USE_REDUNDANT) | (nh.flags & SPARSEFLAG_USE_REDUNDANT);
    err = SparseExtent_WriteHeader(new_);
    // With no descriptor area, nothing more is copied after the header write. Otherwise the area
    // is copied byte for byte from the old offset to the new one.
    if (DiskLib_IsFailure(err) || h.descriptorSize == 0) return err;
    AlignedBuffer area(h.descriptorSize * kSparseSectorSize);
    err = SparseUtil_SyncIO(old_->handle, area.data(), area.size(),
                            h.descriptorOffset * kSparseSectorSize, false);
    if (DiskLib_IsSuccess(err)) {
      err = SparseUtil_SyncIO(new_->handle, area.data(), area.size(),
                              nh.descriptorOffset * kSparseSectorSize, true);
    }
    return err;
  }

  // A legacy file like the old one: its set, geometry or parent, versions
  // and generation.
  DiskLibError CreateLegacy(const std::string &temp) {
    // Builds creation parameters from the old legacy header: set membership, geometry or parent,
    // versions and generation.
    const CowdHeader &c = *old_->legacyHeader;
    SparseLegacyCreateParams lp{};
    lp.root = (c.flags & COWDFLAG_ROOT) != 0;
    // lp is zero-initialised and at most size - 1 bytes are copied, so driveType stays terminated.
    std::memcpy(lp.driveType, c.driveType, strnlen(c.driveType, sizeof lp.driveType - 1));
    lp.virtualHWVersion = c.virtualHWVersion;
    lp.toolsVersion = c.toolsVersion;
    lp.generation = c.generation;
    lp.diskNum = c.diskNum;
    // A stored disk count of 0 is created as 1.
    lp.numDisks = c.numDisks == 0 ? 1 : c.numDisks;
    lp.singleCOWDiskSize = c.singleCOWDiskSize;
    if (!lp.root) {
      // A child's capacity is the larger of the two stored sizes.
      lp.capacity = std::max(c.totalCapacity, c.numSectors);
      lp.parentGeneration = c.parentGeneration;
      lp.parentFileName = c.parentFileName;
    } else if ((c.flags & COWDFLAG_BIG) != 0) {
      lp.cylinders = c.totalCylinders;
      lp.heads = c.totalHeads;
      lp.sectors = c.totalSectors;
      lp.capacity = c.totalCapacity;
    } else {
      lp.cylinders = c.cylinders;
      lp.heads = c.heads;
      lp.sectors = c.sectors;
      lp.capacity = c.cylinders * c.heads * c.sectors;
    }
    ExtentCreateParams params{};
    params.fileName = temp.c_str();
    params.access = EXTENT_ACCESS_RW;
    params.length = SparseExtent_Capacity(old_);
    params.type = EXTENT_TYPE_SPARSE;
    params.sparse.grainSize = md_->grainSize;
    params.sparse.format = 2;
    params.sparse.legacy = &lp;
    return kSparseExtentOps.create(&params, nullptr, 0, nullptr);
  }

  // Writes sectors [s, s + n) of the new extent from entries.
  DiskLibError WriteNew(uint64_t s, uint64_t n, IOVEntry *entries, uint32_t count) {
    // Submits one write of sectors [s, s + n) through the new extent's io slot with its own token
    // and polls until that token completes. done lives on this stack frame, which the wait keeps
    // alive.
    struct Done {
      bool done = false;
      DiskLibError err = DISKLIB_SUCCESS;
    } done;
    IOVector piece{};
    piece.read = false;
    piece.startSector = s;
    piece.numSectors = n;
    piece.numBytes = n * kSparseSectorSize;
    piece.numEntries = count;
    piece.entries = entries;
    CompletionToken token;
    DiskLib_ProgressInit(
        &token,
        [](void *data, DiskLibError err) {
          auto *d = static_cast<Done *>(data);
          d->err = err;
          d->done = true;
        },
        &done, n * kSparseSectorSize);
    kSparseExtentOps.io(new_, kSparseMaintenanceChain, &piece, &token);
    DiskLibError err = MaintWaitUntil(new_, done.done);
    return DiskLib_IsFailure(err) ? err : done.err;
  }

  // Writes n zero sectors from the shared zero buffer, repeated in pieces of at most
  // kDiskLibZeroBufferSize bytes; the last piece is the remainder.
  DiskLibError WriteZeroed(uint64_t s, uint64_t n) {
    std::vector<IOVEntry> entries;
    void *zero = const_cast<void *>(DiskLibInt_ZeroBuffer());
    for (uint64_t left = n * kSparseSectorSize; left > 0;) {
      uint64_t k = std::min<uint64_t>(left, kDiskLibZeroBufferSize);
      entries.push_back(IOVEntry{zero, static_cast<uint32_t>(k)});
      left -= k;
    }
    return WriteNew(s, n, entries.data(), static_cast<uint32_t>(entries.size()));
  }

  void Advance(uint64_t bytes) {
    if (progress_ != nullptr) DiskLib_ProgressUpdate(progress_, bytes);
  }

  // Grain by grain in disk order, so the new file holds them in that order.
  DiskLibError CopyGrains() {
    uint64_t capacity = SparseExtent_Capacity(old_);
    uint64_t grainSize = md_->grainSize;
    AlignedBuffer buffer(grainSize * kSparseSectorSize);
    std::vector<uint32_t> table(md_->numGTEsPerGT);
    // Tables whose writes were deferred reach the file first: they are read
    // from there.
    DiskLibError err = MaintBarrier(old_);
    if (DiskLib_IsFailure(err)) return err;
    for (uint32_t i = 0; i < md_->gtCache.Count(); ++i) {
      if (md_->gd[i] == 0) continue;
      // Reads table i from the file into host-order entries; the cache is not used.
      err = SparseUtil_RWGTs(old_, false, md_->gd[i], 1, table.data());
      if (DiskLib_IsFailure(err)) return err;
      for (uint32_t j = 0; j < md_->numGTEsPerGT; ++j) {
        if (DiskLib_ProgressCancelled(progress_)) return Err(DISKLIB_CANCELLED);
        uint32_t e = table[j];
        // s is the grain's first sector within the extent. For example, with 512 entries per table
        // and grainSize 128, i=1 and j=3 give (512 + 3) * 128 = 65920.
        uint64_t s = (uint64_t{i} * md_->numGTEsPerGT + j) * grainSize;
        if (e == kSparseGTEUnallocated || s >= capacity) continue;
        // The last grain may be partial: capacity 1000 and grainSize 128 give s=896 and n=104.
        uint64_t n = std::min(grainSize, capacity - s);
        if (e == kSparseGTEZeroed) {
          // kAll always writes zeros for a zeroed entry. kDropZeros writes them only when the new
          // file records zeroed grains; otherwise the grain stays unallocated.
          if (mode_ == MaintCopyMode::kAll || new_->ZeroedGTEs()) {
            err = WriteZeroed(s, n);
            if (DiskLib_IsFailure(err)) return err;
          }
          continue;
        }
        // The entry must lie in the old file's grain area before it is read, the same bound
        // CheckPlaces applies.
        if (uint64_t{e} < SparseExtent_FirstGrainSector(old_) ||
            uint64_t{e} + grainSize > SparseRoundUp(old_->endOfFile, grainSize)) {
          Log_Info("DISKLIB-SPARSE: \"%s\" : grain table entry %u for sector %" PRIu64
                   " points outside the grain area.\n",
                   old_->path.c_str(), e, s);
          return Err(DISKLIB_INVALIDDISK);
        }
        uint64_t bytes = n * kSparseSectorSize;
        IOVEntry entry{buffer.data(), static_cast<uint32_t>(bytes)};
        // Reads with the old key at the grain's disk sector old->start + s, the position the new
        // extent's io is given as well.
        AIOMgrResult r = Encryption_QueueIO(old_->dataKey, old_->handle, &entry, 1, false,
                                            uint64_t{e} * kSparseSectorSize, bytes, nullptr,
                                            nullptr, old_->start + s);
        if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
        // An all-zero grain is dropped, or recorded as zeroed when the new file keeps zeroed
        // grains. It still advances progress.
        if (mode_ == MaintCopyMode::kDropZeros && MaintAllZero(buffer.data(), bytes)) {
          if (new_->ZeroedGTEs()) err = WriteZeroed(s, n);
          if (DiskLib_IsFailure(err)) return err;
          Advance(bytes);
          continue;
        }
        err = WriteNew(s, n, &entry, 1);
        if (DiskLib_IsFailure(err)) return err;
        Advance(bytes);
      }
    }
    return Ok();
  }

  // Puts the new file in the old one's place and the extent onto it.
  DiskLibError Replace() {
    std::string path = old_->path;
    DiskLibOpenFlags flags = old_->openFlags;
    // Tables and header are written to the old file no more.
    old_->md.reset();
    AIOMgr_Close(old_->handle);
    old_->handle = nullptr;
    old_->openFlags |= DISKLIB_OPEN_READ_ONLY;
    // Different folders mean the copy went to tempDir, so the old file is removed before the
    // rename.
    if (MaintFolder(temp_) != MaintFolder(path)) {
      // Another volume: the copy can't replace the old file in one step.
      if (File_Unlink(path.c_str()) != 0) {
        uint32_t error = plat::GetLastError();
        Log_Info("DISKLIB-SPARSE: Failed to unlink '%s' : %d - line %d\n", path.c_str(),
                 static_cast<int>(error), __LINE__);
        return DiskLib_MakeError(DISKLIB_SYSTEM, error);
      }
    }
    // On one volume the rename replaces the old file at once, so a crash
    // leaves either file whole under the old name.
    if (!File_Rename(temp_.c_str(), path.c_str())) {
      Log_Warning("DISKLIB-SPARSE: Failed to rename from '%s' to '%s'\n", temp_.c_str(),
                  path.c_str());
      return DiskLib_MakeError(DISKLIB_SYSTEM, plat::GetLastError());
    }
    // The file now sits under the old name and is no longer the destructor's to delete.
    temp_.clear();
    std::string text = "\"" + path + "\"";
    Extent *opened = nullptr;
    DiskLibError err = kSparseExtentOps.open(flags | DISKLIB_OPEN_ANY_EXTENT_PATH,
                                             EXTENT_ACCESS_RW, text.c_str(), "", old_->start,
                                             old_->numSectors, old_->dataKey, &opened);
    if (DiskLib_IsFailure(err)) return err;
    SparseExtent *fresh = SparseExtentFrom(opened);
    RVX_ASSERT_BUG("lib/disklib/sparseMaint", fresh->start == old_->start, 21475);
    // The fresh extent's file, tables, headers and key move into old_, so every holder of old_
    // sees the new file. fresh receives old_'s emptied state, which Release frees without writing.
    std::swap(old_->handle, fresh->handle);
    std::swap(old_->endOfFile, fresh->endOfFile);
    std::swap(old_->unbuffered, fresh->unbuffered);
    std::swap(old_->md, fresh->md);
    std::swap(old_->header, fresh->header);
    std::swap(old_->legacyHeader, fresh->legacyHeader);
    std::swap(old_->dataKey, fresh->dataKey);
    // Restores the flags from before the copy, which clears the read-only mark set above.
    old_->openFlags = flags;
    SparseExtent_Release(fresh);
    return Ok();
  }

  SparseExtent *old_;
  GrainTables *md_;
  MaintCopyMode mode_;
  DiskLibProgress *progress_;
  SparseExtent *new_ = nullptr;
  std::string temp_;  // the temporary file while it is ours to delete
};

DiskLibError MaintCopy(SparseExtent *extent, CompletionToken *token, DiskLibProgress *progress,
                       MaintCopyMode mode, bool hasParent) {
  DiskLibError err;
  {
    // The inner scope makes the copier's destructor (close and temporary-file removal) run before
    // the token is reported.
    MaintCopier copier(extent, mode, progress);
    err = copier.Run(hasParent);
  }
  return MaintFinish(extent, token, err);
}

// Maintenance needs the grain metadata and a writable file.
DiskLibError MaintUsable(const SparseExtent *extent) {
  // DISKLIB_NOIO when the extent has no tables or no file handle; DISKLIB_RDONLY when it was
  // opened read-only.
  if (extent->md == nullptr || extent->handle == nullptr) return Err(DISKLIB_NOIO);
  if (!extent->Writable()) return Err(DISKLIB_RDONLY);
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// The slots

DiskLibError SparseMaint_Fragmentation(Extent *e, uint32_t *fragmented, uint32_t *allocated) {
  SparseExtent *extent = SparseExtentFrom(e);
  *fragmented = 0;
  *allocated = 0;
  if (extent->md == nullptr) return Err(DISKLIB_NOIO);
  MaintFragCount count{extent->md->grainSize, extent->md->numGTEsPerGT};
  DiskLibError err = SparseUtil_ReadGTs(extent, true, &MaintFragEntry, &count);
  if (DiskLib_IsFailure(err)) return err;
  // For example, 30 fragments among 200 allocated grains give 15%. With nothing allocated the
  // figure is 0.
  uint32_t percent = count.allocated == 0
                         ? 0
                         : static_cast<uint32_t>(uint64_t{count.fragments} * 100 / count.allocated);
  Log_Info("DISKLIB-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n", static_cast<int>(percent),
           static_cast<int>(extent->md->gtCache.Count()), static_cast<int>(count.fragments),
           static_cast<int>(count.allocated));
  *fragmented = count.fragments;
  *allocated = count.allocated;
  return Ok();
}

DiskLibError SparseMaint_Defragment(Extent *e, CompletionToken *token, void *arg) {
  SparseExtent *extent = SparseExtentFrom(e);
  DiskLibError err = MaintUsable(extent);
  if (DiskLib_IsFailure(err)) return MaintFinish(extent, token, err);
  // Copies every grain, including all-zero and zeroed ones, so the copy differs from the old file
  // only in grain order.
  return MaintCopy(extent, token, static_cast<DiskLibProgress *>(arg), MaintCopyMode::kAll,
                   false);
}

DiskLibError SparseMaint_Shrink(Extent *e, CompletionToken *token, DiskLibProgress *progress,
                                uint8_t hasParent, void *arg) {
  SparseExtent *extent = SparseExtentFrom(e);
  // The shrink mode travels in arg's pointer value.
  uintptr_t mode = reinterpret_cast<uintptr_t>(arg);
  const char *path = extent->path.c_str();
  DiskLibError refusal = Ok();
  // In-place shrink is refused for children and legacy disks, and any mode other than the three
  // known ones is refused.
  if (mode == SHRINK_IN_PLACE && hasParent) {
    Log_Info("DISKLIB-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links.\n",
             path);
    refusal = Err(DISKLIB_INVAL);
  } else if (mode == SHRINK_IN_PLACE && extent->header == nullptr) {
    Log_Warning("DISKLIB-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks",
                path);
    refusal = Err(DISKLIB_INVAL);
  } else if (mode != SHRINK_IN_PLACE && mode != SPARSE_SHRINK_BY_COPY &&
             mode != SPARSE_SHRINK_BY_COPY_2) {
    Log_Warning("DISKLIB-SPARSE:Shrink: \"%s\": invalid mode parameter.", path);
    refusal = Err(DISKLIB_INVAL);
  }
  if (DiskLib_IsSuccess(refusal)) refusal = MaintUsable(extent);
  if (DiskLib_IsFailure(refusal)) {
    // The link's token waits for every extent's bytes: a refusal reports
    // them too, or the caller's completion would never run.
    MaintFinish(extent, token, refusal);
    return refusal;
  }
  // Both by-copy modes take the same path, which drops all-zero grains.
  if (mode != SHRINK_IN_PLACE) {
    return MaintCopy(extent, token, progress, MaintCopyMode::kDropZeros, hasParent != 0);
  }
  DiskLibError err;
  {
    MaintShrinker shrinker(extent, progress);
    err = shrinker.Run();
  }
  return MaintFinish(extent, token, err);
}

DiskLibError SparseMaint_CountAllocated(Extent *e, uint32_t unitSectors, BitVector *bitmap,
                                        uint64_t *out) {
  SparseExtent *extent = SparseExtentFrom(e);
  if (extent->md == nullptr) return Err(DISKLIB_NOIO);
  uint64_t grainSize = extent->md->grainSize;
  // bitsPerGrain is grainSize / unitSectors, at least 1; a unitSectors of 0 counts as 1. Grain 128
  // with unit 8 gives 16; unit 256 gives 1.
  MaintCount count{extent, unitSectors == 0 ? 1 : std::max<uint64_t>(1, grainSize / unitSectors),
                   bitmap};
  if (bitmap != nullptr) {
    DiskLibError err = SparseUtil_ReadGTs(extent, false, &MaintCountEntry, &count);
    if (DiskLib_IsFailure(err)) return err;
  }
  if (out != nullptr) {
    // out receives the metadata sectors: the header's overHead, or for the legacy layout 4 plus
    // the root directory's sectors. For example, 1000 entries give 4000 bytes, 8 sectors, so 12 in
    // all.
    if (extent->header != nullptr) {
      *out = extent->header->overHead;
    } else {
      uint32_t entries = 0;
      uint64_t gdOffset = 0, grain = 0;
      SparseLegacyExtent_DirectoryShape(extent, &entries, &gdOffset, &grain);
      *out = 4 + SparseRoundUp(uint64_t{extent->legacyHeader->numRootEntries} * 4,
                               kSparseSectorSize) / kSparseSectorSize;
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Table access from the header

namespace {

struct MaintShape {
  uint32_t count;      // directory entries
  uint64_t gdOffset;
  uint64_t rgdOffset;  // 0 for the legacy layout
  uint64_t gdSectors;
  uint64_t gtSectors;
  uint32_t perTable;
};

// The legacy layout uses 512 entries per table and no redundant directory. A hosted header's shape
// comes from its geometry, and false means that geometry is outside the limits.
bool MaintShapeOf(const SparseExtent *extent, MaintShape *shape) {
  if (extent->header == nullptr) {
    uint64_t grain = 0;
    SparseLegacyExtent_DirectoryShape(extent, &shape->count, &shape->gdOffset, &grain);
    shape->rgdOffset = 0;
    shape->perTable = 512;
  } else {
    const SparseExtentHeader &h = *extent->header;
    SparseGeometry g;
    if (!SparseGeometry_Compute(h.capacity, h.grainSize, h.numGTEsPerGT, &g)) return false;
    shape->count = static_cast<uint32_t>(g.numGDEntries);
    shape->gdOffset = h.gdOffset;
    shape->rgdOffset = h.rgdOffset;
    shape->perTable = h.numGTEsPerGT;
  }
  // For example, 1000 directory entries take 8 sectors, and 512 entries per table take 4.
  shape->gdSectors = SparseRoundUp(uint64_t{shape->count} * 4, kSparseSectorSize) /
                     kSparseSectorSize;
  shape->gtSectors = SparseRoundUp(uint64_t{shape->perTable} * 4, kSparseSectorSize) /
                     kSparseSectorSize;
  return true;
}

// entries (host order) <-> sectors of stored little-endian words.
DiskLibError MaintWords(SparseExtent *extent, bool write, uint64_t sector, uint64_t words,
                        uint32_t *entries) {
  // The transfer is rounded up to whole sectors, and only the first words entries are converted
  // each way.
  uint64_t bytes = SparseRoundUp(words * 4, kSparseSectorSize);
  if (bytes == 0) return Ok();
  // A transfer must stay below UINT32_MAX bytes.
  if (bytes > UINT32_MAX - 1) return Err(DISKLIB_INVAL);
  AlignedBuffer buffer(bytes);
  if (write) {
    for (uint64_t k = 0; k < words; ++k) Endian_StoreLE32(buffer.data() + 4 * k, entries[k]);
  }
  DiskLibError err = SparseUtil_SyncIO(extent->handle, buffer.data(), bytes,
                                       sector * kSparseSectorSize, write);
  if (DiskLib_IsSuccess(err) && !write) {
    for (uint64_t k = 0; k < words; ++k) entries[k] = Endian_LoadLE32(buffer.data() + 4 * k);
  }
  return err;
}

}  // namespace

// 0 when the header's geometry is outside the limits.
uint32_t SparseUtil_DirectoryCount(const SparseExtent *extent) {
  MaintShape shape;
  return MaintShapeOf(extent, &shape) ? shape.count : 0;
}

DiskLibError SparseUtil_ReadWriteGT(SparseExtent *extent, bool write, bool redundant,
                                    uint32_t *entries) {
  MaintShape shape;
  if (!MaintShapeOf(extent, &shape)) return Err(DISKLIB_INVALIDDISK);
  // Only a hosted file has a redundant directory; the legacy layout always uses the primary one.
  uint64_t at = redundant && extent->header != nullptr ? shape.rgdOffset : shape.gdOffset;
  return MaintWords(extent, write, at, shape.count, entries);
}

DiskLibError SparseUtil_RWGTs(SparseExtent *extent, bool write, uint64_t sector, uint32_t count,
                              uint32_t *entries) {
  MaintShape shape;
  if (!MaintShapeOf(extent, &shape)) return Err(DISKLIB_INVALIDDISK);
  // Reads or writes count consecutive tables starting at sector.
  return MaintWords(extent, write, sector, uint64_t{count} * shape.perTable, entries);
}

DiskLibError SparseUtil_SetGTE(SparseExtent *extent, uint32_t i, uint32_t j, uint32_t value) {
  MaintShape shape;
  if (extent->header == nullptr || !MaintShapeOf(extent, &shape) || i >= shape.count ||
      j >= shape.perTable) {
    return Err(DISKLIB_INVAL);
  }
  std::vector<uint32_t> table(shape.perTable);
  const char *path = extent->path.c_str();
  uint64_t offsets[2] = {shape.gdOffset, shape.rgdOffset};
  const char *names[2] = {"GT", "RGT"};
  int kinds = (extent->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0 ? 2 : 1;
  for (int k = 0; k < kinds; ++k) {
    // The table's place is computed from the directory offset plus the directory's sectors plus i
    // tables, which is the layout of a newly created file, not read from directory entry i. The
    // primary table is changed, then the redundant one when the flag is set.
    uint64_t at = offsets[k] + shape.gdSectors + uint64_t{i} * shape.gtSectors;
    DiskLibError err = SparseUtil_RWGTs(extent, false, at, 1, table.data());
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-SPUTIL: [%s] Unable to read in %s.\n", path, names[k]);
      return err;
    }
    table[j] = value;
    err = SparseUtil_RWGTs(extent, true, at, 1, table.data());
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-SPUTIL: [%s] Unable to write out %s.\n", path, names[k]);
      return err;
    }
  }
  return Ok();
}

DiskLibError SparseUtil_WriteHeader(SparseExtent *extent) { return SparseExtent_WriteHeader(extent); }

// ---------------------------------------------------------------------------
// Dump

namespace {

// Eight entries per log line, each line headed by the index of its first entry. Ten entries give a
// line at 0 with eight entries and a line at 8 with two.
void MaintDumpEntries(const uint32_t *entries, uint32_t count) {
  std::string line;
  for (uint32_t k = 0; k < count; ++k) {
    if (k % 8 == 0) {
      if (!line.empty()) Log_Info("%s", line.c_str());
      char head[24];
      snprintf(head, sizeof head, "\n%4d: ", static_cast<int>(k));
      line = head;
    }
    char item[16];
    snprintf(item, sizeof item, " %8u", entries[k]);
    line += item;
  }
  if (!line.empty()) Log_Info("%s", line.c_str());
  Log_Info("\n");
}

// Dumps the directory, then each table that a nonzero directory entry names. For the redundant
// pass, the tables come from the redundant directory's entries.
void MaintDumpDirectory(SparseExtent *extent, const MaintShape &shape, bool redundant) {
  std::vector<uint32_t> gd(shape.count);
  if (DiskLib_IsFailure(SparseUtil_ReadWriteGT(extent, false, redundant, gd.data()))) {
    Log_Info("DISKLIB-SPUTIL:  Unable to read the %s.\n", redundant ? "RGD" : "GD");
    return;
  }
  Log_Info("DISKLIB-SPUTIL: ****** Dumping Grain Directory ******\n");
  MaintDumpEntries(gd.data(), shape.count);
  Log_Info("DISKLIB-SPUTIL: ****** End of grain directory dump ******\n");
  std::vector<uint32_t> gt(shape.perTable);
  for (uint32_t i = 0; i < shape.count; ++i) {
    if (gd[i] == 0) continue;
    if (DiskLib_IsFailure(SparseUtil_RWGTs(extent, false, gd[i], 1, gt.data()))) {
      Log_Info("DISKLIB-SPUTIL:  Unable to read %s %u!\n", redundant ? "RGT" : "GT", i);
      continue;
    }
    Log_Info("DISKLIB-SPUTIL: ****** Dumping Grain Table (%d @ %d)******\n",
             static_cast<int>(i), static_cast<int>(gd[i]));
    MaintDumpEntries(gt.data(), shape.perTable);
    Log_Info("DISKLIB-SPUTIL: ****** End of grain table dump ******\n");
  }
}

}  // namespace

void SparseUtil_DumpExtent(SparseExtent *extent) {
  Log_Info("DISKLIB-SPUTIL: ===== Extent dump (%s) =====\n", extent->path.c_str());
  uint64_t size = 0;
  if (AIOMgr_IsFailure(AIOMgr_GetSize(extent->handle, &size))) {
    Log_Info("DISKLIB-SPUTIL:  Unable to get filesize.\n");
  } else {
    Log_Info("DISKLIB-SPUTIL:  Filesize=%" PRId64 "\n", static_cast<int64_t>(size));
  }
  MaintShape shape;
  // A directory too large to hold is not dumped (the header is damaged).
  bool ok = MaintShapeOf(extent, &shape) && shape.perTable <= kSparseMaxGTEsPerGT &&
            uint64_t{shape.count} * 4 <= size;
  if (ok) {
    MaintDumpDirectory(extent, shape, false);
    if (extent->header != nullptr && (extent->header->flags & SPARSEFLAG_USE_REDUNDANT) != 0) {
      Log_Info("DISKLIB-SPUTIL: = Redundant =\n");
      MaintDumpDirectory(extent, shape, true);
    }
  } else {
    Log_Info("DISKLIB-SPUTIL:  Unable to read the %s.\n", "GD");
  }
  Log_Info("DISKLIB-SPUTIL: ===== End of extent dump =====\n");
}
