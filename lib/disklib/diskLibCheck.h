// Attaching, combining, checking and repairing open disks and disk files,
// and the record through which the extent checkers report what they found.
//
// DiskLib_Check opens a disk for its metadata only, read-only, and runs the
// chain's Check (slot 22): every link runs its extents' Check (ExtentOps
// slot 16) with one shared DiskLibCheckReport, which the checkers flag and
// add their lost sectors to. DiskLib_Repair opens the disk writable and hands
// each extent back its own check result (slot 17). The checkers' side is in
// diskLibCheckInt.h.
#pragma once

#include <cstdint>

#include "lib/disklib/diskLibError.h"
#include "lib/disklib/diskLibFrame.h"
#include "lib/disklib/progress.h"

struct KeyList;
struct DiskChainCheckResult;  // diskChain.h

// Made by DiskLib_Check (zeroed), owned by its caller; DiskLib_Repair only
// reads it. Checkers set flags and never clear them.
struct DiskLibCheckReport {
  uint8_t needsRepair;   // some problem was found
  uint8_t unrepairable;  // DiskLib_Repair must refuse
  uint8_t scary;         // problems that an unclean shutdown does not explain
  uint8_t stop;          // an extent header is unusable; that extent's checks went no further
  uint64_t lostSectors;     // sectors whose data a repair will lose
  uint64_t mayLoseSectors;  // further sectors that a repair may lose
  DiskChainCheckResult *results;  // one node per link, top first (freed by DiskLib_FreeCheckReport)
};

// Frees a report of DiskLib_Check with its results (nullptr is fine).
void DiskLib_FreeCheckReport(DiskLibCheckReport *report);

// ---------------------------------------------------------------------------
// The frame's operations

// Hangs the open disk parent below the open disk child (a redo log over its
// base). On success only child remains: parent must not be used again. On
// failure both handles stay open and usable, each with its data cache.
DiskLibError DiskLib_Attach(DiskLibHandle *parent, DiskLibHandle *child);

// Folds links first .. first + count - 1 into link first + count - 1
// (count 0: all links from first). With a completion the result reaches it
// and ASYNC may be returned; without one the call waits.
DiskLibError DiskLib_Combine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                             DiskLibProgressFunc progress, void *progressData,
                             DiskLibCompletion completion, void *data);

// Bytes the combine of those links may need on the volume of the last one.
DiskLibError DiskLib_SpaceForCombine(DiskLibHandle *handle, uint32_t first, uint32_t count,
                                     uint64_t *out);

// *out = a new report (free with DiskLib_FreeCheckReport).
DiskLibError DiskLib_Check(const char *path, KeyList *keys, DiskLibCheckReport **out);
// Repairs what report found; refuses (INVAL) an unrepairable one.
DiskLibError DiskLib_Repair(const char *path, KeyList *keys, const DiskLibCheckReport *report);
