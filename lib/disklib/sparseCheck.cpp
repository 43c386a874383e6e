// The hosted sparse extent's checker and repair: header, directories,
// every grain-table entry with its redundant twin, grains named twice,
// grains no entry names, and bytes past the last whole grain.
//
// The check reads the file and nothing else; the repair changes only what
// the check's result names. Entry states without a safe rule (two valid,
// different grains; a grain two entries of equal standing claim) are left
// as they are and make the disk unrepairable, so that no data is dropped
// on a guess.

#include <algorithm>
#include <cinttypes>
#include <map>
#include <memory>
#include <vector>

#include "lib/disklib/sparseCheck.h"
#include "lib/disklib/sparseInt.h"
#include "lib/disklib/sparseMaint.h"
#include "lib/misc/bitmap.h"
#include "lib/log/log.h"

namespace {

DiskLibError Ok() { return DiskLib_MakeError(DISKLIB_SUCCESS, 0); }

// Entry classes, by the letter of their name.
enum SparseClass : uint32_t { kClassG = 0, kClassZ = 1, kClassE = 2, kClassD = 3, kClassX = 4 };

// Indexed by pair code: row c holds primary class c against each redundant class, and the sixth
// slot of a row is that class with two different values; slot 11 is never produced, since two
// zero-class values always code as ZZ.
constexpr const char *kCodeNames[30] = {
    "GG", "GZ", "GE", "GD", "GX", "GG2", "ZG", "ZZ", "ZE", "ZD", "ZX", "INVALID", "EG", "EZ", "EE",
    "ED", "EX", "EE2", "DG", "DZ", "DE", "DD", "DX", "DD2", "XG", "XZ", "XE", "XD", "XX", "XX2"};

enum : uint32_t {
  kGG = 0, kGZ = 1, kGE = 2, kGD = 3, kGX = 4, kGG2 = 5, kZG = 6, kZZ = 7, kZE = 8, kZD = 9,
  kZX = 10, kEG = 12, kEZ = 13, kEE = 14, kED = 15, kEX = 16, kEE2 = 17, kDG = 18, kDZ = 19,
  kDE = 20, kDD = 21, kDX = 22, kDD2 = 23, kXG = 24, kXZ = 25, kXE = 26, kXD = 27, kXX = 28,
  kXX2 = 29,
};

bool CodeIsTwin(uint32_t code) {
  return code == kGG2 || code == kEE2 || code == kDD2 || code == kXX2;
}
// The row is the primary entry's class; e.g. kDX = 22 gives 22 / 6 = 3 = D.
uint32_t CodeGte(uint32_t code) { return code / 6; }
// Twin codes sit at 6 * class + 5, so their redundant class is the row itself, not the remainder
// 5.
uint32_t CodeRgte(uint32_t code) { return CodeIsTwin(code) ? code / 6 : code % 6; }

// Builds 6 * primary class + redundant class; equal classes with unequal values move to the row's
// twin slot, except Z, whose pair stays ZZ. Example: G (0) against E (2) gives 2 = kGE; two
// different G values give kGG2 = 5.
uint32_t MakeCode(uint32_t gteClass, uint32_t rgteClass, bool differ) {
  uint32_t code = 6 * gteClass + rgteClass;
  if (differ && gteClass == rgteClass) {
    if (code == kGG) return kGG2;
    if (code == kEE) return kEE2;
    if (code == kDD) return kDD2;
    if (code == kXX) return kXX2;
  }
  return code;
}

// The check of one extent.
class SparseChecker {
 public:
  // The checker raises flags in report as it goes; result_ holds a pointer to the same report
  // until Finish clears it.
  SparseChecker(SparseExtent *extent, DiskLibCheckReport *report)
      : extent_(extent), h_(*extent->header), path_(extent->path.c_str()), report_(report),
        result_(std::make_unique<SparseCheckResult>()) {
    result_->report = report;
  }

  DiskLibError Run(ExtentCheckResult **out) {
    uint64_t size = 0;
    AIOMgrResult r = AIOMgr_GetSize(extent_->handle, &size);
    if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
    // A header the check can't go past still yields a result, so its findings reach the caller.
    if (!CheckHeader(size)) return Finish(out);
    if (report_->stop) return Finish(out);
    // Directory mismatches are recorded, not fatal; only a read failure ends the run here, and the
    // unique_ptr then frees the partial result while *out stays as the caller set it.
    DiskLibError err = CheckDirectories();
    if (DiskLib_IsFailure(err)) return err;
    // Both bitmaps are indexed by grain number from overHead: used gets every grain some entry
    // names, twice each grain named more than once.
    result_->used = Bitmap_Create();
    result_->twice = Bitmap_Create();
    err = WalkTables();
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-SPARSECHK: [%s] Unable to generate bitmaps and classify\n", path_);
      return err;
    }
    // Orphans can only be found once used holds every claim, and a grain's list of claimants is
    // only complete after all tables are read, so both steps follow the walk.
    FindOrphans();
    ResolveDuplicates();
    if (!result_->orphans.empty()) {
      result_->orphanCount = static_cast<uint32_t>(result_->orphans.size());
      Log_Info("DISKLIB-SPARSECHK: [%s] %d orphan(s) detected\n", path_,
               static_cast<int>(result_->orphanCount));
    }
    // Any entry state left unresolved makes the whole disk unrepairable, and SparseChecker_Repair
    // refuses such a result.
    if (!result_->unresolvable.empty()) {
      Log_Info("DISKLIB-SPARSECHK:  This is bug 34624.\n");
      report_->unrepairable = 1;
    }
    return Finish(out);
  }

 private:
  // Every finding marks the disk as needing repair; the other flags are only ever raised, so a
  // later finding can't lower an earlier one.
  void Flag(bool scary, bool unrepairable = false, bool stop = false) {
    report_->needsRepair = 1;
    if (scary) report_->scary = 1;
    if (unrepairable) report_->unrepairable = 1;
    if (stop) report_->stop = 1;
  }
  void FlagAll() { Flag(true, true, true); }

  // The bitmaps are working state and are freed here. report may point at a report local to
  // SparseChecker_Check, so the result drops the pointer before it outlives it. A result with no
  // findings is freed with the checker and *out stays null.
  DiskLibError Finish(ExtentCheckResult **out) {
    Bitmap_Free(&result_->twice);
    Bitmap_Free(&result_->used);
    result_->report = nullptr;
    if (!result_->Empty()) *out = result_.release();
    return Ok();
  }

  // False when the check ends with the header.
  bool CheckHeader(uint64_t size) {
    uint64_t grainBytes = h_.grainSize * kSparseSectorSize;
    // A grain size that can't be one leaves whole sectors to count on.
    bool grainOk = h_.grainSize >= kSparseMinGrainSize && h_.grainSize <= kSparseMaxGrainSize &&
                   SparseIsPowerOfTwo(h_.grainSize);
    uint64_t unit = grainOk ? grainBytes : kSparseSectorSize;
    // Example: a 1,049,000-byte file with 128-sector grains has 1,049,000 % 65536 = 424 excess
    // bytes and 2048 whole-grain sectors; later bounds use fileSectors_, so the tail never counts
    // as file.
    result_->excess = size % unit;
    fileSectors_ = (size - result_->excess) / kSparseSectorSize;
    if (result_->excess != 0) {
      Log_Info("DISKLIB-SPARSECHK: [%s] %" PRId64 " excess bytes at end of file\n", path_,
               static_cast<int64_t>(result_->excess));
      report_->needsRepair = 1;
    }
    // The detector bytes must read '\n', ' ', '\r', '\n' as SparseHeader_ForCreate writes them;
    // any change means a text-mode copy rewrote bytes, and the check stops at the header.
    if ((h_.flags & SPARSEFLAG_VALID_NEWLINE_DETECTOR) != 0 &&
        (h_.singleEndLineChar != 0x0A || h_.nonEndLineChar != 0x20 ||
         h_.doubleEndLineChar1 != 0x0D || h_.doubleEndLineChar2 != 0x0A)) {
      Log_Info("DISKLIB-SPARSECHK: [%s] The file appears to have been copied in text mode, with "
               "newline conversion.\n",
               path_);
      result_->textMode = 1;
      FlagAll();
      return false;
    }
    // Only the low three flag bits are known here; others are logged and otherwise ignored.
    if ((h_.flags & ~uint32_t{7}) != 0) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Unknown flags: %08x -ok\n", path_, h_.flags);
    }
    if (h_.capacity >= kSparseCapacityLimit) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Invalid capacity: %" PRId64 "\n", path_,
               static_cast<int64_t>(h_.capacity));
      FlagAll();
    }
    if (!grainOk) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Invalid grainsize: %" PRId64 "\n", path_,
               static_cast<int64_t>(h_.grainSize));
      result_->badGrainSize = 1;
      FlagAll();
    }
    uint64_t dOff = h_.descriptorOffset, dSize = h_.descriptorSize;
    // Offset and size must be both zero (no embedded descriptor) or both set; a present descriptor
    // must start after the header and end before fileSectors_.
    bool descriptorOk = (dOff == 0) == (dSize == 0);
    if (descriptorOk && dOff != 0) {
      descriptorOk = dOff >= 1 && dOff < fileSectors_ && dSize < fileSectors_ &&
                     dOff + dSize < fileSectors_;
    }
    if (!descriptorOk) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Invalid descriptor offset (%" PRId64 ") or size (%" PRId64
               ")\n",
               path_, static_cast<int64_t>(dOff), static_cast<int64_t>(dSize));
      result_->badDescriptor = 1;
      Flag(true, true);
    }
    // 0 entries per table would divide by zero below; the format's upper
    // limit keeps a table within one buffer.
    if (!SparseIsPowerOfTwo(h_.numGTEsPerGT) || h_.numGTEsPerGT > kSparseMaxGTEsPerGT) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Invalid numGTEsPerGT %d\n", path_,
               static_cast<int>(h_.numGTEsPerGT));
      result_->badNumGTEs = 1;
      FlagAll();
    }
    // The geometry needs a usable grain size and table size, so a stop raised above ends the check
    // before SparseGeometry_Compute.
    if (report_->stop) return false;
    SparseGeometry g;
    if (!SparseGeometry_Compute(h_.capacity, h_.grainSize, h_.numGTEsPerGT, &g)) {
      FlagAll();
      return false;
    }
    count_ = static_cast<uint32_t>(g.numGDEntries);
    gdSectors_ = g.gdSectors;
    gtSectors_ = g.gtSectors;
    // block is one directory plus all its tables; the primary and the redundant copy must each fit
    // whole.
    uint64_t block = gdSectors_ + uint64_t{count_} * gtSectors_;
    auto inFile = [&](uint64_t offset) {
      // The subtraction keeps a huge offset from overflowing the sum; e.g. fileSectors_ 2048,
      // block 129: offset 1919 fails (129 < 129 is false), 1918 passes.
      return offset >= 1 && offset < fileSectors_ && block < fileSectors_ - offset;
    };
    if (!inFile(h_.rgdOffset)) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Invalid rgdOffset %" PRId64 "\n", path_,
               static_cast<int64_t>(h_.rgdOffset));
      result_->badRgdOffset = 1;
      FlagAll();
    }
    if (!inFile(h_.gdOffset)) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Invalid gdOffset %" PRId64 "\n", path_,
               static_cast<int64_t>(h_.gdOffset));
      result_->badGdOffset = 1;
      FlagAll();
    }
    if (!report_->stop) {
      // Grains are counted from overHead: below the metadata's end, an
      // orphan search would offer the directories and tables as free
      // grains to the repair.
      uint64_t metadataEnd = std::max(h_.gdOffset, h_.rgdOffset) + block;
      if (dOff != 0) metadataEnd = std::max(metadataEnd, dOff + dSize);
      if (h_.overHead < metadataEnd) {
        Log_Info("DISKLIB-SPARSECHK: [%s] Invalid overHead %" PRId64 "\n", path_,
                 static_cast<int64_t>(h_.overHead));
        result_->badOverHead = 1;
        FlagAll();
      }
    }
    // True lets Run go on to the directories and tables.
    return !report_->stop;
  }

  // The table block starts right after its directory; e.g. gdOffset 150, one directory sector and
  // four sectors per table put table 2 at 150 + 1 + 8 = 159.
  uint64_t ExpectedTable(bool redundant, uint32_t i) const {
    return (redundant ? h_.rgdOffset : h_.gdOffset) + gdSectors_ + uint64_t{i} * gtSectors_;
  }

  // Both directories must hold exactly the computed table positions; the tables themselves are
  // always read from those positions, never through directory values, so a mismatch is only
  // rewritten by RepairDirectories.
  DiskLibError CheckDirectories() {
    std::vector<uint32_t> gd(count_), rgd(count_);
    DiskLibError err = SparseUtil_ReadWriteGT(extent_, false, false, gd.data());
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-SPARSECHK: [%s] Couldn't read GD\n", path_);
      return err;
    }
    err = SparseUtil_ReadWriteGT(extent_, false, true, rgd.data());
    if (DiskLib_IsFailure(err)) {
      Log_Warning("DISKLIB-SPARSECHK: [%s] Couldn't read RGD\n", path_);
      return err;
    }
    for (uint32_t i = 0; i < count_; ++i) {
      uint64_t eg = ExpectedTable(false, i), er = ExpectedTable(true, i);
      if (gd[i] != eg || rgd[i] != er) {
        Log_Info("DISKLIB-SPARSECHK: [%s] Invalid GD or RGD [%d]: %d,%d vs. %d,%d\n", path_,
                 static_cast<int>(i), static_cast<int>(gd[i]), static_cast<int>(rgd[i]),
                 static_cast<int>(eg), static_cast<int>(er));
        result_->gdMismatch = 1;
        Flag(true);
      }
    }
    return Ok();
  }

  // ---- classes

  uint32_t GrainOf(uint32_t value) const {
    // Grain number counted from overHead; it is only taken for values ClassOf has already found at
    // or above overHead.
    return static_cast<uint32_t>((value - h_.overHead) / h_.grainSize);
  }

  // Z: at or below the zeroed marker. X: off a grain boundary or inside the metadata. E: a grain
  // not ending within the whole-grain part of the file. D: a grain some other entry already named.
  // Example: 2048 sectors, 128-sector grains: 1920 is the last G offset, 2048 is E.
  uint32_t ClassOf(uint32_t v) const {
    if (v <= kSparseGTEZeroed) return kClassZ;
    if (v % h_.grainSize != 0 || v < h_.overHead) return kClassX;
    uint64_t wholeGrains = fileSectors_ / h_.grainSize;
    if (wholeGrains == 0 || v > (wholeGrains - 1) * h_.grainSize) return kClassE;
    if (Bitmap_Test(result_->twice, GrainOf(v))) return kClassD;
    return kClassG;
  }

  uint32_t CodeOf(const SparseEntryPair &p) const {
    return MakeCode(ClassOf(p.gte), ClassOf(p.rgte), p.gte != p.rgte);
  }

  // The first claim sets used; each later claim of the same grain sets twice, which from then on
  // makes ClassOf call that grain D.
  void Mark(uint32_t value) {
    uint32_t grain = GrainOf(value);
    if (Bitmap_Test(result_->used, grain)) {
      Log_Info("DISKLIB-SPARSECHK: [%s] Grain #%d @%d is pointed to by multiple GTEs\n", path_,
               static_cast<int>(grain), static_cast<int>(value));
      Bitmap_Set(result_->twice, grain, true);
    } else {
      Bitmap_Set(result_->used, grain, true);
    }
  }

  // Values are marked before the pair is recorded and the code is taken again afterwards, so an
  // entry whose own mark made its grain shared is recorded as D. GG and EE hold one value twice
  // and mark it once; Z and X values are never marked.
  void ClassifyEntry(const SparseEntryPair &p) {
    uint32_t code = CodeOf(p);
    uint32_t gc = CodeGte(code), rc = CodeRgte(code);
    if (gc == kClassG || gc == kClassE) Mark(p.gte);
    if ((rc == kClassG || rc == kClassE) && code != kGG && code != kEE) Mark(p.rgte);
    RecordGtError(p, CodeOf(p));
  }

  void Resolve(const SparseEntryPair &p, uint32_t value) {
    Log_Info("DISKLIB-SPARSECHK: [%s] Resolving [%d][%d] = %d\n", path_, static_cast<int>(p.dir),
             static_cast<int>(p.index), static_cast<int>(value));
    result_->resolutions.push_back({p.dir, p.index, value});
  }

  // Claims are grouped by the grain their duplicate side names; the stable sort puts lower
  // priority first and keeps equal priorities in walk order.
  void AddDuplicate(const SparseEntryPair &p, bool redundantSide, uint32_t priority,
                    uint32_t code) {
    uint32_t value = redundantSide ? p.rgte : p.gte;
    auto &list = result_->duplicates[GrainOf(value)];
    list.push_back({p, redundantSide, priority, code});
    std::stable_sort(list.begin(), list.end(), [](const SparseDuplicate &a,
                                                  const SparseDuplicate &b) {
      return a.priority < b.priority;
    });
  }

  void Unresolvable(const SparseEntryPair &p, bool flag) {
    result_->unresolvable.push_back({p.dir, p.index, flag});
  }

  // Without the redundant flag a non-zero redundant entry is only reported, and the code is
  // rebuilt as the primary class paired with itself, 7 * class: E gives 14 = kEE, X gives 28 =
  // kXX.
  void RecordGtError(const SparseEntryPair &p, uint32_t code) {
    bool unclean = h_.uncleanShutdown != 0;
    if ((h_.flags & SPARSEFLAG_USE_REDUNDANT) == 0) {
      if (CodeRgte(code) != kClassZ) {
        Log_Info("DISKLIB-SPARSECHK: [%s] Non-zero RGTE[%d][%d]=%d\n", path_,
                 static_cast<int>(p.dir), static_cast<int>(p.index), static_cast<int>(p.rgte));
        result_->nonZeroRGTE = 1;
        Flag(true);
      }
      code = 7 * CodeGte(code);
    }
    // Every state but GG and ZZ needs repair; those an unclean shutdown can leave (one side
    // written, or grains past the end) are not counted as scary then.
    if (code != kGG && code != kZZ) {
      Log_Info("DISKLIB-SPARSECHK: [%s] GT Error (%s): [%d][%d] %d/%d\n", path_, kCodeNames[code],
               static_cast<int>(p.dir), static_cast<int>(p.index), static_cast<int>(p.gte),
               static_cast<int>(p.rgte));
      bool explained = unclean && (code == kGZ || code == kZG || code == kZE || code == kEZ ||
                                   code == kEE);
      Flag(!explained);
    }
    // A G side wins; failing that, a Z side wins over E or X; EE becomes 0. Duplicate priorities
    // rank a shared grain on both sides first, then against zero, X, E, and last DD2, which names
    // two shared grains.
    switch (code) {
      case kGG:
      case kZZ:
        break;
      case kGZ: case kGE: case kGD: case kGX: case kZE: case kZX:
        Resolve(p, p.gte);
        break;
      case kZG: case kEG: case kEZ: case kDG: case kXG: case kXZ:
        Resolve(p, p.rgte);
        break;
      case kEE:
        Resolve(p, 0);
        break;
      case kDD: AddDuplicate(p, false, 0, code); break;
      case kDZ: AddDuplicate(p, false, 1, code); break;
      case kZD: AddDuplicate(p, true, 1, code); break;
      case kDX: AddDuplicate(p, false, 2, code); break;
      case kXD: AddDuplicate(p, true, 2, code); break;
      case kDE: AddDuplicate(p, false, 3, code); break;
      case kED: AddDuplicate(p, true, 3, code); break;
      case kDD2:
        AddDuplicate(p, false, 4, code);
        AddDuplicate(p, true, 4, code);
        break;
      // Neither side is G or Z, so no value can be taken; flag is set when the shutdown was clean.
      case kEX: case kEE2: case kXE:
        Unresolvable(p, !unclean);
        break;
      default:  // XX, XX2, and GG2: two valid grains, neither can be chosen safely
        Unresolvable(p, false);
        break;
    }
  }

  // n tables from first, each at its place; tables that don't fill their
  // sectors are read one by one.
  DiskLibError ReadTables(bool redundant, uint32_t first, uint32_t n, uint32_t *entries) {
    // Example: 512 entries are 2048 bytes, exactly four sectors, so a batch is one contiguous
    // read; 64 entries are 256 bytes of a 512-byte sector, so each table is read alone and packed
    // at t * per.
    uint32_t per = h_.numGTEsPerGT;
    if (uint64_t{per} * 4 == gtSectors_ * kSparseSectorSize) {
      return SparseUtil_RWGTs(extent_, false, ExpectedTable(redundant, first), n, entries);
    }
    for (uint32_t t = 0; t < n; ++t) {
      DiskLibError err = SparseUtil_RWGTs(extent_, false, ExpectedTable(redundant, first + t), 1,
                                          entries + uint64_t{t} * per);
      if (DiskLib_IsFailure(err)) return err;
    }
    return Ok();
  }

  DiskLibError WalkTables() {
    // Tables are read 32 at a time from both copies, so at most 32 * numGTEsPerGT entries of each
    // are held at once.
    constexpr uint32_t kBatch = 32;
    uint32_t per = h_.numGTEsPerGT;
    std::vector<uint32_t> gt, rgt;
    for (uint32_t first = 0; first < count_; first += kBatch) {
      uint32_t n = std::min(kBatch, count_ - first);
      gt.resize(uint64_t{n} * per);
      rgt.resize(uint64_t{n} * per);
      DiskLibError err = ReadTables(false, first, n, gt.data());
      if (DiskLib_IsFailure(err)) {
        Log_Warning("DISKLIB-SPARSECHK: [%s] Couldn't read GT\n", path_);
        return err;
      }
      err = ReadTables(true, first, n, rgt.data());
      if (DiskLib_IsFailure(err)) {
        Log_Warning("DISKLIB-SPARSECHK: [%s] Couldn't read RGT\n", path_);
        return err;
      }
      for (uint32_t t = 0; t < n; ++t) {
        for (uint32_t j = 0; j < per; ++j) {
          uint64_t k = uint64_t{t} * per + j;
          // first + t and j are the directory and entry indexes the repair writes back to.
          ClassifyEntry({first + t, j, gt[k], rgt[k]});
        }
      }
    }
    return Ok();
  }

  void FindOrphans() {
    // With no sectors past overHead there are no grains to be orphaned.
    if (fileSectors_ > h_.overHead) {
      // Example: 2048 sectors, overHead 384, 128-sector grains give (2048 - 384) / 128 = 13
      // grains, numbered 0 to 12.
      uint64_t numGrains = (fileSectors_ - h_.overHead) / h_.grainSize;
      uint32_t n = 0;
      while (numGrains > 0 && n < numGrains) {
        if (!Bitmap_Test(result_->used, n)) {
          Log_Info("DISKLIB-SPARSECHK: [%s] Grain #%d @%" PRId64 " is orphaned.\n", path_,
                   static_cast<int>(n), static_cast<int64_t>(h_.overHead + n * h_.grainSize));
          result_->orphans.push_back(n);
          // Unclaimed grains after an unclean shutdown need repair but aren't counted as scary.
          Flag(h_.uncleanShutdown == 0);
        }
        uint32_t next = Bitmap_FindNext(result_->used, n, false);
        if (next <= n) break;  // no clear bit above n
        n = next;
      }
    }
    // used is done with; duplicates are settled from their own lists.
    Bitmap_Free(&result_->used);
  }

  // Handles a duplicate record again with its duplicate side turned into
  // the class given.
  void Rehandle(const SparseDuplicate &d, uint32_t newClass) {
    // Only the D side or sides change; the twin bit still follows whether the values differ, so a
    // DD2 pair turned to X becomes XX2.
    uint32_t gc = CodeGte(d.code), rc = CodeRgte(d.code);
    if (gc == kClassD && rc == kClassD) {
      gc = rc = newClass;
    } else if (gc == kClassD) {
      gc = newClass;
    } else {
      rc = newClass;
    }
    RecordGtError(d.pair, MakeCode(gc, rc, d.pair.gte != d.pair.rgte));
  }

  void ResolveDuplicates() {
    // Records added while handling them again would come from this walk;
    // the table is walked from a copy.
    auto table = std::move(result_->duplicates);
    result_->duplicates.clear();
    for (auto &[grain, list] : table) {
      // Lists are sorted, so front holds the lowest priority; e.g. priorities 0, 1, 1 give one
      // winner and two records handled again as X.
      uint32_t lowest = list.front().priority;
      size_t winners = 0;
      for (const SparseDuplicate &d : list) {
        if (d.priority == lowest) ++winners;
      }
      for (const SparseDuplicate &d : list) {
        // Example: a losing DZ becomes XZ and resolves to its zero side; a losing DE becomes XE
        // and is unresolvable.
        if (d.priority != lowest) Rehandle(d, kClassX);
      }
      if (winners == 1) {
        // The sole winner keeps the grain: its duplicate side becomes G, e.g. DZ turns into GZ and
        // resolves to the primary value.
        Rehandle(list.front(), kClassG);
      } else {
        // Records of equal standing: none can be chosen safely.
        for (const SparseDuplicate &d : list) {
          if (d.priority == lowest) Unresolvable(d.pair, false);
        }
      }
    }
  }

  SparseExtent *extent_;
  const SparseExtentHeader &h_;
  const char *path_;
  DiskLibCheckReport *report_;
  std::unique_ptr<SparseCheckResult> result_;
  uint64_t fileSectors_ = 0;
  uint32_t count_ = 0;
  uint64_t gdSectors_ = 0;
  uint64_t gtSectors_ = 0;
};

// Valid only for results of kind EXTENT_CHECK_HOSTED, which SparseCheckResult's constructor sets.
SparseCheckResult *SparseResultFrom(ExtentCheckResult *result) {
  return static_cast<SparseCheckResult *>(result);
}

// ---- repair

class SparseRepairer {
 public:
  // A failed computation leaves g zeroed and count_ 0, so the directory and table loops do
  // nothing.
  SparseRepairer(SparseExtent *extent, SparseCheckResult *result)
      : extent_(extent), h_(*extent->header), path_(extent->path.c_str()), result_(result) {
    SparseGeometry g{};
    SparseGeometry_Compute(h_.capacity, h_.grainSize, h_.numGTEsPerGT, &g);
    count_ = static_cast<uint32_t>(g.numGDEntries);
    gdSectors_ = g.gdSectors;
    gtSectors_ = g.gtSectors;
  }

  // Truncation comes first because it sets endOfFile to whole grains, which RemoveOrphans reads;
  // orphans are moved last so the tables they walk already hold the resolved values.
  DiskLibError Run() {
    DiskLibError err = TruncateExcess();
    if (DiskLib_IsSuccess(err) && result_->gdMismatch) err = RepairDirectories();
    if (DiskLib_IsSuccess(err) && result_->nonZeroRGTE) err = ClearRedundantTables();
    if (DiskLib_IsSuccess(err)) err = ApplyResolutions();
    if (DiskLib_IsSuccess(err) && result_->orphanCount != 0) err = RemoveOrphans();
    return err;
  }

 private:
  uint64_t ExpectedTable(bool redundant, uint32_t i) const {
    return (redundant ? h_.rgdOffset : h_.gdOffset) + gdSectors_ + uint64_t{i} * gtSectors_;
  }

  // Pending writes are synced before the size changes; endOfFile is kept in sectors, e.g.
  // 1,048,576 bytes give 2048.
  DiskLibError SetSize(uint64_t bytes) {
    AIOMgrResult r = AIOMgr_Sync(extent_->handle);
    if (!AIOMgr_IsFailure(r)) r = AIOMgr_SetSize(extent_->handle, bytes);
    if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
    extent_->endOfFile = bytes / kSparseSectorSize;
    return Ok();
  }

  DiskLibError TruncateExcess() {
    // The size is read again; a file now shorter than the excess the check found is refused rather
    // than cut.
    if (result_->excess == 0) return Ok();
    uint64_t size = 0;
    AIOMgrResult r = AIOMgr_GetSize(extent_->handle, &size);
    if (AIOMgr_IsFailure(r)) return DiskLib_MapAIOError(r);
    if (size < result_->excess) return DiskLib_MakeError(DISKLIB_INVAL, 0);
    Log_Info("DISKLIB-SPARSECHK: [%s] Truncating %" PRId64 " bytes from EOF (newsize: %" PRId64
             ")\n",
             path_, static_cast<int64_t>(result_->excess),
             static_cast<int64_t>(size - result_->excess));
    return SetSize(size - result_->excess);
  }

  // Both copies are rebuilt from the header's offsets alone, primary then redundant; the old
  // directory contents are not read.
  DiskLibError RepairDirectories() {
    Log_Info("DISKLIB-SPARSECHK: [%s] Rewriting GD/RGD to pregenerated values\n", path_);
    std::vector<uint32_t> gd(count_);
    for (int k = 0; k < 2; ++k) {
      bool redundant = k == 1;
      for (uint32_t i = 0; i < count_; ++i) {
        gd[i] = static_cast<uint32_t>(ExpectedTable(redundant, i));
      }
      DiskLibError err = SparseUtil_ReadWriteGT(extent_, true, redundant, gd.data());
      if (DiskLib_IsFailure(err)) {
        Log_Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected %s\n", path_,
                    redundant ? "RGD" : "GD");
        return err;
      }
    }
    return Ok();
  }

  // Runs only when the check saw non-zero redundant entries, which it reports only without the
  // redundant flag; every redundant table is overwritten with zeros.
  DiskLibError ClearRedundantTables() {
    std::vector<uint32_t> zeros(h_.numGTEsPerGT, 0);
    for (uint32_t i = 0; i < count_; ++i) {
      DiskLibError err = SparseUtil_RWGTs(extent_, true, ExpectedTable(true, i), 1, zeros.data());
      if (DiskLib_IsFailure(err)) {
        Log_Warning("DISKLIB-SPARSECHK: [%s] Unable to write out corrected RGT\n", path_);
        return err;
      }
    }
    return Ok();
  }

  // Sets entry j of table i in both tables where the check found them.
  DiskLibError SetEntry(uint32_t i, uint32_t j, uint32_t value) {
    return SparseUtil_SetGTE(extent_, i, j, value);
  }

  // Entry j of one table of i, written through to the file.
  DiskLibError SetOne(bool redundant, uint32_t i, uint32_t j, uint32_t value) {
    // A read-modify-write of one whole table, synced so each step is on disk before the next
    // begins.
    std::vector<uint32_t> table(h_.numGTEsPerGT);
    uint64_t at = ExpectedTable(redundant, i);
    DiskLibError err = SparseUtil_RWGTs(extent_, false, at, 1, table.data());
    if (DiskLib_IsFailure(err)) return err;
    table[j] = value;
    err = SparseUtil_RWGTs(extent_, true, at, 1, table.data());
    if (DiskLib_IsFailure(err)) return err;
    AIOMgrResult r = AIOMgr_Sync(extent_->handle);
    return AIOMgr_IsFailure(r) ? DiskLib_MapAIOError(r) : Ok();
  }

  // Points an entry pair from one grain to another without ever leaving the
  // two entries on two different grains (a state no repair settles): the
  // redundant entry is cleared first, then both take the new value.
  DiskLibError Repoint(uint32_t i, uint32_t j, uint32_t value) {
    // Without the redundant flag only the primary entry is written.
    if ((h_.flags & SPARSEFLAG_USE_REDUNDANT) == 0) return SetOne(false, i, j, value);
    DiskLibError err = SetOne(true, i, j, kSparseGTEUnallocated);
    if (DiskLib_IsSuccess(err)) err = SetOne(false, i, j, value);
    if (DiskLib_IsSuccess(err)) err = SetOne(true, i, j, value);
    return err;
  }

  DiskLibError ApplyResolutions() {
    // Newest first, so an entry resolved more than once ends with the value of its earliest
    // record.
    for (auto it = result_->resolutions.rbegin(); it != result_->resolutions.rend(); ++it) {
      DiskLibError err = SetEntry(it->dir, it->index, it->value);
      if (DiskLib_IsFailure(err)) return err;
    }
    return Ok();
  }

  DiskLibError RemoveOrphans() {
    uint64_t grain = h_.grainSize;
    // Example: endOfFile 2048, 128-sector grains, three orphans: cut 384, newEnd 1664.
    uint64_t fileSectors = extent_->endOfFile / grain * grain;
    uint64_t cut = uint64_t{result_->orphanCount} * grain;
    if (cut > fileSectors) return DiskLib_MakeError(DISKLIB_INVAL, 0);
    uint64_t newEnd = fileSectors - cut;
    std::vector<uint32_t> holes;  // orphan sectors below newEnd, ascending
    for (uint32_t n : result_->orphans) {
      // Orphans at or past newEnd vanish with the cut. With overHead 128 and orphan grains 2, 10
      // and 13, the holes are 384 and 1408, while 1792 is cut.
      uint64_t at = h_.overHead + uint64_t{n} * grain;
      if (at < newEnd) holes.push_back(static_cast<uint32_t>(at));
    }
    size_t next = 0;
    AlignedBuffer buffer(grain * kSparseSectorSize);
    std::vector<uint32_t> gt(h_.numGTEsPerGT);
    for (uint32_t i = 0; i < count_; ++i) {
      DiskLibError err = SparseUtil_RWGTs(extent_, false, ExpectedTable(false, i), 1, gt.data());
      if (DiskLib_IsFailure(err)) return err;
      for (uint32_t j = 0; j < h_.numGTEsPerGT; ++j) {
        // Zero-class entries and grains already below newEnd stay where they are.
        if (gt[j] <= kSparseGTEZeroed || gt[j] < newEnd) continue;
        if (next == holes.size()) {
          // More grains past the new end than holes before it (entries that
          // still share a grain): cutting the file would lose one of them.
          Log_Info("DISKLIB-SPARSECHK: [%s] No orphan left for grain [%d][%d] @%d; the file "
                   "keeps its length\n",
                   path_, static_cast<int>(i), static_cast<int>(j), static_cast<int>(gt[j]));
          return Ok();
        }
        // Holes are filled in ascending order as the primary tables are walked in table and entry
        // order.
        uint32_t to = holes[next++];
        Log_Info("DISKLIB-SPARSECHK: [%s] Moving grain [%d][%d] @%d to @%" PRId64
                 " to fill hole\n",
                 path_, static_cast<int>(i), static_cast<int>(j), static_cast<int>(gt[j]),
                 static_cast<int64_t>(to));
        // The data is in its new place before the entry names it.
        err = SparseUtil_SyncIO(extent_->handle, buffer.data(), buffer.size(),
                                uint64_t{gt[j]} * kSparseSectorSize, false);
        if (DiskLib_IsSuccess(err)) {
          err = SparseUtil_SyncIO(extent_->handle, buffer.data(), buffer.size(),
                                  uint64_t{to} * kSparseSectorSize, true);
        }
        if (DiskLib_IsSuccess(err)) {
          AIOMgrResult r = AIOMgr_Sync(extent_->handle);
          if (AIOMgr_IsFailure(r)) err = DiskLib_MapAIOError(r);
        }
        if (DiskLib_IsSuccess(err)) err = Repoint(i, j, to);
        if (DiskLib_IsFailure(err)) return err;
        gt[j] = to;
      }
    }
    Log_Info("DISKLIB-SPARSECHK: [%s] Truncating %d grain(s) for orphan removal\n", path_,
             static_cast<int>(result_->orphanCount));
    // Reached only when every grain past newEnd found a hole, so the cut tail holds only orphans
    // and copies already moved.
    return SetSize(newEnd * kSparseSectorSize);
  }

  SparseExtent *extent_;
  const SparseExtentHeader &h_;
  const char *path_;
  SparseCheckResult *result_;
  uint32_t count_ = 0;
  uint64_t gdSectors_ = 0;
  uint64_t gtSectors_ = 0;
};

}  // namespace

// A disabled checker reports nothing and yields no result. A null report is replaced by a local
// one so flags can always be raised; Finish drops the result's pointer to it before it goes out of
// scope.
DiskLibError SparseChecker_Check(SparseExtent *extent, DiskLibCheckReport *report,
                                 ExtentCheckResult **out) {
  *out = nullptr;
  if (gDiskLibOptions.disableSparseChecker) {
    Log_Warning("DISKLIB-SPARSECHK:  Sparse checker has been disabled\n");
    return Ok();
  }
  if (extent->header == nullptr || extent->handle == nullptr) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  DiskLibCheckReport own{};
  SparseChecker checker(extent, report != nullptr ? report : &own);
  return checker.Run(out);
}

// A null result means the check found nothing to repair.
DiskLibError SparseChecker_Repair(SparseExtent *extent, ExtentCheckResult *result) {
  if (result == nullptr) return Ok();
  // The kind test makes the static_cast in SparseResultFrom valid.
  if (extent->header == nullptr || result->kind != EXTENT_CHECK_HOSTED) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  SparseCheckResult *r = SparseResultFrom(result);
  // Header problems are never repaired; the check made the disk
  // unrepairable for each.
  if (r->textMode || r->badOverHead || r->badGrainSize || r->badNumGTEs || r->badRgdOffset || r->badGdOffset ||
      r->badDescriptor || !r->unresolvable.empty()) {
    return DiskLib_MakeError(DISKLIB_INVAL, 0);
  }
  SparseRepairer repairer(extent, r);
  return repairer.Run();
}

// The destructor also frees any bitmaps still held.
void SparseChecker_FreeResult(ExtentCheckResult *result) {
  delete SparseResultFrom(result);
}
