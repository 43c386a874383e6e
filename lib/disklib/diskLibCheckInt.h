// The extent checkers' side of checking and repairing: the result record
// every sparse checker's result begins with, the hosted and legacy sparse
// checkers, the sparse kind's check slots, and the combine's grain helper.
//
// The sparse extent's slots 16 to 18 pick the checker by the file's layout:
// SparseChecker_* for a hosted ("KDMV") file, LegacyChecker_* for a legacy
// ("COWD") file. Both kinds of result begin with ExtentCheckResult, so the
// slot that frees a result knows which checker made it.
#pragma once

#include <cstdint>

#include "lib/disklib/diskChain.h"
#include "lib/disklib/diskLibCheck.h"
#include "lib/disklib/extent.h"

struct SparseExtent;

// Which checker of the sparse kind made a result.
enum ExtentCheckKind : uint32_t {
  EXTENT_CHECK_HOSTED = 1,  // SparseChecker_*
  EXTENT_CHECK_LEGACY = 2,  // LegacyChecker_*
};

// The first member of every sparse check result.
struct ExtentCheckResult {
  ExtentCheckKind kind;
};

// The hosted sparse checker. Check: a result (kind EXTENT_CHECK_HOSTED) only
// when a problem was found. report is never nullptr here (the sparse
// extent's slot gives a checker a report of its own when its caller has
// none, as the check at Open does).
DiskLibError SparseChecker_Check(SparseExtent *extent, DiskLibCheckReport *report,
                                 ExtentCheckResult **out);
DiskLibError SparseChecker_Repair(SparseExtent *extent, ExtentCheckResult *result);
void SparseChecker_FreeResult(ExtentCheckResult *result);

// The legacy sparse checker, same contract (kind EXTENT_CHECK_LEGACY).
DiskLibError LegacyChecker_Check(SparseExtent *extent, DiskLibCheckReport *report,
                                 ExtentCheckResult **out);
DiskLibError LegacyChecker_Repair(SparseExtent *extent, ExtentCheckResult *result);
void LegacyChecker_FreeResult(ExtentCheckResult *result);

// Slots 16, 17 and 18 of the sparse kind: pick the checker by the layout.
DiskLibError SparseExtent_Check(Extent *extent, DiskLibCheckReport *report,
                                ExtentCheckResult **out);
DiskLibError SparseExtent_Repair(Extent *extent, ExtentCheckResult *result);
void SparseExtent_FreeCheckResult(ExtentCheckResult *result);

// The smallest nonzero grain of the extents of links first .. last.
uint32_t DiskLib_MinExtentGrain(const DiskChainInfo *info, uint32_t first, uint32_t last);
