// What links and extents share: the operation table of every extent type,
// the link's new completion tokens, and the road by which an extent hands a
// piece back to its link.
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
inline const ExtentOps *LinkInt_ExtentOps(uint32_t type) {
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
    default: RVX_NOT_REACHED("lib/disklib/linkInt.h");
  }
}

// True for the types that have a table.
inline bool LinkInt_HasExtentOps(uint32_t type) {
  return type < kExtentNumTypes && type != EXTENT_TYPE_LEGACYRVFS;
}

// A new heap token over amount units that frees itself after its
// completion (status SUCCESS, the other flags clear).
CompletionToken *LinkInt_NewCompletion(DiskLibCompletion completion, void *data,
                                       uint64_t amount);

// The link's PieceToChain slot, reached through the link's own table (the
// link module defines this): the piece's start moves from the extent to the
// disk and the chain routes it by its grain state.
DiskLibError LinkInt_PieceToChain(DiskLink *link, DiskChain *chain, Extent *extent,
                                  IOVector *piece, CompletionToken *token,
                                  ExtentGrainState state, const DiskChainPieceHandler *handler);
