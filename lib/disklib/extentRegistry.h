// The extent registry: the operation table of every extent type, by type.
// The descriptor reader and the link find an extent's kind here; each kind
// defines its own table in its own file.
#pragma once

#include <cstdint>

#include "lib/disklib/extent.h"

// The extent tables, one per kind ("sparse", "flat", "Zero", "rvfs" twice,
// "vpcSparse", "nbd", "vpcFlat", "blklst", "v2i").
extern const ExtentOps kSparseExtentOps;
extern const ExtentOps kFlatExtentOps;
extern const ExtentOps kZeroExtentOps;
extern const ExtentOps kRvfsExtentOps;
extern const ExtentOps kRvfsSparseExtentOps;
extern const ExtentOps kVpcSparseExtentOps;
extern const ExtentOps kNbdExtentOps;
extern const ExtentOps kVpcFlatExtentOps;
extern const ExtentOps kBlklstExtentOps;
extern const ExtentOps kV2iExtentOps;

// The table of an extent type. Type 7 (LEGACYRVFS) and numbers above 10
// have none; callers never ask for them (a fatal stop).
inline const ExtentOps *ExtentRegistry_Ops(uint32_t type) {
  switch (type) {
    case EXTENT_TYPE_SPARSE: return &kSparseExtentOps;
    case EXTENT_TYPE_FLAT: return &kFlatExtentOps;
    case EXTENT_TYPE_ZERO: return &kZeroExtentOps;
    case EXTENT_TYPE_RVFS: return &kRvfsExtentOps;
    case EXTENT_TYPE_VPCSPARSE: return &kVpcSparseExtentOps;
    case EXTENT_TYPE_NBD: return &kNbdExtentOps;
    case EXTENT_TYPE_VPCFLAT: return &kVpcFlatExtentOps;
    case EXTENT_TYPE_RVFSSPARSE: return &kRvfsSparseExtentOps;
    case EXTENT_TYPE_BLKLST: return &kBlklstExtentOps;
    case EXTENT_TYPE_V2I: return &kV2iExtentOps;
    default: RVX_NOT_REACHED("lib/disklib/extentRegistry.h");
  }
}

// True for the types that have a table.
inline bool ExtentRegistry_HasOps(uint32_t type) {
  return type < kExtentNumTypes && type != EXTENT_TYPE_LEGACYRVFS;
}
