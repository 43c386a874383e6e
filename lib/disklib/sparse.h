// The "sparse" extent (kSparseExtentOps in extentRegistry.h): an open hosted sparse
// file, read and written grain by grain, with new grains appended at the end
// of the file. The file's layout is in sparseFormat.h, its grain tables in
// sparseTables.cpp over the format-neutral cache of gtCache.h.
#pragma once

#include <cstdint>

#include "lib/disklib/extent.h"

struct SparseExtent;
struct DiskChainPieceHandler;

// Passed to IO instead of a chain by maintenance work (shrink, defragment):
// whole grains only, nothing read from a parent.
extern DiskChain *const kSparseMaintenanceChain;

// Receives each piece of a walk with its grain state, instead of the link
// (maintenance); owns the piece and reports its bytes to the token.
using SparsePieceFn = void (*)(SparseExtent *extent, IOVector *piece, CompletionToken *token,
                               ExtentGrainState state, void *arg);

// Where the walk sends its pieces: to the link (which hands them to the
// chain), or to a piece callback.
struct SparseWalkTarget {
  DiskLink *link = nullptr;
  DiskChain *chain = nullptr;
  const DiskChainPieceHandler *handler = nullptr;
  SparsePieceFn callback = nullptr;
  void *arg = nullptr;
};

// The grain walk (RWv): splits everything off piece (extent sectors) into
// runs of one grain state and sends each to target; runs whose grain table
// is not in memory yet go on when it has been read. Every byte of piece
// reaches the token exactly once.
void SparseExtent_Walk(SparseExtent *extent, IOVector *piece, CompletionToken *token,
                       const SparseWalkTarget &target);
